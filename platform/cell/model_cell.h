// The model cell behind every simulated channel: a patch-clamp equivalent
// circuit (series resistance into a membrane Rm || Cm, seal and pipette
// capacitance, junction potential) seen through a headstage whose settings act
// as on a real one: compensations and leak subtraction remove their modelled
// currents, a Bessel low-pass and a one-pole high-pass filter the signal, an
// input offset and white noise are added.
//
// The circuit is linear and the command is held over each sample period, so
// every step applies the exact discrete solution precomputed for the sample
// period: stable and accurate at any period. The measured value is the mean of
// the signal over the period (the charge a fast transient carries is kept).
//
// Voltage clamp: the headstage drives Va toward command + jp_volt with the time
// constant kCommandRiseSeconds; the pipette sits at Va - vj, so jp_volt = vj
// cancels the junction potential. The measured current is the pipette's
// (cpip, seal, Rs into Rm || Cm) minus cfast_farad dVa/dt, minus the slow
// compensation (Va through rs_comp_ohm into cslow_farad, and the bank), minus
// leak_siemens x Va; then white noise of noise_rms per sample, the high-pass,
// the Bessel low-pass and offset_amp. With cfast = cpip, cslow = cm,
// rs_comp = rs and leak = 1/seal + 1/(rs + rm) the transient and the steady
// current of a step all but vanish.
// Current clamp: the command is a current into the pipette (cpip less cfast
// as capacitance neutralisation, at least 0.1 pF), the noise is a current
// added to it, and the measured value is the pipette potential + vj - jp_volt
// through the filters; leak, slow compensation and offset do not apply.
//
// A cell is used from one thread at a time. step() neither allocates nor
// branches beyond noise and the enabled filters; setHeadstage() solves
// the circuit again (some microseconds) only when a setting of the circuit
// changes, and setSamplePeriod() when the period changes.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

namespace pelmora::sim {

enum class CellKind { WholeCell, Open, Sealed };  // Open: pipette in bath; Sealed: seal without a cell

struct CellParams {
    CellKind kind = CellKind::WholeCell;
    double rs = 10e6;          // series (pipette) resistance, ohm
    double rm = 500e6;         // membrane resistance, ohm
    double cm = 33e-12;        // membrane capacitance, F
    double seal = 2e9;         // seal resistance, ohm
    double cpip = 5e-12;       // pipette (fast) capacitance, F
    double vj = 0.0;           // junction potential, V
    double noise_rms = 1e-12;  // current noise, A RMS
};

// The defaults, varied a little per channel (deterministic).
CellParams defaultCellParams(int channel);
// A configured cell varied the same way per channel: rs, rm, cm, seal and cpip
// within 5 %, noise within 3 %; kind and vj unchanged.
CellParams variedCellParams(const CellParams& base, int channel);

struct HeadstageSettings {        // what the amplifier's settings do, in physical units
    double feedback_ohm = 500e6;  // transimpedance of the selected gain (V per A)
    double bessel_hz = 0;         // 0: off
    double hpf_hz = 0;            // 0: off
    double leak_siemens = 0;      // leak subtraction conductance
    double cfast_farad = 0;       // fast capacitance compensation
    double cslow_farad = 0;       // slow (whole-cell) capacitance compensation
    double rs_comp_ohm = 0;       // series-resistance estimate used with cslow
    double jp_volt = 0;           // junction-potential correction added to the command
    double offset_amp = 0;        // input offset of this source/gain/filter, A
    bool vclamp = true;           // false: current clamp (the command is a current)
    // Slow compensation banks (a device maps its slow-capacitance registers
    // onto them): entry k removes the charge cslow_bank_farad[k] x dV of a
    // command change with the fixed time constant kCslowBankTau[k], so its
    // effect is linear in its setting. Used alongside (or instead of)
    // cslow_farad with rs_comp_ohm.
    std::array<double, 4> cslow_bank_farad{};
};

// Time constants of the slow compensation bank, seconds.
inline constexpr std::array<double, 4> kCslowBankTau = {20e-6, 80e-6, 320e-6, 1280e-6};

// Time constant with which the headstage drives the pipette to a new command.
inline constexpr double kCommandRiseSeconds = 1e-6;

class ModelCell {
public:
    ModelCell(const CellParams& params, std::uint64_t seed);

