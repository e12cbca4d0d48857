// Sequences of private requests against a plugged unit from two processes and
// from kernel mode: a code of the table or any value, any input and output
// lengths, a null record or one in memory that ends at an inaccessible page,
// for the direct codes a data area of any length or none; with clock steps,
// cancels, closes and reopens between them, then the unit's removal with the
// handles still open. Nothing is read or written outside the areas given (the
// page after each faults); a refused request changes nothing; every request
// completes once, or stays pending until its end; nothing is left at the end.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "windows/kernel/control_dispatch.h"
#include "windows/kernel/device_context.h"
#include "windows/kernel/fuzz/fuzz_session.h"
#include "windows/kernel/tvkd_ioctl.h"
#include "windows/sim/nt/low_memory.h"

namespace {

using tvkd_fuzz::check;

constexpr ULONG kMaxLength = 2200;
constexpr size_t kMaxFill = 256;

enum Op : uint8_t { kUserRequest, kKernelRequest, kClock, kCancel, kReopen, kUnplug, kOps };

struct Caller {
    ULONG process;
    HANDLE handle = nullptr;
};

// Whether a request that completed must have left its METHOD_NEITHER record
// as it was: refused before its handler, a record the code ignores, or a
// group that refuses every request.
bool leaves_record(const RequestDescriptor* d, ULONG in, ULONG out, NTSTATUS status) {
    if (!d || d->Kind == RecordKind::Reserved || d->Kind == RecordKind::Any || d->Kind == RecordKind::None) {
        return true;
    }
    if (d->Method != TVKD_METHOD_NEITHER || in < d->Size || out < d->Size) {
        return true;
    }
    return status == STATUS_INVALID_PARAMETER || status == STATUS_DELETE_PENDING ||
           status == STATUS_NOT_IMPLEMENTED;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tvkd_fuzz::Input input(data, size);
    tvkd_sim::Session session;
    std::vector<std::string> out;
    check(!session.run("plug", out) && out == std::vector<std::string>{"plug 1 status=0x00000000"},
          "the unit does not start");
    DeviceContext* unit = session.device(1);
    check(unit != nullptr, "the unit has no context");
    PDEVICE_OBJECT control = unit->ControlDevice.Device;
    Caller callers[2] = {{1}, {2}};
    for (Caller& caller : callers) {
        winsim::OpenResult opened = session.kernel().process(caller.process).open("\\\\.\\Tvkd7360001");
        check(NT_SUCCESS(opened.status), "the unit does not open");
        caller.handle = opened.handle;
    }
    bool removed = false;
    std::vector<winsim::Request> pending;

    while (!input.empty()) {
        uint8_t op = input.byte() % kOps;
        if (op == kClock) {
            out.clear();
            session.run("clock " + std::to_string(input.byte() % 16), out);
            continue;
        }
        if (op == kCancel) {
            if (!pending.empty()) {
                pending[input.byte() % pending.size()].cancel();
            }
            continue;
        }
        if (op == kReopen) {
            Caller& caller = callers[input.byte() & 1];
            winsim::Process process = session.kernel().process(caller.process);
            if (caller.handle) {
                check(NT_SUCCESS(process.close(caller.handle)), "a handle does not close");
            }
            winsim::OpenResult opened = process.open("\\\\.\\Tvkd7360001");
            caller.handle = opened.handle;
            check(NT_SUCCESS(opened.status) == !removed, "a removed unit opened, or a present one did not");
            continue;
        }
        if (op == kUnplug) {
            if (!removed) {
                out.clear();
                check(!session.run("unplug 1", out), "the unplug was refused");
                removed = true;
            }
            continue;
        }
        uint8_t form = input.byte();
        ULONG code = form & 0x80 ? input.word() : kRequestTable[input.byte() % kRequestCodes].Code;
        ULONG in = input.word() % kMaxLength;
        ULONG outLength = input.word() % kMaxLength;
        size_t room = 1 + input.word() % kMaxLength;
        bool null = form & 1;
        size_t dataBytes = form & 2 ? input.word() % kMaxLength : 0;
        std::string_view fill = input.bytes(std::min(room, kMaxFill));
        const RequestDescriptor* descriptor = FindRequest(code);
        ULONG method = code & 3;

        if (op == kKernelRequest) {
            if (removed) {
                continue;  // the control device may be gone with its last handle
            }
            // Another driver's request on kernel memory of exactly its lengths.
            winsim::GuardedArea memory(std::max<size_t>({in, outLength, 1}));
            std::memcpy(memory.data(), fill.data(), std::min(fill.size(), memory.size()));
            PVOID buffer = null ? nullptr : memory.data();
            ULONG inBytes = in, outBytes = outLength;
            if (null && method != METHOD_NEITHER) {
                inBytes = outBytes = 0;  // the I/O manager would refuse a missing buffer
            }
            KEVENT event;
            KeInitializeEvent(&event, NotificationEvent, FALSE);
            IO_STATUS_BLOCK iosb{};
            PIRP irp = IoBuildDeviceIoControlRequest(code, control, buffer, inBytes, buffer, outBytes, FALSE,
                                                     &event, &iosb);
            check(irp != nullptr, "no IRP");
            if (IoCallDriver(control, irp) == STATUS_PENDING) {
                KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            }
            check(iosb.Information == outBytes, "a kernel-mode request reported another length than its output");
            continue;
        }

        Caller& caller = callers[form >> 2 & 1];
        winsim::Process process = session.kernel().process(caller.process);
        uint8_t* record = process.map(room);
        std::memcpy(record, fill.data(), fill.size());
        const std::vector<uint8_t> before(record, record + room);
        void* output = null ? nullptr : record;
        ULONG inBytes = in, outBytes = outLength;
        if (method != METHOD_NEITHER) {
            // The I/O manager reads the input and, buffered, writes the output
            // over the lengths given: they stay inside the caller's memory.
            inBytes = null ? 0 : std::min<ULONG>(in, static_cast<ULONG>(room));
            outBytes = null ? 0 : std::min<ULONG>(outLength, static_cast<ULONG>(room));
        }
        if (method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT) {
            // The output is the data: an area of its own, or none.
            output = dataBytes ? process.map(dataBytes) : nullptr;
            outBytes = static_cast<ULONG>(dataBytes);
        }
        if (!caller.handle) {
            continue;  // a reopen on the removed unit failed
        }
        winsim::Request request =
            process.ioctl_async(caller.handle, code, null ? nullptr : record, inBytes, output, outBytes);
        if (!request.done()) {
            pending.push_back(request);
            continue;
        }
        winsim::IoResult result = request.wait();
        check(result.information == outBytes, "a request reported another length than its output");
        if (!descriptor) {
            check(result.status == STATUS_INVALID_PARAMETER, "an unknown code was not refused");
        }
        if (method == METHOD_NEITHER && leaves_record(descriptor, inBytes, outBytes, result.status)) {
            check(std::memcmp(record, before.data(), room) == 0, "a refused request changed its record");
        }
        if (descriptor && descriptor->Kind == RecordKind::Fixed && descriptor->Method == TVKD_METHOD_NEITHER &&
            descriptor->Size > room && !null && in >= descriptor->Size && outLength >= descriptor->Size) {
            check(result.status == STATUS_INVALID_PARAMETER, "a record past the caller's memory was taken");
        }
        if (code == TVKD_IOCTL_GET_HOST_CONTROLLER && !null && room >= sizeof(HostControllerReply) &&
            NT_SUCCESS(result.status)) {
            tvkd_fuzz::check_host_controller_reply(
                std::vector<uint8_t>(record, record + sizeof(HostControllerReply)),
                std::vector<uint8_t>(before.begin(), before.begin() + sizeof(HostControllerReply)));
        }
        tvkd_fuzz::check_settings();
    }
    for (winsim::Request& request : pending) {
        request.cancel();
        request.wait();
    }
    for (Caller& caller : callers) {
        session.kernel().process(caller.process).exit();
    }
    tvkd_fuzz::finish(session);
    return 0;
}
