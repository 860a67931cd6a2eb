#include "tools/forms/step_scan_right.h"

#include <QDateTime>
#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QMutexLocker>
#include <QScrollArea>
#include <QTableWidgetItem>

#include <algorithm>
#include <cmath>
#include <limits>

#include "acquisition/amp_interface.h"
#include "graphs/graphmulti.h"
#include "graphs/qpelmoragraph.h"
#include "protocols/multi_stimulus.h"
#include "protocols/stimulus_library.h"
#include "tools/step_scan_math.h"
#include "ui_step_scan_right.h"

namespace {

const QStringList fixed_headers{"RHole", "RSeal", "RWholeCell", "Pass/Fail"};

// A value window for `values` on graph g: the values in the rows between
// the labels at its top (a small graph's corner labels, a larger one's
// title) and those at its bottom (the time labels, and a small graph's
// lower value beside them or in the row above), a tenth of their extent
// clear of each (a flat 0 spans `typical`); the ends whole multiples of a
// round step (1, 2 or 5 times a power of ten), so that their labels read as
// such and a 0 as 0.
graph::Span sweepFrame(const graph::Extent& values, const QPelmoraGraph& g, double typical)
{
    QFont font = g.font();
    font.setWeight(QFont::Normal);
    font.setPointSize(8);
    const QFontMetrics metrics(font);
    const int line = metrics.height(), digit = metrics.horizontalAdvance(QLatin1Char('0'));
    const int W = g.width(), H = std::max(g.height(), 1);
    const bool compact = graph::compact_graph(W, H, line, digit);

    const graph::Span whole = graph::fit_values(values, 1, typical);
    const double lo = -whole.offset - whole.range / 10, hi = whole.range - whole.offset + whole.range / 10;
    // lo ... hi in rows `above` ... H - 1 - `below`, the ends rounded outward
    // by a step of at most a fortieth of the span: a pixel of a small graph.
    const auto frame = [&](int above, int below) {
        const int band = std::max(H - above - below, 2);
        const double range = (hi - lo) * H / band;
        const double bottom = lo - range * below / H, top = bottom + range;
        double step = std::pow(10.0, std::floor(std::log10(range / 40)));
        for (double k : {5.0, 2.0})
            if (k * step <= range / 40) {
                step *= k;
                break;
            }
        if (!(step > 0) || !std::isfinite(step))
            return graph::Span{-bottom, range};
        const double first = std::floor(bottom / step), last = std::ceil(top / step);
        return graph::Span{-first * step, (last - first) * step};
    };
    if (!compact) {
        // The title's room (in 10 points, below the markers' flags) at this
        // height: the last paint's may have been at another.
        QFont title_font = font;
        title_font.setPointSize(10);
        const int title_room = std::max(H / 10, QFontMetrics(title_font).height() + 2);
        return frame(graph::handle_strip + title_room + 2, line + 4);
    }
    const graph::Span one_row = frame(line + 2, line + 3);
    // The lower value beside the time ends, as the graph will draw them (in
    // the wider of its units' texts), or in the row above.
    const graph::Viewport v = g.viewport();
    const graph::AxisEnds t = graph::axis_ends(-v.t_offset, v.t_range - v.t_offset, "s", false);
    const int t_width = metrics.horizontalAdvance(QString::fromStdString(t.lo + ".." + t.hi + " " + t.unit));
    int lo_width = 0;
    for (const char* unit : {"A", "V"}) {
        const graph::AxisEnds e = graph::axis_ends(-one_row.offset, one_row.range - one_row.offset, unit);
        lo_width = std::max(lo_width, metrics.horizontalAdvance(QString::fromStdString(e.lo + " " + e.unit)));
    }
    if (3 + lo_width - 1 + 2 * digit < W - 3 - t_width)
        return one_row;
    return frame(line + 2, 2 * line + 4);
}

// The stimulus panel pauses and resumes the wizard's acquisition through this.
class AmpStimulusAcquisition : public StimulusAcquisition {
public:
    explicit AmpStimulusAcquisition(AmpInterface* a) : amp(a) {}
    bool interruptAcquisition(bool wait) override { return amp->interruptAcquisition(wait); }
    bool resumeAcquisition(bool wait) override { return amp->resumeAcquisition(wait); }
    void setStartStimuli(bool start) override { amp->getAcquireThread()->start_stimuli = start; }
    bool isContinuous() const override { return amp->getAcquireThread()->continuous.load(); }

private:
    AmpInterface* amp;
};

}  // namespace

