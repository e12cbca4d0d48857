// Every misuse of the NT interface the stand-in catches ends the process with
// one message naming the call, the IRQL and the spin locks held.
#include <atomic>
#include <thread>

#include "windows/sim/nt/tests/driver.h"

namespace winsim::test {
namespace {

// Returning STATUS_MORE_PROCESSING_REQUIRED stops the completion at this routine, so the IRP goes
// back to the test, which may then free it, reuse it or send it again. With STATUS_SUCCESS the
// walk would go on above the top stack location, which is a violation of its own.
NTSTATUS NTAPI give_back(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }

// A dispatch routine that keeps every request pending.
NTSTATUS keep_pending(PDEVICE_OBJECT, PIRP irp) {
    // The mark and the STATUS_PENDING returned below belong together: a dispatch routine that
    // returns the status without the mark is reported by IoCallDriver, as the case "pending not
    // marked" shows.
    IoMarkIrpPending(irp);
    return STATUS_PENDING;
}

// A kernel with the test driver, one device and a named one a process opened.
struct Scene {
    // Points g_routines at this scene's table before the driver is loaded, then makes both devices
    // at PASSIVE_LEVEL. Cases change what the driver does by assigning to routines.dispatch
    // afterwards, so the driver is loaded once and its behaviour is chosen per case.
    Scene() {
        g_routines = &routines;
        driver = kernel.load_driver("SimTest", test_entry);
        UNICODE_STRING name = text(u"\\DosDevices\\Unit");
        // This device gets no name, which is why the expected messages speak of an "unnamed
        // device"; kernel-mode requests go to it.
        IoCreateDevice(driver, 64, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
        // The name lies directly in \DosDevices, so a process can open the device as \\.\Unit with
        // no symbolic link made first.
        IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &named);
        // IoCreateDevice leaves DO_DEVICE_INITIALIZING set, and whoever creates a device outside
        // the driver's entry routine has to clear it. The case "AddDevice leaves its device
        // initialising" shows the flag being reported.
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        named->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    // An IRP of the test's own, given back to it by its completion routine.
    PIRP irp(UCHAR major = IRP_MJ_INTERNAL_DEVICE_CONTROL, bool give_back_routine = true) {
        // The IRP has as many stack locations as the device needs, one while it is attached to
        // nothing. A dispatch routine that passes it on to another device therefore runs out of
        // locations.
        PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
        // IoCallDriver moves on to the next location, so what is written there now is what the
        // dispatch routine finds as its current one.
        IoGetNextIrpStackLocation(irp)->MajorFunction = major;
        // The three TRUE values ask for the routine on success, on error and on cancellation.
        // Cases that want a routine of their own pass false and set it themselves.
        if (give_back_routine) IoSetCompletionRoutine(irp, give_back, nullptr, TRUE, TRUE, TRUE);
        return irp;
    }
    // Installs the dispatch routine and sends a fresh IRP to it in one step, returning the
    // routine's status. The IRP's pointer is not handed back, so a case that has to free, cancel
    // or complete the IRP afterwards calls irp() and IoCallDriver itself.
    NTSTATUS send(Dispatch dispatch, bool give_back_routine = true) {
        routines.dispatch[IRP_MJ_INTERNAL_DEVICE_CONTROL] = std::move(dispatch);
        return IoCallDriver(device, irp(IRP_MJ_INTERNAL_DEVICE_CONTROL, give_back_routine));
    }
    // A device-control request of a process to the named device, with an
    // output buffer of the size given.
    void request(Dispatch dispatch,
                 ULONG code = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_NEITHER, FILE_ANY_ACCESS),
                 ULONG output_size = 0) {
        // The routine has to be in place before the process sends its request at the end of this
        // method, since the request runs into it.
        routines.dispatch[IRP_MJ_DEVICE_CONTROL] = std::move(dispatch);
        Process process = kernel.process(1);
        HANDLE handle = process.open("\\\\.\\Unit").handle;
        char output[16];
        // A size of 0 passes a null buffer, so the request has no output at all. The size may be
        // at most 16, the length of the local array.
        process.ioctl(handle, code, nullptr, 0, output_size ? output : nullptr, output_size);
    }
    // An IRP completed by its dispatch routine, whose completion routine runs
    // what is given.
    void complete_with(std::function<void(PIRP)> body) {
        // body_routine is a plain function and finds the body through this static, so it is stored
        // before the IRP is sent: the dispatch routine completes the IRP inside IoCallDriver, and
        // the body runs before that call returns.
        g_completion_body = std::move(body);
        // Passing false keeps give_back out of the location, because body_routine is the
        // completion routine here.
        PIRP request = irp(IRP_MJ_INTERNAL_DEVICE_CONTROL, false);
        IoSetCompletionRoutine(request, body_routine, nullptr, TRUE, TRUE, TRUE);
        routines.dispatch[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
            return complete(irp, STATUS_SUCCESS);
        };
        IoCallDriver(device, request);
    }
    // Runs the stored body while the kernel counts the thread as inside a completion routine, then
    // keeps the IRP for the test so that a body without a fault would not add one by walking past
    // the last location.
    static NTSTATUS NTAPI body_routine(PDEVICE_OBJECT, PIRP irp, PVOID) {
        g_completion_body(irp);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // Shared by all scenes of a process and overwritten by each complete_with. One body at a time
    // is enough because each case runs in a process of its own.
    static inline std::function<void(PIRP)> g_completion_body;
    // The lock lies at the start of a pool block, which lets the messages name it by tag and
    // offset, as in "pool block 'Ddk ' +0x0". The block is not freed; it goes with the process.
    PKSPIN_LOCK pool_lock() {
        auto lock = static_cast<PKSPIN_LOCK>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KSPIN_LOCK), 'Ddk '));
        KeInitializeSpinLock(lock);
        return lock;
    }
    // The old level is dropped, so nothing lowers the IRQL again: the calls after it in the case
    // run at the raised level. A level below the current one is itself a violation.
    void raise(KIRQL irql) {
        KIRQL old;
        KeRaiseIrql(irql, &old);
    }

    Kernel kernel;
    Routines routines;
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT device = nullptr;
    PDEVICE_OBJECT named = nullptr;
};

// Returns without lowering the level, so the thread ends at DISPATCH_LEVEL with no lock held. This
// keeps it apart from locking_thread, which ends at the same level but is reported for its lock.
VOID NTAPI dispatch_level_thread(PVOID) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
}

// KeAcquireSpinLock also raises to DISPATCH_LEVEL, so the thread ends with both the level and the
// lock wrong. The message expected is the one about the lock, with the level in its tail.
VOID NTAPI locking_thread(PVOID context) {
    KIRQL old;
    KeAcquireSpinLock(static_cast<PKSPIN_LOCK>(context), &old);
}

// A valid start routine for cases whose fault lies elsewhere; a null one would be reported in its
// own right.
VOID NTAPI noop_thread(PVOID) {}

