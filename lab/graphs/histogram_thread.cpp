/*
 * Counts a capture file on a worker thread and leaves the bars in stores that the panel reads. The
 * setters write a parameter block under a mutex; run copies it once at its start, so a change made
 * during a run takes effect with the next. run reads the window in blocks, first to fit the bounds
 * if asked and then to count, publishes the points channel by channel and finally emits pointers
 * to its own stores.
 */
#include "graphs/histogram_thread.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

#include "graphs/histogram_model.h"
#include "pelmora_qrf.h"

HistogramThread::HistogramThread(QObject* parent) : HandOverThread(parent) {}

// run works on this object's members, so they must outlive it.
HistogramThread::~HistogramThread() { wait(); }

void HistogramThread::setFile(const std::string& path) {
    QMutexLocker lock(&parameters_mutex);
    parameters.path = path;
}

void HistogramThread::setBoundsFromData(bool fit, int limit) {
    QMutexLocker lock(&parameters_mutex);
    parameters.fit_bounds = fit;
    parameters.limit = limit;
}

histogram::Limits HistogramThread::countedBounds() const {
    QMutexLocker lock(&parameters_mutex);
    return counted;
}

double HistogramThread::sampleRate() const {
    QMutexLocker lock(&parameters_mutex);
    return sample_rate;
}

void HistogramThread::setBucketSize(int size) {
    QMutexLocker lock(&parameters_mutex);
    parameters.bucket_size = std::max(size, 1);
}

void HistogramThread::setValueBoundary(int a, int b) {
    QMutexLocker lock(&parameters_mutex);
    parameters.lower = std::min(a, b);
    parameters.upper = std::max(a, b);
}

void HistogramThread::setTimeBoundary(double a, double b) {
    QMutexLocker lock(&parameters_mutex);
    parameters.start_time = std::min(a, b);
    parameters.end_time = std::max(a, b);
}

namespace {

// A time in seconds as a sample index of the file (truncated), clamped to
// 0 ... total; NaN gives 0.
std::uint64_t sample_at(double seconds, double rate, std::uint64_t total, bool is_end) {
    // At 10000 samples a second 0.25 s is sample 2500. With a positive rate an infinite end gives
    // total, and so does a negative one.
    const double s = seconds * rate;
    if (std::isnan(s)) return 0;
    if (s < 0) return is_end ? total : 0;
    if (s >= static_cast<double>(total)) return total;
    return static_cast<std::uint64_t>(s);
}

// Publishes one channel's points under its lock, so a graph never sees the
// storage move while it draws.
void publish(CaptureData& store, int channel, std::vector<float> points) {
    QMutexLocker lock(&store.channel_mutex[channel]);
    store.samples[channel].assign(points.begin(), points.end());
    store.min_levels[channel].clear();
    store.max_levels[channel].clear();
}

}  // namespace

void HistogramThread::run() {
    Parameters p;
    {
        QMutexLocker lock(&parameters_mutex);
        p = parameters;
    }
    int handle = -1;
    qrf_file_info info{};
    // A file that cannot be opened or described leaves info zeroed: no channel is counted, and the
    // signal still goes out, with no channels in the stores.
    if (qrfr_open(&handle, p.path.c_str()) != QRF_OK || handle < 0 || qrfr_get_info(handle, &info) != QRF_OK)
        info = {};
    {
        QMutexLocker lock(&parameters_mutex);
        sample_rate = info.sample_rate;
    }
    const int channels = std::min<int>(info.channels, capture_max_channels);
    const std::uint64_t first = sample_at(p.start_time, info.sample_rate, info.total_samples, false);
    const std::uint64_t end = sample_at(p.end_time, info.sample_rate, info.total_samples, true);

    std::vector<float> block(65536);
    if (p.fit_bounds) {
        // The table of counts needs its bounds before the first sample, so fitting takes a pass of
        // its own. The bounds span all channels, which keeps their bars comparable.
        histogram::ValueRange values;
        for (int c = 0; c < channels; ++c)
            for (std::uint64_t s = first; s < end;) {
                const unsigned n = static_cast<unsigned>(std::min<std::uint64_t>(block.size(), end - s));
                if (qrfr_read_f(handle, c, s, n, block.data()) != QRF_OK) break;
                values.add(std::span<const float>(block.data(), n));
                s += n;
            }
        const histogram::Limits fitted = histogram::fitted_bounds(values, p.limit, {p.lower, p.upper});
        p.lower = fitted.lower;
        p.upper = fitted.upper;
    }
    {
        QMutexLocker lock(&parameters_mutex);
        counted = {p.lower, p.upper};
    }

    std::vector<histogram::Bars> bars(channels);
    std::vector<std::vector<int> > lists(std::max(channels, 0));
    for (int c = 0; c < channels; ++c) {
        histogram::Counts counts(p.lower, p.upper);
        for (std::uint64_t s = first; s < end;) {
            const unsigned n = static_cast<unsigned>(std::min<std::uint64_t>(block.size(), end - s));
            // A failed read ends this channel; what was counted up to here is still shown.
            if (qrfr_read_f(handle, c, s, n, block.data()) != QRF_OK) break;
            counts.add(std::span<const float>(block.data(), n));
            s += n;
        }
        bars[c] = histogram::file_bars(counts, p.bucket_size);
        // The lists hold int, so larger counts stop at INT_MAX.
        for (std::uint64_t v : counts.counts()) lists[c].push_back(static_cast<int>(std::min<std::uint64_t>(v, INT_MAX)));
        for (std::size_t h = 0; h < bars[c].groups(); ++h)
            std::printf("x: %lld y: %.0f\n", static_cast<long long>(p.lower) + static_cast<long long>(h) * p.bucket_size,
                        static_cast<double>(bars[c].y[2 * h]));
    }
    if (handle >= 0) qrfr_close(handle);

    const int old_count = std::max(x_points.channel_count, y_points.channel_count);
    // Channels the last run had and this one lacks are cleared while the channel count still
    // covers them.
    for (int c = channels; c < old_count; ++c) {
        x_points.clear(c);
        y_points.clear(c);
    }
    x_points.setChannelCount(channels);
    y_points.setChannelCount(channels);
    for (int c = 0; c < channels; ++c) {
        publish(x_points, c, std::move(bars[c].x));
        publish(y_points, c, std::move(bars[c].y));
    }
    buckets = std::move(lists);
    std::printf("hist thread done\n");
    std::fflush(stdout);
    handOver();
    // The receiver gets pointers, not copies: the next run writes the same stores.
    emit histogramDone(&x_points, &y_points, &buckets);
}
