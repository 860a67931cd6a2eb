#include "shell/mainwindow2.h"

#include <QCloseEvent>
#include <QMdiArea>
#include <QTimer>

#include "shell/frames.h"
#include "shell/library_errors.h"
#include "shell/program_options.h"
#include "shell/prompts.h"
#include "ui_mainwindow2.h"

MainWindow2::MainWindow2(QWidget* parent, int argc, char** argv)
    : QMainWindow(parent), settings(argc, argv), ui(new Ui::MainWindow2), error_timer(new QTimer(this)) {
    ui->setupUi(this);
    connect(error_timer, &QTimer::timeout, this, &MainWindow2::showLibraryErrors);
    error_timer->start(100);
}

MainWindow2::~MainWindow2() {
    settings.save();
    delete ui;
}

PelmoraPopFrame* MainWindow2::addSubWindow(QWidget* widget) {
    auto* frame = new PelmoraPopFrame(this);
    frame->setWidget(widget);
    frame->setPopBarVisible(false);
    auto* sub = new PelmoraSubWindow(this);
    sub->setWidget(frame);
    ui->mdiArea->addSubWindow(sub);
    sub->show();
    return frame;
}

void MainWindow2::pop_widget(PelmoraPopFrame* frame, bool out_flag) {
    if (!frame) return;
    if (out_flag) {
        QWidget* sub = frame->parentWidget();
        QPoint at = frame->pos();
        if (sub && sub != this) {
            at += sub->pos() + ui->mdiArea->pos() + ui->centralwidget->pos();
            ui->mdiArea->removeSubWindow(sub);
        }
        const QSize size = frame->size();
        frame->setParent(this, Qt::Dialog | Qt::WindowMinMaxButtonsHint);
        if (sub && sub != this) sub->deleteLater();
        frame->move(mapToGlobal(at));
        frame->resize(size);
        frame->setPopBarVisible(true);
        frame->show();
    } else {
        frame->setWindowFlags(Qt::SubWindow | Qt::CustomizeWindowHint);
        auto* sub = new PelmoraSubWindow(this);
        frame->setPopBarVisible(false);
        sub->setWidget(frame);
        sub->setWindowTitle(frame->windowTitle());
        ui->mdiArea->addSubWindow(sub);
        sub->show();
    }
}

void MainWindow2::showLibraryErrors() {
    // A box runs its own event loop, in which this timer fires again: the
    // next message waits until the current box is closed.
    if (showing_errors) return;
    showing_errors = true;
    while (auto text = take_library_error()) informationOk(nullptr, QStringLiteral("Error"), *text);
    showing_errors = false;
}

void MainWindow2::on_actionQuit_triggered() { close(); }

void MainWindow2::on_actionProgram_Options_triggered() {
    PelmoraDialog dialog(this);
    dialog.setWidget(new program_options(this, &settings), false);
    dialog.exec();
}

void MainWindow2::on_actionTile_Subwindows_triggered() { ui->mdiArea->tileSubWindows(); }

void MainWindow2::on_actionCascade_Subwindows_triggered() { ui->mdiArea->cascadeSubWindows(); }

void MainWindow2::closeEvent(QCloseEvent* event) {
    const int prompt = settings.getPromptOnExit();
    const bool ask = prompt == 0 ? false : prompt == 1 ? isAcquiring() : true;
    if (!ask) {
        event->accept();
        return;
    }
    const auto answer = prompts().standard(this, Prompts::Icon::Warning, tr("Application"),
                                           tr("Are you sure you would like to exit?"),
                                           QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
                                           QMessageBox::NoButton);
    if (answer == QMessageBox::Yes)
        event->accept();
    else
        event->ignore();
}
