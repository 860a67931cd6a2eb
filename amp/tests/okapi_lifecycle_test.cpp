// The FPGA family through the library interface, on the simulated boards found
// beside the built library: enumeration, opening, closing, the state file and
// the enumeration trace.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "frontpanel_sim.h"
#include "frontpanel_sim_journal.h"
#include "pelmora_amp.h"
#include "temp_paths.h"

using pelmora::frontpanel::testing::journal;

namespace {

// The simulator's journal and its open and configured state are asked for under this serial; the
// first test also expects the library to list it, there written out as a wide string, so both
// literals change together.
const char* SERIAL = "KP16000001";

// A file of the temporary folder, removed when the process exits.
std::filesystem::path scratch(const std::string& name, const std::string& suffix) {
    return pelmora_test::tempPath(name + "_", suffix);
}

// Binary mode keeps each byte as written, which the state file tests rely on when they cut and
// patch by offset. A file that cannot be opened gives an empty string and no error, so callers
// check the size or search the text.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Uses EXPECT because ASSERT cannot return from a function with a result: after a failure the
// caller may receive -1 and fails at its next call. The caller owns the handle and must close it,
// plainly or into a state file.
int openDefault() {
    int count = -1;
    EXPECT_EQ(pelmora_enumerate(&count), 0);
    EXPECT_EQ(count, 1);
    int h = -1;
    EXPECT_EQ(pelmora_initialize(&h, 0), 0);
    return h;
}

TEST(OkApiLifecycle, DefaultBoardIsFoundOpenedAndClosed) {
    // Kept to show that opening a board leaves the process in the folder it was in.
    const auto cwd = std::filesystem::current_path();
    int count = -1;
    ASSERT_EQ(pelmora_enumerate(&count), 0);
    ASSERT_EQ(count, 1);
    pelmora_hw_props props{};
    ASSERT_EQ(pelmora_enumerate_get(0, &props), 0);
    EXPECT_EQ(props.hw_model, PELMORA_HW_MODEL_KORVAL_PLUS);
    EXPECT_EQ(props.nchans, 16);
    EXPECT_EQ(std::wstring(props.serial_number), L"KP16000001");
    EXPECT_TRUE(journal(SERIAL).empty());  // the probe wrote nothing

    int h = -1;
    ASSERT_EQ(pelmora_initialize(&h, 0), 0);
    EXPECT_EQ(std::filesystem::current_path(), cwd);
    EXPECT_EQ(pelmoraSim_Get(SERIAL, "open"), 1.0);
    EXPECT_EQ(pelmoraSim_Get(SERIAL, "configured"), 1.0);
    // Opening must have configured the board with the Korval Plus's own bit file and then sent it
    // more than ten commands.
    const auto lines = journal(SERIAL);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "configure korvalplus.bit"), lines.end());
    EXPECT_GT(journal(SERIAL, "cmd ").size(), 10u);

    // Opening already filled the journal with commands; emptied here, what is found after the gain
    // change can only come from that change.
    pelmoraSim_ClearJournal(SERIAL);
    ASSERT_EQ(pelmora_chan_set_gain(h, 3, 2), 0);
    EXPECT_FALSE(journal(SERIAL, "cmd ").empty());

    ASSERT_EQ(pelmora_finalize(h), 0);
    EXPECT_EQ(pelmoraSim_Get(SERIAL, "open"), 0.0);
    // The handle is spent after the first close, so a second one must report an error.
    EXPECT_NE(pelmora_finalize(h), 0);
}

TEST(OkApiLifecycle, StateFileRestoresSettingsOnTheSameBoard) {
    const auto file = scratch("ok_state", ".info");
    int h = openDefault();
    ASSERT_EQ(pelmora_chan_set_gain(h, 5, 3), 0);
    ASSERT_EQ(pelmora_chan_set(h, PELMORA_REG_JP, 2, 0.01), 0);
    double jp = 0;
    // The value read back, not the 0.01 written, is what the reopened board is compared with, so a
    // register that rounds its setting does not fail the test.
    ASSERT_EQ(pelmora_chan_get(h, PELMORA_REG_JP, 2, &jp), 0);
    // Writing the state file also closes the board, which the simulator confirms; the same board
    // can then be opened from the file.
    ASSERT_EQ(pelmora_finalize_to_file(h, file.c_str()), 0);
    EXPECT_EQ(pelmoraSim_Get(SERIAL, "open"), 0.0);

    int restored = -1;
    ASSERT_EQ(pelmora_initialize_from_file(&restored, file.c_str()), 0);
    int gain = -1;
    ASSERT_EQ(pelmora_chan_get_gain(restored, 5, &gain), 0);
    EXPECT_EQ(gain, 3);
    // Channel 4 was never set: its gain of 0 shows that the restored gain reached channel 5 and
    // not its neighbour.
    ASSERT_EQ(pelmora_chan_get_gain(restored, 4, &gain), 0);
    EXPECT_EQ(gain, 0);
    double again = 0;
    ASSERT_EQ(pelmora_chan_get(restored, PELMORA_REG_JP, 2, &again), 0);
    EXPECT_DOUBLE_EQ(again, jp);
    EXPECT_EQ(pelmora_finalize(restored), 0);
    std::filesystem::remove(file);
}

