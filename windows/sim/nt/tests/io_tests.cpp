// The namespace, user-mode processes and their requests, and the Plug and
// Play manager.
#include <thread>

#include "windows/sim/nt/tests/driver.h"

namespace winsim::test {
namespace {

using IoTest = DriverTest;

// Cleanup and close requests complete with success and are noted in order.
void record_cleanup_and_close(Routines& routines, std::vector<std::string>& order) {
    // The routines keep a reference to order, so the caller's vector has to outlive the requests
    // it records; major is copied for each routine.
    for (UCHAR major : {IRP_MJ_CLEANUP, IRP_MJ_CLOSE}) {
        routines.dispatch[major] = [&order, major](PDEVICE_OBJECT, PIRP irp) {
            order.push_back(major == IRP_MJ_CLEANUP ? "cleanup" : "close");
            return complete(irp, STATUS_SUCCESS);
        };
    }
}

// The two codes differ in how data reaches the driver: METHOD_NEITHER passes the caller's own
// pointers, METHOD_BUFFERED a system copy. CTL_CODE puts the device type at bit 16, the function
// at bit 2 and the method in the low two bits, so with FILE_DEVICE_UNKNOWN as 0x22 this one is
// 0x222037 and the next 0x222038.
const ULONG kNeither = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x80D, METHOD_NEITHER, FILE_ANY_ACCESS);
const ULONG kBuffered = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x80E, METHOD_BUFFERED, FILE_ANY_ACCESS);

TEST_F(IoTest, Win32PathsReachDevicesThroughLinkChains) {
    PDEVICE_OBJECT device = make_device(u"\\Device\\Real");
    // The target does not exist yet, and creation does not ask for it. Once the next link is made,
    // \\.\First leads to \DosDevices\First, then \DosDevices\Second, then \Device\Real.
    ASSERT_EQ(kernel.create_link("\\DosDevices\\First", "\\??\\Second"), STATUS_SUCCESS);
    ASSERT_EQ(kernel.create_link("\\??\\Second", "\\Device\\Real"), STATUS_SUCCESS);
    ASSERT_EQ(kernel.create_link("\\DosDevices\\Dangling", "\\Device\\Missing"), STATUS_SUCCESS);
    std::u16string file_name;
    routines.dispatch[IRP_MJ_CREATE] = [&](PDEVICE_OBJECT, PIRP irp) {
        PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
        // Length counts bytes and the buffer need not end in a zero, so the length is halved to
        // get characters: \inner is 12 bytes, 6 characters.
        file_name.assign(file->FileName.Buffer, file->FileName.Length / 2);
        return complete(irp, STATUS_SUCCESS);
    };
    struct Case {
        const char* path;
        NTSTATUS status;
        // What the driver should see as the rest of the path after the device's name. Null marks
        // an open that is expected to fail, which leaves no handle to close.
        const char16_t* file_name;
    };
    // The failures differ by where the lookup stops: a missing last part gives NAME_NOT_FOUND, a
    // missing earlier part PATH_NOT_FOUND, and a path without a leading backslash PATH_SYNTAX_BAD.
    const Case cases[] = {
        {"\\\\.\\First", STATUS_SUCCESS, u""},
        {"\\\\.\\first\\inner", STATUS_SUCCESS, u"\\inner"},  // names are case-insensitive
        {"\\\\?\\Second", STATUS_SUCCESS, u""},
        {"\\Device\\Real", STATUS_SUCCESS, u""},
        {"\\\\.\\Dangling", STATUS_OBJECT_NAME_NOT_FOUND, nullptr},  // a link may name nothing
        {"\\\\.\\Nothing", STATUS_OBJECT_NAME_NOT_FOUND, nullptr},
        {"\\\\.\\Nothing\\inner", STATUS_OBJECT_PATH_NOT_FOUND, nullptr},
        {"\\Elsewhere\\Real", STATUS_OBJECT_PATH_NOT_FOUND, nullptr},
        {"relative", STATUS_OBJECT_PATH_SYNTAX_BAD, nullptr},
    };
    Process process = kernel.process(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        OpenResult open = process.open(c.path);
        EXPECT_EQ(open.status, c.status);
        if (!c.file_name) continue;
        EXPECT_EQ(file_name, c.file_name);
        EXPECT_EQ(process.close(open.handle), STATUS_SUCCESS);
    }
    // \?? is \DosDevices.
    auto names = kernel.names();
    // One device and three links. The list is in path order, not creation order: Dangling was
    // created last but takes index 1, ahead of First and Second.
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[0].path, "\\Device\\Real");
    EXPECT_EQ(names[2].path, "\\DosDevices\\First");
    EXPECT_EQ(names[3].path, "\\DosDevices\\Second");
    EXPECT_EQ(names[3].target, "\\Device\\Real");
    // Links do not go with the device they lead to, so the test deletes them itself. Either
    // spelling of the directory finds the entry.
    for (const char* link : {"\\DosDevices\\First", "\\??\\Second", "\\DosDevices\\Dangling"}) {
        EXPECT_EQ(kernel.delete_link(link), STATUS_SUCCESS);
    }
    IoDeleteDevice(device);
}

