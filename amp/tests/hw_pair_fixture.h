// A unit for pair tests: a fake amplifier that journals the operations a pair
// sends it (with the channel it received) and can be told to fail or answer.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <istream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_hardware.h"
#include "thrown_code.h"
#include "hardware_pair.h"
#include "src/stimulus/stimulus.h"

namespace DariduzUVO::pairtest {

using pelmora_test::thrownCode;

// Overrides amplifier operations so that a test can steer and observe them: journaled calls write
// a text entry under a lock, answers come from the public fields, and an operation that supports
// it throws when fail_operation names it. The gain, scale, sample count, offset and acquire error
// queries answer without leaving an entry. Set the fields before the pair is called, since the
// mutex guards just the entries and the write of artifact_thread.
class Unit : public testing::FakeHardware {
public:
    Unit(const char* unit_name, int nchans, int handle)
        : FakeHardware({.nchans = nchans, .nstimuli = 2, .ngains = 4, .handle = handle}), name(unit_name) {
        hw_props.hw_model = PELMORA_HW_MODEL_KORVAL;
        model = PELMORA_HW_MODEL_KORVAL;
    }

    // "<name>.<operation>(<arguments>)", in call order; safe across threads.
    std::vector<std::string> journal() {
        std::lock_guard<std::mutex> lock(mutex);
        return entries;
    }
    // Takes the non-recursive mutex, so a caller must not hold it already; autoArtifactUpdate
    // therefore locks only after its note has returned.
    void note(const std::string& entry) {
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_back(name + "." + entry);
    }

    // Every operation whose name is here fails with the code.
    std::string fail_operation;
    int fail_code = PELMORA_ERR_INTERNAL;
    // Reaches only the operations that call it: ChannelSetGain, startAcquire and
    // autoArtifactUpdate. The setting is not used up, so each later matching call throws too.
    void maybeFail(const char* operation) {
        if (fail_operation == operation) qdu::throw_traced(__FILE__, __LINE__, operation, static_cast<PELMORA_ERRNUM>(fail_code));
    }

    // Channel-routed operations: each checks the channel as a real unit does.
    int ChannelSetGain(int channel, int gain) override {
        maybeFail("ChannelSetGain");
        // Refusal comes before the note, so a bad channel leaves the journal as it was; the
        // routing test counts on that.
        checkChannel(channel, true);
        note("ChannelSetGain(" + std::to_string(channel) + "," + std::to_string(gain) + ")");
        return 0;
    }
    // The answer identifies both the unit and its local channel: with gain_answer 20, channel 3
    // gives 23, while ALL_CHANNELS gives the bare 20.
    int ChannelGetGain(int channel, int* gain) override {
        checkChannel(channel, true);
        *gain = gain_answer + (channel == ALL_CHANNELS ? 0 : channel);
        return 0;
    }
    int ChannelSetReg(PELMORA_REGISTER r, int channel, double value, bool pct) override {
        checkChannel(channel, true);
        // The value is cut to a whole number for the text, so 40.0 and 40.9 both read as 40.
        note("ChannelSetReg(" + std::to_string(r) + "," + std::to_string(channel) + "," +
             std::to_string(static_cast<int>(value)) + "," + (pct ? "pct" : "abs") + ")");
        return 0;
    }
    unsigned getSamplesAvailable(int channel) override {
        checkChannel(channel, true);
        return samples_available;
    }
    double getI2DScale(int channel) override {
        checkChannel(channel, true);
        return i2d_scale;
    }
    void setStimulusSelect(int channel, int stimulus_index, bool apply) override {
        checkChannel(channel, true);
        note("setStimulusSelect(" + std::to_string(channel) + "," + std::to_string(stimulus_index) + "," +
             (apply ? "true" : "false") + ")");
    }
    int getAcquireError(int channel) override {
        checkChannel(channel, false);
        return acquire_error;
    }
    int getAcquireOffsets(int g, double* offs) override {
        // Fills one element per channel of this unit, so the array needs that much room from offs
        // on. With g 1 and gain_answer 200, channel 7 gets 1207.
        for (int c = 0; c < hw_props.nchans; ++c) offs[c] = g * 1000 + gain_answer + c;
        return 0;
    }

    // Unit-A-only and both-in-turn operations.
    int setUserConfig(int config) override {
        note("setUserConfig(" + std::to_string(config) + ")");
        // Success replaces the channel count, and channels_after_config starts at 0, so set it
        // before a switch that is to succeed.
        if (user_config_answer == 0) hw_props.nchans = channels_after_config;
        return user_config_answer;
    }
    void startAcquire(int multiplier, bool, bool, bool, bool, bool) override {
        maybeFail("startAcquire");
        note("startAcquire(" + std::to_string(multiplier) + ")");
    }
    int autoArtifactDecayStart(double) override {
        note("autoArtifactDecayStart");
        return artifact_answer;
    }
    int autoArtifactUpdate(double, double, double, double, int, int) override {
        note("autoArtifactUpdate");
        {
            std::lock_guard<std::mutex> lock(mutex);
            artifact_thread = std::this_thread::get_id();
        }
        // Comes last so that the entry and the thread id are recorded even for a call that fails.
        maybeFail("autoArtifactUpdate");
        return artifact_answer;
    }
    void doZap(double, double, const int* list, int count) override {
        std::string text = "doZap(";
        for (int i = 0; i < count; ++i) text += (i ? "," : "") + std::to_string(list[i]);
        note(text + ")");
    }
    std::string parseCustomAmpConfig(std::istream& in) override {
        // Drains the stream, so a second unit reading the same one would get no lines.
        std::string line, text;
        while (std::getline(in, line)) text += line + ";";
        note("parseCustomAmpConfig(" + text + ")");
        return name + " ok ";
    }
    bool isAcquiring() override {
        note("isAcquiring");
        return acquiring;
    }
    void DiagnosticsRunModel() override {
        for (const auto& m : pass_messages) diagnostics_passes.push_back(m);
        for (const auto& m : fail_messages) diagnostics_failures.push_back(m);
    }

    const std::string name;
    int gain_answer = 0;
    unsigned samples_available = 0;
    double i2d_scale = 1.0;
    int acquire_error = 0;
    int user_config_answer = 0;
    int channels_after_config = 0;
    int artifact_answer = 0;
    bool acquiring = false;
    std::vector<std::wstring> pass_messages;
    std::vector<std::wstring> fail_messages;
    std::thread::id artifact_thread;

protected:
    std::mutex mutex;
    std::vector<std::string> entries;
};

}  // namespace DariduzUVO::pairtest
