/*
 * Turns amplifier segments into drawable geometry: stepPlotPoints gives the staircase for the
 * preview stores, and stimulusGraphLines gives pixel lines scaled by stimulusGraphBounds. The
 * segment type decides the arithmetic: 0 is a constant level, 1 shifts by its deltas with each
 * sweep, and 2 climbs in stairs within a sweep. No state is kept between calls.
 */
#include "protocols/segment_plot.h"

#include <algorithm>
#include <cmath>

namespace {
void addLevel(StepPlot& plot, double t, double d, double v) {
    plot.times.push_back(t);
    plot.times.push_back(t + d);
    plot.values.push_back(v);
    plot.values.push_back(v);
}
}  // namespace

StepPlot stepPlotPoints(const std::vector<pelmora_stimulus_segment_ex>& segments, int sweeps) {
    StepPlot plot;
    double t = 0;
    for (int i = 0; i < sweeps; ++i) {
        for (const auto& s : segments) {
            if (s.type == 0) {
                addLevel(plot, t, s.duration, s.value);
                t += s.duration;
            } else if (s.type == 1) {
                // Sweep 0 uses the base numbers. With duration 0.1, duration_delta 0.05, value 1
                // and value_delta 2, sweep 2 lasts 0.2 at level 5.
                const double d = s.duration + i * s.duration_delta;
                addLevel(plot, t, d, s.value + i * s.value_delta);
                t += d;
            } else if (s.type == 2) {
                // k counts stairs, so the ramp restarts in each sweep: value 0, value_delta 2 and
                // 3 steps give 0, 2, 4. Zero or negative steps add nothing.
                for (int k = 0; k < s.ramp_steps; ++k) {
                    addLevel(plot, t, s.duration, s.value + k * s.value_delta);
                    t += s.duration;
                }
            }
        }
    }
    return plot;
}

// Must agree with the points addLevel produces in one sweep; the check on ramp_steps keeps a
// negative count from lowering the total.
int sweepPointCount(const std::vector<pelmora_stimulus_segment_ex>& segments) {
    int n = 0;
    for (const auto& s : segments) {
        if (s.type == 0 || s.type == 1)
            n += 2;
        else if (s.type == 2 && s.ramp_steps > 0)
            n += 2 * s.ramp_steps;
    }
    return n;
}

double sweepDuration(const std::vector<pelmora_stimulus_segment_ex>& segments) {
    double total = 0;
    for (const auto& s : segments) {
        if (s.type == 0 || s.type == 1)
            total += s.duration;
        else if (s.type == 2 && s.ramp_steps > 0)
            total += s.duration * s.ramp_steps;
    }
    return total;
}

bool hasDeltaSegment(const std::vector<pelmora_stimulus_segment_ex>& segments) {
    return std::any_of(segments.begin(), segments.end(), [](const auto& s) { return s.type == 1; });
}

StimulusGraphBounds stimulusGraphBounds(const std::vector<pelmora_stimulus_segment_ex>& segments, int sweeps) {
    StimulusGraphBounds b;
    if (segments.empty()) return b;
    double top = -INFINITY, bottom = INFINITY, length = 0;
    for (const auto& s : segments) {
        double lo = s.value, hi = s.value, len = s.duration;
        if (s.type == 2) {
            // A negative value_delta puts the end below the start, so both limits go through min
            // and max.
            lo = std::min(s.value, s.value + s.ramp_steps * s.value_delta);
            hi = std::max(s.value, s.value + s.ramp_steps * s.value_delta);
            len = s.ramp_steps * s.duration;
        } else if (s.type == 1) {
            lo = std::min(s.value, s.value + sweeps * s.value_delta);
            hi = std::max(s.value, s.value + sweeps * s.value_delta);
        }
        top = std::max(top, hi);
        bottom = std::min(bottom, lo);
        length += len;
    }
    top = top + 0.1 * (top - bottom);
    bottom = bottom - 0.1 * (top - bottom);
    // A flat stimulus would make y() in stimulusGraphLines divide by zero. One unit on either side
    // prevents that: a level of 3 spans 2 to 4.
    if (top == bottom) {
        top += 1;
        bottom -= 1;
    }
    b.top = top;
    b.bottom = bottom;
    b.total_time = sweeps * length;
    return b;
}

std::vector<GraphLine> stimulusGraphLines(const std::vector<pelmora_stimulus_segment_ex>& segments, int sweeps,
                                          int width, int height) {
    std::vector<GraphLine> lines;
    if (segments.empty() || sweeps <= 0) return lines;
    const StimulusGraphBounds b = stimulusGraphBounds(segments, sweeps);
    // A stimulus of no length has no time axis to draw on.
    if (!(b.total_time > 0) || !std::isfinite(b.total_time) || !std::isfinite(b.top) || !std::isfinite(b.bottom))
        return lines;
    const auto x = [&](double u) { return width * u / b.total_time; };
    // Pixel rows grow downwards, so top maps to 0 and bottom to height: with bounds 4 and 2 and
    // height 100, v = 3 gives 50.
    const auto y = [&](double v) { return height * (v - b.top) / (b.bottom - b.top); };
    double t = 0;
    double previous_end = 0;
    bool first = true;
    for (int i = 0; i < sweeps; ++i) {
        for (const auto& s : segments) {
            double start = s.value, end = s.value, end_time = t + s.duration;
            if (s.type == 2) {
                end = s.value + s.ramp_steps * s.value_delta;
                end_time = t + s.ramp_steps * s.duration;
            } else if (s.type == 1) {
                start = end = s.value + i * s.value_delta;
            }
            // A vertical line joins the previous end to this start, across sweep borders too.
            if (!first) lines.push_back({x(t), y(previous_end), x(t), y(start)});
            lines.push_back({x(t), y(start), x(end_time), y(end)});
            first = false;
            previous_end = end;
            t = end_time;
        }
    }
    return lines;
}
