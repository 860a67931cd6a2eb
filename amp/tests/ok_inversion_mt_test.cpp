// User configurations that measure with inverted polarity: the Korval Plus
// current-clamp configurations report inverted channels, and the samples of a
// running acquisition come out negated; voltage clamp ends the inversion.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ok_fixture.h"
#include "src/acquisition/acquisition_channel.h"
#include "src/hardware_opal_kelly/hardware_opal_kelly.h"

using namespace ok_test;
using DariduzUVO::HardwareOpalKelly;

namespace {

// The board's test ramp as converted samples: raw (sample + 1000 * channel) & 0x7FFF, less the mid-scale.
int ramp(int channel, uint64_t sample) {
    return static_cast<int>((sample + 1000u * static_cast<unsigned>(channel)) & 0x7FFF) - 0x8000;
}

class InversionTest : public BoardTest {};

TEST_F(InversionTest, CurrentClampConfigurationsNegateEverySample) {
    // The board in real time: faster, a sanitized build on a loaded machine
    // parses its stream more slowly than it arrives.
    useBoards("fpga serial=KP14000001 type=3 flags=140 signal=ramp\n");
    HardwareOpalKelly hw("KP14000001", 1, false);
    ASSERT_EQ(hw.init_error, 0);
    struct Case {
        int config;
        const wchar_t* units;
        bool inverted;
    };
    for (const Case& c : {Case{2, L"V", true}, Case{1, L"V", true}, Case{0, L"A", false}}) {
        SCOPED_TRACE(c.config);
        ASSERT_EQ(hw.setUserConfig(c.config), 0);
        EXPECT_EQ(std::wstring(hw.hw_props_ex.acquisition_units), c.units);
        EXPECT_EQ(hw.invert_samples, c.inverted);
        for (int ch = 0; ch < hw.getChannelCount(); ++ch) EXPECT_EQ(hw.getQueue(ch).invertSamples.load(), c.inverted);

        hw.startAcquire(1, true, false, false, false, false);
        for (int ch : {0, 9}) {
            std::vector<short> got;
            uint64_t first = 0;
            while (got.size() < 400) {
                std::vector<short> buf(400 - got.size());
                uint64_t ts = 0;
                bool last = false;
                const unsigned n = hw.acquireReadI(ch, buf.data(), static_cast<int>(buf.size()), &ts, &last);
                if (got.empty()) first = ts;
                got.insert(got.end(), buf.begin(), buf.begin() + n);
                ASSERT_TRUE(n > 0 || hw.isAcquiring());
            }
            int wrong = 0;
            for (size_t i = 0; i < got.size(); ++i) {
                const int raw = ramp(ch, first + i);
                if (got[i] != (c.inverted ? std::min(-raw, 32767) : raw)) ++wrong;
            }
            EXPECT_EQ(wrong, 0) << "channel " << ch << " first " << got[0];
        }
        hw.stopAcquire();
    }
}

}  // namespace
