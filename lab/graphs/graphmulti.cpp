/*
 * Keeps a set of trace graphs in step: the channel selection decides how many exist and which
 * channels each draws, and settings, data stores, units and markers are passed on to them. Most
 * settings are also stored here, because the grid deletes and creates graphs as the selection
 * changes and resizeGrid has to bring a new graph up to the current state. Data comes either from
 * an amplifier's acquisition thread or from stores handed in for playback, pairs or results. For a
 * live run, frames drive a small state machine that fits the views once and then leaves them
 * alone. The stimulus graph is a separate widget outside the list, so the loops over the graphs do
 * not reach it.
 */
#include "graphs/graphmulti.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QEvent>
#include <QLayout>
#include <QListWidget>
#include <QPixmap>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>

#include "acquisition/acquire_thread.h"
#include "acquisition/amp_interface.h"
#include "acquisition/capture_data.h"
#include "graphs/channelselector.h"
#include "graphs/graphoptions.h"
#include "graphs/qpelmoragraph.h"
#include "protocols/protocol.h"
#include "qdu_util.h"
#include "shell/prompts.h"
#include "ui_graphmulti.h"

namespace {
// A graph keeps room for its title, value labels and traces; a grid of
// graphs that do not fit scrolls.
constexpr int graph_min_width = 120;
constexpr int graph_min_height = 40;
}  // namespace

// The first resizeGrid runs before the column and selection signals are connected, so the initial
// layout is made once, from the values set in the form.
GraphMulti::GraphMulti(QWidget* parent) : QWidget(parent), ui(new Ui::GraphMulti) {
    ui->setupUi(this);
    options = new GraphOptions(this);
    options->setWindowFlags(Qt::Popup);
    connect(options, &GraphOptions::setVMarker, this, &GraphMulti::drawVMarkers);
    connect(options, &GraphOptions::setVMarkerBox, this, &GraphMulti::drawVMarkerBoxes);
    connect(options, &GraphOptions::setHMarker, this, &GraphMulti::drawHMarkers);
    connect(options, &GraphOptions::setHMarkerBox, this, &GraphMulti::drawHMarkerBoxes);
    connect(options, &GraphOptions::resetMarkers, this, &GraphMulti::resetMarkers);
    connect(options, &GraphOptions::copyImageToClipboard, this, &GraphMulti::copyImageToClipboard);
    connect(options, &GraphOptions::saveImageToFile, this, &GraphMulti::saveImageToFile);
    connect(ui->checkBox_Labels, &QCheckBox::toggled, this, &GraphMulti::drawLabels);
    // checkBox_ZoomTogether reaches on_checkBox_ZoomTogether_toggled by name.
    resizeGrid();
    // resizeGrid has two overloads, so qOverload names the one taking the spin box's int; it drops
    // the value and the layout reads the spin box itself.
    connect(ui->spinBox_GridColumns, &QSpinBox::valueChanged, this, qOverload<int>(&GraphMulti::resizeGrid));
    connect(ui->widget_ChannelSelector, &ChannelSelector::selectedChannelsChanged, this,
            &GraphMulti::selectedChannelsChanged);
    red_marker_state = true;
    ui->graph_Stimulus->hide();
    ui->splitter->setSizes({700, 300});
}

// The graphs go before ui, because taking them out of the grid layout still needs the ui pointers.
GraphMulti::~GraphMulti() {
    while (!graphs.empty()) {
        ui->gridLayout->removeWidget(graphs.back());
        delete graphs.back();
        graphs.pop_back();
    }
    delete ui;
}

void GraphMulti::changeEvent(QEvent* e) {
    QWidget::changeEvent(e);
    if (e->type() == QEvent::LanguageChange) ui->retranslateUi(this);
}

