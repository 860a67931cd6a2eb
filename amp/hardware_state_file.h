// The amplifier state file: an amplifier closed into a file and reopened from
// it later in the same state.
//
// Layout (little-endian, no padding): the 18-character tag, the kind (u16),
// then the kind's own sections. An FPGA amplifier writes: section version 0
// (u16), the board serial (u16 length, narrow text), the calibration block,
// register section version 0 (u16), the register block, one steering word
// (u32) per stimulus and three flag bytes (auto calibrate, auto scale, icmd
// calibration). Then the user configuration the amplifier was in (u16) and
// the mark "UCfg": the register block and the steering words are that
// configuration's. A file that ends after the flags is of configuration 0;
// any other end (bytes after the mark, a damaged mark, a part of the two) is
// refused with PELMORA_ERR_BAD_FILE_FORMAT and its cause.
//
// createHardwareFromFile reads the tag and kind and hands the rest of the file
// to the reader installed for that kind: the drivers install theirs with
// setStateFileReader and build their sections with the functions below.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "hardware.h"

namespace DariduzUVO {

inline constexpr std::string_view STATE_FILE_TAG = "PelmoraAmpState001";

enum StateFileKind : std::uint16_t {
    STATE_FILE_KIND_FPGA = 0,  // HardwareOpalKelly
    STATE_FILE_KIND_USB = 1,   // HardwareNixo, which can never be restored
};

// Builds an amplifier from an open state file positioned after the kind.
using StateFileReader = std::function<std::unique_ptr<Hardware>(std::istream& file, int handle)>;

// Installs the reader of a kind and returns the one it replaces. Without an
// installed reader, kind 0 fails with PELMORA_ERR_NOT_IMPLEMENTED, kind 1 and
// every other kind with PELMORA_ERR_BAD_FILE_FORMAT. An empty reader uninstalls.
StateFileReader setStateFileReader(std::uint16_t kind, StateFileReader reader);

// Writes the whole state file of an FPGA-family amplifier: tag, kind, board
// serial (device_serial), calibration block, register block, the steering
// words (one per stimulus) and the three calibration flags. The content goes
// to a new file in the same folder that is then renamed over file_name, so a
// failed write leaves an existing file as it was; a file that cannot be
// created or written fails with PELMORA_ERR_FILE_DOES_NOT_EXIST.
void saveAmplifierState(Hardware& hw, const char* file_name, std::uint16_t kind,
                        const std::vector<std::uint32_t>& steering);

// The user configuration a state file was written in, from its end (0 when
// the file does not end in a whole configuration and mark); the read position
// stays where it was. loadAmplifierState checks the end against it.
int readStateUserConfig(std::istream& file);

// Reads the FPGA section version (0, else PELMORA_ERR_BAD_FILE_FORMAT) and the
// board serial that follows it.
std::string readStateBoardSerial(std::istream& file);

// Reads the rest of an FPGA state file into hw: calibration block, register
// block, steering words and flags. Everything is read and range-checked
// before any gain or flag is applied; a short or foreign file fails with
// PELMORA_ERR_BAD_FILE_FORMAT. Only choices the model has are range-checked
// (gain choice against the gains, stimulus selection against the stimuli),
// and every steering destination must lie in 0..nchans; what follows the
// flags must be nothing or the configuration and its mark, and the
// configuration hw's user_config. Then sets every
// channel's gain from its restored gain registers, keeping their raw values,
// and applies the three flags. Returns the steering words.
std::vector<std::uint32_t> loadAmplifierState(Hardware& hw, std::istream& file);

// Applies each channel's restored gain again and, when stimulus_select is set
// and the model has a stimulus selection, its restored stimulus selection.
void restoreChannelSelections(Hardware& hw, bool stimulus_select);

}  // namespace DariduzUVO
