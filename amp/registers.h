// Registers of an amplifier: the register classes, their device back ends and
// the Registers container that names every register by its role.
//
// A register keeps the last raw code written per channel, converts between
// raw codes and caller values, writes codes through a back end and then
// notifies its listeners. Channel 0x8000 stands for every channel: a write
// updates every channel's code and reaches the back end as one write; a read
// answers channel 0's code.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "channelregistercache.h"
#include "pelmora_amp.h"

namespace DariduzUVO {

class Hardware;
class HWReg;

// The change signal of a register: slots take the channel that was written
// (0x8000 for all) and run in connection order on the writing thread.
// The signal itself lives in registers.cpp, which keeps Boost.Signals2 out of
// every file that includes this one.
class RegisterSignal {
public:
    using Slot = std::function<void(int)>;

    RegisterSignal();
    ~RegisterSignal();
    RegisterSignal(RegisterSignal&&) noexcept;
    RegisterSignal& operator=(RegisterSignal&&) noexcept;

    void connect(Slot slot);
    void operator()(int channel);
    std::size_t num_slots() const;
    void disconnect_all_slots();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};
using RegisterCachePtr = std::shared_ptr<ChannelRegisterCache<int>>;

constexpr int REGISTER_ALL_CHANNELS = 0x8000;

// Reports an operation that a register kind lacks: a programming error. It is
// traced and the caller returns the operation's neutral result.
void registerProgrammingError(const char* operation);

// ---- Interfaces ---------------------------------------------------------------

class IRegister {
public:
    virtual ~IRegister() = default;

    virtual void resetToDefault() { registerProgrammingError("resetToDefault"); }
    virtual void setDefaultRaw(int /*raw*/) { registerProgrammingError("setDefaultRaw"); }
    virtual void refresh(int /*channel*/) { registerProgrammingError("refresh"); }
    virtual bool isUniform() {
        registerProgrammingError("isUniform");
        return false;
    }
    virtual HWReg* getHWReg() {
        registerProgrammingError("getHWReg");
        return nullptr;
    }
    virtual std::wstring getText() {
        registerProgrammingError("getText");
        return std::wstring();
    }
    virtual RegisterCachePtr getCache() = 0;
    virtual RegisterSignal& getChangedSignal() {
        registerProgrammingError("getChangedSignal");
        return changed;
    }
    // Whether a code indexes this register's list (true for registers without one).
    virtual bool acceptsCode(int /*code*/) { return true; }

protected:
    IRegister() = default;
    IRegister(const IRegister&) = delete;
    IRegister& operator=(const IRegister&) = delete;

    RegisterSignal changed;
};

class IRegisterInt : public IRegister {
public:
    virtual void setValue(int /*channel*/, int /*value*/) { registerProgrammingError("setValue"); }
    virtual int getValue(int /*channel*/) {
        registerProgrammingError("getValue");
        return 0;
    }
};

class IRegisterDouble : public IRegister {
public:
    virtual void setDefaultValue(double /*value*/) { registerProgrammingError("setDefaultValue"); }
    virtual void setValue(int /*channel*/, double /*value*/) { registerProgrammingError("setValue"); }
    virtual void setRange(double min, double max) = 0;
    virtual void setUnits(std::wstring units) = 0;
    virtual double getValue(int /*channel*/) { return neutral("getValue"); }
    virtual double getMin() { return neutral("getMin"); }
    virtual double getMax() { return neutral("getMax"); }
    virtual double getLsb() { return neutral("getLsb"); }
    virtual double getDefault() { return neutral("getDefault"); }
    virtual std::wstring getUnits() {
        registerProgrammingError("getUnits");
        return std::wstring();
    }
    virtual void setPct(int /*channel*/, double /*percent*/) { registerProgrammingError("setPct"); }
    virtual double getPct(int /*channel*/) { return neutral("getPct"); }
    // The value at fraction f of the range, on the register's grid of steps.
    virtual double fractionToValue(double fraction);
    // The whole percentage of the range that a value stands for, truncated.
    virtual double valueToPct(double value);
    virtual void increment(int /*channel*/) { registerProgrammingError("increment"); }
    virtual void decrement(int /*channel*/) { registerProgrammingError("decrement"); }

private:
    static double neutral(const char* operation) {
        registerProgrammingError(operation);
        return 0.0;
    }
};

// ---- Back ends ------------------------------------------------------------------

// How a raw code reaches the device.
class HWReg {
public:
    HWReg(Hardware* hw, std::wstring name, int address, int default_raw)
        : hardware(hw), address(address), defaultRaw(default_raw), name(std::move(name)) {}
    virtual ~HWReg() = default;
    HWReg(const HWReg&) = delete;
    HWReg& operator=(const HWReg&) = delete;

