/*
 * Wraps one FrontPanel device behind deviceMutex and can log its traffic as text. Deferred pipe
 * writes go into a queue that a worker thread sends in batches. Wire, trigger and pipe calls that
 * act at once first wait for that queue to drain, so they reach the device after writes deferred
 * earlier; the open, reset, configure and PLL calls take the device lock without waiting.
 * queueMutex guards the queue and its flags, logMutex the log streams. The worker takes both of
 * these while holding deviceMutex, so no method may wait for the device with either one held.
 */
#include "src/hardware_opal_kelly/ok_frontpanel_debug.h"

#include <cstdio>
#include <sstream>

#include "qdu_trace.h"
#include "src/hardware_opal_kelly/frontpanel_library.h"

namespace DariduzUVO {

namespace {

// Returns null when the library is not loaded. The device handle is obtained through this pointer,
// so elsewhere a non-null device is the test made before using api().
const FrontPanelApi* api() {
    FrontPanelLibrary& lib = FrontPanelLibrary::instance();
    return lib.loaded() ? &lib.api() : nullptr;
}

const char HEX[] = "0123456789abcdef";

void hexByte(std::string& out, unsigned char b) {
    out += HEX[b >> 4];
    out += HEX[b & 0x0F];
}

// Byte i of a dump shows data[i ^ swap]; a position past the data shows "..".
void dumpByte(std::string& out, const unsigned char* data, long length, long i, long swap) {
    // XOR with 3 reverses the bytes within each group of four (0, 1, 2, 3 become 3, 2, 1, 0), and
    // XOR with 1 swaps the two bytes of a pair. Callers round their count up to whole groups, so
    // the result can lie past the end of the data.
    const long at = i ^ swap;
    if (at < length) hexByte(out, data[at]);
    else out += "..";
}

std::string hexText(unsigned long v) {
    char text[24];
    std::snprintf(text, sizeof text, "%lx", v);
    return text;
}

}  // namespace

okCUsbFrontPanelDebug::okCUsbFrontPanelDebug(const std::string& logFileName, bool logging_)
    : startClock(std::chrono::steady_clock::now()), logging(logging_) {
    // Without the library no handle is constructed, and the methods below then skip the call or
    // return their fallback value.
    if (const FrontPanelApi* f = api()) device = f->Construct();
    if (logging) {
        log.open(logFileName, std::ios::out | std::ios::trunc);
        blockPipeOutLog.open("hw_log_block_pipe_out_a0.txt", std::ios::out | std::ios::trunc);
        // The setting stays on the stream, so endpoints, lengths and values in the log are
        // hexadecimal.
        log << std::hex;
    }
    // Started last, because the worker uses the device handle and the logs at once. It captures
    // this, so the object must stay at its address for as long as the thread runs.
    worker = std::thread([this] { (*this)(); });
}

okCUsbFrontPanelDebug::~okCUsbFrontPanelDebug() {
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        // Set under the mutex so the worker cannot miss it between testing its wait condition and
        // going to sleep.
        stopWorker = true;
    }
    queueCondition.notify_all();
    // The worker sends what is still queued before it ends, so the join must come before the logs
    // are closed and the device is destroyed.
    worker.join();
    log.close();
    blockPipeOutLog.close();
    if (device) api()->Destruct(device);
}

// ---- Direct device operations ------------------------------------------------------------

int okCUsbFrontPanelDebug::GetDeviceCount() {
    std::lock_guard<std::mutex> lock(deviceMutex);
    return device ? api()->GetDeviceCount(device) : 0;
}

std::string okCUsbFrontPanelDebug::GetDeviceListSerial(int index) {
    // One byte larger than the text size and zeroed, so the result is terminated even if the
    // library fills the whole field, and empty when there is no device. The other two text getters
    // do the same.
    char buf[FRONTPANEL_TEXT_SIZE + 1] = {};
    std::lock_guard<std::mutex> lock(deviceMutex);
    if (device) api()->GetDeviceListSerial(device, index, buf);
    buf[FRONTPANEL_TEXT_SIZE] = '\0';
    return buf;
}