// Installed on each graph of the grid so that a plain wheel scrolls an overflowing grid instead of
// reaching the graph. Returning false lets the graph handle the event, true keeps it away.
bool GraphMulti::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::Wheel) return QWidget::eventFilter(watched, event);
    const auto* wheel = static_cast<QWheelEvent*>(event);
    // With Alt or Ctrl held the graph gets the wheel even when the grid could scroll.
    if (wheel->modifiers() & (Qt::AltModifier | Qt::ControlModifier)) return false;
    const QScrollArea* area = ui->scrollArea_Graphs;
    // A scroll bar maximum of 0 means everything fits in that direction; with nothing to scroll
    // either way, the wheel belongs to the graph.
    if (area->verticalScrollBar()->maximum() <= 0 && area->horizontalScrollBar()->maximum() <= 0) return false;
    // Left unhandled, the wheel goes up to the scroll area.
    event->ignore();
    return true;
}

// ---- states handed to every graph ----

void GraphMulti::drawLabels(bool enable) {
    for (auto* g : graphs) g->drawLabels(enable);
}
// Moves the live fit along with the frames: armed becomes none when the run has the shape of the
// last finished fit, which keeps the present view, and otherwise fitting. While fitting, each
// frame widens the views until the run ends or a continuous ring is full.
void GraphMulti::frameReady() {
    if (live_fit == LiveFit::armed) {
        // The run's period and protocol reach the grid before its first frame.
        if (scaled_shape && *scaled_shape == liveShape()) {
            live_fit = LiveFit::none;
        } else {
            live_fit = LiveFit::fitting;
            // From the sweep's span and the values typical of the unit.
            const double t = liveDomain();
            for (auto* g : graphs) g->fitLive(graph::Extent{}, t, false);
        }
    }
    // The graphs take in the frame before the views are fitted to what they hold.
    for (auto* g : graphs) g->frameReady();
    if (live_fit != LiveFit::fitting) return;
    if (liveRingFilled())
        finishLiveFit();
    else
        fitLiveGraphs(true);
}

// A request counts for one run and is used up here, while scale_each_run arms every run. Nothing
// is fitted yet; the first frame decides whether a fit is needed.
void GraphMulti::liveRunStarted() {
    if (!scale_requested && !scale_each_run) return;
    scale_requested = false;
    live_fit = LiveFit::armed;
}

// An armed state survives a run that delivered no frame, so the next frame still starts the fit.
void GraphMulti::liveRunEnded() {
    if (live_fit == LiveFit::fitting) finishLiveFit();
}

// What must match for a new run to keep the view of the last fit. Values that do not apply in the
// current mode are set to 0, so a leftover iteration count or run length cannot make two equal
// runs look different.
GraphMulti::LiveShape GraphMulti::liveShape() const {
    const bool continuous = live_thread && live_thread->continuous;
    return {sample_period, step_scan_state ? plot_size : continuous ? 0.0 : expected_run, step_scan_state,
            step_scan_state ? iterations : 0, continuous};
}

// The time span to show: the plot size in a step scan, otherwise what the first graph holds, but
// at least the expected length of a run that is not continuous. With 2 expected and 0.5 held the
// span is 2 from the start; with 2.5 held it grows to 2.5.
double GraphMulti::liveDomain() const {
    if (step_scan_state) return plot_size;
    const double held = graphs.empty() ? 0.0 : graphs.front()->heldDuration();
    if (live_thread && !live_thread->continuous && expected_run > 0) return std::max(expected_run, held);
    return held;
}

// True once a continuous acquisition has written at least one full ring, after which the held span
// cannot grow. The first channel of the first graph stands for all of them, channel 0 when none is
// selected.
bool GraphMulti::liveRingFilled() const {
    if (!live_thread || !live_thread->continuous || !capture_data || graphs.empty()) return false;
    const std::vector<int>& shown = graphs.front()->selectedChannels();
    const int c = shown.empty() ? 0 : shown.front();
    if (c < 0 || c >= capture_max_channels) return false;
    // The clock and the buffer size are read under one lock of the channel's mutex, so that they
    // belong together.
    QMutexLocker lock(&capture_data->channel_mutex[c]);
    const RingClock& clock = capture_data->ring_clock[c];
    const std::size_t size = capture_data->samples[c].size();
    return clock.active && size > 0 && clock.written >= size;
}

