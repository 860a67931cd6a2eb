// The per-channel settings of one amplifier: source, gains, stimulus, the
// channel switches, Bessel and high-pass filters, the compensation registers,
// digital leak, artifact subtraction and zap, with the automatic compensation
// procedures. Edits go to the selected channels at once (one call with the
// all-channels index when every channel is selected); the controls show the
// first selected channel, re-read after every edit.
#pragma once

#include <QWidget>

#include <array>
#include <vector>

#include "pelmora_amp.h"

class AcquisitionInterrupter;
class QCheckBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QSlider;
class ProcedureThread;

namespace Ui {
class ChannelSettings;
}

class ChannelSettings : public QWidget {
    Q_OBJECT
public:
    explicit ChannelSettings(QWidget* parent);
    ~ChannelSettings() override;

    void setAmp(int handle);
    void setInterrupter(AcquisitionInterrupter* interrupter);

    int getHandle() const { return handle; }
    const std::vector<int>& selectedChannels() const { return selected_channels; }
    Ui::ChannelSettings* form() const { return ui; }

    // One row of controls of a compensation register.
    struct RegisterRow {
        PELMORA_REGISTER reg;
        QCheckBox* enable;  // null: no enable box of its own
        QDoubleSpinBox* spin;
        QSlider* slider;
        QLabel* label;
        QCheckBox* use;  // use box of the automatic procedures, or null
    };
    enum Row { LEAK, LEAK_FINE, RSERIES, JP, JP_FINE, ICMD_OFFSET, CFAST, CSLOW_A, CSLOW_B, CSLOW_C, CSLOW_D,
               BOOST_FREQ, BOOST_GAIN, ROW_COUNT };
    const RegisterRow& registerRow(int row) const { return rows[row]; }

    // Slider position of a register value and back (limits read afresh).
    int registerPosition(PELMORA_REGISTER reg, double value) const;
    double registerValue(PELMORA_REGISTER reg, int position) const;

    static constexpr double digital_leak_scale = 1000000.0;
    static constexpr double digital_leak_min = -1.0;
    static constexpr double digital_leak_max = 1.0;
    static constexpr double digital_leak_step = 1e-9;
    static constexpr int digital_leak_slider_max = 2000000000;
    static constexpr int digital_leak_decimals = 9;

public slots:
    void acquisitionHint(bool acquiring);
    void updateUI();
    void selectedChannelsChanged(std::vector<int>& selected_channels_new);
    void selectSource(int index);
    void selectGain(int index);
    void selectGain1(int index);
    void selectGain2(int index);
    void selectStimulus(int index);
    void selectOffsetAdjustMode(int index);
    void enableReg(PELMORA_REGISTER reg, bool enabled);
    void enableLeak(bool enabled);
    void enableLeakD(bool enabled);
    void enableRSeries(bool enabled);
    void enableJP(bool enabled);
    void enableJPFine(bool enabled);
    void enableBessel(bool enabled);
    void enableCFast(bool enabled);
    void enableCSlowA(bool enabled);
    void enableCSlowB(bool enabled);
    void enableCSlowC(bool enabled);
    void enableCSlowD(bool enabled);
    void enableArtifact(bool enabled);
    void setLeak(int position);
    void setLeak(double value);
    void setLeakFine(int position);
    void setLeakFine(double value);
    void setRSeries(int position);
    void setRSeries(double value);
    void setJP(int position);
    void setJP(double value);
    void setJPFine(int position);
    void setJPFine(double value);
    void setIcmdOffset(int position);
    void setIcmdOffset(double value);
    void setCFast(int position);
    void setCFast(double value);
    void setCSlowA(int position);
    void setCSlowA(double value);
    void setCSlowB(int position);
    void setCSlowB(double value);
    void setCSlowC(int position);
    void setCSlowC(double value);
    void setCSlowD(int position);
    void setCSlowD(double value);
    void setBoostFrequency(int position);
    void setBoostFrequency(double value);
    void setBoostGain(int position);
    void setBoostGain(double value);
    void setLeakD(int position);
    void setLeakD(double shown);
    void setBessel(int value);
    void setHPF(int position);
    void setHPF(double value);
    void setReg(PELMORA_REGISTER reg, double value);
    void zapDurationChanged(int duration);
    void useZapPulse(bool enable);
    void doZap(bool toggle);

    bool pauseAcquisition();
    bool resumeAcquisition();
    void doAutoOffset();
    void doAutoLeak();
    void doAutoCapacitance();
    void doAutoArtifact(bool enable);
    void doAutoCapAndArt();

private slots:
    void on_checkBox_EnableFreqBoost_toggled(bool checked);
    void on_checkBox_EnableVcmd_toggled(bool checked);
    void on_checkBox_EnableIClamp_toggled(bool checked);
    void on_groupBox_CompensationDetail_toggled(bool checked);
    void on_groupBox_CompensationAuto_toggled(bool checked);
    void on_groupBox_General_toggled(bool checked);
    void on_pushButton_ZeroCapacitance_clicked();
    void on_pushButton_ZeroLeak_clicked();
    void on_pushButton_ZeroJP_clicked();
    void on_PushButton_AutoArtifact_clicked();
    void on_pushButton_ZeroArtifact_clicked();

private:
    // Calls f(channel) by the selection rule: none for an empty selection,
    // once with 0x8000 when every channel is selected, else per channel.
    template <typename F>
    void forSelection(F f);
    template <typename F>
    void forEachSelected(F f);
    void rowPositionChanged(int row, int position);
    void rowValueChanged(int row, double value);
    void enableRow(int row, bool enabled);
    // Runs a worker behind the progress wait with the acquisition paused.
    void runProcedure(QPushButton* button, const QString& idle_text, ProcedureThread& worker, const QString& text,
                      double estimate, bool artifact);

    Ui::ChannelSettings* ui;
    AcquisitionInterrupter* interrupter = nullptr;
    int handle = -1;
    pelmora_hw_props hwprops{};
    pelmora_hw_props_ex_01 hwprops_ex_01{};
    bool updating = false;
    std::vector<int> selected_channels;
    std::array<RegisterRow, ROW_COUNT> rows;
};
