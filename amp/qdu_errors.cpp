/*
 * Turns error codes into names and message texts, and turns the exception being handled into an
 * error code. One constant table holds a row of code, name and message for each known code, and
 * find_code is the single way into it. errnum_name and error_message_text differ in what they do
 * with a code that has no row: the first makes up a name from the number, the second returns null.
 * current_exception_code does not use the table; its result can be passed to either of the others.
 * Nothing here changes after start-up, so the lookups share no mutable state.
 */
#include "qdu_errors.h"

#include <exception>
#include <iterator>

#include "qdu_format.h"

namespace {

// One row of the table below. Both texts are string literals, so the pointers stay valid for the
// life of the program and nobody frees them. A new error code needs a row here; without one it
// still gets a name built from its number, but no message.
struct ErrorCode {
    PELMORA_ERRNUM code;
    const char* name;
    // PELMORA_ERR_BAD_FIRMWARE_VERSION is the row that uses null, so whoever reads this field has
    // to allow for it even when the code was found.
    const wchar_t* message;  // null: the code has no message
};

// clang-format off
constexpr ErrorCode error_codes[] = {
    {PELMORA_ERR_OK,                                "PELMORA_ERR_OK",                                L"Success!"},
    {PELMORA_ERR_NOT_IMPLEMENTED,                   "PELMORA_ERR_NOT_IMPLEMENTED",                   L"Function hasn't been implemented yet."},
    {PELMORA_ERR_NOT_SUPPORTED,                     "PELMORA_ERR_NOT_SUPPORTED",                     L"The request is not supported by the hardware."},
    {PELMORA_ERR_BAD_HANDLE,                        "PELMORA_ERR_BAD_HANDLE",                        L"Bad handle."},
    {PELMORA_ERR_INVALID_CHANNEL,                   "PELMORA_ERR_INVALID_CHANNEL",                   L"Invalid channel index."},
    {PELMORA_ERR_INVALID_STIMULUS,                  "PELMORA_ERR_INVALID_STIMULUS",                  L"Invalid stimulus index."},
    {PELMORA_ERR_INVALID_CHOICE,                    "PELMORA_ERR_INVALID_CHOICE",                    L"Invalid register choice."},
    {PELMORA_ERR_ALLCHAN_NOT_ALLOWED,               "PELMORA_ERR_ALLCHAN_NOT_ALLOWED",               L"Specifying all channels is not allowed here."},
    {PELMORA_ERR_RETURN_POINTER_NULL,               "PELMORA_ERR_RETURN_POINTER_NULL",               L"Return pointer is NULL or invalid."},
    {PELMORA_ERR_ARGUMENT_POINTER_NULL,             "PELMORA_ERR_ARGUMENT_POINTER_NULL",             L"Input data pointer passed to function is NULL."},
    {PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE,            "PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE",            L"The attempted value set is outside the range of the hardware."},
    {PELMORA_ERR_INVALID_REGISTER_COMBINATION,      "PELMORA_ERR_INVALID_REGISTER_COMBINATION",      L"Invalid register combination. One of the following constraints was not met: 1) Leak must be greater than Rseries when both are converted to Ohms."},
    {PELMORA_ERR_DEVICE_CONTENTION,                 "PELMORA_ERR_DEVICE_CONTENTION",                 L"Attempting to perform two tasks that require exclusive access to the device."},
    {PELMORA_ERR_INTERNAL,                          "PELMORA_ERR_INTERNAL",                          L"An internal error occured in PelmoraAmp.dll"},
    {PELMORA_ERR_FILE_DOES_NOT_EXIST,               "PELMORA_ERR_FILE_DOES_NOT_EXIST",               L"Could not locate file specified."},
    {PELMORA_ERR_BAD_FILE_FORMAT,                   "PELMORA_ERR_BAD_FILE_FORMAT",                   L"Configuration or calibration info not found or is invalid."},
    {PELMORA_ERR_STD_EXCEPTION,                     "PELMORA_ERR_STD_EXCEPTION",                     L"An unknown standard exception occurred in PelmoraAmp."},
    {PELMORA_ERRO_UNKNOWN_EXCEPTION,                "PELMORA_ERRO_UNKNOWN_EXCEPTION",                L"An unknown exception occurred in PelmoraAmp."},
    {PELMORA_ERR_OKLIB_NOT_FOUND,                   "PELMORA_ERR_OKLIB_NOT_FOUND",                   L"Unable to find the Opal Kelly library.  Is okFrontPanel.dll missing?"},
    {PELMORA_ERR_DEVICE_OPEN_FAILED,                "PELMORA_ERR_DEVICE_OPEN_FAILED",                L"Unable to open the device. Is it powered on and connected?"},
    {PELMORA_ERR_DEVICE_INIT_FAILED,                "PELMORA_ERR_DEVICE_INIT_FAILED",                L"Device initialization failed.  Are the proper firmware files (*.bit) present?"},
    {PELMORA_ERR_INVALID_DEVICE_INDEX,              "PELMORA_ERR_INVALID_DEVICE_INDEX",              L"Attempting to initialize using an invalid device index."},
    {PELMORA_ERR_BAD_FIRMWARE_VERSION,              "PELMORA_ERR_BAD_FIRMWARE_VERSION",              nullptr},
    {PELMORA_ERR_STIMULUS_INVALID_SEGMENT_COUNT,    "PELMORA_ERR_STIMULUS_INVALID_SEGMENT_COUNT",    L"Number of stimulus segments is less than 3 or exceeds the maximum allowed by hardware."},
    {PELMORA_ERR_STIMULUS_INVALID_DURATION,         "PELMORA_ERR_STIMULUS_INVALID_DURATION",         L"Stimulus segment duration not within the valid range of the hardware."},
    {PELMORA_ERR_STIMULUS_INVALID_VALUE,            "PELMORA_ERR_STIMULUS_INVALID_VALUE",            L"Stimulus segment amplitude not within the valid range of the hardware."},
    {PELMORA_ERR_STIMULUS_INVALID_DURATION_DELTA,   "PELMORA_ERR_STIMULUS_INVALID_DURATION_DELTA",   L"The stimulus delta_count causes a delta segment's duration to be invalid by the final delta iteration."},
    {PELMORA_ERR_STIMULUS_INVALID_VALUE_DELTA,      "PELMORA_ERR_STIMULUS_INVALID_VALUE_DELTA",      L"The stimulus delta_count causes a delta segment's value to be invalid by the final delta iteration."},
    {PELMORA_ERR_STIMULUS_INVALID_RAMP_STEP_COUNT,  "PELMORA_ERR_STIMULUS_INVALID_RAMP_STEP_COUNT",  L"The number of ramp steps specified for a ramp segment exceeds the maximum ramp steps supported by the hardware."},
    {PELMORA_ERR_STIMULUS_INVALID_RAMP_END_VALUE,   "PELMORA_ERR_STIMULUS_INVALID_RAMP_END_VALUE",   L"The amplitude at the end of a ramp segment exceeds limits of the hardware."},
    {PELMORA_ERR_STIMULUS_INVALID_DELTA_COUNT,      "PELMORA_ERR_STIMULUS_INVALID_DELTA_COUNT",      L"The number of stimulus delta iterations exceeds the limits of the hardware."},
    {PELMORA_ERR_STIMULUS_INVALID_REPEAT_COUNT,     "PELMORA_ERR_STIMULUS_INVALID_REPEAT_COUNT",     L"The number of stimulus repeat iterations exceeds the limits of the hardware."},
    {PELMORA_ERR_STIMULUS_INVALID_SEGMENT_SEQUENCE, "PELMORA_ERR_STIMULUS_INVALID_SEGMENT_SEQUENCE", L"A stimulus must have 3 or more segments and must start and end with segments of type SET."},
    {PELMORA_ERR_STIMULUS_INVALID_SIZE,             "PELMORA_ERR_STIMULUS_INVALID_SIZE",             L"Streaming stimulus size must be a multiple of the number of outputs."},
    {PELMORA_ERR_INVALID_SAMPLE_PERIOD,             "PELMORA_ERR_INVALID_SAMPLE_PERIOD",             L"Requested sample period not supported by the hardware."},
    {PELMORA_ERR_HW_BUFFER_OVERFLOW,                "PELMORA_ERR_HW_BUFFER_OVERFLOW",                L"Hardware buffer overflow detected during acquisition."},
    {PELMORA_ERR_SW_BUFFER_OVERFLOW,                "PELMORA_ERR_SW_BUFFER_OVERFLOW",                L"The software skid buffer holding raw usb data overflowed."},
    {PELMORA_ERR_ACQ_CRC_FAILED,                    "PELMORA_ERR_ACQ_CRC_FAILED",                    L"Corrupted data detected during acquisition."},
    {PELMORA_ERR_CHANNEL_BUFFER_OVERFLOW,           "PELMORA_ERR_CHANNEL_BUFFER_OVERFLOW",           L"An individual channel's software buffer overflowed."},
};
// clang-format on

const ErrorCode* find_code(int code) {
    // A linear search from the top; should two rows ever carry the same number, the earlier one
    // would win. The order of the rows does not matter otherwise.
    for (const ErrorCode& entry : error_codes) {
        // The comparison is made on int so that a caller can look up any number, including one
        // that matches no enumerator.
        if (static_cast<int>(entry.code) == code) return &entry;
    }
    // Null means that the code is not in the table, and both callers below test for it before they
    // use the entry.
    return nullptr;
}

}  // namespace

