// Closing a handle while another thread is inside a call on it, over fakes
// that hold the call inside until the test lets it go: the object outlives
// every call inside it, new calls are refused at once, and the calls inside
// are asked to stop (a procedure gives up, a waiting read returns).
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "api_fixture.h"
#include "hardware_call_stop.h"

namespace DariduzUVO::apitest {
namespace {

// What the fakes of a test tell it, and the test's word to let a call return.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;  // calls that have come in
    bool stop_seen = false;
    bool open = false;
    int destroyed = 0;

    void note(const std::function<void()>& change) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            change();
        }
        changed.notify_all();
    }
    void waitUntil(const std::function<bool()>& done) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, done);
    }
    template <typename T>
    T read(const T& field) {
        std::lock_guard<std::mutex> lock(mutex);
        return field;
    }
};
Gate* gate = nullptr;

// Spins until the calling thread's call is asked to stop: the fakes have no
// wait of their own that closing would wake.
void awaitStop() {
    while (!callStopRequested()) std::this_thread::yield();
}

// A call that waits inside for the test (the sample count), a procedure that
// runs until it is asked to stop (auto offset) and acquisitions that stream
// until stopped, so that a read waits for samples.
class GateAmp : public ApiAmp {
public:
    using ApiAmp::ApiAmp;
    ~GateAmp() override {
        gate->note([] { ++gate->destroyed; });
    }
    unsigned getSamplesAvailable(int) override {
        gate->note([] { ++gate->inside; });
        awaitStop();
        gate->note([] { gate->stop_seen = true; });
        gate->waitUntil([] { return gate->open; });
        return 5;
    }
    void autoOffset(double, int) override {
        gate->note([] { ++gate->inside; });
        awaitStop();
        stopIfClosing();
    }
    void startAcquire(int multiplier, bool continuous, bool a, bool b, bool c, bool d) override {
        ApiAmp::startAcquire(multiplier, continuous, a, b, c, d);
        for (AcquisitionChannel& ch : channels) ch.configureAcquire(false, true, false, 1);
    }
};

// Reports of the error callbacks, from any thread.
std::mutex reports_mutex;
std::vector<Report> shared_reports;
void recordShared(int h, int code, const wchar_t* message) {
    std::lock_guard<std::mutex> lock(reports_mutex);
    shared_reports.push_back({h, code, message ? message : L"<null>"});
}

class CloseDuringCall : public ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        gate = &gate_state;
        family.make = [](const FakeHardwareOptions& o) { return std::make_unique<GateAmp>(o); };
        std::lock_guard<std::mutex> lock(reports_mutex);
        shared_reports.clear();
    }
    void TearDown() override {
        // Whatever failed: let every call go and join every thread first.
        gate->note([] { gate->open = true; });
        for (std::thread& t : threads)
            if (t.joinable()) t.join();
        ApiTest::TearDown();
    }

    // One handle, or a pair over two, with the shared recorder as callback.
    int openTarget(bool pair) {
        units = {open(0)};
        if (pair) units.push_back(open(1));
        int h = units[0];
        if (pair) {
            EXPECT_EQ(pelmora_initialize_pair(&h, units[0], units[1]), PELMORA_ERR_OK);
        }
        for (int u : units) EXPECT_EQ(pelmora_error_set_callback(u, recordShared), PELMORA_ERR_OK);
        EXPECT_EQ(pelmora_error_set_callback(h, recordShared), PELMORA_ERR_OK);
        return h;
    }

    std::vector<Report> reportsOf(int h) {
        std::lock_guard<std::mutex> lock(reports_mutex);
        std::vector<Report> out;
        for (const Report& r : shared_reports)
            if (r.h == h) out.push_back(r);
        return out;
    }

    Gate gate_state;
    std::vector<int> units;
    std::vector<std::thread> threads;
};

struct Closer {
    const char* name;
    bool pair;  // the call and the closing are on a pair over two units
    std::function<int(int)> close;
};
void PrintTo(const Closer& c, std::ostream* os) { *os << c.name; }

const Closer kClosers[] = {
    {"Finalize", false, [](int h) { return pelmora_finalize(h); }},
    {"FinalizeToFile", false, [](int h) { return pelmora_finalize_to_file(h, "state.info"); }},
    {"PairClose", true, [](int h) { return pelmora_finalize(h); }},
};

class Closers : public CloseDuringCall, public ::testing::WithParamInterface<Closer> {};

