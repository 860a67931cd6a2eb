#include "shell/mainwindow1.h"

#include <QCloseEvent>
#include <QFileInfo>
#include <QTabWidget>
#include <filesystem>

#include "acquisition/amp_interface.h"
#include "pelmora_amp.h"
#include "shell/flow_freestyle.h"
#include "shell/flow_welcome.h"
#include "shell/prompts.h"
#include "ui_mainwindow1.h"

namespace {

QString amp_title(const QString& prefix, const AmpInterface* amp) {
    auto text = [](const wchar_t (&field)[PELMORA_TEXT_SIZE]) {
        return QString::fromWCharArray(field, static_cast<int>(wcsnlen(field, PELMORA_TEXT_SIZE)));
    };
    return prefix + text(amp->hw_props.device_name) + " (" + text(amp->hw_props.serial_number) + ")";
}

}  // namespace

void make_user_directory(const std::string& directory, bool reason_first) {
    const QString fixed = QStringLiteral(
        "\nThe user directory doesn't exist and couldn't be created.\nCheck your permissions or select a different "
        "user directory in the options.");
    std::error_code ec;
    if (std::filesystem::exists(directory, ec)) return;
    std::filesystem::create_directories(directory, ec);
    if (!ec) return;
    const QString reason = QString::fromLocal8Bit(ec.message().c_str());
    prompts().message(nullptr, Prompts::Icon::Information, QStringLiteral("Error"),
                      reason_first ? reason + fixed : fixed + reason, {QStringLiteral("Ok")}, 0, -1);
}

MainWindow1::MainWindow1(QWidget* parent, int argc, char** argv) : QMainWindow(parent), settings(argc, argv) {
    if (QFileInfo::exists(QStringLiteral("debugPelmoraAmp"))) pelmora_debug("pelmora_debug.txt");
    // Without a user directory the window still opens: the pages report
    // what they cannot write.
    make_user_directory(settings.getUserDirectory(), true);

    ui = new Ui::MainWindow1;
    ui->setupUi(this);
    setStyleSheet(tabbed_style_sheet());

    start_page = new FlowWelcome(this, &settings);
    ui->tabWidget->addTab(start_page, QStringLiteral("Start"));
    trail.setTabs(ui->tabWidget, start_page);
    connect(start_page, &FlowWelcome::startFreestyle, this, &MainWindow1::startFreestyle);
    connect(start_page, &FlowWelcome::startStepScan, this, &MainWindow1::startStepScan);
    connect(start_page, &FlowWelcome::startConverter, this, &MainWindow1::startConverter);
    connect(start_page, &FlowWelcome::startPlayback, this, &MainWindow1::startPlayback);
    connect(start_page, &FlowWelcome::startHistogram, this, &MainWindow1::startHistogram);
    connect(ui->tabWidget, &QTabWidget::tabCloseRequested, this, &MainWindow1::closeTab);

    if (start_page->getAmpCount() > 0 && settings.getStartupWithFirstAmp()) start_page->startFreestylePressed();
}

MainWindow1::~MainWindow1() {
    // The pages go first, while the settings they write still exist.
    trail.setTabs(nullptr, nullptr);
    if (ui) {
        while (ui->tabWidget->count() > 0) {
            QWidget* page = ui->tabWidget->widget(ui->tabWidget->count() - 1);
            ui->tabWidget->removeTab(ui->tabWidget->count() - 1);
            delete page;
        }
    }
    delete ui;
}

void MainWindow1::showStatusMessage(const QString& text) { statusBar()->showMessage(text); }

void MainWindow1::startFreestyle(AmpInterface* amp) {
    if (!amp) return;
    FlowFreestyle* page = nullptr;
    try {
        page = new FlowFreestyle(this, &settings, amp);
    } catch (PELMORA_ERRNUM) {
        // The page showed the library's message; the amplifier is closed.
        delete amp;
        return;
    }
    trail.add(page, amp_title(QStringLiteral("Acquire: "), amp), WorkflowTabs::Acquisition, ui->statusBar);
    page->updateStatus();
}

void MainWindow1::startStepScan(AmpInterface* amp) {
    if (!amp) return;
    auto& make = tabbed_page_makers().step_scan;
    if (!make) {
        delete amp;
        return;
    }
    const QString title = amp_title(QStringLiteral("Step Scan/IV Plot: "), amp);
    QWidget* page = make(this, &settings, amp);
    // The page closes the handle but leaves the interface: it goes after the page.
    connect(page, &QObject::destroyed, [amp] { delete amp; });
    trail.add(page, title, WorkflowTabs::Acquisition, nullptr);
}

void MainWindow1::startConverter() {
    if (auto& make = tabbed_page_makers().converter)
        trail.add(make(this, &settings), QStringLiteral("QRF Export"), WorkflowTabs::Converter, ui->statusBar);
}

void MainWindow1::startPlayback() {
    if (auto& make = tabbed_page_makers().playback)
        trail.add(make(this, &settings), QStringLiteral("QRF Playback"), WorkflowTabs::Playback, nullptr);
}

void MainWindow1::startHistogram() {
    if (auto& make = tabbed_page_makers().histogram)
        trail.add(make(this, &settings), QStringLiteral("Histogram"), WorkflowTabs::Histogram, nullptr);
}

void MainWindow1::screenshotMainWindow() {
    save_window_screenshot(this);
}

void MainWindow1::screenshotGraph() {
    ask_screenshot_name(this);
}

bool MainWindow1::closeTab(int index) { return trail.closeTab(index); }

void MainWindow1::on_tabWidget_currentChanged(int index) { trail.currentChanged(index); }

void MainWindow1::mouseMoveEvent(QMouseEvent*) {}

void MainWindow1::paintEvent(QPaintEvent* event) { QMainWindow::paintEvent(event); }

void MainWindow1::closeEvent(QCloseEvent* event) {
    event->setAccepted(trail.closeAll());
}
