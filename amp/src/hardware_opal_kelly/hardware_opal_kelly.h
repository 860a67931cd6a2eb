// HardwareOpalKelly: the driver of the FPGA amplifiers (one FrontPanel board
// each), behind Hardware.
//
// Sources: hardware_opal_kelly.cpp (construction, bit file, device set-up,
// endpoints and device settings, user configurations),
// hardware_opal_kelly_registers.cpp (register transport),
// hardware_opal_kelly_acquisition_stimulus.cpp (stimulus, acquisition start
// and stop), hardware_opal_kelly_acquire_thread.cpp (the acquisition thread),
// hardware_opal_kelly_state_file.cpp (state file).
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hardware.h"
#include "src/stimulus/stimulus.h"
#include "src/hardware_opal_kelly/hardware_opal_kelly_acquire_thread.h"
#include "src/hardware_opal_kelly/hardware_opal_kelly_models.h"
#include "src/hardware_opal_kelly/ok_frontpanel_debug.h"

namespace DariduzUVO {

class HardwareOpalKelly : public Hardware {
public:
    // Opens the board of this serial number; probeOnly stops after the
    // properties (nothing is written to the FPGA). Never throws for a board
    // that cannot be opened: init_error says how it went.
    HardwareOpalKelly(const std::string& serial, int handle, bool probeOnly);
    // Rebuilds an amplifier from a state file positioned after the tag and
    // kind. Throws PELMORA_ERR_BAD_FILE_FORMAT for a bad file.
    HardwareOpalKelly(std::istream& file, int handle);
    ~HardwareOpalKelly() override;

    // ---- Hardware operations -------------------------------------------------------------
    void saveHardwareToFile(const char* filename) override;
    int getUserConfig(int user_config, pelmora_hw_props* props, pelmora_hw_props_ex_01* props_ex) override;
    int setUserConfig(int user_config) override;
    int getUserConfigCurrent() override { return user_config; }
    void SystemMonitorRun(int* result_count, int* results_per_controller, int* results_per_slot) override;
    void SystemMonitorGet(int result_index, pelmora_system_monitor_result* result) override;
    void SystemMonitorDynamicEnumerateGet(int monitor_index, pelmora_system_monitor_result* result) override;
    void SystemMonitorDynamicSet(int monitor_index) override;
    void DiagnosticsRunModel() override;
    int getAcquireError(int channel) override;
    void sendAmpReg(int address, int value, const wchar_t* name) override;
    void sendReg(int channel, int address, int value, std::wstring name) override;
    void sendI2C(int channel, int address, int value, std::wstring name) override;
    void sendI2Cio(int channel, int address, int value, std::wstring name) override;
    void setUtilityDAC(double value, int index) override;
    void setTriggerOut(int index) override;
    void setStimulusHold(double value, int index) override;
    double getStimulusHold(int index) override;
    void setVcmd(const Vcmd& vcmd, int index) override;
    const wchar_t* getSlewLabel(int slew_index) override;
    int setSlew(int choice, int index) override;
    void steerStimulus(int stimulus_index, int destination_index, bool enable) override;
    void startAcquire(int sample_period_multiplier, bool continuous, bool start_stimuli, bool continuous_stimuli,
                      bool start_on_trigger, bool internal) override;
    bool useStimulusStartWorkaround() override { return stimulusStartWorkaround; }
    int startStimulusWorkaround() override;
    int sentStimulusStarts() override { return static_cast<int>(sentStarts.load()); }
    void startStimulus(const int* stimulus_indices, int count, bool start, bool continuous,
                       int sample_period_multiplier, bool internal) override;
    void stopStimulus(int stimulus_index, bool continuous) override;
    void stopAcquire() override;
    void stopAcquireLocked();  // stopAcquire with threadControl held
    bool isAcquiring() override { return acquireThreadObject.acquiring.load(); }
    bool isAcquireContinuous() override { return acquireThreadObject.continuous.load(); }
    void setTelegraphEnable(bool) override {}
    void applyTelegraph(int) override {}
    void setOptionFlag(bool value) override { optionFlag = value ? 1 : 0; }
    void writeDacWord(unsigned dac, unsigned code) override;
    void initializeAuxiliaryDevices() override;
    void configureSlots() override;
    int getHardwareChannel(int channel) override;
    int getStreamChannel(int position) override;
    void doZap(double amplitude, double duration, const int* channel_list, int channel_count) override;
    int getHWVersion() override;

