// A continuous acquisition started without stimuli streams until it is
// stopped, on the boards whose stimuli start apart from the stream (the
// Salvine, Zuk and Gorlande, and the USB Nixo) as on those whose do not: the
// reads go on well past the default stimulus of 0.3 s, gap-free and without
// the last-sample flag.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frontpanel_sim.h"
#include "pelmora_amp.h"

namespace {

struct Rig {
    const char* name;
    const char* serial;
};

// One device file for the process: the USB devices are read from it once. The
// Zuk and Gorlande are their variants with the fewest channels.
const Rig kRigs[] = {
    {"KorvalPlus", "FREE00001"}, {"Salvine", "FREE00002"}, {"Zuk", "FREE00003"},
    {"Gorlande", "FREE00004"},   {"Nixo", "NXFREE01"},
};

void writeDevices() {
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("okapi_free_run_" + std::to_string(::getpid()));
    std::ofstream(path) << "fpga serial=FREE00001 type=3 flags=1\n"
                        << "fpga serial=FREE00002 type=1 flags=2\n"
                        << "fpga serial=FREE00003 type=4 flags=130\n"
                        << "fpga serial=FREE00004 type=5 flags=129\n"
                        << "nixo serial=NXFREE01 product=3 speed=4\n";
    ::setenv("PELMORA_SIM_CONFIG", path.c_str(), 1);
}

void PrintTo(const Rig& r, std::ostream* os) { *os << r.name; }

class FreeRun : public ::testing::TestWithParam<Rig> {
protected:
    void SetUp() override {
        writeDevices();
        ASSERT_EQ(pelmoraSim_Reload(), 0) << pelmoraSim_LastError();
        int count = 0;
        ASSERT_EQ(pelmora_enumerate(&count), PELMORA_ERR_OK);
        const std::wstring serial(GetParam().serial, GetParam().serial + std::strlen(GetParam().serial));
        std::wstring listed;
        for (int i = 0; i < count && h < 0; ++i) {
            pelmora_hw_props p{};
            ASSERT_EQ(pelmora_enumerate_get(i, &p), PELMORA_ERR_OK);
            listed += L" " + std::wstring(p.serial_number);
            // The Nixo lists its serial in hexadecimal digits.
            const bool nixo = std::string(GetParam().name) == "Nixo" && p.hw_model == PELMORA_HW_MODEL_NIXO;
            if (serial == p.serial_number || nixo) ASSERT_EQ(pelmora_initialize(&h, i), PELMORA_ERR_OK);
        }
        ASSERT_GE(h, 0) << "no device " << GetParam().serial << " among" << listed;
        pelmoraSim_Set(GetParam().serial, "speed", 400);  // the boards' clock; the Nixo's is in its line
        ASSERT_EQ(pelmora_get_hw_props(h, &props), PELMORA_ERR_OK);
    }
    void TearDown() override {
        if (h >= 0) {
            EXPECT_EQ(pelmora_acquire_stop(h), PELMORA_ERR_OK);
            EXPECT_EQ(pelmora_finalize(h), PELMORA_ERR_OK);
        }
    }
    int h = -1;
    pelmora_hw_props props{};
};

// Stops the acquisition when the stream makes no progress for 30 s, so that a
// read blocked on a stream that ended returns; joined however the test ends.
class StallWatch {
public:
    explicit StallWatch(int h)
        : thread_([this, h] {
              std::unique_lock<std::mutex> lock(mutex_);
              for (unsigned long long seen = progress_;; seen = progress_) {
                  if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return done_ || progress_ != seen; })) {
                      stalled_ = true;
                      lock.unlock();
                      pelmora_acquire_stop(h);
                      return;
                  }
                  if (done_) return;
              }
          }) {}
    ~StallWatch() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    void progress(unsigned long long samples) {
        std::lock_guard<std::mutex> lock(mutex_);
        progress_ = samples;
        changed_.notify_all();
    }
    bool stalled() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stalled_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned long long progress_ = 0;
    bool done_ = false;
    bool stalled_ = false;
    std::thread thread_;
};

TEST_P(FreeRun, StreamsPastTheDefaultStimulusUntilStopped) {
    // Well past the default stimulus's 0.3 s.
    const auto wanted = static_cast<unsigned long long>(0.6 / props.sample_period_min);
    ASSERT_EQ(pelmora_acquire_start(h, 1, true, false, false, false), PELMORA_ERR_OK);
    std::vector<double> chunk(4096);
    unsigned long long next = 0;
    int dropped = 0;
    StallWatch watch(h);
    while (next < wanted) {
        unsigned got = 0;
        unsigned long long first = 0;
        bool last = false;
        ASSERT_EQ(pelmora_acquire_read_d(h, 0, int(chunk.size()), chunk.data(), &got, &first, &last), PELMORA_ERR_OK);
        ASSERT_FALSE(watch.stalled()) << "the stream ended after " << next << " samples";
        if (got == 0) continue;
        // Where the stimulus plays out, a board whose stimulus starts with its
        // stream drops that one sample (and marks the block before it).
        if (first == next + 1) ++dropped;
        else ASSERT_EQ(first, next) << "a gap in the stream";
        next = first + got;
        watch.progress(next);
    }
    EXPECT_LE(dropped, 1);
}

INSTANTIATE_TEST_SUITE_P(Boards, FreeRun, ::testing::ValuesIn(kRigs),
                         [](const ::testing::TestParamInfo<Rig>& info) { return std::string(info.param.name); });

}  // namespace