// Does not return, so the end of the kernel has to give up on the thread once its wait limit has
// passed. It sleeps instead of spinning to leave the processor free meanwhile.
VOID NTAPI runs_on(PVOID) {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// A cancel routine is entered with the cancel spin lock held and must give it back with
// IoReleaseCancelSpinLock; the empty body leaves it held. Other cases use it merely as a cancel
// routine that is not null.
VOID NTAPI keeps_cancel_lock(PDEVICE_OBJECT, PIRP) {}

// Keeps the IRP with the test, so the level left raised is the one fault in its return.
NTSTATUS NTAPI raising_routine(PDEVICE_OBJECT, PIRP, PVOID) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Takes the lock passed as its context and returns with it held. The level stays at DISPATCH_LEVEL
// too, but the lock is what gets reported.
NTSTATUS NTAPI locking_routine(PDEVICE_OBJECT, PIRP, PVOID context) {
    KIRQL old;
    KeAcquireSpinLock(static_cast<PKSPIN_LOCK>(context), &old);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Releases a lock that the code calling IoCompleteRequest took. That code would go on believing it
// still holds the lock, so the kernel compares the locks before and after the routine.
NTSTATUS NTAPI unlocking_routine(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeReleaseSpinLockFromDpcLevel(static_cast<PKSPIN_LOCK>(context));
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// STATUS_SUCCESS tells the I/O manager to go on with an IRP that was just freed. A routine that
// frees its IRP has to return STATUS_MORE_PROCESSING_REQUIRED instead.
NTSTATUS NTAPI freeing_routine(PDEVICE_OBJECT, PIRP irp, PVOID) {
    IoFreeIrp(irp);
    return STATUS_SUCCESS;
}

// Lets the completion go on without looking at PendingReturned. When that flag is set, a routine
// returning STATUS_SUCCESS has to call IoMarkIrpPending, or the driver above does not learn that
// the IRP was pending.
NTSTATUS NTAPI forgetful_routine(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_SUCCESS; }

// A DPC routine already runs at DISPATCH_LEVEL, so the variant that leaves the level alone is the
// right one; the fault is that the lock is still held on return.
VOID NTAPI locking_dpc(PKDPC, PVOID context, PVOID, PVOID) {
    KeAcquireSpinLockAtDpcLevel(static_cast<PKSPIN_LOCK>(context));
}

// Sets its timer to expire at once, from its own DPC, for ever.
VOID NTAPI rearming_dpc(PKDPC dpc, PVOID context, PVOID, PVOID) {
    LARGE_INTEGER past{};
    past.QuadPart = 1;  // an absolute time long gone
    // Passing the running DPC again ties the timer to the very routine that is setting it, which
    // is what KeSetTimer reports.
    KeSetTimer(static_cast<PKTIMER>(context), past, dpc);
}

// Cancels its own timer.
VOID NTAPI cancelling_dpc(PKDPC, PVOID context, PVOID, PVOID) { KeCancelTimer(static_cast<PKTIMER>(context)); }

// Tells it started, then runs until the process ends.
VOID NTAPI holding_dpc(PKDPC, PVOID context, PVOID, PVOID) {
    // Lets the case wait until the routine is really running before it frees the block; freed
    // earlier, the DPC might still be queued, which has another message.
    static_cast<std::atomic<bool>*>(context)->store(true);
    for (;;) std::this_thread::yield();
}

// A timer and its DPC in one pool block, the timer set to expire in 1 ms.
struct TimerBlock {
    KTIMER timer;
    KDPC dpc;
};
// Returns with the timer already set, yet its DPC does not run until a case advances the virtual
// clock. Cases that free or cancel without advancing therefore find the timer still queued.
TimerBlock* queued_timer(PKDEFERRED_ROUTINE routine, PVOID context) {
    auto* block = static_cast<TimerBlock*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(TimerBlock), 'Ddk '));
    KeInitializeTimer(&block->timer);
    // A null context stands for the block's own timer, which rearming_dpc and cancelling_dpc act
    // on. Any other context, such as a lock or a flag, goes to the routine unchanged.
    KeInitializeDpc(&block->dpc, routine, context ? context : &block->timer);
    LARGE_INTEGER due;
    // A negative due time is relative, in units of 100 ns, so this is 1 ms or 10000 units from
    // now; a positive one, as in rearming_dpc, is an absolute time.
    due.QuadPart = -kMillisecond;
    KeSetTimer(&block->timer, due, &block->dpc);
    return block;
}

// Two timers whose DPCs set each other's timer to expire at once, for ever.
VOID NTAPI partner_rearming_dpc(PKDPC, PVOID context, PVOID, PVOID);
// Neither DPC touches its own timer, so the check for a timer set from its own DPC does not fire.
// What is caught instead is the chain: DPCs that keep queueing DPCs while the clock stands at one
// time.
struct TimerPair {
    TimerPair() {
        for (int i = 0; i < 2; i++) {
            KeInitializeTimer(&block[i].timer);
            // Each DPC gets the other block as its context: for i = 0 that is block[1], for i = 1
            // it is block[0].
            KeInitializeDpc(&block[i].dpc, partner_rearming_dpc, &block[1 - i]);
        }
        LARGE_INTEGER due;
        due.QuadPart = -kMillisecond;
        // Starting one timer is enough, since its DPC sets the other timer and that one's DPC sets
        // this again.
        KeSetTimer(&block[0].timer, due, &block[0].dpc);
    }
    TimerBlock block[2];
};
VOID NTAPI partner_rearming_dpc(PKDPC, PVOID context, PVOID, PVOID) {
    // The context is the other block, so both the timer and the DPC passed to KeSetTimer are the
    // partner's and not those now running.
    auto* partner = static_cast<TimerBlock*>(context);
    LARGE_INTEGER past{};
    past.QuadPart = 1;
    KeSetTimer(&partner->timer, past, &partner->dpc);
}

// A handle of \Registry\Machine.
HANDLE machine_key() {
    // The attributes hold a pointer to this string, not a copy of it, so it has to live until
    // ZwOpenKey returns.
    UNICODE_STRING name = text(u"\\Registry\\Machine");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE key = nullptr;
    ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes);
    return key;
}

// An MDL of a static buffer, its pages locked for writing if asked.
char g_buffer[16];
PMDL buffer_mdl(bool lock) {
    // No IRP is given, so the MDL is tied to no request and the case that made it is its owner and
    // frees it.
    PMDL mdl = IoAllocateMdl(g_buffer, sizeof g_buffer, FALSE, FALSE, nullptr);
    // Locking has a level limit and a pairing rule of its own, so cases that test those ask for an
    // unlocked MDL, and cases that test mapping ask for a locked one.
    if (lock) MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
    return mdl;
}

// One misuse: the body commits it in a fresh scene, and the message is what the process must print
// as it ends. The body is expected not to return.
struct Case {
    const char* name;
    std::function<void(Scene&)> body;
    // A regular expression matched after "nt violation ", so parentheses, plus signs and question
    // marks meant literally are escaped, and addresses or thread numbers that vary are written as
    // patterns such as 0x[0-9a-f]+.
    const char* message;
};

