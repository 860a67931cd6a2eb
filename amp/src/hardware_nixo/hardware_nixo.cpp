// HardwareNixo: construction and destruction, utility DACs and telegraph,
// the fixed answers of this model, and the register transport (every write
// one six-byte command packet in the transport's command ring).
#include "src/hardware_nixo/hardware_nixo.h"

#include <cmath>

#include "qdu_util.h"
#include "src/acquisition/acquisition_channel.h"
#include "src/stimulus/stimulus.h"

namespace DariduzUVO {

namespace {

// Indexed by gain-stage index in 0.5 V steps. The two tables do not overlap, the first ending at
// 2.0 V and the second starting at 2.5 V.
constexpr double kTelegraphGain1Volts[] = {0.0, 0.5, 1.0, 1.5, 2.0};
constexpr double kTelegraphGain2Volts[] = {2.5, 3.0, 3.5, 4.0, 4.5, 5.0};

struct DacReset {
    int word;
    const wchar_t* name;
};
// The constructor sends these words in this order to amplifier register 16, ahead of the first
// utility DAC values.
constexpr DacReset kDacResets[] = {{0x0060, L"UDAC reset"},
                                   {0x0011, L"UDAC ch0 reset"},
                                   {0x0411, L"UDAC ch1 reset"},
                                   {0x0811, L"UDAC ch2 reset"},
                                   {0x0C11, L"UDAC ch3 reset"}};

// The telegraph voltage of a gain-stage index; indices past the table keep
// its last voltage.
template <std::size_t N>
double telegraphVolts(const double (&table)[N], int index) {
    // A negative index gives the first voltage; index 7 in the five-entry table gives entry 4, 2.0
    // V.
    if (index < 0) return table[0];
    return table[std::min<std::size_t>(std::size_t(index), N - 1)];
}

}  // namespace

// The order matters: usb.initialize comes before productId and serialNumber are read, and the
// property tables are filled before the calibration tables are allocated and the DAC loop uses
// their limits. Register writes follow, and the user configuration is selected once the DACs are
// at 0.
HardwareNixo::HardwareNixo(int handle_value, const std::wstring& serial)
    : Hardware(handle_value), usb(true), parser(*this, usb.receiveRing, usb) {
    init_error = 0;
    model = PELMORA_HW_MODEL_NIXO;
    usb.initialize(serial, kInEndpoint, kOutEndpoint);
    variant_flags = usb.productId;
    device_serial = narrow(serial);
    int oversampling = 0;
    fillPropertyTables(model, variant_flags, 0, usb.serialNumber, hw_props, hw_props_ex, oversampling, board_class,
                       config_code);
    sample_rate_factor = oversampling;
    // Versions without a user configuration cannot be set up.
    if (hw_props.user_config_count == 0) QDU_THROW(PELMORA_ERR_DEVICE_INIT_FAILED);
    allocateCalibrationTables();
    resetConfigurationState();
    applyCalibrationSwitches();
    sendAmpReg(9, 0, L"Monitor Enable");
    for (const DacReset& r : kDacResets) sendAmpReg(16, r.word, r.name);
    // Relies on telegraph output being off, since setUtilityDAC refuses index 1 and above while it
    // is on.
    for (int i = 0; i < hw_props.n_utility_dacs; ++i) setUtilityDAC(0.0, i);
    // setUserConfig reports failure through its return value; any nonzero code becomes an
    // exception, so no half-configured object is handed out.
    if (const int result = setUserConfig(0)) QDU_THROW(static_cast<PELMORA_ERRNUM>(result));
    ChannelSetVcmdEnable(ALL_CHANNELS, true);
}

// Loading from a file is not supported by this model: the constructor always throws and the stream
// is never read.
HardwareNixo::HardwareNixo(std::istream& /*file*/, int handle_value)
    : Hardware(handle_value), usb(false), parser(*this, usb.receiveRing, usb) {
    QDU_THROW(PELMORA_ERR_BAD_FILE_FORMAT);
}

// The parser was built on references to usb and its receive ring, so it is stopped here, before
// any member is destroyed.
HardwareNixo::~HardwareNixo() {
    holdValues.clear();
    parser.stop();
}

void HardwareNixo::saveHardwareToFile(const char*) {}

// Reports no results at all; null pointers are skipped, unlike in SystemMonitorGet, which throws
// on one.
void HardwareNixo::SystemMonitorRun(int* result_count, int* results_per_controller, int* results_per_slot) {
    if (result_count) *result_count = 0;
    if (results_per_controller) *results_per_controller = 0;
    if (results_per_slot) *results_per_slot = 0;
}

// The index is ignored: each request gets the same placeholder with label N/A and zero values.
void HardwareNixo::SystemMonitorGet(int, pelmora_system_monitor_result* result) {
    if (!result) QDU_THROW(PELMORA_ERR_RETURN_POINTER_NULL);
    copy_wstring(L"N/A", result->label, PELMORA_TEXT_SIZE);
    result->units[0] = L'\0';
    result->board_index = 0;
    result->board_result_index = 0;
    result->value = result->value_expected = result->value_expected_min = result->value_expected_max = 0.0;
}

// Builds the DAC word from bit 15, the index in bits 10 and 11, and the code in bits 0 to 9. With
// lsb = 1/128, 2.5 V on DAC 2 gives code 320 and word 0x8940. A value may pass either limit by
// half an lsb; NaN fails the negated test. No telegraph check is made here, which applyTelegraph
// depends on.
void HardwareNixo::setUtilityDACInternal(double value, unsigned index) {
    const double lo = hw_props.utility_dac_min, hi = hw_props.utility_dac_max, lsb = hw_props.utility_dac_lsb;
    if (!(value >= lo - lsb / 2 && value <= hi + lsb / 2)) QDU_THROW(PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    const int code = lsb > 0 ? int(std::trunc(value / lsb)) & 0x3FF : 0;
    const int word = 0x8000 | int((index << 10) & 0x0C00) | code;
    sendAmpReg(16, word, L"Utility DAC");
}

void HardwareNixo::setUtilityDAC(double value, int index) {
    if (index < 0 || index >= hw_props.n_utility_dacs) QDU_THROW(PELMORA_ERR_INVALID_CHANNEL);
    // DACs 1 to 3 carry the telegraph while it is on, leaving only DAC 0 to the caller.
    if (telegraphEnabled && index >= 1) QDU_THROW(PELMORA_ERR_INVALID_CHANNEL);
    setUtilityDACInternal(value, unsigned(index));
}

// Turning the telegraph off makes applyTelegraph return at once, so DACs 1 to 3 keep their last
// voltages until they are set again.
void HardwareNixo::setTelegraphEnable(bool enable) {
    telegraphEnabled = enable && hw_props_ex.supports_telegraph;
    applyTelegraph(0);
}

// Follows channel 0 whatever the argument. The Bessel value maps 0 to 255 onto 0 to 5 V, so 51
// gives 1 V.
void HardwareNixo::applyTelegraph(int) {
    if (!telegraphEnabled) return;
    int gain1 = 0, gain2 = 0, bessel = 0;
    ChannelGetGain1(0, &gain1);
    ChannelGetGain2(0, &gain2);
    ChannelGetBessel(0, &bessel);
    setUtilityDACInternal(telegraphVolts(kTelegraphGain1Volts, gain1), 3);
    setUtilityDACInternal(telegraphVolts(kTelegraphGain2Volts, gain2), 2);
    setUtilityDACInternal(bessel * 5.0 / 255.0, 1);
}

// ---- Register transport --------------------------------------------------------

void HardwareNixo::queueCommand(const CommandPacket& packet) {
    stopIfGoing();
    enqueue(packet);
}

// Goes straight to enqueue, so that sending a stop does not itself pass through stopIfGoing.
void HardwareNixo::sendStop(int address, int value) {
    enqueue(makeCommandPacket(HOST_AMP_REGISTER_WRITE, std::uint16_t(address), std::uint16_t(value)));
}

void HardwareNixo::enqueue(const CommandPacket& packet) {
    if (usb.creditFlowControl) {
        usb.queueCommand(packet.data(), packet.size());
        return;
    }
    // Without flow control the writes are spaced at least 1 ms apart.
    std::lock_guard<std::mutex> spacing(usb.commandLock);
    // A full ring throws instead of dropping the command unnoticed.
    if (!usb.commandRing.write(packet.data(), packet.size())) QDU_THROW(PELMORA_ERR_SW_BUFFER_OVERFLOW);
    // Sleeps with commandLock still held; releasing it earlier would let another thread's write
    // follow without the gap.
    sleep_ms(1);
}

void HardwareNixo::sendAmpReg(int address, int value, const wchar_t*) {
    queueCommand(makeCommandPacket(HOST_AMP_REGISTER_WRITE, std::uint16_t(address), std::uint16_t(value)));
}

void HardwareNixo::sendReg(int channel, int address, int value, std::wstring) {
    queueCommand(makeByteCommandPacket(HOST_REGISTER_WRITE, address, channel, value, 0));
}

// Unlike the other byte commands, the last field carries a bank, looked up for this address and
// channel when the command is queued.
void HardwareNixo::sendI2C(int channel, int address, int value, std::wstring) {
    const int bank = registers.getBankSelect(address, channel);
    queueCommand(makeByteCommandPacket(HOST_I2C_REGISTER_WRITE, address, channel, value, bank));
}

void HardwareNixo::sendI2Cio(int channel, int address, int value, std::wstring) {
    queueCommand(makeByteCommandPacket(HOST_I2C_IO_REGISTER_WRITE, address, channel, value, 0));
}

// Each count adds two zero bytes, so 3 fill the length of one six-byte packet. A count of zero or
// less sends nothing.
void HardwareNixo::sendNops(int count) {
    if (count <= 0) return;
    const std::vector<std::uint8_t> block(2 * std::size_t(count), 0);
    usb.queueCommand(block.data(), block.size());
}

// The id is reserved before the request goes out, because the request carries it and the wait
// matches the answer by it. Using enqueue directly means a read does not call stopIfGoing.
// destination must hold 4 bytes, and a negative wait result becomes an exception.
void HardwareNixo::readAmpReg(int address, std::uint8_t destination[4]) {
    const int id = parser.reserveRequesterID();
    try {
        enqueue(makeCommandPacket(HOST_READ_REQUEST, std::uint16_t(address), std::uint16_t(id)));
    } catch (...) {
        parser.waitForResponse(id, nullptr, 0, 0);  // frees the id
        throw;
    }
    if (parser.waitForResponse(id, reinterpret_cast<char*>(destination), 4, kReadResponseWaitMs) < 0)
        QDU_THROW(PELMORA_ERR_DEVICE_OPEN_FAILED);
}

}  // namespace DariduzUVO
