// A simulated Nixo listed in the device file, found and opened through the
// exported functions, and the USB debug logs of an opening.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pelmora_amp.h"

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
