// C++ helpers over the test controls of the simulated FPGA boards.
#pragma once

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

}  // namespace pelmora::frontpanel::testing
