// What each FPGA model's board receives when a continuous acquisition starts
// and stops: the set-up wire-ins, the start and stop command, the resets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "ok_fixture.h"
#include "src/acquisition/acquisition_channel.h"
#include "src/hardware_opal_kelly/hardware_opal_kelly.h"

using namespace ok_test;
using DariduzUVO::HardwareOpalKelly;
using DariduzUVO::Vcmd;

namespace {

// Runs whole acquisitions on simulated boards and compares the journal they leave with the
// expected sequence. SequencesTest takes one row of the cases table per model, fills in the counts
// that depend on the driver, starts and stops a continuous acquisition and compares the lines
// between two marker triggers. FiniteTest instead programs stimuli of known length on one board
// and checks how the reads are divided into blocks. In both, the journal is cleared after the
// board is prepared and read only after stopAcquire, so that neither preparation nor unfinished
// work shows up in it.
std::string hex4(unsigned v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", v & 0xFFFF);
    return text;
}

// One expected run: the opening marker trigger, then setup, start and stop joined in that order.
// The stop list has to end with "trigger 0x5f bit 15", because the captured lines are cut there.
struct Case {
    const char* name;
    int type;
    int flags;
    int userConfig;
    // Expected set-up lines after "trigger 0x42 bit 15"; %W0 and %W1 stand
    // for the two halves of the word count, %N for the channel count.
    std::vector<std::string> setup;
    std::string start;
    std::vector<std::string> stop;
};

// The mask 0xf3ff leaves bits 0x0c00 of wire-in 0x05 untouched, so bit 0x0400, which the "zuk
// turbo" row sets during set-up, is not cleared by the stop.
const std::vector<std::string> HEADER_STOP_TAIL = {"wire-in 0x05 0x0000/0xf3ff", "update wire-ins",
                                                   "trigger 0x42 bit 15", "trigger 0x5f bit 15"};

// Takes the first list by value and appends to that copy, so the shared tail can be reused by
// several rows.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Built on the first call, from inside a test body, when HEADER_STOP_TAIL has already been
// constructed. A row's position is its test parameter.
const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"korval", 2, 1, 0,
         {"wire-in 0x01 0x0000/0x0002", "wire-in 0x05 0x8000/0xffff", "wire-in 0x07 0x8032/0xffff",
          "wire-in 0x08 %W0/0xffff", "wire-in 0x09 %W1/0xffff", "wire-in 0x0c 0x0200/0xffff",
          "wire-in 0x0a 0x0000/0xffff", "wire-in 0x0d 0x0000/0xffff", "wire-in 0x0e %N/0xffff",
          "wire-in 0x0f 0x0000/0xffff", "update wire-ins"},
         "trigger 0x42 bit 1",
         {"trigger 0x42 bit 2", "trigger 0x40 bit 2", "trigger 0x42 bit 15", "trigger 0x5f bit 15"}},
        {"korvalplus", 3, 1, 0,
         {"wire-in 0x01 0x0000/0x0002", "wire-in 0x05 0x8000/0xffff", "wire-in 0x07 0x8032/0xffff",
          "wire-in 0x08 %W0/0xffff", "wire-in 0x09 %W1/0xffff", "wire-in 0x0c 0x0200/0xffff",
          "wire-in 0x0e %N/0xffff", "update wire-ins"},
         "trigger 0x42 bit 1",
         {"trigger 0x42 bit 2", "trigger 0x40 bit 2", "trigger 0x42 bit 15", "trigger 0x5f bit 15"}},
        {"salvine", 1, 2, 0,
         {"wire-in 0x01 0x0000/0x0002", "wire-in 0x05 0x0000/0xffff", "wire-in 0x10 0x0003/0xffff",
          "wire-in 0x11 0x0000/0xffff", "wire-in 0x0c 0x0200/0xffff", "wire-in 0x13 0x0001/0xffff",
          "wire-in 0x1d 0x0001/0xffff", "wire-in 0x08 %W0/0xffff", "wire-in 0x09 %W1/0xffff", "update wire-ins"},
         "trigger 0x42 bit 1",
         concat({"trigger 0x42 bit 2", "trigger 0x40 bit 2"}, HEADER_STOP_TAIL)},
        {"zuk", 4, 130, 0,
         {"wire-in 0x01 0x0000/0x0002", "wire-in 0x1d 0x0000/0xffff", "wire-in 0x05 0x0000/0xf3ff",
          "wire-in 0x0c 0x0200/0xffff", "wire-in 0x13 0x0002/0xffff", "update wire-ins",
          "wire-in 0x05 0x0000/0x0400", "update wire-ins"},
         "cmd 00_00_02_28 acq-start", concat({"cmd 00_00_03_28 acq-stop"}, HEADER_STOP_TAIL)},
        {"zuk turbo", 4, 130, 1,
         {"wire-in 0x01 0x0000/0x0002", "wire-in 0x1d 0x0000/0xffff", "wire-in 0x05 0x0000/0xf3ff",
          "wire-in 0x0c 0x0200/0xffff", "wire-in 0x13 0x0002/0xffff", "update wire-ins",
          "wire-in 0x05 0x0400/0x0400", "update wire-ins"},
         "cmd 00_00_02_28 acq-start", concat({"cmd 00_00_03_28 acq-stop"}, HEADER_STOP_TAIL)},
        {"gorlande", 5, 129, 0,
         {"wire-in 0x01 0x0000/0x0002", "wire-in 0x1d 0x0000/0xffff", "wire-in 0x05 0x0000/0xf3ff",
          "wire-in 0x0c 0x0200/0xffff", "wire-in 0x13 0x0002/0xffff", "update wire-ins", "update wire-ins"},
         "cmd 00_00_02_28 acq-start", concat({"cmd 00_00_03_28 acq-stop"}, HEADER_STOP_TAIL)},
        {"merido", 6, 129, 0,
         {"wire-in 0x01 0x0000/0x0002", "wire-in 0x1d 0x0000/0xffff", "wire-in 0x05 0x0000/0xf3ff",
          "wire-in 0x0c 0x0200/0xffff", "wire-in 0x13 0x0002/0xffff", "update wire-ins", "update wire-ins"},
         "cmd 00_00_02_a0 acq-start", concat({"cmd 00_00_03_a0 acq-stop"}, HEADER_STOP_TAIL)},
        {"obrivan", 8, 1, 0,
         {"wire-in 0x01 0x0000/0x0002", "wire-in 0x1d 0x0000/0xffff", "wire-in 0x05 0x0000/0xf3ff",
          "wire-in 0x0c 0x0200/0xffff", "wire-in 0x13 0x0002/0xffff", "update wire-ins",
          "cmd 22_00_04_20 reg ch=0 addr=4 value=0x22", "cmd 81_00_05_20 reg ch=0 addr=5 value=0x81",
          "update wire-ins"},
         "cmd 00_00_02_a0 acq-start", concat({"cmd 00_00_03_a0 acq-stop"}, HEADER_STOP_TAIL)},
    };
    return table;
}

