// Pop-up of a grid of graphs: image export buttons and marker switches, each
// reported through a signal.
#pragma once

#include <QWidget>

namespace Ui {
class GraphOptions;
}

class GraphOptions : public QWidget {
    Q_OBJECT
public:
    explicit GraphOptions(QWidget* parent = nullptr);
    ~GraphOptions() override;

    // Set a check box without emitting anything.
    void setVMarkerChecked(bool on);
    void setVMarkerBoxChecked(bool on);
    void setHMarkerChecked(bool on);
    void setHMarkerBoxChecked(bool on);

    Ui::GraphOptions* ui;
    bool v_marker = false;
    bool v_marker_box = false;
    bool h_marker = false;
    bool h_marker_box = false;

signals:
    void copyImageToClipboard();
    void saveImageToFile();
    void setVMarker(bool out_state);
    void setVMarkerBox(bool out_state);
    void setHMarker(bool out_state);
    void setHMarkerBox(bool out_state);
    void resetMarkers();

private slots:
    void on_checkBox_VMarkers_clicked(bool checked);
    void on_checkBox_VMarkerBoxes_clicked(bool checked);
    void on_checkBox_HMarkers_clicked(bool checked);
    void on_checkBox_HMarkerBoxes_clicked(bool checked);
    void on_pushButton_CopyImageToClipboard_clicked();
    void on_pushButton_SaveImageToFile_clicked();
    void on_pushButton_ResetMarkers_clicked();
};
