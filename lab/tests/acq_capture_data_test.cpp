#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>

#include "acquisition/capture_data.h"
#include "acquisition/ring_writer.h"
#include "pelmora_qrf.h"
#include "resident_pages.h"

namespace {

std::unique_ptr<CaptureData> store(int channels) { return std::make_unique<CaptureData>(channels); }

std::vector<size_t> level_sizes(const std::vector<std::vector<float>>& levels) {
    std::vector<size_t> sizes;
    for (const auto& l : levels) sizes.push_back(l.size());
    return sizes;
}

// Writes a capture file of channels x samples where sample i of channel c is
// c * 1000 + i (mod 30000), scale 0.5.
std::string write_file(const QTemporaryDir& dir, int channels, unsigned samples) {
    const std::string path = dir.filePath("data.qrf").toStdString();
    int h = -1;
    EXPECT_EQ(qrfw_initialize(&h, path.c_str(), channels, 1, 5e-5, 16, 1000), 0);
    for (int c = 0; c < channels; ++c) qrfw_set_channel_scale(h, c, 0.5);
    qrfw_start_writing_frames(h);
    std::vector<short> block(samples);
    for (int c = 0; c < channels; ++c) {
        for (unsigned i = 0; i < samples; ++i) block[i] = static_cast<short>((c * 1000 + i) % 30000);
        qrfw_write_samples(h, c, block.data(), samples);
    }
    EXPECT_EQ(qrfw_finalize(h), 0);
    return path;
}

}  // namespace

TEST(CaptureData, ResizeSizesLevelsAndKeepsDeeperOnes) {
    auto d = store(3);
    ASSERT_TRUE(d->resize(8, true, 1));
    EXPECT_EQ(d->samples[1].size(), 8u);
    EXPECT_EQ(level_sizes(d->min_levels[1]), (std::vector<size_t>{4, 2, 1}));
    EXPECT_EQ(level_sizes(d->max_levels[1]), (std::vector<size_t>{4, 2, 1}));
    EXPECT_TRUE(d->samples[0].empty());  // other channels untouched

    ASSERT_TRUE(d->resize(4, true, 1));
    EXPECT_EQ(d->samples[1].size(), 4u);
    EXPECT_EQ(level_sizes(d->min_levels[1]), (std::vector<size_t>{2, 1, 1}));

    // Levels only, and counts 0 and 1 leave the levels alone.
    ASSERT_TRUE(d->resize(16, false, 1));
    EXPECT_EQ(d->samples[1].size(), 4u);
    EXPECT_EQ(level_sizes(d->min_levels[1]), (std::vector<size_t>{8, 4, 2, 1}));
    ASSERT_TRUE(d->resize(1, true, 1));
    EXPECT_EQ(d->samples[1].size(), 1u);
    EXPECT_EQ(level_sizes(d->min_levels[1]), (std::vector<size_t>{8, 4, 2, 1}));

    // All channels in use, and odd counts.
    ASSERT_TRUE(d->resize(11, true, -1));
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(d->samples[c].size(), 11u);
        EXPECT_EQ(level_sizes(d->max_levels[c]).front(), 5u);
    }
    EXPECT_TRUE(d->samples[3].empty());
}

TEST(CaptureData, ClearResizeSamplesAndChannelBounds) {
    auto d = store(0);
    d->clear(-1);  // nothing in use: nothing happens
    d->setChannelCount(2);
    ASSERT_TRUE(d->allocate(6));
    d->resizeSamples(3, 0);
    EXPECT_EQ(d->samples[0].size(), 3u);
    EXPECT_EQ(d->min_levels[0].size(), 2u);  // levels untouched
    d->clear(-1);
    for (int c = 0; c < 2; ++c) {
        EXPECT_TRUE(d->samples[c].empty());
        EXPECT_EQ(d->samples[c].capacity(), 0u);
        EXPECT_TRUE(d->min_levels[c].empty());
        EXPECT_TRUE(d->max_levels[c].empty());
    }
    // Channels outside the store are ignored; counts are clamped.
    d->clear(384);
    d->resizeSamples(4, 500);
    EXPECT_TRUE(d->resize(4, true, 384));
    d->updateMinMax(-1, 0, 4);
    d->setChannelCount(1000);
    EXPECT_EQ(d->channel_count, capture_max_channels);
    d->setChannelCount(-3);
    EXPECT_EQ(d->channel_count, 0);
}

