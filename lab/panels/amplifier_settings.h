// Settings of the whole amplifier: user configuration, calibration switches
// and procedures, system monitor and the four utility DACs.
#pragma once

#include <QWidget>

class AcquisitionInterrupter;
class CalibrationThread;

namespace Ui {
class AmplifierSettings;
}

class AmplifierSettings : public QWidget {
    Q_OBJECT
public:
    AmplifierSettings(QWidget* parent, int handle);
    ~AmplifierSettings() override;

    void setAmp(int handle);
    void setInterrupter(AcquisitionInterrupter* interrupter);
    void setAdvancedControlsVisible(bool visible);
    // The flags are accepted for the callers' options; every configuration
    // is calibrated in full.
    void calibrateAll(bool calibrate, bool scale);

    int getHandle() const { return handle; }
    Ui::AmplifierSettings* form() const { return ui; }

public slots:
    void acquisitionHint(bool acquiring);

signals:
    void ampOrConfigChanged();

protected:
    void changeEvent(QEvent* event) override;

private slots:
    void on_comboBox_Configuration_currentIndexChanged(int index);
    void on_pushButton_CalibrateAll_clicked();
    void on_pushButton_CalibrateCurrentConfig_clicked();
    void on_checkBox_EnableOffsetCalibration_toggled(bool checked);
    void on_checkBox_EnableScaleCalibration_toggled(bool checked);
    void on_doubleSpinBox_UDac1_valueChanged(double value);
    void on_doubleSpinBox_UDac2_valueChanged(double value);
    void on_doubleSpinBox_UDac3_valueChanged(double value);
    void on_doubleSpinBox_UDac4_valueChanged(double value);
    void on_comboBox_SystemMonitorIndex_currentIndexChanged(int index);
    void on_pushButton_SystemMonitor_clicked();

private:
    void runCalibration(CalibrationThread& worker, const QString& text, double estimate);
    // The offset and scale calibration switches as the library has them.
    void showCalibrationSwitches();

    bool filling = false;
    Ui::AmplifierSettings* ui;
    AcquisitionInterrupter* interrupter = nullptr;
    int handle = -1;
};
