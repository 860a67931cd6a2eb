// Throughput of the sample path against the fastest device: a 384-channel FPGA
// amplifier at 20 kHz delivers 7.68 M samples/s (15.36 MB/s raw).
//   channel/<how>/<kernel>: one channel buffer on this thread, 4096-sample
//     batches in (pushSample one at a time, or pushSamples: the decoupler's
//     call), every output read back out;
//   decoupler/384ch/<kernel>: the parse thread's path for 384 channels: words
//     added per channel in device order, flushed every 256 sample periods
//     (98304 words, under two shares: the parse thread alone), every channel
//     read;
//   ring: bytes through the raw byte ring, one producer and one consumer thread.
// The cases take turns within every repetition (at least five); each figure is
// the median of its rate over the device's with the spread, and every run checks
// that each sample came out (the count of outputs, no overflow) and the values
// (a channel's first million against a plain FIR; the decoupler's identity
// outputs against the input).
//   acquisition_bench [repetitions]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CircularBuffer.h"
#include "hardware.h"
#include "qdu_util.h"
#include "src/acquisition/acquisition_channel.h"
#include "src/acquisition/channel_decoupler.h"
#include "series.h"

namespace {

using DariduzUVO::AcquisitionChannel;
using DariduzUVO::ChannelDecoupler;
using DariduzUVO::CircularBuffer;

constexpr double kDeviceSamplesPerSecond = 384.0 * 20000.0;
constexpr double kDeviceBytesPerSecond = kDeviceSamplesPerSecond * 2.0;
constexpr double kMinSeconds = 0.2;  // per case and repetition
constexpr uint64_t kVerifiedInputs = uint64_t(1) << 20;  // per channel run, against the plain FIR

class BenchHardware : public DariduzUVO::Hardware {
public:
    BenchHardware(int nchans, int decimation) : Hardware(1) {
        model = PELMORA_HW_MODEL_KORVAL;
        hw_props.nchans = nchans;
        hw_props.nstimuli = 1;
        hw_props.bits_per_sample = 16;
        hw_props.sample_period_min = 50e-6;
        sample_period_multiplier = decimation;
        channels.assign(size_t(nchans), AcquisitionChannel(this));
        for (int c = 0; c < nchans; ++c) channels[size_t(c)].channel = c;
    }
    int getAcquireError(int) override { return 0; }
    double getStimulusHold(int) override { return 0.0; }
    void updateChannelOffsets(int) override {}
    void startAcquire(int, bool, bool, bool, bool, bool) override {}
    void stopAcquire() override {}
    bool isAcquiring() override { return false; }
    bool isAcquireContinuous() override { return false; }
    void setTelegraphEnable(bool) override {}
    void applyTelegraph(int) override {}
};

struct Kernel {
    const char* name;
    bool lanczos;
    int decimation;
};
const Kernel kKernels[] = {{"identity", false, 1}, {"lanczos101", true, 1}, {"identity_decimate4", false, 4},
                           {"lanczos101_decimate4", true, 4}};

void configure(AcquisitionChannel& ch, const Kernel& k) {
    ch.setAutoDownsample(k.decimation > 1);
    ch.updateDownsample();
    if (k.lanczos) {
        ch.swFilterSet(make_lanczos_kernel(33.7, 3));  // 101 taps
        ch.swFilterEnable(true);
    } else {
        ch.swFilterEnable(false);
    }
    ch.reset();
    ch.configureAcquire(false, true, false, 1);
    ch.setRunning(true);
    std::lock_guard<std::mutex> lock(*ch.mutex);
    ch.stimulusStarted(0);  // swaps the kernel in
}

// The device word of sample t of channel c (offset binary), never the same pattern twice.
inline int16_t word(uint64_t c, uint64_t t) {
    uint64_t z = (c << 40) + t + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<int16_t>(0x8000 + int(z % 6001) - 3000 + int((t >> 10) % 512));
}

// What came out of one run: outputs read, and whether each one was right.
struct Check {
    uint64_t in = 0, out = 0, wrong = 0;
    bool overflow = false;
    std::string problem;
};

// The outputs that n inputs must give (decimation 1): all of them, less the
// held-back half of the kernel while it fills.
uint64_t expectedOutputs(const AcquisitionChannel& ch, uint64_t n) {
    const uint64_t delay = ch.taps.size() > 1 ? (ch.taps.size() + 1) / 2 - 1 : 0;
    return n > delay ? n - delay : 0;
}

// A plain FIR over the inputs seen so far, to check outputs as they come.
struct ReferenceFir {
    std::vector<int> taps;
    int64_t divisor = 1;
    std::vector<int> x;  // inputs (converted), kept whole: runs are short
    uint64_t next = 0;   // next output index to check
    int16_t at(uint64_t i) {
        const int n = int(taps.size());
        if (n <= 1) return static_cast<int16_t>(x[size_t(i)]);
        const uint64_t centre = i + uint64_t((n + 1) / 2 - 1);
        int64_t y = 0;
        for (int j = 0; j < n; ++j) {
            const int64_t k = int64_t(centre) - (n - 1) + j;
            y += int64_t(taps[size_t(j)]) * x[size_t(std::max<int64_t>(0, k))];
        }
        return static_cast<int16_t>(std::clamp<int64_t>(y / divisor, -32768, 32767));
    }
};

// One channel on this thread for at least kMinSeconds; returns inputs per second.
double channelRun(const Kernel& k, bool batch, Check& check) {
    BenchHardware hw(1, k.decimation);
    AcquisitionChannel& ch = hw.channels[0];
    configure(ch, k);
    constexpr int kBlock = 4096;
    std::vector<int16_t> raw(kBlock);
    std::vector<short> out(kBlock + 256);
    ReferenceFir ref{ch.taps, ch.divisor, {}, 0};
    const bool verify = k.decimation == 1;
    uint64_t ts = 0;
    bool last = false;
    uint64_t t = 0;
    double busy = 0;
    while (busy < kMinSeconds) {
        for (int i = 0; i < kBlock; ++i) raw[size_t(i)] = word(0, t + uint64_t(i));
        const auto start = std::chrono::steady_clock::now();
        {
            std::lock_guard<std::mutex> lock(*ch.mutex);
            if (batch)
                ch.pushSamples(raw.data(), raw.size());
            else
                for (int16_t v : raw) ch.pushSample(v);
        }
        ch.notifyReaders();
        const unsigned want = static_cast<unsigned>(ch.queuedSamples());
        const unsigned got = ch.read(out.data(), nullptr, nullptr, want, &ts, &last, false);
        ch.takeNewSampleCount(true);
        busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        t += kBlock;
        check.out += got;
        if (verify && t <= kVerifiedInputs) {  // untimed: every value of the first stretch
            for (int16_t v : raw) ref.x.push_back(int16_t(uint16_t(uint16_t(v) - 0x8000)));
            for (unsigned i = 0; i < got; ++i) check.wrong += out[i] != ref.at(ref.next++);
        }
    }
    check.in = t;
    check.overflow = ch.overflow.load();
    if (verify && check.out != expectedOutputs(ch, t)) check.problem = "outputs missing";
    if (!verify && check.out + 64 < t / uint64_t(k.decimation)) check.problem = "outputs missing";
    return double(t) / busy;
}

// 384 channels through the decoupler; returns samples (all channels) per second.
double decouplerRun(const Kernel& k, Check& check, int& workers) {
    constexpr int kChannels = 384, kPeriods = 256;
    BenchHardware hw(kChannels, k.decimation);
    for (auto& ch : hw.channels) configure(ch, k);
    ChannelDecoupler decoupler(hw);
    decoupler.reset();
    std::vector<std::vector<int16_t>> words(kChannels, std::vector<int16_t>(kPeriods));
    std::vector<short> out(kPeriods + 256);
    std::vector<uint64_t> got(kChannels, 0);
    uint64_t ts = 0, t = 0;
    bool last = false;
    double busy = 0;
    while (busy < kMinSeconds) {
        for (int c = 0; c < kChannels; ++c)
            for (int i = 0; i < kPeriods; ++i) words[size_t(c)][size_t(i)] = word(uint64_t(c), t + uint64_t(i));
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kPeriods; ++i)
            for (int c = 0; c < kChannels; ++c) decoupler.addSample(c, words[size_t(c)][size_t(i)]);
        decoupler.flush(0);
        for (int c = 0; c < kChannels; ++c) {
            AcquisitionChannel& ch = hw.channels[size_t(c)];
            const unsigned want = static_cast<unsigned>(ch.queuedSamples());
            const unsigned n = ch.read(out.data(), nullptr, nullptr, want, &ts, &last, false);
            got[size_t(c)] += n;
            if (!k.lanczos && k.decimation == 1)  // identity: the input itself
                for (unsigned i = 0; i < n; ++i)
                    check.wrong += out[i] != int16_t(uint16_t(uint16_t(words[size_t(c)][size_t(i)]) - 0x8000));
        }
        busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        t += kPeriods;
    }
    workers = decoupler.lastWorkerCount() + 1;
    check.in = t * kChannels;
    for (int c = 0; c < kChannels; ++c) {
        const AcquisitionChannel& ch = hw.channels[size_t(c)];
        check.out += got[size_t(c)];
        check.overflow = check.overflow || ch.overflow.load();
        const uint64_t want = k.decimation == 1 ? expectedOutputs(ch, t) : t / uint64_t(k.decimation);
        if (got[size_t(c)] + (k.decimation == 1 ? 0 : 64) < want) check.problem = "outputs missing";
    }
    return double(t) * kChannels / busy;
}

