// Every per-channel setting a caller makes through the exported functions,
// read back as one comparable record, and a set of non-default choices to
// make before an operation that must leave them alone.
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
    return out;
}

// Moves every channel away from the defaults of its configuration: a gain
// and a source of its own, the Bessel filter half way, the high-pass filter
// on, and the compensation registers set and enabled. Settings a model does
// not have are refused and stay as they are.
inline void chooseSettings(int h, const pelmora_hw_props& props, const pelmora_hw_props_ex_01& props_ex) {
    for (int ch = 0; ch < props.nchans; ++ch) {
        if (props.ngains > 1) EXPECT_EQ(pelmora_chan_set_gain(h, ch, (ch + 1) % props.ngains), PELMORA_ERR_OK);
        if (props.nsources > 1) EXPECT_EQ(pelmora_chan_set_source(h, ch, 1 + ch % (props.nsources - 1)), PELMORA_ERR_OK);
        pelmora_chan_set_bessel(h, ch, props.bessel_value_max / 2);
        if (props_ex.hpf_value_max > 0) pelmora_chan_set_hpf(h, ch, props_ex.hpf_value_max);
        for (PELMORA_REGISTER r : kRegisters) {
            pelmora_chan_set_pct(h, r, ch, 20.0 + ch % 7);
            pelmora_chan_set_enable(h, r, ch, true);
        }
        pelmora_chan_set_digital_leak_enable(h, ch, true);
    }
}

}  // namespace pelmora_test
