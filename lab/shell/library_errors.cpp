/*
 * Sends each library message one of two ways: to the innermost capture on the reporting thread or,
 * without one, to the back of a shared queue. Access to the queue holds queue_lock; captures need
 * no lock because capture_here is separate for each thread.
 */
#include "shell/library_errors.h"

#include <QRegularExpression>

#include <mutex>

namespace {

std::mutex& queue_lock() {
    static std::mutex lock;
    return lock;
}

std::deque<QString>& queue() {
    static std::deque<QString> messages;
    return messages;
}

thread_local LibraryErrorCapture* capture_here = nullptr;

}  // namespace

// Remembers the capture it covers, which the destructor reinstates. Captures must therefore end on
// their own thread, in reverse order of creation.
LibraryErrorCapture::LibraryErrorCapture() : outer(capture_here) { capture_here = this; }

LibraryErrorCapture::~LibraryErrorCapture() { capture_here = outer; }

QString LibraryErrorCapture::last() const { return messages.empty() ? QString() : messages.back(); }

void queue_library_error(int, int, const wchar_t* message) {
    QString text = message ? QString::fromWCharArray(message) : QString();
    if (capture_here) {
        capture_here->messages.push_back(std::move(text));
        return;
    }
    std::lock_guard<std::mutex> guard(queue_lock());
    queue().push_back(std::move(text));
}

void ignore_library_error(int, int, const wchar_t*) {}

std::optional<QString> take_library_error() {
    std::lock_guard<std::mutex> guard(queue_lock());
    if (queue().empty()) return std::nullopt;
    QString text = std::move(queue().front());
    queue().pop_front();
    return text;
}

std::deque<QString> take_library_errors() {
    std::lock_guard<std::mutex> guard(queue_lock());
    std::deque<QString> all;
    // Swapping empties the queue in one step under the lock; later messages wait for the next
    // call.
    all.swap(queue());
    return all;
}

std::size_t library_error_count() {
    std::lock_guard<std::mutex> guard(queue_lock());
    return queue().size();
}

QString channels_counted_from_one(const QString& text) {
    // The library names a channel, a configuration and a gain by its index
    // from 0; the program counts all three from 1, alike in one message.
    static const QRegularExpression index(QStringLiteral("\\b(channel|configuration|gain) index (\\d+)"));
    QString out;
    qsizetype from = 0;
    for (auto it = index.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        // Copies the text between matches unchanged: "gain index 2 of channel index 0" becomes
        // "gain 3 of channel 1".
        out += text.mid(from, m.capturedStart() - from);
        out += m.captured(1) + QLatin1Char(' ') + QString::number(m.captured(2).toLongLong() + 1);
        from = m.capturedEnd();
    }
    // Adds what follows the last match, or the whole text when nothing matched.
    return out + text.mid(from);
}