TEST_F(IoTest, NamesCollideAndFailOnRequest) {
    PDEVICE_OBJECT device = make_device(u"\\DosDevices\\Unit001");
    UNICODE_STRING same = text(u"\\??\\UNIT001");
    PDEVICE_OBJECT second = nullptr;
    EXPECT_EQ(IoCreateDevice(driver, 0, &same, FILE_DEVICE_UNKNOWN, 0, FALSE, &second),
              STATUS_OBJECT_NAME_COLLISION);
    UNICODE_STRING link = text(u"\\Device\\Unit001"), target = text(u"\\DosDevices\\Unit001");
    EXPECT_EQ(IoCreateUnprotectedSymbolicLink(&link, &target), STATUS_SUCCESS);
    // The link made by the unprotected variant occupies the name for this call too.
    EXPECT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
    EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_OBJECT_NAME_NOT_FOUND);

    // Both names are free at this point, since Unit002 was not used and the link was deleted
    // above. The errors expected below can thus come only from these orders to fail.
    kernel.fail_device_creation("\\DosDevices\\Unit002", STATUS_INSUFFICIENT_RESOURCES);
    kernel.fail_link_creation("\\Device\\Unit001", STATUS_ACCESS_DENIED);
    UNICODE_STRING other = text(u"\\DosDevices\\Unit002");
    EXPECT_EQ(IoCreateDevice(driver, 0, &other, FILE_DEVICE_UNKNOWN, 0, FALSE, &second),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_ACCESS_DENIED);
    kernel.clear_failures();
    IoDeleteDevice(device);
}

