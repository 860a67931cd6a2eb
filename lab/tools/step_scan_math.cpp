/*
 * Holds the calculations behind the IV scan, the resistance read-outs and the test pulses, and
 * keeps no changing state between calls. For a scan, sweepShape and the window functions turn
 * stimulus segments into levels and times, sampleIndex turns times into sample positions, and
 * processSweep passes the windowMean of each channel to storePoint. The write functions put values
 * out as text. Where several channel mutexes are held together, the order is store, results,
 * results_x, results_line. Sweep 0 has to be stored before sweep 1, whose line starts from its
 * value.
 */
#include "tools/step_scan_math.h"

#include <QMutexLocker>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <istream>
#include <iterator>
#include <limits>
#include <ostream>
#include <sstream>

#if __has_include(<unistd.h>)
#include <unistd.h>
#endif

#include "acquisition/capture_data.h"

namespace step_scan {

float windowMean(std::span<const float> samples, long long first, long long end)
{
    const long long size = static_cast<long long>(samples.size());
    const long long lo = std::clamp(first, 0LL, size);
    // The lower bound is lo, so a window wholly past the store gives n = 0 and not a negative
    // count. With 10 samples, first 8 and end 14 average samples 8 and 9.
    const long long hi = std::clamp(end, lo, size);
    // Four running sums in double: a float's 24 bits summed over any window
    // a store holds lose nothing the float mean keeps, and the sums vectorise.
    double lane[4] = {0, 0, 0, 0};
    const float* p = samples.data() + lo;
    const long long n = hi - lo, whole = n - n % 4;
    for (long long i = 0; i < whole; i += 4)
        for (int j = 0; j < 4; ++j)
            lane[j] += p[i + j];
    for (long long i = whole; i < n; ++i)
        lane[0] += p[i];
    const double sum = (lane[0] + lane[1]) + (lane[2] + lane[3]);
    long long count = hi - lo;
    if (end <= first)
        count = 0;
    if (count == 0)
        return std::numeric_limits<float>::quiet_NaN();
    return static_cast<float>(sum / count);
}

// Stops at the first line whose key matches. A number that cannot be read, an unknown unit or a
// byte count past 64 bits gives 0; a number without a unit is taken as bytes.
std::uint64_t availableMemory(std::istream& meminfo)
{
    std::string line;
    while (std::getline(meminfo, line)) {
        std::istringstream fields(line);
        std::string key, unit;
        std::uint64_t value = 0;
        if (!(fields >> key) || key != "MemAvailable:")
            continue;
        if (!(fields >> value))
            return 0;
        fields >> unit;
        if (unit.empty())
            return value;
        if (unit == "kB")
            return value > std::numeric_limits<std::uint64_t>::max() / 1024 ? 0 : value * 1024;
        return 0;
    }
    return 0;
}

std::uint64_t availableMemory()
{
    std::ifstream meminfo("/proc/meminfo");
    if (meminfo) {
        // A result of 0 falls through to the page counts from sysconf.
        if (const std::uint64_t bytes = availableMemory(meminfo))
            return bytes;
    }
#if defined(_SC_AVPHYS_PAGES) && defined(_SC_PAGESIZE)
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0)
        return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
#endif
    return 0;
}

std::uint64_t scanMemoryLimit(std::uint64_t available)
{
    // The quarter outweighs the fixed reserve above 2 GiB: 4 GiB leaves 3 GiB, 1 GiB leaves 512
    // MiB, and 512 MiB or less leaves 0. The comparison keeps the unsigned subtraction from
    // wrapping.
    const std::uint64_t reserve = std::max(available / 4, scan_memory_reserve);
    return available > reserve ? available - reserve : 0;
}

int sampleIndex(double seconds, double sample_period)
{
    // Written as a negation so that a NaN period is refused too.
    if (!(sample_period > 0))
        return 0;
    const double q = seconds / sample_period;
    // A time that is a whole number of periods gives that number, whatever
    // the division's last bit (0.3 s / 50 us is 5999.999999999999).
    const double nearest = std::nearbyint(q);
    const double n = std::fabs(q - nearest) <= 1e-9 * std::max(1.0, std::fabs(q)) ? nearest : std::trunc(q);
    // The bounds keep the cast within int. NaN and infinity fail the rounding test above and
    // arrive here through trunc.
    if (!std::isfinite(n) || n > 2e9 || n < -2e9)
        return 0;
    return static_cast<int>(n);
}

