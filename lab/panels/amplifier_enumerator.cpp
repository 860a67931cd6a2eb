/*
 * Fills a list with the amplifiers the library enumerates and turns the selected rows into one
 * opened AmpInterface. The list is rebuilt at construction, by the refresh button and after each
 * confirmation. A confirmation opens the rows, tries the handle with one register read and leaves
 * the result in amp, which is null after a cancel or a failure. Both ways out close the widget and
 * then emit close_me, after which getAmp gives the outcome.
 */
#include "panels/amplifier_enumerator.h"

#include <QListWidget>

#include "acquisition/amp_interface.h"
#include "pelmora_amp.h"
#include "shell/prompts.h"
#include "ui_amplifier_enumerator.h"

namespace {

// Reads up to the terminator, or PELMORA_TEXT_SIZE characters when there is none.
QString wide(const wchar_t* text) { return QString::fromWCharArray(text, int(wcsnlen(text, PELMORA_TEXT_SIZE))); }

// The library's text of a code; a code without one is named by its number.
QString message_of(int code) {
    const wchar_t* text = pelmora_error_message(static_cast<PELMORA_ERRNUM>(code));
    if (!text) return QStringLiteral("Error %1").arg(code);
    return QString::fromWCharArray(text);
}

}  // namespace

AmplifierEnumerator::AmplifierEnumerator(QWidget* parent, ProgramSettings* settings)
    : QWidget(parent), ui(new Ui::AmplifierEnumerator), settings(settings) {
    ui->setupUi(this);
    refreshAmpList();
}

AmplifierEnumerator::~AmplifierEnumerator() { delete ui; }

AmpInterface* AmplifierEnumerator::getAmp() { return amp; }

void AmplifierEnumerator::refreshAmpList() {
    ui->listWidget_Amplifiers->clear();
    int count = 0;
    int code = pelmora_enumerate(&count);
    if (code != 0) {
        prompts().message(this, Prompts::Icon::Warning, QStringLiteral("Error"),
                          QStringLiteral("Could not enumerate amplifiers.\n") + message_of(code), {QStringLiteral("Ok")},
                          0, 0);
        return;
    }
    for (int i = 0; i < count; ++i) {
        pelmora_hw_props props{};
        code = pelmora_enumerate_get(i, &props);
        if (code != 0) {
            prompts().message(this, Prompts::Icon::Warning, QStringLiteral("Error"),
                              QStringLiteral("Could not enumerate amplifiers.\n") + message_of(code),
                              {QStringLiteral("Ok")}, 0, 0);
            return;
        }
        ui->listWidget_Amplifiers->addItem(wide(props.device_name) + " (" + wide(props.serial_number) + ")");
    }
    // The first amplifier is preselected, so confirming at once has a row to open. With none
    // found, the label takes the list's place.
    if (count > 0) {
        ui->listWidget_Amplifiers->setCurrentRow(0);
        ui->listWidget_Amplifiers->item(0)->setSelected(true);
        ui->listWidget_Amplifiers->setVisible(true);
        ui->label_NoAmps->setVisible(false);
    } else {
        ui->listWidget_Amplifiers->setVisible(false);
        ui->label_NoAmps->setVisible(true);
    }
}

void AmplifierEnumerator::on_pushButton_Refresh_clicked() { refreshAmpList(); }

void AmplifierEnumerator::on_pushButton_clicked() {
    // Only the pointer is dropped; an amplifier handed out earlier belongs to the caller.
    amp = nullptr;
    close();
    emit close_me();
}

void AmplifierEnumerator::on_pushButton_Ok_clicked() {
    std::vector<int> rows;
    for (const QModelIndex& index : ui->listWidget_Amplifiers->selectionModel()->selectedRows())
        rows.push_back(index.row());
    AmpInterface* result = nullptr;
    if (rows.empty()) {
        informationOk(this, QStringLiteral("Could not continue."),
                      QStringLiteral("Please select one or more amplifiers from which to acquire."));
    } else {
        std::vector<int> units;
        // Starts negative, so that result stays null unless the call below supplies a real handle.
        int h = -1;
        const int code = open_amplifier_rows(rows, h, units);
        if (code != 0) {
            informationOk(this, QStringLiteral("Error"), message_of(code));
        } else if (h >= 0) {
            pelmora_sw_filter_auto_downsample(h, true, 0x8000);
            result = new AmpInterface(h, settings, true);
            close_units_with(result, std::move(units));
        }
    }
    // Replaces the earlier pointer without deleting it, because the caller owns that amplifier. A
    // null result is stored as well.
    amp = result;
    if (amp) {
        // The read only tests whether the handle answers, and its value is discarded. On failure
        // the interface is deleted here, since it has not been given to anyone yet.
        double value = 0.0;
        const int code = pelmora_chan_get(amp->getHandle(), PELMORA_REG_LEAK, 0, &value);
        if (code != 0) {
            informationOk(this, QStringLiteral("ErrorInt"), message_of(code));
            delete amp;  // closes the handle it owns
            amp = nullptr;
        }
    }
    refreshAmpList();
    close();
    // Sent once amp has its final value, so a directly connected slot can call getAmp at once.
    emit close_me();
}
