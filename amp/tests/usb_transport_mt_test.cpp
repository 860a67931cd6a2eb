// The Nixo USB transport: listing and opening through the seam, the open
// sequence, credit flow, arbitration, write splitting, the credit scanner,
// and how transfer failures end the thread and reach the callers.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "src/hardware_nixo/hardware_nixo_usb.h"
#include "thrown_code.h"
#include "usbsim.h"

using namespace DariduzUVO;
using pelmora::usbsim::NixoDevice;
using pelmora_test::thrownCode;

namespace {

// Tests NixoUsb on two levels. Tests on this fixture list or open simulated devices, and after a
// successful initialize() the transfer thread moves the data, so results are polled for. The
// others never call initialize() and step the transport by hand, which makes ring fills and
// counters exact. Outgoing data goes from the command and stimulus rings through arbitrate() into
// outRing, and writeToUsb() passes it to the backend. scanCredits() reads incoming bytes and
// raises the credit that arbitrate() spends when flow control is on.
struct SimFixture : ::testing::Test {
    pelmora::usbsim::Backend sim;
    void SetUp() override { usb::setBackend(&sim); }
    void TearDown() override { usb::setBackend(nullptr); }
    // Returns the device as well as plugging it in, so a test can inject faults and read what
    // arrived while the backend shares it.
    std::shared_ptr<NixoDevice> add(int product, const std::string& serial) {
        auto d = std::make_shared<NixoDevice>(product, serial);
        sim.add(d);
        return d;
    }
};

// Records the sizes of bulk writes; every write goes through whole.
struct RecordingBackend : usb::Backend {
    // One entry per bulkWrite call, in order, so both the size and the sequence of the pieces can
    // be checked.
    std::vector<int> writes;
    void init() override {}
    int findBusses() override { return 0; }
    int findDevices() override { return 0; }
    std::vector<usb::DeviceInfo> devices() override { return {}; }
    usb::DeviceHandle* open(const usb::DeviceInfo&) override { return nullptr; }
    int getStringSimple(usb::DeviceHandle*, int, char*, std::size_t) override { return -1; }
    int setConfiguration(usb::DeviceHandle*, int) override { return 0; }
    int claimInterface(usb::DeviceHandle*, int) override { return 0; }
    int releaseInterface(usb::DeviceHandle*, int) override { return 0; }
    int close(usb::DeviceHandle*) override { return 0; }
    int bulkRead(usb::DeviceHandle*, int, char*, int, int) override { return usb::kTimedOut; }
    int bulkWrite(usb::DeviceHandle*, int, const char*, int size, int) override {
        writes.push_back(size);
        // Returning the full size reports a complete write; a smaller number would look like a
        // short one.
        return size;
    }
};

// Takes the fill level once and reads that much, so it suits rings that no other thread is writing
// to.
std::vector<std::uint8_t> drain(CircularBuffer& ring) {
    std::vector<std::uint8_t> bytes(ring.fill());
    ring.read(bytes.data(), bytes.size(), true);
    return bytes;
}

// Polls about once a millisecond and gives up after the limit. The predicate is tried before the
// clock, so a condition that already holds passes at once.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

TEST(NixoUsbSerial, HexTextOfTheDescriptor) {
    EXPECT_EQ(NixoUsb::formatSerial("abc", 3, 255), "616263");
    // Each byte gives two lowercase digits: 0x01 keeps its leading zero, and 0xFF must not be
    // widened as a negative char.
    EXPECT_EQ(NixoUsb::formatSerial("\x01\xFF", 2, 255), "01ff");
    // Seventeen bytes would need 34 digits. The limit of 31 cuts in the middle of a byte: fifteen
    // whole ones, then only the 7 of 'p' (0x70).
    EXPECT_EQ(NixoUsb::formatSerial("abcdefghijklmnopq", 17, 31), "6162636465666768696a6b6c6d6e6f7");
}

TEST_F(SimFixture, EnumerationListsProducts3To255Only) {
    add(2, "two");
    add(3, "abc");
    add(255, "");
    add(256, "big");
    auto refusing = add(4, "q");
    refusing->failOpen = true;
    sim.add(std::make_shared<NixoDevice>(5, "other"));  // same vendor: listed
    std::vector<pelmora_hw_props> list;
    NixoUsb::enumerate(list);
    // Products 2 and 256 fall outside the range. The remaining four keep the order they were added
    // in: 3, 255, 4, 5.
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(std::wstring(list[0].serial_number), L"616263");
    EXPECT_EQ(std::wstring(list[1].serial_number), L"NA");   // no serial string
    EXPECT_EQ(std::wstring(list[2].serial_number), L"NA");   // could not be opened
    EXPECT_EQ(list[0].hw_model, PELMORA_HW_MODEL_NIXO);
    EXPECT_EQ(std::wstring(list[0].device_name), L"Pelmora Nixo");
    EXPECT_EQ(list[0].nchans, 1);
    EXPECT_EQ(list[0].user_config_count, 9);
    EXPECT_EQ(list[3].user_config_count, 7);  // version 5
    // Listing opens devices to read their serial strings, so it has to close them again.
    for (const auto& d : sim.all()) EXPECT_EQ(d->openHandles.load(), 0);
}

TEST_F(SimFixture, OpenFailuresAndNoThreadStarted) {
    struct Case {
        const char* name;
        std::function<void(NixoDevice&)> fault;
        std::wstring serial;
        int code;
    };
    // The serial 616263 is the hex text of "abc". The last two faults strike after the device has
    // been opened, so those paths must also close the handle.
    const Case cases[] = {
        {"unknown serial", [](NixoDevice&) {}, L"beef", PELMORA_ERR_DEVICE_OPEN_FAILED},
        {"open refused", [](NixoDevice& d) { d.failOpen = true; }, L"616263", PELMORA_ERR_DEVICE_OPEN_FAILED},
        {"configuration refused", [](NixoDevice& d) { d.failConfiguration = true; }, L"616263",
         PELMORA_ERR_DEVICE_INIT_FAILED},
        {"interface refused", [](NixoDevice& d) { d.failClaim = true; }, L"616263", PELMORA_ERR_DEVICE_INIT_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pelmora::usbsim::Backend local;
        usb::setBackend(&local);
        auto d = std::make_shared<NixoDevice>(3, "abc");
        local.add(d);
        // The fault has to be in place before initialize() runs.
        c.fault(*d);
        NixoUsb transport(true);
        std::string site;
        EXPECT_EQ(thrownCode([&] { transport.initialize(c.serial, 0x81, 0x02); }, &site), c.code);
        // The error also carries where it was thrown, which must be the transport's own source.
        EXPECT_NE(site.find("hardware_nixo_usb"), std::string::npos);
        // A failed initialize() leaves nothing behind: no thread, no stored handle and no handle
        // open on the device.
        EXPECT_FALSE(transport.transferThread.joinable());
        EXPECT_EQ(transport.deviceHandle, nullptr);
        EXPECT_EQ(d->openHandles.load(), 0);
    }
}

TEST_F(SimFixture, OpenSequenceAndALongSerialOpensByItsListedText) {
    auto d = add(7, std::string(20, 'x'));  // 40 hex digits, 31 listed
    std::vector<pelmora_hw_props> list;
    NixoUsb::enumerate(list);
    ASSERT_EQ(list.size(), 1u);
    const std::wstring listed(list[0].serial_number);
    ASSERT_EQ(listed.size(), 31u);
    NixoUsb transport(true);
    // The listed text is all a caller has, so opening must compare against the same cut to 31
    // digits and not the full 40.
    transport.initialize(listed, 0x81, 0x02);
    EXPECT_EQ(transport.productId, 7);
    EXPECT_EQ(d->startupNops(), 256);
    EXPECT_TRUE(d->resetReceived());
    EXPECT_TRUE(transport.transferThread.joinable());
    // Commands flow once the device's first credit arrives.
    const CommandPacket p = makeCommandPacket(HOST_AMP_REGISTER_WRITE, 16, 0x8C00);
    transport.queueCommand(p.data(), p.size());
    // The command is written by the transfer thread, so the journal is awaited before its first
    // entry is read.
    ASSERT_TRUE(d->waitFor([](const NixoDevice& dev) { return dev.journalSizeLocked() >= 1; },
                           std::chrono::milliseconds(30000)));
    EXPECT_EQ(d->ampRegisterWrites().at(0), (pelmora::usbsim::AmpRegisterWrite{16, 0x8C00}));
}

// A credit of 300 words allows 600 of the 1000 bytes. The length byte counts words and holds at
// most 255, so they leave as one packet of 510 bytes and one of 90, each behind a two-byte header.
TEST(NixoUsbArbitration, StimulusPacketsFollowTheCredit) {
    NixoUsb transport(true);
    std::vector<std::uint8_t> words(1000);
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = std::uint8_t(i);
    ASSERT_TRUE(transport.stimulusRing.write(words.data(), words.size()));
    transport.stimulusCreditReceived = 300;
    transport.arbitrate(NixoUsb::kWriteBytes);
    const auto out = drain(transport.outRing);
    ASSERT_EQ(out.size(), 2u + 510 + 2 + 90);
    EXPECT_EQ(out[0], 255);
    EXPECT_EQ(out[1], HOST_STIMULUS_DATA);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[512], 45);
    EXPECT_EQ(out[513], HOST_STIMULUS_DATA);
    // The second payload continues where the first ended, at source byte 510, which was stored as
    // 254.
    EXPECT_EQ(out[514], std::uint8_t(510));
    EXPECT_EQ(transport.stimulusRing.fill(), 400u);
    EXPECT_EQ(transport.stimulusWordsSent, 300);
}

TEST(NixoUsbArbitration, CommandWaitsForCreditThatTheScannerCounts) {
    NixoUsb transport(true);
    const CommandPacket p = makeCommandPacket(HOST_AMP_REGISTER_WRITE, 9, 0);
    transport.queueCommand(p.data(), p.size());
    transport.arbitrate(NixoUsb::kWriteBytes);
    // Without credit the command stays in its ring whole.
    EXPECT_EQ(transport.commandRing.fill(), 6u);
    // A credit packet with two words of payload: buffer 0, the command buffer, gets 3 words, just
    // enough for one six-byte command.
    const std::uint8_t credit[] = {0x02, 0x03, 0x00, 0x00, 0x03, 0x00};
    transport.scanCredits(credit, sizeof credit);
    transport.arbitrate(NixoUsb::kWriteBytes);
    EXPECT_EQ(transport.commandRing.fill(), 0u);
    EXPECT_EQ(transport.commandWordsSent, 3);
    EXPECT_EQ(drain(transport.outRing), std::vector<std::uint8_t>(p.begin(), p.end()));
}

// The 2000 zero bytes are 1000 NOP words. Credit for 5000 is not the limit here: 998 words are
// sent and the last two, four bytes, stay queued.
TEST(NixoUsbArbitration, FillerRunLeavesItsLastTwoNops) {
    NixoUsb transport(true);
    transport.commandCreditReceived = 5000;
    const std::vector<std::uint8_t> nops(2000, 0);
    transport.queueCommand(nops.data(), nops.size());
    transport.arbitrate(NixoUsb::kWriteBytes);
    EXPECT_EQ(transport.commandWordsSent, 998);
    EXPECT_EQ(transport.commandRing.fill(), 4u);
}

TEST(NixoUsbArbitration, WithoutFlowControlEverythingMovesUpToTheTarget) {
    NixoUsb transport(false);
    const std::vector<std::uint8_t> stimulus(4000, 1);
    ASSERT_TRUE(transport.stimulusRing.write(stimulus.data(), stimulus.size()));
    for (int i = 0; i < 100; ++i) {
        const CommandPacket p = makeCommandPacket(HOST_AMP_REGISTER_WRITE, i, i);
        ASSERT_TRUE(transport.commandRing.write(p.data(), p.size()));
    }
    transport.arbitrate(NixoUsb::kWriteBytes);
    EXPECT_EQ(transport.stimulusRing.fill(), 0u);
    EXPECT_EQ(transport.commandRing.fill(), 0u);
    // The 4000 stimulus bytes need eight packets of up to 510 bytes, with two header bytes each,
    // and the 100 commands add six bytes apiece: 4616 in total.
    EXPECT_EQ(transport.outRing.fill(), 4000u + 2 * 8 + 600);
}

TEST(NixoUsbWrite, LargeRunsGoOutIn64KiBPieces) {
    RecordingBackend fake;
    NixoUsb transport(true);
    // Put in directly because initialize() is not called, so no transfer thread competes for
    // outRing.
    transport.backend = &fake;
    const std::vector<std::uint8_t> bytes(70000, 0x5A);
    ASSERT_TRUE(transport.outRing.write(bytes.data(), bytes.size()));
    transport.writeToUsb();
    transport.writeToUsb();
    // By now the ring is empty, and the list below shows that an empty ring causes no write: 70000
    // bytes make 65536 and 4464.
    transport.writeToUsb();
    EXPECT_EQ(fake.writes, (std::vector<int>{65536, 4464}));
}

TEST(NixoUsbScanner, FollowsTheStreamAcrossReadsAndLengths) {
    NixoUsb transport(true);
    const std::vector<std::uint8_t> stream = {
        0x03, 0x03, 0x01, 0x00, 0x10, 0x00, 0xEE, 0xEE,  // credit with a longer payload
        0x02, 0x06, 0x03, 0x00, 0x02, 0x00,              // sample data that looks like credit
        0x01, 0x03, 0x00, 0x00,                          // too short to give credit
        0x00, 0x00,                                      // NOP
        0x02, 0x03, 0x00, 0x00, 0x05, 0x00,
    };
    // Single bytes force the scanner to keep its place inside headers and payloads between calls.
    for (std::uint8_t b : stream) transport.scanCredits(&b, 1);  // one byte per read
    // Buffer 1 credits the stimulus side and buffer 0 the command side. Had the sample data been
    // taken for credit, or the short packet counted, these totals would differ.
    EXPECT_EQ(transport.stimulusCreditReceived, 16);
    EXPECT_EQ(transport.commandCreditReceived, 5);
    // State 0 means the stream ended on a packet boundary.
    EXPECT_EQ(transport.scanState, 0);
}

TEST(NixoUsbQueue, FullRingWaitsThenRefuses) {
    NixoUsb transport(true);
    std::vector<std::uint8_t> filler(NixoUsb::kRingBytes - 6, 0);  // six bytes free: not enough
    ASSERT_TRUE(transport.commandRing.write(filler.data(), filler.size()));
    const CommandPacket p = makeCommandPacket(HOST_AMP_REGISTER_WRITE, 1, 1);
    EXPECT_EQ(thrownCode([&] { transport.queueCommand(p.data(), p.size()); }), PELMORA_ERR_SW_BUFFER_OVERFLOW);
    // A refused command leaves no part of itself in the ring, which would put the packets behind
    // it out of step.
    EXPECT_EQ(transport.commandRing.fill(), filler.size());
    // As large as the whole ring, so it is refused even though the ring is empty.
    const std::vector<std::uint8_t> huge(NixoUsb::kStimulusRingBytes, 0);
    EXPECT_EQ(thrownCode([&] { transport.appendStimulus(huge.data(), huge.size()); }), PELMORA_ERR_SW_BUFFER_OVERFLOW);
}

// Silence alone is tolerated until expectStream(true) declares that data is due. Each case first
// shows the idle thread still working, then breaks a transfer and expects the same error code.
TEST_F(SimFixture, IdleSilenceIsNoFailureButABrokenTransferEndsTheThread) {
    struct Case {
        const char* name;
        std::function<void(NixoDevice&, NixoUsb&)> fault;
    };
    const Case cases[] = {
        {"read failure", [](NixoDevice& d, NixoUsb&) { d.failReads = true; }},
        {"short write", [](NixoDevice& d, NixoUsb&) { d.shortWriteBy = 2; }},
        // A whole read time-out without a byte while the device should stream.
        {"silence while streaming",
         [](NixoDevice& d, NixoUsb& t) {
             d.setSilent(true);
             t.expectStream(true);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the transport, so the backend outlives it and its thread.
        pelmora::usbsim::Backend local;
        usb::setBackend(&local);
        auto d = std::make_shared<NixoDevice>(3, "abc");
        local.add(d);
        NixoUsb transport(true);
        transport.initialize(L"616263", 0x81, 0x02);
        d->setSilent(true);  // idle, reads time out: the thread goes on
        const CommandPacket p = makeCommandPacket(HOST_AMP_REGISTER_WRITE, 2, 2);
        transport.queueCommand(p.data(), p.size());
        ASSERT_TRUE(eventually([&] { return d->journal().size() == 1; }));
        EXPECT_EQ(transport.failure(), 0);
        // Silence is lifted first, so that only the injected fault can end the thread.
        d->setSilent(false);
        c.fault(*d, transport);
        // Gives the thread something to write, without which the short write case would have no
        // write to cut.
        transport.queueCommand(p.data(), p.size());
        ASSERT_TRUE(eventually([&] { return transport.failure() != 0; }));
        EXPECT_EQ(transport.failure(), PELMORA_ERR_DEVICE_OPEN_FAILED);
        // Once the thread has ended, callers get its failure code from queueCommand instead of a
        // command left waiting in the ring.
        EXPECT_EQ(thrownCode([&] { transport.queueCommand(p.data(), p.size()); }), PELMORA_ERR_DEVICE_OPEN_FAILED);
    }
}
