// A unit's teardown: its eleven steps in order, exactly once, when the port
// class drops the power object at the removal, with the worker thread ended.
#include <gmock/gmock.h>

#include "windows/kernel/tests/kernel_test.h"
#include "windows/sim/portcls/record.h"

namespace tvkd_test {
namespace {

using ::testing::ElementsAre;

class TeardownTest : public KernelTest {};

TEST_F(TeardownTest, StepsRunInOrderOnceWhenThePortClassDropsThePowerObject) {
    DeviceContext* device = plug_running(1);
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(device->Timer.Enabled, 1);

    // What each step finds of the unit as it runs (the lifecycle command runs
    // on the worker thread).
    PcRecord* record = PcGetRecord();
    std::mutex mutex;
    std::vector<std::string> seen;
    ULONG dispatchesAtTeardown = 0;
    log_.observe([&](const StandinEvent& event) {
        auto state = [&] { return " state=" + std::to_string(TvkdReadUnlocked(&device->DeviceState)); };
        auto transport = [&] { return event.subject == &device->MidiOut ? " out" : " in"; };
        std::string step;
        switch (event.call) {
            case StandinCall::StopTimer:
                step = "stop timer" + state() + " enabled=" + std::to_string(device->Timer.Enabled);
                dispatchesAtTeardown = record->Counts[PcFunctionDispatchIrp];
                break;
            case StandinCall::SavePendingSettings:
                step = "save settings" + state();
                break;
            case StandinCall::LifecycleCommand:
                step = "lifecycle " + std::to_string(event.argument) + state();
                break;
            case StandinCall::ReleaseAsioClient:
                step = "release asio client, worker ended=" +
                       std::to_string(KeReadStateEvent(&device->Engine.Worker.Ended) != 0);
                break;
            case StandinCall::StopMidiTransport:
                step = std::string("stop midi") + transport();
                break;
            case StandinCall::CancelMidiTransfers:
                step = std::string("cancel midi") + transport();
                break;
            case StandinCall::DeconfigureUsbDevice:
                step = std::string("deconfigure usb, power interface ") +
                       (device->PowerInterface ? "set" : "cleared") + ", pdo " +
                       (device->PhysicalDeviceObject ? "set" : "cleared");
                break;
            default:
                step = "other " + std::to_string(static_cast<int>(event.call));
        }
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(step);
    });

    // A surprise removal alone tears nothing down.
    EXPECT_EQ(send_irp(function_device(1), IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL).status, STATUS_SUCCESS);
    EXPECT_THAT(seen, ::testing::IsEmpty());
    EXPECT_EQ(TvkdReadUnlocked(&device->DeviceState), kDeviceRunning);

    ULONG dispatchesBefore = record->Counts[PcFunctionDispatchIrp];
    run_script(R"(
    unplug 1
    = unplug 1 status=0x00000000
    names
    = names end
  )");
    // The teardown ran inside the port class's handling of the removal, the one
    // request of the unplug that reaches it, as it dropped the power object.
    EXPECT_EQ(dispatchesAtTeardown, dispatchesBefore + 1);
    size_t releases = 0;
    for (ULONG i = 0; i < record->Calls && i < PC_RECORD_CALLS; ++i) {
        releases += record->Log[i].Function == PcFunctionReleasePowerObject;
    }
    EXPECT_EQ(releases, 1u);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_THAT(seen, ElementsAre("stop timer state=1 enabled=1", "save settings state=1",
                                  "lifecycle 3 state=4", "release asio client, worker ended=1",
                                  "stop midi out", "stop midi in", "cancel midi out", "cancel midi in",
                                  "deconfigure usb, power interface cleared, pdo set"));
    for (const winsim::ThreadInfo& thread : kernel().threads()) {
        EXPECT_TRUE(thread.ended);
    }
}

}  // namespace
}  // namespace tvkd_test
