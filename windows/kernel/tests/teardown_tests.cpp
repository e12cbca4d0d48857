// A unit's teardown: its eleven steps in order, exactly once, when the port
// class drops the power object at the removal, with the worker thread ended.
// The settings' save is seen in the registry, the deconfiguration as the unit
// gets it.
#include <gmock/gmock.h>

#include <atomic>

#include "windows/kernel/tests/kernel_test.h"
#include "windows/sim/portcls/record.h"

namespace tvkd_test {
namespace {

using ::testing::ElementsAre;

class TeardownTest : public KernelTest {};

TEST_F(TeardownTest, StepsRunInOrderOnceWhenThePortClassDropsThePowerObject) {
    // What each step finds of the unit as it runs (the lifecycle command runs
    // on the worker thread; the deconfiguration is seen as the unit gets it).
    std::mutex mutex;
    std::vector<std::string> seen;
    std::atomic<DeviceContext*> watched{nullptr};
    winsim::UsbUnitOptions options;
    options.on_control = [&](const winsim::ControlRecord& request) {
        DeviceContext* device = watched.load();
        if (!device || request.line.rfind("select-configuration none ", 0) != 0) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(std::string("deconfigure usb, power interface ") +
                       (device->PowerInterface ? "set" : "cleared") + ", pdo " +
                       (device->PhysicalDeviceObject ? "set" : "cleared") + ", midi in flight " +
                       std::to_string(device->MidiOut.Pipe.InFlight + device->MidiIn.Pipe.InFlight) +
                       ", midi contexts " + (device->MidiIn.Pipe.Contexts[0].Irp ? "kept" : "freed"));
    };
    winsim::UsbUnit unit = session_->plug(options);
    ASSERT_EQ(unit.plug_status(), STATUS_SUCCESS);
    DeviceContext* device = context_of(1);
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(device->Timer.Enabled, 1);
    watched = device;
    traffic(1);
    // A value the save replaces.
    const char* key = kSettingsKey;
    kernel().set_registry_dword(key, "BufSize2", 0xBEEF);
    auto saved = [&] {
        std::optional<winsim::RegistryValue> value = kernel().registry_value(key, "BufSize2");
        return " saved=" + std::to_string(value && value->data != std::vector<uint8_t>{0xEF, 0xBE, 0, 0});
    };

    PcRecord* record = PcGetRecord();
    ULONG dispatchesAtTeardown = 0;
    timer_.observe([&](const TimerEvent& event) {
        if (event.event != EngineTimerEvent::Stop) {
            return;
        }
        std::string step = "stop timer state=" + std::to_string(TvkdReadUnlocked(&device->DeviceState)) +
                           " enabled=" + std::to_string(device->Timer.Enabled) + saved();
        dispatchesAtTeardown = record->Counts[PcFunctionDispatchIrp];
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(step);
    });
    // The ASIO client's step, before the MIDI transports stop, sets its unit event.
    auto unitEvent = [&] {
        PKEVENT event = device->Engine.AsioClient.UnitEvent;
        return std::string(event && KeReadStateEvent(event) ? ", unit event set" : ", unit event clear");
    };
    midi_.observe([&](const MidiEvent& event) {
        std::string step =
            event.event == MidiTransportEvent::Stop
                ? std::string("stop midi") + (event.transport == &device->MidiOut ? " out" : " in") + unitEvent()
                : "other midi event";
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(step);
    });

    commands_.observe([&](const WorkerEvent& event) {
        std::string step = event.kind == WorkerCommand::Lifecycle
                               ? "lifecycle " + std::to_string(event.code) +
                                     " state=" + std::to_string(TvkdReadUnlocked(&device->DeviceState)) +
                                     saved() + unitEvent()
                               : "other command";
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(step);
    });

    // A host's unit event.
    run_script(R"(
    event u
    = event u handle=0x00000004
    open a \\.\Tvkd7360001
    = open a status=0x00000000
    ioctl a 0x222153 0 0 0 0 $u 0
    = ioctl a 0x00222153 status=0x00000000 info=24 0 0 0 0 4 1
  )");
    // A surprise removal alone tears nothing down.
    EXPECT_EQ(send_irp(function_device(1), IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL).status, STATUS_SUCCESS);
    EXPECT_THAT(seen, ::testing::IsEmpty());
    EXPECT_EQ(TvkdReadUnlocked(&device->DeviceState), kDeviceRunning);

    ULONG dispatchesBefore = record->Counts[PcFunctionDispatchIrp];
    // The host's handle keeps the control device until it closes.
    run_script(R"(
    unplug 1
    = unplug 1 status=0x00000000
    = set u t=0
    close a
    = close a status=0x00000000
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
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_THAT(seen, ElementsAre("stop timer state=1 enabled=1 saved=0", "lifecycle 3 state=4 saved=1, unit event clear",
                                      "stop midi out, unit event set", "stop midi in, unit event set",
                                      "deconfigure usb, power interface cleared, pdo set, midi in flight 0, "
                                      "midi contexts freed"));
    }
    // The deconfiguration was sent once, and refused by the unit gone.
    EXPECT_TRUE(unit.gone());
    EXPECT_THAT(traffic(1), ElementsAre("select-configuration none -> status=0xC000009D usbd=0xC0007000"));
    // The worker signals its end just before it returns from its start routine.
    kernel().settle_threads();
    for (const winsim::ThreadInfo& thread : kernel().threads()) {
        EXPECT_TRUE(thread.ended);
    }
}

// The ASIO client is released after the worker ended: when it is the last
// client of the engine, its detach posts the stop to a worker that is gone,
// which answers 0 at once, so the removal finishes.
TEST_F(TeardownTest, TheLastClientsDetachAfterTheWorkerEndedDoesNotWait) {
    DeviceContext* device = plug_running(1);
    ASSERT_NE(device, nullptr);
    StreamingEngine* engine = &device->Engine;
    // The ASIO client's taps, idle.
    ClientAttachment& record = engine->AsioClient.Attachment;
    ASSERT_EQ(EngineAttachClient(engine, &record), 1);
    ASSERT_EQ(TvkdReadUnlocked(&engine->Running), 1);
    std::vector<std::string> lines = run("unplug 1");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "unplug 1 status=0x00000000");
    EXPECT_EQ(context_of(1), nullptr);
    // The 1 ms resolution was given back with the last client.
    std::vector<winsim::TimerResolutionCall> calls = kernel().timer_resolution_calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().requests, 0);
}

}  // namespace
}  // namespace tvkd_test