TEST(CaptureData, UpdateMinMaxCarriesCompletedPairs) {
    auto d = store(1);
    ASSERT_TRUE(d->resize(8, true, 0));
    const float v[8] = {3, -1, 4, 1, -5, 9, 2, -6};
    std::copy(v, v + 8, d->samples[0].begin());
    const float sentinel = 77;
    auto reset = [&] {
        for (auto* levels : {&d->min_levels[0], &d->max_levels[0]})
            for (auto& l : *levels) std::fill(l.begin(), l.end(), sentinel);
    };

    // Index 5 is odd, its pair 2 is even: level 0 entry 2 only.
    reset();
    d->updateMinMax(0, 5, 6);
    EXPECT_EQ(d->min_levels[0][0], (std::vector<float>{sentinel, sentinel, -5, sentinel}));
    EXPECT_EQ(d->max_levels[0][0][2], 9);
    EXPECT_EQ(d->min_levels[0][1], (std::vector<float>{sentinel, sentinel}));

    // Index 3 completes pair 1: level 0 entry 1 and level 1 entry 0.
    reset();
    d->updateMinMax(0, 3, 4);
    EXPECT_EQ(d->min_levels[0][0][1], 1);
    EXPECT_EQ(d->max_levels[0][0][1], 4);
    EXPECT_EQ(d->min_levels[0][1][0], 1);  // from entry 0 (not rewritten) and entry 1
    EXPECT_EQ(d->max_levels[0][1][0], sentinel);
    EXPECT_EQ(d->min_levels[0][0][0], sentinel);
    EXPECT_EQ(d->min_levels[0][2][0], sentinel);  // level 1 entry 0 is even: no further carry

    // The whole range: level 2 holds the extremes of all eight samples.
    reset();
    d->updateMinMax(0, 0, 8);
    EXPECT_EQ(d->min_levels[0][0], (std::vector<float>{-1, 1, -5, -6}));
    EXPECT_EQ(d->max_levels[0][1], (std::vector<float>{4, 9}));
    EXPECT_EQ(d->min_levels[0][2][0], -6);
    EXPECT_EQ(d->max_levels[0][2][0], 9);

    // A range past the sized samples stops at their end.
    d->updateMinMax(0, 0, 1000);
}

TEST(CaptureData, EarlierValueWinsOnTiesAndNaN) {
    auto d = store(1);
    ASSERT_TRUE(d->resize(4, true, 0));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    d->samples[0] = {nan, 2, 5, nan};
    d->buildMinMax(0, 4);
    EXPECT_TRUE(std::isnan(d->min_levels[0][0][0]));
    EXPECT_TRUE(std::isnan(d->max_levels[0][0][0]));
    EXPECT_EQ(d->min_levels[0][0][1], 5);
    EXPECT_EQ(d->max_levels[0][0][1], 5);
}

// The incremental per-pair update used while acquiring into a ring gives the
// same levels as a full build, and the envelope from the levels equals a
// brute-force scan of the samples for every column layout.
TEST(CaptureData, RingUpdatesAndEnvelopeMatchBruteForce) {
    const unsigned n = 1000;
    auto ring = store(1);
    auto built = store(1);
    ASSERT_TRUE(ring->resize(n, true, 0));
    ASSERT_TRUE(built->resize(n, true, 0));
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    unsigned p = 0;
    // Three passes of blocks of odd lengths around the ring; after each block
    // the ancestors of its last sample are refreshed, so no level lags the
    // write head.
    for (unsigned written = 0; written < 3 * n;) {
        const unsigned block = 37 + written % 91;
        for (unsigned i = 0; i < block; ++i) {
            const unsigned idx = (p + i) % n;
            ring->samples[0][idx] = dist(rng);
            if (idx & 1) ring->updateMinMax(0, idx - 1, idx + 1);
        }
        ring->refreshMinMax(0, (p + block - 1) % n);
        p = (p + block) % n;
        written += block;
    }
    built->samples[0] = ring->samples[0];
    built->buildMinMax(0, n);
    EXPECT_EQ(ring->min_levels[0], built->min_levels[0]);
    EXPECT_EQ(ring->max_levels[0], built->max_levels[0]);

    const auto& s = ring->samples[0];
    const struct {
        std::uint64_t first, count;
        int columns;
    } cases[] = {{0, n, 1}, {0, n, 7}, {0, n, 300}, {13, 611, 64}, {999, 1, 3}, {5, 4, 10}, {990, 500, 4}};
    for (const auto& c : cases) {
        const auto env = ring->envelope(0, c.first, c.count, c.columns);
        ASSERT_EQ(env.size(), static_cast<size_t>(c.columns)) << c.first << "+" << c.count;
        const std::uint64_t count = std::min<std::uint64_t>(c.count, n - c.first);
        for (int k = 0; k < c.columns; ++k) {
            const std::uint64_t a = c.first + count * k / c.columns;
            std::uint64_t b = c.first + count * (k + 1) / c.columns;
            b = std::max(b, a + 1);
            const auto [lo, hi] = std::minmax_element(s.begin() + a, s.begin() + b);
            EXPECT_EQ(env[k].min, *lo) << "column " << k << " of " << c.first << "+" << c.count;
            EXPECT_EQ(env[k].max, *hi) << "column " << k << " of " << c.first << "+" << c.count;
        }
    }
    EXPECT_TRUE(ring->envelope(0, n, 10, 4).empty());
    EXPECT_TRUE(ring->envelope(0, 0, 10, 0).empty());
    EXPECT_TRUE(ring->envelope(1, 0, 10, 4).empty());
}

