// Play and Record in the main window on the default simulated amplifier: a
// protocol that would take no samples is refused before anything starts, and
// the button that started a run is pressed while it runs and pops out however
// the run ends.
#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QMdiSubWindow>
#include <QScopeGuard>
#include <QStatusBar>
#include <QCoreApplication>
#include <QProgressDialog>
#include <QTest>
#include <QTextEdit>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "acq_test_support.h"
#include "capture_files.h"
#include "fresh_process.h"
#include "lab_book/lab_book.h"
#include "lab_test_support.h"
#include "panel_test_support.h"
#include "panels/quick_controls_pane.h"
#include "pelmora_amp.h"
#include "protocols/protocol.h"
#include "shell/frames.h"
#include "shell/helpers.h"
#include "shell/mainwindow2.h"
#include "shell/program_settings.h"
#include "shell/library_errors.h"
#include "panels/channel_settings.h"
#include "tools/forms/membrane_test.h"
#include "ui_channel_settings.h"
#include "ui_membrane_test.h"

namespace {

namespace fs = std::filesystem;

// Capture files anywhere under the test's folders.
std::vector<fs::path> capture_files(const IsolatedDirs& dirs) {
    std::vector<fs::path> found;
    for (const auto& e : fs::recursive_directory_iterator(dirs.dir.path().toStdString()))
        if (e.is_regular_file() && e.path().extension() == ".qrf") found.push_back(e.path());
    return found;
}

std::vector<std::string> protocol_lines(SignalLog& log) {
    std::vector<std::string> lines;
    for (const std::string& e : log.milestones())
        if (e.rfind("log:Protocol", 0) == 0) lines.push_back(e);
    return lines;
}

// Sets the simulated board's knob, for the board of the window's amplifier.
void set_board(MainWindow2& window, const char* knob, double value) {
    const std::string serial = wcstr_to_string(window.currentAmp()->hw_props.serial_number, PELMORA_TEXT_SIZE);
    EXPECT_TRUE(set_sim_board(serial, knob, value)) << knob;
}

// The main window on the default simulated amplifier, recording into the
// test's working directory; its acquisition is stopped however a test ends.
class MainWindowRuns : public ::testing::Test {
protected:
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    std::unique_ptr<MainWindow2> window_owner;
    AcquireThread* thread = nullptr;
    std::unique_ptr<SignalLog> thread_log;

