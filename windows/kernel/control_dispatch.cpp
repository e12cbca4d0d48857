// ControlDispatch: the lookup of a request's code, the checks every request
// passes in one order before its group's handler runs, the copy of its record
// into the unit's scratch and back, and its completion.
#include "windows/kernel/control_dispatch.h"

#include "windows/kernel/device_context.h"
#include "windows/kernel/guarded_copy.h"

namespace {

// Set by tests before requests flow; read by the threads that send them.
ControlDispatchHook Hook;
PVOID HookCookie;

NTSTATUS RunHandler(DeviceContext* device, ControlRequest* request) {
    switch (request->Descriptor->Group) {
        case RequestGroup::Config:
            return HandleConfigRequest(device, request);
        case RequestGroup::Asio:
            return HandleAsioRequest(device, request);
        case RequestGroup::Wave:
            return HandleWaveRequest(device, request);
        case RequestGroup::DirectSound:
            return HandleDsRequest(device, request);
        case RequestGroup::MidiOut:
            return HandleMidiOutRequest(device, request);
        case RequestGroup::MidiIn:
            return HandleMidiInRequest(device, request);
        case RequestGroup::NoOp:
            break;
    }
    return STATUS_SUCCESS;
}

// The opens whose record carries a flat address the driver then reads and
// writes through (the wave rings, the MIDI-out ring, a MIDI-in receive
// buffer): on Windows 98/ME, where all memory is one flat space, only
// kernel-mode senders (the VxD, through NtKern) may send them, so that no
// program makes the kernel write where it chooses.
bool CarriesFlatAddress(ULONG code) {
    return kTvkd98Me && (code == TVKD_IOCTL_WAVE_OUT_OPEN || code == TVKD_IOCTL_WAVE_IN_OPEN ||
                         code == TVKD_IOCTL_MIDI_OUT_OPEN || code == TVKD_IOCTL_MIDI_IN_OPEN);
}

// The requests that carry a wave buffer in an MDL: on Windows 98/ME the
// buffers travel through the rings, so these are answered at once, their MDL
// never mapped.
bool CarriesWaveBufferMdl(ULONG code) {
    return kTvkd98Me && (code == TVKD_IOCTL_WAVE_OUT_WRITE || code == TVKD_IOCTL_WAVE_IN_ADD_BUFFER);
}

// The checks and the handler; the IRP is completed by the caller unless the
// handler set Pending.
NTSTATUS Dispatch(DeviceContext* device, PIRP irp, ControlRequest* request) {
    const auto& parameters = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl;
    const RequestDescriptor* descriptor = FindRequest(parameters.IoControlCode);
    if (!descriptor) {
        return STATUS_INVALID_PARAMETER;
    }
    request->Irp = irp;
    request->Descriptor = descriptor;
    if (CarriesWaveBufferMdl(descriptor->Code)) {
        return STATUS_NOT_IMPLEMENTED;
    }
    if (descriptor->Kind == RecordKind::Reserved) {
        return descriptor->Status;
    }
    if (descriptor->Group == RequestGroup::NoOp) {
        return STATUS_SUCCESS;
    }
    PUCHAR caller = nullptr;
    if (descriptor->Kind == RecordKind::Fixed || descriptor->Kind == RecordKind::ValueText) {
        ULONG input = parameters.InputBufferLength;
        if (descriptor->Method == TVKD_METHOD_OUT_DIRECT) {
            // The I/O manager copied the input record into the system buffer.
            if (input < descriptor->Size || !irp->AssociatedIrp.SystemBuffer) {
                return STATUS_INVALID_PARAMETER;
            }
            request->Record = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
            request->Length = descriptor->Size;
        } else {
            ULONG output = parameters.OutputBufferLength;
            if (input < descriptor->Size || output < descriptor->Size) {
                return STATUS_INVALID_PARAMETER;
            }
            caller = static_cast<PUCHAR>(irp->UserBuffer);
            if (!caller) {
                return descriptor->Status;
            }
            ULONG length = descriptor->Size;
            if (descriptor->Kind == RecordKind::ValueText) {
                length = input < output ? input : output;
                if (length > sizeof device->RequestScratch) {
                    length = sizeof device->RequestScratch;
                }
            }
            uint32_t probe = irp->RequestorMode == UserMode ? kGuardProbeSourceRead | kGuardProbeSourceWrite : 0;
            if (!NT_SUCCESS(GuardedCopy(device->RequestScratch, caller, length, probe))) {
                return STATUS_INVALID_PARAMETER;
            }
            request->Record = device->RequestScratch;
            request->Length = length;
            request->AnswerOffset = 0;
            request->AnswerLength = descriptor->Kind == RecordKind::ValueText ? 0 : length;
        }
        if (descriptor->Indexed && reinterpret_cast<const LONG*>(request->Record)[1] != 0) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    if (descriptor->Starts && TvkdReadUnlocked(&device->DeviceState) == kDeviceRemoved) {
        return STATUS_DELETE_PENDING;
    }
    // As the DirectSound requests from user mode are refused: nothing
    // attached, the record unanswered.
    if (CarriesFlatAddress(descriptor->Code) && irp->RequestorMode != KernelMode) {
        return STATUS_ACCESS_DENIED;
    }
    // A wave stream without its ring block is refused, its Result 0.
    auto* waveOpen = reinterpret_cast<WaveOpenRequest*>(request->Record);
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (CarriesFlatAddress(descriptor->Code) && descriptor->Group == RequestGroup::Wave &&
        waveOpen->RingAddress == 0) {
        waveOpen->Result = 0;
    } else {
        status = RunHandler(device, request);
    }
    if (request->Pending || !caller || request->AnswerLength == 0) {
        return status;
    }
    uint32_t probe = irp->RequestorMode == UserMode ? kGuardProbeTarget : 0;
    if (!NT_SUCCESS(GuardedCopy(caller + request->AnswerOffset, request->Record + request->AnswerOffset,
                                request->AnswerLength, probe))) {
        return STATUS_INVALID_PARAMETER;
    }
    return status;
}

}  // namespace

const RequestDescriptor* FindRequest(ULONG code) {
    ULONG low = 0;
    ULONG high = kRequestCodes;
    while (low < high) {
        ULONG middle = low + (high - low) / 2;
        if (kRequestTable[middle].Code < code) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low < kRequestCodes && kRequestTable[low].Code == code ? &kRequestTable[low] : nullptr;
}

void SetControlDispatchHook(ControlDispatchHook hook, PVOID cookie) {
    Hook = hook;
    HookCookie = cookie;
}

NTSTATUS ControlDispatch(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    AdapterRecord* record = AdapterRecordOf(device);
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    ControlRequest request = {};
    if (record && record->Context) {
        if (Hook) {
            Hook(HookCookie, record->Context, irp);
        }
        status = Dispatch(record->Context, irp, &request);
        if (request.Pending) {
            return status;
        }
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = stack->Parameters.DeviceIoControl.OutputBufferLength;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}
