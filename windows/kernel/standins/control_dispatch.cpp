// Stands in for the private protocol's dispatcher, first form: the five no-op
// codes succeed without touching the caller's buffer; the configuration
// requests and the host controller's name are answered; every other code is
// refused. Either way the request is completed with the output length.
#include "windows/kernel/control_dispatch.h"

#include "windows/kernel/device_context.h"
#include "windows/kernel/ioctl_codes.h"

namespace {
constexpr ULONG kCodeStep = 4;  // one function number

// Set by tests before requests flow; read by the threads that send them.
ControlDispatchHook Hook;
PVOID HookCookie;

// A METHOD_NEITHER record: the caller passes one buffer as input and output,
// addressed through the request's user buffer; both lengths must cover the
// record. Null when they do not (status STATUS_INVALID_PARAMETER) or when the
// buffer is null (STATUS_INVALID_HANDLE).
template <class Record>
Record* RecordOf(PIRP irp, NTSTATUS* status) {
    const auto& parameters = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl;
    if (parameters.InputBufferLength < sizeof(Record) || parameters.OutputBufferLength < sizeof(Record)) {
        *status = STATUS_INVALID_PARAMETER;
        return nullptr;
    }
    auto* record = static_cast<Record*>(irp->UserBuffer);
    if (!record) {
        *status = STATUS_INVALID_HANDLE;
    }
    return record;
}

NTSTATUS HandleRequest(DeviceContext* device, PIRP irp, ULONG code) {
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    switch (code) {
        case TVKD_IOCTL_GET_CONFIG:
            if (auto* request = RecordOf<DriverConfigRequest>(irp, &status)) {
                status = ConfigGet(device->Settings.Settings, request);
            }
            return status;
        case TVKD_IOCTL_SET_CONFIG:
            if (auto* request = RecordOf<DriverConfigRequest>(irp, &status)) {
                status = ConfigSet(&device->Settings, request);
            }
            return status;
        case TVKD_IOCTL_GET_HOST_CONTROLLER:
            if (auto* reply = RecordOf<HostControllerReply>(irp, &status)) {
                // A removed unit's lower device is gone; its handles still reach here.
                status = TvkdReadUnlocked(&device->DeviceState) == kDeviceRemoved
                             ? STATUS_DELETE_PENDING
                             : GetHostControllerName(device, reply);
            }
            return status;
        default:
            if (code >= TVKD_IOCTL_NOP1 && code <= TVKD_IOCTL_NOP3 &&
                (code - TVKD_IOCTL_NOP1) % kCodeStep == 0) {
                return STATUS_SUCCESS;
            }
            return STATUS_INVALID_PARAMETER;
    }
}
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
        status = HandleRequest(record->Context, irp, stack->Parameters.DeviceIoControl.IoControlCode);
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = stack->Parameters.DeviceIoControl.OutputBufferLength;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}
