// The acquisition strips driving the acquisition thread of a simulated amplifier.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include "acq_test_support.h"
#include "acquisition/panels/acquisition.h"
#include "capture_files.h"
#include "lab_test_support.h"
#include "shell/program_settings.h"
#include "ui_acquisition.h"

namespace {

// Each test builds an Env, then a panel over its settings, works the panel's widgets as a user
// would and checks what reaches the settings, the amplifier's channel bits and the fields of its
// acquire thread. Tests that acquire call open() first and hand the amplifier over with setAmp().
// Prompts land in env.prompts, which also supplies the answers, so these must be queued before the
// click that raises the prompt. The panel is declared after the Env and so is destroyed before the
// amplifier it points to.
struct Env {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    ProgramSettings settings;
    std::unique_ptr<AmpInterface> amp;
    // The window starts at 7.0 so that a panel writing its own 2.0 can be told from one that
    // leaves the settings alone.
    Env() {
        settings.setDisplayWindow(7.0);
        settings.setRecordDirectory(dirs.work.string());
    }
    void open() { amp = std::make_unique<AmpInterface>(open_first_amplifier(), &settings, true); }
    // The body runs before any member is destroyed, so the thread has ended before the amplifier
    // and settings go. It also covers a failed ASSERT, which returns from the test while a run may
    // still be going. Without open() there is no amplifier and nothing to stop.
    ~Env() {
        if (amp) {
            // The stop must come before wait(), which has no timeout and would hang on a run that
            // repeats.
            amp->getAcquireThread()->setStop(true);
            amp->getAcquireThread()->wait();
        }
    }
};

// The indices returned count from 0, while the typed channel list counts from 1: "1-3,5" comes
// back as 0, 1, 2, 4.
std::vector<int> enabled(const AmpInterface& amp) {
    std::vector<int> out;
    for (std::size_t c = 0; c < amp.channel_enabled.size(); ++c)
        if (amp.channel_enabled[c]) out.push_back(static_cast<int>(c));
    return out;
}

}  // namespace

TEST(AcquisitionPanel, ConstructionStoresTwoSecondsAndSelectsRepeat) {
    Env env;
    std::unique_ptr<Acquisition> panel = std::make_unique<Acquisition>(nullptr, &env.settings);
    EXPECT_EQ(env.settings.getDisplayWindow(), 2.0);
    EXPECT_EQ(panel->captureModeBox()->currentIndex(), 1);
    EXPECT_EQ(panel->windowBox()->value(), 2);

    // A second Env is needed because the first panel has already stored 2.0 in the first one's
    // settings.
    Env env_v;
    int emitted = 0;
    AcquisitionV upright(nullptr, &env_v.settings);
    // Only emissions carrying 5 are counted, so a signal with another size cannot satisfy the
    // check.
    QObject::connect(&upright, &AcquisitionPanel::windowSizeChanged, [&](int s) { emitted += s == 5; });
    upright.changeWindowSize(5);
    EXPECT_GE(emitted, 1);
    EXPECT_EQ(upright.windowBox()->value(), 5);
    EXPECT_EQ(env_v.settings.getDisplayWindow(), 7.0);  // the upright strip leaves the settings alone
}

