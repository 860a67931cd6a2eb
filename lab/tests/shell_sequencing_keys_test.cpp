/*
 * Checks how the main window reads ten sequencing keys from sequencing_keys.txt, enables the
 * action of each non-empty key and loads a key's protocol when it runs. The window tests write the
 * file first and then call make_window(), because construction reads it; later edits count only
 * after loadSequencingKeys() or after the Sequencing Keys dialog closes. Modal dialogs block their
 * caller, so on_next_modal() has to be armed before the call that opens one. The remaining tests
 * build the dialogs without a main window and check their buttons, sub-dialogs and starting
 * states.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include "lab_test_support.h"
#include "shell/frames.h"
#include "shell/mainwindow2.h"
#include "shell/sequencing_keys.h"

namespace {

using Keys = std::array<std::string, 10>;

// Members are destroyed in reverse order, so the window goes first, while the directories and the
// prompt recorder still exist. Keep window declared last.
class SequencingKeysWindow : public ::testing::Test {
protected:
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    std::unique_ptr<MainWindow2> window;

    // May be called repeatedly in one test: the new window is built before the assignment deletes
    // the old one. Boxes shown during construction are dropped, so later checks on prompts count
    // only what came after.
    void make_window() {
        use_no_amplifiers(dirs);
        window = std::make_unique<MainWindow2>(nullptr, 0, nullptr);
        prompts.shown.clear();
    }
    // n runs from 1 to 10, whereas sequencingKeys() is indexed from 0: action 1 belongs to element
    // 0.
    QAction* key_action(int n) {
        return window->findChild<QAction*>(QStringLiteral("actionSequence_Key_%1").arg(n));
    }
    std::vector<bool> enabled() {
        std::vector<bool> out;
        for (int n = 1; n <= 10; ++n) out.push_back(key_action(n)->isEnabled());
        return out;
    }
    // Expected result of enabled(): a key is on exactly when its text is not empty. {"a", "", "c"}
    // gives on, off, on and then seven times off; a key of blanks counts as on.
    static std::vector<bool> set(const Keys& keys) {
        std::vector<bool> out;
        for (const auto& k : keys) out.push_back(!k.empty());
        return out;
    }
    // A readable protocol file in the working directory.
    std::string protocol_file(const std::string& name) {
        Protocol p;
        // RunningAKeyLoadsItsProtocol looks for this 7 to tell that the file's contents arrived,
        // not just its name.
        p.runs_per_trial = 7;
        EXPECT_EQ(p.save((dirs.work / name).string()), "");
        return (dirs.work / name).string();
    }
};

TEST_F(SequencingKeysWindow, FileReadAtConstruction) {
    const struct {
        const char* what;
        std::string file;  // "<none>": no file
        // Elements left out of the initializer are empty strings, so {"a", "b"} stands for two set
        // keys and eight unset ones.
        Keys keys;
    } cases[] = {
        {"no file", "<none>", {}},
        {"three lines", "a.vspx\nb.vspx\nc.vspx\n", {"a.vspx", "b.vspx", "c.vspx"}},
        {"twelve lines", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
        {"empty second line", "a\n\nc\n", {"a", "", "c"}},
        {"blanks kept", "  \n x y \n", {"  ", " x y "}},
        {"last line without line feed", "a\nlast", {"a", "last"}},
        {"CR LF line ends", "a\r\nb\r\n", {"a", "b"}},
        {"empty file", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(dirs.work / "sequencing_keys.txt");
        if (c.file != "<none>") write_text(dirs.work / "sequencing_keys.txt", c.file);
        make_window();
        EXPECT_EQ(window->sequencingKeys(), c.keys);
        EXPECT_EQ(enabled(), set(c.keys));
        EXPECT_TRUE(prompts.shown.empty());
    }
}

TEST_F(SequencingKeysWindow, RereadKeepsKeysPastTheEndOfTheFile) {
    // Each key starts as its own number, so a kept key shows which position it came from.
    write_text(dirs.work / "sequencing_keys.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");
    make_window();

    // Three lines ending in a line feed: key 4 emptied, 5 to 10 kept.
    write_text(dirs.work / "sequencing_keys.txt", "a\nb\nc\n");
    window->loadSequencingKeys();
    // The line feed after "c" starts a fourth, empty line, and that line overwrites key 4. Reading
    // ends there, so "5" to "10" survive from the first read.
    const Keys after_three{"a", "b", "c", "", "5", "6", "7", "8", "9", "10"};
    EXPECT_EQ(window->sequencingKeys(), after_three);
    EXPECT_EQ(enabled(), set(after_three));

    // No line feed after the last line: every later key kept.
    write_text(dirs.work / "sequencing_keys.txt", "x\ny");
    window->loadSequencingKeys();
    // "y" ends the file without a line feed, so nothing reaches key 3, which keeps "c". Key 4 is
    // still empty from the read before.
    const Keys after_two{"x", "y", "c", "", "5", "6", "7", "8", "9", "10"};
    EXPECT_EQ(window->sequencingKeys(), after_two);

    // File deleted: all keys kept.
    std::filesystem::remove(dirs.work / "sequencing_keys.txt");
    window->loadSequencingKeys();
    EXPECT_EQ(window->sequencingKeys(), after_two);
    EXPECT_EQ(enabled(), set(after_two));
}

TEST_F(SequencingKeysWindow, RunningAKeyLoadsItsProtocol) {
    const std::string path = protocol_file("p.vspx");
    // Four kinds of key: 1 a readable file, 2 empty, 3 a file that does not exist, 4 three blanks.
    write_text(dirs.work / "sequencing_keys.txt", path + "\n\nmissing.vspx\n   \n");
    make_window();
    // Created after the window, so it counts only signals from here on.
    QSignalSpy changed(window.get(), &MainWindow2::protocolChanged);

    key_action(1)->trigger();
    EXPECT_TRUE(prompts.shown.empty());
    EXPECT_EQ(window->protocol()->runs_per_trial, 7);
    EXPECT_EQ(window->protocolFilename(), path);
    EXPECT_EQ(window->programSettings()->getProtocolFilename(), path);
    EXPECT_EQ(window->labBookLines().back(), "Loaded protocol: " + path);
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed[0][0].value<Protocol*>(), window->protocol());

    const struct {
        // Key 4 gets the same message as key 3: blanks are not an empty key, so they are tried as
        // a file name.
        int key;
        const char* text;
    } failing[] = {
        {2, "This sequencing key is not set."},
        {3, "Protocol file could not be opened."},
        {4, "Protocol file could not be opened."},
    };
    for (const auto& f : failing) {
        SCOPED_TRACE(f.key);
        prompts.shown.clear();
        // Key 2 is disabled: its slot is reached directly.
        ASSERT_TRUE(QMetaObject::invokeMethod(
            window.get(), QStringLiteral("on_actionSequence_Key_%1_triggered").arg(f.key).toLatin1().constData()));
        ASSERT_EQ(prompts.shown.size(), 1u);
        EXPECT_EQ(prompts.shown[0].title, "Error");
        EXPECT_EQ(prompts.shown[0].text, f.text);
        EXPECT_EQ(prompts.shown[0].buttons, QStringList{"Ok"});
    }
    // Still the one signal from key 1: a failed run neither emits protocolChanged nor replaces the
    // loaded file name.
    EXPECT_EQ(changed.size(), 1);
    EXPECT_EQ(window->protocolFilename(), path);
    EXPECT_FALSE(window->runSequencingKey(""));
    EXPECT_TRUE(window->runSequencingKey(path));
}

TEST_F(SequencingKeysWindow, TopRowDigitsRunKeysAndKeypadDoesNot) {
    const std::string a = protocol_file("a.vspx");
    const std::string z = protocol_file("z.vspx");
    write_text(dirs.work / "sequencing_keys.txt", a + "\n\n\n\n\n\n\n\n\n" + z + "\n");
    make_window();
    window->show();
    window->activateWindow();
    // Shortcuts are only matched in the active window, so the key clicks below must wait for this.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));

    // The keypad press must come before the top-row one: once Ctrl+0 has loaded z, this check
    // could no longer tell them apart.
    QTest::keyClick(window.get(), Qt::Key_0, Qt::ControlModifier | Qt::KeypadModifier);
    EXPECT_NE(window->protocolFilename(), z);
    QTest::keyClick(window.get(), Qt::Key_0, Qt::ControlModifier);
    EXPECT_EQ(window->protocolFilename(), z);
    QTest::keyClick(window.get(), Qt::Key_1, Qt::ControlModifier);
    EXPECT_EQ(window->protocolFilename(), a);
    // Key 2 is disabled: its shortcut does nothing, no box.
    QTest::keyClick(window.get(), Qt::Key_2, Qt::ControlModifier);
    EXPECT_EQ(window->protocolFilename(), a);
    EXPECT_TRUE(prompts.shown.empty());
}

// Runs body on the next modal dialog once it is shown.
void on_next_modal(std::function<void(PelmoraDialog*)> body) {
    // The timer fires inside the dialog's own event loop, while the opening call is still blocked.
    // If no PelmoraDialog is modal yet, the function arms itself again. The tests' bodies capture
    // locals by reference, so the dialog must open and close before those go out of scope.
    QTimer::singleShot(0, [body] {
        auto* dialog = qobject_cast<PelmoraDialog*>(QApplication::activeModalWidget());
        if (!dialog) {
            on_next_modal(body);
            return;
        }
        body(dialog);
    });
}

template <class T>
T* child(QWidget* w, const char* name) {
    T* c = w->findChild<T*>(name);
    // ASSERT_NE cannot be used here, as it needs a function returning void. The name is added so a
    // failure tells which widget is missing.
    EXPECT_NE(c, nullptr) << name;
    return c;
}

TEST_F(SequencingKeysWindow, ClosingTheDialogRereadsTheFile) {
    make_window();
    EXPECT_EQ(enabled(), set(Keys{}));
    const struct {
        const char* how;
        std::function<void(PelmoraDialog*)> close;
    } ways[] = {
        {"Close button", [](PelmoraDialog* d) { child<QPushButton>(d, "pushButton_Close")->click(); }},
        {"window closed", [](PelmoraDialog* d) { d->close(); }},
        {"rejected", [](PelmoraDialog* d) { d->reject(); }},
    };
    int n = 0;
    for (const auto& w : ways) {
        SCOPED_TRACE(w.how);
        // A new text per round ("key1", "key2", "key3"), so a key left from the round before
        // cannot pass for a reread.
        const std::string line = "key" + std::to_string(++n);
        bool seen = false;
        on_next_modal([&](PelmoraDialog* d) {
            seen = true;
            EXPECT_EQ(d->windowTitle(), "Sequencing Keys");
            EXPECT_EQ(d->parentWidget(), window.get());
            EXPECT_NE(qobject_cast<SequencingKeys*>(d->widget()), nullptr);
            // Written while the dialog is open, after the window's last read, so the new key can
            // only come from the reread on closing.
            write_text(dirs.work / "sequencing_keys.txt", line + "\n");
            w.close(d);
        });
        window->findChild<QAction*>("actionSequencing_Keys")->trigger();
        // Without this flag, a dialog that never opened would skip the checks in the body
        // unnoticed.
        EXPECT_TRUE(seen);
        EXPECT_EQ(window->sequencingKeys()[0], line);
        EXPECT_TRUE(key_action(1)->isEnabled());
        // The dialog's widget must be gone after closing, not just hidden, or one more would pile
        // up under the window with each opening.
        EXPECT_EQ(window->findChildren<SequencingKeys*>().size(), 0);
    }
}

TEST(SequencingKeysDialogs, MainDialogButtons) {
    SequencingKeys keys(nullptr);
    EXPECT_EQ(keys.windowTitle(), "Sequencing Keys");
    EXPECT_EQ(keys.getTitle(), "Sequencing Keys");
    EXPECT_EQ(child<QTableView>(&keys, "tableView")->model(), nullptr);
    for (const char* name : {"pushButton_Remove", "pushButton_Copy", "pushButton_Properties", "pushButton_Verify"})
        EXPECT_FALSE(child<QPushButton>(&keys, name)->isEnabled()) << name;
    QSignalSpy closed(&keys, &SequencingKeys::close_me);
    for (const char* name : {"pushButton_Help", "pushButton_Clipboard", "pushButton_NewSet", "pushButton_SaveSet",
                             "pushButton_OpenSet"}) {
        EXPECT_TRUE(child<QPushButton>(&keys, name)->isEnabled()) << name;
        child<QPushButton>(&keys, name)->click();
    }
    // None of the five buttons clicked above may ask for closing; only Close emits close_me, and
    // once.
    EXPECT_EQ(closed.size(), 0);
    child<QPushButton>(&keys, "pushButton_Close")->click();
    EXPECT_EQ(closed.size(), 1);
}

TEST(SequencingKeysDialogs, SubDialogsOpenOverTheMainDialogAndCancelCloses) {
    SequencingKeys keys(nullptr);
    const struct {
        const char* button;
        const char* title;
        // The cancel button has a different object name in Properties, with two underscores.
        const char* cancel;
    } subs[] = {
        {"pushButton_Add", "Sequencing Keys - Add", "pushButton_2"},
        {"pushButton_Options", "Sequencing Keys - Options", "pushButton_2"},
        {"pushButton_Properties", "Sequencing Keys - Properties", "pushButton__Cancel"},
    };
    for (const auto& s : subs) {
        SCOPED_TRACE(s.title);
        bool seen = false;
        on_next_modal([&](PelmoraDialog* d) {
            seen = true;
            EXPECT_EQ(d->windowTitle(), s.title);
            EXPECT_EQ(d->parentWidget(), &keys);
            // "OK" and "Help" leave it open.
            for (const char* name : {"pushButton", "pushButton_3", "pushButton_OK", "pushButton_Help"})
                if (auto* b = d->findChild<QPushButton*>(name)) b->click();
            // The name list above covers all three dialogs, so names a dialog lacks are skipped.
            // Cancel comes last because it ends the dialog.
            EXPECT_TRUE(d->isVisible());
            child<QPushButton>(d, s.cancel)->click();
        });
        // The Properties button is disabled for the user; its slot still works.
        QMetaObject::invokeMethod(&keys, QByteArray("on_") + s.button + "_clicked");
        // The result of invokeMethod is not checked; a slot that is missing or opens nothing shows
        // up here instead.
        EXPECT_TRUE(seen);
    }
}

TEST(SequencingKeysDialogs, OptionsRadioButtonsExclusiveAndUnchecked) {
    // The first round leaves radioButton_3 checked; the second shows that a new dialog does not
    // take over that choice.
    for (int round = 0; round < 2; ++round) {
        SequencingKeysOptions options(nullptr);
        auto* r1 = child<QRadioButton>(&options, "radioButton");
        auto* r2 = child<QRadioButton>(&options, "radioButton_2");
        auto* r3 = child<QRadioButton>(&options, "radioButton_3");
        EXPECT_FALSE(r1->isChecked() || r2->isChecked() || r3->isChecked());
        r1->click();
        r3->click();
        EXPECT_FALSE(r1->isChecked());
        EXPECT_TRUE(r3->isChecked());
    }
}

TEST(SequencingKeysDialogs, PropertiesGroupsEnableWithTheirTitle) {
    SequencingKeysProperties props(nullptr);
    EXPECT_EQ(child<QTabWidget>(&props, "tabWidget")->currentIndex(), 0);
    // QGroupBox is not a QAbstractButton, so the checkable groups are not covered here and are
    // tested in the loop below.
    for (auto* b : props.findChildren<QAbstractButton*>())
        if (b->isCheckable()) {
            EXPECT_FALSE(b->isChecked()) << b->objectName().toStdString();
        }
    for (const char* g : {"groupBox", "groupBox_2", "groupBox_3"}) {
        SCOPED_TRACE(g);
        auto* group = child<QGroupBox>(&props, g);
        EXPECT_TRUE(group->isCheckable());
        EXPECT_FALSE(group->isChecked());
        // Qt disables the children of a checkable group box while its title is unchecked; the
        // first child stands for the rest.
        auto* inner = group->findChildren<QWidget*>().front();
        EXPECT_FALSE(inner->isEnabled());
        group->setChecked(true);
        EXPECT_TRUE(inner->isEnabled());
        group->setChecked(false);
        EXPECT_FALSE(inner->isEnabled());
    }
    EXPECT_EQ(child<QLineEdit>(&props, "lineEdit_2")->text(), "0");
    // The two radio groups of the membrane test are independent.
    child<QGroupBox>(&props, "groupBox_2")->setChecked(true);
    child<QRadioButton>(&props, "radioButton_1")->click();
    child<QRadioButton>(&props, "radioButton_6")->click();
    // Were both buttons in one exclusive group, the click on radioButton_6 would have unchecked
    // this one.
    EXPECT_TRUE(child<QRadioButton>(&props, "radioButton_1")->isChecked());
    EXPECT_TRUE(child<QRadioButton>(&props, "radioButton_6")->isChecked());
}

}  // namespace
