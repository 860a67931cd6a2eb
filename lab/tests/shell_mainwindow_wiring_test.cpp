#include <gtest/gtest.h>

#include <QAction>
#include <QLayout>
#include <QListWidget>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QApplication>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QSignalSpy>
#include <QTest>
#include <QWidgetItem>

#include <functional>
#include <map>
#include <numeric>

#include "acquisition/amp_interface.h"
#include "graphs/channelselector.h"
#include "graphs/graphmulti.h"
#include "graphs/histogram.h"
#include "lab_book/lab_book.h"
#include "lab_book/lab_book_options.h"
#include "protocols/protocol_editor.h"
#include "protocols/waveform_preview.h"
#include "lab_test_support.h"
#include "panels/amplifier_controls.h"
#include "panels/amplifier_enumerator.h"
#include "panels/channel_settings.h"
#include "panels/post_processing.h"
#include "panels/quick_controls_pane.h"
#include "pelmora_amp.h"
#include "shell/mainwindow2.h"
#include "tools/forms/membrane_test.h"
#include "tools/iv_data.h"
#include "ui_amplifier_enumerator.h"
#include "ui_membrane_test.h"
#include "ui_post_processing.h"
#include "capture_files.h"
#include "file_conversion/flowplayback.h"

namespace {

TEST(AboutText, FiveLinesWithHexFirmwareAndVersions) {
    pelmora_hw_props hw{};
    pelmora_lib_props lib{};
    std::wcsncpy(hw.device_name, L"Korval Plus", PELMORA_TEXT_SIZE - 1);
    std::wcsncpy(hw.serial_number, L"SN-0042", PELMORA_TEXT_SIZE - 1);
    const struct {
        int hwvers;
        const char* fw;
    } cases[] = {{419, "1a3"}, {0, "0"}, {0x1000, "1000"}, {0xABCDEF, "abcdef"}};
    lib.v_maj = 3;
    lib.v_min = 12;
    lib.v_dot = 7;
    for (const auto& c : cases) {
        hw.hwvers = c.hwvers;
        EXPECT_EQ(about_text(hw, lib), QStringLiteral("Amplifier: Korval Plus;\nS/N: SN-0042;\nFW: 0x%1;\n"
                                                      "Driver: v3.12.7;\nPelmoraLab: v0.48")
                                           .arg(c.fw));
    }
    // A name filling its whole field without a terminating zero stays bounded.
    std::wmemset(hw.device_name, L'x', PELMORA_TEXT_SIZE);
    EXPECT_TRUE(about_text(hw, lib).startsWith("Amplifier: " + QString(PELMORA_TEXT_SIZE, 'x') + ";\nS/N"));
}

// A window built with no amplifier attached.
class NoAmplifierWindow : public ::testing::Test {
protected:
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    std::unique_ptr<MainWindow2> window;
    std::vector<PromptRecord> at_start;

    void SetUp() override {
        use_no_amplifiers(dirs);
    }
    void make_window() {
        window = std::make_unique<MainWindow2>(nullptr, 0, nullptr);
        at_start = prompts.shown;
        prompts.shown.clear();
    }
    QAction* action(const char* name) { return window->findChild<QAction*>(name); }
    std::filesystem::path user_protocols() { return dirs.home / "PelmoraLab" / "protocols"; }
};

TEST_F(NoAmplifierWindow, WarnsAndBindsTheStandByInterface) {
    make_window();
    // (A fresh home first gets the settings' own box on where the files go.)
    auto warning = std::find_if(at_start.begin(), at_start.end(),
                                [](const PromptRecord& r) { return r.text == "No amplifiers found."; });
    ASSERT_NE(warning, at_start.end());
    EXPECT_EQ(warning->title, "Warning");
    EXPECT_EQ(warning->buttons, QStringList{"Ok"});
    EXPECT_EQ(window->currentAmp(), window->standbyAmp());
    EXPECT_EQ(window->currentAmp()->getHandle(), -1);
    EXPECT_FALSE(window->isAcquiring());
    // Panels: quick controls on the left, one graph, amplifier controls and lab book in sub-windows.
    ASSERT_NE(window->quickControls(), nullptr);
    EXPECT_EQ(window->quickControls()->parentWidget()->objectName(), "frame_LeftPane");
    ASSERT_EQ(window->graphs().size(), 1u);
    EXPECT_EQ(window->graphs()[0]->windowTitle(), "Graph");
    EXPECT_EQ(window->findChild<QMdiArea*>("mdiArea")->subWindowList().size(), 3);
    EXPECT_NE(window->labBook(), nullptr);
    EXPECT_NE(window->amplifierControls(), nullptr);
    EXPECT_TRUE(action("actionEnable_Offset_Calibration")->isChecked());
    EXPECT_TRUE(action("actionEnable_Scale_Calibration")->isChecked());
    // The first-time calibration for handle -1 ends at once and leaves no dialog.
    for (auto* p : window->findChildren<QProgressDialog*>()) EXPECT_FALSE(p->isVisible());
}

TEST_F(NoAmplifierWindow, StartUpProtocolFallsBackToTheInstalledDefault) {
    std::filesystem::create_directories(dirs.work / "protocols");
    Protocol shipped;
    shipped.runs_per_trial = 5;
    ASSERT_EQ(shipped.save((dirs.work / "protocols" / "default.vspx").string()), "");
    write_text(dirs.work / "protocols" / "hKv_-80mV_40mV.vspx", "shipped");
    // One default already installed is not overwritten.
    std::filesystem::create_directories(user_protocols());
    write_text(user_protocols() / "hKv_-80mV_40mV.vspx", "mine");

    make_window();
    const std::string expected = (user_protocols() / "default.vspx").string();
    EXPECT_EQ(window->protocolFilename(), expected);
    EXPECT_EQ(window->protocol()->runs_per_trial, 5);
    EXPECT_EQ(window->programSettings()->getProtocolFilename(), expected);
    EXPECT_EQ(read_text(user_protocols() / "hKv_-80mV_40mV.vspx"), "mine");
    EXPECT_FALSE(std::filesystem::exists(user_protocols() / "hERG_-70mV_40mV_-30mV_-70mV.vspx"));
    EXPECT_EQ(window->labBookLines().back(), "Loaded protocol: " + expected);
}

TEST_F(NoAmplifierWindow, UnreadableStartUpProtocolShowsItsErrorThenTheDefault) {
    write_text(dirs.work / "broken.vspx", "sampling_rate fast\n");  // exists, cannot be read
    make_window();
    // No shipped protocols here: only the folder is made, and the default fails.
    EXPECT_TRUE(std::filesystem::is_directory(user_protocols()));
    ASSERT_FALSE(at_start.empty());
    EXPECT_EQ(at_start.back().title, "Error");
    EXPECT_EQ(at_start.back().text, "Protocol file could not be opened.");

    window->programSettings()->setProtocolFilename((dirs.work / "broken.vspx").string());
    window.reset();  // saves the settings
    prompts.shown.clear();
    make_window();
    // The named file's own error first, then the missing default's.
    std::vector<QString> errors;
    for (const auto& r : at_start)
        if (r.title == "Error") errors.push_back(r.text);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0], "Protocol file could not be opened.");
    EXPECT_EQ(errors[1], "Protocol file could not be opened.");
    EXPECT_EQ(window->protocolFilename(), window->programSettings()->getProtocolFilename());
}

