// A recording fake amplifier for tests: it records every device register
// write, can be told to fail them, and lets a test choose the model, variant
// flags, channel count and the other properties.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "hardware.h"

namespace DariduzUVO::testing {

struct FakeHardwareOptions {
    int model = PELMORA_HW_MODEL_AUTO_DETECT;
    int variant_flags = 0;
    int nchans = 4;
    int nstimuli = 1;
    int nsources = 4;
    int ngains = 4;
    int user_config_count = 1;
    int handle = 7;
    bool build_registers = false;  // run Registers::build in the constructor
};

class FakeHardware : public Hardware {
public:
    enum class Bus { Reg, I2C, I2Cio, AmpReg };

    struct Write {
        Bus bus;
        int channel;  // -1 for sendAmpReg, which has none
        int address;
        int value;
        std::wstring name;
        bool operator==(const Write&) const = default;
    };

    explicit FakeHardware(const FakeHardwareOptions& options = {});
    ~FakeHardware() override;

    // Device writes.
    void sendAmpReg(int address, int value, const wchar_t* name) override;
    void sendReg(int channel, int address, int value, std::wstring name) override;
    void sendI2C(int channel, int address, int value, std::wstring name) override;
    void sendI2Cio(int channel, int address, int value, std::wstring name) override;

    // Acquisition: a fake never acquires.
    int getAcquireError(int) override { return 0; }
    void startAcquire(int, bool, bool, bool, bool, bool) override {}
    void stopAcquire() override {}
    bool isAcquiring() override { return false; }
    bool isAcquireContinuous() override { return false; }
    void setTelegraphEnable(bool enable) override { telegraph_enabled = enable; }
    void applyTelegraph(int channel) override { telegraph_calls.push_back(channel); }
    void updateChannelOffsets(int channel) override { offset_updates.push_back(channel); }

    // Writes recorded so far, oldest first; clear() forgets them.
    std::vector<Write> writes;
    void clear() {
        writes.clear();
        telegraph_calls.clear();
        offset_updates.clear();
    }

    // When set and returning a non-zero code, a write throws that code (after
    // its throw-site line) instead of being recorded.
    std::function<int(const Write&)> fail_when;
    // Convenience: every write fails with this code while non-zero.
    int fail_all_with = 0;

    std::vector<int> telegraph_calls;
    std::vector<int> offset_updates;
    bool telegraph_enabled = false;

private:
    void record(Write w);
};

}  // namespace DariduzUVO::testing
