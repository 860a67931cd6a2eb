// Software filter, diagnostics, system monitor and utility outputs through
// the exported functions.
#include "api_fixture.h"

namespace DariduzUVO::apitest {
namespace {

using Outputs = ApiTest;

// Searching backwards from position 0 can match only at the start of a line, so the test is for a
// prefix: a line with "Kernel" further in is dropped. Both "Kernel" and "KernelN" lines pass, in
// the order of the trace.
std::vector<std::string> kernelLines(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& line : lines(text)) {
        if (line.rfind("Kernel", 0) == 0) out.push_back(line);
    }
    return out;
}

// Each of the three accepted calls leaves two kernel lines in the trace, which makes six, and the
// KernelN line is the second of each pair. That is why the checks look at the odd indices 1, 3 and
// 5.
TEST_F(Outputs, KernelsAreTracedAsTheChannelInstallsThem) {
    const int h = open(0);
    ASSERT_EQ(pelmora_debug("trace.txt"), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_sw_filter_set_lanczos(h, 4.0, 2, 1), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_sw_filter_set_box(h, 3, 2), PELMORA_ERR_OK);
    double taps[] = {0.5, 0.25, 0.25};
    ASSERT_EQ(pelmora_sw_filter_set(h, taps, 3, 0), PELMORA_ERR_OK);
    pelmora_debug("");
    const std::vector<std::string> k = kernelLines(readFile("trace.txt"));
    ASSERT_EQ(k.size(), 6u);
    // The numbers are the taps in thousandths, cut towards zero. The nine taps are
    // sinc(x)·sinc(x/2) for x from -2 to 2 in steps of 0.5: x = 0.5 gives 0.6366 · 0.9003 = 0.573,
    // and x = 1.5 gives -0.2122 · 0.3001 = -0.0637, printed as -63 and not -64.
    EXPECT_EQ(k[1], "KernelN = \t0,-63,0,573,1000,573,0,-63,0,");
    // Three equal taps of 1/3 are cut to 333 each, so the printed values add up to 999.
    EXPECT_EQ(k[3], "KernelN = \t333,333,333,");
    EXPECT_EQ(k[5], "KernelN = \t500,250,250,");
}

TEST_F(Outputs, KernelsWithoutAnOutputAreRefused) {
    const int h = open(0);
    double zero_sum[] = {1.0, -1.0};
    // Each tap is 0.4 of a thousandth, so both come out as 0 in the kernel's integer steps
    // although their sum, 0.0008, is not zero.
    double tiny[] = {0.0004, 0.0004};
    struct Case {
        const char* name;
        // The calls are stored and not made here, so that they run only after the trace has been
        // started further down.
        std::function<int()> call;
        int code;
    };
    // The negative size is passed with handle -1 and still gives the size's code, 16, so that
    // check comes before the lookup of the handle. Channel 4 is the first one past the unit's
    // channels 0 to 3, and -1 is below them.
    const std::vector<Case> cases = {
        {"taps summing to 0", [&] { return pelmora_sw_filter_set(h, zero_sum, 2, ALL); }, 10},
        {"taps below the resolution", [&] { return pelmora_sw_filter_set(h, tiny, 2, 0); }, 10},
        {"null taps", [&] { return pelmora_sw_filter_set(h, nullptr, 2, 0); }, 9},
        {"negative size", [&] { return pelmora_sw_filter_set(-1, zero_sum, -1, 0); }, 16},
        {"channel", [&] { return pelmora_sw_filter_set_box(h, 2, 4); }, 4},
        {"enable channel", [&] { return pelmora_sw_filter_enable(h, true, -1); }, 4},
        {"downsample channel", [&] { return pelmora_sw_filter_auto_downsample(h, true, 4); }, 4},
    };
    ASSERT_EQ(pelmora_debug("trace.txt"), PELMORA_ERR_OK);
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.code) << c.name;
    pelmora_debug("");
    EXPECT_TRUE(kernelLines(readFile("trace.txt")).empty());  // no channel took a kernel
}

