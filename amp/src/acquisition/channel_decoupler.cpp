/*
 * Moves the words gathered per channel into the acquisition channels, spreading the channels over
 * several threads when there are many. A flush cuts the channel list into contiguous shares, gives
 * all but the last to workers and handles the last on the calling thread. Each channel's list is
 * touched by one share, under that channel's lock. The flush returns or throws only after joining
 * its workers.
 */
#include "src/acquisition/channel_decoupler.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>

#include "hardware.h"
#include "src/acquisition/acquisition_channel.h"

namespace DariduzUVO {

ChannelDecoupler::ChannelDecoupler(Hardware& hw, std::function<unsigned()> processors, std::size_t minWords)
    : hardware(hw), processorCount(std::move(processors)), minWordsPerShare(minWords) {
    if (!processorCount) processorCount = [] { return std::thread::hardware_concurrency(); };
}

void ChannelDecoupler::reset() {
    // A negative count would become a huge size in the cast below. Words still pending are dropped
    // with the old lists.
    const int n = std::max(0, hardware.getChannelCount());
    pendingSamples.clear();
    pendingSamples.shrink_to_fit();
    pendingSamples.resize(static_cast<size_t>(n));
}

void ChannelDecoupler::flush(unsigned mask) {
    const unsigned processors = processorCount();
    const int n = hardware.getChannelCount();
    int k = 1;
    // Up to 127 channels stay on the calling thread, as they do when the processor count is
    // unknown (0).
    if (n > 127) k = processors == 0 ? 1 : static_cast<int>(processors);
    if (k > 1 && minWordsPerShare > 0) {
        std::size_t words = 0;
        for (const std::vector<int16_t>& list : pendingSamples) words += list.size();
        // Caps the shares by the work: 8 processors, 10000 words and a minimum of 4000 give 2
        // shares.
        k = static_cast<int>(std::min<std::size_t>(std::size_t(k), std::max<std::size_t>(1, words / minWordsPerShare)));
    }

    // The first error of any share, the calling thread's or a worker's; it
    // leaves the flush only after every worker has been joined.
    std::mutex errorMutex;
    std::exception_ptr firstError;
    auto keep = [&](std::exception_ptr e) {
        std::lock_guard<std::mutex> lock(errorMutex);
        if (!firstError) firstError = std::move(e);
    };

    std::vector<std::thread> workers;
    auto joinAllAndRethrow = [&] {
        for (std::thread& t : workers) t.join();
        lastWorkers = static_cast<int>(workers.size());
        if (firstError) std::rethrow_exception(firstError);
    };
    try {
        workers.reserve(static_cast<size_t>(k > 1 ? k - 1 : 0));
        for (int i = 0; i + 1 < k; ++i) {
            const int channels = hardware.getChannelCount();
            // Neighbouring shares meet without gap or overlap: 130 channels in 4 shares start at
            // 0, 32, 65 and 97.
            const int first = channels * i / k;
            const int last = channels * (i + 1) / k;
            workers.emplace_back([this, first, last, mask, &keep] {
                try {
                    flushRange(first, last, mask);
                } catch (...) {
                    // An exception leaving a thread's function would terminate the process, so it
                    // is kept for the calling thread.
                    keep(std::current_exception());
                }
            });
        }
    } catch (...) {
        // A worker could not start: the started ones finish their ranges first.
        keep(std::current_exception());
        // Always throws here, because an error has just been kept; the last share is then not
        // flushed.
        joinAllAndRethrow();
    }
    try {
        const int channels = hardware.getChannelCount();
        flushRange(channels * (k - 1) / k, channels, mask);
    } catch (...) {
        keep(std::current_exception());
    }
    joinAllAndRethrow();
}

void ChannelDecoupler::flushRange(int first, int last, unsigned mask) {
    for (int c = first; c < last; ++c) {
        AcquisitionChannel& channel = hardware.getQueue(c);
        {
            std::lock_guard<std::mutex> lock(*channel.mutex);
            // A channel added since the last reset has no list yet.
            if (static_cast<size_t>(c) < pendingSamples.size()) {
                std::vector<int16_t>& words = pendingSamples[static_cast<size_t>(c)];
                // Samples go in before the stimulus start under one lock, so the start falls after
                // the whole batch.
                channel.pushSamples(words.data(), words.size());
                words.clear();
            }
            channel.stimulusStarted(mask);
        }
        channel.notifyReaders();
    }
}

}  // namespace DariduzUVO
