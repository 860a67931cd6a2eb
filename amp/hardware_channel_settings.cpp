// Hardware: per-channel settings through the register roles. Gains, sources,
// stimulus selection, enables, filters, the compensation registers, digital
// leak, junction potential and leak, register properties, labels and boost.
#include <algorithm>
#include <cmath>

#include "hardware.h"
#include "qdu_util.h"
#include "src/acquisition/acquisition_channel.h"
#include "src/auto_compensation/auto_compensation.h"

namespace DariduzUVO {

namespace {

// A register is present when its back end reaches a device.
bool present(IRegister* reg) {
    if (!reg) return false;
    HWReg* back_end = reg->getHWReg();
    return back_end && !back_end->isNop();
}

// This model uses four on/off gain registers and two input registers where the others use one
// choice register each, and its jp_en is inverted; the model branches below rest on this test.
bool isSalvine(const Hardware& hw) { return hw.model == PELMORA_HW_MODEL_SALVINE; }

// The checks below name the operation that called them in their throw-site text.
void requireResult(const void* pointer, const char* operation) {
    if (!pointer) qdu::throw_traced(__FILE__, __LINE__, operation, PELMORA_ERR_RETURN_POINTER_NULL);
}

// The compensation-register channel rule: 0..nchans-1 or the all-channels index.
void checkRegChannel(const Hardware& hw, int channel, const char* operation) {
    if (channel < 0 || (channel >= hw.hw_props.nchans && channel != Hardware::ALL_CHANNELS))
        qdu::throw_traced(__FILE__, __LINE__, operation, PELMORA_ERR_INVALID_CHANNEL);
}

// One channel only: 0..nchans-1.
void checkSingleChannel(const Hardware& hw, int channel, const char* operation) {
    if (channel < 0 || channel >= hw.hw_props.nchans)
        qdu::throw_traced(__FILE__, __LINE__, operation, PELMORA_ERR_INVALID_CHANNEL);
}

const wchar_t* labelAt(const std::vector<std::wstring>& labels, int index, int count, const char* operation) {
    // The index must fit both the count that the amplifier declares and the labels really stored:
    // with a count of 8 and 4 labels, index 5 throws.
    if (index < 0 || index >= count || static_cast<std::size_t>(index) >= labels.size())
        qdu::throw_traced(__FILE__, __LINE__, operation, PELMORA_ERR_INVALID_CHOICE);
    // Points into the stored string, so it holds only as long as that label list is left
    // unchanged.
    return labels[static_cast<std::size_t>(index)].c_str();
}

// The Salvine model's jp_en is active low.
bool jpEnableInverted(const Hardware& hw, IRegisterInt* enable) {
    return isSalvine(hw) && enable == hw.registers.jp_en.get();
}

}  // namespace

// ---- Gains --------------------------------------------------------------------------

int Hardware::ChannelSetGain(int channel, int gain) {
    // Failures leave as exceptions; the only value returned is PELMORA_ERR_OK. setGainIndex with
    // apply true writes the register and then brings scale, leak correction and offsets in line
    // with the new gain.
    checkChannel(channel, true);
    if (gain < 0 || gain >= hw_props.ngains) QDU_THROW(PELMORA_ERR_INVALID_CHOICE);
    setGainIndex(channel, gain, true);
    return PELMORA_ERR_OK;
}

int Hardware::ChannelSetGain1(int channel, int gain) {
    // Where both roles share one register the call goes through ChannelSetGain, so the scales
    // follow the change and the limit is ngains. A separate register is only written, with
    // gain1_count as its limit.
    if (registers.gain1_choice == registers.gain_choice) return ChannelSetGain(channel, gain);
    checkChannel(channel, true);
    if (gain < 0 || gain >= hw_props_ex.gain1_count) QDU_THROW(PELMORA_ERR_INVALID_CHOICE);
    registers.gain1_choice->setValue(channel, gain);
    return PELMORA_ERR_OK;
}

int Hardware::ChannelSetGain2(int channel, int gain) {
    if (registers.gain2_choice == registers.gain_choice) return ChannelSetGain(channel, gain);
    checkChannel(channel, true);
    if (gain < 0 || gain >= hw_props_ex.gain2_count) QDU_THROW(PELMORA_ERR_INVALID_CHOICE);
    registers.gain2_choice->setValue(channel, gain);
    return PELMORA_ERR_OK;
}

int Hardware::ChannelGetGain(int channel, int* gain) {
    checkChannel(channel, true);
    requireResult(gain, __func__);
    if (isSalvine(*this)) {
        IRegisterInt* bits[] = {registers.gain0_choice.get(), registers.gain1_choice.get(),
                                registers.gain2_choice.get(), registers.gain3_choice.get()};
        *gain = 1;
        for (int g = 0; g < 4; ++g) {
            if (bits[g]->getValue(channel) == 1) {
                *gain = g;
                break;
            }
        }
    } else {
        *gain = registers.gain_choice->getValue(channel);
    }
    return PELMORA_ERR_OK;
}

int Hardware::ChannelGetGain1(int channel, int* gain) {
    checkChannel(channel, true);
    requireResult(gain, __func__);
    *gain = registers.gain1_choice->getValue(channel);
    return PELMORA_ERR_OK;
}

int Hardware::ChannelGetGain2(int channel, int* gain) {
    checkChannel(channel, true);
    requireResult(gain, __func__);
    *gain = registers.gain2_choice->getValue(channel);
    return PELMORA_ERR_OK;
}

// Sets a gain and renews what depends on it for each channel: the scale, the leak correction and
// the offsets. With apply false no register is written and only these values are worked out again,
// which suits a gain that the device already has.
void Hardware::setGainIndex(int channel, int gain, bool apply) {
    int first = 0, last = 0;
    getChannelRange(channel, first, last);
    if (apply) {
        if (isSalvine(*this)) {
            // Only the register of the chosen gain is set: gain 2 writes 0, 0, 1, 0. The same
            // writes clear the register of the former gain.
            registers.gain0_choice->setValue(channel, gain == 0 ? 1 : 0);
            registers.gain1_choice->setValue(channel, gain == 1 ? 1 : 0);
            registers.gain2_choice->setValue(channel, gain == 2 ? 1 : 0);
            registers.gain3_choice->setValue(channel, gain == 3 ? 1 : 0);
        } else {
            registers.gain_choice->setValue(channel, gain);
        }
    }
    const auto g = static_cast<std::size_t>(gain);
    for (int i = first; i < last; ++i) {
        const auto ci = static_cast<std::size_t>(i);
        AcquisitionChannel& queue = getQueue(i);
        // An entry of 0, or one that the tables lack, is uncalibrated. With the
        // stored tables in force it is one that no calibration measured (or a
        // calibration file saved before any): the gain reads with its nominal
        // scale, as with the tables off. Otherwise, and without a resistance
        // to take a nominal scale from, it reads as 1.0.
        double scale = 0.0;
        // The tables are indexed by gain first, then by channel. Either level may be shorter than
        // needed; scale then stays 0.0 and the fallbacks below apply.
        if (gain >= 0 && g < active_scales.size() && ci < active_scales[g].size()) scale = active_scales[g][ci];
        if (scale == 0.0 && auto_scale_enabled) scale = autocomp::nominalScale(*this, gain);
        queue.i2dScale.store(scale == 0.0 ? 1.0 : scale);
        queue.setDigitalLeak(queue.getDigitalLeak());
        queue.setLeakCorrection(queue.getLeakCorrection());
        // 0.0 means no correction. It is used when the leak table has no entry, so the value of
        // the previous gain does not linger.
        double leak_correction = 0.0;
        if (gain >= 0 && g < active_leaks.size() && ci < active_leaks[g].size())
            leak_correction = active_leaks[g][ci];
        queue.setLeakCorrection(leak_correction);
        // Cleared before the update, so the new offsets do not carry a factor that belonged to the
        // old gain.
        if (ci < offset_adjust_factors.size()) offset_adjust_factors[ci] = 0.0;
        updateChannelOffsets(i);
    }
    // This model gets the same gain a second time, once the scales and offsets are renewed; the
    // others are written only before the loop.
    if (apply && model == PELMORA_HW_MODEL_OBRIVAN) registers.gain_choice->setValue(channel, gain);
}

// On the model with four gain registers the lowest one that reads 1 gives the index, so
// gain2_choice set alone yields 2. None set counts as gain 0.
int Hardware::getGainIndex(int channel) {
    if (isSalvine(*this)) {
        IRegisterInt* bits[] = {registers.gain0_choice.get(), registers.gain1_choice.get(),
                                registers.gain2_choice.get(), registers.gain3_choice.get()};
        for (int g = 0; g < 4; ++g)
            if (bits[g]->getValue(channel) == 1) return g;
        return 0;
    }
    return registers.gain_choice->getValue(channel);
}

// ---- Source and stimulus --------------------------------------------------------------

int Hardware::ChannelSetSource(int channel, int source) {
    checkChannel(channel, true);
    if (source < 0 || source >= hw_props.nsources) QDU_THROW(PELMORA_ERR_INVALID_CHOICE);
    setSourceIndex(channel, source);
    return PELMORA_ERR_OK;
}

int Hardware::ChannelGetSource(int channel, int* source) {
    checkChannel(channel, true);
    requireResult(source, __func__);
    *source = getSourceIndex(channel);
    return PELMORA_ERR_OK;
}

void Hardware::setSourceIndex(int channel, int source) {
    if (isSalvine(*this)) {
        // The numbering is crossed on this model: source 2 sets hwinput0_choice, source 1 sets
        // hwinput1_choice, and source 0 clears both.
        registers.hwinput0_choice->setValue(channel, source == 2 ? 1 : 0);
        registers.hwinput1_choice->setValue(channel, source == 1 ? 1 : 0);
    } else {
        registers.source_choice->setValue(channel, source);
    }
}

int Hardware::getSourceIndex(int channel) {
    if (isSalvine(*this)) {
        // Undoes the crossing in setSourceIndex; if both registers read 1, the answer is 2.
        if (registers.hwinput0_choice->getValue(channel) == 1) return 2;
        if (registers.hwinput1_choice->getValue(channel) == 1) return 1;
        return 0;
    }
    return registers.source_choice->getValue(channel);
}

int Hardware::ChannelSetStimulus(int channel, int index) {
    checkChannel(channel, true);
    if (index < 0 || index >= hw_props.nstimuli) QDU_THROW(PELMORA_ERR_INVALID_STIMULUS);
    // With true, setStimulusSelect writes the register as well as the routing. It may still
    // refuse, when the model has no stimulus selection or a stimulus involved is in use.
    setStimulusSelect(channel, index, true);
    return PELMORA_ERR_OK;
}

int Hardware::ChannelGetStimulus(int channel, int* index) {
    checkChannel(channel, true);
    requireResult(index, __func__);
    *index = followedStimulus(channel);
    return PELMORA_ERR_OK;
}

void Hardware::setUtilityStimulus(int output, int index) {
    // Utility outputs follow the channels in vcmd_select; an output outside the
    // amplifier's utility DACs (the all-channels index among them) has no entry.
    if (output < 0 || output >= hw_props.n_utility_dacs ||
        output >= ChannelRegisterCache<int>::SPARE_ENTRIES)
        QDU_THROW(PELMORA_ERR_INVALID_CHANNEL);
    // The outputs sit behind the channels: with nchans 4, output 1 is entry 5. Only the register
    // changes here; stimulus2chan_map holds no utility outputs.
    registers.vcmd_select->setValue(output + hw_props.nchans, vcmdSelectCode(index));
}

// ---- Enables ----------------------------------------------------------------------

int Hardware::ChannelSetIClampEnable(int channel, bool enable) {
    checkChannel(channel, true);
    registers.iclamp_en->setValue(channel, enable ? 1 : 0);
    return PELMORA_ERR_OK;
}

int Hardware::ChannelGetIClampEnable(int channel, bool* enable) {
    checkChannel(channel, true);
    requireResult(enable, __func__);
    *enable = registers.iclamp_en->getValue(channel) != 0;
    return PELMORA_ERR_OK;
}

int Hardware::ChannelSetVcmdEnable(int channel, bool enable) {
    checkChannel(channel, true);
    registers.vcmd_en->setValue(channel, enable ? 1 : 0);
    return PELMORA_ERR_OK;
}

int Hardware::ChannelGetVcmdEnable(int channel, bool* enable) {
    checkChannel(channel, true);
    requireResult(enable, __func__);
    *enable = registers.vcmd_en->getValue(channel) != 0;
    return PELMORA_ERR_OK;
}

int Hardware::ChannelSetBoostEnable(int channel, bool enable) {
    checkChannel(channel, true);
    registers.boost_en->setValue(channel, enable ? 1 : 0);
    return PELMORA_ERR_OK;
}

int Hardware::ChannelGetBoostEnable(int channel, bool* enable) {
    checkChannel(channel, true);
    requireResult(enable, __func__);
    *enable = registers.boost_en->getValue(channel) != 0;
    return PELMORA_ERR_OK;
}

int Hardware::ChannelGetBoostEnableSupported(bool* supported) {
    requireResult(supported, __func__);
    *supported = present(registers.boost_en.get());
    return PELMORA_ERR_OK;
}

// ---- Filters ----------------------------------------------------------------------

int Hardware::ChannelSetBessel(int channel, int value) {
    checkChannel(channel, true);
    // The cast covers both ends in one test: -1 becomes the largest unsigned number and is refused
    // just as 256 is.
    if (static_cast<unsigned>(value) > 255u) QDU_THROW(PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    IRegisterDouble& bessel = *registers.bessel;
    // Codes count steps from the minimum: with a minimum of 0 and a step of 0.5, code 10 sets 5.0,
    // and ChannelGetBessel turns 5.0 back into 10.
    bessel.setValue(channel, bessel.getMin() + value * bessel.getLsb());
    return PELMORA_ERR_OK;
}

int Hardware::ChannelGetBessel(int channel, int* value) {
    checkChannel(channel, true);
    requireResult(value, __func__);
    IRegisterDouble& bessel = *registers.bessel;
    // A step of 0 would mean a division by zero, so the code is then given as 0.
    const double lsb = bessel.getLsb();
    // The value lies on the step grid; the quotient can fall just below its step
    // in floating point, so it is taken to the nearest step, not truncated.
    *value = lsb == 0.0 ? 0 : static_cast<int>(std::floor((bessel.getValue(channel) - bessel.getMin()) / lsb + 0.5));
    return PELMORA_ERR_OK;
}

int Hardware::ChannelSetHPF(int channel, int value) {
    checkChannel(channel, true);
    // The calibration offsets hold one entry per value 0..hpf_value_max.
    if (value < 0 || value > hw_props_ex.hpf_value_max) QDU_THROW(PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    registers.hpf->setValue(channel, value);
    // The offsets depend on the filter value, so they are updated only after the register holds
    // the new one.
    updateChannelOffsets(channel);
    return PELMORA_ERR_OK;
}

int Hardware::ChannelGetHPF(int channel, int* value) {
    checkChannel(channel, true);
    requireResult(value, __func__);
    *value = registers.hpf->getValue(channel);
    return PELMORA_ERR_OK;
}

// ---- Compensation registers ---------------------------------------------------------------

int Hardware::ChannelSetReg(PELMORA_REGISTER r, int channel, double value, bool pct) {
    // All checks, for every channel of the range, come before the single write at the end, so a
    // refused request leaves the registers as they were.
    checkRegChannel(*this, channel, __func__);
    IRegisterDouble* reg = registers.getRegister(r);
    if (!reg) QDU_THROW(PELMORA_ERR_NOT_SUPPORTED);

    if (pct) {
        // Written as a negated range so that NaN, which fails every comparison, is refused too.
        if (!(value >= 0.0 && value <= 100.0)) QDU_THROW(PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    } else {
        // Half a step of slack lets a limit through that came out slightly off in floating point.
        // With a range of 0 to 100 in steps of 1, values from -0.5 to 100.5 pass.
        const double half = reg->getLsb() * 0.5;
        if (!(value >= reg->getMin() - half && value <= reg->getMax() + half))
            QDU_THROW(PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    }

    // These two registers limit each other, so a new value for either one is checked against the
    // present value of the other on each channel.
    if (r == PELMORA_REG_RSERIES || r == PELMORA_REG_LEAK) {
        const double setting = pct ? reg->fractionToValue(value / 100.0) : value;
        int first = 0, last = 0;
        getChannelRange(channel, first, last);
        for (int i = first; i < last; ++i) {
            const double rs = r == PELMORA_REG_RSERIES ? setting : registers.rseries->getValue(i);
            const double g = r == PELMORA_REG_LEAK ? setting : registers.leak->getValue(i);
            // In effect the product of the two may not exceed 1000: 20 with 40 compares 20000 to
            // 25000 and passes, while 20 with 60 compares 20000 to about 16667 and throws. A leak
            // of 0 sets no limit and would divide by zero.
            if (g > 0.0 && rs * 1000.0 > 1000000.0 / g) QDU_THROW(PELMORA_ERR_INVALID_REGISTER_COMBINATION);
        }
    }

    if (pct)
        reg->setPct(channel, value);
    else
        reg->setValue(channel, value);
    return PELMORA_ERR_OK;
}

int Hardware::ChannelGetReg(PELMORA_REGISTER r, int channel, double* value, bool pct) {
    checkRegChannel(*this, channel, __func__);
    requireResult(value, __func__);
    IRegisterDouble* reg = registers.getRegister(r);
    if (!reg) QDU_THROW(PELMORA_ERR_NOT_SUPPORTED);
    *value = pct ? reg->getPct(channel) : reg->getValue(channel);
    return PELMORA_ERR_OK;
}

int Hardware::ChannelSetRegEnable(PELMORA_REGISTER r, int channel, bool value) {
    checkRegChannel(*this, channel, __func__);
    IRegisterInt* enable = registers.getEnableRegister(r);
    if (!enable) QDU_THROW(PELMORA_ERR_NOT_SUPPORTED);
    // On the model with the inverted jp_en, true is written as 0 and false as 1.
    // ChannelGetRegEnable flips the value back by the same rule.
    const bool written = jpEnableInverted(*this, enable) ? !value : value;
    enable->setValue(channel, written ? 1 : 0);
    return PELMORA_ERR_OK;
}

int Hardware::ChannelGetRegEnable(PELMORA_REGISTER r, int channel, bool* value) {
    checkRegChannel(*this, channel, __func__);
    requireResult(value, __func__);
    IRegisterInt* enable = registers.getEnableRegister(r);
    if (!enable) QDU_THROW(PELMORA_ERR_NOT_SUPPORTED);
    const bool on = enable->getValue(channel) != 0;
    *value = jpEnableInverted(*this, enable) ? !on : on;
    return PELMORA_ERR_OK;
}

int Hardware::GetRegProps(PELMORA_REGISTER r, pelmora_reg_props* props) {
    requireResult(props, __func__);
    IRegisterDouble* reg = registers.getRegister(r);
    // A register that the amplifier lacks is no error here, unlike in ChannelGetReg: the texts
    // become N/A, the numbers 0 and supported false, so a caller can go through all registers.
    if (!reg) {
        copy_wstring(L"N/A", props->label, PELMORA_TEXT_SIZE);
        copy_wstring(L"N/A", props->units, PELMORA_TEXT_SIZE);
        props->supported = false;
        props->can_be_disabled = false;
        props->v_min = props->v_max = props->v_lsb = props->v_default = props->pct_lsb = 0.0;
        props->v_divisions = 0;
        return PELMORA_ERR_OK;
    }
    HWReg* back_end = reg->getHWReg();
    const std::wstring label = back_end ? back_end->name : std::wstring();
    const std::wstring units = reg->getUnits();
    copy_wstring(label.c_str(), props->label, PELMORA_TEXT_SIZE);
    copy_wstring(units.c_str(), props->units, PELMORA_TEXT_SIZE);
    props->supported = present(reg);
    props->v_min = reg->getMin();
    props->v_max = reg->getMax();
    props->v_lsb = reg->getLsb();
    props->v_divisions = 256;
    props->v_default = reg->getDefault();
    // 256 codes have 255 steps between them, so one step is 1/255, about 0.0039, of the whole
    // range.
    props->pct_lsb = 1.0 / 255.0;
    IRegisterInt* enable = registers.getEnableRegister(r);
    props->can_be_disabled = enable && present(enable);
    return PELMORA_ERR_OK;
}

// ---- Digital leak --------------------------------------------------------------------

int Hardware::ChannelSetDigitalLeak(int channel, double digital_leak) {
    checkChannel(channel, true);
    int first = 0, last = 0;
    getChannelRange(channel, first, last);
    for (int i = first; i < last; ++i) getQueue(i).setDigitalLeak(digital_leak);
    return PELMORA_ERR_OK;
}

int Hardware::ChannelGetDigitalLeak(int channel, double* digital_leak) {
    requireResult(digital_leak, __func__);
    // One result can describe one channel only, so the all-channels index is refused here although
    // the setter is written for a range.
    checkSingleChannel(*this, channel, __func__);
    *digital_leak = getQueue(channel).getDigitalLeak();
    return PELMORA_ERR_OK;
}

int Hardware::ChannelSetDigitalLeakEnable(int channel, bool enable) {
    checkChannel(channel, true);
    int first = 0, last = 0;
    getChannelRange(channel, first, last);
    for (int i = first; i < last; ++i) getQueue(i).setDigitalLeakEnable(enable);
    return PELMORA_ERR_OK;
}

int Hardware::ChannelGetDigitalLeakEnable(int channel, bool* enable) {
    requireResult(enable, __func__);
    checkSingleChannel(*this, channel, __func__);
    *enable = getQueue(channel).getDigitalLeakEnable();
    return PELMORA_ERR_OK;
}

// ---- Junction potential and leak ---------------------------------------------------------

namespace {

// The coarse register takes the nearest step of its grid, the fine one the
// difference. The registers round to the nearest code themselves, so no half
// step is added here (that would round twice: a request of 0 would set a step).
void setCoarseFine(IRegisterDouble& coarse, IRegisterDouble& fine, int channel, double value) {
    // The order matters, since the fine register takes what the coarse one left over. With coarse
    // steps of 1.0, a request of 2.7 sets 3.0 there and -0.3 in the fine one. If the coarse
    // register is absent, the fine one gets the whole value.
    double remaining = value;
    if (present(&coarse)) {
        coarse.setValue(channel, remaining);
        remaining -= coarse.getValue(channel);
    }
    if (present(&fine)) fine.setValue(channel, remaining);
}

double getCoarseFine(IRegisterDouble& coarse, IRegisterDouble& fine, int channel) {
    double value = present(&coarse) ? coarse.getValue(channel) : 0.0;
    if (present(&fine)) value += fine.getValue(channel);
    return value;
}

}  // namespace

void Hardware::setJP(int channel, double value) {
    checkSingleChannel(*this, channel, __func__);
    setCoarseFine(*registers.jp, *registers.jp_fine, channel, value);
}

double Hardware::getJP(int channel) {
    checkSingleChannel(*this, channel, __func__);
    IRegisterInt* enable = registers.jp_en.get();
    if (present(enable)) {
        const bool on = enable->getValue(channel) != 0;
        // While the potential is off the answer is 0.0, whatever the value registers hold. Off is
        // a raw 1 on the inverted model and a raw 0 on the others.
        if (jpEnableInverted(*this, enable) ? on : !on) return 0.0;
    }
    return getCoarseFine(*registers.jp, *registers.jp_fine, channel);
}

void Hardware::setLeak(int channel, double value) {
    checkSingleChannel(*this, channel, __func__);
    setCoarseFine(*registers.leak, *registers.leak_fine, channel, value);
}

double Hardware::getLeak(int channel) {
    checkSingleChannel(*this, channel, __func__);
    IRegisterInt* enable = registers.leak_en.get();
    // A plain test is enough, as only jp_en is inverted. A missing enable register counts as on.
    if (present(enable) && enable->getValue(channel) == 0) return 0.0;
    return getCoarseFine(*registers.leak, *registers.leak_fine, channel);
}

// Gives the share of the leak range, as a fraction, that keeps a margin below the limit which
// ChannelSetReg sets for this pair. With series resistance switched off there is no limit, hence
// 1.0.
double Hardware::getMaxLeakFraction(int channel) {
    if (registers.rseries_en->getValue(channel) == 0) return 1.0;
    IRegisterDouble& rseries = *registers.rseries;
    // A series value of 10 gives 10000 * 1.1 = 11000, and 1000000 / 11000 allows a leak of about
    // 90.9. If that is 50 percent of the range, the result is 0.5 * 0.8 = 0.4. The step size as
    // lower bound keeps r above zero when the series value is 0.
    const double r = std::max(rseries.getLsb(), 1000.0 * rseries.getValue(channel)) * 1.1;
    if (r == 0.0) return 1.0;
    return registers.leak->valueToPct(1000000.0 / r) / 100.0 * 0.8;
}

// ---- Labels -----------------------------------------------------------------------------

const wchar_t* Hardware::getGainLabel(int gain_index) {
    return labelAt(gain_labels, gain_index, hw_props.ngains, __func__);
}

const wchar_t* Hardware::getGain1Label(int gain_index) {
    return labelAt(gain1_labels, gain_index, hw_props_ex.gain1_count, __func__);
}

const wchar_t* Hardware::getGain2Label(int gain_index) {
    return labelAt(gain2_labels, gain_index, hw_props_ex.gain2_count, __func__);
}

const wchar_t* Hardware::getSourceLabel(int source_index) {
    // These tables are static, so the pointers returned stay valid for the whole run, unlike those
    // of the gain labels.
    static const wchar_t* const obrivan_sources[] = {L"Head", L"Loopback", L"NA", L"NA"};
    static const wchar_t* const sources[] = {L"None", L"Head", L"Model", L"Model 2"};
    // Both tables hold four entries; a model that declares more has no label beyond them.
    if (source_index < 0 || source_index >= hw_props.nsources || source_index >= 4)
        QDU_THROW(PELMORA_ERR_INVALID_CHOICE);
    return model == PELMORA_HW_MODEL_OBRIVAN ? obrivan_sources[source_index] : sources[source_index];
}

// ---- Boost ------------------------------------------------------------------------------

void Hardware::applyBoostSettings(int channel) {
    checkChannel(channel, true);
    int first = 0, last = 0;
    getChannelRange(channel, first, last);
    for (int i = first; i < last; ++i) {
        // The gain is read back from the register, so a new gain must be set before this method is
        // called.
        const int g = registers.gain_choice->getValue(i);
        // Keeps its default-constructed values when the table has no entry for this channel and
        // gain. They are then written like any entry, so no setting of the former gain remains.
        BoostSetting s;
        const auto ci = static_cast<std::size_t>(i);
        // The channel comes first here and the gain second, the reverse of active_scales.
        if (ci < boost_table.size() && g >= 0 && static_cast<std::size_t>(g) < boost_table[ci].size())
            s = boost_table[ci][static_cast<std::size_t>(g)];
        ChannelSetBoostEnable(i, s.enable);
        registers.boost_lpf->setValue(i, s.lpf);
        registers.boost_gain->setValue(i, s.gain);
        registers.boost_freq->setValue(i, s.freq);
    }
}

}  // namespace DariduzUVO
