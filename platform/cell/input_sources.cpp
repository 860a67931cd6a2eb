/*
 * Keeps three model circuits and passes each sample to the selected one. The two resistor inputs
 * take their noise from the feedback resistance and the sample period, so a new value of either
 * replaces them with circuits at rest. The cell keeps its state and its own noise. Idle time
 * advances all three.
 */
#include "input_sources.h"

#include <algorithm>
#include <cmath>

namespace pelmora::sim {

double thermalNoise(double siemens, double sample_period) {
    constexpr double kFourKT = 4 * 1.380649e-23 * 295.0;
    if (!(siemens > 0) || !(sample_period > 0)) return 0;
    // 500 Mohm at 50 us: sqrt(1.63e-20 * 2e-9 / 1e-4), about 0.57 pA RMS.
    return std::sqrt(kFourKT * siemens / (2 * sample_period));
}

// The resistor inputs' parameters depend on period_, which is declared before the cells and so is
// already set.
InputSources::InputSources(const CellParams& head, std::uint64_t seed)
    : seed_(seed), cell_(head, seed), open_(openParams(500e6), seed), model_(modelParams(500e6), seed) {}

CellParams InputSources::openParams(double feedback_ohm) const {
    CellParams p;
    p.kind = CellKind::Sealed;
    p.seal = 1e15;
    p.cpip = 0;
    p.noise_rms = thermalNoise(1 / feedback_ohm, period_);
    return p;
}

CellParams InputSources::modelParams(double feedback_ohm) const {
    CellParams p;
    p.kind = CellKind::Open;
    p.rs = kModelResistorOhm;
    p.seal = 1e15;
    p.cpip = 0;
    p.noise_rms = thermalNoise(1 / feedback_ohm + 1 / kModelResistorOhm, period_);
    return p;
}

double InputSources::noise(int source, double feedback_ohm) const {
    if (source == 0) return openParams(feedback_ohm).noise_rms;
    if (source == 2) return modelParams(feedback_ohm).noise_rms;
    return cell_.params().noise_rms;
}

void InputSources::setSamplePeriod(double seconds) {
    if (!(seconds > 0) || seconds == period_) {
        cell_.setSamplePeriod(seconds);
        return;
    }
    period_ = seconds;
    cell_.setSamplePeriod(seconds);
    // Zero differs from every positive resistance, so setHeadstage rebuilds even with unchanged
    // settings.
    feedback_ = 0;  // the noise band changed: rebuild the resistor inputs
    setHeadstage(settings_);
}

void InputSources::setHeadstage(const HeadstageSettings& settings) {
    settings_ = settings;
    if (settings.feedback_ohm > 0 && settings.feedback_ohm != feedback_) {
        feedback_ = settings.feedback_ohm;
        // The seed moves on so that each rebuilt input draws a new noise sequence; a new ModelCell
        // starts at its default period and needs period_ again.
        open_ = ModelCell(openParams(feedback_), seed_ += 0x9E3779B97F4A7C15ULL);
        model_ = ModelCell(modelParams(feedback_), seed_ += 0x9E3779B97F4A7C15ULL);
        open_.setSamplePeriod(period_);
        model_.setSamplePeriod(period_);
    }
    cell_.setHeadstage(settings);
    open_.setHeadstage(settings);
    model_.setHeadstage(settings);
}

void InputSources::select(int source) { source_ = source; }

double InputSources::step(double command) {
    if (source_ == 0) return open_.step(command);
    if (source_ == 2) return model_.step(command);
    return cell_.step(command);
}

void InputSources::settle(double seconds, double command, double max_seconds) {
    if (!(seconds > 0)) return;
    // Time beyond max_seconds is dropped: 1 s capped at 0.1 s gives about 2000 steps of 50 us.
    const int steps = int(std::min(seconds, max_seconds) / period_);
    for (ModelCell* c : {&cell_, &open_, &model_})
        for (int i = 0; i < steps; ++i) c->step(command);
}

}  // namespace pelmora::sim
