// The lead the streaming tests let a paced board run ahead of their reads
// fits the raw ring the library streams each model through: twice over (the
// run the parse thread holds and the rows read from it), with a transfer
// being filled and one an early wrap leaves empty; and it holds a whole read
// of the tests, a frame and a transfer, so that a paced stream always moves.
#include <gtest/gtest.h>

#include "ok_fixture.h"
#include "okapi_rig.h"
#include "src/hardware_opal_kelly/hardware_opal_kelly.h"

using namespace ok_test;
using DariduzUVO::HardwareOpalKelly;

namespace {

struct Model {
    const char* name;
    int type;
    int flags;
    int userConfig;
};

class PaceLead : public BoardTest, public ::testing::WithParamInterface<Model> {};

TEST_P(PaceLead, FitsTheRawRingTwiceAndHoldsARead) {
    const Model m = GetParam();
    useBoards(board("PL00000001", m.type, m.flags));
    HardwareOpalKelly hw("PL00000001", 1, false);
    ASSERT_EQ(hw.init_error, 0);
    if (m.userConfig) {
        ASSERT_EQ(hw.setUserConfig(m.userConfig), 0);
    }
    hw.startAcquire(1, true, true, true, false, false);
    ASSERT_TRUE(hw.isAcquiring());
    const unsigned long long ring = hw.acquireThreadObject.rawRing.capacity();
    hw.stopAcquire();
    const unsigned long long c = static_cast<unsigned long long>(hw.getChannelCount());
    ASSERT_GT(c, 0u);
    ASSERT_EQ(ring % 256, 0u);
    // A frame: 3 header words to at least 128 rows.
    const unsigned long long ringRows = ring * 128 / (2 * c * 128 + 6);
    const unsigned long long transferRows = (ring / 256 + 2 * c - 1) / (2 * c);
    const unsigned long long lead = okapi_rig::paceLead(static_cast<PELMORA_HW_MODEL>(hw.model), int(c));
    SCOPED_TRACE(std::to_string(c) + " channels, a ring of " + std::to_string(ringRows) + " rows");
    EXPECT_LE(2 * lead + 2 * transferRows, ringRows);
    // The largest frame is the turbo Zuk's 3072 rows.
    EXPECT_GE(lead, okapi_rig::kReadSamples + 3072 + transferRows);
}

INSTANTIATE_TEST_SUITE_P(Models, PaceLead,
                         ::testing::Values(Model{"Korval", 2, 1, 0}, Model{"KorvalPlus", 3, 1, 0},
                                           Model{"Zuk", 4, 1, 0}, Model{"ZukTurbo", 4, 3, 1},
                                           Model{"Gorlande", 5, 129, 0}, Model{"Salvine", 1, 2, 0},
                                           Model{"Merido", 6, 1, 0}, Model{"Belnor", 7, 1, 0},
                                           Model{"Obrivan", 8, 1, 0}, Model{"Obrivan2", 8, 2, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
