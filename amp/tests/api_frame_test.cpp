// The call frame of the exports: entry, exit, throw-site and error lines,
// the error report through the callback or the console, exceptions of every
// kind turned into codes, and handle validation.
#include <regex>
#include <stdexcept>

#include "api_fixture.h"

namespace DariduzUVO::apitest {
namespace {

// An amplifier whose operations fail in every way the frame must catch.
class ThrowingAmp : public ApiAmp {
public:
    using ApiAmp::ApiAmp;
    // A standard exception becomes PELMORA_ERR_STD_EXCEPTION. Its own text, "lower layer", does
    // not appear in the report, which carries the fixed message of the code.
    int ChannelSetBessel(int, int) override { throw std::runtime_error("lower layer"); }
    // A thrown plain int is not read as an error code: 42 comes back as the unknown-exception
    // code, not as 42.
    int ChannelSetHPF(int, int) override { throw 42; }
    int ChannelSetSource(int, int) override { throw PELMORA_ERR_OK; }
    int ChannelSetGain1(int, int) override { return PELMORA_ERR_INVALID_CHOICE; }  // returned, not thrown
};

class Frame : public ApiTest {
protected:
    // The base SetUp runs first so that its choice of amplifier maker is replaced here; each
    // amplifier opened later in the test is then a ThrowingAmp.
    void SetUp() override {
        ApiTest::SetUp();
        family.make = [](const FakeHardwareOptions& o) { return std::make_unique<ThrowingAmp>(o); };
    }
    // Traces only what runs inside calls. Amplifiers are opened before it, so that line indexes
    // count from the first traced call.
    std::vector<std::string> traced(const std::function<void()>& calls) {
        // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
        EXPECT_EQ(pelmora_debug("trace.txt"), PELMORA_ERR_OK);
        calls();
        // The empty name closes the file, so that it is complete before it is read. Neither
        // tracing call leaves a line of its own.
        pelmora_debug("");
        std::vector<std::string> text = lines(readFile("trace.txt"));
        // The check covers a trace that could not be opened, where erasing the first element of an
        // empty vector would be undefined.
        if (!text.empty()) text.erase(text.begin());  // the banner
        return text;
    }
};

const std::string ID = "0x[0-9a-f]+";
const std::string PREFIX = "tid=" + ID + "; ts=[0-9.e+-]+; ";
// A pointer argument is traced as the value it points to, followed by its address in parentheses.
const std::string ADDR = "\\(0x[0-9a-f]+\\)";

TEST_F(Frame, ATracedCallWritesEntryAndExitLinesWithItsArguments) {
    const int h = open(0);
    // The start value -1 is no gain, so the entry line (g=-1) and the exit line (g=0) show that
    // the exit line is written after the result is stored.
    int g = -1;
    const auto text = traced([&] { pelmora_chan_get_gain(h, 1, &g); });
    ASSERT_EQ(text.size(), 2u);
    EXPECT_TRUE(std::regex_match(text[0], std::regex(PREFIX + "Enter: pelmora_chan_get_gain\\(h=0, chan=1, g=-1" +
                                                     ADDR + "\\);")))
        << text[0];
    EXPECT_TRUE(std::regex_match(text[1], std::regex(PREFIX + "Exit:  pelmora_chan_get_gain\\(h=0, chan=1, g=0" +
                                                     ADDR + "\\);")))
        << text[1];
}

TEST_F(Frame, AFailureWritesItsThrowSiteAndErrorLineBetweenEntryAndExit) {
    const int h = open(0);
    const auto text = traced([&] { EXPECT_EQ(pelmora_chan_set_gain(h, 9, 0), PELMORA_ERR_INVALID_CHANNEL); });
    // Five lines: entry, throw site joined with the error, entry and exit of the message lookup,
    // exit.
    ASSERT_EQ(text.size(), 5u);
    EXPECT_NE(text[0].find("Enter: pelmora_chan_set_gain(h=0, channel=9, g=0);"), std::string::npos);
    // The throw site has no line end of its own: the error line continues it.
    EXPECT_TRUE(std::regex_match(
        text[1], std::regex(".*, [0-9]+, checkChannel, throwing from here"
                            "thread_id = " + ID + "\tERROR:\\(0, PELMORA_ERR_INVALID_CHANNEL\\);")))
        << text[1];
    // The report fetches its text through the exported pelmora_error_message, which is traced like
    // any other call and so nests its own pair of lines here.
    EXPECT_NE(text[2].find("Enter: pelmora_error_message(errnum=PELMORA_ERR_INVALID_CHANNEL);"), std::string::npos);
    EXPECT_NE(text[3].find("Exit:  pelmora_error_message("), std::string::npos);
    EXPECT_NE(text[4].find("Exit:  pelmora_chan_set_gain(h=0, channel=9, g=0);"), std::string::npos);
}

TEST_F(Frame, BadHandlesNameTheCheckAndItsTwoSourceLines) {
    const int h = open(0);
    ASSERT_EQ(pelmora_finalize(h), PELMORA_ERR_OK);
    int g = 0;
    const auto text = traced([&] {
        // Handles run from 0 to 1023, so 1024 is the first number outside the table, while h below
        // is in range but closed.
        EXPECT_EQ(pelmora_chan_get_gain(1024, 0, &g), PELMORA_ERR_BAD_HANDLE);
        EXPECT_EQ(pelmora_chan_get_gain(h, 0, &g), PELMORA_ERR_BAD_HANDLE);
    });
    const std::regex site("korvalcoreapi, ([0-9]+), checkHandle, throwing from here");
    std::vector<std::string> sites;
    for (const std::string& line : text) {
        std::smatch m;
        // The captured group is the source line number of the throw, which tells the two checks
        // apart. One match is taken per trace line.
        if (std::regex_search(line, m, site)) sites.push_back(m[1]);
    }
    // Each call: its own throw site, then the one of the report's check.
    ASSERT_EQ(sites.size(), 4u);
    // Entries 0 and 2 are the throws of the calls themselves; 1 and 3 come from the reports.
    EXPECT_NE(sites[0], sites[2]);  // out of range, and an empty entry
    EXPECT_NE(text[1].find("ERROR:(1024, PELMORA_ERR_BAD_HANDLE);"), std::string::npos) << text[1];
    EXPECT_TRUE(reports.empty());
}

TEST_F(Frame, AFailureWithoutAHandleIsTracedWithMinusOneAndReachesNoCallback) {
    open(0);
    const auto text = traced([&] {
        pelmora_hw_props d{};
        EXPECT_EQ(pelmora_enumerate_get(7, &d), PELMORA_ERR_INVALID_DEVICE_INDEX);
    });
    // There are no message lookup lines here: the report ends at its own handle check. That second
    // throw site has no line end, so the exit line continues it, and three lines remain.
    ASSERT_EQ(text.size(), 3u);
    EXPECT_NE(text[1].find("pelmora_enumerate_get, throwing from herethread_id = "), std::string::npos);
    EXPECT_NE(text[1].find("\tERROR:(-1, PELMORA_ERR_INVALID_DEVICE_INDEX);"), std::string::npos);
    EXPECT_NE(text[2].find("checkHandle, throwing from here"), std::string::npos);
    EXPECT_NE(text[2].find("Exit:  pelmora_enumerate_get(device_index=7,"), std::string::npos);
    EXPECT_TRUE(reports.empty());
}

TEST_F(Frame, TheUntracedExportsWriteNoLines) {
    const int h = open(0);
    const auto text = traced([&] {
        int config = -1;
        pelmora_error_set_callback(h, recordReport);
        pelmora_debug_get_amp_config(h, &config);
        pelmora_debug_write_hw(h, 0, 3, 4);
        pelmora_debug_write_i2c(h, 0, 3, 4);
        pelmora_debug_write_amp(h, 3, 4);
    });
    // The streamed text.front() is evaluated only when the assertion fails, so it never touches an
    // empty vector.
    EXPECT_TRUE(text.empty()) << text.front();
}

TEST_F(Frame, AFailureGoesToTheCallbackOnceWithItsHandleCodeAndText) {
    // Takes handle 0 first, so that the failing amplifier has handle 1 and a report with a fixed 0
    // would be noticed.
    open(0);
    const int h = open(1);
    EXPECT_EQ(pelmora_chan_set_gain(h, 4, 0), PELMORA_ERR_INVALID_CHANNEL);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], (Report{h, PELMORA_ERR_INVALID_CHANNEL, L"Invalid channel index."}));
}

