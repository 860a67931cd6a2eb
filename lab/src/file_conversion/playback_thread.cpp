/*
 * Copies a sample range from a capture file into the shared store on a worker thread. setCapture
 * opens the reader and resets the flags; run() clamps the range, sizes the store, then copies
 * chunk by chunk until the range ends, a read fails or playing is cleared. The owner's thread
 * steers it through atomics alone, while samples are guarded by the store's channel locks. Each
 * run closes the reader at its end, so another run needs setCapture first.
 */
#include "file_conversion/playback_thread.h"

#include <QMutexLocker>
#include <algorithm>
#include <limits>

#include "acquisition/capture_data.h"

PlaybackThread::~PlaybackThread() {
    stop();
    wait();
    if (readerHandle >= 0)
        qrfr_close(readerHandle);
}

void PlaybackThread::setCapture(std::string file, std::uint64_t first, std::uint64_t last) {
    firstSample = first;
    lastSample = last;
    captureFile = std::move(file);
    if (readerHandle >= 0)
        qrfr_close(readerHandle);
    readerHandle = -1;
    fileInfo = qrf_file_info{};
    // A failed open or header read leaves a zeroed header and no reader, so the next run copies
    // nothing and still emits playbackDone().
    if (qrfr_open(&readerHandle, captureFile.c_str()) != QRF_OK || qrfr_get_info(readerHandle, &fileInfo) != QRF_OK) {
        if (readerHandle >= 0)
            qrfr_close(readerHandle);
        readerHandle = -1;
        fileInfo = qrf_file_info{};
    }
    if (captureData)
        captureData->setChannelCount(fileInfo.channels);
    writePositions.assign(fileInfo.channels, 0);
    paused.store(false);
    playing.store(false);
    stopRequested.store(false);
    updateQueued.store(false);
}

void PlaybackThread::stop() {
    // The request is set before playing is cleared: if run() sets playing again afterwards, it
    // then finds the request.
    stopRequested.store(true);
    playing.store(false);
}

void PlaybackThread::run() {
    playing.store(true);
    paused.store(false);
    // A stop issued between start and here still counts.
    if (stopRequested.load())
        playing.store(false);
    const int channels = captureData ? std::min<int>(fileInfo.channels, captureData->channel_count) : 0;
    if (captureData)
        captureData->clear(-1);
    if (lastSample > fileInfo.total_samples)
        lastSample = fileInfo.total_samples;
    // An empty or reversed range counts as 0 instead of wrapping round. With first 5000, last 9000
    // and 6000 samples in the file, last becomes 6000 and count 1000, played in one pass.
    const std::uint64_t count = lastSample > firstSample ? lastSample - firstSample : 0;
    // The store counts samples in unsigned; a longer range is not played.
    bool sized = captureData && readerHandle >= 0 && count <= std::numeric_limits<unsigned>::max() &&
                 captureData->resize(static_cast<unsigned>(count), true, -1);
    if (sized && firstSample < lastSample && playing.load()) {
        std::uint64_t p = firstSample;
        unsigned o = 0;
        bool failed = false;
        for (;;) {
            while (paused.load() && playing.load())
                QThread::msleep(100);
            const unsigned n = static_cast<unsigned>(std::min<std::uint64_t>(chunk_samples, lastSample - p));
            for (int c = 0; c < channels && !failed; ++c) {
                QMutexLocker lock(&captureData->channel_mutex[static_cast<std::size_t>(c)]);
                auto& samples = captureData->samples[static_cast<std::size_t>(c)];
                // The size is checked under the lock that also covers the write, so the chunk
                // cannot run past the channel's buffer.
                if (static_cast<std::uint64_t>(o) + n > samples.size() ||
                    qrfr_read_f(readerHandle, c, p, n, samples.data() + o) != QRF_OK) {
                    failed = true;
                    break;
                }
                captureData->updateMinMax(c, o, o + n);
            }
            if (failed)
                break;
            p += n;
            o += n;
            std::fill(writePositions.begin(), writePositions.end(), static_cast<int>(std::min<unsigned>(
                                                                        o, std::numeric_limits<int>::max())));
            // exchange() returns the old flag, so a signal goes out only if none is pending.
            if (!updateQueued.exchange(true))
                emit updateData();
            if (p >= lastSample || !playing.load())
                break;
        }
    }
    if (readerHandle >= 0)
        qrfr_close(readerHandle);
    readerHandle = -1;
    playing.store(false);
    emit playbackDone();
}

