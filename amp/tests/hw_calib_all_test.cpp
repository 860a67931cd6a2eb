// Recalibration of every user configuration: the procedures run per
// configuration with the stored calibration switched off, and the amplifier
// ends in the configuration it started in, with the new calibration switched
// on; a failed procedure restores the starting configuration and switches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw_chan_fixture.h"

namespace DariduzUVO::chantest {
namespace {

const std::vector<ConfigDims> kThree = {{1, 2, 0, 4, 1}, {1, 2, 0, 4, 1}, {1, 2, 0, 4, 1}};

std::vector<std::string> configSteps(int config) {
    const std::string c = std::to_string(config);
    return {"setUserConfig(" + c + ")", "setAutoCalibrateEnable(0)", "setAutoScaleEnable(0)", "autoCalibrateAll(1,0)",
            "autoScale(1,0)"};
}

TEST(CalibrateAll, EveryConfigurationInTurnThenBackToTheStartingOne) {
    for (int start : {0, 1, 2}) {
        SCOPED_TRACE(start);
        ConfigFake hw(kThree);
        hw.allocateCalibrationTables();
        hw.setUserConfig(start);
        hw.calls.clear();
        EXPECT_EQ(hw.calibrateAll(), 0);
        std::vector<std::string> expected;
        for (int c = 0; c < 3; ++c)
            for (const std::string& step : configSteps(c)) expected.push_back(step);
        // Back in the starting configuration, the new tables are switched on.
        expected.insert(expected.end(), {"setUserConfig(" + std::to_string(start) + ")", "setAutoCalibrateEnable(1)",
                                         "setAutoScaleEnable(1)"});
        EXPECT_EQ(hw.calls, expected);
        EXPECT_EQ(hw.user_config, start);
    }
}

TEST(CalibrateAll, ResultIsThatOfTheFinalConfigurationChange) {
    ConfigFake hw(kThree);
    hw.hw_props.user_config_count = 0;  // nothing to calibrate
    hw.setUserConfig(1);
    hw.calls.clear();
    hw.set_user_config_result = PELMORA_ERR_INVALID_CHOICE;
    EXPECT_EQ(hw.calibrateAll(), PELMORA_ERR_INVALID_CHOICE);
    EXPECT_EQ(hw.calls, (std::vector<std::string>{"setUserConfig(1)"}));
}

TEST(CalibrateAll, FailedProcedureRestoresStartingConfigurationAndSwitches) {
    ConfigFake hw(kThree);
    hw.allocateCalibrationTables();
    hw.setUserConfig(2);
    hw.auto_calibrate_enabled = true;
    hw.auto_scale_enabled = true;
    hw.fail_procedure_in_config = 1;
    hw.calls.clear();

    EXPECT_EQ(thrownCode([&] { hw.calibrateAll(); }), PELMORA_ERR_INTERNAL);
    EXPECT_EQ(hw.user_config, 2);
    EXPECT_TRUE(hw.auto_calibrate_enabled);
    EXPECT_TRUE(hw.auto_scale_enabled);
    std::vector<std::string> expected = configSteps(0);
    for (const std::string& step : configSteps(1))
        if (step != "autoScale(1,0)") expected.push_back(step);
    expected.insert(expected.end(), {"setUserConfig(2)", "setAutoCalibrateEnable(1)", "setAutoScaleEnable(1)"});
    EXPECT_EQ(hw.calls, expected);
}

}  // namespace
}  // namespace DariduzUVO::chantest
