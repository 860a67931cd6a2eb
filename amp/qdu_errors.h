// The error codes of PelmoraAmp: their enumerator names and message texts.
#pragma once

#include <string>

#include "pelmora_amp.h"

// The code's enumerator name; "PELMORA_ERR_(0x...)" for a value without one.
std::string errnum_name(PELMORA_ERRNUM value);

namespace qdu {

// The message text of a code, or a null pointer for a code without one. The
// texts are constants that live as long as the library.
const wchar_t* error_message_text(int code);

}  // namespace qdu
