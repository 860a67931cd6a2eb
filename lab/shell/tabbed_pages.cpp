/*
 * Opens, tracks and closes the work pages of a tabbed window. A start method builds its page,
 * directly or through a replaceable maker, and add appends it as the current tab and files it
 * under its kind. Closing always asks the page first through close(); closeTab then removes the
 * tab, the list entry and the page in that order, while closeAll only asks. setTabs and setHost
 * must come before the first start, because add uses the tab widget directly and the pages are
 * built with the host and settings. The remaining functions provide error texts, the common style
 * sheet and screenshots.
 */
#include "shell/tabbed_pages.h"

#include <algorithm>
#include <cwchar>

#include <QPixmap>
#include <QStatusBar>
#include <QTabWidget>

#include "acquisition/amp_interface.h"
#include "file_conversion/flowfileviewer.h"
#include "file_conversion/flowplayback.h"
#include "graphs/histogram.h"
#include "shell/flow_freestyle.h"
#include "shell/flow_welcome.h"
#include "shell/prompts.h"
#include "pelmora_amp.h"
#include "tools/forms/flow_step_scan_iv.h"
#include "tools/forms/membrane_test.h"

QString library_message(int code) {
    const wchar_t* text = pelmora_error_message(static_cast<PELMORA_ERRNUM>(code));
    // A null text becomes an empty QString, which callers can test with isEmpty.
    return text ? QString::fromWCharArray(text) : QString();
}

namespace {

TabbedPageMakers program_pages() {
    TabbedPageMakers m;
    m.step_scan = [](QWidget* parent, ProgramSettings* settings, AmpInterface* amp) -> QWidget* {
        return new FlowStepScanIV(parent, settings, amp);
    };
    m.converter = [](QWidget* parent, ProgramSettings* settings) -> QWidget* {
        return new FlowFileViewer(parent, settings);
    };
    m.playback = [](QWidget* parent, ProgramSettings* settings) -> QWidget* { return new FlowPlayback(parent, settings); };
    m.histogram = [](QWidget* parent, ProgramSettings* settings) -> QWidget* { return new Histogram(parent, settings); };
    m.membrane_test = [](QWidget* parent, ProgramSettings* settings) -> QWidget* {
        return new MembraneTest(parent, settings, false);
    };
    return m;
}

}  // namespace

// Returned by reference to one static object, so a maker replaced through it stays replaced for
// both windows.
TabbedPageMakers& tabbed_page_makers() {
    static TabbedPageMakers makers = program_pages();
    return makers;
}

// The group box title is drawn over the thick coloured top border, which is why that border is
// 1.1em high. The check box of a group shows an expand or contract picture; the picture paths are
// relative, so they depend on the directory the program runs in.
QString tabbed_style_sheet() {
    return QStringLiteral(
        "QListView {\n"
        "\tselection-background-color: rgb(128, 196, 255)\n"
        "}\n"
        "\n"
        "QTableWidget {\n"
        "\tselection-background-color: rgb(128, 196, 255)\n"
        "}\n"
        "\n"
        "QGroupBox {\n"
        "\tborder-top: 1.1em solid;\n"
        "\tborder-top-color: qlineargradient(spread:pad, x1:0, y1:0, x2:1, y2:0.006, stop:0 rgba(230, 210, 128, 255), stop:0.9 rgba(230, 210, 128, 255), stop:0.983425 rgba(230, 210, 128, 0), stop:1 rgba(0, 0, 0, 0));\n"
        "\tmargin-top: 0em;\n"
        "\tmargin-bottom: 0em;\n"
        "}\n"
        "\n"
        "QGroupBox::title {\n"
        "\tsubcontrol-origin: margin;\n"
        "\tsubcontrol-position: top left;\n"
        "\tpadding: 1 1px;\n"
        "\tbackground-color: rgba(255, 255, 255, 0);\n"
        "}\n"
        "\n"
        "QGroupBox::indicator {\n"
        "\twidth: 13px;\n"
        "\theight: 13px;\n"
        "\tbackground-color: rgba(255, 255, 255, 96);\n"
        "}\n"
        "\n"
        "QGroupBox::indicator:unchecked {\n"
        "\timage: url(images/checkbox_expand.png);\n"
        "}\n"
        "\n"
        "QGroupBox::indicator:checked {\n"
        "\timage: url(images/checkbox_contract.png);\n"
        "}\n"
        "\n"
        "QDockWidget {\n"
        "\tborder: 1px solid black;\n"
        "}\n"
        "\n"
        "QDockWidget::title {\n"
        "\ttext-align: left;\n"
        "\tbackground: qlineargradient(spread:pad, x1:0, y1:0, x2:1, y2:0, stop:0 rgba(0, 128, 255, 32), stop:1 rgba(0, 128, 255, 16));\n"
        "\tpadding-left: 2px;\n"
        "}\n"
        "\n"
        "QMainWindow::separator:hover {\n"
        "\tbackground: rgba(0, 0, 0, 64);\n"
        "}\n"
        "\n"
        "QShadowFrame {\n"
        "\tbackground: rgba(0,0,0,24);\n"
        "\tborder-radius: 6px;\n"
        "}");
}

void WorkflowTabs::setTabs(QTabWidget* tab_widget, FlowWelcome* start_page) {
    // While this is null, closeTab and currentChanged do nothing and closeAll reports success.
    tabs = tab_widget;
    start = start_page;
}

void WorkflowTabs::setHost(QWidget* window, ProgramSettings* program_settings, QStatusBar* status_bar) {
    host = window;
    settings = program_settings;
    status = status_bar;
}

