// A unit of the 98/ME kernel core on the simulated bus and Tvds6360's state,
// over the Windows 98 stand-in; every test ends with both stand-ins' end
// checks.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "windows/kernel/w98/tests/sixteen_bit_side.h"
#include "windows/kernel/w98/wdm_shell.h"
#include "windows/sim/nt/kernel.h"
#include "windows/sim/nt/low_arena.h"
#include "windows/sim/usb/bus.h"
#include "windows/sim/w9x/system.h"
#include "windows/vxd/bridge.h"

namespace tvds_test {

// Builds a simulated kernel with its driver loaded and an initialised VxD state, then lets tests
// plug units and make API calls through a register block as a 16-bit caller would. Calls go from
// call_with through call into VxdApiProc, and tests read the effects back from system() and
// slot(). The system's checks run in TearDown, while it still exists; the kernel's run last, in
// the destructor.
class VxdTest : public ::testing::Test {
  protected:
    VxdTest() {
        driver_ = kernel_.load_driver("Tvkd6360", DriverEntry);
        std::memset(vxd_.get(), 0, sizeof(tvds::VxdDriver));
        tvds::VxdDynamicInit(vxd_.get());
    }
    ~VxdTest() override {
        for (winsim::UsbUnit& unit : winsim::UsbBus::of(kernel_).units()) {
            if (unit.plugged()) unit.unplug();
        }
        // The system was built on kernel_, so it goes before the driver is unloaded and the
        // kernel's end checks run.
        system_.reset();
        kernel_.unload_driver(driver_);
        EXPECT_EQ(kernel_.end_checks(), std::vector<std::string>{});
    }
    void TearDown() override { EXPECT_EQ(system().end_checks(), std::vector<std::string>{}); }

    winsim::W9xSystem& system() { return *system_; }
    void plug(int units = 1) {
        for (int i = 0; i < units; ++i) {
            // A failed assertion returns from plug only; the calling test carries on.
            ASSERT_EQ(winsim::UsbBus::of(kernel_).plug(driver_).plug_status(), STATUS_SUCCESS);
        }
    }
    // An API call with client registers: DX:AX.
    uint32_t call(uint16_t ax, uint16_t cx, uint16_t dx = 0, uint16_t bx = 0, uint16_t di = 0, uint16_t si = 0) {
        tvds::ClientRegisters client{};
        client.AX = ax;
        client.BX = bx;
        client.CX = cx;
        client.DX = dx;
        client.SI = si;
        client.DI = di;
        // Carry goes in set, so the check after the call proves that VxdApiProc cleared it.
        client.Flags = tvds::kCarryFlag;
        tvds::VxdApiProc(vxd_.get(), &client);
        EXPECT_EQ(client.Flags & tvds::kCarryFlag, 0) << "the carry is cleared";
        return static_cast<uint32_t>(client.DX) << 16 | client.AX;
    }
    // A call whose DX:BX and DI:SI are the far pointers of two blocks.
    uint32_t call_with(uint16_t ax, uint16_t cx, uint32_t first, uint32_t second = 0) {
        // A first of 0x00123456 travels as DX 0x0012 and BX 0x3456.
        return call(ax, cx, static_cast<uint16_t>(first >> 16), static_cast<uint16_t>(first),
                    static_cast<uint16_t>(second >> 16), static_cast<uint16_t>(second));
    }
    int32_t slot(int n) const { return vxd_->VxdHandleTable[n]; }

    // Declared before system_, whose initialiser takes it; members are destroyed in reverse order.
    winsim::Kernel kernel_;
    PDRIVER_OBJECT driver_ = nullptr;
    std::unique_ptr<winsim::W9xSystem> system_ = std::make_unique<winsim::W9xSystem>(kernel_);
    std::unique_ptr<tvds::VxdDriver> vxd_ = std::make_unique<tvds::VxdDriver>();
};

using tvkd98_test::case_name;

}  // namespace tvds_test
