/*
 * Runs one USB device from opening to closing. Initialization finds the device by its serial text,
 * claims it, empties its input, resets it and starts one thread. That thread repeats a cycle: a
 * bulk read lands in the receive ring and is scanned for credit on the way, then queued stimulus
 * and command packets move to the out ring as far as credit allows, and one bulk write sends them.
 * Library threads hand data over through the command and stimulus rings, each with its own lock.
 * An exception in the cycle ends the thread and leaves a failure code, on which later queueing
 * calls throw.
 */
#include "src/hardware_nixo/hardware_nixo_usb.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "qdu_util.h"
#include "src/hardware_nixo/hardware_nixo.h"

namespace DariduzUVO {

namespace {

// The first byte is the payload length in words, so with zero these two bytes are a whole packet.
constexpr std::uint8_t kNop[2] = {0x00, HOST_NOP};
constexpr std::uint8_t kReset[2] = {0x00, HOST_RESET};
constexpr int kSerialBufferBytes = 256;
constexpr std::size_t kOpenSerialChars = 255;
// One character less than the text field, which leaves room for the terminator.
constexpr std::size_t kListedSerialChars = PELMORA_TEXT_SIZE - 1;

// The serial text of an open device: hex of its string descriptor, or "NA".
std::string readSerial(usb::Backend& b, usb::DeviceHandle* h, const usb::DeviceInfo& d, std::size_t max_chars) {
    if (d.iSerialNumber == 0) return "NA";
    char buffer[kSerialBufferBytes] = {};
    const int n = b.getStringSimple(h, d.iSerialNumber, buffer, sizeof buffer);
    if (n <= 0) return "NA";
    // The reported count is capped at the buffer size, so the formatter cannot read past the
    // buffer.
    return NixoUsb::formatSerial(buffer, std::min(n, kSerialBufferBytes), max_chars);
}

// The devices of the backend, or none when it cannot be had (a malformed
// simulated-device file): enumeration reports nothing.
usb::Backend* backendOrNull() {
    try {
        return &usb::backend();
    } catch (const std::exception& e) {
        qdu::write_throw_site(__FILE__, __LINE__, e.what());
        return nullptr;
    }
}

}  // namespace

NixoUsb::NixoUsb(bool flowControl)
    : receiveRing(kRingBytes), outRing(kRingBytes), commandRing(kRingBytes), stimulusRing(kStimulusRingBytes),
      creditFlowControl(flowControl) {}

// The thread is joined before the handle is closed because its cycle uses the handle. The flag is
// looked at only between cycles, so the join can last as long as a pending bulk read or write.
NixoUsb::~NixoUsb() {
    stopTransfer = true;
    if (transferThread.joinable()) transferThread.join();
    if (deviceHandle) {
        backend->releaseInterface(deviceHandle, 0);
        backend->close(deviceHandle);
        deviceHandle = nullptr;
    }
}

// The limit can cut a byte in half: bytes 3a 07 give "3a07", but with max_chars 3 they give "3a0".
std::string NixoUsb::formatSerial(const char* bytes, int count, std::size_t max_chars) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < count && text.size() < max_chars; ++i) {
        // Without the unsigned cast a byte from 0x80 up could be negative, and the shift would
        // then index before the digit table.
        const auto b = static_cast<unsigned char>(bytes[i]);
        text += digits[b >> 4];
        if (text.size() < max_chars) text += digits[b & 0x0F];
    }
    return text;
}

void NixoUsb::enumerate(std::vector<pelmora_hw_props>& list) {
    usb::Backend* b = backendOrNull();
    if (!b) return;
    b->init();
    b->findBusses();
    b->findDevices();
    for (const usb::DeviceInfo& d : b->devices()) {
        if (!isNixoProduct(d.idVendor, d.idProduct)) continue;
        // A device that cannot be opened is still listed, with this text as its serial.
        std::string serial = "NA";
        if (usb::DeviceHandle* h = b->open(d)) {
            serial = readSerial(*b, h, d, kListedSerialChars);
            b->releaseInterface(h, 0);
            b->close(h);
        }
        pelmora_hw_props props{};
        pelmora_hw_props_ex_01 extension{};
        int oversampling = 0, revision = 0, config = 0;
        HardwareNixo::fillPropertyTables(PELMORA_HW_MODEL_NIXO, d.idProduct, 0, widen(serial), props, extension,
                                         oversampling, revision, config);
        list.push_back(props);
    }
}

