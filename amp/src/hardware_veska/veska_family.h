// The STM32-based Veska in the driver seam, listed after the Nixo devices.
#pragma once

#include "device_families.h"

namespace DariduzUVO {

class VeskaFamily : public DeviceFamily {
public:
    // One record per device of vendor 0x1FEB, product 0..2.
    void enumerate(std::vector<pelmora_hw_props>& found) override;
    // Opens the first such device (the model has no serial of its own).
    std::unique_ptr<Hardware> open(const pelmora_hw_props& record, int handle) override;
};

DeviceFamily& veskaFamily();

}  // namespace DariduzUVO
