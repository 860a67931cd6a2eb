/*
 * Shows how often each sample value occurs, as bars in a graph grid, with read-outs for the part
 * between two markers. A file is counted by a worker thread, whose result arrives in
 * histogramDone; a live acquisition is counted frame by frame in frameReady, into stores the panel
 * owns. Both modes meet in x_points, y_points and display, from which the marker read-outs are
 * computed. Live counting needs setAmp first and then the start signal of the acquisition, which
 * resets the counts and connects the frames.
 */
#include "graphs/histogram.h"

#include <QFileInfo>
#include <QSignalBlocker>

#include <cstdio>

#include "acquisition/amp_interface.h"
#include "graphs/graphmulti.h"
#include "graphs/qpelmoragraph.h"
#include "pelmora_amp.h"
#include "shell/program_settings.h"
#include "shell/prompts.h"
#include "ui_histogram.h"

Histogram::Histogram(QWidget* parent, ProgramSettings* settings_in)
    : QWidget(parent), ui(new Ui::Histogram), settings(settings_in) {
    ui->setupUi(this);
    // The range has to come before the values: a spin box starts out at 0 to 99 and would clamp
    // -2000 to 0 and 2000 to 99.
    for (QSpinBox* box : {ui->spinBox_LowerBoundary, ui->spinBox_UpperBoundary}) box->setRange(-16383, 16383);
    ui->spinBox_LowerBoundary->setValue(-2000);
    ui->spinBox_LowerBoundary->setSuffix(" pA");
    ui->spinBox_UpperBoundary->setValue(2000);
    ui->spinBox_UpperBoundary->setSuffix(" pA");
    // Connected after the defaults are set, so that only later changes end the fitting of the
    // boundaries to the data.
    for (QSpinBox* box : {ui->spinBox_LowerBoundary, ui->spinBox_UpperBoundary})
        connect(box, &QSpinBox::valueChanged, this, [this] { bounds_from_data = false; });
    connect(ui->graph_Histogram, &GraphMulti::updateMarkerPositions, this, &Histogram::updateMarkerPositions);
    connect(ui->graph_Histogram, &GraphMulti::drawMarkersChanged, this, &Histogram::drawMarkersChanged);
    connect(&thread, &HistogramThread::histogramDone, this, &Histogram::histogramDone);
    connect(&thread, &QThread::finished, this, &Histogram::threadFinished);
    marker_positions.clear();
    for (QLabel* l : {ui->label_LowerMarker, ui->label_UpperMarker, ui->label_MarkerCount, ui->label_Range})
        l->setText("");
    for (QWidget* w : std::initializer_list<QWidget*>{ui->pushButton_Debug, ui->ToolButton_Histogram,
                                                       ui->LineEdit_Histogram, ui->label})
        w->hide();
    ui->Button_Histogram->setText("Replot");
    // The markers are shown from the start: their read-outs are the panel's.
    ui->graph_Histogram->drawVMarkers(true);
    showCountedPart();
}

// The graphs are child widgets, deleted by the base class after this class's members are gone, so
// they are unbound from the stores here. The wait comes first, as the worker may still be filling
// its own.
Histogram::~Histogram() {
    rerun = false;
    thread.wait();
    // The grid's graphs may still point at the worker's stores.
    ui->graph_Histogram->setDataPairs(nullptr, nullptr, "A", " Count", nullptr);
    delete ui;
}

// Names the file and prepares the grid but counts nothing; startHistogramThread does that.
void Histogram::setFile(QString path) {
    capture_file_path = path;
    thread.setFile(path.toLocal8Bit().toStdString());
    ui->graph_Histogram->setHistogramState(true);
    ui->graph_Histogram->setDataPairsState(true);
    showCountedPart();
}

// Live mode wins over a marker window, which is kept and shows again once live is off.
void Histogram::showCountedPart() {
    QString text;
    if (live)
        text = "Counting channel 1 of the acquisition since its start.";
    else if (window_from_markers)
        text = QString("Counting %1 to %2 of the file: the part between the playback's markers.")
                   .arg(QString::fromStdString(histogram::seconds_text(start_time)),
                        QString::fromStdString(histogram::seconds_text(end_time)));
    else
        text = "Counting the whole file.";
    ui->label_Counted->setText(text);
}

// Samples per second: a live sample period of 0.00005 s gives 20000. In live mode 0 stands for an
// unknown rate, when the thread is gone or its period is not positive.
double Histogram::countedRate() const {
    if (!live) return thread.sampleRate();
    return live_thread && live_thread->sample_period > 0 ? 1 / live_thread->sample_period : 0;
}

