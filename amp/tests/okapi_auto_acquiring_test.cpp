// The procedures during a running continuous acquisition on every FPGA model.
#include "okapi_auto_fixture.h"
#include "queued_read.h"

using namespace okapi_auto;

namespace {

// Reads need[ch] samples of every channel of a running continuous
// acquisition within the deadline, round after round as the stream goes (so
// that no channel's buffer fills while another is read), never waiting inside
// a read (a dead stream fails instead of hanging). Each read must begin at or
// after next[ch], the input index that the previous read ended at, which it
// advances. The samples read per channel; -1 where the channel's buffer
// overflowed (samples arrived faster than the test read them: not a dead stream).
std::vector<long long> readOn(int h, const std::vector<unsigned long long>& need,
                              std::vector<unsigned long long>& next, std::chrono::seconds wait) {
    std::vector<short> chunk(4096);
    std::vector<long long> got(need.size(), 0);
    const auto until = std::chrono::steady_clock::now() + wait;
    auto pending = [&](std::size_t ch) { return got[ch] >= 0 && (unsigned long long)got[ch] < need[ch]; };
    bool failed = false;
    while (!failed && std::chrono::steady_clock::now() < until) {
        bool any = false;
        for (std::size_t ch = 0; ch < need.size() && !failed; ++ch) {
            if (!pending(ch)) continue;
            any = true;
            unsigned actual = 0;
            unsigned long long ts = 0;
            bool last = false;
            const auto most = unsigned(std::min<unsigned long long>(chunk.size(), need[ch] - got[ch]));
            const int read = readQueued(h, int(ch), chunk.data(), most, &actual, &ts, &last);
            if (read == PELMORA_ERR_CHANNEL_BUFFER_OVERFLOW) {
                got[ch] = -1;
                continue;
            }
            EXPECT_EQ(read, PELMORA_ERR_OK) << "channel " << ch;
            if (read != PELMORA_ERR_OK) failed = true;
            if (actual == 0) continue;
            EXPECT_GE(ts, next[ch]) << "channel " << ch << ": samples out of order";
            next[ch] = ts + actual;
            got[ch] += actual;
        }
        if (!any) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return got;
}

// Reads every channel of a running acquisition every 5 ms, as a program's
// acquisition thread does, taking what each offers: counts the reads that
// fail (a channel whose own buffer overflowed excepted: samples arrived
// faster than the test read them, not a failing stream) and the reads that do
// not follow on from the channel's previous one.
class StreamReader {
public:
    StreamReader(int h, int nchans) : h(h), next(std::size_t(nchans), 0), got(std::size_t(nchans), 0) {
        thread = std::thread([this] { loop(); });
    }
    ~StreamReader() { stop(); }
    void stop() {
        reading = false;
        if (thread.joinable()) thread.join();
    }
    std::atomic<long> failed{0};
    std::atomic<int> firstError{PELMORA_ERR_OK};
    long disordered = 0;
    // Where each channel's reads go on after the reader stopped.
    void carryOn(std::vector<unsigned long long>& after) const {
        for (std::size_t ch = 0; ch < next.size() && ch < after.size(); ++ch) after[ch] = std::max(after[ch], next[ch]);
    }

private:
    void loop() {
        std::vector<short> chunk(1 << 16);
        while (reading.load()) {
            for (std::size_t ch = 0; ch < next.size(); ++ch) {
                unsigned actual = 0;
                unsigned long long ts = 0;
                bool last = false;
                const int e = readQueued(h, int(ch), chunk.data(), unsigned(chunk.size()), &actual, &ts, &last);
                if (e == PELMORA_ERR_CHANNEL_BUFFER_OVERFLOW) continue;
                if (e != PELMORA_ERR_OK) {
                    if (failed++ == 0) firstError = e;
                    continue;
                }
                if (actual == 0) continue;
                if (ts < next[ch]) ++disordered;
                next[ch] = ts + actual;
                got[ch] += actual;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    const int h;
    std::vector<unsigned long long> next;  // input index after each channel's last read
    std::vector<unsigned long long> got;
    std::atomic<bool> reading{true};
    std::thread thread;
};

// The boards get back the FIFO of the real ones (a slow build's fixture
// deepens it); unoptimised or sanitized builds slow the boards instead. The
// library's skid ring holds 13 s of any board's stream but 0.8 s of the
// Obrivan's (67 channels through 8 KiB transfers): a loaded machine stalls its
// parse thread longer than that, so the Obrivan runs at a quarter speed.
void useDefaultFifo(const Model& m) {
    const bool obrivan = std::string(m.name) == "Obrivan";
    for (const char* serial : {"SIM00001", "SIM00002"}) {
        if (!m.pair && serial != std::string("SIM00001")) continue;
        ASSERT_EQ(pelmoraSim_Set(serial, "fifo_bytes", double(uint64_t(64) << 20)), 0);
        if (obrivan || kSlowBuild) {
            ASSERT_EQ(pelmoraSim_Set(serial, "speed", obrivan ? 25 : 50), 0);
        }
    }
}

// The Korval boards start a stimulus only with their acquisition and the
// Salvine's stream marks no stimulus start: no probe runs beside an acquisition.
bool refusesBesideAcquisition(const Model& m) {
    return std::string(m.name).rfind("Korval", 0) == 0 || std::string(m.name) == "Salvine";
}

// The caller's stimulus 0 while its acquisition runs.
constexpr pelmora_stimulus_segment kCallerStimulus[] = {{PELMORA_SEGMENT_SET, 0.01, 0.0, 0.02, 0.0, 0},
                                                        {PELMORA_SEGMENT_SET, -0.01, 0.0, 0.03, 0.0, 0}};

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
    const bool refuses = refusesBesideAcquisition(m);
    open("cell=sealed seal=400e6 cpip=8e-12");
    // The boards' own FIFO: the stream must be drained at its rate through
    // the procedures. Sanitized or unoptimised, the library parses a large
    // board's stream (the reader below on every channel meanwhile) more slowly
    // than the board produces it: the boards run at half speed there.
    useDefaultFifo(m);
    headAtGain(m.gain);
    ASSERT_EQ(pelmora_stimulus_set(h, kCallerStimulus, 2, 1, 1, 0), PELMORA_ERR_OK);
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
    std::vector<unsigned long long> next(std::size_t(nchans), 0);  // per channel, where its reads go on
    {
        std::vector<unsigned long long> need(std::size_t(nchans), 0);
        for (int ch : channels) need[std::size_t(ch)] = 100;
        const std::vector<long long> got = readOn(h, need, next, wait);
        for (int ch : channels)
            EXPECT_TRUE(got[std::size_t(ch)] == 100 || got[std::size_t(ch)] == -1)
                << "channel " << ch << " delivers " << got[std::size_t(ch)];
    }

    // Meanwhile every channel is read as a program's acquisition thread reads
    // it. A procedure that hangs is a failure: the stop ends its probe.
    auto bounded = [&](auto procedure) {
        StreamReader reader(h, nchans);
        auto run = std::async(std::launch::async, procedure);
        if (run.wait_for(wait * 2) == std::future_status::timeout) {
            ADD_FAILURE() << "the procedure hangs";
            EXPECT_EQ(pelmora_acquire_stop(h), PELMORA_ERR_OK);
        }
        const int code = run.get();
        reader.stop();
        reader.carryOn(next);
        EXPECT_EQ(reader.failed.load(), 0) << "reads failed during the procedure, the first with "
                                           << reader.firstError.load();
        EXPECT_EQ(reader.disordered, 0) << "samples out of order during the procedure";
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

    // Every channel: whatever was queued when the procedure returned, then
    // fresh samples, in order.
    std::vector<unsigned long long> need(std::size_t(nchans), 0);
    for (int ch = 0; ch < nchans; ++ch) {
        unsigned queued = 0;
        ASSERT_EQ(pelmora_acquire_samples_available(h, ch, &queued), PELMORA_ERR_OK);
        need[std::size_t(ch)] = queued + fresh;
    }
    const std::vector<long long> got = readOn(h, need, next, wait);
    for (int ch = 0; ch < nchans; ++ch) {
        if (got[std::size_t(ch)] >= 0) {
            EXPECT_EQ((unsigned long long)got[std::size_t(ch)], need[std::size_t(ch)])
                << "channel " << ch << ": the stream died";
        }
    }
    EXPECT_EQ(pelmora_acquire_stop(h), PELMORA_ERR_OK);
}

// The caller's acquisition fails while a procedure runs beside it (a failed
// transfer from the board, as an overflow would end it): the procedure
// reports that failure rather than success with probes of its own.
TEST_P(OkAuto, ProcedureDuringAFailingAcquisition) {
    const Model& m = GetParam();
    if (refusesBesideAcquisition(m) || m.voltage)
        GTEST_SKIP() << "no probe beside an acquisition";
    open("cell=sealed seal=400e6 cpip=8e-12");
    useDefaultFifo(m);
    headAtGain(m.gain);
    ASSERT_EQ(pelmora_stimulus_set(h, kCallerStimulus, 2, 1, 1, 0), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_acquire_start(h, 1, true, false, true, false), PELMORA_ERR_OK);
    StreamReader reader(h, nchans);
    // The transfer fails after the first probe, while the procedure sets the
    // channels for its next one: at a register write after a stimulus start.
    // The board is set before the procedure starts, so that it cannot end first.
    ASSERT_EQ(pelmoraSim_Set("SIM00001", "fail_read_after_stim_write", 1), 0);
    auto run = std::async(std::launch::async, [&] {
        return pelmora_auto_comp(h, 0.0, 0.01, 0.004, 0.01, false, false, true, false, false, false, false, false,
                                 0.0, 3, 0);
    });
    EXPECT_EQ(run.get(), PELMORA_ERR_HW_BUFFER_OVERFLOW);
    // The caller's reads report the failure too, from their next round on.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kSlowBuild ? 120 : 30);
    while (reader.failed.load() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    reader.stop();
    EXPECT_GT(reader.failed.load(), 0);
    EXPECT_EQ(reader.firstError.load(), PELMORA_ERR_HW_BUFFER_OVERFLOW);
    pelmora_acquire_stop(h);
}

INSTANTIATE_TEST_SUITE_P(Models, OkAuto, ::testing::ValuesIn(kModels), modelName);

