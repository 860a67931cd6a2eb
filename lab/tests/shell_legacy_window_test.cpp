/*
 * Builds the PelmoraLab main window and checks it from outside, looking up its docks, menus, tool
 * bars, actions and tabs by object name. A test first picks the amplifier setup, then calls
 * make_window(), then triggers actions or pages and looks at the result. Message boxes and file
 * questions go through the fixture's prompts, which give prepared answers and record what was
 * shown. The later tests follow control further: actions that open dialogs, the trail of workflow
 * tabs, and a start that goes straight to acquiring.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QImage>
#include <QLayout>
#include <QDockWidget>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QStatusBar>
#include <QTabWidget>
#include <QToolBar>
#include <map>

#include "acquisition/amp_interface.h"
#include "acquisition/panels/acquisition.h"
#include "acquisition/panels/statistics.h"
#include "file_conversion/flowfileviewer.h"
#include "file_conversion/flowplayback.h"
#include "graphs/graphmulti.h"
#include "lab_book/experiment_panels.h"
#include "lab_test_support.h"
#include "panels/amplifier_settings.h"
#include "panels/channel_settings.h"
#include "panels/post_processing.h"
#include "pelmora_amp.h"
#include "protocols/mode_rate_options.h"
#include "protocols/multi_stimulus.h"
#include "protocols/protocol_selector.h"
#include "shell/flow_freestyle.h"
#include "shell/flow_welcome.h"
#include "shell/frames.h"
#include "shell/mainwindow1.h"
#include "shell/pelmoralab_window.h"
#include "tools/forms/flow_step_scan_iv.h"
#include "tools/forms/membrane_test.h"

namespace {

// The member order matters: window is declared last and so destroyed first, while the directories
// and the prompt answers still exist. Closing down can write the settings file into the home
// directory, as the last test shows.
class LegacyWindow : public ::testing::Test {
protected:
    IsolatedDirs dirs;
    TitledPrompts prompts;
    std::unique_ptr<PelmoraLab> window;

    // Registered before a test builds its window, so that a prompt with this title already has its
    // answer during construction.
    void SetUp() override { prompts.by_title["Amplifier Calibration"] = 1; }
    // Assigning to a window that still exists would build the new one before destroying the old. A
    // test that wants a second window calls window.reset() first.
    void make_window() { window = std::make_unique<PelmoraLab>(nullptr, 0, nullptr); }
    // Searches the whole tree below the window by type and object name. A miss is recorded as a
    // failure but does not stop the test, and null is returned; callers that want to stop cleanly
    // add their own ASSERT_NE.
    template <class T> T* child(const char* name) {
        T* w = window->findChild<T*>(name);
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    QStringList titles(QTabWidget* tabs) {
        QStringList out;
        for (int i = 0; i < tabs->count(); ++i) out << tabs->tabText(i);
        return out;
    }
    // A separator becomes "|", so one list comparison covers the order of the entries and their
    // grouping.
    static QStringList names(const QList<QAction*>& actions) {
        QStringList out;
        for (QAction* a : actions) out << (a->isSeparator() ? QStringLiteral("|") : a->objectName());
        return out;
    }
};

TEST_F(LegacyWindow, FormAreaDocksAndPanels) {
    use_no_amplifiers(dirs);
    make_window();
    EXPECT_EQ(window->objectName(), "PelmoraLab");
    EXPECT_EQ(window->windowTitle(), "Pelmora Lab");
    EXPECT_TRUE(window->hasMouseTracking());
    EXPECT_EQ(window->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
    EXPECT_EQ(window->dockOptions(), QMainWindow::AnimatedDocks | QMainWindow::AllowNestedDocks |
                                         QMainWindow::AllowTabbedDocks | QMainWindow::VerticalTabs);
    EXPECT_FALSE(window->documentMode());
    // The same style sheet as the tabbed workflow window.
    EXPECT_EQ(window->styleSheet(), tabbed_style_sheet());
    EXPECT_TRUE(window->statusBar()->isSizeGripEnabled());
    EXPECT_EQ(window->corner(Qt::BottomLeftCorner), Qt::LeftDockWidgetArea);
    EXPECT_EQ(window->corner(Qt::BottomRightCorner), Qt::RightDockWidgetArea);

    auto* area = child<QMdiArea>("mdiArea");
    EXPECT_EQ(area->viewMode(), QMdiArea::TabbedView);
    EXPECT_EQ(area->activationOrder(), QMdiArea::StackingOrder);
    EXPECT_EQ(area->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QStringList sub_titles;
    // Creation order is asked for explicitly, so the expected titles do not depend on which
    // subwindow was active last.
    for (QMdiSubWindow* s : area->subWindowList(QMdiArea::CreationOrder)) sub_titles << s->windowTitle();
    EXPECT_EQ(sub_titles, (QStringList{"Old UI", "Graphs", "Statistics Plots"}));

    auto* tabs = child<QTabWidget>("tabWidget");
    EXPECT_FALSE(tabs->tabsClosable());
    EXPECT_FALSE(tabs->isMovable());
    EXPECT_EQ(titles(tabs), QStringList{"Start"});
    // The tab holds the very page that startPage() returns, which other tests use to click its
    // buttons.
    EXPECT_EQ(tabs->widget(0), window->startPage());
    auto* graphs = child<QTabWidget>("tabWidget_Graphs");
    EXPECT_EQ(graphs->tabPosition(), QTabWidget::West);
    EXPECT_EQ(titles(graphs), (QStringList{"View A", "View B", "View C", "View D"}));
    // A fatal check, because the loop below indexes four entries. It also ties the order of
    // graphs() to the tabs View A to View D.
    ASSERT_EQ(window->graphs().size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(graphs->widget(i), window->graphs()[i]);
    EXPECT_EQ(titles(child<QTabWidget>("tabWidget_Amplifier")), (QStringList{"Amp", "Chans", "DSP"}));

    // One row per dock, leading from the dock to its content widget, the layout in it and the
    // panel placed there. Triggers has a null panel, which means its layout must be empty.
    const struct {
        const char* dock;
        const char* title;
        Qt::DockWidgetArea area;
        const char* content;
        const char* layout;
        const char* panel;  // class of the panel placed in it, or null
    } docks[] = {
        {"dockWidget_Amplifier", "Amplifier", Qt::LeftDockWidgetArea, "widget_DockAmplifier", "layout_DockAmplifier",
         "QTabWidget"},
        {"dockWidget_Stimulus", "Stimulus", Qt::LeftDockWidgetArea, "widget_DockStimulus", "layout_DockStimulus",
         "MultiStimulus"},
        {"dockWidget_Acquisition", "Acquire", Qt::LeftDockWidgetArea, "widget_DockAcquisition",
         "layout_DockAcquisition", "Acquisition"},
        {"dockWidget_Protocols", "Protocols", Qt::LeftDockWidgetArea, "widget_DockProtocols", "layout_DockProtocols",
         "ProtocolSelector"},
        {"dockWidget_Triggers", "Triggers", Qt::RightDockWidgetArea, "widget_DockTriggers", "layout_DockTriggers",
         nullptr},
        {"dockWidget_Statistics", "Statistics", Qt::RightDockWidgetArea, "widget_DockStatistics",
         "layout_DockStatistics", "Statistics"},
        {"dockWidget_Log", "Experiment Log", Qt::BottomDockWidgetArea, "widget_DockLog", "layout_DockLog",
         "ExperimentLog"},
        {"dockWidget_Memos", "Memos", Qt::BottomDockWidgetArea, "widget_DockMemos", "layout_DockMemos",
         "ExperimentMemos"},
        {"dockWidget_Experiment", "Experiment Directory", Qt::LeftDockWidgetArea, "widget_DockExperiment",
         "layout_DockExperiment", "Experiment"},
        {"dockWidget_Acquisition2", "Mode/Rate", Qt::LeftDockWidgetArea, "widget_DockAcquisition2",
         "layout_DockAcquisition2", "ModeRateOptions"},
    };
    for (const auto& d : docks) {
        SCOPED_TRACE(d.dock);
        auto* dock = child<QDockWidget>(d.dock);
        ASSERT_NE(dock, nullptr);
        EXPECT_EQ(dock->windowTitle(), d.title);
        EXPECT_EQ(window->dockWidgetArea(dock), d.area);
        // This check and the null check on the layout are fatal because the following lines use
        // the layout.
        ASSERT_EQ(dock->widget()->objectName(), d.content);
        QLayout* layout = dock->widget()->layout();
        ASSERT_NE(layout, nullptr);
        EXPECT_EQ(layout->objectName(), d.layout);
        if (d.panel) {
            // itemAt(0) returns null for an empty layout, so the count has to be settled before
            // the item is used.
            ASSERT_EQ(layout->count(), 1);
            // className() gives the class of the actual object, so a panel derived from the named
            // class with its own Q_OBJECT would not match.
            EXPECT_STREQ(layout->itemAt(0)->widget()->metaObject()->className(), d.panel);
        } else {
            EXPECT_EQ(layout->count(), 0);
        }
    }
    // Docks tabbed together.
    auto tabbed_with = [&](const char* a, const char* b) {
        // Qt lists the other docks in the same tab group, so one pair is enough to link two docks.
        // The first three checks below chain Mode/Rate, Acquire, Amplifier and Stimulus into one
        // group.
        return window->tabifiedDockWidgets(child<QDockWidget>(a)).contains(child<QDockWidget>(b));
    };
    EXPECT_TRUE(tabbed_with("dockWidget_Acquisition2", "dockWidget_Acquisition"));
    EXPECT_TRUE(tabbed_with("dockWidget_Acquisition", "dockWidget_Amplifier"));
    EXPECT_TRUE(tabbed_with("dockWidget_Amplifier", "dockWidget_Stimulus"));
    EXPECT_TRUE(tabbed_with("dockWidget_Statistics", "dockWidget_Triggers"));
    EXPECT_TRUE(tabbed_with("dockWidget_Log", "dockWidget_Memos"));
    // Both docks are in the left area, so sharing an area alone does not make them a tab group.
    EXPECT_FALSE(tabbed_with("dockWidget_Experiment", "dockWidget_Protocols"));
    // The acquisition panel starts with a display window of 2 s, kept in the settings.
    EXPECT_DOUBLE_EQ(window->programSettings()->getDisplayWindow(), 2.0);
}

TEST_F(LegacyWindow, UserDirectoryThatCannotBeMadeIsReportedAndTheWindowStillBuilt) {
    use_no_amplifiers(dirs);
    // A regular file stands where a parent directory is needed, so creating the directory below it
    // fails whatever permissions the test runs with.
    write_text(dirs.home / "blocker", "a file");
    const auto home = dirs.home / "blocker" / "home";
    // Has to happen before make_window(), as the directory is looked for while the window is being
    // built.
    setenv("HOME", home.c_str(), 1);
    make_window();
    // Searched for by title because other prompts may have been recorded during construction as
    // well.
    auto box = std::find_if(prompts.shown.begin(), prompts.shown.end(),
                            [](const PromptRecord& r) { return r.title == "Error"; });
    ASSERT_NE(box, prompts.shown.end());
    const QString fixed =
        "\nThe user directory doesn't exist and couldn't be created.\nCheck your permissions or select a different "
        "user directory in the options.";
    // Only the fixed beginning is compared word for word. The reason after it comes from the
    // system and differs between platforms, so its presence is checked through the length.
    EXPECT_TRUE(box->text.startsWith(fixed)) << box->text.toStdString();
    EXPECT_GT(box->text.size(), fixed.size()) << "the system's reason follows";
    EXPECT_EQ(titles(child<QTabWidget>("tabWidget")), QStringList{"Start"});
    EXPECT_EQ(window->graphs().size(), 4u);
}

// Menus, tool bars and actions are compared with tables that give their full contents. An empty
// list is also a statement: File, Edit, Window and About must have no entries.
TEST_F(LegacyWindow, MenusToolBarsAndActions) {
    use_no_amplifiers(dirs);
    make_window();
    const struct {
        const char* menu;
        const char* title;
        QStringList entries;
    } menus[] = {
        {"menuFile", "File", {}},
        {"menuEdit", "Edit", {}},
        {"menuAcquire",
         "Acquire",
         {"actionAcquire_Start", "actionAcquire_Preview", "|", "actionCustom_Protocol", "actionMembrane_Test",
          "actionRun_Step_Scan", "|", "actionNew_Protocol", "actionOpen_Protocol", "actionSave_Protocol",
          "actionSave_Protocol_As", "actionEdit_Protocol", "actionWaveform_Preview"}},
        {"menuView", "View", {"actionFloat_Center_Windows", "actionHide_Docks"}},
        {"menuConfigure",
         "Configure",
         {"actionCalibrate_Amplifier", "actionLab_Bench", "actionMembrane_Test_Setup", "actionProgram_Options"}},
        {"menuTools", "Tools", {"actionQRF_File_Viewer", "actionQRF_File_Conversion"}},
        {"menuWindow", "Window", {}},
        {"menuAbout", "About", {}},
    };
    QStringList bar;
    for (QAction* a : window->menuBar()->actions()) bar << a->menu()->objectName();
    QStringList expected_bar;
    // The expected menu bar is collected from the same table, so the order of the rows is the
    // order of the menus on the bar.
    for (const auto& m : menus) {
        expected_bar << m.menu;
        auto* menu = child<QMenu>(m.menu);
        EXPECT_EQ(menu->title(), m.title);
        EXPECT_EQ(names(menu->actions()), m.entries) << m.menu;
    }
    EXPECT_EQ(bar, expected_bar);

    // The titles are not unique, "toolBar" occurs twice, so the bars are told apart by object
    // name.
    const struct {
        const char* bar;
        const char* title;
        QStringList actions;
    } bars[] = {
        {"toolBar_Mode", "toolBar", {"actionCustom_Protocol", "actionMembrane_Test", "actionRun_Step_Scan"}},
        {"toolBar_Acquire", "toolBar_2", {"actionAcquire_Start", "actionAcquire_Preview"}},
        {"toolBar_View", "toolBar_3", {"actionFloat_Center_Windows", "actionHide_Docks"}},
        {"toolBar_Windows", "toolBar", {"actionQRF_File_Viewer", "actionQRF_File_Conversion"}},
    };
    QStringList order;
    // Restricted to direct children, which leaves out tool bars inside panels or pages. The list
    // follows the order in which the bars were added to the window.
    for (QToolBar* t : window->findChildren<QToolBar*>(Qt::FindDirectChildrenOnly)) order << t->objectName();
    for (const auto& b : bars) {
        auto* toolbar = child<QToolBar>(b.bar);
        EXPECT_EQ(toolbar->windowTitle(), b.title);
        EXPECT_EQ(window->toolBarArea(toolbar), Qt::TopToolBarArea);
        EXPECT_EQ(names(toolbar->actions()), b.actions);
    }
    EXPECT_EQ(order, (QStringList{"toolBar_Mode", "toolBar_Acquire", "toolBar_View", "toolBar_Windows"}));

    const struct {
        const char* action;
        const char* text;
        const char* tip;  // null: none of its own
        bool checkable;
        bool icon;
    } actions[] = {
        {"action_SaveScreenshot", "Save Screenshot", nullptr, false, false},
        {"actionNew_Protocol", "New Protocol", nullptr, false, false},
        {"actionOpen_Protocol", "Open Protocol...", nullptr, false, false},
        {"actionSave_Protocol", "Save Protocol", nullptr, false, false},
        {"actionSave_Protocol_As", "Save Protocol As...", nullptr, false, false},
        {"actionEdit_Protocol", "Edit Protocol...", nullptr, false, false},
        {"actionWaveform_Preview", "Waveform Preview", nullptr, false, false},
        {"actionCalibrate_Amplifier", "Amplifier...", nullptr, false, false},
        {"actionMembrane_Test_Setup", "Membrane Test Setup...", nullptr, false, false},
        {"actionProgram_Options", "Program Options...", nullptr, false, false},
        {"actionLab_Bench", "Lab Bench...", nullptr, false, false},
        {"actionFloat_Center_Windows", "Float Subwindows", "Float Center Windows", true, true},
        {"actionAcquire_Start", "Acquire", "Start Acquisition", true, true},
        {"actionAcquire_Preview", "Preview", "Acquisition Preview", true, true},
        {"actionQRF_File_Viewer", "QRF File Viewer", nullptr, false, true},
        {"actionQRF_File_Conversion", "QRF File Conversion", nullptr, false, true},
        {"actionHide_Docks", "Hide Docks", "Hide Docks", true, true},
        {"actionRun_Step_Scan", "Run Step Scan", nullptr, false, true},
        {"actionMembrane_Test", "Membrane Test", "Run the membrane test", false, true},
        {"actionCustom_Protocol", "Custom Protocol", "Custom Protocol", false, true},
    };
    for (const auto& a : actions) {
        SCOPED_TRACE(a.action);
        auto* action = child<QAction>(a.action);
        ASSERT_NE(action, nullptr);
        EXPECT_EQ(action->text(), a.text);
        // For an action without a tip of its own, QAction::toolTip() returns one made from its
        // text. There is no empty string to compare with, so these rows are skipped.
        if (a.tip) {
            EXPECT_EQ(action->toolTip(), a.tip);
        }
        EXPECT_EQ(action->isCheckable(), a.checkable);
        EXPECT_FALSE(action->isChecked());
        EXPECT_EQ(!action->icon().isNull(), a.icon);
        EXPECT_TRUE(action->shortcut().isEmpty());
    }
    // An action lists here the widgets it was added to; an empty list means that it can be reached
    // through its object but not by a click in the window.
    EXPECT_TRUE(child<QAction>("action_SaveScreenshot")->associatedObjects().isEmpty())
        << "in no menu and no tool bar";
}

TEST_F(LegacyWindow, ActionsWithoutAHandlerOnlySwitch) {
    use_no_amplifiers(dirs);
    make_window();
    // Building the window may already have recorded prompts, and the check below is about the
    // actions alone.
    prompts.shown.clear();
    for (const char* name : {"actionNew_Protocol", "actionOpen_Protocol", "actionEdit_Protocol",
                             "actionProgram_Options", "actionCustom_Protocol", "actionLab_Bench"})
        child<QAction>(name)->trigger();
    // These are checkable and start unchecked, so one trigger must leave them checked, and nothing
    // else may happen: no prompt and no new tab.
    for (const char* name : {"actionAcquire_Start", "actionAcquire_Preview", "actionHide_Docks"}) {
        child<QAction>(name)->trigger();
        EXPECT_TRUE(child<QAction>(name)->isChecked());
    }
    EXPECT_TRUE(prompts.shown.empty());
    EXPECT_EQ(child<QTabWidget>("tabWidget")->count(), 1);
}

TEST_F(LegacyWindow, FloatSubwindowsSwitchesTheAreasView) {
    use_no_amplifiers(dirs);
    make_window();
    auto* area = child<QMdiArea>("mdiArea");
    // setChecked() emits toggled() but not triggered(), so the view has to follow the action's
    // state and not just a click.
    child<QAction>("actionFloat_Center_Windows")->setChecked(true);
    EXPECT_EQ(area->viewMode(), QMdiArea::SubWindowView);
    child<QAction>("actionFloat_Center_Windows")->setChecked(false);
    EXPECT_EQ(area->viewMode(), QMdiArea::TabbedView);
}

// The run_dialog hook receives each dialog in place of a modal loop that would wait for a user. It
// looks at the page while the dialog is alive; what outlives the dialog is the copied class name
// and a QPointer.
TEST_F(LegacyWindow, ActionsOpenPagesInModalDialogs) {
    use_no_amplifiers(dirs);
    make_window();
    const struct {
        const char* action;
        const char* page;
    } cases[] = {
        {"actionMembrane_Test", "MembraneTest"},
        {"actionQRF_File_Viewer", "FlowPlayback"},
        {"actionQRF_File_Conversion", "FlowFileViewer"},
        {"actionRun_Step_Scan", "FlowStepScanIV"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        // A QPointer becomes null when its object is deleted, which lets the test see after the
        // trigger that the page went with its dialog.
        QPointer<QWidget> page;
        std::string shown;
        // The hook refers to page and shown of this round, so it is set again before each trigger.
        window->run_dialog = [&](PelmoraDialog& dialog) {
            page = dialog.widget();
            // A fatal failure here leaves just the lambda. shown then stays empty, and the
            // comparison after the trigger fails too.
            ASSERT_FALSE(page.isNull());
            shown = page->metaObject()->className();
            EXPECT_EQ(page->parentWidget(), &dialog);
            EXPECT_EQ(dialog.parentWidget(), window.get());
            EXPECT_EQ(dialog.windowTitle(), page->windowTitle());
        };
        child<QAction>(c.action)->trigger();
        EXPECT_EQ(shown, c.page);
        EXPECT_TRUE(page.isNull()) << "the dialog and its page are gone afterwards";
    }
    EXPECT_EQ(child<QTabWidget>("tabWidget")->count(), 1) << "no tab for a dialog";
}

TEST_F(LegacyWindow, SaveScreenshotActionAsksForAFile) {
    use_no_amplifiers(dirs);
    make_window();
    window->show();
    // Cleared so that the single prompt counted below is the one the action raised.
    prompts.shown.clear();
    const std::string shot = (dirs.work / "legacy.png").string();
    prompts.file_answer = QString::fromStdString(shot);
    child<QAction>("action_SaveScreenshot")->trigger();
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].title, "Save Screenshot");
    // The file is read back as an image. A missing or unreadable file gives a null image of size 0
    // x 0, which cannot match the window.
    EXPECT_EQ(QImage(QString::fromStdString(shot)).size(), window->size());
}

// Each step adds a tab behind the current one and makes it current, so after three steps index 3
// is selected. Returning to an earlier tab cuts the trail behind it: choosing index 1 out of four
// tabs leaves two.
TEST_F(LegacyWindow, WorkflowTabsFollowTheTrailWithoutCloseButtons) {
    use_no_amplifiers(dirs);
    make_window();
    auto* tabs = child<QTabWidget>("tabWidget");
    window->startPage()->findChild<QAbstractButton*>("command_QRFplayback")->click();
    window->startConverter();
    window->startHistogram();
    EXPECT_EQ(titles(tabs), (QStringList{"Start", "QRF Playback", "QRF Export", "Histogram"}));
    EXPECT_EQ(tabs->currentIndex(), 3);
    // Emitted by hand to test the connection between the page and the window's status bar. The
    // static_cast relies on the converter page being a FlowFileViewer.
    emit static_cast<FlowFileViewer*>(window->pages(WorkflowTabs::Converter)[0])->statusHint("export hint");
    EXPECT_EQ(window->statusBar()->currentMessage(), "export hint");
    tabs->setCurrentIndex(1);
    EXPECT_EQ(titles(tabs), (QStringList{"Start", "QRF Playback"}));
    // Index 0 is the start page, which has to stay.
    EXPECT_FALSE(window->closeTab(0));
    EXPECT_TRUE(window->close()) << "every page agrees";
}

TEST_F(LegacyWindow, StartsAcquiringFromTheFirstAmplifierWhenAsked) {
    use_sim_config(nullptr);
    make_window();
    // The first window serves just to store this setting. It is saved and the window destroyed
    // before the second is built, which picks the setting up at its start.
    window->programSettings()->setStartupWithFirstAmp(true);
    window->programSettings()->save();
    window.reset();
    make_window();
    auto* tabs = child<QTabWidget>("tabWidget");
    EXPECT_EQ(titles(tabs), (QStringList{"Start", "Acquire: Pelmora Korval Plus (KP16000001)"}));
    // A fatal check, since the next line takes the first page of the list.
    ASSERT_EQ(window->pages(WorkflowTabs::Acquisition).size(), 1u);
    EXPECT_TRUE(qobject_cast<FlowFreestyle*>(window->pages(WorkflowTabs::Acquisition)[0]));
    EXPECT_TRUE(window->statusBar()->currentMessage().startsWith("Amp: Pelmora Korval Plus;"));
    const auto file = dirs.home / ".pelmora_lab.cfg";
    // Removed while the window is still open, so a file found afterwards can only have been
    // written during the shutdown, not left from the earlier save().
    std::filesystem::remove(file);
    window.reset();
    EXPECT_TRUE(std::filesystem::exists(file)) << "the page wrote the settings before they went";
    int h = -1;
    // Once the window is destroyed the amplifier must still be able to start again from outside.
    // The handle obtained here belongs to the test, which finalizes it itself.
    EXPECT_EQ(pelmora_initialize(&h, 0), 0);
    pelmora_finalize(h);
}

}  // namespace
