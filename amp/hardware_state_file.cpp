// The amplifier state file: tag and kind, the reader of each kind, and the
// sections that an FPGA-family amplifier writes and reads back.
#include "hardware_state_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "channelregistercache.h"

namespace DariduzUVO {

namespace {

constexpr std::uint16_t SECTION_VERSION = 0;
constexpr std::size_t FLAG_COUNT = 3;
constexpr std::string_view USER_CONFIG_MARK = "UCfg";

// ---- Checked little-endian values ----------------------------------------------------
// Writes go to an in-memory image; reads fail with PELMORA_ERR_BAD_FILE_FORMAT
// when the file ends early.

void putU16(std::ostream& out, std::uint16_t v) {
    const char b[2] = {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
    out.write(b, 2);
}

void putU32(std::ostream& out, std::uint32_t v) {
    const char b[4] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                       static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
    out.write(b, 4);
}

void getBytes(std::istream& in, char* data, std::size_t n) {
    if (!in.read(data, static_cast<std::streamsize>(n))) QDU_THROW(PELMORA_ERR_BAD_FILE_FORMAT);
}

std::uint16_t getU16(std::istream& in) {
    unsigned char b[2];
    getBytes(in, reinterpret_cast<char*>(b), 2);
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

std::uint32_t getU32(std::istream& in) {
    unsigned char b[4];
    getBytes(in, reinterpret_cast<char*>(b), 4);
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

void skipBytes(std::istream& in, std::uint64_t n) {
    char scratch[4096];
    while (n > 0) {
        const std::size_t chunk = n < sizeof scratch ? static_cast<std::size_t>(n) : sizeof scratch;
        getBytes(in, scratch, chunk);
        n -= chunk;
    }
}

// ---- Replacing a file whole --------------------------------------------------------

bool writeAll(int fd, const std::string& bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// Writes bytes to a new file in the target's folder and renames it over the
// target, so that the target holds either its previous or its new content,
// never a part. The new file is created like any other (mode 0666 less the
// umask). False, with nothing left behind, when any step fails.
bool replaceFile(const char* file_name, const std::string& bytes) {
    static std::atomic<unsigned> serial{0};
    const std::string target(file_name);
    int fd = -1;
    std::string temp;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = target + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1));
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    bool ok = writeAll(fd, bytes) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

// ---- Readers of the kinds ------------------------------------------------------------

std::mutex& readersMutex() {
    static std::mutex m;
    return m;
}

std::map<std::uint16_t, StateFileReader>& readers() {
    static std::map<std::uint16_t, StateFileReader> table;
    return table;
}

StateFileReader readerOf(std::uint16_t kind) {
    std::lock_guard<std::mutex> lock(readersMutex());
    auto it = readers().find(kind);
    return it == readers().end() ? StateFileReader() : it->second;
}

// ---- The sections after the board serial ----------------------------------------------

std::size_t count(int n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }

// Reads the register block without applying it: the codes that each cache
// would hold afterwards (a cache shared by several roles takes the last one).
std::map<const ChannelRegisterCache<int>*, std::vector<int>> readRegisterBlock(Hardware& hw, std::istream& in) {
    if (getU16(in) != SECTION_VERSION) QDU_THROW(PELMORA_ERR_BAD_FILE_FORMAT);
    const ChannelRegisterCache<int> empty(&hw, hw.getChannelCount());
    std::map<const ChannelRegisterCache<int>*, std::vector<int>> codes;
    for (IRegister* reg : hw.registers.stateRoles()) {
        const RegisterCachePtr cache = reg ? reg->getCache() : nullptr;
        std::vector<int> record;
        if (!(cache ? *cache : empty).readState(in, record)) QDU_THROW(PELMORA_ERR_BAD_FILE_FORMAT);
        if (cache) codes[cache.get()] = std::move(record);
    }
    return codes;
}

// Whether the model has the role: a role the model's table leaves to the
// shared placeholder holds whatever any absent role wrote there.
bool modelHas(const Hardware& hw, const IntRole& role) { return role && role != hw.registers.nullInt; }

// The restored per-channel codes of a role the model has must lie in
// first..first+count-1.
void checkChoices(Hardware& hw, const std::map<const ChannelRegisterCache<int>*, std::vector<int>>& codes,
                  const IntRole& role, int first, int count) {
    if (!modelHas(hw, role)) return;
    const RegisterCachePtr cache = role->getCache();
    auto it = cache ? codes.find(cache.get()) : codes.end();
    if (it == codes.end()) return;
    const int nchans = hw.getChannelCount();
    for (int c = 0; c < nchans && static_cast<std::size_t>(c) < it->second.size(); ++c) {
        const int code = it->second[static_cast<std::size_t>(c)];
        if (code < first || code - first >= count) QDU_THROW(PELMORA_ERR_BAD_FILE_FORMAT);
    }
}

// ---- The trailer after the flags -------------------------------------------------------
// Nothing (a file of configuration 0), or the configuration (u16) and the mark.

constexpr std::size_t TRAILER_SIZE = 2 + USER_CONFIG_MARK.size();

[[noreturn]] void refuseTrailer(const std::wstring& cause) {
    Hardware::noteFailureCause(cause);
    QDU_THROW(PELMORA_ERR_BAD_FILE_FORMAT);
}

// The configuration the trailer names, from the first bytes after the flags
// (head, up to TRAILER_SIZE of them) and their count (size); a trailer that
// is neither absent nor whole is refused with its cause.
int trailerConfig(std::string_view head, std::uint64_t size) {
    if (size == 0) return 0;
    if (size < TRAILER_SIZE)
        refuseTrailer(L"The state file ends " + std::to_wstring(size) +
                      L" bytes into the configuration and its mark, which take " + std::to_wstring(TRAILER_SIZE) + L".");
    if (head.size() < TRAILER_SIZE || head.substr(2, USER_CONFIG_MARK.size()) != USER_CONFIG_MARK)
        refuseTrailer(L"The state file's " + std::to_wstring(size) +
                      L" bytes after the calibration flags do not begin with a configuration and its mark \"UCfg\".");
    if (size > TRAILER_SIZE)
        refuseTrailer(L"The state file holds " + std::to_wstring(size - TRAILER_SIZE) +
                      L" bytes after its configuration mark.");
    return static_cast<unsigned char>(head[0]) | (static_cast<unsigned char>(head[1]) << 8);
}

// trailerConfig of what follows the read position (the flags' end).
int readTrailerConfig(std::istream& in) {
    const std::streampos from = in.tellg();
    if (from == std::streampos(-1) || !in.seekg(0, std::ios::end)) QDU_THROW(PELMORA_ERR_BAD_FILE_FORMAT);
    const std::streamoff size = in.tellg() - from;
    if (size < 0 || !in.seekg(from)) QDU_THROW(PELMORA_ERR_BAD_FILE_FORMAT);
    char head[TRAILER_SIZE];
    const auto n = static_cast<std::size_t>(std::min<std::streamoff>(size, TRAILER_SIZE));
    getBytes(in, head, n);
    return trailerConfig(std::string_view(head, n), static_cast<std::uint64_t>(size));
}

struct StateTail {
    std::vector<std::uint32_t> steering;
    bool flags[FLAG_COUNT] = {false, false, false};
};

StateTail readTail(Hardware& hw, std::istream& in) {
    StateTail tail;
    tail.steering.resize(count(hw.getStimulusCount()));
    // Destination index x 2 + enable: the destination lies in 0..nchans.
    const std::uint32_t lastDestination = count(hw.getChannelCount());
    for (auto& word : tail.steering) {
        word = getU32(in);
        if ((word >> 1) > lastDestination) QDU_THROW(PELMORA_ERR_BAD_FILE_FORMAT);
    }
    for (bool& flag : tail.flags) {
        char byte = 0;
        getBytes(in, &byte, 1);
        if (byte != 0 && byte != 1) QDU_THROW(PELMORA_ERR_BAD_FILE_FORMAT);
        flag = byte == 1;
    }
    return tail;
}

// Every code that indexes a table after the restore: gain choices, stimulus
// selections (whose codes start at the model's code of stimulus 0).
void checkRestoredChoices(Hardware& hw, const std::map<const ChannelRegisterCache<int>*, std::vector<int>>& codes) {
    checkChoices(hw, codes, hw.registers.gain_choice, 0, hw.getGainCount());
    checkChoices(hw, codes, hw.registers.vcmd_select, hw.vcmdSelectCode(0), hw.getStimulusCount());
}

int restoredCode(const IntRole& role, int channel) {
    const RegisterCachePtr cache = role ? role->getCache() : nullptr;
    if (!cache || static_cast<std::size_t>(channel) >= cache->size()) return 0;
    return (*cache)[static_cast<std::size_t>(channel)];
}

// Sets a channel's gain from the restored registers, leaving their raw values
// as restored. A model with one gain choice applies it; a model whose gains are
// separate switches (gain0..gain3 choices) sends the restored switches as they
// are and takes the channel's scales from the gain they select.
void restoreGain(Hardware& hw, int channel) {
    Registers& regs = hw.registers;
    if (modelHas(hw, regs.gain_choice)) {
        hw.setGainIndex(channel, restoredCode(regs.gain_choice, channel), true);
        return;
    }
    bool switches = false;
    for (const IntRole* role : {&regs.gain0_choice, &regs.gain1_choice, &regs.gain2_choice, &regs.gain3_choice})
        if (modelHas(hw, *role)) {
            (*role)->refresh(channel);
            switches = true;
        }
    if (switches) hw.setGainIndex(channel, hw.getGainIndex(channel), false);
}

}  // namespace

StateFileReader setStateFileReader(std::uint16_t kind, StateFileReader reader) {
    std::lock_guard<std::mutex> lock(readersMutex());
    StateFileReader previous = readers()[kind];
    if (reader)
        readers()[kind] = std::move(reader);
    else
        readers().erase(kind);
    return previous;
}

Hardware* createHardwareFromFile(const char* file_name, int handle) {
    if (!file_name) QDU_THROW(PELMORA_ERR_ARGUMENT_POINTER_NULL);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file_name, ec)) QDU_THROW(PELMORA_ERR_FILE_DOES_NOT_EXIST);
    std::ifstream file(file_name, std::ios::binary);
    if (!file) QDU_THROW(PELMORA_ERR_FILE_DOES_NOT_EXIST);

    char tag[STATE_FILE_TAG.size()];
    if (!file.read(tag, sizeof tag) || std::string_view(tag, sizeof tag) != STATE_FILE_TAG)
        QDU_THROW(PELMORA_ERR_BAD_FILE_FORMAT);
    const std::uint16_t kind = getU16(file);

    const StateFileReader reader = readerOf(kind);
    if (!reader) {
        // No driver of the kind is built in: FPGA amplifiers cannot be opened
        // here at all, USB amplifiers never from a state file.
        if (kind == STATE_FILE_KIND_FPGA) QDU_THROW(PELMORA_ERR_NOT_IMPLEMENTED);
        QDU_THROW(PELMORA_ERR_BAD_FILE_FORMAT);
    }
    std::unique_ptr<Hardware> hw = reader(file, handle);
    if (!hw) QDU_THROW(PELMORA_ERR_INTERNAL);
    return hw.release();
}

void saveAmplifierState(Hardware& hw, const char* file_name, std::uint16_t kind,
                        const std::vector<std::uint32_t>& steering) {
    if (!file_name) QDU_THROW(PELMORA_ERR_ARGUMENT_POINTER_NULL);
    if (steering.size() != count(hw.getStimulusCount())) QDU_THROW(PELMORA_ERR_INTERNAL);
    if (hw.device_serial.size() > 0xFFFF) QDU_THROW(PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);

    // The whole content first: a failure while gathering it leaves an existing
    // file as it was.
    std::ostringstream image(std::ios::binary);
    image.write(STATE_FILE_TAG.data(), static_cast<std::streamsize>(STATE_FILE_TAG.size()));
    putU16(image, kind);
    putU16(image, SECTION_VERSION);
    putU16(image, static_cast<std::uint16_t>(hw.device_serial.size()));
    image.write(hw.device_serial.data(), static_cast<std::streamsize>(hw.device_serial.size()));
    hw.saveCalibrationToFile(image);
    putU16(image, SECTION_VERSION);
    hw.registers.saveStateToFile(image);
    for (std::uint32_t word : steering) putU32(image, word);
    const char flags[FLAG_COUNT] = {static_cast<char>(hw.auto_calibrate_enabled ? 1 : 0),
                                    static_cast<char>(hw.auto_scale_enabled ? 1 : 0),
                                    static_cast<char>(hw.icmd_calibration_enabled ? 1 : 0)};
    image.write(flags, FLAG_COUNT);
    putU16(image, static_cast<std::uint16_t>(hw.user_config > 0 ? hw.user_config : 0));
    image.write(USER_CONFIG_MARK.data(), static_cast<std::streamsize>(USER_CONFIG_MARK.size()));
    if (!image) QDU_THROW(PELMORA_ERR_INTERNAL);

    if (!replaceFile(file_name, image.str())) QDU_THROW(PELMORA_ERR_FILE_DOES_NOT_EXIST);
}

int readStateUserConfig(std::istream& file) {
    const std::streampos position = file.tellg();
    if (position == std::streampos(-1)) QDU_THROW(PELMORA_ERR_BAD_FILE_FORMAT);
    // The file's last bytes, when they are a whole trailer; the load checks
    // that it starts where the flags end.
    int config = 0;
    char end[TRAILER_SIZE];
    const auto size = static_cast<std::streamoff>(sizeof end);
    if (file.seekg(0, std::ios::end) && file.tellg() - position >= size && file.seekg(-size, std::ios::end) &&
        file.read(end, size) && std::string_view(end + 2, USER_CONFIG_MARK.size()) == USER_CONFIG_MARK)
        config = trailerConfig(std::string_view(end, sizeof end), sizeof end);
    file.clear();
    if (!file.seekg(position)) QDU_THROW(PELMORA_ERR_BAD_FILE_FORMAT);
    return config;
}

std::string readStateBoardSerial(std::istream& file) {
    if (getU16(file) != SECTION_VERSION) QDU_THROW(PELMORA_ERR_BAD_FILE_FORMAT);
    std::string serial(getU16(file), '\0');
    if (!serial.empty()) getBytes(file, serial.data(), serial.size());
    return serial;
}

std::vector<std::uint32_t> loadAmplifierState(Hardware& hw, std::istream& file) {
    // First pass: read and check everything after the board serial without
    // changing hw, so that a short or foreign file applies nothing.
    const std::streampos start = file.tellg();
    if (start == std::streampos(-1)) QDU_THROW(PELMORA_ERR_BAD_FILE_FORMAT);
    {
        std::uint16_t version = getU16(file);
        if (version != SECTION_VERSION) QDU_THROW(PELMORA_ERR_BAD_FILE_FORMAT);
        skipBytes(file, hw.calibrationBlockSize() - 2);
        if (getU16(file) != SECTION_VERSION) QDU_THROW(PELMORA_ERR_BAD_FILE_FORMAT);
        const auto codes = readRegisterBlock(hw, file);
        readTail(hw, file);
        checkRestoredChoices(hw, codes);
        // The registers are those of the configuration the trailer names.
        const int config = readTrailerConfig(file);
        const int own = hw.user_config > 0 ? hw.user_config : 0;
        if (config != own)
            refuseTrailer(L"The state file was written in user configuration " + std::to_wstring(config) +
                          L", the amplifier reads it in configuration " + std::to_wstring(own) + L".");
    }
    file.clear();
    file.seekg(start);
    if (!file) QDU_THROW(PELMORA_ERR_BAD_FILE_FORMAT);

    // Second pass: apply.
    hw.loadCalibrationFromFile(file);
    if (getU16(file) != SECTION_VERSION) QDU_THROW(PELMORA_ERR_BAD_FILE_FORMAT);
    hw.registers.loadStateFromFile(file);
    const StateTail tail = readTail(hw, file);
    const int nchans = hw.getChannelCount();
    for (int c = 0; c < nchans; ++c) restoreGain(hw, c);
    hw.auto_calibrate_enabled = tail.flags[0];
    hw.auto_scale_enabled = tail.flags[1];
    hw.icmd_calibration_enabled = tail.flags[2];
    hw.applyCalibrationOffsets(hw.auto_calibrate_enabled);
    hw.setAutoScaleEnable(hw.auto_scale_enabled);
    hw.applyStimulusDacCalibration(hw.icmd_calibration_enabled);
    return tail.steering;
}

void restoreChannelSelections(Hardware& hw, bool stimulus_select) {
    const int nchans = hw.getChannelCount();
    const Registers& regs = hw.registers;
    for (int c = 0; c < nchans; ++c) {
        if (modelHas(hw, regs.gain_choice)) {
            const int gain = restoredCode(regs.gain_choice, c);
            if (gain < 0 || gain >= hw.getGainCount()) QDU_THROW(PELMORA_ERR_BAD_FILE_FORMAT);
        }
        restoreGain(hw, c);
        if (stimulus_select && modelHas(hw, regs.vcmd_select)) {
            const int index = restoredCode(regs.vcmd_select, c) - hw.vcmdSelectCode(0);
            if (index < 0 || index >= hw.getStimulusCount()) QDU_THROW(PELMORA_ERR_BAD_FILE_FORMAT);
            hw.setStimulusSelect(c, index, true);
        }
    }
}

}  // namespace DariduzUVO
