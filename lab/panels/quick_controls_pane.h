// Side pane with the most used settings of the current protocol next to the
// current amplifier: user configuration, acquisition mode, holding level,
// digital outputs and sampling frequency. The holding level and the
// configuration also act on the amplifier at once.
#pragma once

#include <QWidget>

class AmpInterface;
class ProgramSettings;
class Protocol;

namespace Ui {
class QuickControlsPane;
}

class QuickControlsPane : public QWidget {
    Q_OBJECT
public:
    QuickControlsPane(QWidget* parent, ProgramSettings* settings, Protocol* protocol);
    ~QuickControlsPane() override;

    Ui::QuickControlsPane* form() const { return ui; }

public slots:
    void setAmpHandle(AmpInterface* amp_new);
    void setProtocol(Protocol* protocol_new);

private slots:
    void on_comboBox_currentIndexChanged(int index);
    void on_doubleSpinBox_HoldingVoltage_editingFinished();
    void on_comboBox_Configuration_currentIndexChanged(int index);
    void on_checkBox_DO0_toggled(bool checked);
    void on_checkBox_DO1_toggled(bool checked);
    void on_checkBox_DO2_toggled(bool checked);
    void on_checkBox_DO3_toggled(bool checked);
    void on_checkBox_DO4_toggled(bool checked);
    void on_checkBox_DO5_toggled(bool checked);
    void on_checkBox_DO6_toggled(bool checked);
    void on_checkBox_DO7_toggled(bool checked);
    void on_doubleSpinBox_HoldingVoltage_valueChanged(double hv_new);
    void on_comboBox_SamplingFrequency_currentTextChanged(const QString& frequency);

private:
    void setDigitalOut(int bit, bool checked);
    int handle() const;

    Ui::QuickControlsPane* ui;
    AmpInterface* amplifier = nullptr;
    ProgramSettings* settings;
    Protocol* protocol;
    bool updating = false;
};