    virtual bool isNop() = 0;
    virtual void write(int channel, int raw) = 0;

    Hardware* hardware;
    int address;
    int defaultRaw;
    std::wstring name;
};

// FPGA register bus: Hardware::sendReg.
class FPGAReg : public HWReg {
public:
    using HWReg::HWReg;
    bool isNop() override { return false; }
    void write(int channel, int raw) override;
};

// I2C bus: Hardware::sendI2C.
class I2CReg : public HWReg {
public:
    using HWReg::HWReg;
    bool isNop() override { return false; }
    void write(int channel, int raw) override;
};

// I2C port expander: Hardware::sendI2Cio.
class I2CioReg : public HWReg {
public:
    using HWReg::HWReg;
    bool isNop() override { return false; }
    void write(int channel, int raw) override;
};

// One I2C device serves groupSize neighbouring channels at consecutive
// addresses; an all-channels write goes to every channel at its own address.
class I2CRegShared : public HWReg {
public:
    I2CRegShared(Hardware* hw, std::wstring name, int address, int default_raw, int group_size)
        : HWReg(hw, std::move(name), address, default_raw), groupSize(group_size) {}
    bool isNop() override { return false; }
    void write(int channel, int raw) override;

    int groupSize;
};

// No device register: the model lacks it.
class NopReg : public HWReg {
public:
    NopReg() : HWReg(nullptr, std::wstring(), 0, 0) {}
    NopReg(Hardware* hw, std::wstring name, int address, int default_raw)
        : HWReg(hw, std::move(name), address, default_raw) {}
    bool isNop() override { return true; }
    void write(int, int) override {}
};

// ---- Scaled registers over a back end -------------------------------------------

template <typename T>
using RegInterface = std::conditional_t<std::is_same_v<T, int>, IRegisterInt, IRegisterDouble>;

// Codes 0..255 per channel over a back end; min at code 0, max at code 255.
template <typename T>
class Reg : public RegInterface<T> {
public:
    Reg(Hardware* hw, T min, T max, HWReg* back_end, std::string format, std::wstring units);
    ~Reg() override;

    void resetToDefault() override;
    void setDefaultRaw(int raw) override;
    void refresh(int channel) override;
    bool isUniform() override;
    HWReg* getHWReg() override { return backEnd; }
    RegisterCachePtr getCache() override { return cache; }
    RegisterSignal& getChangedSignal() override { return signal; }

    // The only path by which a scaled register reaches the device. A failed
    // device write leaves the cache as it was.
    virtual void setRaw(int channel, int raw);
    int getRaw(int channel) const;

    // Virtual in Reg<T>; for Reg<double> these implement IRegisterDouble, so
    // they cannot be marked override (clang warns of it; fuzz builds silence it).
    virtual void increment(int channel);
    virtual void decrement(int channel);
    virtual void setValue(int channel, T value);
    virtual void setRange(T new_min, T new_max) {
        min = new_min;
        max = new_max;
    }
    virtual void setUnits(std::wstring new_units) { units = std::move(new_units); }
    virtual T getValue(int channel);
    virtual T getMin() { return min; }
    virtual T getMax() { return max; }
    virtual T getLsb() { return (max - min) / 255; }
    virtual T getDefault();
    virtual std::wstring getUnits() { return units; }
    const std::string& getFormat() const { return format; }

protected:
    int channelCount() const;
    int cached(int channel) const { return getRaw(channel); }

    T min;
    T max;
    HWReg* backEnd;  // owned
    std::string format;
    std::wstring units;
    RegisterCachePtr cache;
    Hardware* hardware;
    RegisterSignal signal;
};

// Integer register of the tables: min 0, integer arithmetic.
class RegisterInt : public Reg<int> {
public:
    RegisterInt(Hardware* hw, int max, HWReg* back_end, std::string format, std::wstring units);

