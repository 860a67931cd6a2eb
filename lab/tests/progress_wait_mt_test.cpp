#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QProgressDialog>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <climits>
#include <cmath>

#include "panels/auto_workers.h"
#include "shell/hand_over_thread.h"
#include "shell/progress_wait.h"

namespace {

// Counts progress dialogs being shown and runs a hook at the first one.
class DialogWatcher : public QObject {
public:
    DialogWatcher() { qApp->installEventFilter(this); }
    ~DialogWatcher() override { qApp->removeEventFilter(this); }
    int shown = 0;
    std::function<void()> on_first_show;

    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() == QEvent::Show && qobject_cast<QProgressDialog*>(object)) {
            if (shown++ == 0 && on_first_show) on_first_show();
        }
        return false;
    }
};

// A gate the worker waits at until the test opens it.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    void release() {
        std::lock_guard<std::mutex> guard(lock);
        open = true;
        changed.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [this] { return open; });
    }
};

class GatedQThread : public HandOverThread {
public:
    explicit GatedQThread(Gate& gate) : gate(gate) {}
    ~GatedQThread() override { wait(); }
    void run() override { gate.pass(); }
    Gate& gate;
};

// A procedure whose result is plain memory, written on the worker thread.
class ResultProcedure : public ProcedureThread {
public:
    ~ResultProcedure() override { join(); }
    int result = 0;

protected:
    void work() override { result = 42; }
};

}  // namespace

TEST(ProgressWait, TheBarFollowsTheExpectedDurationAndNeverGoesBack) {
    const struct {
        double seconds;
        int ticks;
    } starts[] = {{0, 2}, {0.05, 2}, {0.15, 2}, {2.0, 20}, {120.0, 1200}, {-1, 2}, {std::nan(""), 2}, {1e300, INT_MAX / 2}};
    for (const auto& s : starts) EXPECT_EQ(initial_progress_maximum(s.seconds), s.ticks) << s.seconds;

    for (int ticks : {2, 20, 1200, INT_MAX / 2}) {
        SCOPED_TRACE(ticks);
        EXPECT_EQ(progress_value(0, ticks), 0);
        EXPECT_EQ(progress_value(ticks, ticks), progress_scale * 9 / 10);
        if (ticks == 20 || ticks == 1200) {
            EXPECT_EQ(progress_value(ticks / 2, ticks), progress_scale * 9 / 20);
        }
        // A worker that takes far longer than expected: the bar still rises,
        // and stays short of the end, where the dialog would reset itself.
        int previous = 0;
        for (long long count = 0; count < 1000LL * ticks && count < INT_MAX; count += 1 + count / 64) {
            const int value = progress_value(static_cast<int>(count), ticks);
            ASSERT_GE(value, previous) << count;
            ASSERT_LT(value, progress_scale) << count;
            previous = value;
        }
        EXPECT_LT(progress_value(INT_MAX, ticks), progress_scale);
    }
    EXPECT_GT(progress_value(40, 20), progress_value(30, 20));
}

TEST(ProgressWait, FinishedWorkersReturnWithoutADialog) {
    DialogWatcher watcher;
    Gate gate;
    gate.release();
    GatedQThread qthread(gate);
    qthread.start();
    wait_for_qthread(nullptr, "Working", &qthread, 0);
    EXPECT_TRUE(qthread.isFinished());

    WorkerThread worker([] {});
    wait_for_std_thread(nullptr, "Working", &worker, 0);
    EXPECT_EQ(watcher.shown, 0);
}

TEST(ProgressWait, LongWorkersShowTheDialogUntilTheyFinish) {
    {
        DialogWatcher watcher;
        Gate gate;
        watcher.on_first_show = [&gate] { gate.release(); };
        GatedQThread qthread(gate);
        qthread.start();
        wait_for_qthread(nullptr, "Calibrating", &qthread, 2.0);
        EXPECT_TRUE(qthread.isFinished());
        EXPECT_EQ(watcher.shown, 1);
    }
    {
        DialogWatcher watcher;
        Gate gate;
        watcher.on_first_show = [&gate] { gate.release(); };
        WorkerThread worker([&gate] { gate.pass(); });
        wait_for_std_thread(nullptr, "Calibrating", &worker, 0.05);
        EXPECT_EQ(watcher.shown, 1);
        EXPECT_TRUE(worker.tryJoinFor(std::chrono::milliseconds(0)));
    }
}

// Under ThreadSanitizer: what a procedure wrote is visible after the wait, even
// when the worker ended before the wait began (Qt's own hand-over is invisible).
TEST(ProgressWait, AProcedureHandsItsResultsOverToTheWaitingThread) {
    for (int round = 0; round < 20; ++round) {
        ResultProcedure procedure;
        procedure.start();
        if (round % 2 == 0) QThread::msleep(5);  // often ended before the wait
        wait_for_qthread(nullptr, "Working", &procedure, 0);
        EXPECT_EQ(procedure.result, 42);
        procedure.result = 0;
        ASSERT_TRUE(procedure.join(QDeadlineTimer(0)));
    }
}
