// The simulated FPGA boards through the board library's C functions: which
// boards exist, opening and configuration, wires, the command journal and the
// sample stream with its FIFO.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "frontpanel_api.h"
#include "frontpanel_sim.h"
#include "frontpanel_sim_journal.h"
#include "temp_paths.h"

using pelmora::frontpanel::testing::journal;

namespace {

// A file of the temporary folder, removed when the process exits.
std::filesystem::path scratch(const std::string& name, const std::string& suffix = "") {
    return pelmora_test::tempPath(name + "_", suffix);
}

void useBoards(const std::string& text) {
    const auto path = scratch("fp_boards");
    std::ofstream(path) << text;
    ::setenv("PELMORA_SIM_CONFIG", path.c_str(), 1);
}

std::string bitFile(const std::string& firstLine) {
    const auto path = scratch("fp_design", ".bit");
    std::ofstream(path) << firstLine << "\n";
    return path.string();
}

// The default board, fresh, whatever an earlier test of the process configured or did.
void useDefaultBoard() {
    ::unsetenv("PELMORA_SIM_CONFIG");
    ASSERT_EQ(pelmoraSim_Reload(), 0) << pelmoraSim_LastError();
}

struct Device {
    Device() : h(okUsbFrontPanel_Construct()) {}
    ~Device() { okUsbFrontPanel_Destruct(h); }
    okFrontPanel_HANDLE h;
};

std::vector<uint16_t> readWords(okFrontPanel_HANDLE h, long words, long* result = nullptr) {
    std::vector<unsigned char> bytes(size_t(words) * 2);
    const long got = okUsbFrontPanel_ReadFromBlockPipeOut(h, 0xA0, 2, long(bytes.size()), bytes.data());
    if (result) *result = got;
    std::vector<uint16_t> out;
    for (long i = 0; i + 1 < got; i += 2) out.push_back(uint16_t(bytes[size_t(i)] | (bytes[size_t(i) + 1] << 8)));
    return out;
}

void command(okFrontPanel_HANDLE h, std::vector<unsigned char> word) {
    ASSERT_EQ(okUsbFrontPanel_WriteToBlockPipeIn(h, 0x90, 2, long(word.size()), word.data()), long(word.size()));
}

TEST(FpBoards, WithoutConfigurationOneKorvalPlusBoard) {
    useDefaultBoard();
    Device d;
    ASSERT_EQ(okUsbFrontPanel_GetDeviceCount(d.h), 1);
    char serial[FRONTPANEL_TEXT_SIZE], id[FRONTPANEL_TEXT_SIZE];
    okUsbFrontPanel_GetDeviceListSerial(d.h, 0, serial);
    EXPECT_STREQ(serial, "KP16000001");
    okUsbFrontPanel_GetDeviceListSerial(d.h, 1, serial);
    EXPECT_STREQ(serial, "");
    ASSERT_EQ(okUsbFrontPanel_OpenBySerial(d.h, "KP16000001"), 0);
    okUsbFrontPanel_GetDeviceID(d.h, id);
    EXPECT_EQ(std::string(id), std::string("\x03\x01"));
    Device other;
    EXPECT_NE(okUsbFrontPanel_OpenBySerial(other.h, "KP16000001"), 0);  // one owner at a time
}

TEST(FpBoards, ConfigurationFileListsBoardsOrNone) {
    useBoards("# rig\nfpga serial=ZU1 type=4 flags=130 rs=12e6\n\nnixo serial=NX1 product=7\nfpga serial=OB1 type=8 flags=1\n");
    ASSERT_EQ(pelmoraSim_Reload(), 0) << pelmoraSim_LastError();
    Device d;
    EXPECT_EQ(okUsbFrontPanel_GetDeviceCount(d.h), 2);
    useBoards("");
    ASSERT_EQ(pelmoraSim_Reload(), 0);
    EXPECT_EQ(okUsbFrontPanel_GetDeviceCount(d.h), 0);
}

TEST(FpBoards, MalformedConfigurationNamesItsLine) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"fpga serial=A type=4 flags=1\nfpga serial=B type=4 flags=300\n", ":2: flags"},
        {"fpga serial=A type=4\n", ":1: missing flags="},
        {"fpga serial=A type=4 flags=1 colour=red\n", ":1: unknown key 'colour'"},
        {"fpga serial=A type=4 flags=1\n\nfpga serial=A type=5 flags=1\n", ":3: serial A listed twice"},
        {"fpga type=4 flags=1\n", ":1: serial="},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        useBoards(text);
        EXPECT_EQ(pelmoraSim_Reload(), -1);
        EXPECT_NE(std::string(pelmoraSim_LastError()).find(message), std::string::npos) << pelmoraSim_LastError();
        Device d;
        EXPECT_EQ(okUsbFrontPanel_GetDeviceCount(d.h), 0);
    }
}