// Each entry runs in its own process with its own scene, so the order carries no meaning and an
// entry may leave levels raised, locks held and memory allocated. A new case should break one rule
// alone, or an earlier check may answer with another message.
const Case kCases[] = {
    // IRPs.
    {"complete twice",
     [](Scene& s) {
         s.request([](PDEVICE_OBJECT, PIRP irp) {
             complete(irp, STATUS_SUCCESS);
             return complete(irp, STATUS_SUCCESS);
         });
     },
     "in IoCompleteRequest: completing an IRP twice"},
    {"free in flight",
     [](Scene& s) {
         // The pointer is kept here because the case frees the IRP after keep_pending has returned
         // and while the driver still holds it.
         PIRP irp = s.irp();
         s.routines.dispatch[IRP_MJ_INTERNAL_DEVICE_CONTROL] = keep_pending;
         IoCallDriver(s.device, irp);
         IoFreeIrp(irp);
     },
     "in IoFreeIrp: freeing an IRP in flight"},
    {"pool of an IRP in flight freed",
     [](Scene& s) {
         // The packet lives in the case's own pool block instead of coming from IoAllocateIrp, so
         // the free goes through ExFreePool, and it is the pool that has to know an IRP in flight
         // lies inside.
         USHORT size = IoSizeOfIrp(s.device->StackSize);
         auto irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, size, 'Ddk '));
         IoInitializeIrp(irp, size, s.device->StackSize);
         IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
         s.routines.dispatch[IRP_MJ_INTERNAL_DEVICE_CONTROL] = keep_pending;
         IoCallDriver(s.device, irp);
         ExFreePool(irp);
     },
     "in ExFreePool: freeing the memory of an IRP in flight"},
    {"complete with a cancel routine",
     [](Scene& s) {
         s.send([](PDEVICE_OBJECT, PIRP irp) {
             // A driver has to take its cancel routine off before completing; otherwise a
             // cancellation could still call it for an IRP that is already finished.
             IoSetCancelRoutine(irp, keeps_cancel_lock);
             return complete(irp, STATUS_SUCCESS);
         });
     },
     "in IoCompleteRequest: completing an IRP whose cancel routine is still set"},
    {"pending not marked", [](Scene& s) { s.send([](PDEVICE_OBJECT, PIRP) { return STATUS_PENDING; }); },
     "in IoCallDriver: the IRP_MJ_INTERNAL_DEVICE_CONTROL dispatch routine of .* returned STATUS_PENDING "
     "without "
     "IoMarkIrpPending"},
    {"complete with STATUS_PENDING",
     [](Scene& s) { s.send([](PDEVICE_OBJECT, PIRP irp) { return complete(irp, STATUS_PENDING); }); },
     "in IoCompleteRequest: completing an IRP with STATUS_PENDING"},
    {"walk past the last location",
     [](Scene& s) { s.send([](PDEVICE_OBJECT, PIRP irp) { return complete(irp, STATUS_SUCCESS); }, false); },
     "in IoCompleteRequest: the completion of a driver's own IRP ran past its last stack location"},
    {"no stack location left",
     [](Scene& s) { s.send([&s](PDEVICE_OBJECT, PIRP irp) { return IoCallDriver(s.named, irp); }); },
     "in IoCallDriver: the IRP has no stack location left"},
    {"request neither pending nor completed",
     [](Scene& s) { s.request([](PDEVICE_OBJECT, PIRP) { return STATUS_SUCCESS; }); },
     "in IoCallDriver: the IRP_MJ_DEVICE_CONTROL dispatch routine of device .* returned 0x00000000 without "
     "completing the IRP"},
    {"a driver's IRP neither pending nor completed nor passed on",
     [](Scene& s) { s.send([](PDEVICE_OBJECT, PIRP) { return STATUS_INSUFFICIENT_RESOURCES; }); },
     "in IoCallDriver: the IRP_MJ_INTERNAL_DEVICE_CONTROL dispatch routine of unnamed device .* returned "
     "0xC000009A without completing the IRP"},
    {"completion routine frees and goes on",
     [](Scene& s) {
         PIRP irp = s.irp(IRP_MJ_INTERNAL_DEVICE_CONTROL, false);
         IoSetCompletionRoutine(irp, freeing_routine, nullptr, TRUE, TRUE, TRUE);
         s.routines.dispatch[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
             return complete(irp, STATUS_SUCCESS);
         };
         IoCallDriver(s.device, irp);
     },
     "in IoCompleteRequest: a completion routine freed the IRP and did not return "
     "STATUS_MORE_PROCESSING_REQUIRED"},
    {"pending not propagated",
     [](Scene& s) {
         // Filled by the lower device's dispatch routine, so the IRP can be completed after
         // IoCallDriver has returned, from outside both dispatch routines.
         PIRP kept = nullptr;
         s.routines.dispatch[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [&s, &kept](PDEVICE_OBJECT device, PIRP irp) {
             // Both devices belong to one driver and share this routine. The first call is for the
             // unnamed device and passes the IRP down; the second is for the named one, which
             // marks it pending and keeps it.
             if (device == s.named) {
                 IoMarkIrpPending(irp);
                 kept = irp;
                 return STATUS_PENDING;
             }
             IoCopyCurrentIrpStackLocationToNext(irp);
             // Completion reaches forgetful_routine first, on the way up from the named device.
             // The lower location was marked pending, so PendingReturned is set there, and
             // returning STATUS_SUCCESS without IoMarkIrpPending is the fault.
             IoSetCompletionRoutine(irp, forgetful_routine, nullptr, TRUE, TRUE, TRUE);
             return IoCallDriver(s.named, irp);
         };
         // Two stack locations are needed, one for each device the IRP visits; the scene's irp()
         // would allocate one.
         PIRP irp = IoAllocateIrp(2, FALSE);
         IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
         IoSetCompletionRoutine(irp, give_back, nullptr, TRUE, TRUE, TRUE);
         IoCallDriver(s.device, irp);
         complete(kept, STATUS_SUCCESS);
     },
     "in IoCompleteRequest: a completion routine returned without IoMarkIrpPending while PendingReturned was "
     "set"},
    {"cancel routine keeps the cancel lock",
     [](Scene& s) {
         PIRP irp = s.irp();
         s.routines.dispatch[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
             IoSetCancelRoutine(irp, keeps_cancel_lock);
             IoMarkIrpPending(irp);
             return STATUS_PENDING;
         };
         IoCallDriver(s.device, irp);
         // IoCancelIrp takes the cancel spin lock and calls the routine with it held. The IRP has
         // to be pending at the driver first, because a cancel routine on an IRP no driver holds
         // is a different violation.
         IoCancelIrp(irp);
     },
     "in a cancel routine \\(it must release the cancel spin lock\\): the routine returned holding a spin "
     "lock; IRQL "
     "DISPATCH_LEVEL; locks held: the cancel spin lock"},
    {"dispatch returns raised",
     [](Scene& s) {
         s.send([&s](PDEVICE_OBJECT, PIRP irp) {
             // The IRP is completed properly before the level is raised, which leaves the level on
             // return as the one thing wrong.
             complete(irp, STATUS_SUCCESS);
             s.raise(DISPATCH_LEVEL);
             return STATUS_SUCCESS;
         });
     },
     "in the IRP_MJ_INTERNAL_DEVICE_CONTROL dispatch routine of .*: the routine returned at DISPATCH_LEVEL, "
     "entered at PASSIVE_LEVEL"},
    {"completion routine returns raised",
     [](Scene& s) {
         PIRP irp = s.irp(IRP_MJ_INTERNAL_DEVICE_CONTROL, false);
         IoSetCompletionRoutine(irp, raising_routine, nullptr, TRUE, TRUE, TRUE);
         s.routines.dispatch[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
             return complete(irp, STATUS_SUCCESS);
         };
         IoCallDriver(s.device, irp);
     },
     "in a completion routine: the routine returned at DISPATCH_LEVEL"},
    {"completion routine returns holding a lock",
     [](Scene& s) {
         PIRP irp = s.irp(IRP_MJ_INTERNAL_DEVICE_CONTROL, false);
         IoSetCompletionRoutine(irp, locking_routine, s.pool_lock(), TRUE, TRUE, TRUE);
         s.routines.dispatch[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
             return complete(irp, STATUS_SUCCESS);
         };
         IoCallDriver(s.device, irp);
     },
     "in a completion routine: the routine returned holding a spin lock; IRQL DISPATCH_LEVEL; locks held: "
     ".*pool "
     "block 'Ddk ' \\+0x0"},
    // Waits.
    {"wait without time-out at DISPATCH_LEVEL",
     [](Scene& s) {
         // The event is not signalled, and the null time-out means waiting for ever, which
         // DISPATCH_LEVEL forbids: no other thread could be scheduled on the processor in the
         // meantime.
         KEVENT event;
         KeInitializeEvent(&event, NotificationEvent, FALSE);
         s.raise(DISPATCH_LEVEL);
         KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
     },
     "in KeWaitForSingleObject: a wait with no time-out at DISPATCH_LEVEL; IRQL DISPATCH_LEVEL"},
    {"wait with a time-out at DISPATCH_LEVEL",
     [](Scene& s) {
         KEVENT event;
         KeInitializeEvent(&event, NotificationEvent, FALSE);
         LARGE_INTEGER timeout;
         // A relative time of 10 units, or 1 microsecond. However short, it is not zero, and a
         // zero time-out is the one form of wait allowed at DISPATCH_LEVEL.
         timeout.QuadPart = -10;
         PVOID objects[] = {&event};
         s.raise(DISPATCH_LEVEL);
         KeWaitForMultipleObjects(1, objects, WaitAny, Executive, KernelMode, FALSE, &timeout, nullptr);
     },
     "in KeWaitForMultipleObjects: a wait with a time-out at DISPATCH_LEVEL"},
    {"wait that never ends",
     [](Scene& s) {
         // The limit is in real time and turns a hang into a message, so it is set short to keep
         // the case quick.
         s.kernel.set_wait_limit_ms(50);
         auto event = static_cast<PKEVENT>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KEVENT), 'Ddk '));
         KeInitializeEvent(event, SynchronizationEvent, FALSE);
         KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
     },
     "in KeWaitForSingleObject: test thread [0-9]+ waited 50 ms for synchronization event .*pool block 'Ddk "
     "' "
     "\\+0x0.*, which was never signalled"},
    {"wait on an object never initialised",
     [](Scene&) {
         // Filled with zeros but not passed to KeInitializeEvent, so the kernel has no record of
         // an event at this address.
         KEVENT event{};
         KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
     },
     "in KeWaitForSingleObject: object .* was never initialised"},
    {"too many objects without wait blocks",
     [](Scene&) {
         // NT keeps room for three wait blocks in the thread itself, so four objects need an array
         // from the caller. The events start signalled, which means the wait would end at once if
         // the count were accepted.
         KEVENT events[4];
         PVOID objects[4];
         for (int i = 0; i < 4; i++) {
             KeInitializeEvent(&events[i], NotificationEvent, TRUE);
             objects[i] = &events[i];
         }
         KeWaitForMultipleObjects(4, objects, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr);
     },
     "in KeWaitForMultipleObjects: 4 objects without a wait block array"},
    // Spin locks and IRQL.
    {"spin lock taken twice",
     [](Scene& s) {
         PKSPIN_LOCK lock = s.pool_lock();
         KIRQL old;
         KeAcquireSpinLock(lock, &old);
         // The first acquisition has raised the level to DISPATCH_LEVEL, so this variant is called
         // at a permitted level and the fault left is taking the lock again, a deadlock on a real
         // machine with several processors.
         KeAcquireSpinLockAtDpcLevel(lock);
     },
     "in KeAcquireSpinLockAtDpcLevel: taking .*pool block 'Ddk ' \\+0x0\\), which this thread already holds; "
     "IRQL "
     "DISPATCH_LEVEL; locks held: .*pool block 'Ddk ' \\+0x0"},
    {"spin lock released but not held",
     [](Scene& s) {
         PKSPIN_LOCK lock = s.pool_lock();
         KeReleaseSpinLock(lock, PASSIVE_LEVEL);
     },
     "in KeReleaseSpinLock: releasing .*, which this thread does not hold"},
    {"acquire at DPC level below DISPATCH_LEVEL",
     [](Scene& s) { KeAcquireSpinLockAtDpcLevel(s.pool_lock()); },
     "in KeAcquireSpinLockAtDpcLevel: called below DISPATCH_LEVEL; IRQL PASSIVE_LEVEL"},
    {"release from DPC level below DISPATCH_LEVEL",
     [](Scene& s) { KeReleaseSpinLockFromDpcLevel(s.pool_lock()); },
     "in KeReleaseSpinLockFromDpcLevel: called below DISPATCH_LEVEL"},
    {"lock order inverted",
     [](Scene& s) {
         // The first round takes a and then b, and releases both correctly, which sets the order.
         // The second takes b and then a. One thread shows the inversion without a real deadlock,
         // since the order alone is checked.
         PKSPIN_LOCK a = s.pool_lock(), b = s.pool_lock();
         KIRQL old;
         KeAcquireSpinLock(a, &old);
         KeAcquireSpinLockAtDpcLevel(b);
         KeReleaseSpinLockFromDpcLevel(b);
         KeReleaseSpinLock(a, old);
         KeAcquireSpinLock(b, &old);
         KeAcquireSpinLockAtDpcLevel(a);
     },
     "in KeAcquireSpinLockAtDpcLevel: lock order inverted"},
    {"lowering while holding a lock",
     [](Scene& s) {
         KIRQL old;
         KeAcquireSpinLock(s.pool_lock(), &old);
         // The level came from taking the lock and has to stay up until it is released;
         // KeReleaseSpinLock is what may lower it.
         KeLowerIrql(PASSIVE_LEVEL);
     },
     "in KeLowerIrql: lowering to PASSIVE_LEVEL while holding a spin lock"},
    {"raising to a lower level",
     [](Scene& s) {
         s.raise(DISPATCH_LEVEL);
         // DISPATCH_LEVEL is 2 and APC_LEVEL is 1, so this asks KeRaiseIrql to go down, which is
         // the work of KeLowerIrql.
         s.raise(APC_LEVEL);
     },
     "in KeRaiseIrql: raising to APC_LEVEL, below the current level"},
    // Calls that need PASSIVE_LEVEL.
    {"paged pool above PASSIVE_LEVEL",
     [](Scene& s) {
         // APC_LEVEL is the first level above PASSIVE_LEVEL, so the case also fixes the bound: one
         // step up is already refused.
         s.raise(APC_LEVEL);
         ExAllocatePoolWithTag(PagedPool, 8, 'Ddk ');
     },
     "in ExAllocatePoolWithTag: paged pool above PASSIVE_LEVEL; IRQL APC_LEVEL"},
    {"device creation above PASSIVE_LEVEL",
     [](Scene& s) {
         PDEVICE_OBJECT device;
         s.raise(DISPATCH_LEVEL);
         IoCreateDevice(s.driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
     },
     "in IoCreateDevice: called above PASSIVE_LEVEL"},
    {"device deletion above PASSIVE_LEVEL",
     [](Scene& s) {
         s.raise(APC_LEVEL);
         IoDeleteDevice(s.device);
     },
     "in IoDeleteDevice: called above PASSIVE_LEVEL"},
    {"link above PASSIVE_LEVEL",
     [](Scene& s) {
         UNICODE_STRING link = text(u"\\Device\\L"), target = text(u"\\DosDevices\\Unit");
         s.raise(DISPATCH_LEVEL);
         IoCreateSymbolicLink(&link, &target);
     },
     "in IoCreateSymbolicLink: called above PASSIVE_LEVEL"},
    {"link deletion above PASSIVE_LEVEL",
     [](Scene& s) {
         UNICODE_STRING link = text(u"\\Device\\L");
         s.raise(DISPATCH_LEVEL);
         IoDeleteSymbolicLink(&link);
     },
     "in IoDeleteSymbolicLink: called above PASSIVE_LEVEL"},
    {"thread creation above PASSIVE_LEVEL",
     [](Scene& s) {
         HANDLE handle;
         s.raise(DISPATCH_LEVEL);
         PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, noop_thread, nullptr);
     },
     "in PsCreateSystemThread: called above PASSIVE_LEVEL"},
    // Threads.
    {"thread returns raised",
     [](Scene& s) {
         HANDLE handle;
         PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, dispatch_level_thread,
                              nullptr);
         // The fault arises on the new thread, while this one would go straight on to std::exit(0)
         // and end the process with the wrong code. The kernel's checks at its end are therefore
         // called here, as std::exit does not destroy the scene.
         s.kernel.end_checks();
     },
     "in the return of a system thread: a system thread ended at DISPATCH_LEVEL"},
    {"thread returns holding a lock",
     [](Scene& s) {
         HANDLE handle;
         PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, locking_thread,
                              s.pool_lock());
         s.kernel.end_checks();
     },
     "in the return of a system thread: a system thread ended holding a spin lock; IRQL DISPATCH_LEVEL; "
     "locks held: "
     ".*pool block 'Ddk '"},
    {"terminate from a thread of no driver", [](Scene&) { PsTerminateSystemThread(STATUS_SUCCESS); },
     "in PsTerminateSystemThread: called by test thread [0-9]+, not a system thread"},
    {"close of a handle that is not open", [](Scene&) { ZwClose(reinterpret_cast<HANDLE>(0x80000123)); },
     "in ZwClose: 0x80000123 is not an open kernel handle"},
    // Pool.
    {"double free",
     [](Scene&) {
         void* block = ExAllocatePoolWithTag(NonPagedPool, 16, 'Ddk ');
         ExFreePoolWithTag(block, 'Ddk ');
         ExFreePoolWithTag(block, 'Ddk ');
     },
     "in ExFreePoolWithTag: freeing 0x[0-9a-f]+ twice \\(a block of 16 bytes with tag 'Ddk '\\)"},
    {"free of an unknown pointer",
     [](Scene&) {
         // Static storage is valid memory that the pool did not hand out, so the refusal depends
         // on the pool's own records and not on a bad address.
         static char not_pool[8];
         ExFreePool(not_pool);
     },
     "in ExFreePool: freeing 0x[0-9a-f]+, which is no pool block"},
    {"free with another tag",
     [](Scene&) { ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPool, 4, 'Ddk '), 'PcCr'); },
     "in ExFreePoolWithTag: freeing a block of tag 'Ddk ' with tag 'PcCr'"},
    {"write past the end of a block",
     [](Scene&) {
         auto block = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 10, 'Ddk '));
         // The block holds bytes 0 to 9, so index 12 is 12 - 10 = 2 bytes after its end, the "byte
         // 2" of the message. The write itself goes unnoticed; the free finds it.
         block[12] = 0;
         ExFreePoolWithTag(block, 'Ddk ');
     },
     "in ExFreePoolWithTag: a write past the end of a block of 10 bytes with tag 'Ddk ' \\(byte 2 after it\\)"},
    // Objects.
    {"device deleted twice",
     [](Scene& s) {
         // The extra reference keeps the object alive through the first deletion, so the second
         // one meets a deleted device and not memory that is gone.
         ObReferenceObject(s.device);
         IoDeleteDevice(s.device);
         IoDeleteDevice(s.device);
     },
     "in IoDeleteDevice: unnamed device .* was deleted already"},
    {"device deleted while attached",
     [](Scene& s) {
         // The unnamed device now sits on top of the named one and has to be detached before it
         // may be deleted.
         IoAttachDeviceToDeviceStack(s.device, s.named);
         IoDeleteDevice(s.device);
     },
     "in IoDeleteDevice: unnamed device .* is still attached to device \\\\DosDevices\\\\Unit"},
    {"dereference too many",
     [](Scene& s) {
         // With nothing attached, the device returned is the one passed in, with one more
         // reference. The first dereference gives that back; the second drops the reference the
         // device has had since its creation, which is for IoDeleteDevice to end.
         PDEVICE_OBJECT top = IoGetAttachedDeviceReference(s.device);
         ObDereferenceObject(top);
         ObDereferenceObject(top);
     },
     "in ObDereferenceObject: the last reference of unnamed device .*, which was never deleted, dropped"},
    {"attach twice",
     [](Scene& s) {
         PDEVICE_OBJECT other;
         IoCreateDevice(s.driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &other);
         IoAttachDeviceToDeviceStack(s.device, s.named);
         // A second target is used to show that the rule concerns the upper device: it can sit on
         // one stack at a time, whichever device it is offered next.
         IoAttachDeviceToDeviceStack(s.device, other);
     },
     "in IoAttachDeviceToDeviceStack: unnamed device .* is attached already"},
    {"detach with nothing attached", [](Scene& s) { IoDetachDevice(s.device); },
     "in IoDetachDevice: nothing is attached to unnamed device .*"},
    {"device that is no device",
     [](Scene&) {
         static DEVICE_OBJECT fake;
         IoDeleteDevice(&fake);
     },
     "in IoDeleteDevice: 0x[0-9a-f]+ is not a device object"},
    {"driver that is no driver",
     [](Scene&) {
         static DRIVER_OBJECT fake;
         PDEVICE_OBJECT device;
         IoCreateDevice(&fake, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
     },
     "in IoCreateDevice: 0x[0-9a-f]+ is not a driver object"},
    {"reference of what is no object",
     [](Scene&) {
         auto* block = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, 128, 'Ddk '));
         // The pointer lies inside a live block, with 64 bytes on each side, so the address is
         // readable but no object starts there.
         ObReferenceObject(block + 64);
     },
     "in ObReferenceObject: 0x[0-9a-f]+ is not an object"},
    // Packets.
    {"stack size of none", [](Scene&) { IoAllocateIrp(0, FALSE); }, "in IoAllocateIrp: a stack size of 0"},
    {"packet too small for its stack",
     [](Scene&) {
         // One byte less than two stack locations need, the largest size that must still be
         // refused.
         USHORT size = IoSizeOfIrp(2) - 1;
         IoInitializeIrp(static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, size, 'Ddk ')), size, 2);
     },
     "in IoInitializeIrp: a packet of [0-9]+ bytes for 2 stack locations"},
    {"caller's packet freed with IoFreeIrp",
     [](Scene&) {
         USHORT size = IoSizeOfIrp(1);
         auto irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, size, 'Ddk '));
         IoInitializeIrp(irp, size, 1);
         // IoInitializeIrp does not make the packet the I/O manager's: the memory came from
         // ExAllocatePoolWithTag and goes back through the pool, so IoFreeIrp is the wrong call
         // even though the IRP is not in flight.
         IoFreeIrp(irp);
     },
     "in IoFreeIrp: the IRP was made by IoInitializeIrp: its owner frees it"},
    {"allocated packet initialised for more stack locations",
     [](Scene&) {
         PIRP irp = IoAllocateIrp(1, FALSE);
         // The size passed fits two locations, but the packet was allocated with one, so the
         // figures agree with each other and not with the memory behind them.
         IoInitializeIrp(irp, IoSizeOfIrp(2), 2);
     },
     "in IoInitializeIrp: 2 stack locations in an IRP allocated with 1"},
    {"I/O manager's packet freed by a driver",
     [](Scene& s) {
         s.request([](PDEVICE_OBJECT, PIRP irp) {
             IoFreeIrp(irp);
             return STATUS_SUCCESS;
         });
     },
     "in IoFreeIrp: the IRP belongs to the I/O manager, which frees it"},
    {"reuse in flight",
     [](Scene& s) {
         PIRP irp = s.irp();
         s.routines.dispatch[IRP_MJ_INTERNAL_DEVICE_CONTROL] = keep_pending;
         IoCallDriver(s.device, irp);
         IoReuseIrp(irp, STATUS_SUCCESS);
     },
     "in IoReuseIrp: reusing an IRP in flight"},
    {"complete what was never sent", [](Scene& s) { IoCompleteRequest(s.irp(), IO_NO_INCREMENT); },
     "in IoCompleteRequest: completing an IRP that was never sent"},
    {"send after completion",
     [](Scene& s) {
         s.request([&s](PDEVICE_OBJECT, PIRP irp) {
             // No completion routine stops this request, so its completion runs to the end and the
             // IRP is no longer the driver's to pass on.
             complete(irp, STATUS_SUCCESS);
             return IoCallDriver(s.device, irp);
         });
     },
     "in IoCallDriver: sending an IRP whose completion has ended"},
    {"driver's packet sent again without being reinitialised",
     [](Scene& s) {
         PIRP irp = s.irp();
         s.routines.dispatch[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP i) {
             return complete(i, STATUS_SUCCESS);
         };
         IoCallDriver(s.device, irp);
         // Unlike in the case above, give_back has returned the IRP to the test, which may send it
         // again. Filling in the next location is not enough, though: IoReuseIrp or a new
         // initialisation has to come first.
         IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
         IoCallDriver(s.device, irp);
     },
     "in IoCallDriver: sending an IRP again that completed and was not reinitialised"},
    {"major function out of range",
     [](Scene& s) {
         PIRP irp = s.irp();
         // IRP_MJ_MAXIMUM_FUNCTION is 27, so this is 28, the first value with no entry in a
         // driver's dispatch table.
         IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_MAXIMUM_FUNCTION + 1;
         IoCallDriver(s.device, irp);
     },
     "in IoCallDriver: major function 28"},
    {"pending marked where no driver holds the IRP", [](Scene& s) { IoMarkIrpPending(s.irp()); },
     "in IoMarkIrpPending: the IRP is at no driver's stack location"},
    {"cancel routine where no driver holds the IRP",
     [](Scene& s) {
         PIRP irp = s.irp();
         IoSetCancelRoutine(irp, keeps_cancel_lock);
         // The IRP was not sent, so it has no current stack location and no device that could be
         // handed to the cancel routine.
         IoCancelIrp(irp);
     },
     "in IoCancelIrp: a cancel routine set on an IRP no driver holds"},
    {"threaded request without a status block",
     [](Scene& s) {
         KEVENT event;
         KeInitializeEvent(&event, NotificationEvent, FALSE);
         // The last argument is the status block, into which the I/O manager writes the result of
         // a threaded request; the event is valid, so the block is the one thing lacking.
         IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_NEITHER, FILE_ANY_ACCESS),
                                       s.device, nullptr, 0, nullptr, 0, TRUE, &event, nullptr);
     },
     "in IoBuildDeviceIoControlRequest: no status block"},
    {"information beyond the output buffer",
     [](Scene& s) {
         // For a buffered request, Information is the number of bytes copied back to the caller.
         // Here 8 bytes are claimed against an output buffer of 4, so the copy would run 4 bytes
         // past it.
         s.request([](PDEVICE_OBJECT, PIRP irp) { return complete(irp, STATUS_SUCCESS, 8); },
                   CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS), 4);
     },
     "in IoCompleteRequest: Information 8 is larger than the output buffer of 4 bytes"},
    {"request never completed",
     [](Scene& s) {
         s.kernel.set_wait_limit_ms(100);
         s.request(keep_pending);
     },
     "in .*: .*was never completed within 100 ms;.*"},
    {"completion routine releases its caller's lock",
     [](Scene& s) {
         PKSPIN_LOCK lock = s.pool_lock();
         PIRP irp = s.irp(IRP_MJ_INTERNAL_DEVICE_CONTROL, false);
         IoSetCompletionRoutine(irp, unlocking_routine, lock, TRUE, TRUE, TRUE);
         s.routines.dispatch[IRP_MJ_INTERNAL_DEVICE_CONTROL] = keep_pending;
         IoCallDriver(s.device, irp);
         KIRQL old;
         // The lock is taken after the IRP was sent, because sending with a spin lock held is a
         // violation of its own. The completion below then calls unlocking_routine on this thread,
         // and it releases the lock under the code that holds it.
         KeAcquireSpinLock(lock, &old);
         irp->IoStatus.Status = STATUS_SUCCESS;
         IoCompleteRequest(irp, IO_NO_INCREMENT);
     },
     "in a completion routine: the routine released a spin lock its caller holds"},
    {"IRP sent holding a spin lock",
     [](Scene& s) {
         KIRQL old;
         KeAcquireSpinLock(s.pool_lock(), &old);
         s.send(keep_pending);
     },
     "in IoCallDriver: sending an IRP while holding a spin lock; IRQL DISPATCH_LEVEL; locks held: .*pool "
     "block 'Ddk '"},
    {"IRP sent holding the cancel spin lock",
     [](Scene& s) {
         KIRQL old;
         IoAcquireCancelSpinLock(&old);
         s.send(keep_pending);
     },
     "in IoCallDriver: sending an IRP while holding a spin lock; IRQL DISPATCH_LEVEL; locks held: the cancel "
     "spin lock"},
    // What the data path may not do: allocate or wait inside a completion or
    // DPC routine (completing a request there is allowed).
    {"pool allocated in a completion routine",
     [](Scene& s) { s.complete_with([](PIRP) { ExAllocatePoolWithTag(NonPagedPool, 8, 'Ddk '); }); },
     "in ExAllocatePoolWithTag: a pool allocation inside a completion routine"},
    {"IRP allocated in a completion routine",
     [](Scene& s) { s.complete_with([](PIRP) { IoAllocateIrp(1, FALSE); }); },
     "in IoAllocateIrp: an IRP allocation inside a completion routine"},
    {"threaded request built in a completion routine",
     [](Scene& s) {
         s.complete_with([&s](PIRP) {
             // A status block is supplied so that the check for a missing one does not answer
             // first; the allocation inside a completion routine is the fault.
             IO_STATUS_BLOCK status;
             IoBuildDeviceIoControlRequest(0, s.device, nullptr, 0, nullptr, 0, TRUE, nullptr, &status);
         });
     },
     "in IoBuildDeviceIoControlRequest: an IRP allocation inside a completion routine"},
    {"MDL allocated in a completion routine",
     [](Scene& s) { s.complete_with([](PIRP) { IoAllocateMdl(g_buffer, 8, FALSE, FALSE, nullptr); }); },
     "in IoAllocateMdl: an MDL allocation inside a completion routine"},
    {"wait in a completion routine at PASSIVE_LEVEL",
     [](Scene& s) {
         s.complete_with([](PIRP) {
             KEVENT event;
             // The event starts signalled and the level is PASSIVE_LEVEL, so the wait would
             // neither block nor break a level rule. It is refused for its place alone.
             KeInitializeEvent(&event, NotificationEvent, TRUE);
             KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
         });
     },
     "in KeWaitForSingleObject: a wait inside a completion routine"},
    {"pool allocated in a DPC routine",
     [](Scene& s) {
         // The kernel's queue refers to the DPC object by address, so it is static and outlasts
         // the body.
         static KDPC dpc;
         KeInitializeDpc(
             &dpc, [](PKDPC, PVOID, PVOID, PVOID) { ExAllocatePoolWithTag(NonPagedPool, 8, 'Ddk '); },
             nullptr);
         KeInsertQueueDpc(&dpc, nullptr, nullptr);
         // Queueing does not run the routine by itself here; this call does, and the allocation is
         // caught inside it.
         s.kernel.run_dpcs();
     },
     "in ExAllocatePoolWithTag: a pool allocation inside a DPC routine"},
    {"timer resolution set at DISPATCH_LEVEL",
     [](Scene& s) {
         s.raise(DISPATCH_LEVEL);
         // The resolution is in units of 100 ns, so 10000 asks for 1 ms. The limit is APC_LEVEL,
         // hence the raise to DISPATCH_LEVEL and not one step less.
         ExSetTimerResolution(10000, TRUE);
     },
     "in ExSetTimerResolution: called above APC_LEVEL"},
    // Levels, threads and pool beyond the above.
    {"raise above DISPATCH_LEVEL", [](Scene& s) { s.raise(DISPATCH_LEVEL + 1); },
     "in KeRaiseIrql: levels above DISPATCH_LEVEL are not modelled"},
    {"spin on a lock another thread keeps",
     [](Scene& s) {
         s.kernel.set_wait_limit_ms(100);
         PKSPIN_LOCK lock = s.pool_lock();
         std::atomic<bool> taken{false};
         // A second thread takes the lock and sleeps with it for ever. The flag is set after the
         // acquisition, so this thread starts to spin once the lock is surely held elsewhere and
         // runs into the limit of 100 ms. The thread is detached because it has no end to join.
         std::thread([lock, &taken] {
             KIRQL old;
             KeAcquireSpinLock(lock, &old);
             taken = true;
             for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
         }).detach();
         while (!taken) std::this_thread::yield();
         KIRQL old;
         KeAcquireSpinLock(lock, &old);
     },
     "in KeAcquireSpinLock: spun 100 ms for .*pool block 'Ddk '.*, which another thread holds"},
    {"priority out of range", [](Scene&) { KeSetPriorityThread(KeGetCurrentThread(), HIGH_PRIORITY + 1); },
     "in KeSetPriorityThread: priority 32 outside 0..31"},
    {"priority of what is no thread",
     [](Scene&) {
         static KTHREAD fake;
         KeSetPriorityThread(&fake, LOW_REALTIME_PRIORITY);
     },
     "in KeSetPriorityThread: 0x[0-9a-f]+ is not a thread"},
    {"thread without a start routine",
     [](Scene&) {
         HANDLE handle;
         PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, nullptr, nullptr);
     },
     "in PsCreateSystemThread: a null handle pointer or start routine"},
    {"pool of no type", [](Scene&) { ExAllocatePoolWithTag(static_cast<POOL_TYPE>(77), 8, 'Ddk '); },
     "in ExAllocatePoolWithTag: pool type 77"},
    {"free of null", [](Scene&) { ExFreePool(nullptr); }, "in ExFreePool: freeing a null pointer"},
    {"paged pool freed above PASSIVE_LEVEL",
     [](Scene& s) {
         // Allocated at PASSIVE_LEVEL, since paged pool asked for above it is refused already; the
         // level is raised between the allocation and the free.
         void* block = ExAllocatePoolWithTag(PagedPool, 8, 'Ddk ');
         s.raise(APC_LEVEL);
         ExFreePool(block);
     },
     "in ExFreePool: paged pool freed above PASSIVE_LEVEL"},
    // The clock, timers and DPCs.
    {"queued timer freed", [](Scene&) { ExFreePool(queued_timer(rearming_dpc, nullptr)); },
     "in ExFreePool: freeing the memory of a queued timer \\(KeCancelTimer first\\)"},
    {"queued DPC freed",
     [](Scene&) {
         TimerBlock* block = queued_timer(rearming_dpc, nullptr);
         // The timer is cancelled first, or the free would report the queued timer. The DPC is
         // then queued directly, and nothing runs the queue before the block is freed.
         KeCancelTimer(&block->timer);
         KeInsertQueueDpc(&block->dpc, nullptr, nullptr);
         ExFreePoolWithTag(block, 'Ddk ');
     },
     "in ExFreePoolWithTag: freeing the memory of a DPC queued on processor 0"},
    {"DPC freed while it runs on the second processor",
     [](Scene& s) {
         // The number of processors is set before the DPC is sent to processor 1, because
         // set_dpc_processor refuses a second processor on a kernel of one.
         s.kernel.set_processors(2);
         s.kernel.set_dpc_processor(1);
         static std::atomic<bool> started{false};
         TimerBlock* block = queued_timer(holding_dpc, &started);
         // The timer is due after 1 ms, but the first clock tick comes at interrupt time 156250,
         // or 15.625 ms. Advancing by 16 ms, or 160000 units, goes just past it and starts the
         // DPC, which then holds processor 1 until the process ends.
         s.kernel.advance_ms(16);
         while (!started) std::this_thread::yield();
         ExFreePool(block);
     },
     "in ExFreePool: freeing the memory of a DPC whose routine runs on processor 1"},
    {"DPC returns holding a spin lock",
     [](Scene& s) {
         queued_timer(locking_dpc, s.pool_lock());
         s.kernel.advance_ms(16);
     },
     "in a DPC routine: the routine returned holding a spin lock"},
    {"timer set from its own DPC",
     [](Scene& s) {
         queued_timer(rearming_dpc, nullptr);
         s.kernel.advance_ms(16);
     },
     "in KeSetTimer: setting the timer from its own DPC routine \\(wine waits there for that routine: a "
     "hang\\); IRQL DISPATCH_LEVEL"},
    {"timer cancelled from its own DPC",
     [](Scene& s) {
         queued_timer(cancelling_dpc, nullptr);
         s.kernel.advance_ms(16);
     },
     "in KeCancelTimer: cancelling the timer from its own DPC routine"},
    {"timer cancelled with a spin lock held",
     [](Scene& s) {
         TimerBlock* block = queued_timer(rearming_dpc, nullptr);
         KIRQL irql;
         KeAcquireSpinLock(s.pool_lock(), &irql);
         // The timer is queued and its DPC is not running, so nothing would be waited for this
         // time. The call is refused for the lock alone, since a DPC needing that lock could make
         // it a deadlock.
         KeCancelTimer(&block->timer);
     },
     "in KeCancelTimer: called with a spin lock held \\(wine waits there for the timer's DPC\\); IRQL "
     "DISPATCH_LEVEL; locks held: .*pool block 'Ddk '"},
    {"timers set to expire at once by each other's DPC for ever",
     [](Scene& s) {
         // Static, because the timers and DPCs lie inside the pair and refer to each other by
         // address. At the first tick block 0's DPC sets timer 1 to a past time, whose DPC sets
         // timer 0, and so on, with the clock still at 156250.
         static TimerPair pair;
         s.kernel.advance_ms(16);
     },
     "in a DPC routine: DPCs keep queueing DPCs at interrupt time 156250 on processor 0"},
    {"timer resolution given back that the driver does not hold",
     [](Scene&) {
         ExSetTimerResolution(10000, TRUE);
         // Gives back the single request made above, which is correct; the call after it has
         // nothing left to give back.
         ExSetTimerResolution(0, FALSE);
         ExSetTimerResolution(0, FALSE);
     },
     "in ExSetTimerResolution: giving back a timer resolution request the driver does not hold \\(the "
     "kernel's count is shared with every other driver\\)"},
    {"clock start moved after the clock ran",
     [](Scene& s) {
         // A single millisecond is enough to count as having run, after which timers and waits may
         // depend on the time already told.
         s.kernel.advance_ms(1);
         s.kernel.set_clock_start(5);
     },
     "in set_clock_start: the clock has run or holds timers already"},
    {"clock advanced at a raised level",
     [](Scene& s) {
         s.raise(APC_LEVEL);
         s.kernel.advance_ms(1);
     },
     "in the advance of the clock: the clock advances at PASSIVE_LEVEL without spin locks"},
    {"DPCs flushed at DISPATCH_LEVEL",
     [](Scene& s) {
         s.raise(DISPATCH_LEVEL);
         KeFlushQueuedDpcs();
     },
     "in KeFlushQueuedDpcs: called above PASSIVE_LEVEL"},
    {"second processor of a one-processor kernel", [](Scene& s) { s.kernel.set_dpc_processor(1); },
     "in set_dpc_processor: a second processor on a kernel of one \\(set_processors first\\)"},
    {"timed wait the clock never reaches",
     [](Scene& s) {
         s.kernel.set_wait_limit_ms(50);
         KEVENT event;
         KeInitializeEvent(&event, NotificationEvent, FALSE);
         LARGE_INTEGER timeout;
         // Two clocks are at work. The time-out is 3 ms of virtual time, 3 * 10000 = 30000 units,
         // and nobody advances that clock, so it stays at 0; the limit of 50 ms is real time and
         // ends the wait.
         timeout.QuadPart = -3 * kMillisecond;
         KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
     },
     "in KeWaitForSingleObject: test thread [0-9]+ waited 50 ms for notification event .*, which was never "
     "signalled, and the virtual clock stayed at 0, before its time-out at 30000"},
    // The registry.
    {"registry at APC_LEVEL",
     [](Scene& s) {
         s.raise(APC_LEVEL);
         machine_key();
     },
     "in ZwOpenKey: called above PASSIVE_LEVEL"},
    {"value set under a spin lock",
     [](Scene& s) {
         // Opened before the lock is taken, because ZwOpenKey needs PASSIVE_LEVEL as well and
         // would be reported in place of ZwSetValueKey.
         HANDLE key = machine_key();
         KIRQL irql;
         KeAcquireSpinLock(s.pool_lock(), &irql);
         ULONG value = 1;
         ZwSetValueKey(key, nullptr, 0, REG_DWORD, &value, sizeof value);
     },
     "in ZwSetValueKey: called above PASSIVE_LEVEL; IRQL DISPATCH_LEVEL; locks held: .*pool block 'Ddk '"},
    {"query without ResultLength",
     [](Scene&) { ZwQueryValueKey(machine_key(), nullptr, KeyValuePartialInformation, nullptr, 0, nullptr); },
     "in ZwQueryValueKey: no ResultLength"},
    {"handle closed at DISPATCH_LEVEL",
     [](Scene& s) {
         HANDLE thread;
         PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, noop_thread, nullptr);
         s.raise(DISPATCH_LEVEL);
         // The handle is a good one, made at PASSIVE_LEVEL, so closing it fails for the level and
         // not for an unknown handle.
         ZwClose(thread);
     },
     "in ZwClose: called above PASSIVE_LEVEL"},
    // Handles and MDLs.
    {"handle referenced at DISPATCH_LEVEL",
     [](Scene& s) {
         // Made before the raise, as user mode may not run at a raised level.
         HANDLE event = s.kernel.process(1).create_event(false);
         s.raise(DISPATCH_LEVEL);
         PVOID object;
         ObReferenceObjectByHandle(event, SYNCHRONIZE, *ExEventObjectType, UserMode, &object, nullptr);
     },
     "in ObReferenceObjectByHandle: called above PASSIVE_LEVEL"},
    {"MDL freed while locked",
     [](Scene&) {
         PMDL mdl = buffer_mdl(true);
         IoFreeMdl(mdl);
     },
     "in IoFreeMdl: the MDL's pages are still locked \\(MmUnlockPages first\\)"},
    {"MDL freed twice",
     [](Scene&) {
         PMDL mdl = buffer_mdl(false);
         IoFreeMdl(mdl);
         IoFreeMdl(mdl);
     },
     "in IoFreeMdl: 0x[0-9a-f]+ is no MDL the kernel knows \\(freed already\\?\\)"},
    {"pages locked at DISPATCH_LEVEL",
     [](Scene& s) {
         // Taken unlocked so that the locking happens below, at the raised level; APC_LEVEL would
         // still be permitted.
         PMDL mdl = buffer_mdl(false);
         s.raise(DISPATCH_LEVEL);
         MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
     },
     "in MmProbeAndLockPages: called above APC_LEVEL"},
    {"pages unlocked that were never locked", [](Scene&) { MmUnlockPages(buffer_mdl(false)); },
     "in MmUnlockPages: the MDL's pages are not locked"},
    {"pages mapped that are not locked",
     [](Scene&) {
         PMDL mdl = buffer_mdl(false);
         MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, HighPagePriority);
     },
     "in MmMapLockedPagesSpecifyCache: the MDL's pages are not locked"},
    {"pages mapped twice",
     [](Scene&) {
         PMDL mdl = buffer_mdl(true);
         // The first mapping is correct, as the pages are locked. An MDL has room for one system
         // address, so a second mapping would lose the first.
         MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, HighPagePriority);
         MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, HighPagePriority);
     },
     "in MmMapLockedPagesSpecifyCache: the MDL is mapped to system space already"},
    {"user-mode mapping with Windows 98/ME's call",
     [](Scene&) { MmMapLockedPages(buffer_mdl(true), UserMode); },
     "in MmMapLockedPages: a user-mode mapping \\(only kernel-mode mappings are modelled\\)"},
    {"pages mapped twice with Windows 98/ME's call",
     [](Scene&) {
         PMDL mdl = buffer_mdl(true);
         MmMapLockedPages(mdl, KernelMode);
         MmMapLockedPages(mdl, KernelMode);
     },
     "in MmMapLockedPages: the MDL is mapped to system space already"},
    {"mapping that fails with BugCheckOnFailure",
     [](Scene& s) {
         PMDL mdl = buffer_mdl(true);
         s.kernel.fail_mdl_mapping(1);
         // The TRUE is BugCheckOnFailure. On NT a failed mapping stops the system with it and
         // returns null without it, so a driver that means to survive the failure passes FALSE.
         MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, TRUE, HighPagePriority);
     },
     "in MmMapLockedPagesSpecifyCache: a failed mapping with BugCheckOnFailure set"},
    {"unmap of what is no mapping",
     [](Scene&) {
         PMDL mdl = buffer_mdl(true);
         // The MDL is locked but not mapped, and the address is one byte into the buffer, so it
         // matches no mapping of the MDL.
         MmUnmapLockedPages(g_buffer + 1, mdl);
     },
     "in MmUnmapLockedPages: 0x[0-9a-f]+ is no mapping of the MDL"},
    {"MDL for non-paged pool built over paged pool",
     [](Scene&) {
         PVOID paged = ExAllocatePoolWithTag(PagedPool, 64, 'Ddk ');
         // The call is meant for memory that is resident at all times; paged pool has to go
         // through MmProbeAndLockPages instead.
         MmBuildMdlForNonPagedPool(IoAllocateMdl(paged, 64, FALSE, FALSE, nullptr));
     },
     "in MmBuildMdlForNonPagedPool: the MDL describes paged pool"},
    {"direct request's MDL freed by the driver",
     [](Scene& s) {
         s.request(
             [](PDEVICE_OBJECT, PIRP irp) {
                 // Unlocked first, because freeing an MDL with locked pages is reported
                 // separately. What remains is that a direct request's MDL was made by the I/O
                 // manager for the output buffer of 16 bytes and is not the driver's to free.
                 MmUnlockPages(irp->MdlAddress);
                 IoFreeMdl(irp->MdlAddress);
                 return STATUS_SUCCESS;
             },
             CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_OUT_DIRECT, FILE_ANY_ACCESS), 16);
     },
     "in IoFreeMdl: the MDL is the I/O manager's, freed at completion"},
    // The Plug and Play manager and user mode.
    {"AddDevice leaves its device initialising",
     [](Scene& s) {
         s.routines.add_device = [](PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
             PDEVICE_OBJECT fdo;
             IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
             // Everything else AddDevice has to do is done here: the device is made and attached,
             // and the flag left set is the one omission.
             IoAttachDeviceToDeviceStack(fdo, pdo);
             return STATUS_SUCCESS;
         };
         s.kernel.plug(s.driver);
     },
     "in AddDevice: unnamed device .* is still DO_DEVICE_INITIALIZING after AddDevice"},
    {"function device left on a removed PDO",
     [](Scene& s) {
         s.routines.add_device = [](PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
             PDEVICE_OBJECT fdo;
             IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
             IoAttachDeviceToDeviceStack(fdo, pdo);
             // Cleared so that plugging in succeeds and the case gets as far as the removal.
             fdo->Flags &= ~DO_DEVICE_INITIALIZING;
             return STATUS_SUCCESS;
         };
         s.kernel.unplug(s.kernel.plug(s.driver).unit);  // its removal neither detaches nor deletes
     },
     "in the Plug and Play manager: unnamed device .* is still attached to the PDO of unit 1 after "
     "IRP_MN_REMOVE_DEVICE"},
    {"Plug and Play at a raised level",
     [](Scene& s) {
         s.raise(DISPATCH_LEVEL);
         s.kernel.plug(s.driver);
     },
     "in .*: the Plug and Play manager runs at PASSIVE_LEVEL without spin locks"},
    {"user mode at a raised level",
     [](Scene& s) {
         // The level is checked for the process's call itself, before the request could reach the
         // driver.
         s.raise(APC_LEVEL);
         s.kernel.process(1).open("\\\\.\\Unit");
     },
     "in .*: user mode runs at PASSIVE_LEVEL"},
};

