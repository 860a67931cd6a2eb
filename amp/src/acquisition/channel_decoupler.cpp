#include "src/acquisition/channel_decoupler.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "hardware.h"
#include "src/acquisition/acquisition_channel.h"

namespace DariduzUVO {

ChannelDecoupler::ChannelDecoupler(Hardware& hw, std::function<unsigned()> processors)
    : hardware(hw), processorCount(std::move(processors)) {
    if (!processorCount) processorCount = [] { return std::thread::hardware_concurrency(); };
}

void ChannelDecoupler::reset() {
    const int n = std::max(0, hardware.getChannelCount());
    pendingSamples.clear();
    pendingSamples.shrink_to_fit();
    pendingSamples.resize(static_cast<size_t>(n));
}

void ChannelDecoupler::flush(unsigned mask) {
    const unsigned processors = processorCount();
    const int n = hardware.getChannelCount();
    int k = 1;
    if (n > 127) k = processors == 0 ? 1 : static_cast<int>(processors);

    std::vector<std::thread> workers;
    workers.reserve(static_cast<size_t>(k > 1 ? k - 1 : 0));
    try {
        for (int i = 0; i + 1 < k; ++i) {
            const int channels = hardware.getChannelCount();
            const int first = channels * i / k;
            const int last = channels * (i + 1) / k;
            workers.emplace_back([this, first, last, mask] { flushRange(first, last, mask); });
        }
    } catch (...) {
        // A worker could not start: the started ones finish their ranges first.
        for (std::thread& t : workers) t.join();
        lastWorkers = static_cast<int>(workers.size());
        throw;
    }
    lastWorkers = static_cast<int>(workers.size());
    const int channels = hardware.getChannelCount();
    try {
        flushRange(channels * (k - 1) / k, channels, mask);
    } catch (...) {
        // The calling thread's range failed: the workers still end first.
        for (std::thread& t : workers) t.join();
        throw;
    }
    for (std::thread& t : workers) t.join();
}

void ChannelDecoupler::flushRange(int first, int last, unsigned mask) {
    for (int c = first; c < last; ++c) {
        AcquisitionChannel& channel = hardware.getQueue(c);
        {
            std::lock_guard<std::mutex> lock(*channel.mutex);
            // A channel added since the last reset has no list yet.
            if (static_cast<size_t>(c) < pendingSamples.size()) {
                std::vector<int16_t>& words = pendingSamples[static_cast<size_t>(c)];
                channel.pushSamples(words.data(), words.size());
                words.clear();
            }
            channel.stimulusStarted(mask);
        }
        channel.notifyReaders();
    }
}

}  // namespace DariduzUVO
