// User-mode event handles referenced by the kernel (type, access mode and
// access), and MDLs: those a driver builds, and those of direct requests.
#include <atomic>
#include <cstring>
#include <thread>

#include "windows/sim/nt/tests/driver.h"
#include "windows/sim/nt/user_memory.h"

namespace winsim::test {
namespace {

using ObjectTest = DriverTest;

const ULONG kNeither = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x80D, METHOD_NEITHER, FILE_ANY_ACCESS);
const ULONG kOutDirect = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x80E, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
const ULONG kInDirect = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x80F, METHOD_IN_DIRECT, FILE_ANY_ACCESS);

// What a driver asks of ObReferenceObjectByHandle, in the record of a request.
struct Reference {
    HANDLE handle;
    ACCESS_MASK access;
    POBJECT_TYPE type;
    KPROCESSOR_MODE mode;  // -1: the request's requestor mode
    NTSTATUS status;       // out
    PVOID object;          // out: referenced, the test drops it
    ACCESS_MASK granted;   // out
};

class ReferenceTest : public ObjectTest {
  protected:
    void SetUp() override {
        ObjectTest::SetUp();
        device = make_device(u"\\DosDevices\\Unit");
        routines.dispatch[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
            auto* r = static_cast<Reference*>(
                IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.Type3InputBuffer);
            OBJECT_HANDLE_INFORMATION information{};
            r->status = ObReferenceObjectByHandle(r->handle, r->access, r->type,
                                                  r->mode < 0 ? irp->RequestorMode : r->mode, &r->object,
                                                  &information);
            r->granted = information.GrantedAccess;
            return complete(irp, STATUS_SUCCESS);
        };
    }
    void TearDown() override {
        kernel.process(1).exit();
        kernel.process(2).exit();
        IoDeleteDevice(device);
        ObjectTest::TearDown();
    }
    // The reference, asked for by a request of the process.
    Reference ask(Process process, HANDLE handle, ACCESS_MASK access, POBJECT_TYPE type,
                  KPROCESSOR_MODE mode = -1) {
        Reference r{handle, access, type, mode, STATUS_PENDING, nullptr, 0};
        HANDLE unit = process.open("\\\\.\\Unit").handle;
        process.ioctl(unit, kNeither, &r, sizeof r, &r, sizeof r);
        process.close(unit);
        return r;
    }
    PDEVICE_OBJECT device = nullptr;
};

TEST_F(ReferenceTest, HandlesAreReferencedByTypeModeAndAccess) {
    Process one = kernel.process(1), two = kernel.process(2);
    HANDLE event = one.create_event(false);
    HANDLE query_only = one.create_event(true, false, EVENT_QUERY_STATE);
    HANDLE file = one.open("\\\\.\\Unit").handle;
    HANDLE other = nullptr;  // a handle value process 1 does not have
    for (int i = 0; i < 8; ++i) other = two.create_event(false);
    HANDLE thread;
    PsCreateSystemThread(
        &thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, [](PVOID) {}, nullptr);
    struct Case {
        const char* name;
        HANDLE handle;
        ACCESS_MASK access;
        POBJECT_TYPE type;
        KPROCESSOR_MODE mode;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"an event", event, SYNCHRONIZE, *ExEventObjectType, -1, STATUS_SUCCESS},
        {"a file as an event", file, SYNCHRONIZE, *ExEventObjectType, -1, STATUS_OBJECT_TYPE_MISMATCH},
        {"a file as a file", file, 0, *IoFileObjectType, -1, STATUS_SUCCESS},
        {"a file of any type", file, 0, nullptr, -1, STATUS_SUCCESS},
        {"no handle", reinterpret_cast<HANDLE>(0x1234), SYNCHRONIZE, *ExEventObjectType, -1,
         STATUS_INVALID_HANDLE},
        {"another process's handle", other, SYNCHRONIZE, *ExEventObjectType, -1, STATUS_INVALID_HANDLE},
        {"access the handle lacks", query_only, SYNCHRONIZE, *ExEventObjectType, -1, STATUS_ACCESS_DENIED},
        {"access the kernel does not check", query_only, SYNCHRONIZE, *ExEventObjectType, KernelMode,
         STATUS_SUCCESS},
        {"a kernel handle from user mode", thread, SYNCHRONIZE, *PsThreadType, UserMode,
         STATUS_INVALID_HANDLE},
        {"a kernel handle", thread, SYNCHRONIZE, *PsThreadType, KernelMode, STATUS_SUCCESS},
        {"a thread as an event", thread, SYNCHRONIZE, *ExEventObjectType, KernelMode,
         STATUS_OBJECT_TYPE_MISMATCH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reference r = ask(one, c.handle, c.access, c.type, c.mode);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.object != nullptr, NT_SUCCESS(c.status));
        if (r.object) ObDereferenceObject(r.object);
    }
    Reference all = ask(one, event, SYNCHRONIZE, *ExEventObjectType);
    EXPECT_EQ(all.granted, static_cast<ACCESS_MASK>(EVENT_ALL_ACCESS));
    ObDereferenceObject(all.object);
    ZwClose(thread);
    one.close(file);
    kernel.end_checks();  // the thread ends
}