StepScanRight::StepScanRight(QWidget* parent, ProgramSettings* settings_in, AmpInterface* amp_in)
    : QWidget(parent), ui(new Ui::StepScanRight), settings(settings_in), amp(amp_in)
{
    ui->setupUi(this);
    {
        // The read-outs of a wide board scroll rather than shrink past their text.
        auto* area = new QScrollArea(ui->tab_RGraphView);
        area->setObjectName("scrollArea_Resistance");
        area->setWidgetResizable(true);
        area->setFrameShape(QFrame::NoFrame);
        auto* grid_widget = new QWidget(area);
        ui->horizontalLayout_4->removeItem(ui->gridLayout_Resistance);
        grid_widget->setLayout(ui->gridLayout_Resistance);
        area->setWidget(grid_widget);
        ui->horizontalLayout_4->insertWidget(0, area, 1);
        ui->horizontalLayout_4->setStretchFactor(ui->widget_ResistanceGraph, 1);
    }
    if (!amp || !amp->valid)
        return;

    const int nchans = std::clamp(amp->hw_props.nchans, 0, capture_max_channels);
    resistance_data.setChannelCount(nchans);
    qRegisterMetaType<std::vector<int>>("std::vector<int>");
    qRegisterMetaType<std::vector<int>>("std::vector<int> &");

    AcquireThread* thread = amp->getAcquireThread();
    connect(thread, &AcquireThread::frameReady, ui->graph_StepScan, &GraphMulti::frameReady);
    connect(thread, &AcquireThread::samplePeriodChanged, ui->graph_StepScan, &GraphMulti::samplePeriodChanged);
    connect(thread, &AcquireThread::frameReady, this, [this] { frameSweepViews(false); });
    connect(thread, &AcquireThread::acquireStopped, this, [this] { frameSweepViews(true); });

    resistance_data.resize(resistance_history, true, -1);
    setupResistanceGraph();

    ui->tableWidget_Resistance->setRowCount(nchans);
    ui->tableWidget_Resistance->setColumnCount(4);
    header_labels = fixed_headers;
    ui->tableWidget_Resistance->setHorizontalHeaderLabels(header_labels);
    for (int r = 0; r < nchans; ++r)
        for (int c = 0; c < 4; ++c)
            ui->tableWidget_Resistance->setCellWidget(r, c, new QLabel(" "));

    save_file_state = true;
    results_filename.clear();

    stimulus_amp = AmpProperties::fromHandle(amp->getHandle());
    stimulus_acquisition = std::make_unique<AmpStimulusAcquisition>(amp);
    multi_stimulus = new MultiStimulus(this, settings);
    ui->tabWidget_MultiStimulus->addTab(multi_stimulus, "Stimuli");
    multi_stimulus->setAmp(&stimulus_amp, stimulus_acquisition.get());
    ui->tabWidget_MultiStimulus->hide();
    multi_stimulus->setStepScanState(true);
    ui->graph_StepScan->set_step_scan(true);

    marker_info.clear();
    connect(multi_stimulus, &MultiStimulus::updateMarkerInfo, this, &StepScanRight::updateMarkerInfo);
}

StepScanRight::~StepScanRight()
{
    closeFile();
    // The panel reads stimulus_amp and stimulus_acquisition: it goes first.
    delete multi_stimulus;
    delete ui;
}

void StepScanRight::setupResistanceGraph()
{
    QPelmoraGraph* g = ui->widget_ResistanceGraph;
    g->setData(&resistance_data, nullptr);
    g->samplePeriodChanged(1.0);
    g->setUnits("s", "Ohms");
    g->setDomain(0, resistance_history);
    g->setViewport(0, -10000000, 250, 500000000, 62, 125000000);
    g->frameReady();
}

