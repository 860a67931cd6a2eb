/*
 * Shows the settings of a protocol within the limits of the bound amplifier and writes edits back
 * into the protocol. setAmpHandle rebuilds the ranges and lists from the amplifier's properties
 * and then calls setProtocol, which selects the protocol's values in them, so the lists must exist
 * first. Both set the updating flag, and the edit slots return while it is set; without it,
 * filling a control would overwrite the protocol or switch the amplifier's configuration.
 */
#include "panels/quick_controls_pane.h"

#include <cmath>

#include "acquisition/amp_interface.h"
#include "pelmora_amp.h"
#include "protocols/protocol.h"
#include "shell/helpers.h"
#include "ui_quick_controls_pane.h"

QuickControlsPane::QuickControlsPane(QWidget* parent, ProgramSettings* settings, Protocol* protocol)
    : QWidget(parent), ui(new Ui::QuickControlsPane), settings(settings), protocol(protocol) {
    // The on_..._... slots are connected here by object name, so renaming a widget or its slot on
    // one side alone breaks the link.
    ui->setupUi(this);
    // Stands in until setAmpHandle brings the amplifier's own limits and units.
    ui->doubleSpinBox_HoldingVoltage->setRange(-100.0, 100.0);
    ui->doubleSpinBox_HoldingVoltage->setSuffix(QStringLiteral(" mV"));
    ui->doubleSpinBox_HoldingVoltage->setSingleStep(1.0);
    ui->groupBox->hide();
    ui->groupBox_2->hide();
}

QuickControlsPane::~QuickControlsPane() { delete ui; }

int QuickControlsPane::handle() const { return amplifier ? amplifier->getHandle() : -1; }

void QuickControlsPane::setAmpHandle(AmpInterface* amp_new) {
    updating = true;
    amplifier = amp_new;
    if (amplifier) {
        // Offers the fastest rate and four halvings of it: a period of 5 microseconds gives
        // 200000, 100000, 50000, 25000 and 12500. The count check keeps repeated calls from
        // appending more, and the falling order is what setProtocol's search relies on.
        const double p = amplifier->hw_props.sample_period_min;
        for (int k = 0; k < 5; ++k)
            if (ui->comboBox_SamplingFrequency->count() < 5 && p > 0.0)
                ui->comboBox_SamplingFrequency->addItem(QString::number(1.0 / (p * double(1 << k)), 'g', 6));
        // The box works in thousandths of the amplifier's unit, so a limit of 0.7 is shown as 700;
        // the suffix gets its "m" for the same reason.
        ui->doubleSpinBox_HoldingVoltage->setRange(amplifier->hw_props.stimulus_value_min * 1000.0,
                                                   amplifier->hw_props.stimulus_value_max * 1000.0);
        // The length is bounded by the array size, so a name that fills the array without a
        // terminator is still read within it.
        const std::wstring units(amplifier->hw_props_ex_01.stimulus_units,
                                 wcsnlen(amplifier->hw_props_ex_01.stimulus_units, PELMORA_TEXT_SIZE));
        ui->doubleSpinBox_HoldingVoltage->setSuffix(QStringLiteral(" m") + QString::fromStdString(wstring_to_string(units)));
        ui->doubleSpinBox_HoldingVoltage->setSingleStep(1.0);
        // Clearing and refilling changes the current index, which would reach the configuration
        // slot and the amplifier if updating were not set.
        ui->comboBox_Configuration->clear();
        for (int i = 0; i < amplifier->hw_props.user_config_count; ++i) {
            pelmora_hw_props properties{};
            pelmora_user_config_get(amplifier->getHandle(), i, &properties);
            ui->comboBox_Configuration->addItem(QString::fromWCharArray(
                properties.user_config_name, int(wcsnlen(properties.user_config_name, PELMORA_TEXT_SIZE))));
        }
    }
    setProtocol(protocol);
    // setProtocol leaves the flag set when it returns early, so it is cleared here in either case.
    updating = false;
}

