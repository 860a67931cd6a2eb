/*
 * Runs the program's main window, where graphs, amplifier panels, lab books and tools live in
 * sub-windows that can be popped out. Protocol commands load, edit or save current_protocol and
 * announce it with protocolChanged. Play and Record stop the acquisition thread of amp_interface,
 * hand it the protocol and start it again; its signals return to slots here, which keep file
 * names, titles, buttons and open questions up to date. With no amplifier open, amp_interface is
 * the stand-by interface. setAmp moves the windows to another interface before the old one is
 * deleted, so a window that works on the amplifier must be known there.
 */
#include "shell/mainwindow2.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QFile>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <utility>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPointer>
#include <QTimer>

#include <QShortcut>
#include <QStatusBar>
#include <QToolBar>

#include "acquisition/amp_interface.h"
#include "acquisition/device_holders.h"
#include "acquisition/log_message_type.h"
#include "acquisition/panels/capture_options.h"
#include "file_conversion/flowfileviewer.h"
#include "file_conversion/flowplayback.h"
#include "graphs/graphmulti.h"
#include "lab_book/lab_book.h"
#include "panels/amplifier_controls.h"
#include "panels/amplifier_enumerator.h"
#include "panels/auto_workers.h"
#include "graphs/histogram.h"
#include "tools/forms/gigaohm.h"
#include "tools/forms/membrane_test.h"
#include "tools/iv_data.h"
#include "lab_book/lab_book_options.h"
#include "panels/quick_controls_pane.h"
#include "panels/system_monitor.h"
#include "protocols/amp_binding.h"
#include "protocols/protocol_editor.h"
#include "protocols/waveform_preview.h"
#include "pelmora_amp.h"
#include "shell/frames.h"
#include "shell/helpers.h"
#include "shell/progress_wait.h"
#include "shell/tabbed_pages.h"
#include "shell/library_errors.h"
#include "shell/program_options.h"
#include "shell/program_version.h"
#include "shell/prompts.h"
#include "shell/sequencing_keys.h"
#include "shell/sequencing_keys_file.h"
#include "ui_mainwindow2.h"

// The order of construction matters. setAmp, reached through openAmplifiersAtStart, uses
// quick_controls, lab_book and the lists of graphs and panels, so these are made first. Until then
// the stand-by interface with handle -1 answers the first graph and the controls panel. The
// initialiser of amp_interface reads standby_amp, so the class has to declare standby_amp before
// it.
MainWindow2::MainWindow2(QWidget* parent, int argc, char** argv)
    : QMainWindow(parent),
      settings(argc, argv),
      standby_amp(new AmpInterface(-1, &settings, false)),
      amp_interface(standby_amp),
      ui(new Ui::MainWindow2),
      error_timer(new QTimer(this)) {
    ui->setupUi(this);
    // More sub-windows than fit side by side at their least size: Tile lays
    // them out past the edge and the area scrolls, where an area without
    // scroll bars would grow the main window past the screen.
    ui->mdiArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    ui->mdiArea->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    addToolBar(Qt::TopToolBarArea, ui->toolBar_Protocol);
    addToolBar(Qt::TopToolBarArea, ui->toolBar_1);
    addToolBarBreak(Qt::TopToolBarArea);
    addToolBar(Qt::TopToolBarArea, ui->toolBar_SequencingKeys);
    addToolBarBreak(Qt::TopToolBarArea);

    quick_controls = new QuickControlsPane(this, &settings, &current_protocol);
    connect(this, &MainWindow2::protocolChanged, quick_controls, &QuickControlsPane::setProtocol);
    ui->layout_LeftPane->addWidget(quick_controls);

    on_actionNew_Graph_triggered();

    on_actionAmplifier_Controls_triggered();

    lab_book = new LabBook(this, &settings);
    wrapInSubWindow(lab_book);

    openAmplifiersAtStart();
    // Checking an unchecked action emits toggled, and the matching slot passes the setting to the
    // handle of amp_interface. This therefore comes after the amplifier was opened; earlier it
    // would reach the stand-by handle.
    ui->actionEnable_Offset_Calibration->setChecked(true);
    ui->actionEnable_Scale_Calibration->setChecked(true);
    connect(error_timer, &QTimer::timeout, this, &MainWindow2::showLibraryErrors);
    error_timer->start(100);
    // Installed on the application, the filter sees the events of every widget in this thread,
    // which it needs because a ShortcutOverride goes to the widget with the focus and not to this
    // window.
    qApp->installEventFilter(this);

    // Start-up protocol: the one of the last session, else the shipped default.
    protocol_filename = settings.getProtocolFilename();
    std::error_code ec;
    // The tests run from left to right: loadProtocol, which shows a box when it fails, is tried
    // only for a name that is set and a file that exists. The error_code overload makes a path
    // that cannot be examined count as missing instead of throwing.
    if (protocol_filename.empty() || !std::filesystem::exists(protocol_filename, ec) ||
        !loadProtocol(protocol_filename)) {
        installDefaultProtocols();
        loadProtocol(settings.getUserDirectory() + "/protocols/default.vspx");
    }
    loadSequencingKeys();
    last_capture_file = QString();

    // On a US keyboard the + sign is the = key with Shift, so both keys double the display window
    // and no Shift is needed.
    auto* plus = new QShortcut(QKeySequence(QStringLiteral("+")), this);
    auto* equal = new QShortcut(QKeySequence(QStringLiteral("=")), this);
    auto* minus = new QShortcut(QKeySequence(QStringLiteral("-")), this);
    connect(plus, &QShortcut::activated, this, &MainWindow2::increaseDisplayWindow);
    connect(equal, &QShortcut::activated, this, &MainWindow2::increaseDisplayWindow);
    connect(minus, &QShortcut::activated, this, &MainWindow2::decreaseDisplayWindow);
}

MainWindow2::~MainWindow2() {
    // The graphs are deleted by the QWidget base after these members are gone.
    for (GraphMulti* graph : graph_list) disconnect(graph, nullptr, this, nullptr);
    // Export pages write their folders into the settings when they go, so
    // their sub-windows go while the settings exist.
    for (QPointer<FlowFileViewer> page : findChildren<FlowFileViewer*>()) {
        // One deletion can take further pages with it when they share an outer window, so the
        // pointer is tested before it is used.
        if (!page)
            continue;
        // The climb ends at the widget to delete: for a docked page the QMdiSubWindow around its
        // frame, for a popped-out page the frame itself, whose parent is this window. Deleting
        // only the page would leave an empty frame behind.
        QWidget* outer = page;
        while (outer->parentWidget() && outer->parentWidget() != this && !qobject_cast<QMdiSubWindow*>(outer))
            outer = outer->parentWidget();
        delete outer;
    }
    settings.save();
    // Membrane tests acquire on the current handle: they stop before it closes.
    for (const QPointer<MembraneTest>& test : membrane_tests)
        if (test) test->setAmp(nullptr);
    // The acquisition stops, and an opened amplifier is closed (state file
    // written), before the settings its thread uses go.
    delete iv_data;
    iv_data = nullptr;
    // Both threads leave the list of device holders while their interfaces still exist, since the
    // entries are found by the thread pointer. When the stand-by interface is in use, both calls
    // name the same thread.
    remove_device_holder(amp_interface->getAcquireThread());
    remove_device_holder(standby_amp->getAcquireThread());
    // The stand-by interface is deleted once, at the end. Without this test it would be deleted
    // twice whenever no amplifier is in use.
    if (amp_interface != standby_amp) delete amp_interface;
    amp_interface = standby_amp;
    delete ui;
    delete standby_amp;
}

