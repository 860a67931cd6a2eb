// The notification thread of one parse thread: it takes the sample-count,
// stimulus-start and end records that the parse thread queues and calls the
// caller's acquisition callbacks with them, in order, with no library lock
// held.
//
// Threads: post is called by the producer (the parse thread); clear before
// the consumer starts, while no other thread uses the queue; operator() is
// the consumer's body, run on its own thread and ended only by a NOTIFY_END
// record.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace DariduzUVO {

class Hardware;

enum AcquireNotificationType : int32_t {
    NOTIFY_END = 0,
    NOTIFY_SAMPLES = 1,
    NOTIFY_STIMULUS = 2,
};

struct AcquireNotification {
    int32_t type = NOTIFY_END;
    int32_t index = 0;       // channel or stimulus
    uint32_t valueLow = 0;   // samples, or the low half of the sample index
    uint32_t valueHigh = 0;  // 0, or the high half of the sample index
};

class AcquireNotificationThread {
public:
    explicit AcquireNotificationThread(Hardware& hardware);
    AcquireNotificationThread(const AcquireNotificationThread&) = delete;
    AcquireNotificationThread& operator=(const AcquireNotificationThread&) = delete;

    // Appends the records in order under one hold of the queue lock, then
    // wakes the thread.
    void post(const std::vector<AcquireNotification>& records);
    void post(const AcquireNotification& record);
    // The same, with the records appended by fill(queue) under the lock.
    template <typename Fill>
    void postWith(Fill&& fill) {
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            fill(queue);
        }
        queueCondition.notify_all();
    }

    // Drops every queued record undelivered (and a pending stopNow).
    void clear();
    // Ends the thread once the queue is empty, without an end record (for
    // when no record can be queued).
    void stopNow();
    // The thread body.
    void operator()();

    bool isRunning() const { return running.load(); }
    size_t queued() const;

    static AcquireNotification samples(int channel, unsigned count);
    static AcquireNotification stimulusStart(int stimulus, uint64_t sampleIndex);
    static AcquireNotification end();

private:
    void deliver(const AcquireNotification& record);
    void deliverRecord(const AcquireNotification& record);

    Hardware& hardware;
    std::deque<AcquireNotification> queue;
    mutable std::mutex queueMutex;
    std::condition_variable queueCondition;
    std::atomic<bool> running{false};
    bool stopping = false;  // queueMutex
};

}  // namespace DariduzUVO
