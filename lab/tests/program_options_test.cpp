/*
 * Tests the dialog that edits the prompt-on-exit setting. It opens on the value in ProgramSettings
 * and writes each new selection back to that object at once, while the file in the home directory
 * changes only on Ok or on a close event. The tests therefore check the object and the text of the
 * file separately.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "lab_test_support.h"
#include "shell/program_options.h"
#include "shell/program_settings.h"

// home_file is built from dirs, so dirs has to stay declared before it.
class ProgramOptions : public ::testing::Test {
protected:
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    std::filesystem::path home_file = dirs.home / ".pelmora_lab.cfg";
};

TEST_F(ProgramOptions, FormShowsTheThreeChoices) {
    ProgramSettings settings;
    program_options dialog(nullptr, &settings);
    EXPECT_EQ(dialog.windowTitle(), "PelmoraLab Options");
    EXPECT_EQ(dialog.minimumSize(), QSize(400, 300));
    EXPECT_EQ(dialog.maximumSize(), QSize(400, 300));
    auto* combo = dialog.findChild<QComboBox*>("comboBox");
    ASSERT_EQ(combo->count(), 3);
    EXPECT_EQ(combo->itemText(0), "Do Not Prompt On Exit");
    EXPECT_EQ(combo->itemText(1), "Prompt Only If Aquiring");
    EXPECT_EQ(combo->itemText(2), "Always Prompt");
    EXPECT_EQ(dialog.findChild<QPushButton*>("pushButton_Ok")->text(), "Ok");
}

TEST_F(ProgramOptions, OpensOnTheStoredChoice) {
    // Values outside 0 to 2 open on the last entry, and opening alone already corrects the record:
    // a stored 7 or -1 reads back as 2.
    const struct {
        int stored;
        int index;
        int after;
    } cases[] = {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {7, 2, 2}, {-1, 2, 2}};
    for (const auto& c : cases) {
        ProgramSettings settings;
        settings.setPromptOnExit(c.stored);
        program_options dialog(nullptr, &settings);
        EXPECT_EQ(dialog.findChild<QComboBox*>("comboBox")->currentIndex(), c.index) << c.stored;
        EXPECT_EQ(settings.getPromptOnExit(), c.after) << c.stored;
    }
}

TEST_F(ProgramOptions, ChoiceChangesTheRecordAtOnceAndOkSavesIt) {
    ProgramSettings settings;
    program_options dialog(nullptr, &settings);
    QSignalSpy close_me(&dialog, &program_options::close_me);
    dialog.findChild<QComboBox*>("comboBox")->setCurrentIndex(0);
    EXPECT_EQ(settings.getPromptOnExit(), 0);
    // Creating the settings wrote the default 1 to the file, and the new choice must not have
    // replaced it yet.
    EXPECT_NE(read_text(home_file).find("prompt_on_exit = 1\n"), std::string::npos) << "not saved yet";
    QTest::mouseClick(dialog.findChild<QPushButton*>("pushButton_Ok"), Qt::LeftButton);
    EXPECT_EQ(close_me.count(), 1);
    EXPECT_NE(read_text(home_file).find("prompt_on_exit = 0\n"), std::string::npos);

    // After Ok the file holds 0, so finding 2 in it below shows that closing wrote it.
    dialog.findChild<QComboBox*>("comboBox")->setCurrentIndex(2);
    dialog.show();
    dialog.close();
    EXPECT_NE(read_text(home_file).find("prompt_on_exit = 2\n"), std::string::npos) << "a close event saves";
}
