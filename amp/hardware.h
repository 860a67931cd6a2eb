// Hardware: the abstract amplifier behind every open handle of PelmoraAmp.
//
// One object stands behind each amplifier handle. It holds what all amplifier
// families share (properties, stimuli and their routing, channel buffers,
// calibration and boost tables, labels, diagnostics messages, callbacks and
// the register container) and gives every device operation a default: do
// nothing, return a neutral value, or fail with PELMORA_ERR_NOT_IMPLEMENTED.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <istream>
#include <mutex>
#include <ostream>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "hardware_call_stop.h"
#include "pelmora_amp.h"
#include "qdu_trace.h"
#include "registers.h"

namespace DariduzUVO {

class AcquisitionChannel;
class Vcmd;

// Boost settings of one channel and gain index (custom configuration).
struct BoostSetting {
    bool enable = false;
    double lpf = 0.0;
    double gain = 0.0;
    double freq = 0.0;
};

// The arguments of pelmora_auto_comp after the handle, in call order.
struct AutoCompArgs {
    double v_hold = 0.0;
    double t_hold = 0.0;
    double v_step = 0.0;
    double t_step = 0.0;
    bool leak = false;
    bool digital_leak = false;
    bool cfast = false;
    bool cslow_a = false;
    bool cslow_b = false;
    bool cslow_c = false;
    bool cslow_d = false;
    bool artifact = false;
    double bias = 0.0;
    int iterations = 0;
    int stimulus_index = 0;
};

class Hardware {
public:
    using AcquireCallback = pelmora_acquire_callback;
    using StimulusCallback = pelmora_stimulus_callback;
    using ErrorCallback = pelmora_error_callback;

    static constexpr int ALL_CHANNELS = 0x8000;

    explicit Hardware(int handle);
    Hardware(const Hardware&) = delete;
    Hardware& operator=(const Hardware&) = delete;

    // ---- Virtual operations, in slot order ----------------------------------
    virtual ~Hardware();

    // State and calibration files, custom configuration.
    virtual void saveHardwareToFile(const char* /*filename*/) { QDU_THROW(PELMORA_ERR_NOT_IMPLEMENTED); }
    virtual void saveCalibrationToFile(std::ostream& file);
    virtual void loadCalibrationFromFile(std::istream& file);
    // The calibration file named by calibrationFilePath: save replaces it only
    // once the whole block is written; load reports a missing file as
    // PELMORA_ERR_BAD_FILE_FORMAT. A pair uses each unit's own file.
    virtual void saveCalibrationFile(const std::string& folder, const char* file_name);
    virtual void loadCalibrationFile(const std::string& folder, const char* file_name);
    virtual std::string loadCustomAmpConfig();
    virtual std::string loadCustomAmpConfigFile(const std::string& filename);
    virtual std::string parseCustomAmpConfig(std::istream& in);
    virtual void parseCustomRegisterConfig(std::istream& in, IRegisterDouble* reg);
    virtual void parseCustomBoostConfig(std::istream& in);

    // Channels.
    virtual void checkChannel(int channel, bool allow_all);
    virtual void getChannelRange(int channel, int& first, int& last);

    // User configurations.
    virtual int getUserConfig(int /*user_config*/, pelmora_hw_props* /*props*/,
                              pelmora_hw_props_ex_01* /*props_ex*/) {
        QDU_THROW(PELMORA_ERR_NOT_IMPLEMENTED);
    }
    virtual int setUserConfig(int /*user_config*/) { QDU_THROW(PELMORA_ERR_NOT_IMPLEMENTED); }
    virtual int getUserConfigCurrent() { QDU_THROW(PELMORA_ERR_NOT_IMPLEMENTED); }