TEST(FpBoards, ConfigurationNeedsABitFileOfTheProject) {
    useDefaultBoard();
    Device d;
    ASSERT_EQ(okUsbFrontPanel_OpenBySerial(d.h, "KP16000001"), 0);
    EXPECT_NE(okUsbFrontPanel_ConfigureFPGA(d.h, "/nonexistent-folder/korvalplus.bit"), 0);
    EXPECT_NE(okUsbFrontPanel_ConfigureFPGA(d.h, bitFile("not a bit file").c_str()), 0);
    EXPECT_EQ(pelmoraSim_Get("KP16000001", "configured"), 0.0);
    // Unconfigured, the design neither echoes nor tells its version.
    okUsbFrontPanel_SetWireInValue(d.h, 0x1E, 0x7ECE, 0xFFFF);
    okUsbFrontPanel_UpdateWireIns(d.h);
    okUsbFrontPanel_UpdateWireOuts(d.h);
    EXPECT_EQ(okUsbFrontPanel_GetWireOutValue(d.h, 0x23), 0u);
    const std::string good = bitFile("PELMORA-SIM-BITFILE 1");
    ASSERT_EQ(okUsbFrontPanel_ConfigureFPGA(d.h, good.c_str()), 0);
    okUsbFrontPanel_UpdateWireOuts(d.h);
    EXPECT_EQ(okUsbFrontPanel_GetWireOutValue(d.h, 0x23), 0x7ECEu);
    EXPECT_EQ(okUsbFrontPanel_GetWireOutValue(d.h, 0x20), 0x0103u);
    pelmoraSim_Set("KP16000001", "fail_configure", 1);
    EXPECT_NE(okUsbFrontPanel_ConfigureFPGA(d.h, good.c_str()), 0);
}

TEST(FpBoards, WireInsStageUnderMasksUntilUpdated) {
    useDefaultBoard();
    Device d;
    ASSERT_EQ(okUsbFrontPanel_OpenBySerial(d.h, "KP16000001"), 0);
    okUsbFrontPanel_SetWireInValue(d.h, 0x05, 0xFFFF, 0x00F0);
    EXPECT_EQ(pelmoraSim_Get("KP16000001", "wire_in:5"), 0.0);
    okUsbFrontPanel_SetWireInValue(d.h, 0x05, 0x0001, 0x000F);
    okUsbFrontPanel_UpdateWireIns(d.h);
    EXPECT_EQ(pelmoraSim_Get("KP16000001", "wire_in:5"), double(0x00F1));
    EXPECT_EQ(okUsbFrontPanel_SetWireInValue(d.h, 0x40, 1, 1), -1);  // not a wire-in
    EXPECT_EQ(okUsbFrontPanel_ActivateTriggerIn(d.h, 0x10, 0), -1);  // not a trigger
    EXPECT_EQ(okUsbFrontPanel_GetWireOutValue(d.h, 0x05), 0u);        // not a wire-out
    EXPECT_EQ(okUsbFrontPanel_SetWireInValue(nullptr, 0x05, 1, 1), -1);
    EXPECT_EQ(journal("KP16000001"),
              (std::vector<std::string>{"wire-in 0x05 0xffff/0x00f0", "wire-in 0x05 0x0001/0x000f", "update wire-ins"}));
}

// The journal keeps its latest lines: a long stream's reads do not pile up.
TEST(FpBoards, JournalKeepsItsLatestLines) {
    ::unsetenv("PELMORA_SIM_CONFIG");
    ASSERT_EQ(pelmoraSim_Reload(), 0);
    Device d;
    ASSERT_EQ(okUsbFrontPanel_OpenBySerial(d.h, "KP16000001"), 0);
    pelmoraSim_ClearJournal("KP16000001");
    for (int i = 0; i < 20000; ++i) okUsbFrontPanel_SetWireInValue(d.h, 0x05, unsigned(i) & 0xFFFF, 0xFFFF);
    const auto lines = journal("KP16000001");
    ASSERT_EQ(lines.size(), 16384u);
    EXPECT_EQ(lines.front(), "wire-in 0x05 0x0e20/0xffff");  // 20000 - 16384 = 3616
    EXPECT_EQ(lines.back(), "wire-in 0x05 0x4e1f/0xffff");   // 19999
}

