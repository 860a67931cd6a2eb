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

#include "device_families.h"
#include "pelmora_amp.h"
#include "src/hardware_nixo/nixo_family.h"
#include "src/hardware_veska/veska_family.h"

namespace {

namespace fs = std::filesystem;

// Runs in a scratch directory with a device file naming one Nixo.
class UsbApi : public ::testing::Test {
protected:
    fs::path dir;
    fs::path previous;

    void SetUp() override {
        previous = fs::current_path();
        dir = fs::temp_directory_path() / ("usb_api_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        fs::current_path(dir);
    }
    void TearDown() override {
        fs::current_path(previous);
        fs::remove_all(dir);
    }
    void deviceFile(const std::string& text) {
        const fs::path file = dir / "devices.txt";
        std::ofstream(file) << text;
        ::setenv("PELMORA_SIM_CONFIG", file.c_str(), 1);
    }
};

}  // namespace

TEST_F(UsbApi, ListedNixoIsEnumeratedOpenedAndClosed) {
    deviceFile("# one Nixo\nnixo serial=abc product=5 rs=12e6\n");
    int count = 0;
    ASSERT_EQ(pelmora_enumerate(&count), PELMORA_ERR_OK);
    ASSERT_EQ(count, 1);
    pelmora_hw_props record{};
    ASSERT_EQ(pelmora_enumerate_get(0, &record), PELMORA_ERR_OK);
    EXPECT_EQ(record.hw_model, PELMORA_HW_MODEL_NIXO);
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
    deviceFile("nixo serial=abc product=3\n");
    ASSERT_EQ(pelmora_debug("trace.txt"), PELMORA_ERR_OK);
    int count = 0, h = -1;
    ASSERT_EQ(pelmora_enumerate(&count), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_initialize(&h, 0), PELMORA_ERR_OK);
    ASSERT_TRUE(fs::exists(dir / "usb_pkt_log.txt"));
    // The parser polls every 10 ms: wait for its first lines.
    for (int i = 0; i < 500 && fs::file_size(dir / "usb_pkt_log.txt") < 100; ++i) usleep(2000);
    ASSERT_EQ(pelmora_finalize(h), PELMORA_ERR_OK);
    pelmora_debug("");
    EXPECT_EQ(fs::file_size(dir / "usb_raw_log.txt"), 0u);
    std::ifstream log(dir / "usb_pkt_log.txt");
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.rfind("\nD->H Packet Reset Ack: [0] : 0001 ", 0), 0u) << text.substr(0, 200);
    EXPECT_NE(text.find("D->H Packet Buffer Credit: [4] : 0203 0000 0001 "), std::string::npos);
}

TEST_F(UsbApi, MalformedDeviceLineListsNoUsbDevice) {
    deviceFile("nixo serial=abc\n");  // no product
    int count = -1;
    EXPECT_EQ(pelmora_enumerate(&count), PELMORA_ERR_OK);
    EXPECT_EQ(count, 0);
    int h = -1;
    EXPECT_EQ(pelmora_initialize(&h, 0), PELMORA_ERR_DEVICE_OPEN_FAILED);
}

namespace {

// Reads until `want` samples came or none came for 3 s; each read must
// continue the time stamps of the one before.
std::vector<short> readSamples(int h, std::size_t want) {
    std::vector<short> all, chunk(4096);
    unsigned long long expected = 0;
    bool first = true;
    auto progress = std::chrono::steady_clock::now();
    while (all.size() < want && std::chrono::steady_clock::now() - progress < std::chrono::seconds(3)) {
        unsigned actual = 0;
        unsigned long long ts = 0;
        bool last = false;
        const int r = pelmora_acquire_read_i(h, 0, int(chunk.size()), chunk.data(), &actual, &ts, &last);
        EXPECT_EQ(r, PELMORA_ERR_OK);
        if (r != PELMORA_ERR_OK) break;
        if (actual == 0) {
            usleep(2000);
            continue;
        }
        if (!first) {
            EXPECT_EQ(ts, expected) << "after " << all.size() << " samples";
        }
        first = false;
        expected = ts + actual;
        all.insert(all.end(), chunk.begin(), chunk.begin() + actual);
        progress = std::chrono::steady_clock::now();
    }
    return all;
}

double mean(const std::vector<short>& v, double from_s, double to_s) {
    const auto a = std::size_t(from_s * 40000), b = std::size_t(to_s * 40000);
    double sum = 0;
    for (std::size_t i = a; i < b; ++i) sum += v[i];
    return sum / double(b - a);
}

}  // namespace

