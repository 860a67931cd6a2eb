// Closing a handle while another thread is inside a call on it, over fakes
// that hold the call inside until the test lets it go: the object outlives
// every call inside it, new calls are refused at once, and the calls inside
// are asked to stop (a procedure gives up, a waiting read returns). And the
// edges of the handle protocol: a call that checks while its object goes,
// closing from the error callback, exit() and fork() during a closing or an
// opening.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "api_fixture.h"
#include "bounded_wait.h"
#include "child_process.h"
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
    bool hold_deletion = false;  // the next object deleted waits for open
    bool deletion_held = false;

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
    if (!pelmora_test::spinUntil([] { return callStopRequested(); }))
        ADD_FAILURE() << "the call inside was never asked to stop";
}

// A call that waits inside for the test (the sample count), a procedure that
// runs until it is asked to stop (auto offset) and acquisitions that stream
// until stopped, so that a read waits for samples.
class GateAmp : public ApiAmp {
public:
    using ApiAmp::ApiAmp;
    ~GateAmp() override {
        bool hold = false;
        gate->note([&] {
            ++gate->destroyed;
            hold = std::exchange(gate->hold_deletion, false);
            gate->deletion_held = gate->deletion_held || hold;
        });
        if (hold) gate->waitUntil([] { return gate->open; });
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
        ASSERT_TRUE(pelmora_test::spinUntil([&] { return channel.waitingReaders() > 0; }))
            << "the read never waited";
        const int closed = pelmora_finalize(h);
        reader.join();
        EXPECT_EQ(closed, PELMORA_ERR_OK);
        EXPECT_EQ(code.load(), took_some ? PELMORA_ERR_OK : PELMORA_ERR_BAD_HANDLE);
        EXPECT_EQ(actual, took_some ? 3u : 0u);
        EXPECT_TRUE(last);
    }
}

// An error callback that closes the handle on every error, as a caller's
// clean-up might: the closing is refused from inside the call, and that
// refusal is not reported through the callback again.
int closed_from_callback = -1;
int callback_calls = 0;
void closeFromCallback(int h, int, const wchar_t*) {
    if (++callback_calls > 3) return;  // bounds the recursion of a fault
    closed_from_callback = pelmora_finalize(h);
}

TEST_F(CloseDuringCall, ClosingFromInsideACallOnTheSameHandleIsRefusedAndNotReportedAgain) {
    const int h = open(0);
    ASSERT_EQ(pelmora_error_set_callback(h, closeFromCallback), PELMORA_ERR_OK);
    EXPECT_EQ(pelmora_chan_set_gain(h, 99, 0), PELMORA_ERR_INVALID_CHANNEL);
    EXPECT_EQ(closed_from_callback, PELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_EQ(callback_calls, 1);
    pelmora_hw_props props{};
    EXPECT_EQ(pelmora_get_hw_props(h, &props), PELMORA_ERR_OK);
    // Outside any callback the next failure reaches it again.
    EXPECT_EQ(pelmora_chan_set_gain(h, 99, 0), PELMORA_ERR_INVALID_CHANNEL);
    EXPECT_EQ(callback_calls, 2);
    EXPECT_EQ(pelmora_finalize(h), PELMORA_ERR_OK);
    EXPECT_EQ(gate->read(gate->destroyed), 1);
}

// A handle whose object a closer is still deleting is not given out again
// (the exit handler waits for that closer's end of the deletion); once the
// deletion is over it is.
TEST_F(CloseDuringCall, AHandleIsNotReusedWhileItsObjectIsDeleted) {
    const int h = open(0);
    gate->note([] { gate->hold_deletion = true; });
    std::atomic<int> closed{-1};
    threads.emplace_back([&] { closed = pelmora_finalize(h); });
    gate->waitUntil([] { return gate->deletion_held; });
    const int other = open(1);
    EXPECT_NE(other, h);
    EXPECT_EQ(pelmora_finalize(other), PELMORA_ERR_OK);
    gate->note([] { gate->open = true; });
    threads[0].join();
    EXPECT_EQ(closed.load(), PELMORA_ERR_OK);
    EXPECT_EQ(open(1), h);
}

// Holds the threads that take a step of the handle protocol, one role each,
// until the test lets them go.
struct StepHold {
    std::mutex mutex;
    std::condition_variable changed;
    bool reached[3] = {false, false, false};
    bool released[3] = {false, false, false};
};
StepHold* step_hold = nullptr;
thread_local int held_step = -1;  // the step this thread stops at

void holdAtStep(api::HandleStep step) {
    const int i = static_cast<int>(step);
    if (held_step != i || !step_hold) return;
    std::unique_lock<std::mutex> lock(step_hold->mutex);
    step_hold->reached[i] = true;
    step_hold->changed.notify_all();
    step_hold->changed.wait(lock, [&] { return step_hold->released[i]; });
}

class HandleSteps : public CloseDuringCall {
protected:
    void SetUp() override {
        CloseDuringCall::SetUp();
        step_hold = &hold;
        api::handle_step_probe.store(holdAtStep);
    }
    void TearDown() override {
        release(api::HandleStep::Checked);
        release(api::HandleStep::Drained);
        CloseDuringCall::TearDown();
        api::handle_step_probe.store(nullptr);
        step_hold = nullptr;
    }
    void awaitStep(api::HandleStep step) {
        std::unique_lock<std::mutex> lock(hold.mutex);
        hold.changed.wait(lock, [&] { return hold.reached[static_cast<int>(step)]; });
    }
    void release(api::HandleStep step) {
        {
            std::lock_guard<std::mutex> lock(hold.mutex);
            hold.released[static_cast<int>(step)] = true;
        }
        hold.changed.notify_all();
    }
    StepHold hold;
};

// A call that comes in after the closer's wait for the calls inside, and
// checks while the closer empties the entry and deletes the object: it must
// not go on into the deleted object.
TEST_F(HandleSteps, ACallCheckingWhileItsObjectIsDeletedIsRefused) {
    const int h = open(0);
    std::atomic<int> closed{-1}, got{-1};
    threads.emplace_back([&] {
        held_step = static_cast<int>(api::HandleStep::Drained);
        closed = pelmora_finalize(h);
    });
    awaitStep(api::HandleStep::Drained);
    threads.emplace_back([&] {
        held_step = static_cast<int>(api::HandleStep::Checked);
        pelmora_hw_props props{};
        got = pelmora_get_hw_props(h, &props);
    });
    awaitStep(api::HandleStep::Checked);
    release(api::HandleStep::Drained);
    threads[0].join();
    EXPECT_EQ(closed.load(), PELMORA_ERR_OK);
    EXPECT_EQ(gate->read(gate->destroyed), 1);
    release(api::HandleStep::Checked);
    threads[1].join();
    EXPECT_EQ(got.load(), PELMORA_ERR_BAD_HANDLE);
}

// Cases run in a child process: exit() or a fork while something else is
// under way in this process.
constexpr const char* kChildCase = "PELMORA_TEST_HANDLE_CHILD";

// exit() from the error callback of a call while another thread closes the
// same handle: the closing waits for that call, which never returns, so the
// exit handler must not wait for the closing.
TEST_F(CloseDuringCall, ExitFromTheErrorCallbackWhileTheHandleIsClosedEnds) {
    if (!std::getenv(kChildCase)) {
        const int status = pelmora_test::runThisTestInChild({std::string(kChildCase) + "=1"}, std::chrono::seconds(60));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << "wait status " << status;
        return;
    }
    static int target = -1;
    static std::thread* closer = nullptr;
    target = open(0);
    closer = &threads.emplace_back();
    ASSERT_EQ(pelmora_error_set_callback(target, [](int h, int, const wchar_t*) {
                  *closer = std::thread([h] { pelmora_finalize(h); });
                  // The closer has marked the handle once a new call is refused.
                  pelmora_hw_props props{};
                  std::atomic<int> seen{-1};
                  std::thread([&] {
                      while (seen != PELMORA_ERR_BAD_HANDLE) seen = pelmora_get_hw_props(h, &props);
                  }).join();
                  std::fflush(nullptr);
                  std::exit(5);
              }),
              PELMORA_ERR_OK);
    pelmora_chan_set_gain(target, 99, 0);
    ADD_FAILURE() << "the error callback returned";
}

// Leak checking (under AddressSanitizer) would count what the parent's
// threads hold as lost in a forked child, which has none of them.
bool forked_child = false;

// Forks, and in the child runs what, then exits with its result; returns the
// child's wait status.
template <typename What>
int forkAndRun(What&& what) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        forked_child = true;
        std::exit(what());
    }
    return child < 0 ? -1 : pelmora_test::waitForChild(child, std::chrono::seconds(60));
}