int okCUsbFrontPanelDebug::OpenBySerial(const std::string& serial) {
    std::lock_guard<std::mutex> lock(deviceMutex);
    // The library's own result code is passed on; -1 stands for having no device.
    return device ? api()->OpenBySerial(device, serial.c_str()) : -1;
}

std::string okCUsbFrontPanelDebug::GetSerialNumber() {
    char buf[FRONTPANEL_TEXT_SIZE + 1] = {};
    std::lock_guard<std::mutex> lock(deviceMutex);
    if (device) api()->GetSerialNumber(device, buf);
    buf[FRONTPANEL_TEXT_SIZE] = '\0';
    return buf;
}

std::string okCUsbFrontPanelDebug::GetDeviceID() {
    char buf[FRONTPANEL_TEXT_SIZE + 1] = {};
    std::lock_guard<std::mutex> lock(deviceMutex);
    if (device) api()->GetDeviceID(device, buf);
    buf[FRONTPANEL_TEXT_SIZE] = '\0';
    return buf;
}

int okCUsbFrontPanelDebug::ResetFPGA() {
    std::lock_guard<std::mutex> lock(deviceMutex);
    return device ? api()->ResetFPGA(device) : -1;
}

int okCUsbFrontPanelDebug::ConfigureFPGA(const std::string& path) {
    std::lock_guard<std::mutex> lock(deviceMutex);
    return device ? api()->ConfigureFPGA(device, path.c_str()) : -1;
}

void okCUsbFrontPanelDebug::ConfigurePLL(int p, int q) {
    std::lock_guard<std::mutex> lock(deviceMutex);
    if (!device) return;
    const FrontPanelApi* f = api();
    okPLL22150_HANDLE pll = f->PLL22150_Construct();
    if (!pll) return;
    // The present configuration is read first, so settings not changed below go back to the device
    // as they were.
    f->GetPLL22150Configuration(device, pll);
    f->PLL22150_SetVCOParameters(pll, p, q);
    f->PLL22150_SetOutputSource(pll, 0, 0);
    f->PLL22150_SetOutputEnable(pll, 0, 1);
    f->SetPLL22150Configuration(device, pll);
    f->PLL22150_Destruct(pll);
}

// ---- Deferred writes ----------------------------------------------------------------------

void okCUsbFrontPanelDebug::queue(int kind, int ep, int blockSize, long length, const unsigned char* data) {
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        // Only the last entry is extended, which keeps the order between different endpoints: two
        // 16-byte writes in a row to one pipe become a single 32-byte transfer. The entry keeps
        // the block size of its first write, so consecutive writes to one block pipe need the same
        // size.
        if (!deferred.empty() && deferred.back().kind == kind && deferred.back().epAddr == ep) {
            deferred.back().data.insert(deferred.back().data.end(), data, data + length);
        } else {
            // The bytes are copied, so the caller may reuse its buffer as soon as the call
            // returns.
            deferred.push_back(DeferredTransfer{kind, ep, blockSize, std::vector<unsigned char>(data, data + length)});
        }
    }
    // The worker and threads in waitForDeferredTransfers sleep on the same condition, so waking
    // just one could miss the worker.
    queueCondition.notify_all();
}

// Body of the worker thread: sleep until there is work, let a burst of writes settle, send the
// batch, repeat. A stop request ends the settling at once.
void okCUsbFrontPanelDebug::operator()() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(queueMutex);
            queueCondition.wait(lock, [this] { return !deferred.empty() || stopWorker; });
            // Quiet period: the batch goes once 1 ms passed without a new write.
            while (!stopWorker &&
                   queueCondition.wait_for(lock, std::chrono::milliseconds(1)) == std::cv_status::no_timeout) {
            }
        }
        try {
            // Called with queueMutex released, because it takes deviceMutex first and then
            // queueMutex itself.
            performDeferredTransfers();
        } catch (...) {
            // The batch in hand is lost; the worker goes on, so that no
            // synchronous operation waits for it in vain.
            qdu::write_throw_site("src/hardware_opal_kelly/ok_frontpanel_debug", __LINE__, "operator()");
        }
        std::lock_guard<std::mutex> lock(queueMutex);
        // Ends only when the queue is empty as well, so writes queued before the stop request
        // still go out in another round.
        if (stopWorker && deferred.empty()) return;
    }
}

