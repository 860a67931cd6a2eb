// FPGA acquisitions on simulated boards: the acquisition thread streams the
// board's samples into the channels, start and stop handshakes, errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "ok_fixture.h"
#include "okapi_rig.h"
#include "src/acquisition/acquisition_channel.h"
#include "src/hardware_opal_kelly/hardware_opal_kelly.h"
#include "thrown_code.h"

using namespace ok_test;
using DariduzUVO::AcquisitionChannel;
using DariduzUVO::HardwareOpalKelly;
using DariduzUVO::Vcmd;
using pelmora_test::thrownCode;

namespace {

const std::string SERIAL = "KP16000001";

class AcquireTest : public BoardTest {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        // Fresh boards when the cases share a process; the board streams its
        // test ramp in real time: faster, a sanitized build on a loaded
        // machine parses it more slowly than it arrives.
        useBoards("fpga serial=" + SERIAL + " type=3 flags=1 signal=ramp\n");
        hw = std::make_unique<HardwareOpalKelly>(SERIAL, 1, false);
        ASSERT_EQ(hw->init_error, 0);
    }
    // Reads n samples of a channel, blocking.
    std::vector<short> read(int channel, int n, uint64_t* first = nullptr) {
        std::vector<short> out;
        while (static_cast<int>(out.size()) < n) {
            std::vector<short> buf(static_cast<size_t>(n) - out.size());
            uint64_t ts = 0;
            bool last = false;
            const unsigned got = hw->acquireReadI(channel, buf.data(), static_cast<int>(buf.size()), &ts, &last);
            if (out.empty() && first) *first = ts;
            out.insert(out.end(), buf.begin(), buf.begin() + got);
            if (got == 0 && !hw->isAcquiring()) break;
        }
        return out;
    }
    std::unique_ptr<HardwareOpalKelly> hw;
};

// The board's signal: a ramp per channel, raw (sample + 1000 * channel) & 0x7FFF.
short expected(int channel, uint64_t sample) {
    return static_cast<short>(static_cast<int>((sample + 1000u * static_cast<unsigned>(channel)) & 0x7FFF) - 0x8000);
}

// The board is paced to the reads: its FIFO holds its clock when full, and
// its clock stays within the pace lead of the checked channels' reads, so a
// host that falls behind slows the stream instead of overflowing the raw ring
// or a channel. The run's errors are taken while the board is held; it is
// released before the stop, which waits for the read in progress.
TEST_F(AcquireTest, ContinuousAcquisitionDeliversEverySampleInOrder) {
    ASSERT_EQ(pelmoraSim_Set(SERIAL.c_str(), "paced", 1), 0);
    const unsigned long long lead = okapi_rig::paceLead(hw->hw_props.hw_model, hw->hw_props.nchans);
    okapi_rig::BoardHold held(SERIAL.c_str(), lead);
    hw->startAcquire(1, true, true, true, false, false);
    EXPECT_TRUE(hw->isAcquiring());
    EXPECT_TRUE(hw->isAcquireContinuous());
    // Every channel is read as the stream goes (as a program reads them), so
    // that no channel's buffer fills while another is read; three are checked.
    const std::vector<int> checked{0, 7, 15};
    std::vector<std::vector<short>> samples(checked.size());
    std::vector<uint64_t> first(checked.size(), ~0ull);
    std::vector<short> discard(4096);  // room for any one read
    while (std::any_of(samples.begin(), samples.end(), [](const auto& s) { return s.size() < 3000; }) &&
           hw->isAcquiring()) {
        const auto least = std::min_element(samples.begin(), samples.end(),
                                            [](const auto& a, const auto& b) { return a.size() < b.size(); });
        held.hold(least->size() + lead);
        for (int channel = 0; channel < hw->hw_props.nchans; ++channel) {
            const auto at = std::find(checked.begin(), checked.end(), channel);
            std::vector<short>* out = at == checked.end() ? nullptr : &samples[size_t(at - checked.begin())];
            const size_t room = out ? 3000 - std::min<size_t>(out->size(), 3000) : discard.size();
            const int n = static_cast<int>(std::min<size_t>(hw->getSamplesAvailable(channel), room));
            if (n == 0) continue;
            uint64_t ts = 0;
            bool last = false;
            const unsigned got = hw->acquireReadI(channel, discard.data(), n, &ts, &last);
            if (!out) continue;
            if (out->empty()) first[size_t(at - checked.begin())] = ts;
            out->insert(out->end(), discard.begin(), discard.begin() + got);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (size_t k = 0; k < checked.size(); ++k) {
        const int channel = checked[k];
        ASSERT_EQ(samples[k].size(), 3000u) << "channel " << channel;
        EXPECT_EQ(first[k], 0u);
        int wrong = 0;
        for (size_t i = 0; i < samples[k].size(); ++i)
            if (samples[k][i] != expected(channel, i)) ++wrong;
        EXPECT_EQ(wrong, 0) << "channel " << channel << " first " << samples[k][0];
    }
    for (const int channel : checked) EXPECT_EQ(hw->getAcquireError(channel), 0) << "channel " << channel;
    held.release();
    hw->stopAcquire();
    EXPECT_FALSE(hw->isAcquiring());
    const auto lines = journal(SERIAL);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "trigger 0x42 bit 1"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "trigger 0x5f bit 15"), lines.end());
}

