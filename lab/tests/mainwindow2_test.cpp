/*
 * Builds the real main window against temporary directories and checks it as a user meets it:
 * menus, tool bars, shortcuts, prompts and the layout of the export page. Message boxes are taken
 * over by RecordingPrompts, which records them and gives prepared answers, so a test can run
 * through them without anyone clicking. Actions are triggered by object name, and the event loop
 * is then run until timers and layouts have done their work. The export page is also laid out with
 * different boards, and a last test listens to Qt's own warnings while a window is built.
 */
#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCommandLinkButton>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolBar>

#include <algorithm>
#include <filesystem>

#include "capture_files.h"
#include "file_conversion/flowfileviewer.h"
#include "fresh_process.h"
#include "lab_test_support.h"
#include "panel_test_support.h"
#include "shell/library_errors.h"
#include "shell/mainwindow2.h"

namespace {

// Entries of a menu or tool bar: object names, "|" for a separator, and
// "menu:" plus the name for a submenu.
QStringList entries(const QList<QAction*>& actions) {
    QStringList out;
    for (QAction* a : actions) {
        // The separator test comes first because a separator is also a QAction, and would
        // otherwise be listed by its object name.
        if (a->isSeparator())
            out << "|";
        else if (a->menu())
            out << "menu:" + a->menu()->objectName();
        else
            out << a->objectName();
    }
    return out;
}

// Gives a test a main window without an amplifier, in directories of its own. Members are
// destroyed in reverse order, so the window goes first: it writes its settings on destruction and
// needs the directories to be there still.
class MainWindowForm : public ::testing::Test {
protected:
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    std::unique_ptr<MainWindow2> window;

