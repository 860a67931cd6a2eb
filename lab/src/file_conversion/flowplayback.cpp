#include "file_conversion/flowplayback.h"

#include <QEvent>
#include <QMutexLocker>
#include <cstring>
#include <algorithm>
#include <cmath>
#include <limits>

#include "graphs/graphmulti.h"
#include "protocols/protocol.h"
#include "tools/step_scan_math.h"
#include "shell/program_settings.h"
#include "shell/prompts.h"
#include "ui_flowplayback.h"

FlowPlayback::FlowPlayback(QWidget* parent, ProgramSettings* settings)
    : QWidget(parent), ui(new Ui::FlowPlayback), settings(settings) {
    playbackThread.captureData = &playbackData;
    ui->setupUi(this);
    // The thread queues one update at a time; the graphs take at most one a
    // frame interval, and the end of a run always repaints them.
    paceTimer.setSingleShot(true);
    paceTimer.setInterval(frame_interval_ms);
    connect(&paceTimer, &QTimer::timeout, this, [this] {
        if (repaintPending)
            repaintGraphs();
    });
    connect(&playbackThread, &PlaybackThread::updateData, this, &FlowPlayback::dataArrived);
    connect(&playbackThread, &PlaybackThread::playbackDone, this, &FlowPlayback::playbackEnded);
    connect(ui->graph, &GraphMulti::updateMarkerPositions, this, &FlowPlayback::updateMarkerPositions);
    ui->ToolButton_Capture->hide();
    ui->LineEdit_Capture->hide();
    ui->pushButton_IV->setEnabled(false);
}

FlowPlayback::~FlowPlayback() {
    stopPlayback();
    delete ui;
}