TEST(FpBoards, CommandWordsAreDecodedPerModel) {
    useBoards("fpga serial=ME1 type=6 flags=1\nfpga serial=KP1 type=3 flags=1\n");
    ASSERT_EQ(pelmoraSim_Reload(), 0);
    Device merido, plus;
    ASSERT_EQ(okUsbFrontPanel_OpenBySerial(merido.h, "ME1"), 0);
    ASSERT_EQ(okUsbFrontPanel_OpenBySerial(plus.h, "KP1"), 0);
    command(merido.h, {0x05, 0x02, 0x87, 0x21, 0x00, 0x05, 0x37, 0xC1, 0x80, 0x00, 0x01, 0xA0, 0x0C, 0x00, 0x0A, 0x80});
    command(plus.h, {0x01, 0x05, 0x41, 0x31, 0x7F, 0x00, 0x02, 0x10, 0x01, 0x00, 0x00, 0x28});
    EXPECT_EQ(journal("ME1"), (std::vector<std::string>{
                                  "cmd 05_02_87_21 reg board=0x02 ch=6 addr=7 value=0x05",
                                  "cmd 00_05_37_c1 program n=7 b0=0 segments=5 r=19",
                                  "cmd 80_00_01_a0 stim-stop mask=0x0080",
                                  "cmd 0c_00_0a_80 udac index=2 code=0x0c",
                              }));
    EXPECT_EQ(journal("KP1"), (std::vector<std::string>{
                                  "cmd 01_05_41_31 program n=1 b0=1 segments=5 r=20",
                                  "cmd 7f_00_02_10 aux b0=0x7f b1=0x00 b2=0x02",
                                  "cmd 01_00_00_28 stim-start mask=0x0001",
                              }));
    EXPECT_EQ(pelmoraSim_Get("ME1", "reg:7:6"), 5.0);
}

TEST(FpBoards, HeaderFramesInterleaveBoardsAndCarryStartMarks) {
    useBoards("fpga serial=ZU1 type=4 flags=130 signal=ramp\n");
    ASSERT_EQ(pelmoraSim_Reload(), 0);
    Device d;
    ASSERT_EQ(okUsbFrontPanel_OpenBySerial(d.h, "ZU1"), 0);
    pelmoraSim_Set("ZU1", "speed", 1e6);
    pelmoraSim_Set("ZU1", "fifo_bytes", 1e12);  // a busy machine's pause before the first read is no overflow
    okUsbFrontPanel_SetWireInValue(d.h, 0x1C, 1 << 13, 0xFFFF);  // two boards
    okUsbFrontPanel_UpdateWireIns(d.h);
    command(d.h, {0x80, 0x01, 0x00, 0x28});  // stimuli at device numbers 7 and 8 start
    command(d.h, {0x00, 0x00, 0x02, 0x28});  // acquisition start
    EXPECT_EQ(pelmoraSim_Get("ZU1", "streaming"), 1.0);
    const long frameWords = 3 + 32 * 128;
    const auto words = readWords(d.h, 2 * frameWords);
    ASSERT_EQ(words.size(), size_t(2 * frameWords));
    EXPECT_EQ(words[0], 0x0180);  // the start mark
    EXPECT_EQ(words[1], 0);       // no overflow
    // Slot k carries channel (k mod 2) * 16 + k / 2: slots 0, 1, 2 are channels 0, 16, 1.
    EXPECT_EQ(words[3], 0);
    EXPECT_EQ(words[4], 16000);
    EXPECT_EQ(words[5], 1000);
    EXPECT_EQ(words[3 + 32], 1);  // sample 1 of channel 0
    EXPECT_EQ(words[frameWords], 0);  // the mark is announced once
    EXPECT_EQ(words[frameWords + 3], 128);
    command(d.h, {0x00, 0x00, 0x03, 0x28});
    EXPECT_EQ(pelmoraSim_Get("ZU1", "streaming"), 0.0);
    long result = 0;
    readWords(d.h, 2, &result);
    EXPECT_EQ(result, -1);  // nothing streams after the stop
}

