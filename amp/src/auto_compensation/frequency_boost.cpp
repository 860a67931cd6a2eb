// Hardware: a software filter kernel that gives a channel's step response at
// its gain the shape of its response at gain index 0.
#include <algorithm>
#include <cmath>
#include <iostream>

#include "qdu_util.h"
#include "src/auto_compensation/auto_compensation.h"

namespace DariduzUVO {

namespace {

// Both responses need at least this many samples; the kernel is padded to KERNEL_TAPS.
constexpr int DECONVOLVED_TAPS = 50;
constexpr int KERNEL_TAPS = 100;

}  // namespace

// The first 50 taps of k with k * r0 = r1, reversed, then 50 zeros; empty
// when r0[0] is 0 or the result is not finite.
std::vector<double> boostKernel(const std::vector<double>& r0, const std::vector<double>& r1) {
    if (r0.size() < DECONVOLVED_TAPS || r1.size() < DECONVOLVED_TAPS || r0[0] == 0.0) return {};
    std::vector<double> k(DECONVOLVED_TAPS, 0.0);
    // Forward substitution: tap i depends only on earlier taps, so one pass solves the
    // convolution. With r0 = {2, 1, ...} and r1 = {4, 4, ...}, k[0] = 4 / 2 = 2 and k[1] = (4 - 2
    // * 1) / 2 = 1.
    for (int i = 0; i < DECONVOLVED_TAPS; ++i) {
        double sum = 0.0;
        for (int j = 0; j < i; ++j) sum += k[std::size_t(j)] * r0[std::size_t(i - j)];
        k[std::size_t(i)] = (r1[std::size_t(i)] - sum) / r0[0];
        if (!std::isfinite(k[std::size_t(i)])) return {};
    }
    std::vector<double> kernel(KERNEL_TAPS, 0.0);
    for (int i = 0; i < DECONVOLVED_TAPS; ++i) kernel[std::size_t(i)] = k[std::size_t(DECONVOLVED_TAPS - 1 - i)];
    return kernel;
}

// Probes the group twice, first at each channel's present gain (r0) and then at gain index 0 (r1),
// and installs the kernel that turns r0 into r1. The first argument is ignored.
void Hardware::autoFrequencyBoostFilter(int /*lpf_width*/, int stimulus) {
    autocomp::checkStimulus(*this, stimulus);
    const double period = autocomp::probeSamplePeriod(*this);
    const int E = autocomp::samplesOf(0.1, period);
    // E is the sample count of one 0.1 segment and also the probe window, so a shorter one could
    // not feed boostKernel.
    if (E < DECONVOLVED_TAPS) QDU_THROW(PELMORA_ERR_INTERNAL);

    try {
        autocomp::ProcedureFrame frame(*this, stimulus, "autoFrequencyBoostFilter");
        autocomp::ChannelSettingsGuard guard(*this, frame.group);
        std::vector<std::pair<double, double>> segments;
        // Ten pairs of hold and step, which must agree with the probe arguments below: 10 cycles,
        // a period of 2 * E and a step that starts after E samples.
        for (int i = 0; i < 10; ++i) {
            segments.emplace_back(0.0, 0.1);
            segments.emplace_back(0.05, 0.1);
        }
        frame.program(0.0, segments);
        const int baseline = autocomp::quarterFirstHold(*this, stimulus, frame.period);

        const auto nchans = static_cast<std::size_t>(std::max(hw_props.nchans, 0));
        std::vector<std::vector<double>> r0(nchans), r1(nchans), a(nchans), b(nchans);
        for (int c : frame.group)
            for (auto* v : {&r0, &r1, &a, &b}) (*v)[std::size_t(c)].assign(std::size_t(E), 0.0);

        autocomp::ProbeArgs args;
        args.step_start = E;
        args.window = E;
        args.baseline_length = baseline;
        args.cycles = 10;
        args.period = 2 * E;
        // Acquires into target and stores the scaled result in acc, which starts at zero. The
        // scale is read after each acquisition, so each run uses the one then in force for its
        // gain.
        auto probe = [&](std::vector<std::vector<double>>& target, std::vector<std::vector<double>>& acc,
                         const char* name) {
            args.capture_name = name;
            autocomp::autoCompensateAcquire(*this, stimulus, args, autocomp::ProbeTarget(target));
            for (int c : frame.group) {
                const double scale = getQueue(c).i2dScale.load();
                for (int i = 0; i < E; ++i)
                    acc[std::size_t(c)][std::size_t(i)] =
                        (acc[std::size_t(c)][std::size_t(i)] + target[std::size_t(c)][std::size_t(i)]) * scale;
            }
        };
        probe(a, r0, "auto_freq_boost_A.qrf");
        // Must stand between the two probes: the first needs the channel's own gain, the second
        // the reference gain.
        for (int c : frame.group) setGainIndex(c, 0, true);
        probe(b, r1, "auto_freq_boost_B.qrf");

        const std::vector<double> none;
        // Only channel 1 is printed, and its responses are empty vectors when it is outside the
        // group.
        const bool in_group = std::find(frame.group.begin(), frame.group.end(), 1) != frame.group.end();
        if (hw_props.nchans > 1) {
            std::cout << "r0 = ";
            print_vector(std::cout, in_group ? r0[1] : none);
            std::cout << "r1 = ";
            print_vector(std::cout, in_group ? r1[1] : none);
        }

        // Every kernel is found before any is installed.
        std::vector<std::vector<double>> kernels;
        for (int c : frame.group) {
            kernels.push_back(boostKernel(r0[std::size_t(c)], r1[std::size_t(c)]));
            // One channel without a usable kernel stops the procedure here, before the filter of
            // any channel in the group is replaced.
            if (kernels.back().empty()) QDU_THROW(PELMORA_ERR_INTERNAL);
        }
        for (std::size_t i = 0; i < frame.group.size(); ++i) {
            // kernels follows the order of the group, not channel numbers: for a group {2, 5},
            // kernels[1] belongs to channel 5.
            const int c = frame.group[i];
            if (c == 1) {
                std::cout << "kernel = ";
                print_vector(std::cout, kernels[i]);
            }
            swFilterSet(kernels[i], c);
        }
        // The gain goes back only after both probes are done. The guard is dismissed last, so a
        // failure in restore or finish happens while it is still in charge.
        guard.restore(autocomp::ChannelSettingsGuard::GAIN);
        frame.finish();
        guard.dismiss();
    } catch (...) {
        QDU_RETHROW();
    }
}

}  // namespace DariduzUVO
