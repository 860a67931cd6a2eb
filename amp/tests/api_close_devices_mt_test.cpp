// Closing simulated amplifiers while another thread is inside a call on them,
// through the exported functions: by pelmora_finalize (on a pair: closing the
// pair) and by the exit handler when main ends without closing, with the full
// calibration or a reader on the other thread, on FPGA boards, a pair of them
// and the Nixo. What reaches the device after a closing began: only what stops
// it (FPGA boards, the Nixo, the STM32 device). A child forked while an
// amplifier streams: it exits at once, and the parent's amplifier goes on.
// Closing and exit() from the acquisition and stimulus callbacks, and the
// guard of the child processes against a child that hangs while its board
// streams.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api_frame.h"
#include "bounded_wait.h"
#include "child_process.h"
#include "device_families.h"
#include "fresh_process.h"
#include "frontpanel_sim_journal.h"
#include "ok_fixture.h"
#include "pelmora_amp.h"
#include "temp_paths.h"
#include "src/hardware_veska/veska_family.h"
#include "src/pelmora_packet/pelmora_packet.h"
#include "usbsim.h"

namespace {

namespace fs = std::filesystem;
namespace api = DariduzUVO::api;

struct Device {
    const char* name;
    const char* lines;  // the device file
    std::vector<const char*> boards;  // serials of the FPGA boards
    bool pair;          // the two devices are opened as a pair, the call and the closing are on the pair
    int nchans;         // of the handle the call is on
};
void PrintTo(const Device& d, std::ostream* os) { *os << d.name; }

const Device kDevices[] = {
    {"KorvalPlus", "fpga serial=KPC00001 type=3 flags=1\n", {"KPC00001"}, false, 16},
    {"KorvalPlusPair", "fpga serial=KPC00001 type=3 flags=1\nfpga serial=KPC00002 type=3 flags=1\n",
     {"KPC00001", "KPC00002"}, true, 32},
    {"Nixo", "nixo serial=NXC00001 product=3\n", {}, false, 0},
};

// The largest board: its calibration takes long enough to go through more
// of the procedure's steps and guards.
const Device kMerido384{"Merido384", "fpga serial=MEC00001 type=6 flags=1\n", {"MEC00001"}, false, 384};

// The STM32 device, which the library lists only when its family is named.
const Device kVeska{"Veska", "stm32 serial=ST1 product=0\n", {}, false, 8};

enum class Work { Calibration, Reader };
enum class Closing { Finalize, ExitHandler };
void PrintTo(Work w, std::ostream* os) { *os << (w == Work::Calibration ? "Calibration" : "Reader"); }
void PrintTo(Closing c, std::ostream* os) { *os << (c == Closing::Finalize ? "Finalize" : "ExitHandler"); }

constexpr const char* kExitChild = "PELMORA_TEST_EXIT_DURING_CALL";

bool nixoStreaming() {
    auto* backend = static_cast<pelmora::usbsim::Backend*>(pelmora::usbsim::backendFromSimConfig());
    if (!backend) return false;
    for (const auto& device : backend->all())
        if (auto* nixo = dynamic_cast<pelmora::usbsim::NixoDevice*>(device.get()); nixo && nixo->streaming())
            return true;
    return false;
}

bool streaming(const Device& d) {
    for (const char* serial : d.boards)
        if (pelmoraSim_Get(serial, "streaming") == 1.0) return true;
    return d.boards.empty() && nixoStreaming();
}

// Points the simulated boards at a device file of these lines in dir; 0 when
// it loads.
int loadDevices(const fs::path& dir, const char* lines) {
    const fs::path file = dir / "devices.txt";
    std::ofstream(file) << lines;
    ::setenv("PELMORA_SIM_CONFIG", file.c_str(), 1);
    ok_test::useBoardLibrary();
    return pelmoraSim_Reload();
}

// Reports of the error callback, from any thread.
std::mutex reports_mutex;
std::vector<std::pair<int, int>> reports;
void record(int h, int code, const wchar_t*) {
    std::lock_guard<std::mutex> lock(reports_mutex);
    reports.emplace_back(h, code);
}

// The amplifiers of a device file, opened, and paired when the case says so.
struct Opened {
    std::vector<int> units;
    int h = -1;