// Puts the widget into a pop frame and the frame into a sub-window, as wrapInSubWindow does, but
// leaves the sub-window's title alone. The returned frame is what pop_widget takes.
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

// Moves a frame between the MDI area and a window of its own. Popping out takes the frame from its
// sub-window and drops the empty sub-window; popping in builds a new one. The frame and its
// content survive both ways, so pointers to them stay good, while a pointer to the sub-window does
// not.
void MainWindow2::pop_widget(PelmoraPopFrame* frame, bool out_flag) {
    if (!frame) return;
    if (out_flag) {
        QWidget* sub = frame->parentWidget();
        // The position is taken before setParent changes it, then summed up to main-window
        // coordinates and made global at the move. With the frame at (4, 30), its sub-window at
        // (100, 50), the area at (200, 0) and the central widget at (0, 60), the sum is (304,
        // 140), so the frame appears where it was docked.
        QPoint at = frame->pos();
        if (sub && sub != this) {
            at += sub->pos() + ui->mdiArea->pos() + ui->centralwidget->pos();
            ui->mdiArea->removeSubWindow(sub);
        }
        const QSize size = frame->size();
        // The frame gets its new parent before the sub-window is scheduled for deletion, else it
        // would be deleted as the sub-window's child. Changing the parent also hides a widget,
        // hence the show below.
        frame->setParent(this, Qt::Dialog | Qt::WindowMinMaxButtonsHint);
        if (sub && sub != this) sub->deleteLater();
        frame->move(mapToGlobal(at));
        frame->resize(size);
        frame->setPopBarVisible(true);
        frame->show();
    } else {
        // Only the amplifier controls and the lab book get minimise and maximise buttons when
        // docked again; other contents get a plain customised frame.
        const bool resizable = qobject_cast<AmplifierControls*>(frame->widget()) || qobject_cast<LabBook*>(frame->widget());
        frame->setWindowFlags(Qt::SubWindow | Qt::CustomizeWindowHint |
                              (resizable ? Qt::WindowMinMaxButtonsHint : Qt::WindowFlags()));
        auto* sub = new PelmoraSubWindow(this);
        frame->setPopBarVisible(false);
        sub->setWidget(frame);
        sub->setWindowTitle(frame->windowTitle());
        ui->mdiArea->addSubWindow(sub);
        sub->show();
    }
}

// Runs from error_timer every 100 ms and empties the queue of library errors, one box per message.
// Errors that arrive while a box is open are picked up by the same loop after it closes, so boxes
// neither stack up nor lose their order. Channel numbers in the text are shifted to count from
// one.
void MainWindow2::showLibraryErrors() {
    // A box runs its own event loop, in which this timer fires again: the
    // next message waits until the current box is closed.
    if (showing_errors) return;
    showing_errors = true;
    while (auto text = take_library_error())
        informationOk(nullptr, QStringLiteral("Error"), channels_counted_from_one(*text));
    showing_errors = false;
}

void MainWindow2::on_actionQuit_triggered() { close(); }

void MainWindow2::on_actionProgram_Options_triggered() {
    // exec runs its own event loop and returns when the dialog closes, so a dialog on the stack
    // lives long enough. The other dialogs opened here follow the same pattern.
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
        // Accepting the override makes Qt deliver the key as an ordinary key press. The range
        // covers digits only, so keypad + and - still reach the display-window shortcuts.
        // Popped-out frames are windows of their own and fail the last test, so their keys pass
        // through unchanged.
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
    // Setting 0 never asks, 1 asks only while an acquisition is running, and any other value asks
    // each time. With setting 1 and an idle amplifier the window closes without a question.
    const bool ask = prompt == 0 ? false : prompt == 1 ? isAcquiring() : true;
    if (!ask) {
        event->accept();
        return;
    }
    // While the question waits, a repeating recording moves on to new files:
    // the box follows, so that it names the file that Yes would cut.
    quit_question_open = true;
    // Enter and Escape keep the program running: exiting is chosen by its button.
    const int answer = prompts().message(this, Prompts::Icon::Warning, tr("Application"), quitQuestion(),
                                         {tr("Exit"), tr("Cancel")}, 1, 1);
    quit_question_open = false;
    // The answer is the index in the button list, so 0 is Exit. Ignoring the event is what keeps
    // the window open.
    if (answer == 0)
        event->accept();
    else
        event->ignore();
}

// Builds the text afresh from the thread's state and recording_filename. closeEvent shows it
// first; the slots for a new file, a removed file and the end of a run call it again while
// quit_question_open is set, so anything it depends on must be updated before they call retext.
QString MainWindow2::quitQuestion() const {
    QString question = tr("Are you sure you would like to exit?");
    AcquireThread* thread = amp_interface ? amp_interface->getAcquireThread() : nullptr;
    if (thread && thread->isRunning() && thread->record) {
        // The name is empty between restartAcquisition, which clears it, and the thread's first
        // report of a file, so a recording can be running without a name to show.
        const QString stops = recording_filename.empty()
                                  ? tr("A recording is in progress; exiting stops it.")
                                  : tr("Recording to %1 is in progress; exiting stops it.")
                                        .arg(QString::fromStdString(recording_filename));
        question = stops + "\n" + question;
    }
    return question;
}

// Keeps each text in lab_book_lines even when no book exists yet, and shows it in the book that
// lab_book points to at that moment.
void MainWindow2::writeLabBook(const std::string& text) {
    lab_book_lines.push_back(text);
    if (lab_book) lab_book->writeLabBook(labBookText(text), LMT_VITAL);
}

namespace {
const QString protocol_filter = QStringLiteral("PelmoraLab Protocol (*.vspx)");
}

// Makes the file the current protocol. On failure it shows the error and returns before the
// setting, protocol_filename and the listeners are touched. On success the name is stored before
// protocolChanged is emitted, so a receiver that looks at it sees the new file.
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
    // QFile::copy does not create folders, so the target folder has to exist first. The source
    // names are relative and are looked up from the working directory; the same name is appended
    // to the user directory, so protocols/default.vspx ends up where the constructor then loads
    // it.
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

// Writes current_protocol over protocol_filename without asking; editProtocol puts its question
// before it calls this. The signal goes out even when writing fails, because the protocol in
// memory may have been edited and the windows show that one.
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
    // The new name is adopted only after the file was written. After a failure, a later Save still
    // goes to the former file.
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

void MainWindow2::on_actionEdit_Protocol_triggered() { editProtocol(true); }

