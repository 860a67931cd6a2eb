// A simulated Nixo listed in the device file, found and opened through the
// exported functions, and the USB debug logs of an opening.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>
#include <vector>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "device_families.h"
#include "fresh_process.h"
#include "pelmora_amp.h"
#include "src/hardware_nixo/nixo_family.h"
#include "src/hardware_veska/veska_family.h"
#include "src/usb/usb_seam.h"
#include "temp_paths.h"
#include "usbsim.h"

namespace {

namespace fs = std::filesystem;

// Runs in a scratch directory with a device file naming one Nixo. The library
// takes its USB devices from the file of its first use: each test runs in a
// fresh process.
class UsbApi : public ::testing::Test {
protected:
    fs::path dir;
    // The working directory from before the test, to which TearDown returns before it deletes the
    // scratch directory.
    fs::path previous;

    void SetUp() override {
        previous = fs::current_path();
        dir = pelmora_test::tempPath("usb_api_");
        fs::create_directories(dir);
        // Relative names such as trace.txt and the USB logs now land in the scratch directory,
        // where the tests look for them and from which TearDown removes them.
        fs::current_path(dir);
    }
    void TearDown() override {
        // The process leaves the directory before it is removed; otherwise the working directory
        // would be one that no longer exists.
        fs::current_path(previous);
        fs::remove_all(dir);
    }
    // Must run before the test's first call into the library, which reads the device list at its
    // first use.
    void deviceFile(const std::string& text) {
        const fs::path file = dir / "devices.txt";
        // The stream is a temporary, so the file is written out and closed at the end of this
        // statement, before the environment variable points to it.
        std::ofstream(file) << text;
        ::setenv("PELMORA_SIM_CONFIG", file.c_str(), 1);
    }
};

}  // namespace

TEST_F(UsbApi, ListedNixoIsEnumeratedOpenedAndClosed) {
    PELMORA_RUN_IN_FRESH_PROCESS();
    deviceFile("# one Nixo\nnixo serial=abc product=5 rs=12e6\n");
    int count = 0;
    ASSERT_EQ(pelmora_enumerate(&count), PELMORA_ERR_OK);
    ASSERT_EQ(count, 1);
    pelmora_hw_props record{};
    ASSERT_EQ(pelmora_enumerate_get(0, &record), PELMORA_ERR_OK);
    EXPECT_EQ(record.hw_model, PELMORA_HW_MODEL_NIXO);
    // The serial number comes back as the hexadecimal codes of its characters: a is 61, b is 62
    // and c is 63.
    EXPECT_EQ(std::wstring(record.serial_number), L"616263");
    EXPECT_EQ(std::wstring(record.user_config_name), L"External Vcmd");
    int h = -1;
    ASSERT_EQ(pelmora_initialize(&h, 0), PELMORA_ERR_OK);
    EXPECT_EQ(pelmora_finalize(h), PELMORA_ERR_OK);
    // Tracing was off: no USB log was created.
    EXPECT_FALSE(fs::exists(dir / "usb_pkt_log.txt"));
    EXPECT_FALSE(fs::exists(dir / "usb_raw_log.txt"));
}

TEST_F(UsbApi, TracingOpensThePacketLogThatTheParserFills) {
    PELMORA_RUN_IN_FRESH_PROCESS();
    deviceFile("nixo serial=abc product=3\n");
    // Tracing is switched on before the amplifier is opened, since the packet log is created in
    // the course of the opening.
    ASSERT_EQ(pelmora_debug("trace.txt"), PELMORA_ERR_OK);
    int count = 0, h = -1;
    ASSERT_EQ(pelmora_enumerate(&count), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_initialize(&h, 0), PELMORA_ERR_OK);
    ASSERT_TRUE(fs::exists(dir / "usb_pkt_log.txt"));
    // The parser polls every 10 ms: wait for its first lines.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (fs::file_size(dir / "usb_pkt_log.txt") < 100 && std::chrono::steady_clock::now() < until) usleep(2000);
    // The amplifier is closed before the logs are examined, so the parser no longer adds lines
    // while they are read.
    ASSERT_EQ(pelmora_finalize(h), PELMORA_ERR_OK);
    pelmora_debug("");
    // The raw log has to exist as well as be empty: file_size throws for a missing file, which
    // would fail the test.
    EXPECT_EQ(fs::file_size(dir / "usb_raw_log.txt"), 0u);
    std::ifstream log(dir / "usb_pkt_log.txt");
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    // Searching backwards from position 0 can match at the very start alone, so this asks that the
    // log begins with the reset acknowledgement. The credit packet below may stand anywhere.
    EXPECT_EQ(text.rfind("\nD->H Packet Reset Ack: [0] : 0001 ", 0), 0u) << text.substr(0, 200);
    EXPECT_NE(text.find("D->H Packet Buffer Credit: [4] : 0203 0000 0001 "), std::string::npos);
}

