// Writes the seed corpora of the amplifier library's fuzz targets with the
// library's own writers: <dir>/state (a state file per FPGA model geometry,
// saveAmplifierState; for the first geometry also one that ends after the
// flags, one written in configuration 1 and one with bytes after the
// configuration mark), <dir>/calibration (a calibration block per geometry,
// saveCalibrationToFile) and <dir>/fpga_frame (two and a half frames of each
// model's stream, behind the target's option and piece-size bytes).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_models.h"
#include "hardware_state_file.h"

using namespace DariduzUVO;
namespace fs = std::filesystem;

namespace {

void fill(pelmora_fuzz::Amplifier& hw, int seed) {
    int n = seed;
    for (auto& config : hw.calibration_offsets)
        for (auto& by_gain : config)
            for (auto& by_hpf : by_gain)
                for (auto& by_chan : by_hpf)
                    for (int& v : by_chan) v = (n++ % 41) - 20;
    for (auto* table : {&hw.calibration_scales, &hw.calibration_leaks})
        for (auto& config : *table)
            for (auto& by_chan : config)
                for (double& v : by_chan) v = 1.0 + 0.001 * (n++ % 17);
    for (auto& config : hw.calibration_stimulus_offsets)
        for (double& v : config) v = 0.0005 * (n++ % 5);
    hw.auto_calibrate_enabled = seed % 2;
    hw.auto_scale_enabled = true;
    hw.icmd_calibration_enabled = seed % 3 == 0;
}

void put16(std::string& out, std::uint16_t w) {
    out += static_cast<char>(w & 0xFF);
    out += static_cast<char>(w >> 8);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <seed folder>\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    for (const char* sub : {"state", "calibration", "fpga_frame"}) fs::create_directories(root / sub);

    int index = 0;
    for (const auto& g : pelmora_fuzz::kGeometries) {
        auto hw = pelmora_fuzz::makeAmplifier(g);
        fill(*hw, index);
        hw->device_serial = g.serial;
        std::vector<std::uint32_t> steering(static_cast<std::size_t>(g.nstimuli));
        for (std::size_t s = 0; s < steering.size(); ++s) steering[s] = static_cast<std::uint32_t>(s % 2);
        const fs::path state = root / "state" / (std::string(g.serial) + ".state");
        saveAmplifierState(*hw, state.c_str(), STATE_FILE_KIND_FPGA, steering);
        if (index == 0) {
            // The ends after the flags: none, another configuration's, one with more after it.
            std::string bytes;
            {
                std::ifstream in(state, std::ios::binary);
                bytes.assign(std::istreambuf_iterator<char>(in), {});
            }
            std::ofstream(root / "state" / "no_configuration.state", std::ios::binary)
                << bytes.substr(0, bytes.size() - 6);
            std::ofstream(root / "state" / "bytes_after_the_mark.state", std::ios::binary) << bytes << "UCfg";
            hw->user_config = 1;
            saveAmplifierState(*hw, (root / "state" / "configuration_1.state").c_str(), STATE_FILE_KIND_FPGA,
                               steering);
            hw->user_config = 0;
        }
        std::ofstream calibration(root / "calibration" / (std::string(g.serial) + ".cal"), std::ios::binary);
        hw->saveCalibrationToFile(calibration);

        // The stream: header models start each frame with a stimulus mask, an
        // overflow word and one more word; then 128 samples of every slot.
        const bool header = g.model == PELMORA_HW_MODEL_ZUK || g.model == PELMORA_HW_MODEL_GORLANDE ||
                            g.model == PELMORA_HW_MODEL_MERIDO || g.model == PELMORA_HW_MODEL_BELNOR ||
                            g.model == PELMORA_HW_MODEL_OBRIVAN;
        std::string stream;
        stream += static_cast<char>(index);  // model, no start options
        stream += static_cast<char>(index % 2 ? 255 : 63);
        const int frames_words = 128 * g.nchans;
        const int frames = 2 * frames_words <= 20000 ? 3 : 2;  // the last one half
        for (int frame = 0; frame < frames; ++frame) {
            if (header) {
                put16(stream, frame == 1 ? 0x0001 : 0);
                put16(stream, 0);
                put16(stream, static_cast<std::uint16_t>(frame));
            }
            const int words = frame == frames - 1 ? frames_words / 2 : frames_words;
            for (int w = 0; w < words; ++w) put16(stream, static_cast<std::uint16_t>(w * 37 + frame));
        }
        std::ofstream(root / "fpga_frame" / g.serial, std::ios::binary) << stream;
        ++index;
    }
    return 0;
}
