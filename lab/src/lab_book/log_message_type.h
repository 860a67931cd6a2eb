// The kind of a lab-book entry. The vital-only filter keeps LMT_VITAL alone.
#pragma once

#include <QMetaType>

enum LogMessageType { LMT_VITAL = 0, LMT_NORMAL = 1 };

Q_DECLARE_METATYPE(LogMessageType)
