// Procedures on a paired amplifier run on both units at once.
#include <filesystem>
#include <unistd.h>

#include "auto_fixture.h"
#include "hardware_pair.h"
#include "temp_paths.h"

namespace DariduzUVO::autotest {
namespace {

TEST(AutoPairMt, BothUnitsAreCompensatedAndOffsetConcurrently) {
    const auto dir = pelmora_test::tempPath("pelmora_auto_pair_");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // The units differ in channel count, so a loop bounded by the other unit's size would miss a
    // channel or run past the end.
    AutoFakeHardware a({.nchans = 2}), b({.nchans = 3});
    b.handle = 8;
    attachCell(a);
    attachCell(b);
    // A nonzero adjust mode lets the compensation correct the JP too, on top of the offset run.
    a.offset_adjust_modes.assign(2, 1);
    b.offset_adjust_modes.assign(3, 1);
    {
        // The pair borrows both units and is gone before they are inspected.
        HardwarePair pair(9, &a, &b);
        qdu::open_trace_file((dir / "trace.txt").string());
        pair.autoOffset(50.0, 0);
        pair.autoCompensate(0.0, 0.01, 0.01, 0.01, true, false, true, false, false, false, false, true, 0.0, 1, 0);
        qdu::close_trace_file();
    }
    for (AutoFakeHardware* unit : {&a, &b}) {
        for (int c = 0; c < unit->hw_props.nchans; ++c) {
            EXPECT_NEAR(unit->getJP(c), -30.0, 1.0) << c;
            EXPECT_NEAR(unit->registers.leak->getPct(c), 100.0 * 127 / 255, 0.5) << c;
            EXPECT_GE(unit->registers.cfast->getPct(c), 90.0) << c;
        }
        EXPECT_FALSE(unit->vcmds[0].get_is_owned());
        EXPECT_FALSE(unit->acquiring);
    }
    // Both units use stimulus 0 and the same directory, so their captures share names. The check
    // therefore asks for the file's existence and not for its contents.
    EXPECT_TRUE(std::filesystem::exists(dir / "s0_autocomp_leak.qrf"));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace DariduzUVO::autotest
