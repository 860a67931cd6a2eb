// The procedures during a running continuous acquisition on every FPGA model.
#include "okapi_auto_fixture.h"

using namespace okapi_auto;

namespace {

// Reads `need` samples of a channel of a running continuous acquisition
// within the deadline, never waiting inside a read (a dead stream fails
// instead of hanging). Each read must begin at or after `next`, the input
// index that the previous read ended at, which it advances. The samples read;
// -1 when the channel's buffer overflowed (samples arrived faster than the
// test read them: not a dead stream).
long long readOn(int h, int ch, unsigned long long need, unsigned long long& next, std::chrono::seconds wait) {
    std::vector<short> chunk(4096);
    unsigned long long got = 0;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (got < need && std::chrono::steady_clock::now() < until) {
        unsigned available = 0;
        EXPECT_EQ(pelmora_acquire_samples_available(h, ch, &available), PELMORA_ERR_OK);
        if (available == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        unsigned actual = 0;
        unsigned long long ts = 0;
        bool last = false;
        const int n = int(std::min<unsigned long long>({available, chunk.size(), need - got}));
        const int read = pelmora_acquire_read_i(h, ch, n, chunk.data(), &actual, &ts, &last);
        if (read == PELMORA_ERR_CHANNEL_BUFFER_OVERFLOW) return -1;
        EXPECT_EQ(read, PELMORA_ERR_OK) << "channel " << ch;
        if (read != PELMORA_ERR_OK) break;
        if (actual == 0) continue;
        EXPECT_GE(ts, next) << "channel " << ch << ": samples out of order";
        next = ts + actual;
        got += actual;
    }
    return (long long)got;
}

}  // namespace

// A procedure during a continuous acquisition started as PelmoraLab starts
// one (continuous stimuli, none started). The Korval boards start a stimulus
// only with their acquisition and the Salvine's stream marks no stimulus
// start: they refuse rather than measure without their probe (or wait for
// ever), and the settings stay. The other boards insert their probe and
// measure with it (CFast converges as without an acquisition), and the
// caller's stimulus is back afterwards. Either way the acquisition goes on:
// every checked channel delivers new samples after the procedure, later in
// the stream than those before it, and the stop works.
TEST_P(OkAuto, ProcedureDuringAContinuousAcquisition) {
    const Model& m = GetParam();
    const bool refuses = std::string(m.name).rfind("Korval", 0) == 0 || std::string(m.name) == "Salvine";
    open("cell=sealed seal=400e6 cpip=8e-12");
    // A board's FIFO deep enough that a loaded machine's slow parsing of a
    // large board does not end the acquisition: only a dead stream fails.
    // Sanitized on a loaded machine, the library parses the stream of a large
    // board (the reader below on every channel meanwhile) more slowly than the
    // board produces it, until its raw ring overflows: the boards run at half
    // speed there.
    for (const char* serial : {"SIM00001", "SIM00002"}) {
        if (!m.pair && serial != std::string("SIM00001")) continue;
        ASSERT_EQ(pelmoraSim_Set(serial, "fifo_bytes", double(uint64_t(1) << 30)), 0);
        if (kSlowBuild) {
            ASSERT_EQ(pelmoraSim_Set(serial, "speed", 50), 0);
        }
    }
    headAtGain(m.gain);
    const pelmora_stimulus_segment mine[] = {{PELMORA_SEGMENT_SET, 0.01, 0.0, 0.02, 0.0, 0},
                                             {PELMORA_SEGMENT_SET, -0.01, 0.0, 0.03, 0.0, 0}};
    ASSERT_EQ(pelmora_stimulus_set(h, mine, 2, 1, 1, 0), PELMORA_ERR_OK);
    auto stimulus = [&] {
        std::vector<pelmora_stimulus_segment> segments(4);
        int count = 0, deltas = 0, repeats = 0;
        EXPECT_EQ(pelmora_stimulus_get(h, segments.data(), 4, &count, &deltas, &repeats, 0), PELMORA_ERR_OK);
        segments.resize(std::size_t(std::clamp(count, 0, 4)));
        std::vector<double> flat{double(deltas), double(repeats)};
        for (const auto& s : segments) flat.insert(flat.end(), {double(s.type), s.value, s.duration});
        return flat;
    };
    const std::vector<double> programmed = stimulus();
    std::vector<double> cfast;
    for (int ch : channels) cfast.push_back(reg(PELMORA_REG_CFAST, ch));
    const auto wait = std::chrono::seconds(kSlowBuild ? 120 : 30);
    const auto fresh = (unsigned long long)(0.2 / period);  // samples that only a live stream delivers
    ASSERT_EQ(pelmora_acquire_start(h, 1, true, false, true, false), PELMORA_ERR_OK);
    std::vector<unsigned long long> next(channels.size(), 0);
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const long long got = readOn(h, channels[i], 100, next[i], wait);
        EXPECT_TRUE(got == 100 || got == -1) << "channel " << channels[i] << " delivers " << got;
    }

