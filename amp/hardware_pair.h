// HardwarePair: two opened amplifiers driven as one. Channels 0..nA-1 are unit
// A's, the rest unit B's. Each operation goes to the unit that owns the
// channel, to unit A only, to both in turn on the calling thread, or to both at
// once on one short-lived thread per unit; the caller returns only after every
// thread it started has been joined, and a failure on a thread is reported
// after that, its cause after the name of the unit that failed.
//
// The pair does not own its units; it counts itself in each unit's
// pair_users, and checkCanFinalize refuses to finalize a unit while a pair
// over it is open.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "hardware.h"

namespace DariduzUVO {

class HardwarePair : public Hardware {
public:
    // Refuses a missing unit or one amplifier twice with PELMORA_ERR_BAD_HANDLE.
    HardwarePair(int handle, Hardware* a, Hardware* b);
    ~HardwarePair() override;

    // Throws PELMORA_ERR_DEVICE_CONTENTION while hw is a unit of an open pair.
    static void checkCanFinalize(Hardware& hw);

    // ---- Calibration block and custom configuration ---------------------------
    void saveCalibrationToFile(std::ostream& file) override;
    void loadCalibrationFromFile(std::istream& file) override;
    // Each unit saves to and loads from its own file, named by its serial
    // number, as it does when opened alone. A file name names one file, which
    // cannot hold both units: PELMORA_ERR_NOT_IMPLEMENTED.
    void saveCalibrationFile(const std::string& folder, const char* file_name) override;
    void loadCalibrationFile(const std::string& folder, const char* file_name) override;
    std::string loadCustomAmpConfig() override;
    std::string loadCustomAmpConfigFile(const std::string& filename) override;
    std::string parseCustomAmpConfig(std::istream& in) override;
    void parseCustomRegisterConfig(std::istream& in, IRegisterDouble* reg) override;
    void parseCustomBoostConfig(std::istream& in) override;

    // ---- User configurations, callbacks ---------------------------------------
    int getUserConfig(int user_config, pelmora_hw_props* props, pelmora_hw_props_ex_01* props_ex) override;
    int setUserConfig(int user_config) override;
    void setErrorCallback(ErrorCallback callback) override;
    int getAcquireError(int channel) override;

    // ---- Diagnostics -----------------------------------------------------------
    void DiagnosticsRun(int* pass_count, int* fail_count) override;
    void DiagnosticsGetPass(int pass_index, const wchar_t** msg) override;
    void DiagnosticsGetFailure(int fail_index, const wchar_t** msg) override;
    void DiagnosticsRunAcquire() override;

    // ---- Channel settings ------------------------------------------------------
    int ChannelSetGain(int channel, int gain) override;
    int ChannelSetGain1(int channel, int gain) override;
    int ChannelSetGain2(int channel, int gain) override;
    int ChannelGetGain(int channel, int* gain) override;
    int ChannelGetGain1(int channel, int* gain) override;
    int ChannelGetGain2(int channel, int* gain) override;
    int ChannelSetSource(int channel, int source) override;
    int ChannelGetSource(int channel, int* source) override;
    int ChannelSetStimulus(int channel, int index) override;
    int ChannelGetStimulus(int channel, int* index) override;
    int ChannelSetIClampEnable(int channel, bool enable) override;
    int ChannelGetIClampEnable(int channel, bool* enable) override;
    int ChannelSetVcmdEnable(int channel, bool enable) override;
    int ChannelGetVcmdEnable(int channel, bool* enable) override;
    int ChannelSetBoostEnable(int channel, bool enable) override;
    int ChannelGetBoostEnable(int channel, bool* enable) override;
    int ChannelGetBoostEnableSupported(bool* supported) override;
    int ChannelSetBessel(int channel, int value) override;
    int ChannelGetBessel(int channel, int* value) override;
    int ChannelSetHPF(int channel, int value) override;
    int ChannelGetHPF(int channel, int* value) override;
    int ChannelSetReg(PELMORA_REGISTER r, int channel, double value, bool pct) override;
    int ChannelGetReg(PELMORA_REGISTER r, int channel, double* value, bool pct) override;
    int ChannelSetRegEnable(PELMORA_REGISTER r, int channel, bool value) override;
    int ChannelGetRegEnable(PELMORA_REGISTER r, int channel, bool* value) override;
    int ChannelSetDigitalLeak(int channel, double digital_leak) override;
    int ChannelGetDigitalLeak(int channel, double* digital_leak) override;
    int ChannelSetDigitalLeakEnable(int channel, bool enable) override;
    int ChannelGetDigitalLeakEnable(int channel, bool* enable) override;
    double getMaxLeakFraction(int channel) override;
    double getJP(int channel) override;
    void setJP(int channel, double value) override;
    double getLeak(int channel) override;
    void setLeak(int channel, double value) override;
    int GetRegProps(PELMORA_REGISTER r, pelmora_reg_props* props) override;

