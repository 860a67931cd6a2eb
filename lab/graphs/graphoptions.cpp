/*
 * Mirrors four marker switches in plain flags and turns the user's clicks into signals. State
 * travels both ways: the set...Checked methods bring flag and check box in line with a state
 * decided elsewhere, while the clicked slots store the user's choice and emit it. The three
 * buttons emit a request and then close the pop-up.
 */
#include "graphs/graphoptions.h"

#include "ui_graphoptions.h"

GraphOptions::GraphOptions(QWidget* parent) : QWidget(parent), ui(new Ui::GraphOptions) { ui->setupUi(this); }

GraphOptions::~GraphOptions() { delete ui; }

// Qt emits clicked() for user action only, so setChecked() here does not reach the clicked slot
// and nothing echoes back.
void GraphOptions::setVMarkerChecked(bool on) {
    v_marker = on;
    ui->checkBox_VMarkers->setChecked(on);
}
void GraphOptions::setVMarkerBoxChecked(bool on) {
    v_marker_box = on;
    ui->checkBox_VMarkerBoxes->setChecked(on);
}
void GraphOptions::setHMarkerChecked(bool on) {
    h_marker = on;
    ui->checkBox_HMarkers->setChecked(on);
}
void GraphOptions::setHMarkerBoxChecked(bool on) {
    h_marker_box = on;
    ui->checkBox_HMarkerBoxes->setChecked(on);
}

void GraphOptions::on_checkBox_VMarkers_clicked(bool checked) {
    v_marker = checked;
    emit setVMarker(checked);
}
void GraphOptions::on_checkBox_VMarkerBoxes_clicked(bool checked) {
    v_marker_box = checked;
    emit setVMarkerBox(checked);
}
void GraphOptions::on_checkBox_HMarkers_clicked(bool checked) {
    h_marker = checked;
    emit setHMarker(checked);
}
void GraphOptions::on_checkBox_HMarkerBoxes_clicked(bool checked) {
    h_marker_box = checked;
    emit setHMarkerBox(checked);
}
void GraphOptions::on_pushButton_CopyImageToClipboard_clicked() {
    emit copyImageToClipboard();
    close();
}
void GraphOptions::on_pushButton_SaveImageToFile_clicked() {
    emit saveImageToFile();
    close();
}
void GraphOptions::on_pushButton_ResetMarkers_clicked() {
    emit resetMarkers();
    close();
}
