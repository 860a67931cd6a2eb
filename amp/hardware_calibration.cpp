// Hardware: the calibration tables of every user configuration, their active
// copies, the calibration block (little-endian, written value by value) and the
// recalibration of every configuration.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "hardware.h"
#include "hardware_call_stop.h"
#include "qdu_util.h"
#include "src/acquisition/acquisition_channel.h"
#include "src/auto_compensation/auto_compensation.h"

namespace DariduzUVO {

namespace {

constexpr std::uint16_t CALIBRATION_BLOCK_VERSION = 0;

// Dimensions of one user configuration.
struct CalibrationShape {
    std::size_t sources = 0;
    std::size_t gains = 0;
    std::size_t hpf_values = 0;
    std::size_t chans = 0;
    std::size_t stimuli = 0;
};

std::size_t count(int n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }

CalibrationShape shapeOf(Hardware& hw, int config) {
    pelmora_hw_props props{};
    pelmora_hw_props_ex_01 props_ex{};
    hw.getUserConfig(config, &props, &props_ex);
    CalibrationShape s;
    s.sources = count(props.nsources);
    s.gains = count(props.ngains);
    s.hpf_values = props_ex.hpf_value_max >= 0 ? static_cast<std::size_t>(props_ex.hpf_value_max) + 1 : 0;
    s.chans = count(props.nchans);
    s.stimuli = count(props.nstimuli);
    return s;
}

// The configuration count that getUserConfig(0) reports.
int configCount(Hardware& hw) {
    pelmora_hw_props props{};
    pelmora_hw_props_ex_01 props_ex{};
    hw.getUserConfig(0, &props, &props_ex);
    return props.user_config_count > 0 ? props.user_config_count : 0;
}

// ---- Little-endian values -------------------------------------------------------------

void putU16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

void putU64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void putI32(std::string& out, std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}

void putF64(std::string& out, double v) { putU64(out, std::bit_cast<std::uint64_t>(v)); }

// Reads exactly n bytes as an unsigned little-endian number; false on a short read.
bool getBytes(std::istream& in, int n, std::uint64_t& v) {
    unsigned char b[8];
    if (!in.read(reinterpret_cast<char*>(b), n)) return false;
    v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[i];
    return true;
}

bool getI32(std::istream& in, int& v) {
    std::uint64_t u = 0;
    if (!getBytes(in, 4, u)) return false;
    v = static_cast<std::int32_t>(static_cast<std::uint32_t>(u));
    return true;
}

bool getF64(std::istream& in, double& v) {
    std::uint64_t u = 0;
    if (!getBytes(in, 8, u)) return false;
    v = std::bit_cast<double>(u);
    return true;
}

// The range of a converter's counts, which an offset cannot leave.
constexpr int ADC_COUNT_MIN = -32768;
constexpr int ADC_COUNT_MAX = 32767;

bool holdsNoCalibration(const Hardware::CalibrationState& t) {
    for (const auto& by_source : t.offsets)
        for (const auto& by_gain : by_source)
            for (const auto& by_hpf : by_gain)
                for (const auto& by_chan : by_hpf)
                    for (int v : by_chan)
                        if (v != 0) return false;
    for (const auto& by_gain : t.scales)
        for (const auto& by_chan : by_gain)
            for (double v : by_chan)
                if (v != 0.0) return false;
    return true;
}

[[noreturn]] void badBlock() {
    qdu::throw_traced("hardware", __LINE__, "loadCalibrationFromFile", PELMORA_ERR_BAD_FILE_FORMAT);
}

std::wstring numberText(double v) {
    std::wostringstream out;
    out.imbue(std::locale::classic());
    out << v;
    return out.str();
}

// What a calibration of one configuration can store. A scale is what the
// model's own procedure stores for that gain (autocomp::calibratedScaleRange),
// or 0 (uncalibrated). Where the procedure's range is not known (the gains of
// a configuration other than the current one are not known until it is
// selected), a scale is held to the nominal scales any gain can have
// (feedback of 1 to 1e12, converters of 12 to 16 bits) ten times either way.
// A leak correction is the difference of two inputs the scale probe reads
// (at most the converter's full count over its smallest step); a stimulus
// offset moves the DAC reference within its codes.
class CalibrationBounds {
public:
    CalibrationBounds(Hardware& hw, int config, std::size_t gains) {
        constexpr double TOLERANCE = 10.0;
        constexpr double COUNT = 5.0 / 32768.0;  // volts per count of a 16-bit converter
        constexpr double SMALLEST = COUNT / 1e12, LARGEST = 16 * COUNT / 1.0;  // 12 bits over a unit gain
        for (std::size_t g = 0; g < gains; ++g) {
            const auto range = autocomp::calibratedScaleRange(hw, config, static_cast<int>(g));
            if (range.second > 0.0)
                scale.push_back(range);
            else
                scale.push_back({SMALLEST / TOLERANCE, LARGEST * TOLERANCE});
            largest_scale = std::max(largest_scale, scale.back().second);
        }
    }