void okCUsbFrontPanelDebug::performDeferredTransfers() {
    // Held for the whole batch, so no direct device call can slip in between two of its transfers.
    std::lock_guard<std::mutex> device_lock(deviceMutex);
    std::deque<DeferredTransfer> batch;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        // Taking the whole queue in one swap lets callers go on queueing while the slow transfers
        // run.
        batch.swap(deferred);
        // Set in the same locked section as the swap. Otherwise a waiter could see an empty queue
        // and carry on before the batch was sent.
        performing = !batch.empty();
    }
    for (DeferredTransfer& t : batch) {
        const long length = long(t.data.size());
        if (logging) {
            std::lock_guard<std::mutex> lock(logMutex);
            writeTimestamp();
            if (t.kind == 0)
                log << "WriteToPipeIn epAddr=" << t.epAddr << ", length=" << length << ", data=";
            else
                log << "WriteToBlockPipeIn epAddr=" << t.epAddr << ", blockSize=" << t.blockSize
                    << ", length=" << length << ", data=";
            log << writeDump(t.data.data(), length) << "\n" << std::flush;
        }
        // Without a device the transfer is still logged, then dropped.
        if (!device) continue;
        if (t.kind == 0)
            api()->WriteToPipeIn(device, t.epAddr, length, t.data.data());
        else
            api()->WriteToBlockPipeIn(device, t.epAddr, t.blockSize, length, t.data.data());
    }
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        performing = false;
    }
    // Wakes the threads in waitForDeferredTransfers now that performing is clear.
    queueCondition.notify_all();
}

// Blocks until the queue is empty and no batch is in progress; a stop request also lets waiters
// go. Never call it with deviceMutex held, since the worker needs that lock to finish.
void okCUsbFrontPanelDebug::waitForDeferredTransfers() {
    std::unique_lock<std::mutex> lock(queueMutex);
    queueCondition.wait(lock, [this] { return (deferred.empty() && !performing) || stopWorker; });
}

int okCUsbFrontPanelDebug::WriteToBlockPipeIn(int ep, int blockSize, long length, const unsigned char* data,
                                              bool deferredWrite) {
    // Nothing to send: the length comes back unchanged, even when only the data pointer is null.
    if (length <= 0 || !data) return int(length);
    // A deferred write returns before anything is sent, so the returned length means bytes
    // accepted, not bytes transferred.
    if (deferredWrite) {
        queue(1, ep, blockSize, length, data);
        return int(length);
    }
    waitForDeferredTransfers();
    if (logging) {
        std::lock_guard<std::mutex> lock(logMutex);
        writeTimestamp();
        log << "WriteToBlockPipeIn epAddr=" << ep << ", blockSize=" << blockSize << ", length=" << length
            << ", data=" << writeDump(data, length) << "\n" << std::flush;
    }
    std::lock_guard<std::mutex> lock(deviceMutex);
    if (device) api()->WriteToBlockPipeIn(device, ep, blockSize, length, const_cast<unsigned char*>(data));
    return int(length);
}

int okCUsbFrontPanelDebug::WriteToPipeIn(int ep, long length, const unsigned char* data, bool deferredWrite) {
    if (length <= 0 || !data) return int(length);
    if (deferredWrite) {
        // Kind 0 marks a plain pipe write, for which the block size of 0 is never used.
        queue(0, ep, 0, length, data);
        return int(length);
    }
    waitForDeferredTransfers();
    if (logging) {
        std::lock_guard<std::mutex> lock(logMutex);
        writeTimestamp();
        log << "WriteToPipeIn epAddr=" << ep << ", length=" << length << ", data=" << writeDump(data, length)
            << "\n" << std::flush;
    }
    std::lock_guard<std::mutex> lock(deviceMutex);
    if (device) api()->WriteToPipeIn(device, ep, length, const_cast<unsigned char*>(data));
    return int(length);
}

