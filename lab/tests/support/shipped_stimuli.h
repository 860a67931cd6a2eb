// The protocols that the checkout ships, and their stimuli with marker pairs
// placed in their last element, for the tests that open and save stimuli.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "protocols/protocol.h"
#include "protocols/segment_plot.h"

struct NamedProtocol {
    std::string name;
    Protocol protocol;
};

// Every ".vspx" of the checkout's protocols folder, by file name.
inline std::vector<NamedProtocol> shipped_protocols() {
    std::vector<NamedProtocol> out;
    const std::filesystem::path folder = std::filesystem::path(LAB_CHECKOUT_DIR) / "protocols";
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() != ".vspx") continue;
        NamedProtocol p{entry.path().filename().string(), {}};
        EXPECT_EQ(p.protocol.load(entry.path().string()), "") << p.name;
        out.push_back(std::move(p));
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    EXPECT_GE(out.size(), 3u);
    return out;
}

inline double sweep_seconds(const Stimulus& s) {
    std::vector<pelmora_stimulus_segment_ex> segments;
    s.appendSegments(segments);
    return sweepDuration(segments);
}

// The stimulus with a marker pair from the middle to the very end of its last
// element; false when it has no element to place them in.
inline bool with_pair_in_last_element(const Stimulus& in, Stimulus& out) {
    if (in.elements.empty()) return false;
    std::vector<pelmora_stimulus_segment_ex> last;
    in.elements.back()->appendSegments(last);
    const double end = sweep_seconds(in);
    const double length = sweepDuration(last);
    if (!(length > 0)) return false;
    out = in;
    out.markers = {end - length / 2, end};
    return true;
}
