/*
 * Simulates an amplifier whose probe samples are computed by a test's callback. Register writes,
 * hold and stimulus changes, starts and acquisition error reads all pass through one step counter,
 * tick(), which can make a chosen step fail. A start hands the stored stimuli to deliver(), which
 * works out one command per sample and pushes the responder's values into the raw queues of the
 * mapped channels before the call returns. Successful operations are logged in order, so a test
 * can check the sequence as well as the samples.
 */
#include "auto_fake_hardware.h"

#include <cmath>
#include <mutex>

#include "src/acquisition/acquisition_channel.h"
#include "src/stimulus/stimulus.h"

namespace DariduzUVO::testing {

namespace {
FakeHardwareOptions base(const AutoFakeOptions& o) {
    FakeHardwareOptions b;
    b.model = o.model;
    b.nchans = o.nchans;
    b.nstimuli = o.nstimuli;
    b.nsources = o.nsources;
    b.ngains = o.ngains;
    // The derived constructor resets the registers, so the base has to have built them by then.
    b.build_registers = true;
    return b;
}
}  // namespace

AutoFakeHardware::AutoFakeHardware(const AutoFakeOptions& options) : FakeHardware(base(options)) {
    hw_props.supports_icmd = options.supports_icmd;
    hw_props.supports_vcmd = options.supports_vcmd;
    hw_props.sample_period_min = options.sample_period;
    hw_props_ex.supports_hpf = options.supports_hpf;
    hw_props_ex.hpf_value_min = 0;
    hw_props_ex.hpf_value_max = options.hpf_value_max;
    gain_resistances = options.gain_resistances;
    // Pads with 0.0 or cuts to the number of gains: four resistances with ngains = 6 gain two
    // zeros.
    gain_resistances.resize(static_cast<std::size_t>(options.ngains), 0.0);
    holds.assign(static_cast<std::size_t>(options.nstimuli), 0.0);
    allocateCalibrationTables();
    registers.resetAll();  // every register holds its default, as after a device set-up
    // Forgets whatever the register reset recorded, so a test starts with an empty write list.
    clear();
    // Installed last so that set-up writes are not counted as steps and cannot be made to fail.
    fail_when = [this](const Write&) { return tick(); };
}

// The counter rises before the comparison, so fail_at = 1 hits the first step and the default -1
// hits none. Steps after the failing one succeed again.
int AutoFakeHardware::tick() {
    ++steps;
    return steps == fail_at ? fail_code : 0;
}

int AutoFakeHardware::getUserConfig(int config, pelmora_hw_props* props, pelmora_hw_props_ex_01* props_ex) {
    if (config != 0) return PELMORA_ERR_INVALID_CHOICE;
    *props = hw_props;
    *props_ex = hw_props_ex;
    return PELMORA_ERR_OK;
}

// Placed first in a function, it throws before any state or log entry changes, so a failed step
// leaves no trace except the count.
#define INJECT()                                          \
    do {                                                  \
        if (int code = tick())                            \
            throw static_cast<PELMORA_ERRNUM>(code);      \
    } while (0)

double AutoFakeHardware::getStimulusHold(int index) { return holds.at(static_cast<std::size_t>(index)); }

void AutoFakeHardware::setStimulusHold(double value, int index) {
    INJECT();
    holds.at(static_cast<std::size_t>(index)) = value;
    log.push_back("hold(" + std::to_string(index) + ")");
}

void AutoFakeHardware::setVcmd(const Vcmd& vcmd, int index) {
    INJECT();
    // Read before the assignment, so it tells whether the stored stimulus was claimed when the new
    // one arrived, not whether the incoming one was.
    owned_at_vcmd.push_back(vcmds.at(static_cast<std::size_t>(index)).get_is_owned());
    vcmds.at(static_cast<std::size_t>(index)) = vcmd;
    log.push_back("vcmd(" + std::to_string(index) + ")");
}

void AutoFakeHardware::sendAmpReg(int address, int value, const wchar_t* name) {
    // An injected failure throws out of this call, so last_amp_reg_64 follows only writes that
    // went through.
    FakeHardware::sendAmpReg(address, value, name);
    if (address == 64) last_amp_reg_64 = value;
}

// A device's acquisition error stays until the next start, as on the drivers.
int AutoFakeHardware::getAcquireError(int) {
    // A pending error is returned without calling tick(), so repeated reads after a failure do not
    // advance the step count.
    if (acquire_error == 0) acquire_error = tick();
    return acquire_error;
}

void AutoFakeHardware::startAcquire(int, bool continuous, bool start_stimuli, bool, bool, bool) {
    INJECT();
    log.push_back("start");
    acquire_error = 0;
    acquiring = true;
    continuous_acquisition = continuous;
    if (start_stimuli)
        for (int s = 0; s < hw_props.nstimuli; ++s)
            if (vcmds[static_cast<std::size_t>(s)].getSegmentCount() > 0) deliver(s);
}

void AutoFakeHardware::startStimulus(const int* indices, int count, bool, bool, int, bool) {
    // The whole list of stimuli counts as one step, however many indices it has.
    INJECT();
    for (int i = 0; i < count; ++i) {
        log.push_back("stimulus(" + std::to_string(indices[i]) + ")");
        deliver(indices[i]);
    }
}

// Stopping counts no step here or in stopAcquire, so clean-up after an injected failure cannot
// fail in turn.
void AutoFakeHardware::stopStimulus(int index, bool) { log.push_back("stopStimulus(" + std::to_string(index) + ")"); }

void AutoFakeHardware::stopAcquire() {
    log.push_back("stop");
    acquiring = false;
    continuous_acquisition = false;
}

void AutoFakeHardware::deliver(int s) {
    ++probes;
    const double period = hw_props.sample_period_min / std::max(1, sample_rate_factor);
    const Vcmd& v = vcmds.at(static_cast<std::size_t>(s));
    const auto count = static_cast<int>(v.getSampleCount(period, -1));
    // The command of each sample, from the realized segment durations.
    std::vector<double> command(static_cast<std::size_t>(count), 0.0);
    double start = 0.0;
    int i = 0;
    for (int seg = 0; seg < v.getSegmentCount(); ++seg) {
        const VcmdSegment* segment = v.getSegment(seg);
        const double end = start + segment->getDuration(0);
        // A sample belongs to the segment that holds its midpoint, which keeps small rounding in
        // the summed durations from shifting it. With a period of 0.1 ms, a 0.3 ms segment takes
        // the midpoints 0.05, 0.15 and 0.25, so 3 samples.
        for (; i < count && (i + 0.5) * period < end; ++i) command[static_cast<std::size_t>(i)] = segment->getValue(0);
        start = end;
    }
    // Samples past the last segment repeat the last command, or 0 when no segment covered a
    // sample.
    for (; i < count; ++i) command[static_cast<std::size_t>(i)] = count > 0 && i > 0 ? command[std::size_t(i - 1)] : 0.0;

    for (int c : stimulus2chan_map.at(static_cast<std::size_t>(s))) {
        AcquisitionChannel& q = channels.at(static_cast<std::size_t>(c));
        const int n = c == short_channel ? count - 1 : count;
        // Held for the whole capture, so respond runs under this lock and must not take it again.
        std::lock_guard<std::mutex> lock(*q.mutex);
        double previous = holds.at(static_cast<std::size_t>(s)), current = previous;
        int since = 0;
        for (int k = 0; k < n; ++k) {
            const double cmd = command[static_cast<std::size_t>(k)];
            // The hold counts as the command before the capture: with a hold of 0 and commands 0,
            // 0, 0.01, 0.01, since runs 0, 1, 0, 1.
            if (cmd != current) {
                previous = current;
                current = cmd;
                since = 0;
            }
            const double value = respond ? respond({c, s, k, cmd, previous, since}) : 0.0;
            // Rounds and then limits to the 16-bit range, so a response of 40000 is stored as
            // 32767 instead of wrapping.
            q.rawQueue.push_back(static_cast<int16_t>(std::clamp(std::lround(value), -32768L, 32767L)));
            ++since;
        }
    }
}

}  // namespace DariduzUVO::testing
