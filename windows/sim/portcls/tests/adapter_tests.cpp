// The port class's adapter half: driver set-up, the function device's start
// and removal, the power object, routing, the record and asked-for failures.
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "windows/sim/nt/testing.h"
#include "windows/sim/portcls/record.h"

namespace {

// Sixteen bytes more than the port class's own part, so that the start test has an adapter's part
// to look at.
const ULONG kExtension = PORT_CLASS_DEVICE_EXTENSION_SIZE + 16;

// An adapter driver of the test, and what its routines saw.
struct Adapter {
    // One list shared by the adapter's routines, the bus unit and the power object, which is what
    // lets a test compare the order of calls across them. It has no lock, so calls from two
    // threads must not write to it.
    std::vector<std::string> events;
    PDEVICE_OBJECT fdo = nullptr;
    // Starts as a non-null marker that is never dereferenced: finding null later proves that
    // start_device ran and was passed null.
    PRESOURCELIST resources = reinterpret_cast<PRESOURCELIST>(1);
    NTSTATUS start_status = STATUS_SUCCESS;
    PUNKNOWN power = nullptr;  // registered at start when set
    // STATUS_PENDING until start_device tries to register, so an attempt that was never made
    // cannot pass for a success.
    NTSTATUS registration = STATUS_PENDING;
};
// The driver routines get no context argument of the test's, so they reach the running test's
// adapter through this pointer.
Adapter* g_adapter = nullptr;

NTSTATUS NTAPI start_device(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList) {
    (void)Irp;
    g_adapter->events.push_back("StartDevice");
    g_adapter->fdo = DeviceObject;
    g_adapter->resources = ResourceList;
    // Registers before returning start_status, so a start that is made to fail leaves a registered
    // power object behind for the removal to release.
    if (g_adapter->power)
        g_adapter->registration = PcRegisterAdapterPowerManagement(g_adapter->power, DeviceObject);
    return g_adapter->start_status;
}

NTSTATUS NTAPI add_device(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
    g_adapter->events.push_back("AddDevice");
    return PcAddAdapterDevice(DriverObject, PhysicalDeviceObject, start_device, 3, kExtension);
}

// Does nothing, but has to exist: Windows does not unload a driver that has no unload routine.
VOID NTAPI unload(PDRIVER_OBJECT) {}

NTSTATUS NTAPI driver_entry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    NTSTATUS status = PcInitializeAdapterDriver(DriverObject, RegistryPath, add_device);
    // Set after PcInitializeAdapterDriver has filled in the driver object, so the port class's
    // set-up cannot replace it.
    DriverObject->DriverUnload = unload;
    return status;
}

// What the PDO saw, in order with the adapter's events.
class RecordingUnit : public winsim::BusUnit {
  public:
    NTSTATUS pnp(PDEVICE_OBJECT pdo, PIRP irp) override {
        // Logged before the base class handles the request, so the entry marks its arrival at the
        // PDO. The minor codes the tests expect are 0 for start, 2 for remove, 9 for query
        // capabilities and 23 for surprise removal.
        g_adapter->events.push_back("bus PnP " +
                                    std::to_string(IoGetCurrentIrpStackLocation(irp)->MinorFunction));
        return BusUnit::pnp(pdo, irp);
    }
    NTSTATUS power(PDEVICE_OBJECT pdo, PIRP irp) override {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        // DEVICE_POWER_STATE has PowerDeviceUnspecified at 0 and D0 at 1, hence the subtraction:
        // PowerDeviceD3 is 4 and prints as D3.
        g_adapter->events.push_back("bus power " + std::to_string(stack->MinorFunction) + " D" +
                                    std::to_string(stack->Parameters.Power.State.DeviceState - 1));
        return BusUnit::power(pdo, irp);
    }
};

