/*
 * Shows per-channel measurements in a table and steers the thread that computes them. setAmp ties
 * the panel to the StatsThread held by the amplifier's AcquireThread; from then on its updateStats
 * signal runs updateUI, which hands the check-box choices to the thread, rebuilds the table if its
 * layout changed, and fills the cells from a snapshot of the results. Without a valid amplifier
 * stats() returns null, and the slots that drive the thread leave it alone. selectionText turns
 * the selected cells into text for the clipboard.
 */
#include "acquisition/panels/statistics.h"

#include <QApplication>
#include <QClipboard>

#include <algorithm>
#include <cmath>

#include "acquisition/amp_interface.h"
#include "acquisition/stats_thread.h"
#include "shell/helpers.h"
#include "ui_statistics.h"

const QString Statistics::no_value_text = QString::fromUtf8("\u2013");

QString statistics_cell_text(double value, const QString& unit, int decimals) {
    // Not a number, an infinity, or beyond the largest prefix: no value to show.
    if (!std::isfinite(value) || std::fabs(value) >= 1e27) return Statistics::no_value_text;
    // With a scale of 1e6 and two decimals, 12345678 becomes 12.35; one space, the prefix and the
    // unit follow.
    const SiPrefix p = si_prefix(value);
    return QString::number(value / p.scale, 'f', decimals) + ' ' + QString::fromStdString(p.prefix) + unit;
}

Statistics::Statistics(QWidget* parent) : QWidget(parent), ui(new Ui::Statistics) {
    ui->setupUi(this);
    // clicked reports user actions only, so a setChecked from code does not redraw the table.
    for (QCheckBox* box : {ui->checkBox_StatsRtotal, ui->checkBox_StatsCmem, ui->checkBox_StatsTau,
                           ui->checkBox_StatsRseries, ui->checkBox_StatsRseal})
        connect(box, &QCheckBox::clicked, this, &Statistics::updateUI);
    connect(ui->pushButton_ZeroCmem, &QPushButton::clicked, this, &Statistics::zeroCmem);
    connect(ui->groupBox_StatsSelector, &QGroupBox::toggled, this, &Statistics::showStatsSelector);
    ui->table_Stats->setRowCount(0);
    ui->table_Stats->setColumnCount(0);
    ui->spinBox_RmsWindow->setValue(8);
}

Statistics::~Statistics() { delete ui; }

// Looked up afresh on each call instead of being stored, so an amplifier that has become invalid
// is noticed. The pointer leads into the AcquireThread and must not outlive it.
StatsThread* Statistics::stats() const {
    return amp && amp->valid ? &amp->getAcquireThread()->stats : nullptr;
}

int Statistics::channelCount() const { return stats() ? std::clamp(props.nchans, 0, capture_max_channels) : 0; }

void Statistics::setAmp(AmpInterface* a) {
    // The old thread must be cut off before amp is replaced, or its updates would go on redrawing
    // this table. An amplifier no longer valid is not touched.
    if (amp && amp != a && amp->valid) {
        StatsThread* old = &amp->getAcquireThread()->stats;
        disconnect(ui->spinBox_RmsWindow, nullptr, old, nullptr);
        disconnect(old, nullptr, this, nullptr);
    }
    amp = a;
    StatsThread* s = stats();
    if (!s) return;
    pelmora_get_hw_props(amp->getHandle(), &props);
    // Unique connections let setAmp be called again with the same amplifier without doubling the
    // slots. updateStats is emitted from the worker thread, so Qt queues updateUI into the thread
    // this widget lives in.
    connect(ui->spinBox_RmsWindow, &QSpinBox::valueChanged, s, &StatsThread::setRmsWindow, Qt::UniqueConnection);
    connect(s, &StatsThread::updateStats, this, &Statistics::updateUI, Qt::UniqueConnection);
    ui->frame_Main->setEnabled(props.supports_vcmd);
    // An interval of 0 switches the statistics off: processFrame then returns before copying
    // anything.
    s->setUpdateInterval(ui->checkBox_EnableStatistics->isChecked() ? ui->spinBox_UpdateInterval->value() : 0);
}