namespace {

// Samples of a sweep of `seconds` at the file's sample period (the protocol's
// rate when the file holds none); 0 when it cannot be known.
std::uint64_t samples_of(double seconds, double period, double rate) {
    const double n = period > 0 && std::isfinite(period) ? seconds / period : seconds * rate;
    if (!(n >= 1) || !std::isfinite(n))
        return 0;
    return static_cast<std::uint64_t>(std::llround(std::min(n, 1e15)));
}

// The unit the recording named in its channel labels, "<channel>(<unit>)".
std::string channel_units(int reader, int channels) {
    if (channels < 1)
        return "A";
    char label[256] = {};
    if (qrfr_get_channel_label(reader, 0, label, sizeof label) != QRF_OK)
        return "A";
    const std::string text(label, strnlen(label, sizeof label));
    const std::size_t open = text.rfind('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close <= open + 1)
        return "A";
    return text.substr(open + 1, close - open - 1);
}

}  // namespace

void FlowPlayback::setCaptureFilename(QString name) { ui->LineEdit_Capture->setText(name); }

void FlowPlayback::stopPlayback() {
    playbackThread.stop();
    playbackThread.wait();
}

void FlowPlayback::playSection(std::uint64_t first, std::uint64_t last) {
    stopPlayback();
    playedFirst = first;
    playbackThread.setCapture(captureFilename.toStdString(), first, last);
    ++runsStarted;
    playbackThread.start(QThread::InheritPriority);
}

void FlowPlayback::applyDisplayMode() {
    const bool sweeps = sweepsPerRun >= 2;
    const bool step_scan = sweeps && !plotFull;
    ui->graph->set_step_scan(step_scan);
    ui->pushButton_IV->setEnabled(step_scan);
    ui->graph->drawMarkers(step_scan);
    ui->checkBox_PlotFull->setEnabled(sweeps);
}

void FlowPlayback::showEmpty() {
    loaded = false;
    fileInfo = qrf_file_info{};
    ui->comboBox_Section->clear();
    playbackData.clear(-1);
    playbackData.setChannelCount(0);
    ui->graph->setDataPlayback(&playbackData, "s", "A", nullptr);
    ui->pushButton_IV->setEnabled(false);
    ui->checkBox_PlotFull->setEnabled(false);
    ui->graph->drawMarkers(false);
    ui->graph->set_step_scan(false);
}

void FlowPlayback::loadCapture(QString file) {
    // A reload must not clear the store under a running pass.
    stopPlayback();
    captureFilename = file;
    const std::string path = captureFilename.toStdString();

    readerHandle = -1;
    fileInfo = qrf_file_info{};
    if (qrfr_open(&readerHandle, path.c_str()) != QRF_OK || qrfr_get_info(readerHandle, &fileInfo) != QRF_OK) {
        if (readerHandle >= 0)
            qrfr_close(readerHandle);
        readerHandle = -1;
        showEmpty();
        informationOk(this, QStringLiteral("Error"), QStringLiteral("Unable to read the capture file: ") + file);
        return;
    }
    loaded = true;
    sweepsPerRun = 1;
    samplingRate = 20000.0;
    results.setChannelCount(fileInfo.channels);
    results_x.setChannelCount(fileInfo.channels);
    results_line.setChannelCount(fileInfo.channels);

    int items = 0;
    qrfr_header_metadata_get_count(readerHandle, &items);
    int protocol_index = -1, protocol_size = 0;
    for (int i = 0; i < items; ++i) {
        int id = 0, size = 0;
        if (qrfr_header_metadata_get_info(readerHandle, i, &id, &size) == QRF_OK && id == playback_protocol_item) {
            protocol_index = i;
            protocol_size = std::max(size, 0);
            break;
        }
    }
    std::vector<double> found_markers;
    std::pair<double, double> settled{0.0, 0.0};
    double sweep_seconds = 0;
    if (protocol_index >= 0) {
        std::string text(static_cast<std::size_t>(protocol_size), '\0');
        if (protocol_size == 0 ||
            qrfr_header_metadata_get(readerHandle, protocol_index, text.data(), protocol_size) != QRF_OK)
            text.clear();
        const PlaybackProtocol p = scan_playback_protocol(text);
        deltaValues = p.deltaValues;
        deltaSteps = p.deltaSteps;
        if (p.samplingRate)
            samplingRate = *p.samplingRate;
        if (p.holdingVoltage)
            holdingVoltage = *p.holdingVoltage;
        if (p.sweepsPerRun)
            sweepsPerRun = *p.sweepsPerRun;
        found_markers = p.markers;
        Protocol protocol;
        std::istringstream in(text);
        if (protocol.read(in).empty()) {
            std::vector<pelmora_stimulus_segment_ex> segments;
            if (!protocol.stimuli.empty())
                protocol.stimuli.front().appendSegments(segments);
            // A sweep lasts as long as the stimulus the amplifier played; the
            // protocol's sweep duration stands in for a stimulus without length.
            // A gap-free recording of one sweep is shown whole.
            if (protocol.acquire_mode == 4 || sweepsPerRun >= 2) {
                sweep_seconds = step_scan::sweepShape(segments).window_length;
                // (only when the text states one: the default is no recording's)
                if ((!(sweep_seconds > 0) || !std::isfinite(sweep_seconds)) &&
                    text.find("sweep_duration ") != std::string::npos)
                    sweep_seconds = protocol.sweep_duration;
            }
            // Without a marker pair (and none kept) the IV window sits where the
            // first delta segment settled, not at the start of the sweep.
            if (found_markers.size() != 2)
                settled = step_scan::settledWindow(segments);
        }
    } else {
        sweepsPerRun = 1;
        samplingRate = fileInfo.sample_rate;
    }

    if (found_markers.size() == 2)
        markers = found_markers;
    else if (markers.size() == 2)
        ;  // the previous file's pair stays
    else if (settled.second > settled.first)
        markers = {settled.first, settled.second};
    else
        markers = {0.0, 0.001};
    ui->graph->setMarkers(markers);

    applyDisplayMode();
    ui->graph->samplePeriodChanged(fileInfo.sample_period);
    playbackData.setChannelCount(fileInfo.channels);
    playbackData.clear(-1);
    valueUnits = channel_units(readerHandle, fileInfo.channels);
    ui->graph->setDataPlayback(&playbackData, "s", valueUnits, nullptr);
    qrfr_close(readerHandle);
    readerHandle = -1;

    // One sweep's duration is the visible domain. A recording cut short holds
    // fewer samples than its sweeps: the sweep keeps the protocol's length
    // and the last one is drawn as far as it goes. Without a sweep length
    // the file is cut into its sweeps (or shown whole).
    const int sweeps = std::max(sweepsPerRun, 1);
    sweepLength = samples_of(sweep_seconds, fileInfo.sample_period, samplingRate);
    if (sweepLength == 0)
        sweepLength = fileInfo.total_samples / static_cast<std::uint64_t>(sweeps);
    const double sweep = static_cast<double>(sweepLength) * fileInfo.sample_period;
    if (std::isfinite(sweep) && sweep > 0) {
        ui->graph->setDomain(0, sweep);
        ui->graph->setStepScanWindowSize(sweep, sweep, sweeps);
    }
    fitPending = true;

    // Emptying and refilling the list stops and restarts the playback.
    ui->comboBox_Section->clear();
    const std::uint64_t sections =
        fileInfo.total_samples / sectionLength + (fileInfo.total_samples % sectionLength != 0 ? 1 : 0);
    for (std::uint64_t k = 0; k < sections; ++k)
        ui->comboBox_Section->addItem(QString::number(k));
    ui->comboBox_Section->setCurrentIndex(sections > 0 ? 0 : -1);
    playSection(0, sectionLength);
}

void FlowPlayback::on_comboBox_Section_currentIndexChanged(int index) {
    if (index < 0 || !loaded) {
        stopPlayback();
        return;
    }
    const std::uint64_t k = static_cast<std::uint64_t>(index);
    playSection(k * sectionLength, (k + 1) * sectionLength);
}

void FlowPlayback::on_checkBox_PlotFull_toggled(bool checked) {
    plotFull = checked;
    if (captureFilename.isEmpty())
        return;
    loadCapture(captureFilename);
    ui->graph->autoScale();
}

void FlowPlayback::updateMarkerPositions(std::vector<double> marker_positions) {
    if (marker_positions.size() != 2)
        return;
    std::vector<double> sorted = marker_positions;
    std::sort(sorted.begin(), sorted.end());
    // Before the first load there is no pair to compare with.
    if (markers.size() == 2 && sorted == markers)
        return;
    markers = marker_positions;
    emit playbackVMarkersChanged(markers);
}

void FlowPlayback::computeIV() {
    wholeSweeps = 0;
    const int S = sweepsPerRun;
    if (S < 1 || !loaded || markers.size() != 2)
        return;
    // The stores hold at most capture_max_channels channels.
    const int C = std::min<int>(fileInfo.channels, results.channel_count);
    const std::uint64_t total = fileInfo.total_samples;
    const std::uint64_t L = sweepLength;
    if (L == 0)
        return;  // more sweeps than samples: no sweep holds a sample
    // Only whole sweeps give a point: a recording cut short ends inside one.
    const int W = static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(S), total / L));
    for (CaptureData* store : {&results, &results_x, &results_line})
        for (int c = 0; c < C; ++c) {
            QMutexLocker lock(&store->channel_mutex[static_cast<std::size_t>(c)]);
            store->samples[static_cast<std::size_t>(c)].clear();
        }
    const double V = deltaValues.empty() ? 0.0 : deltaValues[0];
    const double dV = deltaSteps.empty() ? 0.0 : deltaSteps[0];

    // Window offsets from the start of the section played last, cut toward zero.
    constexpr double limit = 4e18;
    auto offset = [&](double seconds) {
        const double v = std::trunc(seconds * samplingRate);
        return static_cast<std::int64_t>(std::isnan(v) ? 0.0 : std::clamp(v, -limit, limit));
    };
    std::int64_t a = offset(std::min(markers[0], markers[1]));
    std::int64_t b = offset(std::max(markers[0], markers[1]));

    // The windows are read from the file, so that sweeps beyond the played
    // section and samples the thread has not reached yet count too; a window
    // is cut at the file's bounds, and one without samples gives NaN.
    int reader = -1;
    if (qrfr_open(&reader, captureFilename.toStdString().c_str()) != QRF_OK) {
        if (reader >= 0)
            qrfr_close(reader);
        return;
    }
    std::vector<float> chunk(65536);
    std::vector<float> means(static_cast<std::size_t>(C));
    const std::int64_t file_end = static_cast<std::int64_t>(std::min<std::uint64_t>(total, std::uint64_t(1) << 62));
    for (int i = 1; i <= W; ++i) {
        const std::int64_t base = static_cast<std::int64_t>(playedFirst);
        const std::int64_t first = std::clamp<std::int64_t>(base + a, 0, file_end);
        const std::int64_t last = std::clamp<std::int64_t>(base + b, 0, file_end);
        for (int c = 0; c < C; ++c) {
            long double sum = 0;
            bool ok = true;
            for (std::int64_t p = first; ok && p < last;) {
                const unsigned n = static_cast<unsigned>(std::min<std::int64_t>(last - p, 65536));
                ok = qrfr_read_f(reader, c, static_cast<std::uint64_t>(p), n, chunk.data()) == QRF_OK;
                for (unsigned k = 0; ok && k < n; ++k)
                    sum += chunk[k];
                p += n;
            }
            const std::int64_t count = last - first;
            means[static_cast<std::size_t>(c)] =
                ok && count > 0 ? static_cast<float>(sum / count) : std::numeric_limits<float>::quiet_NaN();
        }
        for (int c = 0; c < C; ++c) {
            const float m = means[static_cast<std::size_t>(c)];
            QMutexLocker lock_results(&results.channel_mutex[static_cast<std::size_t>(c)]);
            QMutexLocker lock_x(&results_x.channel_mutex[static_cast<std::size_t>(c)]);
            QMutexLocker lock_line(&results_line.channel_mutex[static_cast<std::size_t>(c)]);
            auto& r = results.samples[static_cast<std::size_t>(c)];
            auto& x = results_x.samples[static_cast<std::size_t>(c)];
            auto& line = results_line.samples[static_cast<std::size_t>(c)];
            r.resize(static_cast<std::size_t>(i));
            r[static_cast<std::size_t>(i - 1)] = m;
            if (i == 1) {
                x.assign(1, static_cast<float>(V));
                line.assign(1, m);
            } else if (i == 2) {
                x.resize(static_cast<std::size_t>(W));
                line.resize(static_cast<std::size_t>(W));
                x[1] = static_cast<float>(V + dV);
                line[1] = m;
                for (int k = 2; k < W; ++k) {
                    x[static_cast<std::size_t>(k)] = static_cast<float>(V + k * dV);
                    line[static_cast<std::size_t>(k)] = 2 * line[static_cast<std::size_t>(k - 1)] -
                                                        line[static_cast<std::size_t>(k - 2)];
                }
            }
        }
        emit autoScale_iv();
        a += static_cast<std::int64_t>(std::min<std::uint64_t>(L, std::uint64_t(1) << 62));
        b += static_cast<std::int64_t>(std::min<std::uint64_t>(L, std::uint64_t(1) << 62));
    }
    qrfr_close(reader);
    wholeSweeps = W;
}

