// The "Lab Book Options" panel: which events the lab book keeps and whether
// its lines carry the time of day. OK hands the choice on and closes the
// panel; Cancel only closes it. The file name field has no effect.
#pragma once

#include <QWidget>

class LabBook;
namespace Ui {
class LabBookOptions;
}

class LabBookOptions : public QWidget {
    Q_OBJECT
public:
    explicit LabBookOptions(QWidget* parent);
    ~LabBookOptions() override;

    // Presets the controls from a lab book's flags: Never when nothing is
    // written, else Vital when the filter is on, else All.
    void setOptions(bool write_state, bool vital_state, bool tod_state);

signals:
    void setLabBookOptions(bool write_state, bool vital_state, bool tod_state);
    void close_me();

private slots:
    void on_pushButton_OK_clicked();
    void on_pushButton_Cancel_clicked();

private:
    Ui::LabBookOptions* ui;
};

// The panel as the main window opens it: parent given, preset from book and
// connected to it (the caller hosts and shows it).
LabBookOptions* open_lab_book_options(QWidget* parent, LabBook* book);
