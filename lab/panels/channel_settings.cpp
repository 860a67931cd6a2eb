/*
 * Ties a panel of amplifier controls to the pelmora library for the selected channels. setAmp fits
 * the controls to a device; after that a user's change goes from widget to slot, is written to the
 * selection, and updateUI reads the first selected channel back into the controls. The updating
 * flag, raised while code fills the controls, keeps the writing slots from sending those values
 * back to the device. Registers share one table, rows, in which slider and spin box drive each
 * other. Automatic procedures pause acquisition, run on a worker thread, then resume it and
 * refresh the panel.
 */
#include "panels/channel_settings.h"

#include "acquisition/device_holders.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>

#include <algorithm>
#include <cmath>
#include <limits>

#include "acquisition/amp_interface.h"
#include "panels/auto_workers.h"
#include "shell/progress_wait.h"
#include "shell/prompts.h"
#include "ui_channel_settings.h"

namespace {

// Passed in place of a channel number so that one library call covers all channels; forSelection
// and selectOffsetAdjustMode use it.
constexpr int all_channels = 0x8000;

// For text fields of fixed size: wcsnlen stops at PELMORA_TEXT_SIZE, so a text that fills its
// field without a terminator is not read past the end.
QString wide(const wchar_t* text) { return QString::fromWCharArray(text, int(wcsnlen(text, PELMORA_TEXT_SIZE))); }

// For labels the library hands out by pointer. setAmp presets the pointer to null before each
// request, so a request that sets nothing still adds an empty entry and the combo box index stays
// equal to the library's number.
QString label_text(const wchar_t* text) { return text ? QString::fromWCharArray(text) : QString(); }

// trunc(x + 0.5) as an int, saturated (no undefined conversion of huge or
// non-finite values).
int saturated_position(double x) {
    if (!std::isfinite(x)) return 0;
    // For x >= 0 this rounds to the nearest step, halves up: 2.4 gives trunc(2.9) = 2 and 2.5
    // gives trunc(3.0) = 3. Below zero it leans towards zero, -1.6 giving -1. The callers subtract
    // the minimum of the range first, so a value within its range never gets there.
    const double t = std::trunc(x + 0.5);
    if (t >= double(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    if (t <= double(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    return int(t);
}

// The decimals of one step of the register: whole steps show whole numbers,
// a step that no short decimal writes one digit finer than its first.
int decimals_for_step(double lsb, int fallback) {
    // Written as a negated test so that NaN, which fails the comparison, takes the fallback along
    // with zero and negative steps.
    if (!(lsb > 0.0) || !std::isfinite(lsb)) return fallback;
    // Place of the first nonzero digit plus one: 0.25 has a -log10 of about 0.6, ceil makes it 1,
    // and needed is 2. Taking off 1e-9 keeps a rounding error in the log10 of a power of ten from
    // adding a digit. Steps of 10 or more end at 0 through the clamp.
    const int needed = std::clamp(int(std::ceil(-std::log10(lsb) - 1e-9)) + 1, 0, 15);
    for (int d = 0; d < needed; ++d) {
        const double scaled = lsb * std::pow(10.0, d);
        // The first d that turns the step into a whole number wins. For 0.25, d = 0 gives 0.25 and
        // d = 1 gives 2.5, so the loop runs out and 2 is returned; for 5.0, d = 0 already fits.
        // The tolerance grows with the value because the scaled product is inexact.
        if (std::abs(scaled - std::round(scaled)) <= 1e-9 * scaled) return d;
    }
    return needed;
}

// Slider position of a digital leak shown in the spin box.
int leak_d_position(double shown) {
    // Inverse of the formula in setLeakD(int): steps counted from digital_leak_min.
    return saturated_position((shown - ChannelSettings::digital_leak_min) / ChannelSettings::digital_leak_step);
}

}  // namespace

ChannelSettings::ChannelSettings(QWidget* parent) : QWidget(parent), ui(new Ui::ChannelSettings) {
    // setupUi also connects the slots named on_object_signal by their names, so they have no
    // connect below. Renaming such a slot cuts its link without a compile error.
    ui->setupUi(this);
    // The order matters: the row constants used by setLeak, setLeakFine and the others index this
    // table, and row_slots below is matched to it by position. An entry holds the register, its
    // enable box, spin box, slider and label, and the box that includes it in automatic
    // compensation. Either of the two check boxes may be null and has to be tested before use.
    rows = {{
        {PELMORA_REG_LEAK, ui->CheckBox_Leak, ui->SpinBox_Leak, ui->HSlider_Leak, ui->label_Leak, ui->checkBox_UseLeakA},
        {PELMORA_REG_LEAK_FINE, nullptr, ui->SpinBox_LeakFine, ui->HSlider_LeakFine, ui->label_LeakFine, nullptr},
        {PELMORA_REG_RSERIES, ui->CheckBox_RSeries, ui->SpinBox_RSeries, ui->HSlider_RSeries, ui->label_RSeries, nullptr},
        {PELMORA_REG_JP, ui->CheckBox_JP, ui->SpinBox_JP, ui->HSlider_JP, ui->label_JP, nullptr},
        {PELMORA_REG_JP_FINE, nullptr, ui->SpinBox_JPFine, ui->HSlider_JPFine, ui->label_JPFine, nullptr},
        {PELMORA_REG_ICMD_OFFSET, ui->CheckBox_IcmdOffset, ui->SpinBox_IcmdOffset, ui->HSlider_IcmdOffset,
         ui->label_IcmdOffset, nullptr},
        {PELMORA_REG_CFAST, ui->CheckBox_CFast, ui->SpinBox_CFast, ui->HSlider_CFast, ui->label_CFast, ui->checkBox_UseCFast},
        {PELMORA_REG_CSLOW_A, ui->CheckBox_CSlowA, ui->SpinBox_CSlowA, ui->HSlider_CSlowA, ui->label_CSlowA,
         ui->checkBox_UseCSlowA},
        {PELMORA_REG_CSLOW_B, ui->CheckBox_CSlowB, ui->SpinBox_CSlowB, ui->HSlider_CSlowB, ui->label_CSlowB,
         ui->checkBox_UseCSlowB},
        {PELMORA_REG_CSLOW_C, ui->CheckBox_CSlowC, ui->SpinBox_CSlowC, ui->HSlider_CSlowC, ui->label_CSlowC,
         ui->checkBox_UseCSlowC},
        {PELMORA_REG_CSLOW_D, ui->CheckBox_CSlowD, ui->SpinBox_CSlowD, ui->HSlider_CSlowD, ui->label_CSlowD,
         ui->checkBox_UseCSlowD},
        {PELMORA_REG_BOOST_FREQ, nullptr, ui->SpinBox_BoostFrequency, ui->HSlider_BoostFrequency,
         ui->label_BoostFrequency, nullptr},
        {PELMORA_REG_BOOST_GAIN, nullptr, ui->SpinBox_BoostGain, ui->HSlider_BoostGain, ui->label_BoostGain, nullptr},
    }};

    // One enable box serves each coarse/fine pair.
    ui->gridLayout_ManualCompensation->removeWidget(ui->CheckBox_JP);
    // The row span of 2 centres the box beside both rows of its pair: grid rows 0 and 1 here, 4
    // and 5 for the leak.
    ui->gridLayout_ManualCompensation->addWidget(ui->CheckBox_JP, 0, 0, 2, 1, Qt::AlignVCenter);
    ui->gridLayout_ManualCompensation->removeWidget(ui->CheckBox_Leak);
    ui->gridLayout_ManualCompensation->addWidget(ui->CheckBox_Leak, 4, 0, 2, 1, Qt::AlignVCenter);

    connect(ui->widget_ChannelSelector, &ChannelSelector::selectedChannelsChanged, this,
            &ChannelSettings::selectedChannelsChanged);
    connect(ui->comboBox_Source, &QComboBox::currentIndexChanged, this, &ChannelSettings::selectSource);
    connect(ui->comboBox_Gain, &QComboBox::currentIndexChanged, this, &ChannelSettings::selectGain);
    connect(ui->comboBox_Gain1, &QComboBox::currentIndexChanged, this, &ChannelSettings::selectGain1);
    connect(ui->comboBox_Gain2, &QComboBox::currentIndexChanged, this, &ChannelSettings::selectGain2);
    connect(ui->comboBox_Stimulus, &QComboBox::currentIndexChanged, this, &ChannelSettings::selectStimulus);
    connect(ui->PushButton_AutoOffset, &QPushButton::clicked, this, &ChannelSettings::doAutoOffset);
    connect(ui->PushButton_AutoLeak, &QPushButton::clicked, this, &ChannelSettings::doAutoLeak);
    connect(ui->PushButton_AutoCapacitance, &QPushButton::clicked, this, &ChannelSettings::doAutoCapacitance);
    connect(ui->comboBox_OffsetAdjustMode, &QComboBox::currentIndexChanged, this,
            &ChannelSettings::selectOffsetAdjustMode);

    connect(ui->CheckBox_Leak, &QCheckBox::toggled, this, &ChannelSettings::enableLeak);
    connect(ui->CheckBox_LeakD, &QCheckBox::toggled, this, &ChannelSettings::enableLeakD);
    connect(ui->CheckBox_RSeries, &QCheckBox::toggled, this, &ChannelSettings::enableRSeries);
    connect(ui->CheckBox_JP, &QCheckBox::toggled, this, &ChannelSettings::enableJP);
    connect(ui->CheckBox_Bessel, &QCheckBox::toggled, this, &ChannelSettings::enableBessel);
    connect(ui->CheckBox_CFast, &QCheckBox::toggled, this, &ChannelSettings::enableCFast);
    connect(ui->CheckBox_CSlowA, &QCheckBox::toggled, this, &ChannelSettings::enableCSlowA);
    connect(ui->CheckBox_CSlowB, &QCheckBox::toggled, this, &ChannelSettings::enableCSlowB);
    connect(ui->CheckBox_CSlowC, &QCheckBox::toggled, this, &ChannelSettings::enableCSlowC);
    connect(ui->CheckBox_CSlowD, &QCheckBox::toggled, this, &ChannelSettings::enableCSlowD);
    connect(ui->checkBox_Artifact, &QCheckBox::toggled, this, &ChannelSettings::enableArtifact);

    using D = void (ChannelSettings::*)(double);
    using I = void (ChannelSettings::*)(int);
    // The slots for box and slider are overloads of one name, and the types of the pair pick the
    // double form for the box and the int form for the slider. Keep the order of rows: two swapped
    // lines would connect one register's controls to another register's handlers.
    const std::array<std::pair<D, I>, ROW_COUNT> row_slots = {{
        {&ChannelSettings::setLeak, &ChannelSettings::setLeak},
        {&ChannelSettings::setLeakFine, &ChannelSettings::setLeakFine},
        {&ChannelSettings::setRSeries, &ChannelSettings::setRSeries},
        {&ChannelSettings::setJP, &ChannelSettings::setJP},
        {&ChannelSettings::setJPFine, &ChannelSettings::setJPFine},
        {&ChannelSettings::setIcmdOffset, &ChannelSettings::setIcmdOffset},
        {&ChannelSettings::setCFast, &ChannelSettings::setCFast},
        {&ChannelSettings::setCSlowA, &ChannelSettings::setCSlowA},
        {&ChannelSettings::setCSlowB, &ChannelSettings::setCSlowB},
        {&ChannelSettings::setCSlowC, &ChannelSettings::setCSlowC},
        {&ChannelSettings::setCSlowD, &ChannelSettings::setCSlowD},
        {&ChannelSettings::setBoostFrequency, &ChannelSettings::setBoostFrequency},
        {&ChannelSettings::setBoostGain, &ChannelSettings::setBoostGain},
    }};
    for (int r = 0; r < ROW_COUNT; ++r) {
        connect(rows[r].spin, &QDoubleSpinBox::valueChanged, this, row_slots[r].first);
        connect(rows[r].slider, &QSlider::valueChanged, this, row_slots[r].second);
    }
    // The casts choose between the overloads of setLeakD and setHPF. setBessel takes an int only
    // and serves both its box and its slider.
    connect(ui->SpinBox_LeakD, &QDoubleSpinBox::valueChanged, this, static_cast<D>(&ChannelSettings::setLeakD));
    connect(ui->SpinBox_HPF, &QDoubleSpinBox::valueChanged, this, static_cast<D>(&ChannelSettings::setHPF));
    connect(ui->SpinBox_Bessel, &QSpinBox::valueChanged, this, &ChannelSettings::setBessel);
    connect(ui->HSlider_LeakD, &QSlider::valueChanged, this, static_cast<I>(&ChannelSettings::setLeakD));
    connect(ui->HSlider_HPF, &QSlider::valueChanged, this, static_cast<I>(&ChannelSettings::setHPF));
    connect(ui->HSlider_Bessel, &QSlider::valueChanged, this, &ChannelSettings::setBessel);
    connect(ui->pushButton_Zap, &QPushButton::toggled, this, &ChannelSettings::doZap);
    connect(ui->spinBox_Zap_dur, &QSpinBox::valueChanged, this, &ChannelSettings::zapDurationChanged);
    connect(ui->checkBox_ZapPulse, &QCheckBox::toggled, this, &ChannelSettings::useZapPulse);
}

ChannelSettings::~ChannelSettings() { delete ui; }

// The interrupter is not owned, the destructor frees only ui, so the object has to stay valid for
// as long as it is set here. Null is allowed: pauseAcquisition and resumeAcquisition then have
// nothing to stop or restart, and acquisitionHint turns the procedure buttons off during
// acquisition.
void ChannelSettings::setInterrupter(AcquisitionInterrupter* new_interrupter) { interrupter = new_interrupter; }

// Calls f once with all_channels if the whole device is selected, otherwise once per channel: 8 of
// 8 makes one call, 3 of 8 makes three. The empty test has to come first, because without a device
// nchans is 0 and an empty selection would pass for a full one.
template <typename F>
void ChannelSettings::forSelection(F f) {
    if (selected_channels.empty()) return;
    if (int(selected_channels.size()) == hwprops.nchans) {
        f(all_channels);
        return;
    }
    for (int ch : selected_channels) f(ch);
}

// Passes real channel numbers even when all channels are selected, where forSelection would make a
// single call with all_channels.
template <typename F>
void ChannelSettings::forEachSelected(F f) {
    for (int ch : selected_channels) f(ch);
}

// Steps are counted from v_min: with v_min -10, v_lsb 0.5 and value 2.2 the result is 12.2 / 0.5 =
// 24.4, so position 24. Properties that cannot be read and a step that is not positive give 0,
// which also rules out a division by zero.
int ChannelSettings::registerPosition(PELMORA_REGISTER reg, double value) const {
    pelmora_reg_props props{};
    if (pelmora_get_reg_props(handle, reg, &props) != 0 || !(props.v_lsb > 0.0)) return 0;
    return saturated_position((value - props.v_min) / props.v_lsb);
}

// The way back from registerPosition: 24 in its example gives -10 + 24 * 0.5 = 2.0, so a round
// trip snaps 2.2 to a step of the register. The result is not limited to v_max here; the spin box
// does that with its own range.
double ChannelSettings::registerValue(PELMORA_REGISTER reg, int position) const {
    pelmora_reg_props props{};
    if (pelmora_get_reg_props(handle, reg, &props) != 0) return 0.0;
    return props.v_min + position * props.v_lsb;
}

// Rebuilds the panel for a device. The selector comes first, then lists, visibility and ranges are
// filled under the updating flag, and the closing updateUI loads the channel's values and lowers
// the flag.
void ChannelSettings::setAmp(int new_handle) {
    handle = new_handle;
    if (pelmora_get_hw_props(handle, &hwprops) != 0 || pelmora_get_hw_props_ex_01(handle, &hwprops_ex_01) != 0) {
        // On failure the panel is left without a device. The empty selection makes forSelection
        // and forEachSelected call nothing, so the setting slots built on them do no harm with the
        // handle at -1.
        hwprops = {};
        hwprops_ex_01 = {};
        ui->widget_ChannelSelector->setChannelCount(0);
        handle = -1;
        selected_channels.clear();
        return;
    }
    ui->widget_ChannelSelector->setChannelCount(hwprops.nchans);
    ui->widget_ChannelSelector->selectAll();
    // Raised only after the selector calls, because their selection signal leads to updateUI,
    // which ends by lowering the flag. Without it, clearing and filling the combo boxes below
    // would reach the slots with index -1 and then 0 and write these to the device.
    updating = true;

    const wchar_t* text = nullptr;
    ui->comboBox_Gain->clear();
    for (int i = 0; i < hwprops.ngains; ++i) {
        text = nullptr;
        pelmora_get_gain_label(handle, i, &text);
        ui->comboBox_Gain->addItem(label_text(text));
    }
    ui->label_Gain1->setText(wide(hwprops_ex_01.gain1_title) + ":");
    ui->comboBox_Gain1->clear();
    for (int i = 0; i < hwprops_ex_01.gain1_count; ++i) {
        text = nullptr;
        pelmora_get_gain1_label(handle, i, &text);
        ui->comboBox_Gain1->addItem(label_text(text));
    }
    ui->label_Gain2->setText(wide(hwprops_ex_01.gain2_title) + ":");
    ui->comboBox_Gain2->clear();
    for (int i = 0; i < hwprops_ex_01.gain2_count; ++i) {
        text = nullptr;
        pelmora_get_gain2_label(handle, i, &text);
        ui->comboBox_Gain2->addItem(label_text(text));
    }
    ui->widget_ExtendedGains->setVisible(hwprops_ex_01.gain1_count > 0 || hwprops_ex_01.gain2_count > 0);

    ui->comboBox_Source->clear();
    for (int i = 0; i < hwprops.nsources; ++i) {
        text = nullptr;
        pelmora_get_source_label(handle, i, &text);
        ui->comboBox_Source->addItem(label_text(text));
    }

    ui->comboBox_Stimulus->clear();
    if (hwprops.nstimuli < 1) {
        ui->comboBox_Stimulus->setVisible(false);
        ui->label_Stimulus->setVisible(false);
    } else {
        for (int i = 0; i < hwprops.nstimuli; ++i) ui->comboBox_Stimulus->addItem(QString::number(i + 1));
        // The choice is offered only with more than one stimulus and a device that can switch
        // between them; a single stimulus is listed but stays hidden.
        const bool choice = hwprops.nstimuli > 1 && hwprops_ex_01.supports_stimulus_select;
        ui->comboBox_Stimulus->setVisible(choice);
        ui->label_Stimulus->setVisible(choice);
    }

    ui->checkBox_EnableIClamp->setVisible(hwprops_ex_01.iclamp_config);
    ui->checkBox_EnableVcmd->setVisible(hwprops_ex_01.vclamp_config);
    // Preset to false so that a query that sets nothing hides the boost box.
    bool boost_supported = false;
    pelmora_chan_get_boost_enable_supported(handle, &boost_supported);
    ui->checkBox_EnableFreqBoost->setVisible(boost_supported);

    ui->comboBox_OffsetAdjustMode->clear();
    // The order is fixed: selectOffsetAdjustMode passes the index 0 to 3 on as the mode number.
    ui->comboBox_OffsetAdjustMode->addItems({QStringLiteral("Off"), QStringLiteral("Adjust Stimulus (JP)"),
                                             QStringLiteral("Adjust Response"),
                                             QStringLiteral("Adjust Stimulus & Response")});

    const bool bessel = hwprops.supports_bessel;
    ui->CheckBox_Bessel->setChecked(bessel);
    ui->CheckBox_Bessel->setEnabled(false);
    for (QWidget* w : {static_cast<QWidget*>(ui->CheckBox_Bessel), static_cast<QWidget*>(ui->SpinBox_Bessel),
                       static_cast<QWidget*>(ui->HSlider_Bessel), static_cast<QWidget*>(ui->label_Bessel)})
        w->setVisible(bessel);
    const bool hpf = hwprops_ex_01.supports_hpf;
    // Locked like the Bessel box above, so the tick tells whether the device has the filter and
    // cannot be changed by the user.
    ui->CheckBox_HPF->setChecked(hpf);
    ui->CheckBox_HPF->setEnabled(false);
    for (QWidget* w : {static_cast<QWidget*>(ui->CheckBox_HPF), static_cast<QWidget*>(ui->SpinBox_HPF),
                       static_cast<QWidget*>(ui->HSlider_HPF), static_cast<QWidget*>(ui->label_HPF)})
        w->setVisible(hpf);
    ui->SpinBox_HPF->handle = hpf ? handle : -1;
    ui->SpinBox_HPF->setRange(hwprops_ex_01.hpf_value_min, hwprops_ex_01.hpf_value_max);
    ui->SpinBox_HPF->setSingleStep(1.0);
    ui->HSlider_HPF->setRange(hwprops_ex_01.hpf_value_min, hwprops_ex_01.hpf_value_max);

    // First pass, what the device supports. props starts zeroed, so a query that fills in nothing
    // hides the row. The ticks set here write nothing while updating is up; for registers that can
    // be disabled, updateUI replaces them with the real state.
    for (const RegisterRow& row : rows) {
        pelmora_reg_props props{};
        pelmora_get_reg_props(handle, row.reg, &props);
        const bool supported = props.supported;
        row.spin->setVisible(supported);
        row.slider->setVisible(supported);
        row.label->setVisible(supported);
        if (row.enable) {
            row.enable->setChecked(supported);
            row.enable->setVisible(supported);
        }
        if (row.use) {
            row.use->setEnabled(supported);
            row.use->setChecked(supported);
        }
        // A leak register that cannot be switched off keeps its tick, and the box is locked.
        if (row.reg == PELMORA_REG_LEAK) ui->CheckBox_Leak->setEnabled(props.can_be_disabled);
    }
    ui->CheckBox_LeakD->setChecked(true);

    for (const RegisterRow& row : rows) {
        pelmora_reg_props props{};
        pelmora_get_reg_props(handle, row.reg, &props);
        // Decimals go before the range because QDoubleSpinBox rounds its limits to the decimals in
        // force: at two decimals a minimum of 0.126 would be kept as 0.13. An unsupported register
        // with a step of 0 leaves the box's decimals as they are.
        row.spin->setDecimals(decimals_for_step(props.v_lsb, row.spin->decimals()));
        row.spin->setRange(props.v_min, props.v_max);
        row.spin->setSingleStep(props.v_lsb);
        const QString units = wide(props.units);
        row.spin->setSuffix(units.isEmpty() ? units : " " + units);
        row.label->setText(wide(props.label));
        // The digital leak is not a register and takes its limits from constants of the class. The
        // table has one fine leak row, so this runs once per device.
        if (row.reg == PELMORA_REG_LEAK_FINE) {
            ui->SpinBox_LeakD->setRange(digital_leak_min, digital_leak_max);
            ui->SpinBox_LeakD->setSingleStep(digital_leak_step);
            ui->SpinBox_LeakD->setDecimals(digital_leak_decimals);
            ui->SpinBox_LeakD->setSuffix(QStringLiteral(" MOhm-1"));
            ui->HSlider_LeakD->setRange(0, digital_leak_slider_max);
        }
    }
    ui->SpinBox_Bessel->handle = handle;
    pelmora_hw_props bessel_props{};
    if (pelmora_get_hw_props(handle, &bessel_props) == 0)
        ui->SpinBox_Bessel->setRange(bessel_props.bessel_value_min, bessel_props.bessel_value_max);
    ui->SpinBox_Bessel->setSuffix(QStringLiteral(" kHz"));

    // The device limits are in volts and the boxes in millivolts, so 0.5 becomes 500. The ranges
    // have to be set before the two default values below, since setValue limits a value to the
    // current range.
    for (QDoubleSpinBox* box : {ui->doubleSpinBox_AutoHoldingVoltage, ui->doubleSpinBox_AutoPulseAmplitude}) {
        box->setDecimals(2);
        box->setRange(hwprops.stimulus_value_min * 1000.0, hwprops.stimulus_value_max * 1000.0);
        box->setSingleStep(hwprops.stimulus_value_lsb * 1000.0);
    }
    ui->doubleSpinBox_AutoHoldingVoltage->setValue(0.0);
    ui->doubleSpinBox_AutoPulseAmplitude->setValue(-20.0);

    ui->frame_Zap->setVisible(hwprops.supports_zap);
    // Whole millivolts, cut towards zero: 0.0015 V gives 1. The clamp keeps the cast within int,
    // and an infinite or NaN input gives 0.
    const auto millivolts = [](double volts) {
        const double mv = std::trunc(volts * 1000.0);
        return std::isfinite(mv) ? int(std::clamp(mv, -1e9, 1e9)) : 0;
    };
    ui->spinBox_Zap_amp->setMinimum(millivolts(hwprops.zap_value_min));
    ui->spinBox_Zap_amp->setMaximum(millivolts(hwprops.zap_value_max));
    ui->spinBox_Zap_amp->setSingleStep(millivolts(hwprops.zap_value_lsb));

    updateUI();
}

// Shows the first selected channel; the others may hold different values. A getter that fails
// leaves its control as it was, and an empty selection leaves all of them. The flag is lowered at
// the end whatever it was on entry, so code that raises updating itself loses its guard by calling
// this and should do so last, as setAmp does.
void ChannelSettings::updateUI() {
    updating = true;
    if (!selected_channels.empty()) {
        const int ch = selected_channels.front();
        int index = 0;
        if (pelmora_chan_get_source(handle, ch, &index) == 0) ui->comboBox_Source->setCurrentIndex(index);
        if (pelmora_chan_get_gain(handle, ch, &index) == 0) ui->comboBox_Gain->setCurrentIndex(index);
        if (pelmora_chan_get_gain1(handle, ch, &index) == 0) ui->comboBox_Gain1->setCurrentIndex(index);
        if (pelmora_chan_get_gain2(handle, ch, &index) == 0) ui->comboBox_Gain2->setCurrentIndex(index);
        if (pelmora_chan_get_stimulus(handle, ch, &index) == 0) ui->comboBox_Stimulus->setCurrentIndex(index);

        bool on = false;
        if (pelmora_chan_get_iclamp_enable(handle, ch, &on) == 0) ui->checkBox_EnableIClamp->setChecked(on);
        if (pelmora_chan_get_vcmd_enable(handle, ch, &on) == 0) ui->checkBox_EnableVcmd->setChecked(on);
        if (pelmora_chan_get_boost_enable(handle, ch, &on) == 0) ui->checkBox_EnableFreqBoost->setChecked(on);

        int setting = 0;
        if (pelmora_chan_get_bessel(handle, ch, &setting) == 0) ui->SpinBox_Bessel->setValue(setting);
        if (pelmora_chan_get_hpf(handle, ch, &setting) == 0) ui->SpinBox_HPF->setValue(setting);

        // Only the slider is set. Its signal leads to rowPositionChanged, which has no updating
        // test and puts the stepped value into the box; the box's own signal then ends in
        // rowValueChanged before the write. A slider that already stands at the position emits
        // nothing, and the box keeps its text.
        for (const RegisterRow& row : rows) {
            pelmora_reg_props props{};
            if (pelmora_get_reg_props(handle, row.reg, &props) != 0 || !props.supported) continue;
            double value = 0.0;
            if (pelmora_chan_get(handle, row.reg, ch, &value) == 0)
                row.slider->setValue(registerPosition(row.reg, value));
            // Registers that cannot be disabled keep the tick from setAmp.
            if (row.enable && props.can_be_disabled) {
                bool enabled = false;
                if (pelmora_chan_get_enable(handle, row.reg, ch, &enabled) == 0) row.enable->setChecked(enabled);
            }
        }
        // The digital leak is the library's own, whatever registers the amplifier has.
        double leak = 0.0;
        if (pelmora_chan_get_digital_leak(handle, ch, &leak) == 0) {
            // The number shown is the library's value times digital_leak_scale; setLeakD(double)
            // divides by the same factor on the way back.
            const double shown = digital_leak_scale * leak;
            ui->SpinBox_LeakD->setValue(shown);
            // The slider follows the box here: its own handler would round the box to a slider step.
            const QSignalBlocker block(ui->HSlider_LeakD);
            ui->HSlider_LeakD->setValue(leak_d_position(shown));
        }
        bool leak_on = false;
        if (pelmora_chan_get_digital_leak_enable(handle, ch, &leak_on) == 0) ui->CheckBox_LeakD->setChecked(leak_on);
        double farads = 0.0;
        if (pelmora_auto_artifact_get_capacitance(handle, ch, &farads) == 0)
            // In pF with the decimals of the Cfast register beside it.
            ui->label_ArtifactValue->setText(QString::number(farads * 1e12, 'f', ui->SpinBox_CFast->decimals()) +
                                             QStringLiteral(" pF"));
    }
    updating = false;
}

void ChannelSettings::selectedChannelsChanged(std::vector<int>& selected_channels_new) {
    // The argument refers to the sender's vector, so the panel keeps its own copy; the slots work
    // on this copy until the next signal.
    selected_channels = selected_channels_new;
    updateUI();
}

// The stimulus is locked during acquisition. The automatic procedures stay available if
// acquisition is idle or if an interrupter can pause it, which pauseAcquisition does when one of
// them starts.
void ChannelSettings::acquisitionHint(bool acquiring) {
    ui->comboBox_Stimulus->setEnabled(!acquiring);
    const bool procedures = !acquiring || interrupter != nullptr;
    for (QPushButton* b : {ui->PushButton_AutoOffset, ui->PushButton_AutoLeak, ui->PushButton_AutoCapacitance,
                           ui->PushButton_AutoArtifact})
        b->setEnabled(procedures);
}

// Pattern of the slots that write a setting: return if code moved the control, write to the
// selection, then let updateUI read back. The panel so shows what the device reports, and a choice
// it did not take goes back to the old entry, although the result of the write is not checked.
void ChannelSettings::selectSource(int index) {
    if (updating) return;
    forSelection([&](int ch) { pelmora_chan_set_source(handle, ch, index); });
    updateUI();
}

void ChannelSettings::selectGain(int index) {
    if (updating) return;
    forSelection([&](int ch) { pelmora_chan_set_gain(handle, ch, index); });
    updateUI();
}

void ChannelSettings::selectGain1(int index) {
    if (updating) return;
    forSelection([&](int ch) { pelmora_chan_set_gain1(handle, ch, index); });
    updateUI();
}

void ChannelSettings::selectGain2(int index) {
    if (updating) return;
    forSelection([&](int ch) { pelmora_chan_set_gain2(handle, ch, index); });
    updateUI();
}

void ChannelSettings::selectStimulus(int index) {
    if (updating) return;
    forSelection([&](int ch) { pelmora_chan_set_stimulus(handle, ch, index); });
    updateUI();
}

// Applies to all channels, whatever is selected. An index outside 1 to 3, such as the -1 of an
// empty combo box, becomes mode 0. There is no updateUI at the end because it does not read this
// mode.
void ChannelSettings::selectOffsetAdjustMode(int index) {
    if (updating) return;
    const int mode = (index >= 1 && index <= 3) ? index : 0;
    pelmora_auto_comp_offset_adjust_mode_set(handle, all_channels, static_cast<PELMORA_OFFSET_ADJUST_MODE>(mode));
}

// Common path of the register enable boxes. updateUI ticks these boxes too, and the updating test
// keeps that from being written back.
void ChannelSettings::enableReg(PELMORA_REGISTER reg, bool enabled) {
    if (updating) return;
    forSelection([&](int ch) { pelmora_chan_set_enable(handle, reg, ch, enabled); });
    updateUI();
}

void ChannelSettings::enableLeak(bool enabled) { enableReg(PELMORA_REG_LEAK, enabled); }
void ChannelSettings::enableRSeries(bool enabled) { enableReg(PELMORA_REG_RSERIES, enabled); }
void ChannelSettings::enableJP(bool enabled) { enableReg(PELMORA_REG_JP, enabled); }
void ChannelSettings::enableJPFine(bool enabled) { enableReg(PELMORA_REG_JP_FINE, enabled); }
void ChannelSettings::enableCSlowA(bool enabled) { enableReg(PELMORA_REG_CSLOW_A, enabled); }
void ChannelSettings::enableCSlowB(bool enabled) { enableReg(PELMORA_REG_CSLOW_B, enabled); }
void ChannelSettings::enableCSlowC(bool enabled) { enableReg(PELMORA_REG_CSLOW_C, enabled); }
void ChannelSettings::enableCSlowD(bool enabled) { enableReg(PELMORA_REG_CSLOW_D, enabled); }
// The Bessel box only shows support; the Cfast box stays unconnected to the
// library as the other panels of the program expect.
void ChannelSettings::enableBessel(bool) {}
void ChannelSettings::enableCFast(bool) {}

// The digital leak has its own library call and so cannot go through enableReg.
void ChannelSettings::enableLeakD(bool enabled) {
    if (updating) return;
    forSelection([&](int ch) { pelmora_chan_set_digital_leak_enable(handle, ch, enabled); });
    updateUI();
}

// The lambda ignores its channel: the selection decides only whether and how often the same call
// is made.
void ChannelSettings::enableArtifact(bool enabled) {
    if (updating) return;
    forSelection([&](int) { pelmora_auto_artifact_enable(handle, enabled, 0); });
    updateUI();
}

// Slider side of a row. It writes nothing to the device itself: the changed box calls
// rowValueChanged, which does. It has no updating test on purpose of the table, as updateUI relies
// on it to fill the box.
void ChannelSettings::rowPositionChanged(int row, int position) {
    rows[row].spin->setValue(registerValue(rows[row].reg, position));
}

// Box side of a row. The slider is matched before the updating test, so the pair agrees during
// updates made by code as well. If the slider moves, rowPositionChanged sets the box to that step;
// the exchange ends there, because setting a value already held emits no signal.
void ChannelSettings::rowValueChanged(int row, double value) {
    rows[row].slider->setValue(registerPosition(rows[row].reg, value));
    if (updating) return;
    const PELMORA_REGISTER reg = rows[row].reg;
    forSelection([&](int ch) { pelmora_chan_set(handle, reg, ch, value); });
    updateUI();
}

// In the pairs below the int form comes from the slider and the double form from the box. The row
// constant has to name the entry of rows whose controls are connected to the pair.
void ChannelSettings::setLeak(int p) { rowPositionChanged(LEAK, p); }
void ChannelSettings::setLeak(double v) { rowValueChanged(LEAK, v); }
void ChannelSettings::setLeakFine(int p) { rowPositionChanged(LEAK_FINE, p); }
void ChannelSettings::setLeakFine(double v) { rowValueChanged(LEAK_FINE, v); }
void ChannelSettings::setRSeries(int p) { rowPositionChanged(RSERIES, p); }
void ChannelSettings::setRSeries(double v) { rowValueChanged(RSERIES, v); }
void ChannelSettings::setJP(int p) { rowPositionChanged(JP, p); }
void ChannelSettings::setJP(double v) { rowValueChanged(JP, v); }
void ChannelSettings::setJPFine(int p) { rowPositionChanged(JP_FINE, p); }
void ChannelSettings::setJPFine(double v) { rowValueChanged(JP_FINE, v); }
void ChannelSettings::setIcmdOffset(int p) { rowPositionChanged(ICMD_OFFSET, p); }
void ChannelSettings::setIcmdOffset(double v) { rowValueChanged(ICMD_OFFSET, v); }
void ChannelSettings::setCFast(int p) { rowPositionChanged(CFAST, p); }
void ChannelSettings::setCFast(double v) { rowValueChanged(CFAST, v); }
void ChannelSettings::setCSlowA(int p) { rowPositionChanged(CSLOW_A, p); }
void ChannelSettings::setCSlowA(double v) { rowValueChanged(CSLOW_A, v); }
void ChannelSettings::setCSlowB(int p) { rowPositionChanged(CSLOW_B, p); }
void ChannelSettings::setCSlowB(double v) { rowValueChanged(CSLOW_B, v); }
void ChannelSettings::setCSlowC(int p) { rowPositionChanged(CSLOW_C, p); }
void ChannelSettings::setCSlowC(double v) { rowValueChanged(CSLOW_C, v); }
void ChannelSettings::setCSlowD(int p) { rowPositionChanged(CSLOW_D, p); }
void ChannelSettings::setCSlowD(double v) { rowValueChanged(CSLOW_D, v); }
void ChannelSettings::setBoostFrequency(int p) { rowPositionChanged(BOOST_FREQ, p); }
void ChannelSettings::setBoostFrequency(double v) { rowValueChanged(BOOST_FREQ, v); }
void ChannelSettings::setBoostGain(int p) { rowPositionChanged(BOOST_GAIN, p); }
void ChannelSettings::setBoostGain(double v) { rowValueChanged(BOOST_GAIN, v); }

// Writes a register without touching its row; slider and box catch up through updateUI.
void ChannelSettings::setReg(PELMORA_REGISTER reg, double value) {
    if (updating) return;
    forSelection([&](int ch) { pelmora_chan_set(handle, reg, ch, value); });
    updateUI();
}

// Sets just the box, whose signal then makes the write in setLeakD(double).
void ChannelSettings::setLeakD(int position) {
    ui->SpinBox_LeakD->setValue(digital_leak_min + position * digital_leak_step);
}

void ChannelSettings::setLeakD(double shown) {
    if (updating) return;
    // Back from the number shown to the library's unit, the reverse of the product in updateUI.
    forSelection([&](int ch) { pelmora_chan_set_digital_leak(handle, ch, shown / digital_leak_scale); });
    ui->HSlider_LeakD->setValue(leak_d_position(shown));
    updateUI();
}

// Box and slider both come here, and value tells which one moved: if the box differs, it was the
// slider, otherwise the box. Setting the other control calls this slot again; that inner call
// finds both equal, writes nothing and only refreshes. The outer call still holds value and writes
// it afterwards, so the refresh in between does not lose the new setting.
void ChannelSettings::setBessel(int value) {
    if (updating) return;
    if (value != ui->SpinBox_Bessel->value()) {
        ui->SpinBox_Bessel->setValue(value);
        forSelection([&](int ch) { pelmora_chan_set_bessel(handle, ch, value); });
    } else if (ui->HSlider_Bessel->value() != value) {
        ui->HSlider_Bessel->setValue(value);
        forSelection([&](int ch) { pelmora_chan_set_bessel(handle, ch, value); });
    }
    updateUI();
}

// The box's signal carries the value on to setHPF(double), which writes it.
void ChannelSettings::setHPF(int position) { ui->SpinBox_HPF->setValue(position); }

void ChannelSettings::setHPF(double value) {
    if (updating) return;
    // The library takes a whole number, so 12.7 is written as 12. The clamp comes before the cast
    // because a double beyond the int range has no defined conversion; NaN and infinities become
    // 0.
    const int truncated = std::isfinite(value) ? int(std::clamp(std::trunc(value), -1e9, 1e9)) : 0;
    forSelection([&](int ch) { pelmora_chan_set_hpf(handle, ch, truncated); });
    ui->HSlider_HPF->setValue(truncated);
    updateUI();
}

// Connected by name in setupUi. The updating test is needed because updateUI and a user's click
// raise the same toggled signal. The two slots after this one work alike.
void ChannelSettings::on_checkBox_EnableIClamp_toggled(bool checked) {
    if (updating) return;
    forEachSelected([&](int ch) { pelmora_chan_set_iclamp_enable(handle, ch, checked); });
    updateUI();
}

void ChannelSettings::on_checkBox_EnableVcmd_toggled(bool checked) {
    if (updating) return;
    forEachSelected([&](int ch) { pelmora_chan_set_vcmd_enable(handle, ch, checked); });
    updateUI();
}

void ChannelSettings::on_checkBox_EnableFreqBoost_toggled(bool checked) {
    if (updating) return;
    forEachSelected([&](int ch) { pelmora_chan_set_boost_enable(handle, ch, checked); });
    updateUI();
}

// Coarse and fine registers are both cleared, or a rest in one of them would stay in effect. A
// click comes from the user only, so no updating test is needed here or in the two slots below.
void ChannelSettings::on_pushButton_ZeroJP_clicked() {
    forEachSelected([&](int ch) {
        pelmora_chan_set(handle, PELMORA_REG_JP, ch, 0.0);
        pelmora_chan_set(handle, PELMORA_REG_JP_FINE, ch, 0.0);
    });
    updateUI();
}

void ChannelSettings::on_pushButton_ZeroLeak_clicked() {
    forEachSelected([&](int ch) {
        pelmora_chan_set(handle, PELMORA_REG_LEAK, ch, 0.0);
        pelmora_chan_set(handle, PELMORA_REG_LEAK_FINE, ch, 0.0);
        // The leak has a third, digital part that is outside the registers and needs its own call.
        pelmora_chan_set_digital_leak(handle, ch, 0.0);
    });
    updateUI();
}

void ChannelSettings::on_pushButton_ZeroCapacitance_clicked() {
    forEachSelected([&](int ch) {
        // The results are ignored, so a register that refuses the write does not keep the others
        // from being cleared.
        for (PELMORA_REGISTER reg : {PELMORA_REG_CFAST, PELMORA_REG_CSLOW_A, PELMORA_REG_CSLOW_B, PELMORA_REG_CSLOW_C,
                                     PELMORA_REG_CSLOW_D})
            pelmora_chan_set(handle, reg, ch, 0.0);
    });
    updateUI();
}

void ChannelSettings::zapDurationChanged(int duration) {
    // The box already holds this value when its signal arrives, so setValue emits nothing and the
    // slot does not call itself.
    ui->spinBox_Zap_dur->setValue(duration);
    updateUI();
}

void ChannelSettings::useZapPulse(bool enable) {
    // The duration counts only for a timed pulse, as doZap sends 0.0 without one.
    ui->spinBox_Zap_dur->setEnabled(enable);
    updateUI();
}

void ChannelSettings::doZap(bool toggle) {
    // The library gets a pointer to this copy, so the call cannot alter selected_channels through
    // it.
    std::vector<int> channels = selected_channels;
    const int count = int(channels.size());
    const bool pulse = ui->checkBox_ZapPulse->isChecked();
    if (toggle) {
        // The boxes hold thousandths: a duration of 200 becomes 0.2 and an amplitude of 500
        // becomes 0.5. Without the pulse option the duration is 0.0, and the zap is ended by
        // releasing the button.
        const double duration = pulse ? ui->spinBox_Zap_dur->value() / 1000.0 : 0.0;
        const double amplitude = ui->spinBox_Zap_amp->value() / 1000.0;
        pelmora_stimulus_zap(handle, duration, amplitude, channels.data(), count);
        // Releases the button at once, which calls doZap(false) from inside this call. With pulse
        // still ticked that inner call sends no stop, so the timed pulse is not cut short.
        if (pulse) ui->pushButton_Zap->setChecked(false);
    } else if (!pulse) {
        // Zero amplitude and duration end a zap that was started without a pulse length.
        pelmora_stimulus_zap(handle, 0.0, 0.0, channels.data(), count);
    }
    updateUI();
}

// The ticks of the three group boxes only fold their content away; no setting of the device
// changes.
void ChannelSettings::on_groupBox_General_toggled(bool checked) { ui->widget_SourceGain->setVisible(checked); }

void ChannelSettings::on_groupBox_CompensationAuto_toggled(bool checked) {
    ui->widget_AutoCompensation->setVisible(checked);
}

void ChannelSettings::on_groupBox_CompensationDetail_toggled(bool checked) {
    ui->widget_CompensationDetail->setVisible(checked);
}

// Has to succeed before a procedure starts. On false the user has been told why, and the caller
// returns without running anything and without a call to resumeAcquisition. The check for a held
// device comes first, so acquisition is not interrupted for a procedure that could not run.
bool ChannelSettings::pauseAcquisition() {
    // A tool that acquires beside the main acquisition does not pause for it.
    if (device_held(handle, nullptr, true)) {
        warningOk(this, QStringLiteral("Automatic compensation not done"), device_busy_text(handle, nullptr, true));
        return false;
    }
    if (!interrupter) return true;
    if (interrupter->interruptAcquisition(true)) return true;
    informationOk(this, QStringLiteral("Warning"),
                  QStringLiteral("Unable to interrupt acquisition to perform automatic compensation."));
    return false;
}

// Counterpart of pauseAcquisition, called by runProcedure once the worker has finished. A failure
// is shown to the user here, so runProcedure can ignore the result.
bool ChannelSettings::resumeAcquisition() {
    if (!interrupter) return true;
    if (interrupter->resumeAcquisition(true)) return true;
    informationOk(this, QStringLiteral("Warning"),
                  QStringLiteral("Could not resume normal acquisition after automatic compensation."));
    return false;
}

// Shared body of the automatic procedures; pauseAcquisition must have returned true before. It
// marks the button as busy, runs the worker to its end, restores the button to idle_text, resumes
// acquisition and loads the new values into the panel. estimate is handed to the wait as the
// expected length.
void ChannelSettings::runProcedure(QPushButton* button, const QString& idle_text, ProcedureThread& worker,
                                   const QString& text, double estimate, bool artifact) {
    button->setText(QStringLiteral("(Busy...)"));
    // Disabled for the length of the run, so a second click cannot start the same procedure while
    // the first is being waited for.
    button->setEnabled(false);
    worker.start();
    wait_for_qthread(this, text, &worker, estimate);
    // Joined before code and message are read, and before the caller's worker goes out of scope.
    // Of the possible results only device contention brings up a message.
    worker.join();
    if (worker.code() == PELMORA_ERR_DEVICE_CONTENTION)
        warningOk(this, QStringLiteral("Automatic compensation not done"),
                  refusal_text(worker.code(), worker.message(), handle, nullptr, true));
    // Set only by doAutoArtifact; the correction is switched on after the worker has ended.
    if (artifact) pelmora_auto_artifact_enable(handle, true, 0);
    button->setText(idle_text);
    button->setEnabled(true);
    resumeAcquisition();
    // Last, so that the controls show the compensation values the procedure left in the device.
    updateUI();
}

void ChannelSettings::doAutoOffset() {
    if (!pauseAcquisition()) return;
    // The worker may live on the stack because runProcedure joins it before returning.
    AutoOffsetThread worker(handle);
    runProcedure(ui->PushButton_AutoOffset, QStringLiteral("Offset (JP)"), worker,
                 QStringLiteral("Auto compensating JP..."), 3.0, false);
}

void ChannelSettings::doAutoLeak() {
    if (!pauseAcquisition()) return;
    AutoCompArgs args;
    // Millivolts in the box, volts for the library: the default pulse of -20 becomes -0.02.
    args.v_hold = ui->doubleSpinBox_AutoHoldingVoltage->value() * 0.001;
    args.t_hold = 0.02;
    args.v_step = ui->doubleSpinBox_AutoPulseAmplitude->value() * 0.001;
    args.t_step = 0.02;
    // The two boxes choose which parts of the leak are compensated: the analog register, the
    // digital leak or both.
    args.leak = ui->checkBox_UseLeakA->isChecked();
    args.digital_leak = ui->checkBox_UseLeakD->isChecked();
    args.bias = ui->doubleSpinBox_LeakUndercomp->value();
    // Half the quality in whole numbers, but at least one pass: 5 gives 2, and 1 gives 0, raised
    // to 1. The estimate follows from it, 2 * 0.2 = 0.4.
    args.iterations = std::max(1, ui->spinBox_AutoQuality->value() / 2);
    args.stimulus_index = 0;
    AutoCompThread worker(handle, args);
    runProcedure(ui->PushButton_AutoLeak, QStringLiteral("Leak"), worker, QStringLiteral("Auto compensating leak..."),
                 args.iterations * 0.2, false);
}

// Same sequence as doAutoLeak with the capacitance parts chosen by their boxes. setAmp unticks and
// disables the box of a register the device lacks, so that part is not requested.
void ChannelSettings::doAutoCapacitance() {
    if (!pauseAcquisition()) return;
    const int quality = ui->spinBox_AutoQuality->value();
    AutoCompArgs args;
    args.v_hold = ui->doubleSpinBox_AutoHoldingVoltage->value() * 0.001;
    args.t_hold = 0.02;
    args.v_step = ui->doubleSpinBox_AutoPulseAmplitude->value() * 0.001;
    args.t_step = 0.02;
    args.cfast = ui->checkBox_UseCFast->isChecked();
    args.cslow_a = ui->checkBox_UseCSlowA->isChecked();
    args.cslow_b = ui->checkBox_UseCSlowB->isChecked();
    args.cslow_c = ui->checkBox_UseCSlowC->isChecked();
    args.cslow_d = ui->checkBox_UseCSlowD->isChecked();
    args.bias = ui->doubleSpinBox_CapUndercomp->value();
    // The full quality counts here, not half as for the leak: 10 means ten passes and an estimate
    // of 10 * 0.3 + 1.0 = 4.0.
    args.iterations = quality;
    args.stimulus_index = 0;
    AutoCompThread worker(handle, args);
    runProcedure(ui->PushButton_AutoCapacitance, QStringLiteral("Capacitance"), worker,
                 QStringLiteral("Auto compensating capacitance..."), quality * 0.3 + 1.0, false);
}

// With false it only switches the correction off, which needs no pause and no worker. With true it
// measures anew, and runProcedure switches the correction on afterwards through its last argument.
void ChannelSettings::doAutoArtifact(bool enable) {
    if (!enable) {
        pelmora_auto_artifact_enable(handle, false, 0);
        updateUI();
        return;
    }
    if (!pauseAcquisition()) return;
    const int quality = ui->spinBox_AutoQuality->value();
    AutoArtifactThread worker(handle, ui->doubleSpinBox_AutoHoldingVoltage->value() * 0.001, 0.029,
                              ui->doubleSpinBox_AutoPulseAmplitude->value() * 0.001, 0.029, quality, 0);
    runProcedure(ui->PushButton_AutoArtifact, QStringLiteral("Artifact"), worker,
                 QStringLiteral("Compensating artifacts..."), quality * 0.7 + 1.0, true);
}

// Capacitance goes first, and the artifact run follows only if its button is checked. Each part
// pauses and resumes acquisition on its own, so a refused pause in the first does not keep the
// second from trying.
void ChannelSettings::doAutoCapAndArt() {
    doAutoCapacitance();
    if (ui->PushButton_AutoArtifact->isChecked()) doAutoArtifact(true);
}

// Both artifact buttons end in doAutoArtifact: this one starts a new run, the zero button below
// switches the correction off.
void ChannelSettings::on_PushButton_AutoArtifact_clicked() { doAutoArtifact(true); }

void ChannelSettings::on_pushButton_ZeroArtifact_clicked() { doAutoArtifact(false); }
