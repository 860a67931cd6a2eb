/*
 * Runs the program's start inside the test process, several times on one shared application
 * object, and checks which window opens, which boxes appear and what run_program returns. That
 * call comes back only when the event loop has ended, so each test first arms an action or queues
 * a timer that ends the run from within. What the action sees of the window goes into the
 * fixture's fields, and the boxes go into prompts.shown, where the checks find both afterwards.
 */
#include <gtest/gtest.h>

#include <QStyle>
#include <QTimer>
#include <functional>

#include "lab_test_support.h"
#include "shell/lab_application.h"
#include "shell/mainwindow1.h"
#include "shell/mainwindow2.h"

namespace {

// The cast is unchecked: the test process must have created its application object as a
// LabApplication before a test calls this.
LabApplication& app() { return *static_cast<LabApplication*>(QCoreApplication::instance()); }

// Hidden windows are found as well, so an empty list means that the main windows were destroyed
// and not just closed.
QList<QMainWindow*> main_windows() {
    QList<QMainWindow*> found;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* m = qobject_cast<QMainWindow*>(w)) found << m;
    return found;
}

// Runs a function once from the event loop after the first main window has
// been shown: a call queued earlier could run in a box's or a progress
// dialog's own loop while the window is still being built.
class WhenShown : public QObject {
public:
    std::function<void(QMainWindow*)> action;

    // Arming again replaces the action. Qt keeps a filter installed on an object just once, so the
    // action still runs once.
    void arm(std::function<void(QMainWindow*)> f) {
        action = std::move(f);
        qApp->installEventFilter(this);
    }
    // A start that fails before its window shows leaves the filter installed. Removing one that is
    // already gone does nothing.
    ~WhenShown() override { qApp->removeEventFilter(this); }

protected:
    // Installed on the application, the filter sees the events of every object in the main thread,
    // so it picks out the show event of a main window.
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* window = qobject_cast<QMainWindow*>(watched);
        if (window && event->type() == QEvent::Show) {
            // Disarmed before the call is queued, or a second show event would queue the action
            // again.
            qApp->removeEventFilter(this);
            // The window is the call's context: if it is destroyed before the call is delivered,
            // Qt drops the call and the action never gets a dangling pointer.
            QMetaObject::invokeMethod(window, [this, window] { action(window); }, Qt::QueuedConnection);
        }
        // False lets the event go on to the window, which still has to handle it.
        return false;
    }
};

class Startup : public ::testing::Test {
protected:
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    WhenShown when_shown;
    // Copies, since run_program destroys the window before it returns and the checks come after
    // that.
    QString title;
    QSize size;
    QString window_class;
    bool closed_while_visible = false;

    void SetUp() override { use_no_amplifiers(dirs); }

    // Closes the main window once the event loop runs with it shown, noting
    // what it was.
    void closeWhenShown() {
        when_shown.arm([this](QMainWindow* window) {
            EXPECT_EQ(main_windows().size(), 1);
            closed_while_visible = window->isVisible();
            title = window->windowTitle();
            window_class = window->metaObject()->className();
            size = window->size();
            window->close();
        });
    }
    // Runs what was queued when the box of the given text shows, as a real
    // box's own event loop does: here while the window is being built.
    void runQueuedCallsAtBox(const QString& text) {
        // Stays set for every later run in the same test, until on_show is assigned again.
        prompts.on_show = [text](const PromptRecord& r) {
            if (r.text == text) QCoreApplication::processEvents();
        };
    }
    // Other boxes, such as the warning about amplifiers, are recorded too, so the question is
    // picked out by its text.
    std::vector<PromptRecord> questions() const {
        std::vector<PromptRecord> out;
        for (const auto& p : prompts.shown)
            if (p.text == "Pick a version.") out.push_back(p);
        return out;
    }
};

TEST_F(Startup, WithoutTheMarkerOpensTheMainWindowWithoutAsking) {
    // A marker of the right name in a folder other than dirs.work must not bring up the question.
    std::filesystem::create_directories(dirs.dir.path().toStdString() + "/elsewhere");
    write_text(dirs.dir.path().toStdString() + "/elsewhere/PelmoraLabUIChoice", "");
    closeWhenShown();
    EXPECT_EQ(run_program(app(), 0, nullptr), 0);
    EXPECT_EQ(title, "PelmoraLab");
    EXPECT_EQ(window_class, "MainWindow2");
    EXPECT_EQ(size, QSize(949, 676));
    EXPECT_TRUE(questions().empty());
    EXPECT_EQ(QApplication::style()->name(), "windows");
    EXPECT_TRUE(main_windows().isEmpty()) << "the window is destroyed after the event loop";
}