// Misuse with no scene: a call with no kernel, a kernel ended under a thread.
const std::pair<const char*, std::function<void()>> kBareCases[] = {
    {"in the NT interface: no simulated kernel is current \\(a test's fixture makes one\\)",
     [] { KeGetCurrentIrql(); }},
    {"in the end of the simulated kernel: system thread [0-9]+ \\(start routine 0x[0-9a-f]+\\) never ended "
     "within "
     "100 ms",
     [] {
         // Local to the body, so its destructor runs when the body returns and looks for threads
         // that have not ended. The wait limit bounds that search to 100 ms, and runs_on outlasts
         // it.
         Kernel kernel;
         kernel.set_wait_limit_ms(100);
         HANDLE handle;
         PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, runs_on, nullptr);
     }},
};

TEST(Violation, EachEndsTheProcessWithItsMessage) {
    // The threadsafe style starts the test program anew for each case instead of going on in a
    // bare fork. This matters because several cases start threads, and a fork copies the calling
    // thread alone.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The statement runs in the child process. A violation ends it with code 3 and the message
        // on standard error; a body that returns reaches std::exit(0), so a misuse that went
        // unnoticed fails on the exit code and does not pass silently.
        EXPECT_EXIT(
            {
                Scene scene;
                c.body(scene);
                std::exit(0);
            },
            testing::ExitedWithCode(3), std::string("^nt violation ") + c.message);
    }
}

// These bodies run without a Scene, since its Kernel member would make a kernel current and would
// not be destroyed before std::exit(0). The expected message doubles as the trace label, as these
// entries have no name.
TEST(Violation, WithoutAKernelOrAtItsEnd) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto& [message, body] : kBareCases) {
        SCOPED_TRACE(message);
        EXPECT_EXIT(
            {
                body();
                std::exit(0);
            },
            testing::ExitedWithCode(3), std::string("^nt violation ") + message);
    }
}

}  // namespace
}  // namespace winsim::test
