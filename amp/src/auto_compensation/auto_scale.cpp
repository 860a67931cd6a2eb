// Hardware: the gain scales and leak corrections, calibrated or nominal.
#include "src/auto_compensation/auto_compensation.h"

#include <limits>
#include <locale>
#include <sstream>

namespace DariduzUVO {

namespace {

// The alternate calibration reads a 1 V step: its scale is this over the mean
// response in counts, at least one count and at most the converter's span.
constexpr double ALTERNATE_NUMERATOR = 0.01;
constexpr double CONVERTER_SPAN = 65535.0;
// A measured scale lies within a few percent of its gain's nominal scale
// (resistor and reference tolerances); ten times either way is no measurement
// of that gain.
constexpr double NOMINAL_TOLERANCE = 10.0;

}  // namespace

namespace autocomp {

std::pair<double, double> calibratedScaleRange(const Hardware& hw, int config, int g) {
    if (hw.model == PELMORA_HW_MODEL_OBRIVAN) return {ALTERNATE_NUMERATOR / CONVERTER_SPAN, ALTERNATE_NUMERATOR};
    if (config != hw.user_config) return {0.0, 0.0};
    const double nominal = nominalScale(hw, g);
    if (!(nominal > 0.0)) return {0.0, 0.0};
    return {nominal / NOMINAL_TOLERANCE, nominal * NOMINAL_TOLERANCE};
}

}  // namespace autocomp

void Hardware::setAutoScaleEnable(bool enable) {
    auto_scale_enabled = enable;

    // The active tables take the current configuration's shape.
    const std::size_t gains = hw_props.ngains > 0 ? static_cast<std::size_t>(hw_props.ngains) : 0;
    const std::size_t chans = hw_props.nchans > 0 ? static_cast<std::size_t>(hw_props.nchans) : 0;
    const auto u = static_cast<std::size_t>(user_config);
    const bool stored = user_config >= 0 && u < calibration_scales.size() && u < calibration_leaks.size();
    active_scales.assign(gains, std::vector<double>(chans, 0.0));
    active_leaks.assign(gains, std::vector<double>(chans, 0.0));
    for (std::size_t g = 0; g < gains; ++g) {
        for (std::size_t c = 0; c < chans; ++c) {
            if (!enable) {
                active_scales[g][c] = autocomp::nominalScale(*this, static_cast<int>(g));
            } else if (stored) {
                const auto& scales = calibration_scales[u];
                const auto& leaks = calibration_leaks[u];
                if (g < scales.size() && c < scales[g].size()) active_scales[g][c] = scales[g][c];
                if (g < leaks.size() && c < leaks[g].size()) active_leaks[g][c] = leaks[g][c];
            }
        }
    }

    // Each channel picks up the entries of its gain.
    if (!registers.gain_choice) return;
    const int n = std::min(hw_props.nchans, static_cast<int>(channels.size()));
    for (int c = 0; c < n; ++c) setGainIndex(c, getGainIndex(c), true);
}

namespace {

// The stored entry [configuration][gain][channel]; PELMORA_ERR_INTERNAL when the table lacks it.
double& storedEntry(std::vector<std::vector<std::vector<double>>>& table, int u, int g, int c) {
    if (u < 0 || std::size_t(u) >= table.size() || g < 0 || std::size_t(g) >= table[std::size_t(u)].size() ||
        c < 0 || std::size_t(c) >= table[std::size_t(u)][std::size_t(g)].size())
        QDU_THROW(PELMORA_ERR_INTERNAL);
    return table[std::size_t(u)][std::size_t(g)][std::size_t(c)];
}

// Fails the alternate calibration of gain g when a channel's measured scale
// lies beyond what it can store (and load back from its file): a response to
// the step under one count, none, or one of the wrong sign.
void checkMeasuredScale(Hardware& hw, int g, int c, double mean_counts, double scale) {
    const auto [lowest, highest] = autocomp::calibratedScaleRange(hw, hw.user_config, g);
    if (highest <= 0.0 || (scale >= lowest && scale <= highest)) return;
    std::wostringstream why;
    why.imbue(std::locale::classic());
    why << L"channel index " << c << L" reads the step as " << mean_counts << L" counts, a scale of " << scale
        << L", beyond the " << lowest << L" to " << highest << L" per count of a calibration of this gain.";
    hw.noteFailureCause(autocomp::calibrationFailure(hw, L"scales", g, why.str()));
    QDU_THROW(PELMORA_ERR_INTERNAL);
}

// Integer part of a captured sample.
std::int64_t whole(double v) { return static_cast<std::int64_t>(v); }

std::string captureName(int u, int g, const char* suffix) {
    return "auto_scale_u" + std::to_string(u) + "_g" + std::to_string(g) + suffix;
}

// The step response of each channel over the probe's edge windows: the sum of
// m differences between the last third's samples and the first third's.
std::int64_t stepSum(const std::vector<double>& x, int n, int m) {
    std::int64_t sum = 0;
    for (int k = 0; k < m; ++k) sum += whole(x[std::size_t(n - 1 - k)]) - whole(x[std::size_t(k)]);
    return sum;
}

// The gain whose reading of the input is taken as uncorrected: the highest
// resistance up to 1 GOhm, whose nominal scale and zero leak correction the
// calibration keeps (-1 when every gain is above).
int referenceGain(const std::vector<double>& resistances, int ngains) {
    int best = -1;
    for (int g = 0; g < ngains && std::size_t(g) < resistances.size(); ++g) {
        const double R = resistances[std::size_t(g)];
        if (R > 0 && R <= 1e9 && (best < 0 || R > resistances[std::size_t(best)])) best = g;
    }
    return best;
}

}  // namespace

void Hardware::autoScale(bool enable, int stimulus_index) {
    if (!enable) {
        setAutoScaleEnable(false);
        return;
    }
    if (model == PELMORA_HW_MODEL_OBRIVAN) {
        autoScaleAlternate(true, stimulus_index);
        return;
    }
    autocomp::checkStimulus(*this, stimulus_index);
    const double p = autocomp::probeSamplePeriod(*this);
    if (!(p > 0.0)) QDU_THROW(PELMORA_ERR_INTERNAL);
    const int u = user_config;

    using Guard = autocomp::ChannelSettingsGuard;
    autocomp::ProcedureFrame frame(*this, stimulus_index, "autoScale");
    Guard guard(*this, frame.group);
    const std::vector<int>& group = frame.group;
    // The probes clip at the high gains.
    autocomp::ClipFlagsAside clip_flags(*this, group);
    for (int c : group) {
        registers.leak->setValue(c, 0.0);
        getQueue(c).setDigitalLeak(0.0);
        getQueue(c).setLeakCorrection(0.0);
    }
    const auto nchans = static_cast<std::size_t>(std::max(hw_props.nchans, 0));
    // The leak correction is the headstage's own: what a probed gain reads of
    // the input beyond what the reference gain reads of it. Whatever loads the
    // input (a cell, a seal, an open pipette) reads alike at both gains and
    // drops out; without a reference gain nothing tells the two apart and the
    // correction stays 0. One reference capture per probe form (hold, duration).
    const int r = referenceGain(gain_resistances, hw_props.ngains);
    std::vector<std::pair<double, double>> reference_forms;
    std::vector<std::vector<double>> reference_siemens;  // per form, per channel
    for (int g = 0; g < hw_props.ngains; ++g) autocomp::calibrationStep(*this, L"scales", g, [&] {
        const double R = std::size_t(g) < gain_resistances.size() ? gain_resistances[std::size_t(g)] : 0.0;
        // The probe is a voltage step: a configuration that commands current
        // keeps the nominal scales.
        if (R <= 1e9 || !hw_props.supports_vcmd) {
            for (int c : group) {
                storedEntry(calibration_leaks, u, g, c) = 0.0;
                storedEntry(calibration_scales, u, g, c) = autocomp::nominalScale(*this, g);
            }
            return;
        }
        const bool wide = R <= 1e10;
        const double hold = wide ? -0.02 : -0.01, level = -hold, step = level - hold, T = wide ? 0.1 : 0.5;
        frame.program(hold, {{hold, T}, {level, T}, {level, T}});
        const std::uint64_t count = getStimulusSampleCount(stimulus_index, p);
        // The step windows need a first third of more than 10 samples.
        if (count / 3 <= 10 || count > 0x7FFFFFFF) QDU_THROW(PELMORA_ERR_INTERNAL);
        const int n = static_cast<int>(count);
        const int m = n / 3 - 10;

        std::vector<double> baselines(nchans, 0.0);
        std::vector<std::vector<double>> A(nchans), B(nchans);
        for (int c : group) {
            A[std::size_t(c)].assign(std::size_t(n), 0.0);
            B[std::size_t(c)].assign(std::size_t(n), 0.0);
        }
        // Each capture runs at a gain with no leak correction in force, so that
        // it reads the same whatever an earlier calibration stored.
        auto atGain = [&](int gain, int source) {
            for (int c : group) {
                setGainIndex(c, gain, true);
                getQueue(c).setLeakCorrection(0.0);
                setSourceIndex(c, source);
            }
        };
        autocomp::ProbeArgs args;
        args.window = n;
        args.baselines = &baselines;

        const std::pair<double, double> form{hold, T};
        std::size_t f = 0;
        while (f < reference_forms.size() && reference_forms[f] != form) ++f;
        if (r >= 0 && f == reference_forms.size()) {
            std::vector<std::vector<double>> X(nchans);
            for (int c : group) X[std::size_t(c)].assign(std::size_t(n), 0.0);
            atGain(r, 0);
            args.capture_name = captureName(u, r, "_R.qrf");
            autocomp::autoCompensateAcquire(*this, stimulus_index, args, autocomp::ProbeTarget(X));
            std::vector<double> siemens(nchans, 0.0);
            const double reference_scale = autocomp::nominalScale(*this, r);
            for (int c : group)
                siemens[std::size_t(c)] =
                    reference_scale * (static_cast<double>(stepSum(X[std::size_t(c)], n, m)) / m) / step;
            reference_forms.push_back(form);
            reference_siemens.push_back(std::move(siemens));
        }

        for (int c : group) storedEntry(calibration_leaks, u, g, c) = 0.0;
        atGain(g, 0);
        args.capture_name = captureName(u, g, "_A.qrf");
        autocomp::autoCompensateAcquire(*this, stimulus_index, args, autocomp::ProbeTarget(A));
        for (int c : group) setSourceIndex(c, 2);
        args.capture_name = captureName(u, g, "_B.qrf");
        autocomp::autoCompensateAcquire(*this, stimulus_index, args, autocomp::ProbeTarget(B));

        for (int c : group) {
            const std::int64_t SA = stepSum(A[std::size_t(c)], n, m);
            const std::int64_t SB = stepSum(B[std::size_t(c)], n, m);
            // No step response, no scale: the calibration fails and keeps the old tables.
            if (SB == SA) {
                noteFailureCause(autocomp::calibrationFailure(
                    *this, L"scales", g,
                    L"channel index " + std::to_wstring(c) +
                        L" shows no step response: its input is beyond the gain's range."));
                QDU_THROW(PELMORA_ERR_INTERNAL);
            }
            const double scale = (step / 1.1e8) / (static_cast<double>(SB - SA) / m);
            storedEntry(calibration_scales, u, g, c) = scale;
            const double input = scale * (static_cast<double>(SA) / m) / step;
            storedEntry(calibration_leaks, u, g, c) =
                r >= 0 && f < reference_siemens.size() ? input - reference_siemens[f][std::size_t(c)] : 0.0;
        }
    });
    clip_flags.restore();
    setAutoScaleEnable(true);
    guard.restore(Guard::LEAK | Guard::DIGITAL_LEAK | Guard::GAIN | Guard::SOURCE | Guard::HPF);
    frame.finish();
    guard.dismiss();
}

void Hardware::autoScaleAlternate(bool enable, int stimulus_index) {
    if (!enable) {
        setAutoScaleEnable(false);
        return;
    }
    autocomp::checkStimulus(*this, stimulus_index);
    if (hw_props.nstimuli < 2) QDU_THROW(PELMORA_ERR_NOT_SUPPORTED);
    const double p = autocomp::probeSamplePeriod(*this);
    if (!(p > 0.0)) QDU_THROW(PELMORA_ERR_INTERNAL);
    const int u = user_config;

    using Guard = autocomp::ChannelSettingsGuard;
    autocomp::ProcedureFrame frame0(*this, 0, "autoScale");
    autocomp::ProcedureFrame frame1(*this, 1, "autoScale");
    const std::vector<int> group = autocomp::channelGroup(*this, stimulus_index);
    Guard guard(*this, group);
    autocomp::ClipFlagsAside clip_flags(*this, group);
    for (int c : group) {
        registers.leak->setValue(c, 0.0);
        getQueue(c).setDigitalLeak(0.0);
        getQueue(c).setLeakCorrection(0.0);
        ChannelSetHPF(c, 0);
    }
    const auto nchans = static_cast<std::size_t>(std::max(hw_props.nchans, 0));
    for (int g = 0; g < hw_props.ngains; ++g) {
        frame0.program(-0.5, {{-0.5, 0.1}, {0.5, 0.2}});
        frame1.program(-0.5, {{-0.5, 0.1}, {0.5, 0.2}});
        const std::uint64_t count = getStimulusSampleCount(0, p);
        if (count / 3 <= 10 || count > 0x7FFFFFFF) QDU_THROW(PELMORA_ERR_INTERNAL);
        const int n = static_cast<int>(count);
        const int m = n / 3 - 10;
        std::vector<double> baselines(nchans, 0.0);
        std::vector<std::vector<double>> A(nchans);
        for (int c : group) A[std::size_t(c)].assign(std::size_t(n), 0.0);
        for (int c : group) {
            storedEntry(calibration_leaks, u, g, c) = 0.0;
            setGainIndex(c, g, true);
            setSourceIndex(c, 1);
        }
        autocomp::ProbeArgs args;
        args.window = n;
        args.baselines = &baselines;
        args.capture_name = captureName(u, g, "_A.qrf");
        autocomp::autoCompensateAcquire(*this, stimulus_index, args, autocomp::ProbeTarget(A));
        for (int c : group) {
            const auto& x = A[std::size_t(c)];
            std::int64_t S = 0;
            for (int k = 0; k < m; ++k) S += whole(x[std::size_t(n - 5 - k)]) - whole(x[std::size_t(5 + k)]);
            const double mean = static_cast<double>(S) / m;
            const double scale = S != 0 ? ALTERNATE_NUMERATOR / mean : std::numeric_limits<double>::infinity();
            checkMeasuredScale(*this, g, c, mean, scale);
            storedEntry(calibration_scales, u, g, c) = scale;
        }
    }
    clip_flags.restore();
    setAutoScaleEnable(true);
    guard.restore(Guard::LEAK | Guard::DIGITAL_LEAK | Guard::GAIN | Guard::SOURCE | Guard::HPF);
    frame1.finish();
    frame0.finish();
    guard.dismiss();
}

}  // namespace DariduzUVO