// With separate zooms each graph is fitted to its own values; zoomed together, all get one view
// covering the values of all. The grow flag is true while data still arrives and false for the
// final fit.
void GraphMulti::fitLiveGraphs(bool grow) {
    if (graphs.empty()) return;
    const double t = liveDomain();
    // While the views only widen, the levels tell the extent at little cost.
    if (!ui->checkBox_ZoomTogether->isChecked()) {
        for (auto* g : graphs) g->fitLive(g->heldValues(grow), t, grow);
        return;
    }
    graph::Extent all;
    for (auto* g : graphs) {
        const graph::Extent e = g->heldValues(grow);
        // An empty extent still has lo and hi at 0, so adding it would pull 0 into the common
        // range.
        if (e.empty) continue;
        all.add(e.lo);
        all.add(e.hi);
    }
    QPelmoraGraph* first = graphs.front();
    // Only the first graph computes a view; the others copy it, grid sizes included, so they
    // cannot differ by rounding or by their own data.
    first->fitLive(all, t, grow);
    double v[6];
    first->getViewport(v[0], v[1], v[2], v[3], v[4], v[5]);
    for (auto* g : graphs)
        if (g != first) g->setViewport(v[0], v[1], v[2], v[3], v[4], v[5]);
}

// The last fit is made without grow, so it may also tighten the views. The shape is recorded only
// now, so a run whose fit was never finished does not count as scaled.
void GraphMulti::finishLiveFit() {
    fitLiveGraphs(false);
    live_fit = LiveFit::none;
    scaled_shape = liveShape();
}
void GraphMulti::samplePeriodChanged(double period) {
    sample_period = period;
    for (auto* g : graphs) g->samplePeriodChanged(period);
}
void GraphMulti::setDomain(double x1, double x2) {
    for (auto* g : graphs) {
        g->setDomain(x1, x2);
        g->update();
    }
}
// The stores' owners call this when they wrote: what the graphs keep of
// their last paint is drawn anew.
void GraphMulti::update_graphs() {
    for (auto* g : graphs) {
        g->frameReady();
        g->update();
    }
}
void GraphMulti::set_step_scan(bool on) {
    step_scan_state = on;
    for (auto* g : graphs) g->setStepScan(on);
}
// Results tiles need a taller minimum, which depends on the font; switching back restores the
// ordinary one. resizeGrid applies the same rule to new graphs.
void GraphMulti::setResults(bool on) {
    results_state = on;
    for (auto* g : graphs) {
        g->setResults(on);
        g->setMinimumHeight(on ? QPelmoraGraph::resultsMinimumHeight(g->font()) : graph_min_height);
    }
}
void GraphMulti::setResultsSpan(double first, double last) {
    span_first = first;
    span_last = last;
    for (auto* g : graphs) g->setResultsSpan(first, last);
}
void GraphMulti::autoScale() {
    for (auto* g : graphs) g->autoScale();
}
void GraphMulti::setDataPairsState(bool on) {
    draw_pair_state = on;
    for (auto* g : graphs) g->setDataPairsState(on);
}
void GraphMulti::drawMarkers(bool draw) { drawVMarkers(draw); }
void GraphMulti::drawVMarkers(bool on) {
    draw_v_markers = on;
    emit drawMarkersChanged(on);
    for (auto* g : graphs) {
        g->drawMarkers(on);
        g->update();
    }
}
void GraphMulti::drawVMarkerBoxes(bool on) {
    draw_v_marker_boxes = on;
    for (auto* g : graphs) {
        g->drawMarkerBoxes(on);
        g->update();
    }
}
void GraphMulti::drawHMarkers(bool on) {
    draw_h_markers = on;
    for (auto* g : graphs) {
        g->drawYMarkers(on);
        g->update();
    }
}
void GraphMulti::drawHMarkerBoxes(bool on) {
    draw_h_marker_boxes = on;
    for (auto* g : graphs) {
        g->drawYMarkerBoxes(on);
        g->update();
    }
}
void GraphMulti::setHistogramState(bool on) {
    hist_state = on;
    for (auto* g : graphs) g->setHistogramState(on);
}
void GraphMulti::setRedMarkerState(bool on) {
    red_marker_state = on;
    for (auto* g : graphs) g->setRedMarkerState(on);
}
void GraphMulti::setMarkers(std::vector<double> incoming) {
    for (auto* g : graphs) g->setMarkers(incoming);
}
void GraphMulti::first_run_ended() { autoScale(); }
void GraphMulti::resetMarkers() {
    for (auto* g : graphs) g->resetMarkers();
}
void GraphMulti::zoomOut() {
    for (auto* g : graphs) g->zoomOut();
}

