// What a caller reads of a register selector on each model: supported or not,
// units, limits, step and default, as the register properties report them. A
// reversed register reports the value that its default code stands for.
#include "reg_table_fixture.h"

namespace DariduzUVO::tabletest {
namespace {

// Each row builds its own table and looks one selector up in it. An unsupported selector still
// yields a register object: a no-op with an empty label, units "--", range 0 to 1 and default 0.
// That is why the unsupported rows are checked in full like the others.
TEST(RegisterTableProps, SelectorsAcrossModels) {
    struct Case {
        int model, variant, selector;
        bool supported;
        const wchar_t* label;
        const wchar_t* units;
        // These are values in the register's units, not device codes. The default is what the
        // reset code converts to.
        double min, max, dflt;
    };
    // One selector can reach different registers: PELMORA_REG_CFAST reads as CFast on a Zuk of
    // variant 0 but as S1 Base on an Obrivan of variant 1. The two millivolt ranges around zero
    // differ by direction. With a step of 1 and code 128, the reversed JP gives 128 - 128 = 0,
    // while Icmd Adj, counting upwards, gives -128 + 128 = 0.
    const Case cases[] = {
        {PELMORA_HW_MODEL_GORLANDE, 0, PELMORA_REG_CSLOW_C, true, L"CSlowC", L"pF", 0, 82, 0},
        {PELMORA_HW_MODEL_GORLANDE, 0, PELMORA_REG_CSLOW_D, false, L"", L"--", 0, 1, 0},
        {PELMORA_HW_MODEL_SALVINE, 0, PELMORA_REG_JP, true, L"JP", L"mV", -127, 128, 0},
        {PELMORA_HW_MODEL_BELNOR, 2, PELMORA_REG_JP_FINE, true, L"jp_fine", L"mV", -5.08, 5.12, 0},
        {PELMORA_HW_MODEL_BELNOR, 0, PELMORA_REG_LEAK, false, L"", L"--", 0, 1, 0},
        {PELMORA_HW_MODEL_MERIDO, 0x82, PELMORA_REG_RSERIES, false, L"", L"--", 0, 1, 0},
        {PELMORA_HW_MODEL_MERIDO, 0, PELMORA_REG_RSERIES, true, L"RSeries", L"kOhm", 0, 20000, 0},
        {PELMORA_HW_MODEL_KORVAL_PLUS, 0, PELMORA_REG_ICMD_OFFSET, true, L"Icmd Adj", L"mV", -128, 127, 0},
        {PELMORA_HW_MODEL_KORVAL_PLUS, 133, PELMORA_REG_ICMD_OFFSET, false, L"", L"--", 0, 1, 0},
        {PELMORA_HW_MODEL_KORVAL_PLUS, 142, PELMORA_REG_BOOST_FREQ, true, L"Boost Freq.", L"", 0, 255, 255},
        {PELMORA_HW_MODEL_KORVAL_PLUS, 142, PELMORA_REG_CSLOW_B, true, L"Boost LPF", L"", 0, 255, 3},
        {PELMORA_HW_MODEL_ZUK, 3, PELMORA_REG_CFAST, false, L"", L"--", 0, 1, 0},
        {PELMORA_HW_MODEL_ZUK, 0, PELMORA_REG_CFAST, true, L"CFast", L"pF", 0, 100, 0},
        {PELMORA_HW_MODEL_OBRIVAN, 1, PELMORA_REG_CFAST, true, L"S1 Base", L"", 0, 255, 20},
        {PELMORA_HW_MODEL_OBRIVAN, 128, PELMORA_REG_CFAST, false, L"", L"--", 0, 1, 0},
        {PELMORA_HW_MODEL_NIXO, 3, PELMORA_REG_LEAK_FINE, true, L"Leak Fine", L"MOhm-1", -0.00078125, 0, 0},
        {PELMORA_HW_MODEL_NIXO, 3, PELMORA_REG_ICMD_OFFSET, false, L"", L"--", 0, 1, 0},
        {PELMORA_HW_MODEL_VESKA, 0, PELMORA_REG_CFAST, false, L"", L"--", 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "model " << c.model << " variant " << c.variant << " selector "
                                          << c.selector);
        auto hw = buildTable(c.model, c.variant);
        IRegisterDouble* reg = hw->registers.getRegister(c.selector);
        // A fatal check, because the lines below dereference the pointer. A null here ends the
        // whole test, so later rows are not run.
        ASSERT_NE(reg, nullptr);
        EXPECT_EQ(!reg->getHWReg()->isNop(), c.supported);
        EXPECT_EQ(reg->getHWReg()->name, c.label);
        EXPECT_EQ(reg->getUnits(), c.units);
        EXPECT_DOUBLE_EQ(reg->getMin(), c.min);
        EXPECT_DOUBLE_EQ(reg->getMax(), c.max);
        // An 8-bit code has 256 values and therefore 255 steps between min and max. RSeries steps
        // by 20000 / 255, about 78.43 kOhm, and a no-op register by 1 / 255.
        EXPECT_DOUBLE_EQ(reg->getLsb(), (c.max - c.min) / 255);
        // The default is computed from a code and a fractional step, so a tiny rounding residue is
        // allowed. The tolerance stays far below the finest step in the table, Leak Fine with
        // 0.00078125 / 255, about 3e-6.
        EXPECT_NEAR(reg->getDefault(), c.dflt, 1e-9);
    }
}

}  // namespace
}  // namespace DariduzUVO::tabletest

