// Hardware: the calibration tables of every user configuration, their active
// copies, the calibration block (little-endian, written value by value) and the
// recalibration of every configuration.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "hardware.h"
#include "qdu_util.h"
#include "src/acquisition/acquisition_channel.h"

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
        noteFailureCause(L"The calibration holds " + what + L" in configuration " + std::to_wstring(c) +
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
        for (auto* table : {&read.scales[ci], &read.leaks[ci]}) {
            table->assign(s.gains, std::vector<double>(s.chans, 0.0));
            for (auto& by_chan : *table)
                for (double& v : by_chan) {
                    if (!getF64(file, v)) badBlock();
                    if (!std::isfinite(v))
                        refuse(c, table == &read.scales[ci] ? L"a scale that is not a finite number"
                                                       : L"a leak correction that is not a finite number");
                }
        }
        read.stimulus_offsets[ci].assign(s.stimuli, 0.0);
        for (double& v : read.stimulus_offsets[ci]) {
            if (!getF64(file, v)) badBlock();
            if (!std::isfinite(v)) refuse(c, L"a stimulus offset that is not a finite number");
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
        // The failure itself is what the caller hears about.
        try {
            if (!going()) restoreCalibrationState(before);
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
    const std::wstring name(path.begin(), path.end());
    std::ifstream file(path, std::ios::binary);
    if (!file) badBlock();  // the code's own message says it: none found
    // The file is the block and nothing else.
    std::ostringstream bytes(std::ios::binary);
    bytes << file.rdbuf();
    const std::string block = bytes.str();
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
