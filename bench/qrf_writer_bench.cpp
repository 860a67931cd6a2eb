// The capture writer at the fastest device's rate: 384 channels x 20 kHz for 60 s
// of simulated time, handed over in 1000-sample calls per channel as the program
// does, with samples that never repeat (a per-channel, per-sample hash). The CPU
// time of every thread of the process (the caller, the writer thread and the sync
// thread) is counted, less the time spent making the samples; the goal is at least
// 8 simulated seconds per CPU second on one core (run it under taskset -c N).
// Every repetition reads the file back and checks every sample.
//   qrf_writer_bench [repetitions] [seconds]
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "pelmora_qrf.h"

namespace {

constexpr int channels = 384;
constexpr int rate = 20000;
// Has to divide the sample total, since record always writes whole calls: 20000 samples per second
// are 20 calls. It does not divide the frame length, so calls straddle frames: 32 of them make
// 32000 samples and the 33rd crosses the limit of 32800.
constexpr unsigned call = 1000;
constexpr unsigned frame_samples = 32800;

// Sample i of channel c: a level per channel, a slow drift and noise of sigma ~6.5.
inline short sample(std::uint64_t c, std::uint64_t i)
{
    // The value depends on c and i alone, so the read check can compute it again instead of
    // keeping the samples. The shift keeps the inputs of different channels apart as long as i
    // stays below 2^40.
    std::uint64_t z = (c << 40) + i + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    // Two bytes add up to 0..510; less 255 and divided by 16 that is -15..15, with small values
    // the most frequent.
    const int noise = (static_cast<int>(z & 0xff) + static_cast<int>((z >> 8) & 0xff) - 255) / 16;
    // The level is 0 to 600 and the drift 0 to 63, one up every 4096 samples, so the sum stays
    // within -15..678 and the cast loses nothing.
    return static_cast<short>(100 * static_cast<int>(c % 7) + static_cast<int>((i >> 12) % 64) + noise);
}

double cpu_seconds(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double process_cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u); // every thread, the joined ones included
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// cpu leaves out the time in generate, while wall includes it. A block that cannot be read adds to
// wrong and not to read.
struct run {
    double cpu = 0, wall = 0, generate = 0, file_mb = 0;
    std::uint64_t wrong = 0, read = 0;
};

run record(const std::string &path, int seconds)
{
    run r;
    const std::uint64_t total = std::uint64_t(rate) * seconds;
    std::vector<short> block(call);
    // Taken before the writer is created, so the cost of its setup is counted too.
    const double cpu0 = process_cpu_seconds();
    const auto wall0 = std::chrono::steady_clock::now();
    int h = -1;
    if (qrfw_initialize(&h, path.c_str(), channels, 1, 1.0 / rate, 16, frame_samples) != QRF_OK) {
        std::printf("ERROR: cannot create %s\n", path.c_str());
        std::exit(2);
    }
    qrfw_start_writing_frames(h);
    for (std::uint64_t at = 0; at < total; at += call) {
        for (int c = 0; c < channels; ++c) {
            // The clock of the calling thread alone: what other threads do meanwhile is not taken
            // for sample making and so stays in the writer's CPU time.
            const double g0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
            for (unsigned i = 0; i < call; ++i)
                block[i] = sample(static_cast<std::uint64_t>(c), at + i);
            r.generate += cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - g0;
            if (qrfw_write_samples(h, c, block.data(), call) != QRF_OK) {
                std::printf("ERROR: write failed\n");
                std::exit(2);
            }
        }
    }
    // Finalize comes before the closing clock readings, so the work it does or waits for is part
    // of the result, and before the file is measured and read back.
    if (qrfw_finalize(h) != QRF_OK) {
        std::printf("ERROR: finalize failed\n");
        std::exit(2);
    }
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    r.cpu = process_cpu_seconds() - cpu0 - r.generate;
    r.file_mb = double(std::filesystem::file_size(path)) / 1e6;

    // Every sample back.
    int rh = -1;
    if (qrfr_open(&rh, path.c_str()) != QRF_OK) {
        std::printf("ERROR: cannot open %s\n", path.c_str());
        std::exit(2);
    }
    qrf_file_info info{};
    qrfr_get_info(rh, &info);
    if (info.total_samples != total)
        std::printf("ERROR: %llu samples per channel in the file, %llu written\n",
                    static_cast<unsigned long long>(info.total_samples), static_cast<unsigned long long>(total));
    std::vector<short> back(frame_samples);
    for (int c = 0; c < channels; ++c) {
        for (std::uint64_t at = 0; at < total; at += frame_samples) {
            // The last block is shorter: 60 s are 1200000 samples, that is 36 blocks of 32800 and
            // one of 19200.
            const unsigned n = static_cast<unsigned>(std::min<std::uint64_t>(frame_samples, total - at));
            if (qrfr_read_i(rh, c, at, n, back.data()) != QRF_OK) {
                // The whole block counts as wrong and is missing from read, so either test in main
                // rejects the run; the other blocks are still checked.
                r.wrong += n;
                continue;
            }
            for (unsigned i = 0; i < n; ++i)
                r.wrong += back[i] != sample(static_cast<std::uint64_t>(c), at + i);
            r.read += n;
        }
    }
    qrfr_close(rh);
    std::filesystem::remove(path);
    return r;
}

// Takes a copy to sort, which leaves the caller's order alone. The list must not be empty; main
// always passes at least five values.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char **argv)
{
    const int repetitions = std::max(5, argc > 1 ? std::atoi(argv[1]) : 5);
    const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 60;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    // Only counts the CPUs this process may use, for the printed notes; nothing is pinned here.
    sched_getaffinity(0, sizeof cpus, &cpus);
    // The variable chooses the disk to measure; without it the system's temporary directory is
    // used. The process id in the name keeps runs at the same time apart.
    const char *dir = std::getenv("QRF_BENCH_DIR");
    const std::string path = ((dir ? std::filesystem::path(dir) : std::filesystem::temp_directory_path()) /
                              ("qrf_writer_bench_" + std::to_string(::getpid()) + ".qrf"))
                                 .string();
    std::printf("writer: %d channels x %d Hz x %d s in %u-sample calls, frames of %u; %d CPU(s) allowed; file in %s\n",
                channels, rate, seconds, call, frame_samples, CPU_COUNT(&cpus), path.c_str());
    std::vector<double> cpu_ratio, wall_ratio;
    bool exact = true;
    for (int rep = 0; rep < repetitions; ++rep) {
        const run r = record(path, seconds);
        // Simulated seconds per CPU second: 60 s written with 6 s of CPU time give 10.
        cpu_ratio.push_back(seconds / r.cpu);
        wall_ratio.push_back(seconds / r.wall);
        // Both tests are needed: no wrong sample, and the full number compared, which is 20000 x
        // 60 x 384 = 460800000 for the default length.
        exact = exact && r.wrong == 0 && r.read == std::uint64_t(rate) * seconds * channels;
        std::printf("  run %d: CPU %.2f s (samples made: %.2f s, not counted), wall %.2f s, file %.0f MB "
                    "(raw %.0f MB), %llu of %llu samples read back wrong\n",
                    rep + 1, r.cpu, r.generate, r.wall, r.file_mb, double(channels) * rate * seconds * 2 / 1e6,
                    static_cast<unsigned long long>(r.wrong), static_cast<unsigned long long>(r.read));
    }
    const double m = median(cpu_ratio);
    std::printf("simulated time / CPU time of all threads: median %.1fx [%.1f-%.1f] (goal >= 8x on one core: %s%s)\n",
                m, *std::min_element(cpu_ratio.begin(), cpu_ratio.end()),
                *std::max_element(cpu_ratio.begin(), cpu_ratio.end()), m >= 8 ? "met" : "NOT MET",
                CPU_COUNT(&cpus) == 1 ? "" : "; not pinned to one core");
    std::printf("simulated time / wall time: median %.1fx [%.1f-%.1f]\n", median(wall_ratio),
                *std::min_element(wall_ratio.begin(), wall_ratio.end()),
                *std::max_element(wall_ratio.begin(), wall_ratio.end()));
    std::printf("%s\n", exact ? "every sample read back exact" : "ERROR: SAMPLES LOST OR WRONG");
    // Success needs exact data and the CPU goal; the wall-time ratio is printed but does not
    // decide.
    return exact && m >= 8 ? 0 : 1;
}