    // Callbacks and errors.
    virtual void setErrorCallback(ErrorCallback callback);
    virtual void setAcquireCallback(AcquireCallback callback);
    virtual void setAcquireCallbackInterval(int samples);
    virtual int getAcquireCallbackInterval();
    // Calls the error callback with the code's message, or with the cause of
    // the failure when a procedure left one (which it takes); false without a
    // callback.
    virtual bool reportError(int errnum);
    // Leaves the cause of the failure being thrown, for the report of the call
    // that fails; the first cause left stands until it is taken. The cause
    // belongs to the calling thread's call (FailureCauseScope), not to the
    // amplifier: another thread's failure never takes it.
    static void noteFailureCause(const std::wstring& cause);
    // Takes the calling thread's cause, or an empty text.
    static std::wstring takeFailureCause();
    virtual int getAcquireError(int channel) = 0;

    // System monitor and diagnostics.
    virtual void SystemMonitorRun(int* /*result_count*/, int* /*results_per_controller*/,
                                  int* /*results_per_slot*/) {
        QDU_THROW(PELMORA_ERR_NOT_IMPLEMENTED);
    }
    virtual void SystemMonitorGet(int /*result_index*/, pelmora_system_monitor_result* /*result*/) {
        QDU_THROW(PELMORA_ERR_NOT_IMPLEMENTED);
    }
    virtual void SystemMonitorDynamicEnumerateGet(int /*monitor_index*/,
                                                  pelmora_system_monitor_result* /*result*/) {
        QDU_THROW(PELMORA_ERR_NOT_IMPLEMENTED);
    }
    virtual void SystemMonitorDynamicSet(int /*monitor_index*/) { QDU_THROW(PELMORA_ERR_NOT_IMPLEMENTED); }
    virtual void DiagnosticsRun(int* pass_count, int* fail_count);
    virtual void DiagnosticsGetPass(int pass_index, const wchar_t** msg);
    virtual void DiagnosticsGetFailure(int fail_index, const wchar_t** msg);
    virtual void DiagnosticsRunHook() {}
    virtual void DiagnosticsRunModel() {}
    virtual void DiagnosticsRunAcquire();
    virtual int reservedCall1() { return 0; }
    virtual int reservedCall2() { return 0; }
    virtual int reservedCall3() { return 0; }

    // Device register writes (the register back ends call these).
    virtual void sendAmpReg(int /*address*/, int /*value*/, const wchar_t* /*name*/) {
        QDU_THROW(PELMORA_ERR_NOT_IMPLEMENTED);
    }
    virtual void sendReg(int /*channel*/, int /*address*/, int /*value*/, std::wstring /*name*/) {
        QDU_THROW(PELMORA_ERR_NOT_IMPLEMENTED);
    }
    virtual void sendI2C(int /*channel*/, int /*address*/, int /*value*/, std::wstring /*name*/) {
        QDU_THROW(PELMORA_ERR_NOT_IMPLEMENTED);
    }
    virtual void sendI2Cio(int /*channel*/, int /*address*/, int /*value*/, std::wstring /*name*/) {
        QDU_THROW(PELMORA_ERR_NOT_IMPLEMENTED);
    }

