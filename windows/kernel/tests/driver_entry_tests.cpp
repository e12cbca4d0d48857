// DriverEntry and DriverUnload: the dispatch entries the driver takes over,
// its registry path copy and the driver-wide settings and sync group.
#include <gmock/gmock.h>

#include <string>

#include "windows/kernel/control_device.h"
#include "windows/kernel/driver.h"
#include "windows/kernel/tests/kernel_test.h"
#include "windows/sim/portcls/record.h"

namespace tvkd_test {
namespace {

// Compared by content with the driver's own copy. Its length also gives the pool size expected: 60
// characters and a terminator, at two bytes each, make 122 bytes.
const std::u16string kRegistryPath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Tvkd7360";

// Reads each configuration as eight LONGs in a row from Option0, so a mismatch is reported by word
// index. This holds only while Option0 is followed by seven more LONGs without padding, in both
// SettingsBlock halves and in kDefaultDriverConfig.
void expect_defaults(const SettingsBlock& settings) {
    const LONG* active = &settings.Active.Option0;
    const LONG* pending = &settings.Pending.Option0;
    for (int word = 0; word < 8; ++word) {
        EXPECT_EQ(active[word], (&kDefaultDriverConfig.Option0)[word]) << "active word " << word;
        EXPECT_EQ(pending[word], (&kDefaultDriverConfig.Option0)[word]) << "pending word " << word;
    }
    EXPECT_EQ(settings.RunningStreams, 0);
}

// Counts the IRPs with this major function that were logged as handed to the port class; a null
// device counts them for every device. The loop stops at PC_RECORD_CALLS as well as at Calls, so a
// count larger than the log can't lead it past the end.
size_t pc_dispatches(UCHAR major, PDEVICE_OBJECT device = nullptr) {
    PcRecord* record = PcGetRecord();
    size_t n = 0;
    for (ULONG i = 0; i < record->Calls && i < PC_RECORD_CALLS; ++i) {
        const PcCall& call = record->Log[i];
        n += call.Function == PcFunctionDispatchIrp && call.MajorFunction == major &&
             (!device || call.Device == device);
    }
    return n;
}

class DriverEntryTest : public KernelTest {};

TEST_F(DriverEntryTest, TakesOverSevenEntriesAndShutdownAndLeavesThePortClassTheRest) {
    ASSERT_EQ(session_->load_status(), STATUS_SUCCESS);
    PDRIVER_OBJECT d = driver();
    for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major) {
        // The port class is the default expectation, so an entry taken over by mistake fails here
        // just as a missing one does.
        PDRIVER_DISPATCH expected = PcDispatchIrp;
        switch (major) {
            case IRP_MJ_CREATE:
            case IRP_MJ_CLEANUP:
            case IRP_MJ_CLOSE:
            case IRP_MJ_DEVICE_CONTROL:
            case IRP_MJ_PNP:
            case IRP_MJ_QUERY_SECURITY:
            case IRP_MJ_SET_SECURITY:
                expected = DispatchIrp;
                break;
            case IRP_MJ_SHUTDOWN:
                expected = DispatchShutdown;
                break;
        }
        EXPECT_EQ(d->MajorFunction[major], expected) << "major function " << major;
    }
    EXPECT_EQ(d->DriverUnload, DriverUnload);
    EXPECT_EQ(d->DriverExtension->AddDevice, AddDevice);

