// Stands in for the private protocol's dispatcher, first form: the five no-op
// codes succeed without touching the caller's buffer, every other code is
// refused. Either way the request is completed with the output length.
#include "windows/kernel/control_dispatch.h"

#include "windows/kernel/device_context.h"

namespace {
constexpr ULONG kFirstNoOpCode = 0x222233;  // TVKD_IOCTL_NOP1
constexpr ULONG kLastNoOpCode = 0x222243;   // TVKD_IOCTL_NOP3
constexpr ULONG kCodeStep = 4;              // one function number

// Set by tests before requests flow; read by the threads that send them.
ControlDispatchHook Hook;
PVOID HookCookie;
}  // namespace

void SetControlDispatchHook(ControlDispatchHook hook, PVOID cookie) {
    Hook = hook;
    HookCookie = cookie;
}

NTSTATUS ControlDispatch(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    AdapterRecord* record = AdapterRecordOf(device);
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (record && record->Context) {
        if (Hook) {
            Hook(HookCookie, record->Context, irp);
        }
        ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
        if (code >= kFirstNoOpCode && code <= kLastNoOpCode && (code - kFirstNoOpCode) % kCodeStep == 0) {
            status = STATUS_SUCCESS;
        }
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = stack->Parameters.DeviceIoControl.OutputBufferLength;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}