TEST_F(NoAmplifierWindow, ProtocolCommands) {
    make_window();
    QSignalSpy changed(window.get(), &MainWindow2::protocolChanged);
    const std::string saved = (dirs.work / "saved.vspx").string();

    // Save As to a new name: the settings name it for the next start.
    window->protocol()->runs_per_trial = 9;
    prompts.file_answer = QString::fromStdString(saved);
    action("actionSave_Protocol_As")->trigger();
    EXPECT_EQ(prompts.shown.at(0).title, "Save Protocol As...");
    EXPECT_EQ(window->programSettings()->getProtocolFilename(), saved);
    EXPECT_EQ(window->labBookLines().back(), saved + " saved");
    EXPECT_EQ(changed.size(), 1);

    // Open: two lab-book lines.
    window->protocol()->runs_per_trial = 1;
    prompts.shown.clear();
    action("actionOpen_Protocol")->trigger();
    EXPECT_EQ(window->protocol()->runs_per_trial, 9);
    const auto& lines = window->labBookLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Loaded protocol: " + saved);
    EXPECT_EQ(lines.back(), saved + " opened");

    // Cancelled dialogs pass an empty name on.
    const struct {
        const char* action;
        const char* text;
    } cancelled[] = {
        {"actionOpen_Protocol", "Protocol file could not be opened."},
        {"actionSave_Protocol_As", "Protocol file could not be saved."},
        {"actionNew_Protocol", "Protocol file could not be saved."},
    };
    prompts.file_answer.clear();
    for (const auto& c : cancelled) {
        SCOPED_TRACE(c.action);
        prompts.shown.clear();
        action(c.action)->trigger();
        ASSERT_EQ(prompts.shown.size(), 2u);
        EXPECT_EQ(prompts.shown[1].title, "Error");
        EXPECT_EQ(prompts.shown[1].text, c.text);
        EXPECT_EQ(window->protocolFilename(), saved);
    }
    // New resets the protocol although its save failed.
    EXPECT_EQ(window->protocol()->runs_per_trial, Protocol().runs_per_trial);

    // Save into a folder that does not exist: error, but still announced.
    changed.clear();
    std::filesystem::remove(saved);
    std::filesystem::create_directories(saved);  // a folder in the file's place
    prompts.shown.clear();
    action("actionSave_Protocol")->trigger();
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].text, "Protocol file could not be saved.");
    EXPECT_EQ(changed.size(), 1);
}

TEST_F(NoAmplifierWindow, DisplayWindowKeysAndGraphList) {
    make_window();
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    ProgramSettings* settings = window->programSettings();
    const struct {
        double from;
        Qt::Key key;
        double to;
    } cases[] = {
        {1.0, Qt::Key_Plus, 2.0}, {2.0, Qt::Key_Equal, 4.0}, {2.0, Qt::Key_Minus, 1.0},
        {1.0, Qt::Key_Minus, 1.0}, {1.5, Qt::Key_Minus, 1.5}, {3.0, Qt::Key_Minus, 1.5},
    };
    for (const auto& c : cases) {
        settings->setDisplayWindow(c.from);
        QTest::keyClick(window.get(), c.key);
        EXPECT_DOUBLE_EQ(settings->getDisplayWindow(), c.to) << c.from << " key " << c.key;
    }

    action("actionNew_Graph")->trigger();
    ASSERT_EQ(window->graphs().size(), 2u);
    GraphMulti* first = window->graphs()[0];
    GraphMulti* second = window->graphs()[1];
    delete first;
    EXPECT_EQ(window->graphs(), std::vector<GraphMulti*>{second});
}

