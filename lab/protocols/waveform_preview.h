// The "Waveform Preview" tool window: the first stimulus of the current
// protocol drawn over the protocol's sweeps per run, redrawn on every change.
#pragma once

#include <QMutex>
#include <QWidget>
#include <memory>

#include "protocols/preview_graph.h"
#include "protocols/segment_plot.h"

class Protocol;
namespace Ui {
class WaveformPreview;
}

class WaveformPreview : public QWidget {
    Q_OBJECT
public:
    explicit WaveformPreview(QWidget* parent = nullptr);
    ~WaveformPreview() override;

    // The graph that draws (not owned); null restores the built-in recorder.
    void setPreviewGraph(PreviewGraph* graph);
    PreviewGraph* previewGraph() const { return graph; }
    const CaptureData& timeStore() const { return time_store; }
    const CaptureData& valueStore() const { return value_store; }

signals:
    void close_me();

public slots:
    void protocolChanged(Protocol* protocol_new);
    void on_pushButton_2_clicked();

private:
    std::unique_ptr<Ui::WaveformPreview> ui;
    Protocol* protocol = nullptr;
    QMutex time_lock;
    QMutex value_lock;
    CaptureData time_store{1};
    CaptureData value_store{1};
    RecordedPreviewGraph own_graph;
    std::unique_ptr<PreviewGraph> drawing;  // the form's graph
    PreviewGraph* graph = &own_graph;
};