// A power object: answers IUnknown and IAdapterPowerManagement.
class PowerObject : public IAdapterPowerManagement {
  public:
    // With answers false the object still gives out IUnknown and refuses only the power interface,
    // which is the case of a registration that must fail.
    explicit PowerObject(bool answers) : answers_(answers) {}
    NTSTATUS QueryInterface(REFIID id, PVOID* out) override {
        if ((answers_ && IsEqualGUIDAligned(id, IID_IAdapterPowerManagement)) ||
            IsEqualGUIDAligned(id, IID_IUnknown)) {
            *out = static_cast<IAdapterPowerManagement*>(this);
            // The reference belongs to the caller; the tests count it to see whether the port
            // class keeps or drops it.
            AddRef();
            return STATUS_SUCCESS;
        }
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return ++references; }
    // Only counts and never deletes: the tests keep these objects on their stack and read
    // references after the port class has let go.
    ULONG Release() override {
        if (g_adapter) g_adapter->events.push_back("Release");
        return --references;
    }
    void PowerChangeState(POWER_STATE state) override {
        // A second caller entering before the first has left raises inside to 2 and sets
        // overlapped, which stays set for the test to read at the end.
        if (++inside > 1) overlapped = true;
        if (g_adapter && logs) {
            g_adapter->events.push_back("PowerChangeState D" + std::to_string(state.DeviceState - 1) + " at " +
                                        std::to_string(KeGetCurrentIrql()));
        }
        // Runs while this call still counts as inside, so a hook can hold the call open and give
        // an overlap the chance to show.
        if (while_changing) while_changing();
        --inside;
    }
    NTSTATUS QueryPowerChangeState(POWER_STATE state) override {
        if (g_adapter) g_adapter->events.push_back("QueryPowerChangeState D" + std::to_string(state.DeviceState - 1));
        return query_status;
    }
    NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES) override { return STATUS_SUCCESS; }

    // The first reference is the test's own, so 1 means that the port class holds none.
    ULONG references = 1;
    NTSTATUS query_status = STATUS_SUCCESS;
    std::function<void()> while_changing;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    bool logs = true;  // into the adapter's events

  private:
    bool answers_;
};

class PortClassTest : public winsim::KernelTest {
  protected:
    void SetUp() override {
        g_adapter = &adapter;
        driver = kernel.load_driver("Adapter", driver_entry, &entry_status);
    }
    // The driver is unloaded while g_adapter is still set, because its routines and the bus unit
    // write through the pointer. A test that has already unloaded the driver sets it to null to
    // skip that step.
    void TearDown() override {
        if (driver) kernel.unload_driver(driver);
        winsim::KernelTest::TearDown();
        g_adapter = nullptr;
    }
    PcRecord& record() { return *PcGetRecord(); }
    winsim::PlugResult plug() { return kernel.plug(driver, std::make_unique<RecordingUnit>()); }
    // The calls of one function, in order.
    std::vector<PcCall> calls(PcFunction function) {
        std::vector<PcCall> out;
        // Calls goes on counting when the log is full: after 600 calls only the first 512 can be
        // read, so the loop stops there.
        for (ULONG i = 0; i < std::min<ULONG>(record().Calls, PC_RECORD_CALLS); i++) {
            if (record().Log[i].Function == ULONG(function)) out.push_back(record().Log[i]);
        }
        return out;
    }
    // Sends a request of the test to a device and gives its status.
    NTSTATUS send(PDEVICE_OBJECT device, UCHAR major, UCHAR minor = 0) {
        PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
        // The status a request carries if no driver on its way sets one; Plug and Play requests
        // have to start out with STATUS_NOT_SUPPORTED.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = major;
        next->MinorFunction = minor;
        // STATUS_MORE_PROCESSING_REQUIRED stops the completion here, so the request stays this
        // function's to read and free. The three TRUEs run the routine on success, error and
        // cancellation alike.
        IoSetCompletionRoutine(
            irp, [](PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }, nullptr, TRUE,
            TRUE, TRUE);
        IoCallDriver(device, irp);
        // Read without waiting, so send suits only requests that are completed by the time
        // IoCallDriver returns.
        NTSTATUS status = irp->IoStatus.Status;
        IoFreeIrp(irp);
        return status;
    }

    Adapter adapter;
    PDRIVER_OBJECT driver = nullptr;
    NTSTATUS entry_status = STATUS_PENDING;
};

TEST_F(PortClassTest, InitializeAdapterDriverTakesEveryDispatchEntry) {
    EXPECT_EQ(entry_status, STATUS_SUCCESS);
    EXPECT_EQ(driver->DriverExtension->AddDevice, add_device);
    EXPECT_EQ(record().AddDevice, add_device);
    for (auto entry : driver->MajorFunction) EXPECT_EQ(entry, PcDispatchIrp);
    EXPECT_EQ(record().Counts[PcFunctionInitializeAdapterDriver], 1u);
}