TEST_F(NoAmplifierWindow, CommandsWithoutAnAmplifier) {
    make_window();
    action("actionAbout")->trigger();
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].title, "About PelmoraLab");
    EXPECT_TRUE(prompts.shown[0].text.startsWith("Amplifier: ;\nS/N: ;\nFW: 0x0;\nDriver: v"));
    EXPECT_TRUE(prompts.shown[0].text.endsWith(";\nPelmoraLab: v0.48"));
    // Calibration runs for handle -1 end at once.
    action("actionCalibrate_Current_Configuration")->trigger();
    action("actionCalibrate_All_Configurations")->trigger();
    action("actionEnable_Scale_Calibration")->toggle();
    EXPECT_FALSE(action("actionEnable_Scale_Calibration")->isChecked());
    EXPECT_EQ(window->currentAmp(), window->standbyAmp());
}

TEST_F(NoAmplifierWindow, RecordFileNameTitlesTheGraphsAndRecordAgainAsks) {
    make_window();
    // Without the shipped protocols the window's protocol would record for
    // 00:00:00, which no run starts with.
    window->protocol()->acquire_forever = true;
    auto sub_title = [&] {
        QWidget* w = window->graphs()[0];
        while (w && !qobject_cast<QMdiSubWindow*>(w)) w = w->parentWidget();
        return w ? w->windowTitle() : QString();
    };
    // Not ASCII: the name is kept in UTF-8.
    const std::string recorded = (dirs.work / std::filesystem::path(u8"run1 \u00b5.qrf")).string();
    write_text(recorded, "samples");
    window->lastRecordFilenameChanged(QString::fromStdString(recorded));
    EXPECT_EQ(sub_title(), QString::fromStdString(recorded));
    // The file becomes the last record once its run has recorded samples.
    EXPECT_EQ(window->lastRecordFilename(), "");
    ASSERT_TRUE(QMetaObject::invokeMethod(window.get(), "runHoldsSamples", Q_ARG(QString, QString::fromStdString(recorded))));
    window->lastRecordFilenameChanged("");
    EXPECT_EQ(sub_title(), "Screen capture only");
    EXPECT_EQ(window->lastRecordFilename(), recorded);

    AcquireThread* thread = window->currentAmp()->getAcquireThread();
    // Cancel: nothing deleted, nothing started.
    prompts.answers = {1};
    action("actionRecordAgain")->trigger();
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].title, "Delete last record?");
    EXPECT_EQ(prompts.shown[0].text, QString::fromStdString("Confirm deletion of: " + recorded + "."));
    EXPECT_EQ(prompts.shown[0].buttons, (QStringList{"Delete and Record Again", "Cancel"}));
    // Enter and Escape delete nothing.
    EXPECT_EQ(prompts.shown[0].default_button, 1);
    EXPECT_EQ(prompts.shown[0].escape_button, 1);
    EXPECT_TRUE(std::filesystem::exists(recorded));
    EXPECT_FALSE(thread->isRunning());

    // Delete: a recording starts; without an amplifier it records nothing,
    // so the last recording stays, still the one offered.
    thread->record = false;
    const std::size_t lines = window->labBookLines().size();
    prompts.answers = {0};
    action("actionRecordAgain")->trigger();
    EXPECT_TRUE(thread->record);
    thread->wait();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    EXPECT_TRUE(std::filesystem::exists(recorded));
    EXPECT_EQ(window->labBookLines().size(), lines);
    EXPECT_EQ(window->lastRecordFilename(), recorded);
    action("actionStop")->trigger();
    EXPECT_FALSE(thread->isRunning());

    action("actionPlay")->trigger();
    EXPECT_FALSE(thread->record);
    EXPECT_TRUE(thread->capture_filename.empty());
    action("actionStop")->trigger();
    EXPECT_FALSE(thread->isRunning());

    action("actionRepeat")->setChecked(true);
    EXPECT_TRUE(thread->repeat);
    action("actionRepeat")->setChecked(false);
    EXPECT_FALSE(thread->repeat);
}

TEST(CaptureFileName, QrfExtensionInAnyCase) {
    const struct {
        const char* name;
        bool valid;
    } cases[] = {{"/data/run.qrf", true}, {"RUN.QRF", true}, {".qrf", true},       {"", false},
                 {"run.qrf.bak", false},  {"run.qr", false},  {"run_qrf", false}};
    for (const auto& c : cases) EXPECT_EQ(MainWindow2::verify_QRF_file(c.name), c.valid) << c.name;
}

// Runs body on the next modal dialog once it is shown.
void on_next_modal(std::function<void(QWidget*)> body) {
    QTimer::singleShot(0, [body] {
        if (QWidget* d = QApplication::activeModalWidget()) {
            body(d);
            return;
        }
        on_next_modal(body);
    });
}

int sub_windows(MainWindow2& w) { return static_cast<int>(w.findChild<QMdiArea*>("mdiArea")->subWindowList().size()); }

QString last_sub_window_title(MainWindow2& w) {
    return w.findChild<QMdiArea*>("mdiArea")->subWindowList().back()->windowTitle();
}

