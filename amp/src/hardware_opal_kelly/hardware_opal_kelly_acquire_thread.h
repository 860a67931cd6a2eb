// The acquisition-thread object of an FPGA amplifier: the raw ring, the parse
// thread object over it and the start/stop handshake with the driver.
//
// Threads: the driver's caller thread sets the start fields under `mutex`
// and waits on `condition`; the acquisition thread runs operator() and
// notifies after every change; the parse thread uses `mutex` and `condition`
// as the raw ring's lock and condition.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "CircularBuffer.h"
#include "src/acquisition/acquire_parse_thread.h"

namespace DariduzUVO {

class HardwareOpalKelly;

class AcquireThread_OpalKelly {
public:
    explicit AcquireThread_OpalKelly(HardwareOpalKelly& hardware);
    AcquireThread_OpalKelly(const AcquireThread_OpalKelly&) = delete;
    AcquireThread_OpalKelly& operator=(const AcquireThread_OpalKelly&) = delete;

    // The acquisition thread's body.
    void operator()();

    bool hardwareOverflow() const { return hwOverflow.load() || parser.hwOverflowDetected(); }
    bool transferFailed() const { return readError.load(); }
    bool softwareOverflow() const { return swOverflow.load(); }
    // The code of a failure that ended the acquisition thread or the parse thread; 0 without one.
    int failureCode() const {
        const int own = failure.load();
        return own != 0 ? own : parser.failureCode();
    }

    HardwareOpalKelly& hardware;
    std::mutex mutex;
    std::condition_variable condition;
    // Handshake fields, guarded by `mutex` (the flags read without it are atomics).
    double samplePeriod = 0.0;
    bool startOnTrigger = false;
    std::atomic<bool> stimuliStarted{true};
    std::atomic<bool> continuous{false};
    std::atomic<bool> internal{false};
    std::atomic<bool> acquiring{false};
    bool started = false;
    std::atomic<bool> stopRequested{false};  // polled without `mutex`; a stop sets it before taking it
    int error = 0;
    std::atomic<bool> hwOverflow{false};
    std::atomic<bool> swOverflow{false};
    std::atomic<bool> readError{false};  // a block read failed
    std::atomic<int> failure{0};         // what ended the thread, reset at every start
    // Stimuli (index bits) that the Salvine, which has no frame headers,
    // started by their command word before its stream began: the stream's
    // first sample starts them. Nothing in its stream marks where a start word
    // takes effect: once the stream has begun (streamBegun, from the start
    // command until the thread ends) a start is placed at the rows read when
    // its word goes out, as a stop is (the parser's row starts).
    // inStreamMutex keeps a start's test of streamBegun, its word and its
    // record apart from the stream's start and from a stop.
    std::atomic<std::uint32_t> unmarkedStarts{0};
    std::mutex inStreamMutex;
    bool streamBegun = false;  // `inStreamMutex`
    // A stimulus word sent while no read is in flight reaches the device
    // before the next read: a stop then takes effect at `rowsRead`, the rows
    // of the stream read so far (a row begun counting whole). One asked while
    // a read is in flight could reach the device before or after that read's
    // rows: it is held, with any stimulus word asked after it, until the read
    // has returned (HardwareOpalKelly::sendHeldStimulusWords).
    struct HeldStimulusWord {
        bool stop;        // a stop of `index`, else a start of device mask `mask`
        int index;
        bool continuous;  // the stop's argument
        unsigned mask;
        std::vector<std::uint64_t> asked;  // a stop: the channels' configurations when asked
    };
    std::uint64_t rowsRead = 0;            // `inStreamMutex`
    bool reading = false;                  // `inStreamMutex`: a read is in flight
    std::vector<HeldStimulusWord> held;    // `inStreamMutex`
    // Tests only: set before a start, called on the acquisition thread at
    // these steps: the board's stream started (before `acquiring` is set), the
    // first read, the reads' end.
    enum class Step { StreamStarted, FirstRead, ReadsEnded };
    std::function<void(Step)> testHook;
    // The ring is sized once per transfer size and reused without clearing.
    CircularBuffer rawRing;
    mutable AcquireParseThread parser;

private:
    void run();
    // Ends the acquisition with code: a start still waiting receives it, the
    // channels' reads report it.
    void fail(int code);
};

}  // namespace DariduzUVO
