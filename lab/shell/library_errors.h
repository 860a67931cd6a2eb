// The process-wide queue of amplifier-library error messages: the library's
// error callback appends on whichever thread a call failed; the window that
// owns the amplifier's user interface drains it on the GUI thread.
#pragma once

#include <QString>
#include <deque>
#include <optional>
#include <vector>

// The error callback (pelmora_error_callback): queues the message text; the
// handle and code are ignored; a null message queues an empty text.
void queue_library_error(int handle, int error_code, const wchar_t* message);

// An error callback that drops the message: set around calls whose failure
// is expected and handled by the caller (a missing calibration file).
void ignore_library_error(int handle, int error_code, const wchar_t* message);

// A library message as the program words it: "channel index N",
// "configuration index N" and "gain index N" (the library's indexes from 0)
// become "channel N+1", "configuration N+1" and "gain N+1".
QString channels_counted_from_one(const QString& text);

// Takes the oldest queued message out, or nothing when the queue is empty.
std::optional<QString> take_library_error();

// Removes and returns every queued message, oldest first.
std::deque<QString> take_library_errors();

// Number of queued messages.
std::size_t library_error_count();

// While it lives, the messages that the library reports on the thread that
// made it are kept here instead of queued: a worker whose caller tells the
// user of the failure itself, in one box. Captures nest; each thread has its own.
class LibraryErrorCapture {
public:
    LibraryErrorCapture();
    ~LibraryErrorCapture();
    LibraryErrorCapture(const LibraryErrorCapture&) = delete;
    LibraryErrorCapture& operator=(const LibraryErrorCapture&) = delete;

    // The latest message captured, or an empty text.
    QString last() const;
    // Every message captured so far, oldest first.
    const std::vector<QString>& all() const { return messages; }

private:
    friend void queue_library_error(int, int, const wchar_t*);
    std::vector<QString> messages;
    LibraryErrorCapture* outer;
};
