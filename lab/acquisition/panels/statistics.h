// The live statistics table: one row per amplifier channel, one column per
// chosen measurement of the acquisition's StatsThread, with the options that
// drive the thread and a copy of selected cells to the clipboard.
#pragma once

#include <QStringList>
#include <QWidget>

#include <vector>

#include "pelmora_amp.h"

class AmpInterface;
class StatsThread;
namespace Ui {
class Statistics;
}

// A cell's text: the value with its prefix and unit ("12.35 MOhm",
// "15.26 \u00b5V"); a value that is not finite, or beyond every prefix, shows
// as Statistics::no_value_text.
QString statistics_cell_text(double value, const QString& unit, int decimals);

class Statistics : public QWidget {
    Q_OBJECT
public:
    // What a cell shows for a measure the channel's recording does not give.
    static const QString no_value_text;

    explicit Statistics(QWidget* parent = nullptr);
    ~Statistics() override;

    void setAmp(AmpInterface* amp);
    Ui::Statistics* form() const { return ui; }
    // The tab-separated text of the selected cells, one line per column.
    QString selectionText() const;

public slots:
    void selectedChannelsChanged(std::vector<int>& channels);
    void showStatsSelector(bool show);
    void zeroCmem();
    void setTauAdjChanged(int value);
    void updateUI();

private slots:
    void on_pushButton_CopyToClipboard_clicked();
    void on_spinBox_TauAdj_valueChanged(int value);
    void on_spinBox_UpdateInterval_valueChanged(int value);
    void on_checkBox_EnableStatistics_toggled(bool checked);

private:
    StatsThread* stats() const;
    int channelCount() const;

    AmpInterface* amp = nullptr;
    Ui::Statistics* ui;
    pelmora_hw_props props{};
    std::vector<int> selected_channels;
};