// Lets the user edit the protocol in a dialog and takes the result over with storeProtocol only
// when the editor was saved and the overwrite question was not cancelled. The closing
// protocolChanged goes out in every case, so the listeners end up showing current_protocol.
void MainWindow2::editProtocol(bool confirm_overwrite) {
    // Declared before the dialog, so what the editor got from the binding outlives the whole
    // dialog.
    AmpBinding binding(amp_interface);
    auto* editor = new ProtocolEditor(this, &settings);
    editor->setAmp(binding.properties());
    editor->loadProtocol(&current_protocol);
    {
        PelmoraDialog dialog(this);
        dialog.setWidget(editor, false);
        dialog.exec();
        if (editor->wasSaved()) {
            // An existing file is written over only when the user agrees.
            std::error_code ec;
            // The value 0 stands when no question is asked, which is the case for a file that does
            // not exist or a call with confirm_overwrite false: the protocol is stored and saved
            // straight away. In the question Enter gives 1, Save As, and Escape gives 2, which
            // leaves current_protocol as it was.
            int choice = 0;
            if (confirm_overwrite && std::filesystem::exists(protocol_filename, ec))
                choice = prompts().message(
                    this, Prompts::Icon::Question, QStringLiteral("Overwrite protocol?"),
                    QStringLiteral("%1 already exists.\nSave the edited protocol over it, or as a new file?")
                        .arg(QString::fromStdString(protocol_filename)),
                    {QStringLiteral("Overwrite"), QStringLiteral("Save As..."), QStringLiteral("Cancel")}, 1, 2);
            if (choice == 0 || choice == 1) {
                editor->storeProtocol(&current_protocol);
                if (choice == 0)
                    on_actionSave_Protocol_triggered();
                else
                    on_actionSave_Protocol_As_triggered();
            }
        }
    }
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
    // The name is taken over before the editor opens, because saving from the editor writes to
    // protocol_filename. Set later, the edits would land in the file of the previous protocol.
    settings.setProtocolFilename(name);
    protocol_filename = name;
    // The file was made for this protocol just now: it is saved without a question.
    editProtocol(false);
}

// The order is the link between actions and paths: entry 0 is key 1 and entry 9 is key 10, the
// same index as in sequencingKeyPaths. The slots for the single keys rely on it too.
QList<QAction*> MainWindow2::sequenceKeyActions() const {
    return {ui->actionSequence_Key_1, ui->actionSequence_Key_2, ui->actionSequence_Key_3, ui->actionSequence_Key_4,
            ui->actionSequence_Key_5, ui->actionSequence_Key_6, ui->actionSequence_Key_7, ui->actionSequence_Key_8,
            ui->actionSequence_Key_9, ui->actionSequence_Key_10};
}

