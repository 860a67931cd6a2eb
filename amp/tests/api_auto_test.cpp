// Calibration files, calibration switches and the checks of the automatic
// procedures through the exported functions.
#include <thread>

#include "api_fixture.h"
#include "qdu_util.h"

namespace DariduzUVO::apitest {
namespace {

using Auto = ApiTest;

TEST_F(Auto, ACalibrationFileRoundTripsUnderTheSerialNumber) {
    const int h = open(0);
    // Saving does not create the folder; a missing one makes the call fail.
    fs::create_directory("cal");
    // The indexes differ between dimensions, so a table written and read back in different orders
    // would not return this value to its place.
    amp(h).calibration_offsets[1][2][0][0][3] = -99;
    amp(h).calibration_scales[0][1][2] = 3.1e-13;  // near the 500 MOhm gain's nominal scale
    // With a null name the file is called yac_ followed by the serial number, here SN0.
    ASSERT_EQ(pelmora_calibrate_save(h, "cal", nullptr), PELMORA_ERR_OK);
    ASSERT_TRUE(fs::exists("cal/yac_SN0"));
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator("cal"), {}).size(), 1u);  // no temporary left

    // Wiped in memory, so the values checked after the load can only come from the file.
    amp(h).calibration_offsets[1][2][0][0][3] = 0;
    amp(h).calibration_scales[0][1][2] = 0.0;
    ASSERT_EQ(pelmora_calibrate_load(h, "cal", ""), PELMORA_ERR_OK);
    EXPECT_EQ(amp(h).calibration_offsets[1][2][0][0][3], -99);
    // Compared exactly, so the file must keep the double's full precision.
    EXPECT_EQ(amp(h).calibration_scales[0][1][2], 3.1e-13);
    // The load itself switches on the use of offsets and scales; the test calls neither enable
    // function.
    bool on = false;
    ASSERT_EQ(pelmora_auto_calibrate_enable_get(h, &on), PELMORA_ERR_OK);
    EXPECT_TRUE(on);
    ASSERT_EQ(pelmora_auto_scale_enable_get(h, &on), PELMORA_ERR_OK);
    EXPECT_TRUE(on);

    // A named file: folder, "/" and the name, nothing added.
    ASSERT_EQ(pelmora_calibrate_save(h, ".", "mine.cal"), PELMORA_ERR_OK);
    EXPECT_TRUE(fs::exists("mine.cal"));
    // A missing file on loading gives the bad format code, unlike a save into a missing folder,
    // which says the file does not exist.
    EXPECT_EQ(pelmora_calibrate_load(h, ".", "absent.cal"), PELMORA_ERR_BAD_FILE_FORMAT);
}

TEST_F(Auto, TheSerialNumberCannotSteerTheCalibrationPath) {
    const int h = open(0);
    // Dots, slashes and the space are dropped from the serial number before it becomes part of the
    // name, so "../x/SN 7" ends up as xSN7 inside the folder asked for.
    copy_wstring(L"../x/SN 7", amp(h).hw_props.serial_number, PELMORA_TEXT_SIZE);
    fs::create_directory("cal");
    ASSERT_EQ(pelmora_calibrate_save(h, "cal", nullptr), PELMORA_ERR_OK);
    EXPECT_TRUE(fs::exists("cal/yac_xSN7"));
    EXPECT_FALSE(fs::exists("x"));
}

TEST_F(Auto, AFailedSaveIsReportedAndKeepsTheOldFile) {
    const int h = open(0);
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next call.
    std::ofstream("old.cal") << "previous tables";
    // A bad handle is found before any file is touched.
    EXPECT_EQ(pelmora_calibrate_save(7, ".", "old.cal"), PELMORA_ERR_BAD_HANDLE);
    EXPECT_EQ(readFile("old.cal"), "previous tables");
    EXPECT_EQ(pelmora_calibrate_save(h, "no_such_folder", "x.cal"), PELMORA_ERR_FILE_DOES_NOT_EXIST);
    // The final name is a folder: the rename fails, the temporary goes.
    fs::create_directory("taken");
    EXPECT_EQ(pelmora_calibrate_save(h, ".", "taken"), PELMORA_ERR_FILE_DOES_NOT_EXIST);
    // Two, from the missing folder and the failed rename: the call with the bad handle has no
    // amplifier whose callback could report it.
    EXPECT_EQ(reports.size(), 2u);
    for (const auto& entry : fs::directory_iterator(".")) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }
    // A null folder gets a different code from a folder that does not exist.
    EXPECT_EQ(pelmora_calibrate_save(h, nullptr, "x.cal"), PELMORA_ERR_STD_EXCEPTION);
}