TEST_F(AcquireTest, BadMultiplierLeavesTheRunningAcquisitionRunning) {
    hw->startAcquire(1, true, true, true, false, false);
    EXPECT_EQ(thrownCode([&] { hw->startAcquire(0, true, true, true, false, false); }),
              PELMORA_ERR_INVALID_SAMPLE_PERIOD);
    EXPECT_TRUE(hw->isAcquiring());
    EXPECT_EQ(read(3, 500).size(), 500u);
    hw->stopAcquire();
}

TEST_F(AcquireTest, InternalAcquisitionTakesOverAndRefusesOthers) {
    hw->startAcquire(1, true, true, true, false, false);
    hw->startAcquire(1, true, false, false, false, true);  // stops the ordinary one first
    EXPECT_TRUE(hw->isAcquiring());
    EXPECT_EQ(thrownCode([&] { hw->startAcquire(1, true, true, true, false, false); }),
              PELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_EQ(thrownCode([&] { hw->startAcquire(1, true, false, false, false, true); }),
              PELMORA_ERR_DEVICE_CONTENTION);
    hw->stopAcquire();
    EXPECT_FALSE(hw->isAcquiring());
    hw->startAcquire(1, true, true, true, false, false);  // free again
    hw->stopAcquire();
}

TEST_F(AcquireTest, BoardOverflowIsTracedOnceAndReported) {
    std::ostringstream trace;
    qdu::set_trace_stream(&trace);
    hw->startAcquire(1, true, true, true, false, false);
    ASSERT_EQ(read(0, 200).size(), 200u);
    pelmoraSim_Set(SERIAL.c_str(), "overflow", 1);
    // The acquisition ends by itself; readers then see the overflow.
    std::unique_lock<std::mutex> lock(hw->acquireThreadObject.mutex);
    hw->acquireThreadObject.condition.wait(lock, [&] { return !hw->isAcquiring(); });
    lock.unlock();
    qdu::set_trace_stream(nullptr);
    EXPECT_EQ(hw->getAcquireError(0), PELMORA_ERR_HW_BUFFER_OVERFLOW);
    const std::string text = trace.str();
    const auto first = text.find("New HW_OVERFLOW Detected.\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("New HW_OVERFLOW Detected.", first + 1), std::string::npos);
    hw->stopAcquire();
    hw->startAcquire(1, true, true, true, false, false);  // the next acquisition starts clean
    EXPECT_EQ(hw->getAcquireError(0), 0);
    hw->stopAcquire();
}

TEST_F(AcquireTest, FullRingEndsTheAcquisitionWithItsCode) {
    pelmoraSim_Set(SERIAL.c_str(), "speed", 1e5);
    pelmoraSim_Set(SERIAL.c_str(), "fifo_bytes", 1e12);  // the board itself never overflows
    hw->startAcquire(1, true, true, true, false, false);
    {
        // The parse thread stalls on this channel; the ring fills behind it.
        std::lock_guard<std::mutex> stall(*hw->channels[0].mutex);
        while (!hw->acquireThreadObject.softwareOverflow() && hw->isAcquiring()) std::this_thread::yield();
    }
    std::unique_lock<std::mutex> lock(hw->acquireThreadObject.mutex);
    hw->acquireThreadObject.condition.wait(lock, [&] { return !hw->isAcquiring(); });
    lock.unlock();
    EXPECT_EQ(hw->getAcquireError(3), PELMORA_ERR_SW_BUFFER_OVERFLOW);
    hw->stopAcquire();
}

TEST_F(AcquireTest, FailedBlockReadEndsTheRunWithAnError) {
    hw->startAcquire(1, true, true, true, false, false);
    ASSERT_EQ(read(0, 100).size(), 100u);
    pelmoraSim_Set(SERIAL.c_str(), "fail_read", 1);
    std::unique_lock<std::mutex> lock(hw->acquireThreadObject.mutex);
    hw->acquireThreadObject.condition.wait(lock, [&] { return !hw->isAcquiring(); });
    lock.unlock();
    EXPECT_EQ(hw->getAcquireError(0), PELMORA_ERR_HW_BUFFER_OVERFLOW);
    hw->stopAcquire();
}

TEST_F(AcquireTest, ShortReadsCommitOnlyTheBytesDelivered) {
    hw->startAcquire(1, true, true, true, false, false);
    pelmoraSim_Set(SERIAL.c_str(), "short_read", 5);
    const auto samples = read(9, 6000);
    ASSERT_EQ(samples.size(), 6000u);
    int wrong = 0;
    for (size_t i = 0; i < samples.size(); ++i)
        if (samples[i] != expected(9, i)) ++wrong;
    EXPECT_EQ(wrong, 0);
    hw->stopAcquire();
}

TEST_F(AcquireTest, ClosingWhileAcquiringStopsFirst) {
    hw->startAcquire(1, true, true, true, false, false);
    ASSERT_EQ(read(1, 100).size(), 100u);
    hw.reset();
    EXPECT_EQ(pelmoraSim_Get(SERIAL.c_str(), "streaming"), 0.0);
    EXPECT_EQ(pelmoraSim_Get(SERIAL.c_str(), "open"), 0.0);
}

TEST_F(AcquireTest, StartOnTriggerWaitsForTheTrigger) {
    std::thread starter([&] { hw->startAcquire(1, true, true, true, true, false); });
    while (pelmoraSim_Get(SERIAL.c_str(), "streaming") != 1.0) std::this_thread::yield();
    EXPECT_FALSE(hw->isAcquiring());
    pelmoraSim_Set(SERIAL.c_str(), "trigger", 1);
    starter.join();
    EXPECT_TRUE(hw->isAcquiring());
    const auto samples = read(2, 300);
    ASSERT_EQ(samples.size(), 300u);
    EXPECT_EQ(samples[299], expected(2, 299));
    hw->stopAcquire();
    const auto lines = journal(SERIAL);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "wire-in 0x01 0x0002/0x0002"), lines.end());
}

