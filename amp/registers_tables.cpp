/*
 * Turns the declarative rows of the model tables into live registers. addRows walks a table in
 * order and addRow acts on each row's op: most ops build a register and hand it to Registers::add
 * with the role it fills, while a few only change a role or a default. Derived registers are built
 * from whatever their source roles hold at that moment, so a table must list sources first.
 * setGains fills the gain lists separately from the rows.
 */
#include "registers_tables.h"

#include <memory>

#include "hardware.h"

namespace DariduzUVO::tables {

namespace {

// Builds the bus-specific half of a register from the row's label, address and raw default.
// groupSize matters only for the shared I2C case. Bus::None leaves the switch and gets a NopReg.
HWReg* makeBackEnd(Hardware* hw, const Row& row) {
    switch (row.bus) {
        case Bus::FPGA:
            return new FPGAReg(hw, row.label, row.address, row.defaultRaw);
        case Bus::I2C:
            return new I2CReg(hw, row.label, row.address, row.defaultRaw);
        case Bus::I2Cio:
            return new I2CioReg(hw, row.label, row.address, row.defaultRaw);
        case Bus::I2CShared:
            return new I2CRegShared(hw, row.label, row.address, row.defaultRaw, row.groupSize);
        case Bus::None:
            break;
    }
    return new NopReg(hw, row.label, row.address, row.defaultRaw);
}

void addRow(Registers& regs, const Row& row) {
    Hardware* hw = regs.hardware;
    switch (row.op) {
        case Op::Int:
            // Row stores max as a double for every kind of register, hence the cast. The row's min
            // is not used for integers.
            regs.add(regs.*row.i,
                     new RegisterInt(hw, static_cast<int>(row.max), makeBackEnd(hw, row), row.format, row.units));
            return;
        case Op::Double:
            regs.add(regs.*row.d,
                     new RegisterDouble(hw, row.min, row.max, makeBackEnd(hw, row), row.format, row.units));
            return;
        case Op::DoubleRev:
            regs.add(regs.*row.d,
                     new RegisterDoubleRev(hw, row.min, row.max, makeBackEnd(hw, row), row.format, row.units));
            return;
        case Op::Field:
            regs.add(regs.*row.i,
                     new RegisterField(hw, regs.*row.iref[0], row.defaultIndex, row.mask, row.shift, row.invert));
            return;
        case Op::Choice:
            // The codes are copied into a vector, so the register doesn't depend on the span held
            // by the row.
            regs.add(regs.*row.i, new RegisterChoice(hw, regs.*row.iref[0], row.defaultIndex,
                                                     std::vector<int>(row.codes.begin(), row.codes.end())));
            return;
        case Op::ChoiceD:
            regs.add(regs.*row.i, new RegisterChoiceD(hw, regs.*row.dref[0],
                                                      std::vector<double>(row.values.begin(), row.values.end())));
            return;
        case Op::DPair:
            regs.add(regs.*row.d, new RegisterDPair(regs.*row.dref[0], regs.*row.dref[1]));
            return;
        case Op::DPairOwned: {
            // The copy differs from the row only in its address, so both members get the same
            // label, range and default. Neither is added on its own; only the pair is.
            Row second = row;
            second.address = row.address2;
            regs.add(regs.*row.d,
                     new RegisterDPair(
                         new RegisterDouble(hw, row.min, row.max, makeBackEnd(hw, row), row.format, row.units),
                         new RegisterDouble(hw, row.min, row.max, makeBackEnd(hw, second), row.format, row.units)));
            return;
        }
        case Op::BesselPair6: {
            // Roles are read here, so all six stage rows must already have run. The nesting is
            // (ab, (cd, ef)), and only the outermost pair is added to the container.
            auto ab = std::make_shared<RegisterDPair>(regs.bessel_a, regs.bessel_b);
            auto cd = std::make_shared<RegisterDPair>(regs.bessel_c, regs.bessel_d);
            auto ef = std::make_shared<RegisterDPair>(regs.bessel_e, regs.bessel_f);
            auto cdef = std::make_shared<RegisterDPair>(cd, ef);
            regs.add(regs.*row.d, new RegisterDPair(ab, cdef));
            return;
        }
        case Op::IntPair:
            regs.add(regs.*row.i, new RegisterIntPair(regs.*row.iref[0], regs.*row.iref[1]));
            return;
        case Op::ChoicePair:
            regs.add(regs.*row.i,
                     new RegisterPair(new RegisterChoice(hw, regs.*row.iref[0], row.defaultIndex,
                                                         std::vector<int>(row.codes.begin(), row.codes.end())),
                                      new RegisterChoice(hw, regs.*row.iref[1], row.defaultIndex2,
                                                         std::vector<int>(row.codes2.begin(), row.codes2.end()))));
            return;
        case Op::Exclusive: {
            std::vector<IntRole> enables;
            // A null slot becomes an empty role instead of being skipped, which keeps every enable
            // at its own index. The head-select row gives {empty, hwinput0, hwinput1}: index 0 is
            // off, 1 is Head, 2 is Model 1.
            for (ISlot slot : row.iref) enables.push_back(slot ? regs.*slot : IntRole());
            while (!enables.empty() && !enables.back()) enables.pop_back();
            regs.add(regs.*row.i,
                     new RegisterChoiceExclusiveEnable(hw, regs.*row.reference, row.defaultIndex, enables));
            return;
        }
        // Touches the role and builds nothing. It works on a register only if the row that added
        // it came earlier.
        case Op::Absent:
            if (row.d) regs.setPlaceholder(regs.*row.d);
            if (row.i) regs.setIntPlaceholder(regs.*row.i);
            return;
        // Both roles end up naming one register. Nothing goes through Registers::add, so the
        // register is not listed a second time.
        case Op::Share:
            regs.*row.d = regs.*row.dref[0];
            return;
        case Op::DefaultRaw:
            (regs.*row.i)->setDefaultRaw(row.defaultRaw);
            return;
        // The code comes from the hardware's own frequency conversion, so it can't be a constant
        // in the table. The role must already hold its register or pair.
        case Op::BesselDefault:
            (regs.*row.d)->setDefaultRaw(hw->besselFreq2Value(row.khz));
            return;
    }
}

}  // namespace

using R = Registers;

// Index 0 maps to code 1, and the other three indexes share code 0.
constexpr int kHeadSelectGainCodes[] = {1, 0, 0, 0};

const Row kHeadSelectRows[] = {
    reg(&R::vcmd_select, L"vcmd_select", 255, Bus::FPGA, 0x1f, 7),
    dbl(&R::cfast, L"CFast", L"pF", "###.#", 0, 200, Bus::I2C, 0x32, 0),
    dbl(&R::cslow_a, L"CSlowA", L"pF", "##.#", 0, 75, Bus::I2C, 0x31, 0),
    dbl(&R::cslow_b, L"CSlowB", L"pF", "##.#", 0, 75, Bus::I2C, 0x30, 0),
    rev(&R::jp, L"JP", L"mV", "###", -127, 128, Bus::I2C, 0x33, 128),
    dblShared(&R::rseries, L"RSeries", L"kOhm", "#####", 0, 20000, 0x00, 0, 4),
    reg(&R::gain, L"gain", 255, Bus::FPGA, 0x00, 0),
    choice(&R::gain_choice, &R::gain, kHeadSelectGainCodes, 0),
    reg(&R::hwinput0, L"Head", 255, Bus::FPGA, 0x01, 0),
    reg(&R::hwinput1, L"Model 1", 255, Bus::FPGA, 0x04, 0),
    exclusive(&R::source_choice, &R::hwinput, 0, nullptr, &R::hwinput0, &R::hwinput1),
    reg(&R::rseries_en, L"rseries_en", 1, Bus::FPGA, 0x02, 0),
    reg(&R::jp_en, L"jp_en", 1, Bus::FPGA, 0x03, 0),
    reg(&R::zap_en, L"zap_en", 1, Bus::FPGA, 0x05, 0),
};

std::span<const Row> headSelectRows() { return kHeadSelectRows; }

// Strictly in order, because later rows may read, replace or clear roles set by earlier ones.
void addRows(Registers& regs, std::span<const Row> rows) {
    for (const Row& row : rows) addRow(regs, row);
}

// Replaces both lists outright. Resizing also shortens them, so a table with four gains leaves no
// entries behind from a longer list, and index i always refers to the same gain in both.
void setGains(Hardware& hw, std::span<const Gain> gains) {
    hw.gain_resistances.resize(gains.size());
    hw.gain_labels.resize(gains.size());
    for (std::size_t i = 0; i < gains.size(); ++i) {
        hw.gain_resistances[i] = gains[i].value;
        hw.gain_labels[i] = gains[i].label;
    }
}

}  // namespace DariduzUVO::tables