    // ---- Own operations -------------------------------------------------------------------
    void openBySerial(const std::string& serial);
    void configureFpga(int modelCode);
    void resetFpga();
    bool checkFpgaEcho();
    void initializeDevice();
    void resetStimulusTables();
    void applyUserConfig();
    // Leaves the board's monitor selection at rest; PELMORA_ERR_DEVICE_CONTENTION
    // while an acquisition or another transfer sequence holds the board.
    void externalMonitorsInit();
    // Appends one line per supply, reference, command and ground reading to
    // the diagnostics lists.
    void DiagnosticsRunVoltageMonitor();
    // One monitor reading of a selector (models with a monitor command word).
    unsigned monitorRead(unsigned char selector);
    // Sizes the channel buffers to n and numbers them.
    void resize_channel_queues(int n);
    // Device stimulus number of a stimulus index.
    int deviceStimulus(int index) const;
    // Last byte of the stimulus and acquisition start and stop command words.
    unsigned char stimulusWordTag() const;
    // The 4-byte command word on pipe 0x90 (deferred).
    void writeCommand(unsigned char b0, unsigned char b1, unsigned char b2, unsigned char b3);
    // The acquisition thread, its read returned, under the thread object's
    // inStreamMutex: sends the stimulus words held during the read, in order,
    // and has the channels follow each stop from row `at`.
    void sendHeldStimulusWords(std::uint64_t at);
    // sendReg for a caller that already holds the transfer lock.
    void sendRegLocked(int channel, int address, int value);
    // Board serial and device identifier as the board reports them.
    std::string boardSerial();

    // ---- Members ---------------------------------------------------------------------------
    std::uint8_t optionFlag = 0;
    bool probeOnly = false;
    bool boardFlag = false;
    bool stimulusStartWorkaround = false;
    bool stimulusWords = false;  // OpalKellyLayout::stimulusWords
    bool frameHeaders = false;   // OpalKellyLayout::frameHeaders
    std::shared_ptr<okCUsbFrontPanelDebug> device;
    AcquireThread_OpalKelly acquireThreadObject;
    std::thread acquisitionThread;
    // Serialises starts and stops, so that no stop joins a thread that a
    // concurrent start has just created, and no two callers join one thread.
    std::mutex threadControl;
    bool startWaiting = false;  // threadControl: a start waits for its thread to run
    std::atomic<std::uint32_t> pendingStimulusMask{0};
    // Stimuli (index bits) whose start word was sent since the acquisition
    // thread's start command and not stopped since.
    std::atomic<std::uint32_t> sentStarts{0};
    std::vector<double> holdValues;
    int channelsPerBoard = 16;
    std::vector<int> boardSlots;
    int defaultBoardSlot = -1;
    std::vector<std::uint32_t> steeringWords;
    std::vector<pelmora_system_monitor_result> monitor_results;

private:
    void construct(const std::string& serial);
    void buildOwnProperties(int config);
    // Board, channel and board mask of a register write (sendReg and sendI2C).
    struct Address {
        int channel;
        int boardMask;
    };
    Address mapChannel(int channel, bool i2c);
    // The start or stop word of the stimuli of device mask `mask`.
    void writeStimulusWord(unsigned mask, bool stop);
    // Tells the device to stop stimulus index (under inStreamMutex).
    void sendStimulusStop(int index);
    // The channels follow a stop that the device takes at row `at` of the
    // stream begun; with continuous false they are finished (at that row).
    // `asked`: each channel's configuration() when the stop was asked, null
    // when that is now. The caller holds the thread object's inStreamMutex.
    void followStimulusStop(int index, bool continuous, std::uint64_t at,
                            const std::vector<std::uint64_t>* asked = nullptr);
    // Each channel's configuration().
    std::vector<std::uint64_t> channelConfigurations();
};

}  // namespace DariduzUVO