void storePoint(CaptureData& results, CaptureData& results_x, CaptureData& results_line, int c,
                const IVSweep& s, float mean)
{
    if (c < 0 || c >= std::min({results.channel_count, results_x.channel_count, results_line.channel_count}) ||
        s.sweep < 0)
        return;
    QMutexLocker l1(&results.channel_mutex[c]);
    QMutexLocker l2(&results_x.channel_mutex[c]);
    QMutexLocker l3(&results_line.channel_mutex[c]);
    // Also shortens the list: sweep 0 of a new run drops the points left from the run before.
    results.samples[c].resize(static_cast<std::size_t>(s.sweep) + 1);
    results.samples[c][static_cast<std::size_t>(s.sweep)] = mean;
    const int steps = s.steps > 0 ? s.steps : std::max(s.sweeps, 1);
    auto x = [&](int k) { return static_cast<float>(s.x0 + (k % steps) * s.dx); };
    auto& xs = results_x.samples[c];
    auto& line = results_line.samples[c];
    if (s.sweep == 0) {
        xs.assign(1, x(0));
        line.assign(1, mean);
    } else if (s.sweep == 1 && s.sweeps >= 2) {
        // resize keeps element 0, written by sweep 0, which the loop below builds on.
        xs.resize(static_cast<std::size_t>(s.sweeps));
        line.resize(static_cast<std::size_t>(s.sweeps));
        for (int k = 1; k < s.sweeps; ++k) {
            xs[k] = x(k);
            // With steps 3, sweeps 6 and first means 1 and 3, the line is 1, 3, 5, 1, 3, 5. A NaN
            // mean carries into the values extrapolated from it.
            if (k >= steps)
                line[k] = line[k % steps];
            else
                line[k] = k == 1 ? mean : 2 * line[k - 1] - line[k - 2];
        }
    }
}

// The store's lock stays held while storePoint takes the other three, so code that locks these
// together must keep the same order or risk a deadlock.
void processSweep(CaptureData& store, CaptureData& results, CaptureData& results_x,
                  CaptureData& results_line, int channel_count, const IVSweep& s)
{
    channel_count = std::min({channel_count, store.channel_count, results.channel_count,
                              results_x.channel_count, results_line.channel_count});
    for (int c = 0; c < channel_count; ++c) {
        QMutexLocker l0(&store.channel_mutex[c]);
        storePoint(results, results_x, results_line, c, s, windowMean(store.samples[c], s.first, s.end));
    }
}

// A type 2 segment gives the duration of one ramp step, so 100 steps of 0.25 ms add 25 ms. Types
// other than 0 to 2 add nothing.
SweepShape sweepShape(const std::vector<pelmora_stimulus_segment_ex>& segments)
{
    SweepShape shape;
    for (const auto& seg : segments) {
        switch (seg.type) {
        case 0:
            shape.window_length += seg.duration;
            break;
        case 1:
            shape.window_length += seg.duration;
            shape.delta_initials.push_back(seg.value);
            shape.delta_steps.push_back(seg.value_delta);
            break;
        case 2:
            shape.window_length += seg.duration * seg.ramp_steps;
            break;
        default:
            break;
        }
    }
    return shape;
}

std::pair<double, double> markerWindow(const std::vector<double>& markers)
{
    if (markers.size() != 2)
        return {0.0, 0.1};
    return {std::min(markers[0], markers[1]), std::max(markers[0], markers[1])};
}

std::pair<double, double> deltaSegmentWindow(const std::vector<double>& durations, int delta)
{
    if (delta < 0 || static_cast<std::size_t>(delta) >= durations.size())
        return {0.0, 0.0};
    double start = 0;
    for (int k = 0; k < delta; ++k)
        start += durations[static_cast<std::size_t>(k)];
    const double length = durations[static_cast<std::size_t>(delta)];
    // For durations 0.1 and 0.2 with delta 1, the window runs from 0.24 to 0.29 s.
    return {start + 0.7 * length, start + 0.95 * length};
}

std::pair<double, double> settledWindow(const std::vector<pelmora_stimulus_segment_ex>& segments)
{
    std::vector<double> durations;
    int delta = -1;
    for (const auto& seg : segments) {
        // Skips the same types as sweepShape, so the window and the sweep length count the same
        // segments.
        if (seg.type < 0 || seg.type > 2)
            continue;
        // Taken before the push below, so the size is the index this segment is about to get.
        if (seg.type == 1 && delta < 0)
            delta = static_cast<int>(durations.size());
        durations.push_back(seg.type == 2 ? seg.duration * seg.ramp_steps : seg.duration);
    }
    return deltaSegmentWindow(durations, delta);
}

