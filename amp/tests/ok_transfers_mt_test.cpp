// Front-panel transfers: deferred and merged pipe writes, ordering against
// synchronous operations from other threads, and the hexadecimal logs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "ok_fixture.h"
#include "src/hardware_opal_kelly/hardware_opal_kelly.h"
#include "src/hardware_opal_kelly/ok_frontpanel_debug.h"
#include "thrown_code.h"

using namespace ok_test;
using DariduzUVO::okCUsbFrontPanelDebug;
using pelmora_test::thrownCode;

namespace {

const std::string SERIAL = "KP16000001";

// Runs each test in a directory of its own, because the device under test writes its logs under
// relative names. Tests check two records: the board's journal, which shows what arrived and in
// which order, and the log file, which shows how the transfers were grouped. Where the log's
// content is checked, an inner block destroys the device first, so that its queue is performed and
// the file complete.
class TransfersTest : public BoardTest {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        dir = pelmora_test::tempPath("ok_transfers_");
        // The directory has to exist before it can become the current one; current_path() throws
        // otherwise.
        std::filesystem::create_directories(dir);
        std::filesystem::current_path(dir);
        pelmoraSim_ClearJournal(SERIAL.c_str());  // the board outlives the cases of one process
    }
    void TearDown() override {
        // The directory is still the current one here, which some platforms refuse to remove; with
        // the error code a failure leaves it behind instead of throwing.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // A file that cannot be opened gives an empty string, so a missing log shows up as a wrong
    // entry count.
    static std::string readFile(const char* name) {
        std::ifstream in(name);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Log entries without their time-stamp lines.
    static std::vector<std::string> entries(const std::string& log) {
        std::vector<std::string> out;
        std::istringstream in(log);
        std::string line, entry;
        while (std::getline(in, line)) {
            // A stamp line closes the entry before it. Text logged without a stamp of its own
            // therefore joins the preceding entry, and two stamps in a row yield no empty one.
            if (line.rfind(std::string(50, '#') + " timestamp = ", 0) == 0) {
                if (!entry.empty()) out.push_back(entry);
                entry.clear();
            } else {
                entry += line + "\n";
            }
        }
        // No stamp follows the last entry, so it is added here.
        if (!entry.empty()) out.push_back(entry);
        return out;
    }
    std::filesystem::path dir;
};

// The log prints these bytes as little-endian words (2802_0000 for WORD_A), while the journal
// keeps their order in memory (11_22_33_08 for WORD_B).
const unsigned char WORD_A[4] = {0x00, 0x00, 0x02, 0x28};
const unsigned char WORD_B[4] = {0x11, 0x22, 0x33, 0x08};

TEST_F(TransfersTest, BackToBackWritesToOnePipeMergeIntoOneTransfer) {
    {
        okCUsbFrontPanelDebug dev("hw_log.txt", true);
        ASSERT_EQ(dev.OpenBySerial(SERIAL), 0);
        {
            // However late the second write comes, the worker has not taken the first.
            std::lock_guard<std::mutex> hold(dev.deviceAccessMutex());
            dev.WriteToBlockPipeIn(0x90, 2, 4, WORD_A);
            dev.WriteToBlockPipeIn(0x90, 4, 4, WORD_B);
        }
        // Waits only after the lock is released: the worker needs that mutex to perform the
        // writes, so waiting inside the block would never end.
        dev.waitForDeferredTransfers();
        dev.UpdateWireIns();
    }
    const auto log = entries(readFile("hw_log.txt"));
    ASSERT_EQ(log.size(), 2u);
    // The merged transfer keeps the first write's block size, 2, although the second asked for 4;
    // the lengths add up to 8.
    EXPECT_EQ(log[0], "WriteToBlockPipeIn epAddr=90, blockSize=2, length=8, data=\n\t2802_0000 0833_2211\n");
    EXPECT_EQ(log[1], "UpdatingWireIns\n");
    // Merging changes only the transfer: the board still receives two separate commands.
    EXPECT_EQ(journal(SERIAL, "cmd").size(), 2u);
}

TEST_F(TransfersTest, OnlyConsecutiveWritesToTheSamePipeMerge) {
    {
        okCUsbFrontPanelDebug dev("hw_log.txt", true);
        ASSERT_EQ(dev.OpenBySerial(SERIAL), 0);
        dev.WriteToBlockPipeIn(0x90, 2, 4, WORD_A);
        // The same pipe but the other kind of write, so it merges with neither neighbour; the
        // third write, identical to the first, then stays separate because it is no longer
        // adjacent to it.
        dev.WriteToPipeIn(0x90, 4, WORD_B);
        dev.WriteToBlockPipeIn(0x90, 2, 4, WORD_A);
        dev.WriteToBlockPipeIn(0x81, 4, 4, WORD_B);
    }  // the destructor performs what is queued
    const auto log = entries(readFile("hw_log.txt"));
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].rfind("WriteToBlockPipeIn epAddr=90, blockSize=2, length=4", 0), 0u);
    EXPECT_EQ(log[1], "WriteToPipeIn epAddr=90, length=4, data=\n\t0833_2211\n");
    EXPECT_EQ(log[2].rfind("WriteToBlockPipeIn epAddr=90, blockSize=2, length=4", 0), 0u);
    EXPECT_EQ(log[3].rfind("WriteToBlockPipeIn epAddr=81, blockSize=4, length=4", 0), 0u);
    EXPECT_EQ(journal(SERIAL, "cmd").size(), 3u);
    EXPECT_EQ(journal(SERIAL, "pipe 0x81").size(), 1u);
}

