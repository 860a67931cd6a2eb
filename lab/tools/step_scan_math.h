// Arithmetic of the IV step scan and the resistance tests, without widgets:
// window means over the acquisition store, the IV point and reference line
// per sweep, resistance read-out texts and limits, the vacuum output ramp and
// the text of the IV results files.
#pragma once

#include <QString>

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "pelmora_amp.h"

class CaptureData;

namespace step_scan {

// Mean of samples [first, end) of one channel, as a float. Samples beyond the
// store are not read: the mean runs over the part of the window it holds. An
// empty window gives 0 / 0 (not a number).
float windowMean(std::span<const float> samples, long long first, long long end);

// Bytes of memory that can be taken now without swapping: the MemAvailable
// line of a meminfo text (kB), or 0 when it has none.
std::uint64_t availableMemory(std::istream& meminfo);
// The same for this computer now; 0 when unknown.
std::uint64_t availableMemory();
// What a scan's store may take of `available` free bytes. Its pages are taken
// only as the sweeps are written, while the program and the rest of the
// system go on taking theirs: a quarter of what is free, and at least
// scan_memory_reserve bytes, stay for them.
constexpr std::uint64_t scan_memory_reserve = std::uint64_t{512} << 20;
std::uint64_t scanMemoryLimit(std::uint64_t available);

// Sample index of a time: seconds / sample_period truncated toward zero (a
// quotient within rounding of a whole number is that number); 0 for a
// non-finite result or a period that is not positive.
int sampleIndex(double seconds, double sample_period);

// One sweep of the IV curve, for channels 0 .. channel_count - 1. Per channel
// the locks of store, results, results_x and results_line are taken in this
// order. results[c][sweep] = mean of [first, end); sweep 0 sizes results_x
// and results_line to 1 value, sweep 1 to `sweeps` values and fills the step
// voltages and the straight line through the first two means. Point k is a
// sweep of step k % steps (a stimulus that repeats plays its steps again):
// its voltage x0 + (k % steps) * dx, its line value that of its step.
struct IVSweep {
    int sweep = 0;
    int sweeps = 0;
    int steps = 0;  // steps of the delta sequence; 0: as many as sweeps
    long long first = 0;
    long long end = 0;
    double x0 = 0;  // holding + initial value of the delta segment
    double dx = 0;  // delta per sweep
};
void processSweep(CaptureData& store, CaptureData& results, CaptureData& results_x,
                  CaptureData& results_line, int channel_count, const IVSweep& sweep);
// The point of sweep s.sweep of channel c with the given mean, and on sweeps
// 0 and 1 the channel's step voltages and line, as processSweep stores them;
// takes the channel's locks of results, results_x and results_line in order.
void storePoint(CaptureData& results, CaptureData& results_x, CaptureData& results_line, int c,
                const IVSweep& s, float mean);

// Rendered first-stimulus description used by the IV computations.
struct SweepShape {
    double window_length = 0;  // seconds, sum of the segment durations (ramps times steps)
    std::vector<double> delta_initials;
    std::vector<double> delta_steps;
};
SweepShape sweepShape(const std::vector<pelmora_stimulus_segment_ex>& segments);

// Averaging window in seconds from a marker list: the two markers in order
// when there are exactly two, else 0 .. 0.1 s.
std::pair<double, double> markerWindow(const std::vector<double>& markers);

// Averaging window of a stimulus without a marker pair: 70 % to 95 % of the
// delta segment `delta` of a sweep whose segments last `durations` seconds,
// where the step response has settled. An index outside the list gives 0 .. 0.
std::pair<double, double> deltaSegmentWindow(const std::vector<double>& durations, int delta);
// The same window on the first delta segment of rendered segments (ramps last
// their steps); 0 .. 0 without a delta segment.
std::pair<double, double> settledWindow(const std::vector<pelmora_stimulus_segment_ex>& segments);

// The three segments of the resistance test pulse (volts, seconds):
// holding, holding + pulse, holding.
std::vector<pelmora_stimulus_segment_ex> testPulse(double holding, double holding_duration,
                                                   double pulse, double pulse_duration);

// "12MOhms" right-aligned to 12 characters (megaohms truncated toward zero);
// "--" for a resistance that is not finite (one the channels cannot give).
std::string resistanceText(double ohms);
// "Ch " + channel + 1 right-aligned to 5 + ": " + resistanceText.
std::string resistanceLine(int channel, double ohms);
// A value as a table cell shows it: three significant digits, a blank, the
// SI prefix (micro as the micro sign) and the unit: "407 MOhm", "12.7 kOhm",
// "5 \u00b5V"; "n/a" for a value that is not finite.
std::string quantityText(double value, const std::string& unit);
// A resistance in the data table: quantityText in ohms.
std::string resistanceCell(double ohms);
// Strictly between the limits.
bool withinLimits(double ohms, double min_ohms, double max_ohms);
// How a reading compares with its limits: none for a resistance that is not
// finite (one the channels cannot give), which is no failure.
enum class Verdict { pass, fail, none };
Verdict judge(double ohms, double min_ohms, double max_ohms);
// A limit field's megaohms in ohms; 0 for a text that is not a number.
double limitOhms(const QString& megaohms_text);
// The vacuum utility-DAC output for a resistance on the line through A and B,
// held at the end values outside them.
double vacuumOutput(double ohms, double r_a, double v_a, double r_b, double v_b);

struct Limits {
    double min = 0;
    double max = 0;
};
// Per position present in all three lists: fail when a reading lies outside
// its limits (strictly within passes), else none when a reading is missing
// (one the channels cannot give), else pass.
std::vector<Verdict> verdicts(const std::vector<double>& hole, const std::vector<double>& seal,
                              const std::vector<double>& whole, Limits hole_limits, Limits seal_limits,
                              Limits whole_limits);

// A double as a default-formatted stream writes it (%g, precision 6).
std::string formatNumber(double value);
// The unit in which the program shows values of a unit: amperes in pA, volts
// in mV, any other unit as it is.
struct DisplayUnit {
    double scale = 1;  // the value is divided by this
    std::string name;
};
DisplayUnit displayUnit(const std::string& unit);
// Step column header: the step's level and unit, then on a second line the
// unit of the column's values in brackets: "-80 mV\n(pA)".
std::string stepHeader(double level, const std::string& level_unit, const std::string& value_unit);
// A value of the data table in its display unit, as formatNumber writes it.
std::string tableValue(float value, const std::string& unit);

// "yyyyMMdd_hhmmss" + "_IV_results.txt".
std::string resultsTextName(const std::string& timestamp);
// The first of "<timestamp><ending>", "<timestamp>_2<ending>", "<timestamp>_3<ending>",
// ... that names nothing in folder, so a scan never replaces an earlier file.
std::string freeResultsName(const std::string& folder, const std::string& timestamp, const std::string& ending);
// Header lines of the IV results text file for n channels: the channel
// numbers, then per channel the unit of the steps and of the values.
void writeResultsHeader(std::ostream& out, int channels, const std::string& x_unit, const std::string& y_unit);
// One step line: per channel x, tab, y, tab; then the line end.
void writeResultsLine(std::ostream& out, const std::vector<double>& x, const std::vector<double>& y);

// The last line of a results file whose scan ended before its last step:
// "Cut short after <lines> of <sweeps> sweeps." and the line end.
void writeResultsCutShort(std::ostream& out, int lines, int sweeps);

// The tab-separated "_IV_results.csv" file of a finished scan: header lines,
// then one line per step while every channel holds a value for it.
void writeResultsCsv(std::ostream& out, CaptureData& results, CaptureData& results_x,
                     int channels, int steps);

}  // namespace step_scan

