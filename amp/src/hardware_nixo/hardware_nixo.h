// HardwareNixo: the single-channel Nixo amplifier (model code 10) on USB.
//
// Owns its transport (transfer thread) and its packet parser (parser thread),
// built in that order and destroyed in the reverse one. Settings reach the
// device as command packets queued in the transport's command ring and never
// acknowledged; the stimulus is a word stream in the transport's stimulus
// ring. Operations run on the library-call threads; HardwareNixo has no lock
// of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hardware.h"
#include "src/hardware_nixo/hardware_nixo_usb.h"
#include "src/hardware_nixo/hardware_nixo_usb_packet_parser.h"

namespace DariduzUVO {

class HardwareNixo : public Hardware {
public:
    static constexpr int kInEndpoint = 0x81;
    static constexpr int kOutEndpoint = 0x02;
    static constexpr int kStopAckWaitMs = 500;
    // The longest a stop waits for its acknowledgement behind received bytes.
    static constexpr int kStopAckDrainMs = 10000;
    static constexpr int kReadResponseWaitMs = 1000;

    // Opens the device with that serial text; throws the open errors.
    HardwareNixo(int handle, const std::wstring& serial);
    // A Nixo has no state file: always throws PELMORA_ERR_BAD_FILE_FORMAT.
    HardwareNixo(std::istream& file, int handle);
    ~HardwareNixo() override;

    // Property tables (configuration source).
    static void fillPropertyTables(int model, int variant, int user_config, const std::wstring& serial,
                                   pelmora_hw_props& props, pelmora_hw_props_ex_01& extension, int& oversampling,
                                   int& revision_class, int& config_code);
    static int mapUserConfig(int variant, int index, int& count);

    void saveHardwareToFile(const char* filename) override;
    int getUserConfig(int user_config, pelmora_hw_props* props, pelmora_hw_props_ex_01* props_ex) override;
    int setUserConfig(int user_config) override;
    int getUserConfigCurrent() override { return user_config; }
    int getAcquireError(int channel) override;
    void SystemMonitorRun(int* result_count, int* results_per_controller, int* results_per_slot) override;
    void SystemMonitorGet(int result_index, pelmora_system_monitor_result* result) override;
    void SystemMonitorDynamicEnumerateGet(int, pelmora_system_monitor_result*) override {}
    void SystemMonitorDynamicSet(int) override {}
    int reservedCall1() override { return 0; }
    int reservedCall2() override { return 0; }
    int reservedCall3() override { return 0; }
    void sendAmpReg(int address, int value, const wchar_t* name) override;
    void sendReg(int channel, int address, int value, std::wstring name) override;
    void sendI2C(int channel, int address, int value, std::wstring name) override;
    void sendI2Cio(int channel, int address, int value, std::wstring name) override;
    int ChannelSetBoostEnable(int channel, bool enable) override;
    int ChannelGetBoostEnable(int channel, bool* enable) override;
    int ChannelGetBoostEnableSupported(bool* supported) override;
    void setUtilityDAC(double value, int index) override;
    void setStimulusHold(double value, int index) override;
    double getStimulusHold(int index) override;
    void setVcmd(const Vcmd& vcmd, int index) override;
    const wchar_t* getSlewLabel(int slew_index) override;
    void stimulusStreamInitialize(short* data, int size) override;
    void stimulusStreamWrite(short* data, int size) override;
    void stimulusStreamEnd() override;
    void startAcquire(int sample_period_multiplier, bool continuous, bool start_stimuli, bool continuous_stimuli,
                      bool start_on_trigger, bool internal_acquire) override;
    void startStimulus(const int* stimulus_indices, int count, bool start, bool continuous,
                       int sample_period_multiplier, bool internal_acquire) override;
    void stopStimulus(int stimulus_index, bool continuous) override;
    void stopAcquire() override;
    bool isAcquiring() override { return parser.acquiring.load(); }
    bool isAcquireContinuous() override { return parser.continuous.load(); }
    void setGainIndex(int channel, int index, bool apply) override;
    // Refuses a debounce delay outside 0..255 steps of trigger_debounce_lsb.
    void setTriggerInMode(bool active_high, double debounce_delay) override;
    void setTelegraphEnable(bool enable) override;
    void applyTelegraph(int channel) override;
    const wchar_t* getSourceLabel(int source_index) override;
    void doZap(double amplitude, double duration, const int* channel_list, int channel_count) override;
    int getHWVersion() override { return 0xFFFF; }

    void setUtilityDACInternal(double value, unsigned index);
    void sendNops(int count);
    void readAmpReg(int address, std::uint8_t destination[4]);
    void resetConfigurationState();
    void applyCalibrationSwitches();
    void setCapDischargeTiming(int period);
    void loadStimulusStream();
    // The TriggerIn Mode word of the stored trigger settings.
    std::uint16_t triggerInModeWord(bool start_on_trigger) const;

    // Tests only: set before the call, called on the caller's thread at these steps.
    enum class Step { StimulusStartSent };
    std::function<void(Step)> testHook;

    NixoUsb usb;
    PacketParserNixo parser;
    bool telegraphEnabled = false;
    int streamBlockSize = 4;
    std::atomic<bool> streamLoaded{false};
    // The ring holds no stimulus that has not been started (it played, was
    // stopped, or none was loaded): a start inside a stream loads one first.
    std::atomic<bool> streamSpent{true};
    // An acquisition's samples flow: from the end of its start to its stop.
    std::atomic<bool> streaming{false};
    bool boostEnabled = false;
    std::vector<double> holdValues;

private:
    // The writes that change the device's settings or stimulus: refused
    // (PELMORA_ERR_BAD_HANDLE) once the calling thread's call came in through
    // a handle being closed, for the object is going.
    void queueCommand(const CommandPacket& packet);
    void appendStimulus(const void* bytes, std::size_t n);
    // What stops the device (acquisition and stimulus stop) and read
    // requests: a closing still needs them.
    void sendStop(int address, int value);
    void enqueue(const CommandPacket& packet);
    void checkStreamArguments(const short* data, int size, int line) const;
};

}  // namespace DariduzUVO