void StepScanRight::appendResistance(int channel, float ohms)
{
    if (channel < 0 || channel >= resistance_data.channel_count)
        return;
    QMutexLocker lock(&resistance_data.channel_mutex[channel]);
    auto& s = resistance_data.samples[channel];
    if (s.size() != resistance_history)
        return;
    std::move(s.begin() + 1, s.end(), s.begin());
    s[resistance_history - 1] = ohms;
    resistance_data.updateMinMax(channel, 0, resistance_history);
}

void StepScanRight::refreshResistanceGraph()
{
    ui->widget_ResistanceGraph->frameReady();
}

void StepScanRight::updateStateInfo(bool, bool, QString, int index)
{
    QTabWidget* tabs = ui->tabWidget;
    // The test pulses of other steps leave the scan's views alone.
    if (index != 6)
        fitting_sweeps = false;
    switch (index) {
    case 0:
    case 1:
        ui->stackedWidget->setCurrentWidget(ui->page_Setup);
        break;
    case 2:
        ui->stackedWidget->setCurrentWidget(ui->page_Stimulus);
        ui->tabWidget_MultiStimulus->show();
        if (multi_stimulus) {
            multi_stimulus->setStepScanState(true);
            multi_stimulus->openVcmdEditor();
        }
        break;
    case 3:
    case 4:
    case 5:
        ui->stackedWidget->setCurrentWidget(ui->page_Resistance);
        if (tabs->currentWidget() == ui->tab_StepScan || tabs->currentWidget() == ui->tab_IV)
            tabs->setCurrentWidget(ui->tab_DataTable);
        break;
    case 6:
        ui->stackedWidget->setCurrentWidget(ui->page_Resistance);
        if (tabs->currentWidget() == ui->tab_RGraphView || tabs->currentWidget() == ui->tab_DataTable)
            tabs->setCurrentWidget(ui->tab_IV);
        break;
    case 7:
        ui->stackedWidget->setCurrentWidget(ui->page_Resistance);
        tabs->setCurrentWidget(ui->tab_IV);
        break;
    default:
        break;
    }
}

void StepScanRight::clearResults(int steps, double step_size, double first_level)
{
    ui->tableWidget_Resistance->setColumnCount(4);
    header_labels = fixed_headers;
    ui->tableWidget_Resistance->setHorizontalHeaderLabels(header_labels);
    if (results)
        bindResults(results, results_x, results_line, steps, step_size, first_level);
}

void StepScanRight::setResultsGraph(CaptureData* results_new, CaptureData* results_x_new,
                                    CaptureData* results_line_new, int steps, double step_size)
{
    results = results_new;
    results_x = results_x_new;
    results_line = results_line_new;
    GraphMulti* g = ui->graph_Results;
    g->setResults(true);
    g->setDataPairsState(true);
    g->set_step_scan(false);
    g->samplePeriodChanged(1.0);
    g->setOnePer();
    record_marker.assign(results ? static_cast<std::size_t>(results->channel_count) : 0, 0);
    const auto [x_units, y_units] = resultsUnits();
    g->setDataResults(results, results_x, results_line, x_units, y_units, &record_marker, steps, step_size);
}

std::pair<std::string, std::string> StepScanRight::resultsUnits() const
{
    if (!amp)
        return {"V", "A"};
    return {amp->stimulusUnits(), amp->acquisitionUnits()};
}

void StepScanRight::bindResults(CaptureData* results_new, CaptureData* results_x_new, CaptureData* results_line_new,
                                int steps, double step_size, double first_level)
{
    GraphMulti* g = ui->graph_Results;
    g->setResultsFirstLevel(first_level);
    // The graphs span the planned steps, first to last, before and after
    // their points arrive.
    const bool planned = std::isfinite(steps * step_size) && steps * step_size != 0 && std::isfinite(first_level);
    const double last_level = first_level + (steps - 1) * step_size;
    const double none = std::numeric_limits<double>::quiet_NaN();
    g->setResultsSpan(planned && steps > 1 ? first_level : none, planned && steps > 1 ? last_level : none);
    setResultsGraph(results_new, results_x_new, results_line_new, steps, step_size);
    // Without steps the graphs span the usual steps; what an earlier scan
    // showed goes either way.
    if (!planned)
        g->setDomain(0.1, 0.2);
    g->autoScale();
    g->update_graphs();
}

