// The end checks find what a test leaves behind, and nothing once it is gone.
#include <regex>

#include "windows/sim/nt/tests/driver.h"

namespace winsim::test {
namespace {

// Start routine for a system thread, with the event as its argument. The null timeout means no
// time limit, so the thread stays in this wait until someone sets the event, then returns and
// ends.
VOID NTAPI waits_for(PVOID event) { KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr); }

// One way to leave something behind. The test calls leave on a fresh kernel with the driver
// loaded, looks for finding among the results, then calls the function that leave returned.
struct Leak {
    const char* name;
    // Leaves something behind; gives what takes it away.
    std::function<std::function<void()>(Kernel&, PDRIVER_OBJECT)> leave;
    // A regular expression that has to match a whole finding, not a part of it. One backslash of a
    // path therefore takes four here: doubled for the expression, then again for the C++ literal.
    // Addresses differ from run to run and are matched as 0x[0-9a-f]+.
    const char* finding;
};

// Gives a device with no extension, ready to be opened; the caller deletes it. Windows clears
// DO_DEVICE_INITIALIZING by itself only for devices made in DriverEntry, so it is cleared here by
// hand.
PDEVICE_OBJECT named_device(PDRIVER_OBJECT driver, const char16_t* name) {
    UNICODE_STRING u = text(name);
    PDEVICE_OBJECT device;
    IoCreateDevice(driver, 0, &u, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return device;
}

const Leak kLeaks[] = {
    {"pool",
     [](Kernel&, PDRIVER_OBJECT) {
         // One block of 24 bytes gives blocks=1 bytes=24 in the finding. The tag at the free has
         // to be the one given here.
         void* block = ExAllocatePoolWithTag(NonPagedPool, 24, 'Ddk ');
         return std::function<void()>([block] { ExFreePoolWithTag(block, 'Ddk '); });
     },
     "pool 'Ddk ' blocks=1 bytes=24"},
    {"device",
     [](Kernel&, PDRIVER_OBJECT driver) {
         PDEVICE_OBJECT device = named_device(driver, u"\\DosDevices\\Left");
         return std::function<void()>([device] { IoDeleteDevice(device); });
     },
     "device \\\\DosDevices\\\\Left of \\\\Driver\\\\SimTest"},
    {"link",
     [](Kernel&, PDRIVER_OBJECT) {
         // The target names no device in this kernel, as a link can be created without its target
         // existing.
         UNICODE_STRING link = text(u"\\Device\\Left"), target = text(u"\\DosDevices\\Left");
         IoCreateSymbolicLink(&link, &target);
         // The name is built anew inside: a captured copy would be const in this lambda, while the
         // delete takes a non-const pointer.
         return std::function<void()>([] {
             UNICODE_STRING link = text(u"\\Device\\Left");
             IoDeleteSymbolicLink(&link);
         });
     },
     "link \\\\Device\\\\Left -> \\\\DosDevices\\\\Left"},
    {"IRP",
     [](Kernel&, PDRIVER_OBJECT) {
         PIRP irp = IoAllocateIrp(1, FALSE);
         return std::function<void()>([irp] { IoFreeIrp(irp); });
     },
     "IRP 0x[0-9a-f]+ outstanding"},
    {"waiting thread",
     [](Kernel& kernel, PDRIVER_OBJECT) {
         // On the heap because the thread goes on waiting on the event after this lambda has
         // returned.
         auto* event = new KEVENT;
         KeInitializeEvent(event, NotificationEvent, FALSE);
         HANDLE handle;
         PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, waits_for, event);
         // Closing the handle does not end the thread. The loop below then yields until the kernel
         // counts a waiter on the event; without it the end checks could run before the thread has
         // reached its wait.
         ZwClose(handle);
         while (kernel.waiting_on(event) == 0) std::this_thread::yield();
         return std::function<void()>([event, &kernel] {
             // The order matters: the event is set, the thread leaves its wait and ends, and then
             // the event's memory can go.
             KeSetEvent(event, IO_NO_INCREMENT, FALSE);
             kernel.end_checks();  // the thread ends
             delete event;
         });
     },
     "system thread [0-9]+ \\(start routine 0x[0-9a-f]+\\) is still waiting"},
    {"spin lock",
     [](Kernel&, PDRIVER_OBJECT) {
         auto* lock = new KSPIN_LOCK;
         KeInitializeSpinLock(lock);
         KIRQL irql;
         // The test thread itself keeps the lock while the end checks run. The saved IRQL is
         // captured with the lock because the release has to restore it.
         KeAcquireSpinLock(lock, &irql);
         return std::function<void()>([lock, irql] {
             KeReleaseSpinLock(lock, irql);
             delete lock;
         });
     },
     "test thread [0-9]+ holds spin lock 0x[0-9a-f]+"},
    {"shutdown registration",
     [](Kernel&, PDRIVER_OBJECT driver) {
         PDEVICE_OBJECT device = named_device(driver, u"\\Device\\Registered");
         // Deleting the device also drops its registration, so the undo has no separate call for
         // that. The test looks for one matching finding and accepts others beside it.
         IoRegisterShutdownNotification(device);
         return std::function<void()>([device] { IoDeleteDevice(device); });
     },
     "shutdown registration of device \\\\Device\\\\Registered of \\\\Driver\\\\SimTest"},
    {"open handle",
     [](Kernel& kernel, PDRIVER_OBJECT driver) {
         PDEVICE_OBJECT device = named_device(driver, u"\\DosDevices\\Open");
         Process process = kernel.process(1);
         HANDLE handle = process.open("\\\\.\\Open").handle;
         // The handle is closed before the device is deleted, as an open handle would keep the
         // deleted device in existence.
         return std::function<void()>([process, handle, device]() mutable {
             process.close(handle);
             IoDeleteDevice(device);
         });
     },
     "process 1 has 1 open handles"},
    {"deleted device still referenced",
     [](Kernel&, PDRIVER_OBJECT driver) {
         PDEVICE_OBJECT device = named_device(driver, u"\\Device\\Held");
         // This extra reference keeps the device after its deletion and is the (1) in the finding.
         // Giving it back is all the undo has to do; a second IoDeleteDevice would be wrong.
         ObReferenceObject(device);
         IoDeleteDevice(device);
         return std::function<void()>([device] { ObDereferenceObject(device); });
     },
     "deleted device \\\\Device\\\\Held of \\\\Driver\\\\SimTest still referenced \\(1\\)"},
    {"queued timer",
     [](Kernel&, PDRIVER_OBJECT) {
         auto* timer = new KTIMER;
         KeInitializeTimer(timer);
         LARGE_INTEGER due;
         // A negative due time is relative to now, in units of 100 ns. One millisecond is 10000 of
         // them, which gives "due at 10000" with the clock still at 0.
         due.QuadPart = -kMillisecond;
         KeSetTimer(timer, due, nullptr);
         return std::function<void()>([timer] {
             // The timer has to leave the queue before its memory is freed.
             KeCancelTimer(timer);
             delete timer;
         });
     },
     "timer 0x[0-9a-f]+ still queued \\(due at 10000\\)"},
    {"queued DPC",
     [](Kernel& kernel, PDRIVER_OBJECT) {
         auto* dpc = new KDPC;
         KeInitializeDpc(
             dpc, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
         KeInsertQueueDpc(dpc, nullptr, nullptr);
         return std::function<void()>([dpc, &kernel] {
             // Running the queued DPC takes it off the queue, after which its memory can be freed.
             kernel.run_dpcs();
             delete dpc;
         });
     },
     "DPC 0x[0-9a-f]+ still queued on processor 0"},
    {"timer resolution",
     [](Kernel&, PDRIVER_OBJECT) {
         ExSetTimerResolution(10000, TRUE);
         // With FALSE the call withdraws the request made above, and the time argument has no
         // effect.
         return std::function<void()>([] { ExSetTimerResolution(0, FALSE); });
     },
     "timer resolution still requested \\(1 requests\\)"},
    {"open registry key",
     [](Kernel&, PDRIVER_OBJECT) {
         // The test creates no key: it relies on the service key of SimTest being there once the
         // driver is loaded.
         UNICODE_STRING name = text(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\SimTest");
         OBJECT_ATTRIBUTES attributes;
         InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
         HANDLE key = nullptr;
         ZwOpenKey(&key, KEY_READ, &attributes);
         return std::function<void()>([key] { ZwClose(key); });
     },
     "registry key handle 0x[0-9a-f]+ of "
     "\\\\Registry\\\\Machine\\\\SYSTEM\\\\CurrentControlSet\\\\Services\\\\SimTest "
     "left open"},
    {"MDL",
     [](Kernel&, PDRIVER_OBJECT) {
         // Static, so the memory the MDL describes outlives this lambda.
         static char buffer[32];
         PMDL mdl = IoAllocateMdl(buffer, sizeof buffer, FALSE, FALSE, nullptr);
         MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
         MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
         return std::function<void()>([mdl] {
             // MmUnlockPages also releases the system mapping, so both "pages locked" and "mapped"
             // are settled before the MDL is freed.
             MmUnlockPages(mdl);
             IoFreeMdl(mdl);
         });
     },
     "MDL 0x[0-9a-f]+ of 32 bytes at 0x[0-9a-f]+ left, its pages locked, mapped"},
    {"event the kernel still references",
     [](Kernel& kernel, PDRIVER_OBJECT driver) {
         // A request of the process hands the driver its event.
         static PVOID event;
         // The dispatch routine and the undo share this static without capturing it. It is cleared
         // so that no pointer of an earlier run remains.
         event = nullptr;
         g_routines->dispatch[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
             auto handle = *static_cast<HANDLE*>(irp->AssociatedIrp.SystemBuffer);
             // The handle value has meaning in the calling process alone, so it is resolved while
             // that process's request is being dispatched. The reference outlasts the request.
             ObReferenceObjectByHandle(handle, SYNCHRONIZE, *ExEventObjectType, UserMode, &event, nullptr);
             return complete(irp, STATUS_SUCCESS);
         };
         PDEVICE_OBJECT device = named_device(driver, u"\\DosDevices\\Events");
         Process process = kernel.process(1);
         HANDLE handle = process.create_event(false), unit = process.open("\\\\.\\Events").handle;
         process.ioctl(unit, CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS), &handle,
                       sizeof handle, nullptr, 0);
         // With both handles closed, the driver's reference is the one thing that holds the event,
         // hence the (1) in the finding.
         process.close(unit);
         process.close(handle);
         return std::function<void()>([device] {
             ObDereferenceObject(event);
             IoDeleteDevice(device);
         });
     },
     "event 0x[0-9a-f]+ of process 1 still referenced by the kernel \\(1\\)"},
    {"plugged unit",
     [](Kernel& kernel, PDRIVER_OBJECT driver) {
         // The test gives no add_device, so test_add_device just returns success and no device
         // joins the stack; the unit counts as plugged all the same.
         int unit = kernel.plug(driver).unit;
         return std::function<void()>([&kernel, unit] { kernel.unplug(unit); });
     },
     "unit 1 is still plugged"},
};

// Each leak gets its own kernel, so one entry's remains cannot show up in the next. The end checks
// run three times: with the leak, after its undo, and after the driver is unloaded.
TEST(EndChecks, FindWhatIsLeftAndNothingOnceItIsGone) {
    for (const Leak& leak : kLeaks) {
        SCOPED_TRACE(leak.name);
        Kernel kernel;
        Routines routines;
        // Has to be set before any request arrives, because test_dispatch reads its routines
        // through this pointer.
        g_routines = &routines;
        PDRIVER_OBJECT driver = kernel.load_driver("SimTest", test_entry);
        std::function<void()> take_away = leak.leave(kernel, driver);
        std::vector<std::string> findings = kernel.end_checks();
        bool found = false;
        for (const std::string& finding : findings)
            found |= std::regex_match(finding, std::regex(leak.finding));
        EXPECT_TRUE(found) << testing::PrintToString(findings);
        take_away();
        // An exact comparison: the loaded driver is the one finding left, so the undo has removed
        // everything else the leak caused.
        EXPECT_EQ(kernel.end_checks(), std::vector<std::string>{"driver \\Driver\\SimTest is still loaded"});
        kernel.unload_driver(driver);
        EXPECT_EQ(kernel.end_checks(), std::vector<std::string>{});
        g_routines = nullptr;
    }
}

// An IRP set up in pool memory with IoInitializeIrp is released by freeing that memory, not with
// IoFreeIrp. The kernel's count of outstanding IRPs has to follow that.
TEST(EndChecks, IrpOnCallerMemoryIsTheCallersToFree) {
    Kernel kernel;
    Routines routines;
    g_routines = &routines;
    PDRIVER_OBJECT driver = kernel.load_driver("SimTest", test_entry);
    PDEVICE_OBJECT device;
    IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    USHORT size = IoSizeOfIrp(device->StackSize);
    auto irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, size, 'Ddk '));
    IoInitializeIrp(irp, size, device->StackSize);
    // A new IRP has no current stack location yet. The sender fills the next one, which
    // IoCallDriver then makes current for the driver.
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    // Returning STATUS_MORE_PROCESSING_REQUIRED stops the completion here and hands the IRP back
    // to the test, which still owns its memory. The three TRUE values ask for the call on success,
    // error and cancellation.
    IoSetCompletionRoutine(
        irp, [](PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }, nullptr, TRUE, TRUE,
        TRUE);
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_SUCCESS);
    // The driver has completed the request, yet the packet still counts until its memory is freed.
    EXPECT_EQ(kernel.irps_outstanding(), 1u);
    ExFreePoolWithTag(irp, 'Ddk ');  // the packet goes with its memory
    EXPECT_EQ(kernel.irps_outstanding(), 0u);
    IoDeleteDevice(device);
    kernel.unload_driver(driver);
    EXPECT_EQ(kernel.end_checks(), std::vector<std::string>{});
    g_routines = nullptr;
}

}  // namespace
}  // namespace winsim::test
