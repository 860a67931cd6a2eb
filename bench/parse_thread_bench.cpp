// Throughput of the parse thread's work on one core: FPGA frames cut into
// channel samples, converted and queued in the channel buffers.
//   Parse/<layout>: AcquireParseThread::parse on ready frames (decoupler on
//     one processor), channels drained between iterations (not timed); in
//     the "ch0_read" layout only channel 0 is read, the others are kept over
//     their capacity (filled before the timed runs);
//   Deinterleave/<layout>: the reference, a bare copy of every word into a
//     per-channel vector, on the same bytes.
// x_device: bytes per second over the fastest FPGA stream, 16 ch x 480 kHz or
// 384 ch x 20 kHz (15.36 MB/s); goal >= 20. The runs are repeated and
// interleaved; read the median rows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "CircularBuffer.h"
#include "hardware.h"
#include "src/acquisition/acquire_parse_thread.h"
#include "src/acquisition/acquisition_channel.h"
#include "src/stimulus/stimulus.h"

namespace {

using namespace DariduzUVO;

constexpr double kDeviceBytesPerSecond = 384.0 * 20000.0 * 2.0;
constexpr double kGoal = 20.0;

struct Layout {
    const char* name;
    int model;
    int channels;
    bool header;
    unsigned samplesPerSlot;
    int frames;  // per iteration
    bool onlyFirstRead = false;  // the other channels stay over capacity
};

const Layout kLayouts[] = {
    {"zuk_turbo_16ch_header_3072", PELMORA_HW_MODEL_ZUK, 16, true, 3072, 4},
    {"merido_384ch_header_128", PELMORA_HW_MODEL_MERIDO, 384, true, 128, 4},
    {"korvalplus_16ch_plain_128", PELMORA_HW_MODEL_KORVAL_PLUS, 16, false, 128, 96},
    {"merido_384ch_header_128_ch0_read", PELMORA_HW_MODEL_MERIDO, 384, true, 128, 4, true},
};
// Capacity of the unread channels of an onlyFirstRead layout: reached by the
// untimed fill, so that the timed runs see full queues.
constexpr uint32_t kUnreadCapacity = 4096;

class BenchHardware : public Hardware {
public:
    BenchHardware(int model_, int nchans) : Hardware(1) {
        model = model_;
        hw_props.nchans = nchans;
        hw_props.nstimuli = 1;
        hw_props.bits_per_sample = 16;
        hw_props.sample_period_min = 50e-6;
        vcmds.emplace_back(this);
        for (int c = 0; c < nchans; ++c) {
            channels.emplace_back(this);
            channels.back().channel = c;
        }
        for (AcquisitionChannel& ch : channels) {
            ch.updateDownsample();
            ch.reset();
            ch.configureAcquire(false, true, false, 1);
            ch.setRunning(true);
        }
    }
    int getAcquireError(int) override { return 0; }
    double getStimulusHold(int) override { return 0.0; }
    void updateChannelOffsets(int) override {}
    void startAcquire(int, bool, bool, bool, bool, bool) override {}
    void stopAcquire() override {}
    bool isAcquiring() override { return false; }
    bool isAcquireContinuous() override { return true; }
    void setTelegraphEnable(bool) override {}
    void applyTelegraph(int) override {}
};

std::vector<uint8_t> frames(const Layout& l) {
    std::vector<uint8_t> out;
    auto put = [&](uint16_t w) {
        out.push_back(uint8_t(w & 0xFF));
        out.push_back(uint8_t(w >> 8));
    };
    for (int f = 0; f < l.frames; ++f) {
        if (l.header) put(0), put(0), put(0);
        for (unsigned r = 0; r < l.samplesPerSlot; ++r)
            for (int s = 0; s < l.channels; ++s) put(uint16_t(0x8000 + (int(r) + s) % 2000 - 1000));
    }
    return out;
}

void Parse(benchmark::State& state) {
    const Layout& l = kLayouts[state.range(0)];
    BenchHardware hw(l.model, l.channels);
    CircularBuffer ring(1);
    std::mutex m;
    std::condition_variable cv;
    AcquireParseThread parser(hw, m, cv, ring, [] { return 1u; });
    parser.start(l.channels, l.header, l.header ? 6 : 2, l.samplesPerSlot, false, false);
    const std::vector<uint8_t> bytes = frames(l);
    const size_t perChannel = size_t(l.frames) * l.samplesPerSlot;
    std::vector<short> out(perChannel * 2);
    size_t checked = 0, bad = 0;
    double seconds = 0;
    // Reads channel c out; the output check: its ramp, row by row.
    auto drain = [&](int c) {
        AcquisitionChannel& ch = hw.channels[size_t(c)];
        while (const unsigned want = unsigned(std::min(ch.queuedSamples(), out.size()))) {
            uint64_t ts = 0;
            bool last = false;
            const unsigned got = ch.read(out.data(), nullptr, nullptr, want, &ts, &last, false);
            for (unsigned k = 0; k < got; k += 97, ++checked)
                if (out[k] != short((int((ts + k) % l.samplesPerSlot) + c) % 2000 - 1000)) ++bad;
        }
        ch.takeNewSampleCount(true);
    };
    const int readChannels = l.onlyFirstRead ? 1 : l.channels;
    if (l.onlyFirstRead) {
        for (size_t c = 1; c < hw.channels.size(); ++c) hw.channels[c].capacity.store(kUnreadCapacity);
        while (hw.channels.back().queuedSamples() <= kUnreadCapacity) {
            parser.parse(bytes.data(), bytes.size());
            drain(0);
        }
    }
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        parser.parse(bytes.data(), bytes.size());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.PauseTiming();
        for (int c = 0; c < readChannels; ++c) drain(c);
        state.ResumeTiming();
    }
    // Full queues, each flagged, and every input counted as on channel 0.
    if (l.onlyFirstRead)
        for (const AcquisitionChannel& ch : hw.channels)
            if (&ch != &hw.channels[0] && (ch.queuedSamples() != kUnreadCapacity + 1 || !ch.overflow.load() ||
                                           ch.inputCount != hw.channels[0].inputCount))
                ++bad;
    if (bad) state.SkipWithError(("wrong samples: " + std::to_string(bad) + " of " + std::to_string(checked)).c_str());
    const double rate = double(state.iterations()) * double(bytes.size()) / seconds;
    state.SetBytesProcessed(int64_t(state.iterations() * bytes.size()));
    state.counters["x_device"] = rate / kDeviceBytesPerSecond;
    state.counters["goal_x"] = kGoal;
    state.SetLabel(l.name);
}

void Deinterleave(benchmark::State& state) {
    const Layout& l = kLayouts[state.range(0)];
    const std::vector<uint8_t> bytes = frames(l);
    std::vector<std::vector<int16_t>> lists(size_t(l.channels));
    for (auto& v : lists) v.reserve(size_t(l.frames) * l.samplesPerSlot);
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (auto& v : lists) v.clear();
        const uint8_t* p = bytes.data();
        for (int f = 0; f < l.frames; ++f) {
            if (l.header) p += 6;
            for (unsigned r = 0; r < l.samplesPerSlot; ++r)
                for (int s = 0; s < l.channels; ++s, p += 2) lists[size_t(s)].push_back(int16_t(p[0] | (p[1] << 8)));
        }
        benchmark::DoNotOptimize(lists.data());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.SetBytesProcessed(int64_t(state.iterations() * bytes.size()));
    state.counters["x_device"] = double(state.iterations()) * double(bytes.size()) / seconds / kDeviceBytesPerSecond;
    state.counters["goal_x"] = kGoal;
    state.SetLabel(l.name);
}

BENCHMARK(Parse)->DenseRange(0, 3)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(Deinterleave)->DenseRange(0, 2)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.push_back(interleave.data());
    int n = int(args.size());
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