    void SetUp() override {
        use_no_amplifiers(dirs);
        window = std::make_unique<MainWindow2>(nullptr, 0, nullptr);
        // Drops anything shown while the window was being built, so a test counts the boxes it
        // caused itself.
        prompts.shown.clear();
    }
    QAction* action(const char* name) { return window->findChild<QAction*>(name); }
};

TEST_F(MainWindowForm, WindowCentralAreaAndTitle) {
    EXPECT_EQ(window->objectName(), "MainWindow2");
    EXPECT_EQ(window->windowTitle(), "PelmoraLab");
    EXPECT_EQ(window->size(), QSize(949, 676));
    EXPECT_EQ(window->iconSize(), QSize(27, 27));
    ASSERT_NE(window->findChild<QMdiArea*>("mdiArea"), nullptr);
    ASSERT_NE(window->findChild<QFrame*>("frame_LeftPane"), nullptr);
    // The first count takes in the 21 QVX4 actions of the next line. Adding or removing an action
    // in the form means changing these numbers.
    EXPECT_EQ(window->findChildren<QAction*>(QRegularExpression("^action")).size(), 73);
    EXPECT_EQ(window->findChildren<QAction*>(QRegularExpression("^actionQVX4_")).size(), 21);
}

TEST_F(MainWindowForm, MenusInOrderWithTheirEntries) {
    // Comparing whole lists checks order and separators too, so an entry that is moved, added or
    // missing fails, not just one that is renamed.
    EXPECT_EQ(entries(window->menuBar()->actions()),
              (QStringList{"menu:menuFile", "menu:menuAcquire", "menu:menuConfigure", "menu:menuTools",
                           "menu:menuWindow", "menu:menuHelp"}));
    const struct {
        const char* menu;
        const char* title;
        QStringList entries;
    } menus[] = {
        {"menuFile", "File",
         {"actionLoad_QRF_file", "actionExport_QRF_file", "actionHistogram", "|", "actionProgram_Options",
          "actionFilename_Options", "|", "actionQuit"}},
        {"menuAcquire", "Acquire",
         {"actionNew_Protocol", "actionOpen_Protocol", "actionSave_Protocol", "actionSave_Protocol_As",
          "actionEdit_Protocol", "|", "actionAcquireOptions", "actionWaveform_Preview"}},
        {"menuConfigure", "Configure",
         {"menu:menuCalibrate_Amplifier", "|", "actionMembrane_Test_Setup", "actionLab_Book_Options"}},
        {"menuCalibrate_Amplifier", "Calibrate Amplifier",
         {"actionCalibrate_All_Configurations", "actionCalibrate_Current_Configuration",
          "actionEnable_Offset_Calibration", "actionEnable_Scale_Calibration"}},
        {"menuTools", "Tools", {"actionMembrane_Test", "actionMembrane_Test_Triangle"}},
        {"menuWindow", "Window", {"actionNew_Graph"}},
        {"menuHelp", "Help", {"actionAbout", "actionSystem_Monitor", "actionDebug_GOhm"}},
    };
    for (const auto& m : menus) {
        auto* menu = window->findChild<QMenu*>(m.menu);
        ASSERT_NE(menu, nullptr) << m.menu;
        EXPECT_EQ(menu->title(), m.title);
        EXPECT_EQ(entries(menu->actions()), m.entries) << m.menu;
    }
    // The submenu must belong to Configure and not merely be reachable from it.
    EXPECT_EQ(window->findChild<QMenu*>("menuCalibrate_Amplifier")->parent(), window->findChild<QMenu*>("menuConfigure"));
}

TEST_F(MainWindowForm, ToolBarsInTheirRows) {
    QStringList keys;
    // Builds actionSequence_Key_1 to actionSequence_Key_10 in the order the bar must show them.
    for (int k = 1; k <= 10; ++k) keys << QString("actionSequence_Key_%1").arg(k);
    const struct {
        const char* name;
        const char* title;
        bool break_before;
        QStringList entries;
    } bars[] = {
        {"toolBar_1", "toolBar_2", false,
         {"actionRepeat", "actionRecordAgain", "actionRecord", "actionPlay", "actionStop", "|",
          "actionMembrane_Test", "actionMembrane_Test_Triangle", "|", "actionLoad_QRF_file", "actionHistogram",
          "actionExport_QRF_file", "|", "actionTile_Subwindows", "actionCascade_Subwindows", "|",
          "actionProgram_Options"}},
        {"toolBar_SequencingKeys", "toolBar", true, keys},
        // The window puts the protocol bar first, then toolBar_1, and the keys in a row of their own.
        {"toolBar_Protocol", "toolBar", false,
         {"actionNew_Protocol", "actionOpen_Protocol", "actionSave_Protocol", "actionSave_Protocol_As",
          "actionEdit_Protocol"}},
    };
    for (const auto& b : bars) {
        auto* bar = window->findChild<QToolBar*>(b.name);
        ASSERT_NE(bar, nullptr) << b.name;
        EXPECT_EQ(bar->windowTitle(), b.title);
        EXPECT_EQ(window->toolBarArea(bar), Qt::TopToolBarArea);
        // A break before a bar means that it starts a new row. Just the sequencing keys have one
        // here, so the protocol bar and toolBar_1 share the first row.
        EXPECT_EQ(window->toolBarBreak(bar), b.break_before) << b.name;
        EXPECT_EQ(entries(bar->actions()), b.entries) << b.name;
        // An icon made from a missing file is not null, but draws nothing.
        for (QAction* a : bar->actions()) {
            if (!a->isSeparator()) {
                EXPECT_FALSE(a->icon().pixmap(QSize(16, 16)).isNull()) << a->objectName().toStdString();
            }
        }
    }
}

TEST_F(MainWindowForm, ActionTextsShortcutsTipsAndCheckState) {
    const struct {
        const char* name;
        const char* text;
        const char* shortcut;
        const char* tip;
        bool checkable;
    } cases[] = {
        {"actionAmplifier", "Select Amplifier", "", "Select Amplifier", false},
        // Play and Record stay pressed while the run they started goes on.
        {"actionPlay", "Record to screen only", "", "Record to screen only", true},
        {"actionRecord", "Record to file", "", "Record to file", true},
        {"actionRecordAgain", "Record overwritting previous file", "", "Record, overwriting previous file.", false},
        {"actionRepeat", "Toggle Repeat", "", "Toggle Repeat", true},
        {"actionEnable_Offset_Calibration", "Enable Offset Calibration", "", "Enable Offset Calibration", true},
        {"actionEnable_Scale_Calibration", "Enable Scale Calibration", "", "Enable Scale Calibration", true},
        {"actionQuit", "Quit", "Ctrl+Q", "Quit", false},
        {"actionSequence_Key_1", "Sequence Key 1", "Ctrl+1", "Sequence Key 1", false},
        {"actionSequence_Key_9", "Sequence Key 9", "Ctrl+9", "Sequence Key 9", false},
        {"actionSequence_Key_10", "Sequence Key 10", "Ctrl+0", "Sequence Key 10", false},
        {"actionProgram_Options", "Program Options", "", "Program Options", false},
        {"actionHistogramPlayback", "Histogram", "", "Histogram", false},
        {"actionQVX4_Pint", "QVX4_Properties", "", "QVX4_Properties", false},
    };
    for (const auto& c : cases) {
        QAction* a = action(c.name);
        ASSERT_NE(a, nullptr) << c.name;
        EXPECT_EQ(a->text(), c.text) << c.name;
        EXPECT_EQ(a->shortcut().toString(), c.shortcut) << c.name;
        // QAction falls back to its text when no tip is set, so most rows repeat the text.
        // actionRecordAgain has a tip of its own, differing from the text in spelling and
        // punctuation.
        EXPECT_EQ(a->toolTip(), c.tip) << c.name;
        EXPECT_EQ(a->isCheckable(), c.checkable) << c.name;
        // The window switches both stored calibrations on when it is built.
        EXPECT_EQ(a->isChecked(), QString(c.name).startsWith("actionEnable_")) << c.name;
        // Sequence keys are enabled by the keys file; there is none here.
        EXPECT_EQ(a->isEnabled(), !QString(c.name).startsWith("actionSequence_Key_")) << c.name;
    }
    // Looks through the remaining actions for a shortcut that is not in the table. The sequence
    // keys and Quit are left out because they are meant to have one.
    for (QAction* a : window->findChildren<QAction*>(QRegularExpression("^action"))) {
        if (a->objectName().startsWith("actionSequence_Key_") || a->objectName() == "actionQuit") continue;
        EXPECT_TRUE(a->shortcut().isEmpty()) << a->objectName().toStdString();
    }
    EXPECT_FALSE(action("actionRecord")->icon().isNull());
    EXPECT_FALSE(action("actionSequence_Key_10")->icon().isNull());
}

TEST_F(MainWindowForm, ShortcutsTriggerTheirActions) {
    window->show();
    window->activateWindow();
    // Shortcuts are matched against the active window, so a key sent before activation would
    // trigger nothing.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    write_text(dirs.work / "sequencing_keys.txt", "\n\nthree.vspx\n\n\n\n\n\n\nten.vspx\n");
    window->loadSequencingKeys();
    QSignalSpy key10(action("actionSequence_Key_10"), &QAction::triggered);
    QSignalSpy key3(action("actionSequence_Key_3"), &QAction::triggered);
    // Ctrl+0 stands for key 10, since the digits 1 to 9 belong to the keys of the same number.
    QTest::keyClick(window.get(), Qt::Key_0, Qt::ControlModifier);
    QTest::keyClick(window.get(), Qt::Key_3, Qt::ControlModifier);
    EXPECT_EQ(key10.count(), 1);
    EXPECT_EQ(key3.count(), 1);
    prompts.shown.clear();  // the two missing protocol files

    // Nothing is being acquired, so the window must close without a question under the default
    // setting.
    QTest::keyClick(window.get(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_FALSE(window->isVisible()) << "Ctrl+Q closes; prompt_on_exit 1 asks only while acquiring";
    EXPECT_TRUE(prompts.shown.empty());
}

TEST_F(MainWindowForm, ExitPromptFollowsTheSetting) {
    // 2 asks at each exit even when nothing is being acquired, and 0, tested further down, does
    // not ask.
    window->programSettings()->setPromptOnExit(2);
    window->show();
    // Answers are button positions, used up in order: 0 is Exit and 1 is Cancel, as in the button
    // list checked below.
    prompts.answers = {1, 1, 0};  // Cancel, Cancel, Exit
    action("actionQuit")->trigger();
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].title, "Application");
    EXPECT_EQ(prompts.shown[0].text, "Are you sure you would like to exit?");
    // Enter and Escape keep the program running.
    EXPECT_EQ(prompts.shown[0].buttons, (QStringList{"Exit", "Cancel"}));
    // Both positions point to Cancel, so leaving the program takes a deliberate click on Exit.
    EXPECT_EQ(prompts.shown[0].default_button, 1);
    EXPECT_EQ(prompts.shown[0].escape_button, 1);
    EXPECT_TRUE(window->isVisible());
    action("actionQuit")->trigger();
    EXPECT_TRUE(window->isVisible());
    action("actionQuit")->trigger();
    EXPECT_FALSE(window->isVisible());

    window->programSettings()->setPromptOnExit(0);
    // Closing merely hid the window, which can therefore be shown again and closed under the other
    // setting.
    window->show();
    prompts.shown.clear();
    window->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(prompts.shown.empty());
}

TEST_F(MainWindowForm, LibraryErrorsAreShownOldestFirstEvery100ms) {
    queue_library_error(0, 5, L"first");
    queue_library_error(0, 5, L"second");
    queue_library_error(0, 5, L"third");
    // The window empties the queue from a timer, so the event loop must run before a box can
    // appear. The 30 seconds are an upper limit, and the wait ends as soon as three boxes are
    // recorded.
    QTRY_COMPARE_WITH_TIMEOUT(prompts.shown.size(), 3u, 30000);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(prompts.shown[i].title, "Error");
    EXPECT_EQ(prompts.shown[0].text, "first");
    EXPECT_EQ(prompts.shown[1].text, "second");
    EXPECT_EQ(prompts.shown[2].text, "third");
    EXPECT_EQ(library_error_count(), 0u);
}

TEST_F(MainWindowForm, ErrorReportedWhileABoxIsOpenWaitsForIt) {
    queue_library_error(0, 5, L"first");
    // Set by the timer further down. It is the condition that keeps the first box open for a
    // while, with events still being processed.
    bool nested = false;
    prompts.on_show = [&](const PromptRecord& r) {
        // The handler runs for the second box too. Without this return it would queue "second"
        // again from there.
        if (r.text != "first") return;
        // While this box is open, another error arrives and the timer fires.
        queue_library_error(0, 5, L"second");
        // Runs the event loop from inside the open box, which gives the window's 100 ms timer the
        // chance to fire. The count after it must still be 1, because a second box on top of the
        // first would have been recorded by then.
        EXPECT_TRUE(QTest::qWaitFor([&] { return nested; }, 30000));
        EXPECT_EQ(prompts.shown.size(), 1u);
    };
    // 250 ms is longer than two timer periods: a box opened at the first tick, after about 100 ms,
    // stays open for about 150 ms more, so at least one further tick falls within it.
    QTimer::singleShot(250, [&] { nested = true; });
    QTRY_COMPARE_WITH_TIMEOUT(prompts.shown.size(), 2u, 30000);
    EXPECT_EQ(prompts.shown[1].text, "second");
}

TEST_F(MainWindowForm, ProgramOptionsCommandAndSavingAtDestruction) {
    QString title;
    // Triggering the action does not return until the modal dialog closes. The code that works the
    // dialog is therefore queued beforehand and runs in the dialog's own event loop.
    QTimer::singleShot(0, [&] {
        QWidget* dialog = QApplication::activeModalWidget();
        // In a lambda a failed ASSERT leaves just the lambda, not the test. It guards the uses of
        // the pointer below.
        ASSERT_NE(dialog, nullptr);
        title = dialog->windowTitle();
        // Entry 0 of the box is the setting 0, and it must take effect although the dialog is
        // closed without any button being pressed.
        dialog->findChild<QComboBox*>("comboBox")->setCurrentIndex(0);
        dialog->close();
    });
    action("actionProgram_Options")->trigger();
    EXPECT_EQ(title, "PelmoraLab Options");
    EXPECT_EQ(window->programSettings()->getPromptOnExit(), 0);
    // Destroys the window early, as the settings file is written then and is read on the next
    // line.
    window.reset();
    EXPECT_NE(read_text(dirs.home / ".pelmora_lab.cfg").find("prompt_on_exit = 0\n"), std::string::npos);
}

}  // namespace

