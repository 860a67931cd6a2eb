// Membrane test: repeats a square or triangle test wave on the current
// amplifier through an own, non-owning interface, draws the current live and
// shows the statistics thread's membrane values of channel 0.
#pragma once

#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "acquisition/capture_data.h"
#include "acquisition/log_message_type.h"
#include "pelmora_amp.h"

class AmpInterface;
class ProgramSettings;
namespace Ui {
class MembraneTest;
}

class MembraneTest : public QWidget {
    Q_OBJECT
public:
    MembraneTest(QWidget* parent, ProgramSettings* settings, bool triangle);
    ~MembraneTest() override;

    // Runs on amp_new's handle from now on (null: on none); a running test stops.
    void setAmp(AmpInterface* amp_new);
    AmpInterface* ownInterface() const { return amp.get(); }
    bool triangleWave() const { return triangle; }
    // The stimulus plot's time points, seconds.
    const CaptureData& stimulusTimes() const { return stim_times; }

signals:
    void writeLabBook(QString message, LogMessageType LMT);
    void close_me();

public slots:
    void updateStats();
    void programTriangle();

private slots:
    void on_radioButton_TriangleWave_clicked();
    void on_radioButton_SquareWave_clicked();
    void on_radioButton_Cell_clicked();
    void on_radioButton_Patch_clicked();
    void on_radioButton_Bath_clicked();
    void on_pushButton_ZoomOut_clicked();
    void on_pushButton_AutoScale_clicked();
    void on_horizontalSlider_sliderReleased();
    void on_pushButton_Stop_clicked();
    void on_pushButton_Play_toggled(bool checked);

public:
    Ui::MembraneTest* ui;

protected:
    // Closing the window (its sub-window or frame) stops the test as Stop does.
    void closeEvent(QCloseEvent* event) override;

private:
    void programSquare();
    void drawWave(const std::vector<pelmora_stimulus_segment_ex>& segments);
    void stopAcquisition();
    // Starts the test; false when another tool holds the amplifier (a box says so).
    bool start();
    void restartIfRunning();
    void showNotStarted(const QString& why);
    void setStageLabels(bool cell);

    std::unique_ptr<AmpInterface> amp;
    ProgramSettings* settings;
    bool triangle;
    CaptureData stim_times{0};
    CaptureData stim_values{0};
};
