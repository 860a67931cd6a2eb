/*
 * Drives the export page: it lists a source and a destination directory, shows the header facts of
 * the current capture file, and hands the selected files with a snapshot of the options to an
 * ExportQueue. The two directory fields are the starting point, since a change of their text
 * refills the matching list, and a change of the current source row or of the format updates the
 * file information and the destination name. The queue reports back through signals, one of which
 * refreshes the destination list. The directories are read from the settings on construction and
 * saved on destruction, when settings were given.
 */
#include "file_conversion/flowfileviewer.h"

#include <QEvent>
#include <QItemSelectionModel>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QVBoxLayout>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "pelmora_qrf.h"
#include "shell/program_settings.h"
#include "shell/prompts.h"
#include "ui_flowfileviewer.h"

// The page's icons live in a resource of the static library.
static void init_file_conversion_resources() { Q_INIT_RESOURCE(file_conversion); }

namespace {

namespace fs = std::filesystem;

// Compares from the end: for "Run.QRF" and ".qrf" the sizes are 7 and 4, so the comparison starts
// at index 3. The casts are needed because tolower is undefined for negative char values.
bool ends_with_nocase(const std::string& name, const std::string& ending) {
    if (name.size() < ending.size())
        return false;
    for (std::size_t i = 0; i < ending.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(name[name.size() - ending.size() + i])) !=
            std::tolower(static_cast<unsigned char>(ending[i])))
            return false;
    return true;
}

// Regular files of the directory in iteration order, optionally only those
// with the ending (any case). A missing or unreadable directory lists nothing.
void fill_list(QListWidget* list, const QString& directory, bool filter, const std::string& ending) {
    // Cleared before the checks below, so that an empty or missing directory leaves an empty list
    // and not the files of the previous one.
    list->clear();
    const fs::path path(directory.toStdString());
    std::error_code error;
    if (directory.isEmpty() || !fs::exists(path, error))
        return;
    QStringList names;
    // The error_code forms keep file system failures from throwing into a GUI slot. A failure
    // part-way ends the loop, and the names gathered so far are still listed.
    fs::directory_iterator it(path, error);
    for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
        // Separate from the loop's own error: an entry whose status cannot be read is skipped, and
        // the iteration goes on with the next one.
        std::error_code status_error;
        if (!it->is_regular_file(status_error))
            continue;
        const std::string name = it->path().filename().string();
        if (filter && !ends_with_nocase(name, ending))
            continue;
        names << QString::fromStdString(name);
    }
    // By name, case aside (dated capture names sort by date and time).
    std::stable_sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        return QString::compare(a, b, Qt::CaseInsensitive) < 0;
    });
    list->addItems(names);
}

// Three decimals in exponent form: 250000 becomes "2.500e+05".
QString scientific(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3e", value);
    return QString::fromLatin1(text);
}

// Shown while no source row is current. It has the same lines as the text updateFileInfo builds,
// so the label keeps its height when a file is chosen.
const QString no_file_info = QStringLiteral(
    "Filename: N/A\nFilesize: N/A\nQRF version: N/A\nChannel count: N/A\nSamples per channel: N/A\n"
    "Frequency: N/A; Period: N/A\n");

}  // namespace

