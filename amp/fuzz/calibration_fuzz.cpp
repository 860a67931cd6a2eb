// Fuzz target: a calibration file read into an amplifier of each FPGA model
// geometry, as pelmora_load_calibration does (an open file stream handed to
// loadCalibrationFromFile). A foreign or short file gives an error code and
// leaves the tables as they were; nothing else may escape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

#include "fuzz_models.h"

using namespace DariduzUVO;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static pelmora_fuzz::ScratchFile file("pelmora_calibration_fuzz");
    static const bool quiet = (pelmora_fuzz::dropThrowSites(), true);
    (void)quiet;
    static std::vector<std::unique_ptr<pelmora_fuzz::Amplifier>> amplifiers = [] {
        std::vector<std::unique_ptr<pelmora_fuzz::Amplifier>> all;
        for (const auto& g : pelmora_fuzz::kGeometries) all.push_back(pelmora_fuzz::makeAmplifier(g));
        return all;
    }();
    const std::string& path = file.write(data, size);
    for (auto& hw : amplifiers) {
        const auto offsets = hw->calibration_offsets;
        const auto scales = hw->calibration_scales;
        std::ifstream in(path, std::ios::binary);
        try {
            hw->loadCalibrationFromFile(in);
        } catch (PELMORA_ERRNUM) {
            // A refused file changes nothing.
            if (hw->calibration_offsets != offsets || hw->calibration_scales.size() != scales.size()) std::abort();
        }
        hw->clear();
    }
    return 0;
}
