// A simulated Nixo behind the USB seam and an opened HardwareNixo on it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <chrono>
#include <memory>
#include <thread>

#include "src/hardware_nixo/hardware_nixo.h"
#include "thrown_code.h"
#include "usbsim.h"

namespace nixo_test {

using namespace DariduzUVO;
using pelmora::usbsim::AmpRegisterWrite;
using pelmora::usbsim::HostPacket;
using pelmora::usbsim::NixoDevice;

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class NixoFixture : public ::testing::Test {
protected:
    pelmora::usbsim::Backend sim;
    std::shared_ptr<NixoDevice> device;
    std::unique_ptr<HardwareNixo> hw;

    void TearDown() override {
        hw.reset();
        DariduzUVO::usb::setBackend(nullptr);
    }

    void open(int product = 3, double speed = 1.0) {
        device = std::make_shared<NixoDevice>(product, "abc");
        device->setSpeed(speed);
        sim.add(device);
        DariduzUVO::usb::setBackend(&sim);
        hw = std::make_unique<HardwareNixo>(1, L"616263");
    }

    // Waits until every queued command has reached the device (a packet leaves
    // the out ring only once the device took it), then returns the amplifier
    // register writes from index `from` on.
    std::vector<AmpRegisterWrite> writesFrom(std::size_t from) {
        EXPECT_TRUE(eventually([&] { return hw->usb.commandRing.fill() == 0 && hw->usb.outRing.fill() == 0; }));
        const std::vector<AmpRegisterWrite> all = device->ampRegisterWrites();
        return std::vector<AmpRegisterWrite>(all.begin() + long(std::min(from, all.size())), all.end());
    }
    std::size_t mark() { return writesFrom(0).size(); }
};

}  // namespace nixo_test