namespace {

QString amp_title(const QString& prefix, const AmpInterface* amp) {
    // Taking the array by reference admits only fields of the full size, and wcsnlen stops at
    // their end, so a name that fills its field without a terminating zero is not read past it.
    auto text = [](const wchar_t (&field)[PELMORA_TEXT_SIZE]) {
        return QString::fromWCharArray(field, static_cast<int>(wcsnlen(field, PELMORA_TEXT_SIZE)));
    };
    return prefix + text(amp->hw_props.device_name) + " (" + text(amp->hw_props.serial_number) + ")";
}

}  // namespace

void WorkflowTabs::startFreestyle(AmpInterface* amp) {
    if (!amp) return;
    FlowFreestyle* page = nullptr;
    // When the constructor throws, new releases the page's memory and page is never used; what
    // remains to be freed is amp.
    try {
        page = new FlowFreestyle(host, settings, amp);
    } catch (PELMORA_ERRNUM) {
        // The page showed the library's message; the amplifier is closed.
        delete amp;
        return;
    }
    add(page, amp_title(QStringLiteral("Acquire: "), amp), Acquisition, status);
    // Comes after add, which connects statusHint, so a hint emitted from here on reaches the
    // status bar.
    page->updateStatus();
}

void WorkflowTabs::startStepScan(AmpInterface* amp) {
    if (!amp) return;
    auto& make = tabbed_page_makers().step_scan;
    // The caller has handed amp over, so it must be freed even when there is no page to take it.
    if (!make) {
        delete amp;
        return;
    }
    const QString title = amp_title(QStringLiteral("Step Scan/IV Plot: "), amp);
    // The destroyed signal comes from the QObject destructor, after the page's own destructor has
    // run, so that destructor can still use amp.
    QWidget* page = make(host, settings, amp);
    // The page closes the handle but leaves the interface: it goes after the page.
    QObject::connect(page, &QObject::destroyed, [amp] { delete amp; });
    add(page, title, Acquisition, nullptr);
}

void WorkflowTabs::startConverter() {
    if (auto& make = tabbed_page_makers().converter) add(make(host, settings), QStringLiteral("QRF Export"), Converter, status);
}

void WorkflowTabs::startPlayback() {
    if (auto& make = tabbed_page_makers().playback) add(make(host, settings), QStringLiteral("QRF Playback"), Playback, nullptr);
}

void WorkflowTabs::startHistogram() {
    if (auto& make = tabbed_page_makers().histogram) add(make(host, settings), QStringLiteral("Histogram"), Histogram, nullptr);
}

void WorkflowTabs::add(QWidget* page, const QString& title, Kind kind, QStatusBar* status) {
    const int index = tabs->addTab(page, title);
    // If this leads to a call of currentChanged, the new tab is already the last one, so nothing
    // lies to its right and no page is closed.
    tabs->setCurrentIndex(index);
    lists[kind].push_back(page);
    // Connecting by text to a signal that does not exist fails only at run time, with a warning;
    // the test leaves such pages out. The status here is the parameter, not the member: a null one
    // means no reports.
    if (status && page->metaObject()->indexOfSignal("statusHint(QString)") >= 0)
        QObject::connect(page, SIGNAL(statusHint(QString)), status, SLOT(showMessage(QString)));
}

bool WorkflowTabs::closeTab(int index) {
    if (!tabs) return false;
    QWidget* page = tabs->widget(index);
    // An index out of range gives a null page, and the start page cannot be closed.
    if (!page || page == start) return false;
    for (auto& list : lists) {
        auto it = std::find(list.begin(), list.end(), page);
        if (it == list.end()) continue;
        // A refusal leaves the tab, the list and the page as they were.
        if (!page->close()) return false;
        // Removing the current tab makes a neighbour current: that is not a
        // choice of the user and closes nothing else.
        removing = true;
        // removeTab only takes the page out of the tab widget without deleting it, hence the
        // delete below. The list entry goes first, so pages() does not hold a deleted page.
        tabs->removeTab(index);
        removing = false;
        list.erase(it);
        delete page;
        if (start) start->refreshAmpList();
        return true;
    }
    return false;
}

void WorkflowTabs::currentChanged(int index) {
    if (!tabs || removing) return;
    // With five tabs and index 1, tabs 4, 3 and 2 are closed and tab 1 stays current. If tab 3
    // refuses, only tab 4 is closed and tab 3 becomes current, which shows the user the page that
    // refused.
    int i = tabs->count() - 1;
    while (i > index && closeTab(i)) --i;
    // This may call currentChanged again, now with the last tab's index; the loop then has nothing
    // to close, and setting the same index emits no further signal.
    tabs->setCurrentIndex(i);
}

bool WorkflowTabs::closeAll() {
    if (!tabs) return true;
    bool all = true;
    // A refusal does not end the loop, so the pages further left are asked too. Tabs and lists
    // stay unchanged, and the indexes therefore stay valid.
    for (int i = tabs->count() - 1; i >= 0; --i) {
        QWidget* page = tabs->widget(i);
        if (page == start) continue;
        // The page's question says that its answer closes the window.
        page->setProperty(closing_window_property, true);
        if (!page->close()) all = false;
        // Reset after the answer, so that closing this tab alone later does not ask as if the
        // window were closing.
        page->setProperty(closing_window_property, false);
    }
    return all;
}

QString ask_screenshot_name(QWidget* parent) {
    return prompts().saveFileName(parent, QStringLiteral("Save Screenshot"), QString(), QStringLiteral("PNG (*.png)"));
}

void save_window_screenshot(QWidget* window) {
    const QString name = ask_screenshot_name(window);
    if (name.isEmpty()) return;
    QPixmap image(window->size());
    // Draws the window's own background and its children into an image of the window's size.
    window->render(&image, QPoint(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
    // No format is given, so Qt takes it from the suffix of the name.
    image.save(name);
}
