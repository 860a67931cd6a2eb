// Paint time of the step-scan graphs during and after a long scan on the
// widest board: 384 channels x 127 sweeps of 0.24 s at 20 kHz (4800 samples
// a sweep, the wizard's sweep store as the acquisition writes it), each sweep
// a step response of its own level with noise; every sweep but the last
// written, the last taking a frame of 24 ms a repetition.
//   preview/frame: the wizard's preview graph (280 x 220, every channel
//     overlaid) after a frame of new samples;
//   preview/drawn_anew: the same graph drawn whole again, as after a change
//     of view, size or selection;
//   preview/unchanged: repainted with nothing it shows changed (a page
//     change, the pointer over it);
//   preview/every_sample: the reference, the same traces drawn as one
//     polyline through every sample of every sweep (the drawing before
//     sweeps were reduced to their columns), on the same data and image;
//   grid/frame, grid/drawn_anew: the step-scan tab's grid, one 220 x 60
//     graph a channel, after the same frame and drawn whole again.
// The cases take turns within every repetition (3 to 10); each figure is the
// median paint time with the spread. Goals: a frame shown within 500 ms, a
// graph drawn whole within a second, a repaint with nothing changed within
// 20 ms.
// Then the wizard's page changes around a scan of the same channels and
// sweeps of 1 s (20000 samples; 3.9 GB for 384 x 127), the store's scaling
// as the preview does it, against the reference that reads every sample:
//   page/step7_entered: a new store sized for the scan (its pages untouched)
//     and the preview scaled to it, as on entering step 7 (and 8 -> 7);
//   page/step7_every_sample: the same, the scale from every sample;
//   page/scan_ended: the preview scaled to the full store after the last
//     sweep; page/scan_ended_every_sample: the same from every sample.
// Goal: a page change within a second whatever the scan's size.
// Then the wizard itself after such a scan on the simulated 384-channel
// board (127 steps of 1 s, -63 to +63 mV, the IV window at 70-95 % of the
// pulse), in its window at 1600 x 1000, the store filled with the same
// sweeps and the wizard taking them as from the acquisition:
//   wizard/step7_repaint, wizard/step8_repaint: the whole window painted
//     again on steps 7 and 8 (a resize, a window over it);
//   wizard/step7_recompute_in_paint, wizard/step8_recompute_in_paint: the
//     reference, the same paint with the IV points of every sweep and
//     channel computed again in it (the paint before the points were kept
//     for their window);
//   wizard/step7_preview_part, wizard/step7_right_pane_part (and step8):
//     the preview and the right pane painted alone, the parts of the above;
//   wizard/marker_moved: a marker moved on the preview, the points computed
//     for the new window once after the paint, and moved back.
// Each repaint is checked to compute nothing and to draw what the reference
// draws; the IV points to be the means of their windows. Goal: a repaint
// within 100 ms.
//   stepscan_graph_bench [repetitions] [channels] [sweeps] [pages|wizard]
// ("pages": the page changes only; "wizard": the wizard only, on the
// 384-channel board whatever the channels).
#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QListWidget>
#include <QMutexLocker>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "acquisition/amp_interface.h"
#include "acquisition/capture_data.h"
#include "acquisition/ring_writer.h"
#include "graphs/graph_model.h"
#include "graphs/qpelmoragraph.h"
#include "protocols/multi_stimulus.h"
#include "protocols/stimulus_editor.h"
#include "series.h"
#include "shell/program_settings.h"
#include "shell/prompts.h"
#include "temp_paths.h"
#include "tools/forms/flow_step_scan_iv.h"
#include "tools/forms/step_scan_left.h"
#include "tools/forms/step_scan_right.h"
#include "tools/step_scan_math.h"

