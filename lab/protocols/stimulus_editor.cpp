/*
 * Edits one stimulus as a line of element widgets and redraws the preview as it changes. Data
 * comes in from a file or from setStimulus through loadStimulus, and goes out through
 * storeStimulus, which saving to a file also uses. rows holds the play order, and removing_index
 * points into it while a removal is animated. current_file_row and modified tie the edits to a
 * listed file, so code that changes the list must keep them in step. The same class serves as a
 * free-standing dialog and as an embedded page, where the file list is hidden.
 */
#include "protocols/stimulus_editor.h"

#include <cmath>

#include <QCloseEvent>
#include <QDir>
#include <QEasingCurve>
#include <QFileInfo>
#include <QLabel>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStyle>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "protocols/amp_properties.h"
#include "protocols/stimulus_element_row.h"
#include "shell/program_settings.h"
#include "shell/prompts.h"
#include "graphs/qpelmoragraph.h"
#include "ui_stimulus_editor.h"

namespace {

// A wrapped note that asks its layout for the height its text takes at its
// width: squeezed below that, its lines would be drawn over the graph above.
class WrappedNote : public QLabel {
public:
    using QLabel::QLabel;
    QSize minimumSizeHint() const override {
        QSize size = QLabel::minimumSizeHint();
        if (wordWrap() && !text().isEmpty()) size.setHeight(std::max(size.height(), heightForWidth(width())));
        return size;
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        // Only a new width changes the wrapped height. Reacting to height too would ask for
        // another layout after each height the layout hands out.
        if (event->size().width() != event->oldSize().width()) updateGeometry();
    }
};

}  // namespace

// The parent argument is not used: the dialog starts without one, and a tab widget that embeds it
// becomes its parent later.
StimulusEditor::StimulusEditor(QWidget*, ProgramSettings* settings_in)
    : QDialog(nullptr), ui(new Ui::StimulusEditorClass), settings(settings_in) {
    ui->setupUi(this);
    ui->pushButton_Save->setEnabled(false);
    ui->pushButton_ProgramStepScan->hide();

    connect(ui->pushButton_InsertElement0, &QPushButton::pressed, this, &StimulusEditor::insertElement0Pressed);
    connect(ui->listWidget_Stimuli, &QListWidget::currentRowChanged, this, &StimulusEditor::selectStimulus);
    connect(ui->listWidget_Stimuli, &QListWidget::itemSelectionChanged, this,
            &StimulusEditor::stimulusSelectionChanged);
    connect(ui->graph_Preview, &QPelmoraGraph::updateMarkerPositions, this, &StimulusEditor::updateMarkerPositions);

    refreshFileList();
    stimulusSelectionChanged();

    connect(ui->pushButton_New, &QPushButton::pressed, this, &StimulusEditor::newPressed);
    connect(ui->pushButton_SaveAs, &QPushButton::pressed, this, &StimulusEditor::saveAsPressed);
    connect(ui->pushButton_Save, &QPushButton::pressed, this, &StimulusEditor::savePressed);
    connect(ui->pushButton_Done, &QPushButton::pressed, this, &StimulusEditor::donePressed);
    connect(ui->spinBox_DeltaCount, &QSpinBox::valueChanged, this, &StimulusEditor::stimulusChanged);
    connect(ui->spinBox_RepeatCount, &QSpinBox::valueChanged, this, &StimulusEditor::stimulusChanged);

    ui->splitter_Vertical->setSizes({200, 1000});
    ui->splitter_Horizontal->setSizes({1000, 200});
    ui->checkBox_delayBetweenSteps->hide();
    ui->doubleSpinBox_delayBetweenSteps->hide();
    ui->doubleSpinBox_delayBetweenSteps->setRange(0.1, 6000);
    ui->doubleSpinBox_delayBetweenSteps->setSingleStep(0.1);
    ui->doubleSpinBox_delayBetweenSteps->setValue(1000);
    ui->doubleSpinBox_delayBetweenSteps->setSuffix(" ms");
    // Must exist before setPreviewGraph(nullptr), which falls back to it.
    drawing = std::make_unique<DrawingPreviewGraph<QPelmoraGraph>>(ui->graph_Preview);
    setPreviewGraph(nullptr);
    marker_note = new WrappedNote(ui->groupBox_2);
    marker_note->setObjectName("label_MarkerNote");
    marker_note->setWordWrap(true);
    marker_note->hide();
    ui->verticalLayout_9->addWidget(marker_note);
}

