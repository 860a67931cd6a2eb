// The kind of a lab-book message.
#pragma once

#include <QMetaType>

enum LogMessageType { LMT_VITAL = 0, LMT_NORMAL = 1 };

Q_DECLARE_METATYPE(LogMessageType)
