// One row of the export queue: owns a converter thread, starts it when told,
// shows the job's name, status, progress and errors, and cancels it.
#pragma once

#include <QWidget>
#include <string>

class PelmoraThread;
class QEvent;
namespace Ui {
class FileConverterQueueElement;
}

class FileConverterQueueElement : public QWidget {
    Q_OBJECT
public:
    FileConverterQueueElement(QWidget* parent, PelmoraThread* thread, std::string name);
    // Stops the thread (a paused one would never end), waits for it and deletes it.
    ~FileConverterQueueElement() override;

    // Starts the thread once; later calls do nothing.
    void start();
    void setPause(bool flag);
    bool isCompleted() const { return completed; }
    PelmoraThread* converter() const { return thread; }

signals:
    void workCompleted();

public slots:
    void updateProgress(unsigned long long current, unsigned long long total, bool finished);
    void receiveError(const QString& msg);

private slots:
    void on_pushButton_Cancel_clicked();

protected:
    void changeEvent(QEvent* event) override;

private:
    void refreshLabel();

    Ui::FileConverterQueueElement* ui;
    PelmoraThread* thread;
    std::string name;
    std::string status;
    std::string errorText;
    bool completed = false;
    bool started = false;
};