StimulusEditor::~StimulusEditor() {
    // Deleted while the members still exist. Left to the base class, the rows would be destroyed
    // as child widgets only after ui and the stores are gone.
    for (StimulusElement* row : rows) delete row;
    rows.clear();
}

void StimulusEditor::setPreviewGraph(PreviewGraph* g) {
    // A given graph comes first, then the drawn one, then own_graph, so the calls below have a
    // target in each case.
    graph = g ? g : drawing ? drawing.get() : &own_graph;
    graph->setDataPairsState(true);
    graph->setStepScan(false);
    graph->setResults(false);
    graph->setUnits("s", "V");
    graph->setDataPairs(&value_store, &time_store);
    graph->selectedChannelsChanged(preview_channels);
    graph->setStimulusPlot(true);
    // A sweep length set earlier has to be passed on again when the graph is exchanged.
    if (protocol_sweep > 0) graph->setExpectedDuration(protocol_sweep);
}

void StimulusEditor::setSweepDuration(double seconds) {
    // Zero, negative, infinite and NaN lengths all become 0, which setPreviewGraph treats as no
    // length given.
    protocol_sweep = seconds > 0 && std::isfinite(seconds) ? seconds : 0;
    graph->setExpectedDuration(protocol_sweep);
    graph->autoScale();
}

QString StimulusEditor::stimuliFolder() const {
    return QString::fromStdString((settings ? settings->getUserDirectory() : std::string(".")) + "/stimuli");
}
QString StimulusEditor::extension() const { return use_icmd ? ".icmd" : ".vcmd"; }
QString StimulusEditor::fileFilter() const { return use_icmd ? "Stimulus (*.icmd)" : "Stimulus (*.vcmd)"; }

QString StimulusEditor::entryText(int row) const {
    const QListWidgetItem* item = ui->listWidget_Stimuli->item(row);
    return item ? item->text() : QString();
}

void StimulusEditor::setAmp(const AmpProperties* amp_new) {
    amp = amp_new;
    // Without an amplifier the fallback supplies the scale and the file type, while the rows still
    // receive the null pointer.
    const AmpProperties fallback = AmpProperties::fallback();
    const AmpProperties& p = amp ? *amp : fallback;
    value_scale = p.valueScale();
    time_scale = 0.001;
    for (StimulusElement* row : rows) {
        row->setAmp(amp);
        // Converts the rows to the editor's scales, because storeStimulus later stamps those
        // scales on the elements without converting their numbers.
        row->rescale(value_scale, time_scale);
    }
    use_icmd = p.props.supports_icmd;
    // The extension may have changed with the amplifier, so the folder is listed anew.
    refreshFileList();
}

void StimulusEditor::setStepScanState(bool state) {
    step_scan_state = state;
    ui->checkBox_delayBetweenSteps->setVisible(state);
    ui->doubleSpinBox_delayBetweenSteps->setVisible(state);
    ui->label_2->setVisible(!state);
    ui->spinBox_RepeatCount->setVisible(!state);
}

// setStepScanState also sets the visibility of label_2 and the repeat count, so the later of the
// two calls wins for them.
void StimulusEditor::setV2(bool state) {
    for (QWidget* w : std::initializer_list<QWidget*>{ui->label, ui->label_2, ui->spinBox_DeltaCount,
                                                      ui->spinBox_RepeatCount})
        w->setVisible(!state);
}

