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

// One calibration of the whole amplifier: when it fails in a configuration,
// the configurations calibrated before it keep their old tables too, so that
// a file saved after the failure holds what the amplifier had before it.
TEST(CalibrateAll, AFailureLeavesTheTablesOfEveryConfigurationAsTheyWere) {
    for (const bool calibrated : {false, true}) {
        SCOPED_TRACE(calibrated ? "over a calibration" : "at a first start");
        ConfigFake hw(kThree);
        hw.allocateCalibrationTables();
        if (calibrated) {
            hw.calibration_offsets[0][0][1][0][2] = 7;
            hw.calibration_scales[1][0][3] = 4e-12;
            hw.calibration_leaks[2][1][0] = 1e-10;
            hw.calibration_stimulus_offsets[1][0] = 3.5;
        }
        const auto offsets = hw.calibration_offsets;
        const auto scales = hw.calibration_scales;
        const auto leaks = hw.calibration_leaks;
        const auto stimulus_offsets = hw.calibration_stimulus_offsets;
        hw.icmd_calibration_enabled = calibrated;
        hw.fail_procedure_in_config = 2;

        EXPECT_EQ(thrownCode([&] { hw.calibrateAll(); }), PELMORA_ERR_INTERNAL);
        EXPECT_EQ(hw.calibration_offsets, offsets);
        EXPECT_EQ(hw.calibration_scales, scales);
        EXPECT_EQ(hw.calibration_leaks, leaks);
        EXPECT_EQ(hw.calibration_stimulus_offsets, stimulus_offsets);
        EXPECT_EQ(hw.icmd_calibration_enabled, calibrated);
        EXPECT_EQ(hw.user_config, 0);
    }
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
