// Per-channel acquisition buffer: conversion, stimulus timeline, software
// filter with decimation, and the reading side with time-stamp records.
//
// Threads: the producing thread (parse thread, decoupling worker or USB packet
// parser) calls pushSample and stimulusStarted with `mutex` held, releases it
// after a batch and then notifies `dataReady`. Readers call read_* on the
// caller's threads. The configuration setters run on the caller's thread
// while acquisition may run; the scalars they share with the producer are
// atomics, the pending filter kernel is guarded by `filterMutex`, the artifact
// template and the stimulus selection by `mutex`.
// Lock order: `mutex`, then `filterMutex`, then the trace lock. The amplifier's
// updateChannelOffsets, getStimulusHold, getStimulus and getAcquireError are
// called with `mutex` held (from the producing thread too) and must not take it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace DariduzUVO {

class Hardware;
class Vcmd;

// FIFO of samples in one contiguous block: appends at the back, removes runs
// from the front. Cheaper per sample than a deque (size and append are a
// compare and a store) and read out with one copy. A drained queue starts
// again at the front of its block; a front gap larger than the live part is
// closed before the block grows.
class SampleQueue {
public:
    using value_type = int16_t;
    using iterator = int16_t*;
    using const_iterator = const int16_t*;

    SampleQueue() = default;
    SampleQueue(const SampleQueue& other) { append(other.begin(), other.size()); }
    SampleQueue& operator=(const SampleQueue& other) {
        if (this != &other) {
            head_ = tail_ = data_.get();
            append(other.begin(), other.size());
        }
        return *this;
    }

    size_t size() const { return size_t(tail_ - head_); }
    bool empty() const { return tail_ == head_; }
    iterator begin() { return head_; }
    iterator end() { return tail_; }
    const_iterator begin() const { return head_; }
    const_iterator end() const { return tail_; }
    int16_t operator[](size_t i) const { return head_[i]; }

    void push_back(int16_t v) {
        if (tail_ == cap_) makeRoom(1);
        *tail_++ = v;
    }
    bool hasRoom() const { return tail_ != cap_; }
    void pushUnchecked(int16_t v) { *tail_++ = v; }  // hasRoom() must hold
    void append(const int16_t* values, size_t n);
    // Adds n samples at the back and returns the first; the caller writes them.
    int16_t* grow(size_t n) {
        if (size_t(cap_ - tail_) < n) makeRoom(n);
        int16_t* const at = tail_;
        tail_ += n;
        return at;
    }
    void assign(size_t n, int16_t v);
    // Removes the first n samples (n <= size()).
    void popFront(size_t n) {
        head_ += n;
        if (head_ == tail_) head_ = tail_ = data_.get();
    }
    // Empties the queue and gives its block back.
    void clear() {
        data_.reset();
        head_ = tail_ = cap_ = nullptr;
    }

private:
    void makeRoom(size_t n);  // at least n free slots after tail_

    std::unique_ptr<int16_t[]> data_;
    int16_t* head_ = nullptr;  // oldest sample
    int16_t* tail_ = nullptr;  // one past the newest
    int16_t* cap_ = nullptr;   // end of the block
};

// One contiguous run of queued samples.
struct TimestampRecord {
    uint64_t firstSample = 0;  // input-sample index of the first unread sample
    uint32_t sampleCount = 0;  // samples counted into the record and not yet read
    uint32_t step = 1;         // index advance per sample read
};

class AcquisitionChannel {
public:
    explicit AcquisitionChannel(Hardware* hardware);
    // Copies the configuration; the copy gets empty queues, no records and
    // locks of its own. The stimulus copy is deep.
    AcquisitionChannel(const AcquisitionChannel& other);
    AcquisitionChannel& operator=(const AcquisitionChannel& other);
    ~AcquisitionChannel();

