/*
 * Keeps one process-wide list of the threads that may hold an amplifier and answers from it who
 * stands in the way of a start or a procedure. An entry stays listed while its thread is idle; a
 * query counts it only if the thread runs at that moment. The helpers ending in _locked expect
 * their caller to hold the one lock.
 */
#include "acquisition/device_holders.h"

#include <QThread>

#include <algorithm>
#include <mutex>
#include <vector>

#include "pelmora_amp.h"
#include "shell/library_errors.h"

namespace {

struct Holder {
    const QThread* thread;
    int handle;
    QString who;
    QString free;
    bool pauses_for_procedures;
};

std::mutex& holders_lock() {
    static std::mutex lock;
    return lock;
}

std::vector<Holder>& holders() {
    static std::vector<Holder> list;
    return list;
}

void erase_locked(const QThread* thread) {
    auto& list = holders();
    list.erase(std::remove_if(list.begin(), list.end(), [&](const Holder& h) { return h.thread == thread; }),
               list.end());
}

// The result points into the list, so it is valid only while the caller keeps the lock. The thread
// is dereferenced here: an entry must be removed before its thread object is destroyed.
const Holder* running_locked(int handle, const QThread* asking, bool for_procedure) {
    for (const Holder& h : holders())
        if (h.handle == handle && h.thread != asking && !(for_procedure && h.pauses_for_procedures) &&
            h.thread->isRunning())
            return &h;
    return nullptr;
}

}  // namespace

void add_device_holder(const QThread* thread, int handle, const QString& who, const QString& free,
                       bool pauses_for_procedures) {
    if (!thread) return;
    std::lock_guard guard(holders_lock());
    erase_locked(thread);
    holders().push_back({thread, handle, who, free, pauses_for_procedures});
}

void remove_device_holder(const QThread* thread) {
    std::lock_guard guard(holders_lock());
    erase_locked(thread);
}

bool device_held(int handle, const QThread* asking, bool for_procedure) {
    std::lock_guard guard(holders_lock());
    return running_locked(handle, asking, for_procedure) != nullptr;
}

// Searches afresh under its own lock, so a holder that stopped since the refusal yields the
// general text.
QString device_busy_text(int handle, const QThread* asking, bool for_procedure) {
    std::lock_guard guard(holders_lock());
    if (const Holder* h = running_locked(handle, asking, for_procedure))
        return QStringLiteral("%1 is using the amplifier. To free it, %2, then try again.").arg(h->who, h->free);
    return QStringLiteral("Another task is using the amplifier. Stop it, then try again.");
}

QString refusal_text(int code, const QString& message, int handle, const QThread* asking, bool for_procedure) {
    if (code == PELMORA_ERR_DEVICE_CONTENTION) return device_busy_text(handle, asking, for_procedure);
    return QStringLiteral("The amplifier refused (error %1): %2")
        .arg(code)
        .arg(channels_counted_from_one(message));
}
