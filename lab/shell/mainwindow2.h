// The multiple-document main window: its form, the frames its panels live in,
// the library-error queue drained every 100 ms, and the exit prompt.
#pragma once

#include <QMainWindow>

#include "shell/program_settings.h"

class PelmoraPopFrame;
class QTimer;
namespace Ui {
class MainWindow2;
}

class MainWindow2 : public QMainWindow {
    Q_OBJECT
public:
    MainWindow2(QWidget* parent, int argc, char** argv);
    ~MainWindow2() override;

    ProgramSettings* programSettings() { return &settings; }

    // Wraps widget in a frame and a sub-window of the MDI area and shows it.
    PelmoraPopFrame* addSubWindow(QWidget* widget);

    // Whether an acquisition runs (asked by the exit prompt).
    virtual bool isAcquiring() const { return false; }

public slots:
    void pop_widget(PelmoraPopFrame* widget, bool out_flag);
    // Shows every queued library error, oldest first, one box each.
    void showLibraryErrors();

private slots:
    void on_actionQuit_triggered();
    void on_actionProgram_Options_triggered();
    void on_actionTile_Subwindows_triggered();
    void on_actionCascade_Subwindows_triggered();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    ProgramSettings settings;
    Ui::MainWindow2* ui;
    QTimer* error_timer;
    bool showing_errors = false;
};
