// Capture files for the converter and playback tests, and a recorder of a
// converter's reports that is safe to fill from the converter's thread.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pelmora_qrf.h"

struct SourceChannel {
    std::string label;
    double scale;
};

// Raw sample of channel c at position p, distinct per channel and position.
inline short capture_sample(int c, std::uint64_t p) {
    return static_cast<short>(static_cast<std::int64_t>((p * 37 + static_cast<std::uint64_t>(c) * 1009) % 60001) - 30000);
}

struct SourceFile {
    SourceFile(std::vector<SourceChannel> channels = {}, std::uint64_t samples = 10, bool holds_period = true,
               double period_or_rate = 1e-5)
        : channels(std::move(channels)), samples(samples), holds_period(holds_period), period_or_rate(period_or_rate) {}
    std::vector<SourceChannel> channels;
    std::uint64_t samples = 10;
    bool holds_period = true;
    double period_or_rate = 1e-5;
    std::vector<std::pair<int, std::string>> metadata;
    std::function<short(int, std::uint64_t)> sample = capture_sample;
};

// Writes the file; false when the library refused a step.
inline bool write_capture(const std::string& path, const SourceFile& f) {
    int h = -1;
    if (qrfw_initialize(&h, path.c_str(), static_cast<unsigned short>(f.channels.size()), f.holds_period ? 1 : 0,
                        f.period_or_rate, 16, 32800) != QRF_OK)
        return false;
    for (std::size_t c = 0; c < f.channels.size(); ++c) {
        qrfw_set_channel_label(h, static_cast<int>(c), f.channels[c].label.data(),
                               static_cast<int>(f.channels[c].label.size()));
        qrfw_set_channel_scale(h, static_cast<int>(c), f.channels[c].scale);
    }
    for (const auto& [id, text] : f.metadata)
        qrfw_header_metadata_add(h, id, text.data(), static_cast<int>(text.size()));
    if (qrfw_start_writing_frames(h) != QRF_OK)
        return false;
    std::vector<short> block;
    for (std::size_t c = 0; c < f.channels.size(); ++c) {
        for (std::uint64_t p = 0; p < f.samples;) {
            const std::uint64_t n = std::min<std::uint64_t>(f.samples - p, 65536);
            block.resize(n);
            for (std::uint64_t k = 0; k < n; ++k)
                block[k] = f.sample(static_cast<int>(c), p + k);
            if (qrfw_write_samples(h, static_cast<int>(c), block.data(), static_cast<unsigned>(n)) != QRF_OK)
                return false;
            p += n;
        }
    }
    return qrfw_finalize(h) == QRF_OK;
}

inline std::vector<SourceChannel> numbered_channels(int count, double scale = 1e-12) {
    std::vector<SourceChannel> out;
    for (int c = 0; c < count; ++c)
        out.push_back({"Ch" + std::to_string(c + 1), scale * (c + 1)});
    return out;
}

struct Report {
    unsigned long long current, total;
    bool finished;
};

// Connects directly to a converter's signals: records every report and error
// under a lock, and runs hook (on the converter's thread) after each report.
class ConverterRecorder {
public:
    template <class Thread> explicit ConverterRecorder(Thread* thread) {
        QObject::connect(
            thread, &Thread::updateProgress, thread,
            [this](unsigned long long c, unsigned long long t, bool f) {
                std::function<void(const Report&)> h;
                {
                    std::lock_guard<std::mutex> guard(lock);
                    reports.push_back({c, t, f});
                    h = hook;
                }
                if (h)
                    h({c, t, f});
            },
            Qt::DirectConnection);
        QObject::connect(
            thread, &Thread::reportError, thread,
            [this](const QString& msg) {
                std::lock_guard<std::mutex> guard(lock);
                errors.push_back(msg.toStdString());
            },
            Qt::DirectConnection);
    }
    void setHook(std::function<void(const Report&)> h) {
        std::lock_guard<std::mutex> guard(lock);
        hook = std::move(h);
    }
    std::vector<Report> allReports() {
        std::lock_guard<std::mutex> guard(lock);
        return reports;
    }
    std::vector<std::string> allErrors() {
        std::lock_guard<std::mutex> guard(lock);
        return errors;
    }
    Report last() {
        std::lock_guard<std::mutex> guard(lock);
        return reports.empty() ? Report{0, 0, false} : reports.back();
    }
    int finishedCount() {
        std::lock_guard<std::mutex> guard(lock);
        int n = 0;
        for (const Report& r : reports)
            n += r.finished;
        return n;
    }

private:
    std::mutex lock;
    std::vector<Report> reports;
    std::vector<std::string> errors;
    std::function<void(const Report&)> hook;
};

// What a capture file holds; empty (no channels) when it cannot be opened.
struct FileData {
    qrf_file_info info{};
    std::vector<std::string> labels;
    std::vector<double> scales;
    std::vector<int> metadata_ids;
    std::vector<std::string> metadata;
    std::vector<std::vector<short>> raw;
};

inline FileData read_capture(const std::string& path) {
    FileData d;
    int h = -1;
    if (qrfr_open(&h, path.c_str()) != QRF_OK || h < 0) return d;
    qrfr_get_info(h, &d.info);
    for (int c = 0; c < d.info.channels; ++c) {
        char label[256] = {};
        qrfr_get_channel_label(h, c, label, sizeof label);
        d.labels.push_back(label);
        double scale = 0;
        qrfr_get_channel_scale(h, c, &scale);
        d.scales.push_back(scale);
        std::vector<short> samples(d.info.total_samples);
        if (!samples.empty()) qrfr_read_i(h, c, 0, static_cast<unsigned>(samples.size()), samples.data());
        d.raw.push_back(std::move(samples));
    }
    int items = 0;
    qrfr_header_metadata_get_count(h, &items);
    for (int i = 0; i < items; ++i) {
        int id = 0, size = 0;
        qrfr_header_metadata_get_info(h, i, &id, &size);
        std::string text(size, '\0');
        if (size > 0) qrfr_header_metadata_get(h, i, text.data(), size);
        d.metadata_ids.push_back(id);
        d.metadata.push_back(text);
    }
    qrfr_close(h);
    return d;
}

// Milliseconds since progress() (what an awaited run has done so far:
// frames, samples, sweeps) last changed; without it, since the start.
class StillTime {
public:
    explicit StillTime(std::function<long long()> progress)
        : progress_(std::move(progress)), seen_(progress_ ? progress_() : 0) {
        timer_.start();
    }
    qint64 elapsed() {
        if (progress_) {
            const long long now = progress_();
            if (now != seen_) {
                seen_ = now;
                timer_.restart();
            }
        }
        return timer_.elapsed();
    }

private:
    std::function<long long()> progress_;
    long long seen_;
    QElapsedTimer timer_;
};

// Waits (processing events) until done() holds. The bound only ends a wait
// for what never comes: 120 s in which progress() did not change. A
// sanitized build on a loaded machine streams several times slower than real
// time, and a long run takes as long as it takes.
inline bool wait_until(const std::function<bool()>& done, std::function<long long()> progress = {}) {
    StillTime still(std::move(progress));
    while (!done()) {
        if (still.elapsed() > 120000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::yieldCurrentThread();
    }
    return true;
}
