/*
 * Runs a wait on the GUI thread as a loop of short ticks. Each wait function wraps its worker's
 * timed join in a callback of about 100 ms, and wait_with_dialog alternates between moving the bar
 * and calling it until it reports the end. The bar depends on the tick count and the expected
 * duration, not on what the worker has done. WorkerThread supplies the timed join that std::thread
 * lacks, through a flag guarded by a mutex. run_calibration starts its worker, waits this way and
 * only then reads the result.
 */
#include "shell/progress_wait.h"

#include <QProgressDialog>
#include <QThread>
#include <algorithm>
#include <climits>
#include <cmath>

#include "panels/auto_workers.h"
#include "shell/library_errors.h"
#include "shell/prompts.h"
#include "shell/tabbed_pages.h"

// The thread starts in the initializer list and uses lock, finished_changed and finished at once.
// Members are built in the order of their declaration, so thread must stay the last one declared.
WorkerThread::WorkerThread(std::function<void()> body)
    : thread([this, body = std::move(body)] {
          body();
          // The flag changes under the lock, so a waiter cannot test it, miss the notification and
          // then sleep through the end.
          std::lock_guard<std::mutex> guard(lock);
          finished = true;
          finished_changed.notify_all();
      }) {}

WorkerThread::~WorkerThread() {
    // A std::thread destroyed while joinable ends the program. The join also keeps the mutex and
    // flag alive until the body has returned, however long that takes.
    if (thread.joinable()) thread.join();
}

bool WorkerThread::tryJoinFor(std::chrono::milliseconds timeout) {
    {
        std::unique_lock<std::mutex> guard(lock);
        // The predicate covers a body that returned before the wait began, as well as spurious
        // wake-ups.
        if (!finished_changed.wait_for(guard, timeout, [this] { return finished; })) return false;
    }
    // Already joined after an earlier successful call, in which case a further call just returns
    // true.
    if (thread.joinable()) thread.join();
    return true;
}

int initial_progress_maximum(double expected_seconds) {
    const double ticks = expected_seconds * 10;
    if (!(ticks >= 2)) return 2;  // also NaN
    // The limit is tested before the cast, since casting a double beyond int's range is undefined.
    // For example 3.27 s gives 32.7 ticks and so 32.
    return ticks >= INT_MAX / 2 ? INT_MAX / 2 : static_cast<int>(ticks);
}

int progress_value(int count, int expected_ticks) {
    const double expected = std::max(expected_ticks, 1);
    const double linear_end = 0.9 * progress_scale;
    // With 20 expected ticks, count 10 gives 450, count 20 gives 900 and count 40 gives 950. Both
    // formulas meet at 900, so the bar does not jump where they change over.
    const double value = count < expected ? linear_end * count / expected
                                          : progress_scale - (progress_scale - linear_end) * expected / count;
    // The dialog resets itself when the value reaches its maximum.
    return std::clamp(static_cast<int>(value), 0, progress_scale - 1);
}

namespace {

void wait_with_dialog(QWidget* parent, const QString& text, double expected_seconds,
                      const std::function<bool()>& finished_within_tick) {
    const int expected_ticks = initial_progress_maximum(expected_seconds);
    QProgressDialog dialog(text, QString(), 0, progress_scale, parent);
    dialog.setWindowModality(Qt::WindowModal);
    dialog.setCancelButton(nullptr);
    dialog.setMinimumDuration(100);
    // The count stays at INT_MAX once there instead of overflowing.
    for (int count = 0;; count = count < INT_MAX ? count + 1 : count) {
        // For a modal dialog setValue also processes pending events, which keeps the window
        // painted between ticks. Other slots may therefore run during the wait.
        dialog.setValue(progress_value(count, expected_ticks));
        if (finished_within_tick()) break;
    }
    dialog.setValue(progress_scale);
}

}  // namespace

void wait_for_qthread(QWidget* parent, const QString& text, QThread* worker, double expected_seconds) {
    if (!worker) return;
    wait_with_dialog(parent, text, expected_seconds, [worker] { return worker->wait(QDeadlineTimer(100)); });
}

void wait_for_qthread(QWidget* parent, const QString& text, ProcedureThread* worker, double expected_seconds) {
    if (!worker) return;
    wait_with_dialog(parent, text, expected_seconds, [worker] { return worker->join(QDeadlineTimer(100)); });
    worker->join();
}

void wait_for_std_thread(QWidget* parent, const QString& text, WorkerThread* worker, double expected_seconds) {
    if (!worker) return;
    wait_with_dialog(parent, text, expected_seconds,
                     [worker] { return worker->tryJoinFor(std::chrono::milliseconds(100)); });
}

bool run_calibration(QWidget* parent, const QString& text, CalibrationThread* worker, double expected_seconds,
                     bool first_start) {
    if (!worker) return false;
    worker->start();
    wait_for_qthread(parent, text, worker, expected_seconds);
    if (worker->code() == 0) return true;
    const QString outcome = !worker->outcome().isEmpty() ? worker->outcome()
                            : first_start
                                ? QStringLiteral("The amplifier works with its nominal scales until it is calibrated: "
                                                 "nothing was saved, so the next start calibrates it again.")
                                : QStringLiteral("The amplifier keeps the calibration it had; nothing was saved.");
    // The library's message says what could not be calibrated and why; the
    // worker kept it out of the error queue, so this is the only box.
    const QString cause =
        worker->message().isEmpty() ? library_message(worker->code()) : channels_counted_from_one(worker->message());
    // One arg call fills all three places together, so a percent sign with a digit inside the
    // library's message is not taken for a place.
    warningOk(parent, QStringLiteral("Amplifier Calibration"),
                  QStringLiteral("The amplifier could not be calibrated (error %1): %2\n%3")
                      .arg(QString::number(worker->code()), cause, outcome));
    return false;
}
