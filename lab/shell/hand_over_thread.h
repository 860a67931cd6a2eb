// A QThread whose end ThreadSanitizer can see. Qt is not built with it, so the
// wait inside QThread::wait() orders nothing for it, and what the thread did
// looks unordered with what its owner does after the wait. Here the thread's
// finished() signal, emitted on the thread once run() has returned, releases
// an atomic that wait() acquires after Qt's wait: everything run() did is
// then visible to the waiting thread. Use wait() and start() through the
// derived type (they hide QThread's); a slot of finished() calls wait() first
// as well. start() acquires the same atomic, so a run started after an earlier
// one has ended (without a wait) sees what the earlier run did.
#pragma once

#include <QDeadlineTimer>
#include <QThread>
#include <atomic>
#include <climits>

class HandOverThread : public QThread {
public:
    explicit HandOverThread(QObject* parent = nullptr) : QThread(parent) {
        connect(this, &QThread::finished, this, [this] { runs_ended.fetch_add(1, std::memory_order_release); },
                Qt::DirectConnection);
    }

    bool wait(QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever)) {
        if (!QThread::wait(deadline)) return false;
        runs_ended.load(std::memory_order_acquire);
        return true;
    }
    bool wait(unsigned long time) {
        return wait(time == ULONG_MAX ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(qint64(time)));
    }

    // Each run also releases once more from a connection made here, after the
    // owner's: Qt reads this object (its metaObject()) on the thread while it
    // delivers finished() to a queued connection, and the owner may free the
    // object as soon as wait() returns.
    void start(Priority priority = InheritPriority) {
        runs_ended.load(std::memory_order_acquire);
        connect(this, &QThread::finished, this, [this] { runs_ended.fetch_add(1, std::memory_order_release); },
                Qt::ConnectionType(Qt::DirectConnection | Qt::SingleShotConnection));
        QThread::start(priority);
    }

    // A result handed over by a queued signal while the thread goes on: the
    // thread calls handOver() before it emits, the receiving slot takeOver() first.
    void handOver() { handed.fetch_add(1, std::memory_order_release); }
    void takeOver() { handed.load(std::memory_order_acquire); }

private:
    std::atomic<unsigned> runs_ended{0};
    std::atomic<unsigned> handed{0};
};
