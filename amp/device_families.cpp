#include "device_families.h"

#include "src/hardware_nixo/nixo_family.h"
#include "src/hardware_veska/veska_family.h"

#include <mutex>

namespace DariduzUVO {

namespace {

std::mutex families_mutex;
std::vector<DeviceFamily*> families;
bool families_set = false;

// The drivers' families, FPGA first. Each driver adds its line here.
std::vector<DeviceFamily*> builtInFamilies() {
    std::vector<DeviceFamily*> list;
    list.push_back(&nixoFamily());
    list.push_back(&veskaFamily());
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

void setDeviceFamilies(const std::vector<DeviceFamily*>* list) {
    std::lock_guard<std::mutex> lock(families_mutex);
    families = list ? *list : builtInFamilies();
    families_set = true;
}

}  // namespace DariduzUVO
