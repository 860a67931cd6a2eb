/*
 * Moves acquisition settings between a Protocol and the widgets of the page. loadProtocol() fills
 * the widgets, the toggle slots enable the groups that belong to the chosen mode, and
 * storeProtocol() reads everything back. The time limit travels as text, written by
 * format_duration() and read by parse_time_limit().
 */
#include "protocols/mode_rate_options.h"

#include <QRegularExpression>
#include <array>

#include "protocols/amp_properties.h"
#include "protocols/protocol.h"
#include "ui_mode_rate_options.h"

bool parse_time_limit(const QString& text, std::chrono::microseconds& duration) {
    // Empty pieces vanish, so "1::30" is 1 hour 30 minutes, and a lone "5" is 5 hours. A leading
    // '-' is also swallowed here, which is why the sign is looked up in text later.
    const QStringList pieces = text.split(QRegularExpression("[-:,.]"), Qt::SkipEmptyParts);
    std::array<long long, 3> hms{0, 0, 0};
    long long fraction_us = 0;
    for (int i = 0; i < pieces.size() && i < 4; ++i) {
        QString p = pieces[i].trimmed();
        // A plus sign is accepted before hours, minutes and seconds; in the fraction it stays and
        // fails the digit test.
        if (p.startsWith('+') && i < 3) p.remove(0, 1);
        // Nine digits in each piece keep the sum near 3.7e18 microseconds at most, which fits a
        // long long.
        if (p.isEmpty() || p.size() > 9) return false;
        // isDigit() also accepts digits of other scripts; the upper bound leaves only 0 to 9.
        for (QChar c : p)
            if (!c.isDigit() || c.unicode() > '9') return false;
        if (i < 3) {
            hms[i] = p.toLongLong();
        } else {
            // The fraction is padded or cut to microseconds: "5" becomes 500000, "1234567" becomes
            // 123456.
            QString digits = p.left(6);
            while (digits.size() < 6) digits += '0';
            fraction_us = digits.toLongLong();
        }
    }
    if (pieces.size() > 4) return false;
    // "0:1:30.5" gives 90 * 1000000 + 500000 = 90500000.
    long long us = ((hms[0] * 60 + hms[1]) * 60 + hms[2]) * 1000000LL + fraction_us;
    if (text.startsWith('-')) us = -us;
    duration = std::chrono::microseconds(us);
    return true;
}

ModeRateOptions::ModeRateOptions(QWidget* parent) : QWidget(parent), ui(new Ui::ModeRateOptions) {
    ui->setupUi(this);
    ui->groupBox_GapFree->setEnabled(false);
}

ModeRateOptions::~ModeRateOptions() = default;

void ModeRateOptions::setAmp(const AmpProperties* amp_new) {
    amp = amp_new;
    ui->comboBox_SamplingRate->clear();
    if (!amp) return;
    const double fastest = 1.0 / amp->props.sample_period_min;
    double rate = fastest;
    // A minimum period of 0.000025 s lists 40000, 20000 and so on down to 1.2207.
    for (int i = 0; i < 16; ++i, rate /= 2) ui->comboBox_SamplingRate->addItem(QString::number(rate, 'g', 6));
}

void ModeRateOptions::on_radioButton_GapFree_toggled(bool) {
    const bool on = ui->radioButton_GapFree->isChecked();
    ui->groupBox_GapFree->setEnabled(on);
    if (on) ui->spinBox_SweepsPerRun->setValue(1);
}

void ModeRateOptions::on_radioButton_Episodic_toggled(bool) {
    ui->groupBox_TrialHierarchy->setEnabled(ui->radioButton_Episodic->isChecked());
}

void ModeRateOptions::on_radioButton_TimeLimit_toggled(bool) {
    ui->lineEdit_TimeLimit->setEnabled(ui->radioButton_TimeLimit->isChecked());
}

void ModeRateOptions::on_radioButton_DiskLimit_toggled(bool) {}

