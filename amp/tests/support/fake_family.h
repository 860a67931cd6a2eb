// A device family of recording fake amplifiers, for tests of enumeration and
// opening: it lists one record per configured device and opens each as a
// FakeHardware under the handle it is given.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device_families.h"
#include "fake_hardware.h"

namespace DariduzUVO::testing {

struct FakeDevice {
    std::wstring serial;
    FakeHardwareOptions options;
    // Left in the opened object's init_error (257 hands the device on to the
    // next family).
    int init_error = 0;
};

class FakeFamily : public DeviceFamily {
public:
    explicit FakeFamily(std::vector<FakeDevice> devices = {}) : devices(std::move(devices)) {}

    void enumerate(std::vector<pelmora_hw_props>& found) override;
    // A device whose serial this family does not list opens with 257.
    std::unique_ptr<Hardware> open(const pelmora_hw_props& record, int handle) override;

    std::vector<FakeDevice> devices;
    // Builds the amplifier of a listed device; a plain FakeHardware when empty.
    std::function<std::unique_ptr<FakeHardware>(const FakeHardwareOptions&)> make;
    int enumerations = 0;
    std::vector<std::wstring> opened;  // serials, in order of the attempts
};

// Installs families for the life of the object, then puts the built-in
// ones back.
class ScopedFamilies {
public:
    explicit ScopedFamilies(std::vector<DeviceFamily*> families);
    ~ScopedFamilies();
    ScopedFamilies(const ScopedFamilies&) = delete;
    ScopedFamilies& operator=(const ScopedFamilies&) = delete;
};

}  // namespace DariduzUVO::testing
