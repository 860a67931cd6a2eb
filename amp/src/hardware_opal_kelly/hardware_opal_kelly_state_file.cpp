// HardwareOpalKelly: the state file, written at close and read back at open.
#include "hardware_state_file.h"
#include "src/hardware_opal_kelly/hardware_opal_kelly.h"

namespace DariduzUVO {

void HardwareOpalKelly::saveHardwareToFile(const char* filename) {
    saveAmplifierState(*this, filename, STATE_FILE_KIND_FPGA, steeringWords);
}

HardwareOpalKelly::HardwareOpalKelly(std::istream& file, int handle_) : Hardware(handle_), acquireThreadObject(*this) {
    std::string serial = readStateBoardSerial(file);
    serial.resize(std::min(serial.size(), serial.find('\0')));
    openBySerial(serial);
    if (init_error != 0) return;
    device_serial = device->GetSerialNumber();
    init_error = identifyModel(device_serial, device->GetDeviceID(), model, variant_flags);
    if (init_error != 0) {
        // A board of no known model is not opened from a state file either.
        device.reset();
        return;
    }
    // The registers and steering words in the file are those of the
    // configuration it was written in.
    buildOwnProperties(0);
    const int config = readStateUserConfig(file);
    if (config >= hw_props.user_config_count) QDU_THROW(PELMORA_ERR_BAD_FILE_FORMAT);
    user_config = config;
    config_code = config;
    buildOwnProperties(config);
    allocateCalibrationTables();
    applyUserConfig();
    initializeDevice();
    steeringWords = loadAmplifierState(*this, file);
    restoreChannelSelections(*this, hw_props_ex.supports_stimulus_select);
}

}  // namespace DariduzUVO