void StepScanRight::setStepVoltages(const std::vector<double>& volts)
{
    header_labels = fixed_headers;
    const auto [x_units, y_units] = resultsUnits();
    for (double v : volts)
        header_labels.append(QString::fromStdString(step_scan::stepHeader(v, x_units, y_units)));
    ui->tableWidget_Resistance->setHorizontalHeaderLabels(header_labels);
}

void StepScanRight::setupStepScanRight(double sample_period_new)
{
    if (!amp)
        return;
    if (pelmora_get_hw_props(amp->getHandle(), &hw_props) != PELMORA_ERR_OK)
        hw_props = amp->hw_props;
    CaptureData& store = amp->getAcquireThread()->capture_data;
    const int nchans = std::clamp(hw_props.nchans, 0, capture_max_channels);
    for (int c = 0; c < nchans; ++c)
        store.clear(c);
    ui->graph_StepScan->setData(amp, &store);
    ui->graph_StepScan->setOnePer();
    ui->graph_StepScan->samplePeriodChanged(sample_period_new);
    ui->graph_StepScan->set_step_scan(true);
}

void StepScanRight::updateGraphSize(double window_size, double plot_size, int iterations)
{
    ui->graph_StepScan->setStepScanWindowSize(window_size, plot_size, iterations);
    ui->graph_StepScan->setDomain(0, plot_size);
    fitting_sweeps = true;
    framed_graphs.clear();
}

void StepScanRight::frameSweepViews(bool stopped)
{
    if (!fitting_sweeps)
        return;
    for (QPelmoraGraph* g : ui->graph_StepScan->graphList()) {
        // At the end from every sample the scan wrote, before from the levels.
        const graph::Extent values = g->heldValues(!stopped);
        if (values.empty)
            continue;
        // While the scan runs a view only widens, from the first sweeps the
        // scan wrote; its end frames them anew, whatever the view was before.
        graph::Extent& framed = framed_graphs[g];
        if (stopped)
            framed = {};
        framed.add(values.lo);
        framed.add(values.hi);
        // A graph laid out anew frames them at its new size.
        g->installEventFilter(this);
        frameView(g, framed);
    }
}

void StepScanRight::frameView(QPelmoraGraph* g, const graph::Extent& values)
{
    double t_offset, y_offset, t_range, y_range, t_grid, y_grid;
    g->getViewport(t_offset, y_offset, t_range, y_range, t_grid, y_grid);
    const graph::Span s = sweepFrame(values, *g, y_range);
    // The time axis stays as the scan set it.
    g->setViewport(t_offset, s.offset, t_range, s.range, t_grid, s.range / 8);
}

bool StepScanRight::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Resize && fitting_sweeps) {
        auto* g = qobject_cast<QPelmoraGraph*>(watched);
        const auto it = g ? framed_graphs.constFind(g) : framed_graphs.constEnd();
        if (it != framed_graphs.constEnd() && !it->empty)
            frameView(g, *it);
    }
    return QWidget::eventFilter(watched, event);
}

void StepScanRight::setupResultsRight(CaptureData* results_new, CaptureData* results_x_new,
                                      CaptureData* results_line_new, int steps, double step_size,
                                      QString foldername_new)
{
    setResultsGraph(results_new, results_x_new, results_line_new, steps, step_size);
    ui->tableWidget_Resistance->setColumnCount(std::max(steps, 0) + 4);
    header_labels = fixed_headers;

    if (!save_file_state)
        return;
    const std::string folder = foldername_new.toLocal8Bit().toStdString();
    const std::string name = step_scan::freeResultsName(
        folder, QDateTime::currentDateTime().toString("yyyyMMdd_hhmmss").toStdString(), "_IV_results.txt");
    results_filename = folder + "/" + name;
    emit setFilename(name);
    // A file left open by an unfinished scan says so and closes; the new one opens.
    closeFile();
    results_file.clear();
    results_file.open(results_filename, std::ios::out | std::ios::trunc);
    results_steps = std::max(steps, 0);
    results_lines = 0;
    const auto [x_units, y_units] = resultsUnits();
    step_scan::writeResultsHeader(results_file, results ? results->channel_count : 0, x_units, y_units);
}