TEST(AcquisitionPanel, RepeatDelaySnapsToTheLadder) {
    Env env;
    env.open();
    Acquisition panel(nullptr, &env.settings);
    panel.setAmp(env.amp.get());
    // The shortest sample period is held in seconds and shown in microseconds: 2.5e-5 would read
    // 25.
    EXPECT_EQ(panel.samplePeriodBaseLabel()->text(),
              "(" + QString::number(env.amp->hw_props.sample_period_min * 1e6, 'g', 6) + " \u00b5s x");
    // The order of the cases matters, because a value between rungs moves on in the direction of
    // the change. From 20, typing 16 goes down to 10; from there 1001 goes up to 2000, and 999
    // then goes down to 900. Likewise 1234 reached from 900 gives 2000, but 1700 reached from 2000
    // gives 1000. Values already on a rung, such as 7 or 60000, stay.
    const struct {
        int typed, shown;
    } cases[] = {{11, 20}, {16, 10}, {1001, 2000}, {999, 900}, {1234, 2000}, {1700, 1000}, {151, 100},
                 {7, 7},   {10, 10}, {0, 0},       {60000, 60000}};
    for (const auto& c : cases) {
        panel.repeatDelayBox()->setValue(c.typed);
        EXPECT_EQ(panel.repeatDelayBox()->value(), c.shown) << c.typed;
        EXPECT_EQ(panel.repeatDelayBox()->text(), QString::number(c.shown) + " ms") << c.typed;
        EXPECT_EQ(env.amp->getAcquireThread()->run_interval_ms, panel.repeatDelayBox()->value()) << c.typed;
    }
}

TEST(AcquisitionPanel, ChannelsToSaveAndTheirWarnings) {
    Env env;
    env.open();
    Acquisition panel(nullptr, &env.settings);
    panel.setAmp(env.amp.get());
    panel.captureModeBox()->setCurrentIndex(0);  // one short run per start
    // Index 1 takes the channels from the typed list, 2 from the selection in the settings and 3
    // from the selection in the view.
    panel.channelsToSaveBox()->setCurrentIndex(1);
    // This attribute tells whether the field itself was disabled; isEnabled() would also be false
    // because of a disabled parent.
    EXPECT_FALSE(panel.channelListEdit()->testAttribute(Qt::WA_ForceDisabled));
    const QString poorly = "The channel list is empty or poorly formatted.\nPlease use the format \"1-3,5,7-9,etc...\"";
    // With 16 channels, 0 and 17 lie just outside the range on either side. Order and repeats do
    // not matter, so "3,1,1" gives bits 0 and 2, but a range running backwards counts as badly
    // formatted.
    const struct {
        const char* text;
        std::vector<int> channels;  // empty: refused with warning
        QString warning;
    } cases[] = {
        {"1-3,5", {0, 1, 2, 4}, ""},
        {"3,1,1", {0, 2}, ""},
        {"0", {}, "The channels listed for acquire are out of range."},
        {"17", {}, "The channels listed for acquire are out of range."},
        {"", {}, poorly},
        {"x", {}, poorly},
        {"5-3", {}, poorly},
    };
    for (const auto& c : cases) {
        env.prompts.shown.clear();
        // Starting with every bit set shows both outcomes: an accepted list must clear the
        // channels it leaves out, and a refused one must leave all 16.
        env.amp->channel_enabled.assign(16, true);
        panel.channelListEdit()->setText(c.text);
        panel.acquireButton()->setChecked(true);
        if (c.warning.isEmpty()) {
            EXPECT_TRUE(env.prompts.shown.empty()) << c.text;
            EXPECT_EQ(enabled(*env.amp), c.channels) << c.text;
            EXPECT_EQ(panel.acquireButton()->text(), "Stop");
            EXPECT_FALSE(panel.form()->frame_Options->isEnabled());
            // The button has to be up again before the next case, since setChecked(true) on a
            // checked button emits no signal and would start nothing.
            panel.acquireButton()->setChecked(false);
        } else {
            ASSERT_EQ(env.prompts.shown.size(), 1u) << c.text;
            EXPECT_EQ(env.prompts.shown[0].text, c.warning);
            EXPECT_FALSE(panel.acquireButton()->isChecked());
            EXPECT_EQ(enabled(*env.amp).size(), 16u);  // a failed check changes no bit
        }
        EXPECT_EQ(panel.acquireButton()->text(), "Acquire");
        EXPECT_TRUE(panel.form()->frame_Options->isEnabled());
    }

    // Selected in "Chans" with nothing selected clears every bit; entries
    // beyond the amplifier are skipped.
    panel.channelsToSaveBox()->setCurrentIndex(2);
    std::vector<int> none;
    panel.settingsSelectedChannelsChanged(none);
    // Unlike the typed list, a selection without channels is not refused.
    panel.acquireButton()->setChecked(true);
    EXPECT_TRUE(enabled(*env.amp).empty());
    panel.acquireButton()->setChecked(false);
    // These entries count from 0, so 3 means bit 3, whereas a typed "3" means bit 2.
    std::vector<int> view{3, 400, -1};
    panel.viewSelectedChannelsChanged(view);
    panel.channelsToSaveBox()->setCurrentIndex(3);
    panel.acquireButton()->setChecked(true);
    EXPECT_EQ(enabled(*env.amp), (std::vector<int>{3}));
    panel.acquireButton()->setChecked(false);
}

