// Full-rate soak through the library interface: a simulated Zuk Turbo (16
// channels at 480 kHz) and a 384-channel Merido (20 kHz) stream for a minute of
// wall time each, at the boards' real rate: first with the test ramp, whose
// every sample is checked (values, time stamps, callback counts), then with the
// model cells (time stamps and callback counts; the cells must keep up with
// the board's clock, or the stream comes more slowly than the board's rate and
// the read/produced figure falls). The figures are the
// samples read against the samples the board produced (the whole run, and
// median [min-max] over its seconds), and the resident memory after a warm-up
// against its end. The boards are not paced: a library that falls behind
// them overflows the board's FIFO or its own ring, which every read reports.
// Then the margin over real time: the ramp runs again, the board's clock at 1,
// 2, 4, 8 and 16 times real time (10 s each, or the runs' seconds if fewer),
// until a run does not keep up (at least 3 runs a speed); each speed gives the
// samples processed per second of wall time over the device's real rate
// (median [min-max] over the runs), and the margin is the slowest run of the
// fastest speed that kept up (below 1, what real time made of it: the library
// falls behind the device). The simulated
// board computes its samples on the library's transfer thread: its clock
// figure shows when that, not the library, set the pace.
// The rigs take turns when repeated; a rig name (zuk_turbo, merido) runs that rig alone.
//   fullrate_soak_bench [seconds per run] [repetitions] [rig]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "fullrate_soak.h"