TEST_F(PortClassTest, AFailedInitializationReturnsItsStatusAndTouchesNothing) {
    // The fixture has already loaded a driver successfully, so that one goes first. Its call stays
    // in the log, which is why the check below looks at the last entry.
    kernel.unload_driver(driver);
    PcFail(PcFunctionInitializeAdapterDriver, STATUS_INSUFFICIENT_RESOURCES, 0);
    NTSTATUS status;
    EXPECT_EQ(kernel.load_driver("Other", driver_entry, &status), nullptr);
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(calls(PcFunctionInitializeAdapterDriver).back().Status, STATUS_INSUFFICIENT_RESOURCES);
    // Already unloaded above; TearDown must not do it again.
    driver = nullptr;
}

TEST_F(PortClassTest, StartPassesDownFirstThenCallsStartDevice) {
    winsim::PlugResult plugged = plug();
    EXPECT_EQ(plugged.status, STATUS_SUCCESS);
    // The PDO sees the start request before StartDevice runs, so the adapter can rely on a started
    // bus device below it.
    EXPECT_EQ(adapter.events, (std::vector<std::string>{"AddDevice", "bus PnP 0", "StartDevice"}));
    PDEVICE_OBJECT pdo = kernel.pdo(plugged.unit);
    EXPECT_EQ(adapter.fdo, pdo->AttachedDevice);
    EXPECT_EQ(adapter.resources, nullptr);
    EXPECT_FALSE(adapter.fdo->Flags & DO_DEVICE_INITIALIZING);
    // One stack location for the PDO and one for the function device attached to it.
    EXPECT_EQ(adapter.fdo->StackSize, 2);
    // The adapter's part of the extension follows the port class's, zero-filled.
    auto* mine = static_cast<UCHAR*>(adapter.fdo->DeviceExtension) + PORT_CLASS_DEVICE_EXTENSION_SIZE;
    for (int i = 0; i < 16; i++) EXPECT_EQ(mine[i], 0);
    // Other Plug and Play requests go down to the PDO.
    adapter.events.clear();
    EXPECT_EQ(send(adapter.fdo, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES), STATUS_SUCCESS);
    EXPECT_EQ(adapter.events, std::vector<std::string>{"bus PnP 9"});
    adapter.events.clear();
    EXPECT_EQ(kernel.unplug(plugged.unit), STATUS_SUCCESS);
    // A pulled device gets a surprise removal and then the remove request, which deletes the
    // function device.
    EXPECT_EQ(adapter.events, (std::vector<std::string>{"bus PnP 23", "bus PnP 2"}));
    EXPECT_TRUE(kernel.devices(driver).empty());
}

TEST_F(PortClassTest, RemovalReleasesThePowerObjectBeforePassingDown) {
    PowerObject power(true);
    adapter.power = &power;
    winsim::PlugResult plugged = plug();
    ASSERT_EQ(adapter.registration, STATUS_SUCCESS);
    EXPECT_EQ(power.references, 2u);  // the port class keeps its own
    EXPECT_EQ(PcRegisteredPowerObject(adapter.fdo), static_cast<PUNKNOWN>(&power));
    adapter.events.clear();
    kernel.unplug(plugged.unit);
    // The release falls between the two removal requests: the surprise removal leaves the power
    // object registered, and the remove request drops it before going down.
    EXPECT_EQ(adapter.events, (std::vector<std::string>{"bus PnP 23", "Release", "bus PnP 2"}));
    EXPECT_EQ(power.references, 1u);
    EXPECT_EQ(calls(PcFunctionReleasePowerObject).size(), 1u);
    // The fixture's adapter outlives the local power object, so the pointer is cleared before the
    // object goes.
    adapter.power = nullptr;
}

TEST_F(PortClassTest, AFailedStartIsUndoneByTheRemovalThatFollows) {
    PowerObject power(true);
    adapter.power = &power;
    adapter.start_status = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(plug().status, STATUS_UNSUCCESSFUL);
    // No surprise removal here: a device whose start failed goes straight to the remove request.
    EXPECT_EQ(adapter.events,
              (std::vector<std::string>{"AddDevice", "bus PnP 0", "StartDevice", "Release", "bus PnP 2"}));
    EXPECT_EQ(power.references, 1u);
    EXPECT_TRUE(kernel.devices(driver).empty());
    adapter.power = nullptr;
}