// ---- data modes ----

std::string GraphMulti::ampUnits() const {
    if (!amp) return "";
    pelmora_hw_props props{};
    pelmora_hw_props_ex_01 props_ex = amp->hw_props_ex_01;
    pelmora_get_hw_props(amp->getHandle(), &props);
    pelmora_get_hw_props_ex_01(amp->getHandle(), &props_ex);
    char units[64];
    narrow_copy(props_ex.acquisition_units, units, sizeof units);
    return units;
}

// Binding the same store again with the same number of channels keeps the user's selection.
// Another store, no store or another count, say 8 becoming 16, rebuilds the list and selects
// everything. Callers must save the old store before overwriting capture_data, or the comparison
// would always match.
void GraphMulti::listChannels(const CaptureData* bound, const CaptureData* store, int count) {
    ChannelSelector* selector = ui->widget_ChannelSelector;
    if (store && store == bound && count == selector->listWidget_Channels->count()) return;
    selector->setChannelCount(count);
    selector->selectAll();
}

// Binds the graphs to an amplifier's live store, or clears them when there is none or it is not
// valid. The store comes from the amplifier's thread; the second argument is not used.
void GraphMulti::setData(AmpInterface* amp_new, CaptureData*) {
    // The previous interface may be gone already: only its thread's guard is read.
    if (live_thread) {
        disconnect(live_thread, &AcquireThread::frameReady, this, &GraphMulti::frameReady);
        disconnect(live_thread, &AcquireThread::acquireStarted, this, &GraphMulti::liveRunStarted);
        disconnect(live_thread, &AcquireThread::first_run_ended, this, &GraphMulti::liveRunEnded);
    }
    // Kept as a guarded pointer for the comparison further down; if the old thread has been
    // destroyed it reads as null and so counts as a different thread.
    QPointer<AcquireThread> previous = live_thread;
    live_thread = nullptr;
    if (!amp_new || !amp_new->valid) {
        // Cleared first: the emptied selection re-lays the grid, which reads them.
        capture_data = nullptr;
        amp = nullptr;
        record_marker = nullptr;
        for (auto* g : graphs) g->setData(nullptr, nullptr);
        ui->widget_ChannelSelector->setChannelCount(0);
        return;
    }
    // Only the pointers are compared, so the old interface is not touched. With another amplifier
    // the bound store is null, which makes listChannels select all channels anew.
    const CaptureData* bound = amp == amp_new ? capture_data : nullptr;
    amp = amp_new;
    AcquireThread* thread = amp->getAcquireThread();
    capture_data = &thread->capture_data;
    const std::string units = ampUnits();
    record_marker = &thread->record_marker;
    for (auto* g : graphs) {
        g->setData(capture_data, record_marker);
        g->setUnits("s", units);
        g->autoScale();
    }
    // Comes after the stores are set, since a changed selection lays out the grid again and new
    // graphs bind to these members.
    listChannels(bound, capture_data, amp->hw_props.nchans);
    // Binding the same thread again must not break off a fit that is armed or running; another
    // thread starts without one.
    if (previous != thread) live_fit = LiveFit::none;
    live_thread = thread;
    connect(thread, &AcquireThread::frameReady, this, &GraphMulti::frameReady, Qt::UniqueConnection);
    connect(thread, &AcquireThread::acquireStarted, this, &GraphMulti::liveRunStarted, Qt::UniqueConnection);
    connect(thread, &AcquireThread::first_run_ended, this, &GraphMulti::liveRunEnded, Qt::UniqueConnection);
}