TEST(OkApiLifecycle, ShortOrForeignStateFilesOpenNothing) {
    const auto file = scratch("ok_state", ".info");
    ASSERT_EQ(pelmora_finalize_to_file(openDefault(), file.c_str()), 0);
    const std::string whole = readFile(file);
    // The cases below index byte 20 and subtract up to 40 from the size; in a shorter file the
    // unsigned subtraction would wrap round and the case would no longer truncate anything.
    ASSERT_GT(whole.size(), 40u);
    struct Case {
        std::string name;
        std::string bytes;
    };
    std::string foreignSection = whole;
    foreignSection[20] = 1;  // section format 1
    std::string badFlag = whole;
    // Counted from the end, since the length before it depends on the board: in a file of 100
    // bytes this is byte 93, with six bytes after it.
    badFlag[whole.size() - 7] = 7;  // the last flag, before the configuration and its mark
    const std::vector<Case> cases = {
        {"truncated in the serial", whole.substr(0, 24)},
        {"truncated in the registers", whole.substr(0, whole.size() - 40)},
        {"one byte short", whole.substr(0, whole.size() - 1)},
        {"foreign section format", foreignSection},
        {"flag out of range", badFlag},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The unnamed stream is destroyed at the end of the statement, so the bytes are on file
        // before the library opens it. Each case replaces the whole content of the one before.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
        int h = -1;
        EXPECT_EQ(pelmora_initialize_from_file(&h, file.c_str()), PELMORA_ERR_BAD_FILE_FORMAT);
        // A refused file must leave the caller's handle untouched and the board closed, so that
        // the next case starts from the same state.
        EXPECT_EQ(h, -1);
        EXPECT_EQ(pelmoraSim_Get(SERIAL, "open"), 0.0);
    }
    // A file that cannot be created is reported; the amplifier stays open.
    const int h = openDefault();
    EXPECT_EQ(pelmora_finalize_to_file(h, "/nonexistent-folder/state.info"), PELMORA_ERR_FILE_DOES_NOT_EXIST);
    EXPECT_EQ(pelmora_finalize(h), 0);
    std::filesystem::remove(file);
}

TEST(OkApiLifecycle, EnumerationTracesTheBoardCount) {
    const auto trace = scratch("ok_trace", ".txt");
    ASSERT_EQ(pelmora_debug(trace.c_str()), 0);
    int count = -1;
    ASSERT_EQ(pelmora_enumerate(&count), 0);
    pelmora_debug("");
    const std::string text = readFile(trace);
    // Three separate searches: other lines may stand between these, but the board count and the
    // call's result of 0 must each appear in exactly this form.
    EXPECT_NE(text.find("korvalcoreapi, "), std::string::npos);
    EXPECT_NE(text.find(", pelmora_enumerate, ok_device_count =, 1\n"), std::string::npos);
    EXPECT_NE(text.find(", pelmora_enumerate, 0,  \n"), std::string::npos);
    std::filesystem::remove(trace);
}

