// The multiple-document main window: its form, the frames its panels live in,
// the library-error queue drained every 100 ms, and the exit prompt.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocols/protocol.h"

#include "shell/program_settings.h"

class CalibrationThread;
class AmpInterface;
class CaptureData;
class AmplifierControls;
class GraphMulti;
class Histogram;
class IVData;
class LabBook;
class MembraneTest;
class PelmoraPopFrame;
class QuickControlsPane;
class QTimer;
struct pelmora_hw_props;
struct pelmora_lib_props;

// The about box's text for an amplifier's and the library's properties.
QString about_text(const pelmora_hw_props& hw, const pelmora_lib_props& lib);
namespace Ui {
class MainWindow2;
}

class MainWindow2 : public QMainWindow {
    Q_OBJECT
public:
    MainWindow2(QWidget* parent, int argc, char** argv);
    ~MainWindow2() override;

    ProgramSettings* programSettings() { return &settings; }

    // Makes amp (null: the stand-by interface) current and binds it to every
    // panel, graph and tool window; a replaced heap interface is stopped, its
    // queued frames delivered, and destroyed once nothing holds it.
    void setAmp(AmpInterface* amp);
    AmpInterface* currentAmp() const { return amp_interface; }
    AmpInterface* standbyAmp() { return standby_amp; }
    const std::string& lastRecordFilename() const { return last_record_filename; }
    const std::vector<GraphMulti*>& graphs() const { return graph_list; }
    QuickControlsPane* quickControls() const { return quick_controls; }
    AmplifierControls* amplifierControls() const { return amplifier_controls; }
    LabBook* labBook() const { return lab_book; }
    // The live IV data; null while its window is closed.
    IVData* ivData() const { return iv_data; }

    // Wraps widget in a frame and a sub-window of the MDI area and shows it.
    PelmoraPopFrame* addSubWindow(QWidget* widget);

    // Whether an acquisition runs (asked by the exit prompt).
    virtual bool isAcquiring() const;

    Protocol* protocol() { return &current_protocol; }
    const std::string& protocolFilename() const { return protocol_filename; }

    // Loads path into the window's protocol; on failure shows the loader's
    // text in an "Error" box and returns false.
    bool loadProtocol(std::string path);
    // Copies the shipped protocols into the user's "protocols" folder,
    // never overwriting; a failing copy is skipped.
    void installDefaultProtocols();

    // Reads "sequencing_keys.txt" of the working directory into the ten key
    // paths and enables the key actions whose path is set.
    void loadSequencingKeys();
    bool runSequencingKey(std::string path);
    const std::array<std::string, 10>& sequencingKeys() const { return sequencingKeyPaths; }

    // Lab-book lines written by the window's commands, oldest first.
    const std::vector<std::string>& labBookLines() const { return lab_book_lines; }

    // True when the name is not empty and ends with ".qrf" in any letter case.
    static bool verify_QRF_file(QString the_file);

signals:
    void protocolChanged(Protocol* protocol);
    void autoScale_iv2();
    void playbackVMarkersChangedMW2(std::vector<double> markers_new);

public slots:
    void createHistogram(QString hist_file);
    // steps: the IV points (whole sweeps); sweeps: the protocol's, which the
    // graph spans from first_level; units: the unit of the channel values.
    void createIV(QString iv_file, CaptureData* results, CaptureData* results_x, CaptureData* results_line, int steps,
                  double step_size, int sweeps, QString units, double first_level);
    void autoScale_iv();
    void playbackVMarkersChanged(std::vector<double> markers_new);
    void graphDestoryed(QObject* graph);
    void stepscanChanged(bool state, std::vector<double> step_sizes);
    void lastRecordFilenameChanged(const QString& filename);
    // The current acquisition could not start: one box says why.
    void runRefused(int code, const QString& message);
    void protocolChangedSlot(Protocol* protocol);
    // The acquisition thread programmed a protocol: the graphs are shown the
    // window's own copy of it.
    void acquisitionProtocolChanged();
    void updateAmplifierConfiguration();
    void updateHoldingVoltages();
    void increaseDisplayWindow();
    void decreaseDisplayWindow();
    void pop_widget(PelmoraPopFrame* widget, bool out_flag);
    // Shows every queued library error, oldest first, one box each.
    void showLibraryErrors();
    // Play or Record is pressed while the run it started goes on.
    void showRunButtons();

private slots:
    // The running recording's file holds samples: the recordings that
    // "Record again" replaces go (never that file).
    void settleReplacedRecord(const QString& filename);
    // The run's file holds samples: it is the last record.
    void runHoldsSamples(const QString& filename);
    // A run that recorded nothing had its file removed.
    void recordingRemoved(const QString& filename);
    // The status bar names a run's wait for its trigger while it lasts.
    void triggerWaitChanged(bool waiting, bool rising);
    void runEnded();
    void on_actionQuit_triggered();
    void on_actionProgram_Options_triggered();
    void on_actionTile_Subwindows_triggered();
    void on_actionCascade_Subwindows_triggered();

