// The ASIO request group: the unit's rate and sample width, the buffer sizes
// and latencies of the active and pending BufSize, the vendor request, the
// events the kernel sets for the host, the shared sample memory of a pending
// map request, the start and stop of the unit's client and of the group, the
// last buffer switch and the frame clock.
#include "windows/kernel/asio_client.h"
#include "windows/kernel/asio_sizes.h"
#include "windows/kernel/control_dispatch.h"
#include "windows/kernel/device_context.h"
#include "windows/kernel/kernel_calls.h"
#include "windows/kernel/play_clock.h"
#include "windows/kernel/spin_lock.h"
#include "windows/kernel/sync_group.h"
#include "windows/kernel/usb_pipe.h"

namespace {

// Both copies' words read together under the settings lock.
struct ConfigWords {
    LONG ActiveBufSize;
    LONG PendingBufSize;
    LONG Option2;
};

ConfigWords ReadConfig(const DeviceContext* device) {
    SettingsBlock* settings = device->Settings.Settings;
    SpinLockGuard lock(&settings->Lock);
    return {settings->Active.BufSize, settings->Pending.BufSize, settings->Active.Option2};
}

LONG SampleWidth(const DeviceContext* device) { return ReadConfig(device).Option2 ? 4 : 2; }

LONG NowMs() { return static_cast<LONG>(InterruptTimeMs()); }

PFILE_OBJECT FileOf(PIRP irp) { return IoGetCurrentIrpStackLocation(irp)->FileObject; }

// The opaque word a host holds for a referenced event: a number of the
// group's, never 0 (the group lock held). A token of 0 never matches.
LONG NewToken(UnitSyncGroup* group) {
    if (++group->LastToken <= 0) {
        group->LastToken = 1;
    }
    return group->LastToken;
}

BOOLEAN Matches(PKEVENT event, LONG held, LONG token) { return event && token != 0 && held == token; }

// An event handle of the request's sender, referenced for synchronisation.
PKEVENT ReferenceEvent(PIRP irp, LONG word) {
    HANDLE handle = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(static_cast<ULONG>(word)));
    PVOID object = nullptr;
    if (!NT_SUCCESS(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *ExEventObjectType, irp->RequestorMode,
                                              &object, nullptr))) {
        return nullptr;
    }
    return static_cast<PKEVENT>(object);
}

void Forget(PKEVENT event) {
    if (event) {
        ObDereferenceObject(event);
    }
}

// The group's events, taken out under the group lock (null: none taken).
PKEVENT TakeBufferSwitchEvent(UnitSyncGroup* group) {
    PKEVENT event = group->BufferSwitchEvent;
    group->BufferSwitchEvent = nullptr;
    group->BufferSwitchOwner = nullptr;
    return event;
}

PKEVENT TakeResetRequestEvent(UnitSyncGroup* group) {
    PKEVENT event = group->ResetRequestEvent;
    group->ResetRequestEvent = nullptr;
    group->ResetRequestOwner = nullptr;
    group->ResetRequestToken = 0;
    return event;
}

void ForgetUnitEvent(AsioClientStream* client) {
    Forget(client->UnitEvent);
    client->UnitEvent = nullptr;
    client->UnitEventToken = 0;
    client->EventOwner = nullptr;
}

// Out of the group and idle (the group lock is taken here; the caller may
// hold the engine's data lock).
void LeaveGroup(AsioClientStream* client) {
    if (!client->Group) {
        TvkdWriteUnlocked(&client->State, kAsioIdle);
        return;
    }
    SpinLockGuard lock(client->GroupLock);
    if (client->Group->Clients[client->UnitIndex] == client) {
        client->Group->Clients[client->UnitIndex] = nullptr;
    }
    TvkdWriteUnlocked(&client->State, kAsioIdle);
}

// STOP with [1] = 0: out of the group, then off the engine.
void StopClient(DeviceContext* device) {
    AsioClientStream* client = &device->Engine.AsioClient;
    LeaveGroup(client);
    EngineDetachClient(&device->Engine, &client->Attachment);
    client->StartOwner = nullptr;
}

void NTAPI CancelMapRequest(PDEVICE_OBJECT, PIRP irp);

