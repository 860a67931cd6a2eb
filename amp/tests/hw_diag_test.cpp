// Diagnostics: the pass and failure lists that a run fills through its hooks,
// message fetches by index, and the per-stimulus diagnostic acquisition.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "fake_hardware.h"
#include "thrown_code.h"
#include "src/acquisition/acquisition_channel.h"

namespace DariduzUVO {
namespace {

using Journal = std::vector<std::string>;

using pelmora_test::thrownCode;

// A fake amplifier whose hooks append messages and whose acquisition fills
// the capture queues of the started stimulus's channels.
class DiagFake : public testing::FakeHardware {
public:
    explicit DiagFake(int model_code = PELMORA_HW_MODEL_KORVAL, int nchans = 4)
        : FakeHardware({.model = model_code, .nchans = nchans, .nstimuli = 2}) {
        // Numbers the channels to match their position, since startAcquire uses the channel number
        // as the index into channels.
        for (int c = 0; c < nchans; ++c) channels[static_cast<std::size_t>(c)].channel = c;
    }

    // Adds to the list without clearing it, so a test can see whether DiagnosticsRun itself starts
    // from empty lists.
    void DiagnosticsRunHook() override {
        journal.push_back("hook");
        for (const auto& m : hook_passes) diagnostics_passes.push_back(m);
    }
    void DiagnosticsRunModel() override {
        journal.push_back("model");
        for (const auto& m : model_passes) diagnostics_passes.push_back(m);
        for (const auto& m : model_failures) diagnostics_failures.push_back(m);
        // Thrown after the messages are appended, so a failing run leaves entries behind for the
        // test to find.
        if (model_fails) qdu::throw_traced(__FILE__, __LINE__, "DiagnosticsRunModel", PELMORA_ERR_DEVICE_INIT_FAILED);
    }

    // Routes all channels to the given stimulus whatever channel is passed; the argument is just
    // journalled. Clearing every set first keeps a channel from belonging to two stimuli. The map
    // is rewritten under channel_map_mutex.
    void setStimulusSelect(int channel, int stimulus_index, bool apply) override {
        journal.push_back("select(" + std::to_string(channel) + "," + std::to_string(stimulus_index) + "," +
                          (apply ? "true" : "false") + ")");
        std::lock_guard<std::mutex> lock(channel_map_mutex);
        for (auto& set : stimulus2chan_map) set.clear();
        for (int c = 0; c < hw_props.nchans; ++c) stimulus2chan_map[static_cast<std::size_t>(stimulus_index)].insert(c);
        selected = stimulus_index;
    }
    // Journals the call and starts nothing. Stimulus 1 with start on, continuous off, multiplier 1
    // and from_procedure on reads "startStimulus({1},10,1,1)".
    void startStimulus(const int* indices, int count, bool start, bool continuous, int multiplier,
                       bool from_procedure) override {
        std::string text = "startStimulus({";
        for (int i = 0; i < count; ++i) text += (i ? "," : "") + std::to_string(indices[i]);
        journal.push_back(text + "}," + flags({start, continuous}) + "," + std::to_string(multiplier) + "," +
                          flags({from_procedure}) + ")");
    }
    void startAcquire(int multiplier, bool continuous, bool start_stimuli, bool continuous_stimuli,
                      bool start_on_trigger, bool from_procedure) override {
        journal.push_back("startAcquire(" + std::to_string(multiplier) + "," +
                          flags({continuous, start_stimuli, continuous_stimuli, start_on_trigger, from_procedure}) +
                          ")");
        // The call is already journalled at this point, but no samples are queued when the start
        // fails.
        if (start_fails) qdu::throw_traced(__FILE__, __LINE__, "startAcquire", PELMORA_ERR_DEVICE_OPEN_FAILED);
        // Capture mode: each channel of the stimulus gets its run's samples.
        for (int c : stimulus2chan_map[static_cast<std::size_t>(selected)]) {
            AcquisitionChannel& q = channels[static_cast<std::size_t>(c)];
            // Held while the mode and the queue are changed, one channel at a time.
            std::lock_guard<std::mutex> lock(*q.mutex);
            q.rawMode = true;
            // The short channel gets one sample fewer than getStimulusSampleCount reports, which
            // makes its read fall short.
            const int n = c == short_channel ? run_samples - 1 : run_samples;
            // Each value encodes its origin: 1000 per stimulus counted from one, 10 per channel,
            // plus the sample position. Stimulus 1, channel 3, sample 2 gives 2000 + 30 + 2 =
            // 2032.
            for (int i = 0; i < n; ++i) q.rawQueue.push_back(static_cast<int16_t>(1000 * (selected + 1) + 10 * c + i));
        }
    }
    void stopAcquire() override { journal.push_back("stopAcquire"); }
    int getAcquireError(int) override { return acquire_error; }
    // The same length for each stimulus, and the number of samples startAcquire queues for a
    // channel that is not short.
    std::uint64_t getStimulusSampleCount(int, double) override { return static_cast<std::uint64_t>(run_samples); }

