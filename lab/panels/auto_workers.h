// Worker threads of the automatic procedures: each work() makes its library
// calls with the arguments fixed at construction (failures reach the program
// through the library's error callback; the workers also keep their code).
#pragma once

#include <QDeadlineTimer>
#include <QString>
#include <QThread>
#include <atomic>
#include <functional>

// A procedure's worker thread. Qt is not built with ThreadSanitizer, so the wait
// inside QThread::wait() orders nothing for it: run() ends by releasing `ended`
// and join() acquires it after the wait, which makes everything work() did
// visible to the thread that joined.
class LibraryErrorCapture;

class ProcedureThread : public QThread {
public:
    // Waits until the thread has finished (or the deadline passed); true if it has.
    bool join(QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));

    // After join(): the code of the first call that failed, 0 when all
    // succeeded or the worker keeps no codes.
    int code() const { return result; }
    // After join(): the library's message of that failure (empty without one).
    const QString& message() const { return failure; }

protected:
    virtual void work() = 0;
    // Keeps a call's code; a failure's also with its message. True on success.
    bool succeeded(int code, const LibraryErrorCapture& capture);
    // Makes a procedure's one library call and keeps its code: a busy
    // device's message stays with the worker, any other goes to the error
    // queue as the library reported it.
    void procedure(const std::function<int()>& call);

    int result = 0;
    QString failure;

private:
    void run() final;
    std::atomic<bool> ended{false};
};

class AutoArtifactThread : public ProcedureThread {
public:
    AutoArtifactThread(int handle, double v_hold, double t_hold, double v_step, double t_step, int iterations,
                       int unused_stimulus_index);
    ~AutoArtifactThread() override;

    const int handle;
    const double v_hold, t_hold, v_step, t_step;
    const int iterations;
    const int unused_stimulus_index;

protected:
    void work() override;
};

// A calibration's worker: the calibration, then its file beside the program,
// saved only when the calibration succeeded (a failed one leaves the
// amplifier's tables as they were, and the file as it was). The library's
// messages stay with the worker, whose caller reports the failure.
class CalibrationThread : public ProcedureThread {
public:
    // After join(): what a failure left in force when it is not the
    // calibration the amplifier had (empty when it kept that).
    const QString& outcome() const { return left; }

protected:
    QString left;
};

class AutoCalibrateThread : public CalibrationThread {
public:
    AutoCalibrateThread(int handle, bool flag);
    ~AutoCalibrateThread() override;

    const int handle;
    const bool flag;

protected:
    void work() override;
};

class AutoCalibrateCurrentThread : public CalibrationThread {
public:
    AutoCalibrateCurrentThread(int handle, bool flag);
    ~AutoCalibrateCurrentThread() override;

    const int handle;
    const bool flag;

protected:
    void work() override;
};

class AutoOffsetThread : public ProcedureThread {
public:
    explicit AutoOffsetThread(int handle);
    ~AutoOffsetThread() override;

    const int handle;

protected:
    void work() override;
};

struct AutoCompArgs {
    double v_hold = 0.0;
    double t_hold = 0.0;
    double v_step = 0.0;
    double t_step = 0.0;
    bool leak = false;
    bool digital_leak = false;
    bool cfast = false;
    bool cslow_a = false;
    bool cslow_b = false;
    bool cslow_c = false;
    bool cslow_d = false;
    bool artifact = false;
    double bias = 0.0;
    int iterations = 1;
    int stimulus_index = 0;
};

class AutoCompThread : public ProcedureThread {
public:
    AutoCompThread(int handle, const AutoCompArgs& args);
    ~AutoCompThread() override;

    const int handle;
    const AutoCompArgs args;

protected:
    void work() override;
};
