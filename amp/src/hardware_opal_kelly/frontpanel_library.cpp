/*
 * Finds the FPGA board library, loads it and fills the table of function pointers that the driver
 * calls through. load() asks locate() for a path, opens that file and resolves each name into a
 * local table; the shared table, path and handle are set only when no name is missing. One mutex
 * guards this state, and a non-null handle marks the library as loaded.
 */
#include "src/hardware_opal_kelly/frontpanel_library.h"

#include <dlfcn.h>

#include <cstdlib>
#include <new>

namespace DariduzUVO {

FrontPanelLibrary& FrontPanelLibrary::instance() {
    static FrontPanelLibrary library;
    return library;
}

FrontPanelLibrary::~FrontPanelLibrary() = default;  // the library stays loaded for the life of the process

// Placement new builds a mutex over the old one without destroying it, because the copy in the
// child may still be held by a thread that does not exist there. It has to run before anything in
// the child takes the lock.
void FrontPanelLibrary::renewLockInChild() { new (&instance().mutex) std::mutex; }

std::filesystem::path FrontPanelLibrary::locate(std::string& why) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (const char* env = std::getenv("PELMORA_FRONTPANEL_LIBRARY")) {
        fs::path p(env);
        if (!p.is_absolute()) {
            why = "PELMORA_FRONTPANEL_LIBRARY must be an absolute path: " + p.string();
            return {};
        }
        // A folder /opt/fp becomes /opt/fp/libokFrontPanel.so. A path that does not exist is
        // returned unchanged, and load() then reports the dlopen failure.
        if (fs::is_directory(p, ec)) p /= FILE_NAME;
        return p;
    }
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&FrontPanelLibrary::instance), &info) || !info.dli_fname) {
        why = "cannot tell where the amplifier library lies";
        return {};
    }
    // dli_fname can be relative or lead through symbolic links; the search uses the real folder of
    // the file.
    fs::path self = fs::weakly_canonical(fs::path(info.dli_fname), ec);
    if (ec || !self.is_absolute()) {
        why = std::string("no absolute path for ") + info.dli_fname;
        return {};
    }
    return self.parent_path() / FILE_NAME;
}

bool FrontPanelLibrary::load() {
    std::lock_guard<std::mutex> lock(mutex);
    // A failed load leaves handle null, so the next call searches and tries again.
    if (handle) return true;
    std::string why;
    const std::filesystem::path p = locate(why);
    if (p.empty()) {
        lastError = why;
        return false;
    }
    // Clears any older error, so that the text read below belongs to this dlopen. RTLD_NOW makes
    // unresolved symbols fail here and not at a first call later.
    dlerror();
    void* h = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* text = dlerror();
        lastError = text ? text : ("cannot load " + p.string());
        return false;
    }
    FrontPanelApi t;
    std::string missing;
    // Fills one slot, cast to the slot's own pointer type. Only the first missing name is kept for
    // the error text; the lookups after it still run.
    auto resolve = [&](auto& slot, const char* name) {
        dlerror();
        void* symbol = dlsym(h, name);
        if (!symbol || dlerror()) {
            if (missing.empty()) missing = name;
            return;
        }
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
    };
    resolve(t.Construct, "okUsbFrontPanel_Construct");
    resolve(t.Destruct, "okUsbFrontPanel_Destruct");
    resolve(t.GetDeviceCount, "okUsbFrontPanel_GetDeviceCount");
    resolve(t.GetDeviceListSerial, "okUsbFrontPanel_GetDeviceListSerial");
    resolve(t.OpenBySerial, "okUsbFrontPanel_OpenBySerial");
    resolve(t.GetSerialNumber, "okUsbFrontPanel_GetSerialNumber");
    resolve(t.GetDeviceID, "okUsbFrontPanel_GetDeviceID");
    resolve(t.ResetFPGA, "okUsbFrontPanel_ResetFPGA");
    resolve(t.ConfigureFPGA, "okUsbFrontPanel_ConfigureFPGA");
    resolve(t.PLL22150_Construct, "okPLL22150_Construct");
    resolve(t.PLL22150_Destruct, "okPLL22150_Destruct");
    resolve(t.PLL22150_SetVCOParameters, "okPLL22150_SetVCOParameters");
    resolve(t.PLL22150_SetOutputSource, "okPLL22150_SetOutputSource");
    resolve(t.PLL22150_SetOutputEnable, "okPLL22150_SetOutputEnable");
    resolve(t.GetPLL22150Configuration, "okUsbFrontPanel_GetPLL22150Configuration");
    resolve(t.SetPLL22150Configuration, "okUsbFrontPanel_SetPLL22150Configuration");
    resolve(t.SetWireInValue, "okUsbFrontPanel_SetWireInValue");
    resolve(t.UpdateWireIns, "okUsbFrontPanel_UpdateWireIns");
    resolve(t.UpdateWireOuts, "okUsbFrontPanel_UpdateWireOuts");
    resolve(t.GetWireOutValue, "okUsbFrontPanel_GetWireOutValue");
    resolve(t.ActivateTriggerIn, "okUsbFrontPanel_ActivateTriggerIn");
    resolve(t.UpdateTriggerOuts, "okUsbFrontPanel_UpdateTriggerOuts");
    resolve(t.WriteToPipeIn, "okUsbFrontPanel_WriteToPipeIn");
    resolve(t.WriteToBlockPipeIn, "okUsbFrontPanel_WriteToBlockPipeIn");
    resolve(t.ReadFromPipeOut, "okUsbFrontPanel_ReadFromPipeOut");
    resolve(t.ReadFromBlockPipeOut, "okUsbFrontPanel_ReadFromBlockPipeOut");
    if (!missing.empty()) {
        lastError = p.string() + ": missing function " + missing;
        dlclose(h);
        return false;
    }
    // api() reads the table without the lock. That works because the table is written before
    // load() first returns true and not again after it.
    table = t;
    file = p;
    handle = h;
    lastError.clear();
    return true;
}

bool FrontPanelLibrary::loaded() const {
    std::lock_guard<std::mutex> lock(mutex);
    return handle != nullptr;
}

std::filesystem::path FrontPanelLibrary::path() const {
    std::lock_guard<std::mutex> lock(mutex);
    return file;
}

std::string FrontPanelLibrary::error() const {
    std::lock_guard<std::mutex> lock(mutex);
    return lastError;
}

}  // namespace DariduzUVO
