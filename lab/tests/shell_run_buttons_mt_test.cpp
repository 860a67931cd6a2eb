// Play and Record in the main window on the default simulated amplifier: a
// protocol that would take no samples is refused before anything starts, and
// the button that started a run is pressed while it runs and pops out however
// the run ends.
#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QCoreApplication>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "acq_test_support.h"
#include "capture_files.h"
#include "lab_test_support.h"
#include "panels/quick_controls_pane.h"
#include "pelmora_amp.h"
#include "protocols/protocol.h"
#include "shell/helpers.h"
#include "shell/mainwindow2.h"
#include "shell/program_settings.h"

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
    void* lib = loaded_sim_library();
    ASSERT_NE(lib, nullptr);
    auto set = reinterpret_cast<int (*)(const char*, const char*, double)>(dlsym(lib, "pelmoraSim_Set"));
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set(serial.c_str(), knob, value), 0);
    dlclose(lib);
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
