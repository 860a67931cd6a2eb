/*
 * Presents simulated USB devices through the host's USB interface and builds them from a device
 * file. A Backend keeps the devices: open turns a listed device into a handle, claimInterface
 * marks both handle and device, and bulk transfers then pass to the device's own bulkRead and
 * bulkWrite until release or close. The Nixo and STM32 devices also enrol their lock and condition
 * in a process-wide list, which the fork handlers walk so that a child starts with usable copies.
 * backendFromSimConfig builds the configured devices at its first successful call and returns the
 * same pointer from then on.
 */
#include "usbsim.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "sim_config.h"

namespace pelmora::usbsim {

namespace usb = DariduzUVO::usb;

namespace {

constexpr std::uint8_t kSerialIndex = 3;

// One per open call. The shared pointer keeps the device alive while the handle exists; claimed
// tells whether this handle, rather than another, holds the device's interface.
struct SimHandle {
    std::shared_ptr<SimUsbDevice> device;
    bool claimed = false;
};

SimHandle* simHandle(usb::DeviceHandle* h) { return reinterpret_cast<SimHandle*>(h); }

// The devices built from the device file: made once, under this lock.
std::mutex config_mutex;

// Every device's lock and condition, in the order of their making: the fork
// handlers take the locks in that order (after config_mutex, under which
// devices are made). Nothing else holds two of them.
struct Enrolled {
    std::mutex* mutex;
    std::condition_variable* changed;
};
std::mutex enrolled_mutex;
// Made at the first use and never destroyed: devices may be made and
// destroyed before and after the statics of this file.
std::vector<Enrolled>& enrolled() {
    static std::vector<Enrolled>& list = *new std::vector<Enrolled>;
    return list;
}

void lockDevicesForFork() {
    config_mutex.lock();
    enrolled_mutex.lock();
    for (const Enrolled& e : enrolled()) e.mutex->lock();
}

void unlockDevicesInParent() {
    // Reverse of the locking order. The thread that called fork took these locks, and its copy in
    // the child is the one that releases them there.
    for (auto e = enrolled().rbegin(); e != enrolled().rend(); ++e) e->mutex->unlock();
    enrolled_mutex.unlock();
    config_mutex.unlock();
}

// The parent's threads that waited on a condition are not in the child: its
// copy starts without waiters (a copy that counts them is never woken whole).
void unlockDevicesInChild() {
    // Built over the old object without running its destructor, which could wait for waiters that
    // don't exist in the child. The locks are still held here.
    for (const Enrolled& e : enrolled()) new (e.changed) std::condition_variable;
    unlockDevicesInParent();
}

// Initialised for its side effect: the handlers are registered once, when this file's statics are
// set up.
[[maybe_unused]] const int fork_handlers =
    ::pthread_atfork(lockDevicesForFork, unlockDevicesInParent, unlockDevicesInChild);

}  // namespace

ForkEnrolment::ForkEnrolment(std::mutex& mutex, std::condition_variable& changed) : mutex_(mutex) {
    std::lock_guard<std::mutex> lock(enrolled_mutex);
    enrolled().push_back({&mutex, &changed});
}

ForkEnrolment::~ForkEnrolment() {
    std::lock_guard<std::mutex> lock(enrolled_mutex);
    std::vector<Enrolled>& list = enrolled();
    // The mutex's address identifies the entry. The constructor added it, so the search finds one
    // and erase never gets end().
    list.erase(std::find_if(list.begin(), list.end(), [&](const Enrolled& e) { return e.mutex == &mutex_; }));
}

SimUsbDevice::SimUsbDevice(std::uint16_t vendor, std::uint16_t product, std::string serial)
    : vendor_(vendor), product_(product), serial_(std::move(serial)) {}

void Backend::add(std::shared_ptr<SimUsbDevice> device) { devices_.push_back(std::move(device)); }

std::vector<usb::DeviceInfo> Backend::devices() {
    std::vector<usb::DeviceInfo> list;
    for (const auto& d : devices_)
        list.push_back({d->vendor(), d->product(), std::uint8_t(d->serial().empty() ? 0 : kSerialIndex), d.get()});
    return list;
}

usb::DeviceHandle* Backend::open(const usb::DeviceInfo& info) {
    for (const auto& d : devices_) {
        // Matches by the address that devices() put into native, so two devices with equal ids and
        // serials stay distinct.
        if (d.get() != info.native) continue;
        if (d->failOpen.load()) return nullptr;
        ++d->opens;
        ++d->openHandles;
        return reinterpret_cast<usb::DeviceHandle*>(new SimHandle{d});
    }
    return nullptr;
}

int Backend::getStringSimple(usb::DeviceHandle* h, int index, char* buffer, std::size_t length) {
    const SimUsbDevice& d = *simHandle(h)->device;
    if (index != kSerialIndex || d.serial().empty() || d.failSerialRead.load() || length == 0) return -5;
    // Leaves room for the terminating zero: a 6-character serial in a 4-byte buffer gives 3
    // characters and returns 3.
    const std::size_t n = std::min(d.serial().size(), length - 1);
    std::memcpy(buffer, d.serial().data(), n);
    buffer[n] = '\0';
    return int(n);
}

int Backend::setConfiguration(usb::DeviceHandle* h, int configuration) {
    return (configuration != 1 || simHandle(h)->device->failConfiguration.load()) ? -5 : 0;
}

int Backend::claimInterface(usb::DeviceHandle* h, int interface) {
    SimHandle& handle = *simHandle(h);
    if (interface != 0 || handle.device->failClaim.load()) return -16;
    // The exchange tests and sets in one step, so of two handles racing for the interface one gets
    // it. A handle that already holds it skips the exchange and succeeds again.
    if (!handle.claimed && handle.device->interfaceClaimed.exchange(true)) return -16;
    handle.claimed = true;
    return 0;
}

int Backend::releaseInterface(usb::DeviceHandle* h, int) {
    SimHandle& handle = *simHandle(h);
    // Without this check, a handle that never claimed could clear another handle's claim.
    if (!handle.claimed) return -2;
    handle.claimed = false;
    handle.device->interfaceClaimed = false;
    return 0;
}

int Backend::close(usb::DeviceHandle* h) {
    // Otherwise the device would stay busy for later handles after this one is gone.
    if (simHandle(h)->claimed) releaseInterface(h, 0);
    --simHandle(h)->device->openHandles;
    delete simHandle(h);
    return 0;
}

int Backend::bulkRead(usb::DeviceHandle* h, int endpoint, char* bytes, int size, int timeout_ms) {
    // 0x81 is endpoint 1 with the IN direction bit set; bulkWrite's 0x02 is endpoint 2, OUT. Both
    // need a claim by this same handle.
    if (endpoint != 0x81 || !simHandle(h)->claimed) return -5;
    return simHandle(h)->device->bulkRead(bytes, size, timeout_ms);
}

int Backend::bulkWrite(usb::DeviceHandle* h, int endpoint, const char* bytes, int size, int timeout_ms) {
    if (endpoint != 0x02 || !simHandle(h)->claimed) return -5;
    return simHandle(h)->device->bulkWrite(bytes, size, timeout_ms);
}

std::unique_ptr<Backend> backendFromConfig(const sim::SimConfig& config, const std::string& file_name) {
    auto backend = std::make_unique<Backend>();
    std::uint64_t seed = 1;
    for (const sim::SimDevice& d : config.devices) {
        // Lines of other families are skipped before their fields are checked.
        if (d.family != "nixo" && d.family != "stm32") continue;
        auto fail = [&](const std::string& what) {
            throw std::runtime_error(sim::simConfigError(file_name, d.line, what));
        };
        std::string serial;
        double speed = 1.0;
        long long pattern = 0;
        long long paced = 0;
        // -1 marks a missing product, which a nixo line must give; an stm32 line defaults to 0.
        long long product = d.family == "stm32" ? 0 : -1;
        for (const auto& [key, value] : d.fields) {
            if (key == "serial") {
                serial = value;
            } else if (key == "product") {
                if (!sim::parseSimInteger(value, product) || product < 0 || product > 0xFFFF)
                    fail("product must be a USB product id (0 to 65535)");
            } else if (key == "speed") {
                // Written as a negated range so that NaN, which fails every comparison, is refused
                // too.
                if (!sim::parseSimNumber(value, speed) || !(speed > 0 && speed <= 1000))
                    fail("speed must be a number above 0, at most 1000");
            } else if (key == "paced" && d.family == "nixo") {
                if (!sim::parseSimInteger(value, paced) || paced < 0 || paced > 1) fail("paced must be 0 or 1");
            } else if (key == "pattern" && d.family == "stm32") {
                if (!sim::parseSimInteger(value, pattern) || pattern < 0 || pattern > 1)
                    fail("pattern must be 0 or 1");
            } else {
                // Also reached by a key of the other family, such as paced on an stm32 line.
                fail("unknown key '" + key + "' for a " + d.family + " device");
            }
        }
        if (d.family == "nixo") {
            if (product < 0) fail("a nixo device needs product=");
            // The seed advances per nixo device, so stm32 lines in between don't change it.
            auto device = std::make_shared<NixoDevice>(int(product), serial, d.cell, seed++);
            device->setSpeed(speed);
            device->setPaced(paced != 0);
            backend->add(device);
        } else {
            if (product > 2) fail("an stm32 device has product 0, 1 or 2");
            auto device = std::make_shared<Stm32Device>(int(product), serial, d.cell);
            device->setSpeed(speed);
            device->setPattern(pattern != 0);
            backend->add(device);
        }
    }
    return backend;
}

DariduzUVO::usb::Backend* backendFromSimConfig() {
    static std::unique_ptr<Backend> backend;
    static bool loaded = false;
    // Held while devices enrol, which takes enrolled_mutex second: the same order as in the fork
    // handler.
    std::lock_guard<std::mutex> lock(config_mutex);
    if (!loaded) {
        const sim::SimConfig config = sim::loadSimConfig();
        const char* name = std::getenv(sim::kSimConfigVariable);
        std::unique_ptr<Backend> built = backendFromConfig(config, name ? name : "");
        // With no devices the pointer stays null, and that is what callers get.
        if (!built->all().empty()) backend = std::move(built);
        // Set last: if loading or building throws, the next call tries again.
        loaded = true;
    }
    return backend.get();
}

}  // namespace pelmora::usbsim
