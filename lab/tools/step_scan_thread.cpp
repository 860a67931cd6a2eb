/*
 * Prepares a capture store on a worker thread. The run clears and resizes the store before
 * refreshing levels and positions, and it stops early when there is no store or the resize fails.
 */
#include "tools/step_scan_thread.h"

#include <algorithm>

#include "acquisition/capture_data.h"

StepScanThread::~StepScanThread()
{
    // Joins the thread first, because run() writes to positions, which is destroyed after this
    // body.
    wait();
}

void StepScanThread::setChannelCount(int count)
{
    channel_count = std::max(count, 0);
    positions.resize(static_cast<std::size_t>(channel_count), 0);
}

void StepScanThread::run()
{
    if (!data)
        return;
    data->clear(-1);
    const unsigned count = static_cast<unsigned>(std::max(sample_count, 0));
    if (!data->resize(count, true, -1))
        return;
    for (int c = 0; c < data->channel_count; ++c) {
        data->updateMinMax(c, 0, count);
        if (static_cast<std::size_t>(c) < positions.size())
            positions[static_cast<std::size_t>(c)] = 0;
    }
}