// Returns the first match still open, and the caller takes over the handle. Devices that do not
// match are closed again, and those that fail to open are passed over. The backend must be set and
// its device list filled beforehand.
usb::DeviceHandle* NixoUsb::findDevice(const std::wstring& serial) {
    const std::string wanted = narrow(serial);
    for (const usb::DeviceInfo& d : backend->devices()) {
        if (!isNixoProduct(d.idVendor, d.idProduct)) continue;
        usb::DeviceHandle* h = backend->open(d);
        if (!h) continue;
        const std::string text = readSerial(*backend, h, d, kOpenSerialChars);
        // A serial longer than a listing holds is also found by its listed form.
        const bool listedForm = wanted.size() == kListedSerialChars && text.size() > wanted.size() &&
                                text.compare(0, wanted.size(), wanted) == 0;
        if (text == wanted || listedForm) {
            productId = d.idProduct;
            return h;
        }
        backend->releaseInterface(h, 0);
        backend->close(h);
    }
    return nullptr;
}

void NixoUsb::initialize(const std::wstring& serial, int in, int out) {
    serialNumber = serial;
    try {
        backend = &usb::backend();
    } catch (const std::exception& e) {
        qdu::write_throw_site(__FILE__, __LINE__, e.what());
        QDU_THROW(PELMORA_ERR_DEVICE_OPEN_FAILED);
    }
    backend->init();
    backend->findBusses();
    backend->findDevices();
    deviceHandle = findDevice(serial);
    if (!deviceHandle) QDU_THROW(PELMORA_ERR_DEVICE_OPEN_FAILED);
    if (backend->setConfiguration(deviceHandle, 1) < 0) {
        // Closed here and cleared, so the destructor does not release an interface that was never
        // claimed.
        backend->close(deviceHandle);
        deviceHandle = nullptr;
        QDU_THROW(PELMORA_ERR_DEVICE_INIT_FAILED);
    }
    if (backend->claimInterface(deviceHandle, 0) < 0) {
        backend->close(deviceHandle);
        deviceHandle = nullptr;
        QDU_THROW(PELMORA_ERR_DEVICE_INIT_FAILED);
    }
    // From here on a failure leaves the handle set, and the destructor releases and closes it.
    inEndpoint = in;
    outEndpoint = out;
    char drain[2];
    // Discards old input two bytes at a time until a read brings nothing within 100 ms or fails,
    // so the scanner later starts at fresh data.
    while (backend->bulkRead(deviceHandle, inEndpoint, drain, 2, 100) > 0) {
    }
    // With the pause after each write, this loop takes at least 256 * 5 ms = 1.28 s.
    for (int i = 0; i < 256; ++i) {
        if (backend->bulkWrite(deviceHandle, outEndpoint, reinterpret_cast<const char*>(kNop), 2, 10000) != 2)
            QDU_THROW(PELMORA_ERR_DEVICE_INIT_FAILED);
        sleep_ms(5);
    }
    if (backend->bulkWrite(deviceHandle, outEndpoint, reinterpret_cast<const char*>(kReset), 2, 10000) != 2)
        QDU_THROW(PELMORA_ERR_DEVICE_INIT_FAILED);
    // Must come before the thread starts, since the counters and the scanner have no lock.
    resetCreditState();
    transferThread = std::thread([this] { transferLoop(); });
}

void NixoUsb::resetCreditState() {
    commandCreditReceived = commandWordsSent = stimulusCreditReceived = stimulusWordsSent = 0;
    scanState = scanBuffer = scanSkip = scanHeld = 0;
}

void NixoUsb::transferLoop() {
    // Nothing may leave the thread: a failure ends the transfers and is
    // reported as the acquisition error.
    try {
        while (!stopTransfer.load()) runCycle();
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("NixoUsb transfer failed.");
    }
}

void NixoUsb::fail(const char* text) {
    try {
        std::lock_guard<std::mutex> lock(failureMutex);
        failureText = text;
    } catch (...) {
    }
    // Set after the text, so a caller that sees a nonzero code finds the message in place. It is
    // set even if storing the text threw.
    failureCode = PELMORA_ERR_DEVICE_OPEN_FAILED;
}

std::string NixoUsb::failureMessage() const {
    std::lock_guard<std::mutex> lock(failureMutex);
    return failureText;
}

void NixoUsb::runCycle() {
    readFromUsb();
    writeToUsb();
}

