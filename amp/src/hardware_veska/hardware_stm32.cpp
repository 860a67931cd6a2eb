/*
 * Drives the STM32 board over USB: it finds and claims the board, keeps one transfer thread moving
 * bytes, and feeds the incoming stream to the channels during an acquisition. Commands pass
 * through outRing to the transfer thread, which sends them and fills rawRing; the parse thread
 * empties rawRing. readRequested is what the caller wants and reading is what the transfer thread
 * has taken over, so start and stop wait for the two to agree. A transfer failure ends that
 * thread, and getAcquireError then reports it.
 */
#include "src/hardware_veska/hardware_stm32.h"

#include <chrono>
#include <stdexcept>

#include "qdu_util.h"
#include "src/acquisition/acquisition_channel.h"
#include "src/stimulus/stimulus.h"

namespace DariduzUVO {

namespace {

constexpr int kVendor = 0x1FEB;
constexpr int kStartWord = 0x0081;
constexpr int kStopWord = 0x0080;
constexpr int kHandOverWaitMs = 2000;

struct ProductRow {
    int product, nchans, bits;
    double period;
    int adcZero;
    double i2dScale;
};
// adcZero is the middle of the sample range: 16 bits give 0x8000 = 32768, 12 bits give 0x800 =
// 2048. VeskaFamily::enumerate repeats the channel counts, widths and periods, so change both
// together.
constexpr ProductRow kProducts[] = {
    {0, 8, 16, 1.0 / 12000.0, 0x8000, 1.0},
    {1, 6, 12, 0.0000625, 0x800, 4.8828125e-07},
    {2, 6, 12, 0.0000625, 0x800, 4.8828125e-07},
};

}  // namespace

// ---- Transport -----------------------------------------------------------------

LibUSB::LibUSB() : rawRing(kRingBytes), outRing(kRingBytes) {}

// The thread is joined before the interface is released because it uses the device handle without
// a lock. The join waits out a bulk call in progress.
LibUSB::~LibUSB() {
    stopRequested = true;
    if (thread.joinable()) thread.join();
    if (device) {
        backend->releaseInterface(device, 0);
        backend->close(device);
        device = nullptr;
    }
}

usb::DeviceHandle* LibUSB::findDevice() {
    for (const usb::DeviceInfo& d : backend->devices()) {
        if (d.idVendor != kVendor || d.idProduct > 2) continue;
        productId = d.idProduct;
        return backend->open(d);
    }
    return nullptr;
}

void LibUSB::initialize(int in_endpoint, int out_endpoint) {
    try {
        backend = &usb::backend();
    } catch (const std::exception& e) {
        qdu::write_throw_site(__FILE__, __LINE__, e.what());
        QDU_THROW(PELMORA_ERR_DEVICE_OPEN_FAILED);
    }
    backend->init();
    backend->findBusses();
    backend->findDevices();
    device = findDevice();
    if (!device) QDU_THROW(PELMORA_ERR_DEVICE_OPEN_FAILED);
    // From here on a failing step closes the handle and clears device, so the destructor does not
    // close it a second time.
    if (backend->setConfiguration(device, 1) < 0) {
        backend->close(device);
        device = nullptr;
        QDU_THROW(PELMORA_ERR_DEVICE_INIT_FAILED);
    }
    if (backend->claimInterface(device, 0) < 0) {
        backend->close(device);
        device = nullptr;
        QDU_THROW(PELMORA_ERR_DEVICE_INIT_FAILED);
    }
    inEndpoint = in_endpoint;
    outEndpoint = out_endpoint;
    // Started last: the thread reads device, backend and the endpoints without a lock, so they
    // must be final by now.
    thread = std::thread([this] { (*this)(); });
}

// Only queues the word, 0x0081 as the bytes 0x81, 0x00; the transfer thread sends it on a later
// pass.
bool LibUSB::writeWord(std::uint16_t word) {
    const std::uint8_t bytes[2] = {std::uint8_t(word & 0xFF), std::uint8_t(word >> 8)};
    std::lock_guard<std::mutex> lock(outLock);
    return outRing.write(bytes, 2);
}

bool LibUSB::waitReading(bool value, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lock(ringMutex);
    // A failure also ends the wait, so the second test of reading decides the result: waiting for
    // true on a failed transport returns false without using up the time-out.
    return dataArrived.wait_until(lock, deadline, [&] { return reading.load() == value || failure() != 0; }) &&
           reading.load() == value;
}

void LibUSB::operator()() {
    using Clock = std::chrono::steady_clock;
    auto t0 = Clock::now();
    long zeroReads = 0;
    try {
        while (!stopRequested.load()) {
            bool wrote = false, read = false;
            int lastRead = 0;
            if (!outRing.empty()) {
                const CircularBuffer::Run run = outRing.readable();
                const int n = int(std::min<std::size_t>(run.size(), kWriteBytes));
                const int c = backend->bulkWrite(device, outEndpoint, reinterpret_cast<const char*>(run.begin), n, 1000);
                if (c > 0) outRing.consume(run.begin + std::min(c, n));
                if (c != n) QDU_THROW(std::logic_error("LibUSB write failed."));
                wrote = true;
            }
            bool brought = false;
            if (reading.load()) {
                // The block is filled without holding ringMutex, so the parser can go on consuming
                // during a read that may last 2 s; only the commit is locked. When no block can be
                // reserved, the request is withdrawn instead.
                std::uint8_t* block = rawRing.reserve(kReadBytes);
                if (!block) {
                    readRequested = false;
                } else {
                    int n = backend->bulkRead(device, inEndpoint, reinterpret_cast<char*>(block), kReadBytes, 2000);
                    if (n == usb::kTimedOut) n = 0;  // a time-out is a read of nothing
                    if (n > 0 && n <= kReadBytes) {
                        {
                            std::lock_guard<std::mutex> lock(ringMutex);
                            rawRing.commit(block + n);
                        }
                        dataArrived.notify_all();
                        zeroReads = 0;
                        read = brought = true;
                        lastRead = n;
                    } else if (n == 0) {
                        if (zeroReads == 0) t0 = Clock::now();
                        ++zeroReads;
                        read = true;
                    } else {
                        readRequested = false;
                    }
                }
                // Gives up only after at least 10000 empty reads in a row that also span 10 s.
                // Fast empty reads can reach the count but not the time; reads that each time out
                // after 2 s pass the time long before the count.
                if (!brought && zeroReads > 9999 && Clock::now() - t0 >= std::chrono::seconds(10)) {
                    zeroReads = 0;
                    readRequested = false;
                }
            }
            const bool want = readRequested.load();
            // A start takes effect at once, but a stop waits for a pass that did not fill its
            // block, so a backlog is read out first: after a full 16384-byte read reading stays
            // true, after 500 bytes or a time-out it drops.
            if (reading.load() != want && (!reading.load() || !read || lastRead < kReadBytes)) {
                {
                    // Changed under ringMutex so that a waiter which has just tested its condition
                    // cannot miss the notification.
                    std::lock_guard<std::mutex> lock(ringMutex);
                    reading = want;
                }
                dataArrived.notify_all();
            }
            if (reading.load() == readRequested.load() && !wrote && !read) sleep_ms(10);
        }
    } catch (const std::exception&) {
        // The code is set before reading drops, so a thread woken by the notification already sees
        // the failure. The loop has been left, and running() is false from here on.
        failureCode = PELMORA_ERR_DEVICE_OPEN_FAILED;
        {
            std::lock_guard<std::mutex> lock(ringMutex);
            reading = false;
        }
        dataArrived.notify_all();
    }
}

// ---- Driver ---------------------------------------------------------------------

HardwareSTM32::HardwareSTM32(int handle_value)
    : Hardware(handle_value), parser(*this, usb.ringMutex, usb.dataArrived, usb.rawRing) {
    model = PELMORA_HW_MODEL_VESKA;
    initializeProperties();
}

HardwareSTM32::~HardwareSTM32() {
    // The parse thread is joined, never left running over freed members.
    joinParser();
}

void HardwareSTM32::joinParser() {
    if (!parseThread.joinable()) return;
    parser.stop(true, true);
    parseThread.join();
}

void HardwareSTM32::openDevice() {
    try {
        usb.initialize(0x81, 2);
    } catch (PELMORA_ERRNUM code) {
        init_error = code;
    }
}

void HardwareSTM32::initializeProperties() {
    copy_wstring(L"Pelmora Veska", hw_props.device_name, PELMORA_TEXT_SIZE);
    copy_wstring(L"0", hw_props.serial_number, PELMORA_TEXT_SIZE);
    hw_props.hw_model = PELMORA_HW_MODEL_VESKA;
    hw_props.nsources = hw_props.ngains = hw_props.nstimuli = 1;
    hw_props.stimulus_segment_duration_lsb = 0.0001;
    hw_props.stimulus_segment_duration_max = 6.5535;
    hw_props.nchans = 0;
    hw_props.user_config_count = 1;
    openDevice();
    // 255 matches no product and stays if no board was found (productId -1), which leaves nchans
    // 0. If opening failed after a board was matched, its row is still applied and only init_error
    // tells of the failure.
    variant_flags = 255;
    for (const ProductRow& row : kProducts) {
        if (row.product != usb.productId) continue;
        variant_flags = row.product;
        hw_props.nchans = row.nchans;
        hw_props.bits_per_sample = row.bits;
        hw_props.sample_period_min = hw_props.sample_period_max = row.period;
        hw_props.sample_period_lsb = 0.0;
        channels.assign(std::size_t(row.nchans), AcquisitionChannel(this));
        for (int c = 0; c < row.nchans; ++c) {
            AcquisitionChannel& channel = channels[std::size_t(c)];
            channel.channel = c;
            channel.adcZero = row.adcZero;
            channel.i2dScale = row.i2dScale;
            channel.setDigitalLeak(channel.getDigitalLeak());
            channel.setLeakCorrection(channel.getLeakCorrection());
        }
    }
    vcmds.assign(1, Vcmd(this));
    stimulus2chan_map.assign(2, {});
    for (int c = 0; c < hw_props.nchans; ++c) stimulus2chan_map[0].insert(c);
    allocateCalibrationTables();
    registers.build();
}

int HardwareSTM32::getUserConfig(int user_config, pelmora_hw_props* props, pelmora_hw_props_ex_01* props_ex) {
    if (user_config != 0) return PELMORA_ERR_INVALID_CHOICE;
    if (props) *props = hw_props;
    if (props_ex) *props_ex = hw_props_ex;
    return PELMORA_ERR_OK;
}

int HardwareSTM32::getStreamChannel(int position) {
    // On product 0 the upper four positions run backwards: 4, 5, 6, 7 map to channels 7, 6, 5, 4,
    // while 0 to 3 map to themselves.
    if (model == PELMORA_HW_MODEL_VESKA && variant_flags == 0 && position > 3) return 11 - position;
    return position;
}

double HardwareSTM32::getI2DScale(int channel) { return getQueue(channel).i2dScale.load(); }

int HardwareSTM32::getAcquireError(int channel) {
    // Checked from widest to narrowest: a failed transport hides a buffer overflow, which hides
    // the overflow of a single channel.
    if (const int failed = usb.failure()) return failed;
    if (overflowSeen.load()) return PELMORA_ERR_SW_BUFFER_OVERFLOW;
    if (getQueue(channel).overflow.load()) return PELMORA_ERR_CHANNEL_BUFFER_OVERFLOW;
    return PELMORA_ERR_OK;
}

void HardwareSTM32::startAcquire(int multiplier, bool isContinuous, bool start_stimuli, bool, bool,
                                 bool internal_acquire) {
    if (!usb.running()) QDU_THROW(PELMORA_ERR_DEVICE_OPEN_FAILED);
    if (acquiring.load()) stopAcquire();
    sample_period_multiplier = std::max(1, multiplier);
    for (AcquisitionChannel& channel : channels) {
        channel.reset();
        channel.configureAcquire(true, isContinuous, internal_acquire, 1);
    }
    // The stop above may wait long: a closing that began meanwhile starts nothing.
    stopIfGoing();
    if (!usb.writeWord(kStartWord)) QDU_THROW(PELMORA_ERR_SW_BUFFER_OVERFLOW);
    usb.startReading();
    // The start word is already queued at this point. If the transfer thread does not take over
    // within 2000 ms, the request is withdrawn and a stop word queued, and the throw leaves
    // acquiring false with no parse thread.
    if (!usb.waitReading(true, kHandOverWaitMs)) {
        usb.stopReading();
        usb.writeWord(kStopWord);
        QDU_THROW(PELMORA_ERR_DEVICE_OPEN_FAILED);
    }
    continuous = isContinuous;
    overflowSeen = false;
    // Product 1 streams its block packets, the others interleaved frames
    // without headers; the first frame counts as the start of the stimuli
    // that this acquisition starts.
    parser.start(hw_props.nchans, false, 0, variant_flags == 0 ? 1u : 256u, start_stimuli, isContinuous);
    // The parser is set up and the channels are running before the parse thread exists, so the
    // first data finds both ready.
    for (AcquisitionChannel& channel : channels) channel.setRunning(true);
    acquiring = true;
    parseThread = std::thread([this] { parser(); });
}

void HardwareSTM32::stopAcquire() {
    usb.writeWord(kStopWord);
    usb.stopReading();
    // The parser finishes every channel and delivers the last notifications
    // before the join returns. A channel is finished only then: one finished
    // earlier would take samples after its drained filter tail.
    joinParser();
    for (AcquisitionChannel& channel : channels) channel.finish();
    // No read may be in progress when the ring is emptied.
    usb.waitReading(false, kHandOverWaitMs);
    // If the wait timed out, the transfer thread may still be filling a reserved block, so the
    // ring is left alone.
    if (!usb.reading.load()) {
        std::lock_guard<std::mutex> lock(usb.ringMutex);
        usb.rawRing.reset(usb.rawRing.capacity());
    }
    for (AcquisitionChannel& channel : channels) channel.setRunning(false);
    acquiring = false;
    continuous = false;
}

}  // namespace DariduzUVO
