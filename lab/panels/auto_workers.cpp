/*
 * Runs the amplifier library's automatic procedures on threads of their own. A started thread
 * enters ProcedureThread::run, which calls the derived work and then releases ended; after a
 * successful join the caller may read the code, the message and a calibration's outcome. The
 * artifact, offset and compensation workers make one call through procedure, while the calibration
 * workers chain calls with succeeded and stop at the first failure.
 */
#include "panels/auto_workers.h"

#include <QTemporaryDir>

#include "pelmora_amp.h"
#include "shell/library_errors.h"

bool ProcedureThread::join(QDeadlineTimer deadline) {
    // After a timeout the thread may still be writing its results, so they must not be read; join
    // can be called again. A thread that was never started counts as finished, so destroying an
    // unused worker does not block.
    if (!wait(deadline)) return false;
    // The loaded value is of no interest, only the ordering it brings.
    ended.load(std::memory_order_acquire);
    return true;
}

void ProcedureThread::procedure(const std::function<int()>& call) {
    std::vector<QString> messages;
    {
        // The capture lasts only for this block, so the messages are copied out before it ends.
        LibraryErrorCapture capture;
        result = call();
        messages = capture.all();
    }
    // A busy device is the caller's to report: it knows what holds it.
    if (result == PELMORA_ERR_DEVICE_CONTENTION) {
        failure = messages.empty() ? QString() : messages.back();
        return;
    }
    // Messages are passed on even when the call returned 0. On this path failure stays empty, so
    // code() alone tells the joining thread of an error.
    for (const QString& text : messages) queue_library_error(0, 0, text.toStdWString().c_str());
}

void ProcedureThread::run() {
    work();
    ended.store(true, std::memory_order_release);
}

AutoArtifactThread::AutoArtifactThread(int handle, double v_hold, double t_hold, double v_step, double t_step,
                                       int iterations, int unused_stimulus_index)
    : handle(handle), v_hold(v_hold), t_hold(t_hold), v_step(v_step), t_step(t_step), iterations(iterations),
      unused_stimulus_index(unused_stimulus_index) {}

// The join belongs in each derived destructor: by the time the base destructor runs, the members
// that work() reads are already gone.
AutoArtifactThread::~AutoArtifactThread() { join(); }

// Despite its name, unused_stimulus_index is passed to the library as the last argument.
void AutoArtifactThread::work() {
    procedure([this] {
        return pelmora_auto_artifact_update(handle, v_hold, t_hold, v_step, t_step, iterations,
                                            unused_stimulus_index);
    });
}

AutoCalibrateThread::AutoCalibrateThread(int handle, bool flag) : handle(handle), flag(flag) {}

AutoCalibrateThread::~AutoCalibrateThread() { join(); }

bool ProcedureThread::succeeded(int code, const LibraryErrorCapture& capture) {
    // Each call overwrites the code, so a chain must stop at the first failure for that code to
    // survive.
    result = code;
    if (code != 0) failure = capture.last();
    return code == 0;
}

void AutoCalibrateThread::work() {
    LibraryErrorCapture capture;
    // The save has its own check, so code() can be non-zero after a calibration that itself
    // succeeded.
    if (succeeded(pelmora_calibrate_all(handle), capture))
        succeeded(pelmora_calibrate_save(handle, ".", nullptr), capture);
}

AutoCalibrateCurrentThread::AutoCalibrateCurrentThread(int handle, bool flag) : handle(handle), flag(flag) {}

AutoCalibrateCurrentThread::~AutoCalibrateCurrentThread() { join(); }

void AutoCalibrateCurrentThread::work() {
    LibraryErrorCapture capture;
    // The offsets and the scales are one calibration: when the scales fail,
    // the offsets just measured give way to the calibration as it was, kept
    // in a file of its own beforehand with its switches.
    QTemporaryDir before;
    bool offsets_on = false, scales_on = false;
    // True only when the folder, both switch reads and the save all worked. A failure here does
    // not stop the calibration; it only means that there is nothing to go back to later.
    const bool kept = before.isValid() && pelmora_auto_calibrate_enable_get(handle, &offsets_on) == 0 &&
                      pelmora_auto_scale_enable_get(handle, &scales_on) == 0 &&
                      pelmora_calibrate_save(handle, before.path().toLocal8Bit().constData(), nullptr) == 0;
    if (!succeeded(pelmora_auto_calibrate(handle, true, 0), capture)) return;
    if (!succeeded(pelmora_auto_scale(handle, true, 0), capture)) {
        if (!kept) {
            left = QStringLiteral("The offsets it has just measured stay in force; nothing was saved.");
            return;
        }
        // Refused when it holds no calibration: the amplifier had none, and
        // its switches put the measured offsets out of force.
        const bool loaded = pelmora_calibrate_load(handle, before.path().toLocal8Bit().constData(), nullptr) == 0;
        // The switches are written back whether or not the load worked. These calls bypass
        // succeeded, so code() and message() still describe the failed scale step.
        pelmora_auto_calibrate_enable(handle, offsets_on);
        pelmora_auto_scale_enable(handle, scales_on);
        // A load also switches the stimulus offset correction on, which no
        // call can switch back.
        left = loaded ? QStringLiteral("Its calibration tables are back as they were, with the stimulus offset "
                                       "correction switched on; nothing was saved.")
                      : QStringLiteral("It had no calibration: the offsets it has just measured stay in its "
                                       "tables, switched off; nothing was saved.");
        return;
    }
    // Reached only with both steps done, so the file in the working directory never gets offsets
    // without their scales.
    succeeded(pelmora_calibrate_save(handle, ".", nullptr), capture);
}

AutoOffsetThread::AutoOffsetThread(int handle) : handle(handle) {}

AutoOffsetThread::~AutoOffsetThread() { join(); }

void AutoOffsetThread::work() {
    procedure([this] { return pelmora_auto_offset(handle, 50.0, 0); });
}

// args is copied into a const member, so later changes to the caller's struct do not reach the
// running thread.
AutoCompThread::AutoCompThread(int handle, const AutoCompArgs& args) : handle(handle), args(args) {}

AutoCompThread::~AutoCompThread() { join(); }

void AutoCompThread::work() {
    procedure([this] {
        return pelmora_auto_comp(handle, args.v_hold, args.t_hold, args.v_step, args.t_step, args.leak, args.digital_leak,
                      args.cfast, args.cslow_a, args.cslow_b, args.cslow_c, args.cslow_d, args.artifact, args.bias,
                      args.iterations, args.stimulus_index);
    });
}