void StepScanRight::updateResults(int current_index)
{
    ui->graph_Results->update_graphs();
    ui->graph_Results->autoScale();
    showStep(current_index, save_file_state && results_file.is_open());
}

void StepScanRight::showResults(int steps)
{
    for (int k = 0; k < steps; ++k)
        showStep(k, false);
    ui->graph_Results->update_graphs();
    ui->graph_Results->autoScale();
}

void StepScanRight::showStep(int current_index, bool write_file)
{
    if (!results || !results_x || current_index < 0 || results_x->channel_count < 1)
        return;
    const auto k = static_cast<std::size_t>(current_index);
    double header_x = 0;
    {
        QMutexLocker x_lock(&results_x->channel_mutex[0]);
        // A step that the stores do not hold yet shows and writes nothing.
        if (k >= results_x->samples[0].size())
            return;
        header_x = results_x->samples[0][k];
    }
    // The column's header, named before its values came, now from them.
    const int column = current_index + 4;
    const auto [x_units, y_units] = resultsUnits();
    const QString header = QString::fromStdString(step_scan::stepHeader(header_x, x_units, y_units));
    while (header_labels.size() <= column)
        header_labels.append(QString());
    header_labels[column] = header;
    if (column < ui->tableWidget_Resistance->columnCount()) {
        auto* item = ui->tableWidget_Resistance->horizontalHeaderItem(column);
        if (!item || item->text() != header)
            ui->tableWidget_Resistance->setHorizontalHeaderItem(column, new QTableWidgetItem(header));
    }

    const bool has_column = column < ui->tableWidget_Resistance->columnCount();
    std::vector<double> xs, ys;
    for (int i = 0; i < results->channel_count; ++i) {
        // The stores' lock order: results before results_x.
        QMutexLocker lock(&results->channel_mutex[i]);
        const auto& y = results->samples[i];
        const double value = k < y.size() ? y[k] : std::numeric_limits<double>::quiet_NaN();
        // An item, not a widget: a table of widgets grows by one per channel
        // and step, and each new one costs as many as there already are.
        if (has_column && i < ui->tableWidget_Resistance->rowCount()) {
            auto* cell = new QTableWidgetItem(QString::fromStdString(step_scan::tableValue(static_cast<float>(value), y_units)));
            cell->setFlags(Qt::ItemIsEnabled);
            ui->tableWidget_Resistance->setItem(i, column, cell);
        }
        if (write_file) {
            const int xc = i < results_x->channel_count ? i : 0;
            QMutexLocker x_lock(&results_x->channel_mutex[xc]);
            const auto& x = results_x->samples[xc];
            xs.push_back(k < x.size() ? x[k] : std::numeric_limits<double>::quiet_NaN());
            ys.push_back(static_cast<float>(value));
        }
    }
    if (write_file) {
        step_scan::writeResultsLine(results_file, xs, ys);
        results_file.flush();
        ++results_lines;
    }
}

void StepScanRight::closeFile()
{
    if (!results_file.is_open())
        return;
    // A scan that ends before its last step leaves a file that says so.
    if (results_lines < results_steps)
        step_scan::writeResultsCutShort(results_file, results_lines, results_steps);
    results_file.close();
}

void StepScanRight::startStimulusEditor()
{
    if (!multi_stimulus)
        return;
    multi_stimulus->setStepScanState(true);
    multi_stimulus->openVcmdEditor();
}

void StepScanRight::programStimulus()
{
    if (multi_stimulus)
        multi_stimulus->programStimulus(0, true);
}

void StepScanRight::setupMultiStimulus()
{
    if (multi_stimulus)
        multi_stimulus->setStepScanState(true);
}

void StepScanRight::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
}