TEST_F(NoAmplifierWindow, ToolWindowsOpenInTheArea) {
    make_window();
    const int start = sub_windows(*window);

    action("actionWaveform_Preview")->trigger();
    EXPECT_EQ(sub_windows(*window), start + 1);
    ASSERT_EQ(window->findChildren<WaveformPreview*>().size(), 1);

    action("actionHistogram_Live")->trigger();
    window->createHistogram("/data/run.qrf");
    EXPECT_EQ(sub_windows(*window), start + 3);
    EXPECT_EQ(last_sub_window_title(*window), "Histogram /data/run.qrf");
    EXPECT_EQ(window->findChildren<Histogram*>().size(), 2);

    // Lab book options preset from the current lab book: writing on, vital filter off.
    window->labBook()->setWriteState(true);
    window->labBook()->setVitalState(false);
    action("actionLab_Book_Options")->trigger();
    auto options = window->findChildren<LabBookOptions*>();
    ASSERT_EQ(options.size(), 1);
    EXPECT_TRUE(options[0]->findChild<QRadioButton*>("radioButton_All")->isChecked());

    // A new lab book becomes the window's; the old one stays open.
    LabBook* old_book = window->labBook();
    action("actionLab_Book")->trigger();
    EXPECT_NE(window->labBook(), old_book);
    EXPECT_EQ(window->findChildren<LabBook*>().size(), 2);

    // Membrane tests need an amplifier: without one nothing happens.
    prompts.shown.clear();
    const int before = sub_windows(*window);
    action("actionMembrane_Test")->trigger();
    action("actionMembrane_Test_Triangle")->trigger();
    EXPECT_TRUE(prompts.shown.empty());
    EXPECT_EQ(sub_windows(*window), before);
}

TEST_F(NoAmplifierWindow, CaptureFileNamesAreCheckedBeforeOpening) {
    make_window();
    // A cancelled dialog (no name) asks nothing more; a name that is no
    // capture file is refused. Through the playback and the histogram action.
    for (const char* action_name : {"actionLoad_QRF_file", "actionHistogram"}) {
        for (const char* name : {"", "run.qrf.txt"}) {
            SCOPED_TRACE(std::string(action_name) + " '" + name + "'");
            prompts.shown.clear();
            prompts.file_answer = name;
            action(action_name)->trigger();
            ASSERT_EQ(prompts.shown.size(), *name ? 2u : 1u);
            EXPECT_EQ(prompts.shown[0].title, "Open File");
            if (!*name) continue;
            EXPECT_EQ(prompts.shown[1].title, "Error");
            EXPECT_EQ(prompts.shown[1].text, "Invalid file name. ");
            EXPECT_EQ(prompts.shown[1].buttons, QStringList{"OK"});
        }
    }
}

TEST_F(NoAmplifierWindow, RelaysReachEveryListener) {
    make_window();
    QSignalSpy markers(window.get(), &MainWindow2::playbackVMarkersChangedMW2);
    QSignalSpy scale(window.get(), &MainWindow2::autoScale_iv2);
    window->playbackVMarkersChanged({0.25, 0.5});
    window->autoScale_iv();
    ASSERT_EQ(markers.size(), 1);
    EXPECT_EQ(markers[0][0].value<std::vector<double>>(), (std::vector<double>{0.25, 0.5}));
    EXPECT_EQ(scale.size(), 1);
}

TEST_F(NoAmplifierWindow, EditProtocolAnnouncesOnCancelAndSavesOnSave) {
    const std::string path = (dirs.work / "edited.vspx").string();
    make_window();
    prompts.file_answer = QString::fromStdString(path);
    action("actionSave_Protocol_As")->trigger();
    QSignalSpy changed(window.get(), &MainWindow2::protocolChanged);
    const std::size_t lines = window->labBookLines().size();

    on_next_modal([](QWidget* d) { d->close(); });
    action("actionEdit_Protocol")->trigger();
    EXPECT_EQ(changed.size(), 1);
    EXPECT_EQ(window->labBookLines().size(), lines);
    EXPECT_TRUE(window->findChildren<ProtocolEditor*>().isEmpty());

    // "Save Protocol and Exit" over the existing file asks first; saved, the
    // protocol is stored, saved once, announced by Save and by Edit.
    const std::string other = (dirs.work / "other.vspx").string();
    prompts.file_answer = QString::fromStdString(other);
    const struct {
        const char* what;
        int answer;
        std::string asked_about, written;
    } choices[] = {{"Overwrite", 0, path, path}, {"Cancel", 2, path, ""}, {"Save As...", 1, path, other}};
    for (const auto& c : choices) {
        SCOPED_TRACE(c.what);
        changed.clear();
        prompts.shown.clear();
        prompts.answers = {c.answer};
        const std::size_t before = window->labBookLines().size();
        on_next_modal([](QWidget* d) { d->findChild<QPushButton*>("pushButton_SaveAndExit")->click(); });
        action("actionEdit_Protocol")->trigger();
        ASSERT_FALSE(prompts.shown.empty());
        EXPECT_EQ(prompts.shown[0].title, "Overwrite protocol?");
        EXPECT_TRUE(prompts.shown[0].text.contains(QString::fromStdString(c.asked_about)));
        EXPECT_EQ(prompts.shown[0].buttons, (QStringList{"Overwrite", "Save As...", "Cancel"}));
        if (c.written.empty()) {
            EXPECT_EQ(changed.size(), 1);
            EXPECT_EQ(window->labBookLines().size(), before);
        } else {
            EXPECT_EQ(changed.size(), 2);
            ASSERT_EQ(window->labBookLines().size(), before + 1);
            EXPECT_EQ(window->labBookLines().back(), c.written + " saved");
        }
    }
    EXPECT_EQ(window->protocolFilename(), other);
}

