// The acquisition thread of an FPGA amplifier: it claims the board, programs
// the acquisition, streams pipe 0xA0 into the raw ring for the parse thread,
// watches the overflow indicators and stops the board at the end.
#include "src/hardware_opal_kelly/hardware_opal_kelly_acquire_thread.h"

#include <algorithm>
#include <thread>

#include "qdu_util.h"
#include "registers.h"
#include "src/acquisition/acquisition_channel.h"
#include "src/hardware_opal_kelly/hardware_opal_kelly.h"

namespace DariduzUVO {

namespace {

// Looked up once, when the program's statics are initialised, so creating or deleting the file
// later changes nothing. When set, each pass of the read loop sleeps one second, so the board's
// data backs up.
const bool forceOverflow = file_exists("debugPelmoraForceOverflow");

// Combined with user configuration 1, this selects frames of 3072 rows instead of 128 and sets bit
// 0x0400 of wire-in 0x05. The two must agree, or the parser would look for headers in the wrong
// places.
bool zukTurboCapable(const Hardware& hw) {
    return hw.model == PELMORA_HW_MODEL_ZUK && (hw.variant_flags == 3 || hw.variant_flags == 130);
}

#define OK_TRACE(...)                                                                              \
    ::qdu::trace_message("src/hardware_opal_kelly/hardware_opal_kelly_acquire_thread", __LINE__, "operator()" \
                         __VA_OPT__(, ) __VA_ARGS__)

// The same header counted in 16-bit words for the stream arithmetic and in bytes for the parser:
// change both together.
constexpr uint64_t HEADER_WORDS = 3;
constexpr int HEADER_BYTES = 6;
constexpr uint64_t MAX_WORD_COUNT = 0x7FFFFFFF;  // the two count wire-ins hold 31 bits

}  // namespace

// The parser shares this object's mutex, condition and ring, so those members must stay declared
// before it. The ring's size of 1 is a placeholder until run() sizes it for the transfer.
AcquireThread_OpalKelly::AcquireThread_OpalKelly(HardwareOpalKelly& hw)
    : hardware(hw), rawRing(1), parser(hw, mutex, condition, rawRing) {}

void AcquireThread_OpalKelly::operator()() {
    // Nothing may leave the thread: a failure ends the acquisition and is
    // reported as its error.
    try {
        run();
    } catch (...) {
        fail(qdu::current_exception_code());
    }
}

// Called from a catch handler on the thread itself, so it must not throw: an exception leaving the
// thread would terminate the program, hence the guard around the channel calls.
void AcquireThread_OpalKelly::fail(int code) {
    failure = code;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Before the stream has started, a caller still waits in startAcquire and takes the code
        // from `error`. Afterwards nobody waits there, and the code is reported through
        // failureCode() instead.
        if (!started) error = code;
        acquiring = false;
        internal = false;
    }
    condition.notify_all();
    try {
        for (AcquisitionChannel& channel : hardware.channels) channel.setRunning(false);
    } catch (...) {
    }
}