    void resetToDefault() override;
    void setValue(int channel, int value) override;
    int getValue(int channel) override;
    std::wstring getText() override;
};

// Real register of the tables.
class RegisterDouble : public Reg<double> {
public:
    RegisterDouble(Hardware* hw, double min, double max, HWReg* back_end, std::string format,
                   std::wstring units);

    void setValue(int channel, double value) override;
    double getValue(int channel) override;
    double getLsb() override { return (max - min) / 255.0; }
    double getDefault() override;
    std::wstring getText() override;
    void setDefaultValue(double value) override;
    virtual int toRaw(double value);
    void setPct(int channel, double percent) override;
    double getPct(int channel) override;
};

// Real register whose code runs the other way: 255 at the minimum, 0 at the
// maximum. Increment still raises the value.
class RegisterDoubleRev : public RegisterDouble {
public:
    using RegisterDouble::RegisterDouble;

    void increment(int channel) override;
    void decrement(int channel) override;
    double getValue(int channel) override;
    double getDefault() override;
    std::wstring getText() override;
    int toRaw(double value) override;
    void setPct(int channel, double percent) override;
    double getPct(int channel) override;
    // Writes the default code to every channel again.
    void writeDefault() { resetToDefault(); }
};

// Real register over one code shared by every channel, kept in cache entry 0
// and never sent to a device: codes 0..CodeMax, increments of Step.
template <int CodeMax, int Step>
class RegisterUniformDouble : public Reg<double> {
public:
    RegisterUniformDouble(Hardware* hw, double min, double max, std::string format, std::wstring units)
        : Reg<double>(hw, min, max, nullptr, std::move(format), std::move(units)) {}

    void resetToDefault() override {}
    bool isUniform() override { return false; }
    void setRaw(int channel, int raw) override;
    int getCode() const { return (*cache)[0]; }
    void increment(int channel) override { setRaw(channel, stepped(Step)); }
    void decrement(int channel) override { setRaw(channel, stepped(-Step)); }
    void setValue(int channel, double value) override;
    double getValue(int channel) override;
    double getLsb() override { return (max - min) / CodeMax; }
    double getDefault() override { return min; }
    std::wstring getText() override;

private:
    // The code step away from the current one, within 0..CodeMax; the cache
    // may hold any code a state file gave.
    int stepped(int step) const {
        const long long code = static_cast<long long>(getCode()) + step;
        return static_cast<int>(std::clamp(code, 0LL, static_cast<long long>(CodeMax)));
    }
};

// 8-bit uniform code; no register table creates one.
class RegisterUDouble : public RegisterUniformDouble<255, 1> {
public:
    using RegisterUniformDouble::RegisterUniformDouble;
};

// 16-bit uniform code, stepped by 100; no register table creates one.
class RegisterU2Double : public RegisterUniformDouble<65535, 100> {
public:
    using RegisterUniformDouble::RegisterUniformDouble;
};

// ---- Composite registers ----------------------------------------------------------

// Two integer registers written together; the pair owns both.
class RegisterPair : public IRegisterInt {
public:
    RegisterPair(IRegisterInt* first, IRegisterInt* second);
    ~RegisterPair() override;

    void resetToDefault() override;
    void setDefaultRaw(int raw) override;
    void refresh(int channel) override;
    bool isUniform() override { return first->isUniform(); }
    HWReg* getHWReg() override { return first->getHWReg(); }
    std::wstring getText() override { return first->getText(); }
    RegisterCachePtr getCache() override { return first->getCache(); }
    RegisterSignal& getChangedSignal() override { return signal; }
    bool acceptsCode(int code) override { return first->acceptsCode(code) || second->acceptsCode(code); }
    void setValue(int channel, int value) override;
    int getValue(int channel) override { return first->getValue(channel); }

    IRegisterInt* first;   // owned
    IRegisterInt* second;  // owned
    RegisterSignal signal;
};

// Two integer registers written together, shared with the roles that hold them.
class RegisterIntPair : public IRegisterInt {
public:
    RegisterIntPair(std::shared_ptr<IRegisterInt> first, std::shared_ptr<IRegisterInt> second);

    void resetToDefault() override;
    void setDefaultRaw(int raw) override;
    void refresh(int channel) override;
    bool isUniform() override { return first->isUniform(); }
    HWReg* getHWReg() override { return first->getHWReg(); }
    std::wstring getText() override { return first->getText(); }
    RegisterCachePtr getCache() override { return first->getCache(); }
    RegisterSignal& getChangedSignal() override { return signal; }
    bool acceptsCode(int code) override { return first->acceptsCode(code) || second->acceptsCode(code); }
    void setValue(int channel, int value) override;
    int getValue(int channel) override { return first->getValue(channel); }

