// The simulated-device file: which boards and USB devices the stand-ins present.
//
// One device a line, '#' starts a comment, blank lines are ignored, LF or CRLF:
//   fpga  serial=KP000123 type=<board type> flags=<flags byte> [cell keys]
//   nixo  serial=NX000001 product=<USB product id> [cell keys]
//   stm32 serial=ST000001 [cell keys]
// Cell keys: cell=whole|open|sealed rs= rm= cm= seal= cpip= vj= noise= (SI units,
// "C" locale numbers). The parser checks the syntax only; each stand-in checks
// its own family's fields.
#pragma once

#include <istream>
#include <map>
#include <string>
#include <vector>

#include "model_cell.h"

namespace pelmora::sim {

// Environment variable naming the file.
inline constexpr const char* kSimConfigVariable = "PELMORA_SIM_CONFIG";

struct SimDevice {
    std::string family;                         // "fpga", "nixo" or "stm32"
    std::map<std::string, std::string> fields;  // every key=value of the line except cell keys
    CellParams cell;                            // cell keys applied over defaultCellParams(0)
    int line = 0;                               // line number in the file
};

struct SimConfig {
    bool from_file = false;  // false: PELMORA_SIM_CONFIG not set (or set to an empty string)
    std::vector<SimDevice> devices;
};

// Reads the file PELMORA_SIM_CONFIG names.
SimConfig loadSimConfig();
// Throws std::runtime_error("<file>:<line>: <what>") for a malformed file or a
// file that cannot be read (line 0 when the whole file is at fault).
SimConfig parseSimConfig(std::istream& in, const std::string& file_name);
SimConfig loadSimConfigFile(const std::string& path);

// "<file>:<line>: <what>", the form every stand-in uses for its own field errors.
std::string simConfigError(const std::string& file_name, int line, const std::string& what);

// Parses a whole "C" locale number (decimal, 0x hex or a plain integer field
// such as "type=12"); false for anything else.
bool parseSimNumber(const std::string& text, double& value);
bool parseSimInteger(const std::string& text, long long& value);

}  // namespace pelmora::sim
