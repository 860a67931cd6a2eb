// Run control shared by the acquisition threads: the stop flag with the stop
// that reaches a started thread before it acquires, pause requests and the
// park point where the thread waits while paused, the start-to-start wait,
// and the amplifier stop that the library does not take from two threads at
// once.
//
// Threads: the acquiring thread calls beginRun, parkPoint, waitInterval and
// endRun; any thread calls the rest. Three lock/condition pairs: park, pause,
// stop; only the park point nests (park lock inside pause lock).
#pragma once

#include <QMutex>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

class AmpInterface;

class AcquireRunControl {
public:
    using clock = std::chrono::steady_clock;

    // Sets the stop flag and wakes every wait. A stop keeps pending while
    // running (the thread is started but not yet acquiring) and then stops
    // amp; a stop of an idle thread leaves amp alone.
    void setStop(bool stop, bool running, AmpInterface* amp);
    // Called by the starter right before a new start: a stop kept from the
    // previous run (one that came after it ended) does not end the new one.
    void prepareStart();
    // Stops the amplifier's acquisition, one caller at a time.
    void stopAmplifier(int handle);
    // Wakes a start-to-start wait so that it re-reads its interval.
    void wakeUp();
    // Asks the thread to park (pause true) or to go on, and with wait blocks
    // until it has, or until a stop.
    void requestPause(bool pause, bool wait);
    bool isParked();
    bool stopRequested() const { return stop_requested; }

    // Clears the stop flag unless a stop is pending; false when it is.
    bool beginRun();
    // Marks the thread stopped and wakes callers waiting for it to park.
    void endRun();
    // Waits while paused; false when a stop ends the wait or is already set.
    bool parkPoint();
    // Waits until interval_ms (re-read on each wake-up) has passed since
    // start, or until a stop, or until go_on() turns false.
    template <class Predicate>
    void waitInterval(clock::time_point start, const std::atomic<int>& interval_ms, Predicate go_on) {
        std::unique_lock lock(stop_lock);
        while (go_on() && !stop_requested) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count();
            const int interval = interval_ms;
            if (interval <= elapsed) break;
            stop_condition.wait_for(lock, std::chrono::milliseconds(interval - elapsed));
        }
    }

private:
    bool parked = false;
    std::mutex park_lock;
    std::condition_variable park_condition;
    bool pause_requested = false;
    std::mutex pause_lock;
    std::condition_variable pause_condition;
    std::atomic<bool> stop_requested{true};
    bool stop_pending = false;  // guarded by stop_lock
    QMutex amp_stop_lock;
    std::mutex stop_lock;
    std::condition_variable stop_condition;
};
