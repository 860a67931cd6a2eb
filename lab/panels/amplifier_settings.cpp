/*
 * Shows and changes what belongs to the whole amplifier, through one library handle. setAmp reads
 * the amplifier's records and refills the controls, with filling raised so that the configuration
 * and calibration slots do not write back what is only being displayed. A change of configuration
 * runs setAmp again, because the ranges and the description come from the library anew, and then
 * emits ampOrConfigChanged. Both calibrations go through runCalibration, which pauses acquisition,
 * runs the worker, refreshes the switches and resumes.
 */
#include "panels/amplifier_settings.h"

#include <cmath>
#include <sstream>

#include "acquisition/amp_interface.h"
#include "panels/auto_workers.h"
#include "panels/system_monitor.h"
#include "pelmora_amp.h"
#include "shell/helpers.h"
#include "shell/progress_wait.h"
#include "shell/prompts.h"
#include "ui_amplifier_settings.h"

namespace {

// Both helpers stop at the terminator, or after PELMORA_TEXT_SIZE characters when there is none.
QString wide(const wchar_t* text) { return QString::fromWCharArray(text, int(wcsnlen(text, PELMORA_TEXT_SIZE))); }

std::string narrow(const wchar_t* text) { return wstring_to_string(std::wstring(text, wcsnlen(text, PELMORA_TEXT_SIZE))); }

}  // namespace

AmplifierSettings::AmplifierSettings(QWidget* parent, int new_handle) : QWidget(parent), ui(new Ui::AmplifierSettings) {
    ui->setupUi(this);
    setAmp(new_handle);
}

AmplifierSettings::~AmplifierSettings() { delete ui; }

void AmplifierSettings::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Reloads the form's own texts in the new language; the widgets stay the same objects.
    if (event->type() == QEvent::LanguageChange) ui->retranslateUi(this);
}

void AmplifierSettings::setInterrupter(AcquisitionInterrupter* new_interrupter) { interrupter = new_interrupter; }

void AmplifierSettings::setAdvancedControlsVisible(bool visible) {
    ui->pushButton_CalibrateAll->setVisible(visible);
    ui->pushButton_SystemMonitor->setVisible(visible);
    ui->label_3->setVisible(visible);
    ui->comboBox_SystemMonitorIndex->setVisible(visible);
}

void AmplifierSettings::setAmp(int new_handle) {
    handle = new_handle;
    filling = true;
    // A handle the library refuses leaves empty records: no configurations,
    // no monitor indexes, a description of nothing.
    pelmora_hw_props props{};
    pelmora_hw_props_ex_01 ex{};
    const bool known = pelmora_get_hw_props(handle, &props) == 0 && pelmora_get_hw_props_ex_01(handle, &ex) == 0;
    // Clears both records if either call failed, because the first may already have filled props
    // when the second is refused.
    if (!known) {
        props = {};
        ex = {};
    }

    ui->comboBox_Configuration->clear();
    // An item's position is the configuration number that the index slot later passes to
    // pelmora_user_config_set. Each pass therefore adds an item, whatever the call returns, and
    // config starts zeroed so that no name carries over from the pass before.
    for (int i = 0; i < props.user_config_count; ++i) {
        pelmora_hw_props config{};
        pelmora_user_config_get(handle, i, &config);
        ui->comboBox_Configuration->addItem(wide(config.user_config_name));
    }
    int current = 0;
    if (known && pelmora_user_config_get_current(handle, &current) == 0) ui->comboBox_Configuration->setCurrentIndex(current);

    ui->comboBox_SystemMonitorIndex->clear();
    // Text and position are the same number, from 0 to reserved_d - 1, so the slot can pass the
    // index straight to the library.
    for (int i = 0; i < ex.reserved_d; ++i) ui->comboBox_SystemMonitorIndex->addItem(QString::number(i));
    ui->comboBox_SystemMonitorIndex->setCurrentIndex(0);

    std::ostringstream info;
    info << "Model: " << narrow(props.device_name) << "\n";
    info << "Channels: " << props.nchans << "\n";
    // The fastest rate is the inverse of the shortest sample period, and a period of 0 gives 0
    // instead of a division by zero. For example, 0.000005 s gives 200000; with a scale of 1000
    // and the prefix k the line reads 200 kHz.
    const double f = props.sample_period_min > 0.0 ? 1.0 / props.sample_period_min : 0.0;
    const SiPrefix fp = si_prefix(f);
    info << "Sampling frequency: " << f / fp.scale << " " << fp.prefix << "Hz\n";
    // The prefix is chosen from the maximum and used for both limits, so they share one unit. With
    // limits of -0.5 and 0.5, a scale of 0.001, the prefix m and the unit V, the text is "-500 mV
    // to 500 mV".
    const SiPrefix sp = si_prefix(props.stimulus_value_max);
    // Four significant digits and a blank before the unit.
    const std::string unit = sp.prefix + narrow(ex.stimulus_units);
    auto level = [&](double v) { return QString::number(v / sp.scale, 'g', 4).toStdString() + " " + unit; };
    info << "Stimulus range: " << level(props.stimulus_value_min) << " to " << level(props.stimulus_value_max) << "\n";
    ui->label_ConfigurationInfo->setText(QString::fromStdString(info.str()));

    showCalibrationSwitches();

    // The decimals come first because setRange rounds the limits to the decimals in force. A step
    // of 0.005 gets three decimals and 0.01 gets two; the bound sits just under 0.01 so that a 10
    // mV step with a small rounding error still counts as 10 mV. A step of 0 also gets two.
    for (QDoubleSpinBox* box : {ui->doubleSpinBox_UDac1, ui->doubleSpinBox_UDac2, ui->doubleSpinBox_UDac3,
                                ui->doubleSpinBox_UDac4}) {
        // Two decimals, three where a step is finer than 10 mV.
        box->setDecimals(props.utility_dac_lsb > 0 && props.utility_dac_lsb < 0.00999 ? 3 : 2);
        box->setRange(props.utility_dac_min, props.utility_dac_max);
        box->setSingleStep(props.utility_dac_lsb);
    }
    filling = false;
}