    // --- producer side (caller holds `mutex`) ---
    void pushSample(int16_t raw);
    // The same as pushSample for each of n samples in order, faster for
    // batches (the channel decoupler's flush).
    void pushSamples(const int16_t* raw, size_t n);
    void stimulusStarted(uint32_t mask);
    // A start that the sample stream does not mark, told by the caller's
    // thread: stimulusStarted under the channel lock.
    void notifyStimulusStarted(uint32_t mask);
    // A start that the device made at input sample `at` without marking it in
    // the stream: stimulusStarted(mask) just before that sample is converted
    // (at once when it has passed). Taken under the channel lock; a reset or
    // finish drops it.
    void scheduleStimulusStart(uint32_t mask, uint64_t at);
    // The device stopped stimulus `index` (-1: whatever it plays) at stream
    // row `at` of the stream the channel takes part in (free, episodic or a
    // probe's, running or about to run). The stimulus the channel plays ends
    // just before that row is converted (at once when it has passed): the
    // command, and the terms made from it, go back to the holding level
    // there. A start marked at that very row came after the stop and plays,
    // unless `endsStartAtRow` (a start the stream's beginning made). With
    // `finishToo` the copy gives no share back (the stop clears the claim)
    // and the channel is finished at that row as by finish(), unless a start
    // has configured it since the stop was asked: `askedAt` is what
    // configuration() returned then (kNow: the stop is asked now). Taken
    // under the channel lock. Outside a stream the caller calls finish().
    static constexpr uint64_t kNow = UINT64_MAX;
    void stopStimulusAt(int index, uint64_t at, bool finishToo, bool endsStartAtRow = false, uint64_t askedAt = kNow);
    // Counts the configurations (configureAcquire, resumeAcquire): a stop
    // that reaches the channel after a later start leaves that start's alone.
    uint64_t configuration() const;
    void startTimestampRecord();  // marks a gap in the sample stream

    // --- configuration (caller's thread) ---
    void setDigitalLeak(double g);
    double getDigitalLeak() const;
    void setLeakCorrection(double g);
    double getLeakCorrection() const;
    void setDigitalLeakEnable(bool enable);
    bool getDigitalLeakEnable() const;
    void setDiscardCount(int n);
    void enableAutoZero(bool enable, int window);
    bool readClipDetect();
    void autoArtifactSet(const double* values, int n);
    void autoArtifactGet(double* values, int n, int* count) const;
    int autoArtifactGetSize() const;
    double autoArtifactGetCapacitance() const;

    // --- stimulus timeline ---
    void set_stimulus_index(int index);
    bool isStimulusBusy() const;

    // --- software filter and down-sampling ---
    // Refuses (PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE) an empty kernel or one
    // whose integer taps sum to zero.
    void swFilterSet(const std::vector<double>& kernel);
    void swFilterEnable(bool enable);
    void setAutoDownsample(bool enable);
    void updateDownsample();
    void applyPendingFilter();              // producer, `mutex` held
    void filterAndQueue(int16_t value);     // producer, `mutex` held
    int filterOutput() const;               // producer, `mutex` held
    void drainFilter();                     // producer, `mutex` held
    void installKernel(const std::vector<double>& kernel);

    // --- reading and lifecycle ---
    unsigned read(short* i, double* d, float* f, unsigned n, uint64_t* firstSampleTimestamp,
                  bool* lastSampleFlag, bool raw);
    int read_i(short* data, int n, uint64_t* ts, bool* last, bool raw);
    int read_d(double* data, int n, uint64_t* ts, bool* last, bool raw);
    int read_f(float* data, int n, uint64_t* ts, bool* last, bool raw);
    void reset();
    void configureAcquire(bool start, bool continuous, bool rawMode, int multiplier);
    // What configureAcquire set: a probe that inserts its stimulus into a
    // running acquisition takes it before and puts it back afterwards.
    struct AcquireMode {
        bool waitForStimulus = false;
        bool continuous = false;
        bool rawMode = false;
        int multiplier = 1;
    };
    AcquireMode acquireMode() const;
    // Puts a mode back; what the raw queue still holds is dropped and the
    // stream goes on after a gap in the time stamps.
    void resumeAcquire(const AcquireMode& mode);
    void setRunning(bool value);
    // A continuous acquisition: the channel keeps every sample whatever
    // stimuli start and end inside it. Set by the drivers at every start;
    // stimulus starts and stops leave it alone.
    void setFreeRunning(bool value);
    void finish();
    unsigned takeNewSampleCount(bool force);  // the producing thread only

    // Convenience for producers: notify all readers (call after unlocking).
    void notifyReaders() { dataReady->notify_all(); }
    // Samples queued for readers (processed or raw); takes `mutex`.
    size_t queuedSamples(bool raw = false) const;
    // Readers blocked in read waiting for samples.
    unsigned waitingReaders() const { return waiting.load(); }

