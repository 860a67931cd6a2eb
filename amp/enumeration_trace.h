// Trace lines of the amplifier enumeration, shared by the library interface
// and the device families.
#pragma once

#include "qdu_trace.h"

namespace DariduzUVO {

// While a trace file is open, writes under the trace lock one flushed line:
// "tid=<id>; ts=<seconds>; korvalcoreapi, <line>, pelmora_enumerate" and
// ", <value>" for each value (texts as they are, numbers in decimal).
template <typename... Values>
void traceEnumerationLine(int line, const Values&... values) {
    qdu::trace_message("korvalcoreapi", line, "pelmora_enumerate", values...);
}

}  // namespace DariduzUVO