    std::shared_ptr<IRegisterInt> first;
    std::shared_ptr<IRegisterInt> second;
    RegisterSignal signal;
};

// Two real registers set to the same value and read back as their mean (the
// two stages of a Bessel filter). Range and units changes reach the first only.
class RegisterDPair : public IRegisterDouble {
public:
    RegisterDPair(std::shared_ptr<IRegisterDouble> first, std::shared_ptr<IRegisterDouble> second);
    RegisterDPair(IRegisterDouble* first, IRegisterDouble* second);

    void resetToDefault() override;
    void setDefaultRaw(int raw) override;
    void refresh(int channel) override;
    bool isUniform() override { return first->isUniform(); }
    HWReg* getHWReg() override { return first->getHWReg(); }
    std::wstring getText() override { return first->getText(); }
    RegisterCachePtr getCache() override { return first->getCache(); }
    RegisterSignal& getChangedSignal() override { return signal; }
    bool acceptsCode(int code) override { return first->acceptsCode(code) || second->acceptsCode(code); }

    void setDefaultValue(double value) override;
    void setValue(int channel, double value) override;
    void setRange(double min, double max) override { first->setRange(min, max); }
    void setUnits(std::wstring units) override { first->setUnits(std::move(units)); }
    double getValue(int channel) override;
    double getMin() override { return first->getMin(); }
    double getMax() override { return first->getMax(); }
    double getLsb() override { return first->getLsb(); }
    double getDefault() override { return first->getDefault(); }
    std::wstring getUnits() override { return first->getUnits(); }
    void setPct(int channel, double percent) override;
    double getPct(int channel) override { return first->getPct(channel); }
    void increment(int channel) override;
    void decrement(int channel) override;

    std::shared_ptr<IRegisterDouble> first;
    std::shared_ptr<IRegisterDouble> second;
    RegisterSignal signal;
};

// A bit field inside a parent integer register. Every write reads the parent's
// current value first, so fields of one parent keep each other's bits.
class RegisterField : public IRegisterInt {
public:
    RegisterField(Hardware* hw, std::shared_ptr<IRegisterInt> parent, int default_value, int mask, int shift,
                  int invert);

    void resetToDefault() override { setValue(REGISTER_ALL_CHANNELS, defaultValue); }
    void setDefaultRaw(int raw) override { defaultValue = raw; }
    void refresh(int channel) override;
    bool isUniform() override;
    HWReg* getHWReg() override { return parent->getHWReg(); }
    std::wstring getText() override { return parent->getText(); }
    RegisterCachePtr getCache() override { return cache; }
    RegisterSignal& getChangedSignal() override { return signal; }
    void setValue(int channel, int value) override;
    int getValue(int channel) override;

    Hardware* hardware;
    std::shared_ptr<IRegisterInt> parent;
    int defaultValue;
    int mask;
    int shift;
    int invert;
    RegisterCachePtr cache;
    RegisterSignal signal;
};

// An index into a list of integer codes that are written to a target register.
class RegisterChoice : public IRegisterInt {
public:
    RegisterChoice(Hardware* hw, std::shared_ptr<IRegisterInt> target, int default_index,
                   std::vector<int> values);

    void resetToDefault() override { setValue(REGISTER_ALL_CHANNELS, defaultIndex); }
    void setDefaultRaw(int raw) override { defaultIndex = raw; }
    void refresh(int channel) override;
    bool isUniform() override;
    HWReg* getHWReg() override { return target->getHWReg(); }
    std::wstring getText() override { return std::wstring(); }
    RegisterCachePtr getCache() override { return cache; }
    RegisterSignal& getChangedSignal() override { return signal; }
    bool acceptsCode(int code) override { return code >= 0 && code < static_cast<int>(values.size()); }
    // An index outside the list is stored and signalled, but writes nothing
    // (traced); so with the other choice kinds.
    void setValue(int channel, int index) override;
    int getValue(int channel) override;

