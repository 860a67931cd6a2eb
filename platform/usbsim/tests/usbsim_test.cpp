// The simulated USB devices on their own: the device file, the Nixo's
// answers to the host's packets, its stimulus player and sample stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <utility>

#include "sim_config.h"
#include "usbsim.h"

using namespace pelmora::usbsim;
namespace usb = DariduzUVO::usb;

namespace {

std::unique_ptr<Backend> fromText(const std::string& text) {
    std::istringstream in(text);
    return backendFromConfig(pelmora::sim::parseSimConfig(in, "devices.txt"), "devices.txt");
}

std::string configError(const std::string& text) {
    try {
        fromText(text);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// Host side of an opened device: raw packets in, everything the device sends out.
struct Host {
    Backend backend;
    std::shared_ptr<NixoDevice> device = std::make_shared<NixoDevice>(3, "abc");
    usb::DeviceHandle* h = nullptr;
    Host() {
        device->setSpeed(50.0);
        backend.add(device);
        h = backend.open(backend.devices().at(0));
        backend.setConfiguration(h, 1);
        backend.claimInterface(h, 0);
    }
    ~Host() {
        backend.releaseInterface(h, 0);
        backend.close(h);
    }
    int write(std::vector<std::uint8_t> bytes) {
        return backend.bulkWrite(h, 0x02, reinterpret_cast<const char*>(bytes.data()), int(bytes.size()), 100);
    }
    std::vector<std::uint8_t> read(int timeout_ms = 5) {
        std::vector<std::uint8_t> out;
        char buffer[65536];
        while (out.size() < (1u << 20)) {  // a streaming device never runs dry
            const int n = backend.bulkRead(h, 0x81, buffer, sizeof buffer, timeout_ms);
            if (n <= 0) return out;
            out.insert(out.end(), buffer, buffer + n);
        }
        return out;
    }
    void reset() {
        write({0, 0, 0, 0});
        write({0, 0x80});
    }
    // Packets of two words: address, channel, value and a last byte.
    void board(int address, int value) { write({0x02, 0x83, std::uint8_t(address), 0, std::uint8_t(value), 0}); }
    void i2c(int address, int value) { write({0x02, 0x84, std::uint8_t(address), 0, std::uint8_t(value), 0}); }
};

}  // namespace

// One handle at a time has a device's interface: another's claim is refused
// as busy (as a device owned by another process refuses it) until the first
// releases it or closes.
TEST(UsbSimBackend, AnInterfaceIsClaimedByOneHandleAtATime) {
    Host host;  // holds the claim
    usb::DeviceHandle* other = host.backend.open(host.backend.devices().at(0));
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(host.backend.claimInterface(other, 0), -16);
    EXPECT_EQ(host.backend.claimInterface(host.h, 0), 0);  // its own, again
    EXPECT_EQ(host.backend.releaseInterface(host.h, 0), 0);
    EXPECT_EQ(host.backend.claimInterface(other, 0), 0);
    EXPECT_EQ(host.backend.claimInterface(host.h, 0), -16);
    EXPECT_EQ(host.backend.close(other), 0);
    EXPECT_EQ(host.backend.claimInterface(host.h, 0), 0);
}

TEST(UsbSimConfig, DevicesAndFieldErrors) {
    auto backend = fromText("fpga serial=KP1 type=3 flags=0\nnixo serial=NX1 product=5 speed=4\nstm32 serial=S\n");
    ASSERT_EQ(backend->all().size(), 2u);
    EXPECT_EQ(backend->all()[0]->product(), 5);
    EXPECT_EQ(backend->all()[0]->serial(), "NX1");
    EXPECT_EQ(backend->all()[1]->product(), 0);
    EXPECT_EQ(configError("nixo serial=a\n"), "devices.txt:1: a nixo device needs product=");
    EXPECT_EQ(configError("\nnixo serial=a product=x\n"), "devices.txt:2: product must be a USB product id (0 to 65535)");
    EXPECT_EQ(configError("nixo product=70000\n"), "devices.txt:1: product must be a USB product id (0 to 65535)");
    EXPECT_EQ(configError("stm32 product=3\n"), "devices.txt:1: an stm32 device has product 0, 1 or 2");
    EXPECT_EQ(configError("nixo product=3 colour=red\n"), "devices.txt:1: unknown key 'colour' for a nixo device");
    EXPECT_EQ(configError("nixo product=3 speed=0\n"), "devices.txt:1: speed must be a number above 0, at most 1000");
    EXPECT_EQ(configError("stm32 product=2 pattern=2\n"), "devices.txt:1: pattern must be 0 or 1");
    EXPECT_EQ(configError("nixo product=3 pattern=1\n"), "devices.txt:1: unknown key 'pattern' for a nixo device");
    EXPECT_EQ(configError("nixo product=3 paced=2\n"), "devices.txt:1: paced must be 0 or 1");
    EXPECT_EQ(configError("stm32 product=0 paced=1\n"), "devices.txt:1: unknown key 'paced' for a stm32 device");
    EXPECT_EQ(configError("nixo product=3 paced=1\n"), "");
}

TEST(UsbSimNixo, ResetIsAnsweredWithAckAndCredit) {
    Host host;
    host.reset();
    EXPECT_EQ(host.device->startupNops(), 2);
    EXPECT_EQ(host.read(), (std::vector<std::uint8_t>{0x00, 0x01, 0x02, 0x03, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03,
                                                      0x01, 0x00, 0x00, 0x10}));
}

TEST(UsbSimNixo, RegistersReadRequestsAndCreditReturn) {
    Host host;
    host.reset();
    host.read();
    ASSERT_EQ(host.write({0x02, 0x82, 0x21, 0x00, 0x34, 0x12, 0x02, 0x86, 0x21, 0x00, 0x07, 0x00}), 12);
    EXPECT_EQ(host.read(), (std::vector<std::uint8_t>{0x03, 0x04, 0x07, 0x00, 0x34, 0x12, 0x00, 0x00,  // response
                                                      0x02, 0x03, 0x00, 0x00, 0x06, 0x00}));         // 6 words back
    EXPECT_EQ(host.device->ampRegisterWrites(), (std::vector<AmpRegisterWrite>{{0x21, 0x1234}}));
    host.device->shortWriteBy = 2;
    EXPECT_EQ(host.write({0x02, 0x82, 0x09, 0x00, 0x00, 0x00}), 4);
}

TEST(UsbSimNixo, PlaysTheStimulusIntoTheCellAndAcknowledgesTheStop) {
    Host host;
    host.reset();
    host.read();
    host.device->recordCommands(true);
    // A sample record of code 1648 (+50 mV) held 100 ticks, then the end word.
    host.write({0x06, 0x81, 0x70, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x62, 0x00, 0x00, 0x80});
    host.write({0x02, 0x82, 0x02, 0x00, 0x01, 0x00});  // start mask
    host.write({0x02, 0x82, 0x00, 0x00, 0x01, 0x00});  // acquire start
    host.write({0x02, 0x82, 0x04, 0x00, 0x01, 0x00});  // release
    EXPECT_TRUE(host.device->streaming());
    // Samples are made as the host reads.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (host.device->samplesSent() < 300 && std::chrono::steady_clock::now() < end) host.read(50);
    host.device->recordCommands(false);
    const auto commands = host.device->commands();
    ASSERT_GE(commands.size(), 300u);
    // Two samples of the ADC's pipeline at the hold, then the stimulus.
    EXPECT_NEAR(commands[0], 0.0, 1e-12);
    EXPECT_NEAR(commands[1], 0.0, 1e-12);
    EXPECT_NEAR(commands[2], 0.05, 1e-12);
    EXPECT_NEAR(commands[101], 0.05, 1e-12);
    EXPECT_NEAR(commands[102], 0.0, 1e-12);
    host.write({0x02, 0x82, 0x01, 0x00, 0x01, 0x00});  // acquire stop
    EXPECT_FALSE(host.device->streaming());
    const auto tail = host.read();
    ASSERT_GE(tail.size(), 2u);
    bool ack = false;
    for (std::size_t i = 0; i + 1 < tail.size(); ++i) ack |= tail[i] == 0x00 && tail[i + 1] == 0x07;
    EXPECT_TRUE(ack);
}

// A host that reads nothing for longer than the device's buffer holds loses
// the samples beyond it: the device reports the overflow with an Error packet
// in the stream, ahead of the samples that follow, and its stimulus played on
// meanwhile. A host that keeps up loses nothing, and neither does one that a
// paced device waits for: its clock holds while its buffer is full.
TEST(UsbSimNixo, AHostThatFallsBehindLosesSamplesAndIsToldSoUnlessPaced) {
    for (const bool paced : {false, true}) {
        SCOPED_TRACE(paced ? "paced" : "not paced");
        Host host;
        host.device->setSpeed(5.0);  // a host that keeps up, also a loaded one
        host.device->setPaced(paced);
        host.reset();
        host.read();
        host.write({0x02, 0x82, 0x00, 0x00, 0x01, 0x00});  // acquire start
        host.write({0x02, 0x82, 0x04, 0x00, 0x01, 0x00});  // release
        // The packets of the device's answer to one read: (type, payload words).
        auto packets = [&] {
            std::vector<std::pair<int, std::vector<int>>> out;
            std::vector<std::uint8_t> bytes(65536);
            const int n =
                host.backend.bulkRead(host.h, 0x81, reinterpret_cast<char*>(bytes.data()), int(bytes.size()), 50);
            bytes.resize(std::size_t(std::max(n, 0)));
            for (std::size_t at = 0; at + 2 <= bytes.size();) {
                const std::size_t words = bytes[at];
                std::vector<int> payload;
                for (std::size_t w = 0; w < words && at + 3 + 2 * w < bytes.size(); ++w)
                    payload.push_back(bytes[at + 2 + 2 * w] | (bytes[at + 3 + 2 * w] << 8));
                out.emplace_back(bytes[at + 1], payload);
                at += 2 + 2 * words;
            }
            return out;
        };
        auto errors = [](const std::vector<std::pair<int, std::vector<int>>>& list) {
            return std::count_if(list.begin(), list.end(), [](const auto& p) { return p.first == 0x02; });
        };
        auto samples = [](const std::vector<std::pair<int, std::vector<int>>>& list) {
            return std::any_of(list.begin(), list.end(), [](const auto& p) { return p.first == 0x06; });
        };
        EXPECT_EQ(errors(packets()), 0);
        EXPECT_EQ(host.device->lostSamples(), 0u);

        constexpr std::uint64_t kAway = 5000;
        host.device->fallBehind(NixoDevice::kFifoSamples + kAway);
        const auto after = packets();
        ASSERT_FALSE(after.empty());
        if (paced) {
            EXPECT_EQ(errors(after), 0);
            EXPECT_EQ(host.device->lostSamples(), 0u);
            // The clock went on from where it held: a full buffer, no more.
            EXPECT_LE(host.device->samplesSent(), NixoDevice::kFifoSamples + NixoDevice::kFifoSamples / 2);
        } else {
            EXPECT_EQ(after.front(), (std::pair<int, std::vector<int>>{0x02, {NixoDevice::kOverflowError}}));
            EXPECT_EQ(errors(after), 1);
            EXPECT_GE(host.device->lostSamples(), kAway);
            EXPECT_LT(host.device->lostSamples(), kAway + NixoDevice::kFifoSamples);
        }
        EXPECT_TRUE(samples(after));
        host.write({0x02, 0x82, 0x01, 0x00, 0x01, 0x00});  // acquire stop
    }
}

TEST(UsbSimNixo, FaultsOfTheDevice) {
    Host host;
    host.reset();
    host.read();
    host.device->setSilent(true);
    char buffer[64];
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(host.backend.bulkRead(host.h, 0x81, buffer, 64, 50), usb::kTimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
    host.device->setSilent(false);
    host.device->injectError(3);
    EXPECT_EQ(host.read(), (std::vector<std::uint8_t>{0x01, 0x02, 0x03, 0x00}));
    host.device->failReads = true;
    EXPECT_LT(host.backend.bulkRead(host.h, 0x81, buffer, 64, 50), 0);
    EXPECT_EQ(host.backend.bulkRead(host.h, 0x99, buffer, 64, 50), -5);  // wrong endpoint
}

// Register writes of the host set up the head stage in front of the cell.
TEST(UsbSimNixo, RegisterWritesSetTheHeadStage) {
    Host host;
    host.reset();
    host.read();
    auto board = [&](int address, int value) { host.board(address, value); };
    auto i2c = [&](int address, int value) { host.i2c(address, value); };
    const NixoSettings initial = host.device->settings();
    EXPECT_EQ(initial.gainIndex, 1);
    EXPECT_EQ(initial.source, 1);
    EXPECT_EQ(initial.headstage.jp_volt, 0.0);

    struct Case {
        int code, source;
    };
    for (const Case& c : {Case{0, 0}, Case{2, 1}, Case{1, 2}, Case{16, 0}, Case{18, 1}, Case{17, 2}, Case{28, 1}}) {
        board(0, c.code);
        EXPECT_EQ(host.device->settings().source, c.source) << "code " << c.code;
    }
    for (const auto& [code, index] : {std::pair{1, 0}, {2, 1}, {4, 2}, {8, 3}, {0, 4}}) {
        board(3, code);
        EXPECT_EQ(host.device->settings().gainIndex, index);
        EXPECT_EQ(host.device->settings().headstage.feedback_ohm, host.device->feedbackOhm(index));
    }
    board(3, 77);  // no such gain code: the gain stays
    EXPECT_EQ(host.device->settings().gainIndex, 4);

    i2c(0, 133);   // JP +5 mV, applied only once enabled
    i2c(32, 128);  // JP Fine +0.04 mV
    EXPECT_EQ(host.device->settings().headstage.jp_volt, 0.0);
    board(24, 1);
    EXPECT_NEAR(host.device->settings().headstage.jp_volt, 5.04e-3, 1e-9);
    i2c(48, 51);   // Leak 0.02 uS
    i2c(49, 255);  // Leak Fine, reversed: -0.00078125 uS
    EXPECT_NEAR(host.device->settings().headstage.leak_siemens, (0.02 - 0.00078125) * 1e-6, 1e-15);
    i2c(50, 17);  // CFast 20 pF
    i2c(34, 255);  // CSlowB 47 pF
    EXPECT_NEAR(host.device->settings().headstage.cfast_farad, 20e-12, 1e-18);
    EXPECT_NEAR(host.device->settings().headstage.cslow_bank_farad[1], 47e-12, 1e-18);
    EXPECT_EQ(host.device->settings().headstage.bessel_hz, 0.0);  // no filter code written yet
    i2c(1, 58);  // 46.5 kOhm with 1.1 nF
    EXPECT_NEAR(host.device->settings().headstage.bessel_hz, 3111, 2);
}

TEST(UsbSimNixo, FeedbackResistorsMeetTheirTolerances) {
    const NixoDevice device(3, "NX1");
    const double nominal[] = {10e6, 99e6, 909e6, 3.3333e9, 10e9};
    ASSERT_EQ(device.gainCount(), 5);
    for (int g = 0; g < 5; ++g) {
        const double deviation = std::fabs(device.feedbackOhm(g) / nominal[g] - 1);
        EXPECT_LE(deviation, nominal[g] > 1e9 ? 0.03 : 0.002) << "gain " << g;
    }
    EXPECT_NE(NixoDevice(3, "NX2").feedbackOhm(4), device.feedbackOhm(4));  // each device its own
}

namespace {

// The mean of the next n samples the device streams, in counts from zero.
double meanOfNextSamples(Host& host, std::size_t n) {
    std::vector<int> samples;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<std::uint8_t> bytes;
    std::size_t at = 0;
    while (samples.size() < n && std::chrono::steady_clock::now() < end) {
        const auto more = host.read(50);
        bytes.insert(bytes.end(), more.begin(), more.end());
        while (bytes.size() - at >= 2 && bytes.size() - at >= 2 + 2 * std::size_t(bytes[at])) {
            const std::size_t words = bytes[at];
            if (bytes[at + 1] == 0x06)
                for (std::size_t w = 0; w < words; ++w)
                    samples.push_back((bytes[at + 2 + 2 * w] | (bytes[at + 3 + 2 * w] << 8)) - 0x8000);
            at += 2 + 2 * words;
        }
    }
    if (samples.size() < n) return std::nan("");
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += samples[i];
    return sum / double(n);
}

}  // namespace

// Register 64 is the stimulus DAC's reference: its zero moves with it. With
// the voltage command off the head stage clamps current: the DAC's codes
// drive the range's current into the selected input, and the ADC reads the
// voltage across it.
TEST(UsbSimNixo, TheDacReferenceMovesTheCommandAndCurrentClampReadsItsInput) {
    Host host;
    host.reset();
    host.read();
    auto amp = [&](int address, int value) {
        host.write({0x02, 0x82, std::uint8_t(address), 0, std::uint8_t(value & 0xFF), std::uint8_t(value >> 8)});
    };
    auto board = [&](int address, int value) { host.board(address, value); };
    host.device->recordCommands(true);
    amp(64, 2068);
    amp(0, 1);  // acquire start
    amp(4, 1);  // release
    ASSERT_FALSE(std::isnan(meanOfNextSamples(host, 10)));
    amp(1, 1);  // stop
    const auto commands = host.device->commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_NEAR(commands.front(), 20 * 0.000125, 1e-12);  // the hold code 2048 now lies 20 codes above zero

    EXPECT_FALSE(host.device->settings().currentClamp);
    board(25, 0);  // vcmd_en off
    board(4, 2);   // the 25 nA range
    board(0, 24);  // the model resistor
    const NixoSettings clamp = host.device->settings();
    EXPECT_TRUE(clamp.currentClamp);
    EXPECT_EQ(clamp.source, 2);
    EXPECT_DOUBLE_EQ(clamp.ampsPerCode, 1.25e-11);
    for (const auto& [code, source] : {std::pair{16, 0}, {28, 1}, {22, 2}}) {
        board(0, code);
        EXPECT_EQ(host.device->settings().source, source) << "code " << code;
    }
    board(0, 24);
    auto readingAt = [&](int reference) {
        amp(64, reference);
        amp(0, 1);
        amp(4, 1);
        const double mean = meanOfNextSamples(host, 2000);
        amp(1, 1);
        host.read();
        return mean;
    };
    const double volts_per_code = 1.25e-11 * NixoDevice::kModelOhm;
    const double a = readingAt(2048), b = readingAt(2068);
    EXPECT_NEAR((b - a) * NixoDevice::kVoltsPerCount, 20 * volts_per_code, 0.02 * 20 * volts_per_code);
}

// The command-gain register widens the voltage command's steps (8 and 16
// times in the +-2.048 V and +-4.096 V ranges). In current clamp the
// head-select code chooses the input and what drives it (the command current,
// the voltage command through the loopback resistor, or nothing for I=0 and
// the follower), and the second stage's resistor codes its gain.
TEST(UsbSimNixo, CommandGainInputsAndCurrentClampGain) {
    Host host;
    host.reset();
    host.read();
    auto board = [&](int address, int value) { host.board(address, value); };
    auto i2c = [&](int address, int value) { host.i2c(address, value); };
    for (const auto& [code, scale] : {std::pair{1, 1.0}, {2, 8.0}, {4, 16.0}, {5, 1.0}}) {
        board(2, code);
        EXPECT_EQ(host.device->settings().commandScale, scale) << "vcmd_gain " << code;
    }
    board(2, 1);

    using Drive = NixoSettings::Drive;
    struct Input {
        int code, source;
        Drive drive;
        double amps_per_code;
    };
    board(25, 0);  // vcmd_en off
    board(4, 1);   // the 2.5 nA range
    for (const Input& c : {Input{16, 0, Drive::Current, 1.25e-12}, Input{28, 1, Drive::Current, 1.25e-12},
                           Input{24, 2, Drive::Current, 1.25e-12}, Input{6, 1, Drive::Loopback, 6.25e-12},
                           Input{22, 2, Drive::Loopback, 6.25e-12}, Input{20, 1, Drive::None, 1.25e-12},
                           Input{12, 1, Drive::None, 1.25e-12}}) {
        board(0, c.code);
        const NixoSettings s = host.device->settings();
        EXPECT_EQ(s.source, c.source) << "code " << c.code;
        EXPECT_EQ(s.drive, c.drive) << "code " << c.code;
        EXPECT_DOUBLE_EQ(s.ampsPerCode, c.amps_per_code) << "code " << c.code;
    }

    // Product 3's second stage: gain_s1d, gain_s1n, gain_s2d, gain_s2n of each gain.
    const int stages[][4] = {{255, 1, 1, 1}, {28, 252, 1, 1}, {13, 247, 1, 1}, {6, 234, 234, 234}, {6, 1, 255, 255}};
    const double nominal[] = {1, 10, 20, 40, 80};
    ASSERT_EQ(host.device->clampGainCount(), 5);
    for (int g = 0; g < 5; ++g) {
        i2c(16, stages[g][0]);
        i2c(18, stages[g][1]);
        i2c(17, stages[g][2]);
        i2c(19, stages[g][3]);
        EXPECT_EQ(host.device->settings().clampGainIndex, g);
        EXPECT_NEAR(host.device->clampGain(g), nominal[g], 0.002 * nominal[g]);
    }
    i2c(19, 77);  // no gain of the list: the gain stays
    EXPECT_EQ(host.device->settings().clampGainIndex, 4);
}

// A stream at a 0 V hold reads the cell's noise and the converter's own, so
// that even a cell whose noise lies well below a count does not read a flat
// line (averages resolve levels finer than a count, as on the FPGA boards);
// a rig whose cell has no noise reads one. A held clock makes exactly the
// samples up to the hold and runs on from there once released.
TEST(UsbSimNixo, TheSamplesCarryNoiseAndAHeldClockStandsStill) {
    struct Case {
        const char* name;
        double noise;  // the cell's, A RMS: 1e-13 is 0.07 counts at the default 99 MOhm
    };
    const Case cases[] = {{"default cell", 1e-12}, {"cell noise below a count", 1e-13}, {"noiseless cell", 0.0}};
    constexpr std::uint64_t kHold = 3000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pelmora::sim::CellParams cell = pelmora::sim::defaultCellParams(0);
        cell.noise_rms = c.noise;
        auto device = std::make_shared<NixoDevice>(3, "abc", cell);
        device->setSpeed(50.0);
        Backend backend;
        backend.add(device);
        usb::DeviceHandle* h = backend.open(backend.devices().at(0));
        backend.claimInterface(h, 0);
        auto write = [&](std::vector<std::uint8_t> bytes) {
            backend.bulkWrite(h, 0x02, reinterpret_cast<const char*>(bytes.data()), int(bytes.size()), 100);
        };
        std::vector<int> samples;
        std::vector<std::uint8_t> pending;
        auto read = [&] {
            char buffer[65536];
            const int n = backend.bulkRead(h, 0x81, buffer, sizeof buffer, 5);
            if (n > 0) pending.insert(pending.end(), buffer, buffer + n);
            std::size_t at = 0;
            while (pending.size() - at >= 2 && pending.size() - at >= 2 + 2 * std::size_t(pending[at])) {
                const std::size_t words = pending[at];
                if (pending[at + 1] == 0x06)
                    for (std::size_t w = 0; w < words; ++w)
                        samples.push_back(pending[at + 2 + 2 * w] | (pending[at + 3 + 2 * w] << 8));
                at += 2 + 2 * words;
            }
            pending.erase(pending.begin(), pending.begin() + long(at));
        };
        write({0, 0, 0, 0});
        write({0, 0x80});
        device->holdAt(kHold);
        write({0x02, 0x82, 0x00, 0x00, 0x01, 0x00});  // acquire start
        write({0x02, 0x82, 0x04, 0x00, 0x01, 0x00});  // release
        // Samples are made as the host reads.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (device->samplesSent() < kHold && std::chrono::steady_clock::now() < end) read();
        ASSERT_EQ(device->samplesSent(), kHold);
        // Held: reads for several times the stream's pace bring nothing more.
        for (int i = 0; i < 20; ++i) read();
        EXPECT_EQ(device->samplesSent(), kHold);
        EXPECT_EQ(samples.size(), kHold);
        device->holdAt(std::nullopt);
        while (device->samplesSent() < 2 * kHold && std::chrono::steady_clock::now() < end) read();
        EXPECT_GE(device->samplesSent(), 2 * kHold);
        // Released, the clock ran on from the hold: no burst of the time it stood.
        EXPECT_LT(device->samplesSent(), 2 * kHold + NixoDevice::kFifoSamples / 4);
        write({0x02, 0x82, 0x01, 0x00, 0x01, 0x00});  // acquire stop
        for (int i = 0; i < 5; ++i) read();
        backend.releaseInterface(h, 0);
        backend.close(h);

        samples.resize(kHold);
        const auto [low, high] = std::minmax_element(samples.begin() + 100, samples.end());
        if (c.noise > 0) {
            EXPECT_GE(*high - *low, 2) << "a noisy cell reads " << *low << " to " << *high;
        } else {
            EXPECT_EQ(*high, *low) << "a noiseless cell reads noise";
        }
    }
}
