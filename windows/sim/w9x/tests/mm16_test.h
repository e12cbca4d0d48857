// TVMM6360 loaded as MMSYSTEM loads it, over the Windows 98 stand-in with
// Tvds6360 to load and the 98/ME kernel core on the simulated bus; every test
// ends with both stand-ins' end checks.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "windows/kernel/w98/wdm_shell.h"
#include "windows/mme/mm16_entry.h"
#include "windows/sim/nt/kernel.h"
#include "windows/sim/usb/bus.h"
#include "windows/sim/w9x/system.h"
#include "windows/vxd/bridge.h"

namespace mm16_test {

class Mm16Test : public ::testing::Test {
  protected:
    Mm16Test() {
        driver_ = kernel_.load_driver("Tvkd6360", DriverEntry);
        system_->add_vxd_file("Tvds6360.vxd", &tvds::TVDS6360_DDB, tvds::TVDS_DEVICE_ID, "TVDS6360");
    }
    ~Mm16Test() override {
        for (winsim::UsbUnit& unit : winsim::UsbBus::of(kernel_).units()) {
            if (unit.plugged()) unit.unplug();
        }
        system_.reset();
        kernel_.unload_driver(driver_);
        EXPECT_EQ(kernel_.end_checks(), std::vector<std::string>{});
    }
    // The library's end, then the checks.
    void TearDown() override {
        if (mm16::Driver()) mm16::WEP(0);
        EXPECT_EQ(system().end_checks(), std::vector<std::string>{});
    }

    winsim::W9xSystem& system() { return *system_; }
    void plug(int units = 1) {
        for (int i = 0; i < units; ++i) {
            ASSERT_EQ(winsim::UsbBus::of(kernel_).plug(driver_).plug_status(), STATUS_SUCCESS);
        }
    }
    void load() { ASSERT_EQ(mm16::LibraryInit(0x1234, 0x2000, 0, ""), 1); }
    mm16::MmDriverState& state() { return *mm16::Driver(); }
    // The message to all four entries, as MMSYSTEM sends DRVM_* for a devnode.
    uint32_t to_all(uint16_t message, uint32_t devnode) {
        uint32_t result = 0;
        for (auto* entry : {mm16::WODMESSAGE, mm16::WIDMESSAGE, mm16::MODMESSAGE, mm16::MIDMESSAGE}) {
            uint32_t r = entry(0, message, 0, 0, devnode);
            if (r) result = r;
        }
        return result;
    }
    void attach(uint32_t devnode) {
        EXPECT_EQ(to_all(mm16::DRVM_INIT, devnode), 0u);
        EXPECT_EQ(to_all(mm16::DRVM_ENABLE, devnode), 0u);
    }
    void detach(uint32_t devnode) {
        EXPECT_EQ(to_all(mm16::DRVM_DISABLE, devnode), 0u);
        EXPECT_EQ(to_all(mm16::DRVM_EXIT, devnode), 0u);
    }

    winsim::Kernel kernel_;
    PDRIVER_OBJECT driver_ = nullptr;
    std::unique_ptr<winsim::W9xSystem> system_ = std::make_unique<winsim::W9xSystem>(kernel_);
};

}  // namespace mm16_test
