// Exported functions of PelmoraAmp.
#include "pelmora_amp.h"

#include <string>

#include "qdu_errors.h"
#include "qdu_trace.h"

PELMORA_API const wchar_t* pelmora_error_message(PELMORA_ERRNUM errnum) {
    QDU_TRACE_CALL("errnum", errnum);
    return qdu::error_message_text(static_cast<int>(errnum));
}

PELMORA_API int pelmora_debug(const char* filename) {
    qdu::open_trace_file(filename ? std::string(filename) : std::string());
    return 0;
}

PELMORA_API int pelmora_debug_default(void) {
    return pelmora_debug("pelmora_debug.txt");
}
