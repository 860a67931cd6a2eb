/*
 * Lets the user choose how captures are named, where they go, and two display settings. In
 * FilenameMode the radio-button slots only change the local naming_mode and redraw the preview;
 * nothing reaches the program settings until Ok has passed its folder check, so Cancel drops the
 * choice. AcquireOptions fills its widgets from the settings once, at construction, and copies
 * them back on Ok. Both finish by emitting close_me and leave the closing itself to the receiver
 * of that signal.
 */
#include "acquisition/panels/capture_options.h"

#include <QDate>
#include <QDateTime>
#include <QFileInfo>

#include <algorithm>

#include "acquisition/acquire_thread.h"
#include "shell/program_settings.h"
#include "shell/prompts.h"
#include "ui_acquire_options.h"
#include "ui_filename_mode.h"

FilenameMode::FilenameMode(QWidget* parent, ProgramSettings* s)
    : QDialog(parent), ui(new Ui::FilenameMode), settings(s), naming_mode(s->getFilenameOutputMode()) {
    ui->setupUi(this);
    ui->lineEdit_Filename->setEnabled(false);
    ui->lineEdit_Filename2->setEnabled(false);
    // setChecked emits no clicked signal, so the slots below do not run here and the preview needs
    // its own call. A stored mode outside 0 to 2 checks no button and leaves the name fields
    // untouched.
    if (naming_mode == 0) ui->radioButton_Timestamp->setChecked(true);
    if (naming_mode == 1) ui->radioButton_DateSequential->setChecked(true);
    if (naming_mode == 2) ui->radioButton_CustomSequential->setChecked(true);
    showPreview();
    ui->lineEdit_Foldername->setText(QString::fromStdString(settings->getRecordDirectory()));
}

FilenameMode::~FilenameMode() { delete ui; }

void FilenameMode::on_radioButton_Timestamp_clicked() {
    naming_mode = 0;
    showPreview();
}

void FilenameMode::on_radioButton_DateSequential_clicked() {
    naming_mode = 1;
    showPreview();
}

void FilenameMode::on_radioButton_CustomSequential_clicked() {
    naming_mode = 2;
    showPreview();
}

void FilenameMode::showPreview() {
    switch (naming_mode) {
    case 0:
        ui->lineEdit_Filename->setEnabled(false);
        ui->lineEdit_Filename2->setEnabled(false);
        ui->lineEdit_Filename->setText(QDateTime::currentDateTime().toString("yyyyMMdd_"));
        ui->lineEdit_Filename2->setText(QDateTime::currentDateTime().toString("hhmmss_zzz") + ".qrf");
        break;
    case 1: {
        ui->lineEdit_Filename->setEnabled(false);
        ui->lineEdit_Filename2->setEnabled(false);
        // The name the next recording will take, split after the date.
        const QString date = QDate::currentDate().toString("yyyyMMdd");
        const QString name = QString::fromStdString(AcquireThread::nextCaptureName(settings->getRecordDirectory(), 1, ""));
        // The date takes 8 characters and one separator follows, so yyyyMMdd_0003.qrf yields
        // 0003.qrf from position 9 on.
        const QString number = name.mid(date.size() + 1);
        // For the number 0000 the underscore moves to the second field; the two fields read
        // together still give the same name.
        if (number == "0000.qrf") {
            ui->lineEdit_Filename->setText(date);
            ui->lineEdit_Filename2->setText("_0000.qrf");
        } else {
            ui->lineEdit_Filename->setText(date + "_");
            ui->lineEdit_Filename2->setText(number);
        }
        break;
    }
    case 2:
        // The one mode with an editable field: Ok stores its text. Choosing the mode again reloads
        // the saved name over anything typed but not saved.
        ui->lineEdit_Filename->setEnabled(true);
        ui->lineEdit_Filename->setText(QString::fromStdString(settings->getFilenameCustom()));
        ui->lineEdit_Filename2->setEnabled(false);
        ui->lineEdit_Filename2->setText("_0000.qrf");
        break;
    default:
        break;
    }
}

void FilenameMode::on_toolButton_Foldername_clicked() {
    ui->lineEdit_Foldername->setText(prompts().existingDirectory(
        this, "Destination Directory", QString::fromStdString(settings->getRecordDirectory())));
}

void FilenameMode::on_pushButton_Ok_clicked() {
    // Failing the check leaves the dialog open and the settings unchanged, so the user can correct
    // the folder.
    const QString folder = ui->lineEdit_Foldername->text();
    // Captures are written into this folder: it must be one.
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) {
        prompts().message(this, Prompts::Icon::Warning, "Directory doesn't exist", "Please select a valid directory.",
                          {"Ok"}, 0, 0);
        return;
    }
    // Starting from the stored naming keeps the custom name when another mode is chosen.
    ProgramSettings::CaptureNaming naming = settings->getCaptureNaming();
    naming.mode = naming_mode;
    naming.directory = folder.toLocal8Bit().toStdString();
    if (naming_mode == 2) naming.custom = ui->lineEdit_Filename->text().toLocal8Bit().toStdString();
    settings->setCaptureNaming(naming);
    settings->save();
    emit close_me();
}

void FilenameMode::on_pushButton_Cancel_clicked() { emit close_me(); }

AcquireOptions::AcquireOptions(QWidget* parent, ProgramSettings* s)
    : QWidget(parent), ui(new Ui::AcquireOptions), settings(s) {
    ui->setupUi(this);
    ui->doubleSpinBox_DisplayWindow->setValue(settings->getDisplayWindow());
    // Any stored value other than 1 shows as unchecked, and Ok then writes it back as 0.
    ui->checkBox_PlotFull->setChecked(settings->getPlotFullMode() == 1);
}

AcquireOptions::~AcquireOptions() { delete ui; }

void AcquireOptions::on_pushButton_Ok_clicked() {
    settings->setDisplayWindow(ui->doubleSpinBox_DisplayWindow->value());
    settings->setPlotFullMode(ui->checkBox_PlotFull->isChecked() ? 1 : 0);
    settings->save();
    emit close_me();
}

void AcquireOptions::on_pushButton_Cancel_clicked() { emit close_me(); }