TEST_F(UsbApi, MalformedDeviceLineListsNoUsbDevice) {
    PELMORA_RUN_IN_FRESH_PROCESS();
    deviceFile("nixo serial=abc\n");  // no product
    // Starts at -1, so that the 0 expected below must have been written by the call.
    int count = -1;
    EXPECT_EQ(pelmora_enumerate(&count), PELMORA_ERR_OK);
    EXPECT_EQ(count, 0);
    int h = -1;
    // With an empty list, index 0 names no device, and the opening fails although the enumeration
    // itself reported no error.
    EXPECT_EQ(pelmora_initialize(&h, 0), PELMORA_ERR_DEVICE_OPEN_FAILED);
}

namespace {

// Reads until `want` samples came or none came for 30 s; each read must
// continue the time stamps of the one before.
std::vector<short> readSamples(int h, std::size_t want) {
    std::vector<short> all, chunk(4096);
    // The time stamp at which the next read must begin. It has no meaning until a first read with
    // samples has set it, which is what the flag below tracks.
    unsigned long long expected = 0;
    bool first = true;
    auto progress = std::chrono::steady_clock::now();
    // The 30 s run from the last read that brought samples, not from the start, so a slow but
    // steady stream is not cut short.
    while (all.size() < want && std::chrono::steady_clock::now() - progress < std::chrono::seconds(30)) {
        unsigned actual = 0;
        unsigned long long ts = 0;
        bool last = false;
        const int r = pelmora_acquire_read_i(h, 0, int(chunk.size()), chunk.data(), &actual, &ts, &last);
        EXPECT_EQ(r, PELMORA_ERR_OK);
        // A failed read ends the loop at once and the samples collected so far are returned; the
        // caller notices from their number.
        if (r != PELMORA_ERR_OK) break;
        // An empty read is no error: it is tried again after 2 ms and its time stamp is not
        // checked.
        if (actual == 0) {
            usleep(2000);
            continue;
        }
        if (!first) {
            EXPECT_EQ(ts, expected) << "after " << all.size() << " samples";
        }
        first = false;
        // A read of 100 samples stamped 500 must be followed by one stamped 600; a larger stamp
        // would mean lost samples, a smaller one repeated samples.
        expected = ts + actual;
        // The chunk keeps its full size, and just its first actual entries belong to this read.
        // Whole reads are appended, so the result can be longer than was asked for.
        all.insert(all.end(), chunk.begin(), chunk.begin() + actual);
        progress = std::chrono::steady_clock::now();
    }
    return all;
}

// Averages the samples from from_s up to, but not including, to_s at 40 kHz: 1.0 to 1.9 s covers
// about samples 40000 to 76000. The caller must make sure that the recording reaches to_s and that
// to_s is the later time, as neither is checked here.
double mean(const std::vector<short>& v, double from_s, double to_s) {
    const auto a = std::size_t(from_s * 40000), b = std::size_t(to_s * 40000);
    double sum = 0;
    for (std::size_t i = a; i < b; ++i) sum += v[i];
    return sum / double(b - a);
}

}  // namespace

