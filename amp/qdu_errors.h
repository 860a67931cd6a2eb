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

// The code of the exception being handled (call only inside a catch block):
// its own for a PELMORA_ERRNUM, PELMORA_ERR_STD_EXCEPTION for a standard
// exception, PELMORA_ERRO_UNKNOWN_EXCEPTION for anything else.
PELMORA_ERRNUM current_exception_code() noexcept;

}  // namespace qdu