void QuickControlsPane::setProtocol(Protocol* protocol_new) {
    updating = true;
    protocol = protocol_new;
    // Without a usable amplifier the pane stays inert until it gets one.
    if (!amplifier || !amplifier->valid || !protocol) return;
    // The match is by name, and without one the selection stays as it is. This only moves the
    // list; the amplifier keeps its configuration, since the slot returns while updating is set.
    for (int i = 0; i < ui->comboBox_Configuration->count(); ++i)
        if (ui->comboBox_Configuration->itemText(i).toStdString() == protocol->amplifier_mode)
            ui->comboBox_Configuration->setCurrentIndex(i);
    // The list has two entries: mode 4 is the second, and other modes show as the first.
    ui->comboBox->setCurrentIndex(protocol->acquire_mode == 4 ? 1 : 0);
    if (!protocol->holding_voltage.empty())
        ui->doubleSpinBox_HoldingVoltage->setValue(protocol->holding_voltage.front() * 1000.0);
    QCheckBox* boxes[8] = {ui->checkBox_DO0, ui->checkBox_DO1, ui->checkBox_DO2, ui->checkBox_DO3,
                           ui->checkBox_DO4, ui->checkBox_DO5, ui->checkBox_DO6, ui->checkBox_DO7};
    // Box n stands for bit n: a digital_out of 5 checks DO0 and DO2.
    for (int bit = 7; bit >= 0; --bit) boxes[bit]->setChecked((protocol->digital_out >> bit) & 1u);
    // The rates fall down the list, so the first one not above the protocol's is the fastest that
    // doesn't exceed it: 60000 picks 50000 out of 200000, 100000, 50000. If all are higher, the
    // first entry is chosen.
    int chosen = 0;
    for (int i = 0; i < ui->comboBox_SamplingFrequency->count(); ++i)
        if (ui->comboBox_SamplingFrequency->itemText(i).toDouble() <= protocol->sampling_rate) {
            chosen = i;
            break;
        }
    ui->comboBox_SamplingFrequency->setCurrentIndex(chosen);
    updating = false;
}

void QuickControlsPane::on_comboBox_currentIndexChanged(int index) {
    if (updating || !protocol) return;
    protocol->acquire_mode = index == 1 ? 4 : 0;
}

void QuickControlsPane::on_doubleSpinBox_HoldingVoltage_editingFinished() {
    if (updating || !protocol) return;
    // front() needs an element, so an empty list gets one first. The box value is divided by 1000:
    // -70 is stored and sent as -0.07.
    if (protocol->holding_voltage.empty()) protocol->holding_voltage.push_back(0.0);
    protocol->holding_voltage.front() = ui->doubleSpinBox_HoldingVoltage->value() / 1000.0;
    pelmora_stimulus_set_hold(handle(), protocol->holding_voltage.front(), 0);
}

// Does nothing: the level is taken over when editing finishes, not at each intermediate value.
void QuickControlsPane::on_doubleSpinBox_HoldingVoltage_valueChanged(double) {}

void QuickControlsPane::on_comboBox_Configuration_currentIndexChanged(int index) {
    if (updating || !protocol) return;
    // The configuration changes the channels under a running acquisition
    // (and the library refuses it): the list goes back to the one in use.
    const bool acquiring = amplifier && amplifier->getAcquireThread()->isRunning();
    // The acquisition test comes first, so the library isn't asked at all while a run is on.
    if (acquiring || pelmora_user_config_set(handle(), index) != 0) {
        int current = -1;
        if (pelmora_user_config_get_current(handle(), &current) == 0 && current != index) {
            // The flag keeps this step back from entering the slot again and setting the
            // configuration a second time.
            updating = true;
            ui->comboBox_Configuration->setCurrentIndex(current);
            updating = false;
        }
        return;
    }
    // The name must be stored before setAmpHandle below, which rebuilds the list and has
    // setProtocol select the entry by this name; otherwise the list would return to the old
    // configuration.
    protocol->amplifier_mode = ui->comboBox_Configuration->itemText(index).toStdString();
    // The interface's copies of the properties follow the new configuration.
    if (amplifier && amplifier->valid) amplifier->ampOrConfigChangedOutside();
    // Rereads range, units and configuration names from the properties refreshed just above, so it
    // has to come after that call.
    setAmpHandle(amplifier);
}

// Changes one bit and keeps the others: checking bit 3 turns 5 into 13. Only the protocol is
// written here.
void QuickControlsPane::setDigitalOut(int bit, bool checked) {
    if (updating || !protocol) return;
    if (checked)
        protocol->digital_out |= 1u << bit;
    else
        protocol->digital_out &= ~(1u << bit);
}

void QuickControlsPane::on_checkBox_DO0_toggled(bool checked) { setDigitalOut(0, checked); }
void QuickControlsPane::on_checkBox_DO1_toggled(bool checked) { setDigitalOut(1, checked); }
void QuickControlsPane::on_checkBox_DO2_toggled(bool checked) { setDigitalOut(2, checked); }
void QuickControlsPane::on_checkBox_DO3_toggled(bool checked) { setDigitalOut(3, checked); }
void QuickControlsPane::on_checkBox_DO4_toggled(bool checked) { setDigitalOut(4, checked); }
void QuickControlsPane::on_checkBox_DO5_toggled(bool checked) { setDigitalOut(5, checked); }
void QuickControlsPane::on_checkBox_DO6_toggled(bool checked) { setDigitalOut(6, checked); }
void QuickControlsPane::on_checkBox_DO7_toggled(bool checked) { setDigitalOut(7, checked); }

void QuickControlsPane::on_comboBox_SamplingFrequency_currentTextChanged(const QString& frequency) {
    if (updating || !protocol) return;
    bool ok = false;
    const double rate = frequency.toDouble(&ok);
    // Text that is no finite number, such as an empty entry, is stored as a rate of 0.
    protocol->sampling_rate = ok && std::isfinite(rate) ? rate : 0.0;
}