TEST(OkApiLifecycle, MissingOrRelativeBoardLibraryIsReportedNotSearched) {
    // The board library stays loaded once a process has loaded it: each case runs
    // in a fresh process (the test program started again for this test alone).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // One absolute path where nothing exists and one relative path: both must end in the same
    // warning.
    for (const char* where : {"/nonexistent-folder/libokFrontPanel.so", "amp/libokFrontPanel.so"}) {
        SCOPED_TRACE(where);
        // The child exits with 0 only if the trace opened, enumeration succeeded with no boards
        // and the warning was traced; what it prints helps explain a failure. The variable is set
        // in the child alone, so later tests keep their library. _Exit runs no exit handlers,
        // hence the trace file is removed by hand.
        EXPECT_EXIT(
            {
                ::setenv("PELMORA_FRONTPANEL_LIBRARY", where, 1);
                const auto trace = scratch("ok_trace", ".txt");
                int count = -1;
                const bool traced = pelmora_debug(trace.c_str()) == 0;
                const int enumerated = pelmora_enumerate(&count);
                pelmora_debug("");
                const std::string text = readFile(trace);
                std::filesystem::remove(trace);
                std::fprintf(stderr, "enumerate %d, count %d, trace:\n%s\n", enumerated, count, text.c_str());
                const bool reported = traced && enumerated == 0 && count == 0 &&
                                      text.find("Warning: could not load OpalKelly DLL.") != std::string::npos;
                std::_Exit(reported ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST(OkApiLifecycle, ConfiguredBoardsAndAnEmptyMachine) {
    const auto config = scratch("ok_boards", ".txt");
    // Mixes a comment line, a CRLF ending and plain line ends, all of which the simulator's reader
    // has to accept.
    std::ofstream(config) << "# two boards\nfpga serial=ZU00000130 type=4 flags=130\r\n"
                             "fpga serial=XX00000001 type=3 flags=141\n"
                             "fpga serial=OB00000001 type=8 flags=1\n";
    ::setenv("PELMORA_SIM_CONFIG", config.c_str(), 1);
    ASSERT_EQ(pelmoraSim_Reload(), 0);
    int count = -1;
    ASSERT_EQ(pelmora_enumerate(&count), 0);
    ASSERT_EQ(count, 2);  // the board of no known model is skipped
    pelmora_hw_props props{};
    // The skipped board leaves no hole in the numbering: the third board of the file is listed at
    // index 1.
    ASSERT_EQ(pelmora_enumerate_get(1, &props), 0);
    EXPECT_EQ(props.hw_model, PELMORA_HW_MODEL_OBRIVAN);

    // Opening with trunc alone empties the file, which stands for a machine without boards:
    // enumeration still succeeds, and only opening index 0 fails.
    std::ofstream(config, std::ios::trunc).flush();
    ASSERT_EQ(pelmoraSim_Reload(), 0);
    ASSERT_EQ(pelmora_enumerate(&count), 0);
    EXPECT_EQ(count, 0);
    int h = -1;
    EXPECT_EQ(pelmora_initialize(&h, 0), PELMORA_ERR_DEVICE_OPEN_FAILED);
    std::filesystem::remove(config);
    ::unsetenv("PELMORA_SIM_CONFIG");
    // The variable is cleared before the reload; the other tests count on finding exactly one
    // board.
    EXPECT_EQ(pelmoraSim_Reload(), 0);  // the default board again
}

// A utility output's stimulus goes to the register entry after the channels
// on every model that keeps one (the Gorlande's program selects four at each
// start).
TEST(OkApiLifecycle, UtilityOutputsTakeTheirStimulusOnEveryModel) {
    const auto config = scratch("ok_models", ".txt");
    {
        // The inner block closes the stream, so the file is complete when the simulator reloads
        // it.
        std::ofstream out(config);
        for (int type = 1; type <= 8; ++type) out << "fpga serial=UT0000000" << type << " type=" << type << " flags=1\n";
        // A second variant of type 5 beside the eight types, which makes the nine boards expected
        // below.
        out << "fpga serial=UT00000128 type=5 flags=128\n";
    }
    ::setenv("PELMORA_SIM_CONFIG", config.c_str(), 1);
    ASSERT_EQ(pelmoraSim_Reload(), 0);
    int count = -1;
    ASSERT_EQ(pelmora_enumerate(&count), 0);
    ASSERT_EQ(count, 9);
    for (int i = 0; i < count; ++i) {
        int h = -1;
        ASSERT_EQ(pelmora_initialize(&h, i), 0) << i;
        pelmora_hw_props props{};
        ASSERT_EQ(pelmora_get_hw_props(h, &props), 0);
        SCOPED_TRACE(std::to_string(props.hw_model) + " " + std::to_string(props.nchans) + " channels");
        // Tries at most four outputs, fewer where the board has fewer utility outputs or channels,
        // and none where it has no such output. Each takes a different stimulus from its own
        // index: with four stimuli, outputs 0 to 3 get 1, 2, 3 and 0.
        for (int u = 0; u < std::min({4, props.n_utility_dacs, props.nchans}); ++u)
            EXPECT_EQ(pelmora_utility_set_stimulus(h, u, (u + 1) % props.nstimuli), PELMORA_ERR_OK) << "output " << u;
        // Closed inside the loop, so one board at a time is open.
        EXPECT_EQ(pelmora_finalize(h), 0);
    }
    std::filesystem::remove(config);
    ::unsetenv("PELMORA_SIM_CONFIG");
    EXPECT_EQ(pelmoraSim_Reload(), 0);
}

}  // namespace