void StimulusEditor::setHoldingVoltage(double v) { holding_voltage = v; }
double StimulusEditor::getHoldingVoltage() { return holding_voltage; }

void StimulusEditor::refreshFileList() {
    QDir dir(stimuliFolder());
    const QStringList files =
        dir.exists() ? dir.entryList({use_icmd ? "*.icmd" : "*.vcmd"}, QDir::Files, QDir::Unsorted) : QStringList();
    QListWidget* list = ui->listWidget_Stimuli;
    // Names are taken before the list is cleared, since a row number says nothing about the new
    // listing.
    const int remembered = list->currentRow();
    const QString remembered_name = entryText(remembered);
    const QString edited_name = entryText(current_file_row);
    {
        // Clearing changes the current row and the selection; unblocked, that would run the
        // selection handlers halfway through.
        const QSignalBlocker block(list);
        list->clear();
    }
    list->addItems(files);
    // Every name shows whole: the list is as wide as its widest name.
    int widest = 0;
    for (const QString& name : files) widest = std::max(widest, list->fontMetrics().horizontalAdvance(name));
    const int item_margins = 2 * (list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 1);
    // Room for the scroll bar is counted even while it is hidden, so names stay whole when it
    // appears.
    list->setMinimumWidth(widest + item_margins + 2 * list->frameWidth() +
                          list->verticalScrollBar()->sizeHint().width());
    // Rows follow their files: the edits stay with the file they were made in
    // (none when it is gone), and a file still listed stays selected.
    auto row_of = [list](const QString& name) {
        const auto found = name.isEmpty() ? QList<QListWidgetItem*>() : list->findItems(name, Qt::MatchExactly);
        return found.isEmpty() ? -1 : list->row(found.front());
    };
    if (!edited_name.isEmpty()) current_file_row = row_of(edited_name);
    const int named = row_of(remembered_name);
    // When the selected name is gone, its row number is tried instead. Of five files, losing row 2
    // selects whatever is now in row 2; losing row 4 leaves nothing to select, as only rows 0 to 3
    // remain.
    const int row = named >= 0 ? named : remembered;
    // Not blocked: the new selection runs stimulusSelectionChanged, which asks about unsaved edits
    // and then loads the file.
    if (row >= 0 && row < list->count()) list->setCurrentRow(row);
}

// The folder may have changed while the editor was hidden.
void StimulusEditor::showEvent(QShowEvent*) { refreshFileList(); }

void StimulusEditor::selectStimulus(int) {}

void StimulusEditor::stimulusSelectionChanged() {
    QListWidget* list = ui->listWidget_Stimuli;
    const int row = list->currentRow();
    if (row < 0) return;
    if (!askSaveChanges()) {
        // Cancel or a failed save returns to the file being edited. Without the blocker, restoring
        // its row would come back here and ask again.
        const QSignalBlocker block(list);
        list->clearSelection();
        list->setCurrentRow(current_file_row);
        return;
    }
    const std::string path = (stimuliFolder() + "/" + entryText(row)).toStdString();
    Stimulus stimulus;
    stimulus.setScales(0.001, 0.001);
    const std::string error = stimulus.loadFromFile(path);
    // An unreadable file leaves the rows and current_file_row alone, so a later save still goes to
    // the earlier file.
    if (!error.empty()) {
        informationOk(this, "Error", QString::fromStdString(error));
        return;
    }
    loadStimulus(stimulus);
    // Filling the widgets runs the same handlers as a user's edit and sets modified, so it can be
    // reset only after loadStimulus returns.
    modified = false;
    current_file_row = row;
    ui->pushButton_Save->setEnabled(false);
}

void StimulusEditor::setStimulus(const Stimulus& stimulus) {
    ui->groupBox_StimuliSelector->hide();
    loadStimulus(stimulus);
}

