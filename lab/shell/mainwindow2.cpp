#include "shell/mainwindow2.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QFile>
#include <filesystem>
#include <fstream>
#include <QMdiArea>
#include <QTimer>

#include "shell/frames.h"
#include "shell/library_errors.h"
#include "shell/program_options.h"
#include "shell/prompts.h"
#include "shell/sequencing_keys.h"
#include "ui_mainwindow2.h"

MainWindow2::MainWindow2(QWidget* parent, int argc, char** argv)
    : QMainWindow(parent), settings(argc, argv), ui(new Ui::MainWindow2), error_timer(new QTimer(this)) {
    ui->setupUi(this);
    connect(error_timer, &QTimer::timeout, this, &MainWindow2::showLibraryErrors);
    error_timer->start(100);
    qApp->installEventFilter(this);

    // Start-up protocol: the one of the last session, else the shipped default.
    protocol_filename = settings.getProtocolFilename();
    std::error_code ec;
    if (protocol_filename.empty() || !std::filesystem::exists(protocol_filename, ec) ||
        !loadProtocol(protocol_filename)) {
        installDefaultProtocols();
        loadProtocol(settings.getUserDirectory() + "/protocols/default.vspx");
    }
    loadSequencingKeys();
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

bool MainWindow2::eventFilter(QObject* watched, QEvent* event) {
    // Qt matches a keypad key against a shortcut without the keypad modifier;
    // taking the override here leaves Ctrl + keypad digit to the focus widget.
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        auto* widget = qobject_cast<QWidget*>(watched);
        if ((key->modifiers() & Qt::KeypadModifier) && key->key() >= Qt::Key_0 && key->key() <= Qt::Key_9 &&
            widget && widget->window() == this) {
            event->accept();
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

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

void MainWindow2::writeLabBook(const std::string& text) { lab_book_lines.push_back(text); }

namespace {
const QString protocol_filter = QStringLiteral("PelmoraLab Protocol (*.vspx)");
}

bool MainWindow2::loadProtocol(std::string path) {
    const std::string error = current_protocol.load(path);
    if (!error.empty()) {
        informationOk(this, QStringLiteral("Error"), QString::fromStdString(error));
        return false;
    }
    settings.setProtocolFilename(path);
    protocol_filename = path;
    writeLabBook("Loaded protocol: " + path);
    emit protocolChanged(&current_protocol);
    return true;
}

void MainWindow2::installDefaultProtocols() {
    const std::string user = settings.getUserDirectory();
    std::filesystem::create_directories(user + "/protocols");
    for (const char* name :
         {"protocols/default.vspx", "protocols/hKv_-80mV_40mV.vspx", "protocols/hERG_-70mV_40mV_-30mV_-70mV.vspx"}) {
        // QFile::copy never overwrites an existing destination.
        QFile::copy(QString::fromLatin1(name), QString::fromStdString(user + "/" + name));
    }
}

void MainWindow2::on_actionOpen_Protocol_triggered() {
    const std::string name = prompts()
                                 .openFileName(this, QStringLiteral("Open Protocol"),
                                               QString::fromStdString(protocol_filename), protocol_filter)
                                 .toStdString();
    if (loadProtocol(name)) writeLabBook(name + " opened");
}

void MainWindow2::on_actionSave_Protocol_triggered() {
    const std::string error = current_protocol.save(protocol_filename);
    if (!error.empty()) informationOk(this, QStringLiteral("Error"), QString::fromStdString(error));
    emit protocolChanged(&current_protocol);
    if (error.empty()) writeLabBook(protocol_filename + " saved");
}

void MainWindow2::on_actionSave_Protocol_As_triggered() {
    const std::string name = prompts()
                                 .saveFileName(this, QStringLiteral("Save Protocol As..."),
                                               QString::fromStdString(protocol_filename), protocol_filter)
                                 .toStdString();
    const std::string error = current_protocol.save(name);
    if (!error.empty()) {
        informationOk(this, QStringLiteral("Error"), QString::fromStdString(error));
        return;
    }
    settings.setProtocolFilename(name);
    protocol_filename = name;
    emit protocolChanged(&current_protocol);
    writeLabBook(name + " saved");
}

void MainWindow2::on_actionEdit_Protocol_triggered() {
    informationOk(this, QStringLiteral("Error"), QStringLiteral("The protocol editor is not available."));
    emit protocolChanged(&current_protocol);
}

void MainWindow2::on_actionNew_Protocol_triggered() {
    const std::string name = prompts()
                                 .saveFileName(this, QStringLiteral("New Protocol..."),
                                               QString::fromStdString(protocol_filename), protocol_filter)
                                 .toStdString();
    current_protocol = Protocol();
    const std::string error = current_protocol.save(name);
    if (!error.empty()) {
        informationOk(this, QStringLiteral("Error"), QString::fromStdString(error));
        return;
    }
    writeLabBook(name + " created");
    settings.setProtocolFilename(name);
    protocol_filename = name;
    on_actionEdit_Protocol_triggered();
}

QList<QAction*> MainWindow2::sequenceKeyActions() const {
    return {ui->actionSequence_Key_1, ui->actionSequence_Key_2, ui->actionSequence_Key_3, ui->actionSequence_Key_4,
            ui->actionSequence_Key_5, ui->actionSequence_Key_6, ui->actionSequence_Key_7, ui->actionSequence_Key_8,
            ui->actionSequence_Key_9, ui->actionSequence_Key_10};
}

void MainWindow2::loadSequencingKeys() {
    // std::getline keeps a key's path when the stream has already failed or
    // reached the end, and empties it otherwise.
    std::ifstream in("sequencing_keys.txt");
    const QList<QAction*> actions = sequenceKeyActions();
    for (int n = 0; n < 10; ++n) {
        std::getline(in, sequencingKeyPaths[n]);
        std::string& path = sequencingKeyPaths[n];
        if (!path.empty() && path.back() == '\r' && in && !in.eof()) path.pop_back();
        actions[n]->setEnabled(!path.empty());
    }
}

bool MainWindow2::runSequencingKey(std::string path) {
    if (path.empty()) {
        informationOk(this, QStringLiteral("Error"), QStringLiteral("This sequencing key is not set."));
        return false;
    }
    return loadProtocol(path);
}

void MainWindow2::on_actionSequencing_Keys_triggered() {
    PelmoraDialog dialog(this);
    dialog.setWidget(new SequencingKeys(nullptr), false);
    dialog.exec();
    loadSequencingKeys();
}

void MainWindow2::on_actionSequence_Key_1_triggered() { runSequencingKey(sequencingKeyPaths[0]); }
void MainWindow2::on_actionSequence_Key_2_triggered() { runSequencingKey(sequencingKeyPaths[1]); }
void MainWindow2::on_actionSequence_Key_3_triggered() { runSequencingKey(sequencingKeyPaths[2]); }
void MainWindow2::on_actionSequence_Key_4_triggered() { runSequencingKey(sequencingKeyPaths[3]); }
void MainWindow2::on_actionSequence_Key_5_triggered() { runSequencingKey(sequencingKeyPaths[4]); }
void MainWindow2::on_actionSequence_Key_6_triggered() { runSequencingKey(sequencingKeyPaths[5]); }
void MainWindow2::on_actionSequence_Key_7_triggered() { runSequencingKey(sequencingKeyPaths[6]); }
void MainWindow2::on_actionSequence_Key_8_triggered() { runSequencingKey(sequencingKeyPaths[7]); }
void MainWindow2::on_actionSequence_Key_9_triggered() { runSequencingKey(sequencingKeyPaths[8]); }
void MainWindow2::on_actionSequence_Key_10_triggered() { runSequencingKey(sequencingKeyPaths[9]); }
