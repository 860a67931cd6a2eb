// Exported functions of PelmoraAmp: error texts, tracing, enumeration,
// opening and closing.
#include <sys/stat.h>

#include <memory>
#include <string>

#include "api_frame.h"
#include "device_families.h"
#include "enumeration_trace.h"
#include "hardware_pair.h"
#include "pelmora_amp.h"
#include "qdu_errors.h"
#include "qdu_trace.h"
#include "src/pelmora_packet/usb_debug_logs.h"

using namespace DariduzUVO;

namespace {

// Its mere existence switches tracing on at the next opening.
constexpr const char* force_marker = "debugPelmoraAmpForce";
constexpr const char* default_trace_file = "pelmora_debug.txt";

bool markerPresent() {
    // Looks in the current directory of the process, since the name is relative. lstat does not
    // follow a symbolic link, so a link whose target is gone still counts as present; the marker's
    // content is not read.
    struct stat info {};
    return ::lstat(force_marker, &info) == 0;
}

}  // namespace

PELMORA_API const wchar_t* pelmora_error_message(PELMORA_ERRNUM errnum) {
    API_TRACE("errnum", errnum);
    return qdu::error_message_text(static_cast<int>(errnum));
}

PELMORA_API int pelmora_debug(const char* filename) {
    return api::switchTracing(filename) ? PELMORA_ERR_OK : PELMORA_ERR_FILE_DOES_NOT_EXIST;
}

PELMORA_API int pelmora_debug_default(void) { return pelmora_debug(default_trace_file); }

