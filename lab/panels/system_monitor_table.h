// Table of system-monitor readings: fits its columns to the viewport and its
// height to its rows whenever it is resized.
#pragma once

#include <QTableWidget>

class QSystemMonitorTable : public QTableWidget {
    Q_OBJECT
public:
    explicit QSystemMonitorTable(QWidget* parent = nullptr);
    ~QSystemMonitorTable() override;

public slots:
    void adjustCellSizes();
    void resizeEvent(QResizeEvent* event) override;
};