TEST_F(IoTest, OpenCloseAndRequestsOfAProcess) {
    PDEVICE_OBJECT device = make_device(u"\\DosDevices\\Unit", 8);
    std::vector<std::string> order;
    ACCESS_MASK access = 0;
    ULONG options = 0;
    USHORT share = 0xffff;
    HANDLE pid = nullptr;
    KPROCESSOR_MODE mode = KernelMode;
    routines.dispatch[IRP_MJ_CREATE] = [&](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        access = stack->Parameters.Create.SecurityContext->DesiredAccess;
        // Options packs two values: the disposition in the top 8 bits and the create options in
        // the lower 24. That is why the check further down shifts by 24 before comparing with
        // FILE_OPEN.
        options = stack->Parameters.Create.Options;
        share = stack->Parameters.Create.ShareAccess;
        order.push_back("create");
        return complete(irp, STATUS_SUCCESS);
    };
    record_cleanup_and_close(routines, order);
    routines.dispatch[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        // Taken inside the dispatch routine to show that the driver runs in the context of the
        // requesting process, here 7, and sees the request as coming from user mode.
        pid = PsGetCurrentProcessId();
        mode = irp->RequestorMode;
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        ULONG* words;
        if (stack->Parameters.DeviceIoControl.IoControlCode == kNeither) {
            // The test passes the same array as input and output, so with METHOD_NEITHER both
            // pointers have to be equal.
            EXPECT_EQ(stack->Parameters.DeviceIoControl.Type3InputBuffer,
                      irp->UserBuffer);  // one buffer both ways
            words = static_cast<ULONG*>(irp->UserBuffer);
        } else {
            words = static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer);
        }
        words[0] += 1;
        // The information value is the number of bytes handed back. For the buffered code it has
        // to cover the whole output, or the changed word would not be copied to the caller.
        return complete(irp, STATUS_SUCCESS, stack->Parameters.DeviceIoControl.OutputBufferLength);
    };
    Process process = kernel.process(7);
    OpenResult open = process.open("\\\\.\\Unit", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, FILE_OPEN);
    ASSERT_EQ(open.status, STATUS_SUCCESS);
    EXPECT_EQ(access, ULONG(GENERIC_READ | GENERIC_WRITE));
    EXPECT_EQ(options >> 24, ULONG(FILE_OPEN));
    EXPECT_EQ(share, FILE_SHARE_READ);
    EXPECT_EQ(device->ReferenceCount, 1);
    // Both methods have to give the same outcome: the first word goes from 41 to 42 in the
    // caller's array, and the second stays 5.
    for (ULONG code : {kNeither, kBuffered}) {
        ULONG words[2] = {41, 5};
        IoResult result = process.ioctl(open.handle, code, words, sizeof words, words, sizeof words);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.information, sizeof words);
        EXPECT_EQ(words[0], 42u);
        EXPECT_EQ(words[1], 5u);
        EXPECT_EQ(pid, reinterpret_cast<HANDLE>(7));
        EXPECT_EQ(mode, UserMode);
    }
    EXPECT_EQ(process.ioctl(reinterpret_cast<HANDLE>(0x999), kNeither, nullptr, 0, nullptr, 0).status,
              STATUS_INVALID_HANDLE);
    EXPECT_EQ(process.close(open.handle), STATUS_SUCCESS);
    // The handle went with the first close, so a second one is refused and sends the driver
    // nothing, as the order checked next confirms.
    EXPECT_EQ(process.close(open.handle), STATUS_INVALID_HANDLE);
    EXPECT_EQ(order, (std::vector<std::string>{"create", "cleanup", "close"}));
    EXPECT_EQ(device->ReferenceCount, 0);

    // A refused open gives no handle and sends neither cleanup nor close.
    routines.dispatch[IRP_MJ_CREATE] = [](PDEVICE_OBJECT, PIRP irp) {
        return complete(irp, STATUS_DELETE_PENDING);
    };
    order.clear();
    EXPECT_EQ(process.open("\\\\.\\Unit").status, STATUS_DELETE_PENDING);
    EXPECT_EQ(process.handles(), 0u);
    EXPECT_TRUE(order.empty());
    IoDeleteDevice(device);
}

// Device-control requests stay pending in held, cancellable.
void hold_requests(Routines& routines, std::vector<PIRP>& held) {
    // The caller's vector receives each IRP. A pointer in it is good only while its request is
    // pending, as completion may free the packet.
    routines.dispatch[IRP_MJ_DEVICE_CONTROL] = [&held](PDEVICE_OBJECT, PIRP irp) {
        // A cancel routine is entered with the cancel spin lock held. It has to release the lock,
        // at the IRQL saved in the IRP, before it completes the request.
        IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP irp) {
            IoReleaseCancelSpinLock(irp->CancelIrql);
            complete(irp, STATUS_CANCELLED);
        });
        // The IRP has to be marked pending whenever the dispatch routine returns STATUS_PENDING,
        // and before another thread could complete it.
        IoMarkIrpPending(irp);
        held.push_back(irp);
        return STATUS_PENDING;
    };
}

TEST_F(IoTest, PendingRequestsAreWaitedForCancelledAndEndedWithTheProcess) {
    PDEVICE_OBJECT device = make_device(u"\\DosDevices\\Unit");
    std::vector<PIRP> held;
    std::vector<std::string> order;
    hold_requests(routines, held);
    record_cleanup_and_close(routines, order);
    Process process = kernel.process(1);
    HANDLE handle = process.open("\\\\.\\Unit").handle;
    ULONG word = 0;
    // Completed by the driver on another thread; the caller waits.
    Request first = process.ioctl_async(handle, kNeither, &word, 4, &word, 4);
    EXPECT_FALSE(first.done());
    ASSERT_EQ(held.size(), 1u);
    std::thread completer([&] {
        PIRP irp = held[0];
        // Taking the cancel routine out decides who completes the IRP. A null result means that
        // cancellation has already claimed it, and completing it here as well would complete it
        // twice.
        if (IoSetCancelRoutine(irp, nullptr)) complete(irp, STATUS_SUCCESS, 4);
    });
    EXPECT_EQ(first.wait().status, STATUS_SUCCESS);
    completer.join();
    // Cancelled by the caller.
    Request second = process.ioctl_async(handle, kNeither, &word, 4, &word, 4);
    // Runs the cancel routine set by hold_requests, which completes the IRP with STATUS_CANCELLED.
    EXPECT_TRUE(second.cancel());
    EXPECT_EQ(second.wait().status, STATUS_CANCELLED);
    // Left pending when the process ends: cancelled, then the handle closed.
    Request third = process.ioctl_async(handle, kNeither, &word, 4, &word, 4);
    // The exit ends the third request before it returns, so done() holds without a wait. The
    // result can still be read after the process is gone.
    EXPECT_EQ(process.exit(), STATUS_SUCCESS);
    EXPECT_TRUE(third.done());
    EXPECT_EQ(third.wait().status, STATUS_CANCELLED);
    EXPECT_EQ(order, (std::vector<std::string>{"cleanup", "close"}));
    EXPECT_EQ(process.handles(), 0u);
    IoDeleteDevice(device);
}