TEST_F(PortClassTest, PowerRegistrationNeedsTheInterfaceAndAFunctionDevice) {
    PowerObject refuses(false), answers(true);
    adapter.power = &refuses;
    winsim::PlugResult plugged = plug();
    EXPECT_EQ(adapter.registration, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PcRegisteredPowerObject(adapter.fdo), nullptr);
    PDEVICE_OBJECT other;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &other), STATUS_SUCCESS);
    // The object is a good one, so the refusal comes from the device, which IoCreateDevice made
    // and not PcAddAdapterDevice. The count of 1 below shows that no reference was kept on the
    // way.
    EXPECT_EQ(PcRegisterAdapterPowerManagement(&answers, other), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(answers.references, 1u);
    IoDeleteDevice(other);
    kernel.unplug(plugged.unit);
    adapter.power = nullptr;
}

TEST_F(PortClassTest, RequestsOfOtherDevicesAndOfTheFunctionDevice) {
    winsim::PlugResult plugged = plug();
    PDEVICE_OBJECT other;
    ASSERT_EQ(IoCreateDevice(driver, 264, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &other), STATUS_SUCCESS);
    struct Case {
        bool function_device;
        UCHAR major;
        NTSTATUS status;
    };
    // A device that is not the port class's has its clean-up accepted and its create and Plug and
    // Play requests refused; the function device refuses a device control.
    const Case cases[] = {
        {false, IRP_MJ_CLEANUP, STATUS_SUCCESS},
        {false, IRP_MJ_CREATE, STATUS_INVALID_DEVICE_REQUEST},
        {false, IRP_MJ_PNP, STATUS_INVALID_DEVICE_REQUEST},
        {true, IRP_MJ_DEVICE_CONTROL, STATUS_INVALID_DEVICE_REQUEST},
    };
    for (const Case& c : cases) {
        PDEVICE_OBJECT device = c.function_device ? adapter.fdo : other;
        EXPECT_EQ(send(device, c.major), c.status) << int(c.major);
        PcCall last = calls(PcFunctionDispatchIrp).back();
        EXPECT_EQ(last.Device, device);
        EXPECT_EQ(last.MajorFunction, c.major);
        EXPECT_EQ(last.Status, c.status);
    }
    IoDeleteDevice(other);
    kernel.unplug(plugged.unit);
}

// A device set-power request reaches the power object at PASSIVE_LEVEL, then
// the PDO; a query is answered by the object and goes no further; other power
// requests, and any without a power object, go down to the PDO.
TEST_F(PortClassTest, DevicePowerRequestsReachThePowerObject) {
    PowerObject power(true);
    adapter.power = &power;
    winsim::PlugResult plugged = plug();
    adapter.events.clear();
    struct Case {
        UCHAR minor;
        DEVICE_POWER_STATE state;
        NTSTATUS query_status;
        NTSTATUS status;
        std::vector<std::string> events;
    };
    // Set requests list a bus entry after the object's, queries none. The last state, 5, is one
    // past PowerDeviceD3 and prints as D4: the value reaches the object unchanged, and the
    // object's own status comes back as the answer.
    const Case cases[] = {
        {IRP_MN_SET_POWER, PowerDeviceD3, STATUS_SUCCESS, STATUS_SUCCESS,
         {"PowerChangeState D3 at 0", "bus power 2 D3"}},
        {IRP_MN_SET_POWER, PowerDeviceD0, STATUS_SUCCESS, STATUS_SUCCESS,
         {"PowerChangeState D0 at 0", "bus power 2 D0"}},
        {IRP_MN_QUERY_POWER, PowerDeviceD2, STATUS_SUCCESS, STATUS_SUCCESS, {"QueryPowerChangeState D2"}},
        {IRP_MN_QUERY_POWER, static_cast<DEVICE_POWER_STATE>(5), STATUS_NOT_IMPLEMENTED, STATUS_NOT_IMPLEMENTED,
         {"QueryPowerChangeState D4"}},
    };
    for (const Case& c : cases) {
        power.query_status = c.query_status;
        EXPECT_EQ(kernel.power(plugged.unit, c.minor, c.state).status, c.status);
        EXPECT_EQ(adapter.events, c.events);
        adapter.events.clear();
    }
    std::vector<PcCall> changes = calls(PcFunctionPowerChangeState);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].PowerState, ULONG(PowerDeviceD3));
    EXPECT_EQ(changes[0].Device, adapter.fdo);
    std::vector<PcCall> queries = calls(PcFunctionQueryPowerChangeState);
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_EQ(queries[1].Status, STATUS_NOT_IMPLEMENTED);
    // No unit has this number, so the request fails before it reaches a device.
    EXPECT_EQ(kernel.power(99, IRP_MN_SET_POWER, PowerDeviceD3).status, STATUS_INVALID_PARAMETER);
    kernel.unplug(plugged.unit);
    adapter.power = nullptr;

    // Without a power object.
    plugged = plug();
    adapter.events.clear();
    EXPECT_EQ(kernel.power(plugged.unit, IRP_MN_SET_POWER, PowerDeviceD1).status, STATUS_SUCCESS);
    EXPECT_EQ(kernel.power(plugged.unit, IRP_MN_QUERY_POWER, PowerDeviceD1).status, STATUS_SUCCESS);
    // Both requests succeed, but only the set request shows: without a power object the query is
    // answered before it gets to the PDO.
    EXPECT_EQ(adapter.events, std::vector<std::string>{"bus power 2 D1"});
    kernel.unplug(plugged.unit);
}