// Stores and units are kept as members because graphs created later are bound from them. Only
// results views are rescaled to the new data here; other views stay as they are.
void GraphMulti::setDataPlayback(CaptureData* store, std::string x, std::string y, std::vector<int>* marker) {
    const CaptureData* bound = capture_data;
    capture_data = store;
    record_marker = marker;
    x_units = x;
    y_units = y;
    for (auto* g : graphs) {
        g->setData(store, marker);
        g->setUnits(x_units, y_units);
        if (results_state) g->autoScale();
    }
    listChannels(bound, store, store ? store->channel_count : 0);
}

// The y store alone decides the channel list; the x store supplies the other coordinate of the
// pairs.
void GraphMulti::setDataPairs(CaptureData* y_store, CaptureData* x_store, std::string x, std::string y,
                              std::vector<int>* marker) {
    const CaptureData* bound = capture_data;
    capture_data = y_store;
    capture_data_x = x_store;
    record_marker = marker;
    x_units = x;
    y_units = y;
    for (auto* g : graphs) {
        g->setDataPairs(y_store, x_store, marker);
        g->setUnits(x_units, y_units);
        if (results_state) g->autoScale();
    }
    listChannels(bound, y_store, y_store ? y_store->channel_count : 0);
}

void GraphMulti::setDataResults(CaptureData* y_store, CaptureData* x_store, CaptureData* line_store, std::string x,
                                std::string y, std::vector<int>* marker, int steps_new, double step_size_new) {
    // Saved before capture_data is replaced, for the comparison in listChannels.
    const CaptureData* bound = capture_data;
    steps = steps_new;
    step_size = step_size_new;
    record_marker = marker;
    capture_data = y_store;
    capture_data_x = x_store;
    capture_data_line = line_store;
    x_units = x;
    y_units = y;
    for (auto* g : graphs) {
        g->setDataResults(y_store, x_store, line_store, marker, steps, step_size);
        g->setUnits(x_units, y_units);
        if (results_state) g->autoScale();
    }
    listChannels(bound, y_store, y_store ? y_store->channel_count : 0);
}

// ---- layout and channels ----

void GraphMulti::bindGraph(QPelmoraGraph* g) {
    if (amp)
        g->setData(capture_data, record_marker);
    else if (results_state)
        g->setDataResults(capture_data, capture_data_x, capture_data_line, record_marker, steps, step_size);
    else if (draw_pair_state)
        g->setDataPairs(capture_data, capture_data_x, record_marker);
    else
        g->setData(capture_data, record_marker);
}


void GraphMulti::resizeGrid(int) { resizeGrid(); }