// Wine's order: the close comes at once, without a cleanup, while a request
// is still pending; the file object stays until the request ends, and no
// second close follows.
TEST_F(IoTest, CloseOnlyWhileARequestIsPending) {
    PDEVICE_OBJECT device = make_device(u"\\DosDevices\\Unit");
    std::vector<PIRP> held;
    std::vector<std::string> order;
    hold_requests(routines, held);
    record_cleanup_and_close(routines, order);
    Process process = kernel.process(1);
    HANDLE handle = process.open("\\\\.\\Unit").handle;
    ULONG word = 0;
    Request pending = process.ioctl_async(handle, kNeither, &word, 4, &word, 4);
    ASSERT_EQ(held.size(), 1u);
    // Unlike close, this sends no cleanup request. The handle is gone at once, but the pending
    // request is neither cancelled nor completed.
    EXPECT_EQ(process.close_only(handle), STATUS_SUCCESS);
    EXPECT_EQ(order, std::vector<std::string>{"close"});
    EXPECT_EQ(process.handles(), 0u);
    EXPECT_FALSE(pending.done());
    // A non-null result shows that the close did not start a cancellation, so completing the IRP
    // is still up to the test.
    ASSERT_NE(IoSetCancelRoutine(held[0], nullptr), nullptr);
    complete(held[0], STATUS_SUCCESS, 4);
    EXPECT_EQ(pending.wait().status, STATUS_SUCCESS);
    // The file object is released when the request ends, and that must not send another close.
    EXPECT_EQ(order, std::vector<std::string>{"close"});
    EXPECT_EQ(process.close_only(handle), STATUS_INVALID_HANDLE);
    IoDeleteDevice(device);
}

TEST_F(IoTest, DeviceDeletedInItsOwnCloseDispatch) {
    PDEVICE_OBJECT device = make_device(u"\\DosDevices\\Unit", 264);
    UNICODE_STRING link = text(u"\\Device\\Unit"), target = text(u"\\DosDevices\\Unit");
    ASSERT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);
    // Runs for the second handle's close, while the first handle is still open. It removes the
    // link and the device from inside the request sent to that device.
    routines.dispatch[IRP_MJ_CLOSE] = [&](PDEVICE_OBJECT self, PIRP irp) {
        UNICODE_STRING name = text(u"\\Device\\Unit");
        EXPECT_EQ(IoDeleteSymbolicLink(&name), STATUS_SUCCESS);
        IoDeleteDevice(self);
        self->Flags |= 0;  // still valid until the close is done
        return complete(irp, STATUS_SUCCESS);
    };
    Process process = kernel.process(1);
    HANDLE opened = nullptr;
    // The first path is opened and kept; the second reaches the same device through the link and
    // is closed at once, which triggers the deletion.
    for (const char* path : {"\\\\.\\Unit", "\\Device\\Unit"}) {
        OpenResult open = process.open(path);
        ASSERT_EQ(open.status, STATUS_SUCCESS);
        if (std::string(path) == "\\Device\\Unit") {
            EXPECT_EQ(process.close(open.handle), STATUS_SUCCESS);
        } else {
            opened = open.handle;
        }
    }
    // Deletion frees the names immediately, even though an open handle still keeps the device
    // object.
    EXPECT_TRUE(kernel.names().empty());
    EXPECT_EQ(process.open("\\\\.\\Unit").status, STATUS_OBJECT_NAME_NOT_FOUND);
    // The first handle still holds the deleted device.
    EXPECT_EQ(kernel.devices(driver).size(), 0u);
    // Without this the last close would delete the link and the device a second time. With no
    // routine set, test_dispatch completes the request with success.
    routines.dispatch[IRP_MJ_CLOSE] = nullptr;
    EXPECT_EQ(process.close(opened), STATUS_SUCCESS);
    // With the last handle closed, the device no longer appears among the findings; only the
    // loaded driver is left.
    EXPECT_EQ(kernel.end_checks(), std::vector<std::string>{"driver \\Driver\\SimTest is still loaded"});
    (void)device;
}