TEST(AcquisitionPanel, RecordingChecksAndTriggerChoice) {
    Env env;
    env.open();
    Acquisition panel(nullptr, &env.settings);
    panel.setAmp(env.amp.get());
    AcquireThread* t = env.amp->getAcquireThread();

    // Save to file: the name field shows the pattern and the folder is made.
    env.settings.setRecordDirectory((env.dirs.work / "new" / "captures").string());
    // The directory was changed after the panel was built, so a folder remembered from
    // construction would fail here.
    panel.captureBox()->setChecked(true);
    EXPECT_TRUE(std::filesystem::is_directory(env.dirs.work / "new" / "captures"));
    EXPECT_TRUE(panel.captureNameEdit()->text().endsWith("/yyyyMMdd_hhmmss_zz"));
    EXPECT_TRUE(panel.form()->frame_ChannelsToSave->isEnabled());

    panel.captureNameEdit()->setText("");
    env.prompts.shown.clear();
    panel.acquireButton()->setChecked(true);
    ASSERT_EQ(env.prompts.shown.size(), 1u) << env.prompts.shown.back().text.toStdString();
    EXPECT_EQ(env.prompts.shown[0].text, "You must specify a filename to save to.");
    EXPECT_FALSE(t->isRunning());

    const std::string existing = (env.dirs.work / "old.qrf").string();
    write_text(existing, "x");
    panel.captureNameEdit()->setText(QString::fromStdString(existing));
    env.prompts.shown.clear();
    env.prompts.answers = {1};  // Cancel
    panel.acquireButton()->setChecked(true);
    ASSERT_EQ(env.prompts.shown.size(), 1u);
    EXPECT_EQ(env.prompts.shown[0].title, "Overwrite?");
    EXPECT_EQ(env.prompts.shown[0].text,
              "The file \"" + QString::fromStdString(existing) + "\" already exists.  Do you wish to overwrite it?");
    EXPECT_FALSE(panel.acquireButton()->isChecked());
    EXPECT_FALSE(t->isRunning());

    // Active Low: waits for a falling edge; the stop ends the wait.
    panel.captureBox()->setChecked(false);
    panel.form()->comboBox_Trigger->setCurrentIndex(2);
    panel.acquireButton()->setChecked(true);
    EXPECT_TRUE(t->start_on_trigger);
    EXPECT_FALSE(t->trigger_active_high);
    EXPECT_FALSE(t->record);
    // Unchecking has to wait for the thread to end, because the next line checks it without
    // waiting.
    panel.acquireButton()->setChecked(false);
    EXPECT_FALSE(t->isRunning());
    panel.form()->comboBox_Trigger->setCurrentIndex(0);
    panel.acquireButton()->setChecked(true);
    // The previous run left this flag true, so the new start must have rewritten it.
    EXPECT_FALSE(t->start_on_trigger);
    panel.acquireButton()->setChecked(false);
}