    // ---- Acquisition settings --------------------------------------------------
    void enableChannel(int channel, bool enable) override;
    void setBufferSize(unsigned samples_per_chan) override;
    void enableAutoZero(int channel, bool enable, int window_size) override;

    // ---- Calibration and automatic procedures ----------------------------------
    // Both units or neither: either unit's failure puts both back.
    void calibrateAsOneUnit(const std::function<void()>& command) override;
    int calibrateAll() override;
    void autoCalibrateAll(bool enable, int stimulus_index) override;
    void setAutoCalibrateEnable(bool enable) override;
    // On while both units have it on: the units' own switches, whichever call set them.
    bool getAutoCalibrateEnable() override;
    void autoCalibrateADC(bool enable, int stimulus_index) override;
    void applyCalibrationOffsets(bool enable) override;
    void updateChannelOffsets(int channel) override;
    void getAutoCalibrateOffset(int channel, int* offset) override;
    void setAutoCalibrateOffset(int channel, int offset) override;
    void autoCalibrateFinish(bool enable, int stimulus_index) override;
    void autoScale(bool enable, int stimulus_index) override;
    void autoScaleAlternate(bool enable, int stimulus_index) override;
    void setAutoScaleEnable(bool enable) override;
    bool getAutoScaleEnable() override;
    void autoOffset(double jp_delta, int stimulus_index) override;
    void autoOffsetIcmd(bool enable, int stimulus_index) override;
    void autoOffsetIcmdDigital(bool enable, int stimulus_index) override;
    void applyStimulusDacCalibration(bool enable) override;
    void setOffsetAdjustMode(int channel, int mode) override;
    int getOffsetAdjustMode(int channel) override;
    void autoCompensate(double v_hold, double t_hold, double v_step, double t_step, bool leak, bool digital_leak,
                        bool cfast, bool cslow_a, bool cslow_b, bool cslow_c, bool cslow_d, bool artifact,
                        double bias, int iterations, int stimulus_index) override;
    int autoArtifactDecayStart(double time_fraction) override;
    int autoArtifactUpdate(double v_hold, double t_hold, double v_step, double t_step, int iterations,
                           int stimulus_index) override;
    void autoArtifactEnable(bool enable, int stimulus_index) override;
    double autoArtifactGetCapacitance(int channel) override;
    int autoArtifactGetSize(int channel) override;
    void autoArtifactGet(int channel, double* artifact, int max_size, int* actual_size) override;
    void autoArtifactSet(int channel, const double* artifact, int size) override;
    void autoFrequencyBoostFilter(int lpf_width, int stimulus) override;

    // ---- Outputs and stimuli ---------------------------------------------------
    void setUtilityDAC(double value, int index) override;
    void setTriggerOut(int index) override;
    void setStimulusHold(double value, int index) override;
    void setVcmd(const Vcmd& vcmd, int index) override;
    Vcmd& getStimulus(int index) override;
    std::uint64_t getMaxStimulusSampleCount(double sample_period) override;
    std::uint64_t getStimulusSampleCount(int index, double sample_period) override;