void MainWindow2::loadSequencingKeys() {
    std::ifstream in("sequencing_keys.txt");
    readSequencingKeys(in, sequencingKeyPaths);
    const QList<QAction*> actions = sequenceKeyActions();
    // A key without a path is greyed out. With paths for keys 1 and 3 only, entries 0 and 2 are
    // enabled and the other eight are not.
    for (int n = 0; n < 10; ++n) actions[n]->setEnabled(!sequencingKeyPaths[n].empty());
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
    // The keys are read from the file again however the dialog was closed, which also refreshes
    // which actions are enabled.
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

bool MainWindow2::isAcquiring() const { return amp_interface && amp_interface->getAcquireThread()->isRunning(); }

// Docks a widget with a title. The sub-window copies the frame's title here, once, so callers that
// name their widget do it before this call; a later change of title has to be passed on, as
// setGraphTitles does.
PelmoraPopFrame* MainWindow2::wrapInSubWindow(QWidget* widget) {
    auto* frame = new PelmoraPopFrame(this);
    frame->setWidget(widget);
    frame->setPopBarVisible(false);
    auto* sub = new PelmoraSubWindow(this);
    sub->setWidget(frame);
    sub->setWindowTitle(frame->windowTitle());
    ui->mdiArea->addSubWindow(sub);
    sub->show();
    return frame;
}

void MainWindow2::openAmplifiersAtStart() {
    // Opening configures the board register by register, which takes seconds
    // on a wide board: a moving bar shows it instead of a still screen.
    int count = 0, handle = -1, code = 0;
    {
        // The worker writes to count, handle and code by reference. They are read only below the
        // block, after the wait has returned and the worker is gone. An amplifier is opened here
        // only when exactly one is found; with several, the user picks one in the enumerator.
        WorkerThread opening([&] {
            pelmora_enumerate(&count);
            if (count == 1) code = pelmora_initialize(&handle, 0);
        });
        wait_for_std_thread(this, QStringLiteral("Opening the amplifier..."), &opening, 3.0);
    }
    if (count <= 0) {
        prompts().message(this, Prompts::Icon::Warning, QStringLiteral("Warning"),
                          QStringLiteral("No amplifiers found."), {QStringLiteral("Ok")}, 0, -1);
        setAmp(nullptr);
    } else if (count == 1) {
        if (code != 0) {
            prompts().standard(this, Prompts::Icon::Information, QStringLiteral("Error"),
                               QString::fromStdString(wcstr_to_string(pelmora_error_message(static_cast<PELMORA_ERRNUM>(code)))),
                               QMessageBox::Ok, QMessageBox::NoButton);
            return;
        }
        pelmora_sw_filter_auto_downsample(handle, 1, 0x8000);
        setAmp(new AmpInterface(handle, &settings, true));
    } else {
        on_actionAmplifier_triggered();
    }
}

namespace {
// The windows of a list that still exist.
template <typename T>
std::vector<T*> alive(std::vector<QPointer<T>>& list) {
    // Entries of closed windows are removed from the list itself, so it does not grow with each
    // window opened. The result is a copy, which stays intact if the list changes while a caller
    // walks through it.
    std::erase_if(list, [](const QPointer<T>& p) { return p.isNull(); });
    return std::vector<T*>(list.begin(), list.end());
}
}  // namespace

// Makes amp the interface in use, or the stand-by one for null, and rebinds the windows to it. The
// window owns amp from here on: it is deleted at the switch that replaces it or in the destructor.
// Whatever still refers to the old interface must be moved before the delete below.
void MainWindow2::setAmp(AmpInterface* amp) {
    // The interface being replaced goes only after every panel, graph and tool left it.
    AmpInterface* previous = amp_interface;
    // Switching from amplifier A to B gives A. Leaving the stand-by interface gives null, since it
    // is kept until the destructor. Binding A again also gives null, so the interface is not
    // deleted while it stays in use.
    AmpInterface* replaced = amp && previous != standby_amp && previous != amp ? previous : nullptr;
    if (replaced) {
        // Its acquisition ends now, and what it queued reaches the windows
        // while it is still current and its stores exist.
        AcquireThread* old = replaced->getAcquireThread();
        old->setStop(true);
        old->wait();
        // The null receiver delivers the queued calls of every object in this thread, because
        // graphs and the lab book listen to the old acquisition as well as this window.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    }
    amp_interface = amp ? amp : standby_amp;
    for (AmplifierControls* panel : alive(controls_panels)) panel->setAmp(amp_interface);
    AcquireThread* thread = amp_interface->getAcquireThread();
    for (GraphMulti* graph : graph_list) {
        graph->setData(amp_interface, nullptr);
        connect(graph, &GraphMulti::stepscanChanged, this, &MainWindow2::stepscanChanged, Qt::UniqueConnection);
    }
    for (Histogram* histogram : alive(live_histograms)) histogram->setAmp(amp_interface);
    for (MembraneTest* test : alive(membrane_tests)) test->setAmp(amp_interface);
    // IVData must stop hearing the old thread before it gets the new interface, else late frames
    // would count for the wrong amplifier. refreshStepScan then connects it to the new thread.
    // Here previous is still alive, as the delete comes further down.
    if (step_scan_open && previous != amp_interface) {
        disconnect(previous->getAcquireThread(), &AcquireThread::frameReady, iv_data, &IVData::frameReady);
        iv_data->setAmp(amp_interface);
        refreshStepScan();
    }
    connect(thread, &AcquireThread::protocolChanged, this, &MainWindow2::acquisitionProtocolChanged,
            Qt::UniqueConnection);
    quick_controls->setAmpHandle(amp_interface);
    // The old thread leaves the list of holders before it is deleted, so no entry points to a dead
    // thread. The new one is entered afterwards with the text that tells other tools who has the
    // amplifier and how to release it.
    if (replaced) remove_device_holder(replaced->getAcquireThread());
    delete replaced;
    add_device_holder(thread, amp_interface->getHandle(), QStringLiteral("The acquisition of the main window"),
                      QStringLiteral("press Stop in the main window's tool bar"), true);
    connect(thread, &AcquireThread::runRefused, this, &MainWindow2::runRefused, Qt::UniqueConnection);
    // A queued signal can carry only argument types known to Qt's meta-type system, so the type is
    // registered before the connection that may need it.
    qRegisterMetaType<LogMessageType>("LogMessageType");
    // Unique: the stand-by interface is bound again at every switch to it.
    connect(thread, &AcquireThread::logMessage, lab_book, &LabBook::writeLabBook, Qt::UniqueConnection);
    connect(thread, &AcquireThread::lastRecordFilenameChanged, this, &MainWindow2::lastRecordFilenameChanged,
            Qt::UniqueConnection);
    // However a run ends (its end, Stop, a failure, a switch), its button pops out.
    connect(thread, &QThread::finished, this, &MainWindow2::showRunButtons, Qt::UniqueConnection);
    connect(thread, &QThread::finished, this, &MainWindow2::runEnded, Qt::UniqueConnection);
    connect(thread, &AcquireThread::recordingHoldsSamples, this, &MainWindow2::runHoldsSamples,
            Qt::UniqueConnection);
    connect(thread, &AcquireThread::recordingRemoved, this, &MainWindow2::recordingRemoved, Qt::UniqueConnection);
    connect(thread, &AcquireThread::triggerWaitChanged, this, &MainWindow2::triggerWaitChanged,
            Qt::UniqueConnection);
    showRunButtons();

    const int handle = amp_interface->getHandle();
    // A missing calibration (every first start) is no error: it is made below.
    pelmora_error_set_callback(handle, ignore_library_error);
    const int loaded = pelmora_calibrate_load(handle, ".", nullptr);
    // The normal error callback is put back whatever the load returned and before the calibration
    // starts, so that only the expected missing file is kept quiet.
    pelmora_error_set_callback(handle, queue_library_error);
    if (loaded == 0) return;
    AutoCalibrateThread calibrate(handle, true);
    calibrate_amplifier("every configuration (first start)",
                        QStringLiteral("Calibrating amplifier for the first time.\nThis may take a few minutes..."),
                        &calibrate, 120.0, true);
}

// Runs the worker behind a progress display and returns whether it succeeded. With an amplifier
// present, the outcome goes into the lab book either way, with device name and serial number, for
// example "Calibration of the current configuration of <name> <serial>: calibrated and saved."
bool MainWindow2::calibrate_amplifier(const std::string& what, const QString& text, CalibrationThread* worker,
                                      double expected_seconds, bool first_start) {
    const bool calibrated = run_calibration(this, text, worker, expected_seconds, first_start);
    if (!amp_interface->valid) return calibrated;  // no amplifier: nothing was calibrated
    const std::string amplifier = wcstr_to_string(amp_interface->hw_props.device_name, PELMORA_TEXT_SIZE) + " " +
                                  wcstr_to_string(amp_interface->hw_props.serial_number, PELMORA_TEXT_SIZE);
    if (calibrated) {
        writeLabBook("Calibration of " + what + " of " + amplifier + ": calibrated and saved.");
        return true;
    }
    // The worker's own message comes first, as it can name the channel concerned; without one, the
    // library's text for the error code is used.
    const QString cause = worker->message().isEmpty() ? library_message(worker->code())
                                                    : channels_counted_from_one(worker->message());
    writeLabBook("Calibration of " + what + " of " + amplifier + ": failed (error " + std::to_string(worker->code()) +
                 "): " + cause.toStdString() + " Nothing was saved.");
    return false;
}

void MainWindow2::on_actionAmplifier_triggered() {
    auto* enumerator = new AmplifierEnumerator(this, &settings);
    PelmoraDialog dialog(this);
    dialog.setWidget(enumerator, false);
    dialog.exec();
    // Cancelled, or nothing opened: the amplifier in use stays.
    if (AmpInterface* chosen = enumerator->getAmp()) setAmp(chosen);
}

void MainWindow2::on_actionNew_Graph_triggered() {
    auto* graph = new GraphMulti(this);
    graph->setData(amp_interface, nullptr);
    graph->setWindowTitle(QStringLiteral("Graph"));
    wrapInSubWindow(graph);
    connect(this, &MainWindow2::protocolChanged, graph, &GraphMulti::protocolChanged);
    // A graph opened during a run has missed that run's announcement. It gets acquired_protocol,
    // the one the amplifier was programmed with, and not current_protocol, which may have been
    // edited since.
    if (amp_interface && amp_interface->getAcquireThread()->isRunning()) graph->protocolChanged(&acquired_protocol);
    connect(graph, &QObject::destroyed, this, &MainWindow2::graphDestoryed);
    graph_list.push_back(graph);
}

// By the time destroyed is emitted the GraphMulti part of the object is already gone, so the
// pointer serves only for comparison and must not be cast or used.
void MainWindow2::graphDestoryed(QObject* graph) {
    auto it = std::find(graph_list.begin(), graph_list.end(), graph);
    if (it != graph_list.end()) graph_list.erase(it);
}

// Opens, refreshes or closes the IV window as a graph switches step scan on or off. iv_data and
// iv_graph exist as a pair while step_scan_open is set, and further "on" signals only refresh
// them. iv_graph is not put into graph_list, so titles and protocols sent to the graphs pass it
// by.
void MainWindow2::stepscanChanged(bool state, std::vector<double>) {
    if (!state) {
        if (!step_scan_open) return;
        // The graph goes first, because it displays result buffers that belong to iv_data.
        iv_graph->closeWindow();
        delete iv_data;
        iv_data = nullptr;
        step_scan_open = false;
        return;
    }
    const bool create = !step_scan_open;
    if (create) {
        step_scan_open = true;
        iv_graph = new GraphMulti(this);
        iv_graph->setWindowTitle(QStringLiteral("IV Data"));
        iv_graph->setOnePer();
        iv_data = new IVData(&settings, amp_interface);
    }
    // The graph gets its data before it is docked, so it never shows up without results to draw.
    refreshStepScan();
    if (create) wrapInSubWindow(iv_graph);
}

namespace {
// The interface's stimulus unit (x) and the unit of its channel values (y).
std::pair<std::string, std::string> iv_units(const AmpInterface* amp) {
    if (!amp) return {"V", "A"};
    return {amp->stimulusUnits(), amp->acquisitionUnits()};
}
}  // namespace

// Resets the IV data for the current protocol and gives its buffers to the graph. It needs iv_data
// and iv_graph to exist. The protocol has to be set before the reset and before the step sizes are
// read, as these are derived from it.
void MainWindow2::refreshStepScan() {
    iv_data->setProtocol(&current_protocol);
    // The value is set only while acquisitionProtocolChanged hands the programmed protocol to the
    // graphs, whose stepscanChanged can lead here. Then the data counts the runs after that
    // number; at other times it simply starts over.
    if (acquired_after_run)
        iv_data->resetDataAfterRun(*acquired_after_run);
    else
        iv_data->resetData();
    const std::vector<double> steps = iv_data->getStepSizes();
    // A protocol without a delta step gives no step size: the display gets 0.
    const double step_size = steps.empty() ? 0.0 : steps.front();
    iv_graph->setResults(true);
    iv_graph->setDataPairsState(true);
    iv_graph->samplePeriodChanged(1.0);
    iv_graph->setResultsFirstLevel(iv_data->firstStepLevel());
    const auto [x_units, y_units] = iv_units(amp_interface);
    iv_graph->setDataResults(iv_data->getResults(), iv_data->getResultsX(), iv_data->getResultsLine(), x_units,
                             y_units, nullptr, current_protocol.sweeps_per_run, step_size);
    // Once each: a refresh must not count every frame twice.
    connect(amp_interface->getAcquireThread(), &AcquireThread::frameReady, iv_data, &IVData::frameReady,
            Qt::UniqueConnection);
    connect(iv_data, &IVData::update_graphs, iv_graph, &GraphMulti::update_graphs, Qt::UniqueConnection);
    connect(iv_data, &IVData::autoScale, iv_graph, &GraphMulti::autoScale, Qt::UniqueConnection);
}

void MainWindow2::acquisitionProtocolChanged() {
    if (!amp_interface) return;
    std::uint64_t after_run = 0;
    // Kept in a member because the graphs receive a pointer to it and because graphs opened later
    // in the run are given it too.
    acquired_protocol = amp_interface->getAcquireThread()->takeProgrammedProtocol(&after_run);
    // The queued report may come after the run has begun, on a busy machine
    // even after it has ended: the IV data takes the runs of this programming.
    acquired_after_run = after_run;
    for (GraphMulti* graph : graph_list) graph->protocolChanged(&acquired_protocol);
    // Cleared once the graphs are served, so that a later refresh, such as one after a change of
    // amplifier, does not use the number of an old programming.
    acquired_after_run.reset();
}

void MainWindow2::runRefused(int code, const QString& message) {
    // Done before the box opens: the refused run recorded nothing, so the files it was to replace
    // are kept and the last record is restored before the box's event loop can deliver anything
    // else.
    keepReplacedRecord();
    AcquireThread* thread = amp_interface->getAcquireThread();
    warningOk(this, QStringLiteral("Acquisition not started"),
              refusal_text(code, message, amp_interface->getHandle(), thread));
    showRunButtons();
}

void MainWindow2::lastRecordFilenameChanged(const QString& filename) {
    // The file a run records into becomes the last record once it holds
    // samples (runHoldsSamples); until then the run may still record nothing.
    if (!filename.isEmpty()) recording_filename = filename.toStdString();
    // recording_filename was updated just above, so the rewritten question names the new file. An
    // empty name means a run without a recording, which leaves the stored name alone.
    if (quit_question_open) prompts().retext(tr("Application"), quitQuestion());
    setGraphTitles(filename.isEmpty() ? QStringLiteral("Screen capture only") : filename);
}

// Called when a file has its first samples; from then on it counts as the last record. A report
// for a file other than the one now being recorded is ignored. The name is stored before the
// doomed files are settled, and an open Record Again question is rewritten last, when both are
// current.
void MainWindow2::runHoldsSamples(const QString& filename) {
    if (filename.isEmpty() || filename.toStdString() != recording_filename) return;
    last_record_filename = recording_filename;
    settleReplacedRecord(filename);
    if (record_again_open) prompts().retext(QStringLiteral("Delete last record?"), recordAgainQuestion());
}

// Forgets the name of a recording whose file was taken away and gives the graphs their own titles
// back. last_record_filename needs no change, since it takes only files that were reported to hold
// samples.
void MainWindow2::recordingRemoved(const QString& filename) {
    if (filename.toStdString() != recording_filename) return;
    recording_filename.clear();
    if (quit_question_open) prompts().retext(tr("Application"), quitQuestion());
    setGraphTitles({});
}

void MainWindow2::triggerWaitChanged(bool waiting, bool rising) {
    if (!waiting) {
        // The message is cleared only while it is still the one shown, so text that another part
        // has put into the status bar stays. runEnded also comes here with false, which ends the
        // notice when a run stops during the wait.
        if (statusBar()->currentMessage() == trigger_wait_message) statusBar()->clearMessage();
        trigger_wait_message.clear();
        return;
    }
    trigger_wait_message = QStringLiteral("Waiting for the external trigger (%1 edge); Stop ends the wait.")
                               .arg(rising ? QStringLiteral("rising") : QStringLiteral("falling"));
    statusBar()->showMessage(trigger_wait_message);
}

// Climbs from each graph to its pop frame and titles that. When docked, the sub-window gets the
// same title; when popped out, the frame's parent is this window, the cast gives null and the
// frame's title is enough.
void MainWindow2::setGraphTitles(const QString& title) {
    for (GraphMulti* graph : graph_list) {
        QWidget* frame = graph->parentWidget();
        while (frame && !qobject_cast<PelmoraPopFrame*>(frame)) frame = frame->parentWidget();
        if (!frame) continue;
        // Without a file the graph goes back to its own name.
        const QString shown = title.isEmpty() ? graph->windowTitle() : title;
        frame->setWindowTitle(shown);
        if (auto* sub = qobject_cast<QMdiSubWindow*>(frame->parentWidget())) sub->setWindowTitle(shown);
    }
}

void MainWindow2::increaseDisplayWindow() { settings.setDisplayWindow(settings.getDisplayWindow() * 2.0); }

void MainWindow2::decreaseDisplayWindow() {
    // Halving stops below 2.0, so these steps do not take the window under 1.0. From 6.0 it goes
    // to 3.0 and then 1.5, where it stays.
    if (settings.getDisplayWindow() >= 2.0) settings.setDisplayWindow(settings.getDisplayWindow() / 2.0);
}

bool MainWindow2::protocolTakesSamples() {
    if (!AcquireThread::takesNoSamples(current_protocol)) return true;
    informationOk(this, QStringLiteral("Nothing to acquire"),
                  QStringLiteral("A run of this protocol would take no samples: it records for %1 at %2 Hz. "
                                 "Nothing was started.\nIn the protocol's gap-free recording options, limit the "
                                 "recording to a time of at least 00:00:01, or to the disk size.")
                      .arg(QString::fromStdString(format_duration(current_protocol.acquire_duration)))
                      .arg(current_protocol.sampling_rate));
    // The click that led here has already toggled Play or Record, so the buttons are set back to
    // the true state.
    showRunButtons();
    return false;
}

// Sets both buttons from the thread's state, so at most one is down. setChecked emits toggled but
// not triggered, so showing a run this way does not start one.
void MainWindow2::showRunButtons() {
    // Triggering a checkable action toggles it; it shows the run instead.
    AcquireThread* thread = amp_interface ? amp_interface->getAcquireThread() : nullptr;
    const bool running = thread && thread->isRunning();
    ui->actionPlay->setChecked(running && !thread->record);
    ui->actionRecord->setChecked(running && thread->record);
}

bool MainWindow2::amplifierHeldElsewhere() {
    // setAmp enters this window's own thread as a holder, so the thread is passed along to tell
    // that entry from those of other tools.
    AcquireThread* thread = amp_interface->getAcquireThread();
    // Another tool acquiring on the amplifier keeps it between its own runs too.
    if (!device_held(amp_interface->getHandle(), thread)) return false;
    warningOk(this, QStringLiteral("Acquisition not started"), device_busy_text(amp_interface->getHandle(), thread));
    showRunButtons();
    return true;
}

// Starts a new run in place of any current one; Play and Record differ only in the flag. False
// means nothing was started, though an earlier run may have been stopped by then. True means only
// that the thread was started: the amplifier can still turn the run down, which arrives later
// through runRefused.
bool MainWindow2::restartAcquisition(bool record) {
    if (!amp_interface || !protocolTakesSamples()) return false;
    AcquireThread* thread = amp_interface->getAcquireThread();
    thread->setStop(true);
    thread->wait();
    // What the stopped run queued (its file names, its refusal) is taken
    // before the new run, so none of it is taken for the new run's.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    if (amplifierHeldElsewhere()) return false;
    // The thread has ended, so its fields can be written without a clash between threads. Both
    // names are emptied so that the new run does not appear under the old file's name before it
    // reports its own.
    thread->capture_filename.clear();
    recording_filename.clear();
    thread->record = record;
    thread->setProtocol(&current_protocol);
    for (GraphMulti* graph : graph_list) graph->scaleOnNextFrame();
    thread->start(QThread::InheritPriority);
    showRunButtons();
    return true;
}

void MainWindow2::on_actionPlay_triggered() { restartAcquisition(false); }

void MainWindow2::on_actionRecord_triggered() { restartAcquisition(true); }

void MainWindow2::on_actionStop_triggered() {
    if (!amp_interface) return;
    amp_interface->getAcquireThread()->setStop(true);
    // The wait blocks until the thread has really ended; otherwise the buttons would be read from
    // a run still winding down.
    amp_interface->getAcquireThread()->wait();
    showRunButtons();
}

// Lists the files that Record Again would delete: those already waiting to be replaced, then the
// last record if it exists and is not listed yet. With a.qrf waiting and b.qrf last, the result is
// a.qrf, b.qrf; with a.qrf as both, it is listed once.
std::vector<std::string> MainWindow2::recordAgainFiles() const {
    // A replacement still waiting for samples keeps its files doomed.
    std::vector<std::string> files = replaced_records;
    const std::string& last = last_record_filename;
    std::error_code ec;
    if (!last.empty() && std::filesystem::exists(last, ec) && std::find(files.begin(), files.end(), last) == files.end())
        files.push_back(last);
    return files;
}

QString MainWindow2::recordAgainQuestion() const {
    std::string names;
    for (const std::string& file : recordAgainFiles()) names += (names.empty() ? "" : ",\n") + file;
    return QString::fromStdString("Confirm deletion of: " + names + ".");
}

// Replaces the last recording. After the answer the files are only marked in replaced_records:
// settleReplacedRecord deletes them once the new run's file holds samples, and keepReplacedRecord
// spares them if the run is refused or ends first. So a.qrf stays on disk until its successor has
// data.
void MainWindow2::on_actionRecordAgain_triggered() {
    // Nothing is deleted for a recording that would not start.
    if (!protocolTakesSamples()) return;
    if (recordAgainFiles().empty()) {
        on_actionRecord_triggered();
        return;
    }
    if (!amp_interface || amplifierHeldElsewhere()) return;
    // While the question waits, a repeating recording moves on to new files:
    // the box follows, and its answer deletes the file it names then.
    record_again_open = true;
    const int answer = prompts().message(this, Prompts::Icon::Question, QStringLiteral("Delete last record?"),
                                         recordAgainQuestion(),
                                         {QStringLiteral("Delete and Record Again"), QStringLiteral("Cancel")}, 1, 1);
    record_again_open = false;
    if (answer != 0) return;
    // The files the question named when answered; the stop below must not
    // give them back.
    std::vector<std::string> doomed = recordAgainFiles();
    // The list is empty during the restart, because the end of the stopped run calls
    // keepReplacedRecord, which would restore the old files. It is filled again right after; the
    // new run's reports are queued to this thread and come only once this method has returned.
    replaced_records.clear();
    const bool started = restartAcquisition(true);
    replaced_records = std::move(doomed);
    // The amplifier may still refuse the run: the files go once it records.
    if (!started) keepReplacedRecord();
}

void MainWindow2::settleReplacedRecord(const QString& filename) {
    if (replaced_records.empty()) return;
    // Only the samples of the replacing run's own file count.
    const std::string recorded = filename.toStdString();
    if (recorded.empty() || recorded != recording_filename) return;
    // exchange empties the member before the loop starts. The error box runs an event loop, in
    // which another report could come in; it then finds nothing left to delete.
    for (const std::string& doomed : std::exchange(replaced_records, {})) {
        if (doomed == recorded) continue;  // never the file being recorded
        std::error_code ec;
        // A waiting run's file went with its run when it recorded nothing.
        if (!std::filesystem::exists(doomed, ec)) continue;
        writeLabBook(doomed + " deleted.");
        // A file that cannot be deleted is reported; the program goes on.
        if (!std::filesystem::remove(doomed, ec) || ec)
            informationOk(this, QStringLiteral("Error"),
                          QString::fromStdString("Could not delete " + doomed + ": " + ec.message()));
    }
}

// Called however the thread ended. If the run did record, settleReplacedRecord has already emptied
// the list and the first call does nothing.
void MainWindow2::runEnded() {
    // A run that ended before it recorded a sample replaces nothing.
    keepReplacedRecord();
    triggerWaitChanged(false, false);
    if (quit_question_open) prompts().retext(tr("Application"), quitQuestion());
}

void MainWindow2::keepReplacedRecord() {
    if (replaced_records.empty()) return;
    // The recording the first answer chose is again the last one.
    last_record_filename = replaced_records.front();
    replaced_records.clear();
    if (record_again_open) prompts().retext(QStringLiteral("Delete last record?"), recordAgainQuestion());
}

void MainWindow2::on_actionRepeat_toggled(bool checked) {
    if (amp_interface) amp_interface->getAcquireThread()->repeat = checked;
}

namespace {
std::string to_lower_text(std::string text) {
    // tolower is undefined for negative values, which a plain char above 127 can have, hence the
    // cast to unsigned char.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}
}  // namespace

// Selects the amplifier configuration whose name equals the protocol's mode, ignoring case, so
// "I==0" finds "i==0". The first match wins. Without a match the user is told, and configuration 0
// is selected.
void MainWindow2::updateAmplifierConfiguration() {
    if (!amp_interface || !amp_interface->valid) return;
    const int handle = amp_interface->getHandle();
    const std::string wanted = to_lower_text(current_protocol.amplifier_mode);
    pelmora_hw_props config{};
    for (int i = 0; i < amp_interface->hw_props.user_config_count; ++i) {
        pelmora_user_config_get(handle, i, &config);
        if (to_lower_text(wcstr_to_string(config.user_config_name, PELMORA_TEXT_SIZE)) == wanted) {
            pelmora_user_config_set(handle, i);
            return;
        }
    }
    // Emptied because the loop leaves the last configuration it read in here, and the message has
    // to name the first one.
    config = pelmora_hw_props{};
    pelmora_user_config_get(handle, 0, &config);
    informationOk(this, QStringLiteral("Error"),
                  QString::fromStdString("Invalid amplifier user configuration: " + current_protocol.amplifier_mode +
                                         "\nThe first available configuration is being used instead:\n" +
                                         wcstr_to_string(config.user_config_name, PELMORA_TEXT_SIZE)));
    pelmora_user_config_set(handle, 0);
}

void MainWindow2::updateHoldingVoltages() {
    if (!amp_interface || !amp_interface->valid) return;
    const int handle = amp_interface->getHandle();
    // Stops at the shorter of the two: with two stimuli and one holding value, only stimulus 0 is
    // set and stimulus 1 keeps what it had.
    for (int i = 0; i < amp_interface->hw_props.nstimuli &&
                    i < static_cast<int>(current_protocol.holding_voltage.size());
         ++i)
        pelmora_stimulus_set_hold(handle, current_protocol.holding_voltage[i], i);
}

void MainWindow2::protocolChangedSlot(Protocol*) {
    if (!amp_interface || !amp_interface->valid) return;
    // The mode decides the order. For i==0 the configuration is switched before the holding values
    // are written; for other modes the holding values are written first, before the switch. Both
    // steps read current_protocol, not the argument.
    if (to_lower_text(current_protocol.amplifier_mode) == "i==0") {
        updateAmplifierConfiguration();
        updateHoldingVoltages();
    } else {
        updateHoldingVoltages();
        updateAmplifierConfiguration();
    }
}

// The single arg call with eight strings fills all places at once, so a percent sign in a device
// name is not taken for a place to fill. The firmware number is shown in hexadecimal: 26 appears
// as 0x1a.
QString about_text(const pelmora_hw_props& hw, const pelmora_lib_props& lib) {
    return QStringLiteral("Amplifier: %1;\nS/N: %2;\nFW: 0x%3;\nDriver: v%4.%5.%6;\nPelmoraLab: v%7.%8")
        .arg(QString::fromStdString(wcstr_to_string(hw.device_name, PELMORA_TEXT_SIZE)),
             QString::fromStdString(wcstr_to_string(hw.serial_number, PELMORA_TEXT_SIZE)),
             QString::number(static_cast<unsigned>(hw.hwvers), 16), QString::number(lib.v_maj),
             QString::number(lib.v_min), QString::number(lib.v_dot), QString::number(program_version_major),
             QString::number(program_version_minor));
}

void MainWindow2::on_actionAbout_triggered() {
    pelmora_hw_props hw{};
    pelmora_lib_props lib{};
    // Without an amplifier the record stays zeroed: empty names, FW 0x0.
    pelmora_get_hw_props(amp_interface->getHandle(), &hw);
    pelmora_get_lib_props(&lib);
    prompts().message(this, Prompts::Icon::Information, QStringLiteral("About PelmoraLab"), about_text(hw, lib),
                      {QStringLiteral("Ok")}, 0, -1);
}

void MainWindow2::on_actionAcquireOptions_triggered() {
    PelmoraDialog dialog(this);
    dialog.setWidget(new AcquireOptions(this, &settings), false);
    dialog.exec();
}

void MainWindow2::on_actionFilename_Options_triggered() {
    PelmoraDialog dialog(this);
    dialog.setWidget(new FilenameMode(this, &settings), false);
    dialog.exec();
}

void MainWindow2::on_actionDebug_GOhm_triggered() {
    auto* panel = new gigaohm(this, &settings);
    PelmoraDialog dialog(this);
    panel->setAmp(amp_interface);
    dialog.setWidget(panel, false);
    dialog.exec();
}

void MainWindow2::on_actionCalibrate_All_Configurations_triggered() {
    // The worker lives on the stack, so calibrate_amplifier must be finished with it on return.
    // The expected time is 120 seconds for all configurations and 20 for the current one below.
    AutoCalibrateThread thread(amp_interface->getHandle(), true);
    calibrate_amplifier("every configuration",
                        QStringLiteral("Calibrating all amplifier configurations.\nThis may take a few minutes..."),
                        &thread, 120);
}

void MainWindow2::on_actionCalibrate_Current_Configuration_triggered() {
    AutoCalibrateCurrentThread thread(amp_interface->getHandle(), true);
    calibrate_amplifier("the current configuration", QStringLiteral("Calibrating current configuration..."), &thread,
                        20);
}

void MainWindow2::on_actionEnable_Offset_Calibration_toggled(bool checked) {
    pelmora_auto_calibrate_enable(amp_interface->getHandle(), checked);
}

void MainWindow2::on_actionEnable_Scale_Calibration_toggled(bool checked) {
    pelmora_auto_scale_enable(amp_interface->getHandle(), checked);
}

bool MainWindow2::verify_QRF_file(QString the_file) {
    return !the_file.isEmpty() && the_file.endsWith(QStringLiteral(".qrf"), Qt::CaseInsensitive);
}

void MainWindow2::on_actionWaveform_Preview_triggered() {
    auto* preview = new WaveformPreview(nullptr);
    connect(this, &MainWindow2::protocolChanged, preview, &WaveformPreview::protocolChanged);
    // The signal comes only with the next change, so the preview is given the present protocol by
    // hand.
    preview->protocolChanged(&current_protocol);
    wrapInSubWindow(preview);
}

// Opens a membrane test only with an amplifier present and no run in progress, since the test
// acquires on the same handle.
void MainWindow2::openMembraneTest(bool triangle) {
    if (!amp_interface->valid) return;
    if (amp_interface->getAcquireThread()->isRunning()) {
        prompts().message(this, Prompts::Icon::Warning, QStringLiteral("Error"),
                          QStringLiteral("Acquisition is currently running."), {QStringLiteral("Ok")}, 0, -1);
        return;
    }
    auto* test = new MembraneTest(this, &settings, triangle);
    test->setAmp(amp_interface);
    // The list is how setAmp moves the test to another amplifier and how the destructor makes it
    // stop before the handle closes. Its guarded pointers turn null when the window is closed.
    membrane_tests.push_back(test);
    connect(test, &MembraneTest::writeLabBook, lab_book, &LabBook::writeLabBook);
    wrapInSubWindow(test);
}

void MainWindow2::on_actionMembrane_Test_triggered() { openMembraneTest(false); }

void MainWindow2::on_actionMembrane_Test_Triangle_triggered() { openMembraneTest(true); }

void MainWindow2::on_actionLab_Book_Options_triggered() { wrapInSubWindow(open_lab_book_options(this, lab_book)); }

void MainWindow2::on_actionHistogram_Live_triggered() {
    auto* histogram = new Histogram(this, &settings);
    histogram->setAmp(amp_interface);
    // Listed so that setAmp passes on a new amplifier. Histograms of a file, made in
    // createHistogram, need none and are not listed.
    live_histograms.push_back(histogram);
    wrapInSubWindow(histogram);
}

void MainWindow2::openCaptureFile(bool histogram) {
    const QString chosen = prompts().openFileName(this, QStringLiteral("Open File"),
                                                  QString::fromStdString(settings.getUserDirectory() + "/captures"),
                                                  QStringLiteral("Pelmora Lossless Capture (*.qrf)"));
    if (chosen.isEmpty())
        return;  // cancelled
    last_capture_file = chosen;
    if (!verify_QRF_file(last_capture_file)) {
        prompts().message(this, Prompts::Icon::Warning, QStringLiteral("Error"), QStringLiteral("Invalid file name. "),
                          {QStringLiteral("OK")}, 0, -1);
        return;
    }
    auto* playback = new FlowPlayback(this, &settings);
    playback->setCaptureFilename(last_capture_file);
    playback->loadCapture(last_capture_file);
    playback->setWindowTitle(last_capture_file);
    // The connections have to stand before the histogram button's slot is called at the end, so
    // that a request for a window made there is answered by createHistogram.
    connect(playback, &FlowPlayback::createHistogram, this, &MainWindow2::createHistogram);
    connect(playback, &FlowPlayback::createIV, this, &MainWindow2::createIV);
    connect(playback, &FlowPlayback::autoScale_iv, this, &MainWindow2::autoScale_iv);
    connect(playback, &FlowPlayback::playbackVMarkersChanged, this, &MainWindow2::playbackVMarkersChanged);
    wrapInSubWindow(playback);
    if (histogram)
        playback->on_pushButton_Histogram_clicked();
}

void MainWindow2::on_actionLoad_QRF_file_triggered() { openCaptureFile(false); }

void MainWindow2::on_actionHistogram_triggered() { openCaptureFile(true); }

void MainWindow2::createHistogram(QString hist_file) {
    auto* histogram = new Histogram(this, &settings);
    histogram->setFile(hist_file);
    // Markers travel from the playback page to this window's slot, which sends them on as this
    // signal. Every open file histogram hears them, whichever playback page they came from.
    connect(this, &MainWindow2::playbackVMarkersChangedMW2, histogram, &Histogram::playbackVMarkersChanged);
    histogram->setWindowTitle(QStringLiteral("Histogram ") + hist_file);
    wrapInSubWindow(histogram);
    histogram->startHistogramThread();
}

// Shows the IV curve of a played-back file. The three result buffers are passed on to the graph as
// pointers and stay with the caller. With 7 whole sweeps out of 10, the graph spans the larger
// number, 10, and the title ends in "(7 of 10 sweeps)".
void MainWindow2::createIV(QString iv_file, CaptureData* results, CaptureData* results_x, CaptureData* results_line,
                          int steps, double step_size, int sweeps, QString units, double first_level) {
    auto* graph = new GraphMulti(this);
    graph->setResults(true);
    graph->setDataPairsState(true);
    graph->samplePeriodChanged(1.0);
    graph->setOnePer();
    // The graph spans the protocol's steps, also where the file holds none of them.
    graph->setResultsFirstLevel(first_level);
    graph->setDataResults(results, results_x, results_line, "V", units.toStdString(), nullptr, std::max(sweeps, steps),
                          step_size);
    // Scaling and repainting are connected separately; qOverload<> picks the form of update that
    // takes no arguments.
    connect(this, &MainWindow2::autoScale_iv2, graph, &GraphMulti::autoScale);
    connect(this, &MainWindow2::autoScale_iv2, graph, qOverload<>(&QWidget::update));
    // A recording cut short gives a point for each whole sweep only.
    const QString cut = steps < sweeps ? QStringLiteral(" (%1 of %2 sweeps)").arg(steps).arg(sweeps) : QString();
    graph->setWindowTitle(QStringLiteral("IV Data ") + iv_file + cut);
    wrapInSubWindow(graph);
    graph->update();
    graph->autoScale();
}

// Passes a playback page's request on to the graphs made by createIV, which the page does not know
// itself.
void MainWindow2::autoScale_iv() { emit autoScale_iv2(); }

void MainWindow2::playbackVMarkersChanged(std::vector<double> markers_new) {
    emit playbackVMarkersChangedMW2(markers_new);
}

void MainWindow2::on_actionExport_QRF_file_triggered() {
    // No list keeps these pages: the destructor finds them by their type among this window's
    // children.
    auto* viewer = new FlowFileViewer(this, &settings);
    viewer->setWindowTitle(QStringLiteral("QRF Export"));
    wrapInSubWindow(viewer);
}

void MainWindow2::on_actionSystem_Monitor_triggered() {
    SystemMonitor monitor(amp_interface->getHandle(), this);
    monitor.exec();
}

void MainWindow2::on_actionAmplifier_Controls_triggered() {
    amplifier_controls = new AmplifierControls(this, &settings);
    // setAmp serves all open panels from this list, while amplifier_controls points only to the
    // newest. quick_controls must exist before the connection below, which is why the constructor
    // makes it first.
    controls_panels.push_back(amplifier_controls);
    wrapInSubWindow(amplifier_controls);
    connect(amplifier_controls, &AmplifierControls::ampHandle, quick_controls, &QuickControlsPane::setAmpHandle);
    // A panel opened later works on the amplifier in use, not only from the next switch on.
    if (amp_interface->valid) amplifier_controls->setAmp(amp_interface);
}

void MainWindow2::on_actionLab_Book_triggered() {
    // From here on writeLabBook fills this newer book. The connection to the thread is made here
    // because setAmp makes it only when an interface is bound.
    lab_book = new LabBook(this, &settings);
    wrapInSubWindow(lab_book);
    qRegisterMetaType<LogMessageType>("LogMessageType");
    connect(amp_interface->getAcquireThread(), &AcquireThread::logMessage, lab_book, &LabBook::writeLabBook);
}
