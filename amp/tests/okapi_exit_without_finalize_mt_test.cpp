// Amplifiers left open and streaming at exit, through the built library: the
// FPGA boards (one, and a pair) and the Nixo.
#include "exit_without_finalize.h"

namespace {

using pelmora_test::ExitCase;

const ExitCase kCases[] = {
    {"KorvalPlus", "fpga serial=SIM00001 type=3 flags=1\n", false},
    {"Salvine", "fpga serial=SIM00001 type=1 flags=2\n", false},
    {"NixoProduct3", "nixo serial=NX000001 product=3\n", false},
    {"NixoProduct10", "nixo serial=NX000001 product=10\n", false},
    {"KorvalPlusPair", "fpga serial=SIM00001 type=3 flags=1\nfpga serial=SIM00002 type=3 flags=1\n", true},
};

class ExitWithoutFinalize : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitWithoutFinalize, ExitsNormallyWithTheAcquisitionRunning) {
    pelmora_test::expectExitWithoutFinalize(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Devices, ExitWithoutFinalize, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

}  // namespace
