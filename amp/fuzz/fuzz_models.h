// Shared by the amplifier library's fuzz targets and their seed generator:
// the FPGA model geometries and a scratch file that a target rewrites with
// each input, so that the parsers read it through their file entry points.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>

#include "fake_hardware.h"
#include "qdu_trace.h"

namespace pelmora_fuzz {

// Channels, stimuli, sources and gains of each FPGA model (board models at one board).
struct Geometry {
    const char* serial;  // the board serial a state file of this geometry names
    int model;
    int nchans;
    int nstimuli;
    int nsources;
    int ngains;
};

inline constexpr Geometry kGeometries[] = {
    {"KORVAL-8", PELMORA_HW_MODEL_KORVAL, 8, 1, 4, 4},
    {"KORVALPLUS-16", PELMORA_HW_MODEL_KORVAL_PLUS, 16, 1, 3, 4},
    {"ZUK-128", PELMORA_HW_MODEL_ZUK, 128, 1, 3, 3},
    {"GORLANDE-16", PELMORA_HW_MODEL_GORLANDE, 16, 16, 3, 3},
    {"SALVINE-2", PELMORA_HW_MODEL_SALVINE, 2, 2, 3, 4},
    {"MERIDO-48", PELMORA_HW_MODEL_MERIDO, 48, 1, 3, 2},
    {"BELNOR-32", PELMORA_HW_MODEL_BELNOR, 32, 1, 3, 2},
    {"OBRIVAN-67", PELMORA_HW_MODEL_OBRIVAN, 67, 2, 2, 7},
};

// An amplifier with the model's register table and calibration tables; its
// one user configuration is the one it has.
class Amplifier : public DariduzUVO::testing::FakeHardware {
public:
    using FakeHardware::FakeHardware;
    int getUserConfig(int, pelmora_hw_props* props, pelmora_hw_props_ex_01* props_ex) override {
        *props = hw_props;
        *props_ex = hw_props_ex;
        return 0;
    }
};

inline std::unique_ptr<Amplifier> makeAmplifier(const Geometry& g, int handle = 1) {
    auto hw = std::make_unique<Amplifier>(DariduzUVO::testing::FakeHardwareOptions{.model = g.model,
                                                                                  .nchans = g.nchans,
                                                                                  .nstimuli = g.nstimuli,
                                                                                  .nsources = g.nsources,
                                                                                  .ngains = g.ngains,
                                                                                  .handle = handle,
                                                                                  .build_registers = true});
    hw->allocateCalibrationTables();
    return hw;
}

// Sends the library's throw-site lines, which go to stderr while no trace is
// open, to a stream that drops them: refused inputs throw all the time.
inline void dropThrowSites() {
    static std::ostream sink(nullptr);
    qdu::set_trace_stream(&sink);
}

// A file of this process under the temporary folder; write() replaces its content.
class ScratchFile {
public:
    explicit ScratchFile(const std::string& name)
        : path_(std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()))) {}
    ~ScratchFile() {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    const std::string& write(const std::uint8_t* data, std::size_t size) {
        std::ofstream(path_, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        text_ = path_.string();
        return text_;
    }

private:
    std::filesystem::path path_;
    std::string text_;
};

}  // namespace pelmora_fuzz
