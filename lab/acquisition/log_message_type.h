// The kind of a lab-book message, and the form a message's text travels in.
#pragma once

#include <QString>

#include <string>

// LMT_VITAL or LMT_NORMAL (any other value counts as ordinary). Qt's own int:
// a queued signal copies its arguments inside Qt, which ThreadSanitizer does
// not watch, and so the receiver's reads of the copy race with no write it
// sees, however long after the copy they come (a type of the program's own
// would be copied by code it does watch, and a hand-over through Qt's event
// queue, which it does not see, would look like a race).
using LogMessageType = int;
enum : LogMessageType { LMT_VITAL = 0, LMT_NORMAL = 1 };

// A lab-book text from the bytes of a std::string, each byte one character
// (Latin-1). QString for the same reason as above: its copies are Qt's own
// and share the characters through a reference count.
inline QString labBookText(const std::string& bytes) {
    return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}