// Reads straight into space reserved in the ring, so nothing is copied. The bytes become visible
// to the parser only at the commit.
void NixoUsb::readFromUsb() {
    std::uint8_t* run = receiveRing.reserve(kReadBytes);
    if (!run) QDU_THROW(std::logic_error("NixoUsb read buffer overflow."));
    const int n = backend->bulkRead(deviceHandle, inEndpoint, reinterpret_cast<char*>(run), kReadBytes, kReadTimeoutMs);
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    if (n == usb::kTimedOut || n == 0) {
        // The device had nothing to say: a failure only when it should stream.
        const auto silence = std::chrono::steady_clock::duration(now - lastHeard.load());
        // Silence counts from the last bytes or from the moment the stream became expected. If
        // that was 500 ms before this read timed out, the test fails and the next cycle reads
        // again.
        if (streamExpected.load() && silence >= std::chrono::milliseconds(kReadTimeoutMs))
            QDU_THROW(std::logic_error("NixoUsb read failed."));
        return;
    }
    if (n < 0 || n > kReadBytes) QDU_THROW(std::logic_error("NixoUsb read failed."));
    lastHeard = now;
    // Scanned before the commit, so the count of sample words received already includes a packet
    // when the parser can first see it.
    scanCredits(run, std::size_t(n));
    receiveRing.commit(run + n);
}

void NixoUsb::expectStream(bool on) {
    // The time is stored before the flag, otherwise the transfer thread could measure the new
    // stream's silence from an old time.
    if (on) lastHeard = std::chrono::steady_clock::now().time_since_epoch().count();
    streamExpected = on;
}

// A state machine over the byte stream that keeps its place between calls, as a packet may be
// split anywhere between two reads. State 0 expects a header, 1 the buffer number, 2 the credit
// value, and 3 skips payload.
void NixoUsb::scanCredits(const std::uint8_t* bytes, std::size_t count) {
    std::size_t i = 0;
    while (i < count) {
        if (scanState == 3) {
            const std::size_t take = std::min<std::size_t>(std::size_t(scanSkip), count - i);
            scanSkip -= int(take);
            i += take;
            if (scanSkip == 0) scanState = 0;
            continue;
        }
        scanBytes[scanHeld++] = bytes[i++];
        // Fields are two bytes wide; a lone last byte stays held until the next call brings its
        // partner.
        if (scanHeld < 2) continue;
        scanHeld = 0;
        const std::uint16_t value = getLe16(scanBytes);
        switch (scanState) {
            case 0: {  // header: length byte, type byte
                const int length = scanBytes[0];
                // The length counts 16-bit words. A credit packet of length 3 sets 6 bytes; its
                // two fields take 4, and the remaining 2 are skipped in state 3.
                scanSkip = 2 * length;
                // A credit packet shorter than its two fields gives nothing.
                if (scanBytes[1] == DEVICE_SAMPLE_DATA) sampleWordsReceived.fetch_add(std::uint64_t(length));
                scanState = (scanBytes[1] == DEVICE_BUFFER_CREDIT && length >= 2) ? 1 : 3;
                // An empty payload has nothing to skip, so the next two bytes are already a
                // header.
                if (scanState == 3 && scanSkip == 0) scanState = 0;
                break;
            }
            case 1:
                scanBuffer = value;
                scanState = 2;
                break;
            case 2:
                if (scanBuffer == CREDIT_COMMANDS) commandCreditReceived += value;
                if (scanBuffer == CREDIT_STIMULUS) stimulusCreditReceived += value;
                scanSkip -= 4;  // the rest of a longer packet
                scanState = scanSkip > 0 ? 3 : 0;
                break;
        }
    }
}

void NixoUsb::writeToUsb() {
    qdu::trace_message(__FILE__, __LINE__, "arbitrate", stimulusRing.fill());
    arbitrate(kWriteBytes);
    if (outRing.empty()) return;
    const CircularBuffer::Run run = outRing.readable();
    const int n = int(std::min<std::size_t>(run.size(), kWriteBytes));
    const int c = backend->bulkWrite(deviceHandle, outEndpoint, reinterpret_cast<const char*>(run.begin), n, 10000);
    // What the device took is consumed even on a short write, before the mismatch is raised as a
    // failure.
    if (c > 0) outRing.consume(run.begin + std::min(c, n));
    if (c != n) QDU_THROW(std::logic_error("NixoUsb write failed."));
}