TEST(FpBoards, PlainStreamEndsAfterItsWordCount) {
    useBoards("fpga serial=KP16000001 type=3 flags=1 signal=ramp\n");
    ASSERT_EQ(pelmoraSim_Reload(), 0);
    Device d;
    ASSERT_EQ(okUsbFrontPanel_OpenBySerial(d.h, "KP16000001"), 0);
    pelmoraSim_Set("KP16000001", "speed", 1e6);
    okUsbFrontPanel_SetWireInValue(d.h, 0x05, 0xC000, 0xFFFF);  // finite
    okUsbFrontPanel_SetWireInValue(d.h, 0x07, 0x8000 | 50, 0xFFFF);
    okUsbFrontPanel_SetWireInValue(d.h, 0x08, 40, 0xFFFF);
    okUsbFrontPanel_SetWireInValue(d.h, 0x09, 0, 0xFFFF);
    okUsbFrontPanel_SetWireInValue(d.h, 0x0E, 4, 0xFFFF);
    okUsbFrontPanel_UpdateWireIns(d.h);
    okUsbFrontPanel_ActivateTriggerIn(d.h, 0x42, 1);
    const auto first = readWords(d.h, 32);
    ASSERT_EQ(first.size(), 32u);
    EXPECT_EQ((std::vector<uint16_t>(first.begin(), first.begin() + 5)),
              (std::vector<uint16_t>{0, 1000, 2000, 3000, 1}));
    const auto rest = readWords(d.h, 32);
    EXPECT_EQ(rest.size(), 8u);
}

TEST(FpBoards, UnreadStreamOverflowsItsFifo) {
    useDefaultBoard();
    Device d;
    ASSERT_EQ(okUsbFrontPanel_OpenBySerial(d.h, "KP16000001"), 0);
    pelmoraSim_Set("KP16000001", "speed", 1e5);
    pelmoraSim_Set("KP16000001", "fifo_bytes", 4096);
    okUsbFrontPanel_SetWireInValue(d.h, 0x0E, 16, 0xFFFF);
    okUsbFrontPanel_UpdateWireIns(d.h);
    okUsbFrontPanel_ActivateTriggerIn(d.h, 0x42, 1);
    unsigned overflow = 0;
    for (int i = 0; i < 1000000 && !overflow; ++i) {
        okUsbFrontPanel_UpdateWireOuts(d.h);
        overflow = okUsbFrontPanel_GetWireOutValue(d.h, 0x3D);
    }
    EXPECT_EQ(overflow, 1u);
    okUsbFrontPanel_ActivateTriggerIn(d.h, 0x42, 15);  // cleared for the next acquisition
    pelmoraSim_Set("KP16000001", "fifo_bytes", 1e12);
    okUsbFrontPanel_UpdateWireOuts(d.h);
    EXPECT_EQ(okUsbFrontPanel_GetWireOutValue(d.h, 0x3D), 0u);
}

// A paced board that nobody reads holds its clock once its FIFO is full
// instead of overflowing, and goes on from there, gap-free, when read; a
// hold keeps its clock at a row (a read past it waits) until the hold is
// raised.
TEST(FpBoards, PacedStreamWaitsForItsReaderAndHeldStreamForItsHold) {
    useDefaultBoard();
    Device d;
    ASSERT_EQ(okUsbFrontPanel_OpenBySerial(d.h, "KP16000001"), 0);
    pelmoraSim_Set("KP16000001", "speed", 1e5);
    pelmoraSim_Set("KP16000001", "fifo_bytes", 4096);  // 128 rows of 16 channels
    ASSERT_EQ(pelmoraSim_Set("KP16000001", "paced", 1), 0);
    okUsbFrontPanel_SetWireInValue(d.h, 0x0E, 16, 0xFFFF);
    okUsbFrontPanel_UpdateWireIns(d.h);
    okUsbFrontPanel_ActivateTriggerIn(d.h, 0x42, 1);
    unsigned level = 0;
    for (int i = 0; i < 1000000 && level < 2048; ++i) {
        okUsbFrontPanel_UpdateWireOuts(d.h);
        level = okUsbFrontPanel_GetWireOutValue(d.h, 0x21);
    }
    EXPECT_EQ(level, 2048u) << "a full FIFO";
    EXPECT_EQ(okUsbFrontPanel_GetWireOutValue(d.h, 0x3D), 0u) << "no overflow";
    EXPECT_EQ(pelmoraSim_Get("KP16000001", "stream_rows"), 128.0);

    // Held at row 300: the rows up to it come; a read past it waits for the hold.
    ASSERT_EQ(pelmoraSim_Set("KP16000001", "hold_row", 300), 0);
    EXPECT_EQ(readWords(d.h, 200 * 16).size(), 200u * 16);
    std::atomic<bool> done{false};
    std::vector<uint16_t> past;
    std::thread reader([&] {
        past = readWords(d.h, 200 * 16);
        done = true;
    });
    while (pelmoraSim_Get("KP16000001", "stream_rows") < 300) std::this_thread::yield();
    EXPECT_FALSE(done.load()) << "a read past the hold came back";
    EXPECT_EQ(pelmoraSim_Get("KP16000001", "stream_rows"), 300.0);
    EXPECT_EQ(pelmoraSim_Set("KP16000001", "hold_row", -1), 0);
    reader.join();
    EXPECT_EQ(past.size(), 200u * 16);
    okUsbFrontPanel_UpdateWireOuts(d.h);
    EXPECT_EQ(okUsbFrontPanel_GetWireOutValue(d.h, 0x3D), 0u);
    okUsbFrontPanel_ActivateTriggerIn(d.h, 0x42, 2);
}

