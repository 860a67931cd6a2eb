// Throughput of the sample path against the fastest device: a 384-channel
// FPGA amplifier at 20 kHz delivers 7.68 M samples/s (15.36 MB/s raw).
//   PushRead/<case>: samples per second through pushSample + read on one core;
//   PushBatchRead/<case>: the same through pushSamples, the decoupler's call.
//   RingTransfer: bytes per second through the raw byte ring, one producer
//   thread (in-place transfers) and one consumer thread.
// Each reports x_device, its rate divided by the device rate (goal: >= 20).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "CircularBuffer.h"
#include "hardware.h"
#include "qdu_util.h"
#include "src/acquisition/acquisition_channel.h"

namespace {

using DariduzUVO::AcquisitionChannel;
using DariduzUVO::CircularBuffer;

constexpr double kDeviceSamplesPerSecond = 384.0 * 20000.0;
constexpr double kDeviceBytesPerSecond = kDeviceSamplesPerSecond * 2.0;

class BenchHardware : public DariduzUVO::Hardware {
public:
    explicit BenchHardware(int decimation) : Hardware(1) {
        model = PELMORA_HW_MODEL_KORVAL;
        hw_props.nchans = 1;
        hw_props.nstimuli = 1;
        hw_props.bits_per_sample = 16;
        hw_props.sample_period_min = 50e-6;
        sample_period_multiplier = decimation;
        channels.assign(1, AcquisitionChannel(this));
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

enum Case { kIdentity = 0, kLanczos = 1, kIdentityDecimate4 = 2, kLanczosDecimate4 = 3 };

void pushReadLoop(benchmark::State& state, bool batch) {
    const Case c = static_cast<Case>(state.range(0));
    const bool lanczos = c == kLanczos || c == kLanczosDecimate4;
    const int decimation = (c == kIdentityDecimate4 || c == kLanczosDecimate4) ? 4 : 1;
    BenchHardware hw(decimation);
    AcquisitionChannel& ch = hw.channels[0];
    ch.setAutoDownsample(decimation > 1);
    ch.updateDownsample();
    if (lanczos) {
        ch.swFilterSet(make_lanczos_kernel(33.7, 3));  // 101 taps
        ch.swFilterEnable(true);
    } else {
        ch.swFilterEnable(false);
    }
    ch.reset();
    ch.configureAcquire(false, true, false, 1);
    ch.setRunning(true);
    {
        std::lock_guard<std::mutex> lock(*ch.mutex);
        ch.stimulusStarted(0);  // swaps the kernel in
    }

    constexpr int kBlock = 4096;  // samples per producer batch
    std::vector<int16_t> raw(kBlock);
    for (int i = 0; i < kBlock; ++i) raw[size_t(i)] = static_cast<int16_t>(0x8000 + (i * 37) % 3000 - 1500);
    std::vector<short> out(kBlock);
    uint64_t ts = 0;
    bool last = false;
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> lock(*ch.mutex);
            if (batch)
                ch.pushSamples(raw.data(), raw.size());
            else
                for (int16_t v : raw) ch.pushSample(v);
        }
        ch.notifyReaders();
        unsigned want = static_cast<unsigned>(ch.queuedSamples());
        unsigned got = ch.read(out.data(), nullptr, nullptr, want, &ts, &last, false);
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(got);
        ch.takeNewSampleCount(true);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.SetItemsProcessed(state.iterations() * kBlock);
    state.counters["x_device"] = double(state.iterations()) * kBlock / seconds / kDeviceSamplesPerSecond;
    static const char* names[] = {"identity", "lanczos101", "identity_decimate4", "lanczos101_decimate4"};
    state.SetLabel(names[c]);
}
void PushRead(benchmark::State& state) { pushReadLoop(state, false); }
void PushBatchRead(benchmark::State& state) { pushReadLoop(state, true); }
BENCHMARK(PushRead)->DenseRange(0, 3)->UseRealTime();
BENCHMARK(PushBatchRead)->DenseRange(0, 3)->UseRealTime();

void RingTransfer(benchmark::State& state) {
    const size_t block = static_cast<size_t>(state.range(0));
    CircularBuffer ring(256 * block);
    constexpr size_t kBlocksPerIteration = 256;
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::atomic<bool> done{false};
        std::thread producer([&] {
            for (size_t b = 0; b < kBlocksPerIteration;) {
                if (uint8_t* run = ring.reserve(block)) {
                    std::memset(run, int(b), block);  // stands in for the device transfer
                    ring.commit(run + block);
                    ++b;
                } else {
                    std::this_thread::yield();
                }
            }
            done.store(true);
        });
        size_t received = 0;
        uint64_t checksum = 0;
        while (received < kBlocksPerIteration * block) {
            CircularBuffer::Run run = ring.readable();
            if (run.size() == 0) {
                std::this_thread::yield();
                continue;
            }
            for (const uint8_t* p = run.begin; p < run.end; p += 64) checksum += *p;  // touch every line
            received += run.size();
            ring.consume(run.end);
        }
        producer.join();
        benchmark::DoNotOptimize(checksum);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double bytes = double(kBlocksPerIteration * block);
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
    state.counters["x_device"] = double(state.iterations()) * bytes / seconds / kDeviceBytesPerSecond;
}
BENCHMARK(RingTransfer)->Arg(384 * 2048)->Arg(65536)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