FlowFileViewer::FlowFileViewer(QWidget* parent, ProgramSettings* settings)
    : QWidget(parent), ui(new Ui::FlowFileViewer), settings(settings) {
    // Must precede setupUi, which loads the icons by their resource paths.
    init_file_conversion_resources();
    ui->setupUi(this);
    // Built after setupUi, because the queue is given a layout that exists only from then on.
    queue = std::make_unique<ExportQueue>(this, ui->verticalLayout_Queue);
    connect(queue.get(), &ExportQueue::statusHint, this, &FlowFileViewer::statusHint);
    connect(queue.get(), &ExportQueue::destinationChanged, this, &FlowFileViewer::refreshDestinationList);
    if (settings) {
        ui->lineEdit_SourceDirectory->setText(QString::fromStdString(settings->getExportSourceDirectory()));
        ui->lineEdit_DestinationDirectory->setText(QString::fromStdString(settings->getExportDestinationDirectory()));
    }
    // setText of an unchanged (empty) text emits nothing: fill the lists once.
    refreshSourceList();
    refreshDestinationList();
    updateFileInfo();
    // From here on eventFilter sees the pane's layout and show events and adapts the minimum width
    // of the scroll area around it.
    ui->widget_Middle->installEventFilter(this);
    // A long path or file name is elided in the middle pane rather than widen
    // it, or wrap and move the options and Start Export below it.
    for (QLabel* label : {ui->label_FileInfo, ui->label_Filename})
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    // The group boxes frame the middle pane's contents already.
    for (QLayout* inner : {static_cast<QLayout*>(ui->verticalLayout_FileInfoFrame),
                           static_cast<QLayout*>(ui->verticalLayout_OptionsFrame),
                           static_cast<QLayout*>(ui->verticalLayout_ExportQueueFrame)}) {
        const QMargins m = inner->contentsMargins();
        inner->setContentsMargins(0, m.top(), 0, m.bottom());
    }
    // The destination name gets the pane's whole width, below its caption.
    ui->gridLayout_Format->removeWidget(ui->label_Filename);
    // Row 2, column 0, spanning one row and both columns.
    ui->gridLayout_Format->addWidget(ui->label_Filename, 2, 0, 1, 2);
    // The format box keeps room for its arrow.
    ui->comboBox_DestinationFormat->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    arrangeInTwoColumns();
}

// Rearranges the widgets setupUi created, so it runs once, at the end of the constructor. Adding a
// box to the new column or a pane to splitter1 also takes it from its former parent.
void FlowFileViewer::arrangeInTwoColumns() {
    // Two columns, so that the page fits a sub-window of the main window's
    // default size, also beside a wide left panel: on the left the two lists
    // with the chosen file's information between them; on the right the
    // options with Start Export at the top, where they show without
    // scrolling, and the queue below them.
    ui->verticalLayout_Middle->removeWidget(ui->groupBox_FileInfo);
    auto* files = new QWidget(ui->splitter1);
    files->setObjectName(QStringLiteral("widget_Files"));
    auto* column = new QVBoxLayout(files);
    column->setContentsMargins(0, 0, 0, 0);
    // Stretch 1, 0, 1: the two lists share the spare height equally, while the information box
    // between them takes no share.
    column->addWidget(ui->groupBox, 1);
    column->addWidget(ui->groupBox_FileInfo, 0);
    column->addWidget(ui->groupBox_2, 1);
    ui->splitter1->insertWidget(0, files);
    ui->splitter1->insertWidget(1, ui->scrollArea_Middle);
    ui->splitter2->hide();
    // Each list and the queue show a few rows at least and grow with the
    // page; the queue takes the height the options leave.
    const int line = fontMetrics().lineSpacing();
    ui->listWidget_SourceFiles->setMinimumHeight(4 * line);
    ui->listWidget_ExportedFiles->setMinimumHeight(4 * line);
    ui->scrollArea->setMinimumHeight(3 * line);
    // Drops the top and bottom margins too, which the constructor had kept for this layout.
    ui->verticalLayout_ExportQueueFrame->setContentsMargins(0, 0, 0, 0);
    ui->verticalLayout_Middle->setStretchFactor(ui->groupBox_ExportQueue, 1);
    ui->splitter1->setStretchFactor(0, 1);
    ui->splitter1->setStretchFactor(1, 1);
    // QSplitter treats the sizes as proportions when they do not add up to its width, so equal
    // numbers give two equal halves at any width, as far as the minimum widths allow.
    ui->splitter1->setSizes({1000, 1000});
}

