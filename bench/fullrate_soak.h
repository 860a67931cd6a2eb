// A full-rate soak of one simulated FPGA board through the library interface:
// the board streams its test ramp, reader threads take every channel with
// pelmora_acquire_read_i and check each sample and time stamp, the acquisition
// callback counts what it reports, and the process's resident memory is
// sampled once a second. Shared by the full-rate benchmark and its short test.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "frontpanel_sim.h"
#include "pelmora_amp.h"
#include "temp_paths.h"

namespace fullrate_soak {

struct Rig {
    const char* name;
    int type;
    int flags;
    int userConfig;
    int channels;
    double samplePeriod;
};

struct Result {
    int openError = 0;          // nonzero: the board could not be opened and configured
    uint64_t rowsExpected = 0;  // sample rows of the run's wall time at the board's rate and speed
    // Sample rows of the board's own clock at the stop: fewer than rowsExpected
    // when computing the samples ran behind (a busy machine), which the board's
    // clock waits for.
    uint64_t rowsClocked = 0;
    uint64_t minRead = 0, maxRead = 0;  // samples read per channel
    uint64_t wrong = 0;         // samples whose value is not the ramp's
    uint64_t gaps = 0;          // reads whose time stamp is not the next sample's
    uint64_t tailRepeats = 0;   // channels whose last sample repeats the one before (the filter's flush)
    uint64_t callbackMismatch = 0;  // channels whose callback count differs from their samples read
    uint64_t reportedChannel0 = 0;  // samples the callback reported for channel 0
    int readError = 0;          // first error code of a read
    uint64_t staleAfterError = 0;  // channels whose read after their error did not fail alike or delivered samples
    double seconds = 0;         // wall time streamed
    std::vector<double> rssMb;  // resident memory, once a second from the start of streaming
    std::vector<double> rate;   // samples read per second over all channels, each second of the run
};

inline std::atomic<uint64_t> g_reported[512];

inline void onSamples(int, int channel, unsigned samples) {
    if (channel >= 0 && channel < 512) g_reported[channel].fetch_add(samples, std::memory_order_relaxed);
}

inline double residentMb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return double(resident) * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The ramp sample of a channel: raw (sample + 1000 x channel) & 0x7FFF, less the mid-scale.
inline short rampSample(int channel, uint64_t sample) {
    return static_cast<short>(static_cast<int>((sample + 1000u * static_cast<unsigned>(channel)) & 0x7FFF) - 0x8000);
}

// Streams rig for the given wall time at speedPercent of real time with `readers` reading threads.
// ramp false: the board streams its model cells, and only time stamps and counts are checked.
inline Result run(const Rig& rig, double seconds, double speedPercent, int readers, bool ramp = true) {
    Result r;
    const std::string serial = "SOAK000001";
    const auto path = pelmora_test::tempPath("fullrate_soak_");  // the board list, removed at exit
    std::ofstream(path) << "fpga serial=" << serial << " type=" << rig.type << " flags=" << rig.flags
                        << (ramp ? " signal=ramp\n" : " signal=cell\n");
    ::setenv("PELMORA_SIM_CONFIG", path.c_str(), 1);
    if (pelmoraSim_Reload() != 0) {
        r.openError = -1;
        return r;
    }
    int count = 0, h = -1;
    if ((r.openError = pelmora_enumerate(&count)) != 0) return r;
    if ((r.openError = pelmora_initialize(&h, 0)) != 0) return r;
    if (rig.userConfig && (r.openError = pelmora_user_config_set(h, rig.userConfig)) != 0) return r;
    pelmora_hw_props props{};
    pelmora_get_hw_props(h, &props);
    if (props.nchans != rig.channels || props.sample_period_min != rig.samplePeriod) {
        r.openError = -2;
        pelmora_finalize(h);
        return r;
    }
    pelmoraSim_Set(serial.c_str(), "speed", speedPercent);
    for (auto& c : g_reported) c = 0;
    pelmora_acquire_set_callback(h, onSamples, 4096);

    const int n = rig.channels;
    std::vector<uint64_t> next(size_t(n), 0);  // each channel's next expected time stamp
    constexpr uint64_t kNone = ~uint64_t(0);
    std::vector<uint64_t> repeatAt(size_t(n), kNone);  // where a channel repeated its previous sample
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> wrong{0}, gaps{0};
    std::atomic<int> readError{0};
    std::atomic<uint64_t> staleAfterError{0};
    std::atomic<uint64_t> total{0};
    auto reader = [&](int k) {
        std::vector<short> buf(4096);
        std::vector<bool> done(size_t(n), false);
        int left = 0;
        for (int c = k; c < n; c += readers) ++left;
        while (left > 0) {
            for (int c = k; c < n; c += readers) {
                if (done[size_t(c)]) continue;
                unsigned got = 0;
                unsigned long long first = 0;
                bool last = false;
                const int e = pelmora_acquire_read_i(h, c, int(buf.size()), buf.data(), &got, &first, &last);
                if (e != 0) {
                    int none = 0;
                    readError.compare_exchange_strong(none, e);
                    // The error stays: nothing read before it is delivered after it.
                    unsigned again = 0;
                    bool lastAgain = false;
                    if (pelmora_acquire_read_i(h, c, int(buf.size()), buf.data(), &again, &first, &lastAgain) != e ||
                        again != 0 || !last || !lastAgain)
                        staleAfterError.fetch_add(1, std::memory_order_relaxed);
                }
                if (got > 0) {
                    uint64_t& expect = next[size_t(c)];
                    if (first != expect) gaps.fetch_add(1, std::memory_order_relaxed);
                    uint64_t bad = 0;
                    for (unsigned i = 0; ramp && i < got; ++i) {
                        if (buf[i] == rampSample(c, first + i)) continue;
                        // The software filter's flush at the end repeats the last sample: allowed
                        // once, as the channel's very last sample (checked at the end).
                        if (repeatAt[size_t(c)] == kNone && first + i > 0 && buf[i] == rampSample(c, first + i - 1)) {
                            repeatAt[size_t(c)] = first + i;
                            continue;
                        }
                        ++bad;
                    }
                    if (bad) wrong.fetch_add(bad, std::memory_order_relaxed);
                    expect = first + got;
                    total.fetch_add(got, std::memory_order_relaxed);
                }
                if ((stop.load() && last) || e != 0) {
                    done[size_t(c)] = true;
                    --left;
                }
            }
        }
    };

    // Continuous stimuli: boards whose channels wait for a stimulus start deliver from the first sample.
    if (pelmora_acquire_start(h, 1, true, true, true, false) != 0) {
        r.openError = -3;
        pelmora_finalize(h);
        return r;
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int k = 0; k < readers; ++k) threads.emplace_back(reader, k);
    r.rssMb.push_back(residentMb());
    uint64_t before = 0;
    for (int s = 1; s <= int(seconds); ++s) {
        std::this_thread::sleep_until(t0 + std::chrono::seconds(s));
        // The simulated board journals every transfer up to a bound that a
        // large board reaches only after many minutes: the memory figures are
        // the library's without it.
        pelmoraSim_ClearJournal(serial.c_str());
        r.rssMb.push_back(residentMb());
        const uint64_t now = total.load();
        r.rate.push_back(double(now - before));
        before = now;
        if (readError.load() != 0) break;
    }
    r.rowsClocked = uint64_t(std::max(0.0, pelmoraSim_Get(serial.c_str(), "stream_rows")));
    pelmora_acquire_stop(h);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stop = true;
    for (auto& t : threads) t.join();

    r.rowsExpected = uint64_t(r.seconds * speedPercent / 100.0 / rig.samplePeriod);
    r.minRead = *std::min_element(next.begin(), next.end());
    r.maxRead = *std::max_element(next.begin(), next.end());
    r.wrong += wrong.load();
    r.gaps = gaps.load();
    for (int c = 0; c < n; ++c) {
        if (repeatAt[size_t(c)] == kNone) continue;
        if (repeatAt[size_t(c)] + 1 == next[size_t(c)]) ++r.tailRepeats;
        else ++r.wrong;
    }
    r.readError = readError.load();
    r.staleAfterError = staleAfterError.load();
    r.reportedChannel0 = g_reported[0].load();
    for (int c = 0; c < n; ++c)
        if (g_reported[c].load() != next[size_t(c)]) ++r.callbackMismatch;
    pelmora_acquire_set_callback(h, nullptr, 4096);
    pelmora_finalize(h);
    return r;
}

}  // namespace fullrate_soak