TEST_F(Frame, WithoutACallbackTheFailureIsOneNarrowConsoleLine) {
    const int h = open(0);
    ASSERT_EQ(pelmora_error_set_callback(h, nullptr), PELMORA_ERR_OK);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(pelmora_chan_set_gain(h, 4, 0), PELMORA_ERR_INVALID_CHANNEL);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The number printed is the code itself, 4 for an invalid channel.
    EXPECT_NE(err.find("\nError 4: Invalid channel index.\n"), std::string::npos) << err;
    EXPECT_TRUE(reports.empty());
}

TEST_F(Frame, EveryKindOfExceptionBecomesACode) {
    const int h = open(0);
    EXPECT_EQ(pelmora_chan_set_bessel(h, 0, 1), PELMORA_ERR_STD_EXCEPTION);
    EXPECT_EQ(pelmora_chan_set_hpf(h, 0, 1), PELMORA_ERRO_UNKNOWN_EXCEPTION);
    EXPECT_EQ(pelmora_chan_set_source(h, 0, 1), PELMORA_ERR_OK);  // a thrown 0 is success
    // The whole list is compared, so the thrown 0 must have left no third report.
    EXPECT_EQ(reports, (std::vector<Report>{
                           {h, PELMORA_ERR_STD_EXCEPTION, L"An unknown standard exception occurred in PelmoraAmp."},
                           {h, PELMORA_ERRO_UNKNOWN_EXCEPTION, L"An unknown exception occurred in PelmoraAmp."},
                       }));
}

