// Hardware: automatic compensation of a stimulus group (leak, digital leak,
// capacitance registers, junction-potential and offset corrections, artifact).
#include <algorithm>
#include <cmath>

#include "src/auto_compensation/auto_compensation.h"

namespace DariduzUVO {

using autocomp::ChannelSettingsGuard;
using autocomp::present;
using autocomp::ProbeArgs;
using autocomp::ProbeTarget;

namespace {

// The capacitance registers in list order, with their selections.
struct CapacitanceRole {
    // A pointer to member, so one table serves any Hardware's registers; selector is what
    // getEnableRegister takes for the same register.
    DoubleRole Registers::*role;
    int selector;
};
// The order is a contract with autoCompensate: its selected array uses the same positions, and
// position 0 (cfast) is left out when the enables are set.
constexpr CapacitanceRole CAPACITANCE_ROLES[] = {
    {&Registers::cfast, PELMORA_REG_CFAST},     {&Registers::cslow_a, PELMORA_REG_CSLOW_A},
    {&Registers::cslow_b, PELMORA_REG_CSLOW_B}, {&Registers::cslow_c, PELMORA_REG_CSLOW_C},
    {&Registers::cslow_d, PELMORA_REG_CSLOW_D},
};

// The gain with the next wider range than gain g (the next larger amperes per
// count), or -1 when none is wider or g has no known resistance.
int widerGain(const Hardware& hw, int g) {
    // nominalScale gives 0 for an unknown gain, which ends the search before it starts.
    const double now = autocomp::nominalScale(hw, g);
    if (!(now > 0.0)) return -1;
    int wider = -1;
    const int n = std::min(static_cast<int>(hw.gain_resistances.size()), std::max(hw.hw_props.ngains, 0));
    for (int i = 0; i < n; ++i) {
        const double scale = autocomp::nominalScale(hw, i);
        // Keeps the smallest scale above the present one. With scales 1, 10 and 100, a channel at
        // 1 moves to 10, not to 100; of two equal scales the lower index wins.
        if (scale > now && (wider < 0 || scale < autocomp::nominalScale(hw, wider))) wider = i;
    }
    return wider;
}

// The same handle and model give the same seed, so a repeated run draws the same random sequence.
// The product wraps in unsigned arithmetic, which is well defined.
std::uint32_t seedOf(const Hardware& hw) {
    return static_cast<std::uint32_t>(hw.handle) * 2654435761u + static_cast<std::uint32_t>(hw.model);
}

}  // namespace

// Probes the group with compensation at zero, then with the leak on, then with one capacitance
// register at a time at full. From these it computes and writes the settings, corrects junction
// potential and offset where the channel's mode asks for it, learns the artifact template if
// wanted and ends with two more probes. If anything throws before finish completes, the guard and
// the frame put the earlier settings and stimulus back.
void Hardware::autoCompensate(double v_hold, double t_hold, double v_step, double t_step, bool leak,
                              bool digital_leak, bool cfast, bool cslow_a, bool cslow_b, bool cslow_c, bool cslow_d,
                              bool artifact, double bias, int iterations, int s) {
    autocomp::checkStimulus(*this, s);
    // Refused before anything changes: no step, no cycle, or a window too short to level.
    if (!(v_step != 0.0) || !std::isfinite(v_step) || !std::isfinite(v_hold) || !std::isfinite(bias))
        QDU_THROW(PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    if (iterations < 1 || iterations > 128) QDU_THROW(PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    const double T = autocomp::probeSamplePeriod(*this);
    if (!(T > 0.0)) QDU_THROW(PELMORA_ERR_INTERNAL);
    const int n_step = autocomp::samplesOf(t_step, T);
    const int n_hold = autocomp::samplesOf(t_hold, T);
    // Twelve is the shortest step for which the current window below, n_step / 4 - 2 samples,
    // holds at least one: 12 gives 1, while 11 gives 0 and would be refused in mid-procedure.
    if (n_step < 12) QDU_THROW(PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);

    IRegisterDouble& Leak = *registers.leak;
    IRegisterDouble& LeakFine = *registers.leak_fine;
    // From here on leak means asked for and present; a model without the register skips the leak
    // steps without an error.
    leak = leak && present(&Leak);
    const bool selected[5] = {cfast, cslow_a, cslow_b, cslow_c, cslow_d};
    // With cfast and cslow_b selected and present, listed is {0, 2} and K is 2, so k = 1 means
    // cslow_b. The response C[c][k] and the result pct[k] use this same k.
    std::vector<int> listed;  // positions in CAPACITANCE_ROLES
    for (int i = 0; i < 5; ++i)
        if (selected[i] && present((registers.*CAPACITANCE_ROLES[i].role).get())) listed.push_back(i);
    const int K = static_cast<int>(listed.size());
    auto listedRegister = [&](int k) { return (registers.*CAPACITANCE_ROLES[listed[std::size_t(k)]].role).get(); };
    // Counts what was asked for, present or not, unlike K.
    const bool any_capacitance = cfast || cslow_a || cslow_b || cslow_c || cslow_d;

    try {
        autocomp::ProcedureFrame frame(*this, s, "autoCompensate");
        ChannelSettingsGuard guard(*this, frame.group);
        const std::vector<int>& group = frame.group;
        std::vector<std::pair<double, double>> segments;
        // The repetitions are cycles of one stimulus, which the probe averages, and not separate
        // probes.
        for (int i = 0; i < iterations; ++i) {
            segments.emplace_back(v_hold, t_hold);
            segments.emplace_back(v_hold + v_step, t_step);
        }
        frame.program(v_hold, segments);
        const int q = autocomp::quarterFirstHold(*this, s, T);

        const auto nchans = static_cast<std::size_t>(std::max(hw_props.nchans, 0));
        // These tables are indexed by channel number, and entries outside the group stay empty or
        // zero. R0 and RL hold the responses without and with the leak, C those of the capacitance
        // registers, B0 and BL the baselines, I0 the step current, F the leak fraction probed with
        // and M its upper limit.
        std::vector<std::vector<double>> R0(nchans), RL(nchans);
        std::vector<std::vector<std::vector<double>>> C(nchans);
        std::vector<double> B0(nchans, 0.0), BL(nchans, 0.0), I0(nchans, 0.0), F(nchans, 0.0), M(nchans, 0.0);
        for (int c : group) {
            R0[std::size_t(c)].assign(std::size_t(n_step), 0.0);
            if (leak) RL[std::size_t(c)].assign(std::size_t(n_step), 0.0);
            C[std::size_t(c)].assign(std::size_t(K), std::vector<double>(std::size_t(n_step), 0.0));
        }

        for (int c : group) M[std::size_t(c)] = getMaxLeakFraction(c);

        for (int c : group) {
            if (leak) registers.leak_en->setValue(c, 1);
            if (digital_leak) ChannelSetDigitalLeakEnable(c, true);
            for (int i = 1; i < 5; ++i)
                if (selected[i] && present((registers.*CAPACITANCE_ROLES[i].role).get()))
                    if (IRegisterInt* enable = registers.getEnableRegister(CAPACITANCE_ROLES[i].selector))
                        enable->setValue(c, 1);
            if (leak) {
                // The leak starts at zero with its fine part centred, and the offset factor is
                // cleared, so the first probe measures the channel without these corrections.
                Leak.setPct(c, 0);
                LeakFine.setPct(c, 50);
                autocomp::setOffsetFactor(*this, c, 0.0);
                updateChannelOffsets(c);
            }
            if (K > 0) {
                getQueue(c).artifactEnable.store(false);
                for (int k = 0; k < K; ++k) listedRegister(k)->setPct(c, 0);
            }
            if (any_capacitance || artifact) getQueue(c).artifactEnable.store(false);
            if (leak || digital_leak) getQueue(c).setDigitalLeak(0.0);
        }

        if (model == PELMORA_HW_MODEL_ZUK || model == PELMORA_HW_MODEL_GORLANDE) autocomp::settle(100);

        // Every probe must stay inside the ADC's range: a clipped response
        // understates what the cell or a register at 100 % does, and the fit
        // then over-compensates (at high gains the register probes clip first).
        // A channel that clipped is probed again, with all probes, at the next
        // wider range; the settings are physical, the gain is put back after.
        std::vector<int> user_gain(nchans, 0);
        // Remembered because the loop below may move a channel to a wider gain, and the results
        // have to be converted back.
        for (int c : group) user_gain[std::size_t(c)] = getGainIndex(c);
        // Shared by all probes of this procedure; between them only the baseline target and the
        // capture name change.
        ProbeArgs args;
        args.step_start = n_hold;
        args.window = n_step;
        args.baseline_length = q;
        args.cycles = iterations;
        args.period = n_hold + n_step;
        // Runs once when nothing clips. Another round follows only after some channel moved to a
        // strictly wider gain, and the gains are finite in number, so the loop ends.
        for (bool again = true; again;) {
            // The answer is dropped; the one that counts is read after the probes.
            for (int c : group) getQueue(c).readClipDetect();

            args.baselines = &B0;
            args.capture_name = "autocomp_baseline.qrf";
            autocomp::autoCompensateAcquire(*this, s, args, ProbeTarget(R0));
            // Averages n_step / 4 - 2 samples from three quarters of the step onwards, leaving out
            // its end: for n_step = 100, samples 75 to 97. The channel's scale turns counts into
            // current.
            for (int c : group)
                I0[std::size_t(c)] =
                    autocomp::windowed_average(R0[std::size_t(c)], n_step / 4 - 2, std::size_t(3 * n_step / 4)) *
                    getQueue(c).i2dScale.load();

            if (leak) {
                for (int c : group) {
                    // Current over step, times a million: 1e-9 over a step of 0.01 gives 0.1. The
                    // step was checked to be non-zero at the start.
                    const double G = I0[std::size_t(c)] / v_step * 1e6;
                    const double f1 =
                        std::isfinite(G) && std::fabs(G) < 1e15 ? Leak.valueToPct(G) / 100.0 : std::nan("");
                    // Keeps the probe fraction between 0.01 and 1: 0.004 and NaN become 0.01, and
                    // 1.3 becomes 1. The limit M is applied afterwards and may lower it further.
                    const double f2 = (f1 <= 0.01 || std::isnan(f1)) ? 0.01 : (f1 >= 1.0 ? 1.0 : f1);
                    const double f3 = M[std::size_t(c)] > f2 ? f2 : M[std::size_t(c)];
                    Leak.setPct(c, 100.0 * f3);
                    // Read back so that later divisions use the fraction the register reports
                    // rather than the one requested.
                    F[std::size_t(c)] = Leak.getPct(c) / 100.0;
                    std::lock_guard<std::recursive_mutex> lock(qdu::trace_mutex_ref());
                    if (std::ostream* ts = qdu::current_trace_stream())
                        *ts << c << "; pulse_amps=" << I0[std::size_t(c)] << "; Rleak_est=" << G << "; RL1=" << f1
                            << "; RL2=" << f2 << "; RL3=" << f3 << "\n; RL4=" << F[std::size_t(c)] << "\n"
                            << std::flush;
                }
                args.baselines = &BL;
                args.capture_name = "autocomp_leak.qrf";
                autocomp::autoCompensateAcquire(*this, s, args, ProbeTarget(RL));
                // Back to zero before the capacitance probes, which are to differ from the first
                // probe by one register alone.
                for (int c : group) Leak.setPct(c, 0);
            }

            // Without a target the following probes leave the baselines in BL as the leak probe
            // stored them.
            args.baselines = nullptr;
            for (int k = 0; k < K; ++k) {
                // One register at full while the other listed ones stay at zero, so C[c][k] shows
                // the effect of register k.
                for (int c : group) listedRegister(k)->setPct(c, 100);
                args.capture_name = "autocomp_cap_" + std::to_string(k) + ".qrf";
                autocomp::autoCompensateAcquire(*this, s, args, ProbeTarget(C, k));
                for (int c : group) listedRegister(k)->setPct(c, 0);
            }

            again = false;
            for (int c : group) {
                if (!getQueue(c).readClipDetect()) continue;
                const int wider = widerGain(*this, getGainIndex(c));
                // Already at the widest range: the clipped response is accepted, since repeating
                // the probe there would change nothing.
                if (wider < 0) continue;
                setGainIndex(c, wider, true);
                again = true;
            }
            if (again && (model == PELMORA_HW_MODEL_ZUK || model == PELMORA_HW_MODEL_GORLANDE)) autocomp::settle(100);
        }

        // Counts at the probe gain to counts at the channel's own gain.
        std::vector<double> to_user(nchans, 1.0);
        bool widened = false;
        for (int c : group) {
            const auto ci = std::size_t(c);
            const int g = getGainIndex(c);
            if (g == user_gain[ci]) continue;
            widened = true;
            const double own = autocomp::nominalScale(*this, user_gain[ci]);
            if (own > 0.0) to_user[ci] = autocomp::nominalScale(*this, g) / own;
        }

        // One generator serves the whole group, so the order of the channels is part of what makes
        // a run repeatable.
        SeededRandom random(seedOf(*this));
        const double jp_lsb = registers.jp->getLsb();
        for (int c : group) {
            const auto ci = std::size_t(c);
            const int g = getGainIndex(c);
            // Read before the computed leak is written: zero after a leak probe, otherwise the
            // leak the channel already had. The junction-potential correction needs the
            // conductance that was in place during the first probe.
            const double L0 = Leak.getValue(c);
            double leak_pct = 0.0, digital = 0.0;
            std::vector<double> pct(std::size_t(K), 0.0);
            pelmora_auto_calibrate_c_calc(v_step, getQueue(c).i2dScale.load(), R0[ci], RL[ci], F[ci], M[ci],
                                          digital_leak, C[ci], 1.0, bias, leak_pct, digital, pct, random);
            if (digital_leak) getQueue(c).setDigitalLeak(digital);
            if (leak) Leak.setPct(c, leak_pct);
            for (int k = 0; k < K; ++k) listedRegister(k)->setPct(c, pct[std::size_t(k)]);

            // An uncalibrated scale entry (0) stands for the channel's own scale.
            const double x = B0[ci];
            double y = 0.0;
            if (g >= 0 && std::size_t(g) < active_scales.size() && ci < active_scales[std::size_t(g)].size())
                y = active_scales[std::size_t(g)][ci];
            if (y == 0.0) y = getQueue(c).i2dScale.load();
            const double J0 = getJP(c);
            // The holding current less the part the measured conductance explains. With 60 pA at a
            // hold of 0.05 and 10 pA for a step of 0.01, 50 pA are explained and 10 pA remain as
            // offset.
            const double I_off = x * y - I0[ci] * v_hold / v_step;
            // Mode 1 corrects the junction potential, 2 the offset factor, 3 both; a channel
            // without an entry counts as 0 and gets neither.
            const int mode = ci < offset_adjust_modes.size() ? offset_adjust_modes[ci] : 0;

            if ((mode == 1 || mode == 3) && present(registers.jp.get())) {
                // Offset current over total conductance, times 1000: 10 pA over 1 nS lowers the
                // value by 10.
                const double jp = J0 - 1000.0 * I_off / (L0 * 1e-6 + I0[ci] / v_step);
                // A total conductance of zero gives infinity or NaN, which must not reach the
                // register.
                if (!std::isfinite(jp)) QDU_THROW(PELMORA_ERR_INTERNAL);
                autocomp::checkJPInRange(*this, jp);
                setJP(c, jp);
            }
            // The baseline expected at the final leak, on the line between the two measured ones.
            // With x = 100 at no leak, BL = 300 at F = 0.5 and a result of 25 %, b is 200. Without
            // a leak probe F is 0 and b stays x.
            double b = x;
            if (F[ci] > 0.0) b = x + (BL[ci] - x) * (leak_pct / 100.0) / F[ci];
            if (leak && (mode == 2 || mode == 3)) {
                const double final_leak = Leak.getValue(c);
                // The factor is divided by leak times junction potential, so it is not computed
                // when either lies within one register step of zero.
                if ((J0 < -jp_lsb || J0 > jp_lsb) && final_leak > Leak.getLsb())
                    autocomp::setOffsetFactor(*this, c, (b - I_off / y) / (final_leak * J0) * to_user[ci]);
                updateChannelOffsets(c);
            }
        }

        // Has to come before the closing probes, which overwrite R0. The responses are first
        // converted to counts of the channel's own gain, the one the template will be used at.
        if (artifact) {
            for (int c : group)
                for (double& v : R0[std::size_t(c)]) v *= to_user[std::size_t(c)];
            autoArtifactUpdateHelper(*this, R0, n_step, v_step, s);
        }
        // The factor stays as the application left it (with the leak) or as it was.
        if (widened) guard.restore(ChannelSettingsGuard::GAIN | (leak ? 0u : unsigned(ChannelSettingsGuard::FACTOR)));

        // Two closing probes with the final settings, the first without the artifact subtraction
        // and the second with it if it was asked for. Their numbers are not used here, but an
        // error in either fails the procedure.
        for (int c : group) getQueue(c).artifactEnable.store(false);
        args.baselines = &B0;
        args.capture_name = "autocomp_baseline2.qrf";
        autocomp::autoCompensateAcquire(*this, s, args, ProbeTarget(R0));
        for (int c : group) getQueue(c).artifactEnable.store(artifact);
        autocomp::autoCompensateAcquire(*this, s, args, ProbeTarget(R0));

        // Must precede dismiss: if putting the stimulus back throws, the guard still restores the
        // channel settings.
        frame.finish();
        guard.dismiss();
    } catch (...) {
        QDU_RETHROW();
    }
}

}  // namespace DariduzUVO
