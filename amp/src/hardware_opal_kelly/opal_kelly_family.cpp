// Enumeration and opening of FPGA amplifiers through the board library.
#include "src/hardware_opal_kelly/opal_kelly_family.h"

#include "enumeration_trace.h"
#include "hardware_state_file.h"
#include "qdu_util.h"
#include "src/hardware_opal_kelly/frontpanel_library.h"
#include "src/hardware_opal_kelly/hardware_opal_kelly.h"

namespace DariduzUVO {

namespace {

class OpalKellyFamily : public DeviceFamily {
public:
    void enumerate(std::vector<pelmora_hw_props>& found) override {
        if (!FrontPanelLibrary::instance().load()) {
            std::lock_guard<std::recursive_mutex> lock(qdu::trace_mutex);
            if (std::ostream* ts = qdu::current_trace_stream()) *ts << "Warning: could not load OpalKelly DLL.";
            return;
        }
        // This object only counts the boards and lists their serials; each board gets a device
        // object of its own below.
        okCUsbFrontPanelDebug list("hw_log.txt", false);
        const int n = list.GetDeviceCount();
        traceEnumerationLine(__LINE__, "ok_device_count =", n);
        for (int i = 0; i < n; ++i) {
            traceEnumerationLine(__LINE__, i, " ");
            const std::string serial = list.GetDeviceListSerial(i);
            try {
                // Each listed board is constructed with handle 0, and the probe is destroyed at
                // the end of this pass, before the next serial is tried. Its record is kept only
                // if there was no init error and the model was recognised.
                HardwareOpalKelly probe(serial, 0, true);
                if (probe.init_error == 0 && probe.model != PELMORA_HW_MODEL_AUTO_DETECT)
                    found.push_back(probe.hw_props);
            } catch (...) {
                // A board that fails its probe is skipped.
            }
        }
    }

    std::unique_ptr<Hardware> open(const pelmora_hw_props& record, int handle) override {
        FrontPanelLibrary::instance().load();
        std::string serial;
        // Stops at the first zero or after 31 characters, so the loop ends even without a
        // terminator. Only the low byte of each wide character is kept.
        for (int i = 0; i < 31 && record.serial_number[i]; ++i)
            serial.push_back(static_cast<char>(record.serial_number[i] & 0xFF));
        return std::make_unique<HardwareOpalKelly>(serial, handle, false);
    }
};

std::unique_ptr<Hardware> readFromStateFile(std::istream& file, int handle) {
    FrontPanelLibrary::instance().load();
    return std::make_unique<HardwareOpalKelly>(file, handle);
}

// The comma expression installs the reader during static initialisation and yields true.
const bool readerInstalled = (setStateFileReader(STATE_FILE_KIND_FPGA, readFromStateFile), true);

}  // namespace

DeviceFamily* opalKellyFamily() {
    static OpalKellyFamily family;
    // A call from another file's static initialiser can come before readerInstalled is set; it
    // then reads as false, and the reader is installed here.
    if (!readerInstalled) setStateFileReader(STATE_FILE_KIND_FPGA, readFromStateFile);
    return &family;
}

}  // namespace DariduzUVO
