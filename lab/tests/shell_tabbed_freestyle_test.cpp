/*
 * Tests the tabbed window's freestyle page and the text helpers around it: the status line, the
 * diagnostics report, the default stimulus and the results dialog. The plain tests feed tables of
 * cases to free functions, while the page tests run on a simulated amplifier, with a recorder that
 * answers prompts from a preset list instead of a user. The fixture resets the simulator and the
 * put-off calibrations, and make_page then opens the amplifier, builds the page and sets the
 * prompts of construction apart from later ones. Answers are button indexes and have to be in
 * place before the action that asks. Tests that start an acquisition end it by closing or
 * destroying the page.
 */
#include <gtest/gtest.h>

#include <QApplication>

#include <QProgressDialog>

#include <QAction>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QTest>
#include <QComboBox>
#include <QGroupBox>
#include <QLayout>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QSplitter>
#include <QTabWidget>
#include <QTextBrowser>
#include <QTimer>

#include "acquisition/acquire_thread.h"
#include "acquisition/amp_interface.h"
#include "acquisition/panels/acquisition.h"
#include "acquisition/panels/statistics.h"
#include "graphs/graphmulti.h"
#include "graphs/qpelmoragraph.h"
#include "panels/amplifier_controls.h"
#include "panels/amplifier_settings.h"
#include "protocols/multi_stimulus.h"
#include "acq_test_support.h"
#include "capture_files.h"
#include "lab_test_support.h"
#include "pelmora_amp.h"
#include "shell/flow_freestyle.h"
#include "shell/library_errors.h"
#include "shell/mainwindow2.h"
#include "shell/program_settings.h"
#include "shell/tabbed_pages.h"
#include "shell/text_dialog.h"