// The pair presents one list, unit A's messages followed by unit B's. The units get different
// counts, 3 and 2 passes, 1 and 2 failures, so that a wrong offset picks a wrong message.
TEST_F(Outputs, APairRunsTheDiagnosticsOfBothUnits) {
    const int a = open(0), b = open(1);
    amp(a).pass_messages = {L"a0", L"a1", L"a2"};
    amp(a).fail_messages = {L"A0"};
    amp(b).pass_messages = {L"b0", L"b1"};
    amp(b).fail_messages = {L"B0", L"B1"};
    int p = -1;
    ASSERT_EQ(pelmora_initialize_pair(&p, a, b), PELMORA_ERR_OK);

    int passes = -1, failures = -1;
    EXPECT_EQ(pelmora_diagnostics_run(p, &passes, nullptr), PELMORA_ERR_RETURN_POINTER_NULL);
    // The null pointer is found before anything is written, so the valid output keeps its -1.
    EXPECT_EQ(passes, -1);
    ASSERT_EQ(pelmora_diagnostics_run(p, &passes, &failures), PELMORA_ERR_OK);
    EXPECT_EQ(passes, 5);
    EXPECT_EQ(failures, 3);
    const wchar_t* msg = L"unchanged";
    // Unit A has one failure, at index 0, so index 1 is unit B's first. For the passes, index 3
    // less unit A's three gives b0.
    ASSERT_EQ(pelmora_diagnostics_get_failure(p, 1, &msg), PELMORA_ERR_OK);
    EXPECT_EQ(std::wstring(msg), L"B0");
    ASSERT_EQ(pelmora_diagnostics_get_pass(p, 3, &msg), PELMORA_ERR_OK);
    EXPECT_EQ(std::wstring(msg), L"b0");
    msg = L"unchanged";
    // Indices just outside the list, -1 and the count of failures 3, leave the caller's pointer as
    // it was.
    pelmora_diagnostics_get_pass(p, -1, &msg);
    pelmora_diagnostics_get_failure(p, 3, &msg);
    EXPECT_EQ(std::wstring(msg), L"unchanged");
    EXPECT_EQ(pelmora_diagnostics_get_failure(p, 0, nullptr), PELMORA_ERR_RETURN_POINTER_NULL);
}

TEST_F(Outputs, ABusyMonitorGives12AndKeepsTheLastList) {
    const int h = open(0);
    int count = -1, per_controller = -1, per_slot = -1;
    ASSERT_EQ(pelmora_system_monitor_run(h, &count, &per_controller, &per_slot), PELMORA_ERR_OK);
    EXPECT_EQ(count, 2);
    amp(h).monitor_busy = true;
    EXPECT_EQ(pelmora_system_monitor_run(h, &count, &per_controller, &per_slot), PELMORA_ERR_DEVICE_CONTENTION);
    // A refused run sets the count to 0, yet the results of the run before stay readable, as the
    // read of index 1 shows.
    EXPECT_EQ(count, 0);
    pelmora_system_monitor_result r{};
    ASSERT_EQ(pelmora_system_monitor_get(h, 1, &r), PELMORA_ERR_OK);
    EXPECT_EQ(r.value, 2.5);
    EXPECT_EQ(pelmora_system_monitor_run(h, &count, nullptr, &per_slot), PELMORA_ERR_RETURN_POINTER_NULL);
    EXPECT_EQ(pelmora_system_monitor_get(h, 0, nullptr), PELMORA_ERR_RETURN_POINTER_NULL);
    // One report for each call that failed so far: the busy run and the two null pointers.
    EXPECT_EQ(reports.size(), 3u);

    const int b = open(1);
    int p = -1;
    ASSERT_EQ(pelmora_initialize_pair(&p, h, b), PELMORA_ERR_OK);
    EXPECT_EQ(pelmora_system_monitor_run(p, &count, &per_controller, &per_slot), PELMORA_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(pelmora_system_monitor_get(p, 0, &r), PELMORA_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(pelmora_system_monitor_dynamic_set(p, 0), PELMORA_ERR_NOT_IMPLEMENTED);
}

TEST_F(Outputs, AUtilityOutputTakesItsStimulusInTheSlotAfterTheChannels) {
    const int h = open(0);  // 4 channels, 2 stimuli
    // The handle is invalid too, but the channel is judged first and decides the code.
    EXPECT_EQ(pelmora_utility_set_stimulus(-1, -1, 0), PELMORA_ERR_INVALID_CHANNEL);
    EXPECT_EQ(pelmora_utility_set_stimulus(h, 4, 0), PELMORA_ERR_INVALID_CHANNEL);
    EXPECT_EQ(pelmora_utility_set_stimulus(h, ALL, 0), PELMORA_ERR_INVALID_CHANNEL);
    EXPECT_EQ(pelmora_utility_set_stimulus(h, 1, 2), PELMORA_ERR_INVALID_STIMULUS);
    EXPECT_EQ(pelmora_utility_set_stimulus(h, 1, -1), PELMORA_ERR_INVALID_STIMULUS);
    ASSERT_EQ(pelmora_utility_set_stimulus(h, 1, 1), PELMORA_ERR_OK);
    // Slots 0 to 3 belong to the four channels, so utility output 1 has slot 4 + 1 = 5, and it
    // holds stimulus 1.
    EXPECT_EQ(amp(h).registers.vcmd_select->getValue(4 + 1), 1);
    EXPECT_EQ(pelmora_utility_trigger_out(h, 0), PELMORA_ERR_NOT_IMPLEMENTED);  // no such output on the fake
}

}  // namespace
}  // namespace DariduzUVO::apitest
