// The FPGA board library, loaded at run time: one place finds it by absolute
// path, loads it and resolves every function the driver calls.
//
// Where it is looked for: the file PELMORA_FRONTPANEL_LIBRARY names (or the
// library file in the folder it names), else beside the file that holds this
// code (libPelmoraAmp, found with dladdr). Relative paths are refused; the
// working directory is never consulted.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include "frontpanel_api.h"

namespace DariduzUVO {

// The functions of the library, resolved once.
struct FrontPanelApi {
    decltype(&okUsbFrontPanel_Construct) Construct = nullptr;
    decltype(&okUsbFrontPanel_Destruct) Destruct = nullptr;
    decltype(&okUsbFrontPanel_GetDeviceCount) GetDeviceCount = nullptr;
    decltype(&okUsbFrontPanel_GetDeviceListSerial) GetDeviceListSerial = nullptr;
    decltype(&okUsbFrontPanel_OpenBySerial) OpenBySerial = nullptr;
    decltype(&okUsbFrontPanel_GetSerialNumber) GetSerialNumber = nullptr;
    decltype(&okUsbFrontPanel_GetDeviceID) GetDeviceID = nullptr;
    decltype(&okUsbFrontPanel_ResetFPGA) ResetFPGA = nullptr;
    decltype(&okUsbFrontPanel_ConfigureFPGA) ConfigureFPGA = nullptr;
    decltype(&okPLL22150_Construct) PLL22150_Construct = nullptr;
    decltype(&okPLL22150_Destruct) PLL22150_Destruct = nullptr;
    decltype(&okPLL22150_SetVCOParameters) PLL22150_SetVCOParameters = nullptr;
    decltype(&okPLL22150_SetOutputSource) PLL22150_SetOutputSource = nullptr;
    decltype(&okPLL22150_SetOutputEnable) PLL22150_SetOutputEnable = nullptr;
    decltype(&okUsbFrontPanel_GetPLL22150Configuration) GetPLL22150Configuration = nullptr;
    decltype(&okUsbFrontPanel_SetPLL22150Configuration) SetPLL22150Configuration = nullptr;
    decltype(&okUsbFrontPanel_SetWireInValue) SetWireInValue = nullptr;
    decltype(&okUsbFrontPanel_UpdateWireIns) UpdateWireIns = nullptr;
    decltype(&okUsbFrontPanel_UpdateWireOuts) UpdateWireOuts = nullptr;
    decltype(&okUsbFrontPanel_GetWireOutValue) GetWireOutValue = nullptr;
    decltype(&okUsbFrontPanel_ActivateTriggerIn) ActivateTriggerIn = nullptr;
    decltype(&okUsbFrontPanel_UpdateTriggerOuts) UpdateTriggerOuts = nullptr;
    decltype(&okUsbFrontPanel_WriteToPipeIn) WriteToPipeIn = nullptr;
    decltype(&okUsbFrontPanel_WriteToBlockPipeIn) WriteToBlockPipeIn = nullptr;
    decltype(&okUsbFrontPanel_ReadFromPipeOut) ReadFromPipeOut = nullptr;
    decltype(&okUsbFrontPanel_ReadFromBlockPipeOut) ReadFromBlockPipeOut = nullptr;
};

class FrontPanelLibrary {
public:
    static constexpr const char* FILE_NAME = "libokFrontPanel.so";

    static FrontPanelLibrary& instance();

    // Loads the library the first time it succeeds; later calls answer at
    // once. False (with error() set) when it cannot be found or lacks a function.
    bool load();
    bool loaded() const;
    // The resolved functions; only valid after load() returned true.
    const FrontPanelApi& api() const { return table; }
    // Absolute path of the loaded library file (empty before loading).
    std::filesystem::path path() const;
    std::string error() const;

    // Where load() looks: the absolute library path, or an empty path with
    // the reason in why.
    static std::filesystem::path locate(std::string& why);

    // In a child made by fork(): a new lock, whatever a thread of the parent
    // was doing under the old one (it may have been loading the library,
    // which cannot wait for a fork).
    static void renewLockInChild();

private:
    FrontPanelLibrary() = default;
    ~FrontPanelLibrary();

    mutable std::mutex mutex;
    void* handle = nullptr;
    FrontPanelApi table;
    std::filesystem::path file;
    std::string lastError;
};

}  // namespace DariduzUVO