    // Empty when the value is one a calibration can store; otherwise what is wrong with it.
    std::wstring checkScale(std::size_t g, std::size_t ch, double v) const {
        if (!std::isfinite(v)) return L"a scale that is not a finite number";
        if (v == 0.0) return {};  // uncalibrated: the gain's nominal scale applies
        if (v < 0.0) return L"a negative scale of " + numberText(v) + at(g, ch);
        if (v < scale[g].first || v > scale[g].second)
            return L"a scale of " + numberText(v) + at(g, ch) + L", beyond the " + numberText(scale[g].first) +
                   L" to " + numberText(scale[g].second) + L" per count a calibration of that gain can give";
        return {};
    }
    std::wstring checkLeak(std::size_t g, std::size_t ch, double v) const {
        if (!std::isfinite(v)) return L"a leak correction that is not a finite number";
        constexpr double SMALLEST_STEP = 0.02;  // volts, of the scale probe
        const double limit = 2 * 65536.0 * largest_scale / SMALLEST_STEP;
        if (std::fabs(v) > limit)
            return L"a leak correction of " + numberText(v) + at(g, ch) + L", beyond the " + numberText(limit) +
                   L" S a calibration can give";
        return {};
    }
    static std::wstring checkStimulusOffset(double v) {
        if (!std::isfinite(v)) return L"a stimulus offset that is not a finite number";
        const double lowest = -autocomp::DAC_REFERENCE_NOMINAL;
        const double highest = autocomp::DAC_REFERENCE_CODES - 1 - autocomp::DAC_REFERENCE_NOMINAL;
        if (v < lowest || v > highest)
            return L"a stimulus offset of " + numberText(v) + L", beyond the DAC's " + numberText(lowest) + L" to " +
                   numberText(highest) + L" codes";
        return {};
    }

private:
    static std::wstring at(std::size_t g, std::size_t ch) {
        return L" at gain index " + std::to_wstring(g) + L", channel index " + std::to_wstring(ch);
    }
    std::vector<std::pair<double, double>> scale;  // [gain] lowest, highest
    double largest_scale = 0.0;
};

}  // namespace

void Hardware::allocateCalibrationTables() {
    const int n = configCount(*this);
    const auto nc = static_cast<std::size_t>(n);
    calibration_offsets.resize(nc);
    calibration_scales.resize(nc);
    calibration_leaks.resize(nc);
    calibration_stimulus_offsets.resize(nc);
    for (int c = 0; c < n; ++c) {
        const CalibrationShape s = shapeOf(*this, c);
        const auto ci = static_cast<std::size_t>(c);
        auto& offsets = calibration_offsets[ci];
        offsets.resize(s.sources);
        for (auto& by_gain : offsets) {
            by_gain.resize(s.gains);
            for (auto& by_hpf : by_gain) {
                by_hpf.resize(s.hpf_values);
                for (auto& by_chan : by_hpf) by_chan.resize(s.chans, 0);
            }
        }
        for (auto* table : {&calibration_scales[ci], &calibration_leaks[ci]}) {
            table->resize(s.gains);
            for (auto& by_chan : *table) by_chan.resize(s.chans, 0.0);
        }
        calibration_stimulus_offsets[ci].resize(s.stimuli, 0.0);
    }

    if (user_config >= 0 && user_config < n) {
        const auto cur = static_cast<std::size_t>(user_config);
        active_offsets = calibration_offsets[cur];
        active_scales = calibration_scales[cur];
        active_leaks = calibration_leaks[cur];
        active_stimulus_offsets = calibration_stimulus_offsets[cur];
    }
}

std::uint64_t Hardware::calibrationBlockSize() {
    std::uint64_t size = 2;
    const int n = configCount(*this);
    for (int c = 0; c < n; ++c) {
        const CalibrationShape s = shapeOf(*this, c);
        size += 4 * s.sources * s.gains * s.hpf_values * s.chans + 2 * 8 * s.gains * s.chans + 8 * s.stimuli;
    }
    return size;
}

void Hardware::saveCalibrationToFile(std::ostream& file) {
    // A file that could not be created is reported, not written into silently.
    if (!file) QDU_THROW(PELMORA_ERR_FILE_DOES_NOT_EXIST);

    std::string block;
    putU16(block, CALIBRATION_BLOCK_VERSION);
    const int n = configCount(*this);
    for (int c = 0; c < n; ++c) {
        const CalibrationShape s = shapeOf(*this, c);
        const auto ci = static_cast<std::size_t>(c);
        // Entries that the stored tables lack (dimensions grown since they were sized) write as 0.
        auto at = [](const auto& v, std::size_t i) -> decltype(&v[0]) { return i < v.size() ? &v[i] : nullptr; };
        const auto* offsets = at(calibration_offsets, ci);
        for (std::size_t src = 0; src < s.sources; ++src) {
            const auto* by_gain = offsets ? at(*offsets, src) : nullptr;
            for (std::size_t g = 0; g < s.gains; ++g) {
                const auto* by_hpf = by_gain ? at(*by_gain, g) : nullptr;
                for (std::size_t h = 0; h < s.hpf_values; ++h) {
                    const auto* by_chan = by_hpf ? at(*by_hpf, h) : nullptr;
                    for (std::size_t ch = 0; ch < s.chans; ++ch) {
                        const int* v = by_chan ? at(*by_chan, ch) : nullptr;
                        putI32(block, v ? *v : 0);
                    }
                }
            }
        }
        for (const auto* table : {&calibration_scales, &calibration_leaks}) {
            const auto* by_gain = at(*table, ci);
            for (std::size_t g = 0; g < s.gains; ++g) {
                const auto* by_chan = by_gain ? at(*by_gain, g) : nullptr;
                for (std::size_t ch = 0; ch < s.chans; ++ch) {
                    const double* v = by_chan ? at(*by_chan, ch) : nullptr;
                    putF64(block, v ? *v : 0.0);
                }
            }
        }
        const auto* stimuli = at(calibration_stimulus_offsets, ci);
        for (std::size_t st = 0; st < s.stimuli; ++st) {
            const double* v = stimuli ? at(*stimuli, st) : nullptr;
            putF64(block, v ? *v : 0.0);
        }
    }

    file.write(block.data(), static_cast<std::streamsize>(block.size()));
    file.flush();
    if (!file) QDU_THROW(PELMORA_ERR_FILE_DOES_NOT_EXIST);
}

void Hardware::loadCalibrationFromFile(std::istream& file) { useCalibration(readCalibrationBlock(file)); }

Hardware::CalibrationState Hardware::readCalibrationBlock(std::istream& file) {
    if (!file) badBlock();
    std::uint64_t version = 0;
    if (!getBytes(file, 2, version) || version != CALIBRATION_BLOCK_VERSION) {
        noteFailureCause(L"The calibration is of a version this library does not know.");
        badBlock();
    }

    // The whole block is read into new tables first: a short, foreign or
    // damaged block changes nothing.
    const int n = configCount(*this);
    CalibrationState read;
    read.offsets = calibration_offsets;
    read.scales = calibration_scales;
    read.leaks = calibration_leaks;
    read.stimulus_offsets = calibration_stimulus_offsets;
    const auto nc = static_cast<std::size_t>(n);
    read.offsets.resize(nc);
    read.scales.resize(nc);
    read.leaks.resize(nc);
    read.stimulus_offsets.resize(nc);
    auto refuse = [&](int c, const std::wstring& what) {
        noteFailureCause(L"The calibration holds " + what + L" in configuration index " + std::to_wstring(c) +
                         L"; it is no calibration of this amplifier.");
        badBlock();
    };
    for (int c = 0; c < n; ++c) {
        const CalibrationShape s = shapeOf(*this, c);
        const auto ci = static_cast<std::size_t>(c);
        auto& off = read.offsets[ci];
        off.assign(s.sources, std::vector<std::vector<std::vector<int>>>(
                                  s.gains, std::vector<std::vector<int>>(s.hpf_values, std::vector<int>(s.chans, 0))));
        for (auto& by_gain : off)
            for (auto& by_hpf : by_gain)
                for (auto& by_chan : by_hpf)
                    for (int& v : by_chan) {
                        if (!getI32(file, v)) badBlock();
                        // An offset is in the converter's counts.
                        if (v < ADC_COUNT_MIN || v > ADC_COUNT_MAX)
                            refuse(c, L"an offset of " + std::to_wstring(v) + L" counts, beyond the converter's range");
                    }
        const CalibrationBounds bounds(*this, c, s.gains);
        for (auto* table : {&read.scales[ci], &read.leaks[ci]}) {
            const bool scales = table == &read.scales[ci];
            table->assign(s.gains, std::vector<double>(s.chans, 0.0));
            for (std::size_t g = 0; g < s.gains; ++g)
                for (std::size_t ch = 0; ch < s.chans; ++ch) {
                    double& v = (*table)[g][ch];
                    if (!getF64(file, v)) badBlock();
                    const std::wstring wrong = scales ? bounds.checkScale(g, ch, v) : bounds.checkLeak(g, ch, v);
                    if (!wrong.empty()) refuse(c, wrong);
                }
        }
        read.stimulus_offsets[ci].assign(s.stimuli, 0.0);
        for (double& v : read.stimulus_offsets[ci]) {
            if (!getF64(file, v)) badBlock();
            const std::wstring wrong = CalibrationBounds::checkStimulusOffset(v);
            if (!wrong.empty()) refuse(c, wrong);
        }
    }
    return read;
}

void Hardware::useCalibration(CalibrationState tables) {
    calibration_offsets = std::move(tables.offsets);
    calibration_scales = std::move(tables.scales);
    calibration_leaks = std::move(tables.leaks);
    calibration_stimulus_offsets = std::move(tables.stimulus_offsets);

    setAutoCalibrateEnable(true);
    setAutoScaleEnable(true);
    // The stimulus DAC offsets too: from now on every configuration applies its own.
    applyStimulusDacCalibration(true);
}

Hardware::CalibrationState Hardware::calibrationState() {
    CalibrationState s;
    s.offsets = calibration_offsets;
    s.scales = calibration_scales;
    s.leaks = calibration_leaks;
    s.stimulus_offsets = calibration_stimulus_offsets;
    s.offsets_on = auto_calibrate_enabled;
    s.scales_on = auto_scale_enabled;
    s.stimulus_offsets_on = icmd_calibration_enabled;
    s.config = user_config;
    const int n = registers.gain_choice ? std::min(hw_props.nchans, static_cast<int>(channels.size())) : 0;
    for (int c = 0; c < n; ++c) s.gains.push_back(getGainIndex(c));
    return s;
}

void Hardware::restoreCalibrationState(const CalibrationState& s) {
    calibration_offsets = s.offsets;
    calibration_scales = s.scales;
    calibration_leaks = s.leaks;
    calibration_stimulus_offsets = s.stimulus_offsets;
    // The configuration change applies the stimulus offsets under their switch.
    icmd_calibration_enabled = s.stimulus_offsets_on;
    setUserConfig(s.config);
    setAutoCalibrateEnable(s.offsets_on);
    setAutoScaleEnable(s.scales_on);
    // The configuration starts its channels at gain 0; the user's gains stand.
    const int n = std::min({hw_props.nchans, static_cast<int>(channels.size()), static_cast<int>(s.gains.size())});
    for (int c = 0; c < n; ++c) {
        const int gain = s.gains[static_cast<std::size_t>(c)];
        if (gain >= 0 && gain < hw_props.ngains && gain != getGainIndex(c)) setGainIndex(c, gain, true);
    }
    updateChannelOffsets(ALL_CHANNELS);
}

int Hardware::calibrateAll() {
    const CalibrationState before = calibrationState();
    try {
        for (int i = 0; i < hw_props.user_config_count; ++i) {
            stopIfClosing();
            setUserConfig(i);
            setAutoCalibrateEnable(false);
            setAutoScaleEnable(false);
            autoCalibrateAll(true, 0);
            autoScale(true, 0);
        }
    } catch (...) {
        // A calibration that fails changes nothing: the configurations
        // calibrated before the failure keep their old tables too, and the
        // amplifier is back where it started, with its calibration switches.
        // The failure itself is what the caller hears about. A calibration
        // stopped because the amplifier (or a pair over it) is being closed
        // restores nothing.
        if (callStopRequested()) throw;
        try {
            restoreCalibrationState(before);
        } catch (...) {
        }
        throw;
    }
    const int result = setUserConfig(before.config);
    // A driver that sets its configuration up afresh leaves the tables off;
    // the amplifier goes on with the calibration it has just made.
    if (result == PELMORA_ERR_OK && hw_props.user_config_count > 0) {
        setAutoCalibrateEnable(true);
        setAutoScaleEnable(true);
    }
    return result;
}

namespace {

// The whole content of a regular file; the errno of the failure otherwise
// (EISDIR for a folder).
int readWholeFile(const std::string& path, std::string& bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat status {};
    int error = ::fstat(fd, &status) != 0 ? errno : S_ISDIR(status.st_mode) ? EISDIR : 0;
    char buffer[65536];
    while (error == 0) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            bytes.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0)
            break;
        else if (errno != EINTR)
            error = errno;
    }
    ::close(fd);
    return error;
}