    // Channel settings.
    virtual int ChannelSetGain(int channel, int gain);
    virtual int ChannelSetGain1(int channel, int gain);
    virtual int ChannelSetGain2(int channel, int gain);
    virtual int ChannelGetGain(int channel, int* gain);
    virtual int ChannelGetGain1(int channel, int* gain);
    virtual int ChannelGetGain2(int channel, int* gain);
    virtual int ChannelSetSource(int channel, int source);
    virtual int ChannelGetSource(int channel, int* source);
    virtual int ChannelSetStimulus(int channel, int index);
    virtual int ChannelGetStimulus(int channel, int* index);
    virtual int ChannelSetIClampEnable(int channel, bool enable);
    virtual int ChannelGetIClampEnable(int channel, bool* enable);
    virtual int ChannelSetVcmdEnable(int channel, bool enable);
    virtual int ChannelGetVcmdEnable(int channel, bool* enable);
    virtual int ChannelSetBoostEnable(int channel, bool enable);
    virtual int ChannelGetBoostEnable(int channel, bool* enable);
    virtual int ChannelGetBoostEnableSupported(bool* supported);
    virtual int ChannelSetBessel(int channel, int value);
    virtual int ChannelGetBessel(int channel, int* value);
    virtual int ChannelSetHPF(int channel, int value);
    virtual int ChannelGetHPF(int channel, int* value);
    virtual int ChannelSetReg(PELMORA_REGISTER r, int channel, double value, bool pct);
    virtual int ChannelGetReg(PELMORA_REGISTER r, int channel, double* value, bool pct);
    virtual int ChannelSetRegEnable(PELMORA_REGISTER r, int channel, bool value);
    virtual int ChannelGetRegEnable(PELMORA_REGISTER r, int channel, bool* value);
    virtual int ChannelSetDigitalLeak(int channel, double digital_leak);
    virtual int ChannelGetDigitalLeak(int channel, double* digital_leak);
    virtual int ChannelSetDigitalLeakEnable(int channel, bool enable);
    virtual int ChannelGetDigitalLeakEnable(int channel, bool* enable);
    virtual double getMaxLeakFraction(int channel);
    virtual double getJP(int channel);
    virtual void setJP(int channel, double value);
    virtual double getLeak(int channel);
    virtual void setLeak(int channel, double value);
    virtual int GetRegProps(PELMORA_REGISTER r, pelmora_reg_props* props);

    // Acquisition settings.
    virtual void enableChannel(int channel, bool enable);
    virtual void setBufferSize(unsigned samples_per_chan);
    virtual void enableAutoZero(int channel, bool enable, int window_size);

    // Calibration and automatic procedures.
    // Runs a calibration command as one: when it fails, the tables, the
    // switches and every channel's settings are put back as they were.
    virtual void calibrateAsOneUnit(const std::function<void()>& command);
    virtual int calibrateAll();
    virtual void autoCalibrateAll(bool enable, int stimulus_index);
    virtual void setAutoCalibrateEnable(bool enable);
    virtual bool getAutoCalibrateEnable() { return auto_calibrate_enabled; }
    virtual void autoCalibrateADC(bool enable, int stimulus_index);
    virtual void applyCalibrationOffsets(bool enable);
    virtual void updateChannelOffsets(int channel);
    virtual void getAutoCalibrateOffset(int channel, int* offset);
    virtual void setAutoCalibrateOffset(int channel, int offset);
    virtual void autoCalibrateFinish(bool /*enable*/, int /*stimulus_index*/) {}
    virtual void autoScale(bool enable, int stimulus_index);
    virtual void autoScaleAlternate(bool enable, int stimulus_index);
    virtual void setAutoScaleEnable(bool enable);
    virtual bool getAutoScaleEnable() { return auto_scale_enabled; }
    virtual void autoOffset(double jp_delta, int stimulus_index);
    virtual void autoOffsetIcmd(bool enable, int stimulus_index);
    virtual void setIcmdCalibrationEnable(bool /*enable*/) {}
    virtual void autoOffsetIcmdDigital(bool enable, int stimulus_index);
    virtual void applyStimulusDacCalibration(bool enable);
    virtual void setOffsetAdjustMode(int channel, int mode);
    virtual int getOffsetAdjustMode(int channel);
    virtual void autoCompensate(double v_hold, double t_hold, double v_step, double t_step, bool leak,
                                bool digital_leak, bool cfast, bool cslow_a, bool cslow_b, bool cslow_c,
                                bool cslow_d, bool artifact, double bias, int iterations,
                                int stimulus_index);
    virtual void autoCompensateArgs(const AutoCompArgs& args);
    virtual int autoArtifactDecayStart(double time_fraction);
    virtual int autoArtifactUpdate(double v_hold, double t_hold, double v_step, double t_step,
                                   int iterations, int stimulus_index);
    virtual void autoArtifactEnable(bool enable, int stimulus_index);
    virtual double autoArtifactGetCapacitance(int channel);
    virtual int autoArtifactGetSize(int channel);
    virtual void autoArtifactGet(int channel, double* artifact, int max_size, int* actual_size);
    virtual void autoArtifactSet(int channel, const double* artifact, int size);
    virtual void autoFrequencyBoostFilter(int lpf_width, int stimulus);