// Brings the number of graphs in line with the selection, places them and repeats the stored
// states on each. It does not hand out channels; selectedChannelsChanged does that afterwards.
void GraphMulti::resizeGrid() {
    const int C = std::max(1, ui->spinBox_GridColumns->value());
    // Without the grid one graph draws all channels. With it each channel has its own, so an empty
    // selection leaves no graph at all, and callers that use the first one must check.
    const std::size_t wanted = ui->checkBox_Grid->isChecked() ? selected_channels.size() : 1;
    // Shrinks from the back so that the first graph, whose view and markers stand for the whole
    // grid, is kept as long as possible.
    while (graphs.size() > wanted) {
        ui->gridLayout->removeWidget(graphs.back());
        delete graphs.back();
        graphs.pop_back();
    }
    // Each graph is taken out and added again below, because a new column count moves it to
    // another cell.
    for (auto* g : graphs) ui->gridLayout->removeWidget(g);
    while (graphs.size() < wanted) {
        auto* g = new QPelmoraGraph(this);
        g->setMinimumSize(graph_min_width, graph_min_height);
        g->installEventFilter(this);
        g->setResultsFirstLevel(results_first);
        g->setResultsSpan(span_first, span_last);
        g->setExpectedDuration(expected_duration);
        graphs.push_back(g);
        bindGraph(g);
    }
    // Asked once per layout rather than once per graph, as it queries the device.
    const std::string units = amp ? ampUnits() : "";
    for (std::size_t i = 0; i < graphs.size(); ++i) {
        QPelmoraGraph* g = graphs[i];
        // An IV tile keeps room for its points between its corner labels.
        g->setMinimumHeight(results_state ? QPelmoraGraph::resultsMinimumHeight(g->font()) : graph_min_height);
        // Only the first graph reports marker positions onward. The unique connection keeps
        // repeated layouts from sending each report several times.
        if (i == 0)
            connect(g, &QPelmoraGraph::updateMarkerPositions, this, &GraphMulti::receiveMarkerPositions,
                    Qt::UniqueConnection);
        g->setStepScan(step_scan_state);
        g->setDataPairsState(draw_pair_state);
        g->setResults(results_state);
        g->setHistogramState(hist_state);
        g->setRedMarkerState(red_marker_state);
        // Cells fill row by row: with 4 columns, index 5 lands in row 1, column 1.
        ui->gridLayout->addWidget(g, static_cast<int>(i) / C, static_cast<int>(i) % C);
        connect(g, &QPelmoraGraph::changeViewport, this, &GraphMulti::graphViewportChanged, Qt::UniqueConnection);
        g->drawLabels(ui->checkBox_Labels->isChecked());
        g->drawMarkers(draw_v_markers);
        if (amp)
            g->setUnits("s", units);
        else if (results_state)  // the units of the results shown, volts and amperes until they are set
            g->setUnits(x_units == "X" ? "V" : x_units, y_units == "Y" ? "A" : y_units);
        else
            g->setUnits(x_units, y_units);
    }
}

// Stores the selection in ascending order, lays out the grid and deals the channels out to the
// graphs in consecutive blocks. The grid check box calls it with the stored list itself, to spread
// the same channels over a new number of graphs.
void GraphMulti::selectedChannelsChanged(std::vector<int>& channels) {
    selected_channels = channels;
    std::stable_sort(selected_channels.begin(), selected_channels.end());
    // A grid laid out anew has no view yet: its first graph fits its data.
    const bool fresh = graphs.empty();
    resizeGrid();
    if (graphs.empty()) return;
    const std::size_t n = graphs.size(), k = selected_channels.size();
    // Division rounded up: 5 channels on 1 graph give a block of 5, on 5 graphs blocks of 1. The
    // early return above rules out a division by 0, and with no channel the single graph gets an
    // empty list.
    const std::size_t per = (k + n - 1) / n;
    double v[6];
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t from = std::min(i * per, k), to = std::min((i + 1) * per, k);
        std::vector<int> mine(selected_channels.begin() + from, selected_channels.begin() + to);
        QPelmoraGraph* g = graphs[i];
        g->selectedChannelsChanged(mine);
        g->samplePeriodChanged(sample_period);
        if (step_scan_state) {
            g->setStepScanWindowSize(window_size, plot_size, iterations);
            g->frameReady();
        }
        // The first graph has to be finished first, as its view is read here and copied to the
        // later ones.
        if (i == 0) {
            if (fresh) g->autoScale();
            g->getViewport(v[0], v[1], v[2], v[3], v[4], v[5]);
        } else if (graphs.front()->viewChosen()) {
            g->setViewport(v[0], v[1], v[2], v[3], v[4], v[5]);
        }  // else each follows the units and duration it was given, as the first does
    }
}

