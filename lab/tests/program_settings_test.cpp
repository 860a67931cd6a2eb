/*
 * Tests how ProgramSettings loads and saves its values. The constructor does the loading and may
 * also create folders, show a box and write the home file, so each test prepares its files first
 * and then constructs the object. A key is taken from the first source that has it: the copy in
 * the working directory, then the one in the home directory, then the command line. The tests read
 * the home file back as text and use the recorded boxes to tell a quiet load from one that had to
 * fall back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "lab_test_support.h"
#include "shell/program_settings.h"

namespace {

// The complete text written when every setting has its default, with twelve keys on one line each.
// It is compared with the whole file, so key order and spacing count as well. The argument is the
// user folder without a slash at its end.
std::string default_file(const std::string& user) {
    return "startup_with_first_amp = 0\n"
           "use_custom_user_directory = 0\n"
           "custom_user_directory = " + user + "\n"
           "qrf_export_source_directory = " + user + "/captures\n"
           "qrf_export_destination_directory = " + user + "/captures\n"
           "protocol_filename = " + user + "/protocols/default.vspx\n"
           "record_directory = " + user + "/captures\n"
           "display_window = 2\n"
           "filename_output_mode = 0\n"
           "filename_custom = custom\n"
           "prompt_on_exit = 1\n"
           "plot_full_mode = 0\n";
}

// The paths are derived from dirs, which must stay the first member. Both settings files have the
// same name and differ only in their directory.
class SettingsFile : public ::testing::Test {
protected:
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    std::string user = (dirs.home / "PelmoraLab").string();
    std::filesystem::path home_file = dirs.home / ".pelmora_lab.cfg";
    std::filesystem::path local_file = dirs.work / ".pelmora_lab.cfg";

    // With these folders present, a load has no missing default directory to report, so a test on
    // another subject sees only its own boxes. Calling it again in a loop does no harm, since
    // existing folders are accepted.
    void makeUserFolders() {
        std::filesystem::create_directories(dirs.home / "PelmoraLab" / "captures");
        std::filesystem::create_directories(dirs.home / "PelmoraLab" / "protocols");
    }
};

TEST_F(SettingsFile, FirstStartInAnEmptyHomeConfiguresDefaultsAndCreatesTheFolders) {
    ProgramSettings settings;
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].title, "Amplifier Configuration");
    // No amplifier is open yet: the box says where the files go, not that one was configured.
    EXPECT_EQ(prompts.shown[0].text,
              QString::fromStdString("Recordings and exported files go to the folder " + user + "/captures."));
    EXPECT_EQ(prompts.shown[0].buttons, QStringList{"Ok"});
    EXPECT_EQ(read_text(home_file), default_file(user));
    EXPECT_TRUE(std::filesystem::is_directory(dirs.home / "PelmoraLab" / "captures"));
    EXPECT_TRUE(std::filesystem::is_directory(dirs.home / "PelmoraLab" / "protocols"));
    EXPECT_EQ(settings.getPromptOnExit(), 1);
    EXPECT_EQ(settings.getPlotFullMode(), 0);

    // Forgets the box of the first start, so that the second start is judged alone.
    prompts.shown.clear();
    ProgramSettings second;
    EXPECT_TRUE(prompts.shown.empty()) << "the folders exist from the first start";
    EXPECT_EQ(read_text(home_file), default_file(user));
}

TEST_F(SettingsFile, OneMissingDirectoryReplacesOnlyThatPath) {
    makeUserFolders();
    const auto exports = dirs.home / "exports";
    std::filesystem::create_directories(exports);
    // The directory "gone" is never created, while "exports" exists. Only the record directory may
    // fall back to its default; the other three values must survive the load.
    write_text(home_file, "display_window = 0.5\nqrf_export_source_directory = " + exports.string() +
                              "\nrecord_directory = " + (dirs.home / "gone").string() + "\nfilename_custom = run\n");
    ProgramSettings settings;
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].text,
              QString::fromStdString("Recordings and exported files go to the folder " + user + "/captures."));
    EXPECT_EQ(settings.getRecordDirectory(), user + "/captures");
    EXPECT_EQ(settings.getExportSourceDirectory(), exports.string());
    EXPECT_EQ(settings.getDisplayWindow(), 0.5);
    EXPECT_EQ(settings.getFilenameCustom(), "run");
}

TEST_F(SettingsFile, WorkingDirectoryCopyWinsButIsNeverWrittenIntoTheHomeCopy) {
    makeUserFolders();
    const auto shared = dirs.home / "shared";
    const auto mine = dirs.home / "mine";
    std::filesystem::create_directories(shared);
    std::filesystem::create_directories(mine);
    // The two files cover three situations. record_directory is in both: the local value is used,
    // but the home value stays in the home file. filename_custom is only in the local copy:
    // "planted" is used, but the default "custom" is saved. display_window is only in the home
    // copy and is both used and saved.
    write_text(home_file, "record_directory = " + mine.string() + "\ndisplay_window = 3\n");
    write_text(local_file, "record_directory = " + shared.string() + "\nfilename_custom = planted\n");

    ProgramSettings settings;
    EXPECT_TRUE(prompts.shown.empty());
    EXPECT_EQ(settings.getRecordDirectory(), shared.string());
    EXPECT_EQ(settings.getFilenameCustom(), "planted");
    EXPECT_EQ(settings.getDisplayWindow(), 3);
    const std::string saved = read_text(home_file);
    EXPECT_NE(saved.find("record_directory = " + mine.string() + "\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("filename_custom = custom\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("display_window = 3\n"), std::string::npos) << saved;

    // A change made in the program is saved even for a key the local copy set.
    settings.setFilenameCustom("chosen");
    // The setter has replaced the value from the local copy, so this key is now the user's own
    // choice and goes into the home file.
    ASSERT_TRUE(settings.save());
    EXPECT_NE(read_text(home_file).find("filename_custom = chosen\n"), std::string::npos);

    // Without the planted file the home values come back.
    std::filesystem::remove(local_file);
    ProgramSettings later;
    EXPECT_EQ(later.getRecordDirectory(), mine.string());
}

TEST_F(SettingsFile, WorkingDirectoryCopyNamingAMissingDirectoryFallsBack) {
    makeUserFolders();
    write_text(local_file, "record_directory = /nonexistent/elsewhere\n");
    // There is no home file here either, so the fallback is the default folder.
    ProgramSettings settings;
    EXPECT_EQ(settings.getRecordDirectory(), user + "/captures");
}

TEST_F(SettingsFile, FaultyFileGivesTheParserMessageAndDefaults) {
    // All cases but the one with "0.5abc" begin with a valid display_window of 0.5. Reading 2.0
    // afterwards shows that a fault discards the good lines before it as well.
    const char* const cases[] = {
        "display_window = 0.5\ndisplay_window = 0.7\n",         // a key twice
        "display_window = 0.5\nno_such_key = 1\n",              // undeclared
        "display_window = 0.5\ninput-file = x.qrf\n",           // not a file key
        "display_window = 0.5\n[section]\nplot_full_mode = 1\n",  // section makes keys undeclared
        "display_window = 0.5\nfilename_output_mode = two\n",   // bad number
        "display_window = 0.5abc\n",                            // number and more
        "display_window = 0.5\nstartup_with_first_amp = maybe\n",  // bad bool
        "display_window = 0.5\njust a line\n",                  // no '='
    };
    for (const char* text : cases) {
        makeUserFolders();
        write_text(home_file, text);
        // The boxes of the previous case must go, because exactly one is expected for each file.
        prompts.shown.clear();
        ProgramSettings settings;
        ASSERT_EQ(prompts.shown.size(), 1u) << text;
        EXPECT_EQ(prompts.shown[0].title, "Amplifier Configuration");
        const QString message = prompts.shown[0].text;
        EXPECT_TRUE(message.endsWith("\nLoading default options.")) << message.toStdString();
        // The text has to be longer than its fixed ending, so some message from the parser stands
        // before it.
        EXPECT_GT(message.size(), QString("\nLoading default options.").size()) << text;
        EXPECT_EQ(settings.getDisplayWindow(), 2.0) << text;
        EXPECT_EQ(read_text(home_file), default_file(user)) << "the faulty home copy is replaced";
    }
}

// Keys and values that look like the options library's message placeholders
// are shown as they stand; loading neither hangs nor grows the message.
TEST_F(SettingsFile, PlaceholderTextInAFaultyFileOrCommandLineIsShownAsItStands) {
    // The expected messages also fix how the source is named. A key from the file appears bare,
    // one from the command line with its two dashes, and an unknown argument is shown whole, "=1"
    // included.
    const struct {
        const char* file;
        const char* argument;  // or nullptr
        const char* message;
    } cases[] = {
        {"display_window = %value%\n", nullptr,
         "the argument ('%value%') for option 'display_window' is invalid"},
        {"x%canonical_option% = 1\n", nullptr, "unrecognised option 'x%canonical_option%'"},
        {"%option% = %original_token%\n", nullptr, "unrecognised option '%option%'"},
        {"plot_full_mode = %prefix%%value%%canonical_option%\n", nullptr,
         "the argument ('%prefix%%value%%canonical_option%') for option 'plot_full_mode' is invalid"},
        {"", "--display_window=%value%", "the argument ('%value%') for option '--display_window' is invalid"},
        {"", "--x%canonical_option%=1", "unrecognised option '--x%canonical_option%=1'"},
    };
    for (const auto& c : cases) {
        makeUserFolders();
        write_text(home_file, c.file);
        prompts.shown.clear();
        std::string a0 = "PelmoraLab", a1 = c.argument ? c.argument : "";
        char* argv[] = {a0.data(), a1.data()};
        // A load that never returns ends the run instead of stalling it.
        std::promise<void> loaded;
        // A constructor that is stuck cannot be interrupted from outside, so after 30 seconds the
        // watchdog prints the case and aborts the process. It holds c by reference, which is valid
        // because the thread is joined within the same pass of the loop.
        std::thread watchdog([done = loaded.get_future(), &c]() {
            if (done.wait_for(std::chrono::seconds(30)) == std::future_status::timeout) {
                std::fprintf(stderr, "loading the settings with \"%s%s\" did not return\n", c.file,
                             c.argument ? c.argument : "");
                std::abort();
            }
        });
        double display_window = 0;
        {
            // The count is 1 when there is no argument, so the empty second string is not parsed.
            // The inner block puts the destruction of the settings under the watchdog too.
            ProgramSettings settings(c.argument ? 2 : 1, argv);
            display_window = settings.getDisplayWindow();
        }
        // This must come before the join. Otherwise the join would wait for the watchdog's timeout
        // and the process would abort after a load that went well.
        loaded.set_value();
        watchdog.join();
        ASSERT_EQ(prompts.shown.size(), 1u) << c.file << c.argument;
        EXPECT_EQ(prompts.shown[0].text.toStdString(), std::string(c.message) + "\nLoading default options.");
        EXPECT_EQ(display_window, 2.0);
        EXPECT_EQ(read_text(home_file), default_file(user));
    }
}

TEST_F(SettingsFile, BoolSpellings) {
    makeUserFolders();
    // Upper and lower case are treated alike, and a key with nothing after the equals sign counts
    // as true.
    const struct {
        const char* value;
        bool expected;
    } cases[] = {
        {"1", true}, {"true", true}, {"YES", true}, {"On", true}, {"", true},
        {"0", false}, {"false", false}, {"No", false}, {"OFF", false},
    };
    for (const auto& c : cases) {
        write_text(home_file, std::string("startup_with_first_amp = ") + c.value + "\n");
        prompts.shown.clear();
        ProgramSettings settings;
        EXPECT_TRUE(prompts.shown.empty()) << c.value;
        EXPECT_EQ(settings.getStartupWithFirstAmp(), c.expected) << c.value;
    }
}

TEST_F(SettingsFile, NumbersAndLineEndsReadAndWriteInTheFileForm) {
    makeUserFolders();
    // The text mixes Windows line ends, a key without blanks around the equals sign, an empty
    // line, a comment and blanks around a whole entry. All of it must load without a box.
    write_text(home_file, "display_window = 0.5\r\nprompt_on_exit=2\r\n\r\n# comment\r\n  plot_full_mode = 1  \r\n");
    ProgramSettings settings;
    EXPECT_TRUE(prompts.shown.empty());
    EXPECT_EQ(settings.getDisplayWindow(), 0.5);
    EXPECT_EQ(settings.getPromptOnExit(), 2);
    EXPECT_EQ(settings.getPlotFullMode(), 1);
    const std::string saved = read_text(home_file);
    // The newline directly after the value shows that the carriage return was neither kept in the
    // value nor written back.
    EXPECT_NE(saved.find("display_window = 0.5\n"), std::string::npos);
    EXPECT_NE(saved.find("prompt_on_exit = 2\n"), std::string::npos);

    // A large number is written in exponent form, 1e+06 and not 1000000.
    settings.setDisplayWindow(1e6);
    ASSERT_TRUE(settings.save());
    EXPECT_NE(read_text(home_file).find("display_window = 1e+06\n"), std::string::npos);
}

TEST_F(SettingsFile, StringsWithCommentSignsBlanksAndLineEndsRoundTrip) {
    makeUserFolders();
    // Written as they stand, these values would be damaged by the file format: a number sign
    // starts a comment, outer blanks are trimmed and a line end would split the entry. The values
    // with a percent sign must come back literally, even where the text looks like an escape
    // sequence.
    const std::string values[] = {"run #3", "  padded\t", "two\nlines", "100%", "%23 literal", "a\r"};
    for (const std::string& value : values) {
        ProgramSettings settings;
        settings.setFilenameCustom(value);
        ASSERT_TRUE(settings.save());
        const std::string saved = read_text(home_file);
        // One line for each of the twelve keys. A raw line end in "two\nlines" would make it 13.
        EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), 12) << saved;
        prompts.shown.clear();
        ProgramSettings reread;
        EXPECT_TRUE(prompts.shown.empty());
        EXPECT_EQ(reread.getFilenameCustom(), value);
    }
}

TEST_F(SettingsFile, SaveReportsAFileThatCannotBeWritten) {
    makeUserFolders();
    std::filesystem::create_directories(home_file);  // a folder where the file belongs
    ProgramSettings settings;
    // Drops whatever the constructor reported, so the one box counted below comes from save().
    prompts.shown.clear();
    EXPECT_FALSE(settings.save());
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].title, "Amplifier Configuration");
    EXPECT_TRUE(prompts.shown[0].text.startsWith("The settings could not be saved to "));
}

TEST_F(SettingsFile, CustomUserDirectory) {
    makeUserFolders();
    const auto custom = dirs.home / "custom";
    std::filesystem::create_directories(custom);
    write_text(home_file, "use_custom_user_directory = 1\ncustom_user_directory = " + custom.string() + "\n");
    // The custom directory exists and the switch is on, so it replaces the default user folder.
    EXPECT_EQ(ProgramSettings().getUserDirectory(), custom.string());

    // A missing custom directory falls back to the default user folder without a box, unlike a
    // missing record directory, which is reported.
    write_text(home_file, "use_custom_user_directory = 1\ncustom_user_directory = /nonexistent/custom\n");
    prompts.shown.clear();
    ProgramSettings missing;
    EXPECT_TRUE(prompts.shown.empty());
    EXPECT_EQ(missing.getUserDirectory(), user);
}

TEST_F(SettingsFile, HomeAsWorkingDirectoryReadsTheSameFileTwiceWithoutError) {
    makeUserFolders();
    write_text(home_file, "display_window = 3\n");
    // Both settings paths now name one file, so each key arrives twice. That must not count as the
    // error of a key repeated within a file, and the value must still be saved although the
    // working-directory copy supplied it too.
    std::filesystem::current_path(dirs.home);
    ProgramSettings settings;
    EXPECT_TRUE(prompts.shown.empty());
    EXPECT_EQ(settings.getDisplayWindow(), 3);
    EXPECT_NE(read_text(home_file).find("display_window = 3\n"), std::string::npos);
}

TEST_F(SettingsFile, CommandLineComesLastAndTakesOnePositionalFile) {
    makeUserFolders();
    write_text(home_file, "display_window = 3\n");
    // display_window is in the home file as well, so its 3 stands against the 5 given here.
    // filename_custom is in no file, so "cli" is used. The argument without dashes becomes the
    // input file, a value that a settings file may not set.
    std::string a0 = "PelmoraLab", a1 = "--display_window=5", a2 = "--filename_custom=cli", a3 = "capture.qrf";
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data()};
    ProgramSettings settings(4, argv);
    EXPECT_TRUE(prompts.shown.empty());
    EXPECT_EQ(settings.getDisplayWindow(), 3);
    EXPECT_EQ(settings.getFilenameCustom(), "cli");
    EXPECT_EQ(settings.getInputFile(), "capture.qrf");
}

}  // namespace