TEST_F(TransfersTest, SynchronousOperationOfAnotherThreadFollowsEarlierDeferredWrites) {
    okCUsbFrontPanelDebug dev("hw_log.txt", false);
    ASSERT_EQ(dev.OpenBySerial(SERIAL), 0);
    // Repeated because a wrong order between the two threads might not show in a single round.
    for (int round = 0; round < 20; ++round) {
        pelmoraSim_ClearJournal(SERIAL.c_str());
        dev.WriteToBlockPipeIn(0x90, 2, 4, WORD_B);
        std::thread other([&] { dev.SetWireInValue(0x05, 0x1234, 0xFFFF); });
        // Joined before the journal is read, so that the wire write has certainly been made.
        other.join();
        const auto lines = journal(SERIAL);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].rfind("cmd 11_22_33_08", 0), 0u);
        EXPECT_EQ(lines[1], "wire-in 0x05 0x1234/0xffff");
    }
    // With logging off in the constructor, no log file may be created.
    EXPECT_FALSE(std::filesystem::exists("hw_log.txt"));
}

TEST_F(TransfersTest, SynchronousOperationsLogTheirFormats) {
    {
        okCUsbFrontPanelDebug dev("hw_log.txt", true);
        ASSERT_EQ(dev.OpenBySerial(SERIAL), 0);
        dev.SetWireInValue(0x1E, 0x7ECE, 0xFFFF);
        dev.UpdateWireIns();
        dev.UpdateWireOuts();
        dev.GetWireOutValue(0x20);
        dev.ActivateTriggerIn(0x40, 3);
        dev.logText("acquire start");
    }
    const auto log = entries(readFile("hw_log.txt"));
    // Six calls give five entries, because logText() writes no stamp and its text ends up in the
    // entry of the trigger before it.
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0], "SetWireInValue ep=1e, val=7ece, mask=ffff\n");
    EXPECT_EQ(log[1], "UpdatingWireIns\n");
    EXPECT_EQ(log[2], "UpdateWireOuts\n");
    EXPECT_EQ(log[3], "GetWireOutValue epAddr=20, val=0\n");
    EXPECT_EQ(log[4], "ActivateTriggerIn epAddr=40, bit=3\nacquire start\n");
    // logText() also writes to this second file, there without a line break.
    EXPECT_EQ(readFile("hw_log_block_pipe_out_a0.txt"), "acquire start");
}