// Two set-power requests at once: the second waits until the first's
// PowerChangeState has returned.
TEST_F(PortClassTest, PowerChangesRunOneAtATime) {
    PowerObject power(true);
    power.logs = false;  // the calls come from two threads
    adapter.power = &power;
    // A default unit and not a RecordingUnit, which would also write to the event list from both
    // threads.
    winsim::PlugResult plugged = kernel.plug(driver);
    std::atomic<bool> first{true};
    bool second_waited = false;
    power.while_changing = [&] {
        // The exchange lets exactly one call, the first, take the waiting branch; the second goes
        // straight through.
        if (first.exchange(false)) {
            // Hold the first call until the other request waits in the kernel.
            auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // The time limit turns a missing wait into a failed check and not a hang.
            while (kernel.waiting_threads() == 0 && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            second_waited = kernel.waiting_threads() > 0;
        }
    };
    // Spins until the hook has cleared first, so the D0 request is sent only once the D3 change is
    // inside PowerChangeState.
    std::thread other([&] {
        while (first) std::this_thread::yield();
        kernel.power(plugged.unit, IRP_MN_SET_POWER, PowerDeviceD0);
    });
    kernel.power(plugged.unit, IRP_MN_SET_POWER, PowerDeviceD3);
    other.join();
    // Both checks are needed: without a proven wait, the absence of an overlap could just mean
    // that the two requests never met.
    EXPECT_TRUE(second_waited);
    EXPECT_FALSE(power.overlapped);
    EXPECT_EQ(calls(PcFunctionPowerChangeState).size(), 2u);
    kernel.unplug(plugged.unit);
    adapter.power = nullptr;
}

TEST_F(PortClassTest, AskedForFailures) {
    // A Call of 1 fails the first call only, so the second plug goes through; the empty device
    // list shows that the failed one left nothing behind.
    PcFail(PcFunctionAddAdapterDevice, STATUS_INSUFFICIENT_RESOURCES, 1);
    winsim::PlugResult first = plug();
    EXPECT_EQ(first.status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(kernel.devices(driver).empty());
    winsim::PlugResult second = plug();  // only the first call fails
    EXPECT_EQ(second.status, STATUS_SUCCESS);
    // A Call of 0 fails every dispatch, so it is set only after the plug, whose start request
    // takes the same route.
    PcFail(PcFunctionDispatchIrp, STATUS_DEVICE_BUSY, 0);
    EXPECT_EQ(send(adapter.fdo, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES), STATUS_DEVICE_BUSY);
    // Puts success back before the unplug at the end, whose removal requests go through the same
    // dispatch.
    PcFail(PcFunctionDispatchIrp, STATUS_SUCCESS, 0);
    PowerObject power(true);
    PcFail(PcFunctionRegisterAdapterPowerManagement, STATUS_UNSUCCESSFUL, 0);
    EXPECT_EQ(PcRegisterAdapterPowerManagement(&power, adapter.fdo), STATUS_UNSUCCESSFUL);
    // A registration that was made to fail takes no reference.
    EXPECT_EQ(power.references, 1u);
    kernel.unplug(second.unit);
}

}  // namespace