// A host process (the callers of a user-mode build): a handle of no entry
// of its table names a host event when the hook takes it; the driver gets a
// new object whose sets and last release reach the hooks; its memory is what
// the memory hook answers for; its own handles stay clear of the host's.
TEST_F(ReferenceTest, AHostProcessesEventsAndMemoryAreTheHostsOwn) {
    Process host = kernel.process(1);
    struct Seen {
        std::vector<std::pair<HANDLE, PKEVENT>> adopted;
        std::vector<PKEVENT> sets, releases;
        std::vector<const void*> asked;
    };
    static Seen* seen = nullptr;
    Seen record;
    seen = &record;
    Process::HostHooks hooks;
    hooks.memory = [](const void* address, size_t) {
        seen->asked.push_back(address);
        return true;
    };
    hooks.adopt_event = [](HANDLE handle, PKEVENT event) {
        if (handle != reinterpret_cast<HANDLE>(0x5c)) return false;
        seen->adopted.emplace_back(handle, event);
        return true;
    };
    hooks.set = [](PKEVENT event) { seen->sets.push_back(event); };
    hooks.release = [](PKEVENT event) { seen->releases.push_back(event); };
    host.make_host(std::move(hooks));
    HANDLE own = host.create_event(false);
    EXPECT_GE(reinterpret_cast<uintptr_t>(own), 0x40000000u);
    Reference taken = ask(host, reinterpret_cast<HANDLE>(0x5c), SYNCHRONIZE, *ExEventObjectType);
    Reference refused = ask(host, reinterpret_cast<HANDLE>(0x60), SYNCHRONIZE, *ExEventObjectType);
    Reference file_type = ask(host, reinterpret_cast<HANDLE>(0x5c), 0, *IoFileObjectType);
    EXPECT_EQ(taken.status, STATUS_SUCCESS);
    EXPECT_EQ(refused.status, STATUS_INVALID_HANDLE);
    EXPECT_EQ(file_type.status, STATUS_INVALID_HANDLE);
    ASSERT_EQ(record.adopted.size(), 1u);
    auto event = static_cast<PKEVENT>(taken.object);
    EXPECT_EQ(record.adopted[0].second, event);
    KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(record.sets, (std::vector<PKEVENT>{event, event}));
    EXPECT_TRUE(record.releases.empty());
    ObDereferenceObject(event);
    EXPECT_EQ(record.releases, (std::vector<PKEVENT>{event}));
    // The driver's check of a request's memory asks the hook (memory no area
    // of the process holds).
    static bool mapped = false;
    routines.dispatch[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
        auto& control = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl;
        mapped = user_range_mapped(control.Type3InputBuffer, control.InputBufferLength);
        return complete(irp, STATUS_SUCCESS);
    };
    char outside[8] = {};
    HANDLE unit = host.open("\\\\.\\Unit").handle;
    host.ioctl(unit, kNeither, outside, sizeof outside, nullptr, 0);
    host.close(unit);
    EXPECT_TRUE(mapped);
    EXPECT_EQ(record.asked, (std::vector<const void*>{outside}));
    host.close(own);
    seen = nullptr;
}