    void SetUp() override {
        unsetenv("PELMORA_SIM_CONFIG");
        window_owner = std::make_unique<MainWindow2>(nullptr, 0, nullptr);
        window_owner->show();
        ASSERT_TRUE(window_owner->currentAmp()->valid);
        window_owner->programSettings()->setRecordDirectory(dirs.work.string());
        thread = window_owner->currentAmp()->getAcquireThread();
        thread_log = std::make_unique<SignalLog>(thread);
    }
    void TearDown() override {
        if (!thread) return;
        thread->setStop(true);
        thread->wait();
    }
};

// The shipped episodic step protocol with "Gap Free" chosen in the quick
// controls: its gap-free time is 00:00:00, not until stopped.
TEST_F(MainWindowRuns, ARunThatWouldTakeNoSamplesIsRefusedBeforeItStarts) {
    MainWindow2& window = *window_owner;
    SignalLog& log = *thread_log;
    ASSERT_TRUE(window.loadProtocol((fs::path(LAB_CHECKOUT_DIR) / "protocols" / "hKv_-80mV_40mV.vspx").string()));
    ASSERT_EQ(window.protocol()->acquire_mode, 4);
    window.quickControls()->findChild<QComboBox*>("comboBox")->setCurrentIndex(0);
    ASSERT_EQ(window.protocol()->acquire_mode, 0);
    ASSERT_FALSE(window.protocol()->acquire_forever);

    for (const char* name : {"actionPlay", "actionRecord", "actionRecordAgain"}) {
        SCOPED_TRACE(name);
        prompts.shown.clear();
        QAction* action = window.findChild<QAction*>(name);
        action->trigger();
        ASSERT_EQ(prompts.shown.size(), 1u);
        EXPECT_EQ(prompts.shown[0].title, "Nothing to acquire");
        EXPECT_TRUE(prompts.shown[0].text.contains("00:00:00")) << prompts.shown[0].text.toStdString();
        EXPECT_FALSE(thread->isRunning());
        QCoreApplication::processEvents();
        EXPECT_FALSE(action->isChecked());
    }
    EXPECT_TRUE(log.events().empty());
    EXPECT_TRUE(capture_files(dirs).empty());
    EXPECT_TRUE(window.lastRecordFilename().empty());

    // The acquisition thread started with it by any other way takes nothing either.
    thread->setProtocol(window.protocol());
    thread->record = true;
    thread->start();
    thread->wait();
    EXPECT_TRUE(protocol_lines(log).empty());
    EXPECT_EQ(log.count("frameReady"), 0);
    EXPECT_TRUE(capture_files(dirs).empty());

    // A second of gap-free recording takes samples again.
    window.protocol()->acquire_duration = std::chrono::seconds(1);
    prompts.shown.clear();
    const StartProgress progress(thread, 0, AcquireThread::plannedSamples(*window.protocol()));
    window.findChild<QAction*>("actionRecord")->trigger();
    ASSERT_TRUE(wait_until([&] { return !thread->isRunning(); }, progress));
    thread->wait();
    EXPECT_TRUE(prompts.shown.empty());
    ASSERT_EQ(capture_files(dirs).size(), 1u);
    EXPECT_GT(read_capture(capture_files(dirs)[0].string()).info.total_samples, 0u);
}

// Each way a run ends, for each button: the run's own end (a second of gap
// free), Stop, and a failure (the board's buffer overflows). The other button
// stays out throughout.
TEST_F(MainWindowRuns, TheButtonThatStartedARunPopsOutHoweverItEnds) {
    MainWindow2& window = *window_owner;
    SignalLog& log = *thread_log;
    QAction* play = window.findChild<QAction*>("actionPlay");
    QAction* record = window.findChild<QAction*>("actionRecord");
    Protocol* protocol = window.protocol();
    protocol->acquire_mode = 0;

    const struct {
        const char* name;
        bool until_stopped;
        std::function<void()> end;
    } endings[] = {
        {"its end", false, [] {}},
        {"Stop", true, [&] { window.findChild<QAction*>("actionStop")->trigger(); }},
        {"a failure", true, [&] { set_board(window, "overflow", 1); }},
    };
    for (QAction* button : {play, record}) {
        QAction* other = button == play ? record : play;
        for (const auto& e : endings) {
            SCOPED_TRACE(button->objectName().toStdString() + ", " + e.name);
            protocol->acquire_forever = e.until_stopped;
            protocol->acquire_duration = std::chrono::seconds(1);
            const int frames = log.count("frameReady");
            // Samples up to a second's: a run that ends otherwise ends before.
            const StartProgress progress(thread, 0, AcquireThread::plannedSamples(*protocol));
            button->trigger();
            EXPECT_TRUE(button->isChecked());
            EXPECT_FALSE(other->isChecked());
            ASSERT_TRUE(log.waitForCountWhileMoving("frameReady", frames + 1, progress));
            e.end();
            ASSERT_TRUE(wait_until([&] { return !button->isChecked(); }, progress));
            EXPECT_FALSE(thread->isRunning());
            EXPECT_FALSE(other->isChecked());
        }
    }

    // Record pressed while Play runs: the end of the Play run leaves Record in.
    protocol->acquire_forever = true;
    play->trigger();
    ASSERT_TRUE(play->isChecked());
    record->trigger();
    QCoreApplication::processEvents();
    EXPECT_TRUE(record->isChecked());
    EXPECT_FALSE(play->isChecked());
    window.findChild<QAction*>("actionStop")->trigger();
    EXPECT_FALSE(record->isChecked());
}

}  // namespace

namespace {


// What the window shows once the events of a run have reached it.
std::vector<PromptRecord> boxes_after_events(MainWindow2& window, RecordingPrompts& prompts) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    QCoreApplication::processEvents();
    window.showLibraryErrors();
    return prompts.shown;
}

std::string describe(const std::vector<PromptRecord>& boxes) {
    std::string text;
    for (const auto& b : boxes) text += "\n" + b.title.toStdString() + ": " + b.text.toStdString();
    return text;
}

void expect_names_the_membrane_test(const PromptRecord& box) {
    EXPECT_EQ(box.icon, Prompts::Icon::Warning);
    for (const char* part : {"The Membrane Test is using the amplifier", "Stop button", "close its window"})
        EXPECT_TRUE(box.text.contains(part)) << part << " in " << box.text.toStdString();
}

}  // namespace