TEST_F(Startup, TheMarkerAsksForTheVersion) {
    // The answer is the position of the button: 0 is V1 and opens MainWindow1, 1 is V2 and opens
    // MainWindow2. The last case shows that a folder of the marker's name asks just as a file
    // does.
    const struct {
        bool directory;
        int answer;
        const char* style;
        const char* window;
        const char* title;
    } cases[] = {{false, 0, "fusion", "MainWindow1", "MainWindow"},
                 {false, 1, "windows", "MainWindow2", "PelmoraLab"},
                 {true, 0, "fusion", "MainWindow1", "MainWindow"}};
    for (const auto& c : cases) {
        // The case before may have left a file or a folder here, and its question in the list,
        // which would make two questions instead of one.
        std::filesystem::remove_all(dirs.work / "PelmoraLabUIChoice");
        if (c.directory)
            std::filesystem::create_directories(dirs.work / "PelmoraLabUIChoice");
        else
            write_text(dirs.work / "PelmoraLabUIChoice", "anything");
        prompts.shown.clear();
        prompts.answers = {c.answer};
        closeWhenShown();
        EXPECT_EQ(run_program(app(), 0, nullptr), 0);
        const auto asked = questions();
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].title, "PelmoraLab");
        EXPECT_EQ(asked[0].buttons, (QStringList{"V1", "V2"}));
        EXPECT_EQ(QApplication::style()->name(), c.style);
        EXPECT_EQ(window_class, c.window);
        EXPECT_EQ(title, c.title);
        EXPECT_TRUE(main_windows().isEmpty()) << "the window is destroyed after the event loop";
    }
}

TEST_F(Startup, ExceptionInACommandEndsWithTheErrorBoxAndMinusOne) {
    // Starts at -1 to tell a box that never showed from one that showed with no window left.
    int windows_at_box = -1;
    prompts.on_show = [&](const PromptRecord& r) {
        if (r.title == "Error") windows_at_box = static_cast<int>(main_windows().size());
    };
    // A zero timer needs a running event loop, so the exception is thrown inside run_program and
    // not here.
    QTimer::singleShot(0, [] { throw std::runtime_error("Command failed badly"); });
    EXPECT_EQ(run_program(app(), 0, nullptr), -1);
    ASSERT_FALSE(prompts.shown.empty());
    const PromptRecord& box = prompts.shown.back();
    EXPECT_EQ(box.title, "Error");
    EXPECT_EQ(box.text, "Command failed badly");
    EXPECT_EQ(box.buttons, QStringList{"Ok"});
    EXPECT_EQ(windows_at_box, 0) << "the window is destroyed before the box";
}

TEST_F(Startup, UnknownExceptionHasItsOwnText) {
    // An int has no what(), so the box falls back on a fixed text.
    QTimer::singleShot(0, [] { throw 42; });
    EXPECT_EQ(run_program(app(), 0, nullptr), -1);
    ASSERT_FALSE(prompts.shown.empty());
    EXPECT_EQ(prompts.shown.back().title, "Error");
    EXPECT_EQ(prompts.shown.back().text, "Unknown exception caused application to exit.Ok");
}

TEST_F(Startup, ExceptionFromAnActionHandler) {
    when_shown.arm([](QMainWindow* window) {
        auto* quit = window->findChild<QAction*>("actionQuit");
        // The slot runs directly inside trigger(), so its exception passes through Qt's signal
        // code and the queued call before it reaches run_program.
        QObject::connect(quit, &QAction::triggered, [] { throw std::logic_error("from a slot"); });
        quit->trigger();
    });
    EXPECT_EQ(run_program(app(), 0, nullptr), -1);
    EXPECT_EQ(prompts.shown.back().text, "from a slot");
}

// Calls queued before the start run while the window is being built (the
// warning that no amplifier was found is a box with its own loop): the close
// waits for the shown window, and an exception thrown there ends the start-up
// before the window is shown.
TEST_F(Startup, CallsQueuedBeforeTheStartRunWhileTheWindowIsBuilt) {
    const QString no_amplifier = QStringLiteral("No amplifiers found.");
    runQueuedCallsAtBox(no_amplifier);
    bool ran_early = false;
    QTimer::singleShot(0, [&] { ran_early = true; });
    closeWhenShown();
    EXPECT_EQ(run_program(app(), 0, nullptr), 0);
    EXPECT_TRUE(ran_early) << "the box ran the queued call";
    EXPECT_TRUE(closed_while_visible);
    EXPECT_EQ(window_class, "MainWindow2");
    EXPECT_TRUE(main_windows().isEmpty());

    bool shown = false;
    // The filter removed itself when the first window showed, so the second run needs it armed
    // again. The box handler is still in place.
    when_shown.arm([&](QMainWindow* window) {
        shown = true;
        window->close();
    });
    QTimer::singleShot(0, [] { throw std::runtime_error("thrown while the window is built"); });
    EXPECT_EQ(run_program(app(), 0, nullptr), -1);
    EXPECT_FALSE(shown) << "the window is not shown after the exception";
    ASSERT_FALSE(prompts.shown.empty());
    EXPECT_EQ(prompts.shown.back().title, "Error");
    EXPECT_EQ(prompts.shown.back().text, "thrown while the window is built");
    EXPECT_TRUE(main_windows().isEmpty());
}

}  // namespace