    // Meanwhile every channel is read as a program's acquisition thread reads
    // it. A procedure that hangs is a failure: the stop ends its probe.
    auto bounded = [&](auto procedure) {
        std::atomic<bool> reading{true};
        int failed = PELMORA_ERR_OK;  // the reader's first error but an overflowed channel's
        std::thread reader([&] {
            std::vector<short> chunk(8192);
            while (reading.load() && failed == PELMORA_ERR_OK) {
                for (int ch = 0; ch < nchans && failed == PELMORA_ERR_OK; ++ch) {
                    unsigned available = 0, actual = 0;
                    unsigned long long ts = 0;
                    bool last = false;
                    failed = pelmora_acquire_samples_available(h, ch, &available);
                    if (failed != PELMORA_ERR_OK || available == 0) continue;
                    failed = pelmora_acquire_read_i(h, ch, int(std::min<std::size_t>(available, chunk.size())),
                                                    chunk.data(), &actual, &ts, &last);
                    if (failed == PELMORA_ERR_CHANNEL_BUFFER_OVERFLOW) failed = PELMORA_ERR_OK;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        auto run = std::async(std::launch::async, procedure);
        if (run.wait_for(wait * 2) == std::future_status::timeout) {
            ADD_FAILURE() << "the procedure hangs";
            EXPECT_EQ(pelmora_acquire_stop(h), PELMORA_ERR_OK);
        }
        const int code = run.get();
        reading = false;
        reader.join();
        EXPECT_EQ(failed, PELMORA_ERR_OK) << "the acquisition failed during the procedure";
        return code;
    };
    EXPECT_EQ(bounded([&] {
                  return pelmora_auto_comp(h, 0.0, 0.01, 0.004, 0.01, false, false, true, false, false, false, false,
                                           false, 0.0, 10, 0);
              }),
              refuses ? PELMORA_ERR_DEVICE_CONTENTION : PELMORA_ERR_OK);
    EXPECT_EQ(bounded([&] { return pelmora_auto_offset(h, 50, 0); }),
              refuses ? PELMORA_ERR_DEVICE_CONTENTION : m.offset_code);
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const int ch = channels[i];
        if (refuses) {
            EXPECT_EQ(reg(PELMORA_REG_CFAST, ch), cfast[i]) << "channel " << ch;
        } else if (m.cfast_lsb > 0) {
            const double cpip = 8e-12 * sim::defaultCellParams(local(ch)).cpip / sim::defaultCellParams(0).cpip;
            EXPECT_NEAR(reg(PELMORA_REG_CFAST, ch), cpip * 1e12, 2 * m.cfast_lsb) << "channel " << ch;
        }
    }
    expectRegistersInRange();
    EXPECT_EQ(stimulus(), programmed);

    // Whatever was queued when the procedure returned, then fresh samples.
    for (std::size_t i = 0; i < channels.size(); ++i) {
        unsigned queued = 0;
        ASSERT_EQ(pelmora_acquire_samples_available(h, channels[i], &queued), PELMORA_ERR_OK);
        const long long got = readOn(h, channels[i], queued + fresh, next[i], wait);
        if (got >= 0) {
            EXPECT_EQ(got, queued + fresh) << "channel " << channels[i] << ": the stream died";
        }
    }
    EXPECT_EQ(pelmora_acquire_stop(h), PELMORA_ERR_OK);
}

INSTANTIATE_TEST_SUITE_P(Models, OkAuto, ::testing::ValuesIn(kModels), modelName);