    // A ControlDevice's cleanup and close are the driver's own; the port
    // class sees none of them.
    DeviceContext* device = plug_running(1);
    ASSERT_NE(device, nullptr);
    PDEVICE_OBJECT control = device->ControlDevice.Device;
    run_script(R"(
    open a \\.\Tvkd7360001
    = open a status=0x00000000
    close a
    = close a status=0x00000000
  )");
    // Cleanup is counted for the control device alone, since the port class does receive it for
    // the function device. Create and close must be zero across all devices.
    EXPECT_EQ(pc_dispatches(IRP_MJ_CLEANUP, control), 0u);
    EXPECT_EQ(pc_dispatches(IRP_MJ_CREATE), 0u);
    EXPECT_EQ(pc_dispatches(IRP_MJ_CLOSE), 0u);
    // The function device's cleanup still goes to the port class.
    send_irp(function_device(1), IRP_MJ_CLEANUP);
    // Also shows that the record does log cleanups, which gives the zero counts above their
    // meaning.
    EXPECT_EQ(pc_dispatches(IRP_MJ_CLEANUP, function_device(1)), 1u);
}

TEST_F(DriverEntryTest, CopiesTheRegistryPathAndSetsUpTheDriverWideState) {
    const DriverState& state = TvkdDriverState();
    ASSERT_NE(state.RegistryPath, nullptr);
    EXPECT_EQ(std::u16string(state.RegistryPath), kRegistryPath);
    // The whole listing must match, so the path copy is the only block: the settings and the sync
    // group exist without adding one.
    EXPECT_THAT(run("pool"),
                ::testing::ElementsAre("pool 'Ddk ' blocks=1 bytes=" +
                                           std::to_string((kRegistryPath.size() + 1) * sizeof(WCHAR)),
                                       "pool end"));
    ASSERT_NE(state.Settings, nullptr);
    expect_defaults(*state.Settings);
    ASSERT_NE(state.SyncGroup, nullptr);
    const UnitSyncGroup& group = *state.SyncGroup;
    for (PVOID client : group.Clients) {
        EXPECT_EQ(client, nullptr);
    }
    EXPECT_EQ(group.Armed, 0);
    EXPECT_EQ(group.Started, 0);
    EXPECT_EQ(group.StartFrameTime, 0);
    EXPECT_EQ(group.BufferSwitchEvent, nullptr);
    EXPECT_EQ(group.ResetRequestEvent, nullptr);
    EXPECT_EQ(group.GroupHalf, 0);
    EXPECT_EQ(group.GroupSwitchTime, 0);
}

TEST_F(DriverEntryTest, ReturnsThePortClassStatusAlsoWhenItFails) {
    // The failure is planted in the restart's callback because it has to be in place before the
    // driver's entry runs.
    restart([](winsim::Kernel&) {
        PcGetRecord()->Failures[PcFunctionInitializeAdapterDriver] =
            PcFailure{STATUS_INSUFFICIENT_RESOURCES, 1};
    });
    EXPECT_EQ(session_->load_status(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(driver(), nullptr);
    // A driver whose entry failed is unloaded without its unload routine.
    EXPECT_THAT(kernel().pool(), ::testing::IsEmpty());
}

TEST_F(DriverEntryTest, UnloadClearsTheStateAndASecondEntrySetsItUpAgain) {
    // Dirties the state first, so that expect_defaults after the reload proves the entry resets
    // it: RunningStreams has to return from 2 to 0.
    TvkdDriverState().Settings->Active.BufSize = 7;
    TvkdDriverState().Settings->RunningStreams = 2;
    session_->unload();
    // Taken once as a reference and read again after the reload, where it must show the new
    // pointers.
    const DriverState& state = TvkdDriverState();
    EXPECT_EQ(state.RegistryPath, nullptr);
    EXPECT_EQ(state.Settings, nullptr);
    EXPECT_EQ(state.SyncGroup, nullptr);
    EXPECT_THAT(kernel().pool(), ::testing::IsEmpty());

    ASSERT_NE(session_->load(), nullptr);
    ASSERT_NE(state.RegistryPath, nullptr);
    EXPECT_EQ(std::u16string(state.RegistryPath), kRegistryPath);
    ASSERT_NE(state.Settings, nullptr);
    expect_defaults(*state.Settings);
    EXPECT_NE(state.SyncGroup, nullptr);
}

}  // namespace
}  // namespace tvkd_test
