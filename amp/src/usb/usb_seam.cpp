/*
 * Keeps callers of the USB drivers apart from the library behind them: they ask backend() for a
 * Backend and make their calls on it. An installed pointer wins; while it is null, a choice made
 * once per process applies, simulated devices if the configuration yields them, else libusb 0.1.
 * Device records and handles are the library's own pointers, cast but not wrapped, so they must go
 * back to the backend that gave them out.
 */
#include "src/usb/usb_seam.h"

#include <usb.h>

#include <atomic>
#include <mutex>

namespace DariduzUVO::usb {

namespace {

class Libusb final : public Backend {
public:
    void init() override { usb_init(); }
    int findBusses() override { return usb_find_busses(); }
    int findDevices() override { return usb_find_devices(); }
    // usb_get_busses only hands out what earlier findBusses() and findDevices() calls collected,
    // so call those first. native points into that list and is not owned here.
    std::vector<DeviceInfo> devices() override {
        std::vector<DeviceInfo> list;
        for (usb_bus* bus = usb_get_busses(); bus; bus = bus->next) {
            for (struct usb_device* dev = bus->devices; dev; dev = dev->next) {
                list.push_back({dev->descriptor.idVendor, dev->descriptor.idProduct,
                                dev->descriptor.iSerialNumber, dev});
            }
        }
        return list;
    }
    DeviceHandle* open(const DeviceInfo& device) override {
        return reinterpret_cast<DeviceHandle*>(usb_open(static_cast<struct usb_device*>(device.native)));
    }
    int getStringSimple(DeviceHandle* h, int index, char* buffer, std::size_t length) override {
        return usb_get_string_simple(native(h), index, buffer, length);
    }
    int setConfiguration(DeviceHandle* h, int configuration) override {
        return usb_set_configuration(native(h), configuration);
    }
    int claimInterface(DeviceHandle* h, int interface) override { return usb_claim_interface(native(h), interface); }
    int releaseInterface(DeviceHandle* h, int interface) override {
        return usb_release_interface(native(h), interface);
    }
    int close(DeviceHandle* h) override { return usb_close(native(h)); }
    int bulkRead(DeviceHandle* h, int endpoint, char* bytes, int size, int timeout_ms) override {
        return usb_bulk_read(native(h), endpoint, bytes, size, timeout_ms);
    }
    int bulkWrite(DeviceHandle* h, int endpoint, const char* bytes, int size, int timeout_ms) override {
        // libusb 0.1 takes a non-const buffer it does not write.
        return usb_bulk_write(native(h), endpoint, const_cast<char*>(bytes), size, timeout_ms);
    }

private:
    static usb_dev_handle* native(DeviceHandle* h) { return reinterpret_cast<usb_dev_handle*>(h); }
};

std::atomic<Backend*> installed{nullptr};

}  // namespace

Backend& libusbBackend() {
    static Libusb real;
    return real;
}

Backend& backend() {
    if (Backend* b = installed.load()) return *b;
    // Runs on the first call that finds nothing installed, and its result stays for the life of
    // the process: setBackend(nullptr) returns to this choice without asking the configuration
    // again.
    static Backend* chosen = [] {
        Backend* sim = pelmora::usbsim::backendFromSimConfig();
        return sim ? sim : &libusbBackend();
    }();
    return *chosen;
}

void setBackend(Backend* b) { installed.store(b); }

}  // namespace DariduzUVO::usb