// While the membrane test holds the amplifier, Play and Record with a
// protocol whose runs repeat end at the first run, which cannot start: one
// box names what holds the amplifier and how to free it, the lab book has no
// line of a run, no file is made and the membrane test goes on. The next
// protocol keeps nothing of the refused one; once the test stops, Play runs.
TEST_F(MainWindowRuns, AStartThatTheMembraneTestPreventsEndsWithOneBox) {
    MainWindow2& window = *window_owner;
    SignalLog& log = *thread_log;
    // The shipped gap-free default switched to episodic keeps "until stopped"; 50 runs.
    Protocol repeating;
    ASSERT_EQ(repeating.load((fs::path(LAB_CHECKOUT_DIR) / "protocols" / "default.vspx").string()), "");
    repeating.acquire_mode = 4;
    repeating.runs_per_trial = 50;
    ASSERT_TRUE(repeating.acquire_forever);
    const std::string repeating_file = (dirs.work / "repeating.vspx").string();
    ASSERT_EQ(repeating.save(repeating_file), "");
    const std::string hkv = (fs::path(LAB_CHECKOUT_DIR) / "protocols" / "hKv_-80mV_40mV.vspx").string();

    window.findChild<QAction*>("actionMembrane_Test")->trigger();
    auto* test = window.findChild<MembraneTest*>();
    ASSERT_NE(test, nullptr);
    AcquireThread* held = test->ownInterface()->getAcquireThread();
    SignalLog test_log(held);  // before the thread starts
    // What the membrane test has streamed: its runs, each run's samples.
    const auto streamed = [held] {
        QMutexLocker lock(&held->capture_data.channel_mutex[0]);
        const RingClock& clock = held->capture_data.ring_clock[0];
        return static_cast<long long>((clock.run << 32) + clock.written);
    };
    test->ui->pushButton_Play->click();
    ASSERT_TRUE(test_log.waitForCountWhileMoving("frameReady", 1, streamed));
    take_library_errors();

    const struct {
        const std::string* protocol;
        const char* action;
    } cases[] = {{&repeating_file, "actionPlay"}, {&repeating_file, "actionRecord"}, {&hkv, "actionPlay"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(*c.protocol + " " + c.action);
        ASSERT_TRUE(window.loadProtocol(*c.protocol));
        prompts.shown.clear();
        QAction* action = window.findChild<QAction*>(c.action);
        action->trigger();
        const auto boxes = boxes_after_events(window, prompts);
        ASSERT_EQ(boxes.size(), 1u) << describe(boxes);
        EXPECT_EQ(boxes[0].title, "Acquisition not started");
        expect_names_the_membrane_test(boxes[0]);
        EXPECT_FALSE(thread->isRunning());
        EXPECT_EQ(log.count("acquireStarted"), 0);
        EXPECT_TRUE(protocol_lines(log).empty());
        EXPECT_EQ(log.count("frameReady"), 0);
        EXPECT_TRUE(capture_files(dirs).empty());
        EXPECT_FALSE(action->isChecked());
        EXPECT_TRUE(held->isRunning()) << "the membrane test goes on";
    }
    // The membrane test still streams.
    const int frames = test_log.count("frameReady");
    ASSERT_TRUE(test_log.waitForCountWhileMoving("frameReady", frames + 2, streamed));

    // Automatic compensation is refused by the amplifier, with the same words.
    auto* channels = window.findChild<ChannelSettings*>();
    ASSERT_NE(channels, nullptr);
    prompts.shown.clear();
    QTest::mouseClick(channels->form()->PushButton_AutoCapacitance, Qt::LeftButton);
    const auto boxes = boxes_after_events(window, prompts);
    ASSERT_EQ(boxes.size(), 1u) << describe(boxes);
    EXPECT_EQ(boxes[0].title, "Automatic compensation not done");
    expect_names_the_membrane_test(boxes[0]);

    test->ui->pushButton_Stop->click();
    ASSERT_FALSE(held->isRunning());

    // Freed, the amplifier runs the protocol.
    prompts.shown.clear();
    window.findChild<QAction*>("actionPlay")->trigger();
    ASSERT_TRUE(log.waitForCountWhileMoving("acquiring(false)", 1, [&] { return run_progress(thread, 0); }));
    thread->wait();
    EXPECT_EQ(protocol_lines(log), (std::vector<std::string>{"log:Protocol started: " + hkv, "log:Protocol ended: " + hkv}));
    EXPECT_GT(log.count("frameReady"), 0);
    for (const auto& p : boxes_after_events(window, prompts))
        ADD_FAILURE() << p.title.toStdString() << ": " << p.text.toStdString();
}

// A lab-book line that the acquisition thread queues reaches the lab book
// whole however much that thread does before the GUI thread takes it (on a
// loaded machine, long after): the queued signal carries Qt's own types, whose
// copies leave nothing for ThreadSanitizer to take for a race once the
// sender's own record of its accesses has moved on.
TEST_F(MainWindowRuns, ALabBookLineReadLongAfterItWasQueuedArrivesWhole) {
    LabBook* book = window_owner->labBook();
    ASSERT_NE(book, nullptr);
    auto* text = book->findChild<QTextEdit*>();
    ASSERT_NE(text, nullptr);
    // Relaxed: the flag hands nothing over, so the line's only way to the GUI
    // thread is Qt's event queue.
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        emit thread->logMessage(labBookText("Protocol started: \xb5V.vspx"), LMT_VITAL);
        std::vector<int> scratch(1 << 16);
        volatile int* p = scratch.data();
        for (int i = 0; i < (1 << 24); ++i) p[i & 0xffff] = i;
        sent.store(true, std::memory_order_relaxed);
    });
    struct Join {
        std::thread& t;
        ~Join() { t.join(); }
    } join{sender};
    while (!sent.load(std::memory_order_relaxed)) std::this_thread::yield();
    ASSERT_TRUE(wait_until([&] { return text->toPlainText().contains(QString::fromUtf8("Protocol started: µV.vspx\n")); }))
        << text->toPlainText().toStdString();
}

