/*
 * Checks how the main window opens, orders and closes its work tabs, and that amplifiers are
 * released with their pages. Pages open at the right of the start page, either through the
 * window's start methods or through the start page's buttons, and are also kept in a list for each
 * kind of work. Choosing a tab closes the ones to its right, and a page can stop this by refusing
 * its close event. The page makers are global, so tests replace them before a page is opened and
 * the fixture puts them back. Simulated boards are likewise chosen before the window is built.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCloseEvent>
#include <QImage>
#include <QMenuBar>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QToolBar>
#include <map>

#include "acquisition/amp_interface.h"
#include "file_conversion/flowfileviewer.h"
#include "file_conversion/flowplayback.h"
#include "graphs/histogram.h"
#include "tools/forms/flow_step_scan_iv.h"
#include "lab_test_support.h"
#include "pelmora_amp.h"
#include "shell/flow_freestyle.h"
#include "shell/flow_welcome.h"
#include "shell/mainwindow1.h"

// A work page that can refuse to close and reports status hints.
class FakePage : public QWidget {
    Q_OBJECT
public:
    // The log is borrowed and may be null. When given, it must outlive the page, because the
    // destructor writes to it.
    explicit FakePage(QWidget* parent, std::vector<std::string>* closed_log = nullptr, std::string name = {})
        : QWidget(parent), log(closed_log), name(std::move(name)) {}
    // Logs the deletion itself, so a test can tell a page that is really gone from one that merely
    // lost its tab, and can check the order.
    ~FakePage() override {
        if (log) log->push_back(name);
    }
    // Tests switch this while the page is open, to make it refuse first and agree later.
    bool refuse = false;
    int close_requests = 0;

signals:
    // The window receives this page as a plain QWidget, so it can reach the signal only by name at
    // run time. The name and the QString argument must stay as they are.
    void statusHint(QString status);

protected:
    // Counts the request before deciding, so refused requests count too.
    void closeEvent(QCloseEvent* e) override {
        ++close_requests;
        if (refuse)
            e->ignore();
        else
            e->accept();
    }

private:
    std::vector<std::string>* log;
    std::string name;
};

namespace {

// Builds the window on demand and swaps the page makers for fakes where a test needs to control
// closing. The window is declared before the log and so would be destroyed after it, which is why
// TearDown resets it explicitly.
class TabbedWindow : public ::testing::Test {
protected:
    IsolatedDirs dirs;
    TitledPrompts prompts;
    std::unique_ptr<MainWindow1> window;
    std::vector<std::string> destroyed;  // fake pages, in order of deletion
    // Pages in order of creation, owned by the window. Entries are not removed when a page is
    // deleted, so a test may touch only those whose tab is still open.
    std::vector<FakePage*> fakes;
    // Copied when the fixture is constructed, before a test can change the makers.
    TabbedPageMakers saved = tabbed_page_makers();

    void SetUp() override { prompts.by_title["Amplifier Calibration"] = 1; }
    void TearDown() override {
        // Deletes the remaining pages while the log they write to still exists. The makers are
        // restored afterwards, since the fakes capture this fixture.
        window.reset();
        tabbed_page_makers() = saved;
    }
    // Converter, playback and step-scan pages become fake pages named by kind
    // and number.
    void use_fake_pages() {
        // Returns a maker for one kind of page. The kind is captured by value because the maker
        // runs long after this call. The number is the count of fakes so far, shared by the kinds:
        // converter, playback, converter gives converter0, playback1, converter2, and the number
        // is also the index in fakes.
        auto make = [this](const std::string& kind) {
            return [this, kind](QWidget* parent, ProgramSettings*) -> QWidget* {
                auto* p = new FakePage(parent, &destroyed, kind + std::to_string(fakes.size()));
                fakes.push_back(p);
                return p;
            };
        };
        tabbed_page_makers().converter = make("converter");
        tabbed_page_makers().playback = make("playback");
        tabbed_page_makers().step_scan = [this](QWidget* parent, ProgramSettings*, AmpInterface* amp) -> QWidget* {
            auto* p = new FakePage(parent, &destroyed, "stepscan" + std::to_string(fakes.size()));
            // Stands in for a real page that closes its amplifier on the way out. Clearing
            // owns_handle keeps the interface from closing the same handle again.
            QObject::connect(p, &QObject::destroyed, [amp] { pelmora_finalize(amp->getHandle()); amp->owns_handle = false; });
            fakes.push_back(p);
            return p;
        };
    }
    void make_window() { window = std::make_unique<MainWindow1>(nullptr, 0, nullptr); }
    // Looked up on each call, because a test may replace the window.
    QTabWidget* tabs() { return window->findChild<QTabWidget*>("tabWidget"); }
    QStringList titles() {
        QStringList out;
        for (int i = 0; i < tabs()->count(); ++i) out << tabs()->tabText(i);
        return out;
    }
    // Sets one line of the home settings copy.
    void set_setting(const std::string& key, const std::string& value) {
        make_window();  // writes a complete home copy first
        // The window goes before the file is edited, so nothing it writes can undo the change.
        window.reset();
        std::string text = read_text(dirs.home / ".pelmora_lab.cfg");
        const auto at = text.find(key + " = ");
        // A failure here leaves this helper only; the calling test goes on.
        ASSERT_NE(at, std::string::npos) << text;
        // Replaces from the key up to the line's end, keeping the newline: with
        // "startup_with_first_amp" and "1" the line becomes "startup_with_first_amp = 1". If no
        // newline follows, the replacement runs to the end of the text.
        text.replace(at, text.find('\n', at) - at, key + " = " + value);
        write_text(dirs.home / ".pelmora_lab.cfg", text);
    }
};

TEST_F(TabbedWindow, FormWithTheStartPageOnly) {
    use_no_amplifiers(dirs);
    make_window();
    EXPECT_EQ(window->objectName(), "MainWindow1");
    EXPECT_EQ(window->windowTitle(), "MainWindow");
    EXPECT_EQ(window->size(), QSize(1085, 637));
    ASSERT_NE(tabs(), nullptr);
    EXPECT_EQ(tabs()->parentWidget()->objectName(), "centralwidget");
    EXPECT_TRUE(tabs()->documentMode());
    EXPECT_TRUE(tabs()->tabsClosable());
    EXPECT_FALSE(tabs()->isMovable());
    EXPECT_EQ(window->statusBar()->objectName(), "statusBar");
    EXPECT_EQ(titles(), QStringList{"Start"});
    EXPECT_EQ(tabs()->widget(0), window->startPage());
    // No menu, no tool bar.
    EXPECT_TRUE(window->findChildren<QToolBar*>().isEmpty());
    // Searched for as a child, because QMainWindow::menuBar() would create a menu bar if there
    // were none.
    auto* menus = window->findChild<QMenuBar*>();
    EXPECT_TRUE(!menus || menus->actions().isEmpty());
    // The style sheet, rule by rule.
    const QString sheet = window->styleSheet();
    EXPECT_EQ(sheet, tabbed_style_sheet());
    for (const char* rule :
         {"QListView {\n\tselection-background-color: rgb(128, 196, 255)\n}",
          "QTableWidget {\n\tselection-background-color: rgb(128, 196, 255)\n}",
          "border-top-color: qlineargradient(spread:pad, x1:0, y1:0, x2:1, y2:0.006, stop:0 rgba(230, 210, 128, 255), "
          "stop:0.9 rgba(230, 210, 128, 255), stop:0.983425 rgba(230, 210, 128, 0), stop:1 rgba(0, 0, 0, 0));",
          "QGroupBox::indicator:unchecked {\n\timage: url(images/checkbox_expand.png);\n}",
          "QGroupBox::indicator:checked {\n\timage: url(images/checkbox_contract.png);\n}",
          "QDockWidget {\n\tborder: 1px solid black;\n}",
          "QMainWindow::separator:hover {\n\tbackground: rgba(0, 0, 0, 64);\n}",
          "QShadowFrame {\n\tbackground: rgba(0,0,0,24);\n\tborder-radius: 6px;\n}"})
        EXPECT_TRUE(sheet.contains(rule)) << rule;
    // The start page cannot be closed; the window closes at once.
    EXPECT_FALSE(window->closeTab(0));
    // The signal that a tab's close button sends; it must be refused just like the direct call.
    emit tabs()->tabCloseRequested(0);
    EXPECT_EQ(titles(), QStringList{"Start"});
    window->show();
    EXPECT_TRUE(window->close());
}

TEST_F(TabbedWindow, UserDirectoryThatCannotBeMadeIsReportedAndTheWindowStillOpens) {
    use_no_amplifiers(dirs);
    // No directory can be made below a regular file, whatever the user's rights, so the failure
    // does not depend on who runs the test.
    write_text(dirs.home / "blocker", "a file");
    const auto home = dirs.home / "blocker" / "home";
    setenv("HOME", home.c_str(), 1);
    make_window();
    // Searched by title, so the check does not depend on which other boxes came up or in what
    // order.
    auto box = std::find_if(prompts.shown.begin(), prompts.shown.end(),
                            [](const PromptRecord& r) { return r.title == "Error"; });
    ASSERT_NE(box, prompts.shown.end());
    const QString fixed =
        "\nThe user directory doesn't exist and couldn't be created.\nCheck your permissions or select a different "
        "user directory in the options.";
    EXPECT_TRUE(box->text.endsWith(fixed)) << box->text.toStdString();
    EXPECT_GT(box->text.size(), fixed.size()) << "the system's reason comes first";
    EXPECT_EQ(box->buttons, QStringList{"Ok"});
    EXPECT_EQ(titles(), QStringList{"Start"});
}

TEST_F(TabbedWindow, DebugMarkerStartsTheLibraryTrace) {
    use_no_amplifiers(dirs);
    make_window();
    window.reset();
    // The first window ran without the marker file, which shows that the trace is off by default
    // and that the file found below comes from the second window.
    EXPECT_FALSE(std::filesystem::exists(dirs.work / "pelmora_debug.txt"));
    write_text(dirs.work / "debugPelmoraAmp", "");
    make_window();
    EXPECT_TRUE(std::filesystem::exists(dirs.work / "pelmora_debug.txt"));
    pelmora_debug("");
}

TEST_F(TabbedWindow, PagesOpenAtTheRightInTheirLists) {
    use_no_amplifiers(dirs);
    use_fake_pages();
    make_window();
    window->startConverter();
    window->startPlayback();
    window->startHistogram();
    EXPECT_EQ(titles(), (QStringList{"Start", "QRF Export", "QRF Playback", "Histogram"}));
    EXPECT_EQ(tabs()->currentIndex(), 3);
    ASSERT_EQ(window->pages(WorkflowTabs::Converter).size(), 1u);
    ASSERT_EQ(window->pages(WorkflowTabs::Playback).size(), 1u);
    ASSERT_EQ(window->pages(WorkflowTabs::Histogram).size(), 1u);
    EXPECT_TRUE(qobject_cast<Histogram*>(window->pages(WorkflowTabs::Histogram)[0]));
    EXPECT_TRUE(window->pages(WorkflowTabs::Acquisition).empty());
    // The converter's status hints reach the status bar; the playback page's do not.
    emit fakes[0]->statusHint("converting");
    EXPECT_EQ(window->statusBar()->currentMessage(), "converting");
    emit fakes[1]->statusHint("playing");
    EXPECT_EQ(window->statusBar()->currentMessage(), "converting");
    window->showStatusMessage("shown");
    EXPECT_EQ(window->statusBar()->currentMessage(), "shown");
    // The start page's data commands open the same pages.
    window->startPage()->findChild<QAbstractButton*>("command_qrfConverter")->click();
    EXPECT_EQ(titles().last(), "QRF Export");
    EXPECT_EQ(window->pages(WorkflowTabs::Converter).size(), 2u);
}

TEST_F(TabbedWindow, ChoosingATabClosesEveryTabRightOfItLastFirst) {
    use_no_amplifiers(dirs);
    use_fake_pages();
    make_window();
    window->startConverter();
    window->startPlayback();
    window->startConverter();
    // The tabs are Start, converter0, playback1, converter2. Setting the index in code sends the
    // same change signal as a click, and the pages close from index 3 down to 1.
    tabs()->setCurrentIndex(0);
    EXPECT_EQ(titles(), QStringList{"Start"});
    EXPECT_EQ(destroyed, (std::vector<std::string>{"converter2", "playback1", "converter0"}));
    EXPECT_TRUE(window->pages(WorkflowTabs::Converter).empty());
    EXPECT_TRUE(window->pages(WorkflowTabs::Playback).empty());
}

TEST_F(TabbedWindow, ARefusingPageStopsTheTrailAndBecomesCurrent) {
    use_no_amplifiers(dirs);
    use_fake_pages();
    make_window();
    window->startConverter();
    window->startPlayback();
    window->startConverter();
    fakes[1]->refuse = true;
    // converter2 closes, then playback1 refuses. The trail stops there, so converter0 to its left
    // stays too, and the refusing page at index 2 becomes current in place of the chosen start.
    tabs()->setCurrentIndex(0);
    EXPECT_EQ(titles(), (QStringList{"Start", "QRF Export", "QRF Playback"}));
    EXPECT_EQ(tabs()->currentIndex(), 2);
    EXPECT_EQ(destroyed, std::vector<std::string>{"converter2"});
    // Once it agrees, going back to the start closes the rest.
    fakes[1]->refuse = false;
    tabs()->setCurrentIndex(0);
    EXPECT_EQ(titles(), QStringList{"Start"});
}

TEST_F(TabbedWindow, CloseButtonClosesThatPageAlone) {
    use_no_amplifiers(dirs);
    use_fake_pages();
    make_window();
    window->startConverter();
    window->startPlayback();
    window->startConverter();
    window->startPlayback();  // Start, converter0, playback1, converter2, playback3
    // The last tab, current: its left neighbour becomes current, nothing else closes.
    emit tabs()->tabCloseRequested(4);
    EXPECT_EQ(destroyed, std::vector<std::string>{"playback3"});
    EXPECT_EQ(titles(), (QStringList{"Start", "QRF Export", "QRF Playback", "QRF Export"}));
    EXPECT_EQ(tabs()->currentIndex(), 3);
    // A middle tab that is current: its right neighbour takes over and stays open.
    QWidget* right = tabs()->widget(3);
    {
        // Without the blocker, choosing tab 2 would close playback3's successor at tab 3. Signals
        // are back on at the end of the block, before the close request.
        QSignalBlocker quiet(tabs());  // make tab 2 current without the trail
        tabs()->setCurrentIndex(2);
    }
    emit tabs()->tabCloseRequested(2);
    EXPECT_EQ(destroyed, (std::vector<std::string>{"playback3", "playback1"}));
    EXPECT_EQ(tabs()->currentWidget(), right);
    EXPECT_EQ(titles(), (QStringList{"Start", "QRF Export", "QRF Export"}));
    // A tab that is not current.
    emit tabs()->tabCloseRequested(1);
    EXPECT_EQ(destroyed.back(), "converter0");
    EXPECT_EQ(tabs()->currentWidget(), right);
    EXPECT_EQ(window->pages(WorkflowTabs::Converter), std::vector<QWidget*>{right});
    // A refusing page keeps its tab.
    fakes[2]->refuse = true;
    EXPECT_FALSE(window->closeTab(1));
    EXPECT_EQ(titles().size(), 2);
}

TEST_F(TabbedWindow, WindowCloseAsksEveryPageAndStaysOpenOnARefusal) {
    use_no_amplifiers(dirs);
    use_fake_pages();
    make_window();
    window->startConverter();
    window->startPlayback();
    window->startConverter();
    fakes[1]->refuse = true;
    window->show();
    EXPECT_FALSE(window->close());
    // One request each: the refusal of fakes[1] does not keep fakes[2] from being asked, and no
    // page is asked twice.
    for (FakePage* p : fakes) EXPECT_EQ(p->close_requests, 1) << "all are asked, also after a refusal";
    EXPECT_EQ(titles().size(), 4) << "no tab is removed";
    fakes[1]->refuse = false;
    EXPECT_TRUE(window->close());
    EXPECT_EQ(titles().size(), 4) << "the pages go with the window";
    window.reset();
    // Closing the window left the pages alive; destroying it deletes the three of them.
    EXPECT_EQ(destroyed.size(), 3u);
}

TEST_F(TabbedWindow, Screenshots) {
    use_no_amplifiers(dirs);
    make_window();
    prompts.shown.clear();
    window->show();
    const std::string shot = (dirs.work / "shot.png").string();
    // An empty answer stands for a cancelled file dialog, so no picture may be written.
    prompts.file_answer = QString();
    window->screenshotMainWindow();
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].title, "Save Screenshot");
    EXPECT_FALSE(std::filesystem::exists(shot));
    prompts.file_answer = QString::fromStdString(shot);
    window->screenshotMainWindow();
    QImage image(QString::fromStdString(shot));
    // Equal sizes show that the picture covers the whole window.
    EXPECT_EQ(image.size(), window->size());
    // Removed so that a file found below could only come from screenshotGraph.
    std::filesystem::remove(shot);
    window->screenshotGraph();
    EXPECT_EQ(prompts.shown.back().title, "Save Screenshot");
    EXPECT_FALSE(std::filesystem::exists(shot));
}

TEST_F(TabbedWindow, StartUpWithTheFirstAmplifier) {
    use_sim_config(nullptr);
    // Builds and drops a window of its own to get a settings file; the window made next reads the
    // edited value.
    set_setting("startup_with_first_amp", "1");
    make_window();
    EXPECT_EQ(titles(), (QStringList{"Start", "Acquire: Pelmora Korval Plus (KP16000001)"}));
    EXPECT_EQ(tabs()->currentIndex(), 1);
    ASSERT_EQ(window->pages(WorkflowTabs::Acquisition).size(), 1u);
    auto* page = qobject_cast<FlowFreestyle*>(window->pages(WorkflowTabs::Acquisition)[0]);
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(window->statusBar()->currentMessage().startsWith("Amp: Pelmora Korval Plus;  S/N: KP16000001;  FW: 0x"))
        << window->statusBar()->currentMessage().toStdString();
    emit page->statusHint("hint");
    EXPECT_EQ(window->statusBar()->currentMessage(), "hint");
    // Going back to the start closes the page and its amplifier, which is listed again.
    EXPECT_EQ(window->startPage()->getAmpCount(), 0);
    tabs()->setCurrentIndex(0);
    EXPECT_EQ(titles(), QStringList{"Start"});
    EXPECT_EQ(window->startPage()->getAmpCount(), 1);
}

TEST_F(TabbedWindow, StartUpSettingOffOrNoAmplifierShowsOnlyTheStart) {
    use_sim_config(nullptr);
    // A board is present, so it is the setting alone that keeps the window on the start page.
    make_window();
    EXPECT_EQ(titles(), QStringList{"Start"});
    EXPECT_EQ(window->startPage()->getAmpCount(), 1);
}

TEST_F(TabbedWindow, QuittingWithAnAcquisitionPageClosesItsAmplifierAndWritesTheSettings) {
    use_sim_config(nullptr);
    make_window();
    window->startPage()->startFreestylePressed();
    ASSERT_EQ(titles().size(), 2);
    const auto file = dirs.home / ".pelmora_lab.cfg";
    // The file is removed while the page is open, so finding it again proves a write during the
    // shutdown.
    std::filesystem::remove(file);
    window.reset();
    EXPECT_TRUE(std::filesystem::exists(file)) << "the page wrote the settings while they existed";
    int h = -1;
    // Opening succeeds only if the page released the board as the window was destroyed.
    EXPECT_EQ(pelmora_initialize(&h, 0), 0) << "the amplifier was closed";
    pelmora_finalize(h);
}

TEST_F(TabbedWindow, AFailingFreestylePageAddsNoTab) {
    use_sim_config(nullptr);
    make_window();
    prompts.shown.clear();
    // Handle -1 belongs to no open device and the interface does not own it, so the page cannot
    // start. The user gets one error box, and neither a tab nor a list entry remains.
    window->startFreestyle(new AmpInterface(-1, window->programSettings(), false));
    EXPECT_EQ(titles(), QStringList{"Start"});
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].title, "Error");
    EXPECT_TRUE(window->pages(WorkflowTabs::Acquisition).empty());
}

TEST_F(TabbedWindow, StepScanPagesShareTheAcquisitionList) {
    use_sim_config(nullptr);
    use_fake_pages();
    make_window();
    // A step scan through the start page's choice.
    window->startPage()->findChild<QAbstractButton*>("radioButton_StepScan")->click();
    window->startPage()->findChild<QAbstractButton*>("commandLinkButton_StepScan")->click();
    EXPECT_EQ(titles(), (QStringList{"Start", "Step Scan/IV Plot: Pelmora Korval Plus (KP16000001)"}));
    ASSERT_EQ(window->pages(WorkflowTabs::Acquisition).size(), 1u);
    // fakes[0] is the step-scan page. Its hints are not passed on, unlike those of the converter
    // and freestyle pages.
    emit fakes[0]->statusHint("no");
    EXPECT_NE(window->statusBar()->currentMessage(), "no");
    // Closing it makes the start page list the amplifier again.
    EXPECT_TRUE(window->closeTab(1));
    EXPECT_EQ(window->startPage()->getAmpCount(), 1);
    EXPECT_TRUE(window->pages(WorkflowTabs::Acquisition).empty());
}

TEST_F(TabbedWindow, WithoutAStepScanPageTheAmplifierIsClosed) {
    use_sim_config(nullptr);
    // An empty maker means that no page takes over the interface, which leaves the window to
    // dispose of it.
    tabbed_page_makers().step_scan = nullptr;
    make_window();
    int count = 0;
    pelmora_enumerate(&count);
    int h = -1;
    ASSERT_EQ(pelmora_initialize(&h, 0), 0);
    window->startStepScan(new AmpInterface(h, window->programSettings(), true));
    EXPECT_EQ(titles(), QStringList{"Start"});
    int again = -1;
    // The handle h was open on this board, so a second open works only if startStepScan closed it.
    EXPECT_EQ(pelmora_initialize(&again, 0), 0);
    pelmora_finalize(again);
}

TEST_F(TabbedWindow, TheProgramsOwnPagesOpenAndClose) {
    use_sim_config(nullptr);
    make_window();
    window->startConverter();
    window->startPlayback();
    // at() throws on an empty list, so a page that failed to open ends the test with a failure
    // instead of an invalid access.
    EXPECT_TRUE(qobject_cast<FlowFileViewer*>(window->pages(WorkflowTabs::Converter).at(0)));
    EXPECT_TRUE(qobject_cast<FlowPlayback*>(window->pages(WorkflowTabs::Playback).at(0)));
    emit static_cast<FlowFileViewer*>(window->pages(WorkflowTabs::Converter)[0])->statusHint("source");
    EXPECT_EQ(window->statusBar()->currentMessage(), "source");
    // Closes the converter and playback pages, so that the step scan stands alone beside the start
    // page.
    tabs()->setCurrentIndex(0);
    window->startPage()->findChild<QAbstractButton*>("radioButton_StepScan")->click();
    window->startPage()->findChild<QAbstractButton*>("commandLinkButton_StepScan")->click();
    EXPECT_EQ(titles(), (QStringList{"Start", "Step Scan/IV Plot: Pelmora Korval Plus (KP16000001)"}));
    EXPECT_TRUE(qobject_cast<FlowStepScanIV*>(window->pages(WorkflowTabs::Acquisition).at(0)));
    // Back to the start: the wizard closes its amplifier, which is listed again.
    tabs()->setCurrentIndex(0);
    EXPECT_EQ(titles(), QStringList{"Start"});
    EXPECT_EQ(window->startPage()->getAmpCount(), 1);
}

}  // namespace

#include "shell_tabbed_window_test.moc"

// Ctrl+Q closes the window through its close handling: a page that refuses
// keeps it open, and once the page agrees the window closes.
TEST_F(TabbedWindow, CtrlQQuitsThroughTheCloseHandling) {
    use_no_amplifiers(dirs);
    use_fake_pages();
    make_window();
    window->startConverter();
    fakes[0]->refuse = true;
    window->show();
    window->activateWindow();
    // Qt delivers a window's shortcuts only while that window is active, so the key press has to
    // wait for this.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    QTest::keyClick(window.get(), Qt::Key_Q, Qt::ControlModifier);
    // The count shows that the shortcut asked the page, so the window is still visible because of
    // the refusal and not because the key was missed.
    EXPECT_EQ(fakes[0]->close_requests, 1);
    EXPECT_TRUE(window->isVisible());
    fakes[0]->refuse = false;
    QTest::keyClick(window.get(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(fakes[0]->close_requests, 2);
    EXPECT_FALSE(window->isVisible());
}