namespace {

// The firmware number is printed as lower-case hexadecimal without padding: 255 gives "ff", 0
// gives "0" and 0x10000 gives all five digits, so nothing is cut to 16 bits.
TEST(FreestyleStatusText, IdentityFirmwareAndVersions) {
    pelmora_hw_props hw{};
    // At most PELMORA_TEXT_SIZE - 1 characters are copied into a struct that was zeroed, so the
    // last character stays the terminating zero.
    std::wcsncpy(hw.device_name, L"Pelmora Korval Plus", PELMORA_TEXT_SIZE - 1);
    std::wcsncpy(hw.serial_number, L"KP16000001", PELMORA_TEXT_SIZE - 1);
    pelmora_lib_props lib{};
    lib.v_maj = 0;
    lib.v_min = 119;
    lib.v_dot = 54;
    const struct {
        int hwvers;
        const char* fw;
    } cases[] = {{255, "ff"}, {0, "0"}, {0x1a3, "1a3"}, {0x10000, "10000"}};
    for (const auto& c : cases) {
        hw.hwvers = c.hwvers;
        EXPECT_EQ(freestyle_status_text(hw, lib),
                  QStringLiteral("Amp: Pelmora Korval Plus;  S/N: KP16000001;  FW: 0x%1;  Driver: v0.119.54;  "
                                 "PelmoraLab: v0.48")
                      .arg(c.fw));
    }
    // A name that fills its field without a terminating zero stays bounded.
    std::wmemset(hw.device_name, L'x', PELMORA_TEXT_SIZE);
    // The expected text has exactly PELMORA_TEXT_SIZE x's followed directly by the serial number's
    // label. A reader that looked for a zero would run past the field and put other characters in
    // between.
    EXPECT_TRUE(freestyle_status_text(hw, lib).startsWith("Amp: " + QString(PELMORA_TEXT_SIZE, 'x') + ";  S/N: "));
}

// The tabbed window's status bar names the same program version as the other
// main window's About box, whatever the amplifier and library versions.
TEST(ProgramVersion, StatusBarAndAboutBoxNameOneVersion) {
    // Returns what follows the last "PelmoraLab: v", up to the end of the text, so the version has
    // to come last in both texts. Without the key the result is a null string.
    const auto version = [](const QString& text) {
        const QString key = QStringLiteral("PelmoraLab: v");
        const qsizetype at = text.lastIndexOf(key);
        return at < 0 ? QString() : text.mid(at + key.size());
    };
    pelmora_hw_props hw{};
    std::wcsncpy(hw.device_name, L"Korval Plus", PELMORA_TEXT_SIZE - 1);
    const struct {
        int maj, min, dot;
    } libraries[] = {{0, 119, 54}, {3, 12, 7}, {0, 0, 0}};
    for (const auto& l : libraries) {
        pelmora_lib_props lib{};
        lib.v_maj = l.maj;
        lib.v_min = l.min;
        lib.v_dot = l.dot;
        const QString about = version(about_text(hw, lib));
        // Checked against the literal first: if both texts lacked the version, two null strings
        // would compare equal on the next line and prove nothing.
        EXPECT_EQ(about, "0.48");
        EXPECT_EQ(version(freestyle_status_text(hw, lib)), about);
    }
}

TEST(DiagnosticsReport, HeadingsRulesAndLines) {
    // The rule is 39 equals signs and a newline, which makes the 40 characters checked below.
    const std::string rule = "=======================================\n";
    EXPECT_EQ(rule.size(), 40u);
    const struct {
        std::vector<std::string> failures, passes;
        std::string report;
    } cases[] = {
        {{"board A", "board B"},
         {"controller"},
         "Failing Tests\n" + rule + "FAIL: board A\nFAIL: board B\n\n\nPassing Tests\n" + rule + "PASS: controller\n"},
        {{}, {}, "Failing Tests\n" + rule + "\n\nPassing Tests\n" + rule},
    };
    // In the second case both lists are empty: the headings and rules remain, and so do the two
    // newlines that separate the sections.
    for (const auto& c : cases) EXPECT_EQ(diagnostics_report(c.failures, c.passes), c.report);
}

// The middle segment lasts 0.01 + 0.005 * index, so index 15 gives 0.01 + 0.075 = 0.085. The index
// changes nothing else in the three segments.
TEST(DefaultStimulus, MiddleSegmentGrowsWithTheIndex) {
    const struct {
        int index;
        double middle;
    } cases[] = {{0, 0.01}, {1, 0.015}, {2, 0.02}, {15, 0.085}};
    for (const auto& c : cases) {
        const auto s = default_stimulus(c.index);
        // Compared with a tolerance because steps of 0.005 have no exact binary form, and the
        // result depends on how the sum was rounded.
        EXPECT_NEAR(s[1].duration, c.middle, 1e-12) << c.index;
        EXPECT_DOUBLE_EQ(s[1].value, 0.02);
        for (const auto& seg : {s[0], s[2]}) {
            EXPECT_EQ(seg.value, 0.0);
            EXPECT_DOUBLE_EQ(seg.duration, 0.01);
        }
        for (const auto& seg : s) {
            EXPECT_EQ(seg.type, 0);
            EXPECT_EQ(seg.value_delta, 0.0);
            EXPECT_EQ(seg.duration_delta, 0.0);
            EXPECT_EQ(seg.ramp_steps, 0);
        }
    }
}

TEST(ResultsDialog, FormAndText) {
    TextDialog dialog(nullptr);
    EXPECT_EQ(dialog.objectName(), "TextDialog");
    EXPECT_EQ(dialog.windowTitle(), "Results");
    EXPECT_EQ(dialog.size(), QSize(554, 385));
    EXPECT_TRUE(dialog.isSizeGripEnabled());
    EXPECT_EQ(dialog.windowModality(), Qt::WindowModal);
    auto* browser = dialog.findChild<QTextBrowser*>("textBrowser");
    ASSERT_NE(browser, nullptr);
    // This is the text the form comes with; setText has to replace it, not add to it.
    EXPECT_EQ(browser->toPlainText(), "Blah Blah Blah");
    EXPECT_TRUE(browser->isReadOnly());
    EXPECT_EQ(browser->font().family(), "Courier New");
    EXPECT_EQ(browser->font().styleHint(), QFont::TypeWriter);
    auto* buttons = dialog.findChild<QDialogButtonBox*>("buttonBox");
    ASSERT_NE(buttons, nullptr);
    EXPECT_EQ(buttons->standardButtons(), QDialogButtonBox::Ok);

    // A long plain report keeps its lines and columns.
    QString text;
    // Numbers are padded to five places, so row 7 reads "PASS:     7   <b>x</b>". Text taken as
    // HTML would lose the tags and fold the runs of spaces, and the comparison below would fail.
    for (int i = 0; i < 5000; ++i) text += QStringLiteral("PASS: %1   <b>x</b>\n").arg(i, 5);
    text = QStringLiteral("Failing Tests\n") + text + QStringLiteral("PASS: end");
    dialog.setText(text);
    EXPECT_EQ(browser->toPlainText(), text);
    // Ok and Escape end the dialog.
    for (auto key : {Qt::Key_Return, Qt::Key_Escape}) {
        // exec() blocks, so the key press is queued beforehand and delivered once the dialog's own
        // event loop runs. The key is captured by value, the dialog by reference.
        QTimer::singleShot(0, [&dialog, key] {
            QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
            QCoreApplication::sendEvent(&dialog, &press);
        });
        const int result = dialog.exec();
        // Return presses the default Ok button and Escape rejects. The second round runs the same
        // dialog again, so it also has to work after having been closed once.
        EXPECT_EQ(result, key == Qt::Key_Return ? QDialog::Accepted : QDialog::Rejected);
    }
}

// A freestyle page on the simulated Korval Plus, the first calibration declined.
class FreestylePage : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the page goes while the settings it points to,
    // the prompt recorder and the directories still exist.
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    std::unique_ptr<ProgramSettings> settings;
    // The page closes this amplifier when it is destroyed. Do not use the pointer after
    // page.reset(); the next make_page sets a new one.
    AmpInterface* amp = nullptr;
    std::unique_ptr<FlowFreestyle> page;
    // Status lines sent since make_page connected to the page, the newest at the back.
    QStringList hints;
    // Prompts that appeared while the page was being constructed.
    std::vector<PromptRecord> at_start;