// [1] 1: the reset-request event of [2] for the group, token in [3]; then the
// unit event of [4] for the client, token in [5]. A failed second step undoes
// the first, so that a later attach can hand the group its event again.
NTSTATUS Attach(AsioClientStream* client, PIRP irp, LONG* w) {
    UnitSyncGroup* group = client->Group;
    PKEVENT reset = nullptr;
    if (w[1] == 1) {
        reset = ReferenceEvent(irp, w[2]);
        if (!reset) {
            return STATUS_INVALID_PARAMETER;
        }
        LONG token = 0;
        {
            SpinLockGuard lock(client->GroupLock);
            if (!group->ResetRequestEvent) {
                group->ResetRequestEvent = reset;
                group->ResetRequestOwner = FileOf(irp);
                group->ResetRequestToken = token = NewToken(group);
            }
        }
        if (!token) {
            Forget(reset);
            return STATUS_INVALID_PARAMETER;
        }
        w[3] = token;
    }
    PKEVENT unit = client->UnitEvent ? nullptr : ReferenceEvent(irp, w[4]);
    if (!unit) {
        if (reset) {
            {
                SpinLockGuard lock(client->GroupLock);
                if (group->ResetRequestEvent == reset) {
                    TakeResetRequestEvent(group);
                }
            }
            Forget(reset);
        }
        return STATUS_INVALID_PARAMETER;
    }
    client->UnitEvent = unit;
    client->EventOwner = FileOf(irp);
    {
        SpinLockGuard lock(client->GroupLock);
        client->UnitEventToken = NewToken(group);
    }
    w[5] = client->UnitEventToken;
    return STATUS_SUCCESS;
}

NTSTATUS Detach(AsioClientStream* client, LONG* w) {
    PKEVENT reset = nullptr;
    if (w[1] == 1) {
        {
            SpinLockGuard lock(client->GroupLock);
            if (Matches(client->Group->ResetRequestEvent, client->Group->ResetRequestToken, w[3])) {
                reset = TakeResetRequestEvent(client->Group);
            }
        }
        w[3] = 0;
    }
    if (Matches(client->UnitEvent, client->UnitEventToken, w[5])) {
        ForgetUnitEvent(client);
    }
    w[5] = 0;
    Forget(reset);
    return STATUS_SUCCESS;
}