FlowFileViewer::~FlowFileViewer() {
    if (settings) {
        settings->setExportSourceDirectory(ui->lineEdit_SourceDirectory->text().toStdString());
        settings->setExportDestinationDirectory(ui->lineEdit_DestinationDirectory->text().toStdString());
        settings->save();
    }
    // The queue goes before ui: its destinationChanged signal leads to refreshDestinationList,
    // which reads the form through ui.
    queue.reset();
    delete ui;
}

bool FlowFileViewer::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ui->widget_Middle && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show)) {
        // The options never scroll sideways: the splitters leave their pane
        // the width its form needs.
        QScrollArea* middle = ui->scrollArea_Middle;
        // The width of the vertical scroll bar is reserved even while it is hidden, so its
        // appearance does not squeeze the form. With a form hint of 300, a frame of 1 and a bar of
        // 15, the minimum is 317.
        middle->setMinimumWidth(ui->widget_Middle->minimumSizeHint().width() + 2 * middle->frameWidth() +
                                middle->verticalScrollBar()->sizeHint().width());
    }
    // The event is only observed; passing it on lets the pane still lay itself out.
    return QWidget::eventFilter(watched, event);
}

// A scroll area limits its own size hint, whatever its contents need, so the height it leaves out
// is added here. If the options pane wants 700 and the scroll area offers 480, a hint of 640 grows
// by 220 to 860.
QSize FlowFileViewer::sizeHint() const {
    // At least the form's own size: a sub-window opens as large as its area allows.
    QSize hint = QWidget::sizeHint().expandedTo(QSize(901, 640));
    const QScrollArea* middle = ui->scrollArea_Middle;
    const int wanted = ui->widget_Middle->sizeHint().height() + 2 * middle->frameWidth();
    const int missing = wanted - middle->sizeHint().height();
    if (missing > 0) hint.rheight() += missing;
    return hint;
}

// The row of the combo box is itself the format number that destination_file_name and
// export_extension receive, so reordering the entries in the form changes what they mean. Qt gives
// -1 when no entry is current.
int FlowFileViewer::format() const { return ui->comboBox_DestinationFormat->currentIndex(); }

const std::vector<FileConverterQueueElement*>& FlowFileViewer::queueElements() const { return queue->elements(); }

std::string FlowFileViewer::destinationFileName(const std::string& source_name) const {
    return destination_file_name(source_name, format());
}

void FlowFileViewer::refreshSourceList() {
    fill_list(ui->listWidget_SourceFiles, ui->lineEdit_SourceDirectory->text(), ui->checkBox_FilterSource->isChecked(),
              ".qrf");
}

// The filter's ending follows the chosen format, so this has to run again whenever the format
// changes.
void FlowFileViewer::refreshDestinationList() {
    fill_list(ui->listWidget_ExportedFiles, ui->lineEdit_DestinationDirectory->text(),
              ui->checkBox_FilterDestination->isChecked(), "." + export_extension(format()));
}