// Always yields a printable name. For a known code it is the spelling of the enumerator, copied
// into the returned string, so the caller owns the result.
std::string errnum_name(PELMORA_ERRNUM value) {
    if (const ErrorCode* entry = find_code(static_cast<int>(value))) return entry->name;
    // The number is put between the parentheses as to_hex_string writes it, so an unlisted value
    // can still be told apart from others in a log.
    return "PELMORA_ERR_(" + to_hex_string(static_cast<int>(value)) + ")";
}

namespace qdu {

// Returns a pointer to a static literal, which the caller must neither free nor change. Null has
// two causes: the code has no row, or its row has no message. Building a std::wstring straight
// from the result is therefore undefined behaviour in both cases, so test it first.
const wchar_t* error_message_text(int code) {
    const ErrorCode* entry = find_code(code);
    return entry ? entry->message : nullptr;
}

}  // namespace qdu

namespace qdu {

// Call this only while an exception is being handled, that is, from a catch block or from a
// function called by one. It throws the current exception again and lets the handlers sort it by
// type, which spares each catch (...) its own list of types. The outer handler stays active
// afterwards and can still rethrow the exception.
PELMORA_ERRNUM current_exception_code() noexcept {
    try {
        // With no exception being handled, this statement ends the program through std::terminate.
        throw;
    } catch (PELMORA_ERRNUM e) {
        // Handlers match by type without converting numbers, so only a thrown PELMORA_ERRNUM keeps
        // its code. A plain int thrown with the same value would end in the last handler.
        return e;
    } catch (const std::exception&) {
        // Covers the standard exceptions and classes derived from them, such as std::bad_alloc
        // from a failed allocation. The what() text is not kept, so a caller that wants it has to
        // read it in its own handler.
        return PELMORA_ERR_STD_EXCEPTION;
    } catch (...) {
        // This handler must remain: the function is noexcept, so an exception of any other type
        // that got past it would end the program.
        return PELMORA_ERRO_UNKNOWN_EXCEPTION;
    }
}

}  // namespace qdu