// Quitting during a recording names it in the question; playing to the
// screen only asks the question alone.
TEST_F(MainWindowRuns, QuittingWhileRecordingNamesTheRecording) {
    MainWindow2& window = *window_owner;
    Protocol* protocol = window.protocol();
    protocol->acquire_mode = 0;
    protocol->acquire_forever = true;
    window.findChild<QAction*>("actionRecord")->trigger();
    ASSERT_TRUE(wait_until([&] { return !window.lastRecordFilename().empty(); }));
    const QString file = QString::fromStdString(window.lastRecordFilename());

    prompts.shown.clear();
    prompts.answers = {1};  // Cancel
    window.close();
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].text,
              "Recording to " + file + " is in progress; exiting stops it.\nAre you sure you would like to exit?");
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(thread->isRunning());

    window.findChild<QAction*>("actionPlay")->trigger();
    prompts.shown.clear();
    prompts.answers = {1};  // Cancel
    window.close();
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].text, "Are you sure you would like to exit?");
}

namespace {

// The label texts of the progress dialogs shown while it lives.
class ProgressWatcher : public QObject {
public:
    ProgressWatcher() { qApp->installEventFilter(this); }
    ~ProgressWatcher() override { qApp->removeEventFilter(this); }
    QStringList labels;
    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() == QEvent::Show)
            if (auto* dialog = qobject_cast<QProgressDialog*>(object)) labels << dialog->labelText();
        return false;
    }
};

}  // namespace

// Opening the amplifier at the start shows a moving bar: the library
// configures the board register by register (10 ms apart), seconds on a wide
// board, well past the dialog's 100 ms.
TEST(MainWindowStart, OpeningTheAmplifierShowsItsProgress) {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    unsetenv("PELMORA_SIM_CONFIG");
    ProgressWatcher watcher;
    MainWindow2 window(nullptr, 0, nullptr);
    ASSERT_TRUE(window.currentAmp()->valid);
    EXPECT_TRUE(watcher.labels.contains("Opening the amplifier...")) << watcher.labels.join("|").toStdString();
}

