// Batches the parse thread's sample words per channel and hands them to the
// channel buffers, one channel lock per channel per flush. From 128 channels
// on, a flush that holds enough words spreads the channels over up to one
// thread per processor, each share at least minWordsPerShare words: a thread
// started for a frame's few words costs more than it saves, and on a loaded
// machine every flush would wait for all its threads to be scheduled (the
// parse thread then falls behind the stream).
//
// Threads: reset, addSample and flush are called by the parse thread only and
// never overlap. The workers exist only inside one flush, each owning a
// disjoint range of channels, and are joined before flush returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace DariduzUVO {

class Hardware;

class ChannelDecoupler {
public:
    // processorCount answers how many processors to spread over (0: cannot
    // tell); by default the thread library's hardware concurrency.
    // minWordsPerShare: the fewest held words per share of a split flush
    // (0: split by the channel and processor counts alone).
    static constexpr std::size_t kMinWordsPerShare = std::size_t(1) << 16;
    explicit ChannelDecoupler(Hardware& hardware, std::function<unsigned()> processorCount = {},
                              std::size_t minWordsPerShare = kMinWordsPerShare);

    // Frees every list and leaves one empty list per channel.
    void reset();
    // No range check: channel is 0 to the channel count - 1.
    void addSample(int channel, int16_t word) { pendingSamples[static_cast<size_t>(channel)].push_back(word); }
    // Hands every held word to its channel, then tells every channel of the
    // stimulus starts in mask (bit i: stimulus i).
    void flush(unsigned mask = 0);
    // The flush work for channels first to last - 1.
    void flushRange(int first, int last, unsigned mask);

    // Worker threads started by the latest flush.
    int lastWorkerCount() const { return lastWorkers; }

    std::vector<std::vector<int16_t>> pendingSamples;

private:
    Hardware& hardware;
    std::function<unsigned()> processorCount;
    std::size_t minWordsPerShare;
    int lastWorkers = 0;
};

}  // namespace DariduzUVO
