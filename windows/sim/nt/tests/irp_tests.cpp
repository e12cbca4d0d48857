// IRPs: the completion walk by invoke-on flags, STATUS_MORE_PROCESSING_REQUIRED,
// pending requests and PendingReturned, cancellation, threaded requests.
#include <thread>

#include "windows/sim/nt/tests/driver.h"

namespace winsim::test {
namespace {

// Sends IRPs through a two-device stack and checks what the completion walk does on the way back
// up. Each test sets how the lower device answers, builds an IRP whose top routine is the test's
// own, and sends it to the upper device, or directly to the lower one for a threaded request. The
// routines and the cancel routine write what they were given into records held by the fixture,
// which the test reads after the completion. Since the originator's routine keeps the IRP, a test
// that allocates one must also free it.
struct Seen {
    int calls = 0;
    PDEVICE_OBJECT device = nullptr;
    BOOLEAN pending_returned = FALSE;
    BOOLEAN cancel = FALSE;
    NTSTATUS status = STATUS_SUCCESS;
};

NTSTATUS NTAPI upper_routine(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    auto* seen = static_cast<Seen*>(context);
    seen->calls++;
    seen->device = device;
    seen->pending_returned = irp->PendingReturned;
    seen->status = irp->IoStatus.Status;
    // The upper dispatch hands back whatever IoCallDriver returned, so a STATUS_PENDING from below
    // must be matched by a pending mark in the upper location. Without this line the originator
    // would see PendingReturned as FALSE for a request that did pend.
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI origin_routine(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    auto* seen = static_cast<Seen*>(context);
    seen->calls++;
    seen->device = device;
    seen->pending_returned = irp->PendingReturned;
    seen->cancel = irp->Cancel;
    seen->status = irp->IoStatus.Status;
    // Stops the walk here, so the I/O manager neither frees the IRP nor touches it again. The test
    // can therefore still read, reuse and free it after the completion.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

VOID NTAPI lower_cancel(PDEVICE_OBJECT device, PIRP irp);

// Device A on top of device B. A passes internal device-control requests down
// with a completion routine; B does what the test says.
class IrpTest : public DriverTest {
  protected:
    void SetUp() override {
        DriverTest::SetUp();
        lower = make_device();
        upper = make_device();
        ASSERT_EQ(IoAttachDeviceToDeviceStack(upper, lower), lower);
        // One dispatch serves both devices and tells them apart by the device pointer. Copying the
        // stack location does not carry the completion routine over, so the originator's routine
        // stays in the upper location and upper_routine goes into the lower one. The walk then
        // meets upper_routine first and origin_routine second.
        routines.dispatch[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [this](PDEVICE_OBJECT device, PIRP irp) {
            if (device == lower) return lower_action(irp);
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(irp, upper_routine, &upper_seen, on_success, on_error, on_cancel);
            return IoCallDriver(lower, irp);
        };
    }
    void TearDown() override {
        // IoDetachDevice takes the device underneath, not the one that was attached. The link has
        // to go before either device is deleted.
        IoDetachDevice(lower);
        IoDeleteDevice(upper);
        IoDeleteDevice(lower);
        DriverTest::TearDown();
    }

  public:
    // The stack size of the upper device covers one location for each of the two devices and none
    // for the originator. That is why origin_routine is called with a null device.
    PIRP new_irp() {
        PIRP irp = IoAllocateIrp(upper->StackSize, FALSE);
        prepare(irp);
        return irp;
    }
    // Writes into the next location, the one the first driver called will see as its own. Reusing
    // or initialising an IRP wipes its locations, so this must run again before each send.
    void prepare(PIRP irp) {
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        IoSetCompletionRoutine(irp, origin_routine, &origin_seen, TRUE, TRUE, TRUE);
    }

    // The lower device keeps the request pending.
    NTSTATUS keep_pending(PIRP irp) {
        // The pending mark and the returned STATUS_PENDING belong together: a dispatch that does
        // one must do the other.
        IoMarkIrpPending(irp);
        kept = irp;
        return STATUS_PENDING;
    }

    PDEVICE_OBJECT lower = nullptr;
    PDEVICE_OBJECT upper = nullptr;
    // Looked up at each dispatch, so a test can replace it between two sends of the same IRP.
    std::function<NTSTATUS(PIRP)> lower_action = [this](PIRP irp) { return keep_pending(irp); };
    BOOLEAN on_success = TRUE, on_error = TRUE, on_cancel = TRUE;
    Seen upper_seen, origin_seen, cancel_seen;
    PIRP kept = nullptr;
};

// A cancel routine gets no context argument, so it reaches the fixture through this pointer. It is
// set only while the test that installs lower_cancel runs.
IrpTest* g_test = nullptr;

// Entered with the cancel spin lock held. The lock is given back at the IRQL saved in the IRP
// before completing, because the completion runs other drivers' routines, which must not run under
// that lock.
VOID NTAPI lower_cancel(PDEVICE_OBJECT device, PIRP irp) {
    g_test->cancel_seen.calls++;
    g_test->cancel_seen.device = device;
    g_test->cancel_seen.cancel = irp->Cancel;
    IoReleaseCancelSpinLock(irp->CancelIrql);
    complete(irp, STATUS_CANCELLED);
}

TEST_F(IrpTest, CompletionRoutinesRunByTheirInvokeOnFlags) {
    struct Case {
        BOOLEAN success, error, cancel;
        bool cancelled;  // IoCancelIrp before the completion
        NTSTATUS status;
        bool invoked;
    };
    // The cancel flag of a routine goes by irp->Cancel and not by the status. STATUS_CANCELLED
    // without IoCancelIrp does not invoke a cancel-only routine, while STATUS_SUCCESS after
    // IoCancelIrp does.
    const Case cases[] = {
        {TRUE, FALSE, FALSE, false, STATUS_SUCCESS, true},
        {TRUE, FALSE, FALSE, false, STATUS_UNSUCCESSFUL, false},
        {FALSE, TRUE, FALSE, false, STATUS_UNSUCCESSFUL, true},
        {FALSE, TRUE, FALSE, false, STATUS_SUCCESS, false},
        {FALSE, FALSE, TRUE, true, STATUS_CANCELLED, true},
        {FALSE, FALSE, TRUE, false, STATUS_CANCELLED, false},
        {FALSE, FALSE, TRUE, true, STATUS_SUCCESS, true},
        {TRUE, TRUE, TRUE, false, STATUS_BUFFER_OVERFLOW, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "flags " << int(c.success) << int(c.error) << int(c.cancel) << " status 0x"
                     << std::hex << c.status << (c.cancelled ? " cancelled" : ""));
        on_success = c.success;
        on_error = c.error;
        on_cancel = c.cancel;
        // The fixture lives through the whole table, so the records are cleared to let each case
        // expect counts of 0 or 1.
        upper_seen = origin_seen = {};
        PIRP irp = new_irp();
        EXPECT_EQ(IoCallDriver(upper, irp), STATUS_PENDING);
        ASSERT_EQ(kept, irp);
        if (c.cancelled) {
            EXPECT_FALSE(IoCancelIrp(irp));  // no cancel routine: only the flag
        }
        complete(irp, c.status);
        EXPECT_EQ(upper_seen.calls, c.invoked ? 1 : 0);
        if (c.invoked) {
            EXPECT_EQ(upper_seen.device, upper);  // a routine gets the device of its own location
            EXPECT_TRUE(upper_seen.pending_returned);
        }
        // The originator's routine stops the walk and gets the IRP back.
        EXPECT_EQ(origin_seen.calls, 1);
        EXPECT_EQ(origin_seen.device, nullptr);
        EXPECT_EQ(origin_seen.status, c.status);
        EXPECT_TRUE(origin_seen.pending_returned);  // propagated by the upper routine or by the walk
        IoFreeIrp(irp);
    }
}

TEST_F(IrpTest, MoreProcessingRequiredLeavesTheIrpToItsCallerToReuseAndFree) {
    lower_action = [](PIRP irp) { return complete(irp, STATUS_UNSUCCESSFUL); };
    PIRP irp = new_irp();
    EXPECT_EQ(IoCallDriver(upper, irp), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(origin_seen.calls, 1);
    EXPECT_FALSE(origin_seen.pending_returned);  // completed before the dispatch returned
    EXPECT_FALSE(upper_seen.pending_returned);
    // The walk was stopped, so the IRP still counts as outstanding although its request is
    // finished.
    EXPECT_EQ(kernel.irps_outstanding(), 1u);

    IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
    // The location counter runs downwards and starts one past the top: with two locations it is 3
    // again, ready for the next IoCallDriver to step to 2.
    EXPECT_EQ(irp->CurrentLocation, irp->StackCount + 1);
    prepare(irp);
    lower_action = [](PIRP irp) { return complete(irp, STATUS_SUCCESS, 7); };
    EXPECT_EQ(IoCallDriver(upper, irp), STATUS_SUCCESS);
    // The record is not cleared between the two sends, so the count carries on from 1.
    EXPECT_EQ(origin_seen.calls, 2);
    EXPECT_EQ(irp->IoStatus.Information, 7u);
    IoFreeIrp(irp);
    EXPECT_EQ(kernel.irps_outstanding(), 0u);
}

// A driver's transfer IRP of IoAllocateIrp, made ready with IoInitializeIrp
// before each reuse (as drivers for older systems reuse it): sent again and
// again, and freed by IoFreeIrp like any IRP it allocated.
TEST_F(IrpTest, AnAllocatedIrpInitialisedAgainIsReusedAndFreedByItsAllocator) {
    lower_action = [](PIRP irp) { return complete(irp, STATUS_SUCCESS); };
    PIRP irp = new_irp();
    // Kept in a local because IoInitializeIrp writes the whole packet anew, its stack count
    // included, from the values passed in.
    CCHAR stack = irp->StackCount;
    for (int round = 0; round < 3; ++round) {
        IoInitializeIrp(irp, IoSizeOfIrp(stack), stack);
        EXPECT_EQ(irp->CurrentLocation, stack + 1);
        prepare(irp);
        EXPECT_EQ(IoCallDriver(upper, irp), STATUS_SUCCESS);
    }
    EXPECT_EQ(origin_seen.calls, 3);
    // Initialising the packet again does not make a new IRP: three rounds leave one outstanding,
    // and one free brings the count to 0.
    EXPECT_EQ(kernel.irps_outstanding(), 1u);
    IoFreeIrp(irp);
    EXPECT_EQ(kernel.irps_outstanding(), 0u);
}

TEST_F(IrpTest, PendingRequestCompletedOnAnotherThread) {
    PIRP irp = new_irp();
    EXPECT_EQ(IoCallDriver(upper, irp), STATUS_PENDING);
    std::thread completer([&] { complete(irp, STATUS_SUCCESS, 3); });
    // Joining first means the completion has finished and its plain, unlocked records can be read
    // here.
    completer.join();
    EXPECT_EQ(origin_seen.calls, 1);
    EXPECT_TRUE(origin_seen.pending_returned);
    EXPECT_EQ(upper_seen.calls, 1);
    IoFreeIrp(irp);
}

TEST_F(IrpTest, CancelWithACancelRoutine) {
    g_test = this;
    lower_action = [this](PIRP irp) {
        IoSetCancelRoutine(irp, lower_cancel);
        return keep_pending(irp);
    };
    PIRP irp = new_irp();
    EXPECT_EQ(IoCallDriver(upper, irp), STATUS_PENDING);
    // TRUE means a cancel routine was found and called. It runs inside this call, so the request
    // is already completed when the checks below read the records.
    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_EQ(cancel_seen.calls, 1);
    EXPECT_EQ(cancel_seen.device, lower);
    EXPECT_TRUE(cancel_seen.cancel);
    EXPECT_EQ(origin_seen.status, STATUS_CANCELLED);
    EXPECT_TRUE(origin_seen.cancel);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);  // the cancel routine gave the cancel spin lock back
    IoFreeIrp(irp);
    g_test = nullptr;
}

TEST_F(IrpTest, CancelWithoutACancelRoutineOnlySetsTheFlag) {
    PIRP irp = new_irp();
    EXPECT_EQ(IoCallDriver(upper, irp), STATUS_PENDING);
    EXPECT_FALSE(IoCancelIrp(irp));
    EXPECT_TRUE(irp->Cancel);
    // The lower device still owns the request after the cancel. It completes later with a status
    // of its own choosing, here STATUS_SUCCESS.
    EXPECT_EQ(origin_seen.calls, 0);
    complete(irp, STATUS_SUCCESS);
    EXPECT_EQ(origin_seen.status, STATUS_SUCCESS);
    IoFreeIrp(irp);
}

TEST_F(IrpTest, ThreadedRequestFillsItsStatusBlockAndSetsItsEvent) {
    const ULONG buffered = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);
    const ULONG neither = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_NEITHER, FILE_ANY_ACCESS);
    ULONG input = 0x11223344;
    ULONG output[2] = {0, 0};
    PVOID seen_input = nullptr, seen_output = nullptr, seen_system = nullptr;
    routines.dispatch[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        seen_input = stack->Parameters.DeviceIoControl.Type3InputBuffer;
        seen_output = irp->UserBuffer;
        seen_system = irp->AssociatedIrp.SystemBuffer;
        // With METHOD_BUFFERED one system buffer serves both directions and is as large as the
        // longer of the two. Input is 4 bytes and output 8, so the second word can be written.
        if (seen_system) {
            auto* words = static_cast<ULONG*>(seen_system);
            EXPECT_EQ(words[0], 0x11223344u);
            words[0] = 0xAAAAAAAA;
            words[1] = 0xBBBBBBBB;
        }
        return keep_pending(irp);
    };
    for (ULONG code : {buffered, neither}) {
        SCOPED_TRACE(code == buffered ? "METHOD_BUFFERED" : "METHOD_NEITHER");
        // The request points at this event and at the status block below, both on the stack. They
        // must outlive it, so the loop body waits for the completion before it ends.
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        output[0] = output[1] = 0;
        // The TRUE asks for an internal device control, which selects the dispatch entry replaced
        // above. No completion routine is set, so the walk runs to its end and the I/O manager
        // finishes the request and frees the IRP, which must not be touched after that.
        PIRP irp = IoBuildDeviceIoControlRequest(code, lower, &input, sizeof input, output, sizeof output,
                                                 TRUE, &event, &iosb);
        ASSERT_NE(irp, nullptr);
        EXPECT_EQ(IoCallDriver(lower, irp), STATUS_PENDING);
        EXPECT_EQ(KeReadStateEvent(&event), 0);
        // Information is also the number of bytes copied back for the buffered case: 8, both words
        // of output.
        std::thread completer([&] { complete(irp, STATUS_SUCCESS, sizeof output); });
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        // The event may be set before the completing call has returned, so the thread is joined
        // before the results and the IRP count are checked.
        completer.join();
        EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, sizeof output);
        if (code == buffered) {
            EXPECT_EQ(seen_input, nullptr);
            EXPECT_NE(seen_system, static_cast<PVOID>(&input));  // a copy of the kernel's
            EXPECT_EQ(output[0], 0xAAAAAAAAu);
            EXPECT_EQ(output[1], 0xBBBBBBBBu);
        } else {
            EXPECT_EQ(seen_input, &input);
            EXPECT_EQ(seen_output, output);
            EXPECT_EQ(seen_system, nullptr);
        }
        EXPECT_EQ(kernel.irps_outstanding(), 0u);  // the I/O manager freed it
    }
}

// Without the stand-in's checks (Kernel::set_checks) an IRP still goes down
// both devices, waits at the lower one and completes at DISPATCH_LEVEL
// through both routines in order with the pending flag carried up, and is
// reused and sent again.
TEST_F(IrpTest, WithoutChecksIrpsStillGoDownAndCompleteThroughTheirRoutines) {
    PIRP irp = IoAllocateIrp(upper->StackSize, FALSE);
    kernel.set_checks(false);
    for (int round = 1; round <= 2; ++round) {
        IoReuseIrp(irp, STATUS_SUCCESS);
        prepare(irp);
        // Cleared so that the check below proves the IRP reached the lower device in this round
        // and not in the one before.
        kept = nullptr;
        EXPECT_EQ(IoCallDriver(upper, irp), STATUS_PENDING);
        ASSERT_EQ(kept, irp);
        EXPECT_EQ(IoGetCurrentIrpStackLocation(irp)->DeviceObject, lower);
        KIRQL irql;
        // Completions often come from a DPC, so the routines are run at DISPATCH_LEVEL here. The
        // old IRQL is put back before the checks.
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        complete(irp, STATUS_UNSUCCESSFUL);
        KeLowerIrql(irql);
        EXPECT_EQ(upper_seen.calls, round);
        EXPECT_EQ(upper_seen.device, upper);
        EXPECT_TRUE(upper_seen.pending_returned);
        EXPECT_EQ(origin_seen.calls, round);
        EXPECT_TRUE(origin_seen.pending_returned);
        EXPECT_EQ(origin_seen.status, STATUS_UNSUCCESSFUL);
    }
    kernel.set_checks(true);
    IoFreeIrp(irp);
    EXPECT_EQ(kernel.irps_outstanding(), 0u);
}

}  // namespace
}  // namespace winsim::test
