// Helpers of the channel, calibration and custom-configuration tests: a fake
// amplifier with user configurations of their own dimensions and recorded
// calibration switches, error capture, and a scratch working directory.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fake_hardware.h"
#include "thrown_code.h"
#include "registers.h"
#include "temp_paths.h"

namespace DariduzUVO::chantest {

using testing::FakeHardware;
using testing::FakeHardwareOptions;

// Channel index that addresses every channel in one call. Setters such as enableChannel and
// setOffsetAdjustMode take it, while calls that concern one channel, such as getOffsetAdjustMode
// or setJP, refuse it with PELMORA_ERR_INVALID_CHANNEL.
constexpr int ALL = 0x8000;

using pelmora_test::thrownCode;

// Dimensions of one user configuration.
struct ConfigDims {
    int nsources = 1;
    int ngains = 2;
    // The highest accepted value, not a count: with 3, ChannelSetHPF takes 0 to 3.
    int hpf_value_max = 0;
    int nchans = 4;
    int nstimuli = 2;
};

// A fake whose user configurations report their own dimensions, and whose
// configuration change and calibration switches are recorded.
class ConfigFake : public FakeHardware {
public:
    // The base is built before the members, so withDims still reads dims here; only afterwards is
    // it moved into configs. At least one entry is required, because applyDims(0) indexes
    // configs[0] without a check.
    ConfigFake(std::vector<ConfigDims> dims, FakeHardwareOptions options = {})
        : FakeHardware(withDims(options, dims)), configs(std::move(dims)) {
        hw_props.user_config_count = static_cast<int>(configs.size());
        applyDims(0);
    }

    // Answers for any configuration without switching to it: the current records are copied and
    // only the dimensions replaced. The range check comes first, so a refused index leaves the
    // caller's records untouched. Refusal is a returned code, not an exception.
    int getUserConfig(int config, pelmora_hw_props* props, pelmora_hw_props_ex_01* props_ex) override {
        if (config < 0 || config >= static_cast<int>(configs.size())) return PELMORA_ERR_INVALID_CHOICE;
        *props = hw_props;
        *props_ex = hw_props_ex;
        const ConfigDims& d = configs[static_cast<std::size_t>(config)];
        props->nsources = d.nsources;
        props->ngains = d.ngains;
        props->nchans = d.nchans;
        props->nstimuli = d.nstimuli;
        props->user_config_count = static_cast<int>(configs.size());
        props_ex->hpf_value_max = d.hpf_value_max;
        return PELMORA_ERR_OK;
    }

    // The call is logged even if the index is refused. For a valid index the state moves first and
    // set_user_config_result is returned last, so a test that sets an error there gets a failure
    // reported after the switch has taken place.
    int setUserConfig(int config) override {
        calls.push_back("setUserConfig(" + std::to_string(config) + ")");
        if (config < 0 || config >= static_cast<int>(configs.size())) return PELMORA_ERR_INVALID_CHOICE;
        user_config = config;
        config_code = config;
        applyDims(config);
        return set_user_config_result;
    }

    void setAutoCalibrateEnable(bool enable) override {
        calls.push_back(std::string("setAutoCalibrateEnable(") + (enable ? "1" : "0") + ")");
        auto_calibrate_enabled = enable;
        // A configuration without a stored table keeps the offsets already active, and so does
        // switching the calibration off.
        if (enable && user_config < static_cast<int>(calibration_offsets.size()))
            active_offsets = calibration_offsets[static_cast<std::size_t>(user_config)];
    }

    void setAutoScaleEnable(bool enable) override {
        calls.push_back(std::string("setAutoScaleEnable(") + (enable ? "1" : "0") + ")");
        auto_scale_enabled = enable;
        // Only the scale table's length is checked, so calibration_leaks must hold at least as
        // many configurations as calibration_scales.
        if (enable && user_config < static_cast<int>(calibration_scales.size())) {
            active_scales = calibration_scales[static_cast<std::size_t>(user_config)];
            active_leaks = calibration_leaks[static_cast<std::size_t>(user_config)];
        }
    }

    // The procedures measure into the current configuration's stored tables
    // (every entry takes a mark of the configuration), as the real ones do.
    void autoCalibrateAll(bool enable, int stimulus_index) override {
        calls.push_back("autoCalibrateAll(" + std::to_string(enable) + "," + std::to_string(stimulus_index) + ")");
        // Throws after the call is logged but before a table changes, so a test sees the attempt
        // and the old values. The default -1 matches no index that setUserConfig accepts.
        if (fail_procedure_in_config == user_config) QDU_THROW(PELMORA_ERR_INTERNAL);
        const auto u = static_cast<std::size_t>(user_config);
        // The mark shows which configuration was measured: configuration 1 gets offsets of 101 and
        // stimulus offsets of 11.0. at() throws if the tables were not sized for it.
        for (auto& by_gain : calibration_offsets.at(u))
            for (auto& by_hpf : by_gain)
                for (auto& by_chan : by_hpf)
                    for (int& v : by_chan) v = 100 + user_config;
        for (double& v : calibration_stimulus_offsets.at(u)) v = 10.0 + user_config;
        icmd_calibration_enabled = true;
    }

    void autoScale(bool enable, int stimulus_index) override {
        calls.push_back("autoScale(" + std::to_string(enable) + "," + std::to_string(stimulus_index) + ")");
        const auto u = static_cast<std::size_t>(user_config);
        for (auto* table : {&calibration_scales.at(u), &calibration_leaks.at(u)})
            for (auto& by_chan : *table)
                for (double& v : by_chan) v = 1e-12 * (1 + user_config);
    }

    double getStimulusHold(int) override { return 0.0; }

    std::vector<ConfigDims> configs;
    std::vector<std::string> calls;
    int set_user_config_result = PELMORA_ERR_OK;
    int fail_procedure_in_config = -1;

private:
    // Static because it runs while the base is being initialised, before configs exists.
    static FakeHardwareOptions withDims(FakeHardwareOptions options, const std::vector<ConfigDims>& dims) {
        if (!dims.empty()) {
            options.nchans = dims[0].nchans;
            options.nstimuli = dims[0].nstimuli;
            options.nsources = dims[0].nsources;
            options.ngains = dims[0].ngains;
        }
        return options;
    }

    // Leaves nchans and nstimuli alone: the fake is built with those of configuration 0, and only
    // getUserConfig reports the others.
    void applyDims(int config) {
        const ConfigDims& d = configs[static_cast<std::size_t>(config)];
        hw_props.nsources = d.nsources;
        hw_props.ngains = d.ngains;
        hw_props_ex.hpf_value_max = d.hpf_value_max;
    }
};

// Makes a fresh directory the working directory for the test's lifetime.
class ScratchDir {
public:
    ScratchDir() {
        // Valid only inside a running test, since current_test_info() is null elsewhere. Suite and
        // test name go into the path, which keeps tests apart.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = pelmora_test::tempPath("pelmora_" + std::string(info->test_suite_name()) + "_" + info->name() + "_");
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    ~ScratchDir() {
        std::error_code ec;
        // Leaves the directory before deleting it, and uses the error_code overloads so that a
        // failure cannot throw out of the destructor.
        std::filesystem::current_path(previous_, ec);
        std::filesystem::remove_all(dir_, ec);
    }
    // A copy would restore the working directory and delete the scratch directory a second time.
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return dir_; }

private:
    std::filesystem::path dir_;
    std::filesystem::path previous_;
};

}  // namespace DariduzUVO::chantest