// A function driver: a device attached to the PDO, removed on removal.
class PnpTest : public DriverTest {
  protected:
    // The base class loads the driver first. The routines are looked up when a request arrives, so
    // installing them afterwards is early enough for the first plug.
    void SetUp() override {
        DriverTest::SetUp();
        install_function_driver(routines, &start_status);
    }

    // The start handler reads this through a pointer on each start, so a test can change it at any
    // time before it plugs a unit.
    NTSTATUS start_status = STATUS_SUCCESS;
};

// Major and minor function in decimal, as test_dispatch records them: 27 is IRP_MJ_PNP (0x1B),
// with minor 0 for start, 2 for remove and 23 (0x17) for surprise removal.
const std::string kStart = "27/0", kRemove = "27/2", kSurprise = "27/23";

TEST_F(PnpTest, PlugStartsTheStackAndUnplugRemovesIt) {
    PlugResult plug = kernel.plug(driver);
    EXPECT_EQ(plug.unit, 1);
    EXPECT_EQ(plug.status, STATUS_SUCCESS);
    EXPECT_EQ(routines.seen, std::vector<std::string>{kStart});
    PDEVICE_OBJECT pdo = kernel.pdo(1);
    ASSERT_NE(pdo, nullptr);
    PDEVICE_OBJECT fdo = pdo->AttachedDevice;
    ASSERT_NE(fdo, nullptr);
    // The attached device needs one stack location for itself and one for the PDO below it.
    EXPECT_EQ(fdo->StackSize, 2);
    // The bus's PDO answers internal requests with STATUS_NOT_SUPPORTED.
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    // The request goes straight to the PDO, past the function device. The I/O manager frees an IRP
    // built this way on completion, so the result is read from iosb, not from the packet.
    PIRP irp = IoBuildDeviceIoControlRequest(0x220003, pdo, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
    EXPECT_EQ(IoCallDriver(pdo, irp), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(iosb.Status, STATUS_NOT_SUPPORTED);
    // Shutdown reaches the registered devices; deletion drops the registration.
    EXPECT_EQ(IoRegisterShutdownNotification(fdo), STATUS_SUCCESS);
    ShutdownResult shutdown = kernel.shutdown();
    EXPECT_EQ(shutdown.devices, 1);
    EXPECT_EQ(shutdown.status, STATUS_SUCCESS);
    // 16 is IRP_MJ_SHUTDOWN. The test installs no routine for it, so the default completion gives
    // the success checked above.
    EXPECT_EQ(routines.seen.back(), "16/0");
    routines.seen.clear();
    EXPECT_EQ(kernel.unplug(1), STATUS_SUCCESS);
    // A started unit hears of the surprise removal first. The remove request then makes the driver
    // detach and delete its device, which is what drops the shutdown registration.
    EXPECT_EQ(routines.seen, (std::vector<std::string>{kSurprise, kRemove}));
    EXPECT_TRUE(kernel.shutdown_registrations().empty());
    EXPECT_EQ(kernel.unplug(1), STATUS_INVALID_PARAMETER);
    // Unit numbers are not reused: 1 is free again, yet the next unit is 2.
    EXPECT_EQ(kernel.plug(driver).unit, 2);
    EXPECT_EQ(kernel.unplug(2), STATUS_SUCCESS);
}

TEST_F(PnpTest, FailedStartIsFollowedByRemoval) {
    start_status = STATUS_INSUFFICIENT_RESOURCES;
    PlugResult plug = kernel.plug(driver);
    EXPECT_EQ(plug.status, STATUS_INSUFFICIENT_RESOURCES);
    // The device did not start, so the removal follows directly, without a surprise removal in
    // between.
    EXPECT_EQ(routines.seen, (std::vector<std::string>{kStart, kRemove}));
    // The failed plug has already taken the unit away. Its number is still reported, but
    // unplugging it is refused.
    EXPECT_TRUE(kernel.plugged().empty());
    EXPECT_EQ(kernel.unplug(plug.unit), STATUS_INVALID_PARAMETER);
}

}  // namespace
}  // namespace winsim::test