void GraphMulti::on_checkBox_Grid_toggled(bool) { selectedChannelsChanged(selected_channels); }

// Changing the two controls is enough: their signals run the new layout.
void GraphMulti::setOnePer() {
    ui->checkBox_Grid->setChecked(true);
    ui->spinBox_GridColumns->setValue(4);
}

// ---- step scan and protocols ----

void GraphMulti::setStepScanViewport(QPelmoraGraph* g, double plot) {
    g->setViewport(0, 2e-9, plot, 4e-9, plot * 0.25, 1e-9);
}

void GraphMulti::setResultsFirstLevel(double level) {
    results_first = level;
    for (auto* g : graphs) g->setResultsFirstLevel(level);
}

void GraphMulti::setStepScanWindowSize(double window, double plot, int iter) {
    window_size = window;
    plot_size = plot;
    iterations = iter;
    for (auto* g : graphs) {
        g->setStepScanWindowSize(window, plot, iter);
        setStepScanViewport(g, plot);
    }
}

// Derives sample period, sweep length and run length from the protocol and switches between step
// scan and plain layout. Without a protocol or a stimulus it returns early, leaving the mode
// unchanged and sending no stepscanChanged.
void GraphMulti::protocolChanged(Protocol* p) {
    protocol = p;
    if (!p) return;
    // A rate of 0 or less keeps the previous period instead of dividing by it; a rate of 10000
    // gives 0.0001.
    if (p->sampling_rate > 0) {
        sample_period = 1 / p->sampling_rate;
        for (auto* g : graphs) g->samplePeriodChanged(sample_period);
    }
    if (p->stimuli.empty()) return;
    std::vector<pelmora_stimulus_segment_ex> segments;
    p->stimuli.front().appendSegments(segments, 0);
    double T = 0;
    int counted = 0;
    std::vector<double> step_sizes;
    // Adds up the length of one sweep from the first stimulus. Type 2 lasts its duration once per
    // ramp step, so 0.1 of type 0, 0.2 of type 1 and 10 ramp steps of 0.01 make 0.4. Other types
    // add nothing.
    for (const auto& s : segments) {
        if (s.type == 1) {
            T += s.duration;
            step_sizes.push_back(s.value_delta);
            ++counted;
        } else if (s.type == 0) {
            T += s.duration;
        } else if (s.type == 2) {
            T += s.duration * s.ramp_steps;
        }
    }
    // A step scan needs a segment of type 1 and at least two sweeps; a single sweep is shown as
    // plain traces.
    const bool on = counted > 0 && p->sweeps_per_run >= 2;
    expected_duration = T;
    // A sweep of 0.4 run 10 times gives 4; a sweep count below 1 counts as one.
    expected_run = T * std::max(p->sweeps_per_run, 1);
    for (auto* g : graphs) g->setExpectedDuration(T);
    // The layout follows a change between step scan and plain traces; a run
    // of the same kind keeps the layout, channels and view the user chose.
    const bool turned = on != step_scan_state;
    const bool reshaped = on && (T != window_size || T != plot_size || p->sweeps_per_run != iterations);
    // Set before the check box changes, because its signal lays out the grid at once and new
    // graphs read this state.
    step_scan_state = on;
    for (auto* g : graphs) g->setStepScan(on);
    if (on && turned) {
        ui->checkBox_Grid->setChecked(true);
        ui->spinBox_GridColumns->setValue(4);
    } else if (!on && turned) {
        ui->checkBox_Grid->setChecked(false);
    }
    // Follows the layout change so that graphs it has just created get the new window too; during
    // that layout the members still held the previous sizes.
    if (on && (turned || reshaped)) {
        window_size = plot_size = T;
        iterations = p->sweeps_per_run;
        for (auto* g : graphs) {
            g->setStepScanWindowSize(T, T, iterations);
            setStepScanViewport(g, T);
        }
    }
    // Sent whether or not a step scan is on, with one step size for each segment of type 1 in
    // their order.
    emit stepscanChanged(on, step_sizes);
}

