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

TEST(ProgressWait, MaximumStartsFromTheExpectedDurationAndGrowsByHalf) {
    const struct {
        double seconds;
        int maximum;
    } starts[] = {{0, 2}, {0.05, 2}, {0.15, 2}, {2.0, 20}, {120.0, 1200}, {-1, 2}, {std::nan(""), 2}, {1e300, INT_MAX / 2}};
    for (const auto& s : starts) EXPECT_EQ(initial_progress_maximum(s.seconds), s.maximum) << s.seconds;

    std::vector<int> grown{2};
    while (grown.size() < 7) grown.push_back(grown_progress_maximum(grown.back()));
    EXPECT_EQ(grown, (std::vector<int>{2, 3, 4, 6, 9, 13, 19}));
    std::vector<int> from20{20};
    while (from20.size() < 7) from20.push_back(grown_progress_maximum(from20.back()));
    EXPECT_EQ(from20, (std::vector<int>{20, 30, 45, 67, 100, 150, 225}));
    EXPECT_EQ(grown_progress_maximum(INT_MAX - 1), INT_MAX);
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
