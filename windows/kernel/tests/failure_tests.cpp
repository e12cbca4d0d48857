// Starts that fail, and what each leaves behind: nothing, once the unit is
// removed, and no unit number lost.
#include <gmock/gmock.h>

#include "windows/kernel/driver.h"
#include "windows/kernel/tests/kernel_test.h"
#include "windows/sim/portcls/record.h"

namespace tvkd_test {
namespace {

using ::testing::ElementsAre;

constexpr const char* kDeconfiguration = "select-configuration none -> status=0x00000000 usbd=0x00000000";

// How often the unit was deconfigured (the null configuration selected).
size_t deconfigurations(KernelTest& test, int plug) {
    std::vector<std::string> lines = test.traffic(plug);
    return std::count(lines.begin(), lines.end(), kDeconfiguration);
}

// What the driver keeps while no unit runs: its registry path copy alone.
void expect_no_unit_left(winsim::Kernel& kernel, PDRIVER_OBJECT driver) {
    EXPECT_THAT(kernel.names(), ::testing::IsEmpty());
    EXPECT_THAT(kernel.devices(driver), ::testing::IsEmpty());
    size_t blocks = 0;
    for (const winsim::PoolTag& tag : kernel.pool()) {
        EXPECT_EQ(tag.tag, kTvkdTag) << winsim::tag_text(tag.tag);
        blocks += tag.blocks;
    }
    EXPECT_EQ(blocks, TvkdDriverState().RegistryPath ? 1u : 0u);
}

struct FailureCase {
    const char* name;
    // Before the script: failures to inject.
    std::function<void(KernelTest&, StandinLog&)> prepare;
    // Commands, each followed by the lines it answers ("= ...").
    const char* script;
    // After the script.
    std::function<void(KernelTest&, StandinLog&)> verify;
};

size_t timer_starts(KernelTest& test) { return test.timer_.count(EngineTimerEvent::Start); }
size_t timer_stops(KernelTest& test) { return test.timer_.count(EngineTimerEvent::Stop); }

// A failed step of the subdevices: the start fails with STATUS_UNSUCCESSFUL,
// the unit never runs and its timer never starts; the removal that follows
// tears it down and leaves nothing of it.
FailureCase subdevice_step_fails(const char* name, std::function<void(KernelTest&, StandinLog&)> fail) {
    return {name,
            [fail](KernelTest& test, StandinLog& log) {
                fail(test, log);
                test.timer_.observe([](const TimerEvent& event) {
                    if (event.event == EngineTimerEvent::Stop) {
                        EXPECT_EQ(TvkdReadUnlocked(&event.device->DeviceState), kDeviceConstructed);
                    }
                });
            },
            R"(
            plug
            = plug 1 status=0xC0000001
            names
            = names end
          )",
            [](KernelTest& test, StandinLog&) {
                EXPECT_EQ(timer_starts(test), 0u);
                EXPECT_EQ(timer_stops(test), 1u);
                EXPECT_EQ(deconfigurations(test, 1), 1u);
                expect_no_unit_left(test.kernel(), test.driver());
            }};
}

FailureCase port_class_step_fails(const char* name, PcFunction function, ULONG call) {
    return subdevice_step_fails(name, [function, call](KernelTest&, StandinLog&) {
        PcFail(function, STATUS_INSUFFICIENT_RESOURCES, call);
    });
}

// The query of the power object's private interface fails for the call-th
// port's miniport (the port hands it an adapter that answers nothing): that
// miniport's Init answers the query's own status, and the start fails as at
// any other step.
FailureCase adapter_query_fails(const char* name, ULONG call) {
    FailureCase c = subdevice_step_fails(name, [call](KernelTest&, StandinLog&) {
        PcFail(PcFunctionAdapterQuery, STATUS_NOT_SUPPORTED, call);
    });
    c.verify = [verify = c.verify, call](KernelTest& test, StandinLog& log) {
        verify(test, log);
        PcRecord* record = PcGetRecord();
        std::vector<NTSTATUS> inits;
        for (ULONG i = 0; i < record->Calls && i < PC_RECORD_CALLS; i++) {
            if (record->Log[i].Function == PcFunctionPortInit) inits.push_back(record->Log[i].Status);
        }
        ASSERT_EQ(inits.size(), call);
        EXPECT_EQ(inits.back(), STATUS_NOT_SUPPORTED);
    };
    return c;
}

const FailureCase kFailureCases[] = {
    {"NoNumberFree", [](KernelTest&, StandinLog&) {},
     R"(
        link \DosDevices\Tvkd7360001 \Device\Elsewhere
        = link \DosDevices\Tvkd7360001 status=0x00000000
        link \DosDevices\Tvkd7360002 \Device\Elsewhere
        = link \DosDevices\Tvkd7360002 status=0x00000000
        link \DosDevices\Tvkd7360003 \Device\Elsewhere
        = link \DosDevices\Tvkd7360003 status=0x00000000
        link \DosDevices\Tvkd7360004 \Device\Elsewhere
        = link \DosDevices\Tvkd7360004 status=0x00000000
        plug
        = plug 1 status=0xC000009A
        unlink \DosDevices\Tvkd7360003
        = unlink \DosDevices\Tvkd7360003 status=0x00000000
        plug
        = plug 2 status=0x00000000
        names
        = link \Device\Tvkd7360003 -> \DosDevices\Tvkd7360003
        = link \DosDevices\Tvkd7360001 -> \Device\Elsewhere
        = link \DosDevices\Tvkd7360002 -> \Device\Elsewhere
        = device \DosDevices\Tvkd7360003
        = link \DosDevices\Tvkd7360004 -> \Device\Elsewhere
        = names end
        unlink \DosDevices\Tvkd7360001
        = unlink \DosDevices\Tvkd7360001 status=0x00000000
        unlink \DosDevices\Tvkd7360002
        = unlink \DosDevices\Tvkd7360002 status=0x00000000
        unlink \DosDevices\Tvkd7360004
        = unlink \DosDevices\Tvkd7360004 status=0x00000000
     )",
     [](KernelTest&, StandinLog&) {}},
    // The device object of a number whose link cannot be made is deleted
    // again, so the number is free once the link is gone.
    {"LinkThatExists", [](KernelTest&, StandinLog&) {},
     R"(
        link \Device\Tvkd7360001 \Device\Elsewhere
        = link \Device\Tvkd7360001 status=0x00000000
        plug
        = plug 1 status=0x00000000
        names
        = link \Device\Tvkd7360001 -> \Device\Elsewhere
        = link \Device\Tvkd7360002 -> \DosDevices\Tvkd7360002
        = device \DosDevices\Tvkd7360002
        = names end
        unlink \Device\Tvkd7360001
        = unlink \Device\Tvkd7360001 status=0x00000000
        plug
        = plug 2 status=0x00000000
        open a \\.\Tvkd7360001
        = open a status=0x00000000
     )",
     [](KernelTest&, StandinLog&) {}},
    {"PowerObjectCannotBeCreated",
     [](KernelTest& test, StandinLog&) { test.kernel().fail_pool_allocation(1, kTvkdPortClassTag); },
     R"(
        plug
        = plug 1 status=0xC0000001
        names
        = names end
        plug
        = plug 2 status=0x00000000
     )",
     [](KernelTest& test, StandinLog& log) {
         // The unit that failed was undone at once; only the second one's
         // removal runs a teardown.
         EXPECT_EQ(deconfigurations(test, 1), 1u);
         EXPECT_EQ(deconfigurations(test, 2), 0u);
         EXPECT_EQ(timer_stops(test), 0u);
     }},
    port_class_step_fails("TopologyPortCannotBeCreated", PcFunctionNewPort, 1),
    port_class_step_fails("TopologyPortInitFails", PcFunctionPortInit, 1),
    port_class_step_fails("TopologyCannotBeRegistered", PcFunctionRegisterSubdevice, 1),
    adapter_query_fails("TopologyAdapterQueryFails", 1),
    // The power object is the first port-class object of the start, the
    // topology miniport the second.
    subdevice_step_fails(
        "TopologyMiniportCannotBeCreated",
        [](KernelTest& test, StandinLog&) { test.kernel().fail_pool_allocation(2, kTvkdPortClassTag); }),
    // The wave subdevice's steps: its port, miniport, Init and registration,
    // the service group and the physical connection.
    port_class_step_fails("WavePortCannotBeCreated", PcFunctionNewPort, 2),
    port_class_step_fails("WavePortInitFails", PcFunctionPortInit, 2),
    port_class_step_fails("WaveCannotBeRegistered", PcFunctionRegisterSubdevice, 2),
    adapter_query_fails("WaveAdapterQueryFails", 2),
    port_class_step_fails("ServiceGroupCannotBeCreated", PcFunctionNewServiceGroup, 1),
    port_class_step_fails("PhysicalConnectionFails", PcFunctionRegisterPhysicalConnection, 1),
    subdevice_step_fails(
        "WaveMiniportCannotBeCreated",
        [](KernelTest& test, StandinLog&) { test.kernel().fail_pool_allocation(3, kTvkdPortClassTag); }),
    // The worker thread cannot be created: the start fails, and the teardown
    // posts nothing to a worker that never ran.
    {"WorkerThreadCannotBeCreated", [](KernelTest&, StandinLog&) {},
     R"(
        plug fail=thread
        = plug 1 status=0xC0000001
        names
        = names end
        plug
        = plug 2 status=0x00000000
        open a \\.\Tvkd7360001
        = open a status=0x00000000
     )",
     [](KernelTest& test, StandinLog& log) {
         EXPECT_EQ(timer_stops(test), 1u);
         EXPECT_EQ(test.commands_.count(WorkerCommand::Lifecycle), 0u);
     }},
    // The unit refuses its first request: nothing was configured, so nothing
    // is deconfigured, and the timer never ran.
    {"UsbConfigurationFails", [](KernelTest&, StandinLog&) {},
     R"(
        plug fail-request=1
        = plug 1 status=0xC000009A
        names
        = names end
     )",
     [](KernelTest& test, StandinLog&) {
         EXPECT_THAT(
             test.traffic(1),
             ElementsAre(
                 "get-descriptor type=1 index=0 length=18 -> status=0xC0000001 usbd=0xC0000004 bytes=0"));
         EXPECT_EQ(timer_stops(test), 0u);
     }},
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailureTest : public KernelTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, Start) {
    GetParam().prepare(*this, log_);
    run_script(GetParam().script);
    GetParam().verify(*this, log_);
}

