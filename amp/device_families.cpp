#include "device_families.h"

#include <mutex>

#include "src/hardware_nixo/nixo_family.h"
#include "src/hardware_opal_kelly/frontpanel_library.h"
#include "src/hardware_opal_kelly/opal_kelly_family.h"

namespace DariduzUVO {

namespace {

std::mutex families_mutex;
std::vector<DeviceFamily*> families;
bool families_set = false;

// The drivers' families, FPGA first. The STM32 driver is never created by
// enumeration; its family serves tests that open it on purpose.
std::vector<DeviceFamily*> builtInFamilies() {
    std::vector<DeviceFamily*> list;
    list.push_back(opalKellyFamily());
    list.push_back(&nixoFamily());
    return list;
}

}  // namespace

const std::vector<DeviceFamily*>& deviceFamilies() {
    std::lock_guard<std::mutex> lock(families_mutex);
    if (!families_set) {
        families = builtInFamilies();
        families_set = true;
    }
    return families;
}

std::mutex& deviceFamiliesMutex() { return families_mutex; }

void renewDriverLocksInChild() { FrontPanelLibrary::renewLockInChild(); }

void setDeviceFamilies(const std::vector<DeviceFamily*>* list) {
    std::lock_guard<std::mutex> lock(families_mutex);
    families = list ? *list : builtInFamilies();
    families_set = true;
}

}  // namespace DariduzUVO