    void SetUp() override {
        use_sim_config(nullptr);
        // "Not now" is remembered beyond the life of a page. Without this reset a test would
        // inherit the answer of an earlier one and never see the calibration question.
        FlowFreestyle::forgetPutOffCalibrations();
        settings = std::make_unique<ProgramSettings>(0, nullptr);
    }
    // The caller owns the result until a page has been constructed with it. Failures use EXPECT
    // because gtest's ASSERT macros work only in functions that return void.
    AmpInterface* open_amp() {
        int count = 0, h = -1;
        EXPECT_EQ(pelmora_enumerate(&count), 0);
        EXPECT_EQ(pelmora_initialize(&h, 0), 0);
        return new AmpInterface(h, settings.get(), true);
    }
    // The answer is a button index into "Calibrate", "Not now", so the default 1 declines. A test
    // that needs another board must call use_sim_config before this, since the amplifier is opened
    // here.
    void make_page(int calibration_answer = 1) {
        prompts.shown.clear();
        prompts.answers = {calibration_answer};
        amp = open_amp();
        page = std::make_unique<FlowFreestyle>(nullptr, settings.get(), amp);
        // Connected only after the constructor has returned, so hints does not contain the line
        // sent during construction.
        QObject::connect(page.get(), &FlowFreestyle::statusHint, [this](const QString& s) { hints << s; });
        at_start = prompts.shown;
        prompts.shown.clear();
        // If the question was not asked, its answer would still be there for the next prompt,
        // which may be a quite different one.
        prompts.answers.clear();
    }
    // Builds the expected line from what the library reports now, so it fits whichever simulated
    // board is open.
    QString status() {
        pelmora_hw_props hw{};
        pelmora_lib_props lib{};
        EXPECT_EQ(pelmora_get_hw_props(amp->getHandle(), &hw), 0);
        EXPECT_EQ(pelmora_get_lib_props(&lib), 0);
        return freestyle_status_text(hw, lib);
    }
    static QStringList tabs(QTabWidget* w) {
        QStringList out;
        for (int i = 0; i < w->count(); ++i) out << w->tabText(i);
        return out;
    }
    // A wrong name fails the test and shows the name, but execution goes on and the caller
    // receives null.
    template <class T> T* child(const char* name) {
        T* w = page->findChild<T*>(name);
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    QTabWidget* tab(const char* name) { return child<QTabWidget>(name); }
    bool acquiring() { return amp->getAcquireThread()->isRunning(); }
    // The thread has to be running by the time setChecked returns; no event loop is run in
    // between. A failing ASSERT leaves only this helper, not the test that called it.
    void start_acquiring() {
        page->acquisitionPanel()->acquireButton()->setChecked(true);
        ASSERT_TRUE(acquiring());
    }
};

TEST_F(FreestylePage, BuildsItsFormPanelsAndStatus) {
    make_page();
    ASSERT_EQ(at_start.size(), 1u);
    EXPECT_EQ(at_start[0].title, "Amplifier Calibration");
    EXPECT_EQ(at_start[0].text, "Do you wish to calibrate the amplifier now?");
    EXPECT_EQ(at_start[0].buttons, (QStringList{"Calibrate", "Not now"}));

    EXPECT_EQ(page->objectName(), "FlowFreestyle");
    EXPECT_EQ(page->windowTitle(), "Form");
    EXPECT_EQ(tabs(tab("tabWidget_Left")), (QStringList{"Amp", "Stimuli", "Chans", "DSP"}));
    EXPECT_EQ(tabs(tab("tabWidget_Middle")), (QStringList{"View A", "View B", "View C", "View D"}));
    EXPECT_EQ(tabs(tab("tabWidget_Right")), QStringList{"Statistics"});
    EXPECT_TRUE(page->debugTab()->isHidden());
    ASSERT_EQ(page->graphs().size(), 4u);
    // The tabs and graphs() share one order, so View A is graphs()[0] and View D is graphs()[3].
    for (int i = 0; i < 4; ++i) EXPECT_EQ(tab("tabWidget_Middle")->widget(i), page->graphs()[i]);
    EXPECT_EQ(child<QLayout>("layout_Acquisition")->indexOf(page->acquisitionPanel()), 0);
    EXPECT_EQ(tab("tabWidget_Left")->minimumWidth(), 350);
    EXPECT_EQ(tab("tabWidget_Left")->maximumWidth(), 500);
    EXPECT_GE(tab("tabWidget_Right")->minimumWidth(), 200);
    EXPECT_FALSE(child<QSplitter>("splitter1")->childrenCollapsible());

    // The four actions sit in the page's menu only, none checkable.
    QStringList texts;
    for (QAction* a : page->pageMenu()->actions()) {
        texts << a->text();
        EXPECT_FALSE(a->isCheckable());
    }
    EXPECT_EQ(texts, (QStringList{"Auto Calibrate", "Auto Scale", "Run Diagnostics", "System Monitor"}));

    // Display window of 2 s on the thread and every grid.
    for (GraphMulti* grid : page->graphs())
        for (QPelmoraGraph* g : grid->graphList()) {
            EXPECT_EQ(g->viewport().t_offset, 0.0);
            EXPECT_EQ(g->viewport().t_range, 2.0);
        }
    EXPECT_DOUBLE_EQ(amp->getAcquireThread()->display_window, 2.0);
    EXPECT_DOUBLE_EQ(settings->getDisplayWindow(), 2.0);
    // One call has to reach both the acquisition thread and the grids; the fourth grid stands for
    // the others here.
    page->changeAcqContinuousWindow(5);
    EXPECT_DOUBLE_EQ(amp->getAcquireThread()->display_window, 5.0);
    EXPECT_EQ(page->graphs()[3]->graphList().at(0)->viewport().t_range, 5.0);
    // The stimulus panel's time range reaches every grid.
    emit page->stimuliTab()->domainHint(0.0, 0.25);
    for (GraphMulti* grid : page->graphs()) EXPECT_EQ(grid->graphList().at(0)->viewport().t_range, 0.25);

    // The error callback now queues this amplifier's failures.
    for (const QString& e : take_library_errors()) ADD_FAILURE() << e.toStdString();
    double value = 0;
    EXPECT_NE(pelmora_chan_get(amp->getHandle(), PELMORA_REG_LEAK, 999, &value), 0);
    // The queue was emptied just before, so the one entry is the refused channel 999. The page's
    // error timer cannot take it away first, because no events are processed between the two
    // calls.
    EXPECT_EQ(library_error_count(), 1u);
    take_library_errors();

    // Status line: shown again on request and after frames without clipping.
    page->updateStatus();
    // Exactly one line: the one from construction came before the connection and does not count.
    ASSERT_EQ(hints.size(), 1);
    EXPECT_EQ(hints.back(), status());
    EXPECT_TRUE(hints.back().startsWith("Amp: Pelmora Korval Plus;  S/N: KP16000001;  FW: 0x")) << hints.back().toStdString();
    page->updateClippingDetection();
    EXPECT_EQ(hints.size(), 2);
    EXPECT_EQ(hints.back(), status());
}

TEST_F(FreestylePage, InitialisationStatusReachesAWatcherOfTheConstruction) {
    // The line composed during construction is emitted before any connection
    // of the window exists; the window asks again with updateStatus.
    amp = open_amp();
    prompts.answers = {1};
    page = std::make_unique<FlowFreestyle>(nullptr, settings.get(), amp);
    QSignalSpy spy(page.get(), &FlowFreestyle::statusHint);
    page->show();
    // The spy is attached after construction, so the single signal has to come from show().
    ASSERT_EQ(spy.count(), 1) << "showing the page shows the status";
    EXPECT_EQ(spy[0][0].toString(), status());
}

// The Gorlande page routes four utility outputs at its start: the amplifier
// takes them without an error box.
TEST_F(FreestylePage, AGorlandePageStartsWithoutErrorBoxes) {
    // SetUp has selected the default board. The file has to be written and selected before
    // make_page opens the amplifier.
    const std::string file = dirs.dir.path().toStdString() + "/gorlande.conf";
    write_text(file, "fpga serial=GR00000001 type=5 flags=1\n");
    use_sim_config(file.c_str());
    take_library_errors();  // an earlier test's
    make_page();
    // Guards the test itself: had the configuration not been taken, another board would start
    // without errors and the test would pass for the wrong reason.
    ASSERT_EQ(amp->hw_props.hw_model, PELMORA_HW_MODEL_GORLANDE);
    // Turns queued library errors into boxes at once, without waiting for the page's timer; the
    // loop then reports each box with its text.
    page->checkForErrors();
    for (const PromptRecord& p : prompts.shown) ADD_FAILURE() << p.title.toStdString() << ": " << p.text.toStdString();
}

TEST_F(FreestylePage, ClippingResponseReplacesTheStatusWhileItLasts) {
    // An open pipette of 1 kOhm: the 20 mV test pulse drives the input to its limit.
    const std::string file = dirs.dir.path().toStdString() + "/open.conf";
    // By Ohm's law 20 mV across 1 kOhm drives 20 µA.
    write_text(file, "fpga serial=KPA type=3 flags=1 cell=open rs=1e3\n");
    use_sim_config(file.c_str());
    make_page();
    start_acquiring();
    const QString warning = "****** Warning: Response Clipping Detected ******";
    // The macro keeps the event loop running while it waits, which lets frames from the thread be
    // handled and the check be made.
    QTRY_VERIFY_WITH_TIMEOUT(hints.contains(warning), 20000);
    prompts.answers = {0};
    page->close();
    // Without clipping the next frame's check gives the amplifier's line again.
    std::vector<int> clipping;
    amp->getAcquireThread()->getClippingChannels(clipping);
    // The clip is held for a limited time after it happened. Once that has passed, the check would
    // give the ordinary line, so this failure tells a slow run from a wrong message.
    ASSERT_FALSE(clipping.empty()) << "still inside the hold of the last clip";
    hints.clear();
    page->updateClippingDetection();
    // The whole list is compared: the warning comes alone, without the amplifier's line before or
    // after it.
    EXPECT_EQ(hints, QStringList{warning});
}

// A Continuous run, then Stimuli > Start Stimulus: the traces go on, on boards
// whose stimuli start apart from their stream (marked in it or not).
TEST_F(FreestylePage, StartStimulusDuringAContinuousRunKeepsTheTracesGoing) {
    for (const char* board : {"fpga serial=SAL1 type=1 flags=2\n", "fpga serial=ZUK1 type=4 flags=130\n"}) {
        SCOPED_TRACE(board);
        const std::string file = dirs.dir.path().toStdString() + "/board.conf";
        write_text(file, board);
        use_sim_config(file.c_str());
        make_page();
        child<QComboBox>("comboBox_CaptureMode")->setCurrentIndex(2);  // Continuous
        AcquireThread* thread = amp->getAcquireThread();
        // Serves both as the measure of how far the run has come and as the sign that it still
        // moves.
        auto progress = [thread] { return run_progress(thread, 0); };
        auto log = std::make_unique<SignalLog>(thread);
        start_acquiring();
        // The run's reads have begun.
        ASSERT_TRUE(log->waitForCountWhileMoving("frameReady", 2, progress));
        auto* list = page->stimuliTab()->findChild<QListWidget*>("listWidget_Stimuli");
        ASSERT_NE(list, nullptr);
        ASSERT_GT(list->count(), 0);
        list->item(0)->setSelected(true);
        page->stimuliTab()->findChild<QPushButton*>("pushButton_Start")->click();
        // Well past the stimulus: a second's samples more.
        const long long wanted = progress() + static_cast<long long>(1.0 / amp->hw_props.sample_period_min);
        // The target is counted from the progress after the click. With a sample period of 5 µs,
        // 1.0 / 5e-6 adds 200000 samples, so data from before the stimulus cannot satisfy the
        // wait.
        EXPECT_TRUE(wait_until([&] { return progress() >= wanted; }, progress)) << "the traces stopped";
        prompts.answers = {0};  // Stop Acquisition
        EXPECT_TRUE(page->close());
        // The log was made on the thread of this amplifier, so it goes before the page that closes
        // the amplifier. The next round then starts with no board open.
        log.reset();
        page.reset();
    }
}

TEST_F(FreestylePage, DebugMarkerAddsTheDebugTab) {
    // The marker is a directory in the working directory and has to exist before the page is
    // built. Without it the page has only the four tabs checked in the first page test.
    std::filesystem::create_directories(dirs.work / "debugPelmoraLab");
    make_page();
    EXPECT_EQ(tabs(tab("tabWidget_Left")), (QStringList{"Amp", "Stimuli", "Chans", "DSP", "Debug"}));
}

TEST_F(FreestylePage, ViewButtonsHideAndShowTheSideTabs) {
    make_page();
    for (auto [button, side] : {std::pair{child<QPushButton>("pushButton_ViewSettings"), tab("tabWidget_Left")},
                                std::pair{child<QPushButton>("pushButton_ViewStats"), tab("tabWidget_Right")}}) {
        EXPECT_TRUE(button->isCheckable());
        EXPECT_TRUE(button->isChecked());
        EXPECT_EQ(button->size(), QSize(42, 42));
        button->setChecked(false);
        // isHidden reads the widget's own state. make_page does not show the page, so isVisible
        // would be false whether the button is checked or not.
        EXPECT_TRUE(side->isHidden());
        button->setChecked(true);
        EXPECT_FALSE(side->isHidden());
    }
}

TEST_F(FreestylePage, QueuedErrorsShowOneBoxEachOldestFirst) {
    make_page();
    page->checkForErrors();
    EXPECT_TRUE(prompts.shown.empty()) << "an empty queue shows nothing";
    queue_library_error(0, 1, L"first");
    queue_library_error(0, 2, L"second");
    // A null message still gets its box, with an empty text, and is not skipped.
    queue_library_error(0, 3, nullptr);
    // A tick that arrives while a box is open neither repeats nor drops messages.
    int nested = 0;
    prompts.on_show = [&](const PromptRecord&) {
        ++nested;
        page->checkForErrors();
    };
    page->checkForErrors();
    // Three messages give three boxes in queue order, although checkForErrors is entered again
    // while a box is open.
    ASSERT_EQ(prompts.shown.size(), 3u);
    EXPECT_EQ(prompts.shown[0].text, "first");
    EXPECT_EQ(prompts.shown[1].text, "second");
    EXPECT_EQ(prompts.shown[2].text, "");
    for (const auto& p : prompts.shown) {
        EXPECT_EQ(p.title, "Error");
        EXPECT_EQ(p.buttons, QStringList{"Ok"});
    }
    EXPECT_EQ(library_error_count(), 0u);
    // The page's timer empties the queue on its own.
    prompts.on_show = nullptr;
    EXPECT_EQ(page->errorTimer()->interval(), 100);
    queue_library_error(0, 4, L"later");
    // The three earlier boxes are still in the list, so the timer's box is the fourth.
    QTRY_COMPARE_WITH_TIMEOUT(prompts.shown.size(), std::size_t(4), 30000);
    EXPECT_EQ(prompts.shown.back().text, "later");
}

TEST_F(FreestylePage, DiagnosticsReportInTheDialogAndTheFile) {
    make_page();
    // The old file is much longer than a report. Writing over it without truncating would leave
    // x's behind the new text, which the search for "xxxx" below would find.
    write_text(dirs.work / "diagnostics.txt", std::string(100000, 'x'));
    QString shown_text, title;
    // Receives the dialog in place of a user, so its contents can be copied out without anybody
    // pressing Ok.
    page->run_results = [&](TextDialog& d) {
        shown_text = d.findChild<QTextBrowser*>("textBrowser")->toPlainText();
        title = d.windowTitle();
        EXPECT_EQ(d.parentWidget(), page.get());
    };
    child<QAction>("action_RunDiagnostics")->trigger();
    EXPECT_EQ(title, "Results");
    const std::string file = read_text(dirs.work / "diagnostics.txt");
    // rfind with position 0 can match only at the start, so this is a "starts with" test.
    EXPECT_EQ(file.rfind("Failing Tests\n=======================================\n", 0), 0u) << file;
    EXPECT_NE(file.find("\n\nPassing Tests\n=======================================\n"), std::string::npos);
    EXPECT_EQ(file.find("xxxx"), std::string::npos) << "the earlier report is replaced";
    EXPECT_EQ(shown_text, QString::fromLatin1(file.data(), static_cast<int>(file.size())));
    // The report lists what the library reported.
    int passes = 0, failures = 0;
    // Runs the diagnostics a second time for the counts, which relies on the simulated board
    // giving the same results twice.
    ASSERT_EQ(pelmora_diagnostics_run(amp->getHandle(), &passes, &failures), 0);
    std::size_t fail_lines = 0, pass_lines = 0;
    // Each match moves the search on by one character. The heading and its rule take 14 + 40
    // characters, so a first failure is found at 54 and the next search begins at 55.
    for (std::size_t at = 0; (at = file.find("FAIL: ", at)) != std::string::npos; ++at) ++fail_lines;
    for (std::size_t at = 0; (at = file.find("PASS: ", at)) != std::string::npos; ++at) ++pass_lines;
    EXPECT_EQ(fail_lines, static_cast<std::size_t>(failures));
    EXPECT_EQ(pass_lines, static_cast<std::size_t>(passes));
}

TEST_F(FreestylePage, UnwritableReportIsStillShown) {
    make_page();
    // A directory with the report's name makes opening the file fail whatever rights the user has;
    // a read-only file would not stop an administrator.
    std::filesystem::create_directories(dirs.work / "diagnostics.txt");
    bool shown = false;
    page->run_results = [&](TextDialog& d) {
        shown = d.findChild<QTextBrowser*>("textBrowser")->toPlainText().startsWith("Failing Tests");
    };
    page->runDiagnostics();
    EXPECT_TRUE(shown);
    EXPECT_TRUE(prompts.shown.empty());
}

TEST_F(FreestylePage, ClosingWhileAcquiringAsksFirst) {
    make_page();
    QCloseEvent idle;
    // Sent directly to reach the close handler without hiding the page, which is still needed
    // below.
    QCoreApplication::sendEvent(page.get(), &idle);
    EXPECT_TRUE(idle.isAccepted());
    EXPECT_TRUE(prompts.shown.empty()) << "no question while idle";

    start_acquiring();
    prompts.answers = {1};  // Cancel
    // close() returns false when the handler ignores the event, which is how "Cancel" keeps the
    // page open.
    EXPECT_FALSE(page->close());
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].title, "Warning - Pelmora Korval Plus (KP16000001)");
    EXPECT_EQ(prompts.shown[0].text, "Acquisition in progress.  Do you really wish to stop acquisition?");
    EXPECT_EQ(prompts.shown[0].buttons, (QStringList{"Stop Acquisition and Close", "Cancel"}));
    // Enter and Escape keep the acquisition going.
    EXPECT_EQ(prompts.shown[0].default_button, 1);
    EXPECT_EQ(prompts.shown[0].escape_button, 1);
    EXPECT_TRUE(acquiring());

    // Asked by the closing window: the stop button says that it quits.
    page->setProperty(closing_window_property, true);
    prompts.shown.clear();
    prompts.answers = {1};
    EXPECT_FALSE(page->close());
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].buttons, (QStringList{"Stop Acquisition and Quit", "Cancel"}));
    page->setProperty(closing_window_property, false);

    prompts.answers = {0};  // Stop Acquisition and Close
    EXPECT_TRUE(page->close());
    EXPECT_FALSE(acquiring());
}

