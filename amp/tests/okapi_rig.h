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
#include <mutex>
#include <string>
#include <thread>

#include "frontpanel_sim.h"
#include "pelmora_amp.h"

namespace okapi_rig {

// Sanitized and unoptimized code keeps a slower pace.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(NDEBUG)
inline constexpr int kMaxBoardSpeed = 25;
#else
inline constexpr int kMaxBoardSpeed = 400;
#endif

// Lists the simulated devices of this process, one line each, in a file named
// after prefix, and has the simulation read them again.
inline void useDevices(const std::string& prefix, const std::string& lines) {
    const auto path = std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()));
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

// Samples a paced board may run ahead of those the test has read: a read of
// up to 4096 samples, the transfers and frames the library assembles them
// from, and what a channel holds back around a stimulus it stops. Well within
// the raw ring the library keeps for the board, so no buffer overflows
// however slow the host: the Obrivan's ring is the smallest.
inline unsigned long long paceLead(PELMORA_HW_MODEL model) {
    return model == PELMORA_HW_MODEL_OBRIVAN ? 12288 : 65536;
}
inline unsigned long long paceLead(int h) {
    pelmora_hw_props props{};
    return paceLead(pelmora_get_hw_props(h, &props) == PELMORA_ERR_OK ? props.hw_model : PELMORA_HW_MODEL_OBRIVAN);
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

// Watches the stream of h: stops the acquisition when neither the reads nor
// the board's clock make progress for limit, so that a read blocked on a
// stream that ended returns; joined however the test ends. Given the serial
// of a board, paces the board to the test's reading: a full FIFO holds its
// clock instead of overflowing, and its clock stays within paceLead samples
// of those read, so that a slow host loses no data (a Nixo is paced by the
// "paced" key of its device line instead).
class StallWatch {
public:
    StallWatch(int h, std::chrono::seconds limit, const char* board = nullptr)
        : board_(board ? board : ""), lead_(paceLead(h)), hold_(board_.c_str(), lead_),
          thread_([this, h, limit] {
              std::unique_lock<std::mutex> lock(mutex_);
              double rows = boardRows();
              for (unsigned long long seen = progress_;; seen = progress_) {
                  if (!changed_.wait_for(lock, limit, [&] { return done_ || progress_ != seen; })) {
                      const double now = boardRows();
                      if (now != rows) {
                          rows = now;
                          continue;
                      }
                      stalled_ = true;
                      hold_.release();
                      lock.unlock();
                      pelmora_acquire_stop(h);
                      return;
                  }
                  if (done_) return;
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
    // The samples the stream has delivered so far.
    void progress(unsigned long long samples) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stalled_) hold_.hold(samples + lead_);
        progress_ = samples;
        changed_.notify_all();
    }
    bool stalled() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stalled_;
    }
    // The samples a paced board may run ahead of the reads.
    unsigned long long lead() const { return lead_; }

private:
    double boardRows() const { return pelmoraSim_Get(board_.c_str(), "stream_rows"); }

    const std::string board_;
    const unsigned long long lead_;
    BoardHold hold_;
    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned long long progress_ = 0;
    bool done_ = false;
    bool stalled_ = false;
    std::thread thread_;
};

}  // namespace okapi_rig