TEST_F(Auto, ARefusedCalibrationLeavesTheStoredOffsetsOn) {
    const int h = open(0);
    ASSERT_EQ(pelmora_auto_calibrate_enable(h, true), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_acquire_start(h, 1, false, true, false, false), PELMORA_ERR_OK);  // a protocol
    EXPECT_EQ(pelmora_auto_calibrate(h, true, 0), PELMORA_ERR_DEVICE_CONTENTION);
    bool on = false;
    ASSERT_EQ(pelmora_auto_calibrate_enable_get(h, &on), PELMORA_ERR_OK);
    // The switch was turned on above, so a calibration that switched it off before checking for
    // contention would leave it off here.
    EXPECT_TRUE(on);
    // Stopped first, so that the next refusal comes from the held stimulus and not from the
    // running acquisition.
    ASSERT_EQ(pelmora_acquire_stop(h), PELMORA_ERR_OK);

    // A held stimulus refuses it as well.
    amp(h).getStimulus(1).claim_ownership(2, false, "startStimulus(1)");
    EXPECT_EQ(pelmora_auto_calibrate(h, true, 1), PELMORA_ERR_DEVICE_CONTENTION);
    ASSERT_EQ(pelmora_auto_calibrate_enable_get(h, &on), PELMORA_ERR_OK);
    EXPECT_TRUE(on);
}

TEST_F(Auto, IndexesAndChannelsAreCheckedBeforeTheTables) {
    const int h = open(0);
    struct Case {
        const char* name;
        std::function<int()> call;
        int code;
    };
    // A refused get must leave this as it is; it is checked after all the cases have run.
    int offset = 5;
    // The indexes sit just outside the valid range, 2 for two stimuli and 4 for four channels, or
    // are negative. ALL is refused where a call handles the value of a single channel.
    const std::vector<Case> cases = {
        {"scale stimulus", [&] { return pelmora_auto_scale(h, true, 2); }, PELMORA_ERR_INVALID_STIMULUS},
        {"calibrate stimulus", [&] { return pelmora_auto_calibrate(h, false, -1); }, PELMORA_ERR_INVALID_STIMULUS},
        {"offset stimulus", [&] { return pelmora_auto_offset(h, 0.0, 2); }, PELMORA_ERR_INVALID_STIMULUS},
        {"comp stimulus",
         [&] { return pelmora_auto_comp(h, 0, 0.01, 0.01, 0.01, 1, 0, 1, 0, 0, 0, 0, 0, 0.1, 1, 2); },
         PELMORA_ERR_INVALID_STIMULUS},
        {"calibrate_set channel", [&] { return pelmora_auto_calibrate_set(h, 4, 10); }, PELMORA_ERR_INVALID_CHANNEL},
        {"calibrate_set all", [&] { return pelmora_auto_calibrate_set(h, ALL, 10); }, PELMORA_ERR_INVALID_CHANNEL},
        {"calibrate_get channel", [&] { return pelmora_auto_calibrate_get(h, -1, &offset); },
         PELMORA_ERR_INVALID_CHANNEL},
        {"mode get all", [&] {
             PELMORA_OFFSET_ADJUST_MODE m = PELMORA_OFFSET_ADJUST_MODE_1;
             return pelmora_auto_comp_offset_adjust_mode_get(h, ALL, &m);
         }, PELMORA_ERR_INVALID_CHANNEL},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.code) << c.name;
    EXPECT_EQ(offset, 5);
    // Each refusal is reported exactly once.
    EXPECT_EQ(reports.size(), cases.size());

    ASSERT_EQ(pelmora_auto_calibrate_set(h, 3, 17), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_auto_calibrate_get(h, 3, &offset), PELMORA_ERR_OK);
    EXPECT_EQ(offset, 17);
    // Setting the mode accepts ALL, although reading it does not, and writes the mode to all four
    // channels.
    ASSERT_EQ(pelmora_auto_comp_offset_adjust_mode_set(h, ALL, PELMORA_OFFSET_ADJUST_MODE_2), PELMORA_ERR_OK);
    EXPECT_EQ(amp(h).offset_adjust_modes, std::vector<int>(4, 2));
}