TEST_F(FreestylePage, DestroyingStopsTheAcquisitionClosesTheAmplifierAndSavesTheSettings) {
    make_page();
    // Kept apart because the amplifier object cannot be asked once the page is gone.
    const int handle = amp->getHandle();
    start_acquiring();
    const auto file = dirs.home / ".pelmora_lab.cfg";
    // Removed after the page has started, so a file found later must have been written during its
    // destruction.
    std::filesystem::remove(file);
    page.reset();  // without a close first
    EXPECT_TRUE(std::filesystem::exists(file));
    pelmora_hw_props props{};
    EXPECT_NE(pelmora_get_hw_props(handle, &props), 0) << "the amplifier is closed";
    // It can be opened again.
    int h = -1;
    EXPECT_EQ(pelmora_initialize(&h, 0), 0);
    // No page owns this handle, so the test has to finalise it itself.
    pelmora_finalize(h);
}

TEST_F(FreestylePage, ConfigurationChangeRebindsThePanels) {
    make_page();
    hints.clear();
    // Called although nothing has changed: the amplifier has to stay valid, and the status line is
    // sent again.
    page->ampOrConfigChanged();
    EXPECT_TRUE(amp->valid);
    ASSERT_FALSE(hints.isEmpty());
    EXPECT_EQ(hints.back(), status());
    // Acquiring disables the Amp tab, once per change however often it was bound.
    start_acquiring();
    QTRY_VERIFY_WITH_TIMEOUT(!page->ampTab()->isEnabled(), 30000);
    prompts.answers = {0};
    page->close();
    QTRY_VERIFY_WITH_TIMEOUT(page->ampTab()->isEnabled(), 30000);
}