namespace {

constexpr double kPeriod = 50e-6;
constexpr int kSweepSamples = 4800;  // 0.24 s
constexpr double kCount = 1e-12;
constexpr int kFrameSamples = 480;  // 24 ms
constexpr int kMaxRepetitions = kSweepSamples / kFrameSamples;
constexpr int kLongSweepSamples = 20000;  // 1 s

// Sweep k of channel c: 0 at holding, a step of its own level from 100 to
// 140 ms, a little noise everywhere.
float sample(int c, int k, int i) {
    const unsigned z = static_cast<unsigned>(c * 7919 + k * 104729 + i * 31) * 2654435761u;
    const float noise = static_cast<float>(z >> 24) * 2e-14f;
    const bool step = i >= 2000 && i < 2800;
    return (step ? (k - 80) * 1e-11f * (1 + c % 7) : 0.0f) + noise;
}

// Writes the next `count` samples of every channel into the store, as the
// acquisition does (raw counts of 1 pA), with sweeps of sweep_samples.
void write_samples(CaptureData& store, int channels, int count, int sweep_samples = kSweepSamples) {
    std::vector<short> block(static_cast<std::size_t>(count));
    for (int c = 0; c < channels; ++c) {
        const std::uint64_t at = store.ring_clock[c].written;
        for (int i = 0; i < count; ++i) {
            const std::uint64_t a = at + static_cast<std::uint64_t>(i);
            block[static_cast<std::size_t>(i)] = static_cast<short>(std::lround(
                sample(c, static_cast<int>(a / sweep_samples), static_cast<int>(a % sweep_samples)) / kCount));
        }
        write_sweep_block(store, c, block.data(), static_cast<unsigned>(count), kCount, RingBlend{});
    }
}

// The wizard's sweep store, every sample of every sweep kept, no levels; all
// but the last sweep written.
std::unique_ptr<CaptureData> make_store(int channels, int sweeps) {
    auto store = std::make_unique<CaptureData>(channels);
    if (!store->sizeSweeps(static_cast<std::uint64_t>(sweeps), kSweepSamples, kSweepSamples)) {
        std::printf("ERROR: no memory for %d x %d x %d samples\n", channels, sweeps, kSweepSamples);
        std::exit(2);
    }
    for (int k = 0; k + 1 < sweeps; ++k) write_samples(*store, channels, kSweepSamples);
    return store;
}

void bind(QPelmoraGraph& g, CaptureData* store, std::vector<int> channels, int sweeps) {
    g.samplePeriodChanged(kPeriod);
    g.setData(store, nullptr);
    g.setStepScan(true);
    g.setStepScanWindowSize(kSweepSamples * kPeriod, kSweepSamples * kPeriod, sweeps);
    g.selectedChannelsChanged(channels);
    g.setDomain(0, kSweepSamples * kPeriod);
    g.setRange(1.5e-9, 3e-9);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The traces as they were drawn before: a polyline through every sample.
void every_sample(QImage& img, const CaptureData& store, const std::vector<int>& channels, int sweeps) {
    QPainter p(&img);
    const double px_per_t = img.width() / (kSweepSamples * kPeriod), px_per_y = img.height() / 3e-9;
    const int bottom = img.height() - 1;
    QVector<QPoint> points;
    for (int c : channels) {
        const graph::Rgb rgb = graph::channel_colour(c);
        p.setPen(QColor(graph::colour_byte(rgb.r), graph::colour_byte(rgb.g), graph::colour_byte(rgb.b)));
        const auto& s = store.samples[c];
        for (int k = 0; k < sweeps; ++k) {
            points.clear();
            for (int i = 0; i < kSweepSamples; ++i)
                points.append(QPoint(graph::to_px(i * kPeriod * px_per_t),
                                     graph::to_px(bottom - (s[static_cast<std::size_t>(k) * kSweepSamples + i] + 1.5e-9) *
                                                               px_per_y)));
            p.drawPolyline(points.data(), points.size());
        }
    }
}

// The reference scale: the extent of every sample of the channels, as the
// preview took it before sweep stores kept theirs, fitted the same way.
graph::Span every_sample_fit(CaptureData& store, const std::vector<int>& channels) {
    graph::Extent values;
    for (int c : channels) {
        QMutexLocker lock(&store.channel_mutex[c]);
        for (float v : store.samples[c]) values.add(v);
    }
    return graph::fit_values(values, 2.0 / 3.0, graph::typical_span("A"));
}

struct Case {
    std::string name;
    double goal;  // seconds; 0: shown only
    std::function<void()> run;
};

// The cases in turn within every repetition: each case's times.
std::map<std::string, Series> run_interleaved(const std::vector<Case>& cases, int repetitions) {
    std::map<std::string, Series> figures;
    for (int rep = 0; rep < repetitions; ++rep)
        for (const Case& c : cases) {
            const auto start = std::chrono::steady_clock::now();
            c.run();
            figures[c.name].v.push_back(seconds_since(start));
        }
    return figures;
}

// Prints each case's median and spread against its goal; true when every goal is met.
bool print_figures(const std::vector<Case>& cases, std::map<std::string, Series>& figures, int repetitions,
                   const char* what) {
    std::printf("%d repetitions, cases interleaved; %s in ms, median [min-max]\n", repetitions, what);
    bool met = true;
    for (const Case& c : cases) {
        const Series& s = figures[c.name];
        std::printf("%-30s %9.1f [%9.1f-%9.1f]", c.name.c_str(), s.median() * 1e3, s.min() * 1e3, s.max() * 1e3);
        if (c.goal > 0) {
            const bool ok = s.median() <= c.goal;
            met = met && ok;
            std::printf("  goal <= %.0f ms: %s", c.goal * 1e3, ok ? "met" : "NOT MET");
        }
        std::printf("\n");
    }
    return met;
}

bool same_fit(const graph::Viewport& v, const graph::Span& s) {
    return std::abs(v.y_offset - s.offset) <= 1e-6 * std::abs(s.range) && std::abs(v.y_range - s.range) <= 1e-6 * s.range;
}

// The wizard's page changes around a scan of 1 s sweeps; false when a goal
// is missed or a scale differs from the reference's.
bool page_changes(int repetitions, std::vector<int> all, int sweeps) {
    const int channels = static_cast<int>(all.size());
    auto size_store = [&](CaptureData& store) {
        if (!store.sizeSweeps(static_cast<std::uint64_t>(sweeps), kLongSweepSamples, kLongSweepSamples)) {
            std::printf("ERROR: no memory for %d x %d x %d samples\n", channels, sweeps, kLongSweepSamples);
            std::exit(2);
        }
    };
    CaptureData fresh(channels), full(channels);
    const auto t0 = std::chrono::steady_clock::now();
    size_store(full);
    full.restartRingClock(-1);
    for (int k = 0; k < sweeps; ++k) write_samples(full, channels, kLongSweepSamples, kLongSweepSamples);
    std::printf("\n%d channels x %d sweeps of 1 s (%.1f GB) written in %.1f s\n", channels, sweeps,
                4.0 * channels * sweeps * kLongSweepSamples / 1e9, seconds_since(t0));

    QPelmoraGraph preview;
    preview.resize(280, 220);
    preview.setUnits("s", "A");
    auto bind_long = [&](CaptureData* store) {
        preview.samplePeriodChanged(kPeriod);
        preview.setData(store, nullptr);
        preview.setStepScan(true);
        preview.setStepScanWindowSize(kLongSweepSamples * kPeriod, kLongSweepSamples * kPeriod, sweeps);
        preview.selectedChannelsChanged(all);
    };
    bool right = true;
    graph::Span reference{};
    const std::vector<Case> cases{
        {"page/step7_entered", 1.0,
         [&] {
             size_store(fresh);
             bind_long(&fresh);
             preview.autoScale();
         }},
        {"page/step7_every_sample", 0,
         [&] {
             size_store(fresh);
             bind_long(&fresh);
             reference = every_sample_fit(fresh, all);
             right = right && same_fit(preview.viewport(), reference);
             // The zero pages its reading mapped are the reference's to give back.
             fresh.clear(-1);
         }},
        {"page/scan_ended", 1.0,
         [&] {
             bind_long(&full);
             preview.autoScale();
         }},
        {"page/scan_ended_every_sample", 0,
         [&] {
             reference = every_sample_fit(full, all);
             right = right && same_fit(preview.viewport(), reference);
         }},
    };
    std::map<std::string, Series> figures = run_interleaved(cases, repetitions);
    const bool met = print_figures(cases, figures, repetitions, "time");
    std::printf("step 7 entered against every sample: %.0fx faster; scan ended: %.0fx faster\n",
                figures["page/step7_every_sample"].median() / figures["page/step7_entered"].median(),
                figures["page/scan_ended_every_sample"].median() / figures["page/scan_ended"].median());
    // Leaving step 8 for 7 also gives the full store back (once, not repeated).
    const auto t1 = std::chrono::steady_clock::now();
    full.clear(-1);
    std::printf("the full store given back (8 -> 7) in %.0f ms\n", seconds_since(t1) * 1e3);
    if (!right) std::printf("ERROR: a scale differs from the one of every sample\n");
    return met && right;
}

// Boxes answered at once, each printed: the bench runs unattended.
class QuietPrompts : public Prompts {
public:
    int message(QWidget*, Icon, const QString& title, const QString& text, const QStringList&, int default_button,
                int) override {
        std::printf("box: %s: %s\n", title.toStdString().c_str(), text.toStdString().c_str());
        return default_button;
    }
    QMessageBox::StandardButton standard(QWidget*, Icon, const QString& title, const QString& text,
                                         QMessageBox::StandardButtons, QMessageBox::StandardButton) override {
        std::printf("box: %s: %s\n", title.toStdString().c_str(), text.toStdString().c_str());
        return QMessageBox::Ok;
    }
    QString openFileName(QWidget*, const QString&, const QString&, const QString&) override { return {}; }
    QString saveFileName(QWidget*, const QString&, const QString&, const QString&) override { return {}; }
    QString existingDirectory(QWidget*, const QString&, const QString&) override { return {}; }
};

// The wizard after a scan of `sweeps` steps of 1 s on the simulated 384-channel
// board; false when a goal is missed or a check fails.
bool wizard(int repetitions, int sweeps) {
    sweeps = std::clamp(sweeps, 2, 255);
    QTemporaryDir dir;
    const std::string home = dir.path().toStdString();
    setenv("HOME", home.c_str(), 1);
    {
        std::ofstream config(home + "/wide.txt");
        config << "fpga serial=ME1 type=6 flags=1\n";
    }
    setenv("PELMORA_SIM_CONFIG", (home + "/wide.txt").c_str(), 1);
    static QuietPrompts quiet;
    setPrompts(&quiet);
    ProgramSettings settings;
    {
        const std::string folder = settings.getUserDirectory() + "/stimuli";
        std::filesystem::create_directories(folder);
        // Holding 200 ms, the step from -63 mV by 1 mV for 600 ms, holding 200 ms.
        std::ofstream stimulus(folder + "/a_step.vcmd");
        stimulus << "PelmoraLabStimulus\nVersion 4\nvalue_scale 0.001\ntime_scale 0.001\ndelta_count " << sweeps
                 << "\nrepeat_count 1\ndelta_delay_state 0\ndelta_delay_value 0\nmarker 0.62\nmarker 0.77\n"
                    "flat 0 200 0 0\ndelta_y -63 1 600 0 0\nflat 0 200 0 0\n";
    }
    int count = 0, handle = -1;
    if (pelmora_enumerate(&count) != 0 || count < 1 || pelmora_initialize(&handle, 0) != 0) {
        std::printf("ERROR: no simulated amplifier\n");
        return false;
    }
    AmpInterface amp(handle, &settings, false);
    const int channels = amp.hw_props.nchans;
    bool right = true;
    bool met = true;
    {
        FlowStepScanIV frame(nullptr, &settings, &amp);
        StepScanLeft* left = frame.leftPane();
        StepScanRight* pane = frame.rightPane();
        pane->multi_stimulus->run_editor = [](StimulusEditor& editor) {
            auto* list = editor.findChild<QListWidget*>("listWidget_Stimuli");
            editor.show();
            const QSignalBlocker block(list);
            const auto found = list->findItems("a_step.vcmd", Qt::MatchExactly);
            list->setCurrentRow(found.isEmpty() ? -1 : list->row(found.front()));
            editor.findChild<QPushButton*>("pushButton_Done")->click();
        };
        for (const char* box : {"checkBox_CapComp", "checkBox_Artifact", "checkBox_LeakComp"})
            if (auto* b = left->findChild<QCheckBox*>(box)) b->setChecked(false);
        frame.resize(1600, 1000);
        frame.show();
        left->goNext();
        left->goNext();
        left->findChild<QPushButton*>("pushButton_StepScan")->click();
        // The scan's store is sized and its acquisition started: stopped at
        // once, the store takes the bench's sweeps from a new run.
        left->stopAcquisition();
        if (left->current_page != 6 || left->sweeps_played != sweeps) {
            std::printf("ERROR: the scan did not start (%d sweeps planned)\n", left->sweeps_played);
            return false;
        }
        CaptureData& store = amp.getAcquireThread()->capture_data;
        store.restartRingClock(-1);
        const int sweep_samples = static_cast<int>(left->sweep_samples);
        const auto t0 = std::chrono::steady_clock::now();
        for (int k = 0; k < sweeps; ++k) {
            std::vector<short> block(static_cast<std::size_t>(sweep_samples));
            for (int c = 0; c < channels; ++c) {
                QMutexLocker lock(&store.channel_mutex[c]);
                // The step's current from 200 to 800 ms, of each channel's own
                // conductance, with a little noise.
                for (int i = 0; i < sweep_samples; ++i) {
                    const bool pulse = i >= sweep_samples / 5 && i < sweep_samples * 4 / 5;
                    const unsigned z = static_cast<unsigned>(c * 7919 + k * 104729 + i * 31) * 2654435761u;
                    const float noise = static_cast<float>(z >> 24) * 2e-14f;
                    const float level = pulse ? (k - sweeps / 2) * 2e-12f * (1 + c % 7) : 0.0f;
                    block[static_cast<std::size_t>(i)] = static_cast<short>(std::lround((level + noise) / kCount));
                }
                write_sweep_block(store, c, block.data(), static_cast<unsigned>(sweep_samples), kCount, RingBlend{});
            }
        }
        const double written = seconds_since(t0);
        const auto t1 = std::chrono::steady_clock::now();
        left->frameReady();
        QCoreApplication::processEvents();
        std::printf("\nwizard: %d channels x %d sweeps of 1 s written in %.1f s; all sweeps taken in %.0f ms\n",
                    channels, sweeps, written, seconds_since(t1) * 1e3);
        if (left->sweeps_acquired != sweeps) {
            std::printf("ERROR: %d of %d sweeps taken\n", left->sweeps_acquired, sweeps);
            return false;
        }

        // The reference's paint: the points of every sweep computed again, as
        // each paint did when its marker report recomputed them.
        auto recompute_all = [&] {
            for (int k = 0; k < sweeps; ++k) {
                step_scan::IVSweep s;
                s.sweep = k;
                s.sweeps = sweeps;
                s.steps = left->iterations;
                const long long base = static_cast<long long>(k) * left->kept_samples;
                s.first = base + step_scan::sampleIndex(left->marker_start, left->sample_period);
                s.end = base + step_scan::sampleIndex(left->marker_end, left->sample_period);
                s.x0 = left->delta_initials.at(0);
                s.dx = left->delta_steps.at(0);
                step_scan::processSweep(store, left->results, left->results_x, left->results_line, channels, s);
            }
        };
        // The points against the means of their windows, read here.
        auto points_right = [&] {
            const long long first = step_scan::sampleIndex(left->marker_start, left->sample_period);
            const long long end = step_scan::sampleIndex(left->marker_end, left->sample_period);
            for (int c : {0, channels / 2, channels - 1}) {
                QMutexLocker l0(&store.channel_mutex[c]);
                QMutexLocker l1(&left->results.channel_mutex[c]);
                const auto& y = left->results.samples[c];
                if (y.size() != static_cast<std::size_t>(sweeps)) return false;
                for (int k = 0; k < sweeps; k += 21) {
                    long double sum = 0;
                    const long long base = static_cast<long long>(k) * left->kept_samples;
                    for (long long i = base + first; i < base + end; ++i) sum += store.samples[c][static_cast<std::size_t>(i)];
                    const float mean = static_cast<float>(sum / (end - first));
                    if (std::abs(y[static_cast<std::size_t>(k)] - mean) > 1e-6f * std::abs(mean) + 1e-18f) return false;
                }
            }
            return true;
        };
        right = right && points_right();

        QImage image(frame.size(), QImage::Format_RGB32), reference_image(frame.size(), QImage::Format_RGB32);
        QPelmoraGraph* preview = left->findChild<QPelmoraGraph*>("widget_GraphPreview");
        QImage preview_image(preview->size(), QImage::Format_RGB32), pane_image(pane->size(), QImage::Format_RGB32);
        auto phase = [&](const std::string& step) {
            const int recomputed = left->ivComputations();
            const std::vector<Case> cases{
                // Its parts: the preview (every sweep of every channel) and the right pane.
                {"wizard/" + step + "_preview_part", 0,
                 [&] {
                     preview->render(&preview_image);
                     QCoreApplication::processEvents();
                 }},
                {"wizard/" + step + "_right_pane_part", 0,
                 [&] {
                     pane->render(&pane_image);
                     QCoreApplication::processEvents();
                 }},
                {"wizard/" + step + "_repaint", 0.1,
                 [&] {
                     frame.render(&image);
                     QCoreApplication::processEvents();
                 }},
                {"wizard/" + step + "_recompute_in_paint", 0,
                 [&] {
                     frame.render(&reference_image);
                     recompute_all();
                     QCoreApplication::processEvents();
                 }},
            };
            std::map<std::string, Series> figures = run_interleaved(cases, repetitions);
            met = print_figures(cases, figures, repetitions, "time") && met;
            std::printf("%s repaint against the paint that recomputed: %.0fx faster\n", step.c_str(),
                        figures["wizard/" + step + "_recompute_in_paint"].median() /
                            figures["wizard/" + step + "_repaint"].median());
            if (left->ivComputations() != recomputed) {
                std::printf("ERROR: a repaint of %s computed the IV points\n", step.c_str());
                right = false;
            }
            if (image != reference_image) {
                std::printf("ERROR: the repaint of %s differs from the reference's\n", step.c_str());
                right = false;
            }
            right = right && points_right();
        };
        phase("step7");

        // A marker moved and back: the points follow once each, after the paint.
        const std::vector<double> markers = preview->getMarkers();
        Series moved;
        for (int rep = 0; rep < repetitions; ++rep)
            for (const std::vector<double>& m : {std::vector<double>{0.5, 0.7}, markers}) {
                const int before = left->ivComputations();
                const auto t = std::chrono::steady_clock::now();
                preview->setMarkers(m);
                preview->render(&image);
                while (left->ivComputations() == before && seconds_since(t) < 60) QCoreApplication::processEvents();
                moved.v.push_back(seconds_since(t));
                if (left->ivComputations() != before + 1) {
                    std::printf("ERROR: a marker moved computed the points %d times\n", left->ivComputations() - before);
                    right = false;
                }
            }
        std::printf("%-30s %9.1f [%9.1f-%9.1f]\n", "wizard/marker_moved", moved.median() * 1e3, moved.min() * 1e3,
                    moved.max() * 1e3);
        right = right && points_right();

        const auto t2 = std::chrono::steady_clock::now();
        left->goNext();
        QCoreApplication::processEvents();
        std::printf("step 8 entered in %.0f ms\n", seconds_since(t2) * 1e3);
        phase("step8");
    }
    // The wizard closed the amplifier.
    setPrompts(nullptr);
    if (!right) std::printf("ERROR: a check failed\n");
    return met && right;
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    pelmora_test::useOwnRuntimeFolder();
    const int repetitions = std::clamp(argc > 1 ? std::atoi(argv[1]) : 5, 3, kMaxRepetitions);
    const int channels = std::clamp(argc > 2 ? std::atoi(argv[2]) : 384, 1, capture_max_channels);
    const int sweeps = std::max(2, argc > 3 ? std::atoi(argv[3]) : 127);
    int qt_argc = 1;
    QApplication app(qt_argc, argv);
    if (argc > 4 && std::string(argv[4]) == "wizard") return wizard(repetitions, sweeps) ? 0 : 1;
    if (argc > 4 && std::string(argv[4]) == "pages") {
        std::vector<int> all(static_cast<std::size_t>(channels));
        for (int c = 0; c < channels; ++c) all[static_cast<std::size_t>(c)] = c;
        return page_changes(repetitions, all, sweeps) ? 0 : 1;
    }

    const auto t0 = std::chrono::steady_clock::now();
    auto store = make_store(channels, sweeps);
    std::printf("%d channels x %d sweeps of %d samples made in %.1f s\n", channels, sweeps, kSweepSamples,
                seconds_since(t0));
    std::vector<int> all(static_cast<std::size_t>(channels));
    for (int c = 0; c < channels; ++c) all[static_cast<std::size_t>(c)] = c;

    QPelmoraGraph preview;
    preview.resize(280, 220);
    bind(preview, store.get(), all, sweeps);
    QImage preview_image(preview.size(), QImage::Format_RGB32);

    std::vector<std::unique_ptr<QPelmoraGraph>> grid;
    for (int c = 0; c < channels; ++c) {
        grid.push_back(std::make_unique<QPelmoraGraph>());
        grid.back()->resize(220, 60);
        bind(*grid.back(), store.get(), {c}, sweeps);
    }
    QImage grid_image(QSize(220, 60), QImage::Format_RGB32);

    const std::vector<Case> cases{
        {"preview/frame", 0.5,
         [&] {
             write_samples(*store, channels, kFrameSamples);
             preview.frameReady();
             preview.render(&preview_image);
         }},
        {"preview/drawn_anew", 1.0,
         [&] {
             preview.selectedChannelsChanged(all);
             preview.render(&preview_image);
         }},
        {"preview/unchanged", 0.02, [&] { preview.render(&preview_image); }},
        {"preview/every_sample", 0,
         [&] {
             preview_image.fill(Qt::white);
             every_sample(preview_image, *store, all, sweeps);
         }},
        {"grid/frame", 0.5,
         [&] {
             for (auto& g : grid) {
                 g->frameReady();
                 g->render(&grid_image);
             }
         }},
        {"grid/drawn_anew", 1.0,
         [&] {
             for (int c = 0; c < channels; ++c) {
                 std::vector<int> one{c};
                 grid[static_cast<std::size_t>(c)]->selectedChannelsChanged(one);
                 grid[static_cast<std::size_t>(c)]->render(&grid_image);
             }
         }},
    };
    std::map<std::string, Series> figures = run_interleaved(cases, repetitions);

    // The output: what the frames added equals the graph drawn whole.
    write_samples(*store, channels, kFrameSamples);
    preview.frameReady();
    preview.render(&preview_image);
    const QImage by_frames = preview_image.copy();
    preview.selectedChannelsChanged(all);
    preview.render(&preview_image);
    if (preview_image != by_frames) {
        std::printf("ERROR: the preview drawn frame by frame differs from the preview drawn whole\n");
        return 2;
    }
    const bool met = print_figures(cases, figures, repetitions, "paint time");
    const double ratio = figures["preview/every_sample"].median() / figures["preview/drawn_anew"].median();
    std::printf("preview drawn whole against every sample: %.1fx faster\n", ratio);
    grid.clear();
    store.reset();
    const bool pages = page_changes(repetitions, all, sweeps);
    return wizard(repetitions, sweeps) && pages && met ? 0 : 1;
}
