// The libusb 0.1 calls of the USB drivers, behind one small interface so that
// a simulated device can stand where the real library does.
//
// Each call has the meaning and the result convention of its libusb 0.1
// namesake: negative results are failures (-ETIMEDOUT for a bulk transfer
// that timed out), bulk transfers return the bytes moved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace DariduzUVO::usb {

constexpr int kTimedOut = -110;  // -ETIMEDOUT, as libusb 0.1 reports a time-out

// One device of a bus, as usb_get_busses lists it.
struct DeviceInfo {
    std::uint16_t idVendor = 0;
    std::uint16_t idProduct = 0;
    std::uint8_t iSerialNumber = 0;
    void* native = nullptr;  // the backend's own device record
};

struct DeviceHandle;  // opaque: the backend's open device

class Backend {
public:
    virtual ~Backend() = default;
    virtual void init() = 0;
    virtual int findBusses() = 0;
    virtual int findDevices() = 0;
    // Every device, busses in list order and the devices of each in list order.
    virtual std::vector<DeviceInfo> devices() = 0;
    virtual DeviceHandle* open(const DeviceInfo& device) = 0;
    virtual int getStringSimple(DeviceHandle* handle, int index, char* buffer, std::size_t length) = 0;
    virtual int setConfiguration(DeviceHandle* handle, int configuration) = 0;
    virtual int claimInterface(DeviceHandle* handle, int interface) = 0;
    virtual int releaseInterface(DeviceHandle* handle, int interface) = 0;
    virtual int close(DeviceHandle* handle) = 0;
    virtual int bulkRead(DeviceHandle* handle, int endpoint, char* bytes, int size, int timeout_ms) = 0;
    virtual int bulkWrite(DeviceHandle* handle, int endpoint, const char* bytes, int size, int timeout_ms) = 0;
};

// The backend in use: one that a test installed, else the simulated devices
// that PELMORA_SIM_CONFIG lists, else the real libusb.
Backend& backend();
// Installs a backend (tests); nullptr goes back to the default choice. The
// caller keeps it alive while any device is open.
void setBackend(Backend* backend);
// The real libusb 0.1.
Backend& libusbBackend();

}  // namespace DariduzUVO::usb

namespace pelmora::usbsim {
// The simulated USB devices of PELMORA_SIM_CONFIG, or nullptr when it lists
// none (defined by platform/usbsim).
DariduzUVO::usb::Backend* backendFromSimConfig();
}  // namespace pelmora::usbsim
