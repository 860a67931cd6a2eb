// The acquisition protocol and its ".vspx" text (also stored in every
// recorded capture file): run mode, rate, duration, trial hierarchy, channels,
// holding levels, digital outputs, comments and one stimulus per output.
#pragma once

#include <chrono>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "protocols/stimulus.h"

class Protocol {
public:
    Protocol();

    std::string file_name;  // not in the text: the path last loaded or saved
    int acquire_mode = 0;   // 0 gap_free .. 4 episodic
    bool acquire_forever = false;
    std::chrono::microseconds acquire_duration{0};
    std::string amplifier_mode = "N/A";
    double sampling_rate = 20000;
    bool acquire_from_all_channels = true;
    // Channel indexes counted from 0, as the acquisition uses them; the text
    // holds them in the channel-list form.
    std::vector<int> channels_to_acquire;
    std::vector<double> holding_voltage{0.0};  // volts, one per stimulus output
    std::uint32_t digital_out = 0;
    double trial_delay = 0;
    int runs_per_trial = 1;
    int sweeps_per_run = 1;
    double sweep_duration = 0.1;
    double run_s2s_interval = 0;
    double sweep_s2s_interval = 0;
    bool enable_averaging = false;
    int trigger_source = 0;  // 0 internal, 1 external_rising, 2 external_falling
    std::vector<std::string> comments;
    std::vector<Stimulus> stimuli;

    // Writes the protocol text (LF line ends, numbers in the "C" locale).
    std::string write(std::ostream& out) const;
    // Writes the file and takes its path as file_name; "Protocol file could
    // not be saved." when it cannot be written.
    std::string save(const std::string& path);
    // Reads a protocol file. On success replaces this protocol (file_name
    // becomes the path) and returns ""; otherwise returns the error and leaves
    // this protocol unchanged.
    std::string load(const std::string& path);
    // The same from a stream (file_name is kept).
    std::string read(std::istream& in);

    // Resizes stimuli to n (defaults appended) and reads n blocks into them.
    std::string readStimuli(std::istream& in, int n);

    // Equal in every field but file_name.
    bool operator==(const Protocol& other) const;

    static std::string acquireModeToText(int mode);
    static int acquireModeFromText(const std::string& text);
    static std::string triggerSourceToText(int source);
    static int triggerSourceFromText(const std::string& text);
    static std::string waveformTypeToText(int type);
};

// Most stimulus blocks a protocol holds (one per stimulus output).
constexpr int max_protocol_stimuli = 384;

// "HH:MM:SS" with a six-digit fraction when it is not zero; and its reader
// (false for text that is not a duration).
std::string format_duration(std::chrono::microseconds duration);
bool parse_duration(const std::string& text, std::chrono::microseconds& duration);