INSTANTIATE_TEST_SUITE_P(Starts, FailureTest, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

class PoolFailureTest : public KernelTest {};

TEST_F(PoolFailureTest, EveryAllocationOfAStartFailedInTurn) {
    constexpr ULONG kMostAllocations = 64;
    ULONG failed = 0;
    for (ULONG nth = 1;; ++nth) {
        ASSERT_LE(nth, kMostAllocations) << "no start succeeded";
        kernel().fail_pool_allocation(nth);
        NTSTATUS status = session_->plug().plug_status();
        kernel().clear_failures();
        if (NT_SUCCESS(status)) {
            break;
        }
        ++failed;
        EXPECT_TRUE(status == STATUS_INSUFFICIENT_RESOURCES || status == STATUS_UNSUCCESSFUL)
            << "allocation " << nth << ": " << std::hex << status;
        expect_no_unit_left(kernel(), driver());
    }
    // The DeviceContext and the power object at least.
    EXPECT_GE(failed, 2u);
    EXPECT_THAT(run("names"), ElementsAre("link \\Device\\Tvkd7360001 -> \\DosDevices\\Tvkd7360001",
                                          "device \\DosDevices\\Tvkd7360001", "names end"));
}

// Without its registry path copy the driver still loads, with the defaults.
TEST_F(PoolFailureTest, RegistryPathCopyCannotBeAllocated) {
    restart([](winsim::Kernel& kernel) { kernel.fail_pool_allocation(1, kTvkdTag); });
    EXPECT_EQ(session_->load_status(), STATUS_SUCCESS);
    EXPECT_EQ(TvkdDriverState().RegistryPath, nullptr);
    ASSERT_NE(TvkdDriverState().Settings, nullptr);
    EXPECT_EQ(TvkdDriverState().Settings->Active.BufSize, kDefaultDriverConfig.BufSize);
    expect_no_unit_left(kernel(), driver());
    run_script(R"(
    plug
    = plug 1 status=0x00000000
  )");
}

}  // namespace
}  // namespace tvkd_test
