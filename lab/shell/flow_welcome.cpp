/*
 * Fills a list with the amplifiers found, opens the selected rows and passes the result on by
 * signal. A refresh rebuilds the list from scratch, and the row numbers serve later as the choice
 * of what to open. begin() joins the steps: open, read one register as a check, then emit. Until
 * the signal is emitted this page owns the interface and deletes it on failure; afterwards the
 * receiver does.
 */
#include "shell/flow_welcome.h"

#include <QEvent>
#include <QListWidget>

#include "acquisition/amp_interface.h"
#include "pelmora_amp.h"
#include "shell/program_settings.h"
#include "shell/helpers.h"
#include "shell/prompts.h"
#include "shell/tabbed_pages.h"
#include "ui_flow_welcome.h"

namespace {

// Taking the array by reference fixes its size at compile time, so a field of another length is
// refused by the compiler.
QString field_text(const wchar_t (&field)[PELMORA_TEXT_SIZE]) {
    return QString::fromWCharArray(field, static_cast<int>(wcsnlen(field, PELMORA_TEXT_SIZE)));
}

}  // namespace

FlowWelcome::FlowWelcome(QWidget* parent, ProgramSettings* settings_in)
    : QWidget(parent), ui(new Ui::FlowWelcome), settings(settings_in) {
    ui->setupUi(this);
    // Saved before the first refresh, which can replace the label's text.
    no_amps_text = ui->label_NoAmps->text();
    ui->label_NoAmps->hide();
    connect(ui->pushButton_Refresh, &QPushButton::clicked, this, &FlowWelcome::refreshAmpList);
    refreshAmpList();
    // setupUi() has already connected the toggled slot by name, so a change of state here writes
    // the same value back to the settings.
    ui->checkBox_AlwaysAcquire->setChecked(settings->getStartupWithFirstAmp());
    ui->radioButton_StepScan->show();
    ui->command_Histogram->hide();
}

FlowWelcome::~FlowWelcome() { delete ui; }

// Counts the rows of the last refresh, not the devices attached at this moment.
int FlowWelcome::getAmpCount() const { return ui->listWidget_Amplifiers->count(); }

// A failed enumeration ends the refresh after its message; rows already added stay in the list.
void FlowWelcome::refreshAmpList() {
    ui->listWidget_Amplifiers->clear();
    auto enumeration_failed = [this](int code) {
        prompts().message(this, Prompts::Icon::Warning, QStringLiteral("Error"),
                          QStringLiteral("Could not enumerate amplifiers.\n") + library_message(code),
                          {QStringLiteral("Ok")}, 0, 0);
    };
    int count = 0;
    int code = pelmora_enumerate(&count);
    if (code != 0) {
        enumeration_failed(code);
        return;
    }
    for (int i = 0; i < count; ++i) {
        pelmora_hw_props props{};
        code = pelmora_enumerate_get(i, &props);
        if (code != 0) {
            enumeration_failed(code);
            return;
        }
        // Rows are added in enumeration order, so row 0 is device 0. Sorting the list would break
        // this, as openSelectedAmplifiers() passes on bare row numbers.
        ui->listWidget_Amplifiers->addItem(field_text(props.device_name) + " (" + field_text(props.serial_number) +
                                           ")");
    }
    const bool any = count > 0;
    // Selects the first amplifier, so that a start button works without a click in the list.
    if (any) ui->listWidget_Amplifiers->setCurrentRow(0);
    ui->frame_YesAmps->setVisible(any);
    // A device file that the boards' library refused is named, with its fault.
    const std::string refused = any ? std::string() : simulated_boards_error();
    // The form's own text is put back when there is no fault to name, since an earlier refresh may
    // have replaced it.
    ui->label_NoAmps->setText(refused.empty() ? no_amps_text
                                              : QStringLiteral("Warning:  No amplifiers were detected.\n\n"
                                                               "The simulated amplifiers' device file was refused:\n%1"
                                                               "\n\nMend the file, then press refresh.")
                                                    .arg(QString::fromStdString(refused)));
    ui->label_NoAmps->setVisible(!any);
}

AmpInterface* FlowWelcome::openSelectedAmplifiers() {
    std::vector<int> rows;
    for (const QModelIndex& index : ui->listWidget_Amplifiers->selectionModel()->selectedRows())
        rows.push_back(index.row());
    if (rows.empty()) {
        informationOk(this, QStringLiteral("Could not continue."),
                      QStringLiteral("Please select one or more amplifiers from which to acquire."));
        return nullptr;
    }
    std::vector<int> units;
    int handle = -1;
    const int code = open_amplifier_rows(rows, handle, units);
    if (code != 0) {
        informationOk(this, QStringLiteral("Error"), library_message(code));
        return nullptr;
    }
    // Code 0 with the handle still at -1 means that nothing was opened; the caller gets null
    // without a further box.
    if (handle < 0) return nullptr;
    pelmora_sw_filter_auto_downsample(handle, true, 0x8000);
    auto* amp = new AmpInterface(handle, settings, true);
    // The list of units is moved away here and must not be used afterwards.
    close_units_with(amp, std::move(units));
    return amp;
}

void FlowWelcome::begin(bool step_scan) {
    AmpInterface* amp = openSelectedAmplifiers();
    if (!amp) {
        refreshAmpList();
        return;
    }
    double value = 0.0;
    // A trial read of one register on channel 0: an amplifier that opened but does not answer is
    // turned away before a page is built for it.
    const int code = pelmora_chan_get(amp->getHandle(), PELMORA_REG_LEAK, 0, &value);
    if (code != 0) {
        informationOk(this, QStringLiteral("ErrorInt"), library_message(code));
        delete amp;  // closes the amplifier it owns
        return;
    }
    // From the signal on, the interface belongs to the receiver and must not be touched here.
    if (step_scan)
        emit startStepScan(amp);
    else
        emit startFreestyle(amp);
    refreshAmpList();
}

void FlowWelcome::startFreestylePressed() { begin(false); }

// One button serves both modes: it starts a step scan unless the Acquire choice is checked.
void FlowWelcome::on_commandLinkButton_StepScan_clicked() { begin(!ui->radioButton_Acquire->isChecked()); }

void FlowWelcome::on_command_Histogram_clicked() { emit startHistogram(); }

void FlowWelcome::on_command_QRFplayback_clicked() { emit startPlayback(); }

void FlowWelcome::on_command_qrfConverter_clicked() { emit startConverter(); }

void FlowWelcome::on_checkBox_AlwaysAcquire_toggled(bool checked) {
    settings->setStartupWithFirstAmp(checked);
    // Written out at once, so the choice does not depend on how the program ends.
    settings->save();
}

void FlowWelcome::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) {
        ui->retranslateUi(this);
        // retranslateUi() writes the form's text into this label again, so it is emptied
        // afterwards.
        ui->label_5->setText(QString());
    }
}