    // Writes one digit per flag in argument order, so "01001" means the second and fifth flags are
    // set.
    static std::string flags(std::initializer_list<bool> values) {
        std::string s;
        for (bool v : values) s += v ? "1" : "0";
        return s;
    }

    Journal journal;
    std::vector<std::wstring> hook_passes, model_passes, model_failures;
    bool model_fails = false;
    bool start_fails = false;
    int acquire_error = 0;
    int run_samples = 3;
    // The default -1 matches no channel, so all queues are filled completely.
    int short_channel = -1;  // this channel's queue gets one sample too few
    // Set by setStimulusSelect. startAcquire reads it to choose the channels to fill and the
    // values to give them.
    int selected = 0;
};

TEST(Diagnostics, ARunListsTheHooksMessagesInOrderAndReplacesTheLastRun) {
    DiagFake hw;
    hw.hook_passes = {L"hook pass"};
    hw.model_passes = {L"rail +5 V ok"};
    hw.model_failures = {L"rail -5 V low", L"rail +15 V missing"};
    // Starting from -1 shows that the run writes both counts, since a real count cannot be
    // negative.
    int passes = -1, failures = -1;
    hw.DiagnosticsRun(&passes, &failures);
    // The hook runs before the model checks, which is why its message has index 0 in the pass
    // list.
    EXPECT_EQ(hw.journal, (Journal{"hook", "model"}));
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(failures, 2);
    const wchar_t* msg = nullptr;
    hw.DiagnosticsGetPass(0, &msg);
    EXPECT_STREQ(msg, L"hook pass");
    hw.DiagnosticsGetPass(1, &msg);
    EXPECT_STREQ(msg, L"rail +5 V ok");
    hw.DiagnosticsGetFailure(1, &msg);
    EXPECT_STREQ(msg, L"rail +15 V missing");

    // The second run describes only itself.
    hw.hook_passes.clear();
    hw.model_failures = {L"rail -5 V low"};
    // Lists that were not emptied would now hold 2 + 1 = 3 passes and 2 + 1 = 3 failures, not one
    // of each.
    hw.DiagnosticsRun(&passes, &failures);
    EXPECT_EQ(passes, 1);
    EXPECT_EQ(failures, 1);
    // This message had index 1 in the first run; an index is good just for the run that produced
    // it.
    hw.DiagnosticsGetPass(0, &msg);
    EXPECT_STREQ(msg, L"rail +5 V ok");
}

TEST(Diagnostics, AnIndexOutsideTheListIsRefusedAndLeavesThePointer) {
    DiagFake hw;
    int passes = -1, failures = -1;
    // An amplifier without checks reports nothing: every index is outside.
    hw.DiagnosticsRun(&passes, &failures);
    EXPECT_EQ(passes, 0);
    EXPECT_EQ(failures, 0);

    hw.model_passes = {L"p0", L"p1"};
    hw.model_failures = {L"f0"};
    hw.DiagnosticsRun(&passes, &failures);
    struct Case {
        bool pass_list;
        int index;
    };
    // With two passes and one failure, 2 and 1 are the first indexes past each end. Index 1 is
    // valid for passes but refused for failures, so each fetch is checked against its own list.
    for (const Case& c : {Case{true, 2}, Case{true, -1}, Case{true, 1 << 30}, Case{false, 1}, Case{false, -1}}) {
        // A marker text: a refused fetch must throw before it writes through the pointer.
        const wchar_t* msg = L"kept";
        const int code = thrownCode([&] {
            c.pass_list ? hw.DiagnosticsGetPass(c.index, &msg) : hw.DiagnosticsGetFailure(c.index, &msg);
        });
        EXPECT_EQ(code, PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE) << c.pass_list << " " << c.index;
        EXPECT_STREQ(msg, L"kept");
    }
}

TEST(Diagnostics, AFailingHookEndsTheRunWithoutWritingTheCounts) {
    DiagFake hw;
    hw.model_passes = {L"p0"};
    hw.model_fails = true;
    int passes = -1, failures = -1;
    EXPECT_EQ(thrownCode([&] { hw.DiagnosticsRun(&passes, &failures); }), PELMORA_ERR_DEVICE_INIT_FAILED);
    // The counts are written after the hooks have returned, so a caller that catches the error
    // still holds its old values.
    EXPECT_EQ(passes, -1);
    EXPECT_EQ(failures, -1);
    EXPECT_EQ(hw.diagnostics_passes.size(), 1u);  // what was appended before the failure

    // A missing count pointer runs nothing.
    hw.journal.clear();
    // The pointers are checked before the hooks run. One valid pointer is not enough, and the
    // empty journal shows that neither hook was called.
    EXPECT_EQ(thrownCode([&] { hw.DiagnosticsRun(&passes, nullptr); }), PELMORA_ERR_RETURN_POINTER_NULL);
    EXPECT_TRUE(hw.journal.empty());
}

TEST(DiagnosticsAcquire, StartsTheRunAsTheModelNeedsAndRecordsEveryRoutedChannel) {
    struct Case {
        int model;
        Journal expected;
    };
    // The first four models need the stimulus started by a separate call, so startAcquire gets
    // start_stimuli off (00001). The last two let startAcquire start it (01001). The final flag,
    // from_procedure, is set in both forms.
    const std::vector<Case> cases = {
        {PELMORA_HW_MODEL_ZUK, {"startStimulus({1},10,1,1)", "startAcquire(1,00001)", "stopAcquire"}},
        {PELMORA_HW_MODEL_GORLANDE, {"startStimulus({1},10,1,1)", "startAcquire(1,00001)", "stopAcquire"}},
        {PELMORA_HW_MODEL_MERIDO, {"startStimulus({1},10,1,1)", "startAcquire(1,00001)", "stopAcquire"}},
        {PELMORA_HW_MODEL_BELNOR, {"startStimulus({1},10,1,1)", "startAcquire(1,00001)", "stopAcquire"}},
        {PELMORA_HW_MODEL_KORVAL, {"startAcquire(1,01001)", "stopAcquire"}},
        {PELMORA_HW_MODEL_SALVINE, {"startAcquire(1,01001)", "stopAcquire"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        DiagFake hw(c.model, 4);
        // Routing comes first because DiagnosticsAcquire records the channels already routed to
        // the stimulus. The journal is then cleared so that this call does not show up in the
        // comparison.
        hw.setStimulusSelect(Hardware::ALL_CHANNELS, 1, true);
        hw.journal.clear();
        std::vector<std::vector<short>> table;
        hw.DiagnosticsAcquire(1, table);
        EXPECT_EQ(hw.journal, c.expected);
        // One row per routed channel, here all four.
        ASSERT_EQ(table.size(), 4u);
        EXPECT_EQ(table[0], (std::vector<short>{2000, 2001, 2002}));
        EXPECT_EQ(table[3], (std::vector<short>{2030, 2031, 2032}));
    }
}

TEST(DiagnosticsAcquire, EveryFailureStopsTheAcquisition) {
    struct Case {
        const char* name;
        int short_channel, acquire_error;
        bool start_fails;
        int code;
    };
    // A queue with two of three samples is reported as an internal error, while an acquisition
    // error and a failed start keep their own codes.
    const std::vector<Case> cases = {
        {"a short read", 2, 0, false, PELMORA_ERR_INTERNAL},
        {"a buffer overflow", -1, PELMORA_ERR_CHANNEL_BUFFER_OVERFLOW, false, PELMORA_ERR_CHANNEL_BUFFER_OVERFLOW},
        {"a failing start", -1, 0, true, PELMORA_ERR_DEVICE_OPEN_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DiagFake hw(PELMORA_HW_MODEL_KORVAL, 4);
        hw.short_channel = c.short_channel;
        hw.acquire_error = c.acquire_error;
        hw.start_fails = c.start_fails;
        std::vector<std::vector<short>> table;
        EXPECT_EQ(thrownCode([&] { hw.DiagnosticsAcquire(0, table); }), c.code);
        ASSERT_FALSE(hw.journal.empty());
        // Stopping must be the last step and happen once, even when startAcquire itself threw.
        EXPECT_EQ(hw.journal.back(), "stopAcquire");
        EXPECT_EQ(std::count(hw.journal.begin(), hw.journal.end(), "stopAcquire"), 1);
    }

    DiagFake hw;
    std::vector<std::vector<short>> table;
    // The fake has two stimuli, 0 and 1, so index 2 is refused before anything starts, and there
    // is nothing to stop.
    EXPECT_EQ(thrownCode([&] { hw.DiagnosticsAcquire(2, table); }), PELMORA_ERR_INVALID_STIMULUS);
    EXPECT_TRUE(hw.journal.empty());
}

TEST(DiagnosticsAcquire, ARunAcquireRoutesEachStimulusToAllChannelsInTurn) {
    DiagFake hw(PELMORA_HW_MODEL_KORVAL, 2);
    hw.DiagnosticsRunAcquire();
    // Each stimulus is selected, acquired and stopped before the next one is selected. The 32768
    // is a selector and not a channel index, as this fake has just channels 0 and 1.
    EXPECT_EQ(hw.journal, (Journal{"select(32768,0,true)", "startAcquire(1,01001)", "stopAcquire",
                                   "select(32768,1,true)", "startAcquire(1,01001)", "stopAcquire"}));
    EXPECT_TRUE(hw.diagnostics_passes.empty());  // nothing is judged
    EXPECT_TRUE(hw.diagnostics_failures.empty());
}

}  // namespace
}  // namespace DariduzUVO