// ---- Synchronous operations -------------------------------------------------------------

long okCUsbFrontPanelDebug::ReadFromBlockPipeOut(int ep, int blockSize, long length, unsigned char* data) {
    waitForDeferredTransfers();
    if (logging) {
        std::lock_guard<std::mutex> lock(logMutex);
        writeTimestamp();
        // Written and flushed before the read, so a read that does not come back still leaves its
        // entry in the log.
        log << "ReadFromBlockPipeOut epAddr=" << ep << ", blockSize=" << blockSize << ", length=" << length
            << ", data=\n" << std::flush;
    }
    long result = -1;
    {
        std::lock_guard<std::mutex> lock(deviceMutex);
        if (device) result = api()->ReadFromBlockPipeOut(device, ep, blockSize, length, data);
    }
    if (logging) {
        // A failed read returns a negative number, which must not be used as a dump length.
        const long shown = result > 0 ? result : 0;
        std::lock_guard<std::mutex> lock(logMutex);
        writeTimestamp();
        // The actual length is printed in hexadecimal too, so a result of -1 shows up as a row of
        // f digits.
        log << readDump(data, shown) << "\n\t actual_length=" << result << "\n" << std::flush;
        // Data from this one endpoint also goes to the second log, as a bare list of 16-bit
        // values.
        if (ep == 0xA0) blockPipeOutLog << sampleDump(data, shown) << std::flush;
    }
    return result;
}

long okCUsbFrontPanelDebug::ReadFromPipeOut(int ep, long length, unsigned char* data) {
    waitForDeferredTransfers();
    if (logging) {
        std::lock_guard<std::mutex> lock(logMutex);
        writeTimestamp();
        log << "ReadFromPipeOut epAddr=" << ep << ", length=" << length << ", data=\n" << std::flush;
    }
    long result = -1;
    {
        std::lock_guard<std::mutex> lock(deviceMutex);
        if (device) result = api()->ReadFromPipeOut(device, ep, length, data);
    }
    if (logging) {
        std::lock_guard<std::mutex> lock(logMutex);
        writeTimestamp();
        log << readDump(data, result > 0 ? result : 0) << "\n\t actual_length=" << result << "\n" << std::flush;
    }
    return result;
}

int okCUsbFrontPanelDebug::ActivateTriggerIn(int ep, int bit) {
    waitForDeferredTransfers();
    if (logging) {
        std::lock_guard<std::mutex> lock(logMutex);
        writeTimestamp();
        log << "ActivateTriggerIn epAddr=" << ep << ", bit=" << bit << "\n" << std::flush;
    }
    std::lock_guard<std::mutex> lock(deviceMutex);
    return device ? api()->ActivateTriggerIn(device, ep, bit) : -1;
}

unsigned okCUsbFrontPanelDebug::GetWireOutValue(int ep) {
    waitForDeferredTransfers();
    unsigned value = 0;
    {
        std::lock_guard<std::mutex> lock(deviceMutex);
        // Gives the value fetched by the latest UpdateWireOuts, so callers have to run that first
        // to see fresh data.
        if (device) value = api()->GetWireOutValue(device, ep);
    }
    // Logged after the read: the worker takes the log lock under the device
    // lock, so holding the log lock while waiting for the device could deadlock.
    if (logging) {
        std::lock_guard<std::mutex> lock(logMutex);
        writeTimestamp();
        log << "GetWireOutValue epAddr=" << ep << ", val=" << value << "\n" << std::flush;
    }
    return value;
}

void okCUsbFrontPanelDebug::UpdateWireOuts() {
    waitForDeferredTransfers();
    if (logging) {
        std::lock_guard<std::mutex> lock(logMutex);
        writeTimestamp();
        log << "UpdateWireOuts\n" << std::flush;
    }
    std::lock_guard<std::mutex> lock(deviceMutex);
    if (device) api()->UpdateWireOuts(device);
}

