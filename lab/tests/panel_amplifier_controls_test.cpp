/*
 * Checks the tabbed amplifier window and its channel debug tab, driving the real widgets through
 * clicks and signals and reading the results back from the widgets. The window tests cover which
 * tabs get built and how binding an interface spreads its handle to the tabs and is announced by a
 * signal. The debug tab tests click the write buttons and judge them by the number of errors the
 * library traces to a file. Bindings use either an opened simulated board or a standby interface
 * whose handle is -1.
 */
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>

#include "lab_test_support.h"
#include "panel_test_support.h"
#include "panels/amplifier_controls.h"
#include "panels/channel_settings.h"
#include "panels/post_processing.h"
#include "shell/program_settings.h"
#include "ui_amplifier_controls.h"
#include "ui_channel_settings_debug.h"

namespace {

QStringList tab_titles(AmplifierControls& window) {
    QStringList titles;
    for (int i = 0; i < window.form()->tabWidget->count(); ++i) titles << window.form()->tabWidget->tabText(i);
    return titles;
}

// Failures the library reports while f runs (one trace line each).
template <typename F>
int failures(const std::filesystem::path& file, F f) {
    EXPECT_EQ(pelmora_debug(file.c_str()), 0);
    f();
    pelmora_debug("");
    const std::string text = read_text(file);
    int n = 0;
    // The search resumes one character past the last hit, so two ERROR: lines give 2 and a file
    // without any gives 0.
    for (std::size_t at = text.find("ERROR:"); at != std::string::npos; at = text.find("ERROR:", at + 1)) ++n;
    return n;
}

}  // namespace

TEST(AmplifierControls, TabsDependOnTheMarkerFile) {
    IsolatedDirs dirs;
    {
        AmplifierControls window(nullptr, nullptr);
        EXPECT_EQ(window.windowTitle(), "Amplifier Controls");
        EXPECT_EQ(tab_titles(window), (QStringList{"Chans", "DSP"}));
        EXPECT_FALSE(window.channel_settings_debug->isVisibleTo(&window));
    }
    // The marker matters when a window is constructed: the first one, built without it, has two
    // tabs, so a second must be built after the file exists to get Debug.
    write_text(dirs.work / "debugPelmoraLab", "");
    AmplifierControls window(nullptr, nullptr);
    EXPECT_EQ(tab_titles(window), (QStringList{"Chans", "DSP", "Debug"}));
    EXPECT_TRUE(window.channel_settings_debug->form()->groupBox_Debug->isVisibleTo(window.channel_settings_debug));

    // The window cannot be closed by the user.
    window.show();
    EXPECT_FALSE(window.close());
    EXPECT_TRUE(window.isVisible());
}

TEST(AmplifierControls, BindingReachesEveryTabAndAnnouncesTheAmplifier) {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    OpenedAmp opened;
    ProgramSettings settings;
    // Locals are destroyed in reverse order, so the window goes before the interfaces it was bound
    // to, and those go before the settings and the opened handle.
    AmpInterface amp(opened.handle, &settings, false);
    AmpInterface standby(-1, &settings, false);
    AmplifierControls window(nullptr, &settings);
    std::vector<AmpInterface*> announced;
    QObject::connect(&window, &AmplifierControls::ampHandle, [&](AmpInterface* a) { announced.push_back(a); });

    window.setAmp(&amp);
    EXPECT_EQ(window.channel_settings->getHandle(), opened.handle);
    EXPECT_EQ(window.post_processing->getHandle(), opened.handle);
    EXPECT_EQ(announced, (std::vector<AmpInterface*>{&amp}));

    // The acquisition thread's hint reaches the channel tab, also after a rebinding.
    int hints = 0;
    QObject::connect(amp.getAcquireThread(), &AcquireThread::acquiringSignal, [&](bool) { ++hints; });
    // Binding the same interface again is announced again, which is why three announcements are
    // expected further down: amp, amp, standby.
    window.setAmp(&amp);
    // Emitting the thread's signal by hand gives the hint without starting an acquisition.
    emit amp.getAcquireThread()->acquiringSignal(true);
    EXPECT_FALSE(window.channel_settings->findChild<QWidget*>("comboBox_Stimulus")->isEnabled());
    emit amp.getAcquireThread()->acquiringSignal(false);
    EXPECT_TRUE(window.channel_settings->findChild<QWidget*>("comboBox_Stimulus")->isEnabled());
    EXPECT_EQ(hints, 2);

    window.setAmp(&standby);
    EXPECT_EQ(window.channel_settings->getHandle(), -1);
    EXPECT_EQ(announced.size(), 3u);
    EXPECT_EQ(announced.back(), &standby);
    window.setAmp(nullptr);
    // Binding null adds no announcement, so the count stays at 3 and standby remains the last one.
    EXPECT_EQ(announced.size(), 3u);
}

TEST(ChannelSettingsDebug, WritesGoToTheSelectedChannels) {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    ProgramSettings settings;
    AmpInterface standby(-1, &settings, false);  // every write fails once and is counted
    ChannelSettingsDebug tab(nullptr);
    tab.setAmp(&standby);
    Ui::ChannelSettingsDebug* ui = tab.form();
    ui->lineEdit_HW_Addr->setText("1F");
    // Not a number in hex or in decimal, yet the hardware write below still reaches the library
    // and fails once.
    ui->lineEdit_HW_Data->setText("zz");

    EXPECT_EQ(failures(dirs.work / "t1.txt", [&] { QTest::mouseClick(ui->pushButton_HW_Write, Qt::LeftButton); }), 1);
    EXPECT_EQ(failures(dirs.work / "t2.txt", [&] { QTest::mouseClick(ui->pushButton_I2C_Write, Qt::LeftButton); }), 0);
    EXPECT_EQ(failures(dirs.work / "t3.txt", [&] { QTest::mouseClick(ui->pushButton_Amp_Write, Qt::LeftButton); }), 1);
    EXPECT_EQ(failures(dirs.work / "t4.txt", [&] { QTest::mouseClick(ui->pushButton_Nixo_AD_ADDR_1, Qt::LeftButton); }), 1);
    // Nothing is selected here, so the single failures above do not depend on a selected channel.
    EXPECT_TRUE(tab.selectedChannels().empty());
}

TEST(ChannelSettingsDebug, SelectedChannelsOfTheBoundAmplifier) {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    OpenedAmp opened;
    ProgramSettings settings;
    AmpInterface amp(opened.handle, &settings, false);
    ChannelSettingsDebug tab(nullptr);
    tab.setAmp(&amp);
    auto* list = tab.form()->widget_ChannelSelector->listWidget();
    // Fatal on mismatch, because item() returns null for a missing row and the next lines
    // dereference it.
    ASSERT_EQ(list->count(), 16);
    list->item(2)->setSelected(true);
    list->item(4)->setSelected(true);
    EXPECT_EQ(tab.selectedChannels(), (std::vector<int>{2, 4}));
    // Writes to real channels of the simulated board report nothing.
    tab.form()->lineEdit_HW_Addr->setText("1F");
    tab.form()->lineEdit_HW_Data->setText("3");
    EXPECT_EQ(failures(dirs.work / "hw.txt", [&] { QTest::mouseClick(tab.form()->pushButton_HW_Write, Qt::LeftButton); }), 0);
}
