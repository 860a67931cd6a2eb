// The automatic procedures run their library calls on worker threads while
// the GUI thread waits behind the progress dialog.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QSpinBox>
#include <QLabel>
#include <QTest>

#include <filesystem>
#include <fstream>

#include "lab_test_support.h"
#include "panel_test_support.h"
#include "panels/amplifier_settings.h"
#include "panels/auto_workers.h"
#include "panels/channel_settings.h"
#include "shell/library_errors.h"
#include "ui_amplifier_settings.h"
#include "ui_channel_settings.h"

namespace {

bool has_calibration_file(const std::filesystem::path& dir) {
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename().string().rfind("yac_", 0) == 0) return true;
    return false;
}

}  // namespace

TEST(ChannelSettings, AutomaticProceduresPauseAndRestore) {
    RecordingPrompts prompts;
    ChannelSettings panel(nullptr);
    ScriptedInterrupter interrupter;
    panel.setInterrupter(&interrupter);
    Ui::ChannelSettings* ui = panel.form();

    // Refused pause: a warning, no worker, the button untouched.
    interrupter.allow_interrupt = false;
    QTest::mouseClick(ui->PushButton_AutoArtifact, Qt::LeftButton);
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].title, "Warning");
    EXPECT_EQ(prompts.shown[0].text, "Unable to interrupt acquisition to perform automatic compensation.");
    EXPECT_EQ(interrupter.resumes, 0);
    EXPECT_EQ(ui->PushButton_AutoArtifact->text(), "Artifact");

    // The library fails at once (no amplifier): the procedure still ends
    // with its button restored and the acquisition resumed.
    interrupter.allow_interrupt = true;
    interrupter.allow_resume = false;
    struct Case {
        QPushButton* button;
        const char* text;
    };
    for (const Case& c : {Case{ui->PushButton_AutoOffset, "Offset (JP)"}, Case{ui->PushButton_AutoLeak, "Leak"},
                          Case{ui->PushButton_AutoCapacitance, "Capacitance"},
                          Case{ui->PushButton_AutoArtifact, "Artifact"}}) {
        prompts.shown.clear();
        const int resumes = interrupter.resumes;
        QTest::mouseClick(c.button, Qt::LeftButton);
        EXPECT_EQ(interrupter.resumes, resumes + 1);
        EXPECT_TRUE(interrupter.last_wait);
        EXPECT_EQ(c.button->text(), c.text);
        EXPECT_TRUE(c.button->isEnabled());
        ASSERT_EQ(prompts.shown.size(), 1u);
        EXPECT_EQ(prompts.shown[0].text, "Could not resume normal acquisition after automatic compensation.");
    }

    // Zero Artifact needs no pause.
    const int interrupts = interrupter.interrupts;
    QTest::mouseClick(ui->pushButton_ZeroArtifact, Qt::LeftButton);
    EXPECT_EQ(interrupter.interrupts, interrupts);
}

TEST(ChannelSettings, ArtifactProcedureSwitchesSubtractionOn) {
    RecordingPrompts prompts;
    OpenedAmp amp;
    ChannelSettings panel(nullptr);
    panel.setAmp(amp.handle);
    panel.form()->spinBox_AutoQuality->setValue(1);
    QTest::mouseClick(panel.form()->PushButton_AutoArtifact, Qt::LeftButton);
    double farads = 0.0;
    ASSERT_EQ(pelmora_auto_artifact_get_capacitance(amp.handle, 0, &farads), 0);
    EXPECT_NE(farads, 0.0);
    EXPECT_EQ(panel.form()->label_ArtifactValue->text(),
              QString::number(farads * 1e12, 'f', panel.form()->SpinBox_CFast->decimals()) + " pF");

    QTest::mouseClick(panel.form()->pushButton_ZeroArtifact, Qt::LeftButton);
    ASSERT_EQ(pelmora_auto_artifact_get_capacitance(amp.handle, 0, &farads), 0);
    EXPECT_EQ(farads, 0.0);
    EXPECT_EQ(panel.form()->label_ArtifactValue->text(),
              QString::number(0.0, 'f', panel.form()->SpinBox_CFast->decimals()) + " pF");
}