    // ---------------------------------------------------------------
    // Data model. Fields written across threads are atomics; the rest are
    // used under `mutex` (or only by the caller's thread where noted).
    Hardware* hardware;
    SampleQueue sampleQueue;                   // `mutex`
    SampleQueue rawQueue;                      // `mutex`
    std::deque<TimestampRecord> timestamps;    // `mutex`
    std::unique_ptr<std::mutex> mutex;         // the channel lock
    std::unique_ptr<std::condition_variable> dataReady;
    std::atomic<bool> overflow{false};
    std::atomic<bool> running{false};
    std::atomic<bool> enabled{true};
    bool rawMode = false;                      // `mutex`
    uint64_t inputCount = 0;                   // `mutex`
    int channel = 0;
    std::atomic<int> offset{0};
    std::atomic<bool> invertSamples{false};    // negate each sample after its offset is subtracted
    std::atomic<uint16_t> lastRawSample{0};
    int adcZero = 0;
    std::atomic<bool> autoZeroEnabled{false};
    std::atomic<int> autoZeroWindow{20};
    bool autoZeroPending = false;              // `mutex`
    std::vector<int16_t> autoZeroSamples;      // `mutex`
    std::unique_ptr<Vcmd> stimulus;            // private copy; `mutex`
    std::atomic<bool> waitForStimulus{true};
    std::atomic<bool> continuous{false};
    std::atomic<bool> freeRunning{false};
    std::atomic<int> stimulusIndex{0};
    int deltaIndex = 0, repeatIndex = 0, segmentIndex = 0;  // `mutex`
    uint64_t segmentSample = 0;                // `mutex`
    uint64_t segmentLength = 0;                // `mutex`
    double commandDelta = 0.0;                 // `mutex`
    double samplePeriod = 0.0;                 // `mutex`
    std::atomic<bool> autoDownsample{false};
    std::atomic<int> decimation{1};
    int stimulusMultiplier = 1;                // `mutex`
    int decimationCountdown = 0;               // `mutex`
    std::atomic<uint32_t> newSampleCount{0};
    std::atomic<bool> artifactEnable{false};
    std::vector<double> artifactTemplate;      // `mutex` (ADC counts per volt)
    std::atomic<uint32_t> capacity{0x40000};
    std::atomic<bool> digitalLeakEnable{false};
    std::atomic<double> digitalLeak{0.0};
    std::atomic<double> leakCorrection{0.0};
    std::atomic<double> digitalLeakAdc{0.0};
    std::atomic<double> leakCorrectionAdc{0.0};
    std::atomic<double> i2dScale{1.0};
    double command = 0.0;                      // `mutex`
    std::atomic<bool> clipped{false};
    std::unique_ptr<std::mutex> filterMutex;   // guards the pending kernel and `kernel`
    bool filterPending = false;                // `filterMutex`
    bool filterActive = false;                 // `mutex`
    bool filterConfigured = false;             // `filterMutex`
    bool filterEnabled = false;                // `filterMutex`
    std::vector<int> taps;                     // `mutex`
    std::vector<int> pendingTaps;              // `filterMutex`
    std::vector<double> kernel{1.0};           // `filterMutex`
    int divisor = 1;                           // `mutex`
    int pendingDivisor = 1;                    // `filterMutex`
    int filterDelay = 0;                       // `mutex`
    int warmUp = 0;                            // `mutex`
    std::vector<int16_t> history;              // `mutex`; the ring held twice, so any window is contiguous
    int historyPos = 0;                        // `mutex`
    int discardRemaining = 0;                  // `mutex`
    bool startScheduled = false;               // `mutex`; scheduleStimulusStart pending
    uint32_t scheduledMask = 0;                // `mutex`
    uint64_t scheduledAt = 0;                  // `mutex`; input index of the start
    struct ScheduledStop {
        int index;    // stimulus index, -1 for any
        uint64_t at;  // input index of the first sample at the holding level
        bool endsStartAtRow;
        bool claimCleared;  // a finishing stop: the stimulus's claim is gone
        bool finishes;      // finish() at the row
        uint64_t configuration;  // the configuration the finish ends
    };
    std::deque<ScheduledStop> scheduledStops;  // `mutex`; in increasing `at`
    std::atomic<int> discardCount{0};

private:
    bool stimulusPlaying() const;              // `mutex`
    bool isStimulusBusyLocked() const;         // `mutex`
    void commandChange(double value);          // `mutex`
    uint64_t segmentLengthOf(int segment, int delta) const;
    bool timelinePasses(bool isPlaying) const;  // `mutex`; timelineStep() keeps and changes nothing
    bool timelineStep();                       // false: the sample is dropped
    bool gatedWithoutStimulus() const;         // `mutex`; timelineStep() drops samples while nothing plays
    int64_t divideByDivisor(int64_t y) const;  // truncating, exact
    void queueOutput(int value);
    void queueSample(int16_t v);               // queueOutput of a value in range
    int64_t artifactAndLeak() const;           // `mutex`
    void queueSpecial(int16_t v);              // `mutex`; raw mode or auto-zero window
    void queueFilterOutput();                  // `mutex`
    void pushSampleGeneral(int16_t raw);       // pushSample for every case
    // pushSample for the first samples of raw[0, n) of a channel that keeps
    // none of them (without discard): disabled, gated without a stimulus or,
    // when `full`, enabled with its queue over capacity. Stops at the next
    // scheduled stop or start; returns how many it took (0: none can be
    // taken so).
    size_t dropRun(const int16_t* raw, size_t n, bool full);
    // `mutex`; the input index of the next scheduled stop or start (UINT64_MAX: none).
    uint64_t nextScheduled() const;
    void filterAndQueueInline(int16_t value);
    void completeAutoZero();                   // `mutex`; ends the window early or on time
    int filterAt(const int16_t* window) const; // `mutex`
    int divideNarrow(int32_t y) const;         // y / divisor for |y| < 2^31
    void filterBlock(size_t count);            // `mutex`; filters blockScratch
    // Clears the copy and gives the claim back, but for a claim a stop has cleared.
    void releaseStimulus(bool giveBack = true);
    // `mutex`; the scheduled stops up to inputCount, before a start there
    // those that let it play.
    void applyDueStops(bool beforeStart);
    void endStimulus(int index, bool giveBack);  // `mutex`; index -1: whatever plays
    void finishLocked(bool release);           // `mutex`; finish(), the release optional
    bool copyGivesBack() const;                // `mutex`; the playing copy's end gives its share back
    // Prepares pendingTaps; returns false (nothing changed) when the taps sum to 0.
    bool prepareKernel(const std::vector<double>& kernel, bool store);
    void copyConfiguration(const AcquisitionChannel& other);
    bool configureLocked(bool start, bool continuous, bool rawMode, int multiplier);
    bool streamGoesOn() const;  // `mutex`; a free-running stream that is running  // `mutex`; the filter switch

