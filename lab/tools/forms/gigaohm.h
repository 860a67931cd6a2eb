// Seal test: applies a 100 mV step to the current amplifier, reads 0.3 s of
// channel 0 and shows the raw levels before and during the step.
#pragma once

#include <QWidget>

class AmpInterface;
class ProgramSettings;
namespace Ui {
class gigaohm;
}

class gigaohm : public QWidget {
    Q_OBJECT
public:
    gigaohm(QWidget* parent, ProgramSettings* settings);
    ~gigaohm() override;

public slots:
    void setAmp(AmpInterface* amp_new) { amp = amp_new; }
    void programTestPulse();

private slots:
    void on_pushButton_Stop_clicked();
    void on_pushButton_Start_clicked();

public:
    Ui::gigaohm* ui;

private:
    ProgramSettings* settings;
    AmpInterface* amp = nullptr;
};