// The ring clock tells where each run sample still held lies, as the
// acquisition writes blocks into a ring that grows, wraps, takes blocks longer
// than itself, or changes length mid-run (a new display window: positions
// past the new end start again at 0). Every held sample reads back as
// written; after a break in the ring only what followed it is held.
TEST(CaptureData, RingClockPlacesEveryHeldRunSample) {
    const struct Case {
        const char* name;
        int ring_length;
        unsigned block;
        unsigned total;
        unsigned change_at;  // 0: no change of length
        int new_length;
    } cases[] = {
        {"grows, then wraps", 100, 30, 350, 0, 0},
        {"odd blocks", 100, 7, 333, 0, 0},
        {"block longer than the ring", 10, 25, 75, 0, 0},
        {"shorter mid-run, position reset", 100, 30, 400, 150, 40},
        {"shorter mid-run, position kept", 100, 30, 400, 120, 60},
        {"longer mid-run", 100, 30, 500, 210, 160},
        {"no ring", 0, 30, 90, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureData store(1);
        store.restartRingClock(-1);
        const std::uint64_t run = store.ring_clock[0].run;
        int ring_length = c.ring_length;
        unsigned position = 0;
        std::uint64_t since_break = 0;  // samples written since the ring last broke
        std::vector<short> raw(c.block);
        for (unsigned written = 0; written < c.total;) {
            if (c.change_at && written == c.change_at) {
                ring_length = c.new_length;
                ASSERT_TRUE(store.resize(static_cast<unsigned>(ring_length), true, 0));
                if (position >= static_cast<unsigned>(ring_length)) position = 0;
                since_break = std::min<std::uint64_t>(since_break, position);
            }
            const unsigned count = std::min(c.block, c.total - written);
            for (unsigned i = 0; i < count; ++i) raw[i] = static_cast<short>(written + i);
            position = write_ring_block(store, 0, position, raw.data(), count, 1.0, {}, ring_length);
            written += count;
            since_break += count;

            const HeldRun held = store.heldRun(0);
            EXPECT_EQ(held.end, written);
            EXPECT_GE(held.end - held.first, std::min<std::uint64_t>(since_break, store.samples[0].size()))
                << "after " << written;
            EXPECT_LE(held.end - held.first, store.samples[0].size());
            for (std::uint64_t a = held.first; a < held.end; ++a)
                ASSERT_EQ(store.samples[0][store.ringSlot(0, a)], static_cast<float>(a)) << "after " << written;
        }
        EXPECT_EQ(store.ring_clock[0].run, run);

        // A new run holds nothing of the last one; clearing a ring whose run
        // goes on keeps the count; a plain clear makes the store no ring.
        store.restartRingClock(0);
        EXPECT_EQ(store.ring_clock[0].run, run + 1);
        EXPECT_EQ(store.heldRun(0).end, 0u);
        EXPECT_EQ(store.heldRun(0).first, 0u);
        raw.assign(5, 1);
        position = write_ring_block(store, 0, 0, raw.data(), 5, 1.0, {}, ring_length);
        store.clearRing(0);
        EXPECT_EQ(store.heldRun(0).first, 5u);
        EXPECT_EQ(store.heldRun(0).end, 5u);
        store.clear(0);
        store.resizeSamples(7, 0);
        EXPECT_EQ(store.heldRun(0).first, 0u);
        EXPECT_EQ(store.heldRun(0).end, 7u);
        EXPECT_EQ(store.ringSlot(0, 3), 3u);
    }
}

// A sweep store keeps the first `kept` samples of each sweep of a run, sized
// once for all its sweeps: blocks of any length, across sweep ends and past
// the last sweep, land where the clock places them, the store never grows
// and holds no levels; the next run writes over the same slots, and clear
// makes it a plain store again. Sizes that cannot be held are refused.
TEST(CaptureData, SweepStoreKeepsThePlottedPartOfEverySweep) {
    const struct Case {
        const char* name;
        unsigned sweeps, period, kept, block, total;
    } cases[] = {
        {"whole sweeps", 4, 50, 50, 16, 200},
        {"first part, blocks across sweep ends", 5, 40, 25, 30, 200},
        {"one-sample blocks", 3, 10, 4, 1, 30},
        {"blocks longer than a sweep, past the last one", 3, 12, 7, 50, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureData store(2);
        ASSERT_TRUE(store.sizeSweeps(c.sweeps, c.period, c.kept));
        for (int ch = 0; ch < 2; ++ch) {
            EXPECT_EQ(store.samples[ch].size(), std::size_t{c.sweeps} * c.kept);
            EXPECT_EQ(store.samples[ch].capacity(), std::size_t{c.sweeps} * c.kept);
            EXPECT_TRUE(store.min_levels[ch].empty());
            EXPECT_EQ(store.keptPerSweep(ch), c.kept);
        }
        const float* data = store.samples[1].data();
        for (int run = 0; run < 2; ++run) {
            store.restartRingClock(-1);
            std::vector<short> raw(c.block);
            for (unsigned written = 0; written < c.total;) {
                const unsigned count = std::min(c.block, c.total - written);
                for (unsigned i = 0; i < count; ++i) raw[i] = static_cast<short>(written + i + run);
                write_ring_block(store, 1, 0, raw.data(), count, 2.0, {}, 7);
                written += count;
                const HeldRun held = store.heldRun(1);
                EXPECT_EQ(held.first, 0u);
                EXPECT_EQ(held.end, std::min<std::uint64_t>(written, std::uint64_t{c.sweeps} * c.period));
                // The extent is that of this run's kept samples, not of the
                // slots still holding the last run's or nothing.
                MinMax expected{std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest()};
                for (std::uint64_t a = 0; a < held.end; ++a)
                    if (a % c.period < c.kept) {
                        expected.min = std::min(expected.min, 2.0f * static_cast<float>(a + run));
                        expected.max = std::max(expected.max, 2.0f * static_cast<float>(a + run));
                    }
                MinMax extent{};
                ASSERT_TRUE(store.heldExtent(1, extent));
                EXPECT_EQ(extent.min, expected.min);
                EXPECT_EQ(extent.max, expected.max);
            }
            MinMax none{};
            EXPECT_FALSE(store.heldExtent(0, none)) << "channel 0 took nothing";
            EXPECT_EQ(store.samples[1].data(), data) << "the store moved";
            for (std::uint64_t a = 0; a < std::uint64_t{c.sweeps} * c.period; ++a) {
                if (a % c.period >= c.kept) continue;
                ASSERT_EQ(store.samples[1][store.ringSlot(1, a)], 2.0f * static_cast<float>(a + run)) << a;
            }
        }
        store.clear(1);
        EXPECT_EQ(store.keptPerSweep(1), UINT64_MAX);
        EXPECT_EQ(store.heldRun(1).end, 0u);
    }

    CaptureData store(1);
    EXPECT_FALSE(store.sizeSweeps(3, 10, 0));
    EXPECT_FALSE(store.sizeSweeps(3, 10, 11));
    EXPECT_FALSE(store.sizeSweeps(3, 0, 0));
    EXPECT_FALSE(store.sizeSweeps(SIZE_MAX / 2, 10, 10));
    EXPECT_TRUE(store.samples[0].empty());
    EXPECT_EQ(store.keptPerSweep(0), UINT64_MAX);
}

// A scan's store of gigabytes is taken on the GUI thread: sizing it writes
// none of its pages (they read as zero), the acquisition's blocks touch only
// what they write, and a plain resize of a sample vector still zero-fills.
TEST(CaptureData, SweepStoreTakesItsPagesWithoutWritingThem) {
    constexpr unsigned sweeps = 64, period = 10000, kept = 8192;  // 2 MiB a channel
    CaptureData store(4);
    ASSERT_TRUE(store.sizeSweeps(sweeps, period, kept));
    // Under AddressSanitizer the store's blocks come from calloc, whose pages
    // are the sanitizer's: only what they hold is checked there.
#ifdef PELMORA_TEST_RESIDENT_PAGES
    for (int ch = 0; ch < 4; ++ch)
        EXPECT_LE(resident_pages(store.samples[ch].data(), store.samples[ch].size()), 1u) << ch;
#endif
    store.restartRingClock(-1);
    std::vector<short> raw(period, 3);
    write_ring_block(store, 2, 0, raw.data(), period, 1.0, {}, 0);
#ifdef PELMORA_TEST_RESIDENT_PAGES
    const std::size_t written_pages = resident_pages(store.samples[2].data(), store.samples[2].size());
    EXPECT_GE(written_pages, 1u);
    EXPECT_LE(written_pages, 1u + kept * sizeof(float) / static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + 1u);
#endif
    for (int ch = 0; ch < 4; ++ch)
        for (std::size_t i : {std::size_t{0}, std::size_t{kept} * 5 + 17, std::size_t{sweeps} * kept - 1})
            EXPECT_EQ(store.samples[ch][i], ch == 2 && i < kept ? 3.0f : 0.0f) << ch << " " << i;

    SampleVector plain(3000, 7.0f);
    plain.resize(10);
    plain.resize(2000);  // within its capacity
    EXPECT_EQ(plain[9], 7.0f);
    EXPECT_EQ(plain[10], 0.0f);
    EXPECT_EQ(plain[1999], 0.0f);
    store.samples[1][2999] = 5.0f;
    store.samples[1].resize(10);
    store.samples[1].resize(3000);
    EXPECT_EQ(store.samples[1][2999], 0.0f);
}

TEST(CaptureData, LoadsCaptureFiles) {
    QTemporaryDir dir;
    const std::string path = write_file(dir, 3, 10000);

    auto all = store(0);
    ASSERT_TRUE(all->loadFile(path.c_str()));
    EXPECT_EQ(all->channel_count, 3);
    for (int c = 0; c < 3; ++c) {
        ASSERT_EQ(all->samples[c].size(), 10000u);
        EXPECT_EQ(all->samples[c][0], 0.5f * c * 1000);
        EXPECT_EQ(all->samples[c][9999], 0.5f * (c * 1000 + 9999));
        EXPECT_EQ(all->max_levels[c].back()[0], *std::max_element(all->samples[c].begin(), all->samples[c].begin() + 8192));
    }

    auto one = store(2);
    ASSERT_TRUE(one->loadFileChannel(path.c_str(), 2, 1));
    EXPECT_EQ(one->samples[1][10], 0.5f * 2010);
    EXPECT_EQ(one->min_levels[1][0][5], 0.5f * 2010);
    EXPECT_FALSE(one->loadFileChannel(path.c_str(), 3, 0));  // no such file channel
    EXPECT_FALSE(one->loadFileChannel(path.c_str(), 0, 2));  // no such row

    auto rows = store(0);
    ASSERT_TRUE(rows->loadFileChannelRows(path.c_str(), 1, 3000));
    EXPECT_EQ(rows->channel_count, 3);
    for (int r = 0; r < 3; ++r) {
        ASSERT_EQ(rows->samples[r].size(), 3000u);
        EXPECT_EQ(rows->samples[r][0], 0.5f * (1000 + r * 3000));
        EXPECT_EQ(rows->samples[r][2999], 0.5f * (1000 + r * 3000 + 2999));
    }
    EXPECT_TRUE(rows->samples[3].empty());
    EXPECT_FALSE(rows->loadFileChannelRows(path.c_str(), 1, 0));  // zero row length: refused, no division

    // A file that is not there, or not a capture file, loads nothing and does not crash.
    auto none = store(0);
    EXPECT_FALSE(none->loadFile(dir.filePath("missing.qrf").toStdString().c_str()));
    EXPECT_EQ(none->channel_count, 0);
    const std::string junk = dir.filePath("junk.qrf").toStdString();
    FILE* f = fopen(junk.c_str(), "wb");
    fputs("not a capture file at all", f);
    fclose(f);
    none->loadFile(junk.c_str());
    EXPECT_EQ(none->channel_count, 0);
    EXPECT_FALSE(none->loadFileChannelRows(junk.c_str(), 0, 10));
}
