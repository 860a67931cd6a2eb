/*
 * Lists the attached boards of one USB vendor as records, without opening them, and turns a record
 * back into a driver object. The driver searches the bus again when it is constructed, so a record
 * holds no link to a particular board. A record of another model yields a placeholder whose
 * init_error is set and whose start throws, so the caller gets an object and not a null pointer.
 */
#include "src/hardware_veska/veska_family.h"

#include "qdu_util.h"
#include "src/hardware_veska/hardware_stm32.h"

namespace DariduzUVO {

namespace {

// Stands for a record of another family.
class NotVeska final : public Hardware {
public:
    explicit NotVeska(int handle_value) : Hardware(handle_value) { init_error = PELMORA_ERR_DEVICE_OPEN_FAILED; }
    int getAcquireError(int) override { return init_error; }
    void startAcquire(int, bool, bool, bool, bool, bool) override { QDU_THROW(PELMORA_ERR_DEVICE_OPEN_FAILED); }
    void stopAcquire() override {}
    bool isAcquiring() override { return false; }
    bool isAcquireContinuous() override { return false; }
    void setTelegraphEnable(bool) override {}
    void applyTelegraph(int) override {}
};

}  // namespace

void VeskaFamily::enumerate(std::vector<pelmora_hw_props>& found) {
    usb::Backend* b = nullptr;
    try {
        b = &usb::backend();
    } catch (const std::exception&) {
        return;  // a malformed device file lists nothing
    }
    b->init();
    b->findBusses();
    b->findDevices();
    for (const usb::DeviceInfo& d : b->devices()) {
        if (d.idVendor != 0x1FEB || d.idProduct > 2) continue;
        pelmora_hw_props props{};
        props.hw_model = PELMORA_HW_MODEL_VESKA;
        copy_wstring(L"Pelmora Veska", props.device_name, PELMORA_TEXT_SIZE);
        copy_wstring(L"0", props.serial_number, PELMORA_TEXT_SIZE);
        // These figures must agree with kProducts in hardware_stm32.cpp: product 0 has 8 channels
        // at 12 kHz, the others 6 at 16 kHz (0.0000625 s).
        props.nchans = d.idProduct == 0 ? 8 : 6;
        props.bits_per_sample = d.idProduct == 0 ? 16 : 12;
        props.sample_period_min = props.sample_period_max = d.idProduct == 0 ? 1.0 / 12000.0 : 0.0000625;
        props.user_config_count = 1;
        found.push_back(props);
    }
}

std::unique_ptr<Hardware> VeskaFamily::open(const pelmora_hw_props& record, int handle) {
    // Only the model is checked; nothing else in the record affects which board is opened.
    if (record.hw_model != PELMORA_HW_MODEL_VESKA) return std::make_unique<NotVeska>(handle);
    return std::make_unique<HardwareSTM32>(handle);
}

DeviceFamily& veskaFamily() {
    static VeskaFamily family;
    return family;
}

}  // namespace DariduzUVO