TEST_F(FreestylePage, AmplifierThatCannotBeInitialisedThrowsAfterTheBox) {
    AmpInterface* closed = open_amp();
    const int handle = closed->getHandle();
    // The handle is finalised by hand on the next line, so the wrapper gives up ownership first;
    // otherwise deleting it would finalise the same handle again.
    closed->owns_handle = false;
    pelmora_finalize(handle);
    prompts.shown.clear();
    bool thrown = false;
    try {
        // This local page hides the fixture's member. When a constructor throws, the object's
        // destructor does not run, so the amplifier is left for the test to delete.
        FlowFreestyle page(nullptr, settings.get(), closed);
    } catch (PELMORA_ERRNUM code) {
        thrown = true;
        ASSERT_EQ(prompts.shown.size(), 1u);
        EXPECT_EQ(prompts.shown[0].title, "Error");
        const wchar_t* text = pelmora_error_message(code);
        // The library may have no text for a code; the box is then expected to be empty.
        EXPECT_EQ(prompts.shown[0].text, text ? QString::fromWCharArray(text) : QString());
        EXPECT_NE(code, 0);
    }
    EXPECT_TRUE(thrown);
    delete closed;  // still the caller's
}

// The calibration question comes alone: the start's progress is hidden and
// the timer that would show it over the question stopped. "Not now" holds for
// the session: the amplifier's next page opens without the question.
TEST_F(FreestylePage, TheCalibrationQuestionComesAloneAndNotNowHoldsForTheSession) {
    int questions = 0;
    bool progress_out_of_the_way = false;
    prompts.on_show = [&](const PromptRecord& box) {
        if (box.title != "Amplifier Calibration") return;
        ++questions;
        // Starts out false and is set only when the question appears, so a question that never
        // came cannot pass as a good result.
        progress_out_of_the_way = true;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* progress = qobject_cast<QProgressDialog*>(w)) {
                if (progress->isVisible()) progress_out_of_the_way = false;
                // QProgressDialog shows itself from a child timer once its minimum duration is
                // over. A hidden dialog whose timer still runs could therefore pop up while the
                // question is open.
                for (QTimer* timer : progress->findChildren<QTimer*>())
                    if (timer->isActive()) progress_out_of_the_way = false;
            }
    };
    make_page();  // Not now
    ASSERT_EQ(questions, 1);
    EXPECT_TRUE(progress_out_of_the_way);
    // Closes the amplifier so that the same one can be opened for the second page.
    // forgetPutOffCalibrations is deliberately not called in between.
    page.reset();
    make_page();
    EXPECT_EQ(questions, 1);
    EXPECT_TRUE(at_start.empty());
    // The hook refers to local variables of this test, while prompts lives on until the fixture is
    // destroyed.
    prompts.on_show = nullptr;
}