// The parameter is an index into cases(), so generated test names show a number; the row's name
// appears in the failure message.
class SequencesTest : public BoardTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(SequencesTest, StartAndStopAsTheModelWants) {
    const Case& c = cases()[GetParam()];
    const std::string serial = "SEQ" + std::to_string(c.type) + "_" + std::to_string(c.flags);
    useBoards(board(serial, c.type, c.flags));
    // The speed is a percentage of real time, so 1000 runs the board's clock ten times as fast.
    pelmoraSim_Set(serial.c_str(), "speed", 1000);
    HardwareOpalKelly hw(serial, 1, false);
    ASSERT_EQ(hw.init_error, 0);
    if (c.userConfig) {
        ASSERT_EQ(hw.setUserConfig(c.userConfig), 0);
    }
    // Drops the lines from opening the board and from setUserConfig, so what the turbo row expects
    // must be sent by the start itself.
    pelmoraSim_ClearJournal(serial.c_str());

    // The second argument selects the continuous run; FiniteTest passes false there.
    hw.startAcquire(1, true, false, false, false, false);
    hw.stopAcquire();

    // The total is samples per channel times channels, asked from the driver because the table
    // cannot know it for each model.
    const uint64_t words = hw.getMaxStimulusSampleCount(hw.hw_props.sample_period_min) *
                           static_cast<uint64_t>(hw.getChannelCount());
    auto fill = [&](std::string line) {
        // The word count is split into its low 16 bits and the next 15, so 0x12345 would give
        // 0x2345 and 0x0001. Lines without a placeholder pass through unchanged.
        for (auto [key, value] : {std::pair{"%W0", hex4(unsigned(words))}, {"%W1", hex4(unsigned(words >> 16) & 0x7FFF)},
                                  {"%N", hex4(unsigned(hw.getChannelCount()))}}) {
            if (auto at = line.find(key); at != std::string::npos) line.replace(at, std::string(key).size(), "0x" + value);
        }
        return line;
    };
    std::vector<std::string> expected = {"trigger 0x42 bit 15"};
    for (const auto& line : c.setup) expected.push_back(fill(line));
    expected.push_back(c.start);
    expected.insert(expected.end(), c.stop.begin(), c.stop.end());