int NixoUsb::availableCommandWords() const {
    // Credit is the running total granted minus the total sent. Without flow control a fixed limit
    // stands in, larger than a command packet can be: 255 words and the header make 256.
    return creditFlowControl ? commandCreditReceived - commandWordsSent : kNoCreditLimitWords;
}

int NixoUsb::availableStimulusWords() const {
    return creditFlowControl ? stimulusCreditReceived - stimulusWordsSent : kNoCreditLimitWords;
}

// Each round queues at most one stimulus packet and then at most one command, so a long stimulus
// does not hold commands back. It stops once the target is reached or a round moves nothing. The
// last round may pass the target; the surplus stays in the ring for the next write.
void NixoUsb::arbitrate(std::size_t target) {
    bool progress = true;
    while (outRing.fill() < target && progress) {
        std::size_t n = std::min<std::size_t>(stimulusRing.fill(), kMaxPayloadBytes);
        // Clamped at zero because a negative credit would turn into a huge unsigned size.
        n = std::min<std::size_t>(n, std::size_t(std::max(0, 2 * availableStimulusWords())));
        if (n >= 2)
            queueStimulusPacket();
        else
            progress = false;
        if (commandRing.fill() < 6) continue;
        std::uint8_t length = 0;
        // Only peeks at the length byte; the packet stays queued if credit does not cover it.
        commandRing.read(&length, 1, false);
        const int size = 2 * length + 2;
        // Length 2 makes 6 bytes, header included, and so needs 3 words of credit.
        if (size <= 2 * availableCommandWords()) {
            queueCommandPacket();
            progress = true;
        }
    }
}

void NixoUsb::queueCommandPacket() {
    if (commandRing.fill() < 2) return;
    std::uint8_t packet[2 + kMaxPayloadBytes];
    commandRing.read(packet, 1, false);
    const std::size_t size = 2 * std::size_t(packet[0]) + 2;
    if (commandRing.fill() < size) return;
    // Copied before it is consumed, so the packet is always in one ring or the other.
    commandRing.read(packet, size, false);
    outRing.write(packet, size);
    commandRing.read(packet, size, true);
    // Header word included, unlike the stimulus count, which takes payload words only.
    commandWordsSent += int(size / 2);
}

void NixoUsb::queueStimulusPacket() {
    std::lock_guard<std::mutex> lock(stimulusLock);
    // Worked out again under the lock, as arbitrate read the fill without it.
    std::size_t n = std::min<std::size_t>(stimulusRing.fill(), kMaxPayloadBytes);
    n = std::min<std::size_t>(n, std::size_t(std::max(0, 2 * availableStimulusWords())));
    // Whole words only: of 7 bytes 6 are sent, and the odd one waits for its other half.
    n &= ~std::size_t(1);
    if (n == 0) return;
    std::uint8_t packet[2 + kMaxPayloadBytes];
    packet[0] = std::uint8_t(n / 2);
    packet[1] = HOST_STIMULUS_DATA;
    stimulusRing.read(packet + 2, n, false);
    outRing.write(packet, n + 2);
    stimulusRing.read(packet + 2, n, true);
    stimulusWordsSent += int(n / 2);
}

// Tries about once a millisecond until the block fits. The lock is held for a single attempt and
// not during the sleep, so the transfer thread can take the stimulus lock and make room.
void NixoUsb::waitToQueue(std::mutex& lock, CircularBuffer& ring, const void* bytes, std::size_t n) {
    if (n == 0) return;
    // A block this large is refused at once instead of waiting out the deadline.
    if (n >= ring.capacity()) QDU_THROW(PELMORA_ERR_SW_BUFFER_OVERFLOW);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kQueueWaitMs);
    for (;;) {
        // Checked before each attempt, since a ring that the ended thread no longer empties would
        // only run into the time-out.
        if (failure() != 0) QDU_THROW(PELMORA_ERR_DEVICE_OPEN_FAILED);
        {
            std::lock_guard<std::mutex> guard(lock);
            if (ring.write(bytes, n)) return;
        }
        if (std::chrono::steady_clock::now() >= deadline) QDU_THROW(PELMORA_ERR_SW_BUFFER_OVERFLOW);
        sleep_ms(1);
    }
}

void NixoUsb::queueCommand(const void* bytes, std::size_t n) { waitToQueue(commandLock, commandRing, bytes, n); }

void NixoUsb::appendStimulus(const void* bytes, std::size_t n) { waitToQueue(stimulusLock, stimulusRing, bytes, n); }

}  // namespace DariduzUVO