namespace {

// The channel queues grow to hold the largest read burst early in a run; growth
// after the warm-up is what a leak would show.
constexpr double kWarmUpSeconds = 20;
constexpr double kMemoryGrowthGoalMb = 8;  // after the warm-up, for the rest of the run
constexpr double kRateGoal = 0.99;         // samples read over the samples the board produced
constexpr double kMarginSeconds = 10;      // per run of the margin
constexpr double kMarginSpeeds[] = {100, 200, 400, 800, 1600};  // percent of real time

struct Spread {
    double median, min, max;
};

Spread spreadOf(std::vector<double> v) {
    if (v.empty()) return {0, 0, 0};
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

// Every sample read is the ramp's, in order and counted, with no error: an
// overflow of the board's FIFO or of the library's ring ends the run with one.
bool exact(const fullrate_soak::Result& r) {
    return r.wrong == 0 && r.gaps == 0 && r.callbackMismatch == 0 && r.readError == 0 && r.staleAfterError == 0 &&
           r.maxRead - r.minRead <= 1;
}

// The margin over real time of one rig: returns false when the checks of a
// run failed (a run that merely did not keep up ends the sweep).
bool margin(const fullrate_soak::Rig& rig, double seconds, int repetitions) {
    const double deviceRate = rig.channels / rig.samplePeriod;
    double kept = 0;
    bool ok = true;
    for (double speed : kMarginSpeeds) {
        std::vector<double> processed, clock;
        int behind = 0, failed = 0;
        for (int rep = 0; rep < repetitions; ++rep) {
            const fullrate_soak::Result r = fullrate_soak::run(rig, seconds, speed, 4, true);
            if (r.openError != 0) {
                std::printf("%s: cannot open the board (%d)\n", rig.name, r.openError);
                return false;
            }
            const double produced = double(std::max<uint64_t>(1, r.rowsExpected));
            // Samples of every channel processed per second of wall time, over the device's rate.
            processed.push_back(double(r.minRead) * rig.channels / r.seconds / deviceRate);
            clock.push_back(double(r.rowsClocked) / produced);
            const bool overflow = r.readError == PELMORA_ERR_HW_BUFFER_OVERFLOW ||
                                  r.readError == PELMORA_ERR_SW_BUFFER_OVERFLOW ||
                                  r.readError == PELMORA_ERR_CHANNEL_BUFFER_OVERFLOW;
            if (overflow || double(r.minRead) / produced < kRateGoal) ++behind;
            if (!exact(r) && !overflow) ++failed;
        }
        const Spread p = spreadOf(processed), c = spreadOf(clock);
        std::printf("%s margin, board at %.0f x real time: processed/device rate %.2f [%.2f-%.2f], board's clock/its "
                    "speed %.3f [%.3f-%.3f]; %d of %d runs fell behind, %d with wrong samples\n",
                    rig.name, speed / 100, p.median, p.min, p.max, c.median, c.min, c.max, behind, repetitions, failed);
        ok = ok && failed == 0;
        if (behind > 0 || failed > 0) {
            if (speed == kMarginSpeeds[0]) kept = p.min;
            break;
        }
        kept = p.min;
    }
    std::printf("%s: margin over real time %.2f (goal >= %.2f: the slowest run of the fastest speed kept up with)\n",
                rig.name, kept, kRateGoal);
    return ok && kept >= kRateGoal;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60;
    const int repetitions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    const std::string only = argc > 3 ? argv[3] : "";
    const fullrate_soak::Rig rigs[] = {{"zuk_turbo", 4, 3, 1, 16, 1.0 / 480000}, {"merido", 6, 1, 0, 384, 50e-6}};
    bool ok = true;
    for (int rep = 0; rep < repetitions; ++rep) {
        for (const auto& [rig, ramp] : {std::pair{rigs[0], true}, {rigs[1], true}, {rigs[0], false}, {rigs[1], false}}) {
            if (!only.empty() && only != rig.name) continue;
            const fullrate_soak::Result r = fullrate_soak::run(rig, seconds, 100, 4, ramp);
            if (r.openError != 0) {
                std::printf("%s: cannot open the board (%d)\n", rig.name, r.openError);
                ok = false;
                continue;
            }
            const double deviceRate = rig.channels / rig.samplePeriod;
            std::vector<double> ratios;
            // The first second includes the start; the rest are steady.
            for (size_t s = 1; s < r.rate.size(); ++s) ratios.push_back(r.rate[s] / deviceRate);
            const Spread rate = spreadOf(ratios);
            const size_t warm = std::min(r.rssMb.size() - 1, size_t(kWarmUpSeconds));
            const double growth = r.rssMb.back() - r.rssMb[warm];
            // Linear from the warm-up on: a leak shows as a steady rate.
            const double perHour = r.rssMb.size() - 1 > warm ? growth * 3600.0 / double(r.rssMb.size() - 1 - warm) : 0.0;
            const double peak = *std::max_element(r.rssMb.begin(), r.rssMb.end());
            const bool checked = exact(r);
            const double whole = double(r.minRead) / double(std::max<uint64_t>(1, r.rowsExpected));
            // Below 1: the board's cells were computed more slowly than real time.
            const double clocked = double(r.rowsClocked) / double(std::max<uint64_t>(1, r.rowsExpected));
            std::printf("%s (%s), %.0f s, %d channels: read/produced %.4f (goal >= %.2f), per second %.4f [%.4f-%.4f], "
                        "board's clock/wall time %.4f; "
                        "%llu of %llu samples per channel, %llu wrong, %llu gaps, %llu callback mismatches, "
                        "read error %d, %llu tail repeats: %s; resident memory %.1f MB after %.0f s, %.1f MB at "
                        "the end (growth %.1f MB, %.1f MB per hour, goal <= %.0f), peak %.1f MB\n",
                        rig.name, ramp ? "ramp, values checked" : "cells", r.seconds, rig.channels, whole, kRateGoal, rate.median, rate.min, rate.max, clocked,
                        static_cast<unsigned long long>(r.minRead), static_cast<unsigned long long>(r.rowsExpected),
                        static_cast<unsigned long long>(r.wrong), static_cast<unsigned long long>(r.gaps),
                        static_cast<unsigned long long>(r.callbackMismatch), r.readError,
                        static_cast<unsigned long long>(r.tailRepeats), checked ? "exact" : "FAILED", r.rssMb[warm],
                        kWarmUpSeconds, r.rssMb.back(), growth, perHour, kMemoryGrowthGoalMb, peak);
            ok = ok && checked && whole >= kRateGoal && growth <= kMemoryGrowthGoalMb;
        }
    }
    for (const auto& rig : rigs) {
        if (!only.empty() && only != rig.name) continue;
        ok = margin(rig, std::min(seconds, kMarginSeconds), std::max(3, repetitions)) && ok;
    }
    return ok ? 0 : 1;
}
