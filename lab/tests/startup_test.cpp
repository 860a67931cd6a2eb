#include <gtest/gtest.h>

#include <QStyle>
#include <QTimer>

#include "lab_test_support.h"
#include "shell/lab_application.h"
#include "shell/mainwindow1.h"
#include "shell/mainwindow2.h"

namespace {

LabApplication& app() { return *static_cast<LabApplication*>(QCoreApplication::instance()); }

QList<QMainWindow*> main_windows() {
    QList<QMainWindow*> found;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* m = qobject_cast<QMainWindow*>(w)) found << m;
    return found;
}

class Startup : public ::testing::Test {
protected:
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    QString title;
    QSize size;
    QString window_class;

    void SetUp() override { use_no_amplifiers(dirs); }

    // Closes the main window once the event loop runs, noting what it was.
    void closeWhenShown() {
        QTimer::singleShot(0, [this] {
            const auto windows = main_windows();
            ASSERT_EQ(windows.size(), 1);
            title = windows[0]->windowTitle();
            window_class = windows[0]->metaObject()->className();
            size = windows[0]->size();
            windows[0]->close();
        });
    }
    std::vector<PromptRecord> questions() const {
        std::vector<PromptRecord> out;
        for (const auto& p : prompts.shown)
            if (p.text == "Pick a version.") out.push_back(p);
        return out;
    }
};

TEST_F(Startup, WithoutTheMarkerOpensTheMainWindowWithoutAsking) {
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
    int windows_at_box = -1;
    prompts.on_show = [&](const PromptRecord& r) {
        if (r.title == "Error") windows_at_box = static_cast<int>(main_windows().size());
    };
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
    QTimer::singleShot(0, [] { throw 42; });
    EXPECT_EQ(run_program(app(), 0, nullptr), -1);
    ASSERT_FALSE(prompts.shown.empty());
    EXPECT_EQ(prompts.shown.back().title, "Error");
    EXPECT_EQ(prompts.shown.back().text, "Unknown exception caused application to exit.Ok");
}

TEST_F(Startup, ExceptionFromAnActionHandler) {
    QTimer::singleShot(0, [] {
        auto* quit = main_windows().at(0)->findChild<QAction*>("actionQuit");
        QObject::connect(quit, &QAction::triggered, [] { throw std::logic_error("from a slot"); });
        quit->trigger();
    });
    EXPECT_EQ(run_program(app(), 0, nullptr), -1);
    EXPECT_EQ(prompts.shown.back().text, "from a slot");
}

}  // namespace
