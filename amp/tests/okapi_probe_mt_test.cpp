// A procedure inserts its probe into a running continuous acquisition while
// another thread reads every channel, as a program's acquisition thread does:
// the channels pass from the caller's stream to the probe and back while the
// parse thread feeds them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "frontpanel_sim.h"
#include "pelmora_amp.h"
#include "temp_paths.h"
#include "queued_read.h"

namespace {

const char* SERIAL = "GOPROBE001";

// Fixture with one simulated board, described by a temporary device file and opened into h. SetUp
// writes the file, points the environment at it and reloads the simulation before it tunes or
// opens the board, since each step uses the one before.
class ProbeDuringAcquisition : public ::testing::Test {
protected:
    void SetUp() override {
        // The unnamed stream closes at the end of this statement, so the line is in the file
        // before the reload below.
        std::ofstream(config) << "fpga serial=" << SERIAL << " type=5 flags=1 cell=sealed seal=400e6 cpip=8e-12\n";
        ::setenv("PELMORA_SIM_CONFIG", config.c_str(), 1);
        ASSERT_EQ(pelmoraSim_Reload(), 0) << pelmoraSim_LastError();
        // Sanitized parsing lags a board at full speed: a slower board and a
        // deep FIFO keep the stream whole.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(NDEBUG)
        ASSERT_EQ(pelmoraSim_Set(SERIAL, "speed", 25), 0);
#endif
        ASSERT_EQ(pelmoraSim_Set(SERIAL, "fifo_bytes", double(uint64_t(1) << 30)), 0);
        int count = 0;
        ASSERT_EQ(pelmora_enumerate(&count), 0);
        ASSERT_EQ(count, 1);
        ASSERT_EQ(pelmora_initialize(&h, 0), 0);
        pelmora_hw_props props{};
        ASSERT_EQ(pelmora_get_hw_props(h, &props), 0);
        nchans = props.nchans;
        period = props.sample_period_min;
    }
    void TearDown() override {
        // TearDown also runs when an assertion in SetUp failed, and h is still -1 if no board was
        // opened.
        if (h >= 0) {
            EXPECT_EQ(pelmora_finalize(h), 0);
        }
        std::filesystem::remove(config);
    }
    const std::filesystem::path config = pelmora_test::tempPath("okapi_probe_");
    int h = -1;
    int nchans = 0;
    double period = 0;
};

TEST_F(ProbeDuringAcquisition, TheReaderGetsSamplesBeforeDuringAndAfterTheProcedures) {
    ASSERT_EQ(pelmora_acquire_start(h, 1, true, false, true, false), 0);
    std::atomic<bool> reading{true};
    std::atomic<int> failed{0};
    // Atomics can be neither copied nor moved, so the vector gets its final size here; the max
    // keeps a negative channel count from becoming a huge size.
    std::vector<std::atomic<unsigned long long>> got(std::size_t(std::max(nchans, 0)));
    std::thread reader([&] {
        std::vector<short> chunk(8192);
        while (reading.load() && failed.load() == 0) {
            for (int ch = 0; ch < nchans && failed.load() == 0; ++ch) {
                unsigned actual = 0;
                unsigned long long ts = 0;
                bool last = false;
                const int code = readQueued(h, ch, chunk.data(), unsigned(chunk.size()), &actual, &ts, &last);
                // A nonzero code ends this thread's loops and also the waits in deliver, so a
                // failed read does not cost the full time limit.
                if (code != 0) failed = code;
                got[std::size_t(ch)] += actual;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // Waits until every channel has delivered n more samples than in `from`;
    // the limit counts only while no channel delivers any.
    auto deliver = [&](const std::vector<unsigned long long>& from, unsigned long long n) {
        // Both variables outlive the channel loop: samples on any channel restart the 120 seconds,
        // and once they run out the remaining channels are not waited for either. The counts then
        // come back short, and the checks at the end report it.
        auto still = std::chrono::steady_clock::now();
        unsigned long long seen = 0;
        for (int ch = 0; ch < nchans; ++ch)
            while (got[std::size_t(ch)].load() < from[std::size_t(ch)] + n && failed.load() == 0 &&
                   std::chrono::steady_clock::now() - still < std::chrono::seconds(120)) {
                unsigned long long total = 0;
                for (const auto& g : got) total += g.load();
                if (total != seen) {
                    seen = total;
                    still = std::chrono::steady_clock::now();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        std::vector<unsigned long long> now;
        for (const auto& g : got) now.push_back(g.load());
        return now;
    };
    // The samples of 0.2 seconds of stream at the shortest period: a period of 0.0001 s gives
    // about 2000 per channel.
    const auto fresh = (unsigned long long)(0.2 / period);
    const std::vector<unsigned long long> none(got.size(), 0);
    const auto before = deliver(none, fresh);
    // The checks do not return from the test while the reader runs, because destroying a joinable
    // thread would terminate the process.
    EXPECT_EQ(pelmora_auto_offset(h, 50, 0), 0);
    EXPECT_EQ(pelmora_auto_comp(h, 0.0, 0.01, 0.004, 0.01, false, false, true, false, false, false, false, false,
                                0.0, 2, 0),
              0);
    // Counted anew once both procedures have returned, so samples read while they ran cannot
    // satisfy the second wait.
    std::vector<unsigned long long> after_procedures;
    for (const auto& g : got) after_procedures.push_back(g.load());
    const auto after = deliver(after_procedures, fresh);
    // The flag must fall before the join, or the reader would loop on; the acquisition stops only
    // after the join, with no read in progress.
    reading = false;
    reader.join();
    EXPECT_EQ(failed.load(), 0);
    for (int ch = 0; ch < nchans; ++ch) {
        EXPECT_GE(before[std::size_t(ch)], fresh) << "channel " << ch;
        EXPECT_GE(after[std::size_t(ch)], after_procedures[std::size_t(ch)] + fresh) << "channel " << ch;
    }
    EXPECT_EQ(pelmora_acquire_stop(h), 0);
}

}  // namespace