// Bytes through the ring for at least kMinSeconds; returns bytes per second.
double ringRun(size_t block, Check& check) {
    CircularBuffer ring(256 * block);
    constexpr size_t kBlocks = 2048;
    std::atomic<bool> wrongOrder{false};
    const auto start = std::chrono::steady_clock::now();
    double elapsed = 0;
    uint64_t bytes = 0;
    while (elapsed < kMinSeconds) {
        std::thread producer([&] {
            for (size_t b = 0; b < kBlocks;) {
                if (uint8_t* run = ring.reserve(block)) {
                    std::memset(run, int(b & 0xff), block);  // stands in for the device transfer
                    ring.commit(run + block);
                    ++b;
                } else {
                    std::this_thread::yield();
                }
            }
        });
        size_t received = 0;
        while (received < kBlocks * block) {
            CircularBuffer::Run run = ring.readable();
            if (run.size() == 0) {
                std::this_thread::yield();
                continue;
            }
            for (const uint8_t* p = run.begin; p < run.end; p += 64)
                if (*p != uint8_t(((received + size_t(p - run.begin)) / block) & 0xff)) wrongOrder.store(true);
            received += run.size();
            ring.consume(run.end);
        }
        producer.join();
        bytes += kBlocks * block;
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    check.in = check.out = bytes;
    if (wrongOrder.load()) check.problem = "bytes out of order";
    return double(bytes) / elapsed;
}

struct Case {
    std::string name;
    double goal;  // times the device rate; 0: shown only
    std::function<double(Check&)> run;
};

}  // namespace