TEST_F(TransfersTest, LoggedWireReadsAndDeferredWritesOfTwoThreadsNeverBlockEachOther) {
    okCUsbFrontPanelDebug dev("hw_log.txt", true);
    ASSERT_EQ(dev.OpenBySerial(SERIAL), 0);
    std::atomic<bool> reading{true};
    std::thread writer([&] {
        // Each write is performed after the worker's 1 ms quiet period, so
        // that batches keep coming while the reader logs.
        while (reading.load()) {
            dev.WriteToBlockPipeIn(0x90, 2, 4, WORD_B);
            std::this_thread::sleep_for(std::chrono::microseconds(1100));
        }
    });
    auto reader = std::async(std::launch::async, [&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < end) dev.GetWireOutValue(0x20);
    });
    // The reader needs 2 s by its own clock, so 60 s without an end means that it is blocked and
    // not merely slow.
    const bool done = reader.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // Cleared before the join below, as the writer loops until it sees this.
    reading = false;
    if (!done) {
        // The two threads wait for each other's lock: nothing can end them.
        ADD_FAILURE() << "a logged wire read and the deferred-write worker deadlocked";
        // A normal return would run the destructors: that of the future waits for the stuck
        // reader, and that of the joinable thread terminates the program. _Exit() skips both.
        std::_Exit(1);
    }
    writer.join();
}

TEST(TransferDumps, WriteReadAndSampleDumpsShowLittleEndianWords) {
    unsigned char bytes[36];
    // Each byte holds its own index, so a dump shows directly which byte landed where.
    for (int i = 0; i < 36; ++i) bytes[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(okCUsbFrontPanelDebug::writeDump(bytes, 8), "\n\t0302_0100 0706_0504");
    const std::string full = okCUsbFrontPanelDebug::writeDump(bytes, 36);
    // A row holds 32 bytes, so the last 4 of the 36 open a second row; readDump() numbers these
    // rows from 0.
    EXPECT_EQ(full.substr(full.size() - 20), "1f1e_1d1c\n\t2322_2120");
    EXPECT_EQ(okCUsbFrontPanelDebug::readDump(bytes, 36).substr(0, 18), "\n0       0302_0100");
    EXPECT_NE(okCUsbFrontPanelDebug::readDump(bytes, 36).find("\n1       2322_2120"), std::string::npos);
    EXPECT_EQ(okCUsbFrontPanelDebug::sampleDump(bytes, 4), "\n0100\n0302");
    // A trailing partial group never reads past the data.
    EXPECT_EQ(okCUsbFrontPanelDebug::writeDump(bytes, 6), "\n\t0302_0100 ...._0504");
    EXPECT_EQ(okCUsbFrontPanelDebug::sampleDump(bytes, 3), "\n0100\n..02");
}

TEST_F(TransfersTest, HardwareVersionFailsAtOnceWhileTheBoardAcquires) {
    auto hw = std::make_unique<DariduzUVO::HardwareOpalKelly>(SERIAL, 1, true);
    ASSERT_EQ(hw->init_error, 0);
    EXPECT_EQ(hw->getHWVersion(), 0);  // not configured yet
    std::mutex& acquisition = hw->device->acquisitionMutex();
    // held tells the test that the lock is taken, and release keeps it taken until the call has
    // been checked. The lock needs a thread of its own, since a std::mutex must not be tried again
    // by the thread that owns it.
    std::promise<void> held, release;
    std::thread holder([&] {
        std::lock_guard<std::mutex> lock(acquisition);
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    // The board is still not configured, yet the answer is now an error and not 0. A call that
    // waited for the mutex would hang here, as release is set only afterwards.
    EXPECT_EQ(thrownCode([&] { hw->getHWVersion(); }), PELMORA_ERR_DEVICE_CONTENTION);
    release.set_value();
    holder.join();
}

}  // namespace
