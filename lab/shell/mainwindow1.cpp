/*
 * Builds the tabbed main window and leaves the work on its tabs to trail. Signals of the start
 * page arrive at slots here that pass them straight on, and closing a tab or the window is
 * likewise decided by trail. Construction goes from settings through the user directory and the
 * widgets to trail; the destructor detaches trail before it deletes the pages.
 */
#include "shell/mainwindow1.h"

#include <QCloseEvent>
#include <QFileInfo>
#include <QShortcut>
#include <QTabWidget>
#include <filesystem>

#include "acquisition/amp_interface.h"
#include "pelmora_amp.h"
#include "shell/flow_freestyle.h"
#include "shell/flow_welcome.h"
#include "shell/prompts.h"
#include "ui_mainwindow1.h"

// Does nothing when the path exists; otherwise creates it with its missing parents and shows a box
// only if that fails. reason_first puts the system's reason before or after the fixed text.
void make_user_directory(const std::string& directory, bool reason_first) {
    const QString fixed = QStringLiteral(
        "\nThe user directory doesn't exist and couldn't be created.\nCheck your permissions or select a different "
        "user directory in the options.");
    std::error_code ec;
    if (std::filesystem::exists(directory, ec)) return;
    // Overwrites ec, so an error from the existence test alone does not raise the box.
    std::filesystem::create_directories(directory, ec);
    if (!ec) return;
    const QString reason = QString::fromLocal8Bit(ec.message().c_str());
    prompts().message(nullptr, Prompts::Icon::Information, QStringLiteral("Error"),
                      reason_first ? reason + fixed : fixed + reason, {QStringLiteral("Ok")}, 0, -1);
}

MainWindow1::MainWindow1(QWidget* parent, int argc, char** argv) : QMainWindow(parent), settings(argc, argv) {
    // The presence of this file in the working directory is enough; its content is not read here.
    if (QFileInfo::exists(QStringLiteral("debugPelmoraAmp"))) pelmora_debug("pelmora_debug.txt");
    // Without a user directory the window still opens: the pages report
    // what they cannot write.
    make_user_directory(settings.getUserDirectory(), true);

    ui = new Ui::MainWindow1;
    ui->setupUi(this);
    setStyleSheet(tabbed_style_sheet());

    start_page = new FlowWelcome(this, &settings);
    ui->tabWidget->addTab(start_page, QStringLiteral("Start"));
    // trail gets the tab widget and the start page only now that both exist, and before a signal
    // can ask it to open a page.
    trail.setTabs(ui->tabWidget, start_page);
    trail.setHost(this, &settings, ui->statusBar);
    connect(start_page, &FlowWelcome::startFreestyle, this, &MainWindow1::startFreestyle);
    connect(start_page, &FlowWelcome::startStepScan, this, &MainWindow1::startStepScan);
    connect(start_page, &FlowWelcome::startConverter, this, &MainWindow1::startConverter);
    connect(start_page, &FlowWelcome::startPlayback, this, &MainWindow1::startPlayback);
    connect(start_page, &FlowWelcome::startHistogram, this, &MainWindow1::startHistogram);
    connect(ui->tabWidget, &QTabWidget::tabCloseRequested, this, &MainWindow1::closeTab);
    // Ctrl+Q quits as in the other main window, through the close handling.
    auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
    connect(quit, &QShortcut::activated, this, &QWidget::close);

    // Stays last, so that whatever the press sets off finds the tabs, trail and the connections
    // ready.
    if (start_page->getAmpCount() > 0 && settings.getStartupWithFirstAmp()) start_page->startFreestylePressed();
}

MainWindow1::~MainWindow1() {
    // The pages go first, while the settings they write still exist.
    trail.setTabs(nullptr, nullptr);
    if (ui) {
        // removeTab takes a page out of the tabs without deleting it, so the pointer is fetched
        // first and the page deleted here. Going from the end leaves the indexes of the remaining
        // pages unchanged.
        while (ui->tabWidget->count() > 0) {
            QWidget* page = ui->tabWidget->widget(ui->tabWidget->count() - 1);
            ui->tabWidget->removeTab(ui->tabWidget->count() - 1);
            delete page;
        }
    }
    delete ui;
}

void MainWindow1::showStatusMessage(const QString& text) { statusBar()->showMessage(text); }

void MainWindow1::startFreestyle(AmpInterface* amp) { trail.startFreestyle(amp); }

void MainWindow1::startStepScan(AmpInterface* amp) { trail.startStepScan(amp); }

void MainWindow1::startConverter() { trail.startConverter(); }

void MainWindow1::startPlayback() { trail.startPlayback(); }

void MainWindow1::startHistogram() { trail.startHistogram(); }

void MainWindow1::screenshotMainWindow() {
    save_window_screenshot(this);
}

void MainWindow1::screenshotGraph() {
    ask_screenshot_name(this);
}

bool MainWindow1::closeTab(int index) { return trail.closeTab(index); }

// Has the name pattern by which setupUi connects slots to child widgets; renaming it or the tab
// widget would break that match.
void MainWindow1::on_tabWidget_currentChanged(int index) { trail.currentChanged(index); }

void MainWindow1::mouseMoveEvent(QMouseEvent*) {}

void MainWindow1::paintEvent(QPaintEvent* event) { QMainWindow::paintEvent(event); }

void MainWindow1::closeEvent(QCloseEvent* event) {
    // When closeAll() returns false the event is ignored and the window stays open.
    event->setAccepted(trail.closeAll());
}