namespace {

// A sub-window bigger than the area once lent the area its minimum, and with
// it the main window: a restored sub-window grew to it, and tiling grew the
// main window until every tile had it. The export page's options, below their
// minimum in a window the size of the area, were squashed to half-height rows.
TEST_F(MainWindowForm, SubWindowsStayInsideTheWindowAndTheExportOptionsKeepTheirHeight) {
    // Sets the size explicitly, so that the area the sub-windows must fit in does not depend on
    // what was stored or on the screen.
    window->resize(949, 676);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    auto* area = window->findChild<QMdiArea*>("mdiArea");
    // The new sub-window becomes the last in subWindowList(), which by default is in order of
    // creation. That is why back() finds it here and in the tests below.
    action("actionExport_QRF_file")->trigger();
    // The export window filling the area: every option row at its full height.
    area->subWindowList().back()->setGeometry(area->viewport()->rect());
    auto* options = window->findChild<QWidget*>("frame_Options");
    ASSERT_NE(options, nullptr);
    // Direct children are the rows themselves. A deeper search would also measure the widgets
    // inside them.
    const QList<QWidget*> rows = options->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    // A row squeezed below its minimum size hint cuts off its content, and that is the measure of
    // "squashed" used here.
    auto full_height = [](QWidget* row) { return row->height() >= row->minimumSizeHint().height(); };
    // Each row named when one stays short.
    if (!QTest::qWaitFor([&] { return std::all_of(rows.begin(), rows.end(), full_height); }, 60000)) {
        for (QWidget* row : rows) EXPECT_TRUE(full_height(row)) << row->objectName().toStdString() << " " << row->height();
        FAIL() << "the option rows never reached their full height";
    }

    window->stepscanChanged(true, {});  // the IV window
    // Taken after both sub-windows have been opened. The later comparisons ask whether maximizing,
    // restoring or tiling changes the main window, not whether opening did.
    const QSize size = window->size();
    for (QMdiSubWindow* sub : area->subWindowList()) {
        if (sub->windowTitle() != "QRF Export" && sub->windowTitle() != "IV Data") continue;
        SCOPED_TRACE(sub->windowTitle().toStdString());
        // Going to maximized and back is what makes the sub-window take its restored size, and the
        // short waits let the resize events through after each step.
        sub->showMaximized();
        QTest::qWait(20);
        sub->showNormal();
        QTest::qWait(20);
        EXPECT_EQ(window->size(), size);
        // Looks at the size alone by placing the sub-window at the origin: a restored one may
        // stand anywhere, but must not be larger than the area.
        EXPECT_TRUE(area->viewport()->rect().contains(QRect(QPoint(0, 0), sub->size())));
    }
    // Tiling must divide the area among the sub-windows. Their positions count now, so the check
    // below uses the full geometry.
    area->tileSubWindows();
    QTest::qWait(20);
    EXPECT_EQ(window->size(), size);
    for (QMdiSubWindow* sub : area->subWindowList())
        EXPECT_TRUE(area->viewport()->rect().contains(sub->geometry())) << sub->windowTitle().toStdString();

}

// The export window as the File menu opens it in the window of its default
// size: the page fits without scrolling sideways, every text and the format
// box's arrow show whole, and a long file chosen wraps in its pane instead of
// widening it.
TEST_F(MainWindowForm, TheExportPageFitsItsFirstSubWindow) {
    // Folder names with spaces make a path that is long but can be wrapped, as a label breaks
    // lines between words.
    const std::filesystem::path folder = std::filesystem::path(dirs.work) / "captures" / "of the second wash" / "cell 3";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(write_capture((folder / "cell3_20261216_214037_872.qrf").string(),
                              SourceFile{numbered_channels(2), 10}));
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    auto* area = window->findChild<QMdiArea*>("mdiArea");
    action("actionExport_QRF_file")->trigger();
    QMdiSubWindow* sub = area->subWindowList().back();
    auto* page = sub->findChild<FlowFileViewer*>();
    ASSERT_NE(page, nullptr);
    // Reports the missing name when a child is not found, which a bare null pointer further on
    // would not do.
    auto named = [&](const char* name) {
        QWidget* w = page->findChild<QWidget*>(name);
        EXPECT_NE(w, nullptr) << name;
        return w;
    };
    auto* format = static_cast<QComboBox*>(named("comboBox_DestinationFormat"));
    auto* file_info = static_cast<QLabel*>(named("label_FileInfo"));
    auto* file_name = static_cast<QLabel*>(named("label_Filename"));
    QWidget* start_export = named("pushButton_QueueConversion");
    QWidget* middle_pane = named("scrollArea_Middle");
    auto* frame = sub->findChild<QAbstractScrollArea*>("scrollArea_Panel");
    ASSERT_NE(frame, nullptr);
    // Until the labels' new texts have their wrapped height: the layout
    // settles in a few passes of the event loop, the bound only ends a wait
    // for one that never comes.
    auto settle = [&] {
        return QTest::qWaitFor([&] {
            // heightForWidth() is the height the wrapped text needs at the label's present width.
            // While it exceeds the actual height, the layout has yet to catch up with the new
            // text.
            return file_info->heightForWidth(file_info->width()) <= file_info->height() &&
                   file_name->heightForWidth(file_name->width()) <= file_name->height();
        }, 60000);
    };
    auto whole = [&] {
        // A maximum of 0 means that there is nothing to scroll to: the content is no wider than
        // the view.
        EXPECT_EQ(frame->horizontalScrollBar()->maximum(), 0) << "page " << page->width() << ", sub-window " << sub->width();
        const QStringList cut = cut_texts(page);
        EXPECT_TRUE(cut.isEmpty()) << cut.join(", ").toStdString();
        for (QGroupBox* box : page->findChildren<QGroupBox*>())
            EXPECT_GE(box->width(), box->minimumSizeHint().width()) << box->title().toStdString();
        EXPECT_GE(format->width(), format->sizeHint().width());
        for (QLabel* label : {file_info, file_name}) {
            // The minimum width of a wrapping label is set by its longest unbreakable piece, so
            // this catches a word cut off at the side, and the next check catches lines cut off
            // below.
            EXPECT_LE(label->minimumSizeHint().width(), label->width()) << label->text().toStdString();
            EXPECT_LE(label->heightForWidth(label->width()), label->height()) << label->text().toStdString();
        }
    };
    ASSERT_TRUE(settle()) << file_info->text().toStdString() << " / " << file_name->text().toStdString();
    whole();
    // Where things stand before a file is chosen. Positions are taken relative to the page, so
    // moving the sub-window would not count as a change.
    const QPoint start = start_export->mapTo(page, QPoint(0, 0));
    const int middle = middle_pane->width();
    static_cast<QLineEdit*>(named("lineEdit_SourceDirectory"))->setText(QString::fromStdString(folder.string()));
    // The folder holds a single capture, so row 0 is that file. The directory has to be set first,
    // because it fills the list.
    static_cast<QListWidget*>(named("listWidget_SourceFiles"))->setCurrentRow(0);
    ASSERT_TRUE(settle()) << file_info->text().toStdString() << " / " << file_name->text().toStdString();
    // Proves that the choice has reached the label. Otherwise the checks below would compare an
    // unchanged page with itself and pass.
    ASSERT_TRUE(file_info->text().contains("cell3_20261216_214037_872.qrf"));
    whole();
    EXPECT_EQ(start_export->mapTo(page, QPoint(0, 0)), start);
    EXPECT_EQ(middle_pane->width(), middle);
}

// A file chosen in the export window of the default size, its path short,
// long enough to wrap in the pane, and one long name without a space: the
// export options and Start Export stay where they were, and nothing scrolls
// sideways. (The page's layout does not
// depend on the amplifier: no board is opened.)
TEST_F(MainWindowForm, ChoosingAFileMovesNeitherTheOptionsNorStartExport) {
    const std::filesystem::path work = std::filesystem::path(dirs.work) / "captures";
    // From easy to hard: a path that is short, one that wraps at its spaces, and one whose 160
    // letters in a row offer no space to break at.
    const std::filesystem::path folders[] = {
        work / "a",
        work / "of the second wash" / "cell 3" / "after the third application of the blocker",
        work / std::string(160, 'x'),
    };
    for (const auto& folder : folders) {
        std::filesystem::create_directories(folder);
        ASSERT_TRUE(write_capture((folder / "cell3_20261216_214037_872.qrf").string(),
                                  SourceFile{numbered_channels(2), 10}));
    }
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    action("actionExport_QRF_file")->trigger();
    QMdiSubWindow* sub = window->findChild<QMdiArea*>("mdiArea")->subWindowList().back();
    auto* page = sub->findChild<FlowFileViewer*>();
    ASSERT_NE(page, nullptr);
    QWidget* options = page->findChild<QWidget*>("groupBox_Options");
    QWidget* start_export = page->findChild<QWidget*>("pushButton_QueueConversion");
    auto* middle = page->findChild<QAbstractScrollArea*>("scrollArea_Middle");
    auto* frame = sub->findChild<QAbstractScrollArea*>("scrollArea_Panel");
    ASSERT_TRUE(options && start_export && middle && frame);
    // Resizing a widget can post new layout requests for the widgets inside it, so a single pass
    // may leave inner ones undone. Five rounds deliver the pending requests first and then the
    // other events.
    const auto settle = [] {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            QCoreApplication::processEvents();
        }
    };
    settle();
    // The positions are taken once and compared after each of the three files, so small shifts
    // cannot add up unnoticed from one choice to the next.
    const QPoint options_at = options->mapTo(page, QPoint(0, 0)), start_at = start_export->mapTo(page, QPoint(0, 0));
    for (const auto& folder : folders) {
        SCOPED_TRACE(folder.string());
        page->findChild<QLineEdit*>("lineEdit_SourceDirectory")->setText(QString::fromStdString(folder.string()));
        page->findChild<QListWidget*>("listWidget_SourceFiles")->setCurrentRow(0);
        settle();
        ASSERT_TRUE(page->findChild<QLabel*>("label_FileInfo")->text().contains("cell3_20261216_214037_872.qrf"));
        EXPECT_EQ(options->mapTo(page, QPoint(0, 0)), options_at);
        EXPECT_EQ(start_export->mapTo(page, QPoint(0, 0)), start_at);
        EXPECT_EQ(frame->horizontalScrollBar()->maximum(), 0);
        // The pane is checked as well as the window around it: a label too wide for the pane could
        // make the pane scroll while the outer frame still fits.
        EXPECT_EQ(middle->horizontalScrollBar()->maximum(), 0);
    }
}