// A new pace takes the board's clock on from the row it has reached: held at
// a row, it stays there whatever the pace; raised, it goes on from it.
TEST(FpBoards, ANewPaceKeepsTheClocksRow) {
    struct Case {
        double from, to;  // percent of real time
    };
    const Case cases[] = {{1e5, 52}, {1e5, 1}, {400, 25}, {25, 1e5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.from << " % to " << c.to << " %");
        useDefaultBoard();
        Device d;
        ASSERT_EQ(okUsbFrontPanel_OpenBySerial(d.h, "KP16000001"), 0);
        pelmoraSim_Set("KP16000001", "speed", c.from);
        ASSERT_EQ(pelmoraSim_Set("KP16000001", "paced", 1), 0);
        ASSERT_EQ(pelmoraSim_Set("KP16000001", "hold_row", 300), 0);
        okUsbFrontPanel_SetWireInValue(d.h, 0x0E, 16, 0xFFFF);
        okUsbFrontPanel_UpdateWireIns(d.h);
        okUsbFrontPanel_ActivateTriggerIn(d.h, 0x42, 1);
        EXPECT_EQ(readWords(d.h, 300 * 16).size(), 300u * 16);
        ASSERT_EQ(pelmoraSim_Get("KP16000001", "stream_rows"), 300.0);
        ASSERT_EQ(pelmoraSim_Set("KP16000001", "speed", c.to), 0);
        EXPECT_EQ(pelmoraSim_Get("KP16000001", "stream_rows"), 300.0);
        ASSERT_EQ(pelmoraSim_Set("KP16000001", "hold_row", 400), 0);
        EXPECT_EQ(readWords(d.h, 100 * 16).size(), 100u * 16);
        EXPECT_EQ(pelmoraSim_Get("KP16000001", "stream_rows"), 400.0);
        ASSERT_EQ(pelmoraSim_Set("KP16000001", "hold_row", -1), 0);
        okUsbFrontPanel_ActivateTriggerIn(d.h, 0x42, 2);
    }
}