std::vector<pelmora_stimulus_segment_ex> testPulse(double holding, double holding_duration,
                                                   double pulse, double pulse_duration)
{
    auto flat = [](double value, double duration) {
        pelmora_stimulus_segment_ex seg{};
        seg.type = 0;
        seg.value = value;
        seg.duration = duration;
        return seg;
    };
    return {flat(holding, holding_duration), flat(pulse + holding, pulse_duration),
            flat(holding, holding_duration)};
}

namespace {
std::string padLeft(std::string text, std::size_t width)
{
    if (text.size() < width)
        text.insert(0, width - text.size(), ' ');
    return text;
}
}  // namespace

std::string resistanceText(double ohms)
{
    const double mega = std::trunc(ohms * 0.000001);
    if (!std::isfinite(mega))
        return padLeft("--", 12);
    // The clamp keeps the cast within long long. 12.7e6 ohms gives 12, and "12MOhms" gets five
    // leading blanks.
    const auto whole = static_cast<long long>(std::clamp(mega, -9e18, 9e18));
    return padLeft(std::to_string(whole) + "MOhms", 12);
}

std::string resistanceLine(int channel, double ohms)
{
    return "Ch " + padLeft(std::to_string(channel + 1), 5) + ": " + resistanceText(ohms);
}

std::string quantityText(double value, const std::string& unit)
{
    if (!std::isfinite(value))
        return "n/a";
    static const char* const prefixes[] = {"y", "z", "a", "f", "p", "n", "\u00b5", "m", "",
                                           "k", "M", "G", "T", "P", "E", "Z", "Y"};
    constexpr int none = 8;  // index of the empty prefix
    // For 12700, log10 is about 4.1, and a third of it rounds down to 1, the prefix k. Zero is
    // handled apart because its logarithm is minus infinity.
    int power = value == 0 ? 0 : static_cast<int>(std::floor(std::log10(std::fabs(value)) / 3));
    power = std::clamp(power, -none, none);
    char digits[64];
    // The test reads back the printed text, since rounding to three digits can reach 1000 after
    // the prefix was chosen. At the largest prefix the loop ends whatever the digits.
    for (;;) {
        std::snprintf(digits, sizeof digits, "%.3g", value / std::pow(1000.0, power));
        // 999.7 k rounds to 1 M.
        if (power == none || std::fabs(std::strtod(digits, nullptr)) < 1000)
            break;
        ++power;
    }
    return std::string(digits) + " " + prefixes[power + none] + unit;
}

std::string resistanceCell(double ohms)
{
    return quantityText(ohms, "Ohm");
}

bool withinLimits(double ohms, double min_ohms, double max_ohms)
{
    return min_ohms < ohms && ohms < max_ohms;
}

Verdict judge(double ohms, double min_ohms, double max_ohms)
{
    // Checked first, because NaN and infinity would fail the comparisons in withinLimits and count
    // as a failure.
    if (!std::isfinite(ohms))
        return Verdict::none;
    return withinLimits(ohms, min_ohms, max_ohms) ? Verdict::pass : Verdict::fail;
}

double limitOhms(const QString& megaohms_text)
{
    bool ok = false;
    const double value = megaohms_text.trimmed().toDouble(&ok);
    return ok ? value * 1000000.0 : 0.0;
}

// Sorting by resistance lets A and B come in either order. With 1 MOhm at 0 V and 3 MOhm at 4 V, 2
// MOhm gives 2 V. When both resistances are equal, any number meets one of the two tests, so the
// division by their difference of zero is not reached.
double vacuumOutput(double ohms, double r_a, double v_a, double r_b, double v_b)
{
    double r_low = r_a, v_low = v_a, r_high = r_b, v_high = v_b;
    if (r_a > r_b) {
        std::swap(r_low, r_high);
        std::swap(v_low, v_high);
    }
    if (ohms > r_high)
        return v_high;
    if (ohms <= r_low)
        return v_low;
    return v_low + (ohms - r_low) * (v_high - v_low) / (r_high - r_low);
}