TEST_F(AcquireTest, StopEndsAWaitForATriggerThatNeverComes) {
    std::thread starter([&] { hw->startAcquire(1, true, true, true, true, false); });
    while (pelmoraSim_Get(SERIAL.c_str(), "streaming") != 1.0) std::this_thread::yield();
    hw->stopAcquire();
    starter.join();
    EXPECT_FALSE(hw->isAcquiring());
    EXPECT_EQ(pelmoraSim_Get(SERIAL.c_str(), "streaming"), 0.0);
}

TEST_F(AcquireTest, SecondStartWhileTheFirstWaitsForItsTriggerIsRefused) {
    std::thread starter([&] {
        try {
            hw->startAcquire(1, true, true, true, true, false);
        } catch (PELMORA_ERRNUM e) {
            ADD_FAILURE() << "the first start failed with " << e;
        }
    });
    while (pelmoraSim_Get(SERIAL.c_str(), "streaming") != 1.0) std::this_thread::yield();
    auto second = std::async(std::launch::async, [&] {
        return thrownCode([&] { hw->startAcquire(1, true, false, false, false, false); });
    });
    if (second.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the second start never returned";
        std::_Exit(1);  // it holds the start lock: nothing can end it
    }
    EXPECT_EQ(second.get(), PELMORA_ERR_DEVICE_CONTENTION);
    hw->stopAcquire();  // ends the first start's wait as well
    starter.join();
    EXPECT_FALSE(hw->isAcquiring());
    EXPECT_EQ(pelmoraSim_Get(SERIAL.c_str(), "streaming"), 0.0);
}

