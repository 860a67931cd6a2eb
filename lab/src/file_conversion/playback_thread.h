// Plays a range of a capture file into a CaptureData store: every channel, in
// chunks of 1024 samples, each chunk written under its channel's lock with the
// min/max levels brought up to date. It reads as fast as the file delivers,
// but queues one updateData() at a time: after a pass, unless the receiver
// has not yet taken the last one (updateTaken). playbackDone() follows the
// last pass, so a receiver that draws on it loses nothing. The owner calls stop, wait,
// setCapture, then start; the destructor stops and waits too.
#pragma once

#include <QThread>

#include "shell/hand_over_thread.h"
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "pelmora_qrf.h"

class CaptureData;

class PlaybackThread : public HandOverThread {
    Q_OBJECT
public:
    static constexpr unsigned chunk_samples = 1024;

    PlaybackThread() = default;
    ~PlaybackThread() override;

    // Opens the file (closing one a previous call left open), reads its
    // header, sets the store's channel count and clears both flags. Only
    // while the thread is not running.
    void setCapture(std::string file, std::uint64_t first, std::uint64_t last);
    // The run ends after the pass in progress; also before the run began.
    void stop();
    void pause() { paused.store(true); }
    void resume() { paused.store(false); }
    bool isPaused() const { return paused.load(); }
    bool isPlaying() const { return playing.load(); }
    // Store offset reached by the last pass, per channel. Read it only while
    // the thread does not run.
    std::vector<int>* getWritePositions() { return &writePositions; }
    const qrf_file_info& info() const { return fileInfo; }
    // The receiver took the pending updateData(): the next pass queues one.
    void updateTaken() { updateQueued.store(false); }

    CaptureData* captureData = nullptr;

signals:
    void updateData();
    void playbackDone();

protected:
    void run() override;

private:
    std::string captureFile;
    int readerHandle = -1;
    qrf_file_info fileInfo{};
    std::atomic<bool> paused{false};
    std::atomic<bool> playing{false};
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> updateQueued{false};
    std::vector<int> writePositions;
    std::uint64_t firstSample = 0;
    std::uint64_t lastSample = 0;
};