// One count runs at a time. Requests made meanwhile collapse into a single rerun: three changes
// during a count cause one more count, with the values that hold when it starts.
void Histogram::startHistogramThread() {
    if (run_in_hand) {
        rerun = true;  // parameters are taken when the queued run starts
        return;
    }
    run_in_hand = true;
    thread.setBucketSize(1);
    thread.setValueBoundary(ui->spinBox_LowerBoundary->value(), ui->spinBox_UpperBoundary->value());
    thread.setBoundsFromData(bounds_from_data, ui->spinBox_UpperBoundary->maximum());
    thread.setTimeBoundary(start_time, end_time);
    thread.start(QThread::InheritPriority);
}

void Histogram::threadFinished() {
    // Starting a QThread that is still running does nothing, so a rerun begun before the thread
    // has really ended would be lost.
    thread.wait();  // finished() comes just before the thread ends
    run_in_hand = false;
    if (!rerun) return;
    rerun = false;
    startHistogramThread();
}

// ---- markers ----

void Histogram::updateMarkerPositions(std::vector<double> positions) {
    marker_positions = positions;
    // Fewer than two markers enclose no range, so the read-outs go blank.
    if (positions.size() < 2) {
        for (QLabel* l : {ui->label_LowerMarker, ui->label_UpperMarker, ui->label_MarkerCount, ui->label_Range})
            l->setText("");
        return;
    }
    const histogram::Readout r = histogram::marker_readout(positions[0], positions[1], display);
    ui->label_LowerMarker->setText(QString::number(r.lower) + " pA");
    ui->label_UpperMarker->setText(QString::number(r.upper) + " pA");
    // Widened before the subtraction, so that boundaries far apart cannot overflow.
    ui->label_Range->setText(QString::number(static_cast<long long>(r.upper) - r.lower) + " pA");
    // The samples counted between the markers, and the time they take.
    const std::uint64_t n = histogram::count_between(shownBars(), r.lower, r.upper);
    // Each counted sample stands for one sample period: 5000 samples at 20000 per second make 0.25
    // s. An unknown rate shows as zero time.
    const double rate = countedRate();
    ui->label_MarkerCount->setText(
        QString::number(n) + "   Time: " +
        QString::fromStdString(histogram::seconds_text(rate > 0 ? static_cast<double>(n) / rate : 0.0)));
}

void Histogram::drawMarkersChanged(bool on) { draw_markers = on; }

// ---- live mode ----

void Histogram::setLiveState(bool on) {
    live = on;
    showCountedPart();
    for (QWidget* w : std::initializer_list<QWidget*>{ui->Button_Histogram, ui->LineEdit_Histogram,
                                                       ui->ToolButton_Histogram, ui->label})
        w->setVisible(!on);
    processed = 0;
}

// Returns a copy made under both channel locks, so callers can work on it without holding them.
// The channel is the first one selected in the first graph, or 0 without a selection; missing
// stores or a channel out of range give empty bars.
histogram::Bars Histogram::shownBars() const {
    histogram::Bars bars;
    const auto& graphs = ui->graph_Histogram->graphList();
    // The conditional yields a temporary vector in either case, and the reference keeps it alive
    // to the end of the function.
    const std::vector<int>& shown = graphs.empty() ? std::vector<int>{} : graphs.front()->selectedChannels();
    const int c = shown.empty() ? 0 : shown.front();
    if (!x_points || !y_points || c < 0 || c >= capture_max_channels) return bars;
    QMutexLocker y_lock(&y_points->channel_mutex[c]);
    QMutexLocker x_lock(&x_points->channel_mutex[c]);
    const auto& x = x_points->samples[c];
    const auto& y = y_points->samples[c];
    // Cut to the shorter store and to an even number of points: 7 and 9 points give 6.
    const std::size_t n = std::min(x.size(), y.size()) / 2 * 2;
    bars.x.assign(x.begin(), x.begin() + n);
    bars.y.assign(y.begin(), y.begin() + n);
    return bars;
}

void Histogram::resetLiveStores() {
    x_points = &live_x;
    y_points = &live_y;
    for (CaptureData* s : {x_points, y_points}) {
        s->clear(-1);
        s->resizeSamples(0, -1);
        s->setChannelCount(1);
    }
}

