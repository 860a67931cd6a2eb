// The program's own version, as recordings, exports and windows name it.
#pragma once

#include <string>

constexpr int program_version_major = 0;
constexpr int program_version_minor = 48;

// "0.48": major, a point, minor.
inline std::string program_version_text() {
    return std::to_string(program_version_major) + "." + std::to_string(program_version_minor);
}