// The kernel's reference keeps the event after the process closed its handle
// (or ended); the last dereference frees it.
TEST_F(ReferenceTest, TheKernelsReferenceOutlivesTheHandle) {
    Process one = kernel.process(1);
    HANDLE handle = one.create_event(false);
    Reference r = ask(one, handle, SYNCHRONIZE, *ExEventObjectType);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    auto event = static_cast<PKEVENT>(r.object);
    LARGE_INTEGER poll{};
    EXPECT_EQ(one.wait(handle, 0), STATUS_TIMEOUT);
    KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(one.wait(handle, 0), STATUS_WAIT_0);
    EXPECT_EQ(one.wait(handle, 0), STATUS_TIMEOUT);  // an auto-reset event: the wait took the signal
    one.set_event(handle);
    EXPECT_EQ(KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &poll), STATUS_WAIT_0);
    one.exit();
    auto event_findings = [&] {
        std::vector<std::string> found;
        for (const std::string& finding : kernel.end_checks())
            if (finding.find("still referenced by the kernel") != std::string::npos) found.push_back(finding);
        return found;
    };
    std::vector<std::string> findings = event_findings();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_NE(findings[0].find("of process 1 still referenced by the kernel (1)"), std::string::npos)
        << findings[0];
    KeSetEvent(event, IO_NO_INCREMENT, FALSE);  // the kernel's event is still good
    ObDereferenceObject(event);
    EXPECT_TRUE(event_findings().empty());
}

TEST_F(ReferenceTest, ProcessWaitsTimeOutOnTheVirtualClock) {
    Process one = kernel.process(1);
    HANDLE handle = one.create_event(true);
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    std::thread waiter([&] { status = one.wait(handle, 3 * kMillisecond); });
    while (kernel.waiting_threads() == 0) std::this_thread::yield();
    ExSetTimerResolution(10000, TRUE);
    kernel.advance_ms(2);
    EXPECT_EQ(status.load(), STATUS_PENDING);
    kernel.advance_ms(1);
    waiter.join();
    EXPECT_EQ(status.load(), STATUS_TIMEOUT);
    ExSetTimerResolution(0, FALSE);
}

// ---- MDLs -------------------------------------------------------------------

// The I/O manager describes a direct request's output by an MDL, locked for
// writing (METHOD_OUT_DIRECT) or reading (METHOD_IN_DIRECT); the driver maps it
// and writes through the mapping; the completion unlocks and frees it.
TEST_F(ObjectTest, DirectRequestsCarryAnMdlOfTheirOutput) {
    PDEVICE_OBJECT device = make_device(u"\\DosDevices\\Unit");
    struct Seen {
        bool mdl = false;
        ULONG bytes = 0;
        PVOID address = nullptr;
        CSHORT flags = 0;
        char input[8] = {};
    } seen;
    routines.dispatch[IRP_MJ_DEVICE_CONTROL] = [&seen](PDEVICE_OBJECT, PIRP irp) {
        seen = {};
        PMDL mdl = irp->MdlAddress;
        seen.mdl = mdl != nullptr;
        std::memcpy(seen.input, irp->AssociatedIrp.SystemBuffer, sizeof seen.input);
        if (mdl) {
            seen.bytes = MmGetMdlByteCount(mdl);
            seen.address = MmGetMdlVirtualAddress(mdl);
            seen.flags = mdl->MdlFlags;
            auto mapped = static_cast<char*>(MmGetSystemAddressForMdlSafe(mdl, HighPagePriority));
            std::memcpy(mapped, "written", 8);
            EXPECT_TRUE(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);
            EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, HighPagePriority), mapped);  // mapped once
        }
        return complete(irp, STATUS_SUCCESS);
    };
    Process process = kernel.process(1);
    HANDLE unit = process.open("\\\\.\\Unit").handle;
    char input[8] = "record", output[5000] = {};
    char* at = output + 100;  // the buffer starts inside a page
    EXPECT_EQ(process.ioctl(unit, kOutDirect, input, sizeof input, at, 4000).status, STATUS_SUCCESS);
    EXPECT_TRUE(seen.mdl);
    EXPECT_EQ(seen.bytes, 4000u);
    EXPECT_EQ(seen.address, at);
    EXPECT_EQ(seen.flags & (MDL_PAGES_LOCKED | MDL_WRITE_OPERATION), MDL_PAGES_LOCKED | MDL_WRITE_OPERATION);
    EXPECT_STREQ(seen.input, "record");
    EXPECT_STREQ(at, "written");
    EXPECT_EQ(kernel.mdls(), 0u);

    EXPECT_EQ(process.ioctl(unit, kInDirect, input, sizeof input, output, 16).status, STATUS_SUCCESS);
    EXPECT_EQ(seen.flags & (MDL_PAGES_LOCKED | MDL_WRITE_OPERATION), MDL_PAGES_LOCKED);
    EXPECT_EQ(process.ioctl(unit, kOutDirect, input, sizeof input, nullptr, 0).status, STATUS_SUCCESS);
    EXPECT_FALSE(seen.mdl);  // no output, no MDL

    // A pending request keeps its MDL until it completes, here by its cancel.
    routines.dispatch[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP cancelled) {
            IoReleaseCancelSpinLock(cancelled->CancelIrql);
            complete(cancelled, STATUS_CANCELLED);
        });
        return STATUS_PENDING;
    };
    Request pending = process.ioctl_async(unit, kOutDirect, input, sizeof input, output, 64);
    EXPECT_EQ(kernel.mdls(), 1u);
    EXPECT_TRUE(pending.cancel());
    EXPECT_EQ(pending.wait().status, STATUS_CANCELLED);
    EXPECT_EQ(kernel.mdls(), 0u);
    process.close(unit);
    IoDeleteDevice(device);
}

