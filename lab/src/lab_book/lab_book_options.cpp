/*
 * Carries a lab book's three flags to the panel's controls and back: open_lab_book_options presets
 * the panel and connects it to the book, and OK sends the controls' state through that connection.
 */
#include "lab_book/lab_book_options.h"

#include "lab_book/lab_book.h"
#include "ui_labbookoptions.h"

LabBookOptions::LabBookOptions(QWidget* parent) : QWidget(parent), ui(new Ui::LabBookOptions) {
    ui->setupUi(this);
    ui->checkBox_Backup->hide();
    ui->pushButton_Help->hide();
}

LabBookOptions::~LabBookOptions() { delete ui; }

void LabBookOptions::on_pushButton_OK_clicked() {
    // All has no test of its own: with neither Never nor Vital checked, the flags sent are write
    // true and vital false.
    emit setLabBookOptions(!ui->radioButton_Never->isChecked(), ui->radioButton_Vital->isChecked(),
                           ui->checkBox_TOD->isChecked());
    emit close_me();
}

void LabBookOptions::on_pushButton_Cancel_clicked() { emit close_me(); }

void LabBookOptions::setOptions(bool write_state, bool vital_state, bool tod_state) {
    ui->checkBox_TOD->setChecked(tod_state);
    // Writing off is tested first, so Never is shown even when the vital filter is on.
    if (!write_state)
        ui->radioButton_Never->setChecked(true);
    else if (vital_state)
        ui->radioButton_Vital->setChecked(true);
    else
        ui->radioButton_All->setChecked(true);
}

LabBookOptions* open_lab_book_options(QWidget* parent, LabBook* book) {
    auto* panel = new LabBookOptions(parent);
    panel->setOptions(book->getWriteState(), book->getVitalState(), book->getTODState());
    QObject::connect(panel, &LabBookOptions::setLabBookOptions, book, &LabBook::setLabBookOptions);
    return panel;
}
