// A polling wait for an end that a fault may keep from coming: the fault fails
// the test instead of hanging the test program. The bound is far beyond what a
// loaded machine needs; it is no time window of the behaviour under test.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace pelmora_test {

inline constexpr std::chrono::seconds kSpinLimit{300};

// Polls done() until it holds; false once limit has passed without it. The
// first polls only yield; a longer wait polls at most every millisecond, so
// that a wait of seconds (a board's clock, another thread's work on a busy
// machine) leaves the processors to the threads it waits for.
template <typename Done>
bool spinUntil(Done&& done, std::chrono::milliseconds limit = kSpinLimit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::chrono::microseconds pause{0};
    for (int polls = 0; !done(); ++polls) {
        if (std::chrono::steady_clock::now() > end) return false;
        if (polls < 64) {
            std::this_thread::yield();
            continue;
        }
        pause = std::min<std::chrono::microseconds>(std::max<std::chrono::microseconds>(2 * pause, std::chrono::microseconds(20)),
                                                    std::chrono::milliseconds(1));
        std::this_thread::sleep_for(pause);
    }
    return true;
}

}  // namespace pelmora_test
