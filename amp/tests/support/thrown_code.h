// Runs a callable that is expected to throw a PELMORA_ERRNUM and returns the
// code (0 when it returned). The throw-site line that goes to the standard
// error stream is captured and, when asked, handed back in *site. Call it from
// one thread at a time: the capture redirects the process's standard error.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "pelmora_amp.h"

namespace pelmora_test {

template <typename F>
int thrownCode(F&& f, std::string* site = nullptr) {
    ::testing::internal::CaptureStderr();
    int code = PELMORA_ERR_OK;
    try {
        f();
    } catch (PELMORA_ERRNUM e) {
        code = e;
    }
    const std::string text = ::testing::internal::GetCapturedStderr();
    if (site) *site = text;
    return code;
}

}  // namespace pelmora_test
