// HardwareOpalKelly: construction, bit file, device set-up, endpoints and
// device settings, user configurations.
#include "src/hardware_opal_kelly/hardware_opal_kelly.h"

#include <algorithm>

#include "qdu_util.h"
#include "registers.h"
#include "src/acquisition/acquisition_channel.h"
#include "src/hardware_opal_kelly/frontpanel_library.h"
#include "src/stimulus/stimulus.h"

namespace DariduzUVO {

namespace {

bool isModel(int model, std::initializer_list<int> models) {
    return std::find(models.begin(), models.end(), model) != models.end();
}

}  // namespace

// ---- Construction -----------------------------------------------------------------------

HardwareOpalKelly::HardwareOpalKelly(const std::string& serial, int handle_, bool probeOnly_)
    : Hardware(handle_), probeOnly(probeOnly_), acquireThreadObject(*this) {
    construct(serial);
}

// Opens the board, identifies it, builds its properties and, unless only probing, sets it up for
// configuration 0. Each step needs the one before: the properties depend on model and
// variant_flags. Errors are left in init_error, which the creator has to check.
void HardwareOpalKelly::construct(const std::string& serial) {
    openBySerial(serial);
    if (init_error != 0) return;
    // Kept as a copy so that boardSerial() can still answer once the device has been released.
    device_serial = device->GetSerialNumber();
    init_error = identifyModel(device_serial, device->GetDeviceID(), model, variant_flags);
    if (init_error != 0) {
        device.reset();
        return;
    }
    buildOwnProperties(0);
    allocateCalibrationTables();
    if (!probeOnly) setUserConfig(0);
}

HardwareOpalKelly::~HardwareOpalKelly() {
    if (!probeOnly && device) {
        try {
            stopAcquire();
        } catch (...) {
            // A failing stop must not escape a destructor; the thread is joined below.
        }
    }
    {
        // Joins even when the stop above threw or was skipped, and before the device is released,
        // so the thread has ended by the time this object lets go of the board.
        std::lock_guard<std::mutex> control(threadControl);
        if (acquisitionThread.joinable()) acquisitionThread.join();
    }
    device.reset();
}

// Rebuilds both property records for one configuration and copies the layout into members.
// configureSlots() reads boardSlots and channelsPerBoard, so this has to run before
// initializeDevice().
void HardwareOpalKelly::buildOwnProperties(int config) {
    OpalKellyLayout layout;
    buildProperties(model, variant_flags, config, boardSerial(), hw_props, hw_props_ex, layout);
    boardSlots = layout.boardSlots;
    channelsPerBoard = layout.channelsPerBoard;
    defaultBoardSlot = layout.defaultBoardSlot;
    stimulusStartWorkaround = layout.stimulusStartWorkaround;
    stimulusWords = layout.stimulusWords;
    frameHeaders = layout.frameHeaders;
}

std::string HardwareOpalKelly::boardSerial() { return device ? device->GetSerialNumber() : device_serial; }

// Drops any earlier device and error first, so it can be called again on the same object. After a
// failure device is null and init_error is set.
void HardwareOpalKelly::openBySerial(const std::string& serial) {
    device.reset();
    init_error = 0;
    const bool logging = file_exists("debugOpalKelly");
    device = std::make_shared<okCUsbFrontPanelDebug>("hw_log.txt", logging);
    if (device->OpenBySerial(serial) != 0) {
        device.reset();
        init_error = PELMORA_ERR_DEVICE_OPEN_FAILED;
    }
}

// On failure the device is released as well as init_error being set, so a caller must check
// init_error before it touches device again.
void HardwareOpalKelly::configureFpga(int modelCode) {
    if (!device) return;
    const char* bitFile = bitFileOf(modelCode);
    // The bit file lies beside the loaded board library, found by absolute
    // path; without that folder there is no bit file to load.
    const std::filesystem::path folder = FrontPanelLibrary::instance().path().parent_path();
    device->ConfigurePLL(400, 48);
    if (!bitFile || folder.empty() || device->ConfigureFPGA((folder / bitFile).string()) != 0) {
        device.reset();
        init_error = PELMORA_ERR_DEVICE_INIT_FAILED;
    }
}

// Pulses wire 0x1F: 1, a wait of 100 ms, then 0. SetWireInValue only stages a value and
// UpdateWireIns sends it, so without the first update the 1 would never reach the board.
void HardwareOpalKelly::resetFpga() {
    if (!device) return;
    device->ResetFPGA();
    device->SetWireInValue(0x1F, 1, 0xFFFF);
    device->UpdateWireIns();
    sleep_ms(100);
    device->SetWireInValue(0x1F, 0, 0xFFFF);
    device->UpdateWireIns();
}

// Tells whether the FPGA already runs a design that answers: each value written to wire 0x1E must
// come back on wire 0x23. initializeDevice() then skips loading the bit file. Other models get
// false and so take the loading path.
bool HardwareOpalKelly::checkFpgaEcho() {
    if (!device || (model != PELMORA_HW_MODEL_KORVAL_PLUS && model != PELMORA_HW_MODEL_OBRIVAN)) return false;
    bool echoed = true;
    // The last three values drive each of the 16 bits from 1 to 0 and back to 1, so a line stuck
    // at either level shows up as a mismatch.
    for (unsigned value : {0x7ECEu, 0x11A5u, 0xC001u, 0xFFFFu, 0x0000u, 0xFFFFu}) {
        device->SetWireInValue(0x1E, value, 0xFFFF);
        device->UpdateWireIns();
        device->UpdateWireOuts();
        if (device->GetWireOutValue(0x23) != value) echoed = false;
    }
    return echoed;
}

// Brings the board to a known state: registers and FPGA first, then slots and gains, then stimuli,
// calibration and the utility DACs. It needs an open device and tables already sized by
// applyUserConfig(). If the FPGA cannot be configured, it returns early with init_error set.
void HardwareOpalKelly::initializeDevice() {
    registers.build();
    if (checkFpgaEcho()) {
        registers.resetAll();
        sleep_ms(100);
        resetFpga();
        registers.resetAll();
    } else {
        configureFpga(model);
        if (init_error != 0) return;
        resetFpga();
        registers.resetAll();
        const int passes = model == PELMORA_HW_MODEL_KORVAL_PLUS ? 2 : 1;
        for (int pass = 0; pass < passes; ++pass)
            for (int i = 0; i < hw_props.nstimuli; ++i) setStimulusHold(0.0, i);
    }
    if (isModel(model, {3, 4, 9})) {
        device->SetWireInValue(0x12, 0, 0xFFFF);
        device->UpdateWireIns();
    } else if (isModel(model, {6, 8})) {
        // The shortest sample period as a count of 2.0833e-8 s steps, less 2400; the 0.5 rounds to
        // the nearest step. For 1e-4 s: 4800.08 - 2400 + 0.5 = 2400.58, which is cut to 2400. A
        // result of zero or less is sent as 0, because converting a negative double to unsigned is
        // undefined.
        const double clocks = hw_props.sample_period_min / 2.0833e-8 - 2400 + 0.5;
        device->SetWireInValue(0x12, clocks > 0 ? static_cast<unsigned>(clocks) & 0xFFFF : 0, 0xFFFF);
        device->UpdateWireIns();
    }
    hw_props.hwvers = getHWVersion();
    configureSlots();
    // Only staged here, and the mask leaves the other bits of wire 0x01 alone. It goes out with a
    // later UpdateWireIns, at the latest the one after wires 0x10 and 0x11 below.
    device->SetWireInValue(0x01, hw_props.bits_per_sample == 14 ? 1 : 0, 0x0001);
    if (registers.gain_choice) registers.gain_choice->setValue(ALL_CHANNELS, 0);
    setGainIndex(ALL_CHANNELS, 0, true);
    if (isModel(model, {3, 4, 5, 6, 8})) {
        device->SetWireInValue(0x10, 0xFFFF, 0xFFFF);
        device->UpdateWireIns();
    }
    if (model == PELMORA_HW_MODEL_KORVAL_PLUS && variant_flags == 128) device->SetWireInValue(0x02, 2, 0x000F);
    if (model == PELMORA_HW_MODEL_GORLANDE) {
        // Channels 96 to 111, where the board has them.
        for (int c = 96; c < std::min(112, hw_props.nchans); ++c) {
            if (registers.source_choice) registers.source_choice->setValue(c, 1);
            if (registers.jp) registers.jp->setValue(c, 0.0);
            if (registers.gain_choice) registers.gain_choice->setValue(c, 0);
        }
    }
    device->SetWireInValue(0x10, 0xFFFF, 0xFFFF);
    device->SetWireInValue(0x11, 0, 0xFFFF);
    device->UpdateWireIns();
    Vcmd rest(this);
    // Every stimulus is given this same three-segment command before the calibration calls run.
    for (int k = 0; k < 3; ++k) rest.addSegment(SEGMENT_SET, 0.0, 0.1, 0, 0);
    for (int i = 0; i < hw_props.nstimuli; ++i) setVcmd(rest, i);
    autoCalibrateAll(false, 0);
    autoScale(false, 0);
    for (int c = 0; c < hw_props.nchans; ++c) {
        stopIfClosing();
        setGainIndex(c, 0, true);
        if (hw_props_ex.supports_stimulus_select) setStimulusSelect(c, 0, true);
    }
    for (int i = 0; i < hw_props.n_utility_dacs; ++i) setUtilityDAC(hw_props.utility_dac_min, i);
    externalMonitorsInit();
    if (model == PELMORA_HW_MODEL_KORVAL_PLUS) {
        device->SetWireInValue(0x01, 0, 0x0010);
        device->UpdateWireIns();
    }
}

void HardwareOpalKelly::resetStimulusTables() {
    const auto n = static_cast<size_t>(std::max(0, hw_props.nstimuli));
    // Cleared before resizing, because resize alone would keep the commands of the previous
    // configuration.
    vcmds.clear();
    vcmds.resize(n);
    holdValues.assign(n, 0.0);
    std::lock_guard<std::mutex> lock(channel_map_mutex);
    // One entry more than there are stimuli, so entry 0 exists even when nstimuli is 0. All
    // channels start in entry 0, and the lock covers only this map.
    stimulus2chan_map.assign(n + 1, {});
    for (int c = 0; c < hw_props.nchans; ++c) stimulus2chan_map[0].insert(c);
}

// Changes the number of channels while keeping those that fit: going from 4 to 6 leaves the first
// four as they were and appends two copies of a fresh one. A negative n counts as 0.
void HardwareOpalKelly::resize_channel_queues(int n) {
    const auto count = static_cast<size_t>(std::max(0, n));
    if (channels.size() > count) {
        channels.erase(channels.begin() + static_cast<std::ptrdiff_t>(count), channels.end());
    } else if (channels.size() < count) {
        const AcquisitionChannel fresh(this);
        channels.reserve(count);
        while (channels.size() < count) channels.push_back(fresh);
    }
    // The appended copies all carry the same number, so each channel is given its own index here.
    for (size_t i = 0; i < channels.size(); ++i) channels[i].channel = static_cast<int>(i);
}

// ---- User configurations ------------------------------------------------------------------

int HardwareOpalKelly::getUserConfig(int config, pelmora_hw_props* props, pelmora_hw_props_ex_01* props_ex) {
    if (config < 0 || config >= hw_props.user_config_count) return PELMORA_ERR_INVALID_CHOICE;
    pelmora_hw_props p{};
    pelmora_hw_props_ex_01 ex{};
    // The layout is thrown away: asking about another configuration must not alter the slots of
    // the one in use.
    OpalKellyLayout scratch;
    buildProperties(model, variant_flags, config, boardSerial(), p, ex, scratch);
    // Either output pointer may be null when the caller wants only the other record.
    if (props) *props = p;
    if (props_ex) *props_ex = ex;
    return PELMORA_ERR_OK;
}

// Switches to another configuration: properties, then the tables sized from them, then the board,
// then the stored settings. The order matters, since the board set-up walks the channel and
// stimulus counts just built. If the board set-up fails, the new configuration number and
// properties stay in place.
int HardwareOpalKelly::setUserConfig(int config) {
    if (config < 0 || config >= hw_props.user_config_count) return PELMORA_ERR_INVALID_CHOICE;
    user_config = config;
    config_code = config;
    buildOwnProperties(config);
    applyUserConfig();
    initializeDevice();
    if (init_error != 0) return init_error;
    loadCustomAmpConfig();
    // applyUserConfig() has already made these calls, but the board set-up and the custom
    // configuration have run since, so the settings are applied once more on top of them.
    applyCalibrationOffsets(auto_calibrate_enabled);
    setAutoScaleEnable(auto_scale_enabled);
    applyStimulusDacCalibration(icmd_calibration_enabled);
    applyBoostSettings(ALL_CHANNELS);
    return PELMORA_ERR_OK;
}

// Selects the calibration of the current configuration and resizes the per-channel, per-gain and
// per-stimulus tables to its properties. It relies on buildOwnProperties() having run for the same
// configuration.
void HardwareOpalKelly::applyUserConfig() {
    const auto cfg = static_cast<size_t>(user_config);
    // A configuration without an entry in one of these tables keeps the active values used so far.
    if (cfg < calibration_offsets.size()) active_offsets = calibration_offsets[cfg];
    if (cfg < calibration_scales.size()) active_scales = calibration_scales[cfg];
    if (cfg < calibration_leaks.size()) active_leaks = calibration_leaks[cfg];
    if (cfg < calibration_stimulus_offsets.size()) active_stimulus_offsets = calibration_stimulus_offsets[cfg];
    const auto nchans = static_cast<size_t>(std::max(0, hw_props.nchans));
    boost_table.assign(nchans, std::vector<BoostSetting>(static_cast<size_t>(std::max(0, hw_props.ngains))));
    gain_resistances.assign(4, 0.0);
    gain_labels.assign(4, L"");
    offset_adjust_modes.assign(static_cast<size_t>(getChannelCount()), 0);
    offset_adjust_factors.assign(static_cast<size_t>(getChannelCount()), 0.0);
    // Unlike the assign calls above, resize keeps the words already present and sets only added
    // ones to 0.
    steeringWords.resize(static_cast<size_t>(std::max(0, hw_props.nstimuli)), 0);
    // The channels must exist before the loop below stores the inversion flag in each of them.
    resize_channel_queues(getChannelCount());
    resetStimulusTables();
    invert_samples = model == PELMORA_HW_MODEL_KORVAL_PLUS && variant_flags == 140 &&
                     (user_config == 1 || user_config == 2);
    for (AcquisitionChannel& c : channels) c.invertSamples.store(invert_samples);
    applyCalibrationOffsets(auto_calibrate_enabled);
    setAutoScaleEnable(auto_scale_enabled);
    applyStimulusDacCalibration(icmd_calibration_enabled);
}

// ---- Endpoints and device settings --------------------------------------------------------

void HardwareOpalKelly::configureSlots() {
    if (!device) return;
    // Bit 11 of wire 0x05 is set for 32 channels per board and cleared for 48. It is only staged
    // here; the update at the end sends it, as these two models also pass the next check.
    if (isModel(model, {6, 8})) {
        if (channelsPerBoard == 32)
            device->SetWireInValue(0x05, 0x0800, 0x0800);
        else if (channelsPerBoard == 48)
            device->SetWireInValue(0x05, 0, 0x0800);
        else
            QDU_THROW(PELMORA_ERR_INTERNAL);
    }
    if (!isModel(model, {3, 4, 6, 8})) return;
    const size_t c = boardSlots.size();
    if (c == 0 || c > 8) QDU_THROW(PELMORA_ERR_INTERNAL);  // the layout word holds 1 to 8 boards
    unsigned low = 0, high = 0;
    // Packs 3 bits per slot: the first five boards go into the low word, up to three more into the
    // high word. The board count less one goes into bits 13 to 15 of the high word, clear of the
    // slots in bits 0 to 8. Slots {0, 1, 2} give low = 8 + 128 = 0x88 and high = 2 << 13 = 0x4000.
    for (size_t k = 0; k < c; ++k) {
        const unsigned s = static_cast<unsigned>(boardSlots[k]) & 7;
        if (k < 5) low |= s << (3 * k);
        else high |= s << (3 * (k - 5));
    }
    high |= (static_cast<unsigned>(c - 1) << 13) & 0xFFFF;
    device->SetWireInValue(0x1B, low, 0xFFFF);
    device->SetWireInValue(0x1C, high, 0xFFFF);
    device->UpdateWireIns();
}

void HardwareOpalKelly::setUtilityDAC(double value, int index) {
    if (index < 0 || index >= hw_props.n_utility_dacs) QDU_THROW(PELMORA_ERR_INVALID_CHANNEL);
    // Written as a negated range test so that NaN, for which every comparison is false, is
    // rejected too.
    if (!(value >= hw_props.utility_dac_min && value <= hw_props.utility_dac_max))
        QDU_THROW(PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    // Cuts toward zero: with a step of 0.5, a value of 1.3 gives 2.6 and so code 2. A step of 0
    // gives code 0 and avoids the division. Only the low 8 bits of the code are sent below.
    const int code = hw_props.utility_dac_lsb > 0 ? static_cast<int>(value / hw_props.utility_dac_lsb) : 0;
    // Utility DACs are addressed from 8 upwards, so index 0 becomes 8; the mask keeps the address
    // to six bits.
    const auto b2 = static_cast<unsigned char>((index + 8) & 0x3F);
    if (isModel(model, {2, 3, 4, 5}))
        writeCommand(static_cast<unsigned char>(code & 0xFF), 0x00, b2, 0x20);
    else if (isModel(model, {6, 8}))
        writeCommand(static_cast<unsigned char>(code & 0xFF), 0x00, b2, 0x80);
    else if (model == PELMORA_HW_MODEL_OBRIVAN)
        sendReg(0, index + 8, code & 0xFF, L"Utility DAC");
}

int HardwareOpalKelly::setSlew(int choice, int index) {
    // index is only checked, since the wire written below is the same for every stimulus. A bad
    // index or model is returned as a code, while a bad choice is thrown, so callers have to
    // handle both.
    if (index < 0 || index >= hw_props.nstimuli) return PELMORA_ERR_INVALID_STIMULUS;
    if (model != PELMORA_HW_MODEL_KORVAL_PLUS) return PELMORA_ERR_NOT_SUPPORTED;
    if (choice < 0 || choice >= hw_props_ex.slew_count) QDU_THROW(PELMORA_ERR_INVALID_CHOICE);
    if (!device) return PELMORA_ERR_OK;
    // Held over staging and sending, so no other holder of this lock can come between the two.
    std::lock_guard<std::mutex> lock(device->transferMutex());
    // Exchanges the two bits of choice: 1 becomes 2, 2 becomes 1, 0 and 3 stay. Shifted into bits
    // 2 and 3, choice 1 is written as 8.
    const unsigned swapped = ((static_cast<unsigned>(choice) & 1) << 1) | ((static_cast<unsigned>(choice) >> 1) & 1);
    device->SetWireInValue(0x01, swapped << 2, 0x000C);
    device->UpdateWireIns();
    return PELMORA_ERR_OK;
}

// Returns string literals, which stay valid and must not be freed. Models without labels and
// choices outside 0 to 3 get the placeholder text.
const wchar_t* HardwareOpalKelly::getSlewLabel(int choice) {
    static const wchar_t* const labels[] = {L" 0.01uF", L" 0.33uF", L"10.00uF", L"10.33uF"};
    const bool hasLabels = (model == PELMORA_HW_MODEL_KORVAL_PLUS && variant_flags == 137) ||
                           model == PELMORA_HW_MODEL_OBRIVAN;
    if (hasLabels && choice >= 0 && choice < 4) return labels[choice];
    return L"??F";
}

// Fires bit 4 or 5 of trigger endpoint 0x40 for index 0 or 1. Other models ignore the call, even
// with a bad index, because the model is checked first.
void HardwareOpalKelly::setTriggerOut(int index) {
    if (model != PELMORA_HW_MODEL_KORVAL_PLUS) return;
    if (index != 0 && index != 1) QDU_THROW(PELMORA_ERR_INVALID_CHOICE);
    if (!device) return;
    std::lock_guard<std::mutex> lock(device->transferMutex());
    device->ActivateTriggerIn(0x40, index == 0 ? 4 : 5);
}

int HardwareOpalKelly::getHWVersion() {
    if (!device) return 0;
    // Does not wait: if the acquisition mutex is taken, the call throws a contention error instead
    // of blocking.
    std::unique_lock<std::mutex> lock(device->acquisitionMutex(), std::try_to_lock);
    if (!lock.owns_lock()) QDU_THROW(PELMORA_ERR_DEVICE_CONTENTION);
    // Fetches the wire values from the board; GetWireOutValue only reads what the last update
    // brought.
    device->UpdateWireOuts();
    return static_cast<int>(device->GetWireOutValue(0x20));
}

void HardwareOpalKelly::initializeAuxiliaryDevices() {
    if (model == PELMORA_HW_MODEL_OBRIVAN) return;
    writeCommand(0x80, 0x80, 0x02, 0x10);
    writeCommand(0x80, 0x80, 0x03, 0x10);
}

void HardwareOpalKelly::sendAmpReg(int, int, const wchar_t*) { QDU_THROW(PELMORA_ERR_NOT_IMPLEMENTED); }

// Sends the four bytes, b0 first, as one 4-byte transfer in blocks of 2 to pipe 0x90. Without a
// device it does nothing.
void HardwareOpalKelly::writeCommand(unsigned char b0, unsigned char b1, unsigned char b2, unsigned char b3) {
    if (!device) return;
    const unsigned char word[4] = {b0, b1, b2, b3};
    device->WriteToBlockPipeIn(0x90, 2, 4, word, true);
}

}  // namespace DariduzUVO
