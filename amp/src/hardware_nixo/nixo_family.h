// The USB family of the driver seam: lists the Nixo devices and opens one.
#pragma once

#include "device_families.h"

namespace DariduzUVO {

class NixoFamily : public DeviceFamily {
public:
    void enumerate(std::vector<pelmora_hw_props>& found) override;
    std::unique_ptr<Hardware> open(const pelmora_hw_props& record, int handle) override;
};

// The process's USB family.
DeviceFamily& nixoFamily();

}  // namespace DariduzUVO
