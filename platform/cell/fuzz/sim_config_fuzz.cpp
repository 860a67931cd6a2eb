// Fuzz target: the simulated-device file through loadSimConfig, the file that
// PELMORA_SIM_CONFIG names. A malformed file throws std::runtime_error with
// "<file>:<line>: <what>"; whatever it accepts holds a known family, a line
// number within the file and finite cell values.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "sim_config.h"

namespace {

struct Scratch {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("pelmora_sim_config_fuzz_" + std::to_string(::getpid()) + ".cfg");
    Scratch() { ::setenv(pelmora::sim::kSimConfigVariable, path.c_str(), 1); }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Scratch scratch;
    std::ofstream(scratch.path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    try {
        const pelmora::sim::SimConfig config = pelmora::sim::loadSimConfig();
        int previous = 0;
        for (const auto& device : config.devices) {
            if (device.family != "fpga" && device.family != "nixo" && device.family != "stm32") std::abort();
            if (device.line <= previous) std::abort();
            previous = device.line;
            const auto& c = device.cell;
            for (double v : {c.rs, c.rm, c.cm, c.seal, c.cpip, c.vj, c.noise_rms})
                if (!std::isfinite(v)) std::abort();
        }
    } catch (const std::runtime_error& e) {
        if (std::string(e.what()).rfind(scratch.path.string() + ":", 0) != 0) std::abort();
    }
    return 0;
}
