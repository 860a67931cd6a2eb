// The STM32 driver on simulated devices: properties by product, stream
// positions, start and stop words, samples, and the variant-1 block stream.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "src/acquisition/acquisition_channel.h"
#include "src/hardware_veska/hardware_stm32.h"
#include "thrown_code.h"
#include "usbsim.h"

using namespace DariduzUVO;
using pelmora::usbsim::Stm32Device;

namespace {

// Runs HardwareSTM32 against simulated devices installed as the USB backend, so a driver built in
// a test finds what add() plugged in. Some tests start real acquisition, whose threads run on
// their own, and poll for the outcome with eventually(). The block stream tests start no
// acquisition: they hand bytes straight to the decoder and read the samples back from the channel
// queues. The backend has to be set before a driver is constructed and has to outlive it.
class Stm32 : public ::testing::Test {
protected:
    pelmora::usbsim::Backend sim;
    std::shared_ptr<Stm32Device> device;
    void SetUp() override { usb::setBackend(&sim); }
    void TearDown() override { usb::setBackend(nullptr); }
    void add(int product) {
        device = std::make_shared<Stm32Device>(product, "");
        device->setSpeed(4.0);
        sim.add(device);
    }
};

// Tests the predicate before looking at the clock, so a condition that already holds returns at
// once. The 30 seconds only bound a failing run, since success ends the wait within about a
// millisecond.
template <typename Pred>
bool eventually(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

TEST_F(Stm32, PropertiesByProduct) {
    struct Case {
        int product, variant, nchans, bits, adcZero;
        double period, scale;
    };
    // The ADC zero is the middle of the sample range: 0x8000 for 16 bits, 0x800 for 12 bits.
    const Case cases[] = {{0, 0, 8, 16, 0x8000, 1.0 / 12000.0, 1.0},
                          {1, 1, 6, 12, 0x800, 0.0000625, 4.8828125e-07},
                          {2, 2, 6, 12, 0x800, 0.0000625, 4.8828125e-07}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.product);
        // A backend per case keeps the driver from finding the device of an earlier one. It is
        // declared before hw, so the driver is destroyed first.
        pelmora::usbsim::Backend local;
        usb::setBackend(&local);
        local.add(std::make_shared<Stm32Device>(c.product, ""));
        HardwareSTM32 hw(1);
        EXPECT_EQ(hw.init_error, 0);
        EXPECT_EQ(hw.variant_flags, c.variant);
        EXPECT_EQ(hw.getChannelCount(), c.nchans);
        EXPECT_EQ(hw.hw_props.bits_per_sample, c.bits);
        EXPECT_DOUBLE_EQ(hw.hw_props.sample_period_min, c.period);
        EXPECT_EQ(std::wstring(hw.hw_props.device_name), L"Pelmora Veska");
        for (int ch = 0; ch < c.nchans; ++ch) {
            EXPECT_EQ(hw.getQueue(ch).adcZero, c.adcZero);
            EXPECT_DOUBLE_EQ(hw.getI2DScale(ch), c.scale);
            EXPECT_EQ(hw.getQueue(ch).channel, ch);
        }
        // Product 0 has its upper four positions reversed: 4, 5, 6, 7 give channels 7, 6, 5, 4.
        // The other products map straight through, even for positions 6 and 7 beyond their six
        // channels.
        for (int position = 0; position < 8; ++position)
            EXPECT_EQ(hw.getStreamChannel(position), c.product == 0 && position > 3 ? 11 - position : position);
    }
}

// A failed open does not throw from the constructor. The code stays in init_error, and
// startAcquire throws it later.
TEST_F(Stm32, NoDeviceOfTheFamily) {
    sim.add(std::make_shared<Stm32Device>(0, ""));
    // This device plays no part until the backend is set back to sim below, where it is present
    // but refuses to open.
    static_cast<pelmora::usbsim::SimUsbDevice&>(*sim.all()[0]).failOpen = true;
    for (int product : {3}) {
        pelmora::usbsim::Backend local;
        usb::setBackend(&local);
        // A device of the other family must not be picked up, so the result is the same as with
        // nothing plugged in.
        local.add(std::make_shared<pelmora::usbsim::NixoDevice>(product, "abc"));
        HardwareSTM32 hw(1);
        EXPECT_EQ(hw.init_error, PELMORA_ERR_DEVICE_OPEN_FAILED);
        EXPECT_EQ(hw.variant_flags, 255);
        EXPECT_EQ(hw.getChannelCount(), 0);
        EXPECT_FALSE(hw.usb.thread.joinable());
        EXPECT_EQ(pelmora_test::thrownCode([&] { hw.startAcquire(1, true, false, false, false, false); }),
                  PELMORA_ERR_DEVICE_OPEN_FAILED);
    }
    usb::setBackend(&sim);
    HardwareSTM32 refused(1);
    EXPECT_EQ(refused.init_error, PELMORA_ERR_DEVICE_OPEN_FAILED);
}

TEST_F(Stm32, StartAndStopWordsAndSamples) {
    add(0);
    HardwareSTM32 hw(1);
    ASSERT_EQ(hw.init_error, 0);
    hw.startAcquire(0, true, false, false, false, false);
    // The 0 passed as first argument ends up as a multiplier of 1.
    EXPECT_EQ(hw.sample_period_multiplier, 1);
    EXPECT_TRUE(hw.isAcquiring());
    EXPECT_TRUE(hw.getQueue(7).running.load());
    // The start word is sent by the transfer thread, so it may arrive after startAcquire has
    // returned.
    ASSERT_TRUE(eventually([&] { return device->received() == std::vector<std::uint8_t>{0x81, 0x00}; }));
    ASSERT_TRUE(eventually([&] { return hw.getQueue(7).queuedSamples() > 100; }));
    EXPECT_EQ(hw.getAcquireError(7), 0);
    hw.stopAcquire();
    EXPECT_FALSE(hw.isAcquiring());
    EXPECT_FALSE(hw.parseThread.joinable());
    // No bytes of the stopped run may stay in the raw ring, or the restart below would begin with
    // old data.
    EXPECT_TRUE(hw.usb.rawRing.empty());
    // Two bytes of start word and two of stop word. The size is awaited first because the next
    // line indexes byte 2.
    ASSERT_TRUE(eventually([&] { return device->received().size() == 4; }));
    EXPECT_EQ(device->received()[2], 0x80);
    EXPECT_FALSE(device->streaming());
    hw.startAcquire(1, true, false, false, false, false);  // a restart works; the destructor joins
}

TEST_F(Stm32, ShortWriteIsReported) {
    add(0);
    HardwareSTM32 hw(1);
    // Set only after the driver has opened the device, so the start word is what gets cut short.
    device->shortWriteBy = 1;
    // The start word does not go out whole: the transfer thread ends and the start fails.
    EXPECT_EQ(pelmora_test::thrownCode([&] { hw.startAcquire(1, true, false, false, false, false); }),
              PELMORA_ERR_DEVICE_OPEN_FAILED);
    EXPECT_FALSE(hw.isAcquiring());
    EXPECT_EQ(hw.getAcquireError(0), PELMORA_ERR_DEVICE_OPEN_FAILED);
}

// ---- The variant-1 block stream -------------------------------------------------------

namespace {

// Fixture for a product 1 device whose decoder is fed by hand on the test thread, which makes the
// moment a block is decoded exact.
class Stm32Stream : public Stm32 {
protected:
    std::unique_ptr<HardwareSTM32> hw;
    void SetUp() override {
        Stm32::SetUp();
        add(1);
        hw = std::make_unique<HardwareSTM32>(1);
        // Since startAcquire is not called here, the queues have to be reset and configured before
        // samples can be read from them.
        for (AcquisitionChannel& c : hw->channels) {
            c.reset();
            c.configureAcquire(false, true, true, 1);  // raw: the queue holds the 12-bit samples
        }
    }
    void TearDown() override {
        // The driver goes first, while the backend it was opened through is still installed.
        hw.reset();
        Stm32::TearDown();
    }
    void feed(const std::vector<std::uint8_t>& bytes) { hw->decoder.parse_stm32_v1(bytes.data(), bytes.size()); }
    static std::vector<std::uint8_t> marker(int position) { return {std::uint8_t(position), 0xFF}; }
    // A data packet for a position: words 0x?000 + value, the tag of word 1 the sequence.
    static std::vector<std::uint8_t> packet(int position, int sequence, int value) {
        std::vector<std::uint8_t> b = {std::uint8_t(position), 0x00};
        for (std::uint32_t w = 0; w < Stm32StreamDecoder::kPacketSize / 2; ++w) {
            const int tag = w == 1 ? sequence : 0;
            // The value is masked to 12 bits so that it cannot spill into the tag. With sequence 3
            // and value 0x100, word 1 is 0x3101.
            const int word = (tag << 12) | ((value + int(w)) & 0x0FFF);
            // Words go out high byte first.
            b.push_back(std::uint8_t(word >> 8));
            b.push_back(std::uint8_t(word & 0xFF));
        }
        return b;
    }
    std::vector<short> raw(int channel) {
        std::vector<short> out(256);
        std::uint64_t ts = 0;
        bool last = false;
        // Shrinks the buffer to the number of samples read, so an empty queue gives an empty
        // vector.
        out.resize(std::size_t(hw->getQueue(channel).read_i(out.data(), 256, &ts, &last, true)));
        return out;
    }
};

constexpr std::size_t kWords = Stm32StreamDecoder::kPacketSize / 2;

}  // namespace

// The first marker opens the block and the second closes it with no packet in between. The tag
// bits are stripped from the repeated sample: 0x1ABC becomes 0xABC, or 2748, and less 2048 each
// sample reads 700.
TEST_F(Stm32Stream, EmptyBlockRepeatsTheLastRawSample) {
    hw->getQueue(2).lastRawSample = 0x1ABC;
    feed(marker(2));
    feed(marker(2));
    const auto samples = raw(2);
    ASSERT_EQ(samples.size(), kWords);
    for (short s : samples) EXPECT_EQ(s, 0x0ABC - 0x800);  // raw samples less the ADC zero
}

TEST_F(Stm32Stream, PacketsAreDecodedAtTheNextMarker) {
    feed(marker(1));
    auto bytes = packet(1, 0, 0x100);
    // Seven bytes are the header, two words and half of the third, so the decoder has to carry a
    // partial word over to the next call.
    feed(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 7));  // split anywhere
    feed(std::vector<std::uint8_t>(bytes.begin() + 7, bytes.end()));
    EXPECT_TRUE(raw(1).empty());
    // The packet still has to be passed over at its full length, or the marker after it would be
    // read out of step.
    feed(packet(9, 0, 0x300));  // no such channel: skipped
    feed(marker(3));
    const auto samples = raw(1);
    ASSERT_EQ(samples.size(), kWords);
    for (std::size_t w = 0; w < kWords; ++w) EXPECT_EQ(samples[w], 0x100 + int(w) - 0x800) << w;
}

// Two packets with one sequence number yield a single packet's worth of samples, taken from the
// later one: the first is 0x200 - 0x800 = -1536.
TEST_F(Stm32Stream, RepeatedSequenceReplacesAndOverflowStopsQueueing) {
    feed(marker(0));
    feed(packet(0, 0, 0x100));
    feed(packet(0, 0, 0x200));  // same sequence: replaces
    feed(marker(0));
    auto samples = raw(0);
    ASSERT_EQ(samples.size(), kWords);
    EXPECT_EQ(samples[0], 0x200 - 0x800);
    // The queue was emptied by the read above, so a count of 0 below shows that the decoded block
    // was not queued.
    hw->getQueue(0).overflow = true;
    feed(packet(0, 0, 0x100));
    feed(marker(0));
    EXPECT_EQ(hw->getQueue(0).queuedSamples(true), 0u);
    EXPECT_EQ(hw->getAcquireError(0), PELMORA_ERR_CHANNEL_BUFFER_OVERFLOW);
}
