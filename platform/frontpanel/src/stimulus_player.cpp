/*
 * Turns a stimulus program into one voltage per sample. start copies the program and has
 * loadIteration expand the first delta iteration into pieces, each a number of steps of equal
 * length. next then counts down the samples of a step, moves through steps and pieces, and reloads
 * the list with the new delta_ when it runs out. Until start succeeds, and after the last
 * iteration, next hands back the caller's hold value.
 */
#include "stimulus_player.h"

#include <cmath>

namespace pelmora::frontpanel {

namespace {

constexpr size_t kEntries = 64;

// Little-endian entry i of a page: page 1, entry 2 begins at byte 4 * 66 = 264. An entry that runs
// past the table reads as 0, so short or empty tables are allowed.
uint32_t entry(const std::vector<uint8_t>& table, size_t page, size_t i) {
    const size_t at = 4 * (page * kEntries + i);
    if (at + 4 > table.size()) return 0;
    return uint32_t(table[at]) | uint32_t(table[at + 1]) << 8 | uint32_t(table[at + 2]) << 16 |
           uint32_t(table[at + 3]) << 24;
}

// count must stay below 32, where the shift would be undefined.
uint32_t field(uint32_t word, int first, int count) { return (word >> first) & ((1u << count) - 1); }

// Moves bit 11 into the sign bit and shifts back, so 0xFFF gives -1 and 0x7FF gives 2047.
int32_t signed12(uint32_t v) { return int32_t(v << 20) >> 20; }

// Samples of a duration, rounded half up.
uint64_t samplesOf(double seconds, double period) {
    const double n = seconds / period + 0.5;
    return n > 0 ? uint64_t(n) : 0;
}

}  // namespace

bool StimulusPlayer::start(const StimulusProgram& prog, const StimulusDac& dac, double period) {
    prog_ = prog;
    dac_ = dac;
    period_ = period > 0 ? period : 50e-6;
    // Must come before loadIteration, which scales the segment changes by delta_.
    delta_ = repeat_ = 0;
    playing_ = loadIteration();
    return playing_;
}

bool StimulusPlayer::loadIteration() {
    pieces_.clear();
    piece_ = 0;
    step_ = 0;
    uint64_t total = 0;
    // Compact entries take precedence over the tables, and no per-iteration change applies to
    // them.
    if (!prog_.compact.empty()) {
        for (size_t at = 0; at + 4 <= prog_.compact.size(); at += 4) {
            const uint32_t code = prog_.compact[at] | (prog_.compact[at + 1] & 0x0F) << 8;
            const uint32_t ticks = prog_.compact[at + 2] | prog_.compact[at + 3] << 8;
            pieces_.push_back({samplesOf(ticks * dac_.tick, period_), 1, dac_.volts(code), 0});
            total += pieces_.back().samples;
        }
    } else {
        const size_t n = std::min<size_t>(size_t(std::max(0, prog_.segments)), kEntries);
        for (size_t i = 0; i < n; ++i) {
            const uint32_t a = entry(prog_.tableA, 0, i), b = entry(prog_.tableB, 0, i);
            const uint32_t shape = field(a, 12, 2);
            const long long code = field(a, 0, 12);
            if (shape == 3 || shape == 2) {
                const int steps = int(field(a, 14, 2) | field(a, 16, 6) << 2 | field(b, 20, 4) << 8 | field(b, 24, 2) << 12);
                const uint32_t ticks = field(a, 22, 2) | field(a, 24, 8) << 2 | field(b, 26, 6) << 10;
                const double step = double(field(b, 16, 4)) * dac_.lsb * (shape == 3 ? 1 : -1);
                pieces_.push_back({samplesOf(ticks * dac_.tick, period_), steps, dac_.volts(code), step});
                total += pieces_.back().samples * uint64_t(std::max(0, steps));
            } else {
                const uint32_t da = entry(prog_.tableA, 1, i), db = entry(prog_.tableB, 1, i);
                // The change counts from the programmed value, once per iteration done: 100 ticks
                // with a change of -30 give 100, 70, 40, 10, then -20, which is clamped to 0 below
                // and leaves a piece that is skipped.
                const long long ticks = (long long)(field(a, 16, 16) | field(b, 16, 16) << 16) +
                                        (long long)delta_ * int32_t(field(da, 16, 16) | field(db, 16, 16) << 16);
                const long long level = code + (long long)delta_ * signed12(field(da, 0, 12));
                pieces_.push_back({samplesOf(double(std::max(0LL, ticks)) * dac_.tick, period_), 1,
                                   dac_.volts(level), 0});
                total += pieces_.back().samples;
            }
        }
    }
    // A total above 0 means some piece has both samples and steps, so the skip below stops at a
    // valid index.
    if (total == 0) return false;
    while (piece_ < pieces_.size() && (pieces_[piece_].samples == 0 || pieces_[piece_].steps <= 0)) ++piece_;
    left_ = pieces_[piece_].samples;
    return true;
}

double StimulusPlayer::next(double hold) {
    if (!playing_) return hold;
    while (left_ == 0) {
        if (++step_ >= pieces_[piece_].steps) {
            step_ = 0;
            do {
                ++piece_;
            } while (piece_ < pieces_.size() && (pieces_[piece_].samples == 0 || pieces_[piece_].steps <= 0));
            if (piece_ == pieces_.size()) {
                // A delta count below 1 still plays one iteration per repeat; 3 deltas and 2
                // repeats play 6 iterations.
                const int deltas = std::max(1, prog_.deltas);
                if (++delta_ >= deltas) {
                    delta_ = 0;
                    ++repeat_;
                    if (prog_.repeats > 0 && repeat_ >= prog_.repeats) {
                        playing_ = false;
                        return hold;
                    }
                }
                // Rebuilds pieces_ and sets piece_, step_ and left_, hence the break. An iteration
                // without samples ends the playback.
                if (!loadIteration()) {
                    playing_ = false;
                    return hold;
                }
                break;
            }
        }
        left_ = pieces_[piece_].samples;
    }
    --left_;
    const Piece& p = pieces_[piece_];
    return p.volts + p.stepVolts * step_;
}

}  // namespace pelmora::frontpanel