    void on_actionAbout_triggered();
    void on_actionAcquireOptions_triggered();
    void on_actionFilename_Options_triggered();
    void on_actionDebug_GOhm_triggered();
    void on_actionCalibrate_All_Configurations_triggered();
    void on_actionCalibrate_Current_Configuration_triggered();
    void on_actionEnable_Offset_Calibration_toggled(bool checked);
    void on_actionEnable_Scale_Calibration_toggled(bool checked);
    void on_actionAmplifier_triggered();
    void on_actionPlay_triggered();
    void on_actionRecord_triggered();
    void on_actionStop_triggered();
    void on_actionRecordAgain_triggered();
    void on_actionRepeat_toggled(bool checked);
    void on_actionNew_Graph_triggered();

    void on_actionWaveform_Preview_triggered();
    void on_actionMembrane_Test_triggered();
    void on_actionMembrane_Test_Triangle_triggered();
    void on_actionLab_Book_Options_triggered();
    void on_actionHistogram_Live_triggered();
    void on_actionLoad_QRF_file_triggered();
    void on_actionHistogram_triggered();
    void on_actionExport_QRF_file_triggered();
    void on_actionSystem_Monitor_triggered();
    void on_actionAmplifier_Controls_triggered();
    void on_actionLab_Book_triggered();

    void on_actionOpen_Protocol_triggered();
    void on_actionSave_Protocol_triggered();
    void on_actionSave_Protocol_As_triggered();
    void on_actionEdit_Protocol_triggered();
    void on_actionNew_Protocol_triggered();

    void on_actionSequencing_Keys_triggered();
    void on_actionSequence_Key_1_triggered();
    void on_actionSequence_Key_2_triggered();
    void on_actionSequence_Key_3_triggered();
    void on_actionSequence_Key_4_triggered();
    void on_actionSequence_Key_5_triggered();
    void on_actionSequence_Key_6_triggered();
    void on_actionSequence_Key_7_triggered();
    void on_actionSequence_Key_8_triggered();
    void on_actionSequence_Key_9_triggered();
    void on_actionSequence_Key_10_triggered();

protected:
    // Keeps the numeric keypad's digits from reaching the sequencing keys.
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void writeLabBook(const std::string& text);
    // The exit question, naming the file being recorded.
    QString quitQuestion() const;
    // Runs the protocol editor on the window's protocol; "Save Protocol and
    // Exit" writes it to the protocol file, over an existing one only when
    // confirm_overwrite is false or the user agrees.
    void editProtocol(bool confirm_overwrite);
    QList<QAction*> sequenceKeyActions() const;

    void openAmplifiersAtStart();
    void openCaptureFile(bool histogram);
    void openMembraneTest(bool triangle);
    // Stops the current acquisition, then starts it again with the window's
    // protocol; a protocol that would take no samples, or an amplifier another
    // tool holds, is refused with a box. True when the run was started.
    bool restartAcquisition(bool record);
    // Whether another tool holds the amplifier; if so a box says which.
    bool amplifierHeldElsewhere();
    // The replaced recordings stay; the first chosen is again the last one.
    void keepReplacedRecord();
    void setGraphTitles(const QString& title);
    // Runs a calibration behind its progress wait and writes its outcome
    // (what was calibrated, success or the failure) to the lab book.
    bool calibrate_amplifier(const std::string& what, const QString& text, CalibrationThread* worker,
                             double expected_seconds, bool first_start = false);
    QString trigger_wait_message;
    // The files a "Record again" answered now deletes, in the order chosen.
    std::vector<std::string> recordAgainFiles() const;
    // The "Delete last record?" text naming those files.
    QString recordAgainQuestion() const;
    bool protocolTakesSamples();
    PelmoraPopFrame* wrapInSubWindow(QWidget* widget);
    // Sizes the step-scan IV window's data for the protocol and the current
    // interface and wires it to that interface's acquisition.
    void refreshStepScan();

    ProgramSettings settings;
    // Declared after the settings: its acquisition thread keeps their address.
    AmpInterface* standby_amp;
    AmpInterface* amp_interface;
    QuickControlsPane* quick_controls = nullptr;
    // The newest amplifier controls; every one made is in controls_panels.
    AmplifierControls* amplifier_controls = nullptr;
    // Tool windows that hold the current interface; setAmp rebinds each.
    std::vector<QPointer<AmplifierControls>> controls_panels;
    std::vector<QPointer<Histogram>> live_histograms;
    std::vector<QPointer<MembraneTest>> membrane_tests;
    LabBook* lab_book = nullptr;
    std::vector<GraphMulti*> graph_list;
    std::string last_record_filename;
    // The file the running acquisition records to; empty until its first run names it.
    std::string recording_filename;
    // The recordings "Record again" deletes once the run that replaces them
    // holds samples, in the order they were chosen.
    std::vector<std::string> replaced_records;
    GraphMulti* iv_graph = nullptr;
    IVData* iv_data = nullptr;
    bool step_scan_open = false;
    QString last_capture_file;
    Protocol current_protocol;
    // The protocol the acquisition last programmed, owned by the GUI thread.
    Protocol acquired_protocol;
    // While the graphs take acquired_protocol: the acquisition's ring run
    // after which its runs begin, for the IV data they refresh.
    std::optional<std::uint64_t> acquired_after_run;
    std::string protocol_filename;
    std::array<std::string, 10> sequencingKeyPaths;
    std::vector<std::string> lab_book_lines;
    Ui::MainWindow2* ui;
    QTimer* error_timer;
    bool showing_errors = false;
    bool quit_question_open = false;
    bool record_again_open = false;
};