void FlowPlayback::on_pushButton_IV_clicked() {
    computeIV();
    emit createIV(captureFilename, &results, &results_x, &results_line, wholeSweeps,
                  deltaSteps.empty() ? 0.0 : deltaSteps[0], sweepsPerRun, QString::fromStdString(valueUnits),
                  deltaValues.empty() ? std::numeric_limits<double>::quiet_NaN() : deltaValues[0]);
}

void FlowPlayback::dataArrived() {
    playbackThread.updateTaken();
    if (paceTimer.isActive()) {
        repaintPending = true;
        return;
    }
    repaintGraphs();
}

void FlowPlayback::repaintGraphs() {
    repaintPending = false;
    ui->graph->update_graphs();
    paceTimer.start();
}

void FlowPlayback::playbackEnded() {
    // What the last passes wrote is drawn, however the pacing stood.
    paceTimer.stop();
    repaintPending = false;
    ui->graph->update_graphs();
    // Each run ends with one report: with all of them in, the last run is over.
    if (++runsEnded == runsStarted && fitPending) {
        fitPending = false;
        ui->graph->autoScale();
    }
}

void FlowPlayback::enableHistButton() { ui->pushButton_Histogram->setEnabled(true); }

void FlowPlayback::on_pushButton_Histogram_clicked() { emit createHistogram(captureFilename); }

void FlowPlayback::on_ToolButton_Capture_clicked() {
    captureFilename = ui->LineEdit_Capture->text();
    captureFilename = prompts().openFileName(this, QStringLiteral("Open File"),
                                             settings ? QString::fromStdString(settings->getUserDirectory()) : QString(),
                                             QStringLiteral("Pelmora Lossless Capture (*.qrf)"));
    if (captureFilename.isEmpty())
        return;
    if (captureFilename.endsWith(QStringLiteral(".qrf"), Qt::CaseInsensitive)) {
        ui->LineEdit_Capture->setText(captureFilename);
        loadCapture(captureFilename);
        return;
    }
    prompts().message(this, Prompts::Icon::Warning, QStringLiteral("Error"),
                      QStringLiteral("Invalid file name. Files needs to have \".qrf\" extension."),
                      {QStringLiteral("OK")}, 0, -1);
}

void FlowPlayback::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
}