// [3] 0: the unit's client attached at the start of half 1, in the group.
// Refused while nothing is mapped or the client is attached already.
NTSTATUS StartUnit(DeviceContext* device, PIRP irp) {
    StreamingEngine* engine = &device->Engine;
    AsioClientStream* client = &engine->AsioClient;
    {
        SpinLockGuard lock(&engine->DataLock);
        if (client->BufferLength == 0 || client->Attachment.Attached) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    // The cycle leaves an idle client alone (also one a refused start left
    // in state 1): its position and half are set before it takes part.
    {
        SpinLockGuard lock(client->GroupLock);
        TvkdWriteUnlocked(&client->State, kAsioIdle);
    }
    LONG attached = EngineAttachClient(engine, &client->Attachment);
    {
        SpinLockGuard lock(&engine->DataLock);
        client->Position = client->HalfLength;
        client->FramesPerMillisecond = device->Settings.SampleRate / 1000;
    }
    {
        SpinLockGuard lock(&client->HalfLock);
        client->Half = 1;
        client->SwitchTime = NowMs();
    }
    {
        SpinLockGuard lock(client->GroupLock);
        TvkdWriteUnlocked(&client->State, kAsioAttached);
        if (attached) {
            client->Group->Clients[client->UnitIndex] = client;
        }
    }
    if (!attached) {
        return STATUS_UNSUCCESSFUL;
    }
    client->StartOwner = FileOf(irp);
    return STATUS_SUCCESS;
}

// [3] non-zero: [1] becomes the buffer-switch event and the group is armed
// from half 1.
NTSTATUS ArmGroup(AsioClientStream* client, PIRP irp, LONG* w) {
    PKEVENT event = ReferenceEvent(irp, w[1]);
    if (!event) {
        return STATUS_INVALID_PARAMETER;
    }
    UnitSyncGroup* group = client->Group;
    PKEVENT old;
    {
        SpinLockGuard lock(client->GroupLock);
        group->Started = 0;
        old = TakeBufferSwitchEvent(group);
        group->BufferSwitchEvent = event;
        group->BufferSwitchOwner = FileOf(irp);
        {
            SpinLockGuard half(&group->HalfLock);
            group->GroupHalf = 1;
            group->GroupSwitchTime = NowMs();
        }
        group->Armed = 1;
    }
    Forget(old);
    return STATUS_SUCCESS;
}

NTSTATUS Stop(DeviceContext* device, LONG* w) {
    AsioClientStream* client = &device->Engine.AsioClient;
    if (w[1] == 0) {
        StopClient(device);
        return STATUS_SUCCESS;
    }
    PKEVENT old;
    {
        SpinLockGuard lock(client->GroupLock);
        client->Group->Armed = 0;
        client->Group->Started = 0;
        old = TakeBufferSwitchEvent(client->Group);
    }
    Forget(old);
    return STATUS_SUCCESS;
}

// [2] = [1] + (the group's switch time - now), a 32-bit difference; [3] the
// group's half.
NTSTATUS Position(AsioClientStream* client, LONG* w) {
    LONG half, switchTime;
    {
        SpinLockGuard lock(client->GroupLock);
        SpinLockGuard halfLock(&client->Group->HalfLock);
        half = client->Group->GroupHalf;
        switchTime = client->Group->GroupSwitchTime;
    }
    ULONG now = static_cast<ULONG>(NowMs());
    w[2] = static_cast<LONG>(static_cast<ULONG>(w[1]) + static_cast<ULONG>(switchTime) - now);
    w[3] = half != 0 ? 1 : 0;
    return STATUS_SUCCESS;
}

// The host's sample memory, kept as the pending request: N from [1], four
// regions of 2N samples, zeroed. Refused when N is not positive, the memory
// is shorter than the regions, or a map is pending already.
NTSTATUS MapBuffer(DeviceContext* device, ControlRequest* request) {
    StreamingEngine* engine = &device->Engine;
    AsioClientStream* client = &engine->AsioClient;
    PIRP irp = request->Irp;
    LONG halfLength = reinterpret_cast<const LONG*>(request->Record)[1];
    LONG width = SampleWidth(device);
    PMDL mdl = irp->MdlAddress;
    ULONGLONG bytes = 8ULL * static_cast<ULONGLONG>(halfLength > 0 ? halfLength : 0) * width;
    {
        SpinLockGuard lock(&engine->DataLock);
        if (halfLength <= 0 || !mdl || bytes > MmGetMdlByteCount(mdl) || client->MapRequest) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    auto base = static_cast<PUCHAR>(MapLockedPages(mdl));
    if (!base) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(base, static_cast<SIZE_T>(bytes));
    irp->Tail.Overlay.DriverContext[0] = client;
    irp->IoStatus.Information = 0;
    IoMarkIrpPending(irp);
    request->Pending = TRUE;
    BOOLEAN cancelled = FALSE;
    {
        // Under the data lock, which the cancel routine takes before it looks
        // for the request.
        SpinLockGuard lock(&engine->DataLock);
        client->SetRegions(base, halfLength, width);
        client->MapRequest = irp;
        IoSetCancelRoutine(irp, CancelMapRequest);
        if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
            client->MapRequest = nullptr;
            client->SetRegions(nullptr, 0, width);
            cancelled = TRUE;
        }
    }
    if (cancelled) {
        irp->IoStatus.Status = STATUS_CANCELLED;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    return STATUS_PENDING;
}

// A map request cancelled (its thread or process ended, CancelIo): the client
// leaves the cycle here; its engine detach and its events wait for the
// handle's cleanup.
void NTAPI CancelMapRequest(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto* client = static_cast<AsioClientStream*>(irp->Tail.Overlay.DriverContext[0]);
    {
        SpinLockGuard lock(&client->Engine->DataLock);
        if (client->MapRequest == irp) {
            client->MapRequest = nullptr;
            LeaveGroup(client);
            client->SetRegions(nullptr, 0, client->Taps[0].Width);
        }
    }
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS SyncFrameClock(DeviceContext* device, const LONG* w) {
    AsioClientStream* client = &device->Engine.AsioClient;
    LONG offset = 0;
    if (w[1] == 1) {
        offset = static_cast<LONG>(GetCurrentFrameNumber(device) - static_cast<ULONG>(NowMs()));
    }
    SpinLockGuard lock(client->GroupLock);
    client->FrameClockOffset = offset;
    return STATUS_SUCCESS;
}

}  // namespace

void ReleaseAsioClient(DeviceContext* device) {
    StreamingEngine* engine = &device->Engine;
    AsioClientStream* client = &engine->AsioClient;
    StopClient(device);
    PIRP irp;
    {
        SpinLockGuard lock(&engine->DataLock);
        client->SetRegions(nullptr, 0, client->Taps[0].Width);
        irp = client->MapRequest;
        client->MapRequest = nullptr;
        // A cancellation under way completes the request itself.
        if (irp && !IoSetCancelRoutine(irp, nullptr)) {
            irp = nullptr;
        }
    }
    if (irp) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
}

void TeardownAsioClient(DeviceContext* device) {
    AsioClientStream* client = &device->Engine.AsioClient;
    KeWaitForSingleObject(&device->ControlEvent, Executive, KernelMode, FALSE, nullptr);
    if (client->UnitEvent) {
        KeSetEvent(client->UnitEvent, IO_NO_INCREMENT, FALSE);
    }
    ReleaseAsioClient(device);
    PKEVENT old = nullptr;
    if (client->Group) {
        SpinLockGuard lock(client->GroupLock);
        BOOLEAN empty = TRUE;
        for (PVOID slot : client->Group->Clients) {
            empty = empty && !slot;
        }
        if (empty) {
            old = TakeBufferSwitchEvent(client->Group);
        }
    }
    Forget(old);
    KeSetEvent(&device->ControlEvent, IO_NO_INCREMENT, FALSE);
}

void EndAsioRequests(DeviceContext* device, PFILE_OBJECT file) {
    StreamingEngine* engine = &device->Engine;
    AsioClientStream* client = &engine->AsioClient;
    if (!client->Group || !file) {
        return;
    }
    BOOLEAN mapped;
    {
        SpinLockGuard lock(&engine->DataLock);
        mapped = client->MapRequest && FileOf(client->MapRequest) == file;
    }
    if (mapped) {
        ReleaseAsioClient(device);
    } else if (client->StartOwner == file) {
        StopClient(device);
    }
    if (client->EventOwner == file) {
        ForgetUnitEvent(client);
    }
    PKEVENT reset = nullptr, bufferSwitch = nullptr;
    {
        SpinLockGuard lock(client->GroupLock);
        if (client->Group->ResetRequestOwner == file) {
            reset = TakeResetRequestEvent(client->Group);
        }
        if (client->Group->BufferSwitchOwner == file) {
            bufferSwitch = TakeBufferSwitchEvent(client->Group);
        }
    }
    Forget(reset);
    Forget(bufferSwitch);
}

NTSTATUS HandleAsioRequest(DeviceContext* device, ControlRequest* request) {
    LONG rate = device->Settings.SampleRate;
    auto* words = reinterpret_cast<LONG*>(request->Record);
    switch (request->Descriptor->Code) {
        case TVKD_IOCTL_GET_SAMPLE_RATE:
            reinterpret_cast<UnitValueReply*>(request->Record)->Value = rate;
            return STATUS_SUCCESS;
        case TVKD_IOCTL_GET_SAMPLE_BYTES:
            reinterpret_cast<UnitValueReply*>(request->Record)->Value = SampleWidth(device);
            return STATUS_SUCCESS;
        case TVKD_IOCTL_ASIO_GET_BUFFER_SIZES:
        case TVKD_IOCTL_ASIO_GET_PENDING_BUFFER_SIZES: {
            ConfigWords config = ReadConfig(device);
            LONG bufSize = request->Descriptor->Code == TVKD_IOCTL_ASIO_GET_BUFFER_SIZES
                               ? config.ActiveBufSize
                               : config.PendingBufSize;
            AsioBufferSizes sizes = BufferSizesFor(rate, bufSize);
            RtlCopyMemory(request->Record, &sizes, sizeof sizes);
            return STATUS_SUCCESS;
        }
        case TVKD_IOCTL_ASIO_GET_LATENCIES: {
            // Word [0] is not written.
            AsioLatencies latencies = LatenciesFor(rate, ReadConfig(device).ActiveBufSize);
            words[1] = latencies.Input;
            words[2] = latencies.Output;
            return STATUS_SUCCESS;
        }
        case TVKD_IOCTL_VENDOR_REQUEST:
            // Its outcome is not reported.
            SendVendorRequest(device, static_cast<USHORT>(words[1] & 0xFFFF));
            return STATUS_SUCCESS;
        default:
            break;
    }
    AsioClientStream* client = &device->Engine.AsioClient;
    if (!client->Group) {
        return STATUS_INVALID_PARAMETER;
    }
    switch (request->Descriptor->Code) {
        case TVKD_IOCTL_ASIO_ATTACH: {
            // A refused attach hands out no token: the record stays as sent.
            NTSTATUS status = Attach(client, request->Irp, words);
            if (!NT_SUCCESS(status)) {
                request->AnswerLength = 0;
            }
            return status;
        }
        case TVKD_IOCTL_ASIO_DETACH:
            return Detach(client, words);
        case TVKD_IOCTL_ASIO_START:
            return words[3] == 0 ? StartUnit(device, request->Irp) : ArmGroup(client, request->Irp, words);
        case TVKD_IOCTL_ASIO_STOP:
            return Stop(device, words);
        case TVKD_IOCTL_ASIO_GET_POSITION:
            return Position(client, words);
        case TVKD_IOCTL_ASIO_MAP_BUFFER:
            return MapBuffer(device, request);
        case TVKD_IOCTL_ASIO_RELEASE_BUFFER:
            ReleaseAsioClient(device);
            return STATUS_SUCCESS;
        case TVKD_IOCTL_SYNC_FRAME_CLOCK:
            return SyncFrameClock(device, words);
        default:
            return STATUS_INVALID_PARAMETER;
    }
}
