// Hardware: ADC offset calibration of a stimulus group, per source, high-pass
// setting and gain of the current user configuration.
#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>

#include "hardware_call_stop.h"
#include "src/auto_compensation/auto_compensation.h"

namespace DariduzUVO {

namespace {

struct SourceSetting {
    int source;
    std::vector<int> entries;
};
struct HpfSetting {
    int value;
    std::vector<int> entries;
    int extra_settling_ms;
};
struct CalibrationPlan {
    std::vector<SourceSetting> sources;
    std::vector<HpfSetting> hpfs;
    std::vector<int> probe_stimuli;
    bool dummy_capture = false;
};

CalibrationPlan planFor(const Hardware& hw, int p) {
    CalibrationPlan plan;
    plan.hpfs = {{0, {0}, 0}};
    plan.probe_stimuli = {p};
    if (hw.model == PELMORA_HW_MODEL_OBRIVAN) {
        plan.sources = {{0, {0}}, {1, {1}}};
        plan.hpfs = {{0, {0}, 0}, {3, {1, 2, 3}, 500}};
        plan.probe_stimuli = {0, 1};
        plan.dummy_capture = true;
    } else if (hw.model == PELMORA_HW_MODEL_NIXO) {
        plan.dummy_capture = true;
        const int code = hw.config_code;
        if (code == 3)
            plan.sources = {{0, {0}}};
        else if (code == 8)
            plan.sources = {{0, {0, 1}}};
        else if (code >= 4 && code <= 7)
            plan.sources = {{0, {0, 1, 2}}};
        else
            plan.sources = {{0, {0, 1}}, {2, {2}}};
    } else {
        SourceSetting all{0, {}};
        for (int i = 0; i < hw.hw_props.nsources; ++i) all.entries.push_back(i);
        plan.sources = {all};
    }
    return plan;
}

// The stored entry, or null when the configuration's table has none there.
int* storedOffset(Hardware& hw, int u, int s, int g, int h, int c) {
    auto& t = hw.calibration_offsets;
    if (u < 0 || s < 0 || g < 0 || h < 0 || c < 0) return nullptr;
    const auto ui = std::size_t(u), si = std::size_t(s), gi = std::size_t(g), hi = std::size_t(h), ci = std::size_t(c);
    if (ui >= t.size() || si >= t[ui].size() || gi >= t[ui][si].size() || hi >= t[ui][si][gi].size() ||
        ci >= t[ui][si][gi][hi].size())
        return nullptr;
    return &t[ui][si][gi][hi][ci];
}

}  // namespace

void Hardware::calibrateAsOneUnit(const std::function<void()>& command) {
    std::vector<int> all(std::size_t(std::max(0, std::min(hw_props.nchans, int(channels.size())))));
    std::iota(all.begin(), all.end(), 0);
    autocomp::ChannelSettingsGuard before(*this, all);
    const bool stimulus_offsets_on = icmd_calibration_enabled;
    // A change of configuration inside the command programs every stimulus
    // and holding level afresh: the caller's are put back after a failure.
    std::vector<std::unique_ptr<autocomp::RestoreStimulusOnDestruction>> stimuli;
    for (int s = 0; s < std::min(hw_props.nstimuli, int(vcmds.size())); ++s) {
        try {
            stimuli.push_back(std::make_unique<autocomp::RestoreStimulusOnDestruction>(*this, s));
        } catch (PELMORA_ERRNUM) {
            // A model without holding levels: nothing of this stimulus to put back.
        }
    }
    auto dismiss = [&] {
        before.dismiss();
        for (auto& s : stimuli) s->dismiss();
    };
    try {
        command();
    } catch (...) {
        // Best effort: the command's own failure is the one reported. A
        // command stopped because the amplifier is being closed leaves it as
        // it stands.
        if (callStopRequested()) {
            dismiss();
            throw;
        }
        before.dismiss();
        try {
            before.restore(autocomp::ChannelSettingsGuard::ALL);
        } catch (...) {
        }
        try {
            applyStimulusDacCalibration(stimulus_offsets_on);
        } catch (...) {
        }
        for (auto& s : stimuli) {
            try {
                if (s->changed()) s->restore();
            } catch (...) {
            }
            s->dismiss();
        }
        throw;
    }
    // A calibration that succeeds leaves the configuration's own settings.
    dismiss();
    takeFailureCause();  // a failure handled inside is nobody's report
}

void Hardware::autoCalibrateAll(bool enable, int stimulus_index) {
    if (!enable) {
        autoCalibrateADC(false, stimulus_index);
        if (hw_props.supports_icmd) autoOffsetIcmd(false, stimulus_index);
        return;
    }
    // Both offset calibrations or neither: when the current-command one fails,
    // the ADC offsets just measured give way to the tables as they were.
    autocomp::ChannelSettingsGuard tables(*this, {});
    autoCalibrateADC(true, stimulus_index);
    if (hw_props.supports_icmd) autoOffsetIcmd(true, stimulus_index);
    tables.dismiss();
}

void Hardware::autoCalibrateADC(bool enable, int p) {
    // Model 2 at configuration word 140 with a current command is never measured.
    const bool unmeasured = model == PELMORA_HW_MODEL_KORVAL_PLUS && board_class == 140 && hw_props.supports_icmd;
    if (!enable || unmeasured) {
        applyCalibrationOffsets(false);
        return;
    }
    autocomp::checkStimulus(*this, p);
    const CalibrationPlan plan = planFor(*this, p);
    for (int s : plan.probe_stimuli) autocomp::checkStimulus(*this, s);
    const double period = autocomp::probeSamplePeriod(*this);
    if (!(period > 0.0)) QDU_THROW(PELMORA_ERR_INTERNAL);

    using Guard = autocomp::ChannelSettingsGuard;
    try {
        autocomp::ProcedureFrame frame(*this, p, "autoCalibrate");
        // The other probe stimuli are programmed and restored, not claimed.
        std::vector<std::unique_ptr<autocomp::RestoreStimulusOnDestruction>> others;
        for (int s : plan.probe_stimuli)
            if (s != p) others.push_back(std::make_unique<autocomp::RestoreStimulusOnDestruction>(*this, s));
        Guard guard(*this, frame.group);
        autocomp::ClipFlagsAside clip_flags(*this, frame.group);

        const std::vector<std::pair<double, double>> probe = {{0.0, 0.03}, {0.0, 0.03}, {0.0, 0.03}};
        frame.program(0.0, probe);
        for (int s : plan.probe_stimuli)
            if (s != p) setVcmd(autocomp::levelStimulus(*this, probe), s);
        const std::uint64_t count64 = getStimulusSampleCount(p, period);
        if (count64 == 0 || count64 > 0x7FFFFFFF) QDU_THROW(PELMORA_ERR_INTERNAL);
        const int count = static_cast<int>(count64);

        const auto nchans = static_cast<std::size_t>(std::max(hw_props.nchans, 0));
        std::vector<double> baselines(nchans, 0.0);
        std::vector<std::vector<double>> results(nchans);
        autocomp::ProbeArgs args;
        args.step_start = count;
        args.baseline_length = count;
        args.baselines = &baselines;
        auto capture = [&](const std::string& name) {
            args.capture_name = name;
            autocomp::autoCompensateAcquire(*this, p, args, autocomp::ProbeTarget(results));
        };
        if (plan.dummy_capture) capture("auto_calibrate_dummy_acq.qrf");

        const int u = user_config;
        for (const SourceSetting& source : plan.sources) {
            for (int c : frame.group) setSourceIndex(c, source.source);
            for (const HpfSetting& hpf : plan.hpfs) {
                for (int c : frame.group) ChannelSetHPF(c, hpf.value);
                for (int g = 0; g < hw_props.ngains; ++g) autocomp::calibrationStep(*this, L"offsets", g, [&] {
                    for (int c : frame.group) setGainIndex(c, g, true);
                    autocomp::settle(500 + hpf.extra_settling_ms);
                    capture("auto_calibrate_u" + std::to_string(u) + "_s" + std::to_string(source.source) + "_h" +
                            std::to_string(hpf.value) + "_g" + std::to_string(g) + ".qrf");
                    // A stored offset is whole counts: the mean reading rounded to the
                    // nearest (its floor would leave every reading half a count high).
                    for (int i : source.entries)
                        for (int h : hpf.entries)
                            for (int c : frame.group)
                                if (int* entry = storedOffset(*this, u, i, g, h, c))
                                    *entry = static_cast<int>(std::lround(baselines[std::size_t(c)]));
                });
            }
        }
        guard.restore(Guard::GAIN | Guard::SOURCE | Guard::HPF);
        applyCalibrationOffsets(enable);
        if (plan.dummy_capture) capture("auto_calibrate_dummy_acq.qrf");
        clip_flags.restore();
        for (auto& other : others) other->restore();
        frame.finish();
        guard.dismiss();
    } catch (...) {
        QDU_RETHROW();
    }
}

}  // namespace DariduzUVO