// "Record again" deletes the last recording only for a recording that starts:
// while the membrane test holds the amplifier it is refused with the one box
// that names the test, before any question, and the last file stays, still
// the one "Record again" offers; once the test is stopped, the new recording
// replaces it, the deletion in the lab book.
TEST_F(MainWindowRuns, RecordAgainKeepsTheLastRecordingUnlessTheNewOneStarts) {
    MainWindow2& window = *window_owner;
    SignalLog& log = *thread_log;
    Protocol* protocol = window.protocol();
    protocol->acquire_mode = 0;
    protocol->acquire_forever = false;
    protocol->acquire_duration = std::chrono::seconds(1);
    auto record_to_its_end = [&](const char* action) {
        const int ends = log.count("acquiring(false)");
        const StartProgress progress(thread, 0, AcquireThread::plannedSamples(*protocol));
        window.findChild<QAction*>(action)->trigger();
        ASSERT_TRUE(log.waitForCountWhileMoving("acquiring(false)", ends + 1, progress));
        thread->wait();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        QCoreApplication::processEvents();
    };
    record_to_its_end("actionRecord");
    ASSERT_EQ(capture_files(dirs).size(), 1u);
    const fs::path first = capture_files(dirs)[0];
    ASSERT_EQ(fs::path(window.lastRecordFilename()), first);

    window.findChild<QAction*>("actionMembrane_Test")->trigger();
    auto* test = window.findChild<MembraneTest*>();
    ASSERT_NE(test, nullptr);
    AcquireThread* held = test->ownInterface()->getAcquireThread();
    SignalLog test_log(held);
    test->ui->pushButton_Play->click();
    ASSERT_TRUE(test_log.waitForCount("frameReady", 1));
    take_library_errors();

    prompts.shown.clear();
    window.findChild<QAction*>("actionRecordAgain")->trigger();
    const auto boxes = boxes_after_events(window, prompts);
    ASSERT_EQ(boxes.size(), 1u) << describe(boxes);
    EXPECT_EQ(boxes[0].title, "Acquisition not started");
    expect_names_the_membrane_test(boxes[0]);
    EXPECT_FALSE(thread->isRunning());
    EXPECT_EQ(capture_files(dirs), std::vector<fs::path>{first});
    EXPECT_EQ(fs::path(window.lastRecordFilename()), first);
    for (const std::string& line : window.labBookLines())
        EXPECT_EQ(line.find("deleted"), std::string::npos) << line;
    EXPECT_TRUE(held->isRunning());

    test->ui->pushButton_Stop->click();
    ASSERT_FALSE(held->isRunning());
    prompts.shown.clear();
    prompts.answers = {0};  // Delete
    record_to_its_end("actionRecordAgain");
    ASSERT_EQ(prompts.shown.size(), 1u) << describe(prompts.shown);
    EXPECT_EQ(prompts.shown[0].title, "Delete last record?");
    EXPECT_TRUE(prompts.shown[0].text.contains(QString::fromStdString(first.string())));
    const auto now = capture_files(dirs);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], first);
    EXPECT_EQ(fs::path(window.lastRecordFilename()), now[0]);
    EXPECT_GT(read_capture(now[0].string()).info.total_samples, 0u);
    ASSERT_FALSE(window.labBookLines().empty());
    EXPECT_EQ(window.labBookLines().back(), first.string() + " deleted.");
}

// "Record again" deletes the chosen recording only once the run that
// replaces it holds samples. A run that waits for an external trigger that
// does not come records nothing: stopped, it leaves no file of its own and
// the recording it was to replace stays, the last one. A second "Record
// again" while a replacement waits names the recording the first chose, the
// last that holds samples (the waiting run's empty file goes with its run);
// once the trigger comes, those are gone and nothing else is.
TEST_F(MainWindowRuns, RecordAgainDeletesOnlyOnceTheReplacementHoldsSamples) {
    MainWindow2& window = *window_owner;
    SignalLog& log = *thread_log;
    Protocol* protocol = window.protocol();
    protocol->acquire_mode = 0;
    protocol->acquire_forever = false;
    protocol->acquire_duration = std::chrono::seconds(1);
    const StartProgress first_progress(thread, 0, AcquireThread::plannedSamples(*protocol));
    window.findChild<QAction*>("actionRecord")->trigger();
    ASSERT_TRUE(log.waitForCountWhileMoving("acquiring(false)", 1, first_progress));
    thread->wait();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    ASSERT_EQ(capture_files(dirs).size(), 1u);
    const fs::path recorded = capture_files(dirs)[0];
    const QString asks_for_recorded = QString::fromStdString("Confirm deletion of: " + recorded.string() + ".");

    auto deletions = [&] {
        std::vector<std::string> deleted;
        for (const std::string& line : window.labBookLines())
            if (line.find(" deleted.") != std::string::npos) deleted.push_back(line);
        return deleted;
    };
    // Record again answered with `answer`; the question it asked.
    auto record_again = [&](int answer) {
        prompts.shown.clear();
        prompts.answers = {answer};
        window.findChild<QAction*>("actionRecordAgain")->trigger();
        EXPECT_EQ(prompts.shown.size(), 1u);
        return prompts.shown.empty() ? QString() : prompts.shown[0].text;
    };
    // The run started last has created its file and waits for the trigger
    // (its board streams): a stop now ends the wait.
    const std::string serial = wcstr_to_string(window.currentAmp()->hw_props.serial_number, PELMORA_TEXT_SIZE);
    auto named_last = [&] {
        std::string name;
        for (const std::string& e : log.milestones())
            if (e.rfind("file:", 0) == 0) name = e.substr(5);
        return name;
    };
    auto waiting_file = [&](const std::string& before) {
        EXPECT_TRUE(wait_until([&] {
            const std::string name = named_last();
            return !name.empty() && name != before && fs::exists(name) && get_sim_board(serial, "streaming") == 1;
        }));
        return fs::path(named_last());
    };

    // The board waits for a trigger that does not come.
    protocol->trigger_source = 1;
    set_board(window, "trigger", 0);
    EXPECT_EQ(record_again(0), asks_for_recorded);
    const fs::path waiting = waiting_file(recorded.string());
    EXPECT_TRUE(thread->isRunning());
    EXPECT_EQ(window.lastRecordFilename(), recorded.string());
    EXPECT_EQ(record_again(1), asks_for_recorded);  // Cancel
    EXPECT_TRUE(thread->isRunning());
    EXPECT_TRUE(fs::exists(waiting));
    window.findChild<QAction*>("actionStop")->trigger();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    EXPECT_EQ(capture_files(dirs), std::vector<fs::path>{recorded});
    EXPECT_EQ(fs::path(window.lastRecordFilename()), recorded);
    EXPECT_TRUE(deletions().empty());

    // Asked again while the replacement waits and answered.
    EXPECT_EQ(record_again(0), asks_for_recorded);
    const fs::path first_wait = waiting_file(recorded.string());
    EXPECT_EQ(record_again(0), asks_for_recorded);
    const fs::path second_wait = waiting_file(first_wait.string());
    EXPECT_FALSE(fs::exists(first_wait));
    EXPECT_TRUE(fs::exists(recorded));
    EXPECT_TRUE(deletions().empty());

    const StartProgress progress(thread, 0, AcquireThread::plannedSamples(*protocol));
    set_board(window, "trigger", 1);
    ASSERT_TRUE(log.waitForCountWhileMoving("acquiring(false)", log.count("acquiring(false)") + 1, progress));
    thread->wait();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    set_board(window, "trigger", 0);
    EXPECT_EQ(capture_files(dirs), std::vector<fs::path>{second_wait});
    EXPECT_GT(read_capture(second_wait.string()).info.total_samples, 0u);
    EXPECT_EQ(deletions(), std::vector<std::string>{recorded.string() + " deleted."});
}

