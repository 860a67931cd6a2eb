// Every per-channel setting and stimulus program a caller makes through the
// exported functions, read back as one comparable record, and a set of
// non-default choices to make before an operation that must leave them alone.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "pelmora_amp.h"

namespace pelmora_test {

// One reading: the getter's code and the value it gave (0 when it failed).
struct Setting {
    std::string name;
    int code = 0;
    double value = 0.0;
    bool operator==(const Setting&) const = default;
};

inline void PrintTo(const Setting& s, std::ostream* os) { *os << s.name << "=" << s.value << " (" << s.code << ")"; }

constexpr PELMORA_REGISTER kRegisters[] = {PELMORA_REG_CFAST,   PELMORA_REG_CSLOW_A, PELMORA_REG_CSLOW_B,
                                           PELMORA_REG_CSLOW_C, PELMORA_REG_CSLOW_D, PELMORA_REG_RSERIES,
                                           PELMORA_REG_LEAK,    PELMORA_REG_JP,      PELMORA_REG_JP_FINE,
                                           PELMORA_REG_LEAK_FINE};

// Every setting of every channel, in channel order.
inline std::vector<Setting> channelSettings(int h, int nchans) {
    std::vector<Setting> out;
    for (int ch = 0; ch < nchans; ++ch) {
        const std::string c = std::to_string(ch);
        auto integer = [&](const char* name, auto get) {
            int v = 0;
            const int code = get(&v);
            out.push_back({name + (" " + c), code, code == 0 ? double(v) : 0.0});
        };
        auto flag = [&](const std::string& name, auto get) {
            bool v = false;
            const int code = get(&v);
            out.push_back({name + " " + c, code, code == 0 && v ? 1.0 : 0.0});
        };
        integer("gain", [&](int* v) { return pelmora_chan_get_gain(h, ch, v); });
        integer("gain1", [&](int* v) { return pelmora_chan_get_gain1(h, ch, v); });
        integer("gain2", [&](int* v) { return pelmora_chan_get_gain2(h, ch, v); });
        integer("source", [&](int* v) { return pelmora_chan_get_source(h, ch, v); });
        integer("stimulus", [&](int* v) { return pelmora_chan_get_stimulus(h, ch, v); });
        integer("bessel", [&](int* v) { return pelmora_chan_get_bessel(h, ch, v); });
        integer("hpf", [&](int* v) { return pelmora_chan_get_hpf(h, ch, v); });
        for (PELMORA_REGISTER r : kRegisters) {
            double v = 0.0;
            const int code = pelmora_chan_get_pct(h, r, ch, &v);
            out.push_back({"register " + std::to_string(int(r)) + " " + c, code, code == 0 ? v : 0.0});
            flag("enable " + std::to_string(int(r)), [&](bool* e) { return pelmora_chan_get_enable(h, r, ch, e); });
        }
        flag("digital leak enable", [&](bool* v) { return pelmora_chan_get_digital_leak_enable(h, ch, v); });
        flag("current clamp", [&](bool* v) { return pelmora_chan_get_iclamp_enable(h, ch, v); });
        flag("command", [&](bool* v) { return pelmora_chan_get_vcmd_enable(h, ch, v); });
    }
    // Then every stimulus as programmed: its counts and each segment's fields.
    pelmora_hw_props props{};
    out.push_back({"properties", pelmora_get_hw_props(h, &props), 0.0});
    for (int s = 0; s < props.nstimuli; ++s) {
        const std::string at = "stimulus " + std::to_string(s);
        std::vector<pelmora_stimulus_segment_ex> segments(256);
        int count = 0, deltas = 0, repeats = 0;
        const int code = pelmora_stimulus_get_ex(h, segments.data(), int(segments.size()), &count, &deltas, &repeats, s);
        out.push_back({at + " segments", code, double(count)});
        out.push_back({at + " deltas", code, double(deltas)});
        out.push_back({at + " repeats", code, double(repeats)});
        for (int i = 0; code == 0 && i < count && i < int(segments.size()); ++i) {
            const pelmora_stimulus_segment_ex& g = segments[std::size_t(i)];
            const std::string seg = at + " segment " + std::to_string(i) + " ";
            for (const auto& [name, value] : {std::pair<const char*, double>{"type", g.type},
                                              {"value", g.value},
                                              {"value delta", g.value_delta},
                                              {"duration", g.duration},
                                              {"duration delta", g.duration_delta},
                                              {"ramp steps", g.ramp_steps},
                                              {"digital out", g.digital_out},
                                              {"slew", g.slew}})
                out.push_back({seg + name, 0, value});
        }
    }
    return out;
}

// Moves every channel away from the defaults of its configuration: a gain
// and a source of its own, the Bessel filter half way, the high-pass filter
// on, and the compensation registers set and enabled; and every stimulus
// away from the configuration's rest program and hold. Settings a model does
// not have are refused and stay as they are.
inline void chooseSettings(int h, const pelmora_hw_props& props, const pelmora_hw_props_ex_01& props_ex) {
    for (int ch = 0; ch < props.nchans; ++ch) {
        if (props.ngains > 1) { EXPECT_EQ(pelmora_chan_set_gain(h, ch, (ch + 1) % props.ngains), PELMORA_ERR_OK); }
        if (props.nsources > 1) { EXPECT_EQ(pelmora_chan_set_source(h, ch, 1 + ch % (props.nsources - 1)), PELMORA_ERR_OK); }
        pelmora_chan_set_bessel(h, ch, props.bessel_value_max / 2);
        if (props_ex.hpf_value_max > 0) pelmora_chan_set_hpf(h, ch, props_ex.hpf_value_max);
        for (PELMORA_REGISTER r : kRegisters) {
            pelmora_chan_set_pct(h, r, ch, 20.0 + ch % 7);
            pelmora_chan_set_enable(h, r, ch, true);
        }
        pelmora_chan_set_digital_leak_enable(h, ch, true);
    }
    // Each stimulus a program and a holding level of its own, the holds last.
    const double lo = props.stimulus_value_min, hi = props.stimulus_value_max;
    for (int s = 0; s < props.nstimuli; ++s) {
        const pelmora_stimulus_segment_ex program[] = {
            {PELMORA_SEGMENT_SET, (0.2 + 0.01 * s) * hi, 0.0, 0.02, 0.0, 0, 0, 0},
            {PELMORA_SEGMENT_DELTA, 0.1 * lo, 0.05 * hi, 0.03, 0.002, 0, 0, 0},
            {PELMORA_SEGMENT_SET, 0.0, 0.0, 0.01, 0.0, 0, 0, 0},
        };
        EXPECT_EQ(pelmora_stimulus_set_ex(h, program, 3, 3, 2, s), PELMORA_ERR_OK) << "stimulus " << s;
    }
    for (int s = 0; s < props.nstimuli; ++s)
        EXPECT_EQ(pelmora_stimulus_set_hold(h, (0.15 + 0.01 * s) * lo, s), PELMORA_ERR_OK) << "stimulus " << s;
}

}  // namespace pelmora_test