    // Outputs and stimuli.
    virtual void setUtilityDAC(double /*value*/, int /*index*/) { QDU_THROW(PELMORA_ERR_NOT_IMPLEMENTED); }
    virtual void setTriggerOut(int /*index*/) { QDU_THROW(PELMORA_ERR_NOT_IMPLEMENTED); }
    virtual void setStimulusHold(double /*value*/, int /*index*/) { QDU_THROW(PELMORA_ERR_NOT_SUPPORTED); }
    virtual double getStimulusHold(int /*index*/) { QDU_THROW(PELMORA_ERR_NOT_SUPPORTED); }
    virtual void setVcmd(const Vcmd& /*vcmd*/, int /*index*/) { QDU_THROW(PELMORA_ERR_NOT_IMPLEMENTED); }
    virtual Vcmd& getStimulus(int index);
    virtual const wchar_t* getSlewLabel(int /*slew_index*/) { QDU_THROW(PELMORA_ERR_NOT_IMPLEMENTED); }
    virtual int setSlew(int /*choice*/, int /*index*/) { QDU_THROW(PELMORA_ERR_NOT_IMPLEMENTED); }
    virtual std::uint64_t getMaxStimulusSampleCount(double sample_period);
    virtual std::uint64_t getStimulusSampleCount(int index, double sample_period);
    virtual void steerStimulus(int /*stimulus_index*/, int /*destination_index*/, bool /*enable*/) {
        QDU_THROW(PELMORA_ERR_NOT_IMPLEMENTED);
    }
    virtual void stimulusStreamInitialize(short* /*data*/, int /*size*/) {
        QDU_THROW(PELMORA_ERR_NOT_IMPLEMENTED);
    }
    virtual void stimulusStreamWrite(short* /*data*/, int /*size*/) { QDU_THROW(PELMORA_ERR_NOT_IMPLEMENTED); }
    virtual void stimulusStreamEnd() { QDU_THROW(PELMORA_ERR_NOT_IMPLEMENTED); }
    virtual void setTriggerInMode(bool active_high, double debounce_delay);

    // Acquisition.
    virtual void startAcquire(int sample_period_multiplier, bool continuous, bool start_stimuli,
                              bool continuous_stimuli, bool start_on_trigger, bool from_procedure) = 0;
    virtual bool useStimulusStartWorkaround() { return false; }
    virtual int startStimulusWorkaround() { return 0; }
    // Stimuli (index bits) whose start the driver sent to the running
    // acquisition's device and has not stopped since.
    virtual int sentStimulusStarts() { return 0; }
    virtual void startStimulus(const int* /*stimulus_indices*/, int /*count*/, bool /*start*/,
                               bool /*continuous*/, int /*sample_period_multiplier*/,
                               bool /*from_procedure*/) {}
    virtual void stopStimulus(int /*stimulus_index*/, bool /*continuous*/) {}
    virtual void stopAcquire() = 0;
    virtual bool isAcquiring() = 0;
    virtual bool isAcquireContinuous() = 0;
    virtual void swFilterEnable(bool enable, int channel);
    virtual void swFilterSet(const std::vector<double>& kernel, int channel);
    virtual void swFilterAutoDownsample(bool enable, int channel);
    virtual unsigned getSamplesAvailable(int channel);
    virtual double getI2DScale(int channel);
    virtual bool readClipDetect(int channel);
    virtual unsigned acquireReadI(int chan, short* data, int requested_samples,
                                  std::uint64_t* first_sample_timestamp, bool* last_sample_flag);
    virtual unsigned acquireReadD(int chan, double* data, int requested_samples,
                                  std::uint64_t* first_sample_timestamp, bool* last_sample_flag);
    virtual unsigned acquireReadF(int chan, float* data, int requested_samples,
                                  std::uint64_t* first_sample_timestamp, bool* last_sample_flag);