std::vector<Verdict> verdicts(const std::vector<double>& hole, const std::vector<double>& seal,
                              const std::vector<double>& whole, Limits hl, Limits sl, Limits wl)
{
    const std::size_t n = std::min({hole.size(), seal.size(), whole.size()});
    std::vector<Verdict> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Verdict v[] = {judge(hole[i], hl.min, hl.max), judge(seal[i], sl.min, sl.max),
                             judge(whole[i], wl.min, wl.max)};
        // The order of the tests sets the rank: fail, none, pass gives fail, while pass, none,
        // pass gives none.
        if (std::find(std::begin(v), std::end(v), Verdict::fail) != std::end(v))
            out[i] = Verdict::fail;
        else if (std::find(std::begin(v), std::end(v), Verdict::none) != std::end(v))
            out[i] = Verdict::none;
        else
            out[i] = Verdict::pass;
    }
    return out;
}

std::string formatNumber(double value)
{
    std::ostringstream out;
    out << value;
    return out.str();
}

DisplayUnit displayUnit(const std::string& unit)
{
    if (unit == "A")
        return {1e-12, "pA"};
    if (unit == "V")
        return {1e-3, "mV"};
    return {1, unit};
}

std::string stepHeader(double level, const std::string& level_unit, const std::string& value_unit)
{
    const DisplayUnit x = displayUnit(level_unit);
    return formatNumber(level / x.scale) + " " + x.name + "\n(" + displayUnit(value_unit).name + ")";
}

std::string tableValue(float value, const std::string& unit)
{
    return formatNumber(static_cast<float>(value / displayUnit(unit).scale));
}

std::string resultsTextName(const std::string& timestamp)
{
    return timestamp + "_IV_results.txt";
}

// Counting starts at 2 because the name without a number is the first. The error_code overload
// reports a failed lookup without throwing, and such an error ends the search with the name just
// tried.
std::string freeResultsName(const std::string& folder, const std::string& timestamp, const std::string& ending)
{
    std::string name = timestamp + ending;
    std::error_code error;
    for (int n = 2; std::filesystem::exists(std::filesystem::path(folder) / name, error) && !error; ++n)
        name = timestamp + "_" + std::to_string(n) + ending;
    return name;
}

// Each channel takes two tab-ended columns, to match the x and y pairs of writeResultsLine.
void writeResultsHeader(std::ostream& out, int channels, const std::string& x_unit, const std::string& y_unit)
{
    for (int c = 1; c <= channels; ++c)
        out << "Ch. " << '\t' << c << '\t';
    out << '\n';
    for (int c = 1; c <= channels; ++c)
        out << x_unit << '\t' << y_unit << '\t';
    out << '\n';
}

void writeResultsLine(std::ostream& out, const std::vector<double>& x, const std::vector<double>& y)
{
    const std::size_t n = std::min(x.size(), y.size());
    for (std::size_t c = 0; c < n; ++c)
        out << x[c] << '\t' << y[c] << '\t';
    out << '\n';
}

void writeResultsCutShort(std::ostream& out, int lines, int sweeps)
{
    out << "Cut short after " << lines << " of " << sweeps << " sweeps.\n";
    out.flush();
}

// Each row is collected in x and y before it is written, so a channel without a value for step i
// ends the file after the last complete row. Only one channel's two locks are held at a time, in
// the order storePoint uses.
void writeResultsCsv(std::ostream& out, CaptureData& results, CaptureData& results_x, int channels,
                     int steps)
{
    channels = std::clamp(channels, 0, capture_max_channels);
    out << "blablah" << '\t' << "asdfff" << '\t' << '\n';
    for (int c = 0; c < channels; ++c)
        out << "Chan. " << c << '\t' << '\t';
    out << '\n';
    for (int i = 0; i < steps; ++i) {
        std::vector<double> x, y;
        for (int c = 0; c < channels; ++c) {
            QMutexLocker ly(&results.channel_mutex[c]);
            QMutexLocker lx(&results_x.channel_mutex[c]);
            const auto idx = static_cast<std::size_t>(i);
            if (idx >= results_x.samples[c].size() || idx >= results.samples[c].size())
                return;
            x.push_back(results_x.samples[c][idx]);
            y.push_back(results.samples[c][idx]);
        }
        writeResultsLine(out, x, y);
    }
}

}  // namespace step_scan