void ModeRateOptions::loadProtocol(const Protocol* p) {
    if (!p) return;
    switch (p->acquire_mode) {
        case 1: ui->radioButton_FixedLengthEvents->setChecked(true); break;
        case 2: ui->radioButton_VariableLengthEvents->setChecked(true); break;
        case 3: ui->radioButton_Oscilloscope->setChecked(true); break;
        case 4:
            // setChecked() signals only a change, so the groups are also set here for a button
            // that was already checked.
            ui->radioButton_Episodic->setChecked(true);
            ui->groupBox_TrialHierarchy->setEnabled(true);
            ui->groupBox_GapFree->setEnabled(false);
            break;
        default:
            ui->radioButton_GapFree->setChecked(true);
            ui->groupBox_GapFree->setEnabled(true);
            ui->groupBox_TrialHierarchy->setEnabled(false);
    }
    ui->doubleSpinBox_TrialDelay->setValue(p->trial_delay);
    ui->spinBox_RunsPerTrial->setValue(p->runs_per_trial);
    // Must follow the mode buttons: checking gap-free runs its slot, which puts 1 in this box.
    ui->spinBox_SweepsPerRun->setValue(p->sweeps_per_run);
    ui->doubleSpinBox_SweepDuration->setValue(p->sweep_duration);
    ui->doubleSpinBox_RunsStartToStartInterval->setValue(p->run_s2s_interval);
    ui->doubleSpinBox_SweepsStartToStartInterval->setValue(p->sweep_s2s_interval);
    // Set as edit text so that a rate outside the list can be shown. Six significant digits
    // survive a load and store: 123456.7 comes back as 123457.
    ui->comboBox_SamplingRate->setEditText(QString::number(p->sampling_rate, 'g', 6));
    ui->checkBox_EnableRunAveraging->setChecked(p->enable_averaging);
    if (p->acquire_forever) {
        ui->radioButton_DiskLimit->setChecked(true);
        ui->lineEdit_TimeLimit->setEnabled(false);
    } else {
        ui->radioButton_TimeLimit->setChecked(true);
        ui->lineEdit_TimeLimit->setEnabled(true);
    }
    ui->lineEdit_TimeLimit->setText(QString::fromStdString(format_duration(p->acquire_duration)));
}

void ModeRateOptions::storeProtocol(Protocol* p) const {
    if (!p) return;
    // The position in this array is the acquire_mode number and must match the switch in
    // loadProtocol().
    const std::array<QRadioButton*, 5> modes = {ui->radioButton_GapFree, ui->radioButton_FixedLengthEvents,
                                                ui->radioButton_VariableLengthEvents, ui->radioButton_Oscilloscope,
                                                ui->radioButton_Episodic};
    p->acquire_mode = 0;
    for (int i = 0; i < 5; ++i)
        if (modes[i]->isChecked()) {
            p->acquire_mode = i;
            break;
        }
    p->trial_delay = ui->doubleSpinBox_TrialDelay->value();
    p->runs_per_trial = ui->spinBox_RunsPerTrial->value();
    p->sweeps_per_run = ui->spinBox_SweepsPerRun->value();
    p->sweep_duration = ui->doubleSpinBox_SweepDuration->value();
    p->run_s2s_interval = ui->doubleSpinBox_RunsStartToStartInterval->value();
    p->sweep_s2s_interval = ui->doubleSpinBox_SweepsStartToStartInterval->value();
    p->sampling_rate = ui->comboBox_SamplingRate->currentText().toDouble();
    p->enable_averaging = ui->checkBox_EnableRunAveraging->isChecked();
    // With neither button checked, acquire_forever keeps its value.
    if (ui->radioButton_DiskLimit->isChecked())
        p->acquire_forever = true;
    else if (ui->radioButton_TimeLimit->isChecked())
        p->acquire_forever = false;
    // Text that cannot be parsed leaves the protocol's duration as it was.
    parse_time_limit(ui->lineEdit_TimeLimit->text(), p->acquire_duration);
}