// After "Calibrate" the calibration's own box is the only one: the start's
// progress does not show again behind it.
TEST_F(FreestylePage, CalibratingShowsOnlyTheCalibrationBox) {
    const QString calibrating = "Calibrating amplifier for the first time.";
    int checks = 0;
    QStringList beside;
    QTimer watch;
    // With interval 0 the timer fires each time events are processed, so it also looks in during
    // the calibration.
    watch.setInterval(0);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        QList<QProgressDialog*> visible;
        bool running = false;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* progress = qobject_cast<QProgressDialog*>(w)) {
                running = running || progress->labelText().startsWith(calibrating);
                if (progress->isVisible()) visible << progress;
            }
        // Ticks before the calibration's dialog exists are left out, as the start's own progress
        // may rightly be visible then.
        if (!running) return;
        ++checks;
        for (QProgressDialog* progress : visible)
            if (!progress->labelText().startsWith(calibrating)) beside << progress->labelText();
    });
    prompts.on_show = [&](const PromptRecord& box) {
        // Watching begins with the question, which comes directly before the calibration that is
        // to be observed.
        if (box.title == "Amplifier Calibration") watch.start();
    };
    make_page(0);  // Calibrate
    watch.stop();
    prompts.on_show = nullptr;
    // Without at least one look at the calibration, the empty list checked next would mean
    // nothing.
    EXPECT_GT(checks, 0) << "the calibration's box was never seen";
    EXPECT_TRUE(beside.isEmpty()) << beside.join(" | ").toStdString();
}

