// The record an epoch waveform editor shows: an analog waveform from epochs or
// a stimulus file with its intersweep holding level, and the digital outputs.
#pragma once

#include <string>
#include <vector>

struct WaveformEpoch {
    int type = 0;  // 0 "Off" .. 6 "Cosine train"
    int sample_rate = 0;
    double first_level = 0;
    double delta_level = 0;
    double first_duration = 0;
    double delta_duration = 0;
    int bit_pattern = 0;
    double train_rate = 0;
    double pulse_width = 0;
};

struct WaveformDefinition {
    WaveformDefinition() : epochs(3) {}

    bool analog_enabled = true;
    int analog_source = 0;       // 1: a stimulus file; otherwise the epochs
    int intersweep_holding = 0;  // 0 "Use holding", 1 "Last segment"
    std::string text;
    std::vector<WaveformEpoch> epochs;
    bool digital_enabled = false;
    bool active_high = true;
};
