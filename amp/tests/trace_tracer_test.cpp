/*
 * Checks the tracer from end to end: tests open a trace file, run traced functions or a scoped
 * tracer, close the file and compare the lines read back. The trace stream, the trace clock, the
 * global locale and the current directory belong to the whole process, so the fixture or the test
 * itself has to restore what it changes. Replacing the clock makes time stamps exact, and
 * capturing standard error shows where throw sites go while no trace stream is set.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <locale>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "qdu_trace.h"
#include "temp_paths.h"

namespace {

namespace fs = std::filesystem;

// Line ends are dropped, and a final line end adds no empty entry, so the size is the number of
// written lines. A file that can't be opened gives an empty vector.
std::vector<std::string> read_lines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Keeps the line ends, unlike read_lines, for checks on how the file ends.
std::string read_all(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

// Gives the address in the form in which the tracer is expected to print it after a pointed-to
// value.
std::string hex_address(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(p)));
    return text;
}

std::atomic<std::int64_t> fake_ms{0};
// Returns the current value and then advances it by one, so each reading of the clock gives a new
// millisecond.
std::int64_t fake_clock() { return fake_ms.fetch_add(1); }
// Returns the same time until a test changes fake_ms, for tests in which the number of clock
// readings must not matter.
std::int64_t frozen_clock() { return fake_ms.load(); }

// Runs each test in a fresh directory and leaves tracing off afterwards.
class Tracer : public testing::Test {
protected:
    // Making the new directory the current one lets the tests use plain names such as "trace.txt".
    // The old directory is stored before the change, as TearDown has to go back to it.
    void SetUp() override {
        dir_ = pelmora_test::makeTempDir("trace_tracer_");
        ASSERT_FALSE(dir_.empty());
        previous_ = fs::current_path();
        fs::current_path(dir_);
    }
    void TearDown() override {
        // Closing here also covers a test that stopped at a failed ASSERT with its trace file
        // still open.
        qdu::close_trace_file();
        // A null function brings back the real clock.
        qdu::set_trace_clock_for_testing(nullptr);
        // Leaves the directory before deleting it, so the process never stands in a removed
        // directory.
        fs::current_path(previous_);
        fs::remove_all(dir_);
    }
    fs::path dir_;
    fs::path previous_;
};

// First line expected in a trace file, written on opening and before any traced call. It is the
// reason why line counts below are one higher than the number of traced lines.
const std::string kBanner = "PelmoraAmp v0.119.54";

// A traced function shaped like an export with an out-parameter.
int pelmora_chan_get_gain(int h, int chan, int* g) {
    // The tracer is given the pointer g, not the number behind it. The entry line therefore shows
    // the value before the assignment and the exit line the value after it.
    QDU_TRACE_CALL("h, chan, g", h, chan, g);
    *g = 2;
    return 0;
}

// A traced function that fails inside and reports the failure.
int pelmora_chan_set_gain(int h, int chan, int g) {
    QDU_TRACE_CALL("h, chan, g", h, chan, g);
    try {
        QDU_THROW(PELMORA_ERR_INVALID_CHANNEL);
    } catch (PELMORA_ERRNUM e) {
        // At this point the throw-site text stands in the trace file without a line end, so the
        // error line continues it.
        qdu::write_error_line(h, e);
        return e;
    }
}

TEST_F(Tracer, EntryAndExitLinesOfTheExample) {
    fake_ms = 1234;
    qdu::set_trace_clock_for_testing(fake_clock);
    qdu::open_trace_file("trace.txt");
    // Starts at 0 so that the entry line, g=0, differs from the exit line, g=2.
    int g = 0;
    EXPECT_EQ(pelmora_chan_get_gain(0, 3, &g), 0);
    qdu::close_trace_file();

    char tid[32];
    // The expected id is the pthread handle as unpadded hex.
    std::snprintf(tid, sizeof tid, "0x%lx", static_cast<unsigned long>(pthread_self()));
    EXPECT_EQ(qdu::thread_id_text(), tid);
    const std::string address = hex_address(&g);
    const std::vector<std::string> lines = read_lines("trace.txt");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], kBanner);
    EXPECT_EQ(lines[1], std::string("tid=") + tid + "; ts=1.234; Enter: pelmora_chan_get_gain(h=0, chan=3, g=0(" +
                            address + "));");
    EXPECT_EQ(lines[2], std::string("tid=") + tid + "; ts=1.235; Exit:  pelmora_chan_get_gain(h=0, chan=3, g=2(" +
                            address + "));");
}

TEST_F(Tracer, TimeStampsAreSecondsSinceLoad) {
    struct Case {
        std::int64_t ms;
        const char* text;
    };
    // Milliseconds are divided by 1000 and printed with six significant digits. 1234567 ms is
    // 1234.567 s and becomes "1234.57", so long runs lose the finer digits.
    const Case cases[] = {{0, "0"}, {16, "0.016"}, {1234, "1.234"}, {1234567, "1234.57"}, {-5, "-0.005"}};
    qdu::set_trace_clock_for_testing(frozen_clock);
    for (const Case& c : cases) {
        fake_ms = c.ms;
        EXPECT_EQ(qdu::time_stamp_text(), c.text);
        EXPECT_EQ(qdu::line_prefix(), "tid=" + qdu::thread_id_text() + "; ts=" + c.text + "; ");
    }
    // The real clock is monotonic and starts at load.
    qdu::set_trace_clock_for_testing(nullptr);
    // Two readings can fall into the same millisecond, so the second is only required not to be
    // smaller.
    const std::int64_t first = qdu::milliseconds_since_load();
    EXPECT_GE(first, 0);
    EXPECT_GE(qdu::milliseconds_since_load(), first);
}

TEST_F(Tracer, NumbersIgnoreTheGlobalLocale) {
    // Number format with a decimal comma and a dot after each three digits; the string "\3" holds
    // the group size as a byte value. Under it 1234567 would print as 1.234.567 and 1234.5 as
    // 1.234,5.
    struct comma : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
        std::string do_grouping() const override { return "\3"; }
        char do_thousands_sep() const override { return '.'; }
    };
    // The new locale takes over the facet and deletes it, so there is no delete here.
    const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new comma));
    // Changing the global locale doesn't touch streams that already exist, so the standard error
    // stream is set separately, and restored separately below.
    std::cerr.imbue(std::locale());
    fake_ms = 1234567;
    qdu::set_trace_clock_for_testing(frozen_clock);
    // The texts are made while the foreign locale is active but compared after it is restored, so
    // the test framework reports in the usual format.
    const std::string stamp = qdu::time_stamp_text();
    const std::string value = qdu::value_text(1234.5);
    const std::string count = qdu::value_text(1234567);
    std::locale::global(saved);
    std::cerr.imbue(saved);
    EXPECT_EQ(stamp, "1234.57");
    EXPECT_EQ(value, "1234.5");
    EXPECT_EQ(count, "1234567");
}

TEST_F(Tracer, ThrowWithoutTraceStreamWritesOneLineToStandardError) {
    testing::internal::CaptureStderr();
    // The + 1 names the next line, so the throw must stay directly below.
    const int line = __LINE__ + 1;
    EXPECT_THROW(QDU_THROW(PELMORA_ERR_BAD_HANDLE), PELMORA_ERRNUM);
    const std::string err = testing::internal::GetCapturedStderr();
    // On standard error the throw site gets a line end, which it doesn't get in a trace stream.
    const std::string site = std::string(__FILE__) + ", " + std::to_string(line) + ", " + __func__ +
                             ", throwing from here\n";
    // The pattern must match the whole capture and allows one line end, at the very end, so a
    // second line would fail.
    EXPECT_TRUE(std::regex_match(err, std::regex("tid=0x[0-9a-f]+; ts=[0-9.e+-]+; [^\n]*\n"))) << err;
    // Guards the unsigned subtraction in the next check.
    ASSERT_GE(err.size(), site.size());
    EXPECT_EQ(err.substr(err.size() - site.size()), site);
    EXPECT_TRUE(fs::is_empty(dir_));  // nothing written to any file
}

TEST_F(Tracer, ThrowSiteRunsOnIntoTheNextLineOfTheTraceFile) {
    qdu::open_trace_file("trace.txt");
    testing::internal::CaptureStderr();
    EXPECT_EQ(pelmora_chan_set_gain(1, 99, 4), PELMORA_ERR_INVALID_CHANNEL);
    // With a trace file open the throw site goes there and nothing is repeated on standard error.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    qdu::close_trace_file();

    const std::vector<std::string> lines = read_lines("trace.txt");
    // Banner, entry, throw site joined with the error line, and exit.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("tid=0x[0-9a-f]+; ts=[0-9.e+-]+; "
                                                      "Enter: pelmora_chan_set_gain\\(h=1, chan=99, g=4\\);")));
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(".*trace_tracer_test\\.cpp, [0-9]+, pelmora_chan_set_gain, "
                                                      "throwing from herethread_id = 0x[0-9a-f]+\t"
                                                      "ERROR:\\(1, PELMORA_ERR_INVALID_CHANNEL\\);")))
        << lines[2];
    // The line begins with the path as __FILE__ gives it, without a thread or time prefix. The
    // check holds only if the compiler is given the path relative to the directory that contains
    // amp.
    EXPECT_EQ(lines[2].rfind("amp/tests/trace_tracer_test.cpp, ", 0), 0u) << lines[2];
    EXPECT_TRUE(std::regex_match(lines[3], std::regex("tid=0x[0-9a-f]+; ts=[0-9.e+-]+; "
                                                      "Exit:  pelmora_chan_set_gain\\(h=1, chan=99, g=4\\);")));
}

TEST_F(Tracer, ThrowSiteGoesToAnyTraceStream) {
    std::ostringstream stream;
    qdu::set_trace_stream(&stream);
    EXPECT_THROW(qdu::throw_traced("hardware.cpp", 42, "checkChannel", PELMORA_ERR_INVALID_CHANNEL),
                 PELMORA_ERRNUM);
    // The stream is a local variable, so it is detached before it is destroyed. Later output would
    // otherwise go through a dangling pointer.
    qdu::set_trace_stream(nullptr);
    EXPECT_EQ(stream.str(), "hardware.cpp, 42, checkChannel, throwing from here");
}

TEST_F(Tracer, StandardErrorsAndRethrowsKeepTheirException) {
    testing::internal::CaptureStderr();
    try {
        try {
            // throw_traced accepts exception objects as well as error codes.
            qdu::throw_traced("usb_transport.cpp", 10, "bulkRead", std::logic_error("short read"));
        } catch (...) {
            // Has to be called inside a handler, because it passes on the exception being handled.
            // The outer handler then shows that type and text are unchanged.
            qdu::rethrow_traced("nixo.cpp", 20, "readPackets");
        }
        FAIL() << "nothing rethrown";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "short read");
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // The "; " in front is the end of the line prefix and the line end closes it, so both sites
    // are complete lines of their own.
    EXPECT_NE(err.find("; usb_transport.cpp, 10, bulkRead, throwing from here\n"), std::string::npos) << err;
    EXPECT_NE(err.find("; nixo.cpp, 20, readPackets, throwing from here\n"), std::string::npos) << err;
}

TEST_F(Tracer, TraceMessages) {
    // No trace stream: dropped everywhere.
    testing::internal::CaptureStderr();
    qdu::trace_message("korvalcoreapi", 570, "pelmora_enumerate", "ok_device_count =", 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // 16 ms gives the stamp 0.016, and the frozen clock keeps it the same for both messages and
    // for the expected prefix.
    fake_ms = 16;
    qdu::set_trace_clock_for_testing(frozen_clock);
    qdu::open_trace_file("trace.txt");
    qdu::trace_message("korvalcoreapi", 570, "pelmora_enumerate", "ok_device_count =", 2);
    // The message must stay on the line directly below, as its line number is part of the expected
    // text.
    const int line = __LINE__ + 1;
    QDU_TRACE_MESSAGE("offset", -3, "gain", 0.5, true);
    qdu::close_trace_file();
    const std::vector<std::string> lines = read_lines("trace.txt");
    ASSERT_EQ(lines.size(), 3u);
    const std::string prefix = "tid=" + qdu::thread_id_text() + "; ts=0.016; ";
    EXPECT_EQ(lines[1], prefix + "korvalcoreapi, 570, pelmora_enumerate, ok_device_count =, 2");
    EXPECT_EQ(lines[2], prefix + __FILE__ + ", " + std::to_string(line) + ", " + __func__ +
                            ", offset, -3, gain, 0.5, 1");
}

TEST_F(Tracer, FileOpenedDuringACallGivesOnlyAnEmptyExitLine) {
    {
        int g = 7;
        // Created before the file is opened, so there is no entry line. The exit line comes from
        // the destructor at the end of the block and has empty parentheses, although three
        // arguments were passed.
        qdu::scoped_function_tracer tracer("pelmora_chan_get_gain", "h, chan, g", std::make_tuple(0, 1, &g));
        qdu::open_trace_file("trace.txt");
    }
    qdu::close_trace_file();
    const std::vector<std::string> lines = read_lines("trace.txt");
    // Banner and exit line only.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("tid=0x[0-9a-f]+; ts=[^;]+; Exit:  pelmora_chan_get_gain\\(\\);")))
        << lines[1];
}

TEST_F(Tracer, ExitLineNamesTheFunctionGivenAtEntry) {
    qdu::open_trace_file("trace.txt");
    {
        // The tracer keeps its own copy of the name.
        std::string name = "pelmora_chan_get_gain";
        // The optional lets the test destroy the tracer at a chosen moment, after the name has
        // changed.
        std::optional<qdu::scoped_function_tracer> tracer;
        tracer.emplace(name.c_str(), "h", std::make_tuple(0));
        // Replaces the text that the tracer was given by pointer. A tracer that looked at the
        // caller's string on exit could no longer print the right name.
        name.assign("overwritten");
        tracer.reset();
    }
    qdu::close_trace_file();
    const std::vector<std::string> lines = read_lines("trace.txt");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[2].find("Exit:  pelmora_chan_get_gain(h=0);"), std::string::npos) << lines[2];
}

TEST_F(Tracer, FileClosedDuringACallGivesNoExitLine) {
    qdu::open_trace_file("trace.txt");
    {
        int g = 7;
        qdu::scoped_function_tracer tracer("pelmora_chan_get_gain", "h, chan, g", std::make_tuple(0, 1, &g));
        // Closes the file while the tracer is still alive, so its destructor runs with tracing off
        // and must write nothing.
        qdu::close_trace_file();
    }
    const std::string text = read_all("trace.txt");
    EXPECT_NE(text.find("Enter: pelmora_chan_get_gain(h=0, chan=1, g=7("), std::string::npos);
    EXPECT_EQ(text.find("Exit:"), std::string::npos);
    // The entry line was finished when it was written, so the file ends cleanly without the exit
    // line.
    EXPECT_EQ(text.back(), '\n');

    // The next trace file starts clean.
    qdu::open_trace_file("again.txt");
    int g = 0;
    pelmora_chan_get_gain(0, 1, &g);
    qdu::close_trace_file();
    // Banner, entry and exit, with nothing left over from the interrupted call.
    EXPECT_EQ(read_lines("again.txt").size(), 3u);
}

TEST_F(Tracer, UnopenableTraceFileLeavesTracingOff) {
    // Opening a file for writing doesn't create its directory, so this open fails.
    qdu::open_trace_file("missing_dir/trace.txt");
    EXPECT_FALSE(qdu::trace_file.is_open());
    // Throw sites still reach the standard error stream instead of being lost.
    testing::internal::CaptureStderr();
    EXPECT_THROW(QDU_THROW(PELMORA_ERR_INTERNAL), PELMORA_ERRNUM);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("throwing from here\n"), std::string::npos);

    // A failed open must not prevent a later one.
    qdu::open_trace_file("trace.txt");
    int g = 0;
    pelmora_chan_get_gain(0, 1, &g);
    qdu::close_trace_file();
    EXPECT_EQ(read_lines("trace.txt").size(), 3u);
}

TEST_F(Tracer, OpeningAgainSwitchesToTheNewFile) {
    qdu::open_trace_file("first.txt");
    // Opened without closing the first file. The banner is then the only line in first.txt, and
    // later output goes to the second file.
    qdu::open_trace_file("second.txt");
    int g = 0;
    pelmora_chan_get_gain(0, 1, &g);
    qdu::trace_message("f", 1, "g", "after switch");
    qdu::close_trace_file();
    EXPECT_EQ(read_lines("first.txt"), std::vector<std::string>{kBanner});
    const std::vector<std::string> lines = read_lines("second.txt");
    // Banner, entry, exit and the message.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], kBanner);

    // Opening truncates.
    qdu::open_trace_file("second.txt");
    qdu::close_trace_file();
    EXPECT_EQ(read_lines("second.txt"), std::vector<std::string>{kBanner});
}

TEST_F(Tracer, NestedOutputOnOneThreadNeitherBlocksNorSplitsALine) {
    qdu::open_trace_file("trace.txt");
    pelmora_hw_props props{};
    props.nchans = 4;
    {
        // Record printers take the trace lock again inside the entry line.
        qdu::scoped_function_tracer tracer("pelmora_get_hw_props", "h, hwprops", std::make_tuple(0, &props));
        // Changed after the entry line, which shows 4. The exit line shows 8 because the record is
        // read again through the pointer.
        props.nchans = 8;
    }
    {
        // A throw while this thread already holds the lock.
        std::lock_guard<std::recursive_mutex> lock(qdu::trace_mutex);
        EXPECT_THROW(QDU_THROW(PELMORA_ERR_INTERNAL), PELMORA_ERRNUM);
        qdu::trace_message("f", 1, "g", "after throw");
    }
    qdu::close_trace_file();
    const std::vector<std::string> lines = read_lines("trace.txt");
    // Banner, entry, exit, and one line on which the message follows the throw site.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[1].find("Enter: pelmora_get_hw_props(h=0, hwprops=hwprops.hw_model="), std::string::npos);
    EXPECT_NE(lines[1].find("hwprops.nchans=4,"), std::string::npos);
    EXPECT_NE(lines[2].find("Exit:  pelmora_get_hw_props("), std::string::npos);
    EXPECT_NE(lines[2].find("hwprops.nchans=8,"), std::string::npos);
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(".*, throwing from heretid=0x[0-9a-f]+; ts=[^;]+; "
                                                      "f, 1, g, after throw")))
        << lines[3];
}

TEST_F(Tracer, ErrorLineOnlyWhileTheFileIsOpen) {
    qdu::write_error_line(-1, PELMORA_ERR_BAD_HANDLE);  // tracing off: nothing, no crash
    qdu::open_trace_file("trace.txt");
    // 1000 has no name and is shown in hex as 0x3e8.
    qdu::write_error_line(-1, static_cast<PELMORA_ERRNUM>(1000));
    qdu::close_trace_file();
    const std::vector<std::string> lines = read_lines("trace.txt");
    ASSERT_EQ(lines.size(), 2u);
    // An error line has its own prefix, "thread_id = " and a tab, and no time stamp.
    EXPECT_EQ(lines[1], "thread_id = " + qdu::thread_id_text() + "\tERROR:(-1, PELMORA_ERR_(0x3e8));");
}

}  // namespace