TEST_F(Auto, DecayStartMarksEveryCallAndBoostFilterIsNotImplemented) {
    const int h = open(0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(pelmora_auto_artifact_decay_start(h, 0.5), PELMORA_ERR_OK);
    // Ends the capture, so it comes before the checks, whose failure output would otherwise be
    // swallowed.
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("korvalcoreapi, "), std::string::npos);
    EXPECT_NE(err.find(", pelmora_auto_artifact_decay_start, throwing from here"), std::string::npos);
    EXPECT_EQ(amp(h).artifact_decay_start, 0.5);
    // The line on stderr is a trace mark, not a failure: the call returns success, stores the
    // value and reports nothing.
    EXPECT_TRUE(reports.empty());

    EXPECT_EQ(pelmora_auto_frequency_boost_filter(h, 3, 0), PELMORA_ERR_NOT_IMPLEMENTED);
    // The same code for a bad handle, so the answer does not depend on finding an amplifier. The
    // report list below holds one entry, from the call with the valid handle.
    EXPECT_EQ(pelmora_auto_frequency_boost_filter(-9, 3, 0), PELMORA_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(reports, (std::vector<Report>{{h, 1, L"Function hasn't been implemented yet."}}));
}

// A failure's cause is reported with the call that failed, or not at all: a
// later failure, on this thread or another, reports its own code's text.
TEST_F(Auto, AFailureCauseGoesWithItsCall) {
    const int h = open(0);
    const std::wstring bad_channel = pelmora_error_message(PELMORA_ERR_INVALID_CHANNEL);
    // Exactly ten characters, the size that the load's report must name further down.
    std::ofstream("short.cal") << "ten bytes!";

    // Refused without a callback: its cause goes when the load returns.
    ASSERT_EQ(pelmora_error_set_callback(h, nullptr), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_calibrate_load(h, ".", "short.cal"), PELMORA_ERR_BAD_FILE_FORMAT);
    ASSERT_EQ(pelmora_error_set_callback(h, recordReport), PELMORA_ERR_OK);
    // This failure has no cause of its own, so a cause left over from the refused load would show
    // in its report in place of the standard text.
    EXPECT_EQ(pelmora_chan_set_gain(h, 9999, 0), PELMORA_ERR_INVALID_CHANNEL);
    EXPECT_EQ(reports, (std::vector<Report>{{h, PELMORA_ERR_INVALID_CHANNEL, bad_channel}}));

    // With a callback, the load's own report carries it.
    reports.clear();
    ASSERT_EQ(pelmora_calibrate_load(h, ".", "short.cal"), PELMORA_ERR_BAD_FILE_FORMAT);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].message.find(L"holds 10 bytes"), std::wstring::npos);

    // A cause left on one thread (a procedure still running there) is not
    // another thread's to report.
    reports.clear();
    Hardware::noteFailureCause(L"the worker's cause");
    std::thread other([&] { EXPECT_EQ(pelmora_chan_set_gain(h, 9999, 0), PELMORA_ERR_INVALID_CHANNEL); });
    // Joined before the reports are read, since the failing call on the other thread appends to
    // them.
    other.join();
    EXPECT_EQ(reports, (std::vector<Report>{{h, PELMORA_ERR_INVALID_CHANNEL, bad_channel}}));
    // Still there on the thread that noted it: the failure on the other thread neither reported
    // nor removed it.
    EXPECT_EQ(Hardware::takeFailureCause(), L"the worker's cause");
}

}  // namespace
}  // namespace DariduzUVO::apitest