void StimulusEditor::loadStimulus(const Stimulus& stimulus) {
    // No preview until every element is in: markers are checked against the
    // whole sweep, never against its first elements or the previous stimulus.
    struct Loading {
        bool& flag;
        explicit Loading(bool& f) : flag(f) { flag = true; }
        ~Loading() { flag = false; }
    };
    {
        // The inner block ends the guard before the final updatePreview, which would return at
        // once while loading is set.
        const Loading guard(loading);
        markers_moved = false;
        loaded_markers = stimulus.markers;
        // Only an exact pair counts as placed. Any other number of markers is kept in
        // loaded_markers, from which storeStimulus gives it back.
        markers_placed = stimulus.markers.size() == 2;
        if (markers_placed) {
            markers = stimulus.markers;
            graph->setMarkers(markers);
        } else if (stimulus.delta_count > 1) {
            // A pair at 0 and 1 ms for display; markers_placed stays false, so it is not stored.
            markers = {0, 0.001};
            graph->setMarkers(markers);
        } else {
            markers.clear();
        }
        ui->spinBox_DeltaCount->setValue(stimulus.delta_count);
        ui->spinBox_RepeatCount->setValue(stimulus.repeat_count);
        ui->checkBox_delayBetweenSteps->setChecked(stimulus.delta_delay_state);
        ui->doubleSpinBox_delayBetweenSteps->setValue(stimulus.delta_delay_value);
        clearElements();
        for (int i = 0; i < stimulus.elementCount(); ++i) insertElement(i, stimulus.element(i));
    }
    updatePreview();
}

// Elements are cloned, so the stimulus gets copies and the rows keep theirs. The target's markers
// are replaced only when the editor has placed or loaded ones; otherwise they stay.
void StimulusEditor::storeStimulus(Stimulus& stimulus) const {
    stimulus.elements.clear();
    for (StimulusElement* row : rows)
        if (const element_type* e = row->currentElement()) stimulus.elements.push_back(e->clone());
    // Comes after the elements are in, because setScales stamps each of them as well as the block.
    stimulus.setScales(value_scale, time_scale);
    stimulus.delta_count = ui->spinBox_DeltaCount->value();
    stimulus.repeat_count = ui->spinBox_RepeatCount->value();
    stimulus.delta_delay_state = ui->checkBox_delayBetweenSteps->isChecked();
    stimulus.delta_delay_value = ui->doubleSpinBox_delayBetweenSteps->value();
    // A stand-in pair is not the stimulus's: it keeps the markers it came with.
    if (markers_placed && !markers.empty())
        stimulus.markers = markers;
    else if (!loaded_markers.empty())
        stimulus.markers = loaded_markers;
}

bool StimulusEditor::pastSweepEnd(double position) const {
    // Allows for an end that was rounded to six significant digits. With sweep_end 0.12345678 the
    // rounded end is 0.123457, so a marker at 0.123457 still counts as inside. Where rounding goes
    // down, the exact end remains the limit, as a position must exceed both.
    const double written_end = QString::number(sweep_end, 'g', 6).toDouble();
    return position > sweep_end && position > written_end;
}