TEST_F(ObjectTest, DriverMdlsLockMapAndFree) {
    auto* pool = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, 3 * PAGE_SIZE, 'Ddk '));
    char* at = pool + PAGE_SIZE + 0x123;
    PMDL nonpaged = IoAllocateMdl(at, 100, FALSE, FALSE, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(nonpaged->StartVa) % PAGE_SIZE, 0u);
    EXPECT_EQ(MmGetMdlByteOffset(nonpaged), reinterpret_cast<uintptr_t>(at) % PAGE_SIZE);
    EXPECT_EQ(MmGetMdlVirtualAddress(nonpaged), at);
    MmBuildMdlForNonPagedPool(nonpaged);
    EXPECT_TRUE(nonpaged->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL);
    kernel.fail_mdl_mapping(1);  // not asked for: non-paged pool needs no mapping
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(nonpaged, NormalPagePriority), at);
    EXPECT_FALSE(nonpaged->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);
    IoFreeMdl(nonpaged);

    char user[64];
    PMDL locked = IoAllocateMdl(user, sizeof user, FALSE, FALSE, nullptr);
    MmProbeAndLockPages(locked, UserMode, IoWriteAccess);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(locked, HighPagePriority), nullptr);  // the failure asked for
    PVOID mapped =
        MmMapLockedPagesSpecifyCache(locked, KernelMode, MmCached, nullptr, FALSE, HighPagePriority);
    EXPECT_EQ(mapped, user);
    MmUnmapLockedPages(mapped, locked);
    EXPECT_FALSE(locked->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);
    // Windows 98/ME's call maps the same pages, and fails when asked to.
    kernel.fail_mdl_mapping(1);
    EXPECT_EQ(MmMapLockedPages(locked, KernelMode), nullptr);
    mapped = MmMapLockedPages(locked, KernelMode);
    EXPECT_EQ(mapped, user);
    MmUnmapLockedPages(mapped, locked);
    MmGetSystemAddressForMdlSafe(locked, HighPagePriority);
    MmUnlockPages(locked);  // ends the mapping too
    EXPECT_EQ(locked->MdlFlags & (MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA), 0);
    IoFreeMdl(locked);

    // On an IRP: the first MDL, then secondary ones after it.
    PIRP irp = IoAllocateIrp(1, FALSE);
    PMDL first = IoAllocateMdl(user, 8, FALSE, FALSE, irp),
         second = IoAllocateMdl(user + 8, 8, TRUE, FALSE, irp);
    EXPECT_EQ(irp->MdlAddress, first);
    EXPECT_EQ(first->Next, second);
    EXPECT_EQ(kernel.mdls(), 2u);
    IoFreeMdl(second);
    IoFreeMdl(first);
    IoFreeIrp(irp);
    ExFreePoolWithTag(pool, 'Ddk ');
}

}  // namespace
}  // namespace winsim::test