// Writes bytes to path through a temporary file in the same folder, renamed
// over it once complete; the old file stays whole when anything fails.
void replaceFile(const std::string& path, const std::string& bytes) {
    const std::string temporary = path + ".tmp" + std::to_string(::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) QDU_THROW(PELMORA_ERR_FILE_DOES_NOT_EXIST);
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    const bool complete = written == bytes.size() && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!complete || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        QDU_THROW(PELMORA_ERR_FILE_DOES_NOT_EXIST);
    }
}

}  // namespace

void Hardware::saveCalibrationFile(const std::string& folder, const char* file_name) {
    const std::string path = calibrationFilePath(folder, file_name);
    std::ostringstream block(std::ios::binary);
    saveCalibrationToFile(block);
    if (!block) QDU_THROW(PELMORA_ERR_INTERNAL);
    replaceFile(path, block.str());
}

void Hardware::loadCalibrationFile(const std::string& folder, const char* file_name) {
    useCalibration(readCalibrationFile(folder, file_name));
}

Hardware::CalibrationState Hardware::readCalibrationFile(const std::string& folder, const char* file_name) {
    const std::string path = calibrationFilePath(folder, file_name);
    const std::wstring name = from_utf8(path);
    std::string block;
    if (const int error = readWholeFile(path, block)) {
        noteFailureCause(error == EISDIR ? L"The calibration file " + name + L" is a folder, not a file."
                                         : L"The calibration file " + name + L" cannot be read: " +
                                               from_utf8(std::strerror(error)) + L".");
        badBlock();
    }
    // The file is the block and nothing else.
    const std::uint64_t expected = calibrationBlockSize();
    if (block.size() != expected) {
        noteFailureCause(L"The calibration file " + name + L" holds " + std::to_wstring(block.size()) +
                         L" bytes; the calibration of this amplifier takes " + std::to_wstring(expected) + L".");
        badBlock();
    }
    std::istringstream in(block, std::ios::binary);
    CalibrationState read;
    try {
        read = readCalibrationBlock(in);
    } catch (...) {
        const std::wstring cause = takeFailureCause();
        if (!cause.empty()) noteFailureCause(L"The calibration file " + name + L" is refused. " + cause);
        throw;
    }
    // Entries of 0 are uncalibrated (a gain that no probe reached keeps its
    // nominal scale); a file of nothing but those is no calibration at all.
    if (holdsNoCalibration(read)) {
        noteFailureCause(L"The calibration file " + name +
                         L" holds no calibration: every scale and offset in it is 0.");
        badBlock();
    }
    return read;
}

std::string Hardware::calibrationFilePath(const std::string& folder, const char* file_name) const {
    if (file_name && *file_name) return folder + "/" + file_name;
    std::string serial;
    for (std::size_t i = 0; i < PELMORA_TEXT_SIZE && hw_props.serial_number[i]; ++i) {
        const wchar_t ch = hw_props.serial_number[i];
        const bool safe = (ch >= L'0' && ch <= L'9') || (ch >= L'a' && ch <= L'z') || (ch >= L'A' && ch <= L'Z') ||
                          ch == L'-' || ch == L'_';
        if (safe) serial.push_back(static_cast<char>(ch));
    }
    return folder + "/yac_" + serial;
}

}  // namespace DariduzUVO