// A board read back to back never overflows, also when the simulation of its
// cells runs behind its clock (here a Merido board at ten thousand times real
// time, far faster than any machine computes its cells): the stream then comes at
// the pace the cells are computed, and so does the clock the board reports:
// at least the rows read, and behind the wall's time by what computing took
// beyond the rows' own duration.
TEST(FpBoards, StreamReadOnDoesNotOverflowWhileItsCellsLag) {
    useBoards("fpga serial=ME1 type=6 flags=1\n");
    ASSERT_EQ(pelmoraSim_Reload(), 0);
    Device d;
    ASSERT_EQ(okUsbFrontPanel_OpenBySerial(d.h, "ME1"), 0);
    constexpr double pace = 1e4;  // times real time
    pelmoraSim_Set("ME1", "speed", pace * 100);
    // Half a second of the stream at that pace: more than a busy machine keeps
    // the reader from the board between two reads.
    pelmoraSim_Set("ME1", "fifo_bytes", 0.5 * pace / 50e-6 * 384 * 2);
    EXPECT_EQ(pelmoraSim_Get("ME1", "stream_rows"), 0.0);
    command(d.h, {0x00, 0x00, 0x02, 0xA0});  // acquisition start
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(pelmoraSim_Get("ME1", "streaming"), 1.0);
    std::vector<unsigned char> bytes(3 * 384 * 1024 * 2);
    long total = 0;
    for (int i = 0; i < 8; ++i) {
        const long got = okUsbFrontPanel_ReadFromBlockPipeOut(d.h, 0xA0, 1024, long(bytes.size()), bytes.data());
        ASSERT_EQ(got, long(bytes.size())) << "read " << i;
        total += got;
        okUsbFrontPanel_UpdateWireOuts(d.h);
        ASSERT_EQ(okUsbFrontPanel_GetWireOutValue(d.h, 0x3D), 0u) << "after " << total << " bytes";
    }
    // The rows of the wall's time between the start and the look at the
    // clock, at the board's pace: less than a clock that never waited shows.
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() * pace / 50e-6;
    const double clock = pelmoraSim_Get("ME1", "stream_rows");
    EXPECT_GE(clock, double(total / 2 / 384));
    EXPECT_LT(clock, wall);
    command(d.h, {0x00, 0x00, 0x03, 0xA0});
    EXPECT_EQ(pelmoraSim_Get("ME1", "stream_rows"), 0.0);
}

// A read failure armed for the first register write after a stimulus start:
// the reads before it, and after the failed one, go on.
TEST(FpBoards, ReadFailureArmedForAWriteAfterAStimulusStart) {
    useBoards("fpga serial=ME1 type=6 flags=1\n");
    ASSERT_EQ(pelmoraSim_Reload(), 0);
    Device d;
    ASSERT_EQ(okUsbFrontPanel_OpenBySerial(d.h, "ME1"), 0);
    pelmoraSim_Set("ME1", "speed", 1e6);
    command(d.h, {0x00, 0x00, 0x02, 0xA0});  // acquisition start
    ASSERT_EQ(pelmoraSim_Set("ME1", "fail_read_after_stim_write", 1), 0);
    long result = 0;
    command(d.h, {0x05, 0x02, 0x07, 0x21});  // a write before any stimulus start
    readWords(d.h, 64, &result);
    EXPECT_EQ(result, 128);
    command(d.h, {0x01, 0x00, 0x00, 0xA0});  // stimulus start
    readWords(d.h, 64, &result);
    EXPECT_EQ(result, 128);
    command(d.h, {0x05, 0x02, 0x07, 0x21});
    readWords(d.h, 64, &result);
    EXPECT_EQ(result, -1);
    command(d.h, {0x05, 0x02, 0x07, 0x21});  // once only
    readWords(d.h, 64, &result);
    EXPECT_EQ(result, 128);
    command(d.h, {0x00, 0x00, 0x03, 0xA0});
}

TEST(FpBoards, ShortReadsAndBadRequests) {
    useDefaultBoard();
    Device d;
    ASSERT_EQ(okUsbFrontPanel_OpenBySerial(d.h, "KP16000001"), 0);
    pelmoraSim_Set("KP16000001", "speed", 1e6);
    okUsbFrontPanel_SetWireInValue(d.h, 0x0E, 16, 0xFFFF);
    okUsbFrontPanel_UpdateWireIns(d.h);
    okUsbFrontPanel_ActivateTriggerIn(d.h, 0x42, 1);
    pelmoraSim_Set("KP16000001", "short_read", 1);
    long result = 0;
    EXPECT_EQ(readWords(d.h, 64, &result).size(), 32u);
    EXPECT_EQ(readWords(d.h, 64, &result).size(), 64u);
    std::vector<unsigned char> buf(1000);
    EXPECT_EQ(okUsbFrontPanel_ReadFromBlockPipeOut(d.h, 0xA0, 1024, 1000, buf.data()), -1);  // not whole blocks
    EXPECT_EQ(okUsbFrontPanel_ReadFromBlockPipeOut(d.h, 0xA0, 2, 1000, nullptr), -1);
    EXPECT_EQ(okUsbFrontPanel_ReadFromBlockPipeOut(d.h, 0xA1, 2, 1000, buf.data()), -1);
    EXPECT_EQ(okUsbFrontPanel_ReadFromBlockPipeOut(nullptr, 0xA0, 2, 1000, buf.data()), -1);
    EXPECT_EQ(okUsbFrontPanel_WriteToBlockPipeIn(d.h, 0x90, 2, -4, buf.data()), -1);
}

}  // namespace
