// C++ helpers over the test controls of the simulated FPGA boards.
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "frontpanel_sim.h"

namespace pelmora::frontpanel::testing {

// The board's journal, one entry per line.
inline std::vector<std::string> journal(const std::string& serial) {
    std::string text(pelmoraSim_Journal(serial.c_str(), nullptr, 0), '\0');
    pelmoraSim_Journal(serial.c_str(), text.data(), text.size());
    text.resize(text.size() - 1);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The journal lines that start with prefix.
inline std::vector<std::string> journal(const std::string& serial, const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& line : journal(serial))
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

// The holding level of each stimulus DAC of the board as its journal last
// shows it written: device stimulus n -> the "wire-in 0x16" line before its
// "trigger 0x44 bit n". A DAC whose write has left the journal is missing.
inline std::map<int, std::string> holdWrites(const std::string& serial) {
    std::map<int, std::string> holds;
    std::string staged;
    for (const auto& line : journal(serial)) {
        if (line.rfind("wire-in 0x16 ", 0) == 0) staged = line;
        const std::string trigger = "trigger 0x44 bit ";
        if (line.rfind(trigger, 0) == 0) holds[std::stoi(line.substr(trigger.size()))] = staged;
    }
    return holds;
}

}  // namespace pelmora::frontpanel::testing
