#include "shell/lab_application.h"

#include <QFileInfo>
#include <QStyleFactory>
#include <memory>

#include "shell/mainwindow1.h"
#include "shell/mainwindow2.h"
#include "shell/prompts.h"

LabApplication::LabApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool LabApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        if (!pending) pending = std::current_exception();
        exit(-1);
        return false;
    }
}

void LabApplication::rethrowPending() {
    if (!pending) return;
    std::exception_ptr e = pending;
    pending = nullptr;
    std::rethrow_exception(e);
}

void init_lab_resources() { Q_INIT_RESOURCE(lab); }

int run_program(LabApplication& app, int argc, char** argv) {
    try {
        bool tabbed = false;
        if (QFileInfo::exists(QStringLiteral("PelmoraLabUIChoice"))) {
            const int answer = prompts().message(nullptr, Prompts::Icon::Question, QStringLiteral("PelmoraLab"),
                                                 QStringLiteral("Pick a version."),
                                                 {QStringLiteral("V1"), QStringLiteral("V2")}, 0, -1);
            tabbed = answer == 0;
        }
        // The tabbed window asks for the Plastique style, which Qt 6 no
        // longer has: Fusion, its successor, stands in for it.
        QApplication::setStyle(QStyleFactory::create(tabbed ? QStringLiteral("Fusion") : QStringLiteral("Windows")));
        std::unique_ptr<QMainWindow> window;
        if (tabbed)
            window = std::make_unique<MainWindow1>(nullptr, argc, argv);
        else
            window = std::make_unique<MainWindow2>(nullptr, argc, argv);
        // Boxes and progress dialogs run events before the event loop starts
        // (the version question, opening the amplifier): an exception they
        // kept ends the start-up here, since exit() has no loop to end yet.
        app.rethrowPending();
        window->show();
        const int result = app.exec();
        window.reset();
        app.rethrowPending();
        return result;
    } catch (const std::exception& e) {
        prompts().message(nullptr, Prompts::Icon::Information, QStringLiteral("Error"), QString::fromLocal8Bit(e.what()),
                          {QStringLiteral("Ok")}, 0, -1);
    } catch (...) {
        prompts().standard(nullptr, Prompts::Icon::Information, QStringLiteral("Error"),
                           QStringLiteral("Unknown exception caused application to exit.Ok"), QMessageBox::Ok,
                           QMessageBox::NoButton);
    }
    return -1;
}

int run_application(int argc, char** argv) {
    LabApplication app(argc, argv);
    init_lab_resources();
    return run_program(app, argc, argv);
}