namespace {

// Records the new texts given to open boxes.
class RetextPrompts : public RecordingPrompts {
public:
    std::vector<std::pair<QString, QString>> retexts;
    void retext(const QString& title, const QString& text) override { retexts.emplace_back(title, text); }
};

// A repeating recording of 1 s runs, begun in the window; its boxes are
// answered by `boxes`, and the fixture's prompts answer again once these go.
struct RepeatingRecording {
    struct Restore {
        RecordingPrompts* fixture;
        ~Restore() { setPrompts(fixture); }
    } restore;
    RetextPrompts boxes;
    std::string first_file;  // the file the recording names first

    RepeatingRecording(MainWindow2& window, RecordingPrompts* fixture) : restore{fixture} {
        Protocol* protocol = window.protocol();
        protocol->acquire_mode = 0;
        protocol->acquire_forever = false;
        protocol->acquire_duration = std::chrono::seconds(1);
        window.findChild<QAction*>("actionRepeat")->setChecked(true);
        window.findChild<QAction*>("actionRecord")->trigger();
        EXPECT_TRUE(wait_until([&] { return !window.lastRecordFilename().empty(); }));
        first_file = window.lastRecordFilename();
    }
    // Waits (as a user thinks a question over) until the recording has moved
    // on from the first file; the file it records then.
    static std::string nextFile(MainWindow2& window, AcquireThread* thread, const std::string& from) {
        const StartProgress progress(thread, 0, ~0ull);
        EXPECT_TRUE(wait_until([&] { return window.lastRecordFilename() != from; }, progress));
        return window.lastRecordFilename();
    }
};

}  // namespace

