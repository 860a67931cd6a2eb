/*
 * Turns acceptance of the button box into one calibrateDialogSettings signal with both checkbox
 * states; the calibration itself is left to the receiver.
 */
#include "tools/forms/calibrate_dialog.h"

#include "ui_calibrate_dialog.h"

calibrate_dialog::calibrate_dialog(QWidget* parent) : QDialog(parent), ui(new Ui::calibrate_dialog)
{
    ui->setupUi(this);
}

calibrate_dialog::~calibrate_dialog()
{
    delete ui;
}

void calibrate_dialog::on_buttonBox_accepted()
{
    emit calibrateDialogSettings(ui->checkBox_Offset->isChecked(), ui->checkBox_Scale->isChecked());
}
