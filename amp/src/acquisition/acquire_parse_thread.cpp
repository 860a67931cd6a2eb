/*
 * Turns the raw byte ring into per-channel sample lists and queued notifications. The thread body
 * starts the notification thread, waits on the ring and hands each contiguous run to parse, which
 * keeps the frame position, header remainder and odd byte in members so that a frame may span
 * runs. At a frame boundary the earlier samples are flushed and their counts queued before the new
 * frame's stimulus starts, which keeps the records in stream order. start must reset this state
 * before each run, and stop only sets flags that the loop and the parser test. Row starts come
 * from other threads through a list with its own lock.
 */
#include "src/acquisition/acquire_parse_thread.h"

#include <algorithm>
#include <bit>
#include <thread>

#include "hardware.h"
#include "qdu_errors.h"
#include "qdu_trace.h"
#include "registers.h"
#include "src/acquisition/acquisition_channel.h"
#include "src/stimulus/stimulus.h"

namespace DariduzUVO {

namespace {

constexpr const char* SOURCE = "src/acquisition/acquisition_parser";

bool shiftedMask(int model) {
    return model == PELMORA_HW_MODEL_ZUK || model == PELMORA_HW_MODEL_MERIDO || model == PELMORA_HW_MODEL_BELNOR;
}

bool overflowWord(int model) { return model == PELMORA_HW_MODEL_ZUK || model == PELMORA_HW_MODEL_GORLANDE; }

// Little-endian words read in one load each; Word says whether the bytes
// are known to be aligned (a stream cut at an odd byte leaves them unaligned).
using AlignedWord [[gnu::may_alias]] = uint16_t;
using UnalignedWord [[gnu::may_alias, gnu::aligned(1)]] = uint16_t;
template <typename Word = UnalignedWord>
uint16_t word16(const uint8_t* p) {
    const uint16_t w = *reinterpret_cast<const Word*>(p);
    if constexpr (std::endian::native == std::endian::big) return static_cast<uint16_t>(w << 8 | w >> 8);
    return w;
}

// The words of one slot in `rows` rows, `stride` bytes apart.
template <typename Word>
void copySlot(const uint8_t* in, size_t stride, size_t rows, int16_t* out) {
    for (size_t r = 0; r < rows; ++r, in += stride) out[r] = static_cast<int16_t>(word16<Word>(in));
}

#define PARSE_TRACE(...) ::qdu::trace_message(SOURCE, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)

}  // namespace

AcquireParseThread::AcquireParseThread(Hardware& hw, std::mutex& mutex_, std::condition_variable& condition_,
                                       CircularBuffer& ring_, std::function<unsigned()> processorCount)
    : hardware(hw),
      ringMutex(mutex_),
      ringCondition(condition_),
      ring(ring_),
      stm32(hw),
      notifier(hw),
      decoupler(hw, std::move(processorCount)) {}

void AcquireParseThread::start(int slots, bool header, int bytes, unsigned samples, bool startsStimuli,
                               bool skipBytes, uint16_t startsMask) {
    std::lock_guard<std::mutex> lock(parserMutex);
    stopRequested = false;
    stopImmediately = false;
    parsing = true;
    hwOverflow = false;
    failure = 0;
    frameSizesMarker = file_exists("debugFrameSizes");
    if (frameSizesMarker && !frameSizesLog.is_open()) frameSizesLog.open("frame_sizes.txt", std::ios::trunc);
    slotsPerFrame = std::max(0, slots);
    useFrameHeader = header;
    // At least the mask word, and rounded down to whole words (7 becomes 6): the header is
    // consumed two bytes at a time, and an odd count would step past zero and never open the
    // frame.
    headerBytes = std::max(2, bytes) & ~1;
    samplesPerSlot = samples;
    firstFrameStartsStimuli = startsStimuli;
    firstFrameMask = startsMask;
    skipFirstFrameBytes = skipBytes;
    wordsPerFrame = static_cast<uint32_t>(slotsPerFrame) * samplesPerSlot;
    firstFrame = true;
    // Zero words and zero header bytes left mean a frame boundary, so the first bytes parsed open
    // a new frame.
    wordsLeft = 0;
    headerBytesLeft = 0;
    slot = 0;
    sampleIndex = 0;
    stm32.start();
    skipLeft = 0;
    carryValid = false;
    model = hardware.model;
    variant = hardware.variant_flags;
    decoupler.reset();
    const int limit = std::min<int>(hardware.hw_props.nchans, static_cast<int>(decoupler.pendingSamples.size()));
    slotChannel.assign(static_cast<size_t>(slotsPerFrame), -1);
    std::vector<bool> taken(static_cast<size_t>(std::max(0, limit)));
    slotsDistinct = true;
    for (int s = 0; s < slotsPerFrame; ++s) {
        const int channel = hardware.getStreamChannel(s);
        if (channel < 0 || channel >= limit) continue;
        slotChannel[static_cast<size_t>(s)] = channel;
        // Two slots on one channel rule out the slot-by-slot copy in sortWords, which would put
        // every row of the first slot before those of the second.
        if (taken[static_cast<size_t>(channel)]) slotsDistinct = false;
        taken[static_cast<size_t>(channel)] = true;
    }
}

void AcquireParseThread::stop(bool immediate, bool takeLock) {
    // The flags change under the raw-ring lock so that the wake cannot fall between the parse
    // thread's test and its wait. The parse thread already holds that lock while parsing and would
    // deadlock on taking it again, hence takeLock false.
    if (takeLock) {
        std::lock_guard<std::mutex> lock(ringMutex);
        stopRequested = true;
        stopImmediately = immediate;
    } else {
        stopRequested = true;
        stopImmediately = immediate;
    }
    ringCondition.notify_all();
}

bool AcquireParseThread::isParsing() {
    std::lock_guard<std::mutex> lock(parserMutex);
    return parsing;
}

void AcquireParseThread::operator()() {
    PARSE_TRACE();
    // Records left from an earlier run must go before the new consumer thread exists.
    notifier.clear();
    // Nothing may leave the thread: a failure ends the run as a stop would and
    // is kept as the acquisition's error.
    const auto fail = [this] {
        // Keeps the first failure; later ones, often its consequences, do not replace it.
        if (failure.load() == 0) failure = qdu::current_exception_code();
    };
    std::thread notification;
    try {
        notification = std::thread([this] { notifier(); });
    } catch (...) {
        fail();
    }
    PARSE_TRACE();
    // Without a notification thread nothing is parsed, but finish below is still called.
    if (notification.joinable()) try {
        for (;;) {
            PARSE_TRACE();
            std::unique_lock<std::mutex> lock(ringMutex);
            PARSE_TRACE();
            ringCondition.wait(lock, [this] { return ringHasData() || stopRequested; });
            PARSE_TRACE();
            // A stop seen here still drains what was committed before it.
            const bool stopping = stopRequested;
            // Tested between runs, so an overflow found inside parse ends the loop after the
            // current run.
            while (ringHasData() && !stopImmediately) {
                PARSE_TRACE();
                const CircularBuffer::Run run = ring.readable();
                if (run.size() == 0) {
                    // The reader waits at back_ptr while the bytes lie at the
                    // bottom: consuming the empty run takes it there.
                    const uint8_t* const at = ring.read_ptr();
                    ring.consume(run.end);
                    // If consuming the empty run did not move the reader, trying again would spin
                    // with the lock held.
                    if (ring.read_ptr() == at) break;
                    continue;
                }
                PARSE_TRACE();
                parse(run.begin, run.size());
                PARSE_TRACE();
                // Consumed only after parsing, because parse reads the bytes in place and the
                // producer may reuse the space once it is released.
                ring.consume(run.end);
                PARSE_TRACE();
                parserCondition.notify_all();
            }
            // Uses the value read before draining. A stop that arrives during the drain causes one
            // more pass, whose wait returns at once, so bytes committed just before that stop are
            // parsed too.
            if (stopping || stopImmediately) break;
        }
    } catch (...) {
        fail();
    }
    PARSE_TRACE();
    try {
        finish();
    } catch (...) {
        fail();
    }
    if (!notification.joinable()) return;
    try {
        // Queued after everything finish posted, so those records reach the callbacks before the
        // thread ends.
        notifier.post(AcquireNotificationThread::end());
    } catch (...) {
        fail();
        // Setting a flag needs no memory, so this still ends the thread when the end record could
        // not be queued; the join below would otherwise wait forever.
        notifier.stopNow();
    }
    notification.join();
    PARSE_TRACE();
}

// The order matters: pending samples reach the channels, each channel queue is finished, and only
// then are the last counts taken. parsing turns false before the notification thread is joined, so
// callbacks may still be running when isParsing returns false.
void AcquireParseThread::finish() {
    decoupler.flush();
    PARSE_TRACE();
    const int n = std::min<int>(hardware.getChannelCount(), static_cast<int>(hardware.channels.size()));
    for (int c = 0; c < n; ++c) hardware.getQueue(c).finish();
    PARSE_TRACE();
    push_sample_notifications(true);
    PARSE_TRACE();
    {
        std::lock_guard<std::mutex> lock(parserMutex);
        parsing = false;
    }
    parserCondition.notify_all();
    PARSE_TRACE();
}

const uint8_t* AcquireParseThread::parse(const uint8_t* bytes, size_t count) {
    // Tested before the frame size, since the block stream does not depend on wordsPerFrame.
    if (model == PELMORA_HW_MODEL_VESKA && variant == 1) return parse_stm32_v1(bytes, count);
    // Reports the bytes as used but drops them. With a frame of no words the loop in
    // parse_interleaved would never open a frame, and sortWords would divide by zero slots.
    if (model == PELMORA_HW_MODEL_AUTO_DETECT || wordsPerFrame == 0) return bytes + count;
    const uint8_t* end = bytes + count;
    // Sample words may straddle two runs: a byte left over waits for the next.
    if (carryValid && count > 0) {
        // With runs of 3 and 5 bytes, the first parses 2 and keeps 1; the second pairs that byte
        // with its first one and parses the other 4 as usual.
        const uint8_t pair[2] = {carry, bytes[0]};
        carryValid = false;
        parse_interleaved(pair, 2);
        ++bytes;
        --count;
        // The joined word may have been an overflow word, after which the rest of the run is
        // dropped.
        if (stopImmediately) return end;
    }
    if (count % 2) {
        carry = bytes[count - 1];
        carryValid = true;
        --count;
    }
    parse_interleaved(bytes, count);
    return end;
}

const uint8_t* AcquireParseThread::parse_interleaved(const uint8_t* bytes, size_t count) {
    const uint8_t* p = bytes;
    const uint8_t* const end = bytes + count;
    while (p < end) {
        uint16_t mask = 0;
        if (skipLeft > 0) {
            // The skip may be longer than this run; what is left of it carries over to the next.
            const size_t n = std::min<size_t>(static_cast<size_t>(skipLeft), static_cast<size_t>(end - p));
            p += n;
            skipLeft -= static_cast<int>(n);
            continue;
        }
        if (useFrameHeader) {
            PARSE_TRACE("usef");
            if (wordsLeft == 0) {
                PARSE_TRACE("stnf0");
                // A nonzero remainder means that the run ended inside a header: the mask word was
                // already handled, and only the other header words are still to be passed over.
                if (headerBytesLeft == 0) {
                    const uint16_t word = word16(p);
                    // On the shifted models a header word of 0x0180 gives mask 3, that is stimuli
                    // 0 and 1.
                    mask = shiftedMask(model) ? static_cast<uint16_t>(word >> 7) : word;
                    PARSE_TRACE("hbl0");
                    if (!firstFrame) {
                        PARSE_TRACE("nfr");
                        // Moves past the frame just completed, so sampleIndex is the index of the
                        // first sample of the frame now opening.
                        sampleIndex += samplesPerSlot;
                        decoupler.flush(mask);
                        // When a stimulus starts here the counts are taken as final, so the
                        // samples before it are queued ahead of its start record.
                        push_sample_notifications(mask != 0);
                    } else {
                        PARSE_TRACE("fr");
                        // The device may leave starts sent before the stream
                        // unmarked, and mark in its first header stimuli never
                        // started: the first frame starts those recorded before
                        // the stream, and those the header marks whose start
                        // was sent and not stopped.
                        if (hardware.useStimulusStartWorkaround()) {
                            PARSE_TRACE("ussw");
                            mask = static_cast<uint16_t>((mask & hardware.sentStimulusStarts()) |
                                                         hardware.startStimulusWorkaround());
                        }
                    }
                    p += 2;
                    headerBytesLeft = headerBytes - 2;
                }
                // In a 6-byte header this is the word right after the mask. If the run ends
                // between the two, headerBytesLeft is still 4 on the next run and the test is made
                // then.
                if (overflowWord(model) && p < end && headerBytesLeft == 4 && word16(p) != 0) {
                    PARSE_TRACE("Error: HW Overflow??");
                    hwOverflow = true;
                    // The raw-ring lock is already held by this thread, so stop must not take it.
                    stop(true, false);
                    return p;
                }
                while (headerBytesLeft > 0 && p < end) {
                    p += 2;
                    headerBytesLeft -= 2;
                }
                if (headerBytesLeft == 0) wordsLeft = wordsPerFrame;
                // Called even when the run cuts the header short: mask is 0 again on the resumed
                // pass, so the start is reported once, by the pass that read it.
                pushStimulusNotifications(mask, sampleIndex);
            }
        } else {
            if (firstFrame && wordsLeft == 0) {
                if (firstFrameStartsStimuli) {
                    // Cleared on use, so only the first frame takes its starts from
                    // firstFrameMask; later ones come through takeRowStarts.
                    firstFrameStartsStimuli = false;
                    mask = firstFrameMask;
                }
                if (skipFirstFrameBytes && (model == PELMORA_HW_MODEL_MERIDO || model == PELMORA_HW_MODEL_BELNOR ||
                                            model == PELMORA_HW_MODEL_OBRIVAN)) {
                    skipFirstFrameBytes = false;
                    skipLeft = 10;
                }
            }
            if (wordsLeft == 0) {
                if (!firstFrame) {
                    sampleIndex += samplesPerSlot;
                    decoupler.flush(mask);
                    push_sample_notifications(mask != 0);
                }
                wordsLeft = wordsPerFrame;
            }
            pushStimulusNotifications(mask, sampleIndex);
        }
        // The first frame has no earlier frame to flush, so its mask goes to the decoupler here,
        // before any of its sample words are sorted.
        if (firstFrame) {
            decoupler.flush(mask);
            firstFrame = false;
        }
        // The bytes to skip lie ahead of the first sample word. The frame is already open and
        // firstFrame cleared, so going round again repeats neither.
        if (skipLeft > 0) continue;
        PARSE_TRACE("vsm", static_cast<unsigned>(mask));

        // Sample words, up to the next row start.
        size_t words = std::min<size_t>(wordsLeft, static_cast<size_t>(end - p) / 2);
        // The atomic flag spares the lock when no start is waiting. Limiting words to the next
        // start makes the loop come back exactly at that row.
        if (rowStartsQueued.load(std::memory_order_acquire)) [[unlikely]]
            words = std::min(words, takeRowStarts());
        p = sortWords(p, words);
        wordsLeft -= static_cast<uint32_t>(words);
    }
    // Samples reach the channels at the end of each run, while their counts are queued only at a
    // frame boundary or in finish.
    decoupler.flush();
    return p;
}

// Splits the words into a lead up to the row boundary, whole rows and a tail. With 4 slots, slot 3
// and 10 words, the lead is 1 word, the rows are 2 (8 words) and the tail is 1, which leaves slot
// at 1.
const uint8_t* AcquireParseThread::sortWords(const uint8_t* p, size_t words) {
    const int* const map = slotChannel.data();
    auto& lists = decoupler.pendingSamples;
    // Word by word up to the next row boundary, and for a last partial row.
    auto oneByOne = [&](size_t count) {
        int s = slot;
        for (size_t i = 0; i < count; ++i, p += 2) {
            const int channel = map[s];
            // A dropped slot still advances p and the slot count, or the words after it would go
            // to the wrong channels.
            if (channel >= 0) lists[static_cast<size_t>(channel)].push_back(static_cast<int16_t>(word16(p)));
            if (++s == slotsPerFrame) s = 0;
        }
        slot = s;
    };
    const size_t slots = static_cast<size_t>(slotsPerFrame);
    const size_t lead = slot == 0 ? 0 : std::min(words, slots - static_cast<size_t>(slot));
    oneByOne(lead);
    words -= lead;
    // With a shared channel no rows are taken in bulk, and the last oneByOne call sorts all
    // remaining words in stream order.
    const size_t rows = slotsDistinct ? words / slots : 0;
    if (rows > 0) {
        // Whole rows, slot by slot: each channel's words of the rows go to
        // one stretch of its list (a channel has one slot at most).
        const size_t stride = 2 * slots;
        for (size_t s = 0; s < slots; ++s) {
            const int channel = map[s];
            if (channel < 0) continue;
            std::vector<int16_t>& list = lists[static_cast<size_t>(channel)];
            const size_t had = list.size();
            list.resize(had + rows);
            // The stride is even, so one test of p holds for every word of the copy.
            if (reinterpret_cast<uintptr_t>(p) % alignof(uint16_t) == 0)
                copySlot<AlignedWord>(p + 2 * s, stride, rows, list.data() + had);
            else
                copySlot<UnalignedWord>(p + 2 * s, stride, rows, list.data() + had);
        }
        p += rows * stride;
        words -= rows * slots;
    }
    oneByOne(words);
    return p;
}

const uint8_t* AcquireParseThread::parse_stm32_v1(const uint8_t* bytes, size_t count) {
    if (firstFrame) {
        // The stream has no frame header: the first-frame mark is the only
        // stimulus start it can announce, at sample 0.
        firstFrame = false;
        const uint16_t mask = firstFrameStartsStimuli ? 0xFFFF : 0;
        firstFrameStartsStimuli = false;
        if (mask != 0) {
            decoupler.flush(mask);
            pushStimulusNotifications(mask, sampleIndex);
        }
    }
    const uint64_t before = stm32.blocksDecoded;
    stm32.parse_stm32_v1(bytes, count);
    // Bytes that complete no block add no samples to report, so the pass over the channels is left
    // out.
    if (stm32.blocksDecoded != before) push_sample_notifications(false);
    return bytes + count;
}

void AcquireParseThread::flush_stm32_block() { stm32.flush_stm32_block(); }

void AcquireParseThread::push_sample_notifications(bool final) {
    const int n = std::min<int>(hardware.getChannelCount(), static_cast<int>(hardware.channels.size()));
    notifier.postWith([&](std::deque<AcquireNotification>& queue) {
        for (int c = 0; c < n; ++c) {
            AcquisitionChannel& channel = hardware.getQueue(c);
            // A channel may yield several counts; it is asked until it returns 0, and each count
            // becomes its own record.
            while (const unsigned count = channel.takeNewSampleCount(final)) {
                queue.push_back(AcquireNotificationThread::samples(c, count));
                PARSE_TRACE(c, count, final ? 1 : 0);
            }
        }
    });
}

void AcquireParseThread::startStimuliAtRow(uint16_t mask, uint64_t row) {
    if (mask == 0) return;
    std::lock_guard<std::mutex> lock(rowStartsMutex);
    rowStarts.push_back(RowStart{row, mask});
    // Set after the entry is added and while the lock is held, so a parser that sees the flag
    // finds the entry once it gets the lock.
    rowStartsQueued.store(true, std::memory_order_release);
}

void AcquireParseThread::dropRowStarts(uint16_t mask, uint64_t row) {
    if (!rowStartsQueued.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(rowStartsMutex);
    // Clears only the given bits. Dropping mask 2 from row 400 turns an entry of mask 6 at row 500
    // into mask 4, and leaves one at row 300 as it was.
    for (RowStart& s : rowStarts)
        if (s.row >= row) s.mask = static_cast<uint16_t>(s.mask & ~mask);
    rowStarts.erase(std::remove_if(rowStarts.begin(), rowStarts.end(), [](const RowStart& s) { return s.mask == 0; }),
                    rowStarts.end());
    rowStartsQueued.store(!rowStarts.empty(), std::memory_order_release);
}

size_t AcquireParseThread::takeRowStarts() {
    const uint64_t slots = static_cast<uint64_t>(slotsPerFrame);
    // With frame headers the header mask announces the starts, so the list sets no limit.
    if (slots == 0 || useFrameHeader) return SIZE_MAX;
    // Sample words of the stream parsed so far; a row begins at a multiple of slots.
    const uint64_t at = sampleIndex * slots + (wordsPerFrame - wordsLeft);
    // A product too large for 64 bits is held at the maximum; wrapped round, a distant row would
    // look already due.
    auto wordOf = [slots](const RowStart& s) { return s.row > UINT64_MAX / slots ? UINT64_MAX : s.row * slots; };
    uint16_t due = 0;
    uint64_t next = UINT64_MAX;
    {
        std::lock_guard<std::mutex> lock(rowStartsMutex);
        for (const RowStart& s : rowStarts) {
            // With 4 slots, 100 samples per slot, sampleIndex 200 and 390 words left, at is 800 +
            // 10 = 810. A start at row 202 (word 808) is due; one at row 203 (word 812) limits the
            // next sort to 2 words.
            if (wordOf(s) <= at) due = static_cast<uint16_t>(due | s.mask);
            else next = std::min(next, wordOf(s) - at);
        }
        if (due != 0) {
            rowStarts.erase(std::remove_if(rowStarts.begin(), rowStarts.end(),
                                           [&](const RowStart& s) { return wordOf(s) <= at; }),
                            rowStarts.end());
            rowStartsQueued.store(!rowStarts.empty(), std::memory_order_release);
        }
    }
    // Done after rowStartsMutex is released, so threads adding or dropping starts do not wait for
    // the flush.
    if (due != 0) {
        // The rows before go to the channels first.
        decoupler.flush(due);
        // Rounds up to the next whole row: at word 810 with 4 slots, a late start is reported at
        // row 203.
        pushStimulusNotifications(due, (at + slots - 1) / slots);
    }
    return next > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(next);
}

void AcquireParseThread::pushStimulusNotifications(uint16_t mask, uint64_t index) {
    if (mask == 0) return;
    // The mask has 16 bits, so higher stimuli cannot be marked.
    const int n = std::min<int>({hardware.hw_props.nstimuli, static_cast<int>(hardware.vcmds.size()), 16});
    notifier.postWith([&](std::deque<AcquireNotification>& queue) {
        for (int i = 0; i < n; ++i) {
            // A continuous stimulus gets no start record, even when its bit is set.
            if (hardware.vcmds[static_cast<size_t>(i)].isContinuous()) continue;
            if (mask & (1u << i)) queue.push_back(AcquireNotificationThread::stimulusStart(i, index));
        }
    });
}

}  // namespace DariduzUVO
