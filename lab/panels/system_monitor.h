// Dialog that shows the amplifier's system-monitor readings, one table for
// the controller board and one with a column per daughter-board slot, and
// refreshes them on a timer until the library fails or the interval is 0.
#pragma once

#include <QDialog>
#include <QTimer>

namespace Ui {
class SystemMonitor;
}

class SystemMonitor : public QDialog {
    Q_OBJECT
public:
    SystemMonitor(int handle, QWidget* parent);
    ~SystemMonitor() override;

    const QTimer& refreshTimer() const { return timer; }

public slots:
    void updateTimerInterval(int ms);
    void update();

protected:
    void changeEvent(QEvent* event) override;

private:
    Ui::SystemMonitor* ui;
    int handle;
    QTimer timer;
};