    // ---- Acquisition -----------------------------------------------------------
    // Waits, as a single amplifier's start does, while a call that rebuilds a
    // unit's channels (its calibration, a change of its configuration) runs;
    // such a call that comes later is refused while the pair streams. A stop
    // or a closing of the pair ends the wait (the start returns having started
    // nothing, or fails with PELMORA_ERR_BAD_HANDLE); unit B refusing, or a stop
    // while unit B starts, stops unit A again.
    void startAcquire(int sample_period_multiplier, bool continuous, bool start_stimuli, bool continuous_stimuli,
                      bool start_on_trigger, bool from_procedure) override;
    bool useStimulusStartWorkaround() override;
    int startStimulusWorkaround() override;
    void startStimulus(const int* stimulus_indices, int count, bool start, bool continuous,
                       int sample_period_multiplier, bool from_procedure) override;
    void stopStimulus(int stimulus_index, bool continuous) override;
    // Ends a start of the pair that still waits for a unit, then stops both units.
    void stopAcquire() override;
    bool isAcquiring() override;
    bool isAcquireContinuous() override;
    void swFilterEnable(bool enable, int channel) override;
    void swFilterSet(const std::vector<double>& kernel, int channel) override;
    void swFilterAutoDownsample(bool enable, int channel) override;
    unsigned getSamplesAvailable(int channel) override;
    double getI2DScale(int channel) override;
    bool readClipDetect(int channel) override;
    unsigned acquireReadI(int chan, short* data, int requested_samples, std::uint64_t* first_sample_timestamp,
                          bool* last_sample_flag) override;
    unsigned acquireReadD(int chan, double* data, int requested_samples, std::uint64_t* first_sample_timestamp,
                          bool* last_sample_flag) override;
    unsigned acquireReadF(int chan, float* data, int requested_samples, std::uint64_t* first_sample_timestamp,
                          bool* last_sample_flag) override;

    // ---- Gain, source and stimulus selection -----------------------------------
    void setSourceIndex(int channel, int source) override;
    int getSourceIndex(int channel) override;
    int getGainIndex(int channel) override;
    void setGainIndex(int channel, int index, bool apply) override;
    void setStimulusSelect(int channel, int stimulus_index, bool apply) override;
    void setUtilityStimulus(int output, int index) override;
    void setTelegraphEnable(bool enable) override;
    void applyTelegraph(int channel) override;

    double besselValue2Freq(int value) override;
    int besselFreq2Value(double khz) override;
    double hpfValue2Freq(int value) override;
    int hpfFreq2Value(double hz) override;
    void setOptionFlag(bool value) override;
    void writeDacWord(unsigned dac, unsigned code) override;

    // ---- Counts and labels -----------------------------------------------------
    const wchar_t* getGainLabel(int gain_index) override;
    const wchar_t* getGain1Label(int gain_index) override;
    const wchar_t* getGain2Label(int gain_index) override;
    const wchar_t* getSourceLabel(int source_index) override;

    AcquisitionChannel& getQueue(int channel) override;
    void doZap(double amplitude, double duration, const int* channel_list, int channel_count) override;
    int getHWVersion() override;
    int getAcquireOffsets(int g, double* offs) override;
    int setAcquireOffsets(int g, const double* offs) override;
    // Enters both units, unit A first; neither when unit B refuses.
    void enterActivity(Activity kind) override;
    void leaveActivity(Activity kind) noexcept override;

    // ---- Data model (after the base's) ------------------------------------------
    Hardware* unit_a;
    Hardware* unit_b;
    // Message counts of each unit in the pair's last diagnostics run; all 0
    // before the first run, so that every message index is then out of range.
    int pass_count_a = 0;
    int fail_count_a = 0;
    int pass_count_b = 0;
    int fail_count_b = 0;

    // Called, when a test sets it, with the unit whose channels a start is
    // about to wait for.
    using UnitWaitProbe = void (*)(const Hardware& unit);
    static inline std::atomic<UnitWaitProbe> unit_wait_probe{nullptr};

private:
    // The unit's channels held shared, as a single amplifier's caller holds
    // its own; waits while a call that rebuilds them holds them. Not held
    // (empty) once the pair has been stopped since stops_before; throws
    // PELMORA_ERR_BAD_HANDLE when the call is being given up.
    std::shared_lock<std::shared_mutex> useUnitChannels(Hardware& unit, std::uint64_t stops_before);
    // How often the pair has been stopped so far.
    std::uint64_t stopCount();
    // The pair's stops so far, and their signal to a waiting start.
    std::mutex stop_mutex;
    std::condition_variable stop_made;
    std::uint64_t stops_made = 0;
    // Runs f(unit, unit_channel) on the unit that owns channel; with the
    // all-channels index on unit A, then unit B, returning unit B's result.
    template <typename F>
    decltype(auto) routed(int channel, F&& f);
    // Runs f(unit) on both units at once, one thread each; joins both, then
    // rethrows the first failure (unit A's before unit B's).
    template <typename F>
    void bothAtOnce(F f);
    // Unit A's code unless it is 0, else unit B's.
    static int firstError(int a, int b) { return a != 0 ? a : b; }
    // Recomputes hw_props from the units: unit A's record, the summed channels.
    void copyProperties();
};

}  // namespace DariduzUVO