// At the size of the tabbed window's tab the statistics pane shows its
// labels and check boxes whole.
TEST_F(FreestylePage, TheStatisticsPaneShowsItsTextsWhole) {
    make_page();
    page->resize(1600, 950);
    page->show();
    auto* statistics = page->findChild<Statistics*>();
    ASSERT_NE(statistics, nullptr);
    tab("tabWidget_Right")->setCurrentWidget(statistics);
    // Layout changes are posted as events. They are delivered here so that the texts are measured
    // at their final sizes.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::processEvents();
    const QStringList cut = cut_texts(statistics);
    EXPECT_TRUE(cut.isEmpty()) << cut.join(", ").toStdString();
}

// Collapsing and opening the statistics' options, at a small and at a large
// tab: the top controls keep their height and the panes below them (the
// graphs) keep theirs. The board does not matter: the layout is the page's.
TEST_F(FreestylePage, TheStatisticsOptionsLeaveTheTopControlsAndTheGraphsTheirHeight) {
    make_page();
    auto* statistics = page->findChild<Statistics*>();
    ASSERT_NE(statistics, nullptr);
    auto* options = statistics->findChild<QGroupBox*>("groupBox_StatsSelector");
    auto* panes = child<QSplitter>("splitter1");
    ASSERT_TRUE(options && panes);
    tab("tabWidget_Right")->setCurrentWidget(statistics);
    page->show();
    // Laying out one widget can post a further request to its parent, so several rounds are run
    // before any geometry is read.
    const auto settle = [] {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            QCoreApplication::processEvents();
        }
    };
    for (const QSize size : {QSize(1085, 637), QSize(1600, 950)}) {
        SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
        page->resize(size);
        options->setChecked(true);
        settle();
        // The geometry with the options open is the reference for this size. Collapsing, opening
        // and collapsing again also catches a drift that one change would not show.
        const QRect shown = panes->geometry();
        for (const bool checked : {false, true, false}) {
            options->setChecked(checked);
            settle();
            EXPECT_EQ(panes->geometry(), shown) << (checked ? "opened" : "collapsed");
        }
        options->setChecked(true);
    }
}

TEST_F(FreestylePage, FirstCalibrationIsOfferedUntilOneIsSaved) {
    make_page(0);  // Calibrate
    page.reset();
    // The first page was answered with "Calibrate", so no put-off is remembered. Only the saved
    // calibration can explain why this page asks nothing.
    make_page();
    EXPECT_TRUE(at_start.empty()) << "a saved calibration is loaded without a question";
}

}  // namespace