TEST_F(UsbApi, TenSecondsAt40kHzThroughTheLibrary) {
    PELMORA_RUN_IN_FRESH_PROCESS();
    // At twice the device's rate the library's receive ring holds some 25 s of
    // the stream: the parser may fall that far behind before samples are lost.
    deviceFile("nixo serial=abc product=3 speed=2 paced=1\n");
    int count = 0, h = -1;
    ASSERT_EQ(pelmora_enumerate(&count), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_initialize(&h, 0), PELMORA_ERR_OK);
    // 2 s at zero, 3 s at 0.05 and 5 s at zero again: 10 s in all, which are 400000 samples at 40
    // kHz.
    const pelmora_stimulus_segment step[] = {{PELMORA_SEGMENT_SET, 0.0, 0.0, 2.0, 0.0, 0},
                                             {PELMORA_SEGMENT_SET, 0.05, 0.0, 3.0, 0.0, 0},
                                             {PELMORA_SEGMENT_SET, 0.0, 0.0, 5.0, 0.0, 0}};
    ASSERT_EQ(pelmora_stimulus_set(h, step, 3, 1, 1, 0), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_chan_set_gain(h, 0, 2), PELMORA_ERR_OK);  // 909 MOhm: the step is some 600 counts
    ASSERT_EQ(pelmora_acquire_set_buffer_size(h, 1u << 21), PELMORA_ERR_OK);  // should the reader fall behind
    ASSERT_EQ(pelmora_acquire_start(h, 1, false, true, false, false), PELMORA_ERR_OK);
    // Should the two dropped samples never be made up for, the reader gets 399998, waits 30 s
    // without progress and returns them, which the next check accepts.
    const std::vector<short> samples = readSamples(h, 400000);
    ASSERT_GE(samples.size(), 400000u - 2);  // the channel drops its first two
    // The three windows lie inside the three levels, which last until 2, 5 and 10 s, and each
    // starts at least 1 s after its level began, so the edges of the step stay out of the means.
    const double before = mean(samples, 1.0, 1.9), during = mean(samples, 4.0, 4.9), after = mean(samples, 8.0, 9.9);
    // The size of the step is checked and not its sign. The bound of 100 counts leaves ample room
    // below the expected 600.
    EXPECT_GT(std::fabs(during - before), 100.0) << before << " " << during;
    // The level must return to within a tenth of the step, some 60 counts for a step of 600.
    EXPECT_LT(std::fabs(after - before), 0.1 * std::fabs(during - before));
    ASSERT_EQ(pelmora_acquire_stop(h), PELMORA_ERR_OK);
    // A second start on the same handle: the stop must leave the amplifier ready to record again.
    // Half a second of samples is enough to show it.
    ASSERT_EQ(pelmora_acquire_start(h, 1, true, false, false, false), PELMORA_ERR_OK);
    EXPECT_GE(readSamples(h, 20000).size(), 20000u);
    ASSERT_EQ(pelmora_acquire_stop(h), PELMORA_ERR_OK);
    EXPECT_EQ(pelmora_finalize(h), PELMORA_ERR_OK);
}

