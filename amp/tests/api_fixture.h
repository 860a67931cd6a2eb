// Helpers of the library-interface tests: amplifiers opened through the
// exported functions from a family of recording fakes, a recorder of error
// callbacks, a scratch working directory and trace-file reading.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "api_frame.h"
#include "fake_family.h"
#include "hardware_state_file.h"
#include "pelmora_amp.h"
#include "registers.h"
#include "src/acquisition/acquisition_channel.h"
#include "src/stimulus/stimulus.h"
#include "temp_paths.h"

namespace DariduzUVO::apitest {

namespace fs = std::filesystem;
using testing::FakeDevice;
using testing::FakeFamily;
using testing::FakeHardware;
using testing::FakeHardwareOptions;

constexpr int ALL = 0x8000;

// A Gorlande-table fake with calibration tables, two user configurations
// and a state file of the FPGA kind.
class ApiAmp : public FakeHardware {
public:
    explicit ApiAmp(FakeHardwareOptions options) : FakeHardware(withRegisters(options)) {
        hw_props.user_config_count = 2;
        hw_props.bessel_value_max = 255;
        hw_props.n_utility_dacs = 2;
        hw_props_ex.hpf_value_max = 1;
        hw_props_ex.slew_count = 0;
        for (std::size_t c = 0; c < channels.size(); ++c) channels[c].channel = static_cast<int>(c);
        allocateCalibrationTables();
    }

    int getUserConfig(int n, pelmora_hw_props* props, pelmora_hw_props_ex_01* props_ex) override {
        if (n < 0 || n >= hw_props.user_config_count) return PELMORA_ERR_INVALID_CHOICE;
        *props = hw_props;
        *props_ex = hw_props_ex;
        props->nchans = hw_props.nchans + n;  // tells the configurations apart
        return PELMORA_ERR_OK;
    }
    int setUserConfig(int n) override {
        if (n < 0 || n >= hw_props.user_config_count) return PELMORA_ERR_INVALID_CHOICE;
        user_config = n;
        return PELMORA_ERR_OK;
    }
    int getUserConfigCurrent() override { return user_config; }
    const wchar_t* getSlewLabel(int index) override { return index == 0 ? L" 0.01uF" : L"??F"; }

    // Stimuli are stored as a driver stores them; holds are kept per output.
    void setVcmd(const Vcmd& v, int index) override {
        v.verify();
        vcmds[static_cast<std::size_t>(index)] = v;
    }
    void setStimulusHold(double value, int index) override { holds.at(static_cast<std::size_t>(index)) = value; }
    double getStimulusHold(int index) override { return holds.at(static_cast<std::size_t>(index)); }

    // Acquisition: every channel is reset and runs until the stop; the tests
    // feed the samples (feed) in place of a device.
    void startAcquire(int multiplier, bool continuous, bool, bool, bool, bool) override {
        acquire_starts.push_back(multiplier);
        for (AcquisitionChannel& ch : channels) {
            ch.reset();
            ch.configureAcquire(false, false, false, 1);
            ch.setRunning(true);
        }
        acquiring = true;
        acquiring_continuous = continuous;
    }
    void stopAcquire() override {
        for (AcquisitionChannel& ch : channels) ch.setRunning(false);
        acquiring = false;
    }
    bool isAcquiring() override { return acquiring; }
    bool isAcquireContinuous() override { return acquiring && acquiring_continuous; }
    // The channel's overflow, or acquire_error from the (error_after + 1)-th test on.
    int getAcquireError(int channel) override {
        if (acquire_error && error_checks++ >= error_after) return acquire_error;
        return channels.at(static_cast<std::size_t>(channel)).overflow.load() ? PELMORA_ERR_CHANNEL_BUFFER_OVERFLOW
                                                                             : 0;
    }
    int acquire_error = 0;
    int error_after = 0;
    int error_checks = 0;
    void startStimulus(const int* indices, int count, bool, bool, int, bool) override {
        stimulus_starts.emplace_back(indices, indices + count);
    }
    // Queues samples of these values (offset-binary device words) on a
    // channel; a gap first starts a new block.
    void feed(int channel, const std::vector<short>& samples, bool gap = false) {
        AcquisitionChannel& ch = channels.at(static_cast<std::size_t>(channel));
        {
            std::lock_guard<std::mutex> lock(*ch.mutex);
            if (gap) ch.startTimestampRecord();
            for (short s : samples) ch.pushSample(static_cast<int16_t>(static_cast<uint16_t>(s + 32768)));
        }
        ch.notifyReaders();
    }

    void doZap(double amplitude, double duration, const int* list, int count) override {
        zaps.push_back({amplitude, duration, std::vector<int>(list, list + count)});
    }
    int autoArtifactDecayStart(double fraction) override {
        artifact_decay_start = fraction;
        return PELMORA_ERR_OK;
    }
    void DiagnosticsRunModel() override {
        diagnostics_passes = pass_messages;
        diagnostics_failures = fail_messages;
    }
    // A monitor of two readings that is busy while monitor_busy is set.
    void SystemMonitorRun(int* count, int* per_controller, int* per_slot) override {
        *count = *per_controller = *per_slot = 0;
        if (monitor_busy) QDU_THROW(PELMORA_ERR_DEVICE_CONTENTION);
        monitor.assign(2, pelmora_system_monitor_result{});
        monitor[1].value = 2.5 + monitor_runs++;
        *count = *per_controller = 2;
    }
    void SystemMonitorGet(int index, pelmora_system_monitor_result* result) override {
        if (index < 0 || index >= static_cast<int>(monitor.size())) QDU_THROW(PELMORA_ERR_INVALID_CHOICE);
        *result = monitor[static_cast<std::size_t>(index)];
    }

