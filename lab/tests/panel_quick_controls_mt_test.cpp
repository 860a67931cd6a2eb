// The quick controls beside a running acquisition.
#include <gtest/gtest.h>

#include <QComboBox>

#include "acq_test_support.h"
#include "lab_test_support.h"
#include "panel_test_support.h"
#include "panels/quick_controls_pane.h"
#include "protocols/protocol.h"
#include "shell/program_settings.h"
#include "ui_quick_controls_pane.h"

// While the amplifier's acquisition runs, choosing another configuration is
// refused: the amplifier, its interface's copies, the list and the protocol
// keep the configuration in use, and the acquisition goes on. Once stopped
// the same choice switches.
TEST(QuickControlsPane, ConfigurationStaysWhileTheAcquisitionRuns) {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    // A Korval Plus whose variant has clamp configurations besides the first.
    use_sim_devices(dirs.work / "clamp.txt", "fpga serial=KP14000001 type=3 flags=140\n");
    ProgramSettings settings;
    Protocol protocol;
    OpenedAmp opened;
    AmpInterface amp(opened.handle, &settings, false);
    QuickControlsPane pane(nullptr, &settings, &protocol);
    pane.setAmpHandle(&amp);
    QComboBox* list = pane.form()->comboBox_Configuration;
    ASSERT_GE(list->count(), 2);
    const std::string mode = protocol.amplifier_mode;
    const std::wstring name(amp.hw_props.user_config_name);

    AcquireThread* thread = amp.getAcquireThread();
    SignalLog log(thread);
    thread->continuous = true;
    thread->start();
    ASSERT_TRUE(log.waitForCount("frameReady", 1));
    list->setCurrentIndex(1);
    int current = -1;
    ASSERT_EQ(pelmora_user_config_get_current(opened.handle, &current), 0);
    EXPECT_EQ(current, 0);
    EXPECT_EQ(list->currentIndex(), 0);
    EXPECT_EQ(std::wstring(amp.hw_props.user_config_name), name);
    EXPECT_EQ(protocol.amplifier_mode, mode);
    const int frames = log.count("frameReady");
    EXPECT_TRUE(log.waitForCount("frameReady", frames + 1));
    thread->setStop(true);
    ASSERT_TRUE(thread->wait(20000));

    list->setCurrentIndex(1);
    ASSERT_EQ(pelmora_user_config_get_current(opened.handle, &current), 0);
    EXPECT_EQ(current, 1);
    EXPECT_EQ(protocol.amplifier_mode, list->itemText(1).toStdString());
}
