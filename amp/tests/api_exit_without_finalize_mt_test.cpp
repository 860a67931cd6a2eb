// The STM32 left open and streaming at exit. The library never lists it by
// itself: its family is listed here on purpose.
#include "exit_without_finalize.h"
#include "device_families.h"
#include "src/hardware_veska/veska_family.h"

namespace {

using pelmora_test::ExitCase;

const ExitCase kCases[] = {
    {"Stm32Product0", "stm32 serial=ST1 product=0 speed=4\n", false},
    {"Stm32Product1", "stm32 serial=ST1 product=1 speed=4\n", false},
    {"Stm32Product2", "stm32 serial=ST1 product=2 speed=4\n", false},
};

class ExitWithoutFinalize : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitWithoutFinalize, ExitsNormallyWithTheAcquisitionRunning) {
    const std::vector<DariduzUVO::DeviceFamily*> families{&DariduzUVO::veskaFamily()};
    DariduzUVO::setDeviceFamilies(&families);
    pelmora_test::expectExitWithoutFinalize(GetParam());
    DariduzUVO::setDeviceFamilies(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Devices, ExitWithoutFinalize, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

}  // namespace
