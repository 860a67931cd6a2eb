// What the two tabbed windows share: the library's text of an error code and
// the makers of the work pages that live in other parts of the program. A
// maker left empty makes its start command do nothing; tests put their own
// pages in its place.
#pragma once

#include <QString>
#include <functional>
#include <vector>

// Set on a work page while the window closing it asks it to close: the
// page's question then says that its answer closes the window.
inline constexpr const char* closing_window_property = "closing_window";

class AmpInterface;
class ProgramSettings;
class QWidget;

// The message the amplifier library gives for a code; empty when it has none.
QString library_message(int code);

struct TabbedPageMakers {
    // The page closes amp's handle when it goes; the window then deletes amp.
    std::function<QWidget*(QWidget* parent, ProgramSettings* settings, AmpInterface* amp)> step_scan;
    std::function<QWidget*(QWidget* parent, ProgramSettings* settings)> converter;
    std::function<QWidget*(QWidget* parent, ProgramSettings* settings)> playback;
    std::function<QWidget*(QWidget* parent, ProgramSettings* settings)> histogram;
    // The square-wave membrane test (the legacy window's dialog).
    std::function<QWidget*(QWidget* parent, ProgramSettings* settings)> membrane_test;
};

// The makers in use, filled with the program's own pages at first use.
TabbedPageMakers& tabbed_page_makers();

// Asks for a PNG file name ("Save Screenshot") and saves the window drawn
// with its children there; nothing when the dialog is cancelled.
void save_window_screenshot(QWidget* window);
// Asks for a screenshot file name and returns it (empty when cancelled).
QString ask_screenshot_name(QWidget* parent);

// The style sheet both tabbed windows give themselves.
QString tabbed_style_sheet();

class QStatusBar;
class QTabWidget;
class FlowWelcome;

// The work pages of a tabbed window: tab 0 holds the start page, every page
// opened later is appended at the right and listed by its kind. Choosing a
// tab closes every tab to its right, last first, until a page refuses.
class WorkflowTabs {
public:
    enum Kind { Acquisition, Converter, Playback, Histogram };

    WorkflowTabs() = default;
    // tabs is null until the window's form exists.
    void setTabs(QTabWidget* tab_widget, FlowWelcome* start_page);
    // The window that owns the pages, the settings it hands them and the
    // status bar the freestyle and export pages report to.
    void setHost(QWidget* window, ProgramSettings* program_settings, QStatusBar* status_bar);

    // The start slots of both windows: each opens its page in a new tab. A
    // freestyle page that cannot be built, or a step scan without a maker,
    // deletes amp.
    void startFreestyle(AmpInterface* amp);
    void startStepScan(AmpInterface* amp);
    void startConverter();
    void startPlayback();
    void startHistogram();

    // Appends page in a new current tab; a page with a statusHint(QString)
    // signal reports to status.
    void add(QWidget* page, const QString& title, Kind kind, QStatusBar* status);
    // Asks the page of tab index to close; when it agrees removes the tab,
    // deletes the page and refreshes the start page's list.
    bool closeTab(int index);
    // The trail: closes the tabs right of index while they agree, then makes
    // the tab where that stopped current.
    void currentChanged(int index);
    // Asks every work page, last first, to close; true when all agreed.
    bool closeAll();

    const std::vector<QWidget*>& pages(Kind kind) const { return lists[kind]; }

private:
    QTabWidget* tabs = nullptr;
    FlowWelcome* start = nullptr;
    QWidget* host = nullptr;
    ProgramSettings* settings = nullptr;
    QStatusBar* status = nullptr;
    std::vector<QWidget*> lists[4];
    bool removing = false;
};