void Statistics::selectedChannelsChanged(std::vector<int>& channels) { selected_channels = channels; }

void Statistics::showStatsSelector(bool show) {
    ui->widget_StatsSelector->setVisible(show);
    // 16777215 is Qt's default maximum widget size, so showing lifts the limit; 16 pixels leave
    // the collapsed box little more than its title.
    ui->groupBox_StatsSelector->setMaximumHeight(show ? 16777215 : 16);
}

void Statistics::zeroCmem() {
    if (StatsThread* s = stats()) s->zeroCmem();
    updateUI();
}

void Statistics::setTauAdjChanged(int value) {
    StatsThread* s = stats();
    if (!s) return;
    // The spin box value is scaled by 1e-6 to seconds, so 250 becomes 0.00025 s. All channels get
    // the same adjustment, which takes effect when the next pass computes tau.
    for (int i = 0; i < channelCount(); ++i) s->setTauAdjust(i, value * 1e-6);
}

void Statistics::on_spinBox_TauAdj_valueChanged(int value) { setTauAdjChanged(value); }

void Statistics::on_spinBox_UpdateInterval_valueChanged(int value) {
    if (StatsThread* s = stats()) s->setUpdateInterval(ui->checkBox_EnableStatistics->isChecked() ? value : 0);
}

void Statistics::on_checkBox_EnableStatistics_toggled(bool checked) {
    if (StatsThread* s = stats()) s->setUpdateInterval(checked ? ui->spinBox_UpdateInterval->value() : 0);
}