// A child forked while a closing waits for a call forgets the closing: it
// opens, closes and exits without waiting for it.
TEST_F(CloseDuringCall, AChildForkedDuringAClosingForgetsIt) {
    const int h = openTarget(false);
    std::atomic<int> closed{-1};
    unsigned available = 0;
    threads.emplace_back([&] { pelmora_acquire_samples_available(h, 0, &available); });
    gate->waitUntil([] { return gate->inside == 1; });
    threads.emplace_back([&] { closed = pelmora_finalize(h); });
    gate->waitUntil([] { return gate->stop_seen; });

    const int status = forkAndRun([] {
        int count = 0, child_h = -1;
        if (pelmora_enumerate(&count) != PELMORA_ERR_OK || count != 2) return 2;
        if (pelmora_initialize(&child_h, 1) != PELMORA_ERR_OK) return 3;
        if (pelmora_finalize(child_h) != PELMORA_ERR_OK) return 4;
        return 0;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    gate->note([] { gate->open = true; });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(closed.load(), PELMORA_ERR_OK);
}

// A child forked while another thread opens an amplifier (and holds the
// device list) enumerates and opens on its own.
TEST_F(CloseDuringCall, AChildForkedDuringAnOpeningEnumeratesAndOpens) {
    int count = 0;
    ASSERT_EQ(pelmora_enumerate(&count), PELMORA_ERR_OK);
    family.make = [](const FakeHardwareOptions& o) {
        gate->note([] { ++gate->inside; });
        gate->waitUntil([] { return gate->open; });
        return std::make_unique<ApiAmp>(o);
    };
    std::atomic<int> opened{-1};
    int h = -1;
    threads.emplace_back([&] { opened = pelmora_initialize(&h, 0); });
    gate->waitUntil([] { return gate->inside == 1; });

    const int status = forkAndRun([this] {
        family.make = [](const FakeHardwareOptions& o) { return std::make_unique<ApiAmp>(o); };
        int child_count = 0, child_h = -1;
        if (pelmora_enumerate(&child_count) != PELMORA_ERR_OK || child_count != 2) return 2;
        if (pelmora_initialize(&child_h, 1) != PELMORA_ERR_OK) return 3;
        return pelmora_finalize(child_h) == PELMORA_ERR_OK ? 0 : 4;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    gate->note([] { gate->open = true; });
    threads[0].join();
    EXPECT_EQ(opened.load(), PELMORA_ERR_OK);
}

}  // namespace
}  // namespace DariduzUVO::apitest

// Exported: the sanitizer runtime looks the hook up dynamically, and this
// tree builds with hidden visibility.
extern "C" __attribute__((visibility("default"), used)) int __lsan_is_turned_off() {
    return DariduzUVO::apitest::forked_child ? 1 : 0;
}