TEST(AmplifierSettings, CalibrationsPauseTheAcquisition) {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    OpenedAmp amp;
    AmplifierSettings panel(nullptr, amp.handle);
    ScriptedInterrupter interrupter;
    panel.setInterrupter(&interrupter);

    interrupter.allow_interrupt = false;
    QTest::mouseClick(panel.form()->pushButton_CalibrateCurrentConfig, Qt::LeftButton);
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].title, "Warning");
    EXPECT_EQ(prompts.shown[0].text, "Unable to interrupt acquisition to perform automatic compensation.");
    EXPECT_EQ(interrupter.resumes, 0);
    EXPECT_FALSE(has_calibration_file(dirs.work));

    interrupter.allow_interrupt = true;
    prompts.shown.clear();
    QTest::mouseClick(panel.form()->pushButton_CalibrateCurrentConfig, Qt::LeftButton);
    EXPECT_EQ(interrupter.resumes, 1);
    EXPECT_TRUE(prompts.shown.empty());
    EXPECT_TRUE(has_calibration_file(dirs.work));
}

// The full calibration (the first start's, and Calibrate All Configurations)
// is in use as soon as it ends, not only after the next start.
TEST(AutoWorkers, TheFullCalibrationIsInUseRightAfterIt) {
    IsolatedDirs dirs;
    OpenedAmp amp;
    AutoCalibrateThread worker(amp.handle, true);
    worker.start();
    ASSERT_TRUE(worker.join(QDeadlineTimer(120000)));
    EXPECT_TRUE(has_calibration_file(dirs.work));
    bool offsets = false, scales = false;
    EXPECT_EQ(pelmora_auto_calibrate_enable_get(amp.handle, &offsets), 0);
    EXPECT_EQ(pelmora_auto_scale_enable_get(amp.handle, &scales), 0);
    EXPECT_TRUE(offsets);
    EXPECT_TRUE(scales);
}

TEST(AutoWorkers, ACalibrationThatSucceedsSavesItsFile) {
    IsolatedDirs dirs;
    OpenedAmp amp;
    // Offset and scale calibration on stimulus 0, then the file beside the program.
    AutoCalibrateCurrentThread worker(amp.handle, false);
    worker.start();
    ASSERT_TRUE(worker.join(QDeadlineTimer(120000)));
    EXPECT_TRUE(has_calibration_file(dirs.work));

    // A worker on a closed handle ends at once and writes nothing.
    const std::filesystem::path other = dirs.work / "other";
    std::filesystem::create_directories(other);
    std::filesystem::current_path(other);
    AutoCalibrateThread closed(-1, true);
    closed.start();
    ASSERT_TRUE(closed.join(QDeadlineTimer(120000)));
    EXPECT_FALSE(has_calibration_file(other));
}

// A calibration that fails (an open pipette saturates the probes of the 5 GOhm
// gain) saves nothing, and its worker keeps the library's code.
TEST(AutoWorkers, ACalibrationThatFailsSavesNothing) {
    IsolatedDirs dirs;
    use_sim_devices(dirs.work / "board.txt", "fpga serial=KP000777 type=3 flags=1 cell=open\n");
    {
        OpenedAmp amp;
        ASSERT_EQ(pelmora_error_set_callback(amp.handle, queue_library_error), 0);
        AutoCalibrateThread all(amp.handle, true);
        all.start();
        ASSERT_TRUE(all.join(QDeadlineTimer(120000)));
        EXPECT_EQ(all.code(), PELMORA_ERR_INTERNAL);
        EXPECT_TRUE(all.message().contains("Could not calibrate the scales")) << all.message().toStdString();
        // The current configuration's offsets measure, its scales fail: the
        // offsets give way to what was in force before (none, switched off).
        AutoCalibrateCurrentThread current(amp.handle, true);
        current.start();
        ASSERT_TRUE(current.join(QDeadlineTimer(120000)));
        EXPECT_EQ(current.code(), PELMORA_ERR_INTERNAL);
        EXPECT_TRUE(current.message().contains("Could not calibrate the scales")) << current.message().toStdString();
        // The file of no calibration is refused: the measured offsets stay in
        // the tables, out of force, and the worker says so.
        EXPECT_TRUE(current.outcome().contains("stay in its tables, switched off")) << current.outcome().toStdString();
        bool offsets = true, scales = true;
        EXPECT_EQ(pelmora_auto_calibrate_enable_get(amp.handle, &offsets), 0);
        EXPECT_EQ(pelmora_auto_scale_enable_get(amp.handle, &scales), 0);
        EXPECT_FALSE(offsets);
        EXPECT_FALSE(scales);
        EXPECT_FALSE(has_calibration_file(dirs.work));
    }
    use_sim_config(nullptr);
}

