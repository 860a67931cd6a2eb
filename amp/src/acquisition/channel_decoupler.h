// Batches the parse thread's sample words per channel and hands them to the
// channel buffers, one channel lock per channel per flush. From 128 channels
// on, a flush spreads the channels over one thread per processor.
//
// Threads: reset, addSample and flush are called by the parse thread only and
// never overlap. The workers exist only inside one flush, each owning a
// disjoint range of channels, and are joined before flush returns.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace DariduzUVO {

class Hardware;

class ChannelDecoupler {
public:
    // processorCount answers how many processors to spread over (0: cannot
    // tell); by default the thread library's hardware concurrency.
    explicit ChannelDecoupler(Hardware& hardware, std::function<unsigned()> processorCount = {});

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
    int lastWorkers = 0;
};

}  // namespace DariduzUVO
