/*
 * Tests the monitor's table, the spin box that shows a register value as a filter corner
 * frequency, and the dialog that polls the library on a timer. The table and the spin box are
 * driven alone. The dialog tests call update() themselves instead of waiting for a timer tick,
 * then look at the widgets, the timer and the recorded message boxes. They cover a board with
 * readings, a handle on which the library fails, and an amplifier that answers with no readings,
 * the one case that must raise a box.
 */
#include <gtest/gtest.h>

#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QSpinBox>
#include <QTest>
#include <QWheelEvent>

#include <functional>

#include "fresh_process.h"
#include "lab_test_support.h"
#include "panel_test_support.h"
#include "panels/bessel_spin_box.h"
#include "panels/system_monitor.h"
#include "panels/system_monitor_table.h"
#include "ui_system_monitor.h"

TEST(SystemMonitorTable, SpareWidthGoesToTheFirstColumnsFirst) {
    QSystemMonitorTable table;
    table.resize(400, 300);
    table.show();
    // Empty: height is the header plus 2, nothing else changes.
    table.adjustCellSizes();
    EXPECT_EQ(table.maximumHeight(), table.horizontalHeader()->height() + 2);

    table.setColumnCount(3);
    table.setRowCount(2);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c) table.setItem(r, c, new QTableWidgetItem("x"));
    // These content widths are the baseline from which the growth of each column is measured.
    table.resizeColumnsToContents();
    const std::vector<int> natural = {table.columnWidth(0), table.columnWidth(1), table.columnWidth(2)};
    const int spare = table.viewport()->width() - natural[0] - natural[1] - natural[2];
    ASSERT_GT(spare, 3);
    table.adjustCellSizes();
    // The spare width is split evenly and the remainder goes out one pixel at a time from the
    // left. With 200 spare pixels, 200 / 3 is 66 with 2 left over, so columns 0 and 1 grow by 67
    // and column 2 by 66.
    for (int c = 0; c < 3; ++c) EXPECT_EQ(table.columnWidth(c) - natural[c], spare / 3 + (c < spare % 3 ? 1 : 0)) << c;
    EXPECT_EQ(table.maximumHeight(), table.horizontalHeader()->height() + table.rowHeight(0) + table.rowHeight(1) + 2);
}

TEST(BesselSpinBox, ConvertsThroughTheLibrary) {
    PelmoraBesselSpinBox box;
    box.setRange(0, 255);
    box.setSuffix("kHz");
    // Without a handle there is nothing to convert with, so the text is a placeholder before the
    // suffix and parsing gives 0.
    EXPECT_EQ(box.text(), "N/AkHz");
    EXPECT_EQ(box.valueFromText("12"), 0);

    OpenedAmp amp;
    box.handle = amp.handle;
    // Both ends of the range, a neighbour and the middle go there and back. The six digits shown
    // must be enough to find the same register value again.
    for (int v : {0, 1, 128, 255}) {
        double kHz = 0.0;
        ASSERT_EQ(pelmora_bessel_value2freq(amp.handle, v, &kHz), 0);
        box.setValue(v);
        EXPECT_EQ(box.text(), QString::number(kHz, 'g', 6) + "kHz");
        EXPECT_EQ(box.valueFromText(QString::number(kHz, 'g', 6) + "kHz"), v);
    }
    // No frequency (or none the filter can have) keeps the setting.
    box.setValue(128);
    // "inf" can be read as a number, as can 0 and -3, so a check for unreadable text alone would
    // let them through. Starting from 128 tells a kept setting from a fall to 0.
    for (const char* text : {"0", "abc", "-3", "inf", ""}) EXPECT_EQ(box.valueFromText(text), 128) << text;
}