TEST_F(AcquireTest, FailureOnTheAcquisitionThreadIsReportedToTheStart) {
    // One channel more than the amplifier has records for: the thread's
    // channel preparation fails on its own thread.
    hw->hw_props.nchans += 1;
    EXPECT_EQ(thrownCode([&] { hw->startAcquire(1, true, true, true, false, false); }), PELMORA_ERR_INVALID_CHANNEL);
    EXPECT_FALSE(hw->isAcquiring());
    hw->hw_props.nchans -= 1;
    hw->startAcquire(1, true, true, true, false, false);  // the board was left free
    EXPECT_EQ(read(4, 200).size(), 200u);
    EXPECT_EQ(hw->getAcquireError(4), PELMORA_ERR_OK);
    hw->stopAcquire();
}

}  // namespace

// A stop while the parse thread holds a channel's lock (a busy host: it takes
// each channel's lock in turn): the board's reads end at the stop, before the
// channels are taken; the board does not stream on, into an overflow of the
// raw ring, until the stopping thread has had every channel's lock. The
// channels' free run still ends before they finish.
TEST_F(BoardTest, AStopEndsTheReadsBeforeItTakesTheChannels) {
    using Step = DariduzUVO::AcquireThread_OpalKelly::Step;
    struct Model {
        const char* name;
        int type, flags;
    };
    const Model models[] = {{"Salvine", 1, 2},  {"Korval", 2, 1},   {"KorvalPlus", 3, 1}, {"Zuk", 4, 1},
                            {"Gorlande", 5, 129}, {"Merido", 6, 1}, {"Belnor", 7, 1},     {"Obrivan", 8, 1}};
    for (const Model& m : models) {
        SCOPED_TRACE(m.name);
        const std::string serial = "STOP" + std::to_string(m.type);
        ASSERT_NO_FATAL_FAILURE(useBoards(board(serial, m.type, m.flags)));
        auto hw = std::make_unique<HardwareOpalKelly>(serial, 1, false);
        ASSERT_EQ(hw->init_error, 0);
        for (const bool episodic : {false, true}) {
            SCOPED_TRACE(episodic ? "episodic" : "free run");
            const int channels = std::max(1, hw->hw_props.nchans);
            // The board's clock fills the raw ring in a minute at the least,
            // whatever the host's pace: far longer than a stop takes to ask.
            const double transfer = m.type == 8 ? 8192 : 2048.0 * channels;
            const double ringRows = 256 * transfer / (2.0 * channels);
            pelmoraSim_Set(serial.c_str(), "speed", 100 * ringRows * hw->hw_props.sample_period_min / 60);
            if (episodic) {
                // An episode longer than the ring holds.
                Vcmd v(hw.get());
                for (int k = 0; k < 4; ++k) v.addSegment(DariduzUVO::SEGMENT_SET, 0.0, 6.0, 0, 0);
                v.delta_count = 1;
                v.repeat_count = 1;
                hw->setVcmd(v, 0);
            }
            std::mutex mutex;
            std::condition_variable changed;
            bool readsEnded = false;
            hw->acquireThreadObject.testHook = [&](Step step) {
                if (step != Step::ReadsEnded) return;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    readsEnded = true;
                }
                changed.notify_all();
            };
            // However the row ends, the run stops before the hook's state goes.
            struct EndRun {
                HardwareOpalKelly& hw;
                ~EndRun() {
                    hw.stopAcquire();
                    hw.acquireThreadObject.testHook = nullptr;
                }
            } endRun{*hw};
            hw->startAcquire(1, !episodic, episodic, false, false, false);
            // The stream runs: a sample has come.
            short sample = 0;
            uint64_t first = 0;
            bool last = false;
            ASSERT_EQ(hw->acquireReadI(0, &sample, 1, &first, &last), 1u);
            ASSERT_TRUE(hw->isAcquiring());
            AcquisitionChannel& busy = hw->getQueue(channels - 1);
            std::unique_lock<std::mutex> held(*busy.mutex);
            std::thread stopper([&] { hw->stopAcquire(); });
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return readsEnded; });
            }
            held.unlock();
            stopper.join();
            EXPECT_EQ(hw->getAcquireError(0), PELMORA_ERR_OK) << "the board streamed on after the stop";
            EXPECT_FALSE(busy.freeRunning.load());
            EXPECT_FALSE(hw->isAcquiring());
        }
    }
}