void Statistics::updateUI() {
    StatsThread* s = stats();
    if (!s) return;
    s->setStatsEnabled(ui->checkBox_StatsRtotal->isChecked(), ui->checkBox_StatsCmem->isChecked(),
                       ui->checkBox_StatsTau->isChecked(), ui->checkBox_StatsRseries->isChecked(),
                       ui->checkBox_StatsRseal->isChecked(), ui->checkBox_StatsRms->isChecked());

    enum Column { Rtotal, Cmem, CmemZeroed, Tau, TauAdj, Rseries, Rseal, Rms };
    std::vector<Column> columns;
    QStringList headers;
    auto add = [&](QCheckBox* box, Column c, const char* header) {
        if (!box->isChecked()) return;
        columns.push_back(c);
        headers << header;
    };
    add(ui->checkBox_StatsRtotal, Rtotal, "R\ntotal");
    add(ui->checkBox_StatsCmem, Cmem, "Cmem");
    add(ui->checkBox_StatsCmemZeroed, CmemZeroed, "Cmem\nzeroed");
    add(ui->checkBox_StatsTau, Tau, "Tau");
    // Both Tau columns hang on the one Tau box, so they appear and vanish together.
    add(ui->checkBox_StatsTau, TauAdj, "Tau Adj");
    add(ui->checkBox_StatsRseries, Rseries, "R\nseries");
    add(ui->checkBox_StatsRseal, Rseal, "R\nseal");
    add(ui->checkBox_StatsRms, Rms, "RMS");

    const int n = channelCount();
    QTableWidget* table = ui->table_Stats;
    QStringList current;
    // The table's own headers serve as the record of its last layout. Rebuilding only when headers
    // or row count differ keeps the user's cell selection through ordinary updates.
    for (int c = 0; c < table->columnCount(); ++c)
        current << (table->horizontalHeaderItem(c) ? table->horizontalHeaderItem(c)->text() : QString());
    if (current != headers || table->rowCount() != n) {
        table->clear();
        table->setColumnCount(static_cast<int>(headers.size()));
        table->setHorizontalHeaderLabels(headers);
        table->setRowCount(n);
        QStringList rows;
        for (int i = 1; i <= n; ++i) rows << QString::number(i);
        table->setVerticalHeaderLabels(rows);
        // Every cell gets an item here because the fill loop below uses item() without a null
        // check.
        for (int r = 0; r < n; ++r)
            for (int c = 0; c < table->columnCount(); ++c) table->setItem(r, c, new QTableWidgetItem());
    }

    // The copy is taken under the thread's lock, which analyse also holds, so the cells never mix
    // two passes.
    const StatsThread::Results res = s->results();
    // The result vectors are sized separately from the table, so a row beyond their end reads as
    // 0.0.
    auto at = [](const std::vector<double>& v, int i) { return i < static_cast<int>(v.size()) ? v[i] : 0.0; };
    const int decimals = ui->spinBox_DecimalPlaces->value();
    const StepMeasures measures = step_measures(amp->acquisitionUnits(), amp->stimulusUnits());
    const QString recorded_units = QString::fromStdString(amp->acquisitionUnits());
    for (int r = 0; r < n; ++r) {
        for (std::size_t k = 0; k < columns.size(); ++k) {
            double v = 0.0;
            QString unit = "Ohm";
            // Whether the channels' recording gives this measure at all.
            bool given = measures == StepMeasures::All;
            switch (columns[k]) {
            case Rtotal: v = at(res.rtotal, r); given = measures != StepMeasures::None; break;
            case Cmem: v = at(res.cm, r); unit = "F"; break;
            // The difference from the level stored by zeroCmem: 25 pF now against 20 pF stored
            // shows 5 pF.
            case CmemZeroed: v = at(res.cm, r) - at(res.cm_zero, r); unit = "F"; break;
            case Tau: v = at(res.tau, r); unit = "s"; break;
            case TauAdj: v = at(res.tau_adjusted, r); unit = "s"; break;
            case Rseries: v = at(res.rseries, r); break;
            case Rseal: v = at(res.rseal, r); break;
            // Noise needs no step, so it is given for any recording, in the unit of the recording
            // itself.
            case Rms: v = at(res.rms, r); unit = recorded_units; given = true; break;
            }
            table->item(r, static_cast<int>(k))->setText(given ? statistics_cell_text(v, unit, decimals) : no_value_text);
        }
    }
    // Columns widen to their values and headers, and never narrow while the
    // values change.
    for (int c = 0; c < table->columnCount(); ++c) {
        const int width = table->columnWidth(c);
        table->resizeColumnToContents(c);
        if (table->columnWidth(c) < width) table->setColumnWidth(c, width);
    }
}

QString Statistics::selectionText() const {
    QString text;
    int current = -1;
    const QTableWidget* table = ui->table_Stats;
    // Column after column, each from top to bottom: one line per column.
    QModelIndexList cells = table->selectionModel()->selectedIndexes();
    // Qt returns the selected indexes in no guaranteed order, and the loop below starts a new line
    // whenever the column changes, so unsorted cells would split one column over several lines.
    std::stable_sort(cells.begin(), cells.end(), [](const QModelIndex& a, const QModelIndex& b) {
        return a.column() != b.column() ? a.column() < b.column() : a.row() < b.row();
    });
    for (const QModelIndex& index : cells) {
        if (index.column() == current) {
            text += '\t';
        } else {
            // The break comes before each column, the first included: two Tau cells give a line
            // break, then Tau, a tab, the first value, a tab and the second. Breaks inside a
            // header are removed, so R over total becomes Rtotal.
            text += '\n';
            current = index.column();
            const QTableWidgetItem* header = table->horizontalHeaderItem(current);
            text += (header ? header->text() : QString()).remove('\n') + '\t';
        }
        const QTableWidgetItem* item = table->item(index.row(), index.column());
        text += item ? item->text() : QString();
    }
    return text;
}

// With nothing selected the clipboard receives an empty text.
void Statistics::on_pushButton_CopyToClipboard_clicked() { QApplication::clipboard()->setText(selectionText()); }