// ---- viewports and markers ----

void GraphMulti::graphViewportChanged(double t_offset, double y_offset, double t_range, double y_range,
                                      double t_grid_size, double y_grid_size) {
    if (!ui->checkBox_ZoomTogether->isChecked()) return;
    for (auto* g : graphs) g->setViewport(t_offset, y_offset, t_range, y_range, t_grid_size, y_grid_size);
}

// Switching it on makes the first graph's view the common one at once; switching it off leaves the
// views as they are.
void GraphMulti::on_checkBox_ZoomTogether_toggled(bool checked) {
    if (!checked || graphs.empty()) return;
    double v[6];
    graphs.front()->getViewport(v[0], v[1], v[2], v[3], v[4], v[5]);
    for (auto* g : graphs) g->setViewport(v[0], v[1], v[2], v[3], v[4], v[5]);
}

void GraphMulti::receiveMarkerPositions(std::vector<double> positions) { emit updateMarkerPositions(positions); }

std::vector<double> GraphMulti::getMarkers() { return graphs.empty() ? std::vector<double>{} : graphs.front()->getMarkers(); }

void GraphMulti::closeWindow() { emit close_me(); }

// ---- stimulus graph ----

void GraphMulti::showStimGraph(bool show) {
    QPelmoraGraph* g = ui->graph_Stimulus;
    g->setVisible(show);
    g->setStimulusPlot(show);
    g->setDataPairsState(show);
    g->setUnits("s", "V");
    std::vector<int> channels{0};
    g->selectedChannelsChanged(channels);
}

void GraphMulti::setStimGraphData(CaptureData* y_points, CaptureData* x_points, std::vector<int>* marker) {
    ui->graph_Stimulus->setDataPairs(y_points, x_points, marker);
}

void GraphMulti::stimGraphAutoScale() { ui->graph_Stimulus->autoScale(); }

// ---- options and image export ----

void GraphMulti::on_pushButton_GraphOptions_clicked() {
    if (options->isVisible()) {
        options->hide();
        return;
    }
    options->setVMarkerChecked(draw_v_markers);
    options->setVMarkerBoxChecked(draw_v_marker_boxes);
    options->setHMarkerChecked(draw_h_markers);
    options->setHMarkerBoxChecked(draw_h_marker_boxes);
    QWidget* button = ui->pushButton_GraphOptions;
    // The button's position is relative to its parent, so the parent has to do the mapping to the
    // screen.
    const QPoint corner = button->parentWidget()->mapToGlobal(button->pos());
    options->move(corner);
    options->show();
}

// Renders the whole frame, with the graphs as its children, into a pixmap of the frame's size.
// Both the clipboard copy and the file export use it.
QPixmap GraphMulti::grabGraphs() {
    if (layout()) layout()->activate();  // a grid not yet shown has no geometry
    QFrame* frame = ui->frame_Graphs;
    QPixmap pixmap(frame->size());
    frame->render(&pixmap, QPoint(), QRegion(frame->rect()), QWidget::DrawWindowBackground | QWidget::DrawChildren);
    return pixmap;
}

void GraphMulti::copyImageToClipboard() { QApplication::clipboard()->setImage(grabGraphs().toImage(), QClipboard::Clipboard); }

void GraphMulti::saveImageToFile() {
    const QString name = prompts().saveFileName(this, "Save Graph Image", QDir::homePath(), "PNG (*.png)");
    // An empty name means the dialog was cancelled.
    if (name.isEmpty()) return;
    grabGraphs().save(name);
}
