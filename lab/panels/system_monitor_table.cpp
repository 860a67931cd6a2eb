/*
 * Fits the table to its contents on each resize: columns are widened to fill the viewport, rows
 * are then sized, and the maximum height follows from their sum.
 */
#include "panels/system_monitor_table.h"

#include <QHeaderView>
#include <QScrollBar>

QSystemMonitorTable::QSystemMonitorTable(QWidget* parent) : QTableWidget(parent) {}

QSystemMonitorTable::~QSystemMonitorTable() = default;

void QSystemMonitorTable::adjustCellSizes() {
    resizeColumnsToContents();
    const int columns = columnCount();
    int used = 0;
    for (int j = 0; j < columns; ++j) used += columnWidth(j);
    const int spare = viewport()->width() - used;
    if (spare > 0 && columns > 0) {
        // 103 spare pixels over 4 columns give q 25 and r 3: three columns grow by 26, the last by
        // 25.
        const int q = spare / columns;
        const int r = spare % columns;
        for (int j = 0; j < columns; ++j) setColumnWidth(j, columnWidth(j) + q + (j < r ? 1 : 0));
    }
    resizeRowsToContents();
    int height = horizontalHeader()->height() + 2;
    for (int i = 0; i < rowCount(); ++i) height += rowHeight(i);
    setMaximumHeight(height);
}

void QSystemMonitorTable::resizeEvent(QResizeEvent* event) {
    adjustCellSizes();
    QAbstractItemView::resizeEvent(event);
}
