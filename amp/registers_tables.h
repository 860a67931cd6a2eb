// Register tables as data: one row per register, in the order the table adds
// its registers. addRows turns the rows of a table into registers of the
// container, so every model's builder reads like its table.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "registers.h"

namespace DariduzUVO {

class Hardware;

namespace tables {

using DSlot = DoubleRole Registers::*;
using ISlot = IntRole Registers::*;

enum class Op : unsigned char {
    Int,            // RegisterInt over a back end
    Double,         // RegisterDouble over a back end
    DoubleRev,      // RegisterDoubleRev over a back end
    Field,          // RegisterField of a parent role
    Choice,         // RegisterChoice over a target role
    ChoiceD,        // RegisterChoiceD over a real target role
    DPair,          // RegisterDPair of two real roles
    DPairOwned,     // RegisterDPair owning two like registers at two addresses
    BesselPair6,    // RegisterDPair over the six Bessel stages, nested
    IntPair,        // RegisterIntPair of two integer roles
    ChoicePair,     // RegisterPair owning two choices over two integer roles
    Exclusive,      // RegisterChoiceExclusiveEnable over up to three enables
    Absent,         // the role goes back to its placeholder
    Share,          // the role holds the register of another role
    BesselDefault,  // default code of a role's register from a corner frequency
    DefaultRaw,     // default code of the register now in a role
};

enum class Bus : unsigned char { None, FPGA, I2C, I2Cio, I2CShared };

struct Row {
    Op op;
    DSlot d = nullptr;  // real role that receives the register
    ISlot i = nullptr;  // integer role that receives the register
    const wchar_t* label = L"";
    const wchar_t* units = L"";
    const char* format = "";
    double min = 0.0;
    double max = 0.0;
    Bus bus = Bus::None;
    int address = 0;
    int defaultRaw = 0;
    int groupSize = 0;
    int address2 = 0;  // second member of an owned pair
    // Derived registers: the roles they are built over, their lists and values.
    ISlot iref[3] = {nullptr, nullptr, nullptr};
    ISlot reference = nullptr;  // exclusive enable: the register that answers getHWReg
    DSlot dref[2] = {nullptr, nullptr};
    std::span<const int> codes = {};
    std::span<const int> codes2 = {};  // second choice of a choice pair
    std::span<const double> values = {};
    int defaultIndex = 0;  // choice default index, field default value
    int defaultIndex2 = 0;  // second choice of a choice pair
    int mask = 0;
    int shift = 0;
    int invert = 0;
    double khz = 0.0;
};

// ---- Row makers -------------------------------------------------------------------

// RegisterDouble: role, label, units, format, min..max, back end, address, default raw.
constexpr Row dbl(DSlot role, const wchar_t* label, const wchar_t* units, const char* format, double min,
                  double max, Bus bus, int address, int raw) {
    Row r{Op::Double};
    r.d = role;
    r.label = label;
    r.units = units;
    r.format = format;
    r.min = min;
    r.max = max;
    r.bus = bus;
    r.address = address;
    r.defaultRaw = raw;
    return r;
}

// RegisterDoubleRev, columns as dbl.
constexpr Row rev(DSlot role, const wchar_t* label, const wchar_t* units, const char* format, double min,
                  double max, Bus bus, int address, int raw) {
    Row r = dbl(role, label, units, format, min, max, bus, address, raw);
    r.op = Op::DoubleRev;
    return r;
}

// RegisterDouble over an I2CRegShared serving `group` neighbouring channels.
constexpr Row dblShared(DSlot role, const wchar_t* label, const wchar_t* units, const char* format,
                        double min, double max, int address, int raw, int group) {
    Row r = dbl(role, label, units, format, min, max, Bus::I2CShared, address, raw);
    r.groupSize = group;
    return r;
}

// RegisterInt 0..max, empty format and units.
constexpr Row reg(ISlot role, const wchar_t* label, int max, Bus bus, int address, int raw) {
    Row r{Op::Int};
    r.i = role;
    r.label = label;
    r.max = max;
    r.bus = bus;
    r.address = address;
    r.defaultRaw = raw;
    return r;
}

constexpr Row field(ISlot role, ISlot parent, int default_value, int mask, int shift, int invert) {
    Row r{Op::Field};
    r.i = role;
    r.iref[0] = parent;
    r.defaultIndex = default_value;
    r.mask = mask;
    r.shift = shift;
    r.invert = invert;
    return r;
}

constexpr Row choice(ISlot role, ISlot target, std::span<const int> codes, int default_index) {
    Row r{Op::Choice};
    r.i = role;
    r.iref[0] = target;
    r.codes = codes;
    r.defaultIndex = default_index;
    return r;
}

constexpr Row choiceD(ISlot role, DSlot target, std::span<const double> values) {
    Row r{Op::ChoiceD};
    r.i = role;
    r.dref[0] = target;
    r.values = values;
    return r;
}

constexpr Row dpair(DSlot role, DSlot first, DSlot second) {
    Row r{Op::DPair};
    r.d = role;
    r.dref[0] = first;
    r.dref[1] = second;
    return r;
}

// Two RegisterDoubles of the same columns at `address` and `address2`, owned by
// one RegisterDPair in `role`; the members hold no role of their own.
constexpr Row dpairOwned(DSlot role, const wchar_t* label, const wchar_t* units, const char* format, double min,
                         double max, Bus bus, int address, int address2, int raw) {
    Row r = dbl(role, label, units, format, min, max, bus, address, raw);
    r.op = Op::DPairOwned;
    r.address2 = address2;
    return r;
}

// `bessel` over (bessel_a, bessel_b) and ((bessel_c, bessel_d), (bessel_e, bessel_f)).
constexpr Row besselPair6() {
    Row r{Op::BesselPair6};
    r.d = &Registers::bessel;
    return r;
}

constexpr Row intPair(ISlot role, ISlot first, ISlot second) {
    Row r{Op::IntPair};
    r.i = role;
    r.iref[0] = first;
    r.iref[1] = second;
    return r;
}

// A RegisterPair that owns two choices: over `first` with codes1, over `second` with codes2.
constexpr Row choicePair(ISlot role, ISlot first, std::span<const int> codes1, int default1, ISlot second,
                         std::span<const int> codes2, int default2) {
    Row r{Op::ChoicePair};
    r.i = role;
    r.iref[0] = first;
    r.codes = codes1;
    r.defaultIndex = default1;
    r.iref[1] = second;
    r.codes2 = codes2;
    r.defaultIndex2 = default2;
    return r;
}

// Exclusive enable: reference register, default index, enables by index. A
// null enable stands for an index that switches every enable off; trailing
// nulls are left out of the list, so the list bounds the indexes.
constexpr Row exclusive(ISlot role, ISlot reference, int default_index, ISlot e0, ISlot e1, ISlot e2) {
    Row r{Op::Exclusive};
    r.i = role;
    r.reference = reference;
    r.iref[0] = e0;
    r.iref[1] = e1;
    r.iref[2] = e2;
    r.defaultIndex = default_index;
    return r;
}

constexpr Row absent(DSlot role) {
    Row r{Op::Absent};
    r.d = role;
    return r;
}
constexpr Row absent(ISlot role) {
    Row r{Op::Absent};
    r.i = role;
    return r;
}

// The role holds the same register object as `source`.
constexpr Row share(DSlot role, DSlot source) {
    Row r{Op::Share};
    r.d = role;
    r.dref[0] = source;
    return r;
}

// Default code of the role's register (a Bessel pair reaches all its stages):
// the amplifier's Bessel code for `khz`.
constexpr Row besselDefault(double khz, DSlot role = &Registers::bessel) {
    Row r{Op::BesselDefault};
    r.d = role;
    r.khz = khz;
    return r;
}

// The register now in `role` resets to `raw` (IRegister::setDefaultRaw).
constexpr Row defaultRaw(ISlot role, int raw) {
    Row r{Op::DefaultRaw};
    r.i = role;
    r.defaultRaw = raw;
    return r;
}

// ---- Applying rows and gain lists ---------------------------------------------------

// Makes the registers of `rows` in order, each through Registers::add.
void addRows(Registers& regs, std::span<const Row> rows);

// One gain index: its value (feedback resistance in ohms, or a gain factor) and label.
struct Gain {
    double value;
    const wchar_t* label;
};

// Sizes gain_resistances and gain_labels to the list and assigns every entry.
void setGains(Hardware& hw, std::span<const Gain> gains);

// The fourteen rows that the Belnor and Merido tables share, before their variant rows.
std::span<const Row> headSelectRows();

}  // namespace tables
}  // namespace DariduzUVO
