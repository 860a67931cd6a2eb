#include "src/hardware_nixo/nixo_family.h"

#include "src/hardware_nixo/hardware_nixo.h"

namespace DariduzUVO {

namespace {

// Stands for an amplifier that did not open: its init_error says why.
class UnopenedHardware final : public Hardware {
public:
    UnopenedHardware(int handle_value, int code) : Hardware(handle_value) { init_error = code; }
    // The same code answers for every channel, so a caller that asks here learns why the open
    // failed.
    int getAcquireError(int) override { return init_error; }
    void startAcquire(int, bool, bool, bool, bool, bool) override { QDU_THROW(PELMORA_ERR_DEVICE_OPEN_FAILED); }
    void stopAcquire() override {}
    bool isAcquiring() override { return false; }
    bool isAcquireContinuous() override { return false; }
    void setTelegraphEnable(bool) override {}
    void applyTelegraph(int) override {}
};

}  // namespace

void NixoFamily::enumerate(std::vector<pelmora_hw_props>& found) { NixoUsb::enumerate(found); }

std::unique_ptr<Hardware> NixoFamily::open(const pelmora_hw_props& record, int handle) {
    if (record.hw_model != PELMORA_HW_MODEL_NIXO)
        return std::make_unique<UnopenedHardware>(handle, PELMORA_ERR_DEVICE_OPEN_FAILED);
    // wcsnlen bounds the read, so a serial that fills the whole field without a terminator is
    // still taken.
    const std::wstring serial(record.serial_number, wcsnlen(record.serial_number, PELMORA_TEXT_SIZE));
    try {
        return std::make_unique<HardwareNixo>(handle, serial);
    } catch (PELMORA_ERRNUM code) {
        return std::make_unique<UnopenedHardware>(handle, code);
    } catch (const std::exception&) {
        return std::make_unique<UnopenedHardware>(handle, PELMORA_ERR_STD_EXCEPTION);
    }
}

DeviceFamily& nixoFamily() {
    static NixoFamily family;
    return family;
}

}  // namespace DariduzUVO
