// HardwarePair: routing of every operation to unit A, unit B or both.
#include "hardware_pair.h"

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include "hardware_call_stop.h"
#include "qdu_errors.h"
#include "src/acquisition/acquisition_channel.h"
#include "src/stimulus/stimulus.h"

namespace DariduzUVO {

namespace {

// How a failure's cause names the unit it comes from: "The pair's second
// amplifier (handle 1, serial KP16000002): ".
std::wstring unitName(const Hardware& unit, bool first) {
    std::wstring name = first ? L"The pair's first amplifier (handle " : L"The pair's second amplifier (handle ";
    name += std::to_wstring(unit.handle);
    // The length is bounded by the array's size, so a serial without a terminator is not read past
    // its end.
    const std::wstring serial(unit.hw_props.serial_number,
                              ::wcsnlen(unit.hw_props.serial_number, std::size(unit.hw_props.serial_number)));
    if (!serial.empty()) name += L", serial " + serial;
    return name + L"): ";
}

// A unit's failure as the pair reports it: the unit's name, then the unit's
// own cause or, without one, the text of its code.
std::wstring namedCause(const std::wstring& name, const std::exception_ptr& failure, const std::wstring& cause) {
    if (!cause.empty()) return name + cause;
    int code = PELMORA_ERR_INTERNAL;
    try {
        // An exception_ptr cannot be inspected directly. Throwing it again makes it the current
        // exception, from which its code can be read.
        std::rethrow_exception(failure);
    } catch (...) {
        code = qdu::current_exception_code();
    }
    const wchar_t* text = qdu::error_message_text(code);
    // A code without a text leaves the unit's name standing alone, instead of building a string
    // from a null pointer.
    return name + (text ? text : L"");
}

// Starts one thread per job, in order, and joins them in the same order. A
// failure inside a job is kept until every thread has been joined; the first
// job's failure is reported before a later one's, with its cause (its own
// thread's) after the name of the job's unit, when names are given. A thread
// that cannot be created fails the call (a standard exception) after the
// started ones end. The jobs stop as their caller's call does when its
// amplifier closes; a failure of that stop is passed on as it is.
void runConcurrently(std::vector<std::function<void()>>& jobs, const std::vector<std::wstring>& names = {}) {
    // One slot per job, allocated before any thread starts: the references held by the threads
    // stay valid, and no two threads write to the same slot, so no lock is needed. The slots are
    // read after the joins.
    std::vector<std::exception_ptr> failures(jobs.size());
    std::vector<std::wstring> causes(jobs.size());
    std::vector<std::thread> threads;
    // With the space reserved, emplace_back does not reallocate while threads are being added,
    // which leaves the creation of a thread as the step that can fail.
    threads.reserve(jobs.size());
    // The stops are collected on the calling thread, and each job thread adopts them for as long
    // as its job runs. The vector outlives the threads because they are joined before this
    // function returns.
    const std::vector<const StopFlag*> stops = callStops();
    try {
        for (std::size_t i = 0; i < jobs.size(); ++i)
            threads.emplace_back([&job = jobs[i], &failure = failures[i], &cause = causes[i], &stops] {
                AdoptCallStops caller(stops);
                try {
                    job();
                } catch (...) {
                    // An exception that left the thread's function would terminate the program, so
                    // it is carried to the calling thread instead.
                    failure = std::current_exception();
                    cause = Hardware::takeFailureCause();
                }
            });
    } catch (...) {
        // Destroying a std::thread that is still joinable terminates the program, and the started
        // jobs hold references to the local vectors. Both require the joins before the exception
        // leaves.
        for (auto& t : threads) t.join();
        throw;
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < jobs.size(); ++i)
        if (failures[i]) {
            // While the caller's call is being stopped, the failure comes from that stop and not
            // from a unit, so no unit's name is put before it.
            if (i < names.size() && !callStopRequested()) {
                // Any cause already noted on this thread is taken and dropped before the named one
                // is noted.
                Hardware::takeFailureCause();
                Hardware::noteFailureCause(namedCause(names[i], failures[i], causes[i]));
            } else if (!causes[i].empty()) {
                Hardware::noteFailureCause(causes[i]);
            }
            // The exception keeps its original type and code. The failures of later jobs are
            // dropped.
            std::rethrow_exception(failures[i]);
        }
}

// The whole remaining content of a text stream, so that both units can parse it.
std::string slurp(std::istream& in) {
    // A stream can be consumed just once, so each unit gets its own stream over this copy.
    // Everything up to the end is taken, not a single line.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

HardwarePair::HardwarePair(int handle_value, Hardware* a, Hardware* b)
    : Hardware(handle_value), unit_a(a), unit_b(b) {
    // The same unit twice would make one amplifier answer for two sets of channels. The check
    // comes before copyProperties, which reads through both pointers.
    if (!a || !b || a == b) QDU_THROW(PELMORA_ERR_BAD_HANDLE);
    copyProperties();
    model = a->model;
    variant_flags = a->variant_flags;
    init_error = 0;
    // The counts are raised last, after the steps that can throw: a constructor that throws runs
    // no destructor, so a count raised earlier would never come down again.
    ++unit_a->pair_users;
    ++unit_b->pair_users;
}

// Releases only the pair's own state; both units stay open.
HardwarePair::~HardwarePair() {
    // Matches the increments in the constructor; once a unit's count is back at zero,
    // checkCanFinalize lets it be finalized.
    --unit_a->pair_users;
    --unit_b->pair_users;
}

void HardwarePair::checkCanFinalize(Hardware& hw) {
    // A pair keeps plain pointers to its units, so a unit must not go away while a pair still uses
    // it. One unit may be counted by several pairs.
    if (hw.pair_users.load() > 0) QDU_THROW(PELMORA_ERR_DEVICE_CONTENTION);
}

void HardwarePair::copyProperties() {
    // Everything but the channel count is unit A's, so unit B's own limits and labels do not show
    // in the pair's properties. With 8 channels in each unit, nchans becomes 16. It must be called
    // again whenever a unit's properties change, as setUserConfig does.
    hw_props = unit_a->hw_props;
    hw_props.nchans = unit_a->hw_props.nchans + unit_b->hw_props.nchans;
}

// Translates the pair's channel numbers: unit A's come first, and unit B's follow, shifted by A's
// count. With 8 channels in A, channel 3 goes to A as 3 and channel 11 to B as 3. ALL_CHANNELS
// calls A and then B, and B's result is returned; an exception from A leaves B uncalled. No upper
// limit is checked here, so B is handed whatever number remains.
template <typename F>
decltype(auto) HardwarePair::routed(int channel, F&& f) {
    if (channel == ALL_CHANNELS) {
        f(*unit_a, ALL_CHANNELS);
        return f(*unit_b, ALL_CHANNELS);
    }
    const int na = unit_a->getChannelCount();
    if (channel < na) return f(*unit_a, channel);
    return f(*unit_b, channel - na);
}

template <typename F>
void HardwarePair::bothAtOnce(F f) {
    // Each job holds its own copy of f and of the arguments it captured.
    std::vector<std::function<void()>> jobs;
    // The lambda is mutable because its copy of f would otherwise be const, and an f that changes
    // its own captures could not be called.
    jobs.emplace_back([f, unit = unit_a]() mutable { f(*unit); });
    jobs.emplace_back([f, unit = unit_b]() mutable { f(*unit); });
    // Unit A's job comes first, so A's failure is the one reported when both fail. The call
    // returns after both jobs have ended, which lets callers capture references to their locals.
    runConcurrently(jobs, {unitName(*unit_a, true), unitName(*unit_b, false)});
}

// ---- Calibration block and custom configuration ----------------------------------

// A pair has no calibration tables of its own; each unit keeps its own file.
void HardwarePair::saveCalibrationToFile(std::ostream&) { QDU_THROW(PELMORA_ERR_NOT_IMPLEMENTED); }
void HardwarePair::loadCalibrationFromFile(std::istream&) { QDU_THROW(PELMORA_ERR_NOT_IMPLEMENTED); }

void HardwarePair::saveCalibrationFile(const std::string& folder, const char* file_name) {
    // One file name cannot serve two units, so a non-empty name is refused. Each unit is given
    // null and chooses its own file in the folder.
    if (file_name && *file_name) QDU_THROW(PELMORA_ERR_NOT_IMPLEMENTED);
    // The files are written one after the other: when unit B fails, unit A's file has already been
    // written.
    unit_a->saveCalibrationFile(folder, nullptr);
    unit_b->saveCalibrationFile(folder, nullptr);
}

// Both files are read and checked before either unit takes its own: a
// missing or refused one changes neither unit.
void HardwarePair::loadCalibrationFile(const std::string& folder, const char* file_name) {
    if (file_name && *file_name) QDU_THROW(PELMORA_ERR_NOT_IMPLEMENTED);
    // Reading gives back a state without applying it. An exception from either read leaves before
    // the first useCalibration.
    CalibrationState a = unit_a->readCalibrationFile(folder, nullptr);
    CalibrationState b = unit_b->readCalibrationFile(folder, nullptr);
    unit_a->useCalibration(std::move(a));
    unit_b->useCalibration(std::move(b));
}

std::string HardwarePair::loadCustomAmpConfig() {
    // Each unit reads the same files and picks the sections that match its own serial. The two
    // statuses are joined without a separator, unit A's first.
    std::string status = unit_a->loadCustomAmpConfig();
    return status + unit_b->loadCustomAmpConfig();
}

std::string HardwarePair::loadCustomAmpConfigFile(const std::string& filename) {
    std::string status = unit_a->loadCustomAmpConfigFile(filename);
    return status + unit_b->loadCustomAmpConfigFile(filename);
}

std::string HardwarePair::parseCustomAmpConfig(std::istream& in) {
    // Unit A would leave nothing in a shared stream for unit B, so the text is read once and
    // parsed twice. Two empty statuses join to an empty one.
    const std::string text = slurp(in);
    std::istringstream in_a(text), in_b(text);
    std::string status = unit_a->parseCustomAmpConfig(in_a);
    return status + unit_b->parseCustomAmpConfig(in_b);
}

// The register belongs to one unit's table; the pair cannot tell which.
void HardwarePair::parseCustomRegisterConfig(std::istream&, IRegisterDouble*) {
    QDU_THROW(PELMORA_ERR_NOT_IMPLEMENTED);
}

void HardwarePair::parseCustomBoostConfig(std::istream& in) {
    // Both units parse the same text, and each takes the channel number in it as one of its own.
    // The caller's stream is at its end afterwards.
    const std::string text = slurp(in);
    std::istringstream in_a(text), in_b(text);
    unit_a->parseCustomBoostConfig(in_a);
    unit_b->parseCustomBoostConfig(in_b);
}

// ---- User configurations, callbacks ------------------------------------------------

int HardwarePair::getUserConfig(int user_config, pelmora_hw_props* props, pelmora_hw_props_ex_01* props_ex) {
    return unit_a->getUserConfig(user_config, props, props_ex);
}

int HardwarePair::setUserConfig(int user_config) {
    int code_a = 0, code_b = 0;
    try {
        // Unit B is switched only after unit A has accepted, so a configuration that A refuses
        // with a code leaves B as it was.
        code_a = unit_a->setUserConfig(user_config);
        if (code_a == 0) code_b = unit_b->setUserConfig(user_config);
    } catch (...) {
        // Unit A may already have switched when unit B throws. Copying here as well keeps the
        // pair's properties and total channel count in step with what the units now have.
        copyProperties();
        throw;
    }
    copyProperties();
    return firstError(code_a, code_b);
}

void HardwarePair::setErrorCallback(ErrorCallback callback) {
    // The pair keeps the callback for itself as well as passing it on, since it is a Hardware too.
    error_callback = callback;
    unit_a->setErrorCallback(callback);
    unit_b->setErrorCallback(callback);
}

int HardwarePair::getAcquireError(int channel) {
    // The same shift as in routed: with 8 channels in unit A, channel 8 is unit B's channel 0.
    const int na = unit_a->getChannelCount();
    return channel < na ? unit_a->getAcquireError(channel) : unit_b->getAcquireError(channel - na);
}

// ---- Diagnostics -------------------------------------------------------------------

void HardwarePair::DiagnosticsRun(int* pass_count, int* fail_count) {
    if (!pass_count || !fail_count) QDU_THROW(PELMORA_ERR_RETURN_POINTER_NULL);
    // Until both runs succeed no index maps onto a unit's half-refilled list.
    pass_count_a = fail_count_a = pass_count_b = fail_count_b = 0;
    // The results are collected in locals, so an exception from unit B leaves the member counts at
    // zero and not half set.
    int pa = 0, fa = 0, pb = 0, fb = 0;
    unit_a->DiagnosticsRun(&pa, &fa);
    unit_b->DiagnosticsRun(&pb, &fb);
    pass_count_a = pa;
    fail_count_a = fa;
    pass_count_b = pb;
    fail_count_b = fb;
    *pass_count = pa + pb;
    *fail_count = fa + fb;
}

void HardwarePair::DiagnosticsGetPass(int pass_index, const wchar_t** msg) {
    // The pair's index runs through unit A's messages and then unit B's. With 5 passes in A and 3
    // in B, index 4 is A's last, index 6 is B's message 1, and index 8 is outside the range.
    if (pass_index >= 0 && pass_index < pass_count_a) return unit_a->DiagnosticsGetPass(pass_index, msg);
    // The offset is subtracted from the index instead of adding the two counts, so no sum can
    // overflow. A negative index fails the first comparison, because the counts are not negative.
    if (pass_index >= pass_count_a && pass_index - pass_count_a < pass_count_b)
        return unit_b->DiagnosticsGetPass(pass_index - pass_count_a, msg);
    QDU_THROW(PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
}

void HardwarePair::DiagnosticsGetFailure(int fail_index, const wchar_t** msg) {
    // Divided like the passes, but by the failure counts: with 2 failures in unit A, index 2 is
    // unit B's message 0. Before a successful DiagnosticsRun both counts are zero and no index is
    // accepted.
    if (fail_index >= 0 && fail_index < fail_count_a) return unit_a->DiagnosticsGetFailure(fail_index, msg);
    if (fail_index >= fail_count_a && fail_index - fail_count_a < fail_count_b)
        return unit_b->DiagnosticsGetFailure(fail_index - fail_count_a, msg);
    QDU_THROW(PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
}

// The pair has no channels of its own to acquire: each unit runs its own.
void HardwarePair::DiagnosticsRunAcquire() {
    // The units run one after the other, and an exception from unit A keeps unit B from running.
    unit_a->DiagnosticsRunAcquire();
    unit_b->DiagnosticsRunAcquire();
}

// ---- Channel settings --------------------------------------------------------------

#define PAIR_ROUTE(call) routed(channel, [&](Hardware& u, int ch) { return u.call; })

// PAIR_ROUTE supplies the names u and ch and reads a parameter that must be called channel. A
// forwarder has to pass ch to the unit: passing channel would compile too, but would hand unit B
// the pair's number instead of its own.
int HardwarePair::ChannelSetGain(int channel, int gain) { return PAIR_ROUTE(ChannelSetGain(ch, gain)); }
int HardwarePair::ChannelSetGain1(int channel, int gain) { return PAIR_ROUTE(ChannelSetGain1(ch, gain)); }
int HardwarePair::ChannelSetGain2(int channel, int gain) { return PAIR_ROUTE(ChannelSetGain2(ch, gain)); }
int HardwarePair::ChannelGetGain(int channel, int* gain) { return PAIR_ROUTE(ChannelGetGain(ch, gain)); }
int HardwarePair::ChannelGetGain1(int channel, int* gain) { return PAIR_ROUTE(ChannelGetGain1(ch, gain)); }
int HardwarePair::ChannelGetGain2(int channel, int* gain) { return PAIR_ROUTE(ChannelGetGain2(ch, gain)); }
int HardwarePair::ChannelSetSource(int channel, int source) { return PAIR_ROUTE(ChannelSetSource(ch, source)); }
int HardwarePair::ChannelGetSource(int channel, int* source) { return PAIR_ROUTE(ChannelGetSource(ch, source)); }
int HardwarePair::ChannelSetStimulus(int channel, int index) { return PAIR_ROUTE(ChannelSetStimulus(ch, index)); }
int HardwarePair::ChannelGetStimulus(int channel, int* index) { return PAIR_ROUTE(ChannelGetStimulus(ch, index)); }
int HardwarePair::ChannelSetIClampEnable(int channel, bool enable) {
    return PAIR_ROUTE(ChannelSetIClampEnable(ch, enable));
}
int HardwarePair::ChannelGetIClampEnable(int channel, bool* enable) {
    return PAIR_ROUTE(ChannelGetIClampEnable(ch, enable));
}
int HardwarePair::ChannelSetVcmdEnable(int channel, bool enable) { return PAIR_ROUTE(ChannelSetVcmdEnable(ch, enable)); }
int HardwarePair::ChannelGetVcmdEnable(int channel, bool* enable) {
    return PAIR_ROUTE(ChannelGetVcmdEnable(ch, enable));
}
int HardwarePair::ChannelSetBoostEnable(int channel, bool enable) {
    return PAIR_ROUTE(ChannelSetBoostEnable(ch, enable));
}
int HardwarePair::ChannelGetBoostEnable(int channel, bool* enable) {
    return PAIR_ROUTE(ChannelGetBoostEnable(ch, enable));
}
// There is no channel to route by, so unit A answers for the pair.
int HardwarePair::ChannelGetBoostEnableSupported(bool* supported) {
    return unit_a->ChannelGetBoostEnableSupported(supported);
}
int HardwarePair::ChannelSetBessel(int channel, int value) { return PAIR_ROUTE(ChannelSetBessel(ch, value)); }
int HardwarePair::ChannelGetBessel(int channel, int* value) { return PAIR_ROUTE(ChannelGetBessel(ch, value)); }
int HardwarePair::ChannelSetHPF(int channel, int value) { return PAIR_ROUTE(ChannelSetHPF(ch, value)); }
int HardwarePair::ChannelGetHPF(int channel, int* value) { return PAIR_ROUTE(ChannelGetHPF(ch, value)); }
int HardwarePair::ChannelSetReg(PELMORA_REGISTER r, int channel, double value, bool pct) {
    return PAIR_ROUTE(ChannelSetReg(r, ch, value, pct));
}
int HardwarePair::ChannelGetReg(PELMORA_REGISTER r, int channel, double* value, bool pct) {
    return PAIR_ROUTE(ChannelGetReg(r, ch, value, pct));
}
int HardwarePair::ChannelSetRegEnable(PELMORA_REGISTER r, int channel, bool value) {
    return PAIR_ROUTE(ChannelSetRegEnable(r, ch, value));
}
int HardwarePair::ChannelGetRegEnable(PELMORA_REGISTER r, int channel, bool* value) {
    return PAIR_ROUTE(ChannelGetRegEnable(r, ch, value));
}
int HardwarePair::ChannelSetDigitalLeak(int channel, double digital_leak) {
    return PAIR_ROUTE(ChannelSetDigitalLeak(ch, digital_leak));
}
int HardwarePair::ChannelGetDigitalLeak(int channel, double* digital_leak) {
    return PAIR_ROUTE(ChannelGetDigitalLeak(ch, digital_leak));
}
int HardwarePair::ChannelSetDigitalLeakEnable(int channel, bool enable) {
    return PAIR_ROUTE(ChannelSetDigitalLeakEnable(ch, enable));
}
int HardwarePair::ChannelGetDigitalLeakEnable(int channel, bool* enable) {
    return PAIR_ROUTE(ChannelGetDigitalLeakEnable(ch, enable));
}
double HardwarePair::getMaxLeakFraction(int channel) { return PAIR_ROUTE(getMaxLeakFraction(ch)); }
double HardwarePair::getJP(int channel) { return PAIR_ROUTE(getJP(ch)); }
// The unit's setter returns nothing. routed is declared decltype(auto), so its return statements
// pass on void as well as a value, and setters and getters share one macro.
void HardwarePair::setJP(int channel, double value) { PAIR_ROUTE(setJP(ch, value)); }
double HardwarePair::getLeak(int channel) { return PAIR_ROUTE(getLeak(ch)); }
void HardwarePair::setLeak(int channel, double value) { PAIR_ROUTE(setLeak(ch, value)); }
// The properties come from unit A, although ChannelSetReg may route the value itself to unit B;
// the pair relies on both units describing a register alike.
int HardwarePair::GetRegProps(PELMORA_REGISTER r, pelmora_reg_props* props) { return unit_a->GetRegProps(r, props); }

// ---- Acquisition settings ----------------------------------------------------------

void HardwarePair::enableChannel(int channel, bool enable) { PAIR_ROUTE(enableChannel(ch, enable)); }
void HardwarePair::setBufferSize(unsigned samples_per_chan) {
    // The units work side by side, so the caller waits for the slower one and not for the sum of
    // both.
    bothAtOnce([samples_per_chan](Hardware& u) { u.setBufferSize(samples_per_chan); });
}
void HardwarePair::enableAutoZero(int channel, bool enable, int window_size) {
    PAIR_ROUTE(enableAutoZero(ch, enable, window_size));
}

// ---- Calibration and automatic procedures ------------------------------------------

void HardwarePair::calibrateAsOneUnit(const std::function<void()>& command) {
    // The calls are nested so that the command runs inside unit B's bracket, which itself lies
    // inside unit A's. Both units are thus held as one for the whole command, and it runs once.
    unit_a->calibrateAsOneUnit([&] { unit_b->calibrateAsOneUnit(command); });
}

int HardwarePair::calibrateAll() {
    // One amplifier, one calibration: when a unit's fails (and so puts its own
    // back), the other unit's is undone too. The failure is reported with the
    // failing unit's cause (its own thread's), after the unit's name.
    const CalibrationState before_a = unit_a->calibrationState();
    // Both states are saved before either unit starts. Afterwards it would be too late, because
    // the unit that succeeds has replaced its calibration by the time the other one fails.
    const CalibrationState before_b = unit_b->calibrationState();
    int code_a = 0, code_b = 0;
    std::exception_ptr failed_a, failed_b;
    std::wstring cause_a, cause_b;
    // Failures are caught inside the job, so runConcurrently does not see them and this method can
    // undo the other unit first. The captured references stay valid because both threads are
    // joined before the call returns, and each thread writes to its own unit's variables, so no
    // lock is needed.
    bothAtOnce([&](Hardware& u) {
        const bool a = &u == unit_a;
        try {
            (a ? code_a : code_b) = u.calibrateAll();
        } catch (...) {
            (a ? failed_a : failed_b) = std::current_exception();
            (a ? cause_a : cause_b) = takeFailureCause();
        }
    });
    // Just an exception leads to the undoing below; codes that the units return are passed to the
    // caller.
    if (!failed_a && !failed_b) return firstError(code_a, code_b);
    // When both units failed, unit A's failure is the one reported, as in runConcurrently.
    const std::exception_ptr failed = failed_a ? failed_a : failed_b;
    const std::wstring& cause = failed_a ? cause_a : cause_b;
    // In this case neither unit is restored, and the cause is passed on without a unit's name.
    if (callStopRequested()) {  // the pair is going
        if (!cause.empty()) noteFailureCause(cause);
        std::rethrow_exception(failed);
    }
    try {
        // At most one of these two lines acts: the unit that failed has put its own calibration
        // back, so just the one that succeeded is restored. When both failed, nothing is left to
        // do here.
        if (!failed_a) unit_a->restoreCalibrationState(before_a);
        if (!failed_b) unit_b->restoreCalibrationState(before_b);
    } catch (...) {
        // The calibration's own failure is the one reported.
    }
    // Drops a cause that the restoring may have noted, so that the calibration's own cause takes
    // its place.
    takeFailureCause();
    noteFailureCause(namedCause(unitName(failed_a ? *unit_a : *unit_b, bool(failed_a)), failed, cause));
    std::rethrow_exception(failed);
}
void HardwarePair::autoCalibrateAll(bool enable, int stimulus_index) {
    bothAtOnce([=](Hardware& u) { u.autoCalibrateAll(enable, stimulus_index); });
}
void HardwarePair::setAutoCalibrateEnable(bool enable) {
    // Runs on the calling thread, one unit after the other: an exception from unit A leaves unit
    // B's setting as it was.
    unit_a->setAutoCalibrateEnable(enable);
    unit_b->setAutoCalibrateEnable(enable);
}
bool HardwarePair::getAutoCalibrateEnable() {
    // The pair counts as enabled when both units are. If one has been switched off through its own
    // handle, the pair reports false although the other is still on.
    return unit_a->getAutoCalibrateEnable() && unit_b->getAutoCalibrateEnable();
}
void HardwarePair::autoCalibrateADC(bool enable, int stimulus_index) {
    bothAtOnce([=](Hardware& u) { u.autoCalibrateADC(enable, stimulus_index); });
}
void HardwarePair::applyCalibrationOffsets(bool enable) {
    unit_a->applyCalibrationOffsets(enable);
    unit_b->applyCalibrationOffsets(enable);
}
void HardwarePair::updateChannelOffsets(int channel) { PAIR_ROUTE(updateChannelOffsets(ch)); }
void HardwarePair::getAutoCalibrateOffset(int channel, int* offset) { PAIR_ROUTE(getAutoCalibrateOffset(ch, offset)); }
void HardwarePair::setAutoCalibrateOffset(int channel, int offset) { PAIR_ROUTE(setAutoCalibrateOffset(ch, offset)); }
void HardwarePair::autoCalibrateFinish(bool enable, int stimulus_index) {
    bothAtOnce([=](Hardware& u) { u.autoCalibrateFinish(enable, stimulus_index); });
}
void HardwarePair::autoScale(bool enable, int stimulus_index) {
    bothAtOnce([=](Hardware& u) { u.autoScale(enable, stimulus_index); });
}
void HardwarePair::autoScaleAlternate(bool enable, int stimulus_index) {
    bothAtOnce([=](Hardware& u) { u.autoScaleAlternate(enable, stimulus_index); });
}
void HardwarePair::setAutoScaleEnable(bool enable) {
    unit_a->setAutoScaleEnable(enable);
    unit_b->setAutoScaleEnable(enable);
}
// Needs both units, like getAutoCalibrateEnable: one enabled unit is not enough.
bool HardwarePair::getAutoScaleEnable() { return unit_a->getAutoScaleEnable() && unit_b->getAutoScaleEnable(); }
void HardwarePair::autoOffset(double jp_delta, int stimulus_index) {
    bothAtOnce([=](Hardware& u) { u.autoOffset(jp_delta, stimulus_index); });
}
void HardwarePair::autoOffsetIcmd(bool enable, int stimulus_index) {
    bothAtOnce([=](Hardware& u) { u.autoOffsetIcmd(enable, stimulus_index); });
}
void HardwarePair::autoOffsetIcmdDigital(bool enable, int stimulus_index) {
    bothAtOnce([=](Hardware& u) { u.autoOffsetIcmdDigital(enable, stimulus_index); });
}
void HardwarePair::applyStimulusDacCalibration(bool enable) {
    unit_a->applyStimulusDacCalibration(enable);
    unit_b->applyStimulusDacCalibration(enable);
}
void HardwarePair::setOffsetAdjustMode(int channel, int mode) { PAIR_ROUTE(setOffsetAdjustMode(ch, mode)); }
int HardwarePair::getOffsetAdjustMode(int channel) { return PAIR_ROUTE(getOffsetAdjustMode(ch)); }

void HardwarePair::autoCompensate(double v_hold, double t_hold, double v_step, double t_step, bool leak,
                                  bool digital_leak, bool cfast, bool cslow_a, bool cslow_b, bool cslow_c,
                                  bool cslow_d, bool artifact, double bias, int iterations, int stimulus_index) {
    // The braces fill AutoCompArgs by position, so this list must follow the order of its members.
    // Seven bool values stand side by side from leak to cslow_d, and two of them swapped would
    // still compile. Packing the arguments lets each job carry its own copy in a single capture.
    const AutoCompArgs args{v_hold, t_hold,  v_step,  t_step,  leak,     digital_leak, cfast,         cslow_a,
                            cslow_b, cslow_c, cslow_d, artifact, bias, iterations,   stimulus_index};
    bothAtOnce([args](Hardware& u) { u.autoCompensateArgs(args); });
}

int HardwarePair::autoArtifactDecayStart(double time_fraction) {
    const int code_a = unit_a->autoArtifactDecayStart(time_fraction);
    // A non-zero code from unit A ends the call before unit B is started.
    if (code_a != 0) return code_a;
    return unit_b->autoArtifactDecayStart(time_fraction);
}

// Unit A on its own thread, unit B on the calling thread meanwhile.
int HardwarePair::autoArtifactUpdate(double v_hold, double t_hold, double v_step, double t_step, int iterations,
                                     int stimulus_index) {
    int code_a = 0, code_b = 0;
    std::exception_ptr failure_a, failure_b;
    // The capture calls callStops on the calling thread, before the new thread runs, and the new
    // thread then adopts the result. The other captures are references to locals, which is allowed
    // because the thread is joined below.
    std::thread thread_a([&, stops = callStops()] {
        AdoptCallStops caller(stops);
        try {
            code_a = unit_a->autoArtifactUpdate(v_hold, t_hold, v_step, t_step, iterations, stimulus_index);
        } catch (...) {
            failure_a = std::current_exception();
        }
    });
    // Unit B's exception is held back until thread_a has been joined. Leaving this scope with a
    // joinable thread would terminate the program.
    try {
        code_b = unit_b->autoArtifactUpdate(v_hold, t_hold, v_step, t_step, iterations, stimulus_index);
    } catch (...) {
        failure_b = std::current_exception();
    }
    thread_a.join();
    // Looked at after the join, so thread_a has finished writing. Unit A's failure goes before
    // unit B's when both have one.
    if (failure_a) std::rethrow_exception(failure_a);
    if (failure_b) std::rethrow_exception(failure_b);
    return firstError(code_a, code_b);
}

void HardwarePair::autoArtifactEnable(bool enable, int stimulus_index) {
    bothAtOnce([=](Hardware& u) { u.autoArtifactEnable(enable, stimulus_index); });
}
double HardwarePair::autoArtifactGetCapacitance(int channel) { return PAIR_ROUTE(autoArtifactGetCapacitance(ch)); }
int HardwarePair::autoArtifactGetSize(int channel) { return PAIR_ROUTE(autoArtifactGetSize(ch)); }
void HardwarePair::autoArtifactGet(int channel, double* artifact, int max_size, int* actual_size) {
    PAIR_ROUTE(autoArtifactGet(ch, artifact, max_size, actual_size));
}
void HardwarePair::autoArtifactSet(int channel, const double* artifact, int size) {
    PAIR_ROUTE(autoArtifactSet(ch, artifact, size));
}
void HardwarePair::autoFrequencyBoostFilter(int lpf_width, int stimulus) {
    bothAtOnce([=](Hardware& u) { u.autoFrequencyBoostFilter(lpf_width, stimulus); });
}

// ---- Outputs and stimuli -----------------------------------------------------------

void HardwarePair::setUtilityDAC(double value, int index) {
    bothAtOnce([=](Hardware& u) { u.setUtilityDAC(value, index); });
}
void HardwarePair::setTriggerOut(int index) {
    bothAtOnce([=](Hardware& u) { u.setTriggerOut(index); });
}
void HardwarePair::setStimulusHold(double value, int index) {
    bothAtOnce([=](Hardware& u) { u.setStimulusHold(value, index); });
}
void HardwarePair::setVcmd(const Vcmd& vcmd, int index) {
    // Each job holds its own copy of the command, because bothAtOnce copies the lambda once per
    // unit. The two threads therefore do not share a Vcmd.
    bothAtOnce([copy = Vcmd(vcmd), index](Hardware& u) { u.setVcmd(copy, index); });
}
// The reference leads into unit A, so a change made through it reaches A's stimulus alone. setVcmd
// is the way to change both units.
Vcmd& HardwarePair::getStimulus(int index) { return unit_a->getStimulus(index); }
std::uint64_t HardwarePair::getMaxStimulusSampleCount(double sample_period) {
    return unit_a->getMaxStimulusSampleCount(sample_period);
}
std::uint64_t HardwarePair::getStimulusSampleCount(int index, double sample_period) {
    return unit_a->getStimulusSampleCount(index, sample_period);
}

// ---- Acquisition -------------------------------------------------------------------

void HardwarePair::enterActivity(Activity kind) {
    unit_a->enterActivity(kind);
    try {
        // Either both units enter the activity or neither does: when unit B refuses, unit A leaves
        // again and B's exception goes on to the caller.
        unit_b->enterActivity(kind);
    } catch (...) {
        unit_a->leaveActivity(kind);
        throw;
    }
}

void HardwarePair::leaveActivity(Activity kind) noexcept {
    // Leaves in the reverse order of enterActivity.
    unit_b->leaveActivity(kind);
    unit_a->leaveActivity(kind);
}

std::uint64_t HardwarePair::stopCount() {
    std::lock_guard<std::mutex> lock(stop_mutex);
    // The counter only goes up. Comparing it with a value read earlier tells whether a stop came
    // in between, and unlike a flag it needs no reset that could wipe out a stop made at the same
    // moment.
    return stops_made;
}

// Gives back a lock that owns the unit's channel_users, or an empty one when the pair was stopped
// while waiting. The caller must test owns_lock before it uses the unit.
std::shared_lock<std::shared_mutex> HardwarePair::useUnitChannels(Hardware& unit, std::uint64_t stops_before) {
    std::shared_lock<std::shared_mutex> lock(unit.channel_users, std::try_to_lock);
    if (lock.owns_lock()) return lock;
    // The probe is called just when the first attempt has failed, right before the waiting starts.
    if (UnitWaitProbe probe = unit_wait_probe.load()) probe(unit);
    // Woken by a stop of the pair; the end of the unit's call and a closing
    // are looked at between waits.
    for (;;) {
        {
            std::unique_lock<std::mutex> stops(stop_mutex);
            // Releasing channel_users does not signal stop_made, so the wait is cut into slices of
            // 10 ms, each followed by another attempt at the lock. The predicate ignores wake-ups
            // without a stop and returns at once if the stop came before the wait.
            stop_made.wait_for(stops, std::chrono::milliseconds(10), [&] { return stops_made != stops_before; });
            if (stops_made != stops_before) return {};
        }
        // Called after the inner block has released stop_mutex, so stopAcquire can still count a
        // stop meanwhile.
        stopIfClosing();
        // The failed first attempt left the lock object tied to the mutex without owning it, so it
        // can simply be tried again.
        if (lock.try_lock()) return lock;
    }
}

void HardwarePair::startAcquire(int sample_period_multiplier, bool continuous, bool start_stimuli,
                                bool continuous_stimuli, bool start_on_trigger, bool from_procedure) {
    // Read before any waiting, so that a stop arriving at any later point of this method changes
    // the count and is noticed.
    const std::uint64_t stops_before = stopCount();
    // Both locks are held until the method returns, so they cover the starts and also the stops
    // made when something goes wrong. A stop during the waiting ends the method before either unit
    // has started.
    const auto channels_a = useUnitChannels(*unit_a, stops_before);
    if (!channels_a.owns_lock()) return;
    const auto channels_b = useUnitChannels(*unit_b, stops_before);
    if (!channels_b.owns_lock()) return;
    unit_a->startAcquire(sample_period_multiplier, continuous, start_stimuli, continuous_stimuli, start_on_trigger,
                         from_procedure);
    // Unit B refusing, or a stop or a closing of the pair meanwhile, ends
    // unit A's acquisition again: the pair streams whole or not at all.
    try {
        // If the count went from 4 to 5 while unit A was starting, unit B is not started at all,
        // and the check at the end stops A.
        if (stopCount() == stops_before) {
            unit_b->startAcquire(sample_period_multiplier, continuous, start_stimuli, continuous_stimuli,
                                 start_on_trigger, from_procedure);
        }
    } catch (...) {
        try {
            unit_a->stopAcquire();
        } catch (...) {
            // Unit B's failure is the one reported.
        }
        throw;
    }
    // stopAcquire of the pair may have reached a unit before that unit was started here, and its
    // stop would then have had no acquisition to end. Seeing the changed count, this line stops
    // both units once more.
    if (stopCount() != stops_before) bothAtOnce([](Hardware& u) { u.stopAcquire(); });
}
bool HardwarePair::useStimulusStartWorkaround() {
    // Both units are asked, A first, and unit B's answer is the one returned.
    unit_a->useStimulusStartWorkaround();
    return unit_b->useStimulusStartWorkaround();
}
int HardwarePair::startStimulusWorkaround() {
    unit_a->startStimulusWorkaround();
    return unit_b->startStimulusWorkaround();
}
void HardwarePair::startStimulus(const int* stimulus_indices, int count, bool start, bool continuous,
                                 int sample_period_multiplier, bool from_procedure) {
    // The lambda copies the pointer and not the indices behind it. The caller's array just has to
    // last until this call returns, because both jobs have ended by then.
    bothAtOnce([=](Hardware& u) {
        u.startStimulus(stimulus_indices, count, start, continuous, sample_period_multiplier, from_procedure);
    });
}
void HardwarePair::stopStimulus(int stimulus_index, bool continuous) {
    bothAtOnce([=](Hardware& u) { u.stopStimulus(stimulus_index, continuous); });
}
void HardwarePair::stopAcquire() {
    {
        std::lock_guard<std::mutex> lock(stop_mutex);
        // Counted before the units are stopped, so a startAcquire running at the same time sees
        // the stop at its next look at the count, even if it starts a unit after that unit's stop
        // below.
        ++stops_made;
    }
    // Wakes a startAcquire that is waiting in useUnitChannels. The mutex has been released by now,
    // so the woken thread can take it straight away.
    stop_made.notify_all();
    bothAtOnce([](Hardware& u) { u.stopAcquire(); });
}
// The pair acquires as a whole: while just one unit is streaming, for example between the two
// starts in startAcquire, the answer is false.
bool HardwarePair::isAcquiring() { return unit_a->isAcquiring() && unit_b->isAcquiring(); }
bool HardwarePair::isAcquireContinuous() { return unit_a->isAcquireContinuous() && unit_b->isAcquireContinuous(); }

void HardwarePair::swFilterEnable(bool enable, int channel) { PAIR_ROUTE(swFilterEnable(enable, ch)); }
void HardwarePair::swFilterSet(const std::vector<double>& kernel, int channel) { PAIR_ROUTE(swFilterSet(kernel, ch)); }
void HardwarePair::swFilterAutoDownsample(bool enable, int channel) {
    PAIR_ROUTE(swFilterAutoDownsample(enable, ch));
}

// For all channels: what every channel of both units has, the smaller count.
unsigned HardwarePair::getSamplesAvailable(int channel) {
    // Handled apart because routed would return unit B's count alone. With 500 samples in A and
    // 480 in B, the result is 480.
    if (channel == ALL_CHANNELS)
        return std::min(unit_a->getSamplesAvailable(ALL_CHANNELS), unit_b->getSamplesAvailable(ALL_CHANNELS));
    return PAIR_ROUTE(getSamplesAvailable(ch));
}
double HardwarePair::getI2DScale(int channel) { return PAIR_ROUTE(getI2DScale(ch)); }
bool HardwarePair::readClipDetect(int channel) { return PAIR_ROUTE(readClipDetect(ch)); }

unsigned HardwarePair::acquireReadI(int chan, short* data, int requested_samples,
                                    std::uint64_t* first_sample_timestamp, bool* last_sample_flag) {
    // Written out because the parameter is called chan, while PAIR_ROUTE needs one called channel.
    // The shift of channel numbers is the same.
    return routed(chan, [&](Hardware& u, int ch) {
        return u.acquireReadI(ch, data, requested_samples, first_sample_timestamp, last_sample_flag);
    });
}
unsigned HardwarePair::acquireReadD(int chan, double* data, int requested_samples,
                                    std::uint64_t* first_sample_timestamp, bool* last_sample_flag) {
    return routed(chan, [&](Hardware& u, int ch) {
        return u.acquireReadD(ch, data, requested_samples, first_sample_timestamp, last_sample_flag);
    });
}
unsigned HardwarePair::acquireReadF(int chan, float* data, int requested_samples,
                                    std::uint64_t* first_sample_timestamp, bool* last_sample_flag) {
    return routed(chan, [&](Hardware& u, int ch) {
        return u.acquireReadF(ch, data, requested_samples, first_sample_timestamp, last_sample_flag);
    });
}

// ---- Gain, source and stimulus selection ---------------------------------------------

void HardwarePair::setSourceIndex(int channel, int source) { PAIR_ROUTE(setSourceIndex(ch, source)); }
int HardwarePair::getSourceIndex(int channel) { return PAIR_ROUTE(getSourceIndex(ch)); }
int HardwarePair::getGainIndex(int channel) { return PAIR_ROUTE(getGainIndex(ch)); }
void HardwarePair::setGainIndex(int channel, int index, bool apply) { PAIR_ROUTE(setGainIndex(ch, index, apply)); }
// The selection always reaches the device of the unit.
void HardwarePair::setStimulusSelect(int channel, int stimulus_index, bool) {
    PAIR_ROUTE(setStimulusSelect(ch, stimulus_index, true));
}
void HardwarePair::setUtilityStimulus(int, int) {}
void HardwarePair::setTelegraphEnable(bool enable) {
    // No channel is given, so the switch goes to both units, one after the other.
    unit_a->setTelegraphEnable(enable);
    unit_b->setTelegraphEnable(enable);
}
// Telegraph outputs belong to channels: the unit that owns the channel applies it.
void HardwarePair::applyTelegraph(int channel) { PAIR_ROUTE(applyTelegraph(ch)); }

// This conversion and the three after it are asked of unit A alone, so the pair relies on unit B
// converting in the same way.
double HardwarePair::besselValue2Freq(int value) { return unit_a->besselValue2Freq(value); }
int HardwarePair::besselFreq2Value(double khz) { return unit_a->besselFreq2Value(khz); }
double HardwarePair::hpfValue2Freq(int value) { return unit_a->hpfValue2Freq(value); }
int HardwarePair::hpfFreq2Value(double hz) { return unit_a->hpfFreq2Value(hz); }
void HardwarePair::setOptionFlag(bool value) {
    unit_a->setOptionFlag(value);
    unit_b->setOptionFlag(value);
}
void HardwarePair::writeDacWord(unsigned dac, unsigned code) {
    // The same word goes to the same DAC number in both units; there is no way to address one of
    // them through the pair.
    bothAtOnce([=](Hardware& u) { u.writeDacWord(dac, code); });
}

// ---- Counts and labels ---------------------------------------------------------------

const wchar_t* HardwarePair::getGainLabel(int gain_index) { return unit_a->getGainLabel(gain_index); }
// Labels are taken from unit A, in line with copyProperties, which takes the gain count from there
// too.
const wchar_t* HardwarePair::getGain1Label(int gain_index) { return unit_a->getGain1Label(gain_index); }
const wchar_t* HardwarePair::getGain2Label(int gain_index) { return unit_a->getGain2Label(gain_index); }
const wchar_t* HardwarePair::getSourceLabel(int source_index) { return unit_a->getSourceLabel(source_index); }

AcquisitionChannel& HardwarePair::getQueue(int channel) {
    const int na = unit_a->getChannelCount();
    // Returns the unit's own queue and not a copy, so samples read through it are consumed for the
    // unit as well.
    return channel < na ? unit_a->getQueue(channel) : unit_b->getQueue(channel - na);
}

// Splits the list by unit; a unit without channels in it is not called.
void HardwarePair::doZap(double amplitude, double duration, const int* channel_list, int channel_count) {
    // A null list is accepted together with a count of zero, in which case no job is made and
    // nothing happens.
    if (channel_count > 0 && !channel_list) QDU_THROW(PELMORA_ERR_ARGUMENT_POINTER_NULL);
    const int na = unit_a->getChannelCount();
    std::vector<int> list_a, list_b;
    for (int i = 0; i < channel_count; ++i) {
        const int ch = channel_list[i];
        // With 8 channels in unit A, the list 1, 9, 3 becomes 1, 3 for A and 1 for B. The order
        // within each unit is kept, and duplicates are passed on.
        if (ch < na)
            list_a.push_back(ch);
        else
            list_b.push_back(ch - na);
    }
    std::vector<std::function<void()>> jobs;
    if (!list_a.empty())
        jobs.emplace_back([=, unit = unit_a] {
            unit->doZap(amplitude, duration, list_a.data(), static_cast<int>(list_a.size()));
        });
    if (!list_b.empty())
        jobs.emplace_back([=, unit = unit_b] {
            unit->doZap(amplitude, duration, list_b.data(), static_cast<int>(list_b.size()));
        });
    // No names are given, so a unit's cause is reported as it is, without the unit in front. The
    // jobs own copies of the lists, and both have ended when this returns.
    runConcurrently(jobs);
}

int HardwarePair::getHWVersion() { return unit_a->getHWVersion(); }

// offs holds one value per channel of the pair: unit A's first, then unit B's.
int HardwarePair::getAcquireOffsets(int g, double* offs) {
    // Checked here because the offset for unit B is added to the pointer before B could look at
    // it.
    if (!offs) QDU_THROW(PELMORA_ERR_RETURN_POINTER_NULL);
    const int code_a = unit_a->getAcquireOffsets(g, offs);
    // With 8 channels in unit A, unit B's values start at offs[8], so the array must have room for
    // the channels of both units. B is called even when A returned an error code.
    const int code_b = unit_b->getAcquireOffsets(g, offs + unit_a->getChannelCount());
    return firstError(code_a, code_b);
}
int HardwarePair::setAcquireOffsets(int g, const double* offs) {
    if (!offs) QDU_THROW(PELMORA_ERR_ARGUMENT_POINTER_NULL);
    const int code_a = unit_a->setAcquireOffsets(g, offs);
    // The same layout as in getAcquireOffsets, so an array filled there can be handed back here
    // unchanged. When unit A returns an error code, unit B's offsets are still set.
    const int code_b = unit_b->setAcquireOffsets(g, offs + unit_a->getChannelCount());
    return firstError(code_a, code_b);
}

#undef PAIR_ROUTE

}  // namespace DariduzUVO