PELMORA_API int pelmora_error_set_callback(int h, pelmora_error_callback callback) {
    API_TRY
        api::checkHandle(h).setErrorCallback(callback);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

PELMORA_API int pelmora_enumerate(int* device_count) {
    API_TRACE("device_count", device_count);
    API_TRY
        api::checkNotShutDown();
        if (!device_count) API_THROW(PELMORA_ERR_RETURN_POINTER_NULL);
        // Has to be recursive, because pelmora_initialize calls this function while it already
        // holds the same mutex.
        std::lock_guard<std::recursive_timed_mutex> lock(api::deviceListMutex());
        *device_count = 0;
        // Emptied before the families are asked and filled only once all of them have answered: if
        // one throws midway, the count stays 0 and no record of an earlier enumeration can still
        // be picked by index.
        api::deviceList().clear();
        std::vector<pelmora_hw_props> found;
        for (DeviceFamily* family : deviceFamilies()) family->enumerate(found);
        api::deviceList() = std::move(found);
        *device_count = static_cast<int>(api::deviceList().size());
        traceEnumerationLine(__LINE__, "Enumerated ", *device_count, " Pelmora amplifiers.");
        return PELMORA_ERR_OK;
    API_CATCH(-1)
}

PELMORA_API int pelmora_enumerate_get(int device_index, pelmora_hw_props* description) {
    API_TRACE("device_index, description", device_index, description);
    API_TRY
        api::checkNotShutDown();
        if (!description) API_THROW(PELMORA_ERR_RETURN_POINTER_NULL);
        // The index refers to the latest enumeration, which this call does not start itself; with
        // an empty list even index 0 is refused. The lock keeps the list unchanged between the
        // range check and the copy.
        std::lock_guard<std::recursive_timed_mutex> lock(api::deviceListMutex());
        const std::vector<pelmora_hw_props>& list = api::deviceList();
        if (device_index < 0 || device_index >= static_cast<int>(list.size()))
            API_THROW(PELMORA_ERR_INVALID_DEVICE_INDEX);
        *description = list[static_cast<std::size_t>(device_index)];
        return PELMORA_ERR_OK;
    API_CATCH(-1)
}

PELMORA_API int pelmora_initialize(int* ph, int device_index) {
    if (!api::shutDown()) {
        // Done before API_TRACE, so that a trace switched on by the marker can already record this
        // very call. A trace that is running is left as it is.
        if (!api::tracing() && markerPresent()) pelmora_debug_default();
        open_usb_debug_logs();
    }
    API_TRACE("ph, device_index", ph, device_index);
    API_TRY
        api::checkNotShutDown();
        std::lock_guard<std::recursive_timed_mutex> lock(api::deviceListMutex());
        if (api::deviceList().empty()) {
            int count = 0;
            // The nested call has already gone through its own API_CATCH, so its code is returned
            // as it is; throwing it here would handle the same failure twice.
            if (const int r = pelmora_enumerate(&count)) return r;
        }
        const std::vector<pelmora_hw_props>& list = api::deviceList();
        if (list.empty()) API_THROW(PELMORA_ERR_DEVICE_OPEN_FAILED);
        if (device_index < 0 || device_index >= static_cast<int>(list.size()))
            API_THROW(PELMORA_ERR_INVALID_DEVICE_INDEX);
        const pelmora_hw_props record = list[static_cast<std::size_t>(device_index)];
        if (!ph) API_THROW(PELMORA_ERR_RETURN_POINTER_NULL);

        api::HandleReservation slot;
        // Each family in turn; PELMORA_ERR_DEVICE_OPEN_FAILED means the device
        // is not of that family.
        std::unique_ptr<Hardware> hw;
        int error = PELMORA_ERR_DEVICE_OPEN_FAILED;
        for (DeviceFamily* family : deviceFamilies()) {
            hw = family->open(record, slot.index());
            // A null result counts as a device of another family. With two families, a null from
            // the first and an init_error of PELMORA_ERR_OK from the second give success; any
            // other error from the first ends the search, and the second is not asked.
            error = hw ? hw->init_error : PELMORA_ERR_DEVICE_OPEN_FAILED;
            if (error != PELMORA_ERR_DEVICE_OPEN_FAILED) break;
            hw.reset();
        }
        if (error != PELMORA_ERR_OK) {
            hw.reset();
            API_THROW(static_cast<PELMORA_ERRNUM>(error));
        }
        // Ownership passes to the slot here and *ph is written only afterwards, so a failed
        // opening leaves the caller's handle variable untouched.
        slot.commit(hw.release());
        *ph = slot.index();
        return PELMORA_ERR_OK;
    API_CATCH(-1)
}

PELMORA_API int pelmora_initialize_pair(int* ph, int hA, int hB) {
    API_TRACE("ph, hA, hB", ph, hA, hB);
    API_TRY
        if (!ph) API_THROW(PELMORA_ERR_RETURN_POINTER_NULL);
        api::HandleReservation slot;
        if (hA == hB) API_THROW(PELMORA_ERR_BAD_HANDLE);
        Hardware& a = api::checkHandle(hA);
        Hardware& b = api::checkHandle(hB);
        // The pair gets pointers to two units that keep their own handles, which is why
        // pelmora_finalize_to_file asks HardwarePair before it closes a unit.
        auto pair = std::make_unique<HardwarePair>(slot.index(), &a, &b);
        slot.commit(pair.release());
        *ph = slot.index();
        return PELMORA_ERR_OK;
    API_CATCH(-1)
}

PELMORA_API int pelmora_initialize_from_file(int* ph, const char* filename) {
    API_TRACE("ph, filename", ph, filename);
    API_TRY
        if (!ph) API_THROW(PELMORA_ERR_RETURN_POINTER_NULL);
        api::HandleReservation slot;
        std::unique_ptr<Hardware> hw(createHardwareFromFile(filename, slot.index()));
        if (hw->init_error != PELMORA_ERR_OK) {
            // Copied out first, because init_error lives in the object that the reset destroys.
            const int error = hw->init_error;
            hw.reset();
            API_THROW(static_cast<PELMORA_ERRNUM>(error));
        }
        slot.commit(hw.release());
        *ph = slot.index();
        return PELMORA_ERR_OK;
    API_CATCH(-1)
}

PELMORA_API int pelmora_finalize(int h) {
    API_TRACE("h", h);
    API_TRY
        api::finalizeHandle(h);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

PELMORA_API int pelmora_finalize_to_file(int h, const char* filename) {
    API_TRACE("h", h);
    API_TRY
        api::checkNotInDeviceCallback();
        Hardware& hw = api::checkHandle(h);
        // A unit of an open pair stays until the pair is closed.
        HardwarePair::checkCanFinalize(hw);
        // Saved before closing: if the save throws, finalizeHandle is skipped and the amplifier
        // stays open under its handle.
        hw.saveHardwareToFile(filename);
        api::finalizeHandle(h);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}