void Histogram::setAmp(AmpInterface* amp_new) {
    // The previous interface may be gone already: only its thread's guard is read.
    if (live_thread) disconnect(live_thread, nullptr, this, nullptr);
    live_thread = nullptr;
    write_positions = nullptr;
    acquisition_store = nullptr;
    processed = 0;
    stopped = true;
    amp = amp_new;
    // Without a usable amplifier the panel stays detached: the old thread is disconnected and no
    // pointer into it remains.
    if (!amp || !amp->valid) return;
    live = true;
    showCountedPart();
    for (QWidget* w : std::initializer_list<QWidget*>{ui->Button_Histogram, ui->LineEdit_Histogram,
                                                       ui->ToolButton_Histogram, ui->label})
        w->hide();
    processed = 0;
    for (QLabel* l : {ui->label_LowerMarker, ui->label_MarkerCount, ui->label_Range, ui->label_UpperMarker})
        l->setText("");
    live_counts.reset(lower_bound, upper_bound);
    // The worker's stores stay with the worker: live mode fills the panel's own.
    rerun = false;
    // A count in hand is waited for and no rerun follows. Its result may still be queued;
    // histogramDone drops it because live is already set.
    thread.wait();
    resetLiveStores();
    AcquireThread* t = amp->getAcquireThread();
    live_thread = t;
    // Both point into the acquisition thread's own data, so they must be cleared before that
    // thread is replaced, as is done at the top.
    write_positions = &t->record_marker;
    acquisition_store = &t->capture_data;
    ui->graph_Histogram->setHistogramState(true);
    ui->graph_Histogram->setDataPairsState(true);
    ui->graph_Histogram->setDataPairs(y_points, x_points, "A", " Count", nullptr);
    connect(t, &AcquireThread::acquireStarted, this, &Histogram::resetOnStart, Qt::UniqueConnection);
    connect(t, &AcquireThread::acquireStopped, this, &Histogram::resetOnStop, Qt::UniqueConnection);
}

void Histogram::resetOnStart() {
    processed = 0;
    stopped = false;
    // The boundaries are taken at the start of a run and stay fixed for it; changing the boxes
    // later affects the next run. They are read back after the reset because the boxes may hold
    // them in reverse.
    upper_bound = ui->spinBox_UpperBoundary->value();
    lower_bound = ui->spinBox_LowerBoundary->value();
    live_counts.reset(lower_bound, upper_bound);  // orders the pair
    lower_bound = live_counts.lower();
    upper_bound = live_counts.upper();
    resetLiveStores();
    // The connection of an earlier run may still exist, since it is dropped only in frameReady.
    // Without the unique flag a quick restart would then handle each frame twice.
    if (amp) connect(amp->getAcquireThread(), &AcquireThread::frameReady, this, &Histogram::frameReady,
                     Qt::UniqueConnection);
}

// Only notes the stop: frames still on their way are counted, and frameReady disconnects itself
// once a call finds nothing new.
void Histogram::resetOnStop() { stopped = true; }

// Counts samples from `from` up to but not including `to`, clipped to what the store holds, so
// INT64_MAX means up to its end. The lock is held while counting because the span refers to the
// store's memory directly.
void Histogram::countLive(std::int64_t from, std::int64_t to) {
    if (!acquisition_store) return;
    QMutexLocker lock(&acquisition_store->channel_mutex[0]);
    const auto& s = acquisition_store->samples[0];
    from = std::max<std::int64_t>(from, 0);
    to = std::min<std::int64_t>(to, static_cast<std::int64_t>(s.size()));
    if (from < to) live_counts.add(std::span<const float>(s.data() + from, static_cast<std::size_t>(to - from)));
}

// Takes in what was written to channel 0 since the last call, by comparing its write position with
// `processed`, then rebuilds the bars from all counts of the run.
void Histogram::frameReady() {
    const int p = write_positions.at(0);
    if (p == processed) {
        if (stopped) {
            processed = 0;
            if (amp) disconnect(amp->getAcquireThread(), &AcquireThread::frameReady, this, &Histogram::frameReady);
        }
        return;
    }
    if (p > processed) {
        countLive(processed, p);
    } else if (p >= 0 && acquisition_store) {
        // The ring wrapped: its tail after the last count, then its head.
        countLive(processed, INT64_MAX);
        countLive(0, p);
    }
    if (amp) {
        double s = scale;
        // A failed query leaves the last known scale in use.
        if (pelmora_acquire_i2d_scale(amp->getHandle(), 0, &s) == 0) scale = s;
    }
    const int b = histogram::group_size(scale);
    ui->label_MarkerCountLabel->setText("Groups of: " + QString::number(b));
    histogram::Bars bars = histogram::live_bars(live_counts, b);
    // The display range set here also limits the marker read-outs.
    if (ui->checkBox_Zeroes->isChecked())
        display = histogram::trim_empty_groups(bars, {lower_bound, upper_bound});
    else
        display = {lower_bound, upper_bound};
    for (auto [store, points] : {std::pair{x_points, &bars.x}, std::pair{y_points, &bars.y}}) {
        if (!store) continue;
        QMutexLocker lock(&store->channel_mutex[0]);
        store->samples[0].assign(points->begin(), points->end());
    }
    ui->graph_Histogram->update();
    ui->graph_Histogram->update_graphs();
    ui->graph_Histogram->autoScale();
    // A negative write position counts nothing and makes the next call begin at 0.
    processed = std::max(p, 0);
}