// The register falls as the corner rises: up by any means raises the corner,
// and stops at the highest one.
TEST(BesselSpinBox, UpRaisesTheCornerFrequency) {
    OpenedAmp amp;
    PelmoraBesselSpinBox box;
    box.handle = amp.handle;
    box.setRange(0, 255);
    box.setSuffix("kHz");
    box.show();
    // Reads the corner back through the library, so the checks below compare frequencies and not
    // register values, which move the opposite way.
    auto kHz = [&] {
        double f = 0.0;
        EXPECT_EQ(pelmora_bessel_value2freq(amp.handle, box.value(), &f), 0);
        return f;
    };
    // A delta of 120 is one notch of an ordinary wheel, positive when turned away from the user.
    // The event goes straight to the box, so no real pointer is needed.
    auto wheel = [&](int delta) {
        const QPointF at(box.width() / 2.0, box.height() / 2.0);
        QWheelEvent event(at, box.mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(&box, &event);
    };
    const struct {
        const char* way;
        std::function<void()> up, down;
    } ways[] = {
        {"arrow key", [&] { QTest::keyClick(&box, Qt::Key_Up); }, [&] { QTest::keyClick(&box, Qt::Key_Down); }},
        {"wheel", [&] { wheel(120); }, [&] { wheel(-120); }},
        {"step", [&] { box.stepUp(); }, [&] { box.stepDown(); }},
    };
    for (const auto& w : ways) {
        SCOPED_TRACE(w.way);
        box.setValue(128);
        const double before = kHz();
        w.up();
        EXPECT_GT(kHz(), before);
        // One step down only undoes the step up; the second one takes the corner below where it
        // started.
        w.down();
        w.down();
        EXPECT_LT(kHz(), before);
    }
    box.setValue(0);  // the highest corner
    const double top = kHz();
    // The register is already at its lower limit, so the step must change nothing. The step down
    // after it shows that the box still moves.
    box.stepUp();
    EXPECT_EQ(kHz(), top);
    box.stepDown();
    EXPECT_LT(kHz(), top);
}

TEST(SystemMonitor, ShowsControllerReadingsWithThreeDecimals) {
    RecordingPrompts prompts;
    OpenedAmp amp;
    SystemMonitor dialog(amp.handle, nullptr);
    EXPECT_EQ(dialog.windowTitle(), "System Monitor");
    EXPECT_TRUE(dialog.refreshTimer().isActive());
    EXPECT_EQ(dialog.refreshTimer().interval(), 200);
    dialog.update();

    int count = 0, per_controller = 0, per_slot = 0;
    // The dialog has already met the same answer in update(), so its timer must have stopped; that
    // is checked before the test is skipped.
    if (pelmora_system_monitor_run(amp.handle, &count, &per_controller, &per_slot) == PELMORA_ERR_NOT_IMPLEMENTED) {
        EXPECT_FALSE(dialog.refreshTimer().isActive());
        GTEST_SKIP() << "the simulated board has no system monitor in this build";
    }
    ASSERT_EQ(pelmora_system_monitor_run(amp.handle, &count, &per_controller, &per_slot), 0);
    auto* main = dialog.findChild<QSystemMonitorTable*>("tableWidget_MainBoard");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->rowCount(), per_controller);
    ASSERT_GT(per_controller, 0);
    for (int i = 0; i < count; ++i) {
        pelmora_system_monitor_result r{};
        ASSERT_EQ(pelmora_system_monitor_get(amp.handle, i, &r), 0);
        // Only results of board 0 belong in the main board table. Within it, board_result_index is
        // the row.
        if (r.board_index != 0) continue;
        EXPECT_EQ(main->verticalHeaderItem(r.board_result_index)->text(), QString::fromWCharArray(r.label));
        // Label, units and format are compared but not the number, because the dialog took its
        // readings in an earlier run.
        const QString cell = main->item(r.board_result_index, 0)->text();
        EXPECT_TRUE(cell.endsWith(QString::fromWCharArray(r.units))) << cell.toStdString();
        // For a cell such as "1.250V" the part after the point is "250V", cut to "250". A cell
        // without a point gives an empty part and fails.
        EXPECT_EQ(cell.section('.', 1).left(3).size(), 3);
    }
    auto* na = dialog.findChild<QLabel*>("label_DaughterBoardsNA");
    EXPECT_EQ(na->isVisibleTo(&dialog), per_slot == 0);

    // Same counts again: rows kept, texts rewritten.
    QTableWidgetItem* first = main->item(0, 0);
    dialog.update();
    // The same item pointer shows that the row was reused and not built anew.
    EXPECT_EQ(main->item(0, 0), first);
    EXPECT_TRUE(prompts.shown.empty());

    // An interval of 0 stops the refreshing; a positive one starts it again and is shown in the
    // spin box too.
    dialog.updateTimerInterval(0);
    EXPECT_FALSE(dialog.refreshTimer().isActive());
    dialog.updateTimerInterval(500);
    EXPECT_TRUE(dialog.refreshTimer().isActive());
    EXPECT_EQ(dialog.refreshTimer().interval(), 500);
    EXPECT_EQ(dialog.findChild<QSpinBox*>("spinBox_RefreshInterval")->value(), 500);
}

TEST(SystemMonitor, FailingLibraryStopsRefreshingWithoutABox) {
    RecordingPrompts prompts;
    // The handle -1 makes the library calls fail. The dialog must then stop its timer, stay quiet
    // and leave the table without rows.
    SystemMonitor dialog(-1, nullptr);
    dialog.update();
    EXPECT_FALSE(dialog.refreshTimer().isActive());
    EXPECT_TRUE(prompts.shown.empty());
    EXPECT_EQ(dialog.findChild<QSystemMonitorTable*>("tableWidget_MainBoard")->rowCount(), 0);
}

// A USB amplifier reports no readings at all. The library takes its USB devices
// from the device file of its first use: the test runs in a fresh process.
TEST(SystemMonitor, AmplifierWithoutReadingsGetsTheNotSupportedBox) {
    PELMORA_RUN_IN_FRESH_PROCESS();
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    // The device file has to be in place before OpenedAmp makes the first use of the library.
    use_sim_devices(dirs.work / "nixo.txt", "nixo serial=NX000001 product=5\n");
    OpenedAmp amp;
    // Starting at -1 makes sure that the zero sum required below was written by the library.
    int count = -1, per_controller = -1, per_slot = -1;
    if (pelmora_system_monitor_run(amp.handle, &count, &per_controller, &per_slot) != 0)
        GTEST_SKIP() << "the simulated Nixo does not answer the monitor in this build";
    ASSERT_EQ(per_controller + per_slot, 0);
    SystemMonitor dialog(amp.handle, nullptr);
    // The dialog is shown first so that its being hidden afterwards is the work of update().
    dialog.show();
    dialog.update();
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].title, "System Monitor");
    EXPECT_EQ(prompts.shown[0].text, "System Monitor is not currently supported with your amplifier.");
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_FALSE(dialog.refreshTimer().isActive());
    EXPECT_FALSE(dialog.findChild<QGroupBox*>("groupBox_MainBoard")->isEnabled());
    EXPECT_FALSE(dialog.findChild<QGroupBox*>("groupBox_DaughterBoards")->isEnabled());
}