TEST_F(UsbApi, UserConfigurationSwitchIsRefusedWhileAReaderUsesTheChannel) {
    deviceFile("nixo serial=abc product=3 speed=10\n");
    int count = 0, h = -1;
    ASSERT_EQ(pelmora_enumerate(&count), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_initialize(&h, 0), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_acquire_start(h, 1, true, false, false, false), PELMORA_ERR_OK);
    std::atomic<bool> reading{true};
    std::atomic<int> reads{0};
    // The thread uses the flag, the counter and the handle of this test by reference, so it has to
    // be joined before they go out of scope.
    std::thread reader([&] {
        std::vector<short> chunk(256);
        while (reading.load()) {
            unsigned actual = 0;
            unsigned long long ts = 0;
            bool last = false;
            EXPECT_EQ(pelmora_acquire_read_i(h, 0, int(chunk.size()), chunk.data(), &actual, &ts, &last),
                      PELMORA_ERR_OK);
            // Counts finished reads, including empty ones, so the loop below can tell that the
            // reader is still getting through.
            ++reads;
        }
    });
    for (int i = 0; i < 20; ++i) {
        // Taken before the switch is tried, so a read that ends during the refused call counts as
        // progress too.
        const int before = reads.load();
        // The reader checks its own codes meanwhile: a refused switch must not make a read fail.
        EXPECT_EQ(pelmora_user_config_set(h, 1), PELMORA_ERR_DEVICE_CONTENTION);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (reads.load() == before && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    }
    // The reader sees the flag after its current read and ends; the join must come after it or it
    // would wait forever. The acquisition is stopped once nobody reads.
    reading = false;
    reader.join();
    ASSERT_EQ(pelmora_acquire_stop(h), PELMORA_ERR_OK);
    // The very call that was refused twenty times now succeeds, so the refusal ended with the use
    // of the channels.
    EXPECT_EQ(pelmora_user_config_set(h, 1), PELMORA_ERR_OK);
    EXPECT_EQ(pelmora_finalize(h), PELMORA_ERR_OK);
}

TEST_F(UsbApi, Stm32IsNeverEnumeratedByTheBuiltInFamilies) {
    PELMORA_RUN_IN_FRESH_PROCESS();
    deviceFile("stm32 serial=ST1 product=0\nnixo serial=abc product=3\n");
    int count = 0;
    ASSERT_EQ(pelmora_enumerate(&count), PELMORA_ERR_OK);
    // Two devices are listed and one is found; the model check below shows that it is not the
    // STM32 amplifier.
    ASSERT_EQ(count, 1);
    pelmora_hw_props record{};
    ASSERT_EQ(pelmora_enumerate_get(0, &record), PELMORA_ERR_OK);
    EXPECT_NE(record.hw_model, PELMORA_HW_MODEL_VESKA);
}

namespace {

// What the STM32 amplifier's callbacks saw and on which threads.
struct Stm32Seen {
    // Guards the three members below, which the callbacks fill while the test's own thread resets
    // and reads them.
    std::mutex mutex;
    std::vector<unsigned> announced;  // per channel
    std::vector<std::pair<int, unsigned long long>> stimuli;
    // A set, so its size is the number of different threads, however many calls were made.
    std::set<std::thread::id> threads;
};
// Global because the callbacks are plain functions whose arguments carry no pointer to the test's
// data.
Stm32Seen stm32Seen;

void onStm32Samples(int, int channel, unsigned samples) {
    std::lock_guard<std::mutex> lock(stm32Seen.mutex);
    stm32Seen.threads.insert(std::this_thread::get_id());
    // The list has one entry per channel of the product under test; a channel outside it is
    // ignored here rather than written past the end.
    if (channel >= 0 && std::size_t(channel) < stm32Seen.announced.size())
        stm32Seen.announced[std::size_t(channel)] += samples;
}

void onStm32Stimulus(int, int stimulus, unsigned long long sample) {
    std::lock_guard<std::mutex> lock(stm32Seen.mutex);
    stm32Seen.threads.insert(std::this_thread::get_id());
    stm32Seen.stimuli.emplace_back(stimulus, sample);
}

// Appends one read of channel chan, or with drain all it holds; false on an error.
bool readInto(int h, int chan, std::vector<short>& out, bool drain) {
    std::vector<short> chunk(4096);
    for (;;) {
        unsigned actual = 0;
        unsigned long long ts = 0;
        bool last = false;
        // What earlier rounds appended stays in out when a later read fails.
        if (pelmora_acquire_read_i(h, chan, int(chunk.size()), chunk.data(), &actual, &ts, &last) != PELMORA_ERR_OK)
            return false;
        out.insert(out.end(), chunk.begin(), chunk.begin() + actual);
        // Without drain the first read ends the loop, even an empty one. With drain it goes on
        // until a read brings nothing, which is an end only if no new samples are arriving, so the
        // test drains after the stop.
        if (actual == 0 || !drain) return true;
    }
}

}  // namespace

// Every product streams a known pattern (channel c's sample n is 256 c + n mod
// 256 above the ADC zero); the library's reads give each channel its own
// samples in order and the callbacks run on a thread of their own.
TEST_F(UsbApi, ListedStm32StreamsEveryChannelInOrderAndCallsBack) {
    // The library never creates the STM32 driver by itself: list its family on
    // purpose, over simulated devices of this test's own.
    const std::vector<DariduzUVO::DeviceFamily*> families{&DariduzUVO::veskaFamily()};
    DariduzUVO::setDeviceFamilies(&families);
    // Undoes both settings however the test is left, also when an ASSERT returns early. It is
    // declared after the family list and therefore destroyed before it, so the library is not left
    // pointing to a list that is gone.
    struct Restore {
        ~Restore() {
            DariduzUVO::usb::setBackend(nullptr);
            DariduzUVO::setDeviceFamilies(nullptr);
        }
    } restore;
    struct Case {
        int product, nchans;
    };
    for (const Case& c : {Case{0, 8}, Case{1, 6}, Case{2, 6}}) {
        SCOPED_TRACE(c.product);
        pelmora::usbsim::Backend devices;
        auto stm32 = std::make_shared<pelmora::usbsim::Stm32Device>(c.product, "ST1");
        stm32->setSpeed(4.0);
        stm32->setPattern(true);
        devices.add(stm32);
        // Set before the enumeration, which is to find this product's simulated device and no
        // other.
        DariduzUVO::usb::setBackend(&devices);
        int count = 0, h = -1;
        ASSERT_EQ(pelmora_enumerate(&count), PELMORA_ERR_OK);
        ASSERT_EQ(count, 1);
        pelmora_hw_props record{};
        ASSERT_EQ(pelmora_enumerate_get(0, &record), PELMORA_ERR_OK);
        EXPECT_EQ(record.hw_model, PELMORA_HW_MODEL_VESKA);
        // An ASSERT, because the loops and vectors below are sized by the expected number of
        // channels.
        ASSERT_EQ(record.nchans, c.nchans);
        ASSERT_EQ(pelmora_initialize(&h, 0), PELMORA_ERR_OK);
        {
            // Cleared for each product before the callbacks are installed, so that counts and
            // events of the previous one do not enter the comparison.
            std::lock_guard<std::mutex> lock(stm32Seen.mutex);
            stm32Seen.announced.assign(std::size_t(c.nchans), 0);
            stm32Seen.stimuli.clear();
            stm32Seen.threads.clear();
        }
        ASSERT_EQ(pelmora_acquire_set_callback(h, onStm32Samples, 256), PELMORA_ERR_OK);
        ASSERT_EQ(pelmora_stimulus_set_callback(h, onStm32Stimulus), PELMORA_ERR_OK);
        ASSERT_EQ(pelmora_acquire_start(h, 1, true, true, false, false), PELMORA_ERR_OK);
        std::vector<std::vector<short>> samples(std::size_t(c.nchans));
        auto enough = [&] {
            for (const auto& s : samples)
                if (s.size() < 1000) return false;
            return true;
        };
        // The limit counts only while no channel takes a sample.
        auto still = std::chrono::steady_clock::now();
        while (!enough() && std::chrono::steady_clock::now() - still < std::chrono::seconds(30)) {
            std::size_t before = 0, after = 0;
            for (const auto& s : samples) before += s.size();
            // One read per channel in each round, so the channels are emptied in turn and none has
            // to wait until another holds its 1000 samples.
            for (int ch = 0; ch < c.nchans; ++ch) ASSERT_TRUE(readInto(h, ch, samples[std::size_t(ch)], false));
            for (const auto& s : samples) after += s.size();
            if (after != before) still = std::chrono::steady_clock::now();
        }
        EXPECT_EQ(pelmora_acquire_stop(h), PELMORA_ERR_OK);
        // Takes what was left at the stop. Without it the announced counts would exceed the
        // samples read, and the comparison below would fail.
        for (int ch = 0; ch < c.nchans; ++ch) ASSERT_TRUE(readInto(h, ch, samples[std::size_t(ch)], true));
        EXPECT_EQ(pelmora_finalize(h), PELMORA_ERR_OK);

        std::lock_guard<std::mutex> lock(stm32Seen.mutex);
        for (int ch = 0; ch < c.nchans; ++ch) {
            SCOPED_TRACE(ch);
            const std::vector<short>& s = samples[std::size_t(ch)];
            ASSERT_GE(s.size(), 1000u);
            std::size_t wrong = 0;
            // Adds 1 for each mismatch. Sample 300 of channel 2 must be 512 + 44 = 556. Adjacent
            // channels differ by 256, so a sample delivered to the wrong channel shows as well as
            // one out of order.
            for (std::size_t n = 0; n < 1000; ++n) wrong += s[n] != 256 * ch + int(n % 256);
            EXPECT_EQ(wrong, 0u) << "sample 1 is " << s[1];
            EXPECT_EQ(stm32Seen.announced[std::size_t(ch)], s.size());  // all announced by the end of the stop
        }
        // Exactly one stimulus event per run: stimulus 0, at sample 0.
        EXPECT_EQ(stm32Seen.stimuli, (std::vector<std::pair<int, unsigned long long>>{{0, 0}}));
        // Both callbacks enter their thread in the same set, so one entry means that they share a
        // thread; the next line shows that it is not the one making the calls.
        EXPECT_EQ(stm32Seen.threads.size(), 1u);
        EXPECT_EQ(stm32Seen.threads.count(std::this_thread::get_id()), 0u);
    }
}
