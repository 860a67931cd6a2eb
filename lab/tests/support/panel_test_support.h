// Helpers for the panel tests: the simulated amplifier opened for one test,
// a scripted acquisition interrupter and a device file for the stand-ins.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "acquisition/amp_interface.h"
#include "lab_test_support.h"
#include "pelmora_amp.h"

// Opens device index (the default simulated board without a device file).
class OpenedAmp {
public:
    explicit OpenedAmp(int index = 0) {
        int count = 0;
        EXPECT_EQ(pelmora_enumerate(&count), 0);
        EXPECT_GT(count, index);
        EXPECT_EQ(pelmora_initialize(&handle, index), 0);
    }
    ~OpenedAmp() {
        if (handle >= 0) pelmora_finalize(handle);
    }
    OpenedAmp(const OpenedAmp&) = delete;
    OpenedAmp& operator=(const OpenedAmp&) = delete;
    int handle = -1;
};

class ScriptedInterrupter : public AcquisitionInterrupter {
public:
    bool interruptAcquisition(bool wait) override {
        ++interrupts;
        last_wait = wait;
        return allow_interrupt;
    }
    bool resumeAcquisition(bool wait) override {
        ++resumes;
        last_wait = wait;
        return allow_resume;
    }
    bool allow_interrupt = true;
    bool allow_resume = true;
    int interrupts = 0;
    int resumes = 0;
    bool last_wait = false;
};

// Points the simulated FPGA boards at a device file with the given lines.
inline void use_sim_devices(const std::filesystem::path& file, const std::string& lines) {
    std::ofstream(file) << lines;
    use_sim_config(file.c_str());
}

inline double reg_value(int h, PELMORA_REGISTER reg, int ch) {
    double v = -999.0;
    EXPECT_EQ(pelmora_chan_get(h, reg, ch, &v), 0);
    return v;
}