    struct Zap {
        double amplitude;
        double duration;
        std::vector<int> channels;
        bool operator==(const Zap&) const = default;
    };
    std::vector<Zap> zaps;
    std::vector<std::wstring> pass_messages, fail_messages;
    std::vector<pelmora_system_monitor_result> monitor;
    bool monitor_busy = false;
    int monitor_runs = 0;
    std::vector<double> holds = std::vector<double>(8, 0.0);
    std::vector<int> acquire_starts;
    std::vector<std::vector<int>> stimulus_starts;
    // Read, as a driver's flag is, by a caller's thread while another stops.
    std::atomic<bool> acquiring{false};
    bool acquiring_continuous = false;

    void saveHardwareToFile(const char* filename) override {
        saveAmplifierState(*this, filename, STATE_FILE_KIND_FPGA,
                           std::vector<std::uint32_t>(static_cast<std::size_t>(getStimulusCount()), 0));
    }

private:
    static FakeHardwareOptions withRegisters(FakeHardwareOptions options) {
        options.model = PELMORA_HW_MODEL_GORLANDE;
        options.build_registers = true;
        return options;
    }
};

// Every error callback of the process, in order.
struct Report {
    int h;
    int code;
    std::wstring message;
    bool operator==(const Report&) const = default;
};
inline std::vector<Report> reports;
inline void recordReport(int h, int code, const wchar_t* message) {
    reports.push_back({h, code, message ? message : L"<null>"});
}

inline std::string readFile(const fs::path& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            out.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) out.push_back(line);
    return out;
}

// Runs in a scratch directory with one family of fake devices, "SN0", "SN1",
// ... each with nchans channels, and the state-file reader of the fakes.
class ApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Removed at the process's exit too: a test run in a child process
        // may end it with exit(), which reaches no TearDown.
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        dir = pelmora_test::tempPath("api_", "_" + name);
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::current_path(dir);
        family.make = [](const FakeHardwareOptions& o) { return std::make_unique<ApiAmp>(o); };
        setDevices({4, 4});
        families = std::make_unique<testing::ScopedFamilies>(std::vector<DeviceFamily*>{&family});
        previous_reader = setStateFileReader(STATE_FILE_KIND_FPGA, [](std::istream& in, int handle) {
            auto hw = std::make_unique<ApiAmp>(FakeHardwareOptions{.nchans = 4, .nstimuli = 2, .handle = handle});
            hw->device_serial = readStateBoardSerial(in);
            loadAmplifierState(*hw, in);
            return std::unique_ptr<Hardware>(std::move(hw));
        });
        // Each test starts from no enumeration, as a fresh process does.
        {
            std::lock_guard<std::recursive_timed_mutex> lock(api::deviceListMutex());
            api::deviceList().clear();
        }
        reports.clear();
    }
    void TearDown() override {
        closeAll();
        pelmora_debug("");
        setStateFileReader(STATE_FILE_KIND_FPGA, previous_reader);
        families.reset();
        fs::current_path(fs::temp_directory_path());
        fs::remove_all(dir);
    }

    void setDevices(const std::vector<int>& nchans) {
        family.devices.clear();
        for (std::size_t i = 0; i < nchans.size(); ++i) {
            family.devices.push_back(
                {L"SN" + std::to_wstring(i), FakeHardwareOptions{.nchans = nchans[i], .nstimuli = 2}, 0});
        }
    }

    // Opens device index and gives its handle an error callback.
    int open(int index = 0) {
        int h = -7;
        EXPECT_EQ(pelmora_initialize(&h, index), PELMORA_ERR_OK);
        EXPECT_EQ(pelmora_error_set_callback(h, recordReport), PELMORA_ERR_OK);
        return h;
    }

    // Closes every handle a test left open, the highest first: a pair's handle
    // follows its units', which refuse to close while the pair is open.
    static void closeAll() {
        for (int pass = 0; pass < 2; ++pass) {
            for (int h = api::handle_count - 1; h >= 0; --h) {
                pelmora_hw_props props{};
                if (pelmora_get_hw_props(h, &props) == PELMORA_ERR_OK) pelmora_finalize(h);
            }
        }
    }

    // The object behind an open handle (the tests' own view of it).
    static ApiAmp& amp(int h) { return dynamic_cast<ApiAmp&>(api_object(h)); }
    static Hardware& api_object(int h) { return api::checkHandle(h); }

    fs::path dir;
    FakeFamily family;
    std::unique_ptr<testing::ScopedFamilies> families;
    StateFileReader previous_reader;
};

}  // namespace DariduzUVO::apitest
