// Model identification and property tables of the FPGA amplifiers.
#pragma once

#include <string>
#include <vector>

#include "pelmora_amp.h"

namespace DariduzUVO {

// The slot layout and start behaviour that the property tables give a model.
struct OpalKellyLayout {
    std::vector<int> boardSlots;  // slot of each board, in channel order
    int channelsPerBoard = 16;
    int defaultBoardSlot = -1;  // slot for channels beyond the boards (-1: none)
    bool stimulusStartWorkaround = false;
    // Stimuli are started and stopped one by one with the stimulus command
    // word; without, a trigger stops whatever stimulus plays.
    bool stimulusWords = false;
    // The stream's frames begin with a header that marks stimulus starts.
    bool frameHeaders = false;
};

// Whether a flags byte is allowed for a board type byte.
bool isValidVariant(int type, int flags);

// Sets model and flags from the board's serial number (a built-in list forces
// some boards) or from the first two bytes of its device identifier. Returns
// 0, or PELMORA_ERR_DEVICE_OPEN_FAILED with model and flags 0.
int identifyModel(const std::string& serial, const std::string& deviceId, int& model, int& flags);

// The board serial numbers whose model is forced, with that model and flags.
struct ForcedSerial {
    const char* serial;
    int model;
    int flags;
};
const std::vector<ForcedSerial>& forcedSerials();

// Fills the records and the layout for a model, its flags and a user
// configuration. Never fails: an unknown model gives "Unknown Amp".
void buildProperties(int model, int flags, int userConfig, const std::string& serial, pelmora_hw_props& props,
                     pelmora_hw_props_ex_01& ex, OpalKellyLayout& layout);

// The bit file of a model code, or nullptr for a model without one.
const char* bitFileOf(int model);

}  // namespace DariduzUVO