    std::atomic<bool> playing{false};          // mirror of stimulusPlaying() for lock-free readers
    int playingIndex = 0;                      // `mutex`; stimulus index of the private copy
    double inverseDivisor = 1.0;               // `mutex`; 1 / divisor
    bool narrowSums = false;                   // `mutex`; every dot product fits in 32 bits
    std::vector<int16_t> blockScratch;         // `mutex`; window and values of filterBlock
    std::vector<int16_t> blockOutput;          // `mutex`; outputs of filterBlock
    std::vector<int16_t> shortTaps;            // `mutex`; the taps as int16 when they fit, else empty
    std::vector<int32_t> tapPairs;             // `mutex`; shortTaps as (t[2q], t[2q + 1]) pairs
    std::vector<int32_t> pairScratch;          // `mutex`; sample pairs of filterBlock
    std::vector<int32_t> sumScratch;           // `mutex`; output sums of filterBlock
    uint64_t divMagic = uint64_t(1) << 31;     // `mutex`; reciprocal of |divisor| for narrow sums
    int divShift = 31;                         // `mutex`
    bool identityTaps = false;                 // `mutex`; one tap equal to the divisor
    uint64_t resetGeneration = 0;              // `mutex`; lets a waiting read see a reset
    uint64_t discardedAtReset = 0;             // `mutex`; rows the stream's first samples drop
    uint64_t configurations = 0;               // `mutex`; see configuration()
    // `mutex`; the configuration the playing copy started under: its end gives
    // its share back only to the claim of that start.
    uint64_t copyStartedUnder = 0;
    std::atomic<unsigned> waiting{0};
};

// Selects the AVX2 filter kernels (when the processor has them) or the SSE2
// ones; returns the previous choice. For tests and benchmarks.
bool acquisitionFilterUseAvx2(bool enable);

}  // namespace DariduzUVO
