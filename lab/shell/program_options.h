// The program options dialog: whether the main window asks before it closes.
#pragma once

#include <QDialog>

class ProgramSettings;
namespace Ui {
class program_options;
}

class program_options : public QDialog {
    Q_OBJECT
public:
    program_options(QWidget* parent, ProgramSettings* settings);
    ~program_options() override;

signals:
    void close_me();

private slots:
    void on_pushButton_Ok_clicked();
    void on_comboBox_currentIndexChanged(int index);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    Ui::program_options* ui;
    ProgramSettings* settings;
};
