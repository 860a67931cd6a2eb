#include "qdu_trace.h"

namespace qdu {

std::recursive_mutex& trace_mutex_ref() {
    static std::recursive_mutex m;
    return m;
}

std::ostream* current_trace_stream() { return nullptr; }

void write_prefix(std::ostream& os) { os << "tid=0x0; ts=0; "; }

}  // namespace qdu