    void setSamplePeriod(double seconds);  // clamped to [0.1 us, 1 s]; non-finite ignored
    void setHeadstage(const HeadstageSettings& settings);
    const CellParams& params() const { return params_; }
    const HeadstageSettings& headstage() const { return hs_; }
    double samplePeriod() const { return period_; }

    // Advances one sample period under the command (V in voltage clamp, A in
    // current clamp) and returns the measured signal: amperes (voltage clamp)
    // or volts (current clamp), after compensations, filters and noise, before
    // the ADC.
    double step(double command);
    // Whether a step of command would give the last output again and leave
    // the cell as it is (a noiseless cell settled at that command).
    bool stillAt(double command) const {
        return still_ && std::bit_cast<std::uint64_t>(command) == std::bit_cast<std::uint64_t>(still_command_);
    }
    // n steps of the command the cell stands still at (stillAt).
    void stepStill(std::uint64_t n) { still_steps_ += n; }
    void reset();  // back to rest (capacitors discharged, filters cleared)

private:
    static constexpr int kStates = 7;  // Va or Vp, Vm, Vc, four bank states
    using Vec = std::array<double, kStates>;

    void rebuildCircuit();
    void rebuildFilters();
    double noise();

    CellParams params_;
    HeadstageSettings hs_;
    double period_ = 50e-6;

    // Exact discrete circuit: x' = phi x + gam_u u + gam_1; y = h x + g_u u + g_1.
    // Every state depends only on the first two and itself, so phi is kept as
    // its first two columns and its diagonal (zero where a column covers it).
    Vec phi0_{}, phi1_{}, diag_{};
    Vec gam_u_{}, gam_1_{}, h_{};
    double g_u_ = 0, g_1_ = 0;
    Vec x_{};
    bool noise_in_input_ = false;  // current clamp: the noise is a current into the pipette

    // Bessel low-pass: two biquads (transposed direct form II).
    struct Biquad {
        double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
        double z1 = 0, z2 = 0;
    };
    std::array<Biquad, 2> lp_{};
    bool lp_on_ = false;
    // One-pole high-pass.
    double hp_a_ = 0, hp_x_ = 0, hp_y_ = 0;
    bool hp_on_ = false;

    // A noiseless cell held at one command settles where a step leaves the
    // output and every state it depends on as they were: from there each step
    // of that command gives the same output, which step() returns without
    // computing it again. The states the output does not depend on (a bank
    // that is off) go on following Va: their steps are counted and made up,
    // one by one, when the cell next needs them (catchUp).
    void catchUp();
    // State r after a step from x0, x1 and its own value xr under input u.
    double stateStep(int r, double x0, double x1, double xr, double u) const {
        return phi0_[r] * x0 + phi1_[r] * x1 + diag_[r] * xr + gam_u_[r] * u + gam_1_[r];
    }
    bool still_ = false;
    double still_command_ = 0, still_input_ = 0, still_output_ = 0;
    std::uint64_t still_steps_ = 0;  // steps the free states have to make up

    // Noise generator (xoshiro256**, polar Gaussian with one value cached).
    std::array<std::uint64_t, 4> rng_{};
    double spare_ = 0;
    bool has_spare_ = false;
};

// The deterministic per-channel input offset of a source, gain and filter
// setting, in A, so that auto-offset and calibration procedures have a truth
// to converge to.
double inputOffset(int channel, int source, int gain_index, int hpf_index);
// The same plus the deterministic voltage offset of the stage after the
// feedback resistance (within 2 mV), referred to the input: it shows in the
// counts at every gain, where the current offset alone vanishes at low gains.
double inputOffset(int channel, int source, int gain_index, int hpf_index, double feedback_ohm);

// ADC: counts = round(signal_volts / volts_per_count), clipped to
// [-32768, 32767]; signal_volts is the measured current times the feedback
// resistance (voltage clamp) or the measured potential (current clamp).
// NaN or a volts_per_count that is not finite and positive gives 0.
std::int16_t toCounts(double signal_volts, double volts_per_count);

}  // namespace pelmora::sim
