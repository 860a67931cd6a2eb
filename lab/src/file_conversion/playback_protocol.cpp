/*
 * Reads the protocol text in one pass, line by line, splitting each at its first blank into a
 * keyword and its numbers and filling the result as it goes, with comments and unknown keywords
 * skipped.
 */
#include "file_conversion/playback_protocol.h"

#include <sstream>

PlaybackProtocol scan_playback_protocol(const std::string& text) {
    PlaybackProtocol p;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == ';')
            continue;
        // A line without a blank is all keyword with empty values, so a bare "marker" ends the
        // scan.
        const std::size_t blank = line.find(' ');
        const std::string keyword = line.substr(0, blank);
        std::istringstream rest(blank == std::string::npos ? std::string() : line.substr(blank + 1));
        if (keyword == "stimulus_end")
            break;
        if (keyword == "sampling_rate") {
            double v;
            if (!(rest >> v))
                break;
            p.samplingRate = v;
        } else if (keyword == "holding_voltage") {
            double v;
            if (!(rest >> v))
                break;
            p.holdingVoltage = v;
        } else if (keyword == "sweeps_per_run") {
            int v;
            if (!(rest >> v))
                break;
            p.sweepsPerRun = v;
        } else if (keyword == "delta_y") {
            double a, b;
            if (!(rest >> a >> b))
                break;
            // Both numbers are read before either is stored, which keeps the two vectors equally
            // long: "delta_y -80000 10000" adds -80 and 10.
            p.deltaValues.push_back(a / 1000);
            p.deltaSteps.push_back(b / 1000);
        } else if (keyword == "marker") {
            double v;
            if (!(rest >> v))
                break;
            p.markers.push_back(v);
        }
    }
    return p;
}