    explicit Opened(const Device& d) {
        int count = 0;
        EXPECT_EQ(pelmora_enumerate(&count), PELMORA_ERR_OK);
        EXPECT_EQ(count, d.pair ? 2 : 1);
        for (int i = 0; i < count; ++i) {
            int u = -1;
            EXPECT_EQ(pelmora_initialize(&u, i), PELMORA_ERR_OK);
            units.push_back(u);
        }
        h = units.empty() ? -1 : units.front();
        if (d.pair && units.size() == 2) {
            EXPECT_EQ(pelmora_initialize_pair(&h, units[0], units[1]), PELMORA_ERR_OK);
        }
        EXPECT_EQ(pelmora_error_set_callback(h, record), PELMORA_ERR_OK);
    }
    // Closes what is still open, a pair before its units.
    ~Opened() {
        if (units.size() == 2 && h != units.front()) pelmora_finalize(h);
        for (int u : units) pelmora_finalize(u);
    }
};

class CloseDuringCall : public ::testing::TestWithParam<std::tuple<Device, Work, Closing>> {};

TEST_P(CloseDuringCall, TheCallEndsAndNothingIsUsedAfterItIsFreed) {
    const auto& [device, work, closing] = GetParam();
    const bool exit_child = std::getenv(kExitChild) != nullptr;
    if (closing == Closing::ExitHandler && !exit_child) {
        // The case runs in a child that leaves main while the call runs.
        pelmora_test::ScratchDir scratch{"close_during_call_"};
        const fs::path file = scratch.dir / "devices.txt";
        std::ofstream(file) << device.lines;
        ok_test::useBoardLibrary();
        const int status = pelmora_test::runThisTestInChild(
            {std::string(kExitChild) + "=1", "PELMORA_SIM_CONFIG=" + file.string()});
        ASSERT_NE(status, -1) << "cannot run the child";
        EXPECT_FALSE(WIFSIGNALED(status)) << "signal " << WTERMSIG(status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit status " << WEXITSTATUS(status);
        return;
    }
    if (!exit_child) PELMORA_RUN_IN_FRESH_PROCESS();
    pelmora_test::ScratchDir scratch{"close_during_call_"};
    if (!exit_child) {
        const fs::path file = scratch.dir / "devices.txt";
        std::ofstream(file) << device.lines;
        ::setenv("PELMORA_SIM_CONFIG", file.c_str(), 1);
    }
    ok_test::useBoardLibrary();
    ASSERT_EQ(pelmoraSim_Reload(), 0) << pelmoraSim_LastError();

    Opened opened(device);
    const int h = opened.h;
    ASSERT_GE(h, 0);
    pelmora_hw_props props{};
    ASSERT_EQ(pelmora_get_hw_props(h, &props), PELMORA_ERR_OK);
    if (device.nchans) {
        ASSERT_EQ(props.nchans, device.nchans);
    }

    // The call on the other thread; in the exit case it goes on calling
    // while the process ends.
    std::atomic<int> result{-1};
    std::atomic<int> reads{0};
    std::atomic<bool> done{false};
    std::thread worker;
    if (work == Work::Calibration) {
        worker = std::thread([&, h] {
            result = pelmora_calibrate_all(h);
            done = true;
        });
    } else {
        ASSERT_EQ(pelmora_acquire_start(h, 1, true, false, false, false), PELMORA_ERR_OK);
        worker = std::thread([&, h, exit_child] {
            std::vector<short> data(4096);
            for (;;) {
                unsigned available = 0, actual = 0;
                unsigned long long ts = 0;
                bool last = false;
                int r = pelmora_acquire_samples_available(h, 0, &available);
                if (r == PELMORA_ERR_OK)
                    r = pelmora_acquire_read_i(h, 0, static_cast<int>(data.size()), data.data(), &actual, &ts,
                                               &last);
                if (r == PELMORA_ERR_OK) ++reads;
                if (r != PELMORA_ERR_OK && !exit_child) {
                    result = r;
                    break;
                }
                if (r != PELMORA_ERR_OK) std::this_thread::yield();
            }
            done = true;
        });
    }
    struct Join {
        std::thread& t;
        ~Join() {
            if (t.joinable()) t.join();
        }
    } join{worker};

    // Inside: the calibration acquires, or the reader has read a few times.
    if (work == Work::Calibration) {
        ASSERT_TRUE(pelmora_test::spinUntil([&] { return streaming(device) || done; }))
            << "the calibration never acquired";
        ASSERT_FALSE(done) << "the calibration ended before it acquired: " << result;
    } else {
        ASSERT_TRUE(pelmora_test::spinUntil([&] { return reads >= 3 || done; })) << "the reader never read";
        ASSERT_FALSE(done) << "the reader failed: " << result;
    }

    if (closing == Closing::ExitHandler) {
        worker.detach();
        std::exit(0);
    }

    EXPECT_EQ(pelmora_finalize(h), PELMORA_ERR_OK);
    worker.join();
    EXPECT_EQ(result, PELMORA_ERR_BAD_HANDLE);
    if (work == Work::Calibration) {
        std::lock_guard<std::mutex> lock(reports_mutex);
        EXPECT_EQ(reports, (std::vector<std::pair<int, int>>{{h, PELMORA_ERR_BAD_HANDLE}}));
    }
    EXPECT_EQ(pelmora_get_hw_props(h, &props), PELMORA_ERR_BAD_HANDLE);
    // A pair's units stay open, and close after it.
    if (device.pair) {
        for (int u : opened.units) {
            EXPECT_EQ(pelmora_get_hw_props(u, &props), PELMORA_ERR_OK);
            EXPECT_EQ(pelmora_finalize(u), PELMORA_ERR_OK);
        }
    }
    opened.units.clear();
}

std::string caseName(const ::testing::TestParamInfo<std::tuple<Device, Work, Closing>>& info) {
    const auto& [device, work, closing] = info.param;
    return std::string(device.name) + (work == Work::Calibration ? "_Calibration" : "_Reader") +
           (closing == Closing::Finalize ? "_Finalize" : "_ExitHandler");
}

INSTANTIATE_TEST_SUITE_P(Devices, CloseDuringCall,
                         ::testing::Combine(::testing::ValuesIn(kDevices),
                                            ::testing::Values(Work::Calibration, Work::Reader),
                                            ::testing::Values(Closing::Finalize, Closing::ExitHandler)),
                         caseName);
INSTANTIATE_TEST_SUITE_P(Devices384, CloseDuringCall,
                         ::testing::Combine(::testing::Values(kMerido384), ::testing::Values(Work::Calibration),
                                            ::testing::Values(Closing::Finalize, Closing::ExitHandler)),
                         caseName);

// Leak checking (under AddressSanitizer) would count what the parent's
// threads hold as lost in a forked child, which has none of them.
bool forked_child = false;

TEST(ForkedChild, ExitsAtOnceAndLeavesTheParentsAmplifierStreaming) {
    PELMORA_RUN_IN_FRESH_PROCESS();
    pelmora_test::ScratchDir scratch{"forked_child_"};
    const fs::path file = scratch.dir / "devices.txt";
    std::ofstream(file) << "fpga serial=KPF00001 type=3 flags=1\n";
    ::setenv("PELMORA_SIM_CONFIG", file.c_str(), 1);
    ok_test::useBoardLibrary();
    ASSERT_EQ(pelmoraSim_Reload(), 0) << pelmoraSim_LastError();
    int count = 0, h = -1;
    ASSERT_EQ(pelmora_enumerate(&count), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_initialize(&h, 0), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_acquire_start(h, 1, true, false, false, false), PELMORA_ERR_OK);

    // The parent reads all along, the fork included.
    std::atomic<int> reads{0}, failure{0};
    std::atomic<bool> stop{false};
    // Held by this thread's frame: the child has no reader thread, and a buffer
    // only that thread's stack pointed to would be a leak at the child's exit.
    std::vector<short> data(1024);
    std::thread reader([&] {
        while (!stop) {
            unsigned actual = 0;
            unsigned long long ts = 0;
            bool last = false;
            const int r =
                pelmora_acquire_read_i(h, 0, static_cast<int>(data.size()), data.data(), &actual, &ts, &last);
            if (r != PELMORA_ERR_OK) {
                failure = r;
                break;
            }
            if (actual > 0) ++reads;
        }
    });
    struct Stop {
        std::atomic<bool>& stop;
        std::thread& reader;
        int h;
        ~Stop() {
            stop = true;
            if (reader.joinable()) reader.join();
            if (h >= 0) pelmora_finalize(h);
        }
    } stop_at_end{stop, reader, h};
    ASSERT_TRUE(pelmora_test::spinUntil([&] { return reads > 0 || failure != 0; })) << "the reader never read";

    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        forked_child = true;
        std::exit(0);
    }
    const int status = pelmora_test::waitForChild(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;

    // The parent's acquisition goes on.
    const int before = reads;
    EXPECT_TRUE(pelmora_test::spinUntil([&] { return reads >= before + 3 || failure != 0; }))
        << "the reader stopped reading";
    EXPECT_EQ(failure, PELMORA_ERR_OK);
    EXPECT_EQ(pelmoraSim_Get("KPF00001", "streaming"), 1.0);
    stop = true;
    reader.join();
    EXPECT_EQ(pelmora_acquire_stop(h), PELMORA_ERR_OK);
    EXPECT_EQ(pelmora_finalize(h), PELMORA_ERR_OK);
    stop_at_end.h = -1;
}

pelmora::usbsim::SimUsbDevice* usbDevice() {
    auto* backend = static_cast<pelmora::usbsim::Backend*>(pelmora::usbsim::backendFromSimConfig());
    return backend && !backend->all().empty() ? backend->all().front().get() : nullptr;
}

int le16(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return at + 1 < bytes.size() ? bytes[at] | (bytes[at + 1] << 8) : -1;
}

// A packet to a Nixo that changes its settings or its stimulus: any but what
// stops it (the stimulus's end and stop words, the registers of the
// acquisition and stimulus stop) and read requests.
bool changesNixo(const pelmora::usbsim::HostPacket& p) {
    using namespace DariduzUVO;
    switch (p.type) {
    case HOST_NOP:
    case HOST_READ_REQUEST: return false;
    case HOST_STIMULUS_DATA:
        for (std::size_t i = 0; i < p.payload.size(); i += 2)
            if (const int word = le16(p.payload, i); word != 0x8000 && word != 0x8001) return true;
        return false;
    case HOST_AMP_REGISTER_WRITE: {
        const int address = le16(p.payload, 0), value = le16(p.payload, 2);
        return !(address == 1 || address == 3 || address == 10 || (address == 4 && value == 0));
    }
    default: return true;
    }
}

// What has reached a device from the host since the last clear(): the lines
// of an FPGA board's journal, the Nixo's packets that change its settings.
class DeviceJournal {
public:
    explicit DeviceJournal(const Device& d) : board_(d.boards.empty() ? nullptr : d.boards.front()) {}
    void clear() {
        if (board_)
            pelmoraSim_ClearJournal(board_);
        else
            base_ = nixoJournal().size();
    }
    std::size_t size() const {
        if (board_) return pelmora::frontpanel::testing::journal(board_).size();
        const std::vector<pelmora::usbsim::HostPacket> packets = nixoJournal();
        return static_cast<std::size_t>(
            std::count_if(packets.begin() + static_cast<std::ptrdiff_t>(std::min(base_, packets.size())),
                          packets.end(), changesNixo));
    }

private:
    static std::vector<pelmora::usbsim::HostPacket> nixoJournal() {
        auto* nixo = dynamic_cast<pelmora::usbsim::NixoDevice*>(usbDevice());
        return nixo ? nixo->journal() : std::vector<pelmora::usbsim::HostPacket>{};
    }

    const char* board_;
    std::size_t base_ = 0;
};

// When the closing comes: while the calibration sets the amplifier up, or
// once it acquires (the Nixo takes a whole set-up in one transfer), with its
// settings changed and its guards holding what to put back.
enum class Moment { SetUp, Acquiring };
struct SetUpCase {
    Device device;
    Moment moment;
    std::size_t limit;  // device lines after the closing began, at most
};
void PrintTo(const SetUpCase& c, std::ostream* os) { *os << c.device.name; }

const SetUpCase kSetUpCases[] = {
    // A few lines (the stop), against thousands for a set-up or a restore run out.
    {kDevices[0], Moment::SetUp, 63},
    {kMerido384, Moment::SetUp, 63},
    {kDevices[2], Moment::Acquiring, 0},
};

// The journal's length when the closer has just set the closing mark.
constexpr std::size_t kNoMark = ~std::size_t{0};
const DeviceJournal* at_mark_journal = nullptr;
std::size_t lines_at_mark = kNoMark;
void noteJournalAtMark(DariduzUVO::api::HandleStep step) {
    if (step == DariduzUVO::api::HandleStep::Marked && at_mark_journal) lines_at_mark = at_mark_journal->size();
}

// Closing under the full calibration: the set-up stops at once, and an
// amplifier that is going is not put back as it was. Counted in what reaches
// the device after the closing began.
class CloseDuringSetUp : public ::testing::TestWithParam<SetUpCase> {};

TEST_P(CloseDuringSetUp, TheSetUpStopsAndNothingIsPutBack) {
    const auto& [device, moment, limit] = GetParam();
    PELMORA_RUN_IN_FRESH_PROCESS();
    pelmora_test::ScratchDir scratch{"close_during_set_up_"};
    ASSERT_EQ(loadDevices(scratch.dir, device.lines), 0) << pelmoraSim_LastError();
    Opened opened(device);
    const int h = opened.h;
    ASSERT_GE(h, 0);
    DeviceJournal journal(device);

    journal.clear();
    std::atomic<int> result{-1};
    std::thread worker([&] { result = pelmora_calibrate_all(h); });
    struct Join {
        std::thread& t;
        ~Join() {
            if (t.joinable()) t.join();
        }
    } join{worker};
    if (moment == Moment::SetUp) {
        ASSERT_TRUE(pelmora_test::spinUntil([&] { return journal.size() > 0 || result != -1; }))
            << "the calibration never wrote to the device";
        ASSERT_FALSE(streaming(device)) << "the set-up is over already";
    } else {
        ASSERT_TRUE(pelmora_test::spinUntil([&] { return streaming(device) || result != -1; }))
            << "the calibration never acquired";
        ASSERT_EQ(result, -1) << "the calibration ended before it acquired";
    }
    // Counted from the closing mark: what the set-up writes before it is not
    // the closing's, however long this thread takes to get there.
    journal.clear();
    at_mark_journal = &journal;
    api::handle_step_probe.store(noteJournalAtMark);
    struct Unprobe {
        ~Unprobe() {
            api::handle_step_probe.store(nullptr);
            at_mark_journal = nullptr;
        }
    } unprobe;
    EXPECT_EQ(pelmora_finalize(h), PELMORA_ERR_OK);
    ASSERT_NE(lines_at_mark, kNoMark) << "the closing never set its mark";
    const std::size_t after_closing = journal.size() - lines_at_mark;
    worker.join();
    EXPECT_EQ(result, PELMORA_ERR_BAD_HANDLE);
    EXPECT_LE(after_closing, limit) << "device lines after the closing began";
    opened.units.clear();
}

INSTANTIATE_TEST_SUITE_P(Boards, CloseDuringSetUp, ::testing::ValuesIn(kSetUpCases),
                         [](const ::testing::TestParamInfo<SetUpCase>& info) {
                             return std::string(info.param.device.name);
                         });

// Holds the acquisition callback's thread, once asked to, until released.
std::atomic<bool> hold_callback{false}, callback_held{false}, release_callback{false};
void holdingCallback(int, int, unsigned) {
    if (!hold_callback) return;
    callback_held = true;
    pelmora_test::spinUntil([] { return release_callback.load(); });
}

// A restart of the STM32 device's acquisition whose stop waits (for the
// acquisition callback's thread) while the closing begins: the device gets
// the stop, and no start after it.
TEST(CloseDuringRestart, TheStopReachesTheDeviceAndNoStart) {
    PELMORA_RUN_IN_FRESH_PROCESS();
    pelmora_test::ScratchDir scratch{"close_during_restart_"};
    ASSERT_EQ(loadDevices(scratch.dir, kVeska.lines), 0) << pelmoraSim_LastError();
    const std::vector<DariduzUVO::DeviceFamily*> veska{&DariduzUVO::veskaFamily()};
    DariduzUVO::setDeviceFamilies(&veska);
    Opened opened(kVeska);
    const int h = opened.h;
    ASSERT_GE(h, 0);
    auto* device = dynamic_cast<pelmora::usbsim::Stm32Device*>(usbDevice());
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(pelmora_acquire_set_callback(h, holdingCallback, 64), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_acquire_start(h, 1, true, false, false, false), PELMORA_ERR_OK);
    hold_callback = true;
    ASSERT_TRUE(pelmora_test::spinUntil([] { return callback_held.load(); })) << "no callback";

    const std::size_t before = device->received().size();
    std::atomic<int> restarted{-1}, closed{-1};
    std::thread restart, closer;
    struct Release {
        std::thread &restart, &closer;
        ~Release() {
            release_callback = true;
            if (restart.joinable()) restart.join();
            if (closer.joinable()) closer.join();
        }
    } release{restart, closer};
    restart = std::thread([&] { restarted = pelmora_acquire_start(h, 1, true, false, false, false); });
    ASSERT_TRUE(pelmora_test::spinUntil([&] { return device->received().size() > before; }))
        << "the restart never stopped the device";
    closer = std::thread([&] { closed = pelmora_finalize(h); });
    pelmora_hw_props props{};
    ASSERT_TRUE(pelmora_test::spinUntil([&] { return pelmora_get_hw_props(h, &props) == PELMORA_ERR_BAD_HANDLE; }))
        << "the closing never began";
    release_callback = true;
    closer.join();
    restart.join();
    EXPECT_EQ(closed, PELMORA_ERR_OK);
    EXPECT_EQ(restarted, PELMORA_ERR_BAD_HANDLE);
    const std::vector<std::uint8_t> received = device->received();
    std::vector<int> words;
    for (std::size_t i = before; i + 1 < received.size(); i += 2) words.push_back(le16(received, i));
    EXPECT_EQ(words, std::vector<int>{0x0080}) << "words after the restart began";
    opened.units.clear();
}

// A child of the cases below: a Korval Plus of its own, opened and streaming;
// with second, another one beside it.
constexpr const char* kStreamingChild = "PELMORA_TEST_STREAMING_CHILD";

int openStreamingKorvalPlus(const fs::path& dir, int* second = nullptr) {
    const char* lines = second ? "fpga serial=KPD00001 type=3 flags=1\nfpga serial=KPD00002 type=3 flags=1\n"
                               : "fpga serial=KPD00001 type=3 flags=1\n";
    int count = 0, h = -1;
    if (loadDevices(dir, lines) != 0 || pelmora_enumerate(&count) != PELMORA_ERR_OK || count != (second ? 2 : 1) ||
        pelmora_initialize(&h, 0) != PELMORA_ERR_OK || (second && pelmora_initialize(second, 1) != PELMORA_ERR_OK))
        return -1;
    return h;
}

// Runs the case in a child, which reports its exit status in the end.
int runStreamingChild(std::chrono::milliseconds limit) {
    ok_test::useBoardLibrary();
    return pelmora_test::runThisTestInChild({std::string(kStreamingChild) + "=1"}, limit);
}

// What a device callback does on the notification thread: close its
// amplifier, or leave the process.
enum class FromCallback { Finalize, Exit };
void PrintTo(FromCallback f, std::ostream* os) { *os << (f == FromCallback::Finalize ? "Finalize" : "Exit"); }
// The callback: the acquisition's (samples) or the stimulus's (a stimulus starts).
enum class Callback { Acquisition, Stimulus };
void PrintTo(Callback c, std::ostream* os) { *os << (c == Callback::Acquisition ? "Acquisition" : "Stimulus"); }

// What is closed: the amplifier of the callback, or a pair over it.
enum class Closed { Amplifier, Pair };

// The handle the callback closes.
std::atomic<int> to_close{-1};
std::atomic<int> closed_in_callback{-1};
std::atomic<bool> callback_done{false};
template <FromCallback what>
void closeFromCallback(int) {
    if (callback_done.exchange(true)) return;
    if (what == FromCallback::Exit) {
        std::fflush(nullptr);
        std::exit(7);
    }
    closed_in_callback = pelmora_finalize(to_close);
}
template <FromCallback what>
void onSamples(int h, int, unsigned) {
    closeFromCallback<what>(h);
}
template <FromCallback what>
void onStimulusStart(int h, int, unsigned long long) {
    closeFromCallback<what>(h);
}

class DeviceCallback : public ::testing::TestWithParam<std::tuple<Callback, FromCallback, Closed>> {};

// The callback's thread is one that closing waits for: a closing from there,
// of its amplifier or of a pair over it, is refused at once (12), and exit()
// from there ends the process with its status.
TEST_P(DeviceCallback, ClosingIsRefusedAndExitEndsTheProcess) {
    const auto [callback, what, closed] = GetParam();
    if (!std::getenv(kStreamingChild)) {
        const int status = runStreamingChild(std::chrono::seconds(120));
        const int want = what == FromCallback::Exit ? 7 : 0;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == want) << "wait status " << status;
        return;
    }
    pelmora_test::ScratchDir scratch{"device_callback_"};
    int second = -1;
    const int h = openStreamingKorvalPlus(scratch.dir, closed == Closed::Pair ? &second : nullptr);
    if (h < 0) std::_Exit(2);
    // A pair acquires through its units, whose threads call their callbacks.
    int pair = -1;
    if (closed == Closed::Pair && pelmora_initialize_pair(&pair, h, second) != PELMORA_ERR_OK) std::_Exit(10);
    to_close = closed == Closed::Pair ? pair : h;
    const bool exits = what == FromCallback::Exit;
    if (callback == Callback::Acquisition) {
        if (pelmora_acquire_set_callback(h, exits ? onSamples<FromCallback::Exit> : onSamples<FromCallback::Finalize>,
                                         100) != PELMORA_ERR_OK)
            std::_Exit(3);
    } else if (pelmora_stimulus_set_callback(h, exits ? onStimulusStart<FromCallback::Exit>
                                                      : onStimulusStart<FromCallback::Finalize>) != PELMORA_ERR_OK) {
        std::_Exit(3);
    }
    const bool stimuli = callback == Callback::Stimulus;
    if (pelmora_acquire_start(to_close, 1, true, stimuli, false, false) != PELMORA_ERR_OK) std::_Exit(4);
    if (!pelmora_test::spinUntil([] { return closed_in_callback != -1; })) std::_Exit(5);
    if (closed_in_callback != PELMORA_ERR_DEVICE_CONTENTION) std::_Exit(6);
    pelmora_hw_props props{};
    if (pelmora_get_hw_props(to_close, &props) != PELMORA_ERR_OK) std::_Exit(8);
    if (pelmora_finalize(to_close) != PELMORA_ERR_OK) std::_Exit(9);
    if (pair >= 0 && (pelmora_finalize(h) != PELMORA_ERR_OK || pelmora_finalize(second) != PELMORA_ERR_OK))
        std::_Exit(11);
    std::fflush(nullptr);
    std::_Exit(0);
}

INSTANTIATE_TEST_SUITE_P(Callbacks, DeviceCallback,
                         ::testing::Combine(::testing::Values(Callback::Acquisition, Callback::Stimulus),
                                            ::testing::Values(FromCallback::Finalize, FromCallback::Exit),
                                            ::testing::Values(Closed::Amplifier, Closed::Pair)),
                         [](const ::testing::TestParamInfo<std::tuple<Callback, FromCallback, Closed>>& info) {
                             const bool acquisition = std::get<0>(info.param) == Callback::Acquisition;
                             const bool exits = std::get<1>(info.param) == FromCallback::Exit;
                             const bool pair = std::get<2>(info.param) == Closed::Pair;
                             return std::string(acquisition ? "Acquisition" : "Stimulus") +
                                    (exits ? "_Exit" : "_Finalize") + (pair ? "_Pair" : "");
                         });

// Calls from inside a device callback of a streaming Korval Plus that might
// wait for the callback's own thread: those that would stop or restart its
// acquisition are refused at once (12, with a cause naming the call); the
// others work, or are refused as beside any running acquisition; none hangs.
struct CallFromCallback {
    const char* name;
    int (*call)(int h);
    // What it returns inside the acquisition callback and inside the
    // stimulus callback (whose acquisition plays every stimulus).
    int want_in_samples, want_in_stimulus;
    bool for_the_callback;  // refused for the callback's sake (else for the running acquisition's)
};
void PrintTo(const CallFromCallback& c, std::ostream* os) { *os << c.name; }

constexpr int kOk = PELMORA_ERR_OK, kContention = PELMORA_ERR_DEVICE_CONTENTION;
const CallFromCallback kCallsFromCallback[] = {
    {"AcquireStart", [](int h) { return pelmora_acquire_start(h, 1, true, false, false, false); }, kContention,
     kContention, true},
    {"AcquireStop", [](int h) { return pelmora_acquire_stop(h); }, kContention, kContention, true},
    {"StartStimulus", [](int h) { return pelmora_acquire_start_stimulus(h, 0, true, false, 1); }, kOk, kContention,
     false},
    {"StopStimulus", [](int h) { return pelmora_acquire_stop_stimulus(h, 0, false); }, kOk, kOk, false},
    {"SetBufferSize", [](int h) { return pelmora_acquire_set_buffer_size(h, 100000); }, kOk, kOk, false},
    {"UserConfigSet", [](int h) { return pelmora_user_config_set(h, 0); }, kContention, kContention, false},
    {"AutoOffset", [](int h) { return pelmora_auto_offset(h, 0.0, 0); }, kContention, kContention, false},
    {"CalibrateAll", [](int h) { return pelmora_calibrate_all(h); }, kContention, kContention, false},
    {"DiagnosticsRun",
     [](int h) {
         int passes = 0, failures = 0;
         return pelmora_diagnostics_run(h, &passes, &failures);
     },
     kContention, kContention, false},
};

// What the callback's call returned and reported, and the handle it is on.
const CallFromCallback* call_in_callback = nullptr;
std::atomic<int> to_call{-1};
std::atomic<int> called_in_callback{-1};
std::wstring reported_in_callback;
void keepReport(int, int, const wchar_t* message) { reported_in_callback = message ? message : L""; }
void callInCallback() {
    if (callback_done.exchange(true)) return;
    called_in_callback = call_in_callback->call(to_call);
}

// The call is on the amplifier of the callback, or on a pair over it.
class CallInDeviceCallback
    : public ::testing::TestWithParam<std::tuple<Callback, CallFromCallback, Closed>> {};

TEST_P(CallInDeviceCallback, ReturnsAtOnce) {
    const auto& [callback, call, on] = GetParam();
    if (!std::getenv(kStreamingChild)) {
        const int status = runStreamingChild(std::chrono::seconds(120));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        return;
    }
    pelmora_test::ScratchDir scratch{"call_in_callback_"};
    int second = -1, pair = -1;
    const int h = openStreamingKorvalPlus(scratch.dir, on == Closed::Pair ? &second : nullptr);
    if (h < 0) std::_Exit(2);
    if (on == Closed::Pair && pelmora_initialize_pair(&pair, h, second) != PELMORA_ERR_OK) std::_Exit(10);
    to_call = on == Closed::Pair ? pair : h;
    call_in_callback = &call;
    if (pelmora_error_set_callback(to_call, keepReport) != PELMORA_ERR_OK) std::_Exit(3);
    const bool samples = callback == Callback::Acquisition;
    const int set = samples ? pelmora_acquire_set_callback(h, [](int, int, unsigned) { callInCallback(); }, 100)
                            : pelmora_stimulus_set_callback(h, [](int, int, unsigned long long) { callInCallback(); });
    if (set != PELMORA_ERR_OK) std::_Exit(3);
    if (pelmora_acquire_start(to_call, 1, true, !samples, false, false) != PELMORA_ERR_OK) std::_Exit(4);
    if (!pelmora_test::spinUntil([] { return called_in_callback != -1; })) std::_Exit(5);
    const int want = samples ? call.want_in_samples : call.want_in_stimulus;
    if (called_in_callback != want) {
        std::fprintf(stderr, "%s in the callback returned %d, not %d\n", call.name, called_in_callback.load(), want);
        std::_Exit(6);
    }
    if (call.for_the_callback &&
        reported_in_callback.find(L"cannot run inside an acquisition or stimulus callback") == std::wstring::npos) {
        std::fprintf(stderr, "reported: %ls\n", reported_in_callback.c_str());
        std::_Exit(7);
    }
    // The amplifier goes on and closes as usual.
    if (pelmora_acquire_stop(to_call) != PELMORA_ERR_OK) std::_Exit(8);
    if (pelmora_finalize(to_call) != PELMORA_ERR_OK) std::_Exit(9);
    if (pair >= 0 && (pelmora_finalize(h) != PELMORA_ERR_OK || pelmora_finalize(second) != PELMORA_ERR_OK))
        std::_Exit(11);
    std::fflush(nullptr);
    std::_Exit(0);
}

std::string callCaseName(const ::testing::TestParamInfo<std::tuple<Callback, CallFromCallback, Closed>>& info) {
    return std::string(std::get<0>(info.param) == Callback::Acquisition ? "Acquisition_" : "Stimulus_") +
           std::get<1>(info.param).name + (std::get<2>(info.param) == Closed::Pair ? "_Pair" : "");
}

INSTANTIATE_TEST_SUITE_P(Calls, CallInDeviceCallback,
                         ::testing::Combine(::testing::Values(Callback::Acquisition, Callback::Stimulus),
                                            ::testing::ValuesIn(kCallsFromCallback),
                                            ::testing::Values(Closed::Amplifier)),
                         callCaseName);
// A pair's start and stop from a unit's callback wait for that unit's thread too.
INSTANTIATE_TEST_SUITE_P(PairCalls, CallInDeviceCallback,
                         ::testing::Combine(::testing::Values(Callback::Acquisition),
                                            ::testing::Values(kCallsFromCallback[0], kCallsFromCallback[1]),
                                            ::testing::Values(Closed::Pair)),
                         callCaseName);

// A child whose main thread hangs while its board streams (and so keeps using
// the processor) is found hung and killed. The child reports progress all
// through its set-up, however slow, and none once its board streams: the
// guard's limit then runs from there.
constexpr const char* kStreamingMark = "PELMORA_TEST_STREAMING_MARK";
TEST(ChildGuard, AChildThatHangsWhileItsBoardStreamsIsKilled) {
    if (const char* mark = std::getenv(kStreamingMark); mark && std::getenv(kStreamingChild)) {
        std::atomic<bool> set_up{false};
        std::thread beat([&] {
            while (!set_up) {
                pelmora_test::reportProgress();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        pelmora_test::ScratchDir scratch{"hung_child_"};
        const int h = openStreamingKorvalPlus(scratch.dir);
        const bool started = h >= 0 && pelmora_acquire_start(h, 1, true, false, false, false) == PELMORA_ERR_OK &&
                             pelmora_test::spinUntil([] { return pelmoraSim_Get("KPD00001", "streaming") == 1.0; });
        set_up = true;
        beat.join();
        if (!started) std::_Exit(2);
        std::ofstream(mark) << "streaming\n";
        for (;;) ::pause();
    }
    pelmora_test::ScratchDir scratch{"child_guard_"};
    const fs::path mark = scratch.dir / "streaming";
    ok_test::useBoardLibrary();
    int status = 0;
    EXPECT_NONFATAL_FAILURE(
        status = pelmora_test::runThisTestInChild(
            {std::string(kStreamingChild) + "=1", std::string(kStreamingMark) + "=" + mark.string()},
            std::chrono::seconds(10)),
        "it is hung and was killed");
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "wait status " << status;
    EXPECT_TRUE(fs::exists(mark)) << "the child was killed before its board streamed";
}

}  // namespace

// Exported: the sanitizer runtime looks the hook up dynamically, and this
// tree builds with hidden visibility.
extern "C" __attribute__((visibility("default"), used)) int __lsan_is_turned_off() { return forked_child ? 1 : 0; }
