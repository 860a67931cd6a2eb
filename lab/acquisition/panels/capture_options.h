// The two option panels of recording and the live display: FilenameMode
// (how capture files are named and where they go) and AcquireOptions
// (display window and the plot-full flag). Both write the program settings
// and save them on Ok only, then ask their dialog to close.
#pragma once

#include <QDialog>
#include <QWidget>

class ProgramSettings;
namespace Ui {
class FilenameMode;
class AcquireOptions;
}  // namespace Ui

class FilenameMode : public QDialog {
    Q_OBJECT
public:
    FilenameMode(QWidget* parent, ProgramSettings* settings);
    ~FilenameMode() override;

    int mode() const { return naming_mode; }
    Ui::FilenameMode* form() const { return ui; }

signals:
    void close_me();

private slots:
    void on_radioButton_Timestamp_clicked();
    void on_radioButton_DateSequential_clicked();
    void on_radioButton_CustomSequential_clicked();
    void on_toolButton_Foldername_clicked();
    void on_pushButton_Ok_clicked();
    void on_pushButton_Cancel_clicked();

private:
    void showPreview();

    Ui::FilenameMode* ui;
    ProgramSettings* settings;
    int naming_mode;
};

class AcquireOptions : public QWidget {
    Q_OBJECT
public:
    AcquireOptions(QWidget* parent, ProgramSettings* settings);
    ~AcquireOptions() override;

    Ui::AcquireOptions* form() const { return ui; }

signals:
    void close_me();

private slots:
    void on_pushButton_Ok_clicked();
    void on_pushButton_Cancel_clicked();

private:
    Ui::AcquireOptions* ui;
    ProgramSettings* settings;
};
