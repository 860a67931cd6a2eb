/*
 * Checks the lookup from error code to wide text and the trace that calls leave in a file. The
 * lookup tests call pelmora_error_message directly and need no open handle. The tracing tests
 * share a fixture that moves the process into a temporary directory, since trace files are named
 * relative to the working directory. Each switches tracing on, makes calls, switches it off with
 * an empty name and reads the file back as lines.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cwchar>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "pelmora_amp.h"
#include "temp_paths.h"

namespace {

namespace fs = std::filesystem;

TEST(ErrorMessage, TextsOfTheCodes) {
    struct Case {
        int code;
        const wchar_t* text;
    };
    const Case cases[] = {
        {0, L"Success!"},
        {4, L"Invalid channel index."},
        {13, L"An internal error occured in PelmoraAmp.dll"},
        {17, L"An unknown exception occurred in PelmoraAmp."},
        {256, L"Unable to find the Opal Kelly library.  Is okFrontPanel.dll missing?"},
        {258, L"Device initialization failed.  Are the proper firmware files (*.bit) present?"},
        {522, L"Streaming stimulus size must be a multiple of the number of outputs."},
        {772, L"An individual channel's software buffer overflowed."},
    };
    for (const Case& c : cases) {
        const wchar_t* text = pelmora_error_message(static_cast<PELMORA_ERRNUM>(c.code));
        // Stops the test here on null, because building a std::wstring from a null pointer is
        // undefined.
        ASSERT_NE(text, nullptr) << c.code;
        EXPECT_EQ(std::wstring(text), c.text) << c.code;
    }
    const std::wstring long_text = pelmora_error_message(PELMORA_ERR_INVALID_REGISTER_COMBINATION);
    EXPECT_EQ(long_text.size(), 145u);
    EXPECT_EQ(long_text,
              L"Invalid register combination. One of the following constraints was not met: 1) Leak must be "
              L"greater than Rseries when both are converted to Ohms.");
}

// Several codes sit right beside ones that have a text: 18 follows 17, 255 precedes 256, 523
// follows 522. The second lookup shows that a miss leaves nothing behind that would answer the
// next call.
TEST(ErrorMessage, CodesWithoutTextGiveNull) {
    for (int code : {260, 1000, -1, 18, 255, 523, 773}) {
        EXPECT_EQ(pelmora_error_message(static_cast<PELMORA_ERRNUM>(code)), nullptr) << code;
        EXPECT_EQ(pelmora_error_message(static_cast<PELMORA_ERRNUM>(code)), nullptr) << code;
    }
}

TEST(ErrorMessage, SameCodeSamePointer) {
    const int codes[] = {0, 1, 11, 259, 512, 768};
    std::vector<const wchar_t*> first;
    // Copied at once, so that a text overwritten by a later lookup would differ from its copy even
    // though the pointer stayed equal.
    std::vector<std::wstring> copies;
    for (int code : codes) {
        first.push_back(pelmora_error_message(static_cast<PELMORA_ERRNUM>(code)));
        copies.emplace_back(first.back());
    }
    for (std::size_t i = 0; i < std::size(codes); ++i) {
        EXPECT_EQ(pelmora_error_message(static_cast<PELMORA_ERRNUM>(codes[i])), first[i]);
        EXPECT_EQ(std::wstring(first[i]), copies[i]);
    }
}

// Runs in a fresh working directory, where the default trace file is written.
class Tracing : public testing::Test {
protected:
    void SetUp() override {
        dir_ = pelmora_test::makeTempDir("api_trace_");
        ASSERT_FALSE(dir_.empty());
        previous_ = fs::current_path();
        fs::current_path(dir_);
    }
    // Tracing is closed and the old working directory restored before the temporary one is
    // removed.
    void TearDown() override {
        pelmora_debug("");
        fs::current_path(previous_);
        fs::remove_all(dir_);
    }
    // A file that can't be opened gives an empty vector, the same as an empty file.
    static std::vector<std::string> lines(const char* name) {
        std::ifstream in(name);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    fs::path dir_;
    fs::path previous_;
};

TEST_F(Tracing, ErrorMessageCallsAreTracedByCodeName) {
    EXPECT_EQ(pelmora_debug_default(), 0);
    pelmora_error_message(PELMORA_ERR_INVALID_CHANNEL);
    pelmora_error_message(static_cast<PELMORA_ERRNUM>(-1));
    EXPECT_EQ(pelmora_debug(""), 0);
    pelmora_error_message(PELMORA_ERR_OK);  // tracing off: not written

    const std::vector<std::string> trace = lines("pelmora_debug.txt");
    // One version line plus an Enter and an Exit line for each of the two traced calls: 1 + 2 * 2
    // = 5.
    ASSERT_EQ(trace.size(), 5u);
    EXPECT_EQ(trace[0], "PelmoraAmp v0.119.54");
    const std::string prefix = "tid=0x[0-9a-f]+; ts=[0-9.e+-]+; ";
    EXPECT_TRUE(std::regex_match(
        trace[1], std::regex(prefix + "Enter: pelmora_error_message\\(errnum=PELMORA_ERR_INVALID_CHANNEL\\);")))
        << trace[1];
    EXPECT_TRUE(std::regex_match(
        trace[2], std::regex(prefix + "Exit:  pelmora_error_message\\(errnum=PELMORA_ERR_INVALID_CHANNEL\\);")))
        << trace[2];
    // A code without a name is traced as its 32-bit pattern in hex, so -1 shows as 0xffffffff.
    EXPECT_TRUE(std::regex_match(
        trace[3], std::regex(prefix + "Enter: pelmora_error_message\\(errnum=PELMORA_ERR_\\(0xffffffff\\)\\);")))
        << trace[3];
}

TEST_F(Tracing, NamedFileIsTruncatedAndEmptyNameClosesIt) {
    {
        // The inner scope closes the stream, so the old content is on disk before tracing opens
        // the same file.
        std::ofstream old("mine.txt");
        old << "old content\n";
    }
    EXPECT_EQ(pelmora_debug(""), 0);  // closing while closed changes nothing
    EXPECT_EQ(pelmora_debug("mine.txt"), 0);
    // Read while tracing is still on, so the version line has to reach the file at opening, not at
    // closing.
    EXPECT_EQ(lines("mine.txt"), std::vector<std::string>{"PelmoraAmp v0.119.54"});
    EXPECT_EQ(pelmora_debug(""), 0);
    pelmora_error_message(PELMORA_ERR_OK);
    EXPECT_EQ(lines("mine.txt").size(), 1u);
    EXPECT_FALSE(fs::exists("pelmora_debug.txt"));
    // A file that cannot be opened is an error; tracing stays off.
    EXPECT_EQ(pelmora_debug("no_such_dir/trace.txt"), PELMORA_ERR_FILE_DOES_NOT_EXIST);
}

}  // namespace