// The export window on each board's main window (the Nixo's left panel is
// wider, which leaves the area less room), at the window's default size and
// maximized, before and after a file with a long path is chosen: the export
// options and Start Export lie wholly in view without scrolling, nothing
// scrolls sideways, every caption shows whole, and choosing the file moves
// neither. Each board runs in a process of its own: the library takes its USB
// devices from the device file of its first use.
struct ExportBoard {
    const char* name;
    const char* devices;  // nullptr: the default board
};

// Google Test calls this when it prints a parameter, so messages show the board's name instead of
// the bytes of the struct.
void PrintTo(const ExportBoard& board, std::ostream* os) { *os << board.name; }

class ExportPageOnBoard : public ::testing::TestWithParam<ExportBoard> {};

// The tests before this one leave the process in a removed directory, where a
// fresh process could not start.
const std::filesystem::path test_start_directory = std::filesystem::current_path();

TEST_P(ExportPageOnBoard, OptionsAndStartExportShowWholeWithoutScrolling) {
    // Must come before the fresh process is started, since that process inherits the current
    // directory. The path was taken during static initialization, before any test ran.
    std::filesystem::current_path(test_start_directory);
    PELMORA_RUN_IN_FRESH_PROCESS();
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    // The device file has to be in place before the main window is built, because building the
    // window opens the board. With nullptr nothing is set and the library's default applies.
    if (GetParam().devices) use_sim_devices(dirs.work / "board.txt", GetParam().devices);
    const std::filesystem::path folder = dirs.work / "captures" / "of the second wash" / "cell 3" /
                                         "after the third application of the blocker";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(write_capture((folder / "cell3_20261216_214037_872.qrf").string(), SourceFile{numbered_channels(2), 10}));
    MainWindow2 window(nullptr, 0, nullptr);
    // Without a board the window would work with the standby amplifier, and the test would measure
    // that layout under the board's name.
    ASSERT_NE(window.currentAmp(), window.standbyAmp()) << "the board did not open";
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto* area = window.findChild<QMdiArea*>("mdiArea");
    const auto settle = [] {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            QCoreApplication::processEvents();
        }
    };
    const struct {
        const char* name;
        bool maximized;
    } windows[] = {{"default size", false}, {"maximized", true}};
    for (const auto& w : windows) {
        SCOPED_TRACE(w.name);
        if (w.maximized) {
            window.showMaximized();
            // showMaximized() is a request to the window system, which may carry it out later.
            // Measuring before then would repeat the case of the default size.
            ASSERT_TRUE(QTest::qWaitFor([&] { return window.isMaximized(); }, 5000));
        }
        settle();
        window.findChild<QAction*>("actionExport_QRF_file")->trigger();
        QMdiSubWindow* sub = area->subWindowList().back();
        // In the second round the sub-window is maximized too, so the page gets all the room there
        // is.
        if (w.maximized) sub->showMaximized();
        auto* page = sub->findChild<FlowFileViewer*>();
        ASSERT_NE(page, nullptr);
        auto* frame = sub->findChild<QAbstractScrollArea*>("scrollArea_Panel");
        auto* middle = page->findChild<QAbstractScrollArea*>("scrollArea_Middle");
        QWidget* options = page->findChild<QWidget*>("groupBox_Options");
        QWidget* start_export = page->findChild<QWidget*>("pushButton_QueueConversion");
        ASSERT_TRUE(frame && middle && options && start_export);
        settle();
        // Maps the widget's rectangle into the view of the scroll area and asks for full
        // containment, so a widget scrolled away or cut at an edge counts as not shown. The scroll
        // area must be an ancestor of the widget for mapTo() to work.
        const auto shown_in = [](QWidget* widget, QAbstractScrollArea* scroller) {
            return scroller->viewport()->rect().contains(QRect(widget->mapTo(scroller->viewport(), QPoint(0, 0)),
                                                               widget->size()));
        };
        QPoint start_at;
        // The order matters: the pass without a file stores where Start Export stands, and the
        // pass with one compares against it.
        for (bool chosen : {false, true}) {
            SCOPED_TRACE(chosen ? "a file chosen" : "no file chosen");
            if (chosen) {
                page->findChild<QLineEdit*>("lineEdit_SourceDirectory")->setText(QString::fromStdString(folder.string()));
                page->findChild<QListWidget*>("listWidget_SourceFiles")->setCurrentRow(0);
                settle();
                ASSERT_TRUE(page->findChild<QLabel*>("label_FileInfo")->text().contains("cell3_20261216_214037_872.qrf"));
            }
            // Added to the failure messages, as the available room differs between boards and
            // window sizes.
            const std::string sizes = "area " + std::to_string(area->viewport()->width()) + " x " +
                                      std::to_string(area->viewport()->height()) + ", page " +
                                      std::to_string(page->width()) + " x " + std::to_string(page->height());
            EXPECT_EQ(frame->horizontalScrollBar()->maximum(), 0) << sizes;
            EXPECT_EQ(middle->horizontalScrollBar()->maximum(), 0) << sizes;
            // Both widgets must lie within the middle pane and within the window around the page.
            // Being in view in the pane is not enough if the pane itself reaches beyond the frame.
            for (QWidget* shown : {options, start_export}) {
                EXPECT_TRUE(shown_in(shown, frame)) << shown->objectName().toStdString() << ", " << sizes;
                EXPECT_TRUE(shown_in(shown, middle)) << shown->objectName().toStdString() << ", " << sizes;
            }
            const QStringList cut = cut_texts(page);
            EXPECT_TRUE(cut.isEmpty()) << cut.join(", ").toStdString();
            // A group box's caption shows whole: the box is as wide as it
            // asks, and within the window's view across.
            for (QGroupBox* box : page->findChildren<QGroupBox*>()) {
                // A hidden box need not have been laid out, so its size says nothing.
                if (!box->isVisible()) continue;
                EXPECT_GE(box->width(), box->minimumSizeHint().width()) << box->title().toStdString();
                // The point at the box's full width is its right edge. In a view 600 wide, a box
                // starting at 20 and 580 wide just fits: 20 + 580 = 600.
                EXPECT_LE(box->mapTo(frame->viewport(), QPoint(box->width(), 0)).x(), frame->viewport()->width())
                    << box->title().toStdString() << ", " << sizes;
            }
            if (!chosen)
                start_at = start_export->mapTo(page, QPoint(0, 0));
            else
                EXPECT_EQ(start_export->mapTo(page, QPoint(0, 0)), start_at);
        }
        // Closes this round's export window before the next round opens its own, so the two do not
        // share the area.
        sub->close();
        settle();
    }
}

