// Fuzz target: a file through createHardwareFromFile, as pelmora_open_from_file
// reads an amplifier state file. The kind-0 reader restores it the way the
// FPGA driver does, into a register-table amplifier of the model whose
// serial the file names (the first model for any other serial), in the user
// configuration the file's end names (the amplifier has one). A file the
// reader refuses gives an error code; nothing else may escape. Every register
// of a restored amplifier then reads back on every channel, as the getters
// of the interface would read it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "fuzz_models.h"
#include "hardware_state_file.h"
#include "registers.h"

using namespace DariduzUVO;

namespace {

std::unique_ptr<Hardware> restore(std::istream& file, int handle) {
    const std::string serial = readStateBoardSerial(file);
    const pelmora_fuzz::Geometry* geometry = &pelmora_fuzz::kGeometries[0];
    for (const auto& g : pelmora_fuzz::kGeometries)
        if (serial == g.serial) geometry = &g;
    auto hw = pelmora_fuzz::makeAmplifier(*geometry, handle);
    hw->device_serial = serial;
    const int config = readStateUserConfig(file);
    if (config >= std::max(1, hw->hw_props.user_config_count)) QDU_THROW(PELMORA_ERR_BAD_FILE_FORMAT);
    hw->user_config = config;
    loadAmplifierState(*hw, file);
    restoreChannelSelections(*hw, true);
    return hw;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool installed =
        (setStateFileReader(STATE_FILE_KIND_FPGA, restore), pelmora_fuzz::dropThrowSites(), true);
    static pelmora_fuzz::ScratchFile file("pelmora_state_fuzz");
    (void)installed;
    try {
        std::unique_ptr<Hardware> hw(createHardwareFromFile(file.write(data, size).c_str(), 1));
        for (IRegister* reg : hw->registers.stateRoles()) {
            for (int c = 0; c < hw->getChannelCount(); ++c) {
                if (auto* i = dynamic_cast<IRegisterInt*>(reg)) i->getValue(c);
                if (auto* d = dynamic_cast<IRegisterDouble*>(reg)) {
                    d->getValue(c);
                    d->getPct(c);
                }
            }
        }
    } catch (PELMORA_ERRNUM) {
    }
    return 0;
}