TEST_F(Frame, AReturnedCodeIsTheResultWithoutAReport) {
    const int h = open(0);
    const auto text = traced([&] { EXPECT_EQ(pelmora_chan_set_gain1(h, 0, 9), PELMORA_ERR_INVALID_CHOICE); });
    EXPECT_TRUE(reports.empty());
    for (const std::string& line : text) EXPECT_EQ(line.find("ERROR:"), std::string::npos) << line;
}

void throwingCallback(int, int, const wchar_t*) { throw std::logic_error("caller's own failure"); }

TEST_F(Frame, ACallbackThatThrowsDoesNotEscapeTheLibrary) {
    const int h = open(0);
    ASSERT_EQ(pelmora_error_set_callback(h, throwingCallback), PELMORA_ERR_OK);
    // The result is the code of the original failure, not one made from the callback's exception.
    EXPECT_EQ(pelmora_chan_set_gain(h, 4, 0), PELMORA_ERR_INVALID_CHANNEL);
    // The amplifier still works after its callback has thrown.
    EXPECT_EQ(pelmora_chan_set_gain(h, 0, 1), PELMORA_ERR_OK);
}

TEST_F(Frame, APairReportsUnderItsOwnHandleAndItsUnitsUnderTheirs) {
    const int a = open(0), b = open(1);
    int p = -1;
    ASSERT_EQ(pelmora_initialize_pair(&p, a, b), PELMORA_ERR_OK);
    // The pair gets its own callback, separate from those of its units.
    ASSERT_EQ(pelmora_error_set_callback(p, recordReport), PELMORA_ERR_OK);
    // Two units of 4 channels give the pair channels 0 to 7, so 8 is the first bad one; for unit b
    // alone it is 4.
    EXPECT_EQ(pelmora_chan_set_gain(p, 8, 0), PELMORA_ERR_INVALID_CHANNEL);
    EXPECT_EQ(pelmora_chan_set_gain(b, 4, 0), PELMORA_ERR_INVALID_CHANNEL);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].h, p);
    EXPECT_EQ(reports[1].h, b);
}

}  // namespace
}  // namespace DariduzUVO::apitest
