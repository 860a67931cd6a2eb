// HardwareOpalKelly: register, I2C, port-expander and DAC writes, and the
// channel addressing they share.
#include <algorithm>

#include "qdu_util.h"
#include "registers.h"
#include "src/hardware_opal_kelly/hardware_opal_kelly.h"

namespace DariduzUVO {

namespace {

// Pause after a register or I2C write. It is slept while the transfer mutex is still held, so
// another thread using that mutex cannot shorten the gap.
constexpr int WRITE_SPACING_MS = 10;

bool isModel(int model, std::initializer_list<int> models) {
    return std::find(models.begin(), models.end(), model) != models.end();
}

}  // namespace

// Korval numbers its channels in reverse: with 8 channels, 0 becomes 7 and 7 becomes 0. Applying
// it twice undoes it, so callers apply it once, to the channel they have already mapped.
int HardwareOpalKelly::getHardwareChannel(int channel) {
    if (model == PELMORA_HW_MODEL_KORVAL && channel != ALL_CHANNELS) return hw_props.nchans - 1 - channel;
    return channel;
}

// Turns a logical channel into the channel number on its board and a mask with one bit for each
// addressed slot. It throws for a channel that is neither a normal one, a utility entry nor
// ALL_CHANNELS.
HardwareOpalKelly::Address HardwareOpalKelly::mapChannel(int channel, bool i2c) {
    const bool all = channel == ALL_CHANNELS;
    // Per-channel registers keep the utility outputs' entries after the
    // channels (the stimulus an output follows); they live on the controller.
    const bool utility = !all && channel >= hw_props.nchans && channel - hw_props.nchans < hw_props.n_utility_dacs;
    if (!all && !utility && (channel < 0 || channel >= hw_props.nchans)) QDU_THROW(PELMORA_ERR_INVALID_CHANNEL);
    // A slot outside 0..7 cannot be addressed by the one-byte board mask.
    auto bit = [](int slot) {
        if (slot < 0 || slot > 7) QDU_THROW(PELMORA_ERR_INTERNAL);
        return 1 << slot;
    };
    // A utility entry keeps its full channel number, not one reduced to a board. For register
    // writes the default slot is preferred, then the first listed slot; with neither, the mask
    // stays 0.
    if (utility) {
        const bool boards = isModel(model, {PELMORA_HW_MODEL_ZUK, PELMORA_HW_MODEL_GORLANDE, PELMORA_HW_MODEL_MERIDO,
                                            PELMORA_HW_MODEL_BELNOR});
        int mask = 0;
        if (boards && i2c)
            mask = 0x80;
        else if (boards && defaultBoardSlot >= 0)
            mask = bit(defaultBoardSlot);
        else if (boards && !boardSlots.empty())
            mask = bit(boardSlots.front());
        return {channel, mask};
    }
    auto board = [&](int c) -> Address {
        // Guards the division and remainder below against a zero board size.
        if (channelsPerBoard <= 0) QDU_THROW(PELMORA_ERR_INTERNAL);
        // With 16 channels on a board and boardSlots {2, 5}, channel 20 is channel 4 of the second
        // board, so the mask is 1 << 5 = 0x20.
        const auto k = static_cast<size_t>(c / channelsPerBoard);
        const int onBoard = c % channelsPerBoard;
        if (k < boardSlots.size()) return {onBoard, bit(boardSlots[k])};
        // Models 6 and 8 must find the board in boardSlots; the others fall back to the default
        // slot, or to 0x80 for I2C. An unset, negative default slot makes bit() throw.
        if (isModel(model, {6, 8})) QDU_THROW(PELMORA_ERR_INTERNAL);
        return {onBoard, i2c ? 0x80 : bit(defaultBoardSlot)};
    };
    switch (model) {
    case PELMORA_HW_MODEL_KORVAL_PLUS:
    case PELMORA_HW_MODEL_SALVINE: return {all ? 16 : channel, 0};
    case PELMORA_HW_MODEL_ZUK:
    case PELMORA_HW_MODEL_GORLANDE:
        if (all) {
            int mask = 0;
            // Joins the used slots into one mask, so slots 0 and 2 give 0x05 and a single command
            // addresses both boards.
            for (int slot : boardSlots) mask |= bit(slot);
            return {16, mask};
        }
        return board(channel);
    case PELMORA_HW_MODEL_MERIDO:
    case PELMORA_HW_MODEL_BELNOR:
        if (all) return {64, 0xFF};
        return board(channel);
    case PELMORA_HW_MODEL_OBRIVAN: return {all ? 128 : channel, 0};
    default: return {channel, 0};
    }
}

void HardwareOpalKelly::sendReg(int channel, int address, int value, std::wstring) {
    // The result is dropped on purpose: the call rejects a bad channel before the lock is taken,
    // and does so even when no device is open.
    mapChannel(channel, false);
    if (!device) return;
    std::lock_guard<std::mutex> lock(device->transferMutex());
    sendRegLocked(channel, address, value);
}

// For callers that already hold the transfer mutex. It is a plain std::mutex, so calling sendReg
// from there would lock it twice.
void HardwareOpalKelly::sendRegLocked(int channel, int address, int value) {
    stopIfGoing();
    if (!device) return;
    const Address a = mapChannel(channel, false);
    const int h = getHardwareChannel(a.channel);
    const auto v = static_cast<unsigned char>(value & 0xFF);
    const auto mask = static_cast<unsigned char>(a.boardMask & 0xFF);
    // The channel is split over two bytes: its low two bits sit above the 6-bit address, the rest
    // goes into the last byte. For models 2 to 5, channel 13 at address 5 gives 0x45 and 0x0B.
    const auto low = static_cast<unsigned char>((address & 0x3F) | ((h & 3) << 6));
    if (isModel(model, {2, 3, 4, 5})) {
        writeCommand(v, mask, low, static_cast<unsigned char>(((h >> 2) & 0x07) | 0x08));
    } else if (isModel(model, {6, 8})) {
        writeCommand(v, mask, low, static_cast<unsigned char>(((h >> 2) & 0x1F) | 0x20));
    } else if (model == PELMORA_HW_MODEL_OBRIVAN) {
        // The channel takes the byte that holds the board mask on other models and needs no
        // splitting; the address is limited to 5 bits.
        writeCommand(v, static_cast<unsigned char>(h & 0xFF), static_cast<unsigned char>(address & 0x1F), 0x20);
    } else if (model == PELMORA_HW_MODEL_KORVAL) {
        // SetWireInValue only stages values. UpdateWireIns has to send all three before the
        // trigger, or the trigger would act on the previous ones.
        device->SetWireInValue(0x01, static_cast<unsigned>(h), 0xFFFF);
        device->SetWireInValue(0x02, static_cast<unsigned>(address), 0xFFFF);
        device->SetWireInValue(0x03, static_cast<unsigned>(value), 0xFFFF);
        device->UpdateWireIns();
        device->ActivateTriggerIn(0x41, 0);
    }
    sleep_ms(WRITE_SPACING_MS);
}

void HardwareOpalKelly::sendI2C(int channel, int address, int value, std::wstring) {
    stopIfGoing();
    if (!device) return;
    // Comes after the device check, so unlike in sendReg a bad channel is not reported while no
    // device is open.
    const Address a = mapChannel(channel, true);
    const int h = getHardwareChannel(a.channel);
    const auto v = static_cast<unsigned char>(value & 0xFF);
    const auto mask = static_cast<unsigned char>(a.boardMask & 0xFF);
    const auto low = static_cast<unsigned char>((address & 0x3F) | ((h & 3) << 6));
    std::lock_guard<std::mutex> lock(device->transferMutex());
    if (isModel(model, {2, 3, 4, 5})) {
        writeCommand(v, mask, low, static_cast<unsigned char>(((h >> 2) & 0x07) | 0x18));
    } else if (isModel(model, {6, 8})) {
        writeCommand(v, mask, low, static_cast<unsigned char>(((h >> 2) & 0x1F) | 0x60));
    } else if (model == PELMORA_HW_MODEL_OBRIVAN) {
        // Obrivan carries the bank in the low four bits of the last byte, so each command can name
        // just one bank.
        auto word = [&](int ch, int bank) {
            writeCommand(v, static_cast<unsigned char>(ch & 0xFF), static_cast<unsigned char>(address & 0x3F),
                         static_cast<unsigned char>((bank & 0x0F) | 0x60));
        };
        if (channel != ALL_CHANNELS) {
            word(h, registers.getBankSelect(address, channel));
        } else if (registers.isBankSelectUniform(address)) {
            // One broadcast to channel 128 is enough when all channels share a bank, and channel 0
            // then stands for the rest.
            word(128, registers.getBankSelect(address, 0));
        } else {
            // With mixed banks a broadcast would give some channels the wrong bank, so each
            // channel gets its own command.
            for (int c = 0; c < hw_props.nchans; ++c) word(c, registers.getBankSelect(address, c));
        }
    } else if (model == PELMORA_HW_MODEL_KORVAL) {
        device->SetWireInValue(0x01, static_cast<unsigned>(h), 0xFFFF);
        device->SetWireInValue(0x02, static_cast<unsigned>(address), 0xFFFF);
        device->SetWireInValue(0x03, static_cast<unsigned>(value), 0xFFFF);
        device->UpdateWireIns();
        device->ActivateTriggerIn(0x41, 2);
    }
    sleep_ms(WRITE_SPACING_MS);
}

void HardwareOpalKelly::sendI2Cio(int channel, int address, int value, std::wstring) {
    stopIfGoing();
    // Narrower than mapChannel: utility entries past the last channel are refused here.
    if (channel != ALL_CHANNELS && (channel < 0 || channel >= hw_props.nchans)) QDU_THROW(PELMORA_ERR_INVALID_CHANNEL);
    int mapped = channel;
    if (isModel(model, {2, 5}) && channel == ALL_CHANNELS) mapped = 16;
    if (isModel(model, {3, 4, 6, 8})) {
        if (channel == ALL_CHANNELS) mapped = isModel(model, {3, 4}) ? 16 : 64;
        else if (channelsPerBoard > 0) mapped = channel % channelsPerBoard;
    }
    if (model == PELMORA_HW_MODEL_OBRIVAN && channel == ALL_CHANNELS) mapped = 128;
    const int h = getHardwareChannel(mapped);
    if (!device) return;
    if (model != PELMORA_HW_MODEL_OBRIVAN) QDU_THROW(PELMORA_ERR_NOT_IMPLEMENTED);
    std::lock_guard<std::mutex> lock(device->transferMutex());
    // The value travels in the low four bits of the last byte, leaving the first byte 0; higher
    // bits of the value are dropped.
    writeCommand(0x00, static_cast<unsigned char>(h & 0xFF), static_cast<unsigned char>(address & 0x3F),
                 static_cast<unsigned char>((value & 0x0F) | 0x40));
    sleep_ms(WRITE_SPACING_MS);
}

void HardwareOpalKelly::writeDacWord(unsigned dac, unsigned code) {
    stopIfGoing();
    // The DAC number sits above a 10-bit code on models 3, 4, 5, 6 and 8, and at bit 14 above a
    // 12-bit code otherwise. DAC 2 with code 0x3FF gives 0x0BFF in the first layout; DAC 1 with
    // 0xFFF gives 0x4FFF in the second. Larger codes lose their upper bits instead of spilling
    // into the DAC number.
    const unsigned word = isModel(model, {3, 4, 5, 6, 8}) ? ((dac << 10) | (code & 0x3FF)) & 0xFFFF
                                                          : ((dac << 14) | (code & 0xFFF)) & 0xFFFF;
    if (!device) return;
    std::lock_guard<std::mutex> lock(device->transferMutex());
    device->SetWireInValue(0x00, word, 0xFFFF);
    device->UpdateWireIns();
    device->ActivateTriggerIn(0x40, 0);
}

}  // namespace DariduzUVO
