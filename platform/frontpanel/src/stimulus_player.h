// One stimulus of a board: the tables and program word the driver wrote, the
// holding level, and the player that turns them into a command per sample.
//
// Table A and table B hold four pages of 64 four-byte entries: segments,
// per-iteration deltas, segments again, zeros. A set segment has a 12-bit
// level code and 32 ticks (16 in A, 16 in B); its delta entry a signed 12-bit
// code change and signed 32 ticks. A ramp (shape 3 up, 2 down in A byte 1)
// has its first code, 14 bits of steps, 16 ticks per step and a 4-bit step code.
#pragma once

#include <cstdint>
#include <vector>

#include "headstage.h"

namespace pelmora::frontpanel {

struct StimulusProgram {
    std::vector<uint8_t> tableA, tableB;
    std::vector<uint8_t> compact;  // model code 1: {level code, ticks} entries
    int segments = 0;
    int deltas = 1;
    int repeats = 1;  // 0: until stopped
};

class StimulusPlayer {
public:
    // Starts playing prog at the sample period; false (and nothing plays) for an empty program.
    bool start(const StimulusProgram& prog, const StimulusDac& dac, double period);
    void stop() { playing_ = false; }
    bool playing() const { return playing_; }
    // The command of the next sample: the program's level, or hold once it has played out.
    double next(double hold);

private:
    struct Piece {
        uint64_t samples;  // samples of one step
        int steps;         // 1 for a level
        double volts;      // first step
        double stepVolts;  // change per step
    };
    bool loadIteration();  // the pieces of the current delta iteration; false when none has samples

    StimulusProgram prog_;
    StimulusDac dac_;
    double period_ = 50e-6;
    bool playing_ = false;
    int delta_ = 0, repeat_ = 0;
    std::vector<Piece> pieces_;
    size_t piece_ = 0;
    int step_ = 0;
    uint64_t left_ = 0;
};

}  // namespace pelmora::frontpanel
