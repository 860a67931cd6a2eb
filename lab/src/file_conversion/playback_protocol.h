// The protocol text that a recording stores in its capture file, as the
// playback page reads it.
#pragma once

#include <optional>
#include <string>
#include <vector>

// Metadata item of a capture file that holds the recording's protocol text.
constexpr int playback_protocol_item = 4096;

// What the page reads of a protocol text: its settings up to the end of the
// first stimulus block. Values it does not hold stay empty. The scan ends at
// the first number that cannot be read, keeping what came before.
struct PlaybackProtocol {
    std::optional<double> samplingRate;
    std::optional<double> holdingVoltage;  // the last such line
    std::optional<int> sweepsPerRun;
    std::vector<double> deltaValues;  // volts: delta_y initial values / 1000
    std::vector<double> deltaSteps;   // volts: delta_y steps per sweep / 1000
    std::vector<double> markers;      // seconds from the start of a sweep
};
PlaybackProtocol scan_playback_protocol(const std::string& text);
