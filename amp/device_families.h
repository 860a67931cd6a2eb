// The amplifier families that enumeration and opening search.
//
// Each family (FPGA boards through the FrontPanel library, USB devices through
// libusb) counts, describes and opens its own devices. The library API knows
// only this list; the drivers add themselves in device_families.cpp, and tests
// put families of their own in its place.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "pelmora_amp.h"

namespace DariduzUVO {

class Hardware;

class DeviceFamily {
public:
    virtual ~DeviceFamily() = default;
    // Appends one record per amplifier of this family that can be opened,
    // in the order the family lists them. Finding none is not an error.
    virtual void enumerate(std::vector<pelmora_hw_props>& found) = 0;
    // Constructs this family's amplifier for an enumerated record under the
    // handle. The object's init_error says whether it opened;
    // PELMORA_ERR_DEVICE_OPEN_FAILED means the device is not of this family,
    // and the next family is tried. Never returns null.
    virtual std::unique_ptr<Hardware> open(const pelmora_hw_props& record, int handle) = 0;
};

// The families in the order enumeration and opening try them: FPGA first,
// then USB. Built in on first use.
const std::vector<DeviceFamily*>& deviceFamilies();

// Replaces the list (tests); an empty vector gives a machine with no amplifier.
// Passing nullptr puts the built-in families back.
void setDeviceFamilies(const std::vector<DeviceFamily*>* families);

// The lock of the list, held across fork() by the library's fork handlers.
std::mutex& deviceFamiliesMutex();
// In a child made by fork(): new locks for what the drivers load once (the
// FPGA board library), whose loading is not held up by a fork.
void renewDriverLocksInChild();

}  // namespace DariduzUVO
