#include "panels/auto_workers.h"

#include "pelmora_amp.h"

bool ProcedureThread::join(QDeadlineTimer deadline) {
    if (!wait(deadline)) return false;
    ended.load(std::memory_order_acquire);
    return true;
}

void ProcedureThread::run() {
    work();
    ended.store(true, std::memory_order_release);
}

AutoArtifactThread::AutoArtifactThread(int handle, double v_hold, double t_hold, double v_step, double t_step,
                                       int iterations, int unused_stimulus_index)
    : handle(handle), v_hold(v_hold), t_hold(t_hold), v_step(v_step), t_step(t_step), iterations(iterations),
      unused_stimulus_index(unused_stimulus_index) {}

AutoArtifactThread::~AutoArtifactThread() { join(); }

void AutoArtifactThread::work() {
    pelmora_auto_artifact_update(handle, v_hold, t_hold, v_step, t_step, iterations, unused_stimulus_index);
}

AutoCalibrateThread::AutoCalibrateThread(int handle, bool flag) : handle(handle), flag(flag) {}

AutoCalibrateThread::~AutoCalibrateThread() { join(); }

void AutoCalibrateThread::work() {
    result = pelmora_calibrate_all(handle);
    if (result == 0) result = pelmora_calibrate_save(handle, ".", nullptr);
}

AutoCalibrateCurrentThread::AutoCalibrateCurrentThread(int handle, bool flag) : handle(handle), flag(flag) {}

AutoCalibrateCurrentThread::~AutoCalibrateCurrentThread() { join(); }

void AutoCalibrateCurrentThread::work() {
    result = pelmora_auto_calibrate(handle, true, 0);
    if (result == 0) result = pelmora_auto_scale(handle, true, 0);
    if (result == 0) result = pelmora_calibrate_save(handle, ".", nullptr);
}

AutoOffsetThread::AutoOffsetThread(int handle) : handle(handle) {}

AutoOffsetThread::~AutoOffsetThread() { join(); }

void AutoOffsetThread::work() { pelmora_auto_offset(handle, 50.0, 0); }

AutoCompThread::AutoCompThread(int handle, const AutoCompArgs& args) : handle(handle), args(args) {}

AutoCompThread::~AutoCompThread() { join(); }

void AutoCompThread::work() {
    pelmora_auto_comp(handle, args.v_hold, args.t_hold, args.v_step, args.t_step, args.leak, args.digital_leak,
                      args.cfast, args.cslow_a, args.cslow_b, args.cslow_c, args.cslow_d, args.artifact, args.bias,
                      args.iterations, args.stimulus_index);
}