// When the calibration as it was cannot be set aside (the temporary folder is
// a file), a failed calibration of the current configuration leaves the
// offsets it measured in force, and the box says so rather than that nothing
// changed.
TEST(AmplifierSettings, AFailedCalibrationSaysWhatStaysInForce) {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    use_sim_devices(dirs.work / "board.txt", "fpga serial=KP000777 type=3 flags=1 cell=open\n");
    struct TemporaryFolderGone {
        const QByteArray was = qgetenv("TMPDIR");
        explicit TemporaryFolderGone(const std::filesystem::path& gone) { qputenv("TMPDIR", gone.c_str()); }
        ~TemporaryFolderGone() {
            if (was.isNull())
                qunsetenv("TMPDIR");
            else
                qputenv("TMPDIR", was);
        }
    } aside(dirs.work / "a_file");
    std::ofstream(dirs.work / "a_file") << "no folder";
    {
        OpenedAmp amp;
        ASSERT_EQ(pelmora_error_set_callback(amp.handle, queue_library_error), 0);
        AmplifierSettings panel(nullptr, amp.handle);
        QTest::mouseClick(panel.form()->pushButton_CalibrateCurrentConfig, Qt::LeftButton);
        ASSERT_EQ(prompts.shown.size(), 1u);
        const QString& text = prompts.shown[0].text;
        EXPECT_TRUE(text.contains("The offsets it has just measured stay in force")) << text.toStdString();
        EXPECT_FALSE(text.contains("keeps the calibration it had")) << text.toStdString();
        bool offsets = false;
        EXPECT_EQ(pelmora_auto_calibrate_enable_get(amp.handle, &offsets), 0);
        EXPECT_TRUE(offsets);
    }
    use_sim_config(nullptr);
}

// The amplifier panel tells the user of a failed calibration with the
// library's message.
TEST(AmplifierSettings, AFailedCalibrationIsReported) {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    use_sim_devices(dirs.work / "board.txt", "fpga serial=KP000777 type=3 flags=1 cell=open\n");
    {
        OpenedAmp amp;
        // The library's messages go to the program's error queue, as the windows have them.
        ASSERT_EQ(pelmora_error_set_callback(amp.handle, queue_library_error), 0);
        AmplifierSettings panel(nullptr, amp.handle);
        QTest::mouseClick(panel.form()->pushButton_CalibrateAll, Qt::LeftButton);
        ASSERT_EQ(prompts.shown.size(), 1u);
        EXPECT_EQ(prompts.shown[0].title, "Amplifier Calibration");
        EXPECT_EQ(prompts.shown[0].icon, Prompts::Icon::Warning);
        for (const char* part : {"(error 13)", "Could not calibrate the scales of configuration 1 (", "at gain 4",
                                 "channel 1 shows no step response", "beyond the gain's range"})
            EXPECT_TRUE(prompts.shown[0].text.contains(part)) << part << " in " << prompts.shown[0].text.toStdString();
        // The library's message went into the box, not into the error queue too.
        EXPECT_EQ(library_error_count(), 0u);
        EXPECT_FALSE(has_calibration_file(dirs.work));
    }
    use_sim_config(nullptr);
}