int okCUsbFrontPanelDebug::SetWireInValue(int ep, unsigned value, unsigned mask) {
    waitForDeferredTransfers();
    if (logging) {
        std::lock_guard<std::mutex> lock(logMutex);
        writeTimestamp();
        log << "SetWireInValue ep=" << ep << ", val=" << value << ", mask=" << mask << "\n" << std::flush;
    }
    std::lock_guard<std::mutex> lock(deviceMutex);
    // Only stages the bits chosen by mask; nothing reaches the device until UpdateWireIns.
    return device ? api()->SetWireInValue(device, ep, value, mask) : -1;
}

void okCUsbFrontPanelDebug::UpdateWireIns() {
    waitForDeferredTransfers();
    if (logging) {
        std::lock_guard<std::mutex> lock(logMutex);
        writeTimestamp();
        log << "UpdatingWireIns\n" << std::flush;
    }
    std::lock_guard<std::mutex> lock(deviceMutex);
    if (device) api()->UpdateWireIns(device);
}

void okCUsbFrontPanelDebug::UpdateTriggerOuts() {
    waitForDeferredTransfers();
    if (logging) {
        std::lock_guard<std::mutex> lock(logMutex);
        writeTimestamp();
        log << "UpdateTriggerOuts\n" << std::flush;
    }
    std::lock_guard<std::mutex> lock(deviceMutex);
    if (device) api()->UpdateTriggerOuts(device);
}

// ---- Logs ---------------------------------------------------------------------------------

void okCUsbFrontPanelDebug::logText(const std::string& text) {
    if (!logging) return;
    std::lock_guard<std::mutex> lock(logMutex);
    log << text << std::flush;
    blockPipeOutLog << text << std::flush;
}

// The caller must hold logMutex. The time counts from construction and is formatted in a separate
// stream, so it does not depend on the settings of the log stream.
void okCUsbFrontPanelDebug::writeTimestamp() {
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - startClock).count();
    std::ostringstream stamp;
    stamp << std::string(50, '#') << " timestamp = " << ms << "ms\n";
    log << stamp.str();
}

std::string okCUsbFrontPanelDebug::writeDump(const unsigned char* data, long length) {
    std::string out;
    // Rounds up to whole groups of four, so 5 bytes take 8 positions and the last group reads
    // "...._..05" when the fifth byte is 05.
    const long groups = (length + 3) / 4 * 4;
    for (long i = 0; i < groups; ++i) {
        if (i % 32 == 0) out += "\n\t";
        else if (i % 4 == 0) out += ' ';
        else if (i % 2 == 0) out += '_';
        // Each group appears as a 32-bit value stored low byte first: bytes 01 02 03 04 print as
        // 0403_0201.
        dumpByte(out, data, length, i, 3);
    }
    return out;
}

std::string okCUsbFrontPanelDebug::readDump(const unsigned char* data, long length) {
    std::string out;
    const long groups = (length + 3) / 4 * 4;
    for (long i = 0; i < groups; ++i) {
        if (i % 32 == 0) {
            // Counts rows of 32 bytes, not bytes: the data from offset 64 on is labelled 2.
            std::string number = hexText(static_cast<unsigned long>(i / 32));
            // Pads the number with trailing spaces to 8 characters so the columns line up; a
            // longer number is kept whole, not cut.
            number.resize(std::max<size_t>(number.size(), 8), ' ');
            out += "\n" + number;
        } else if (i % 4 == 0) {
            out += ' ';
        } else if (i % 2 == 0) {
            out += '_';
        }
        dumpByte(out, data, length, i, 3);
    }
    return out;
}

std::string okCUsbFrontPanelDebug::sampleDump(const unsigned char* data, long length) {
    std::string out;
    // Rounds up to whole pairs, each on its own line with the high byte first: bytes 34 12 print
    // as 1234, and a lone last byte 34 prints as ..34.
    const long pairs = (length + 1) / 2 * 2;
    for (long i = 0; i < pairs; ++i) {
        if (i % 2 == 0) out += '\n';
        dumpByte(out, data, length, i, 1);
    }
    return out;
}

}  // namespace DariduzUVO
