// The tabbed workflow window: a start page in the first tab opens work pages
// (freestyle acquisition, step scan, capture-file export and playback,
// histogram) in tabs appended at the right; choosing a tab closes every tab
// to its right.
#pragma once

#include <QMainWindow>

#include "shell/program_settings.h"
#include "shell/tabbed_pages.h"

class AmpInterface;
class FlowWelcome;
namespace Ui {
class MainWindow1;
}

class MainWindow1 : public QMainWindow {
    Q_OBJECT
public:
    MainWindow1(QWidget* parent, int argc, char** argv);
    ~MainWindow1() override;

    void showStatusMessage(const QString& text);

    ProgramSettings* programSettings() { return &settings; }
    FlowWelcome* startPage() const { return start_page; }
    const std::vector<QWidget*>& pages(WorkflowTabs::Kind kind) const { return trail.pages(kind); }
    Ui::MainWindow1* form() const { return ui; }

public slots:
    void startFreestyle(AmpInterface* amp);
    void startStepScan(AmpInterface* amp);
    void startConverter();
    void startPlayback();
    void startHistogram();
    void screenshotMainWindow();
    void screenshotGraph();
    bool closeTab(int index);

private slots:
    void on_tabWidget_currentChanged(int index);

protected:
    void mouseMoveEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    ProgramSettings settings;
    Ui::MainWindow1* ui = nullptr;
    FlowWelcome* start_page = nullptr;
    WorkflowTabs trail;
};

// Makes the user directory and its missing parents; on failure shows the
// "Error" box, the system's reason placed before or after the fixed text.
void make_user_directory(const std::string& directory, bool reason_first);
