// Fuzz target: a custom amplifier configuration file ("pelmora_custom_amp_config.txt",
// "yaconfig.sys", "yabconfig.sys") read by loadCustomAmpConfigFile into a fresh
// amplifier with serial "123", of the FPGA model geometry that the file's
// length picks (so each input keeps its geometry). The reader
// returns its message; it throws nothing, and the gain and boost tables stay
// within the model's channels and gains.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <iterator>

#include "fuzz_models.h"

using namespace DariduzUVO;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static pelmora_fuzz::ScratchFile file("pelmora_custom_config_fuzz");
    static const bool quiet = (pelmora_fuzz::dropThrowSites(), true);
    (void)quiet;
    const std::string& path = file.write(data, size);
    {
        const auto& g = pelmora_fuzz::kGeometries[size % std::size(pelmora_fuzz::kGeometries)];
        auto hw = pelmora_fuzz::makeAmplifier(g);
        std::wcsncpy(hw->hw_props.serial_number, L"123", PELMORA_TEXT_SIZE - 1);
        hw->loadCustomAmpConfigFile(path);
        const auto ngains = static_cast<std::size_t>(g.ngains);
        if (hw->gain_resistances.size() > std::max<std::size_t>(ngains, 4)) std::abort();
        if (hw->boost_table.size() > static_cast<std::size_t>(g.nchans)) std::abort();
        for (const auto& by_gain : hw->boost_table)
            if (by_gain.size() > ngains) std::abort();
    }
    return 0;
}