bool StimulusEditor::writeStimulusFile(const QString& path_in) {
    QString path = path_in;
    // Compared without regard to case, so that a name ending in .VCMD does not get a second
    // extension.
    if (!path.endsWith(extension(), Qt::CaseInsensitive)) path += extension();
    Stimulus stimulus;
    stimulus.setScales(0.001, 0.001);
    storeStimulus(stimulus);
    // Only placed markers are judged. The limit comes from sweep_end as the latest updatePreview
    // left it, including the pause between steps when that is on.
    if (markers_placed && markers.size() >= 2) {
        const double m0 = markers[0], m1 = markers[1];
        QString refusal;
        if (m0 == m1)
            refusal = "Markers are equal.\nNo range defined.";
        else if (m0 < 0 || m1 < 0 || pastSweepEnd(m0) || pastSweepEnd(m1))
            refusal = "Markers out of bounds.";
        if (!refusal.isEmpty()) {
            // Nothing written: the edits stay unsaved, so closing still offers them.
            informationOk(this, "Error", refusal);
            return false;
        }
    }
    if (!stimulus.saveToFile(path.toLocal8Bit().toStdString())) {
        // Unsaved edits stay marked so that closing still offers to save them.
        informationOk(this, "Error", "Stimulus file could not be saved.");
        return false;
    }
    // Written: nothing is unsaved any more, so rebuilding the list below
    // neither asks about it nor saves the edits over the previous file.
    ui->pushButton_Save->setEnabled(false);
    modified = false;
    markers_moved = false;
    marker_note->hide();
    // The list shows bare file names, so the search needs the part after the last slash.
    const QString name = path.section('/', -1);
    QListWidget* list = ui->listWidget_Stimuli;
    const auto listed = list->findItems(name, Qt::MatchExactly);
    // A new name means the folder must be listed again. A file saved in some other folder is then
    // not found, and current_file_row stays with the file it had.
    if (listed.isEmpty()) {
        refreshFileList();
        const auto found = list->findItems(name, Qt::MatchExactly);
        if (!found.isEmpty()) {
            const int row = list->row(found.front());
            // Set directly as well, so that the row is right even when setCurrentRow changes no
            // selection or the reload it causes fails.
            current_file_row = row;
            list->setCurrentRow(row);
        }
    } else if (QFileInfo(path).canonicalPath() == QDir(stimuliFolder()).canonicalPath()) {
        // Written over a listed file: later edits and saves belong to that file.
        const int row = list->row(listed.front());
        current_file_row = row;
        list->setCurrentRow(row);
    }
    // Repeated because the row changes above can run the loading and editing handlers.
    ui->pushButton_Save->setEnabled(false);
    modified = false;
    return true;
}

void StimulusEditor::savePressed() {
    const QString name = entryText(current_file_row);
    if (!name.isEmpty()) writeStimulusFile(stimuliFolder() + "/" + name);
}

void StimulusEditor::saveAsPressed() {
    const QString path = prompts().saveFileName(this, "Save Stimulus As...", stimuliFolder(), fileFilter());
    if (!path.isEmpty()) writeStimulusFile(path);
}

void StimulusEditor::newPressed() {
    if (!askSaveChanges()) return;
    ui->spinBox_DeltaCount->setValue(1);
    ui->spinBox_RepeatCount->setValue(1);
    ui->checkBox_delayBetweenSteps->setChecked(false);
    const QString path = prompts().saveFileName(this, "New Stimulus", stimuliFolder(), fileFilter());
    if (path.isEmpty()) return;
    // Cleared only once a path has been chosen, so cancelling the file prompt keeps the elements.
    clearElements();
    // The three marker fields go together: a pair left in either list could be stored into the new
    // file.
    markers.clear();
    loaded_markers.clear();
    markers_placed = false;
    writeStimulusFile(path);
}

void StimulusEditor::on_pushButton_Delete_clicked() {
    const QString name = entryText(current_file_row);
    if (!name.isEmpty()) {
        try {
            // remove throws when the deletion fails, and modified then stays as it was. A file
            // that is already missing only makes it return false, which counts as deleted here.
            std::filesystem::remove(std::filesystem::path((stimuliFolder() + "/" + name).toStdString()));
            // The file is gone, and its unsaved edits with it: no other file may receive them.
            modified = false;
            ui->pushButton_Save->setEnabled(false);
        } catch (const std::filesystem::filesystem_error& e) {
            informationOk(this, "Error deleting file", QString::fromLocal8Bit(e.what()));
        }
    }
    // May select and load another file. With modified still set, that would first offer to save
    // into the deleted one.
    refreshFileList();
}