    auto lines = journal(serial);
    // The opening trigger is sent again during the stop, so the slice must begin at its first
    // occurrence. The end is searched from there, and last + 1 keeps the closing trigger in the
    // comparison.
    const auto first = std::find(lines.begin(), lines.end(), "trigger 0x42 bit 15");
    ASSERT_NE(first, lines.end());
    const auto last = std::find(first, lines.end(), "trigger 0x5f bit 15");
    ASSERT_NE(last, lines.end());
    std::vector<std::string> got(first, last + 1);
    // Sample reads and the stimulus stops after the acquisition are not part of its sequence.
    got.erase(std::remove_if(got.begin(), got.end(),
                             [](const std::string& l) {
                                 // rfind with position 0 matches only at the start of the line,
                                 // while the stop words are looked for anywhere in it.
                                 return l.find("stim-stop") != std::string::npos || l.rfind("read 0xa0", 0) == 0;
                             }),
              got.end());
    EXPECT_EQ(got, expected) << c.name;
}

// The upper bound is exclusive and must equal the number of rows in cases(); a row added without
// raising it is never run.
INSTANTIATE_TEST_SUITE_P(Models, SequencesTest, ::testing::Range<size_t>(0, 8));

}  // namespace

namespace {

// Finite acquisitions read whole blocks while more than 512 words remain and
// the rest with the tail block length.
class FiniteTest : public BoardTest {};

TEST_F(FiniteTest, WordCountsAndTheTailSwitch) {
    struct Case {
        unsigned samples;  // per channel; two channels
        std::vector<std::string> reads;
    };
    // Wire-in 0x0c holds the block length in 16-bit words, and the journal shows bytes. 256
    // samples on two channels are 512 words, which is not more than 512, so the tail length of one
    // word (2 bytes) is set before the only read. 350 samples are 700 words: one full read of 512
    // words (1024 bytes), then the switch, then 188 words (376 bytes).
    const std::vector<Case> cases = {
        {0, {}},
        {256, {"wire-in 0x0c 0x0001/0xffff", "update wire-ins", "read 0xa0 1024 bytes block 2"}},
        {350,
         {"read 0xa0 1024 bytes block 1024", "wire-in 0x0c 0x0001/0xffff", "update wire-ins",
          "read 0xa0 376 bytes block 2"}},
    };
    useBoards(board("SA00000001", 1, 2));
    pelmoraSim_Set("SA00000001", "speed", 1000);
    HardwareOpalKelly hw("SA00000001", 1, false);
    ASSERT_EQ(hw.init_error, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.samples) + " samples");
        // The driver is shared by all cases, so every channel is reset; a longer program left from
        // an earlier case would raise the maximum sample count. With zero samples the programs
        // stay without segments.
        for (auto& v : hw.vcmds) {
            v = Vcmd(&hw);
            if (c.samples) v.addSegment(DariduzUVO::SEGMENT_SET, 0.0, c.samples * hw.hw_props.sample_period_min, 0, 0);
        }
        // The duration was a floating-point product, so this makes sure it converts back to the
        // intended count before the reads are judged.
        ASSERT_EQ(hw.getMaxStimulusSampleCount(hw.hw_props.sample_period_min), c.samples);
        pelmoraSim_ClearJournal("SA00000001");
        hw.startAcquire(1, false, false, false, false, false);
        std::unique_lock<std::mutex> lock(hw.acquireThreadObject.mutex);
        // The predicate is tested before sleeping, so an acquisition that has already ended, as
        // the empty one may have, does not block here.
        hw.acquireThreadObject.condition.wait(lock, [&] { return !hw.isAcquiring(); });
        lock.unlock();
        hw.stopAcquire();
        auto lines = journal("SA00000001");
        const auto start = std::find(lines.begin(), lines.end(), "trigger 0x42 bit 1");
        const auto stop = std::find(lines.begin(), lines.end(), "trigger 0x42 bit 2");
        ASSERT_NE(start, lines.end());
        ASSERT_NE(stop, lines.end());
        // Both triggers are excluded, and nothing is filtered out: any other line between start
        // and stop fails the case.
        EXPECT_EQ(std::vector<std::string>(start + 1, stop), c.reads);
        // The largest count is 700 = 0x02bc, so the low half in wire-in 0x08 carries all of it.
        const unsigned words = 2 * c.samples;
        char count[40];
        std::snprintf(count, sizeof count, "wire-in 0x08 0x%04x/0xffff", words);
        EXPECT_NE(std::find(lines.begin(), lines.end(), count), lines.end());
    }
}

}  // namespace