void AmplifierSettings::showCalibrationSwitches() {
    // Called both inside setAmp, where filling is already true, and after a calibration, where it
    // is not. Restoring the earlier value keeps setAmp's guard up until setAmp itself ends it. The
    // guard is needed because setChecked emits toggled, whose slot would write to the library. A
    // switch that cannot be read keeps its shown state.
    const bool was_filling = filling;
    filling = true;
    bool enabled = false;
    if (pelmora_auto_calibrate_enable_get(handle, &enabled) == 0) ui->checkBox_EnableOffsetCalibration->setChecked(enabled);
    enabled = false;
    if (pelmora_auto_scale_enable_get(handle, &enabled) == 0) ui->checkBox_EnableScaleCalibration->setChecked(enabled);
    filling = was_filling;
}

void AmplifierSettings::on_comboBox_Configuration_currentIndexChanged(int index) {
    if (filling) return;
    if (pelmora_user_config_set(handle, index) != 0)
        informationOk(nullptr, QStringLiteral("Error"), QStringLiteral("While changing user config."));
    // Also runs after a refused change, so that the combo box returns to the configuration the
    // library reports as current.
    setAmp(handle);
    emit ampOrConfigChanged();
}

void AmplifierSettings::on_checkBox_EnableOffsetCalibration_toggled(bool checked) {
    if (filling) return;
    pelmora_auto_calibrate_enable(handle, checked);
}

void AmplifierSettings::on_checkBox_EnableScaleCalibration_toggled(bool checked) {
    if (filling) return;
    pelmora_auto_scale_enable(handle, checked);
}

// The boxes numbered 1 to 4 drive the utility DACs 0 to 3.
void AmplifierSettings::on_doubleSpinBox_UDac1_valueChanged(double value) { pelmora_utility_dac_set(handle, value, 0); }
void AmplifierSettings::on_doubleSpinBox_UDac2_valueChanged(double value) { pelmora_utility_dac_set(handle, value, 1); }
void AmplifierSettings::on_doubleSpinBox_UDac3_valueChanged(double value) { pelmora_utility_dac_set(handle, value, 2); }
void AmplifierSettings::on_doubleSpinBox_UDac4_valueChanged(double value) { pelmora_utility_dac_set(handle, value, 3); }

void AmplifierSettings::on_comboBox_SystemMonitorIndex_currentIndexChanged(int index) {
    pelmora_system_monitor_dynamic_set(handle, index);
}

void AmplifierSettings::on_pushButton_SystemMonitor_clicked() {
    SystemMonitor monitor(handle, this);
    // exec returns only when the dialog is closed, so the local object lives as long as it is
    // shown.
    monitor.exec();
}

// The interrupter is optional, and without one the calibration starts directly. A refused
// interruption returns before the worker is handed on, so there is nothing to resume on that path.
void AmplifierSettings::runCalibration(CalibrationThread& worker, const QString& text, double estimate) {
    if (interrupter && !interrupter->interruptAcquisition(true)) {
        informationOk(this, QStringLiteral("Warning"),
                      QStringLiteral("Unable to interrupt acquisition to perform automatic compensation."));
        return;
    }
    run_calibration(this, text, &worker, estimate);
    // A calibration switches the corrections it made on: show them as they are now.
    showCalibrationSwitches();
    // Attempted however the calibration ended, so a failed one does not leave acquisition paused.
    if (interrupter && !interrupter->resumeAcquisition(true))
        informationOk(this, QStringLiteral("Warning"),
                      QStringLiteral("Could not resume normal acquisition after automatic compensation."));
}

void AmplifierSettings::calibrateAll(bool, bool) {
    if (filling) return;
    // The worker is a local whose destructor joins its thread, so this method cannot return while
    // the thread is still using the handle.
    AutoCalibrateThread worker(handle, true);
    runCalibration(worker, QStringLiteral("Calibrating all amplifier configurations.\nThis may take a few minutes..."),
                   120.0);
}

void AmplifierSettings::on_pushButton_CalibrateAll_clicked() { calibrateAll(true, true); }

void AmplifierSettings::on_pushButton_CalibrateCurrentConfig_clicked() {
    if (filling) return;
    AutoCalibrateCurrentThread worker(handle, true);
    runCalibration(worker, QStringLiteral("Calibrating current configuration..."), 20.0);
}

void AmplifierSettings::acquisitionHint(bool acquiring) {
    // The controls are disabled only while acquiring without an interrupter. The pointer is looked
    // at when the hint arrives, so a later setInterrupter takes effect with the next hint.
    const bool enabled = !acquiring || interrupter != nullptr;
    ui->comboBox_Configuration->setEnabled(enabled);
    ui->pushButton_CalibrateAll->setEnabled(enabled);
    ui->pushButton_SystemMonitor->setEnabled(enabled);
}