// The last argument makes the board's name the end of the test name, in place of a running number.
// Google Test accepts letters, digits and underscores there and requires the names to differ.
INSTANTIATE_TEST_SUITE_P(Boards, ExportPageOnBoard,
                         ::testing::Values(ExportBoard{"default", nullptr},
                                           ExportBoard{"Nixo", "nixo serial=NX000001 product=5\n"},
                                           ExportBoard{"Obrivan", "fpga serial=OB1 type=8 flags=1\n"}),
                         [](const ::testing::TestParamInfo<ExportBoard>& info) { return std::string(info.param.name); });

}  // namespace

namespace {
// Kept outside the test because a Qt message handler is a plain function pointer: a lambda
// converts to one only if it captures nothing, so it needs a variable it can reach without a
// capture.
QStringList connect_by_name_warnings;
}  // namespace

// Every slot named for a child of a form has its signal: building the window
// and a new graph leaves no "No matching signal" warning.
TEST(MainWindowFormSlots, EverySlotNamedForAChildHasItsSignal) {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    use_no_amplifiers(dirs);
    connect_by_name_warnings.clear();
    // The handler goes in before the window is built, as slots are connected by name during
    // construction. This is why the test does not use the fixture, whose window would exist
    // already.
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& message) {
            // Qt names connectSlotsByName in the warning about a slot without a matching signal.
            // Other messages are dropped while this handler is installed.
            if (message.contains("connectSlotsByName")) connect_by_name_warnings << message;
        });
    {
        // The inner block ends the window's life before the previous handler returns, so warnings
        // given during its destruction are caught too.
        MainWindow2 window(nullptr, 0, nullptr);
        window.findChild<QAction*>("actionNew_Graph")->trigger();
    }
    // The handler is global to the process. Left in place, it would swallow the messages of later
    // tests.
    qInstallMessageHandler(previous);
    EXPECT_TRUE(connect_by_name_warnings.isEmpty()) << connect_by_name_warnings.join("\n").toStdString();
}