    std::shared_ptr<IRegisterInt> target;
    RegisterCachePtr cache;
    int defaultIndex;
    std::vector<int> values;
    Hardware* hardware;
    RegisterSignal signal;
};

// An index into a list of real values written, truncated to whole numbers, to
// a real target register.
class RegisterChoiceD : public IRegisterInt {
public:
    RegisterChoiceD(Hardware* hw, std::shared_ptr<IRegisterDouble> target, std::vector<double> values);

    void resetToDefault() override { setValue(REGISTER_ALL_CHANNELS, defaultIndex); }
    void setDefaultRaw(int raw) override { defaultIndex = raw; }
    void refresh(int channel) override;
    bool isUniform() override;
    HWReg* getHWReg() override { return target->getHWReg(); }
    std::wstring getText() override { return std::wstring(); }
    RegisterCachePtr getCache() override { return cache; }
    RegisterSignal& getChangedSignal() override { return signal; }
    bool acceptsCode(int code) override { return code >= 0 && code < static_cast<int>(values.size()); }
    void setValue(int channel, int index) override;
    int getValue(int channel) override;

    std::shared_ptr<IRegisterDouble> target;
    RegisterCachePtr cache;
    int defaultIndex = 0;
    std::vector<double> values;
    Hardware* hardware;
    RegisterSignal signal;
};

// An index that switches on exactly one of a list of enable registers; the
// others are switched off first.
class RegisterChoiceExclusiveEnable : public IRegisterInt {
public:
    RegisterChoiceExclusiveEnable(Hardware* hw, std::shared_ptr<IRegisterInt> target, int default_index,
                                  std::vector<std::shared_ptr<IRegisterInt>> enables = {});

    void resetToDefault() override { setValue(REGISTER_ALL_CHANNELS, defaultIndex); }
    void setDefaultRaw(int raw) override { defaultIndex = raw; }
    void refresh(int channel) override;
    bool isUniform() override;
    HWReg* getHWReg() override { return target ? target->getHWReg() : nullptr; }
    std::wstring getText() override { return std::wstring(); }
    RegisterCachePtr getCache() override { return cache; }
    RegisterSignal& getChangedSignal() override { return signal; }
    bool acceptsCode(int code) override { return code >= 0 && code < static_cast<int>(enables.size()); }
    void setValue(int channel, int index) override;
    int getValue(int channel) override;

    std::shared_ptr<IRegisterInt> target;  // answers getHWReg only
    RegisterCachePtr cache;
    int defaultIndex;
    std::vector<std::shared_ptr<IRegisterInt>> enables;  // an entry may be empty
    Hardware* hardware;
    RegisterSignal signal;
};

// ---- The container --------------------------------------------------------------

using DoubleRole = std::shared_ptr<IRegisterDouble>;
using IntRole = std::shared_ptr<IRegisterInt>;

class Registers {
public:
    explicit Registers(Hardware* hw);
    ~Registers();
    Registers(const Registers&) = delete;
    Registers& operator=(const Registers&) = delete;

    // Stores a new register in a role and in the list of registers; the
    // container takes ownership. Returns the register, shared.
    template <typename R>
        requires std::is_base_of_v<IRegisterInt, R>
    std::shared_ptr<R> add(IntRole& role, R* reg) {
        std::shared_ptr<R> held(reg);
        role = held;
        registerList.push_back(std::static_pointer_cast<IRegister>(std::static_pointer_cast<IRegisterInt>(held)));
        return held;
    }
    template <typename R>
        requires std::is_base_of_v<IRegisterDouble, R>
    std::shared_ptr<R> add(DoubleRole& role, R* reg) {
        std::shared_ptr<R> held(reg);
        role = held;
        registerList.push_back(
            std::static_pointer_cast<IRegister>(std::static_pointer_cast<IRegisterDouble>(held)));
        return held;
    }
    void setPlaceholder(DoubleRole& role) { role = nullDouble; }
    void setIntPlaceholder(IntRole& role) { role = nullInt; }

    // The register of a PELMORA_REGISTER selector, or null.
    IRegisterDouble* getRegister(int selector);
    // The enable register of a PELMORA_REGISTER selector, or null.
    IRegisterInt* getEnableRegister(int selector);

    // Fills the roles for the amplifier's model: placeholders, then the model's
    // table, then the offset listener. A rebuild starts from an empty list.
    void build();
    void buildCommon();
    // Writes every listed register's default code to the device, oldest first.
    void resetAll();

    bool isBankSelectUniform(int address);
    int getBankSelect(int address, int channel);