TEST_P(Closers, TheObjectOutlivesTheCallInsideAndNewCallsAreRefused) {
    const int h = openTarget(GetParam().pair);
    std::atomic<int> counted{-1}, closed{-1};
    unsigned available = 0;
    threads.emplace_back([&] { counted = pelmora_acquire_samples_available(h, 0, &available); });
    gate->waitUntil([] { return gate->inside == 1; });
    threads.emplace_back([&] { closed = GetParam().close(h); });
    gate->waitUntil([] { return gate->stop_seen; });

    pelmora_hw_props props{};
    EXPECT_EQ(pelmora_get_hw_props(h, &props), PELMORA_ERR_BAD_HANDLE);
    EXPECT_EQ(pelmora_acquire_samples_available(h, 0, &available), PELMORA_ERR_BAD_HANDLE);
    EXPECT_EQ(closed.load(), -1) << "closed with a call inside";
    EXPECT_EQ(gate->read(gate->destroyed), 0);

    gate->note([] { gate->open = true; });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(counted.load(), PELMORA_ERR_OK);
    EXPECT_EQ(available, 5u);
    EXPECT_EQ(closed.load(), PELMORA_ERR_OK);
    EXPECT_EQ(pelmora_get_hw_props(h, &props), PELMORA_ERR_BAD_HANDLE);
    // A pair's units stay open; a unit is the object closed.
    EXPECT_EQ(gate->read(gate->destroyed), GetParam().pair ? 0 : 1);
    if (GetParam().pair) {
        for (int u : units) EXPECT_EQ(pelmora_get_hw_props(u, &props), PELMORA_ERR_OK);
    }
}

TEST_P(Closers, AProcedureInsideStopsAndReportsThroughItsHandle) {
    const int h = openTarget(GetParam().pair);
    std::atomic<int> result{-1}, closed{-1};
    threads.emplace_back([&] { result = pelmora_auto_offset(h, 0.0, 0); });
    // A pair runs the procedure on both units at once, one thread each.
    const int calls = GetParam().pair ? 2 : 1;
    gate->waitUntil([&] { return gate->inside == calls; });
    closed = GetParam().close(h);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(closed.load(), PELMORA_ERR_OK);
    EXPECT_EQ(result.load(), PELMORA_ERR_BAD_HANDLE);
    EXPECT_EQ(reportsOf(h), (std::vector<Report>{{h, PELMORA_ERR_BAD_HANDLE, L"Bad handle."}}));
}

INSTANTIATE_TEST_SUITE_P(Handles, Closers, ::testing::ValuesIn(kClosers),
                         [](const ::testing::TestParamInfo<Closer>& info) { return std::string(info.param.name); });

TEST_F(CloseDuringCall, AWaitingReadReturnsWhatItTookAndThenTheHandleIsRefused) {
    for (const bool took_some : {false, true}) {
        SCOPED_TRACE(took_some ? "samples taken" : "nothing taken");
        const int h = open(0);
        ASSERT_EQ(pelmora_acquire_start(h, 1, true, false, false, false), PELMORA_ERR_OK);
        AcquisitionChannel& channel = amp(h).channels[0];
        if (took_some) amp(h).feed(0, {1, 2, 3});
        std::atomic<int> code{-1};
        unsigned actual = 0;
        bool last = false;
        std::thread reader([&] {
            std::vector<short> data(1000);
            unsigned long long ts = 0;
            code = pelmora_acquire_read_i(h, 0, 1000, data.data(), &actual, &ts, &last);
        });
        while (channel.waitingReaders() == 0) std::this_thread::yield();
        const int closed = pelmora_finalize(h);
        reader.join();
        EXPECT_EQ(closed, PELMORA_ERR_OK);
        EXPECT_EQ(code.load(), took_some ? PELMORA_ERR_OK : PELMORA_ERR_BAD_HANDLE);
        EXPECT_EQ(actual, took_some ? 3u : 0u);
        EXPECT_TRUE(last);
    }
}

// A call's error callback that closes the very handle the call is inside
// (once: the refusal is reported through it too).
int closed_from_callback = -1;
void closeFromCallback(int h, int, const wchar_t*) {
    static bool closing = false;
    if (std::exchange(closing, true)) return;
    closed_from_callback = pelmora_finalize(h);
}

TEST_F(CloseDuringCall, ClosingFromInsideACallOnTheSameHandleIsRefused) {
    const int h = open(0);
    ASSERT_EQ(pelmora_error_set_callback(h, closeFromCallback), PELMORA_ERR_OK);
    EXPECT_EQ(pelmora_chan_set_gain(h, 99, 0), PELMORA_ERR_INVALID_CHANNEL);
    EXPECT_EQ(closed_from_callback, PELMORA_ERR_DEVICE_CONTENTION);
    pelmora_hw_props props{};
    EXPECT_EQ(pelmora_get_hw_props(h, &props), PELMORA_ERR_OK);
    EXPECT_EQ(pelmora_finalize(h), PELMORA_ERR_OK);
    EXPECT_EQ(gate->read(gate->destroyed), 1);
}

}  // namespace
}  // namespace DariduzUVO::apitest
