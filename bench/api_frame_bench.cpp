// Cost of the call frame of the exports while tracing is off: each export is
// timed against the bare Hardware operation it wraps, on the same amplifier
// and arguments, in interleaved repetitions (order alternating). Reports the
// median and the 10th..90th percentile of the per-call difference in ns and
// checks it against the goal (at most 50 ns more than the bare call).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_family.h"
#include "api_frame.h"
#include "pelmora_amp.h"

namespace {

using namespace DariduzUVO;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 200000;
constexpr int kRepetitions = 41;
constexpr double kGoalNs = 50.0;

// Nanoseconds per call of f over kCalls calls; sink collects the results.
double perCall(const std::function<long(int)>& f, long& sink) {
    const auto start = Clock::now();
    for (int i = 0; i < kCalls; ++i) sink += f(i);
    const auto end = Clock::now();
    return std::chrono::duration<double, std::nano>(end - start).count() / kCalls;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[at];
}

// Runs both forms interleaved; returns false when the overhead misses the goal
// or the two forms disagree.
bool compare(const char* name, const std::function<long(int)>& bare, const std::function<long(int)>& exported) {
    std::vector<double> bare_ns, export_ns, diff_ns;
    long bare_sink = 0, export_sink = 0;
    for (int rep = 0; rep < kRepetitions; ++rep) {
        double b = 0, e = 0;
        if (rep % 2 == 0) {
            b = perCall(bare, bare_sink);
            e = perCall(exported, export_sink);
        } else {
            e = perCall(exported, export_sink);
            b = perCall(bare, bare_sink);
        }
        bare_ns.push_back(b);
        export_ns.push_back(e);
        diff_ns.push_back(e - b);
    }
    const bool same = bare_sink == export_sink;
    const double median = percentile(diff_ns, 0.5);
    std::printf("%-28s bare %7.2f ns  export %7.2f ns  overhead median %6.2f ns (p10 %6.2f .. p90 %6.2f)"
                "  goal <= %.0f ns: %s%s\n",
                name, percentile(bare_ns, 0.5), percentile(export_ns, 0.5), median, percentile(diff_ns, 0.1),
                percentile(diff_ns, 0.9), kGoalNs, median <= kGoalNs ? "met" : "MISSED",
                same ? "" : "  (results differ!)");
    return same && median <= kGoalNs;
}

}  // namespace

int main() {
    testing::FakeFamily family({{L"BENCH", testing::FakeHardwareOptions{.model = PELMORA_HW_MODEL_GORLANDE,
                                                                         .nchans = 8,
                                                                         .build_registers = true},
                                 0}});
    testing::ScopedFamilies families({&family});
    int h = -1;
    if (pelmora_initialize(&h, 0) != PELMORA_ERR_OK) {
        std::printf("cannot open the bench amplifier\n");
        return 1;
    }
    // The bare calls go through the same object, virtually, as the exports do.
    Hardware* hw = &api::checkHandle(h);
    if (pelmora_chan_set_gain(h, 3, 2) != PELMORA_ERR_OK) return 1;

    bool ok = true;
    ok &= compare(
        "pelmora_chan_get_gain",
        [hw](int i) {
            int g = -1;
            hw->ChannelGetGain(i & 7, &g);
            return static_cast<long>(g);
        },
        [h](int i) {
            int g = -1;
            pelmora_chan_get_gain(h, i & 7, &g);
            return static_cast<long>(g);
        });
    ok &= compare(
        "pelmora_chan_set_digital_leak",
        [hw](int i) { return static_cast<long>(hw->ChannelSetDigitalLeak(i & 7, 1e-9 * (i & 3))); },
        [h](int i) { return static_cast<long>(pelmora_chan_set_digital_leak(h, i & 7, 1e-9 * (i & 3))); });
    ok &= compare(
        "pelmora_get_hw_props",
        [hw](int) {
            pelmora_hw_props p;
            p = hw->hw_props;
            benchmark::DoNotOptimize(p);  // the whole record, as the export copies it
            return static_cast<long>(p.nchans);
        },
        [h](int) {
            pelmora_hw_props p;
            pelmora_get_hw_props(h, &p);
            benchmark::DoNotOptimize(p);
            return static_cast<long>(p.nchans);
        });
    pelmora_finalize(h);
    return ok ? 0 : 2;
}