// ---- file mode ----

void Histogram::histogramDone(CaptureData* x, CaptureData* y, std::vector<std::vector<int> >*) {
    // Done before the check for live mode, so it happens for a dropped result too.
    thread.takeOver();
    if (live) return;  // a late result must not replace the live stores
    x_points = x;
    y_points = y;
    // The boundaries counted in: fitted to the file, they show in the boxes
    // (the boxes' own values are the user's) and limit the read-outs.
    display = thread.countedBounds();
    if (bounds_from_data) {
        // Unblocked, these changes would look like the user's and clear bounds_from_data, and
        // later counts would no longer be fitted to the data.
        const QSignalBlocker lower(ui->spinBox_LowerBoundary), upper(ui->spinBox_UpperBoundary);
        ui->spinBox_LowerBoundary->setValue(display.lower);
        ui->spinBox_UpperBoundary->setValue(display.upper);
    }
    ui->graph_Histogram->setDataPairs(y, x, "A", " Count", nullptr);
    update();
    ui->graph_Histogram->update_graphs();
    ui->graph_Histogram->autoScale();
    double lo = 0, hi = 0;
    // Markers are placed once, at the edges of the first result that has any; later counts leave
    // them where the user put them.
    if (!markers_placed && histogram::counted_edges(shownBars(), lo, hi)) {
        markers_placed = true;
        ui->graph_Histogram->setMarkers({lo, hi});
        ui->graph_Histogram->update_graphs();
    }
    // The counts have changed even if no marker moved, so the read-outs are refreshed by hand.
    updateMarkerPositions(ui->graph_Histogram->getMarkers());
    std::printf("histogram done\n");
    std::fflush(stdout);
}

void Histogram::playbackVMarkersChanged(std::vector<double> markers) {
    // The markers may come in either order: 3.5 and 1.2 give a window from 1.2 to 3.5. With any
    // other number of markers the previous window stays and is counted again.
    if (markers.size() == 2) {
        start_time = std::min(markers[0], markers[1]);
        end_time = std::max(markers[0], markers[1]);
        window_from_markers = true;
        showCountedPart();
    }
    startHistogramThread();
}

void Histogram::on_checkBox_Zeroes_toggled(bool) { startHistogramThread(); }

void Histogram::on_Button_Histogram_clicked() {
    setFile(capture_file_path);
    startHistogramThread();
    // The button is released as soon as the count is requested, not when it ends.
    ui->Button_Histogram->setChecked(false);
}

void Histogram::on_ToolButton_Histogram_clicked() {
    capture_file_path = ui->LineEdit_Histogram->text();
    const QString dir = settings ? QString::fromStdString(settings->getUserDirectory()) + "/captures" : QString();
    const QString chosen = prompts().openFileName(this, "Open File", dir, "Pelmora Lossless Capture (*.qrf)");
    if (chosen.isEmpty())
        return;  // cancelled: the file named stays
    capture_file_path = chosen;
    if (!QFileInfo::exists(capture_file_path)) {
        prompts().message(this, Prompts::Icon::Warning, "Error", "Invalid file name. File does not exist.", {"OK"}, 0, 0);
        return;
    }
    if (!capture_file_path.endsWith(".qrf", Qt::CaseInsensitive)) {
        prompts().message(this, Prompts::Icon::Warning, "Error",
                          "Invalid file name. Files needs to have \".qrf\" extension.", {"OK"}, 0, 0);
        return;
    }
    ui->LineEdit_Histogram->setText(capture_file_path);
    // The chosen file is only named here; the count waits for a later request.
    setFile(capture_file_path);
}

// Prints the counts that are not zero by index, then the scale, then each stored sample as it is
// and divided by the scale. Channel 0 stays locked for the whole listing, so whatever else needs
// its mutex waits.
void Histogram::on_pushButton_Debug_clicked() {
    const auto& counts = live_counts.counts();
    for (std::size_t i = 0; i < counts.size(); ++i)
        if (counts[i]) std::printf("%zu %llu\n", i, static_cast<unsigned long long>(counts[i]));
    std::printf("scale: %g\n", scale);
    if (amp && acquisition_store && acquisition_store->channel_count > 0) {
        QMutexLocker lock(&acquisition_store->channel_mutex[0]);
        const auto& s = acquisition_store->samples[0];
        for (std::size_t i = 0; i < s.size(); ++i) std::printf("%zu %g %g\n", i, s[i], s[i] / scale);
    }
    std::fflush(stdout);
}