namespace seal_test {

Positions positions(double sample_period)
{
    Positions p;
    if (!(sample_period > 0))
        return p;
    // Clamped before the cast, since a tiny period gives quotients beyond the range of int.
    auto whole = [](double v) {
        const double t = std::trunc(v);
        if (!std::isfinite(t))
            return 0;
        return static_cast<int>(std::clamp(t, -2e9, 2e9));
    };
    p.n = std::clamp(whole(0.3 / sample_period), 0, max_samples);
    // 2000 samples before each segment's end, or half a segment when it is
    // shorter than 4000 samples: never over the step's transient.
    const double back = std::min(2000, std::max(whole(0.1 / sample_period), 0) / 2);
    // At 100 us a segment has about 1000 samples: back is about 500, i0 is near 500, i1 near 1500,
    // and each mean covers about 500 samples. At 20 us, back is 2000 and length stays 1000.
    p.i0 = whole(0.1 / sample_period - back);
    p.i1 = whole(0.2 / sample_period - back);
    p.length = static_cast<int>(std::min(1000.0, back));
    return p;
}

// The block is cut to what both count and the buffer hold, and the mean divides by the samples
// left: first 900 and length 1000 with 1500 samples read averages 600 of them.
double blockMean(const std::vector<short>& buffer, unsigned count, int first, int length)
{
    const long long size = std::min<long long>(count, static_cast<long long>(buffer.size()));
    const long long lo = std::clamp<long long>(first, 0, size);
    const long long hi = std::clamp<long long>(static_cast<long long>(first) + length, lo, size);
    if (hi <= lo)
        return std::numeric_limits<double>::quiet_NaN();
    double sum = 0;
    for (long long i = lo; i < hi; ++i)
        sum += buffer[static_cast<std::size_t>(i)];
    return sum / static_cast<double>(hi - lo);
}

std::vector<pelmora_stimulus_segment_ex> testPulse()
{
    return step_scan::testPulse(0.0, 0.1, 0.1, 0.1);
}

}  // namespace seal_test

namespace membrane_test {

QString readout(double value)
{
    if (!std::isfinite(value))
        return QStringLiteral("--");
    const double a = std::fabs(value);
    // Counts the digits before the point: 35.36 has 2 and gets 2 decimals, while 0.042 counts as
    // -1 and gets 5, "0.04200". Zero counts as one digit because log10(0) is not finite.
    const int digits = a == 0 ? 1 : static_cast<int>(std::floor(std::log10(a))) + 1;
    return QString::number(value, 'f', std::clamp(4 - digits, 0, 12));
}

const std::vector<double>& periods()
{
    static const std::vector<double> table{0.2,   0.15,  0.1,   0.07,  0.05,   0.04,   0.03,   0.02,
                                           0.01,  0.005, 0.003, 0.002, 0.0015, 0.001, 0.00075};
    return table;
}

// A position below 0 gives 0.2 s and one past the end 0.00075 s, so frequencyLabel has no zero to
// divide by.
double period(int position)
{
    const auto& p = periods();
    return p[static_cast<std::size_t>(std::clamp(position, 0, static_cast<int>(p.size()) - 1))];
}

QString frequencyLabel(int position)
{
    return QString::number(1.0 / period(position), 'g', 6) + " Hz";
}

pelmora_stimulus_segment_ex segment(int type, double value, double delta, double duration, int steps)
{
    pelmora_stimulus_segment_ex s{};
    s.type = type;
    s.value = value;
    s.value_delta = delta;
    s.duration = duration;
    s.ramp_steps = steps;
    return s;
}

// Holding is split around the pulse, so waves played back to back join into a holding phase as
// long as the pulse. One pass lasts 2 * period_s.
std::vector<pelmora_stimulus_segment_ex> squareWave(double holding, double pulse, double period_s)
{
    return {segment(0, holding, 0, period_s / 2, 0), segment(0, holding + pulse, 0, period_s, 0),
            segment(0, holding, 0, period_s / 2, 0)};
}

// Converts millivolts to the volts that segments use. For a holding level of -70 the corners are
// 30 mV and -170 mV, and one pass lasts 25 + 50 + 25 + 20 = 120 ms.
std::vector<pelmora_stimulus_segment_ex> triangleWave(double holding_mv)
{
    const double h = holding_mv * 0.001;
    return {segment(2, h, 0.001, 0.00025, 100), segment(2, (holding_mv + 100) * 0.001, -0.001, 0.00025, 200),
            segment(2, (holding_mv - 100) * 0.001, 0.001, 0.00025, 100), segment(0, h, 0, 0.02, 0)};
}

}  // namespace membrane_test