    // Filter conversions.
    int besselFreq2Value(double khz);
    double besselValue2Freq(int value);
    double hpfValue2Freq(int value);
    int hpfFreq2Value(double hz);

    // Register block of the state file. Loading checks the whole block before
    // any cache changes, and sends nothing to the device.
    void saveStateToFile(std::ostream& out);
    void loadStateFromFile(std::istream& in);
    // The registers whose caches the register block holds, in block order.
    std::vector<IRegister*> stateRoles();

    // Listeners.
    void updateChannelOffsets(int channel);
    void applyTelegraph(int channel);
    void updateGainScale(int channel);
    void limitCSlowB(int channel);
    void refreshRseries(int channel);

    // Model tables (one source each).
    void buildTableKorval();
    void buildTableKorvalPlus();
    void buildTableZuk();
    void buildTableGorlande();
    void buildTableSalvine();
    void buildTableMerido();
    void buildTableBelnor();
    void buildTableObrivan();
    void buildTableNixo();

    // Connects a container listener to a register's change signal.
    template <typename Role>
    void connect(const Role& role, void (Registers::*listener)(int)) {
        role->getChangedSignal().connect([this, listener](int channel) { (this->*listener)(channel); });
    }

    DoubleRole nullDouble;
    IntRole nullInt;
    Hardware* hardware;

    // Roles, in container order.
    DoubleRole cfast;
    DoubleRole cslow_a;
    DoubleRole cslow_b;
    DoubleRole cslow_c;
    DoubleRole cslow_d;
    DoubleRole leak;
    DoubleRole leak_fine;
    DoubleRole chanoff;
    DoubleRole rseries;
    DoubleRole tau_fine;
    DoubleRole jp;
    DoubleRole jp_fine;
    DoubleRole icmd_adj;
    IntRole boost_en;
    DoubleRole boost_lpf;
    DoubleRole boost_freq;
    DoubleRole boost_gain;
    DoubleRole bessel;
    DoubleRole unassigned_double;
    DoubleRole bessel_a;
    DoubleRole bessel_b;
    DoubleRole bessel_c;
    DoubleRole bessel_d;
    DoubleRole bessel_e;
    DoubleRole bessel_f;
    IntRole hpf;
    IntRole vclamp_en;
    IntRole rcomp2_en;
    IntRole cslow_a_en;
    IntRole cslow_b_en;
    IntRole cslow_c_en;
    IntRole cslow_d_en;
    IntRole leak_en;
    IntRole rseries_en;
    IntRole zap_en;
    IntRole jp_en;
    IntRole jp_fine_en;
    IntRole offset_en;
    IntRole monitor_addr;
    IntRole gain0;
    IntRole gain1;
    IntRole gain2;
    IntRole gain3;
    IntRole gain;
    IntRole tau_coarse;
    IntRole p_en;
    IntRole hwinput;
    IntRole gain_choice;
    IntRole gain0_choice;
    IntRole gain1_choice;
    IntRole gain2_choice;
    IntRole gain3_choice;
    DoubleRole s1_base;
    DoubleRole s1_gain;
    DoubleRole s2_base;
    DoubleRole s2_gain;
    IntRole s1_base_choice;
    IntRole s1_gain_choice;
    IntRole s2_base_choice;
    IntRole s2_gain_choice;
    IntRole s1_choice;  // empty unless the model's table fills it
    IntRole s2_choice;  // empty unless the model's table fills it
    IntRole source_choice;
    IntRole hwinput0_choice;
    IntRole hwinput1_choice;
    IntRole hwinput0;
    IntRole hwinput1;
    IntRole vcmd_select;
    IntRole vcmd_en;
    IntRole icmp_en;
    IntRole iclamp_en;
    IntRole vcmd_slew1_en;
    IntRole vcmd_slew2_en;
    IntRole oocyte_en;
    IntRole force_divider;
    IntRole vcmd_gain;
    IntRole iclamp_range;
    IntRole force_impedance;
    IntRole oscope_15V;
    IntRole hpf10x_en;
    IntRole rseries100_en;

    std::vector<std::shared_ptr<IRegister>> registerList;
    std::map<int, IntRole> bankSelect;  // I2C address group (address bits 4..7) -> bank register
};

// True when the path's status can be read (marker files).
bool file_exists(const std::string& path);

}  // namespace DariduzUVO