// close() returns false when closeEvent ignores the event, so a cancelled question leaves
// closed_by_done false.
void StimulusEditor::donePressed() { closed_by_done = close(); }
void StimulusEditor::on_pushButton_ProgramStepScan_clicked() { closed_by_done = close(); }

// True means that the caller may replace or close the edits. Discard only clears modified and
// leaves the widgets as they are, since what follows reloads, clears or closes them.
bool StimulusEditor::askSaveChanges() {
    if (!modified) return true;
    const auto answer = prompts().standard(
        this, Prompts::Icon::Question, "Unsaved Changes",
        "Would you like to save your changes to\n" + entryText(current_file_row) + "?",
        QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, QMessageBox::NoButton);
    if (answer == QMessageBox::Cancel) return false;
    if (answer == QMessageBox::Save) {
        savePressed();
        // A file that could not be written keeps the edits, and the user here.
        return !modified;
    }
    modified = false;
    return true;
}

void StimulusEditor::done(int result) {
    // A page of the protocol editor never ends: Escape there would only hide it.
    if (!isWindow()) return;
    // accept() and reject() get here without a close event, so the question is needed on this path
    // as well as in closeEvent. Once settled, modified is false and it is not asked twice.
    if (askSaveChanges()) QDialog::done(result);
}

void StimulusEditor::closeEvent(QCloseEvent* event) {
    if (askSaveChanges())
        event->accept();
    else
        event->ignore();
}

void StimulusEditor::markChanged() {
    // Without a current row there is no file to save to, so only the preview is refreshed; an
    // embedded page's edits are collected later by storeStimulus.
    if (ui->listWidget_Stimuli->currentRow() >= 0) {
        modified = true;
        ui->pushButton_Save->setEnabled(true);
    }
    updatePreview();
}

void StimulusEditor::elementChanged(int) { markChanged(); }
void StimulusEditor::stimulusChanged(int) { markChanged(); }

void StimulusEditor::on_checkBox_delayBetweenSteps_clicked() {
    modified = true;
    updatePreview();
}

void StimulusEditor::clearElements() {
    for (StimulusElement* row : rows) delete row;
    rows.clear();
    // A deleted row takes its running animation with it, as that is its child, and finished never
    // arrives. Without this reset, removeElementAnimated would refuse each later removal.
    removing_index = -1;
    updatePreview();
}

void StimulusEditor::insertElement0Pressed() { insertElement(0, nullptr); }
void StimulusEditor::insertElement(int index) { insertElement(index, nullptr); }