namespace seal_test {

// Sample counts of the 0.3 s seal-test read at sample period p: n samples in
// all, i0 and i1 the positions 2000 samples (at most half a segment) before
// the ends of the first two 0.1 s segments (truncated toward zero). n is capped at max_samples and is 0
// for a period that is not positive.
struct Positions {
    int n = 0;
    int i0 = 0;
    int i1 = 0;
    int length = 1000;  // samples each mean covers
};
constexpr int max_samples = 16 * 1024 * 1024;
Positions positions(double sample_period);
// Mean of the block [first, first + length) that lies within the count
// samples read; not a number when none of it does.
double blockMean(const std::vector<short>& buffer, unsigned count, int first, int length = 1000);
// The test pulse: 0 V, 0.1 V, 0 V, 0.1 s each.
std::vector<pelmora_stimulus_segment_ex> testPulse();

}  // namespace seal_test

namespace membrane_test {

// Pulse periods in seconds by slider position, slowest first.
const std::vector<double>& periods();
// Period at a slider position, clamped to the table.
double period(int position);
// A read-out value with four significant digits in fixed notation (no
// exponent): 35.36, 512.3, 1235, 0.04200.
QString readout(double value);
// "<1/T>Hz" with six significant digits.
QString frequencyLabel(int position);
// One segment record (volts, seconds): type, value, value_delta, duration,
// ramp_steps; the other fields 0.
pelmora_stimulus_segment_ex segment(int type, double value, double delta, double duration, int steps = 0);
// Square wave around holding h (volts): h for T/2, h + pulse for T, h for T/2.
std::vector<pelmora_stimulus_segment_ex> squareWave(double holding, double pulse, double period);
// Triangle: three 1 mV staircases of 0.25 ms steps through +-100 mV around the
// holding level (given in millivolts) and a 20 ms rest.
std::vector<pelmora_stimulus_segment_ex> triangleWave(double holding_mv);

}  // namespace membrane_test