    // Gain, source and stimulus selection.
    virtual void setSourceIndex(int channel, int source);
    virtual int getSourceIndex(int channel);
    virtual int getGainIndex(int channel);
    virtual void setGainIndex(int channel, int index, bool apply);
    virtual void setStimulusSelect(int channel, int stimulus_index, bool apply);
    virtual void setUtilityStimulus(int output, int index);
    virtual void setTelegraphEnable(bool enable) = 0;
    virtual void applyTelegraph(int channel) = 0;

    // Filter conversions (forwarded to the registers).
    virtual double besselValue2Freq(int value);
    virtual int besselFreq2Value(double khz);
    virtual double hpfValue2Freq(int value);
    virtual int hpfFreq2Value(double hz);

    virtual void setOptionFlag(bool /*value*/) {}
    virtual void writeDacWord(unsigned /*dac*/, unsigned /*code*/) {}

    // Counts and labels.
    virtual int getChannelCount() { return hw_props.nchans; }
    virtual int getGainCount() { return hw_props.ngains; }
    virtual int getStimulusCount() { return hw_props.nstimuli; }
    virtual const wchar_t* getGainLabel(int gain_index);
    virtual const wchar_t* getGain1Label(int gain_index);
    virtual const wchar_t* getGain2Label(int gain_index);
    virtual const wchar_t* getSourceLabel(int source_index);

    // Board set-up and channel numbering.
    virtual void initializeAuxiliaryDevices() {}
    virtual void configureSlots() {}
    virtual int getHardwareChannel(int channel) { return channel; }
    virtual int getStreamChannel(int position) { return position; }
    virtual AcquisitionChannel& getQueue(int channel);
    virtual void doZap(double /*amplitude*/, double /*duration*/, const int* /*channel_list*/,
                       int /*channel_count*/) {
        QDU_THROW(PELMORA_ERR_NOT_IMPLEMENTED);
    }
    virtual int getHWVersion() { return 0; }
    virtual int getAcquireOffsets(int g, double* offs);
    virtual int setAcquireOffsets(int g, const double* offs);

    // The caller's automatic procedures (offset, compensation, scale,
    // calibration, artifact update) and the caller's starts of acquisition
    // exclude each other: while one kind is under way, entering the other is
    // refused with PELMORA_ERR_DEVICE_CONTENTION. A pair enters both units.
    enum class Activity { Procedure, Start };
    virtual void enterActivity(Activity kind);
    virtual void leaveActivity(Activity kind) noexcept;

    // The caller's stops of acquisition (pelmora_acquire_stop) so far: a
    // start that has not yet reached the device gives up at a stop made
    // after it began.
    void noteStop();
    std::uint64_t stopCount();
    // channel_users held shared, waiting while a call that rebuilds the
    // channels (a calibration, a switch of user configuration) holds them.
    // Not held (empty) once a stop has been noted since stops_before; throws
    // PELMORA_ERR_BAD_HANDLE when the call is being given up.
    std::shared_lock<std::shared_mutex> useChannelsUnlessStopped(std::uint64_t stops_before);
    // Called, when a test sets it, with the amplifier whose channels a start
    // is about to wait for.
    using ChannelWaitProbe = void (*)(const Hardware& hw);
    static inline std::atomic<ChannelWaitProbe> channel_wait_probe{nullptr};

