/*
 * Lists configured fake devices as property records and opens one by the serial number in the
 * record it is given. Listing and opening share only the devices list, so a record need not come
 * from this object.
 */
#include "fake_family.h"

#include "qdu_util.h"

namespace DariduzUVO::testing {

namespace {

// Builds a temporary amplifier from the same options, so the record carries the properties its
// constructor sets.
pelmora_hw_props recordOf(const FakeDevice& device) {
    FakeHardware probe(device.options);
    pelmora_hw_props record = probe.hw_props;
    copy_wstring(device.serial.c_str(), record.serial_number, PELMORA_TEXT_SIZE);
    return record;
}

}  // namespace

void FakeFamily::enumerate(std::vector<pelmora_hw_props>& found) {
    ++enumerations;
    for (const FakeDevice& device : devices) {
        found.push_back(recordOf(device));
    }
}

std::unique_ptr<Hardware> FakeFamily::open(const pelmora_hw_props& record, int handle) {
    const std::wstring serial = record.serial_number;
    opened.push_back(serial);
    for (const FakeDevice& device : devices) {
        // With duplicate serials the first listed device is opened.
        if (device.serial != serial) continue;
        FakeHardwareOptions options = device.options;
        options.handle = handle;
        std::unique_ptr<FakeHardware> hw = make ? make(options) : std::make_unique<FakeHardware>(options);
        copy_wstring(serial.c_str(), hw->hw_props.serial_number, PELMORA_TEXT_SIZE);
        hw->device_serial = narrow(serial);
        hw->init_error = device.init_error;
        return hw;
    }
    // An unlisted serial still yields an object; the failure is reported in init_error, not by a
    // null pointer.
    auto hw = std::make_unique<FakeHardware>(FakeHardwareOptions{.handle = handle});
    hw->init_error = PELMORA_ERR_DEVICE_OPEN_FAILED;
    return hw;
}

ScopedFamilies::ScopedFamilies(std::vector<DeviceFamily*> families) { setDeviceFamilies(&families); }

// Nested scopes do not restore each other, because this passes null and not the previous list.
ScopedFamilies::~ScopedFamilies() { setDeviceFamilies(nullptr); }

}  // namespace DariduzUVO::testing
