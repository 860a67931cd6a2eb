// The amplifier-library calls of the stimulus panel behind one seam, and what
// the panel needs of the acquisition of the amplifier it programs. The
// default StimulusLibrary calls the library; tests put a recorder in its place.
#pragma once

#include "pelmora_amp.h"

class StimulusLibrary {
public:
    virtual ~StimulusLibrary() = default;
    virtual int getHwProps(int h, pelmora_hw_props* props) { return pelmora_get_hw_props(h, props); }
    virtual int getHwPropsEx(int h, pelmora_hw_props_ex_01* props) { return pelmora_get_hw_props_ex_01(h, props); }
    virtual int slewLabel(int h, int index, const wchar_t** label) { return pelmora_get_slew_label(h, index, label); }
    virtual int setStimulus(int h, const pelmora_stimulus_segment_ex* segments, int count, int delta_count,
                            int repeat_count, int index) {
        return pelmora_stimulus_set_ex(h, segments, count, delta_count, repeat_count, index);
    }
    virtual int setHold(int h, double value, int index) { return pelmora_stimulus_set_hold(h, value, index); }
    virtual unsigned long long sampleCount(int h, int index, double sample_period) {
        return pelmora_stimulus_index_sample_count(h, index, sample_period);
    }
    virtual int steer(int h, int index, int destination, bool enable) {
        return pelmora_stimulus_steer(h, index, destination, enable);
    }
    virtual int startStimuli(int h, const int* indices, int count, bool start, bool continuous, int multiplier) {
        return pelmora_acquire_start_stimuli(h, indices, count, start, continuous, multiplier);
    }
    virtual int startStimulus(int h, int index, bool start, bool continuous, int multiplier) {
        return pelmora_acquire_start_stimulus(h, index, start, continuous, multiplier);
    }
    virtual int stopStimulus(int h, int index, bool continuous) {
        return pelmora_acquire_stop_stimulus(h, index, continuous);
    }
    virtual int autoComp(int h, int index) {
        return pelmora_auto_comp(h, 0.0, 0.02, 0.02, 0.02, true, true, true, true, true, true, true, true, 0.0, 10,
                                 index);
    }
};

// The acquisition of the bound amplifier: paused around programming, told
// whether its next start plays the programmed stimuli.
class StimulusAcquisition {
public:
    virtual ~StimulusAcquisition() = default;
    virtual bool interruptAcquisition(bool wait) = 0;
    virtual bool resumeAcquisition(bool wait) = 0;
    virtual void setStartStimuli(bool start) = 0;
    virtual bool isContinuous() const = 0;
};
