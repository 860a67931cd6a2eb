// HardwareOpalKelly: the system monitor (supply rails, references and grounds
// of the controller and the head-stage boards) and the resting monitor selection.
#include <algorithm>
#include <cmath>
#include <cwchar>
#include <iomanip>
#include <locale>
#include <mutex>
#include <sstream>

#include "qdu_util.h"
#include "src/hardware_opal_kelly/hardware_opal_kelly.h"

namespace DariduzUVO {

namespace {

// Converts an offset-binary 16-bit code to volts: 32768 gives 0 V, 65535 gives +5 V and 0 gives
// just under -5 V. The mask drops anything above the low 16 bits.
double r5(unsigned w) { return (static_cast<double>(w & 0xFFFF) - 32768.0) * 5.0 / 32767.0; }
// Same code as r5 but three times the span, so one raw step is worth three times as many volts.
// That ratio is why ground corrections taken with r5 are multiplied by 3 for V15 readings.
double r15(unsigned w) { return (static_cast<double>(w & 0xFFFF) - 32768.0) * 15.0 / 32767.0; }

enum Scale { V5, V15 };

// One row of a monitor table. Rows are reported in table order, and a row's position becomes its
// board_result_index, so reordering a table changes what callers see.
struct Reading {
    const wchar_t* label;
    int word;  // which raw word of the board
    Scale scale;
    // These are in the units finally reported, after ground correction and scaling. They are
    // copied into the result for the caller to judge; SystemMonitorRun does not compare against
    // them.
    double expected, min, max;
    // Only the Korval Plus branch of SystemMonitorRun multiplies by this. ZAP with 1 / -5 turns a
    // converted 2.5 V into -0.5 V.
    double factor = 1.0;  // applied to the converted reading
};

// Korval Plus: 16 words from pipe 0xA1; the last entry repeats "+2.5 VA".
const Reading KORVAL_PLUS[] = {
    {L"VCMD", 0, V5, 0, -1, 1, -20.0 / 392}, {L"ZAP", 1, V5, 0, -1, 1, 1.0 / -5},
    {L"Temp1", 2, V5, 0, -1, 1},         {L"Temp2", 3, V5, 0, -1, 1},
    {L"+12 VA MON", 4, V15, 12, 11, 13}, {L"-12 VA MON", 5, V15, -12, -13, -11},
    {L"+2.5 VREF", 6, V5, 2.5, 2.25, 2.75}, {L"+1.21 VD", 7, V5, 1.21, 1.09, 1.33},
    {L"+2.5 VD", 8, V5, 2.5, 2.25, 2.75},   {L"+3.3 VD", 9, V5, 3.3, 3.0, 3.6},
    {L"+2.5 VA", 10, V5, 2.5, 2.25, 2.75},  {L"+5 VA", 11, V5, 5, 4.5, 5.5},
    {L"-5 VA", 12, V5, -5, -5.5, -4.5},     {L"+2.5 VA", 10, V5, 2.5, 2.25, 2.75},
};

// Controller channels 5 to 15 of the slotted models; the last is the ground.
const Reading CONTROLLER[] = {
    {L"+12VA_MON", 5, V15, 12, 11, 13}, {L"-12VA_MON", 6, V15, -12, -13, -11},
    {L"+1.21VD", 7, V5, 1.21, 1.09, 1.33}, {L"+2.5VD", 8, V5, 2.5, 2.25, 2.75},
    {L"+3.3VD", 9, V5, 3.3, 3.0, 3.6},     {L"+3.3VD_OK", 10, V5, 3.3, 3.0, 3.6},
    {L"+2.5VA", 11, V5, 2.5, 2.25, 2.75},  {L"+5VA", 12, V5, 5, 4.5, 5.5},
    {L"-5VA", 13, V5, -5, -5.5, -4.5},     {L"VCMD", 14, V5, 0, -0.3, 0.3},
    {L"AGND", 15, V5, 0, -0.05, 0.05},
};

// Channels 0 to 4 of a head-stage board; the last is its ground.
const Reading HEADSTAGE[] = {
    {L"+5VA", 0, V5, 5, 4.5, 5.5},   {L"+2.5VA", 1, V5, 2.5, 2.25, 2.75}, {L"-5VA", 2, V5, -5, -5.5, -4.5},
    {L"+3.3VD", 3, V5, 3.3, 3.0, 3.6}, {L"AGND", 4, V5, 0, -0.05, 0.05},
};

// Obrivan channels 0 to 15, every value times 3; channel 2 is the ground.
const Reading OBRIVAN[] = {
    {L"Stim1half", 0, V5, 0, -1, 1},      {L"Stim2half", 1, V5, 0, -1, 1},
    {L"Ground", 2, V5, 0, -0.15, 0.15},   {L"N/C", 3, V15, 0, -45, 45},
    {L"+Vsupp", 4, V15, 36, 33, 39},      {L"-Vsupp", 5, V5, -12, -13.5, -10.5},
    {L"+2.5VREF", 6, V5, 7.5, 6.75, 8.25}, {L"+1.21VD", 7, V5, 3.63, 3.27, 3.99},
    {L"+2.5VD", 8, V5, 7.5, 6.75, 8.25},   {L"+3.3VD", 9, V5, 9.9, 9.0, 10.8},
    {L"+2.5VA", 10, V5, 7.5, 6.75, 8.25},  {L"+5VA", 11, V5, 15, 13.5, 16.5},
    {L"-5VA", 12, V5, -15, -16.5, -13.5},  {L"-2.5VA", 13, V5, -7.5, -8.25, -6.75},
    {L"+Isupp", 14, V5, 0, -15, 15},       {L"-Isupp", 15, V5, 0, -15, 15},
};

// Starts from a zeroed struct and copies at most PELMORA_TEXT_SIZE - 1 characters, so both texts
// stay terminated even when a label has to be cut.
pelmora_system_monitor_result result(const Reading& r, int board, int index, double value, const wchar_t* units) {
    pelmora_system_monitor_result out{};
    std::wcsncpy(out.label, r.label, PELMORA_TEXT_SIZE - 1);
    std::wcsncpy(out.units, units, PELMORA_TEXT_SIZE - 1);
    out.board_index = board;
    out.board_result_index = index;
    out.value = value;
    out.value_expected = r.expected;
    out.value_expected_min = r.min;
    out.value_expected_max = r.max;
    return out;
}

// Models read through monitorRead, with one set of controller channels and five channels for each
// head-stage board.
bool slottedMonitor(int model) {
    return model == PELMORA_HW_MODEL_ZUK || model == PELMORA_HW_MODEL_GORLANDE || model == PELMORA_HW_MODEL_MERIDO ||
           model == PELMORA_HW_MODEL_BELNOR;
}

// Both device locks, tried without waiting; PELMORA_ERR_DEVICE_CONTENTION when either is held.
struct DeviceLocks {
    // Tries the acquisition mutex only once the transfer mutex is owned. If the second try fails,
    // the first stays locked until release() or the destructor, so callers test held() before
    // touching the device.
    explicit DeviceLocks(okCUsbFrontPanelDebug& dev)
        : transfer(dev.transferMutex(), std::try_to_lock), acquisition(dev.acquisitionMutex(), std::defer_lock) {
        if (transfer.owns_lock()) acquisition.try_lock();
    }
    bool held() const { return transfer.owns_lock() && acquisition.owns_lock(); }
    // Checks ownership before each unlock, so it can run after a partial lock and again from the
    // destructor.
    void release() {
        if (acquisition.owns_lock()) acquisition.unlock();
        if (transfer.owns_lock()) transfer.unlock();
    }
    ~DeviceLocks() { release(); }
    std::unique_lock<std::mutex> transfer;
    std::unique_lock<std::mutex> acquisition;
};

// Voltage checks of the Korval Plus monitor block: label, word, 5-volt
// reading, nominal value (tolerance: a tenth of it).
struct BlockCheck {
    const wchar_t* label;
    int word;
    Scale scale;
    double expected;
};
const BlockCheck KORVAL_PLUS_CHECKS[] = {
    {L"+12VA MON is ", 4, V15, 12}, {L"-12VA MON is ", 5, V15, -12}, {L"+2.5VREF is ", 6, V5, 2.5},
    {L"+1.21VD is ", 7, V5, 1.21},  {L"+2.5VD is ", 8, V5, 2.5},     {L"+3.3VD is ", 9, V5, 3.3},
    {L"+2.5VA is ", 10, V5, 2.5},   {L"+5VA is ", 11, V5, 5},        {L"-5VA is ", 12, V5, -5},
};

// One diagnostics line of the models with a monitor command word.
std::wstring monitorLine(const std::wstring& label, Scale scale, unsigned raw, double expected, double offset) {
    // The offset is in volts and must already match the scale: the caller passes the ground
    // correction as it is for V5 and tripled for V15.
    const double v = (scale == V5 ? r5(raw) : r15(raw)) + offset;
    // The tolerance is a tenth of the nominal value but at least 0.1 V. A 12 V rail gets 1.2 V,
    // while a ground with nominal 0 gets 0.1 V instead of a band of no width.
    const double d = std::max(std::fabs(expected) / 10, 0.1);
    std::wostringstream line;
    // The classic locale keeps the decimal point and digit grouping independent of the program's
    // global locale.
    line.imbue(std::locale::classic());
    line << std::left << std::setw(25) << label << L"  is  " << std::right << std::fixed << std::setprecision(3)
         << std::setw(8) << v << L"V" << std::setw(8) << L"0x" << std::hex << (raw & 0xFFFF);
    // Both bounds are exclusive, so a value exactly on the edge is marked.
    if (!(expected - d < v && v < expected + d)) line << L" *Warn* ";
    return line.str();
}

}  // namespace

void HardwareOpalKelly::DiagnosticsRunModel() { DiagnosticsRunVoltageMonitor(); }

void HardwareOpalKelly::DiagnosticsRunVoltageMonitor() {
    // Without a device this returns quietly, whereas SystemMonitorRun throws.
    if (!device) return;
    {
        // The enclosing block ends the locks before externalMonitorsInit runs, because that method
        // tries the same two mutexes again itself.
        DeviceLocks locks(*device);
        if (!locks.held()) QDU_THROW(PELMORA_ERR_DEVICE_CONTENTION);
        if (model == PELMORA_HW_MODEL_KORVAL_PLUS) {
            device->ActivateTriggerIn(0x42, 3);
            // Bytes the pipe read does not fill stay zero, and a zero word converts to about -5 V
            // or -15 V, not to 0 V.
            unsigned char bytes[32] = {};
            device->ReadFromBlockPipeOut(0xA1, 2, 32, bytes);
            for (const BlockCheck& c : KORVAL_PLUS_CHECKS) {
                // Words arrive low byte first: bytes 0x00, 0x80 make 0x8000, which is 0 V.
                const unsigned raw = static_cast<unsigned>(bytes[2 * c.word] | (bytes[2 * c.word + 1] << 8));
                const double v = c.scale == V5 ? r5(raw) : r15(raw);
                // There is no minimum tolerance as in monitorLine, so a check with a nominal value
                // of 0 could not pass. The narrowest band here is 0.121 V, for the 1.21 V supply.
                const double t = std::fabs(c.expected) / 10;
                std::wostringstream line;
                line.imbue(std::locale::classic());
                line << c.label << v << L"V [0x" << std::hex << raw << L"]";
                (c.expected - t < v && v < c.expected + t ? diagnostics_passes : diagnostics_failures)
                    .push_back(line.str());
            }
        } else if (model == PELMORA_HW_MODEL_ZUK || model == PELMORA_HW_MODEL_GORLANDE) {
            // All eight boards are read whether or not a slot is in use; boardSlots later picks
            // the rows that are reported.
            unsigned q[8][5];
            unsigned c[16] = {};
            // The selector holds the board in its high four bits and the channel in the low four:
            // board 2, channel 4 is 0x24.
            for (int board = 0; board < 8; ++board)
                for (int ch = 0; ch < 5; ++ch) q[board][ch] = monitorRead(static_cast<unsigned char>(board * 16 + ch));
            // Controller channels share the selector range of board 0 but start at 5, above its
            // channels 0 to 4. Entries 0 to 4 of c stay zero, and no CONTROLLER row refers to
            // them.
            for (int ch = 5; ch < 16; ++ch) c[ch] = monitorRead(static_cast<unsigned char>(ch));
            // Ground error with its sign turned, to be added to the other readings. If the ground
            // reads 0.02 V, a supply read as 5.03 V is shown as 5.01 V.
            const double g = -r5(c[15]);
            for (const Reading& r : CONTROLLER) {
                // The ground row gets no correction, since it would otherwise come out as 0
                // whatever was measured. V15 rows need 3 * g because the same raw error spans
                // three times the volts there.
                const double offset = r.word == 15 ? 0.0 : r.scale == V5 ? g : 3 * g;
                // Lines go to diagnostics_passes whatever the value; an out-of-range one differs
                // by the warning text monitorLine appends.
                diagnostics_passes.push_back(
                    monitorLine(std::wstring(L"Slot 0 (MAIN) ") + r.label, r.scale, c[r.word], r.expected, offset));
            }
            for (int slot : boardSlots) {
                // q has eight rows, so a slot number outside 0 to 7 must not be used as an index.
                if (slot < 0 || slot > 7) continue;
                const double gs = -r5(q[slot][4]);
                // Slots are shown from 1, as 0 names the controller.
                const std::wstring prefix = L"Slot " + std::to_wstring(slot + 1) + L" ";
                for (const Reading& r : HEADSTAGE)
                    diagnostics_passes.push_back(monitorLine(prefix + r.label, r.scale, q[slot][r.word], r.expected,
                                                             r.word == 4 ? 0.0 : gs));
            }
        }
    }
    // The reads above leave the last polled selector in place, so the resting selection is written
    // again here.
    externalMonitorsInit();
}

// Selects one channel and returns its raw 16-bit code. Callers check that device is set and hold
// both device locks, so no other monitor run can change the selection between the command and the
// read.
unsigned HardwareOpalKelly::monitorRead(unsigned char selector) {
    const unsigned char b3 = (model == PELMORA_HW_MODEL_MERIDO || model == PELMORA_HW_MODEL_BELNOR) ? 0xE0 : 0x38;
    writeCommand(selector, 0x00, 0x00, b3);
    device->UpdateWireOuts();
    // GetWireOutValue returns what the latest update fetched, so the value comes from this second
    // update, not the first.
    device->UpdateWireOuts();
    return device->GetWireOutValue(0x25) & 0xFFFF;
}

// Fills monitor_results with the controller rows first, then one block of rows for each usable
// slot. With two usable slots on a slotted model the counts are 11, 5 and 11 + 2 * 5 = 21. A model
// without a branch here ends with all three at 0.
void HardwareOpalKelly::SystemMonitorRun(int* count, int* perController, int* perSlot) {
    if (!count || !perController || !perSlot) QDU_THROW(PELMORA_ERR_RETURN_POINTER_NULL);
    *count = *perController = *perSlot = 0;
    if (!device) QDU_THROW(PELMORA_ERR_DEVICE_OPEN_FAILED);
    {
        DeviceLocks locks(*device);
        if (!locks.held()) QDU_THROW(PELMORA_ERR_DEVICE_CONTENTION);
        // Cleared only after the locks are held, so a contention error leaves the previous run's
        // results readable.
        monitor_results.clear();
        if (model == PELMORA_HW_MODEL_KORVAL_PLUS) {
            device->ActivateTriggerIn(0x42, 3);
            unsigned char bytes[32] = {};
            device->ReadFromBlockPipeOut(0xA1, 2, 32, bytes);
            unsigned w[16];
            for (int i = 0; i < 16; ++i) w[i] = static_cast<unsigned>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
            int index = 0;
            // The per-board counts below are literals, here 14, and must be changed together with
            // the number of rows in the table.
            for (const Reading& r : KORVAL_PLUS)
                monitor_results.push_back(
                    result(r, 0, index++, (r.scale == V5 ? r5(w[r.word]) : r15(w[r.word])) * r.factor, L"V"));
            *perController = 14;
        } else if (slottedMonitor(model)) {
            unsigned q[8][5];
            unsigned c[16] = {};
            for (int board = 0; board < 8; ++board)
                for (int ch = 0; ch < 5; ++ch) q[board][ch] = monitorRead(static_cast<unsigned char>(board * 16 + ch));
            for (int ch = 5; ch < 16; ++ch) c[ch] = monitorRead(static_cast<unsigned char>(ch));
            const double g = -r5(c[15]);
            int index = 0;
            for (const Reading& r : CONTROLLER) {
                double v = r.scale == V5 ? r5(c[r.word]) + g : r15(c[r.word]) + 3 * g;
                // The ground is reported as measured; the corrected value from the line above
                // would be 0.
                if (r.word == 15) v = r5(c[15]);
                monitor_results.push_back(result(r, 0, index++, v, L"V"));
            }
            for (int slot : boardSlots) {
                if (slot < 0 || slot > 7) continue;  // no readings for a slot the monitor does not have
                const double gs = -r5(q[slot][4]);
                // The index restarts for each board because board_result_index counts within a
                // board, not through the whole list.
                index = 0;
                for (const Reading& r : HEADSTAGE) {
                    const double v = r.word == 4 ? r5(q[slot][4]) : r5(q[slot][r.word]) + gs;
                    monitor_results.push_back(result(r, slot + 1, index++, v, L"V"));
                }
            }
            *perController = 11;
            *perSlot = 5;
        } else if (model == PELMORA_HW_MODEL_OBRIVAN) {
            unsigned w[16];
            for (int ch = 0; ch < 16; ++ch) {
                writeCommand(static_cast<unsigned char>(0x80 + ch), 0x00, 0x01, 0x20);
                device->UpdateWireOuts();
                device->UpdateWireOuts();
                w[ch] = device->GetWireOutValue(0x25) & 0xFFFF;
            }
            // Writes the same command that externalMonitorsInit uses as this model's resting
            // selection.
            writeCommand(0x02, 0x00, 0x01, 0x20);
            const double h = -r5(w[2]);
            int index = 0;
            for (const Reading& r : OBRIVAN) {
                // The ground is corrected first and the tripling comes afterwards. With a ground
                // of 0.01 V, +Vsupp converted to 12 V becomes 11.97 V and is reported as 35.91 V.
                double v = r.scale == V5 ? r5(w[r.word]) + h : r15(w[r.word]) + 3 * h;
                if (r.word == 2) v = r5(w[2]);
                monitor_results.push_back(result(r, 0, index++, 3 * v, r.word >= 14 ? L"??" : L"V"));
            }
            *perController = 16;
        }
    }
    // Runs after the lock block has closed and may itself throw on contention. The total count is
    // set after it, so in that case it is still 0 for the caller.
    externalMonitorsInit();
    *count = static_cast<int>(monitor_results.size());
}

void HardwareOpalKelly::SystemMonitorGet(int index, pelmora_system_monitor_result* out) {
    // Indexes refer to the latest SystemMonitorRun. Before the first run the list is empty and any
    // index is refused; the index is checked before the pointer.
    if (index < 0 || static_cast<size_t>(index) >= monitor_results.size()) QDU_THROW(PELMORA_ERR_INVALID_CHOICE);
    if (!out) QDU_THROW(PELMORA_ERR_RETURN_POINTER_NULL);
    *out = monitor_results[static_cast<size_t>(index)];
}

void HardwareOpalKelly::SystemMonitorDynamicEnumerateGet(int, pelmora_system_monitor_result*) {
    QDU_THROW(PELMORA_ERR_NOT_IMPLEMENTED);
}

void HardwareOpalKelly::SystemMonitorDynamicSet(int) {
    if (!device) QDU_THROW(PELMORA_ERR_DEVICE_OPEN_FAILED);
    DeviceLocks locks(*device);
    if (!locks.held()) QDU_THROW(PELMORA_ERR_DEVICE_CONTENTION);
    // Checked after the locks, so an unsupported model reports contention while the device is
    // busy.
    if (model != PELMORA_HW_MODEL_OBRIVAN) QDU_THROW(PELMORA_ERR_NOT_IMPLEMENTED);
    for (int ch = 0; ch < 16; ++ch) writeCommand(static_cast<unsigned char>(0x80 + ch), 0x00, 0x01, 0x20);
}

// Writes the resting monitor selection for the three models that have one here. It takes both
// device locks itself, so callers must have released theirs; a busy device throws even for a model
// with nothing to write.
void HardwareOpalKelly::externalMonitorsInit() {
    if (!device) return;
    DeviceLocks locks(*device);
    if (!locks.held()) QDU_THROW(PELMORA_ERR_DEVICE_CONTENTION);
    if (model == PELMORA_HW_MODEL_ZUK || model == PELMORA_HW_MODEL_GORLANDE)
        writeCommand(0x0E, 0x00, 0x00, 0x38);
    else if (model == PELMORA_HW_MODEL_OBRIVAN)
        writeCommand(0x02, 0x00, 0x01, 0x20);
}

}  // namespace DariduzUVO
