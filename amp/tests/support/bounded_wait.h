// A spin-wait for an end that a fault may keep from coming: the fault fails the
// test instead of hanging the test program. The bound is far beyond what a
// loaded machine needs; it is no time window of the behaviour under test.
#pragma once

#include <chrono>
#include <thread>

namespace pelmora_test {

inline constexpr std::chrono::seconds kSpinLimit{300};

// Yields until done() holds; false once limit has passed without it.
template <typename Done>
bool spinUntil(Done&& done, std::chrono::milliseconds limit = kSpinLimit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace pelmora_test
