// DispatchIrp: which requests go to the port class, which the driver answers
// itself, and how.
#include <gmock/gmock.h>

#include "windows/kernel/control_device.h"
#include "windows/kernel/driver.h"
#include "windows/kernel/tests/kernel_test.h"
#include "windows/kernel/tests/send_irp.h"
#include "windows/sim/portcls/record.h"

namespace tvkd_test {
namespace {

size_t pc_pnp_dispatches(PDEVICE_OBJECT device, UCHAR minor) {
    PcRecord* record = PcGetRecord();
    size_t n = 0;
    for (ULONG i = 0; i < record->Calls && i < PC_RECORD_CALLS; ++i) {
        const PcCall& call = record->Log[i];
        n += call.Function == PcFunctionDispatchIrp && call.Device == device &&
             call.MajorFunction == IRP_MJ_PNP && call.MinorFunction == minor;
    }
    return n;
}

class RoutingTest : public KernelTest {};

// A close without its cleanup, as wine sends it, releases the unit once: the
// later end of the file object sends nothing more.
TEST_F(RoutingTest, CloseOnlyReleasesTheUnitOnce) {
    DeviceContext* unit = plug_running(1);
    ASSERT_NE(unit, nullptr);
    run_script(R"(
    open a \\.\Tvkd7360001
    = open a status=0x00000000
    open b \\.\Tvkd7360001
    = open b status=0x00000000
    close a close-only
    = close a status=0x00000000
  )");
    EXPECT_EQ(unit->References, 2);
    run_script(R"(
    close b
    = close b status=0x00000000
  )");
    EXPECT_EQ(unit->References, 1);
}

TEST_F(RoutingTest, FunctionDeviceSurpriseRemovalNeverReachesThePortClass) {
    ASSERT_NE(plug_running(1), nullptr);
    PDEVICE_OBJECT device = function_device(1);
    run_script(R"(
    unplug 1
    = unplug 1 status=0x00000000
  )");
    EXPECT_EQ(pc_pnp_dispatches(device, IRP_MN_SURPRISE_REMOVAL), 0u);
    EXPECT_EQ(pc_pnp_dispatches(device, IRP_MN_START_DEVICE), 1u);
    EXPECT_EQ(pc_pnp_dispatches(device, IRP_MN_REMOVE_DEVICE), 1u);
}

// A ControlDevice answers what it does not serve with STATUS_NOT_IMPLEMENTED,
// and everything DispatchIrp completes carries Information 0.
TEST_F(RoutingTest, ControlDeviceRequestsCompletedByDispatchIrp) {
    DeviceContext* unit = plug_running(1);
    ASSERT_NE(unit, nullptr);
    PDEVICE_OBJECT control = unit->ControlDevice.Device;
    struct Case {
        UCHAR major;
        NTSTATUS status;
    };
    const Case cases[] = {
        {IRP_MJ_PNP, STATUS_NOT_IMPLEMENTED},
        {IRP_MJ_QUERY_SECURITY, STATUS_NOT_IMPLEMENTED},
        {IRP_MJ_SET_SECURITY, STATUS_NOT_IMPLEMENTED},
        {IRP_MJ_CREATE, STATUS_SUCCESS},
        {IRP_MJ_CLOSE, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        winsim::IoResult result = send_irp(control, c.major);
        EXPECT_EQ(result.status, c.status) << "major function " << int(c.major);
        EXPECT_EQ(result.information, 0u) << "major function " << int(c.major);
    }
    EXPECT_EQ(unit->References, 1);
}

// One IRP of a file object to the device at PASSIVE_LEVEL: its status.
NTSTATUS send_file_irp(PDEVICE_OBJECT device, UCHAR major, FILE_OBJECT* file) {
    return send_irp(device, major, 0, file);
}

// Wine closes a file object whose open the unit refused: that close gives
// back no reference, so the handle still open keeps the unit's context.
TEST_F(RoutingTest, TheCloseOfARefusedOpenKeepsTheOpenHandlesReference) {
    DeviceContext* unit = plug_running(1);
    ASSERT_NE(unit, nullptr);
    PDEVICE_OBJECT control = unit->ControlDevice.Device;
    FILE_OBJECT accepted = {}, refused = {};
    ASSERT_EQ(send_file_irp(control, IRP_MJ_CREATE, &accepted), STATUS_SUCCESS);
    run_script(R"(
    unplug 1
    = unplug 1 status=0x00000000
    )");
    EXPECT_EQ(unit->References, 1);
    EXPECT_EQ(send_file_irp(control, IRP_MJ_CREATE, &refused), STATUS_DELETE_PENDING);
    EXPECT_EQ(send_file_irp(control, IRP_MJ_CLOSE, &refused), STATUS_SUCCESS);
    EXPECT_EQ(unit->References, 1);
    EXPECT_EQ(send_file_irp(control, IRP_MJ_CLOSE, &accepted), STATUS_SUCCESS);
}

// A device object of the driver without an adapter record: no extension, or
// one left zero.
TEST_F(RoutingTest, DeviceWithoutAnAdapterRecordIsRefused) {
    for (ULONG extension : {0u, kControlExtensionSize}) {
        PDEVICE_OBJECT device = nullptr;
        ASSERT_EQ(IoCreateDevice(driver(), extension, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
                  STATUS_SUCCESS);
        for (UCHAR major :
             {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_DEVICE_CONTROL, IRP_MJ_PNP, IRP_MJ_SHUTDOWN}) {
            winsim::IoResult result = send_irp(device, major);
            EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER)
                << "extension " << extension << ", major " << int(major);
            EXPECT_EQ(result.information, 0u) << "extension " << extension << ", major " << int(major);
        }
        IoDeleteDevice(device);
    }
}

TEST_F(RoutingTest, ShutdownSucceedsAndSavesNothing) {
    ASSERT_NE(plug_running(1), nullptr);
    ASSERT_NE(plug_running(2), nullptr);
    log_.clear();
    // The saved values changed behind the driver stay as they are.
    const char* key = kSettingsKey;
    kernel().set_registry_dword(key, "BufSize2", 0xBEEF);
    run_script(R"(
    shutdown
    = shutdown status=0x00000000 devices=2
  )");
    std::optional<winsim::RegistryValue> saved = kernel().registry_value(key, "BufSize2");
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->data, (std::vector<uint8_t>{0xEF, 0xBE, 0, 0}));
    EXPECT_THAT(log_.calls(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tvkd_test