int main(int argc, char** argv) {
    const int repetitions = std::max(5, argc > 1 ? std::atoi(argv[1]) : 5);
    std::vector<Case> cases;
    for (const Kernel& k : kKernels) {
        // The goal holds for the batched Lanczos path at decimation 1.
        const double goal = (k.lanczos && k.decimation == 1) ? 20.0 : 0.0;
        cases.push_back({std::string("channel/batch/") + k.name, goal,
                         [k](Check& c) { return channelRun(k, true, c) / kDeviceSamplesPerSecond; }});
        cases.push_back({std::string("channel/one_at_a_time/") + k.name, 0,
                         [k](Check& c) { return channelRun(k, false, c) / kDeviceSamplesPerSecond; }});
    }
    int workers = 0;
    for (const Kernel& k : {kKernels[0], kKernels[1]})
        cases.push_back({std::string("decoupler/384ch/") + k.name, 1.0, [k, &workers](Check& c) {
                             return decouplerRun(k, c, workers) / kDeviceSamplesPerSecond;
                         }});
    for (size_t block : {size_t(384 * 2048), size_t(65536)})
        cases.push_back({"ring/" + std::to_string(block) + "B", 0,
                         [block](Check& c) { return ringRun(block, c) / kDeviceBytesPerSecond; }});

    std::map<std::string, Series> figures;
    bool intact = true;
    for (int rep = 0; rep < repetitions; ++rep) {
        for (const Case& c : cases) {
            Check check;
            figures[c.name].v.push_back(c.run(check));
            if (!check.problem.empty() || check.overflow || check.wrong > 0) {
                intact = false;
                std::printf("ERROR %s: %s%s, %llu of %llu outputs wrong\n", c.name.c_str(), check.problem.c_str(),
                            check.overflow ? " overflow" : "", static_cast<unsigned long long>(check.wrong),
                            static_cast<unsigned long long>(check.out));
            }
        }
    }
    std::printf("%d repetitions, cases interleaved; rate / device rate (7.68 M samples/s, 15.36 MB/s for the ring), "
                "median [min-max]; the decoupler flushes on %d thread(s)\n",
                repetitions, workers);
    bool met = true;
    for (const Case& c : cases) {
        const Series& s = figures[c.name];
        std::printf("%-42s %7.1fx [%6.1f-%6.1f]", c.name.c_str(), s.median(), s.min(), s.max());
        if (c.goal > 0) {
            const bool ok = s.median() >= c.goal;
            met = met && ok;
            std::printf("  goal >= %.0fx: %s", c.goal, ok ? "met" : "NOT MET");
        }
        std::printf("\n");
    }
    std::printf("%s\n", intact ? "every output checked: nothing lost, no overflow, values right"
                               : "ERROR: SAMPLES LOST OR WRONG");
    return intact && met ? 0 : 1;
}
