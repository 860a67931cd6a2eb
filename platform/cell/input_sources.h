// The inputs a headstage switches between: nothing connected (source 0), the
// pipette with its cell (source 1) and the model resistor (source 2). Each
// input has its own circuit state; the amplifier's settings act on all alike.
// Without the cell, the noise is the resistors' thermal noise over the band
// up to half the sample rate (the feedback resistor's, and the model
// resistor's with it).
//
// Between acquisitions a real headstage goes on clamping its inputs at the
// holding level: settle() lets them catch up on that time.
#pragma once

#include <cstdint>

#include "model_cell.h"

namespace pelmora::sim {

inline constexpr double kModelResistorOhm = 1.1e8;

// Johnson noise current of a conductance over the band up to 1 / (2 period), A RMS.
double thermalNoise(double siemens, double sample_period);

class InputSources {
public:
    InputSources(const CellParams& head, std::uint64_t seed);

    void setSamplePeriod(double seconds);
    void setHeadstage(const HeadstageSettings& settings);
    // 0: open input, 2: model resistor, anything else: the cell.
    void select(int source);
    int selected() const { return source_; }
    double step(double command);  // the selected input
    // The selected input's stillAt and stepStill (ModelCell).
    bool stillAt(double command) const { return selectedCell().stillAt(command); }
    void stepStill(std::uint64_t n) { const_cast<ModelCell&>(selectedCell()).stepStill(n); }
    // Advances every input by up to max_seconds under the command.
    void settle(double seconds, double command, double max_seconds = 0.1);

    const CellParams& head() const { return cell_.params(); }
    // Noise of an input at a feedback resistance, A RMS per sample.
    double noise(int source, double feedback_ohm) const;

private:
    const ModelCell& selectedCell() const { return source_ == 0 ? open_ : source_ == 2 ? model_ : cell_; }
    CellParams openParams(double feedback_ohm) const;
    CellParams modelParams(double feedback_ohm) const;

    std::uint64_t seed_;
    double period_ = 50e-6;
    double feedback_ = 0;
    int source_ = 1;
    HeadstageSettings settings_;
    ModelCell cell_, open_, model_;
};

}  // namespace pelmora::sim
