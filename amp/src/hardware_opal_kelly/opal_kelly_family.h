// The FPGA amplifier family of the device-family list.
#pragma once

#include "device_families.h"

namespace DariduzUVO {

// The family's one instance; its first use also installs the FPGA state-file reader.
DeviceFamily* opalKellyFamily();

}  // namespace DariduzUVO