void StimulusEditor::insertElement(int index, const element_type* element) {
    // A position past the end appends: with 3 rows, 9 becomes 3.
    index = std::clamp(index, 0, static_cast<int>(rows.size()));
    auto* row = new StimulusElement(this, amp, index, element);
    // Starts at no size, so that the animation below opens the row instead of letting it appear at
    // full width.
    row->setMinimumSize(0, 0);
    row->setMaximumSize(0, 0);
    rows.insert(rows.begin() + index, row);
    // The layout has one item in front of the rows, so row 0 sits at layout position 1.
    ui->element_layout->insertWidget(index + 1, row);
    connect(row, &StimulusElement::removeElement, this, &StimulusEditor::removeElementAnimated);
    connect(row, &StimulusElement::insertElement, this, qOverload<int>(&StimulusEditor::insertElement));
    connect(row, &StimulusElement::elementChanged, this, &StimulusEditor::elementChanged);
    for (std::size_t i = index + 1; i < rows.size(); ++i) rows[i]->setIndex(static_cast<int>(i));
    // A removal still being animated must keep pointing at its own row: inserting at 1 while row 2
    // closes turns removing_index into 3. The idle value -1 is below any index and stays.
    if (removing_index >= index) ++removing_index;
    markChanged();

    auto* group = new QParallelAnimationGroup(row);
    const int width = row->settledWidth();
    // Both limits end at the same width, which fixes it, while the height may settle between 0 and
    // 500.
    for (const auto& [property, end] :
         {std::pair{"minimumSize", QSize(width, 0)}, std::pair{"maximumSize", QSize(width, 500)}}) {
        auto* a = new QPropertyAnimation(row, property, group);
        a->setDuration(200);
        a->setStartValue(QSize(0, 0));
        a->setEndValue(end);
        a->setEasingCurve(QEasingCurve::InOutCubic);
        group->addAnimation(a);
    }
    // The group frees itself when it stops; as a child of the row it also goes if the row is
    // deleted earlier.
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

void StimulusEditor::removeElementAnimated(int index) {
    // removing_index can hold one row only, so requests made while another row is closing are
    // ignored.
    if (removing_index != -1) return;
    if (index < 0 || index >= static_cast<int>(rows.size())) return;
    removing_index = index;
    StimulusElement* row = rows[index];
    auto* group = new QParallelAnimationGroup(row);
    for (const char* property : {"minimumSize", "maximumSize"}) {
        auto* a = new QPropertyAnimation(row, property, group);
        a->setDuration(200);
        // Starts from the size on screen, so a row that is not fully open does not jump to full
        // width first.
        a->setStartValue(row->size());
        a->setEndValue(QSize(0, 0));
        a->setEasingCurve(QEasingCurve::InOutCubic);
        group->addAnimation(a);
    }
    // Until the animation finishes the row is still in rows, so it counts in the preview and in
    // storeStimulus.
    connect(group, &QAbstractAnimation::finished, this, &StimulusEditor::removeElementAnimatedFinalize);
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

void StimulusEditor::removeElementAnimatedFinalize() {
    if (removing_index < 0) return;
    const int index = removing_index;
    // Cleared before removeElement, so that nothing is pending when that method corrects the
    // index, and the next removal is accepted.
    removing_index = -1;
    removeElement(index);
}

void StimulusEditor::removeElement(int index) {
    if (index < 0 || index >= static_cast<int>(rows.size())) return;
    StimulusElement* row = rows[index];
    rows.erase(rows.begin() + index);
    row->hide();
    // This can be running inside a signal from the row's own animation, so the row must outlive
    // the call; deleteLater frees it once control is back in the event loop.
    row->deleteLater();
    row->setParent(nullptr);
    for (std::size_t i = index; i < rows.size(); ++i) rows[i]->setIndex(static_cast<int>(i));
    // A closing row behind the removed one moves down: 3 becomes 2 when row 1 goes.
    if (removing_index > index) --removing_index;
    markChanged();
}

void StimulusEditor::updatePreview() {
    if (loading) return;
    const int D = ui->spinBox_DeltaCount->value();
    const bool delay_on = ui->checkBox_delayBetweenSteps->isChecked();
    const double delay_ms = ui->doubleSpinBox_delayBetweenSteps->value();
    std::vector<pelmora_stimulus_segment_ex> segments;
    for (StimulusElement* row : rows)
        if (const element_type* e = row->currentElement()) e->appendSegments(segments);
    // Measured before the pause is appended, like n below, so that n covers the elements alone
    // when it is given to setStepScanRange.
    sweep_end = sweepDuration(segments);
    total_duration = static_cast<float>(sweep_end);
    const int n = sweepPointCount(segments);
    int plot_size = n;
    if (step_scan_state && delay_on) {
        // The pause is one more constant level, at the holding voltage, and adds two points. With
        // a sweep of 0.5 s and a delay of 1000 ms, sweep_end becomes 1.5.
        segments.push_back({0, holding_voltage, 0, delay_ms * 0.001, 0, 0, 0, 0});
        sweep_end += delay_ms * 0.001;
        total_duration += static_cast<float>(delay_ms * 0.001);
        plot_size = n + 2;
    }
    // Markers and step scan apply only with more than one sweep and at least one type 1 segment.
    if (D > 1 && hasDeltaSegment(segments)) {
        if (markers.size() == 2) {
            // Markers past the sweep are shown in its middle, and the editor
            // says so: the stimulus keeps them where they were until it is saved.
            QStringList moved;
            for (int i : {0, 1})
                if (pastSweepEnd(markers[i])) {
                    moved << QString::number(markers[i] * 1000, 'g', 6);
                    // The opposite offsets keep the pair 2 microseconds apart when both are moved;
                    // equal markers would be refused on saving.
                    markers[i] = total_duration / 2 + (i == 0 ? -0.000001 : 0.000001);
                }
            if (!moved.isEmpty()) {
                // Stays set until a load, a save or a newly reported marker position clears it, so
                // the note outlasts later previews that move nothing.
                markers_moved = true;
                marker_note->setText(tr("The marker%1 at %2 ms lie%3 past the end of the sweep at %4 ms: shown "
                                        "moved into its middle. The stimulus keeps them where they were until "
                                        "it is saved.")
                                         .arg(moved.size() > 1 ? "s" : "", moved.join(tr(" and ")),
                                              moved.size() > 1 ? "" : "s", QString::number(sweep_end * 1000, 'g', 6)));
            }
            graph->setMarkers(markers);
        } else {
            // Given to the graph only. markers is not changed, so this pair is stored only if the
            // graph reports it through updateMarkerPositions.
            graph->setMarkers({total_duration / 2.0, total_duration / 2.0 + 0.001});
        }
        graph->setMarkerBoundaries(0, total_duration);
        graph->setStepScanWindowSize(2.0 * static_cast<double>(segments.size()) * D, plot_size, D);
        graph->setStepScan(true);
        graph->setStimulusPlot(true);
        graph->drawMarkers(true);
        graph->setStepScanRange(0, n);
    } else {
        graph->setStepScan(false);
        graph->drawMarkers(false);
    }
    // Outside both branches, so the note disappears when the step scan is switched off and returns
    // with it.
    marker_note->setVisible(markers_moved && D > 1 && hasDeltaSegment(segments));
    {
        // Both stores are emptied and refilled under both locks, so a reader that holds them does
        // not find times without their values. Code that needs both must take time_lock first as
        // well, or the two sides could deadlock.
        QMutexLocker first(&time_lock);
        QMutexLocker second(&value_lock);
        plotStimulusSegments(segments, D, time_store, value_store);
    }
    // Comes last, when the stores hold the new points and both locks have been released.
    graph->autoScale();
}

void StimulusEditor::updateMarkerPositions(std::vector<double> positions) {
    // Positions equal to the editor's own are no edit, so a mere echo of setMarkers does not mark
    // the stimulus as changed.
    if (positions == markers) return;
    markers = std::move(positions);
    if (markers.empty()) return;
    // From here on the pair counts as placed: writeStimulusFile checks it, and storeStimulus
    // stores it in preference to loaded_markers.
    markers_placed = true;
    markers_moved = false;
    marker_note->hide();
    modified = true;
    if (ui->listWidget_Stimuli->currentRow() >= 0) ui->pushButton_Save->setEnabled(true);
}

// Builds the same list as updatePreview, pause included, so the caller gets what the preview
// draws; a change to one belongs in the other too. sweeps is an output and receives the delta
// count, while the repeat count is not reported.
std::vector<pelmora_stimulus_segment_ex> StimulusEditor::renderedSegments(int& sweeps) const {
    sweeps = ui->spinBox_DeltaCount->value();
    std::vector<pelmora_stimulus_segment_ex> segments;
    for (StimulusElement* row : rows)
        if (const element_type* e = row->currentElement()) e->appendSegments(segments);
    if (step_scan_state && ui->checkBox_delayBetweenSteps->isChecked())
        segments.push_back({0, holding_voltage, 0, ui->doubleSpinBox_delayBetweenSteps->value() * 0.001, 0, 0, 0, 0});
    return segments;
}
