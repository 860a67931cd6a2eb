// Frame of the IV step-scan wizard: title, Back and Continue, and the two
// panes side by side. The left pane owns the steps; the frame forwards the
// buttons to it and shows what it reports. The frame takes over the
// amplifier's handle and closes it when it is destroyed.
#pragma once

#include <QString>
#include <QWidget>

class AmpInterface;
class ProgramSettings;
class StepScanLeft;
class StepScanRight;
namespace Ui {
class FlowStepScanIV;
}

class FlowStepScanIV : public QWidget {
    Q_OBJECT
public:
    FlowStepScanIV(QWidget* parent, ProgramSettings* settings, AmpInterface* amp);
    ~FlowStepScanIV() override;

    StepScanLeft* leftPane() const { return left; }
    StepScanRight* rightPane() const { return right; }
    Ui::FlowStepScanIV* form() const { return ui; }

public slots:
    void updateStateInfo(bool back, bool next, QString title, int index);
    void enableContinueButton(bool button_state);

private slots:
    void on_pushButton_Back_clicked();
    void on_pushButton_Continue_clicked();

protected:
    void changeEvent(QEvent* event) override;

private:
    Ui::FlowStepScanIV* ui;
    ProgramSettings* settings;
    AmpInterface* amp;
    StepScanLeft* left = nullptr;
    StepScanRight* right = nullptr;
};
