// Waits on the GUI thread for a worker thread, behind a window-modal progress
// dialog without a cancel button whose bar keeps moving until the worker ends.
#pragma once

#include <QString>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class CalibrationThread;
class ProcedureThread;
class QThread;
class QWidget;

// A std::thread that can be joined with a time limit: the body runs on the
// thread; tryJoinFor joins once the body has returned. The destructor joins.
class WorkerThread {
public:
    explicit WorkerThread(std::function<void()> body);
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Waits at most timeout for the body to return; true (and joined) if it did.
    bool tryJoinFor(std::chrono::milliseconds timeout);

private:
    std::mutex lock;
    std::condition_variable finished_changed;
    bool finished = false;
    std::thread thread;
};

// Ticks of 100 ms the wait is expected to take: expected seconds × 10,
// truncated, at least 2.
int initial_progress_maximum(double expected_seconds);
// The bar runs on a fixed scale and never goes back: linearly to 90 % over the
// expected ticks, then ever slower towards the end, which it reaches only when
// the worker has finished.
constexpr int progress_scale = 1000;
int progress_value(int count, int expected_ticks);

void wait_for_qthread(QWidget* parent, const QString& text, QThread* worker, double expected_seconds);
// As above, and then joins the worker: what it did is visible to the caller.
void wait_for_qthread(QWidget* parent, const QString& text, ProcedureThread* worker, double expected_seconds);
void wait_for_std_thread(QWidget* parent, const QString& text, WorkerThread* worker, double expected_seconds);

// Starts a calibration's worker and waits for it as above. When the calibration
// fails (and so nothing was saved), a box tells the user so with the library's
// message; at a first start, that the amplifier goes on with its nominal
// scales until the next start calibrates it. True when it succeeded.
bool run_calibration(QWidget* parent, const QString& text, CalibrationThread* worker, double expected_seconds,
                     bool first_start = false);
