#include "acquisition/acquire_run_control.h"

#include "acquisition/amp_interface.h"
#include "pelmora_amp.h"

void AcquireRunControl::setStop(bool stop, bool running, AmpInterface* amp) {
    {
        std::unique_lock lock(stop_lock);
        stop_requested = stop;
        // A stop that reaches a started thread before it begins acquiring is kept.
        if (stop && running) stop_pending = true;
        stop_condition.notify_all();
    }
    // Outside the lock: the library joins its reader, which may wait for
    // the thread to drain its buffers, and the thread may wait for the lock.
    // An idle thread leaves the amplifier alone: another tool may be
    // acquiring on the same handle.
    if (stop && amp && running) stopAmplifier(amp->handle);
    if (stop) {
        // A parked thread, and callers waiting for it, see the stop too.
        {
            std::unique_lock lock(pause_lock);
            pause_condition.notify_all();
        }
        std::unique_lock lock(park_lock);
        park_condition.notify_all();
    }
}

void AcquireRunControl::prepareStart() {
    std::unique_lock lock(stop_lock);
    stop_pending = false;
}

void AcquireRunControl::stopAmplifier(int handle) {
    QMutexLocker lock(&amp_stop_lock);
    pelmora_acquire_stop(handle);
}

void AcquireRunControl::wakeUp() {
    std::unique_lock lock(stop_lock);
    stop_condition.notify_all();
}

void AcquireRunControl::requestPause(bool pause, bool wait) {
    {
        std::unique_lock lock(pause_lock);
        pause_requested = pause;
    }
    pause_condition.notify_all();
    if (wait) {
        std::unique_lock lock(park_lock);
        while (parked != pause && !stop_requested) park_condition.wait(lock);
    }
}

bool AcquireRunControl::isParked() {
    std::unique_lock lock(park_lock);
    return parked;
}

bool AcquireRunControl::beginRun() {
    std::unique_lock lock(stop_lock);
    if (stop_pending) return false;
    stop_requested = false;
    stop_condition.notify_all();
    return true;
}

void AcquireRunControl::endRun() {
    {
        // Not acquiring any more: interrupt requests succeed at once.
        std::unique_lock lock(stop_lock);
        stop_requested = true;
        stop_pending = false;
    }
    std::unique_lock lock(park_lock);
    park_condition.notify_all();
}

bool AcquireRunControl::parkPoint() {
    {
        std::unique_lock pause(pause_lock);
        while (pause_requested && !stop_requested) {
            {
                std::unique_lock park(park_lock);
                parked = true;
                park_condition.notify_all();
            }
            pause_condition.wait(pause);
        }
    }
    std::unique_lock park(park_lock);
    parked = false;
    park_condition.notify_all();
    return !stop_requested;
}