// While the exit question waits, a repeating recording moves on to its next
// file: the question follows and names the file that Yes would cut.
TEST_F(MainWindowRuns, TheExitQuestionNamesTheFileBeingRecordedWhileItWaits) {
    MainWindow2& window = *window_owner;
    RepeatingRecording recording(window, &prompts);
    RetextPrompts& boxes = recording.boxes;
    const std::string asked_about = recording.first_file;
    ASSERT_FALSE(asked_about.empty());

    std::string answered_during;
    boxes.answers = {1};  // Cancel
    boxes.on_show = [&](const PromptRecord& shown) {
        EXPECT_TRUE(shown.text.contains(QString::fromStdString(asked_about))) << shown.text.toStdString();
        // The user thinks it over while the next run begins.
        answered_during = RepeatingRecording::nextFile(window, thread, asked_about);
    };
    window.close();
    ASSERT_EQ(boxes.shown.size(), 1u);
    ASSERT_FALSE(answered_during.empty());
    ASSERT_FALSE(boxes.retexts.empty());
    EXPECT_EQ(boxes.retexts.back().first, "Application");
    EXPECT_EQ(boxes.retexts.back().second, "Recording to " + QString::fromStdString(answered_during) +
                                               " is in progress; exiting stops it.\nAre you sure you would like to exit?");
    EXPECT_TRUE(window.isVisible());
    window.findChild<QAction*>("actionRepeat")->setChecked(false);
}

// While "Delete last record?" waits, a repeating recording moves on to its
// next file: the question follows, and Delete deletes the file it names when
// answered (once the new run holds samples), no other.
TEST_F(MainWindowRuns, RecordAgainDeletesTheFileItsQuestionNamesWhenAnswered) {
    MainWindow2& window = *window_owner;
    RepeatingRecording recording(window, &prompts);
    RetextPrompts& boxes = recording.boxes;
    const std::string asked_about = recording.first_file;
    ASSERT_FALSE(asked_about.empty());

    std::string answered_during;
    boxes.answers = {0};  // Delete
    boxes.on_show = [&](const PromptRecord& shown) {
        EXPECT_EQ(shown.text, QString::fromStdString("Confirm deletion of: " + asked_about + "."));
        answered_during = RepeatingRecording::nextFile(window, thread, asked_about);
    };
    window.findChild<QAction*>("actionRecordAgain")->trigger();
    window.findChild<QAction*>("actionRepeat")->setChecked(false);
    ASSERT_EQ(boxes.shown.size(), 1u);
    ASSERT_FALSE(answered_during.empty());
    ASSERT_FALSE(boxes.retexts.empty());
    EXPECT_EQ(boxes.retexts.back(),
              std::make_pair(QStringLiteral("Delete last record?"),
                             QString::fromStdString("Confirm deletion of: " + answered_during + ".")));
    const StartProgress progress(thread, 0, ~0ull);
    // Gone once the new run records, or with its own run if that had not
    // recorded a sample yet.
    ASSERT_TRUE(wait_until(
        [&] { return !fs::exists(answered_during) && window.lastRecordFilename() != answered_during; }, progress));
    EXPECT_TRUE(fs::exists(asked_about));
    const std::string replacement = window.lastRecordFilename();
    EXPECT_NE(replacement, answered_during);
    EXPECT_TRUE(fs::exists(replacement));
    for (const std::string& line : window.labBookLines()) {
        if (line.find(" deleted.") != std::string::npos) {
            EXPECT_EQ(line, answered_during + " deleted.");
        }
    }
    thread->setStop(true);
    thread->wait();
}

namespace {

struct TriggerBoard {
    const char* name;
    const char* devices;  // nullptr: the default FPGA board
};

class MainWindowTriggerWait : public ::testing::TestWithParam<TriggerBoard> {};

}  // namespace