namespace DariduzUVO::tabletest {
namespace {

// The display format of each real register, which its value text follows.
TEST(RegisterTableProps, FormatsOfTheRealRegisters) {
    struct Case {
        int model, variant;
        const char* role;
        // A pointer to a member of Registers, so one loop can read a different role in each row.
        DSlot slot;
        const char* format;
    };
// The role is written once and used twice, as text for the failure trace and as the member
// pointer, so the two cannot disagree.
#define TFMT(model, variant, role, format) {model, variant, #role, &Registers::role, format}
    // The format belongs to the register a model installs, not to the role alone. The leak role
    // shows "###" on a Korval but "##.#" on a Belnor of variant 1, and s1_base shows "###" on a
    // Nixo but "###.#" on an Obrivan. A new row must therefore name the model and variant it was
    // checked on.
    const Case cases[] = {
        TFMT(PELMORA_HW_MODEL_KORVAL, 0, cfast, "###.#"),
        TFMT(PELMORA_HW_MODEL_KORVAL, 0, cslow_d, "##.#"),
        TFMT(PELMORA_HW_MODEL_KORVAL, 0, leak, "###"),
        TFMT(PELMORA_HW_MODEL_KORVAL, 0, jp, "###"),
        TFMT(PELMORA_HW_MODEL_KORVAL, 0, chanoff, "###"),
        TFMT(PELMORA_HW_MODEL_KORVAL, 0, rseries, "#####"),
        TFMT(PELMORA_HW_MODEL_KORVAL, 0, tau_fine, "##.#"),
        TFMT(PELMORA_HW_MODEL_KORVAL, 0, bessel_b, "##.##"),
        TFMT(PELMORA_HW_MODEL_GORLANDE, 0, cfast, "###.#"),
        TFMT(PELMORA_HW_MODEL_GORLANDE, 0x80, cslow_c, "##.#"),
        TFMT(PELMORA_HW_MODEL_GORLANDE, 0, jp, "###"),
        TFMT(PELMORA_HW_MODEL_GORLANDE, 0, rseries, "#####"),
        TFMT(PELMORA_HW_MODEL_GORLANDE, 0, bessel_a, "##.##"),
        TFMT(PELMORA_HW_MODEL_SALVINE, 0, cslow_b, "##.#"),
        TFMT(PELMORA_HW_MODEL_SALVINE, 0, jp, "###"),
        TFMT(PELMORA_HW_MODEL_SALVINE, 0, leak, "###"),
        TFMT(PELMORA_HW_MODEL_SALVINE, 0, bessel_a, "##.##"),
        TFMT(PELMORA_HW_MODEL_BELNOR, 0, cfast, "###.#"),
        TFMT(PELMORA_HW_MODEL_BELNOR, 0, cslow_b, "##.#"),
        TFMT(PELMORA_HW_MODEL_BELNOR, 0, rseries, "#####"),
        TFMT(PELMORA_HW_MODEL_BELNOR, 1, leak, "##.#"),
        TFMT(PELMORA_HW_MODEL_BELNOR, 0x81, cslow_a, "##.#"),
        TFMT(PELMORA_HW_MODEL_BELNOR, 2, jp_fine, "###"),
        TFMT(PELMORA_HW_MODEL_MERIDO, 3, leak, "##.#"),
        TFMT(PELMORA_HW_MODEL_MERIDO, 0x82, jp, "###"),
        TFMT(PELMORA_HW_MODEL_KORVAL_PLUS, 0, icmd_adj, "###"),
        TFMT(PELMORA_HW_MODEL_KORVAL_PLUS, 0, bessel_f, "##.##"),
        TFMT(PELMORA_HW_MODEL_KORVAL_PLUS, 0, leak, "###"),
        TFMT(PELMORA_HW_MODEL_KORVAL_PLUS, 1, cfast, "###.#"),
        TFMT(PELMORA_HW_MODEL_KORVAL_PLUS, 134, cslow_a, "##.#"),
        TFMT(PELMORA_HW_MODEL_KORVAL_PLUS, 136, leak, "###"),
        TFMT(PELMORA_HW_MODEL_KORVAL_PLUS, 138, jp_fine, "###"),
        TFMT(PELMORA_HW_MODEL_KORVAL_PLUS, 142, boost_lpf, "##.#"),
        TFMT(PELMORA_HW_MODEL_KORVAL_PLUS, 142, boost_freq, "##.#"),
        TFMT(PELMORA_HW_MODEL_NIXO, 3, leak_fine, "###"),
        TFMT(PELMORA_HW_MODEL_NIXO, 3, jp_fine, "###"),
        TFMT(PELMORA_HW_MODEL_NIXO, 3, cslow_c, "##.#"),
        TFMT(PELMORA_HW_MODEL_NIXO, 3, s1_base, "###"),
        TFMT(PELMORA_HW_MODEL_NIXO, 3, s2_gain, "###"),
        TFMT(PELMORA_HW_MODEL_ZUK, 3, bessel_e, "##.##"),
        TFMT(PELMORA_HW_MODEL_ZUK, 3, jp_fine, "###"),
        TFMT(PELMORA_HW_MODEL_ZUK, 0, cfast, "###.#"),
        TFMT(PELMORA_HW_MODEL_ZUK, 4, jp, "###"),
        TFMT(PELMORA_HW_MODEL_OBRIVAN, 1, cfast, "###.#"),
        TFMT(PELMORA_HW_MODEL_OBRIVAN, 2, cslow_c, "##.#"),
        TFMT(PELMORA_HW_MODEL_OBRIVAN, 128, s1_base, "###.#"),
        TFMT(PELMORA_HW_MODEL_OBRIVAN, 129, s1_gain, "##.#"),
    };
#undef TFMT
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "model " << c.model << " variant " << c.variant << " " << c.role);
        auto hw = buildTable(c.model, c.variant);
        // The role is held through a more general type, and the format is read from
        // RegisterDouble, hence the cast. It gives null when the role holds another kind of
        // register.
        auto* reg = dynamic_cast<RegisterDouble*>((hw->registers.*c.slot).get());
        ASSERT_NE(reg, nullptr);
        // A role that a model lacks points to the shared null register, which the check above need
        // not catch. Without this line a missing role could be judged by the null register's own
        // format.
        ASSERT_NE(reg, hw->registers.nullDouble.get());
        EXPECT_EQ(reg->getFormat(), c.format);
    }
}

}  // namespace
}  // namespace DariduzUVO::tabletest