void AcquireThread_OpalKelly::run() {
    HardwareOpalKelly& hw = hardware;
    okCUsbFrontPanelDebug& dev = *hw.device;
    OK_TRACE();
    OK_TRACE("ats");
    hwOverflow = false;
    swOverflow = false;
    readError = false;
    failure = 0;

    // Ends a start that never reached its stream. `started` stays false, so startAcquire wakes on
    // the nonzero error, joins the thread and undoes its stimulus starts.
    auto refuse = [&](int code) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            error = code;
            internal = false;
        }
        condition.notify_all();
    };

    // Held until run() returns. With try_to_lock, a board claimed elsewhere refuses the start at
    // once instead of leaving the caller waiting.
    std::unique_lock<std::mutex> acquisitionLock(dev.acquisitionMutex(), std::try_to_lock);
    if (!acquisitionLock.owns_lock()) return refuse(PELMORA_ERR_DEVICE_CONTENTION);

    const int model = hw.model;
    const bool header = hw.frameHeaders;
    const uint64_t c = static_cast<uint64_t>(std::max(0, hw.getChannelCount()));
    if (c == 0) return refuse(PELMORA_ERR_INVALID_CHANNEL);
    // In bytes: 1024 rows of one 16-bit word per channel, or a fixed 8192 on the Obrivan. Both are
    // multiples of 1024, which the block reads below rely on.
    const uint64_t transferSize = model == PELMORA_HW_MODEL_OBRIVAN ? 8192 : c * 2048;
    const uint64_t s = hw.getMaxStimulusSampleCount(samplePeriod);
    const uint64_t k = zukTurboCapable(hw) && hw.user_config == 1 ? 3072 : 128;
    uint64_t remaining = s * c;
    // Three header words for each frame begun, rounded up. With 300 rows, 2 channels and 128 rows
    // per frame, 600 data words span 3 frames, so 609 words are read.
    if (header) remaining += (s * c + c * k - 1) / (c * k) * HEADER_WORDS;
    const bool plainCount = !header;  // the models that receive the word count
    if (!continuous && plainCount && remaining > MAX_WORD_COUNT) return refuse(PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    // The ring holds 256 full transfers; with 16 channels that is 256 times 32768 bytes, or 8 MiB.
    if (256 * transferSize > CircularBuffer::maxCapacity) return refuse(PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);

    // The ring keeps its storage between acquisitions: only its positions reset.
    try {
        rawRing.reset(256 * transferSize);
    } catch (...) {
        return refuse(PELMORA_ERR_INTERNAL);
    }
    hwOverflow = false;

    // However the thread ends, a start is no longer one inside its stream.
    struct StreamEnd {
        // Declared after acquisitionLock and so destroyed before it: streamBegun is false again
        // before another holder can claim the board, also when an exception ends run().
        AcquireThread_OpalKelly& thread;
        ~StreamEnd() {
            std::lock_guard<std::mutex> lock(thread.inStreamMutex);
            thread.streamBegun = false;
        }
    } streamEnd{*this};
    {
        // Kept through the start command and the trigger wait, so any other sequence that takes
        // this mutex waits until the trigger or a stop request.
        std::lock_guard<std::mutex> transfer(dev.transferMutex());
        OK_TRACE();
        dev.ActivateTriggerIn(0x42, 15);
        dev.SetWireInValue(0x01, startOnTrigger ? 0x0002 : 0, 0x0002);
        // The count is split over two wires: 100000 words (0x186A0) give 0x86A0 low and 1 high.
        const unsigned wLow = static_cast<unsigned>(remaining & 0xFFFF);
        const unsigned wHigh = static_cast<unsigned>((remaining >> 16) & 0x7FFF);
        if (header) {
            dev.SetWireInValue(0x1D, 0, 0xFFFF);
            dev.SetWireInValue(0x05, 0, 0xF3FF);
            dev.SetWireInValue(0x0C, 0x200, 0xFFFF);
            dev.SetWireInValue(0x13, 2, 0xFFFF);
            dev.UpdateWireIns();
            if (model == PELMORA_HW_MODEL_OBRIVAN) {
                // The transfer mutex is already held here, so the locked variant is needed; it is
                // not recursive.
                hw.sendRegLocked(0, 4, 0x22);
                hw.sendRegLocked(0, 5, 0x81);
            }
            // The mask 0xF3FF above leaves bit 0x0400 alone, so it is written both ways here to
            // clear what an earlier configuration set. The UpdateWireIns below sends it.
            if (zukTurboCapable(hw)) dev.SetWireInValue(0x05, hw.user_config == 1 ? 0x0400 : 0, 0x0400);
        } else if (model == PELMORA_HW_MODEL_SALVINE) {
            dev.SetWireInValue(0x05, 0, 0xFFFF);
            dev.SetWireInValue(0x10, 3, 0xFFFF);
            dev.SetWireInValue(0x11, 0, 0xFFFF);
            dev.SetWireInValue(0x0C, 0x200, 0xFFFF);
            dev.SetWireInValue(0x13, 1, 0xFFFF);
            dev.SetWireInValue(0x1D, 1, 0xFFFF);
            dev.SetWireInValue(0x08, wLow, 0xFFFF);
            dev.SetWireInValue(0x09, wHigh, 0xFFFF);
        } else {
            // A finite acquisition adds 0x4000 and one without stimuli adds 0x2000: continuous
            // with stimuli gives 0x8000, finite without them 0xE000.
            unsigned mode = 0x8000;
            if (!continuous) mode |= 0x4000;
            if (!stimuliStarted) mode |= 0x2000;
            dev.SetWireInValue(0x05, mode, 0xFFFF);
            dev.SetWireInValue(0x07, (static_cast<unsigned>(samplePeriod * 1000000) & 0x7FFF) | 0x8000, 0xFFFF);
            dev.SetWireInValue(0x08, wLow, 0xFFFF);
            dev.SetWireInValue(0x09, wHigh, 0xFFFF);
            dev.SetWireInValue(0x0C, 0x200, 0xFFFF);
        }
        if (model == PELMORA_HW_MODEL_KORVAL) {
            dev.SetWireInValue(0x0A, 0, 0xFFFF);
            dev.SetWireInValue(0x0D, 0, 0xFFFF);
            dev.SetWireInValue(0x0E, static_cast<unsigned>(c), 0xFFFF);
            dev.SetWireInValue(0x0F, 0, 0xFFFF);
        } else if (model == PELMORA_HW_MODEL_KORVAL_PLUS) {
            dev.SetWireInValue(0x0E, static_cast<unsigned>(c), 0xFFFF);
        }
        dev.UpdateWireIns();

        for (uint64_t ch = 0; ch < c; ++ch) hw.getQueue(static_cast<int>(ch)).reset();

        // From here on a start is one inside the stream.
        {
            // Set together and before the start command goes out, so a concurrent startStimulus
            // sees either no stream or a fresh one at row 0, never a row count left from the
            // previous stream.
            std::lock_guard<std::mutex> lock(inStreamMutex);
            streamBegun = true;
            rowsRead = 0;
            reading = false;
            hw.sentStarts = 0;
            parser.dropRowStarts(0xFFFF, 0);
        }
        if (header) {
            const unsigned char word[4] = {0x00, 0x00, 0x02, hw.stimulusWordTag()};
            dev.WriteToBlockPipeIn(0x90, 2, 4, word, true);
        } else {
            dev.ActivateTriggerIn(0x42, 1);
        }
        // The trigger wait ends with the trigger or with a stop request.
        while (startOnTrigger) {
            dev.UpdateWireOuts();
            if (dev.GetWireOutValue(0x21) & 0x7FFF) break;
            if (stopRequested) break;
            sleep_ms(10);
        }
    }

    if (testHook) testHook(Step::StreamStarted);

    // Without a frame header, the first frame marks the stimuli the device
    // plays from the stream's start: those its mode word lets start with it,
    // or, on a model that starts them by command word, those so started.
    bool firstStarts = stimuliStarted;
    uint16_t firstMask = 0xFFFF;
    if (model == PELMORA_HW_MODEL_SALVINE) {
        // The exchange consumes the recorded starts so that they cannot replay in the next stream.
        // A mask of 5 marks stimuli 0 and 2.
        firstMask = static_cast<uint16_t>(unmarkedStarts.exchange(0));
        firstStarts = firstMask != 0;
    }
    parser.start(static_cast<int>(c), header, header ? HEADER_BYTES : 2, static_cast<unsigned>(k), firstStarts,
                 continuous, firstMask);
    uint64_t wordsRead = 0;
    // The rows that the first `words` words of the stream hold or begin.
    const uint64_t frameWords = c * k + (header ? HEADER_WORDS : 0);
    // A row partly read counts whole and a partial header adds nothing. With headers, 2 channels
    // and 128 rows, a frame is 259 words: 265 words are one frame plus 6, of which 3 are header,
    // giving 128 + 2 = 130 rows.
    auto rowsThrough = [&](uint64_t words) {
        const uint64_t h = header ? HEADER_WORDS : 0, rest = words % frameWords;
        return words / frameWords * k + (rest > h ? (rest - h + c - 1) / c : 0);
    };
    {
        // `started` stays true after the stream ends, so a very short acquisition is still seen as
        // started by a caller that wakes after `acquiring` has fallen again.
        std::lock_guard<std::mutex> lock(mutex);
        acquiring = true;
        started = true;
        for (uint64_t ch = 0; ch < c; ++ch) hw.getQueue(static_cast<int>(ch)).setRunning(true);
    }
    condition.notify_all();
    std::thread parseThread([this] { parser(); });
    // However the loop ends, the parse thread ends and is joined.
    struct ParseJoin {
        // Destroying a joinable std::thread terminates the program, so an exception in the loop
        // must pass through here. On the normal path the thread is already joined and this does
        // nothing.
        AcquireParseThread& parser;
        std::thread& thread;
        ~ParseJoin() {
            if (!thread.joinable()) return;
            parser.stop(true, true);
            thread.join();
        }
    } parseJoin{parser, parseThread};

    bool tail = false;
    if (testHook) testHook(Step::FirstRead);
    for (;;) {
        if (stopRequested) break;
        if ((!continuous && remaining == 0) || hwOverflow || parser.hwOverflowDetected() || swOverflow || readError)
            break;
        uint64_t n = transferSize;
        int blockSize = 1024;
        if (!continuous) {
            // `remaining` counts words and the read takes whole 1024-byte blocks. From 1300 words
            // it reads at most 2048 bytes; the 276 words left then go as a tail of 552 bytes.
            if (remaining > 512) {
                n = std::min<uint64_t>(transferSize, remaining / 512 * 1024);
            } else {
                if (!tail) {
                    // Wire 0x0C follows the block size in words: 0x200 for 1024 bytes, 1 for 2
                    // bytes. It is switched once, though a short read can bring the loop back
                    // here.
                    dev.SetWireInValue(0x0C, 1, 0xFFFF);
                    dev.UpdateWireIns();
                    tail = true;
                }
                n = remaining * 2;
                blockSize = 2;
            }
        }
        // Null means the ring has no room for the transfer. The loop does not wait for the parser;
        // it ends as a software overflow on the next test.
        uint8_t* span = rawRing.reserve(n);
        if (!span) {
            swOverflow = true;
        } else {
            {
                // The mutex guards only the flag, not the read, so a stop asked meanwhile queues
                // its word and returns instead of blocking for the transfer.
                std::lock_guard<std::mutex> stops(inStreamMutex);
                reading = true;
            }
            const long got = dev.ReadFromBlockPipeOut(0xA0, blockSize, static_cast<long>(n), span);
            {
                std::lock_guard<std::mutex> stops(inStreamMutex);
                reading = false;
                if (got >= 0) rowsRead = rowsThrough(wordsRead + std::min<uint64_t>(static_cast<uint64_t>(got), n) / 2);
                // Runs after a failed read too, with the row count unchanged, so no held word is
                // lost. It comes before the commit, so the channels know the stop row before the
                // parser gets these bytes.
                hw.sendHeldStimulusWords(rowsRead);
            }
            if (got < 0) {
                readError = true;
            } else {
                // Only the bytes the board delivered enter the ring.
                const uint64_t bytes = std::min<uint64_t>(static_cast<uint64_t>(got), n);
                if (bytes > 0) rawRing.commit(span + bytes);
                // The subtraction is clamped because the count is unsigned: wrapping below zero
                // would keep a finite acquisition reading.
                if (!continuous) remaining -= std::min<uint64_t>(remaining, bytes / 2);
                wordsRead += bytes / 2;
            }
        }
        // On the two models left out, an overflow can end the loop only through the parser's own
        // detection.
        if (model != PELMORA_HW_MODEL_KORVAL && model != PELMORA_HW_MODEL_OBRIVAN) {
            dev.UpdateWireOuts();
            bool seen = false;
            for (int ep : {0x3D, 0x3E, 0x3F})
                if (dev.GetWireOutValue(ep) > 0) seen = true;
            if (seen && !hwOverflow) {
                hwOverflow = true;
                std::lock_guard<std::recursive_mutex> lock(qdu::trace_mutex);
                if (std::ostream* ts = qdu::current_trace_stream()) *ts << "New HW_OVERFLOW Detected.\n" << std::flush;
            }
        }
        if (forceOverflow) sleep_ms(1000);
        condition.notify_all();
    }

    if (testHook) testHook(Step::ReadsEnded);
    // A stop ends the stream: the channels flush what their filters hold back.
    if (stopRequested)
        for (AcquisitionChannel& channel : hw.channels) channel.setFreeRunning(false);
    // The parser is asked to end here but joined only after the board has been stopped, so the
    // board does not stream on while the parser works through the ring.
    parser.stop(false, true);
    {
        std::lock_guard<std::mutex> transfer(dev.transferMutex());
        if (header) {
            const unsigned char word[4] = {0x00, 0x00, 0x03, hw.stimulusWordTag()};
            dev.WriteToBlockPipeIn(0x90, 2, 4, word, true);
        } else {
            dev.ActivateTriggerIn(0x42, 2);
            // The trigger that sendStimulusStop uses on models without stimulus words, so playing
            // stimuli end with the acquisition.
            dev.ActivateTriggerIn(0x40, 2);
        }
        if (model != PELMORA_HW_MODEL_KORVAL && model != PELMORA_HW_MODEL_KORVAL_PLUS) {
            dev.SetWireInValue(0x05, 0, 0xF3FF);
            dev.UpdateWireIns();
        }
        dev.ActivateTriggerIn(0x42, 15);
        dev.ActivateTriggerIn(0x5F, 15);
    }
    parseThread.join();
    {
        // Cleared only after the parse thread is joined: stopAcquireLocked waits on `acquiring`,
        // so by then all parsing is done.
        std::lock_guard<std::mutex> lock(mutex);
        acquiring = false;
        internal = false;
    }
    condition.notify_all();
    // The stream has ended: the stops finish the channels, and clear the
    // starts recorded for a first frame that was never parsed.
    {
        // With streamBegun false, the stops below finish the channels outright instead of placing
        // a stop at a row. The lock must be released first, because stopStimulus takes it again.
        std::lock_guard<std::mutex> lock(inStreamMutex);
        streamBegun = false;
    }
    for (int i = 0; i < hw.hw_props.nstimuli && static_cast<size_t>(i) < hw.vcmds.size(); ++i) {
        // Each stop has its own guard, so one failure does not keep the remaining stimuli from
        // being stopped and their ownership released.
        try {
            hw.stopStimulus(i, false);
        } catch (...) {
        }
    }
    for (uint64_t ch = 0; ch < c; ++ch) hw.getQueue(static_cast<int>(ch)).setRunning(false);
    OK_TRACE("ate");
}

}  // namespace DariduzUVO
