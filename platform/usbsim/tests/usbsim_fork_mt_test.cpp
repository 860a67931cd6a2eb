// A child forked while threads of the parent are inside a simulated USB device
// (reading its stream, waiting for its data) finds the device whole and free:
// it writes to it and reads from it through the handle it inherited.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "tests/child_process.h"
#include "usbsim.h"

using namespace pelmora::usbsim;

namespace {

struct Kind {
    const char* name;
    std::function<std::shared_ptr<SimUsbDevice>()> make;
    std::vector<char> first;  // what the host writes first (the STM32's start word)
};
void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

const Kind kKinds[] = {
    // Idle: the readers wait on the device's condition.
    {"Nixo", [] { return std::make_shared<NixoDevice>(3, "NX1"); }, {0, 0}},
    // Streaming: the readers take its samples under the device's lock.
    {"Stm32",
     [] {
         auto d = std::make_shared<Stm32Device>(0, "ST1");
         d->setSpeed(50);
         return d;
     },
     {char(0x81), 0}},
};

// Without the fork handlers, one of the first few dozen children hung on the
// streaming STM32's lock, and now and then one on the idle Nixo's; each takes
// a few milliseconds.
constexpr int kChildren = 600;

class ForkedChild : public ::testing::TestWithParam<Kind> {};

TEST_P(ForkedChild, WritesAndReadsADeviceTheParentsThreadsAreIn) {
    if (!pelmora_test::forkBesideAllocatingThreadsIsSafe()) GTEST_SKIP() << pelmora_test::kForkUnderAddressSanitizer;
    Backend backend;
    backend.add(GetParam().make());
    DariduzUVO::usb::DeviceHandle* h = backend.open(backend.devices().at(0));
    ASSERT_NE(h, nullptr);
    struct Close {
        Backend& backend;
        DariduzUVO::usb::DeviceHandle* h;
        ~Close() { backend.close(h); }
    } close_at_end{backend, h};
    ASSERT_EQ(backend.claimInterface(h, 0), 0);
    const std::vector<char>& first = GetParam().first;
    ASSERT_EQ(backend.bulkWrite(h, 0x02, first.data(), int(first.size()), 100), int(first.size()));

    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::vector<std::thread> readers;
    struct Join {
        std::atomic<bool>& stop;
        std::vector<std::thread>& readers;
        ~Join() {
            stop = true;
            for (std::thread& t : readers) t.join();
        }
    } join{stop, readers};
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            char bytes[512];
            while (!stop) {
                backend.bulkRead(h, 0x81, bytes, sizeof bytes, 20);
                ++reads;
            }
        });
    while (reads < 4) std::this_thread::yield();

    for (int i = 0; i < kChildren; ++i) {
        std::fflush(nullptr);
        const pid_t child = ::fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            char bytes[512];
            const bool wrote = backend.bulkWrite(h, 0x02, first.data(), int(first.size()), 100) == int(first.size());
            const bool read = backend.bulkRead(h, 0x81, bytes, sizeof bytes, 1) != -5;
            ::_exit(wrote && read ? 0 : 1);
        }
        const int status = pelmora_test::waitForChild(child, std::chrono::seconds(30));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << i << ": wait status " << status;
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, ForkedChild, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

}  // namespace