// A recording on an external trigger that never comes, stopped: the run is in
// the lab book from its start (the FPGA boards wait inside the library's
// start, the Nixo in its reads), the status bar names the wait while it lasts,
// "Record again" during the wait and after it offers the last recording that
// holds samples, and once stopped the lab book says the run recorded nothing
// and its file was removed, which no graph's title names any longer. Data: a
// whole recording first, then the empty one; repeated runs are the tests
// above. Each board in a process of its own: the library takes its USB
// devices once a process.
TEST_P(MainWindowTriggerWait, ARunThatRecordedNothingIsNoRecord) {
    // An earlier test's working folder may be gone: the fresh process starts
    // in one that is there.
    std::error_code no_cwd;
    const fs::path here = fs::current_path(no_cwd);
    if (no_cwd || here.empty()) fs::current_path(fs::temp_directory_path());
    PELMORA_RUN_IN_FRESH_PROCESS();
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    if (GetParam().devices)
        use_sim_devices(dirs.work / "devices.txt", GetParam().devices);
    else
        use_sim_config(nullptr);
    MainWindow2 window(nullptr, 0, nullptr);
    window.show();
    ASSERT_TRUE(window.currentAmp()->valid);
    window.programSettings()->setRecordDirectory(dirs.work.string());
    AcquireThread* thread = window.currentAmp()->getAcquireThread();
    SignalLog log(thread);
    const auto stop = qScopeGuard([&] {
        thread->setStop(true);
        thread->wait();
    });
    const bool fpga = GetParam().devices == nullptr;
    Protocol* protocol = window.protocol();
    protocol->acquire_mode = 0;
    protocol->acquire_forever = false;
    protocol->acquire_duration = std::chrono::seconds(1);

    const StartProgress whole(thread, 0, AcquireThread::plannedSamples(*protocol));
    window.findChild<QAction*>("actionRecord")->trigger();
    ASSERT_TRUE(log.waitForCountWhileMoving("acquiring(false)", 1, whole));
    thread->wait();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    ASSERT_EQ(capture_files(dirs).size(), 1u);
    const fs::path recorded = capture_files(dirs)[0];
    EXPECT_EQ(fs::path(window.lastRecordFilename()), recorded);
    const QString asks_for_recorded = QString::fromStdString("Confirm deletion of: " + recorded.string() + ".");

    protocol->trigger_source = 1;  // rising edge
    if (fpga) set_board(window, "trigger", 0);
    const std::size_t lines_before = log.milestones().size();
    window.findChild<QAction*>("actionRecord")->trigger();
    EXPECT_TRUE(wait_until([&] { return window.statusBar()->currentMessage().contains("external trigger"); }))
        << window.statusBar()->currentMessage().toStdString();
    EXPECT_TRUE(window.statusBar()->currentMessage().contains("rising"));
    std::string waiting;
    std::vector<std::string> run_lines;
    auto read_run = [&] {
        const std::vector<std::string> all = log.milestones();
        run_lines.clear();
        for (std::size_t i = lines_before; i < all.size(); ++i) {
            if (all[i].rfind("file:", 0) == 0) waiting = all[i].substr(5);
            if (all[i].rfind("log:", 0) == 0) run_lines.push_back(all[i].substr(4));
        }
    };
    read_run();
    ASSERT_FALSE(waiting.empty());
    EXPECT_TRUE(fs::exists(waiting));
    // Written while the run waits, not at its stop.
    auto has_line = [&](const std::string& part) {
        return std::any_of(run_lines.begin(), run_lines.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    };
    EXPECT_TRUE(has_line("Protocol started: ")) << ::testing::PrintToString(run_lines);
    EXPECT_TRUE(has_line("Recording run to: " + waiting)) << ::testing::PrintToString(run_lines);
    EXPECT_EQ(fs::path(window.lastRecordFilename()), recorded);

    // Record again while the run waits, cancelled.
    prompts.shown.clear();
    prompts.answers = {1};
    window.findChild<QAction*>("actionRecordAgain")->trigger();
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].text, asks_for_recorded);
    EXPECT_TRUE(thread->isRunning());

    window.findChild<QAction*>("actionStop")->trigger();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    EXPECT_EQ(capture_files(dirs), std::vector<fs::path>{recorded});
    EXPECT_EQ(fs::path(window.lastRecordFilename()), recorded);
    read_run();
    EXPECT_TRUE(has_line("The run recorded nothing: " + waiting + " was removed."))
        << ::testing::PrintToString(run_lines);
    EXPECT_TRUE(window.statusBar()->currentMessage().isEmpty()) << window.statusBar()->currentMessage().toStdString();
    for (const auto* frame : window.findChildren<PelmoraPopFrame*>())
        EXPECT_FALSE(frame->windowTitle().contains(QString::fromStdString(fs::path(waiting).filename().string())))
            << frame->windowTitle().toStdString();
    for (const auto* sub : window.findChildren<QMdiSubWindow*>())
        EXPECT_FALSE(sub->windowTitle().contains(QString::fromStdString(fs::path(waiting).filename().string())))
            << sub->windowTitle().toStdString();

    // After the run: Record again asks for the recording, and Cancel keeps it.
    prompts.shown.clear();
    prompts.answers = {1};
    window.findChild<QAction*>("actionRecordAgain")->trigger();
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].text, asks_for_recorded);
    EXPECT_FALSE(thread->isRunning());
    EXPECT_TRUE(fs::exists(recorded));
}

INSTANTIATE_TEST_SUITE_P(Boards, MainWindowTriggerWait,
                         ::testing::Values(TriggerBoard{"DefaultBoard", nullptr},
                                           TriggerBoard{"Nixo", "nixo serial=NX000001 product=5\n"}),
                         [](const ::testing::TestParamInfo<TriggerBoard>& info) { return info.param.name; });