TEST(AcquisitionPanel, SingleRunPopsTheButtonOut) {
    Env env;
    env.open();
    Acquisition panel(nullptr, &env.settings);
    panel.setAmp(env.amp.get());
    // The signal comes from the worker thread and is queued to the panel, so the button pops up
    // only once this thread processes events.
    QObject::connect(env.amp->getAcquireThread(), &QThread::finished, &panel, &AcquisitionPanel::acquireComplete);
    panel.captureModeBox()->setCurrentIndex(0);
    EXPECT_FALSE(env.amp->getAcquireThread()->run_forever);
    EXPECT_FALSE(env.amp->getAcquireThread()->continuous);
    // One run of the board's stimulus as it was opened: 0.3 s at 20 kHz.
    const StartProgress progress(env.amp->getAcquireThread(), 0, 6000);
    panel.acquireButton()->setChecked(true);
    ASSERT_TRUE(wait_until([&] { return !panel.acquireButton()->isChecked(); }, progress));
    EXPECT_EQ(panel.acquireButton()->text(), "Acquire");
    EXPECT_FALSE(env.amp->getAcquireThread()->isRunning());
    panel.captureModeBox()->setCurrentIndex(2);
    // Choosing the mode sets the thread's flag at once, without a start.
    EXPECT_TRUE(env.amp->getAcquireThread()->continuous);
}

TEST(AcquisitionPanel, UprightStripKeepsOptionsAndTrigger) {
    Env env;
    env.open();
    AcquisitionV panel(nullptr, &env.settings);
    panel.setAmp(env.amp.get());
    AcquireThread* t = env.amp->getAcquireThread();
    // Both flags get known values here, to be compared after the start, which must not change
    // them.
    t->start_on_trigger = false;
    t->trigger_active_high = false;
    auto* filename_frame = panel.findChild<QFrame*>("frame_Filename");
    EXPECT_FALSE(filename_frame->isEnabled());
    EXPECT_TRUE(panel.findChild<QFrame*>("frame_ChannelsToSave")->isEnabled());
    panel.captureBox()->setChecked(true);
    EXPECT_TRUE(filename_frame->isEnabled());
    EXPECT_EQ(panel.captureNameEdit()->text(), "test.qrf");

    // An upper-case extension is accepted as it is, while the name without one further down gains
    // ".qrf".
    env.prompts.file_answer = QString::fromStdString((env.dirs.work / "chosen.QRF").string());
    panel.findChild<QToolButton*>("ToolButton_Capture")->click();
    EXPECT_EQ(panel.captureNameEdit()->text(), env.prompts.file_answer);
    env.prompts.file_answer = QString::fromStdString((env.dirs.work / "chosen").string());
    panel.openCaptureFileSelector();
    EXPECT_TRUE(panel.captureNameEdit()->text().endsWith("chosen.qrf"));
    env.prompts.file_answer = "";
    panel.openCaptureFileSelector();
    EXPECT_TRUE(panel.captureNameEdit()->text().endsWith("chosen.qrf"));

    panel.captureBox()->setChecked(false);
    panel.acquireButton()->setChecked(true);
    EXPECT_EQ(panel.acquireButton()->text(), "Stop");
    EXPECT_TRUE(panel.repeatDelayBox()->isEnabled());
    EXPECT_FALSE(t->start_on_trigger);
    EXPECT_FALSE(t->trigger_active_high);
    // While acquiring, a new delay reaches the thread at once.
    panel.repeatDelayBox()->setValue(300);
    EXPECT_EQ(t->run_interval_ms, 300);
    panel.acquireButton()->setChecked(false);
    EXPECT_EQ(panel.acquireButton()->text(), "Acquire");
    EXPECT_FALSE(t->isRunning());
}

TEST(AcquisitionPanel, NoAmplifierBoundStartsNothing) {
    Env env;
    Acquisition panel(nullptr, &env.settings);
    // The panel takes the check back itself, within this call.
    panel.acquireButton()->setChecked(true);
    EXPECT_FALSE(panel.acquireButton()->isChecked());
    EXPECT_EQ(panel.acquireButton()->text(), "Acquire");
}
