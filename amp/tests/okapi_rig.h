// One simulated device opened through the built library, and a watch that ends
// an acquisition whose stream stops coming, for the tests that stream from it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "frontpanel_sim.h"
#include "pelmora_amp.h"
#include "temp_paths.h"

namespace okapi_rig {

// Sanitized and unoptimized code keeps a slower pace.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(NDEBUG)
inline constexpr int kMaxBoardSpeed = 25;
#else
inline constexpr int kMaxBoardSpeed = 400;
#endif

// The speed, in percent of real time, of a board that a StallWatch paces from
// its stream's start: its clock holds at the pace lead and at a full FIFO, so
// it cannot overflow however slowly the host reads, and the test waits only
// for the rows it reads, not for the board's clock. A test whose checks rest
// on the board's real-time pace keeps kMaxBoardSpeed.
inline constexpr int kPacedBoardSpeed = 100000;

// Lists the simulated devices of this process, one line each, in a file named
// after prefix (removed when the process exits: the simulation may read it
// again up to then), and has the simulation read them again.
inline void useDevices(const std::string& prefix, const std::string& lines) {
    const auto path = pelmora_test::tempPath(prefix);
    std::ofstream(path) << lines;
    ::setenv("PELMORA_SIM_CONFIG", path.c_str(), 1);
    ASSERT_EQ(pelmoraSim_Reload(), 0) << pelmoraSim_LastError();
}

// Opens the listed device of serial into *h (a Nixo by its model: it lists its
// serial in hexadecimal digits) and runs its board at speed percent of real
// time, at most kMaxBoardSpeed; a speed of 0 leaves the clock as listed.
inline void openDevice(const char* serial, bool nixo, int speed, int* h) {
    int count = 0;
    ASSERT_EQ(pelmora_enumerate(&count), PELMORA_ERR_OK);
    const std::wstring wanted(serial, serial + std::strlen(serial));
    std::wstring listed;
    for (int i = 0; i < count && *h < 0; ++i) {
        pelmora_hw_props p{};
        ASSERT_EQ(pelmora_enumerate_get(i, &p), PELMORA_ERR_OK);
        listed += L" " + std::wstring(p.serial_number);
        if (wanted == p.serial_number || (nixo && p.hw_model == PELMORA_HW_MODEL_NIXO)) {
            ASSERT_EQ(pelmora_initialize(h, i), PELMORA_ERR_OK);
        }
    }
    ASSERT_GE(*h, 0) << "no device " << serial << " among" << listed;
    if (speed > 0) pelmoraSim_Set(serial, "speed", std::min(speed, kMaxBoardSpeed));
}

// The samples a read of the tests asks for at most: a read in a continuous
// acquisition waits until all of them have come.
inline constexpr unsigned long long kReadSamples = 4096;

// Sample rows a paced board may run ahead of those the test has read. The
// library streams an FPGA board through a raw ring of 256 transfers (8192
// bytes on the Obrivan, 1024 rows of the board's channels on the others; a
// frame adds 3 header words to at least 128 rows). The parse thread releases
// a run of the ring only once it has queued all of it, and the test may read
// the run's samples before: the ring holds up to twice the lead, besides the
// transfer being filled and the one an early wrap leaves empty. The lead
// needs room for a read, the transfers and frames it comes in and what a
// channel holds back around a stimulus; 65536 rows at most, which keeps the
// queues of the channels nobody reads small.
inline unsigned long long paceLead(PELMORA_HW_MODEL model, int channels) {
    const unsigned long long c = static_cast<unsigned long long>(std::max(1, channels));
    const unsigned long long transfer = model == PELMORA_HW_MODEL_OBRIVAN ? 8192 : 2048 * c;
    const unsigned long long ringRows = 256 * transfer * 128 / (2 * c * 128 + 6);
    const unsigned long long transferRows = (transfer + 2 * c - 1) / (2 * c);
    return std::min<unsigned long long>(65536, (ringRows - 2 * transferRows) / 2);
}
inline unsigned long long paceLead(int h) {
    pelmora_hw_props props{};
    if (pelmora_get_hw_props(h, &props) != PELMORA_ERR_OK) return kReadSamples;
    return paceLead(props.hw_model, props.nchans);
}

// Holds the clock of the board of serial at a row until released, however
// the test ends; a hold is released before the acquisition stops (a held
// stream delivers nothing, and the stop waits for the read in progress).
class BoardHold {
public:
    BoardHold(const char* serial, unsigned long long row) : serial_(serial) { hold(row); }
    ~BoardHold() { release(); }
    BoardHold(const BoardHold&) = delete;
    BoardHold& operator=(const BoardHold&) = delete;
    void hold(unsigned long long row) { pelmoraSim_Set(serial_.c_str(), "hold_row", double(row)); }
    void release() { pelmoraSim_Set(serial_.c_str(), "hold_row", -1); }

private:
    std::string serial_;
};

// Watches the stream of h: stops the acquisition when, from its start on,
// neither the reads nor the board's clock make progress for limit, so that a
// read blocked on a stream that ended returns; joined however the test ends.
// The stream counts as started once the test says so (after
// pelmora_acquire_start returns: a start of many seconds on a loaded machine
// is no stall). Given the serial of a board, paces the board to the test's
// reading: a full FIFO holds its clock instead of overflowing, and its clock
// stays within paceLead samples of those read, so that a slow host loses no
// data (a Nixo is paced by the "paced" key of its device line instead).
class StallWatch {
public:
    // maxLead: a lead shorter than the board's paceLead, for a stream that
    // has less to hold back (it must still hold a read, a frame and a
    // transfer); the board makes fewer rows ahead of the reads.
    StallWatch(int h, std::chrono::milliseconds limit, const char* board = nullptr,
               unsigned long long maxLead = ~0ull)
        : board_(board ? board : ""), lead_(std::min(paceLead(h), maxLead)), hold_(board_.c_str(), lead_),
          thread_([this, h, limit] {
              std::unique_lock<std::mutex> lock(mutex_);
              double rows = boardRows();
              for (unsigned long long seen = progress_;; seen = progress_) {
                  const bool wasStarted = started_;
                  if (changed_.wait_for(lock, limit,
                                        [&] { return done_ || progress_ != seen || started_ != wasStarted; })) {
                      if (done_) return;
                      if (started_ != wasStarted) rows = boardRows();
                      continue;
                  }
                  ++periods_;
                  periodPassed_.notify_all();
                  const double now = boardRows();
                  if (!started_ || now != rows) {
                      rows = now;
                      continue;
                  }
                  stalled_ = true;
                  hold_.release();
                  lock.unlock();
                  pelmora_acquire_stop(h);
                  return;
              }
          }) {
        pelmoraSim_Set(board_.c_str(), "paced", 1);
    }
    ~StallWatch() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    StallWatch(const StallWatch&) = delete;
    StallWatch& operator=(const StallWatch&) = delete;
    // The acquisition has started: its progress counts from now.
    void started() {
        std::lock_guard<std::mutex> lock(mutex_);
        started_ = true;
        changed_.notify_all();
    }
    // The samples the stream has delivered so far.
    void progress(unsigned long long samples) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stalled_) hold_.hold(samples + lead_);
        progress_ = samples;
        changed_.notify_all();
    }
    // The same, leaving the board's clock where the test holds it.
    void progressHeld(unsigned long long samples) {
        std::lock_guard<std::mutex> lock(mutex_);
        progress_ = samples;
        changed_.notify_all();
    }
    bool stalled() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stalled_;
    }
    // Waits until the limit has passed n times without progress, or the
    // watch declared a stall.
    void waitPeriods(unsigned n) {
        std::unique_lock<std::mutex> lock(mutex_);
        periodPassed_.wait(lock, [&] { return periods_ >= n || stalled_; });
    }
    // The samples a paced board may run ahead of the reads.
    unsigned long long lead() const { return lead_; }

private:
    double boardRows() const { return pelmoraSim_Get(board_.c_str(), "stream_rows"); }

    const std::string board_;
    const unsigned long long lead_;
    BoardHold hold_;
    std::mutex mutex_;
    std::condition_variable changed_, periodPassed_;
    unsigned long long progress_ = 0;
    unsigned periods_ = 0;
    bool started_ = false;
    bool done_ = false;
    bool stalled_ = false;
    std::thread thread_;
};

}  // namespace okapi_rig