// Describes the current row, not the whole selection; the selection matters only for the
// destination name at the end. The file is opened just long enough to copy its header facts into
// info.
void FlowFileViewer::updateFileInfo() {
    QListWidgetItem* current = ui->listWidget_SourceFiles->currentItem();
    if (!current) {
        ui->label_FileInfo->setText(no_file_info);
        ui->label_Filename->setText(QStringLiteral("N/A"));
        return;
    }
    const QString name = current->text();
    const QString path = ui->lineEdit_SourceDirectory->text() + "/" + name;
    const std::string path8 = path.toStdString();

    std::error_code error;
    const std::uintmax_t bytes = fs::file_size(path8, error);
    // Whole kilobytes, rounded down: 2047 bytes show as 1 kB. After an error the returned size is
    // meaningless and is not used.
    const QString size = error ? QStringLiteral("N/A") : QString::number(bytes / 1024) + QStringLiteral(" kB");

    int reader = -1;
    qrf_file_info info{};
    // The information is requested only after a successful open. The handle is closed by its own
    // value and not by readable, so a file that opens but yields no information does not leave it
    // open.
    const bool readable = qrfr_open(&reader, path8.c_str()) == QRF_OK && qrfr_get_info(reader, &info) == QRF_OK;
    if (reader >= 0)
        qrfr_close(reader);

    QString text = QStringLiteral("Filename: ") + path + "\n" + QStringLiteral("Filesize: ") + size + "\n";
    if (readable) {
        text += QStringLiteral("QRF version: ") + QString::number(info.version) + "\n" +
                QStringLiteral("Channel count: ") + QString::number(info.channels) + "\n" +
                QStringLiteral("Samples per channel: ") + QString::number(info.total_samples) + "\n" +
                QStringLiteral("Frequency: ") + scientific(info.sample_rate) + "; " + QStringLiteral("Period: ") +
                scientific(info.sample_period) + "\n";
        channelCount = info.channels;
        sampleCount = info.total_samples;
    } else {
        // Not a capture file, or one that cannot be read: its header facts are unknown.
        text += QStringLiteral("QRF version: N/A\nChannel count: N/A\nSamples per channel: N/A\n"
                               "Frequency: N/A; Period: N/A\n");
        channelCount = 0;
        sampleCount = 0;
    }
    ui->label_FileInfo->setText(text);

    // With no selection or a single row the label shows the name derived from the current file;
    // from two rows on one name could not stand for them.
    const int selected = ui->listWidget_SourceFiles->selectionModel()
                             ? static_cast<int>(ui->listWidget_SourceFiles->selectionModel()->selectedRows().size())
                             : 0;
    ui->label_Filename->setText(selected < 2 ? QString::fromStdString(destinationFileName(name.toStdString()))
                                             : QStringLiteral("<Multiple output files>"));
}

// Copies the form's state at the moment of the call, so later edits do not reach an export already
// handed over. Channels, range and split limits travel as the typed text, unchecked here; each
// goes with the state of its check box.
ExportOptions FlowFileViewer::exportOptions() const {
    ExportOptions o;
    o.format = format();
    o.channels = ui->checkBox_Channels->isChecked();
    o.channelsText = ui->lineEdit_Channels->text();
    o.sampleRange = ui->checkBox_SampleRange->isChecked();
    o.sampleRangeMin = ui->lineEdit_SampleRangeMin->text();
    o.sampleRangeMax = ui->lineEdit_SampleRangeMax->text();
    o.decimation = ui->checkBox_DecimationFactor->isChecked();
    o.decimationFactor = ui->spinBox_DecimationFactor->value();
    o.autoSplit = ui->checkBox_AutoSplit->isChecked();
    o.autoSplitText = ui->lineEdit_AutoSplit->text();
    o.autoSplitChannels = ui->checkBox_AutoSplitChannels->isChecked();
    o.autoSplitChannelsText = ui->lineEdit_AutoSplitChannels->text();
    o.confirmOverwrite = ui->checkBox_ConfirmOverwrite->isChecked();
    o.paused = ui->pushButton_Pause->isChecked();
    return o;
}

void FlowFileViewer::processQueue() { queue->processQueue(); }

void FlowFileViewer::chooseDirectory(QLineEdit* field) {
    const QString chosen = prompts().existingDirectory(this, QStringLiteral("Select a directory"), QString());
    // A cancelled dialog returns an empty string, and the field keeps its directory. Otherwise
    // setText emits textChanged, whose slot refills the list.
    if (!chosen.isEmpty())
        field->setText(chosen);
}

// Runs on each keystroke as well as on setText, so a half-typed path that names no directory
// empties the list until the path is complete.
void FlowFileViewer::on_lineEdit_SourceDirectory_textChanged(const QString&) {
    refreshSourceList();
    updateFileInfo();
}

