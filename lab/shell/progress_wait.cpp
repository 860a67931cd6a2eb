#include "shell/progress_wait.h"

#include <QProgressDialog>
#include <QThread>
#include <climits>
#include <cmath>

#include "panels/auto_workers.h"
#include "shell/prompts.h"
#include "shell/tabbed_pages.h"

WorkerThread::WorkerThread(std::function<void()> body)
    : thread([this, body = std::move(body)] {
          body();
          std::lock_guard<std::mutex> guard(lock);
          finished = true;
          finished_changed.notify_all();
      }) {}

WorkerThread::~WorkerThread() {
    if (thread.joinable()) thread.join();
}

bool WorkerThread::tryJoinFor(std::chrono::milliseconds timeout) {
    {
        std::unique_lock<std::mutex> guard(lock);
        if (!finished_changed.wait_for(guard, timeout, [this] { return finished; })) return false;
    }
    if (thread.joinable()) thread.join();
    return true;
}

int initial_progress_maximum(double expected_seconds) {
    const double ticks = expected_seconds * 10;
    if (!(ticks >= 2)) return 2;  // also NaN
    return ticks >= INT_MAX / 2 ? INT_MAX / 2 : static_cast<int>(ticks);
}

int grown_progress_maximum(int count) {
    const double grown = count * 1.5;
    return grown >= INT_MAX ? INT_MAX : static_cast<int>(grown);
}

namespace {

void wait_with_dialog(QWidget* parent, const QString& text, double expected_seconds,
                      const std::function<bool()>& finished_within_tick) {
    int maximum = initial_progress_maximum(expected_seconds);
    QProgressDialog dialog(text, QString(), 0, maximum, parent);
    dialog.setWindowModality(Qt::WindowModal);
    dialog.setCancelButton(nullptr);
    dialog.setMinimumDuration(100);
    int count = 0;
    for (;;) {
        dialog.setValue(count);
        ++count;
        if (count == maximum) {
            maximum = grown_progress_maximum(count);
            dialog.setMaximum(maximum);
        }
        if (finished_within_tick()) break;
    }
    dialog.setValue(maximum);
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
    const QString outcome = first_start
                                ? QStringLiteral("The amplifier works with its nominal scales until it is calibrated: "
                                                 "nothing was saved, so the next start calibrates it again.")
                                : QStringLiteral("The amplifier keeps the calibration it had; nothing was saved.");
    // The library's message says what could not be calibrated and why; the
    // worker kept it out of the error queue, so this is the only box.
    const QString cause = worker->message().isEmpty() ? library_message(worker->code()) : worker->message();
    informationOk(parent, QStringLiteral("Amplifier Calibration"),
                  QStringLiteral("The amplifier could not be calibrated (error %1): %2\n%3")
                      .arg(QString::number(worker->code()), cause, outcome));
    return false;
}
