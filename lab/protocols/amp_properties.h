// What the editors read of an amplifier: whether its properties could be
// read, its handle and copies of its two property records. An interface
// without an amplifier carries the fallback values.
#pragma once

#include <string>

#include "pelmora_amp.h"

struct AmpProperties {
    bool valid = false;
    int handle = -1;
    pelmora_hw_props props{};
    pelmora_hw_props_ex_01 props_ex{};

    // Not valid, handle -1, the fallback stimulus limits and units.
    static AmpProperties fallback();
    // Reads the properties of handle h; the fallback when they cannot be read.
    static AmpProperties fromHandle(int h);

    // Stimulus units per displayed value unit: the scale of the prefix for
    // ten times the stimulus LSB (0.001 for millivolts).
    double valueScale() const;
    // "(" prefix stimulus-unit ")", for example "(mV)".
    std::string unitText() const;
    // The prefixed unit alone, for example "mV".
    std::string prefixedUnit() const;
};