TEST_F(NoAmplifierWindow, StepScanKeepsOneIvWindow) {
    make_window();
    const int start = sub_windows(*window);
    window->stepscanChanged(false, {});  // not open: nothing
    EXPECT_EQ(sub_windows(*window), start);
    window->stepscanChanged(true, {});
    window->stepscanChanged(true, {1.0});  // refreshes the same window
    ASSERT_EQ(sub_windows(*window), start + 1);
    EXPECT_EQ(last_sub_window_title(*window), "IV Data");
    window->stepscanChanged(false, {});
    // Switched on again: a new window.
    window->stepscanChanged(true, {});
    EXPECT_EQ(sub_windows(*window), start + 2);
}

TEST_F(NoAmplifierWindow, DebugGOhmShowsTheSealTestOnTheCurrentAmplifier) {
    make_window();
    QString title;
    on_next_modal([&](QWidget* d) {
        title = d->windowTitle();
        d->close();
    });
    action("actionDebug_GOhm")->trigger();
    EXPECT_FALSE(title.isEmpty());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST(SimulatedAmplifierWindow, OpensTheSingleAmplifierAndClosesItAtExit) {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    use_sim_config(nullptr);
    {
        MainWindow2 window(nullptr, 0, nullptr);
        for (const auto& p : prompts.shown) EXPECT_NE(p.text, "No amplifiers found.");
        // Membrane tests open one window each; none while an acquisition runs.
        const int before = sub_windows(window);
        window.findChild<QAction*>("actionMembrane_Test")->trigger();
        window.findChild<QAction*>("actionMembrane_Test_Triangle")->trigger();
        EXPECT_EQ(sub_windows(window), before + 2);
        ASSERT_NE(window.currentAmp(), window.standbyAmp());
        EXPECT_TRUE(window.currentAmp()->valid);
        EXPECT_GE(window.currentAmp()->getHandle(), 0);
        bool enabled = false;
        EXPECT_EQ(pelmora_auto_scale_enable_get(window.currentAmp()->getHandle(), &enabled), 0);
        EXPECT_TRUE(enabled);
        window.findChild<QAction*>("actionEnable_Scale_Calibration")->setChecked(false);
        EXPECT_EQ(pelmora_auto_scale_enable_get(window.currentAmp()->getHandle(), &enabled), 0);
        EXPECT_FALSE(enabled);
        // Falling back to the stand-by interface leaves the opened one alone.
        AmpInterface* opened = window.currentAmp();
        window.setAmp(nullptr);
        EXPECT_EQ(window.currentAmp(), window.standbyAmp());
        EXPECT_TRUE(opened->valid);
        window.setAmp(opened);
    }
    // The calibration made at the first start was saved in the working directory.
    bool any = false;
    for (const auto& e : std::filesystem::directory_iterator(dirs.work)) any |= e.is_regular_file();
    EXPECT_TRUE(any);
}

// Answers the amplifier chooser with the board of the serial number (empty:
// Cancel) once the chooser is the modal window.
void choose_amplifier(const QString& serial, int tries = 3000) {
    QTimer::singleShot(10, [serial, tries] {
        auto* chooser = QApplication::activeModalWidget()
                            ? QApplication::activeModalWidget()->findChild<AmplifierEnumerator*>()
                            : nullptr;
        if (!chooser) {
            if (tries > 0) choose_amplifier(serial, tries - 1);
            return;
        }
        QListWidget* list = chooser->form()->listWidget_Amplifiers;
        list->clearSelection();
        const auto found = list->findItems("(" + serial + ")", Qt::MatchEndsWith);
        // A board the chooser does not list fails the test and cancels, so the test goes on.
        if (!serial.isEmpty()) { EXPECT_EQ(found.size(), 1) << "board " << serial.toStdString(); }
        if (found.size() != 1) {
            QTest::mouseClick(chooser->form()->pushButton, Qt::LeftButton);
            return;
        }
        found.front()->setSelected(true);
        QTest::mouseClick(chooser->form()->pushButton_Ok, Qt::LeftButton);
    });
}

// Two simulated Korval Plus boards, serial numbers KPA and KPB.
void use_two_boards(const IsolatedDirs& dirs) {
    const std::string file = dirs.dir.path().toStdString() + "/boards.conf";
    write_text(file, "fpga serial=KPA type=3 flags=1\nfpga serial=KPB type=3 flags=1\n");
    use_sim_config(file.c_str());
}

bool on_board(const MainWindow2& window, const std::string& serial) {
    const AmpInterface* amp = window.currentAmp();
    return amp->valid && amp->getAmpDescription().find("(" + serial + ")") != std::string::npos;
}

// Whether frames of the thread's acquisition keep arriving.
bool delivers_frames(AcquireThread* thread) {
    int frames = 0;
    QObject context;
    QObject::connect(thread, &AcquireThread::frameReady, &context, [&] { ++frames; });
    return QTest::qWaitFor([&] { return frames >= 3; }, 20000);
}

void play(MainWindow2& window) {
    window.findChild<QAction*>("actionPlay")->trigger();
    EXPECT_TRUE(delivers_frames(window.currentAmp()->getAcquireThread()));
}

TEST(SimulatedAmplifierWindow, AmplifierCommandMovesEveryGraphToTheOtherBoard) {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    use_two_boards(dirs);
    int count = 0;
    ASSERT_EQ(pelmora_enumerate(&count), 0);
    ASSERT_EQ(count, 2);
    {
        choose_amplifier("KPA");
        MainWindow2 window(nullptr, 0, nullptr);
        ASSERT_TRUE(window.currentAmp()->valid);
        EXPECT_NE(window.currentAmp()->getAmpDescription().find("(KPA)"), std::string::npos);
        window.findChild<QAction*>("actionNew_Graph")->trigger();

        // The interface of the first board is closed while the graphs move on.
        choose_amplifier("KPB");
        window.findChild<QAction*>("actionAmplifier")->trigger();
        AmpInterface* now = window.currentAmp();
        ASSERT_TRUE(now->valid);
        EXPECT_NE(now->getAmpDescription().find("(KPB)"), std::string::npos);
        const auto grids = window.findChildren<GraphMulti*>();
        ASSERT_EQ(grids.size(), 2);
        for (GraphMulti* grid : grids)
            EXPECT_EQ(grid->findChild<ChannelSelector*>("widget_ChannelSelector")->listWidget_Channels->count(),
                      now->hw_props.nchans);
    }
    use_sim_config(nullptr);
}

// Each tool window opened on the first board is in use while the amplifier
// command runs (the acquisition or the tool's own test running), and is used
// again afterwards: it works on the amplifier now current, never on the one
// the switch closed.
TEST(SimulatedAmplifierWindow, ToolWindowsFollowTheAmplifierCommand) {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    use_two_boards(dirs);
    // The shipped protocols: the window starts with the gap-free default.
    std::filesystem::copy(std::filesystem::path(LAB_CHECKOUT_DIR) / "protocols", dirs.work / "protocols",
                          std::filesystem::copy_options::recursive);
    const std::string iv_protocol = std::string(LAB_CHECKOUT_DIR) + "/protocols/hKv_-80mV_40mV.vspx";
    AmplifierControls* first_panel = nullptr;
    const struct {
        const char* name;
        std::function<void(MainWindow2&)> open;  // ends with an acquisition running on KPA
        const char* choose;                      // the chooser's answer; empty: Cancel
        std::function<void(MainWindow2&)> use;
    } cases[] = {
        {"live histogram",
         [](MainWindow2& w) {
             w.findChild<QAction*>("actionHistogram_Live")->trigger();
             play(w);
         },
         "KPB",
         [](MainWindow2& w) {
             auto* histogram = w.findChild<Histogram*>();
             ASSERT_NE(histogram, nullptr);
             play(w);
             EXPECT_TRUE(QTest::qWaitFor(
                 [&] {
                     const auto& c = histogram->liveCounts().counts();
                     return std::accumulate(c.begin(), c.end(), std::uint64_t{0}) > 0;
                 },
                 20000));
         }},
        {"second amplifier controls",
         [&](MainWindow2& w) {
             first_panel = w.amplifierControls();
             w.findChild<QAction*>("actionAmplifier_Controls")->trigger();
             ASSERT_NE(w.amplifierControls(), first_panel);
             // The new panel works on the board in use before any switch.
             EXPECT_EQ(w.amplifierControls()->post_processing->getHandle(), w.currentAmp()->getHandle());
             play(w);
         },
         "KPB",
         [&](MainWindow2& w) {
             AcquireThread* thread = w.currentAmp()->getAcquireThread();
             for (AmplifierControls* panel : {first_panel, w.amplifierControls()}) {
                 PostProcessing* dsp = panel->post_processing;
                 EXPECT_EQ(dsp->getHandle(), w.currentAmp()->getHandle());
                 for (int k = 0; k < 2; ++k) {
                     dsp->form()->checkBox_AcqClarify->toggle();
                     EXPECT_EQ(thread->averaging_enabled.load(), dsp->form()->checkBox_AcqClarify->isChecked());
                 }
             }
         }},
        {"membrane test",
         [](MainWindow2& w) {
             w.findChild<QAction*>("actionMembrane_Test")->trigger();
             auto* test = w.findChild<MembraneTest*>();
             ASSERT_NE(test, nullptr);
             test->ui->pushButton_Play->click();
             EXPECT_TRUE(delivers_frames(test->ownInterface()->getAcquireThread()));
         },
         "KPB",
         [](MainWindow2& w) {
             auto* test = w.findChild<MembraneTest*>();
             EXPECT_FALSE(test->ui->pushButton_Play->isChecked());
             ASSERT_NE(test->ownInterface(), nullptr);
             EXPECT_EQ(test->ownInterface()->getHandle(), w.currentAmp()->getHandle());
             test->ui->pushButton_Play->click();
             EXPECT_TRUE(delivers_frames(test->ownInterface()->getAcquireThread()));
         }},
        {"chooser cancelled", [](MainWindow2& w) { play(w); }, "",
         [](MainWindow2& w) {
             // The board in use stays bound and acquiring; both boards can still be chosen.
             EXPECT_TRUE(on_board(w, "KPA"));
             EXPECT_TRUE(w.isAcquiring());
             for (const char* serial : {"KPB", "KPA"}) {
                 choose_amplifier(serial);
                 w.findChild<QAction*>("actionAmplifier")->trigger();
                 EXPECT_TRUE(on_board(w, serial)) << serial;
             }
             play(w);
         }},
        // Last: the protocol it loads is the next start's.
        {"IV window",
         [&](MainWindow2& w) {
             ASSERT_TRUE(w.loadProtocol(iv_protocol));
             w.stepscanChanged(true, {});
             play(w);
         },
         "KPB",
         [&](MainWindow2& w) {
             // The protocol loaded again refreshes the IV window.
             ASSERT_TRUE(w.loadProtocol(iv_protocol));
             w.stepscanChanged(true, {});
             ASSERT_NE(w.ivData(), nullptr);
             EXPECT_EQ(w.ivData()->sweepIndex(), 0);
             play(w);
             EXPECT_TRUE(QTest::qWaitFor([&] { return w.ivData()->sweepIndex() >= 2; }, 20000));
             EXPECT_EQ(w.ivData()->getResults()->channel_count, w.currentAmp()->hw_props.nchans);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prompts.shown.clear();
        {
            choose_amplifier("KPA");
            MainWindow2 window(nullptr, 0, nullptr);
            ASSERT_TRUE(on_board(window, "KPA"));
            c.open(window);
            if (::testing::Test::HasFatalFailure()) return;
            choose_amplifier(c.choose);
            window.findChild<QAction*>("actionAmplifier")->trigger();
            EXPECT_TRUE(on_board(window, *c.choose ? c.choose : "KPA"));
            // A switch ends the run on the board it closes, and Play pops out.
            EXPECT_EQ(window.findChild<QAction*>("actionPlay")->isChecked(), window.isAcquiring());
            c.use(window);
            if (::testing::Test::HasFatalFailure()) return;
        }
        for (const auto& p : prompts.shown) EXPECT_NE(p.title, "Error") << p.text.toStdString();
    }
    use_sim_config(nullptr);
}

// The controls of the sub-windows drawn smaller than the least size their
// layouts give them ("window/name WxH < WxH"). A widget placed by hand, a
// splitter's part or a stack's page is sized by its owner, and a list or text
// box scrolls its own content: they are not counted.
QStringList squashed_controls(QMdiArea* area) {
    QStringList out;
    std::function<bool(QLayout*, QWidget*)> holds = [&](QLayout* layout, QWidget* w) {
        for (int i = 0; i < layout->count(); ++i) {
            QLayoutItem* item = layout->itemAt(i);
            if (item->widget() == w || (item->layout() && holds(item->layout(), w))) return true;
        }
        return false;
    };
    for (QMdiSubWindow* sub : area->subWindowList()) {
        if (!sub->isVisible() || sub->isMinimized()) continue;
        for (QWidget* w : sub->widget()->findChildren<QWidget*>()) {
            QWidget* parent = w->parentWidget();
            if (!w->isVisible() || qobject_cast<QAbstractScrollArea*>(w) || !parent->layout() ||
                !holds(parent->layout(), w))
                continue;
            const QSize least = QWidgetItem(w).minimumSize();
            if (w->width() >= least.width() && w->height() >= least.height()) continue;
            out << QStringLiteral("%1/%2 %3x%4 < %5x%6")
                       .arg(sub->windowTitle(), w->objectName())
                       .arg(w->width())
                       .arg(w->height())
                       .arg(least.width())
                       .arg(least.height());
        }
    }
    return out;
}

// Layouts and geometry changes are posted events: they are all handled here.
void settle() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// At the program's default size every tool window, opened from its command,
// tiled, cascaded, maximised and restored, shows its controls at least at
// their layout's size (a window given less room scrolls), and the main window
// keeps its size.
TEST(SimulatedAmplifierWindow, ToolWindowsScrollWhatTheyCannotShowAndTheWindowKeepsItsSize) {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    use_sim_config(nullptr);
    const std::string capture = (dirs.work / "run.qrf").string();
    SourceFile file{numbered_channels(2), 3000};
    file.metadata.push_back({playback_protocol_item, "sweeps_per_run 3\nmarker 0.001\nmarker 0.002\n"
                                                     "delta_y -50 10 50 0 0\nstimulus_end\n"});
    ASSERT_TRUE(write_capture(capture, file));
    MainWindow2 window(nullptr, 0, nullptr);
    ASSERT_TRUE(window.currentAmp()->valid);
    window.resize(949, 676);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto* area = window.findChild<QMdiArea*>("mdiArea");
    const QSize size = window.size();
    auto command = [&](const char* name) { return [&window, name] { window.findChild<QAction*>(name)->trigger(); }; };
    const struct {
        const char* name;
        std::function<void()> open;
    } tools[] = {
        {"membrane test", command("actionMembrane_Test")},
        {"triangle membrane test", command("actionMembrane_Test_Triangle")},
        {"waveform preview", command("actionWaveform_Preview")},
        {"lab book options", command("actionLab_Book_Options")},
        {"live histogram", command("actionHistogram_Live")},
        {"capture file and its histogram", [&] {
             prompts.file_answer = QString::fromStdString(capture);
             window.findChild<QAction*>("actionHistogram")->trigger();
         }},
        {"capture file's IV", [&] { window.findChild<FlowPlayback*>()->findChild<QPushButton*>("pushButton_IV")->click(); }},
        {"QRF export", command("actionExport_QRF_file")},
        {"amplifier controls", command("actionAmplifier_Controls")},
        {"lab book", command("actionLab_Book")},
        {"graph", command("actionNew_Graph")},
        {"step-scan IV", [&] { window.stepscanChanged(true, {}); }},
    };
    for (const auto& tool : tools) {
        SCOPED_TRACE(tool.name);
        const qsizetype before = area->subWindowList().size();
        tool.open();
        settle();
        EXPECT_GT(area->subWindowList().size(), before);
        EXPECT_EQ(squashed_controls(area), QStringList());
        EXPECT_EQ(window.size(), size);
    }
    const struct {
        const char* name;
        std::function<void()> arrange;
    } arrangements[] = {
        {"tile", [&] { window.findChild<QAction*>("actionTile_Subwindows")->trigger(); }},
        {"cascade", [&] { window.findChild<QAction*>("actionCascade_Subwindows")->trigger(); }},
        {"tile again", [&] { area->tileSubWindows(); }},
    };
    for (const auto& a : arrangements) {
        SCOPED_TRACE(a.name);
        a.arrange();
        settle();
        EXPECT_EQ(squashed_controls(area), QStringList());
        EXPECT_EQ(window.size(), size);
    }
    for (QMdiSubWindow* sub : area->subWindowList()) {
        SCOPED_TRACE(sub->windowTitle().toStdString());
        sub->showMaximized();
        settle();
        EXPECT_EQ(squashed_controls(area), QStringList());
        sub->showNormal();
        settle();
        EXPECT_EQ(squashed_controls(area), QStringList());
        EXPECT_EQ(window.size(), size);
    }
    EXPECT_TRUE(wait_until([&] { return !window.findChild<FlowPlayback*>()->thread()->isRunning(); }));
}

}  // namespace

// Every scroll bar of the window (the area's, each panel's frame's, the
// scroll areas inside panels) by its owner's name, with its value.
std::map<QString, int> scroll_positions(QWidget& window) {
    std::map<QString, int> out;
    for (QAbstractScrollArea* area : window.findChildren<QAbstractScrollArea*>()) {
        if (!qobject_cast<QScrollArea*>(area) && !qobject_cast<QMdiArea*>(area)) continue;
        QString owner = area->objectName();
        for (QWidget* w = area->parentWidget(); w && w != &window; w = w->parentWidget())
            if (auto* sub = qobject_cast<QMdiSubWindow*>(w)) owner = sub->windowTitle() + "/" + owner;
        out[owner + " h"] = area->horizontalScrollBar()->value();
        out[owner + " v"] = area->verticalScrollBar()->value();
    }
    return out;
}

// With the program's windows tiled at its default size, the panels scroll
// only when the user scrolls them: a button that turns itself off while its
// procedure runs hands the focus on, and no scroll area follows it. First
// the compensation buttons of the amplifier controls as a user presses them,
// then every focusable control of every panel, focused and turned off.
TEST(SimulatedAmplifierWindow, PanelsScrollOnlyWhenTheUserScrollsThem) {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    use_sim_config(nullptr);
    MainWindow2 window(nullptr, 0, nullptr);
    ASSERT_TRUE(window.currentAmp()->valid);
    window.resize(949, 676);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    for (const char* command : {"actionMembrane_Test", "actionAmplifier_Controls", "actionLab_Book",
                                "actionWaveform_Preview", "actionHistogram_Live"})
        window.findChild<QAction*>(command)->trigger();
    window.findChild<QAction*>("actionTile_Subwindows")->trigger();
    settle();

    ChannelSettings* channels = window.amplifierControls()->channel_settings;
    const struct {
        const char* name;
        const char* idle_text;
    } buttons[] = {
        {"PushButton_AutoCapacitance", "Capacitance"},
        {"PushButton_AutoLeak", "Leak"},
        {"PushButton_AutoOffset", "Offset (JP)"},
        {"PushButton_AutoArtifact", "Artifact"},
    };
    for (const auto& b : buttons) {
        SCOPED_TRACE(b.name);
        auto* button = channels->findChild<QPushButton*>(b.name);
        ASSERT_NE(button, nullptr);
        const auto before = scroll_positions(window);
        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return button->isEnabled() && button->text() == b.idle_text; }, 60000));
        settle();
        EXPECT_EQ(scroll_positions(window), before);
    }

    for (QMdiSubWindow* sub : window.findChild<QMdiArea*>("mdiArea")->subWindowList()) {
        for (QScrollArea* area : sub->findChildren<QScrollArea*>()) {
            for (QWidget* w : area->widget()->findChildren<QWidget*>()) {
                if (!w->isVisible() || !w->isEnabled() || !(w->focusPolicy() & Qt::TabFocus)) continue;
                SCOPED_TRACE((sub->windowTitle() + "/" + w->objectName()).toStdString());
                w->setFocus(Qt::MouseFocusReason);
                const auto before = scroll_positions(window);
                w->setEnabled(false);
                settle();
                EXPECT_EQ(scroll_positions(window), before);
                w->setEnabled(true);
            }
        }
    }
}
