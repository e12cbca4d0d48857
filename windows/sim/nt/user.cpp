// User mode over the simulated kernel: processes with handle tables, opens and
// closes of files on devices, device-control requests with their buffers, and
// the I/O manager's own requests.
#include <algorithm>
#include <cstdlib>

#include "windows/sim/nt/names.h"
#include "windows/sim/nt/state.h"

namespace winsim {
namespace {

constexpr SHORT kIoTypeFile = 5;

// The calling thread acts for a process while a request of it runs.
struct ActAs {
    // The lock covers just the swap of the process pointer, not the lifetime of the scope, so
    // driver code that runs inside the scope can take k.m itself.
    ActAs(KernelState& k, ProcessState* process) : k(k) {
        std::lock_guard lock(k.m);
        ThreadRec& rec = self_locked(k);
        previous = rec.process;
        rec.process = process;
    }
    ~ActAs() {
        std::lock_guard lock(k.m);
        // Puts back the earlier value rather than null, so scopes nest: an inner ActAs on the same
        // thread ends with the outer process in force again.
        self_locked(k).process = previous;
    }
    KernelState& k;
    ProcessState* previous;
};

// Entry check for user calls. It takes k.m itself, so callers run it before their own lock.
void require_user_call(KernelState& k, const char* call) {
    std::lock_guard lock(k.m);
    ThreadRec& rec = self_locked(k);
    if (rec.irql != PASSIVE_LEVEL) violation(call, "user mode runs at PASSIVE_LEVEL");
    if (!rec.held.empty()) violation(call, "user mode holds no spin lock");
}

// Keeps the two answers of a driver apart. A dispatch routine may return STATUS_PENDING while the
// IRP later completes with STATUS_SUCCESS; then returned holds the first and status the second.
struct SentIrp {
    NTSTATUS returned = STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;  // IoStatus.Status after completion
    ULONG_PTR information = 0;
};

// Runs one request from allocation to release and blocks until it is complete. k.m is held while
// the IRP is set up and again while the result is read, but not across fill and IoCallDriver.
// Because the function returns after completion, fill may store pointers to the caller's locals in
// the stack location.
SentIrp send_and_wait(PDEVICE_OBJECT target, KPROCESSOR_MODE mode, PFILE_OBJECT file,
                      const std::function<void(PIRP, PIO_STACK_LOCATION)>& fill, const char* what) {
    KernelState& k = ks();
    std::shared_ptr<IrpInfo> info;
    PIRP irp;
    {
        std::lock_guard lock(k.m);
        // The IRP gets as many stack locations as the target's StackSize asks for, so it can
        // travel down through the devices below the target.
        irp = allocate_irp_locked(k, target->StackSize, IrpKind::System, &info);
        irp->RequestorMode = mode;
        irp->Tail.Overlay.Thread = self_locked(k).kthread;
        irp->Tail.Overlay.OriginalFileObject = file;
        info->what = what;
    }
    // The sender has no stack location of its own. IoCallDriver makes the next one current, so
    // what is written here is what the target's dispatch routine reads.
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->FileObject = file;
    fill(irp, stack);
    SentIrp sent;
    sent.returned = IoCallDriver(target, irp);
    std::unique_lock lock(k.m);
    // Any return value but STATUS_PENDING claims that the IRP is already complete, so the phase
    // must be Done at this point. With STATUS_PENDING the wait below covers a later completion.
    if (sent.returned != STATUS_PENDING && info->phase != IrpPhase::Done) {
        violation("IoCallDriver", "%s: the dispatch routine returned 0x%08X without completing the IRP", what,
                  static_cast<unsigned>(sent.returned));
    }
    wait_for(
        lock, [&] { return info->phase == IrpPhase::Done; },
        [&] { return std::string(what) + " was never completed"; }, "the I/O manager");
    // Both results are copied out before release_irp_locked, after which irp must not be read.
    sent.status = irp->IoStatus.Status;
    sent.information = irp->IoStatus.Information;
    release_irp_locked(k, info);
    return sent;
}

}  // namespace

// Sends a kernel-mode request that belongs to no file. The result comes from IoStatus, not from
// the dispatch routine's return value, so a request that was pending reports its final status.
IoResult send_system_irp(PDEVICE_OBJECT target, const std::function<void(PIRP, PIO_STACK_LOCATION)>& fill,
                         const char* what, PIRP* keep) {
    (void)keep;
    SentIrp sent = send_and_wait(target, KernelMode, nullptr, fill, what);
    return {sent.status, sent.information};
}

// Builds a file object and its record; the caller holds k.m. Header and object share one block,
// with the object kObHeaderSize bytes after the start. The device gains an object reference and a
// count in ReferenceCount, and both must be undone when the file goes, as close_file and a refused
// open do.
PFILE_OBJECT KernelState::create_file(PDEVICE_OBJECT device, std::u16string name, ProcessState* process) {
    // Zeroed memory lets the fields not set below start as zero or null.
    void* memory = std::calloc(1, kObHeaderSize + sizeof(FILE_OBJECT));
    auto* header = new (memory) ObHeader{};
    header->type = ObType::File;
    header->memory = memory;
    auto file = reinterpret_cast<PFILE_OBJECT>(static_cast<char*>(memory) + kObHeaderSize);
    auto rec = std::make_unique<FileRec>();
    rec->file = file;
    rec->device = device;
    rec->name16 = std::move(name);
    rec->process = process;
    file->Type = kIoTypeFile;
    file->Size = sizeof(FILE_OBJECT);
    file->DeviceObject = device;
    // FileName borrows the string that the record owns. The record sits behind a unique_ptr, so
    // moving it into files leaves the string in place, but name16 must not change while the file
    // object exists.
    file->FileName.Buffer = rec->name16.data();
    // Lengths count bytes, not characters: a name of 5 characters gives 10.
    file->FileName.Length = static_cast<USHORT>(rec->name16.size() * sizeof(WCHAR));
    file->FileName.MaximumLength = file->FileName.Length;
    for (PKEVENT event : {&file->Event, &file->Lock}) {
        // Event is a notification event, which stays signalled for all waiters; Lock is a
        // synchronization event, which lets one waiter through per signal.
        event->Header.Type = event == &file->Event ? NotificationEvent : SynchronizationEvent;
        // The dispatcher header gives its size in 4-byte units.
        event->Header.Size = sizeof(KEVENT) / 4;
        InitializeListHead(&event->Header.WaitListHead);
    }
    reference(device);
    // This count is separate from the object reference above; Process::open reads it to refuse a
    // second open of an exclusive device.
    device->ReferenceCount++;
    files[file] = std::move(rec);
    return file;
}

// Sends the closes that close_file had to put off. User calls run it at points where the thread
// can send IRPs.
void run_deferred_closes() {
    KernelState& k = ks();
    std::vector<PFILE_OBJECT> files;
    {
        std::lock_guard lock(k.m);
        // The list is swapped out because close_file takes k.m itself and may append to
        // deferred_closes again; the loop then walks a private list that cannot change under it.
        files.swap(k.deferred_closes);
    }
    for (PFILE_OBJECT file : files) close_file(file);
}

// The last reference of a file went: IRP_MJ_CLOSE (at PASSIVE_LEVEL, later
// when the reference went at a raised level), then the device lets it go.
void close_file(PFILE_OBJECT file) {
    KernelState& k = ks();
    PDEVICE_OBJECT top;
    bool open;
    {
        std::lock_guard lock(k.m);
        ThreadRec& rec = self_locked(k);
        // Sending an IRP and waiting for it needs PASSIVE_LEVEL and no spin lock held. Otherwise
        // the file is only queued, with its record and device reference intact.
        if (rec.irql != PASSIVE_LEVEL || !rec.held.empty()) {
            k.deferred_closes.push_back(file);
            return;
        }
        FileRec& f = *k.files.at(file);
        // open is true after a successful create and false once close_only has claimed the close,
        // so IRP_MJ_CLOSE is not sent a second time.
        open = f.open;
        top = top_of_stack_locked(k, f.device);
    }
    if (open) {
        // There is no ActAs here: the close runs for whichever process the thread acts for at the
        // moment, which need not be the one that opened the file.
        send_and_wait(
            top, UserMode, file, [](PIRP, PIO_STACK_LOCATION stack) { stack->MajorFunction = IRP_MJ_CLOSE; },
            "IRP_MJ_CLOSE");
    }
    std::lock_guard lock(k.m);
    // The device is fetched before free_object, since the file leads to it, and its reference is
    // dropped last so that it outlives the count update.
    PDEVICE_OBJECT device = k.files.at(file)->device;
    device->ReferenceCount--;
    k.free_object(file);
    k.dereference(device, "the close of a file");
}

// ---- Processes --------------------------------------------------------------

Process Kernel::process(ULONG id) {
    // The first use of an id creates the process and later calls return the same state. The
    // Process handed out holds a plain pointer to the state, which the kernel's table owns.
    std::lock_guard lock(state_->m);
    auto& slot = state_->processes[id];
    if (!slot) {
        slot = std::make_unique<ProcessState>();
        slot->id = id;
        slot->kernel = this;
    }
    return Process(slot.get());
}

ULONG Process::id() const { return state_->id; }

size_t Process::handles() const {
    std::lock_guard lock(ks().m);
    return state_->handles.size();
}

uint8_t* Process::map(size_t bytes) {
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    // The address counter belongs to the kernel, not to the process, so all processes share it.
    auto area = std::make_unique<GuardedArea>(bytes, &k.next_user_address);
    uint8_t* data = area->data();
    state_->areas.push_back(std::move(area));
    return data;
}

void Process::unmap(const void* data) {
    // Declared outside the locked block, so the memory is released after k.m is.
    std::unique_ptr<GuardedArea> area;
    {
        std::lock_guard lock(ks().m);
        // data must be the exact pointer that map returned; an address inside an area does not
        // match and is a violation.
        auto found = std::find_if(state_->areas.begin(), state_->areas.end(),
                                  [&](const auto& a) { return a->data() == data; });
        if (found == state_->areas.end()) violation("VirtualFree", "%p is no area of process %u", data, state_->id);
        area = std::move(*found);
        state_->areas.erase(found);
    }
}

// Answers for the process the current thread acts for, so the result depends on the ActAs scope in
// force. An empty range passes for any address, even null, and a thread without a process has
// nothing mapped. A host process answers through its hook instead of its areas.
bool user_range_mapped(const void* address, size_t length) {
    if (length == 0) return true;
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    ProcessState* process = self_locked(k).process;
    if (!process) return false;
    if (process->host) return process->host->memory(address, length);
    // One area must accept the whole range by itself; neighbouring areas are not joined.
    return std::any_of(process->areas.begin(), process->areas.end(),
                       [&](const auto& area) { return area->holds(address, length); });
}

namespace {

std::string nt_path(std::string_view path) {
    if (path.substr(0, 4) == "\\\\.\\" || path.substr(0, 4) == "\\\\?\\")
        return "\\??\\" + std::string(path.substr(4));
    return std::string(path);
}

// Returns null both for an unknown handle and for one of another type, so the caller picks the
// error. The caller holds k.m while the table is walked.
PFILE_OBJECT file_of(ProcessState& p, HANDLE handle) {
    for (HandleEntry& entry : p.handles) {
        if (entry.handle == handle && entry.type == ObType::File)
            return static_cast<PFILE_OBJECT>(entry.object);
    }
    return nullptr;
}

PKEVENT event_of(ProcessState& p, HANDLE handle, const char* call) {
    for (HandleEntry& entry : p.handles) {
        if (entry.handle == handle && entry.type == ObType::Event) return static_cast<PKEVENT>(entry.object);
    }
    // Nothing is returned after this, so violation must not come back to the caller.
    violation(call, "%p is no event handle of process %u", handle, p.id);
}

// The event of a user call on one of the process's event handles, referenced
// for the call (a handle closed meanwhile does not free it).
PKEVENT referenced_event(ProcessState& p, HANDLE handle, const char* call) {
    KernelState& k = ks();
    require_user_call(k, call);
    std::lock_guard lock(k.m);
    PKEVENT event = event_of(p, handle, call);
    k.reference(event);
    return event;
}

// Takes no reference: the entry takes over the one its caller holds, and end_handle drops it.
// Values rise by 4 and closed ones are not handed out again, so a stale handle finds no entry. The
// caller holds k.m.
HANDLE new_handle(ProcessState& p, void* object, ObType type, ACCESS_MASK access) {
    auto handle = reinterpret_cast<HANDLE>(p.next_handle);
    p.next_handle += 4;
    p.handles.push_back({handle, object, type, access});
    return handle;
}

}  // namespace

OpenResult Process::open(std::string_view path, ACCESS_MASK access, ULONG share, ULONG disposition,
                         ULONG options) {
    KernelState& k = ks();
    require_user_call(k, "the open of a file");
    run_deferred_closes();
    std::string nt = nt_path(path);
    // After the prefix change a path must start at the root of the NT namespace, so C:\x is
    // refused here, before any lookup.
    if (nt.empty() || nt[0] != '\\') return {STATUS_OBJECT_PATH_SYNTAX_BAD, nullptr};
    PFILE_OBJECT file;
    PDEVICE_OBJECT top;
    {
        std::lock_guard lock(k.m);
        PDEVICE_OBJECT device = nullptr;
        std::string rest;
        NTSTATUS status = resolve(k, nt, &device, &rest);
        if (!NT_SUCCESS(status)) return {status, nullptr};
        if (device->Flags & DO_DEVICE_INITIALIZING) return {STATUS_NO_SUCH_DEVICE, nullptr};
        // The test and the count raised by create_file happen under one lock, so two threads
        // cannot both open an exclusive device. The count rises before the create is sent, so an
        // open still in progress also blocks others.
        if ((device->Flags & DO_EXCLUSIVE) && device->ReferenceCount > 0)
            return {STATUS_ACCESS_DENIED, nullptr};
        file = k.create_file(device, widen(rest), state_);
        // The IRP goes to the top of the device stack so that attached filters see it, while
        // file->DeviceObject stays the device that the name resolved to.
        top = top_of_stack_locked(k, device);
    }
    file->ReadAccess = (access & GENERIC_READ) != 0;
    file->WriteAccess = (access & GENERIC_WRITE) != 0;
    file->SharedRead = (share & FILE_SHARE_READ) != 0;
    file->SharedWrite = (share & FILE_SHARE_WRITE) != 0;
    file->SharedDelete = (share & FILE_SHARE_DELETE) != 0;
    // Lives on this stack frame, which is enough because send_and_wait returns only after the IRP
    // is complete.
    IO_SECURITY_CONTEXT security{};
    security.DesiredAccess = access;
    security.FullCreateOptions = options;
    SentIrp sent;
    {
        ActAs act(k, state_);
        sent = send_and_wait(
            top, UserMode, file,
            [&](PIRP, PIO_STACK_LOCATION stack) {
                stack->MajorFunction = IRP_MJ_CREATE;
                stack->Parameters.Create.SecurityContext = &security;
                // The disposition takes the top 8 bits and the options the lower 24: disposition 1
                // with options 0x40 gives 0x01000040.
                stack->Parameters.Create.Options = (disposition << 24) | (options & 0x00FFFFFF);
                stack->Parameters.Create.ShareAccess = static_cast<USHORT>(share);
            },
            "IRP_MJ_CREATE");
    }
    // A pending create is judged by its final IoStatus, any other by what the dispatch routine
    // returned.
    NTSTATUS status = sent.returned == STATUS_PENDING ? sent.status : sent.returned;
    std::lock_guard lock(k.m);
    if (!NT_SUCCESS(status)) {
        // A refused open sends neither cleanup nor close.
        PDEVICE_OBJECT device = file->DeviceObject;
        // Undoes create_file step by step. The file never got a handle, so no other user call can
        // reach it.
        device->ReferenceCount--;
        k.free_object(file);
        k.dereference(device, "a refused open");
        return {status, nullptr};
    }
    // From here on the last reference sends IRP_MJ_CLOSE.
    k.files.at(file)->open = true;
    return {status, new_handle(*state_, file, ObType::File, access)};
}

NTSTATUS Process::close(HANDLE handle) { return end_handle(handle, false); }

NTSTATUS Process::close_only(HANDLE handle) { return end_handle(handle, true); }

// CloseHandle: an event handle drops its reference; a file handle sends
// IRP_MJ_CLEANUP (the close follows with the file's last reference), or, as
// wine does, IRP_MJ_CLOSE at once.
NTSTATUS Process::end_handle(HANDLE handle, bool close_only) {
    KernelState& k = ks();
    require_user_call(k, "the close of a handle");
    PFILE_OBJECT file;
    PDEVICE_OBJECT top;
    {
        std::lock_guard lock(k.m);
        auto it = std::find_if(state_->handles.begin(), state_->handles.end(),
                               [&](const HandleEntry& entry) { return entry.handle == handle; });
        if (it == state_->handles.end()) return STATUS_INVALID_HANDLE;
        // Copied because erase destroys the entry. It leaves the table before any IRP is sent, so
        // a second close of the same handle gets STATUS_INVALID_HANDLE instead of another cleanup.
        HandleEntry entry = *it;
        state_->handles.erase(it);
        if (entry.type == ObType::Event) {
            k.dereference(entry.object, "the close of an event handle");
            return STATUS_SUCCESS;
        }
        file = static_cast<PFILE_OBJECT>(entry.object);
        FileRec& f = *k.files.at(file);
        if (close_only) {
            f.open = false;  // the close goes now, not with the last reference
        } else {
            f.cleaned = true;
        }
        top = top_of_stack_locked(k, f.device);
    }
    {
        ActAs act(k, state_);
        UCHAR major = close_only ? IRP_MJ_CLOSE : IRP_MJ_CLEANUP;
        send_and_wait(
            top, UserMode, file, [major](PIRP, PIO_STACK_LOCATION stack) { stack->MajorFunction = major; },
            close_only ? "IRP_MJ_CLOSE" : "IRP_MJ_CLEANUP");
        // Drops the handle's reference once the IRP is through, still inside the ActAs scope. A
        // device-control request in flight holds its own reference, so the file then lives on
        // until Request::wait lets go.
        ObDereferenceObject(file);
    }
    run_deferred_closes();
    return STATUS_SUCCESS;
}

PDEVICE_OBJECT Process::device_of(HANDLE handle) const {
    std::lock_guard lock(ks().m);
    PFILE_OBJECT file = file_of(*state_, handle);
    return file ? file->DeviceObject : nullptr;
}

// Sends the request and returns without waiting for a pending one. The Request must be waited for:
// wait copies the output back, releases the IRP and drops the file reference.
Request Process::ioctl_async(HANDLE handle, ULONG code, void* input, ULONG input_length, void* output,
                             ULONG output_length) {
    KernelState& k = ks();
    require_user_call(k, "DeviceIoControl");
    run_deferred_closes();
    auto request = std::make_shared<RequestState>();
    request->process = state_;
    PDEVICE_OBJECT top;
    PIRP irp;
    {
        std::lock_guard lock(k.m);
        PFILE_OBJECT file = file_of(*state_, handle);
        if (!file) {
            // A bad handle yields a request that is already finished and has no IRP. done, wait
            // and cancel test finished first, so they never touch the null info.
            request->finished = true;
            request->result = {STATUS_INVALID_HANDLE, 0};
            return Request(request);
        }
        k.reference(file);  // the request holds its file
        request->file = file;
        top = top_of_stack_locked(k, file->DeviceObject);
        irp = allocate_irp_locked(k, top->StackSize, IrpKind::System, &request->info);
        request->irp = irp;
        IrpInfo& info = *request->info;
        info.what = "IRP_MJ_DEVICE_CONTROL";
        irp->RequestorMode = UserMode;
        irp->Tail.Overlay.Thread = self_locked(k).kthread;
        irp->Tail.Overlay.OriginalFileObject = file;
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
        stack->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        stack->FileObject = file;
        prepare_device_control(k, info, stack, code, input, input_length, output, output_length);
        // Listed before dispatch, so Process::exit can find the request while the driver still
        // holds it.
        state_->pending.push_back(request);
    }
    NTSTATUS returned;
    {
        ActAs act(k, state_);
        returned = IoCallDriver(top, irp);
    }
    std::lock_guard lock(k.m);
    if (returned != STATUS_PENDING) {
        if (request->info->phase != IrpPhase::Done) {
            violation("IoCallDriver",
                      "the IRP_MJ_DEVICE_CONTROL dispatch routine returned 0x%08X without completing the IRP",
                      static_cast<unsigned>(returned));
        }
        request->result.status = returned;
    } else {
        // Marks that the final status is still to come; Request::wait replaces it with
        // IoStatus.Status. A status returned directly is kept as it is.
        request->result.status = STATUS_PENDING;
    }
    return Request(request);
}

IoResult Process::ioctl(HANDLE handle, ULONG code, void* input, ULONG input_length, void* output,
                        ULONG output_length) {
    return ioctl_async(handle, code, input, input_length, output, output_length).wait();
}

// True once the driver has completed the IRP, even if wait has not run yet and the output is not
// copied back.
bool Request::done() const {
    std::lock_guard lock(ks().m);
    return state_->finished || (state_->info && state_->info->phase == IrpPhase::Done);
}

IoResult Request::wait() {
    KernelState& k = ks();
    // finish lets one thread at a time complete or cancel the request. A second wait finds
    // finished set and returns the stored result without touching the released IRP.
    std::lock_guard finish(state_->finish);
    PFILE_OBJECT file;
    {
        std::unique_lock lock(k.m);
        if (state_->finished) return state_->result;
        auto info = state_->info;
        wait_for(
            lock, [&] { return info->phase == IrpPhase::Done; },
            [&] {
                return std::string("a device-control request of process ") +
                       std::to_string(state_->process->id) + " was never completed";
            },
            "the wait for a device-control request");
        PIRP irp = state_->irp;
        if (state_->result.status == STATUS_PENDING) state_->result.status = irp->IoStatus.Status;
        state_->result.information = irp->IoStatus.Information;
        // The output is copied here, not at completion, so the caller's buffer must stay valid
        // until wait returns. It comes before release_irp_locked, while the request's record is
        // still in use.
        copy_back_output(*info);
        release_irp_locked(k, info);
        std::erase(state_->process->pending, state_);
        state_->finished = true;
        file = state_->file;
    }
    // Done without k.m, because this may be the last reference: if the handle was closed while the
    // request ran, IRP_MJ_CLOSE goes out now.
    ObDereferenceObject(file);
    run_deferred_closes();
    return state_->result;
}

// Asks for cancellation only; the IRP still has to complete, and wait is still needed to collect
// it. Holding finish keeps a concurrent wait from releasing the IRP between the check and
// IoCancelIrp.
bool Request::cancel() {
    KernelState& k = ks();
    std::lock_guard finish(state_->finish);
    {
        std::lock_guard lock(k.m);
        if (state_->finished || state_->info->phase == IrpPhase::Done) return false;
    }
    return IoCancelIrp(state_->irp);
}

// Tears the process down in a fixed order: cancel, wait, close handles, free memory. The areas go
// last because waiting requests copy output into them and drivers may use them until their IRPs
// complete.
NTSTATUS Process::exit() {
    KernelState& k = ks();
    require_user_call(k, "the end of a process");
    std::vector<std::shared_ptr<RequestState>> pending;
    {
        std::lock_guard lock(k.m);
        // A copy, because each wait erases its request from the pending list.
        pending = state_->pending;
    }
    // All requests are cancelled before the first wait, so no wait is held up by a request that
    // has not been asked to stop.
    for (auto& request : pending) Request(request).cancel();
    for (auto& request : pending) Request(request).wait();
    for (;;) {
        HANDLE handle;
        {
            std::lock_guard lock(k.m);
            if (state_->handles.empty()) break;
            // The front is read afresh each round, since close takes k.m itself and changes the
            // table. It erases the entry before sending anything, so the loop always advances.
            handle = state_->handles.front().handle;
        }
        close(handle);
    }
    // Its memory goes with it.
    std::vector<std::unique_ptr<GuardedArea>> areas;
    {
        std::lock_guard lock(k.m);
        // Swapped out under the lock and freed when the function returns, after k.m is released.
        areas.swap(state_->areas);
    }
    return STATUS_SUCCESS;
}

// Uses the same block layout as create_file, header first and object after it. The caller holds
// k.m and takes over the event's reference, as create_event does by putting it in the handle
// table.
PKEVENT create_event_locked(KernelState& k, ProcessState& p, bool manual_reset, bool signalled) {
    void* memory = std::calloc(1, kObHeaderSize + sizeof(KEVENT));
    auto* header = new (memory) ObHeader{};
    header->type = ObType::Event;
    header->memory = memory;
    auto event = reinterpret_cast<PKEVENT>(static_cast<char*>(memory) + kObHeaderSize);
    // A manual-reset event stays signalled until it is reset; the other kind resets itself when it
    // releases one waiter.
    event->Header.Type = manual_reset ? kEventNotification : kEventSynchronization;
    event->Header.Size = sizeof(KEVENT) / 4;
    event->Header.SignalState = signalled ? 1 : 0;
    InitializeListHead(&event->Header.WaitListHead);
    k.events[event] = p.id;
    return event;
}

HANDLE Process::create_event(bool manual_reset, bool signalled, ACCESS_MASK access) {
    KernelState& k = ks();
    require_user_call(k, "CreateEvent");
    std::lock_guard lock(k.m);
    PKEVENT event = create_event_locked(k, *state_, manual_reset, signalled);
    return new_handle(*state_, event, ObType::Event, access);
}

void Process::make_host(HostHooks hooks) {
    std::lock_guard lock(ks().m);
    state_->host = std::make_unique<HostHooks>(std::move(hooks));
    // Raises the next handle value to at least 0x40000000. The max keeps a counter already beyond
    // that from going back to values in use.
    state_->next_handle = std::max<uintptr_t>(state_->next_handle, 0x40000000);
}

// The reference passes to the caller, who must drop it with ObDereferenceObject.
PKEVENT Process::reference_event(HANDLE event) { return referenced_event(*state_, event, "reference_event"); }

uint64_t Process::event_sets(HANDLE event) const {
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    PKEVENT object = event_of(*state_, event, "event_sets");
    auto it = k.event_sets.find(object);
    // An event without an entry counts as set zero times.
    return it == k.event_sets.end() ? 0 : it->second;
}

LONG Process::event_references(HANDLE event) const {
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    PKEVENT object = event_of(*state_, event, "event_references");
    // Leaves out the reference that the handle itself owns: refs of 3 reads as 2, and an event
    // held by its handle alone reads as 0.
    return header_of(object)->refs - 1;
}

void Process::set_event(HANDLE event) {
    PKEVENT object = referenced_event(*state_, event, "SetEvent");
    KeSetEvent(object, IO_NO_INCREMENT, FALSE);
    ObDereferenceObject(object);
}

void Process::reset_event(HANDLE event) {
    PKEVENT object = referenced_event(*state_, event, "ResetEvent");
    KeResetEvent(object);
    ObDereferenceObject(object);
}

// Without a timeout the wait has no limit. The extra reference keeps the event alive if another
// thread closes the handle meanwhile.
NTSTATUS Process::wait(HANDLE event, std::optional<int64_t> timeout) {
    PKEVENT object = referenced_event(*state_, event, "WaitForSingleObject");
    KernelState& k = ks();
    LARGE_INTEGER due;
    // Negative due times are relative, in units of 100 ns: a timeout of 10000 becomes -10000,
    // which is 1 ms from now. A timeout of 0 stays 0 and only polls the event.
    due.QuadPart = timeout ? -*timeout : 0;
    NTSTATUS status;
    {
        ActAs act(k, state_);
        status = KeWaitForSingleObject(object, UserRequest, UserMode, FALSE, timeout ? &due : nullptr);
    }
    ObDereferenceObject(object);
    return status;
}

}  // namespace winsim
