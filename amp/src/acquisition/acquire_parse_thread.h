// The parse thread of an FPGA or STM32 amplifier: it takes the bytes that the
// owner's acquisition or transfer thread commits to the raw ring, cuts them
// into frames (or, for the STM32 of variant 1, into the packets of its block
// stream), sorts each sample word to its channel through the channel
// decoupler and queues sample-count and stimulus-start notifications for the
// notification thread.
//
// Threads: the owner calls start (no parse thread running), runs operator()
// on a new thread and ends it with stop, then joins it. The producer commits
// to the ring without the raw-ring lock and wakes the raw-ring condition; the
// parse thread holds the raw-ring lock while it tests, waits and parses.
// Lock order: raw-ring lock, then the notification queue's lock or a channel
// lock, then the trace lock. The parser lock is taken alone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <vector>

#include "CircularBuffer.h"
#include "src/acquisition/acquire_notification_thread.h"
#include "src/acquisition/acquisition_parser_stm32.h"
#include "src/acquisition/channel_decoupler.h"

namespace DariduzUVO {

class Hardware;
class AcquisitionChannel;

class ParserInterface {
public:
    virtual bool isParsing() = 0;
    virtual std::mutex& mutex() = 0;
    virtual std::condition_variable& condition() = 0;
    virtual bool hwOverflowDetected() = 0;

protected:
    ~ParserInterface() = default;
};

class AcquireParseThread : public ParserInterface {
public:
    // processorCount: how many processors the decoupler's flush may use
    // (empty: the thread library's hardware concurrency).
    AcquireParseThread(Hardware& hardware, std::mutex& ringMutex, std::condition_variable& ringCondition,
                       CircularBuffer& ring, std::function<unsigned()> processorCount = {});
    AcquireParseThread(const AcquireParseThread&) = delete;
    AcquireParseThread& operator=(const AcquireParseThread&) = delete;

    // Arms the object for one acquisition (no parse thread may run). A frame
    // of no slots or no samples parses nothing; slots whose channel is not
    // below the channel count are dropped.
    void start(int slotsPerFrame, bool useFrameHeader, int headerBytes, unsigned samplesPerSlot,
               bool firstFrameStartsStimuli, bool skipFirstFrameBytes, uint16_t firstFrameMask = 0xFFFF);
    // Asks the thread to finish: immediate false parses what the ring holds
    // first, true drops it. takeLock false only from the parse thread itself.
    void stop(bool immediate, bool takeLock);
    // The thread body.
    void operator()();

    // Parses count bytes of the stream; returns the position after the bytes
    // used (partial words, headers and frames are kept in the object).
    const uint8_t* parse(const uint8_t* bytes, size_t count);
    const uint8_t* parse_interleaved(const uint8_t* bytes, size_t count);
    // The STM32 block stream: samples go to the channels as each block is
    // decoded, followed by a pass of sample notifications.
    const uint8_t* parse_stm32_v1(const uint8_t* bytes, size_t count);
    void flush_stm32_block();
    void push_sample_notifications(bool final);
    void pushStimulusNotifications(uint16_t mask, uint64_t sampleIndex);

    bool isParsing() override;
    std::mutex& mutex() override { return parserMutex; }
    std::condition_variable& condition() override { return parserCondition; }
    bool hwOverflowDetected() override { return hwOverflow.load(); }
    // The code of the failure that ended the last run early; 0 without one.
    int failureCode() const { return failure.load(); }

    // A start that a stream without frame headers does not mark, made by the
    // device at stream row `row`, which the parse has not passed: the channels
    // start the stimuli of `mask` (index bits) just before that row, and the
    // start is reported there (at once when the parse has passed it). Any
    // thread; kept across start() until dropRowStarts.
    void startStimuliAtRow(uint16_t mask, uint64_t row);
    // Drops the row starts of `mask` at `row` or later: a stop sent after them
    // reached the device at that row. mask 0xFFFF, row 0: every one (a new
    // stream). Any thread.
    void dropRowStarts(uint16_t mask, uint64_t row);

    uint64_t currentSampleIndex() const { return sampleIndex; }
    ChannelDecoupler& channelDecoupler() { return decoupler; }
    Stm32StreamDecoder& stm32Stream() { return stm32; }

private:
    void finish();
    // Starts the row starts due at the parse position (a row's first word);
    // returns the words up to the next one.
    size_t takeRowStarts();
    // Sorts `words` sample words at p, from slot `slot` on, into the
    // decoupler's lists; returns the position after them.
    const uint8_t* sortWords(const uint8_t* p, size_t words);
    bool ringHasData() const { return ring.full() || ring.read_ptr() != ring.write_ptr(); }

    Hardware& hardware;
    std::mutex& ringMutex;
    std::condition_variable& ringCondition;
    CircularBuffer& ring;
    std::mutex parserMutex;
    std::condition_variable parserCondition;
    bool parsing = false;  // parserMutex
    bool frameSizesMarker = false;
    std::ofstream frameSizesLog;
    uint64_t sampleIndex = 0;
    bool firstFrame = true;
    bool firstFrameStartsStimuli = false;
    uint16_t firstFrameMask = 0xFFFF;  // the stimuli the first frame starts, without frame headers
    bool skipFirstFrameBytes = false;
    int slotsPerFrame = 0;
    bool useFrameHeader = false;
    int headerBytes = 0;
    int headerBytesLeft = 0;
    uint32_t wordsLeft = 0;
    uint32_t samplesPerSlot = 0;
    uint32_t wordsPerFrame = 0;
    Stm32StreamDecoder stm32;
    int slot = 0;
    // Per acquisition: the channel of each slot (-1: dropped), the model, the
    // bytes of the first frame still to drop, a byte left over from an odd run.
    std::vector<int> slotChannel;
    bool slotsDistinct = true;  // no channel has two slots
    int model = 0;
    int variant = 0;
    int skipLeft = 0;
    bool carryValid = false;
    uint8_t carry = 0;
    AcquireNotificationThread notifier;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> stopImmediately{false};
    std::atomic<bool> hwOverflow{false};
    std::atomic<int> failure{0};
    ChannelDecoupler decoupler;
    struct RowStart {
        uint64_t row;
        uint16_t mask;
    };
    std::mutex rowStartsMutex;
    std::vector<RowStart> rowStarts;               // rowStartsMutex, in the order sent
    std::atomic<bool> rowStartsQueued{false};      // rowStarts is not empty
};

}  // namespace DariduzUVO
