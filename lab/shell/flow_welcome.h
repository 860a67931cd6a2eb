// The start page of the tabbed windows: lists the attached amplifiers, opens
// the chosen ones (pairing several into one handle) and hands the new owning
// interface to the window for a test-pulse or step-scan page; starts the
// capture-file pages; keeps the "acquire from the first amplifier" setting.
#pragma once

#include <QWidget>
#include <vector>

class AmpInterface;
class ProgramSettings;
namespace Ui {
class FlowWelcome;
}

class FlowWelcome : public QWidget {
    Q_OBJECT
public:
    FlowWelcome(QWidget* parent, ProgramSettings* settings);
    ~FlowWelcome() override;

    int getAmpCount() const;
    // Opens the selected rows' amplifiers; null after a reported failure.
    AmpInterface* openSelectedAmplifiers();
    Ui::FlowWelcome* form() const { return ui; }

signals:
    void startFreestyle(AmpInterface* amp);
    void startStepScan(AmpInterface* amp);
    void startConverter();
    void startPlayback();
    void startHistogram();

public slots:
    void refreshAmpList();
    void startFreestylePressed();
    void on_commandLinkButton_StepScan_clicked();

private slots:
    void on_command_Histogram_clicked();
    void on_command_QRFplayback_clicked();
    void on_checkBox_AlwaysAcquire_toggled(bool checked);
    void on_command_qrfConverter_clicked();

protected:
    void changeEvent(QEvent* event) override;

private:
    // Opens and checks an amplifier, then hands it over through the signal.
    void begin(bool step_scan);

    Ui::FlowWelcome* ui;
    // The form's text for no amplifiers found.
    QString no_amps_text;
    ProgramSettings* settings;
};
