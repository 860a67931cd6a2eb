// Helpers of the register-table tests: build a model's table on the recording
// fake, compare roles with golden rows, and read back the device writes of a
// full reset.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_hardware.h"
#include "registers.h"

namespace DariduzUVO::tabletest {

using testing::FakeHardware;
using testing::FakeHardwareOptions;
using WBus = FakeHardware::Bus;
using R = Registers;
using DSlot = DoubleRole Registers::*;
using ISlot = IntRole Registers::*;

constexpr int ALL = 0x8000;

// Builds the table of `model` / `variant` on a fake with `nchans` channels;
// `prepare` may set further fields of the amplifier before the build.
inline std::unique_ptr<FakeHardware> buildTable(int model, int variant, int nchans = 4,
                                                const std::function<void(FakeHardware&)>& prepare = {}) {
    FakeHardwareOptions options;
    options.model = model;
    options.variant_flags = variant;
    options.nchans = nchans;
    auto hw = std::make_unique<FakeHardware>(options);
    if (prepare) prepare(*hw);
    hw->registers.build();
    return hw;
}

// Builds, then resets every register and keeps only the writes of the reset.
inline std::unique_ptr<FakeHardware> buildAndReset(int model, int variant, int nchans = 4,
                                                   const std::function<void(FakeHardware&)>& prepare = {}) {
    auto hw = buildTable(model, variant, nchans, prepare);
    hw->clear();
    hw->registers.resetAll();
    return hw;
}

// Values written to one device address, in order (any channel).
inline std::vector<int> valuesAt(const FakeHardware& hw, WBus bus, int address, int channel = ALL) {
    std::vector<int> out;
    for (const auto& w : hw.writes)
        if (w.bus == bus && w.address == address && w.channel == channel) out.push_back(w.value);
    return out;
}

// The last value written to one device address and channel; -1 when none.
inline int lastAt(const FakeHardware& hw, WBus bus, int address, int channel = ALL) {
    const auto values = valuesAt(hw, bus, address, channel);
    return values.empty() ? -1 : values.back();
}

// ---- Golden rows -------------------------------------------------------------------

enum class Cls { Int, Double, DoubleRev, Field, Choice, ChoiceD, DPair, IntPair, Pair, Exclusive };
enum class Back { FPGA, I2C, I2Cio, I2CShared, Nop };

// One register as a table gives it: class, label, units, range, back end,
// address and default raw code. Derived registers give their class, and the
// back end they answer (that of their target, parent or first member).
struct Golden {
    const char* role;
    DSlot d;
    ISlot i;
    Cls cls;
    const wchar_t* label;
    const wchar_t* units;
    double min, max;
    Back back;
    int address;
    int defaultRaw;
    int groupSize = 0;
};

#define TROLE_D(name) #name, &DariduzUVO::Registers::name, nullptr
#define TROLE_I(name) #name, nullptr, &DariduzUVO::Registers::name

inline Golden D(const char* role, DSlot d, ISlot, const wchar_t* label, const wchar_t* units, double min, double max,
                Back back, int address, int raw, int group = 0) {
    return {role, d, nullptr, Cls::Double, label, units, min, max, back, address, raw, group};
}
inline Golden Rev(const char* role, DSlot d, ISlot, const wchar_t* label, const wchar_t* units, double min,
                  double max, Back back, int address, int raw) {
    return {role, d, nullptr, Cls::DoubleRev, label, units, min, max, back, address, raw};
}
inline Golden I(const char* role, DSlot, ISlot i, const wchar_t* label, int max, Back back, int address, int raw) {
    return {role, nullptr, i, Cls::Int, label, L"", 0, static_cast<double>(max), back, address, raw};
}
// A derived register: its class and the back end it answers (label, back end, address).
inline Golden Derived(const char* role, DSlot d, ISlot i, Cls cls, const wchar_t* label, Back back, int address) {
    return {role, d, i, cls, label, L"", 0, 0, back, address, 0};
}

inline Back backOf(HWReg* reg) {
    if (!reg) return Back::Nop;
    if (dynamic_cast<FPGAReg*>(reg)) return Back::FPGA;
    if (dynamic_cast<I2CRegShared*>(reg)) return Back::I2CShared;
    if (dynamic_cast<I2CioReg*>(reg)) return Back::I2Cio;
    if (dynamic_cast<I2CReg*>(reg)) return Back::I2C;
    return Back::Nop;
}

inline Cls clsOf(IRegister* reg) {
    if (dynamic_cast<RegisterDoubleRev*>(reg)) return Cls::DoubleRev;
    if (dynamic_cast<RegisterDouble*>(reg)) return Cls::Double;
    if (dynamic_cast<RegisterInt*>(reg)) return Cls::Int;
    if (dynamic_cast<RegisterField*>(reg)) return Cls::Field;
    if (dynamic_cast<RegisterChoiceD*>(reg)) return Cls::ChoiceD;
    if (dynamic_cast<RegisterChoice*>(reg)) return Cls::Choice;
    if (dynamic_cast<RegisterDPair*>(reg)) return Cls::DPair;
    if (dynamic_cast<RegisterIntPair*>(reg)) return Cls::IntPair;
    if (dynamic_cast<RegisterPair*>(reg)) return Cls::Pair;
    return Cls::Exclusive;
}

inline IRegister* roleRegister(Registers& regs, const Golden& g) {
    if (g.d) return (regs.*g.d).get();
    return (regs.*g.i).get();
}

inline void expectGolden(Registers& regs, const Golden& g) {
    SCOPED_TRACE(g.role);
    IRegister* reg = roleRegister(regs, g);
    ASSERT_NE(reg, nullptr);
    ASSERT_NE(reg, g.d ? static_cast<IRegister*>(regs.nullDouble.get()) : static_cast<IRegister*>(regs.nullInt.get()))
        << "role holds its placeholder";
    EXPECT_EQ(clsOf(reg), g.cls);
    HWReg* back = reg->getHWReg();
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(backOf(back), g.back);
    EXPECT_EQ(back->name, g.label);
    EXPECT_EQ(back->address, g.address);
    if (g.back == Back::I2CShared) {
        EXPECT_EQ(static_cast<I2CRegShared*>(back)->groupSize, g.groupSize);
    }
    if (g.cls == Cls::Double || g.cls == Cls::DoubleRev) {
        IRegisterDouble* dreg = (regs.*g.d).get();
        EXPECT_EQ(dreg->getUnits(), g.units);
        EXPECT_DOUBLE_EQ(dreg->getMin(), g.min);
        EXPECT_DOUBLE_EQ(dreg->getMax(), g.max);
        EXPECT_EQ(back->defaultRaw, g.defaultRaw);
    } else if (g.cls == Cls::Int) {
        auto* ireg = dynamic_cast<RegisterInt*>(reg);
        ASSERT_NE(ireg, nullptr);
        EXPECT_EQ(ireg->getMin(), 0);
        EXPECT_EQ(ireg->getMax(), static_cast<int>(g.max));
        EXPECT_EQ(ireg->getUnits(), L"");
        EXPECT_EQ(ireg->getFormat(), "");
        EXPECT_EQ(back->defaultRaw, g.defaultRaw);
    }
}

// ---- Every role ------------------------------------------------------------------------

struct NamedD {
    const char* name;
    DSlot slot;
};
struct NamedI {
    const char* name;
    ISlot slot;
};

#define TNAMED(name) {#name, &DariduzUVO::Registers::name}

inline const std::vector<NamedD>& allDoubleRoles() {
    static const std::vector<NamedD> roles = {
        TNAMED(cfast),     TNAMED(cslow_a),    TNAMED(cslow_b),    TNAMED(cslow_c),           TNAMED(cslow_d),
        TNAMED(leak),      TNAMED(leak_fine),  TNAMED(chanoff),    TNAMED(rseries),           TNAMED(tau_fine),
        TNAMED(jp),        TNAMED(jp_fine),    TNAMED(icmd_adj),   TNAMED(boost_lpf),         TNAMED(boost_freq),
        TNAMED(boost_gain), TNAMED(bessel),    TNAMED(unassigned_double), TNAMED(bessel_a),   TNAMED(bessel_b),
        TNAMED(bessel_c),  TNAMED(bessel_d),   TNAMED(bessel_e),   TNAMED(bessel_f),          TNAMED(s1_base),
        TNAMED(s1_gain),   TNAMED(s2_base),    TNAMED(s2_gain)};
    return roles;
}

inline const std::vector<NamedI>& allIntRoles() {
    static const std::vector<NamedI> roles = {
        TNAMED(boost_en),       TNAMED(hpf),            TNAMED(vclamp_en),      TNAMED(rcomp2_en),
        TNAMED(cslow_a_en),     TNAMED(cslow_b_en),     TNAMED(cslow_c_en),     TNAMED(cslow_d_en),
        TNAMED(leak_en),        TNAMED(rseries_en),     TNAMED(zap_en),         TNAMED(jp_en),
        TNAMED(jp_fine_en),     TNAMED(offset_en),      TNAMED(monitor_addr),   TNAMED(gain0),
        TNAMED(gain1),          TNAMED(gain2),          TNAMED(gain3),          TNAMED(gain),
        TNAMED(tau_coarse),     TNAMED(p_en),           TNAMED(hwinput),        TNAMED(gain_choice),
        TNAMED(gain0_choice),   TNAMED(gain1_choice),   TNAMED(gain2_choice),   TNAMED(gain3_choice),
        TNAMED(s1_base_choice), TNAMED(s1_gain_choice), TNAMED(s2_base_choice), TNAMED(s2_gain_choice),
        TNAMED(source_choice),  TNAMED(hwinput0_choice), TNAMED(hwinput1_choice), TNAMED(hwinput0),
        TNAMED(hwinput1),       TNAMED(vcmd_select),    TNAMED(vcmd_en),        TNAMED(icmp_en),
        TNAMED(iclamp_en),      TNAMED(vcmd_slew1_en),  TNAMED(vcmd_slew2_en),  TNAMED(oocyte_en),
        TNAMED(force_divider),  TNAMED(vcmd_gain),      TNAMED(iclamp_range),   TNAMED(force_impedance),
        TNAMED(oscope_15V),     TNAMED(hpf10x_en),      TNAMED(rseries100_en)};
    return roles;
}

// The golden rows hold exactly the roles that the table fills: each is as
// given, and every other role holds its placeholder (the two stage pairs may
// also stay empty).
inline void expectTable(Registers& regs, const std::vector<Golden>& golden) {
    for (const Golden& g : golden) expectGolden(regs, g);
    auto listed = [&](const char* name) {
        for (const Golden& g : golden)
            if (std::string(g.role) == name) return true;
        return false;
    };
    for (const NamedD& r : allDoubleRoles()) {
        if (!listed(r.name)) {
            EXPECT_EQ((regs.*r.slot).get(), regs.nullDouble.get()) << r.name << " is not absent";
        }
    }
    for (const NamedI& r : allIntRoles()) {
        if (!listed(r.name)) {
            EXPECT_EQ((regs.*r.slot).get(), regs.nullInt.get()) << r.name << " is not absent";
        }
    }
    if (!listed("s1_choice")) {
        EXPECT_EQ(regs.s1_choice, nullptr);
    }
    if (!listed("s2_choice")) {
        EXPECT_EQ(regs.s2_choice, nullptr);
    }
}

// `base` with the rows of `replaced` put in their roles' places (or added) and
// the roles named in `absent` taken out.
inline std::vector<Golden> amend(std::vector<Golden> base, const std::vector<Golden>& replaced,
                                 const std::vector<std::string>& absent = {}) {
    for (const Golden& g : replaced) {
        bool found = false;
        for (Golden& b : base)
            if (std::string(b.role) == g.role) {
                b = g;
                found = true;
            }
        if (!found) base.push_back(g);
    }
    std::vector<Golden> out;
    for (const Golden& b : base) {
        bool gone = false;
        for (const std::string& a : absent) gone = gone || a == b.role;
        if (!gone) out.push_back(b);
    }
    return out;
}

}  // namespace DariduzUVO::tabletest