    // ---- Further operations (not virtual) ------------------------------------
    // Sizes the stored calibration tables and fills the active ones.
    void allocateCalibrationTables();
    // The calibration as it stands: the stored tables of every configuration,
    // the three calibration switches, the current configuration and the
    // channels' gains.
    struct CalibrationState;
    CalibrationState calibrationState();
    // Puts a calibration back: the stored tables, then the configuration,
    // with the switches as they were and the tables applied under them, then
    // the channels' gains.
    void restoreCalibrationState(const CalibrationState& state);
    // Bytes of the calibration block: the version, then per configuration the
    // offsets, scales, leaks and stimulus offsets.
    std::uint64_t calibrationBlockSize();
    // The tables of a calibration block or file, checked: PELMORA_ERR_BAD_FILE_FORMAT,
    // its cause left (naming the file and the value), for a file that cannot be
    // read or is a folder, one of another version, size or amplifier, values
    // that are no numbers, offsets beyond the converter's range, negative
    // scales, scales, leak corrections and stimulus offsets beyond what a
    // calibration can give, or a file that holds no calibration (every scale
    // and offset 0). Nothing changes.
    CalibrationState readCalibrationBlock(std::istream& file);
    CalibrationState readCalibrationFile(const std::string& folder, const char* file_name);
    // Puts read tables in force: the stored tables, then the three switches on.
    void useCalibration(CalibrationState tables);
    // Applies the boost table entry of each addressed channel's current gain.
    void applyBoostSettings(int channel);
    // Records one run of stimulus stimulus_index on every channel it drives, in
    // capture mode: table[channel] receives the run's samples.
    template <typename T>
    void DiagnosticsAcquire(int stimulus_index, std::vector<std::vector<T>>& table);
    // The stimulus a channel follows: its vcmd_select value with several stimuli, else 0.
    int followedStimulus(int channel);
    // The vcmd_select code of a stimulus index (offset by 7 on the one-stimulus models).
    int vcmdSelectCode(int stimulus_index) const;
    // Path of a calibration file: folder + "/" + file_name, or, without a file
    // name, folder + "/yac_" + the serial number reduced to letters, digits, '-', '_'.
    std::string calibrationFilePath(const std::string& folder, const char* file_name) const;

