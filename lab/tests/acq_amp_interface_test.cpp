#include <gtest/gtest.h>

#include <QDate>
#include <QRegularExpression>

#include <cwchar>

#include "acq_test_support.h"
#include "lab_test_support.h"
#include "shell/program_settings.h"

TEST(AmpInterface, FallbackPropertiesForUnknownHandles) {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    ProgramSettings settings;
    for (int h : {-1, 5, 1023}) {
        AmpInterface amp(h, &settings, false);
        EXPECT_FALSE(amp.valid);
        EXPECT_EQ(amp.getHandle(), -1);
        EXPECT_EQ(amp.hw_props.nchans, 16);
        EXPECT_EQ(amp.hw_props.nstimuli, 16);
        EXPECT_DOUBLE_EQ(amp.hw_props.sample_period_min, 2.5e-5);
        EXPECT_STREQ(amp.hw_props.user_config_name, L"Config=NA");
        EXPECT_STREQ(amp.hw_props_ex_01.acquisition_units, L"A");
        EXPECT_EQ(amp.hw_props_ex_01.hpf_value_max, 4);
        EXPECT_EQ(amp.hw_props_ex_01.reserved_d, 16);
        EXPECT_EQ(amp.getAmpDescription(), "Amp=NA (Serial=NA)");
        EXPECT_TRUE(amp.channel_enabled.empty());
    }
}

TEST(AmpInterface, RebindingKeepsChannelBitsAndFallsBackOnFailure) {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    ProgramSettings settings;
    AmpInterface amp(open_first_amplifier(), &settings, true);
    ASSERT_TRUE(amp.valid);
    const int n = amp.hw_props.nchans;
    ASSERT_EQ(static_cast<int>(amp.channel_enabled.size()), n);
    EXPECT_TRUE(std::all_of(amp.channel_enabled.begin(), amp.channel_enabled.end(), [](bool b) { return b; }));
    EXPECT_EQ(amp.getAcquireThread()->capture_data.channel_count, n);
    EXPECT_NE(amp.getAmpDescription().find(" ("), std::string::npos);

    amp.channel_enabled[3] = false;
    int emitted = 0;
    QObject::connect(&amp, &AmpInterface::ampOrConfigChanged, [&] { ++emitted; });
    amp.ampOrConfigChangedOutside();
    EXPECT_EQ(emitted, 1);
    EXPECT_TRUE(amp.valid);
    EXPECT_FALSE(amp.channel_enabled[3]);
    EXPECT_TRUE(amp.channel_enabled[4]);

    const int h = amp.getHandle();
    amp.setHandle(-1);
    EXPECT_FALSE(amp.valid);
    EXPECT_EQ(amp.hw_props.nchans, 16);
    EXPECT_FALSE(amp.channel_enabled[3]);  // bits are kept
    amp.setHandle(h);
    EXPECT_TRUE(amp.valid);
}

// Capture names by mode: date and time, date or prefix with the next number.
TEST(CaptureNaming, NumbersFollowTheHighestExistingFile) {
    IsolatedDirs dirs;
    const std::string dir = dirs.work.string();
    const std::string today = QDate::currentDate().toString("yyyyMMdd").toStdString();
    auto touch = [&](const std::string& name) { write_text(dirs.work / name, ""); };

    const QRegularExpression stamp("^\\d{8}_\\d{6}_\\d{3}\\.qrf$");
    EXPECT_TRUE(stamp.match(QString::fromStdString(AcquireThread::nextCaptureName(dir, 0, "x"))).hasMatch());
    // A mode the program does not know names by date and time, never the folder itself.
    EXPECT_TRUE(stamp.match(QString::fromStdString(AcquireThread::nextCaptureName(dir, 5, "x"))).hasMatch());

    EXPECT_EQ(AcquireThread::nextCaptureName(dir, 1, ""), today + "_0000.qrf");
    touch(today + "_0007.qrf");
    touch(today + "_0012.qrf");
    touch(today + "_120000_123.qrf");  // a date-and-time name of the same day never counts
    touch(today + "_notes.txt");
    EXPECT_EQ(AcquireThread::nextCaptureName(dir, 1, ""), today + "_0013.qrf");

    EXPECT_EQ(AcquireThread::nextCaptureName(dir, 2, "cell"), "cell_0000.qrf");
    touch("cell_0041.abf");  // the extension is not examined
    touch("cellx_0090.qrf");  // another prefix
    EXPECT_EQ(AcquireThread::nextCaptureName(dir, 2, "cell"), "cell_0042.qrf");
    touch("cell_abcd.qrf");  // four characters that are not a number count as 0
    EXPECT_EQ(AcquireThread::nextCaptureName(dir, 2, "cell"), "cell_0042.qrf");

    // Past 9999 the numbering goes on instead of landing on one name forever.
    touch("deep_9999.qrf");
    EXPECT_EQ(AcquireThread::nextCaptureName(dir, 2, "deep"), "deep_10000.qrf");
    touch("deep_10000.qrf");
    EXPECT_EQ(AcquireThread::nextCaptureName(dir, 2, "deep"), "deep_10001.qrf");

    // Wildcard characters are plain text; separators cannot leave the folder.
    touch("a*_0005.qrf");
    touch("ab_0100.qrf");
    EXPECT_EQ(AcquireThread::nextCaptureName(dir, 2, "a*"), "a*_0006.qrf");
    EXPECT_EQ(AcquireThread::nextCaptureName(dir, 2, "../up"), ".._up_0000.qrf");
    // An unreadable folder gives number 0000.
    EXPECT_EQ(AcquireThread::nextCaptureName(dir + "/missing", 2, "z"), "z_0000.qrf");
}
