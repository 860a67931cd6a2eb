// Children forked one after another while threads of the parent run the full
// calibration on one FPGA board and stream from another, from a Nixo and from
// an STM32: whatever those threads held in the simulated devices or in the
// library at the fork, each child enumerates, opens, reads a property and
// exits. The devices the parent holds open are busy in the child, as devices
// owned by another process are: opening them fails at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bounded_wait.h"
#include "child_process.h"
#include "device_families.h"
#include "fresh_process.h"
#include "ok_fixture.h"
#include "pelmora_amp.h"
#include "temp_paths.h"
#include "src/auto_compensation/auto_compensation.h"
#include "src/hardware_nixo/nixo_family.h"
#include "src/hardware_opal_kelly/opal_kelly_family.h"
#include "src/hardware_opal_kelly/frontpanel_library.h"
#include "src/hardware_veska/veska_family.h"
#include "src/pelmora_packet/usb_debug_logs.h"

namespace {

namespace fs = std::filesystem;

// Leak checking (under AddressSanitizer) would count what the parent's
// threads hold as lost in a forked child, which has none of them.
bool forked_child = false;

constexpr const char* kCalibrated = "KPF00001";
constexpr const char* kStreaming = "KPF00002";
constexpr const char* kFree = "KPF00003";  // the children's own
constexpr const char* kFreeNixo = "4e58463030303032";  // NXF00002 as listed (its hexadecimal)
constexpr const char* kParentsNixo = "4e58463030303031";
constexpr const char* kDevices =
    "fpga serial=KPF00001 type=3 flags=1\n"
    "fpga serial=KPF00002 type=3 flags=1\n"
    "fpga serial=KPF00003 type=3 flags=1\n"
    "nixo serial=NXF00001 product=3\n"
    "nixo serial=NXF00002 product=3\n"
    "stm32 serial=ST1 product=0\n";

// Without the fork handlers about one child in ten hung (enumerating, on the
// lock of the board under calibration); a child takes up to two seconds.
constexpr int kChildren = 48;

bool hasSerial(const pelmora_hw_props& p, const char* serial) {
    return std::wcsncmp(p.serial_number, std::wstring(serial, serial + std::strlen(serial)).c_str(),
                        PELMORA_TEXT_SIZE) == 0;
}

// Index of the enumerated device that `is` picks, or -1.
template <typename Pick>
int findDevice(int count, Pick is) {
    for (int i = 0; i < count; ++i) {
        pelmora_hw_props p{};
        if (pelmora_enumerate_get(i, &p) == PELMORA_ERR_OK && is(p)) return i;
    }
    return -1;
}

struct Target {
    const char* name;
    PELMORA_HW_MODEL model;
    const char* serial;  // or none: the one device of the model
    bool busy;           // the parent's: the opening fails
};
const Target kTargets[] = {
    {"the free FPGA board", PELMORA_HW_MODEL_KORVAL_PLUS, kFree, false},
    {"the free Nixo", PELMORA_HW_MODEL_NIXO, kFreeNixo, false},
    {"the parent's Nixo", PELMORA_HW_MODEL_NIXO, kParentsNixo, true},
    {"the parent's STM32", PELMORA_HW_MODEL_VESKA, nullptr, true},
};

#if defined(__SANITIZE_THREAD__)
#define PELMORA_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PELMORA_TEST_TSAN 1
#endif
#endif

// ThreadSanitizer keeps the parent's threads listed in a child, and takes a
// thread of the child that reuses the stack of one of them (and so its thread
// id) for a duplicate and stops: the child's threads get larger stacks than
// those the parent's threads left.
void useNewStacks() {
#ifdef PELMORA_TEST_TSAN
    pthread_attr_t attr;
    if (::pthread_getattr_default_np(&attr) != 0) return;
    std::size_t size = 0;
    ::pthread_attr_getstacksize(&attr, &size);
    ::pthread_attr_setstacksize(&attr, std::max<std::size_t>(size, 8u << 20) * 2);
    ::pthread_setattr_default_np(&attr);
    ::pthread_attr_destroy(&attr);
#endif
}

// What a child does; its exit status says how far it went (0: all of it). It
// reports each step done on the pipe `progress`.
int childWork(const Target& target, int progress) {
    useNewStacks();
    int count = 0, h = -1;
    if (pelmora_enumerate(&count) != PELMORA_ERR_OK) return 2;
    pelmora_test::reportProgressOn(progress);
    // The parent's two boards are busy, its USB devices are listed.
    if (count != 4) return 3;
    const int index = findDevice(count, [&](const pelmora_hw_props& p) {
        return p.hw_model == target.model && (!target.serial || hasSerial(p, target.serial));
    });
    if (index < 0) return 4;
    pelmora_test::reportProgressOn(progress);
    const int opened = pelmora_initialize(&h, index);
    pelmora_test::reportProgressOn(progress);
    if (target.busy) return opened != PELMORA_ERR_OK ? 0 : 5;
    if (opened != PELMORA_ERR_OK) return 5;
    pelmora_hw_props props{};
    if (pelmora_get_hw_props(h, &props) != PELMORA_ERR_OK || props.hw_model != target.model) return 6;
    return 0;  // the exit closes it
}

TEST(ForkedChildren, EnumerateOpenReadAndExitWhileTheParentWorksItsDevices) {
    if (!pelmora_test::forkBesideAllocatingThreadsIsSafe()) GTEST_SKIP() << pelmora_test::kForkUnderAddressSanitizer;
    PELMORA_RUN_IN_FRESH_PROCESS();
    pelmora_test::ScratchDir scratch{"forked_children_"};
    const fs::path file = scratch.dir / "devices.txt";
    std::ofstream(file) << kDevices;
    ::setenv("PELMORA_SIM_CONFIG", file.c_str(), 1);
    ok_test::useBoardLibrary();
    ASSERT_EQ(pelmoraSim_Reload(), 0) << pelmoraSim_LastError();
    // The STM32's family is listed on purpose: the library never lists it itself.
    const std::vector<DariduzUVO::DeviceFamily*> families{DariduzUVO::opalKellyFamily(), &DariduzUVO::nixoFamily(),
                                                          &DariduzUVO::veskaFamily()};
    DariduzUVO::setDeviceFamilies(&families);
    struct Unlist {
        ~Unlist() { DariduzUVO::setDeviceFamilies(nullptr); }
    } unlist;

    int count = 0;
    ASSERT_EQ(pelmora_enumerate(&count), PELMORA_ERR_OK);
    ASSERT_EQ(count, 6);
    const int indices[] = {
        findDevice(count, [](const pelmora_hw_props& p) { return hasSerial(p, kCalibrated); }),
        findDevice(count, [](const pelmora_hw_props& p) { return hasSerial(p, kStreaming); }),
        findDevice(count, [](const pelmora_hw_props& p) { return hasSerial(p, kParentsNixo); }),
        findDevice(count, [](const pelmora_hw_props& p) { return p.hw_model == PELMORA_HW_MODEL_VESKA; }),
    };
    // What the parent's threads share, made before them and gone after them.
    std::atomic<int> calibrations{0}, calibration_error{PELMORA_ERR_OK};
    constexpr int kStreams = 3;
    std::atomic<int> reads[kStreams] = {}, read_error[kStreams] = {};
    // Each reader's buffer lives in this frame: the child has no reader
    // thread, and a buffer only its stack pointed to would be a leak there.
    std::vector<short> buffers[kStreams];
    std::vector<int> handles;
    struct Work {
        std::vector<int>& handles;
        std::vector<std::thread> threads;
        std::atomic<bool> stop{false};
        ~Work() {
            stop = true;
            // Closing stops the calibration and wakes the readers.
            for (int h : handles) pelmora_finalize(h);
            for (std::thread& t : threads) t.join();
        }
    } work{handles, {}};
    for (int index : indices) {
        int h = -1;
        ASSERT_EQ(pelmora_initialize(&h, index), PELMORA_ERR_OK) << "device " << index;
        handles.push_back(h);
    }

    work.threads.emplace_back([&, h = handles[0]] {
        while (!work.stop) {
            const int r = pelmora_calibrate_all(h);
            if (r != PELMORA_ERR_OK) {
                if (!work.stop) calibration_error = r;
                return;
            }
            ++calibrations;
        }
    });
    for (int s = 0; s < kStreams; ++s) {
        const int h = handles[std::size_t(s) + 1];
        ASSERT_EQ(pelmora_acquire_start(h, 1, true, false, false, false), PELMORA_ERR_OK) << "stream " << s;
        buffers[s].resize(1024);
        work.threads.emplace_back([&, s, h] {
            while (!work.stop) {
                unsigned actual = 0;
                unsigned long long ts = 0;
                bool last = false;
                const int r = pelmora_acquire_read_i(h, 0, int(buffers[s].size()), buffers[s].data(), &actual, &ts,
                                                     &last);
                if (r != PELMORA_ERR_OK) {
                    if (!work.stop) read_error[s] = r;
                    return;
                }
                if (actual > 0) ++reads[s];
            }
        });
    }
    ASSERT_TRUE(pelmora_test::spinUntil([&] {
        for (int s = 0; s < kStreams; ++s)
            if (reads[s] == 0 && read_error[s] == PELMORA_ERR_OK) return false;
        return true;
    })) << "a stream never delivered";

    for (int i = 0; i < kChildren; ++i) {
        const Target& target = kTargets[i % std::size(kTargets)];
        int progress[2];
        ASSERT_EQ(::pipe2(progress, O_CLOEXEC), 0);
        std::fflush(nullptr);
        const pid_t child = ::fork();
        if (child == 0) {
            forked_child = true;
            ::close(progress[0]);
            std::exit(childWork(target, progress[1]));
        }
        ::close(progress[1]);
        // A step of a child is hung once it has made no progress for the
        // step limit; a slow one on a busy machine goes on.
        const int status = child == -1 ? -1 : pelmora_test::waitForChild(child, pelmora_test::kChildStepLimit, progress[0]);
        ::close(progress[0]);
        ASSERT_NE(child, -1);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "child " << i << " (opening " << target.name << "): wait status " << status;
    }

    // The parent's work went on all along.
    EXPECT_TRUE(pelmora_test::spinUntil([&] { return calibrations > 0 || calibration_error != PELMORA_ERR_OK; }));
    EXPECT_EQ(calibration_error.load(), PELMORA_ERR_OK);
    for (int s = 0; s < kStreams; ++s) EXPECT_EQ(read_error[s].load(), PELMORA_ERR_OK) << "stream " << s;
}

// The process-wide locks of the library that a child's enumeration, opening
// or reading takes: each is free in a child forked while another thread of the
// parent takes it over and over.
struct ProcessLock {
    const char* name;
    std::function<void()> take;  // takes the lock and gives it back
};
void PrintTo(const ProcessLock& l, std::ostream* os) { *os << l.name; }

template <typename Mutex>
void takeAndGiveBack(Mutex& m) {
    std::lock_guard<Mutex> lock(m);
}

const ProcessLock kProcessLocks[] = {
    {"DeviceFamilies", [] { takeAndGiveBack(DariduzUVO::deviceFamiliesMutex()); }},
    {"ActiveOffsets", [] { takeAndGiveBack(DariduzUVO::autocomp::activeOffsetsMutex()); }},
    {"UsbRawLog", [] { takeAndGiveBack(DariduzUVO::usb_raw_log_mutex); }},
    {"UsbPacketLog", [] { takeAndGiveBack(DariduzUVO::usb_pkt_log_mutex); }},
    {"BoardLibrary", [] { DariduzUVO::FrontPanelLibrary::instance().path(); }},
};

class ProcessLockInChild : public ::testing::TestWithParam<ProcessLock> {};

TEST_P(ProcessLockInChild, IsFreeWhateverAThreadOfTheParentDidWithIt) {
    if (!pelmora_test::forkBesideAllocatingThreadsIsSafe()) GTEST_SKIP() << pelmora_test::kForkUnderAddressSanitizer;
    const std::function<void()>& take = GetParam().take;
    std::atomic<int> taken{0};  // outlives the hammer's thread
    struct Hammer {
        std::atomic<bool> stop{false};
        std::thread thread;
        ~Hammer() {
            stop = true;
            if (thread.joinable()) thread.join();
        }
    } hammer;
    hammer.thread = std::thread([&] {
        while (!hammer.stop) {
            take();
            ++taken;
        }
    });
    ASSERT_TRUE(pelmora_test::spinUntil([&] { return taken >= 100; })) << "the parent's thread never took the lock";
    // Without the fork handlers, one of the first few children hung.
    for (int i = 0; i < 40; ++i) {
        std::fflush(nullptr);
        const pid_t child = ::fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            take();
            ::_exit(0);
        }
        const int status = pelmora_test::waitForChild(child, std::chrono::seconds(20));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << i << ": wait status " << status;
    }
}

INSTANTIATE_TEST_SUITE_P(Locks, ProcessLockInChild, ::testing::ValuesIn(kProcessLocks),
                         [](const ::testing::TestParamInfo<ProcessLock>& info) { return std::string(info.param.name); });

}  // namespace

// Exported: the sanitizer runtime looks the hook up dynamically, and this
// tree builds with hidden visibility.
extern "C" __attribute__((visibility("default"), used)) int __lsan_is_turned_off() { return forked_child ? 1 : 0; }

// A child of this multi-threaded program starts threads of its own (those of
// the amplifier it opens), which ThreadSanitizer refuses by default.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_options() {
    return "die_after_fork=0";
}
