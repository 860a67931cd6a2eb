// The program's application object: an exception that escapes an event
// handler or slot is kept and ends the event loop with -1, so the start-up
// can destroy the window and report it.
#pragma once

#include <QApplication>
#include <exception>

class LabApplication : public QApplication {
    Q_OBJECT
public:
    LabApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;

    // Rethrows the first exception caught in the event loop, once.
    void rethrowPending();

private:
    std::exception_ptr pending;
};

// Makes the compiled images available (needed once per process).
void init_lab_resources();

// The start-up after the application object exists: the window choice, the
// style, the event loop and the "Error" box for an escaped exception.
int run_program(LabApplication& app, int argc, char** argv);

// The whole start-up, application object included.
int run_application(int argc, char** argv);
