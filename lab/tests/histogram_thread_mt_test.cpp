#include <gtest/gtest.h>

#include <QSignalSpy>

#include <filesystem>
#include <functional>

#include "graphs/histogram_thread.h"
#include "lab_test_support.h"
#include "pelmora_qrf.h"

namespace {

// A capture file at 10 kHz with raw counts of 1 pA each; sample i of
// channel c holds value(i, c) pA.
std::string write_capture(const std::filesystem::path& dir, int channels, unsigned samples,
                          const std::function<short(unsigned, int)>& value) {
    const std::string path = (dir / "h.qrf").string();
    int h = -1;
    EXPECT_EQ(qrfw_initialize(&h, path.c_str(), static_cast<unsigned short>(channels), 0, 10000.0, 16, 32800), 0);
    EXPECT_GE(h, 0);
    for (int c = 0; c < channels; ++c) qrfw_set_channel_scale(h, c, 1e-12);
    qrfw_start_writing_frames(h);
    for (int c = 0; c < channels; ++c) {
        std::vector<short> raw(samples);
        for (unsigned i = 0; i < samples; ++i) raw[i] = value(i, c);
        qrfw_write_samples(h, c, raw.data(), samples);
    }
    qrfw_finalize(h);
    return path;
}

struct Result {
    int channels;
    std::vector<std::vector<float>> x, y;
    std::vector<std::vector<int>> buckets;
    int emitted;
};

Result run(HistogramThread& t) {
    QSignalSpy spy(&t, &HistogramThread::histogramDone);
    t.start();
    EXPECT_TRUE(t.wait(60000));
    EXPECT_EQ(spy.count(), 1);
    Result r{};
    r.emitted = spy.count();
    if (spy.isEmpty()) return r;
    auto* x = spy.at(0).at(0).value<CaptureData*>();
    auto* y = spy.at(0).at(1).value<CaptureData*>();
    auto* b = spy.at(0).at(2).value<std::vector<std::vector<int>>*>();
    r.channels = y->channel_count;
    for (int c = 0; c < x->channel_count; ++c) r.x.emplace_back(x->samples[c].begin(), x->samples[c].end());
    for (int c = 0; c < y->channel_count; ++c) r.y.emplace_back(y->samples[c].begin(), y->samples[c].end());
    r.buckets = *b;
    return r;
}

}  // namespace

TEST(HistogramThread, CountsEachChannelOverTheWindowWithinOrderedBounds) {
    IsolatedDirs dirs;
    // Channel c holds (i % 101) - 50 + c pA: values -50 ... 50 shifted by the channel.
    const std::string path = write_capture(dirs.work, 4, 5000, [](unsigned i, int c) {
        return static_cast<short>(static_cast<int>(i % 101) - 50 + c);
    });
    HistogramThread t;
    t.setFile(path);
    t.setBucketSize(1);
    t.setValueBoundary(50, -50);
    t.setTimeBoundary(0.1, 0.0);  // samples 0 ... 999
    const Result a = run(t);
    ASSERT_EQ(a.channels, 4);
    ASSERT_EQ(a.buckets.size(), 4u);
    for (int c = 0; c < 4; ++c) {
        ASSERT_EQ(a.y[c].size(), 2u * 101);
        ASSERT_EQ(a.x[c].size(), 2u * 101);
        EXPECT_NEAR(a.x[c][0] * 1e12, -50.5, 1e-3);
        EXPECT_NEAR(a.x[c][201] * 1e12, 50.5, 1e-3);
        // Raw v bins to v + 1 below -1.5 pA, so only v > 50 falls outside:
        // c such values in each of the 9 full periods among 1000 samples.
        double total = 0;
        for (std::size_t k = 0; k < a.y[c].size(); k += 2) total += a.y[c][k];
        EXPECT_EQ(total, 1000 - 9 * c) << c;
        EXPECT_EQ(a.buckets[c].size(), 101u);
    }

    t.setValueBoundary(-50, 50);
    const Result b = run(t);
    EXPECT_EQ(b.y, a.y);  // bounds in either order; runs do not accumulate
    EXPECT_EQ(b.x, a.x);

    t.setValueBoundary(0, 0);
    t.setTimeBoundary(0, 100);  // beyond the end: stops at the last sample
    const Result c = run(t);
    ASSERT_EQ(c.y[0].size(), 2u);
    // Raw -1 and 0 both bin to 0: twice in each of the 49 full periods of
    // channel 0 and twice in the 51 samples after them.
    EXPECT_EQ(c.y[0][0], 100.0f);
    EXPECT_NEAR(c.x[0][1] * 1e12, 0.5, 1e-3);
}

TEST(HistogramThread, MissingFileAndEmptyWindowGiveEmptyResults) {
    IsolatedDirs dirs;
    HistogramThread t;
    t.setFile((dirs.work / "missing.qrf").string());
    t.setValueBoundary(-5, 5);
    t.setTimeBoundary(0, 1);
    const Result missing = run(t);
    EXPECT_EQ(missing.channels, 0);
    EXPECT_TRUE(missing.buckets.empty());

    t.setFile(write_capture(dirs.work, 1, 100, [](unsigned, int) { return short{0}; }));
    t.setTimeBoundary(0.5, 0.5);
    const Result empty = run(t);
    ASSERT_EQ(empty.channels, 1);
    for (float v : empty.y[0]) EXPECT_EQ(v, 0.0f);
    t.setBucketSize(0);  // never a zero-wide bar
    run(t);
}

TEST(HistogramThread, DestroyingTheWorkerWaitsForItsRun) {
    IsolatedDirs dirs;
    const std::string path = write_capture(dirs.work, 2, 200000, [](unsigned i, int) { return short(i % 7); });
    auto t = std::make_unique<HistogramThread>();
    t->setFile(path);
    t->setValueBoundary(-10, 10);
    t->setTimeBoundary(0, 100);
    t->start();
    t.reset();  // joins the run before the stores go
}