    // ---- Data model, in declared order ---------------------------------------
    int handle;
    int model = 0;  // PELMORA_HW_MODEL
    int variant_flags = 0;
    int board_class = 0;
    int config_code = 0;
    int user_config = 0;
    pelmora_hw_props hw_props{};
    pelmora_hw_props_ex_01 hw_props_ex{};
    int init_error = 0;  // PELMORA_ERRNUM
    // Read by the notification and producer threads, and by any caller's
    // thread that reports an error, while callers set them.
    std::atomic<AcquireCallback> acquire_callback{nullptr};
    std::atomic<StimulusCallback> stimulus_callback{nullptr};
    std::atomic<ErrorCallback> error_callback{nullptr};
    std::atomic<int> acquire_callback_interval{1024};
    std::vector<Vcmd> vcmds;
    std::vector<std::set<int>> stimulus2chan_map;
    std::mutex channel_map_mutex;
    // Held shared by the callers that use the channel records across a wait
    // (reads, starts); a switch of user configuration, which rebuilds them,
    // only tries it exclusively and is refused while it is held.
    std::shared_mutex channel_users;
    // The caller's stops so far, and their signal to a waiting start.
    std::mutex start_stop_mutex;
    std::condition_variable start_stop_made;
    std::uint64_t start_stops_made = 0;  // start_stop_mutex
    std::vector<AcquisitionChannel> channels;
    int sample_period_multiplier = 1;
    int sample_rate_factor = 1;
    std::string device_serial;
    // [user configuration][source][gain][high-pass value][channel]
    std::vector<std::vector<std::vector<std::vector<std::vector<int>>>>> calibration_offsets;
    // [user configuration][gain][channel]
    std::vector<std::vector<std::vector<double>>> calibration_scales;
    std::vector<std::vector<std::vector<double>>> calibration_leaks;
    // [user configuration][stimulus]
    std::vector<std::vector<double>> calibration_stimulus_offsets;
    // [source][gain][high-pass value][channel]
    std::vector<std::vector<std::vector<std::vector<int>>>> active_offsets;
    // [gain][channel]
    std::vector<std::vector<double>> active_scales;
    std::vector<std::vector<double>> active_leaks;
    // [stimulus]
    std::vector<double> active_stimulus_offsets;
    // [channel][gain]
    std::vector<std::vector<BoostSetting>> boost_table;
    bool auto_calibrate_enabled = false;
    bool auto_scale_enabled = false;
    bool icmd_calibration_enabled = false;
    std::vector<double> gain_resistances;
    std::vector<int> offset_adjust_modes;  // PELMORA_OFFSET_ADJUST_MODE per channel
    std::vector<double> offset_adjust_factors;
    std::vector<std::wstring> gain_labels;
    std::vector<std::wstring> gain1_labels;
    std::vector<std::wstring> gain2_labels;
    std::vector<std::wstring> source_labels;
    std::vector<std::wstring> diagnostics_passes;
    std::vector<std::wstring> diagnostics_failures;
    Registers registers;
    double artifact_decay_start = 0.8;
    bool trigger_in_active_high = true;
    double trigger_in_debounce_delay = 0.001;
    bool invert_samples = false;
    // Open pairs built over this amplifier; while non-zero it may not be
    // finalized (HardwarePair::checkCanFinalize).
    std::atomic<int> pair_users{0};
    // Procedures and starts under way (enterActivity), by kind.
    std::mutex activity_mutex;
    int activities[2] = {0, 0};
    // The closing mark of this object's handle, set when the handle is given out.
    std::atomic<const StopFlag*> closing_mark{nullptr};
    // Whether the calling thread's call came in through this object's handle
    // and that handle is being closed: the object is going, and nothing is
    // written to its device or put back in it any more. A pair's closing
    // leaves its units, which stay open, alone.
    bool going() const { return callStopRaised(closing_mark.load()); }
    // Throws PELMORA_ERR_BAD_HANDLE when going().
    void stopIfGoing() const {
        if (going()) stopIfClosing();
    }
};

// An activity of the amplifier (Hardware::enterActivity) for the life of the object.
class ActivityClaim {
public:
    ActivityClaim(Hardware& hw, Hardware::Activity kind) : hw_(hw), kind_(kind) { hw_.enterActivity(kind_); }
    ~ActivityClaim() { hw_.leaveActivity(kind_); }
    ActivityClaim(const ActivityClaim&) = delete;
    ActivityClaim& operator=(const ActivityClaim&) = delete;

private:
    Hardware& hw_;
    Hardware::Activity kind_;
};

// One call's failure cause: the calling thread's cause starts empty and, when
// the scope ends, the cause of the call around it (if any) is back, so that a
// cause never outlives the call that left it.
class FailureCauseScope {
public:
    FailureCauseScope();
    ~FailureCauseScope();
    FailureCauseScope(const FailureCauseScope&) = delete;
    FailureCauseScope& operator=(const FailureCauseScope&) = delete;

private:
    std::wstring outer;
};

struct Hardware::CalibrationState {
    decltype(Hardware::calibration_offsets) offsets;
    decltype(Hardware::calibration_scales) scales, leaks;
    decltype(Hardware::calibration_stimulus_offsets) stimulus_offsets;
    bool offsets_on = false, scales_on = false, stimulus_offsets_on = false;
    int config = 0;
    std::vector<int> gains;  // [channel]
};

// Builds the amplifier that a state file describes (hardware_state_file.cpp);
// the caller owns the result.
Hardware* createHardwareFromFile(const char* file_name, int handle);

}  // namespace DariduzUVO
