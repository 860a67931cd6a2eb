/*
 * Carries notification records from a mutex-guarded deque to the caller's callbacks. Posting
 * appends under the queue lock and wakes the loop in operator(), which takes one record at a time
 * and gives up the lock before delivering it, so a slow callback does not hold up the parse
 * thread. An end record clears running, and the loop returns once the queue it was draining is
 * empty.
 */
#include "src/acquisition/acquire_notification_thread.h"

#include "hardware.h"
#include "hardware_call_stop.h"

namespace DariduzUVO {

AcquireNotificationThread::AcquireNotificationThread(Hardware& hw) : hardware(hw) {}

void AcquireNotificationThread::post(const std::vector<AcquireNotification>& records) {
    postWith([&](std::deque<AcquireNotification>& q) { q.insert(q.end(), records.begin(), records.end()); });
}

void AcquireNotificationThread::post(const AcquireNotification& record) {
    postWith([&](std::deque<AcquireNotification>& q) { q.push_back(record); });
}

void AcquireNotificationThread::clear() {
    std::lock_guard<std::mutex> lock(queueMutex);
    queue.clear();
    // A stopNow left from an earlier run would make the next thread return as soon as it found the
    // queue empty.
    stopping = false;
}

void AcquireNotificationThread::stopNow() {
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        stopping = true;
    }
    queueCondition.notify_all();
}

size_t AcquireNotificationThread::queued() const {
    std::lock_guard<std::mutex> lock(queueMutex);
    return queue.size();
}

AcquireNotification AcquireNotificationThread::samples(int channel, unsigned count) {
    return AcquireNotification{NOTIFY_SAMPLES, channel, count, 0};
}

// Splits the index over two 32-bit fields: 0x100000002 is stored as low 2, high 1, and
// deliverRecord joins them again.
AcquireNotification AcquireNotificationThread::stimulusStart(int stimulus, uint64_t sampleIndex) {
    return AcquireNotification{NOTIFY_STIMULUS, stimulus, static_cast<uint32_t>(sampleIndex),
                               static_cast<uint32_t>(sampleIndex >> 32)};
}

AcquireNotification AcquireNotificationThread::end() { return AcquireNotification{}; }

void AcquireNotificationThread::operator()() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(queueMutex);
            queueCondition.wait(lock, [this] { return !queue.empty() || stopping; });
            // Empty here means that stopNow woke the thread; records still queued are delivered
            // first.
            if (queue.empty()) return;
        }
        running.store(true);
        bool more = true;
        while (more) {
            AcquireNotification record;
            {
                std::lock_guard<std::mutex> lock(queueMutex);
                record = queue.front();
                queue.pop_front();
                more = !queue.empty();
            }
            deliver(record);
        }
        if (!running.load()) return;
    }
}

void AcquireNotificationThread::deliver(const AcquireNotification& record) {
    // A caller's callback that throws loses its record; it cannot end the thread.
    try {
        deliverRecord(record);
    } catch (...) {
    }
}

void AcquireNotificationThread::deliverRecord(const AcquireNotification& record) {
    const InsideCallback inside(CallbackKind::Device, &hardware);
    switch (record.type) {
    case NOTIFY_SAMPLES:
        // The callback is read once into cb, so the value tested is the value called.
        if (Hardware::AcquireCallback cb = hardware.acquire_callback)
            cb(hardware.handle, record.index, record.valueLow);
        break;
    case NOTIFY_STIMULUS:
        if (Hardware::StimulusCallback cb = hardware.stimulus_callback)
            cb(hardware.handle, record.index, uint64_t(record.valueLow) | (uint64_t(record.valueHigh) << 32));
        break;
    default:
        running.store(false);
        break;
    }
}

}  // namespace DariduzUVO
