// Worker that counts, for every channel of a capture file, how often each
// whole-pA value occurs within a value range and a time window, and hands the
// bars (x: edges in amperes, y: counts) to its panel through histogramDone.
#pragma once

#include <QMutex>
#include <QThread>

#include "shell/hand_over_thread.h"

#include <string>
#include <vector>

#include "acquisition/capture_data.h"
#include "graphs/histogram_model.h"

class HistogramThread : public HandOverThread {
    Q_OBJECT
public:
    explicit HistogramThread(QObject* parent = nullptr);
    // Waits for a running computation.
    ~HistogramThread() override;

    void setFile(const std::string& path);
    // With `fit` the value boundary given is a fallback: the next runs count
    // from one value below the smallest the window holds to one above the
    // largest (within -limit ... limit).
    void setBoundsFromData(bool fit, int limit);
    // The value boundary the last run counted in (whole pA).
    histogram::Limits countedBounds() const;
    // Samples a second of the file last counted; 0 before a run or when it could not be read.
    double sampleRate() const;

public slots:
    void setBucketSize(int bucket_size_new);
    void setValueBoundary(int start_new, int end_new);
    void setTimeBoundary(double start_time_new, double end_time_new);

signals:
    void histogramDone(CaptureData* x_points_out, CaptureData* y_points_out,
                       std::vector<std::vector<int> >* histogram_buckets_out);

protected:
    void run() override;

private:
    struct Parameters {
        std::string path;
        int lower = 0, upper = 1;
        int bucket_size = 1;
        double start_time = 0, end_time = 0;
        bool fit_bounds = false;
        int limit = 0;
    };
    mutable QMutex parameters_mutex;
    Parameters parameters;
    double sample_rate = 0;
    histogram::Limits counted{0, 1};

    CaptureData x_points;
    CaptureData y_points;
    std::vector<std::vector<int> > buckets{1};
};