TEST_F(UsbApi, TenSecondsAt40kHzThroughTheLibrary) {
    deviceFile("nixo serial=abc product=3 speed=25\n");
    int count = 0, h = -1;
    ASSERT_EQ(pelmora_enumerate(&count), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_initialize(&h, 0), PELMORA_ERR_OK);
    const pelmora_stimulus_segment step[] = {{PELMORA_SEGMENT_SET, 0.0, 0.0, 2.0, 0.0, 0},
                                             {PELMORA_SEGMENT_SET, 0.05, 0.0, 3.0, 0.0, 0},
                                             {PELMORA_SEGMENT_SET, 0.0, 0.0, 5.0, 0.0, 0}};
    ASSERT_EQ(pelmora_stimulus_set(h, step, 3, 1, 1, 0), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_chan_set_gain(h, 0, 2), PELMORA_ERR_OK);  // 909 MOhm: the step is some 600 counts
    ASSERT_EQ(pelmora_acquire_set_buffer_size(h, 1u << 21), PELMORA_ERR_OK);  // should the reader fall behind
    ASSERT_EQ(pelmora_acquire_start(h, 1, false, true, false, false), PELMORA_ERR_OK);
    const std::vector<short> samples = readSamples(h, 400000);
    ASSERT_GE(samples.size(), 400000u - 2);  // the channel drops its first two
    const double before = mean(samples, 1.0, 1.9), during = mean(samples, 4.0, 4.9), after = mean(samples, 8.0, 9.9);
    EXPECT_GT(std::fabs(during - before), 100.0) << before << " " << during;
    EXPECT_LT(std::fabs(after - before), 0.1 * std::fabs(during - before));
    ASSERT_EQ(pelmora_acquire_stop(h), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_acquire_start(h, 1, true, false, false, false), PELMORA_ERR_OK);
    EXPECT_GE(readSamples(h, 20000).size(), 20000u);
    ASSERT_EQ(pelmora_acquire_stop(h), PELMORA_ERR_OK);
    EXPECT_EQ(pelmora_finalize(h), PELMORA_ERR_OK);
}

TEST_F(UsbApi, UserConfigurationSwitchIsRefusedWhileAReaderUsesTheChannel) {
    deviceFile("nixo serial=abc product=3 speed=25\n");
    int count = 0, h = -1;
    ASSERT_EQ(pelmora_enumerate(&count), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_initialize(&h, 0), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_acquire_start(h, 1, true, false, false, false), PELMORA_ERR_OK);
    std::atomic<bool> reading{true};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        std::vector<short> chunk(256);
        while (reading.load()) {
            unsigned actual = 0;
            unsigned long long ts = 0;
            bool last = false;
            EXPECT_EQ(pelmora_acquire_read_i(h, 0, int(chunk.size()), chunk.data(), &actual, &ts, &last),
                      PELMORA_ERR_OK);
            ++reads;
        }
    });
    for (int i = 0; i < 20; ++i) {
        const int before = reads.load();
        EXPECT_EQ(pelmora_user_config_set(h, 1), PELMORA_ERR_DEVICE_CONTENTION);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (reads.load() == before && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    }
    reading = false;
    reader.join();
    ASSERT_EQ(pelmora_acquire_stop(h), PELMORA_ERR_OK);
    EXPECT_EQ(pelmora_user_config_set(h, 1), PELMORA_ERR_OK);
    EXPECT_EQ(pelmora_finalize(h), PELMORA_ERR_OK);
}

TEST_F(UsbApi, Stm32IsNeverEnumeratedByTheBuiltInFamilies) {
    deviceFile("stm32 serial=ST1 product=0\nnixo serial=abc product=3\n");
    int count = 0;
    ASSERT_EQ(pelmora_enumerate(&count), PELMORA_ERR_OK);
    ASSERT_EQ(count, 1);
    pelmora_hw_props record{};
    ASSERT_EQ(pelmora_enumerate_get(0, &record), PELMORA_ERR_OK);
    EXPECT_NE(record.hw_model, PELMORA_HW_MODEL_VESKA);
}

TEST_F(UsbApi, ListedStm32IsOpenedAndStreams) {
    deviceFile("stm32 serial=ST1 product=0 speed=4\nnixo serial=abc product=3\n");
    // The library never creates the STM32 driver by itself: list its family on purpose.
    const std::vector<DariduzUVO::DeviceFamily*> families{&DariduzUVO::nixoFamily(), &DariduzUVO::veskaFamily()};
    DariduzUVO::setDeviceFamilies(&families);
    int count = 0, h = -1;
    ASSERT_EQ(pelmora_enumerate(&count), PELMORA_ERR_OK);
    ASSERT_EQ(count, 2);  // the Nixo first, then the Veska
    pelmora_hw_props record{};
    ASSERT_EQ(pelmora_enumerate_get(1, &record), PELMORA_ERR_OK);
    EXPECT_EQ(record.hw_model, PELMORA_HW_MODEL_VESKA);
    ASSERT_EQ(pelmora_initialize(&h, 1), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_acquire_start(h, 1, true, false, false, false), PELMORA_ERR_OK);
    std::vector<short> data(256);
    unsigned total = 0;
    for (int i = 0; i < 2000 && total < 1000; ++i) {
        unsigned actual = 0;
        unsigned long long ts = 0;
        bool last = false;
        ASSERT_EQ(pelmora_acquire_read_i(h, 7, int(data.size()), data.data(), &actual, &ts, &last), PELMORA_ERR_OK);
        total += actual;
        if (actual == 0) usleep(2000);
    }
    EXPECT_GE(total, 1000u);
    EXPECT_EQ(pelmora_acquire_stop(h), PELMORA_ERR_OK);
    EXPECT_EQ(pelmora_finalize(h), PELMORA_ERR_OK);
}
