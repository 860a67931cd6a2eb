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
    long failed = 0;
    int firstError = PELMORA_ERR_OK;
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
                unsigned available = 0, actual = 0;
                unsigned long long ts = 0;
                bool last = false;
                int e = pelmora_acquire_samples_available(h, int(ch), &available);
                if (e == PELMORA_ERR_OK && available > 0)
                    e = pelmora_acquire_read_i(h, int(ch), int(std::min<std::size_t>(available, chunk.size())),
                                               chunk.data(), &actual, &ts, &last);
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
// deepens it); unoptimised or sanitized builds slow the boards instead.
void useDefaultFifo(const Model& m) {
    for (const char* serial : {"SIM00001", "SIM00002"}) {
        if (!m.pair && serial != std::string("SIM00001")) continue;
        ASSERT_EQ(pelmoraSim_Set(serial, "fifo_bytes", double(uint64_t(64) << 20)), 0);
        if (kSlowBuild) {
            ASSERT_EQ(pelmoraSim_Set(serial, "speed", 50), 0);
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
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const long long got = readOn(h, channels[i], 100, next[std::size_t(channels[i])], wait);
        EXPECT_TRUE(got == 100 || got == -1) << "channel " << channels[i] << " delivers " << got;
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
        EXPECT_EQ(reader.failed, 0) << "reads failed during the procedure, the first with " << reader.firstError;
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
    for (int ch = 0; ch < nchans; ++ch) {
        unsigned queued = 0;
        ASSERT_EQ(pelmora_acquire_samples_available(h, ch, &queued), PELMORA_ERR_OK);
        const long long got = readOn(h, ch, queued + fresh, next[std::size_t(ch)], wait);
        if (got >= 0) {
            EXPECT_EQ(got, queued + fresh) << "channel " << ch << ": the stream died";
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
    pelmoraSim_ClearJournal("SIM00001");
    auto run = std::async(std::launch::async, [&] {
        return pelmora_auto_comp(h, 0.0, 0.01, 0.004, 0.01, false, false, true, false, false, false, false, false,
                                 0.0, 3, 0);
    });
    // The transfer fails after the first probe, while the procedure sets the
    // channels for its next one: a register write after a stimulus start.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kSlowBuild ? 120 : 30);
    std::vector<char> text(1 << 20);
    auto betweenProbes = [&] {
        const std::size_t n = pelmoraSim_Journal("SIM00001", text.data(), text.size());
        const std::string journal(text.data(), std::min(n, text.size()));
        const std::size_t start = journal.find("stim-start");
        return start != std::string::npos && journal.find(" ch=", start) != std::string::npos;
    };
    while (!betweenProbes() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(pelmoraSim_Set("SIM00001", "fail_read", 1), 0);
    EXPECT_EQ(run.get(), PELMORA_ERR_HW_BUFFER_OVERFLOW);
    reader.stop();
    EXPECT_GT(reader.failed, 0);
    EXPECT_EQ(reader.firstError, PELMORA_ERR_HW_BUFFER_OVERFLOW);
    pelmora_acquire_stop(h);
}

INSTANTIATE_TEST_SUITE_P(Models, OkAuto, ::testing::ValuesIn(kModels), modelName);