// Pressing Return reads the directory again even when the path is the same, a case in which
// textChanged stays silent.
void FlowFileViewer::on_lineEdit_SourceDirectory_editingFinished() {
    refreshSourceList();
    updateFileInfo();
}

void FlowFileViewer::on_pushButton_RefreshSource_clicked() { refreshSourceList(); }

void FlowFileViewer::on_checkBox_FilterSource_toggled(bool) { refreshSourceList(); }

void FlowFileViewer::on_lineEdit_DestinationDirectory_textChanged(const QString&) { refreshDestinationList(); }

void FlowFileViewer::on_lineEdit_DestinationDirectory_editingFinished() { refreshDestinationList(); }

void FlowFileViewer::on_pushButton_RefreshDestination_clicked() { refreshDestinationList(); }

void FlowFileViewer::on_checkBox_FilterDestination_toggled(bool) { refreshDestinationList(); }

void FlowFileViewer::on_toolButton_SourceDirectory_clicked() { chooseDirectory(ui->lineEdit_SourceDirectory); }

void FlowFileViewer::on_toolButton_DestinationDirectory_clicked() {
    chooseDirectory(ui->lineEdit_DestinationDirectory);
}

void FlowFileViewer::on_pushButton_CopySource_clicked() {
    // The list needs no explicit refresh: a changed text triggers the textChanged slot, and an
    // equal one changes nothing.
    ui->lineEdit_DestinationDirectory->setText(ui->lineEdit_SourceDirectory->text());
}

void FlowFileViewer::on_pushButton_CopyDestination_clicked() {
    ui->lineEdit_SourceDirectory->setText(ui->lineEdit_DestinationDirectory->text());
}

void FlowFileViewer::on_listWidget_SourceFiles_currentRowChanged(int row) {
    // Qt passes row -1 when no item is current, for example after the list was cleared, and
    // nothing can be queued then.
    ui->pushButton_QueueConversion->setEnabled(row >= 0);
    updateFileInfo();
}

// Three things depend on the format: the destination list's filter, the destination name and the
// caption of the filter box. An extension of "abf" gives "Only show ABF files."
void FlowFileViewer::on_comboBox_DestinationFormat_currentIndexChanged(int) {
    refreshDestinationList();
    updateFileInfo();
    ui->checkBox_FilterDestination->setText(QStringLiteral("Only show ") +
                                            QString::fromStdString(export_extension(format())).toUpper() +
                                            QStringLiteral(" files."));
}

void FlowFileViewer::on_groupBox_FileInfo_toggled(bool checked) { ui->frame_FileInfo->setVisible(checked); }

void FlowFileViewer::on_groupBox_Options_toggled(bool checked) { ui->frame_Options->setVisible(checked); }

void FlowFileViewer::on_pushButton_QueueConversion_clicked() {
    // Selected rows in the order the selection model reports them.
    QStringList names;
    if (QItemSelectionModel* selection = ui->listWidget_SourceFiles->selectionModel())
        for (const QModelIndex& index : selection->selectedRows())
            names << index.data().toString();
    // Directories, names and options are passed as they stand at the click. The names carry no
    // path, so the source directory has to go with them.
    queue->startExport(ui->lineEdit_SourceDirectory->text(), ui->lineEdit_DestinationDirectory->text(), names,
                       exportOptions());
    // Takes over the queue's counts after the call, replacing those updateFileInfo had stored for
    // the current file.
    channelCount = queue->channelCount;
    sampleCount = queue->sampleCount;
}

void FlowFileViewer::on_pushButton_Pause_toggled(bool checked) { queue->setPause(checked); }

void FlowFileViewer::on_pushButton_CleanUp_clicked() { queue->cleanUp(); }

void FlowFileViewer::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) {
        ui->retranslateUi(this);
        // retranslateUi puts the form's own caption back on the filter box, so the slot is called
        // directly, and only afterwards, to rebuild the one that names the format.
        on_comboBox_DestinationFormat_currentIndexChanged(format());
    }
}
