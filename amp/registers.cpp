// Register classes and their back ends.

// GCC 12 reports a false "may be used uninitialized" inside Boost.Signals2's
// connect (an empty boost::optional group key) when it inlines it with
// sanitizers on; connect is instantiated in this file only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "registers.h"

#include <boost/signals2/signal.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <locale>
#include <sstream>
#include <utility>

#include "hardware.h"
#include "qdu_trace.h"
#include "src/acquisition/acquisition_channel.h"

namespace DariduzUVO {

namespace {

// This is a selector and not an index, so it has to be mapped to channel 0 or to a range before a
// cache is indexed with it.
constexpr int ALL = REGISTER_ALL_CHANNELS;

// Codes may be anything a state file held, so code arithmetic runs in 64 bits.
int clampCode(long long raw) { return static_cast<int>(std::clamp(raw, 0LL, 255LL)); }

// A code computed in floating point, as an int: a non-finite code (a NaN or
// infinite value, percentage or limit) is refused; a finite one outside the
// int range saturates.
int codeOf(double code) {
    // This test must come before the clamp: std::clamp hands a NaN back unchanged, and converting
    // that to int is undefined.
    if (!std::isfinite(code)) QDU_THROW(PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    constexpr double lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
    return static_cast<int>(std::clamp(code, lo, hi));
}

// A code computed in floating point, held to the register's 8-bit range: a
// value beyond either end of the scale writes the end code.
int byteCodeOf(double code) { return clampCode(codeOf(code)); }

// The code of value on the scale min..max (code 0 at min, 255 at max),
// rounded half up, before the conversion to int.
double scaledCode(double value, double min, double max) {
    // On a scale of 0 to 10, the value 5 gives 127.5 + 0.5 = 128. The result is not limited to
    // 0..255 here; a value of 12 gives 306, and the caller clamps it.
    const double span = max - min;
    // An empty range would divide by zero, so every value on it maps to code 0.
    if (span == 0.0) return 0.0;
    return std::trunc((value - min) * 255.0 / span + 0.5);
}

double percentCode(double percent) { return std::trunc(percent * 255.0 / 100.0 + 0.5); }

int hardwareChannelCount(Hardware* hw) { return hw ? hw->getChannelCount() : 0; }

RegisterCachePtr newCache(Hardware* hw) {
    return std::make_shared<ChannelRegisterCache<int>>(hw, hardwareChannelCount(hw));
}

// Cache entry of a channel; 0x8000 reads channel 0.
int& entry(ChannelRegisterCache<int>& cache, int channel) {
    const int index = channel == ALL ? 0 : channel;
    // With an empty cache, index 0 fails this test too, so a read for 0x8000 throws instead of
    // referring to a missing entry.
    if (index < 0 || static_cast<std::size_t>(index) >= cache.size()) QDU_THROW(PELMORA_ERR_INVALID_CHANNEL);
    return cache[static_cast<std::size_t>(index)];
}

// The channels a write addresses: every amplifier channel for 0x8000.
std::pair<int, int> writtenRange(ChannelRegisterCache<int>& cache, Hardware* hw, int channel) {
    if (channel == ALL) {
        // Taking the smaller count keeps the range inside the cache if the amplifier reports more
        // channels than the cache was built for.
        const int n = std::min(hardwareChannelCount(hw), static_cast<int>(cache.size()));
        return {0, n};
    }
    entry(cache, channel);  // checks the channel
    return {channel, channel + 1};
}

// Stores value for the addressed channels and returns the previous codes, so
// that a failed device write can put them back.
std::vector<int> storeValue(ChannelRegisterCache<int>& cache, Hardware* hw, int channel, int value) {
    // An invalid channel throws here, before any code has changed. The returned vector starts with
    // the code of the first written channel, and its length is the number of channels written;
    // Reg::setRaw uses that length as its loop bound.
    const auto [first, last] = writtenRange(cache, hw, channel);
    std::vector<int> previous(cache.values.begin() + first, cache.values.begin() + last);
    std::fill(cache.values.begin() + first, cache.values.begin() + last, value);
    return previous;
}

void restoreValues(ChannelRegisterCache<int>& cache, Hardware* hw, int channel, const std::vector<int>& previous) {
    // The start matches the one writtenRange gives, and the channel needs no second check because
    // storeValue has already accepted it.
    const int first = channel == ALL ? 0 : channel;
    (void)hw;
    std::copy(previous.begin(), previous.end(), cache.values.begin() + first);
}

bool cacheUniform(const ChannelRegisterCache<int>& cache, Hardware* hw) {
    // With no channel or a single one the loop does not run, and the cache counts as uniform.
    const int n = std::min(hardwareChannelCount(hw), static_cast<int>(cache.size()));
    for (int i = 1; i < n; ++i)
        if (cache[static_cast<std::size_t>(i)] != cache[0]) return false;
    return true;
}

// A choice index without an entry in the list (a pair of choices whose lists
// differ in length gets one): the member has nothing to write.
void outsideList(int index) {
    QDU_TRACE_MESSAGE("choice index outside its list; its target is left as it was", index);
}

}  // namespace

struct RegisterSignal::Impl {
    boost::signals2::signal<void(int)> signal;
};

RegisterSignal::RegisterSignal() : impl(std::make_unique<Impl>()) {}
// The destructor and the moves are defaulted here because unique_ptr needs the complete Impl to
// delete it. A moved-from signal holds no Impl, so it must be assigned again before any other
// call.
RegisterSignal::~RegisterSignal() = default;
RegisterSignal::RegisterSignal(RegisterSignal&&) noexcept = default;
RegisterSignal& RegisterSignal::operator=(RegisterSignal&&) noexcept = default;

void RegisterSignal::connect(Slot slot) { impl->signal.connect(std::move(slot)); }
// Slots run inside this call. An exception from a slot reaches the code that wrote the register,
// and the slots after it are not run.
void RegisterSignal::operator()(int channel) { impl->signal(channel); }
std::size_t RegisterSignal::num_slots() const { return impl->signal.num_slots(); }
void RegisterSignal::disconnect_all_slots() { impl->signal.disconnect_all_slots(); }

void registerProgrammingError(const char* operation) {
    QDU_TRACE_MESSAGE("programming error: register operation not provided by this register kind", operation);
}

// ---- IRegisterDouble ---------------------------------------------------------------

double IRegisterDouble::fractionToValue(double fraction) {
    const double lsb = getLsb();
    // A zero step means an empty range, and the division below needs a non-zero step.
    if (lsb == 0.0) return getMin();
    // Rounds to the nearest whole number of steps: with min 0, max 255 and a step of 1, the
    // fraction 0.5 gives 127.5 + 0.5, which truncates to 128.
    return lsb * std::trunc((getMin() + fraction * (getMax() - getMin())) / lsb + 0.5);
}

double IRegisterDouble::valueToPct(double value) {
    const double span = getMax() - getMin();
    if (span == 0.0) return 0.0;
    // The percentage is scaled by 255 and truncated, and the integer division then drops the rest.
    // On a range of 0 to 255, the value 127 gives about 12700, and 12700 / 255 is 49.
    const auto t = static_cast<long long>(std::trunc((value - getMin()) * 100.0 / span * 255.0));
    return static_cast<double>(t / 255);
}

// ---- Back ends -------------------------------------------------------------------------

void FPGAReg::write(int channel, int raw) { hardware->sendReg(channel, address, raw, name); }

void I2CReg::write(int channel, int raw) { hardware->sendI2C(channel, address, raw, name); }

void I2CioReg::write(int channel, int raw) { hardware->sendI2Cio(channel, address, raw, name); }

void I2CRegShared::write(int channel, int raw) {
    // A group size of 0 or less counts as 1, which keeps the modulo below from dividing by zero.
    const int group = groupSize > 0 ? groupSize : 1;
    if (channel == ALL) {
        const int n = hardware->getChannelCount();
        // With a group size of 4, channel 6 is written at address + 2, the same address as channel
        // 2; the channel passed along tells the two apart.
        for (int i = 0; i < n; ++i) hardware->sendI2C(i, address + i % group, raw, name);
    } else {
        hardware->sendI2C(channel, address + channel % group, raw, name);
    }
}

// ---- Reg<T> ---------------------------------------------------------------------------

template <typename T>
Reg<T>::Reg(Hardware* hw, T min_value, T max_value, HWReg* back_end, std::string format_text,
            std::wstring units_text)
    : min(min_value),
      max(max_value),
      backEnd(back_end),
      format(std::move(format_text)),
      units(std::move(units_text)),
      cache(newCache(hw)),
      hardware(hw) {}

template <typename T>
Reg<T>::~Reg() {
    // The back end must come from new and belong to this register alone. Registers without a
    // device pass null, which delete accepts.
    delete backEnd;
}

template <typename T>
int Reg<T>::channelCount() const {
    return hardwareChannelCount(hardware);
}

template <typename T>
int Reg<T>::getRaw(int channel) const {
    return entry(*cache, channel);
}

template <typename T>
void Reg<T>::setRaw(int channel, int raw) {
    // The order is cache, device, listeners: the new code is stored first, put back if the device
    // write throws, and announced after success. The code is not limited to 0..255 here, so that
    // is left to the callers.
    const std::vector<int> previous = storeValue(*cache, hardware, channel, raw);
    if (backEnd) {
        auto* shared = dynamic_cast<I2CRegShared*>(backEnd);
        int written = 0;  // channels that a per-channel back end has reached
        try {
            if (shared && channel == ALL) {
                // The shared back end writes channel by channel; write through
                // it one channel at a time so that a failure part-way leaves
                // exactly the channels already written changed.
                for (; written < static_cast<int>(previous.size()); ++written) shared->write(written, raw);
            } else {
                backEnd->write(channel, raw);
            }
        } catch (...) {
            // If a shared write over four channels fails at channel 2, written is 2, and the cache
            // ends as new, new, old, old. For other back ends written is still 0, so all previous
            // codes return. Rethrowing also skips the signal.
            std::vector<int> kept(previous);
            std::fill(kept.begin(), kept.begin() + written, raw);
            restoreValues(*cache, hardware, channel, kept);
            throw;
        }
    }
    // Listeners run after cache and device agree, and they receive the channel as it was passed,
    // including 0x8000.
    signal(channel);
}

template <typename T>
void Reg<T>::resetToDefault() {
    // The default code lives in the back end, so a register without one has nothing to reset to
    // and stays unchanged.
    if (backEnd) setRaw(ALL, backEnd->defaultRaw);
}

template <typename T>
void Reg<T>::setDefaultRaw(int raw) {
    if (backEnd)
        backEnd->defaultRaw = raw;
    else
        registerProgrammingError("setDefaultRaw without a back end");
}

template <typename T>
void Reg<T>::refresh(int channel) {
    // For 0x8000 the read answers channel 0's code, and the write then gives that code to every
    // channel. To keep channels that differ, refresh them one by one.
    setRaw(channel, getRaw(channel));
}

template <typename T>
bool Reg<T>::isUniform() {
    return cacheUniform(*cache, hardware);
}

template <typename T>
void Reg<T>::increment(int channel) {
    // The 1LL moves the sum into 64 bits, so a cached code of INT_MAX cannot overflow before the
    // clamp. At 255 the code stays put, but it is still written and signalled.
    setRaw(channel, clampCode(getRaw(channel) + 1LL));
}

template <typename T>
void Reg<T>::decrement(int channel) {
    setRaw(channel, clampCode(getRaw(channel) - 1LL));
}

template <typename T>
void Reg<T>::setValue(int, T) {
    registerProgrammingError("setValue");
}

template <typename T>
T Reg<T>::getValue(int) {
    registerProgrammingError("getValue");
    return T();
}

template <typename T>
T Reg<T>::getDefault() {
    return getMin() + (backEnd ? backEnd->defaultRaw : 0) * getLsb();
}

// The member templates are defined in this source alone, so these two lines generate the code that
// other sources link against. Another value type would need its own line here.
template class Reg<int>;
template class Reg<double>;

// ---- Uniform registers ---------------------------------------------------------------

template <int CodeMax, int Step>
void RegisterUniformDouble<CodeMax, Step>::setRaw(int channel, int raw) {
    (*cache)[0] = std::clamp(raw, 0, CodeMax);
    // Listeners get the channel the caller passed, although the single code in entry 0 applies to
    // every channel.
    signal(channel);
}

template <int CodeMax, int Step>
void RegisterUniformDouble<CodeMax, Step>::setValue(int channel, double value) {
    // With CodeMax 65535 and a range of 0 to 10, the value 5 gives 32767.5 + 0.5 = 32768. codeOf
    // refuses a NaN or infinity, and setRaw clamps a finite result to 0..CodeMax.
    const double span = max - min;
    setRaw(channel, span == 0.0 ? 0 : codeOf(std::trunc((value - min) * CodeMax / span + 0.5)));
}

template <int CodeMax, int Step>
double RegisterUniformDouble<CodeMax, Step>::getValue(int) {
    return min + (max - min) * getCode() / CodeMax;
}

template <int CodeMax, int Step>
std::wstring RegisterUniformDouble<CodeMax, Step>::getText() {
    std::wostringstream out;
    out << getValue(0);
    return out.str();
}

// As with Reg, each pair of template arguments in use needs its instantiation here; these two
// serve RegisterUDouble and RegisterU2Double.
template class RegisterUniformDouble<255, 1>;
template class RegisterUniformDouble<65535, 100>;

// ---- RegisterInt ------------------------------------------------------------------------

RegisterInt::RegisterInt(Hardware* hw, int max_value, HWReg* back_end, std::string format_text,
                         std::wstring units_text)
    : Reg<int>(hw, 0, max_value, back_end, std::move(format_text), std::move(units_text)) {}

void RegisterInt::resetToDefault() {
    Reg<int>::resetToDefault();
    // The base class signals only when a back end exists, while this call signals in both cases.
    // With a back end, listeners therefore run twice for one reset and must tolerate the repeat.
    signal(ALL);
}

void RegisterInt::setValue(int channel, int value) {
    const int span = max - min;
    if (span == 0) {
        registerProgrammingError("setValue on an empty range");
        return;
    }
    // Integer division truncates: with max 100, the value 50 becomes code 127, which reads back as
    // 12700 / 255 = 49. With max 255, code and value are equal, so nothing is lost; a bit field
    // stored in such a register depends on that.
    setRaw(channel, (value - min) * 255 / span);
}

int RegisterInt::getValue(int channel) {
    // The product is formed in 64 bits because a cached code may lie far outside 0..255; the clamp
    // below then brings the result back into int.
    const long long value = min + getRaw(channel) * (static_cast<long long>(max) - min) / 255;
    constexpr long long lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
    return static_cast<int>(std::clamp(value, lo, hi));
}

std::wstring RegisterInt::getText() { return std::to_wstring(getValue(0)); }

// ---- RegisterDouble ---------------------------------------------------------------------

RegisterDouble::RegisterDouble(Hardware* hw, double min_value, double max_value, HWReg* back_end,
                               std::string format_text, std::wstring units_text)
    : Reg<double>(hw, min_value, max_value, back_end, std::move(format_text), std::move(units_text)) {}

// Values beyond the range saturate: on a scale of 0 to 10, the value 12 gives 255. setValue and
// setDefaultValue both convert through this virtual method, so a subclass reverses the two by
// overriding it alone.
int RegisterDouble::toRaw(double value) { return byteCodeOf(scaledCode(value, min, max)); }

void RegisterDouble::setValue(int channel, double value) { setRaw(channel, toRaw(value)); }

// Reading back gives the value of the stored code and not the one passed in: on a scale of 0 to
// 10, the value 5 is stored as 128 and read as about 5.02.
double RegisterDouble::getValue(int channel) { return min + (max - min) * getRaw(channel) / 255.0; }

double RegisterDouble::getDefault() { return getMin() + getLsb() * (backEnd ? backEnd->defaultRaw : 0); }

// The text is the back end's name, not the current value, and it is empty without a back end.
std::wstring RegisterDouble::getText() { return backEnd ? backEnd->name : std::wstring(); }

void RegisterDouble::setDefaultValue(double value) { setDefaultRaw(toRaw(value)); }

void RegisterDouble::setPct(int channel, double percent) {
    setRaw(channel, byteCodeOf(percentCode(percent)));
}

double RegisterDouble::getPct(int channel) { return getRaw(channel) / 255.0 * 100.0; }

// ---- RegisterDoubleRev ------------------------------------------------------------------

void RegisterDoubleRev::increment(int channel) { setRaw(channel, clampCode(getRaw(channel) - 1LL)); }

// The code runs against the value, so lowering the value means raising the code; the clamp stops
// at 255, which stands for the minimum.
void RegisterDoubleRev::decrement(int channel) { setRaw(channel, clampCode(getRaw(channel) + 1LL)); }

// On a scale of 0 to 10, the value 2.5 scales to 64 and is stored as 191; getValue turns that into
// 64 / 255 * 10, about 2.51. The subtraction comes before the clamp, so a value below the minimum
// saturates at 255.
int RegisterDoubleRev::toRaw(double value) { return byteCodeOf(255.0 - scaledCode(value, min, max)); }

double RegisterDoubleRev::getValue(int channel) { return min + (max - min) * (255.0 - getRaw(channel)) / 255.0; }

// The value that the default code stands for on the reversed scale, so that
// setDefaultValue(v) reads back as v within one step.
double RegisterDoubleRev::getDefault() {
    return min + (max - min) * (255 - (backEnd ? backEnd->defaultRaw : 0)) / 255.0;
}

std::wstring RegisterDoubleRev::getText() {
    std::wostringstream text;
    // The classic locale keeps the decimal point and leaves out digit grouping, whatever global
    // locale the process has set.
    text.imbue(std::locale::classic());
    text << getValue(0);
    return text.str();
}

void RegisterDoubleRev::setPct(int channel, double percent) {
    // 0 percent gives code 255 and 100 percent gives code 0, which getPct reverses.
    setRaw(channel, byteCodeOf(255.0 - percentCode(percent)));
}

double RegisterDoubleRev::getPct(int channel) { return (255.0 - getRaw(channel)) / 255.0 * 100.0; }

// ---- Pairs ------------------------------------------------------------------------------

RegisterPair::RegisterPair(IRegisterInt* first_reg, IRegisterInt* second_reg)
    : first(first_reg), second(second_reg) {}

// Both members must come from new, be two distinct objects and have no other owner, since this
// destructor deletes them.
RegisterPair::~RegisterPair() {
    delete second;
    delete first;
}

// The members reset through their own methods, and the pair then signals its own listeners, which
// are separate from those of the members.
void RegisterPair::resetToDefault() {
    first->resetToDefault();
    second->resetToDefault();
    signal(ALL);
}

void RegisterPair::setDefaultRaw(int raw) {
    first->setDefaultRaw(raw);
    second->setDefaultRaw(raw);
}

void RegisterPair::refresh(int channel) {
    first->refresh(channel);
    second->refresh(channel);
    signal(channel);
}

void RegisterPair::setValue(int channel, int value) {
    first->setValue(channel, value);
    second->setValue(channel, value);
}

// Shared pointers let the members also be held elsewhere, so they can outlive the pair and be
// written without it.
RegisterIntPair::RegisterIntPair(std::shared_ptr<IRegisterInt> first_reg, std::shared_ptr<IRegisterInt> second_reg)
    : first(std::move(first_reg)), second(std::move(second_reg)) {}

void RegisterIntPair::resetToDefault() {
    first->resetToDefault();
    second->resetToDefault();
    signal(ALL);
}

void RegisterIntPair::setDefaultRaw(int raw) {
    first->setDefaultRaw(raw);
    second->setDefaultRaw(raw);
}

void RegisterIntPair::refresh(int channel) {
    first->refresh(channel);
    second->refresh(channel);
    signal(ALL);
}

// The pair's signal comes last, so its listeners see both members updated. If either write throws,
// the signal is skipped.
void RegisterIntPair::setValue(int channel, int value) {
    first->setValue(channel, value);
    second->setValue(channel, value);
    signal(channel);
}

RegisterDPair::RegisterDPair(std::shared_ptr<IRegisterDouble> first_reg, std::shared_ptr<IRegisterDouble> second_reg)
    : first(std::move(first_reg)), second(std::move(second_reg)) {}

// Each raw pointer gets a new shared owner here, so neither may already belong to a shared_ptr or
// be deleted by the caller.
RegisterDPair::RegisterDPair(IRegisterDouble* first_reg, IRegisterDouble* second_reg)
    : first(first_reg), second(second_reg) {}

void RegisterDPair::resetToDefault() {
    first->resetToDefault();
    second->resetToDefault();
    signal(ALL);
}

// Both members get the same code, which may stand for different values if their ranges differ;
// setDefaultValue lets each one convert the value on its own scale instead.
void RegisterDPair::setDefaultRaw(int raw) {
    first->setDefaultRaw(raw);
    second->setDefaultRaw(raw);
}

void RegisterDPair::refresh(int channel) {
    first->refresh(channel);
    second->refresh(channel);
    signal(channel);
}

void RegisterDPair::setDefaultValue(double value) {
    first->setDefaultValue(value);
    second->setDefaultValue(value);
}

void RegisterDPair::setValue(int channel, double value) {
    first->setValue(channel, value);
    second->setValue(channel, value);
    signal(channel);
}

// Each member rounds the common value to its own steps, so the two readings can differ slightly,
// and the mean lies between them.
double RegisterDPair::getValue(int channel) { return (first->getValue(channel) + second->getValue(channel)) / 2.0; }

void RegisterDPair::setPct(int channel, double percent) {
    first->setPct(channel, percent);
    second->setPct(channel, percent);
    signal(channel);
}

// Each member moves by its own step, so repeated steps can pull the two values apart when their
// ranges differ.
void RegisterDPair::increment(int channel) {
    first->increment(channel);
    second->increment(channel);
    signal(channel);
}

void RegisterDPair::decrement(int channel) {
    first->decrement(channel);
    second->decrement(channel);
    signal(channel);
}

// ---- RegisterField ----------------------------------------------------------------------

RegisterField::RegisterField(Hardware* hw, std::shared_ptr<IRegisterInt> parent_reg, int default_value,
                             int field_mask, int field_shift, int field_invert)
    : hardware(hw),
      parent(std::move(parent_reg)),
      defaultValue(default_value),
      mask(field_mask),
      shift(field_shift),
      invert(field_invert),
      cache(newCache(hw)) {}

void RegisterField::setValue(int channel, int value) {
    const auto [first, last] = writtenRange(*cache, hardware, channel);
    const std::vector<int> previous = storeValue(*cache, hardware, channel, value);
    // With mask 3, shift 2 and invert 0, the value 2 gives bits 0x08 and clears 0x0C from the
    // parent, so 0xF5 becomes 0xF1 | 0x08 = 0xF9. With mask 1 and invert 1, the value 1 writes a 0
    // bit. invert is applied after the mask, so it must fit inside the mask or it would set
    // neighbouring bits.
    const int bits = ((value & mask) ^ invert) << shift;
    const int keep = ~(mask << shift);
    // Declared outside the try block so that the handler knows which channel failed and can put
    // back the old values from there on.
    int c = first;
    try {
        // Even a write to all channels goes channel by channel, because the parent's other bits
        // may differ between channels. The parent is thus written once for every channel, while
        // this field signals once at the end.
        for (; c < last; ++c) parent->setValue(c, (parent->getValue(c) & keep) | bits);
    } catch (...) {
        // Channels already written keep the new field value; the others do not.
        std::copy(previous.begin() + (c - first), previous.end(), cache->values.begin() + c);
        throw;
    }
    signal(channel);
}

// Answers the value last given to this field, before masking and inversion. It is not decoded from
// the parent, so a direct write to the parent does not show here.
int RegisterField::getValue(int channel) { return entry(*cache, channel); }

void RegisterField::refresh(int channel) { setValue(channel, entry(*cache, channel)); }

bool RegisterField::isUniform() { return cacheUniform(*cache, hardware); }

// ---- Choices ----------------------------------------------------------------------------

RegisterChoice::RegisterChoice(Hardware* hw, std::shared_ptr<IRegisterInt> target_reg, int default_index,
                               std::vector<int> codes)
    : target(std::move(target_reg)),
      cache(newCache(hw)),
      defaultIndex(default_index),
      values(std::move(codes)),
      hardware(hw) {}

void RegisterChoice::setValue(int channel, int index) {
    // The index is cached before the target is written. With the codes {3, 7}, index 1 is stored
    // here and 7 goes to the target.
    const std::vector<int> previous = storeValue(*cache, hardware, channel, index);
    try {
        if (acceptsCode(index))
            target->setValue(channel, values[static_cast<std::size_t>(index)]);
        else
            outsideList(index);
    } catch (...) {
        // Putting the old index back keeps getValue from reporting a choice whose write failed;
        // rethrowing skips the signal.
        restoreValues(*cache, hardware, channel, previous);
        throw;
    }
    signal(channel);
}

// Answers the remembered index. The target's code is not translated back, so a write made to the
// target directly leaves this answer unchanged.
int RegisterChoice::getValue(int channel) { return entry(*cache, channel); }

void RegisterChoice::refresh(int channel) { setValue(channel, entry(*cache, channel)); }

bool RegisterChoice::isUniform() { return cacheUniform(*cache, hardware); }

// No default index is taken here; it stays 0 until setDefaultRaw changes it.
RegisterChoiceD::RegisterChoiceD(Hardware* hw, std::shared_ptr<IRegisterDouble> target_reg,
                                 std::vector<double> list)
    : target(std::move(target_reg)), cache(newCache(hw)), values(std::move(list)), hardware(hw) {}

void RegisterChoiceD::setValue(int channel, int index) {
    // Works like RegisterChoice::setValue, but the list entry loses its fraction on the way: 2.7
    // reaches the target as 2.0, which the target then rounds to its own steps.
    const std::vector<int> previous = storeValue(*cache, hardware, channel, index);
    try {
        if (acceptsCode(index))
            target->setValue(channel, std::trunc(values[static_cast<std::size_t>(index)]));
        else
            outsideList(index);
    } catch (...) {
        restoreValues(*cache, hardware, channel, previous);
        throw;
    }
    signal(channel);
}

int RegisterChoiceD::getValue(int channel) { return entry(*cache, channel); }

void RegisterChoiceD::refresh(int channel) { setValue(channel, entry(*cache, channel)); }

bool RegisterChoiceD::isUniform() { return cacheUniform(*cache, hardware); }

// With an empty list every index is out of range, so setValue then stores and signals the index
// without switching anything.
RegisterChoiceExclusiveEnable::RegisterChoiceExclusiveEnable(Hardware* hw, std::shared_ptr<IRegisterInt> target_reg,
                                                             int default_index,
                                                             std::vector<std::shared_ptr<IRegisterInt>> list)
    : target(std::move(target_reg)),
      cache(newCache(hw)),
      defaultIndex(default_index),
      enables(std::move(list)),
      hardware(hw) {}

void RegisterChoiceExclusiveEnable::setValue(int channel, int index) {
    const std::vector<int> previous = storeValue(*cache, hardware, channel, index);
    try {
        // Switching the others off first means that two enables of the list are not on together
        // during a change. An empty entry is skipped, and choosing its index leaves all the others
        // off.
        for (std::size_t j = 0; j < enables.size(); ++j)
            if (static_cast<int>(j) != index && enables[j]) enables[j]->setValue(channel, 0);
        if (!acceptsCode(index))
            outsideList(index);  // every enable stays off
        else if (const auto& chosen = enables[static_cast<std::size_t>(index)])
            chosen->setValue(channel, 1);
    } catch (...) {
        // The stored index goes back to its old value, and the exception passes on before the
        // signal is reached.
        restoreValues(*cache, hardware, channel, previous);
        throw;
    }
    signal(channel);
}

int RegisterChoiceExclusiveEnable::getValue(int channel) { return entry(*cache, channel); }

void RegisterChoiceExclusiveEnable::refresh(int channel) { setValue(channel, entry(*cache, channel)); }

// Compares the stored indexes of the channels and does not ask the enable registers themselves.
bool RegisterChoiceExclusiveEnable::isUniform() { return cacheUniform(*cache, hardware); }

}  // namespace DariduzUVO
