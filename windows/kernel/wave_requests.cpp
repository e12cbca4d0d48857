// The wave group: the opens, closes, run control, positions and buffer
// requests of a unit's MME wave-out and wave-in streams.
#include "windows/kernel/wave_requests.h"

#include "windows/kernel/control_dispatch.h"
#include "windows/kernel/device_context.h"
#include "windows/kernel/latency.h"
#include "windows/kernel/spin_lock.h"
#include "windows/kernel/wave_format.h"

namespace {

constexpr ULONG kBufferLengthOffset = 12;  // the client header's buffer length
constexpr ULONG kTokenOffset = 40;
constexpr ULONG kScratchOffset = 44;
constexpr ULONG kScratchBytes = 12;

LONG ReadWord(PIRP irp, ULONG offset) {
    LONG word;
    RtlCopyMemory(&word, static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer) + offset, sizeof word);
    return word;
}

// The format step of both opens: the format, the delays it gives at the
// active settings, the windows' channels and widths.
void SetStreamFormat(DeviceContext* device, WaveStream* stream, const WaveFormatBlock* format) {
    DriverConfig settings;
    {
        SpinLockGuard lock(&device->Settings.Settings->Lock);
        settings = device->Settings.Settings->Active;
    }
    StreamValues values = ComputeStreamValues(settings, static_cast<ULONG>(device->Settings.SampleRate),
                                              device->Settings.EightPacketsPerMillisecond,
                                              format->SamplesPerSecond, format->BlockAlign);
    SpinLockGuard lock(stream->DataLock);
    stream->Format = *format;
    stream->Rate = static_cast<LONG>(format->SamplesPerSecond);
    stream->ConfigRate = device->Settings.SampleRate;
    stream->PlaybackDelay = values.PlaybackDelayBytes;
    stream->CaptureDelay = values.CaptureDelayFrames;
    stream->CaptureDelayMs = values.CaptureDelayMs;
    stream->Codec = CodecForWidth(SampleWidthOf(format->BlockAlign, format->Channels));
    stream->GetFormat(&stream->Window);
    for (WaveTap& tap : stream->Taps) {
        stream->GetFormat(&tap.Window);
    }
    if (stream == &device->Engine.WaveOutClient) {
        PlayClock* clock = &device->Engine.WaveOutClient.Clock;
        SpinLockGuard position(&clock->PositionLock);
        clock->BytesPerMs = values.BytesPerMs;
        clock->TransferMs = values.TransferMs;
    }
}

void ResetPlayClock(WaveOutStream* stream) {
    SpinLockGuard lock(&stream->Clock.PositionLock);
    stream->Clock.Reported = 0;
    stream->Clock.Mode = kPlayStreaming;
    stream->Clock.Queued = 0;
    stream->Clock.Position = -static_cast<LONGLONG>(stream->PlaybackDelay);
    stream->Clock.Delay = stream->PlaybackDelay;
}

void ReturnPlayedBuffers(WaveOutStream* stream) {
    LONGLONG reported;
    {
        SpinLockGuard lock(&stream->Clock.PositionLock);
        if (stream->Clock.Position > stream->Clock.Reported) {
            stream->Clock.Reported = stream->Clock.Position;
        }
        reported = stream->Clock.Reported;
    }
    CompletePlayedBuffers(&stream->Completions, reported);
}

void FlushWaveOut(WaveOutStream* stream) {
    {
        SpinLockGuard lock(stream->DataLock);
        while (PIRP irp = stream->TakeHead()) {
            stream->CompleteRequest(irp);
        }
        stream->Current = nullptr;
        stream->WindowOver(nullptr);
    }
    CompletePlayedBuffers(&stream->Completions, 0x7FFFFFFFFFFFFFFFLL);
}

void CompleteChain(PIRP chain, NTSTATUS status) {
    while (chain) {
        PIRP next = NextRequest(chain);
        SetNextRequest(chain, nullptr);
        chain->IoStatus.Status = status;
        chain->IoStatus.Information = 0;
        IoCompleteRequest(chain, IO_NO_INCREMENT);
        chain = next;
    }
}

void FlushWaveIn(WaveInStream* stream) {
    PIRP chain = nullptr;
    PIRP last = nullptr;
    {
        SpinLockGuard lock(stream->DataLock);
        while (PIRP irp = stream->TakeHead()) {
            if (last) {
                SetNextRequest(last, irp);
            } else {
                chain = irp;
            }
            last = irp;
        }
        stream->Current = nullptr;
        stream->WindowOver(nullptr);
    }
    CompleteChain(chain, STATUS_SUCCESS);
}

void ResetCaptureCounters(WaveInStream* stream) {
    SpinLockGuard lock(&stream->PositionLock);
    stream->FramesThisCycle = 0;
    stream->Captured = 0;
    stream->Reported = 0;
}

void StopRecording(WaveInStream* stream, WaveInStopRequest* record) {
    PIRP full = nullptr;
    {
        SpinLockGuard lock(stream->DataLock);
        record->Token = 0;
        record->BytesDone = 0;
        if (stream->Current) {
            PIRP current = stream->Current;
            record->Token = static_cast<uint32_t>(ReadWord(current, kTokenOffset));
            record->BytesDone = static_cast<int32_t>(stream->Window.Current - stream->Window.Start);
            if (record->BytesDone == 0) {
                return;
            }
            stream->TakeHead();
            full = current;
            PIRP next = stream->PendingHeadLocked();
            stream->Current = next;
            stream->WindowOver(next);
        } else {
            PIRP head = stream->PendingHeadLocked();
            stream->Current = head;
            stream->WindowOver(head);
            if (head) {
                record->Token = static_cast<uint32_t>(ReadWord(head, kTokenOffset));
            }
        }
    }
    if (full) {
        stream->CompleteRequest(full);
    }
}

// A write or add-buffer request: its memory mapped and measured, then queued.
NTSTATUS QueueBuffer(WaveStream* stream, ControlRequest* request) {
    PIRP irp = request->Irp;
    ULONG output = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
    PMDL mdl = irp->MdlAddress;
    if (output == 0 || !mdl) {
        // No sample memory: played or filled by definition.
        return STATUS_SUCCESS;
    }
    // The client's header may claim more than the pages the I/O manager
    // locked: only those are used.
    auto claimed = static_cast<ULONG>(ReadWord(irp, kBufferLengthOffset));
    ULONG locked = MmGetMdlByteCount(mdl);
    ULONG bytes = claimed < locked ? claimed : locked;
    auto address = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, HighPagePriority));
    if (!address) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer) + kScratchOffset, kScratchBytes);
    SetRequestMemory(irp, address, bytes);
    irp->IoStatus.Information = 0;
    IoMarkIrpPending(irp);
    request->Pending = TRUE;
    stream->AppendPending(irp);
    return STATUS_PENDING;
}

NTSTATUS OpenWaveOut(DeviceContext* device, ControlRequest* request) {
    auto* open = reinterpret_cast<WaveOpenRequest*>(request->Record);
    WaveOutStream* stream = &device->Engine.WaveOutClient;
    if (!IsUsableWaveFormat(&open->Format)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (stream->Attachment.Attached) {
        return STATUS_NOT_IMPLEMENTED;
    }
    SetStreamFormat(device, stream, &open->Format);
    // A sender that ended without a reset leaves a clean clock for the next open.
    ResetPlayClock(stream);
    {
        SpinLockGuard lock(stream->DataLock);
        stream->PickBuffer();
    }
    LONG attached = EngineAttachClient(&device->Engine, &stream->Attachment);
    stream->Start();
    {
        SpinLockGuard lock(&stream->Clock.PositionLock);
        stream->Clock.LastCycle = static_cast<LONG>(InterruptTimeMs());
    }
    stream->Opener = IoGetCurrentIrpStackLocation(request->Irp)->FileObject;
    open->Result = attached;
    return attached ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED;
}

NTSTATUS OpenWaveIn(DeviceContext* device, ControlRequest* request) {
    auto* open = reinterpret_cast<WaveOpenRequest*>(request->Record);
    WaveInStream* stream = &device->Engine.WaveInClient;
    if (!IsUsableWaveFormat(&open->Format)) {
        return STATUS_INVALID_PARAMETER;
    }
    stream->Stop();
    if (stream->Attachment.Attached) {
        return STATUS_NOT_IMPLEMENTED;
    }
    SetStreamFormat(device, stream, &open->Format);
    {
        SpinLockGuard lock(stream->DataLock);
        stream->PickBuffer();
    }
    ResetCaptureCounters(stream);
    LONG attached = EngineAttachClient(&device->Engine, &stream->Attachment);
    stream->Opener = IoGetCurrentIrpStackLocation(request->Irp)->FileObject;
    open->Result = attached;
    return attached ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED;
}

void CloseStream(DeviceContext* device, WaveStream* stream) {
    stream->Stop();
    if (stream->Attachment.Attached) {
        EngineDetachClient(&device->Engine, &stream->Attachment);
    }
    stream->Opener = nullptr;
}

NTSTATUS WaveOutRequest(DeviceContext* device, ControlRequest* request) {
    WaveOutStream* stream = &device->Engine.WaveOutClient;
    switch (request->Descriptor->Code) {
        case TVKD_IOCTL_WAVE_OUT_OPEN:
            return OpenWaveOut(device, request);
        case TVKD_IOCTL_WAVE_OUT_CLOSE:
            CloseStream(device, stream);
            return STATUS_SUCCESS;
        case TVKD_IOCTL_WAVE_OUT_RESTART:
            if (!TvkdReadUnlocked(&stream->Running)) {
                {
                    SpinLockGuard lock(&stream->Clock.PositionLock);
                    stream->Clock.LastCycle = static_cast<LONG>(InterruptTimeMs());
                }
                stream->Start();
            }
            return STATUS_SUCCESS;
        case TVKD_IOCTL_WAVE_OUT_PAUSE:
            stream->Stop();
            ReturnPlayedBuffers(stream);
            return STATUS_SUCCESS;
        case TVKD_IOCTL_WAVE_OUT_RESET:
            stream->Stop();
            FlushWaveOut(stream);
            ResetPlayClock(stream);
            stream->Start();
            return STATUS_SUCCESS;
        case TVKD_IOCTL_WAVE_OUT_GET_POSITION: {
            auto* record = reinterpret_cast<WavePositionRequest*>(request->Record);
            auto position = static_cast<ULONGLONG>(
                WaveOutPosition(&stream->Clock, TvkdReadUnlocked(&stream->Running) ? TRUE : FALSE));
            record->PositionLow = static_cast<uint32_t>(position);
            record->PositionHigh = static_cast<uint32_t>(position >> 32);
            return STATUS_SUCCESS;
        }
        case TVKD_IOCTL_WAVE_OUT_WRITE:
            return QueueBuffer(stream, request);
        default:
            return STATUS_NOT_IMPLEMENTED;
    }
}

NTSTATUS WaveInRequest(DeviceContext* device, ControlRequest* request) {
    WaveInStream* stream = &device->Engine.WaveInClient;
    switch (request->Descriptor->Code) {
        case TVKD_IOCTL_WAVE_IN_OPEN:
            return OpenWaveIn(device, request);
        case TVKD_IOCTL_WAVE_IN_CLOSE:
            CloseStream(device, stream);
            return STATUS_SUCCESS;
        case TVKD_IOCTL_WAVE_IN_START:
            return stream->Start() ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED;
        case TVKD_IOCTL_WAVE_IN_STOP:
            stream->Stop();
            StopRecording(stream, reinterpret_cast<WaveInStopRequest*>(request->Record));
            return STATUS_SUCCESS;
        case TVKD_IOCTL_WAVE_IN_RESET:
            stream->Stop();
            FlushWaveIn(stream);
            ResetCaptureCounters(stream);
            return STATUS_SUCCESS;
        case TVKD_IOCTL_WAVE_IN_GET_POSITION: {
            auto* record = reinterpret_cast<WavePositionRequest*>(request->Record);
            ULONGLONG captured;
            {
                SpinLockGuard lock(&stream->PositionLock);
                captured = static_cast<ULONGLONG>(stream->Captured);
            }
            record->PositionLow = static_cast<uint32_t>(captured);
            record->PositionHigh = static_cast<uint32_t>(captured >> 32);
            return STATUS_SUCCESS;
        }
        case TVKD_IOCTL_WAVE_IN_ADD_BUFFER:
            return QueueBuffer(stream, request);
        default:
            return STATUS_NOT_IMPLEMENTED;
    }
}

BOOLEAN IsWaveOutCode(ULONG code) { return code >= TVKD_IOCTL_WAVE_OUT_OPEN && code <= TVKD_IOCTL_WAVE_OUT_WRITE; }

// The requests of a stream whose file object matches, out of the pending
// queue (the current one included: the stream then starts the next request
// from its first byte) and, for wave out, the completion queue, chained.
PIRP TakeFileRequests(WaveStream* stream, CompletionQueue* completions, PFILE_OBJECT file) {
    PIRP chain = nullptr;
    auto matches = [file](PIRP irp) { return !file || IoGetCurrentIrpStackLocation(irp)->FileObject == file; };
    auto push = [&chain](PIRP irp) {
        SetNextRequest(irp, chain);
        chain = irp;
    };
    SpinLockGuard lock(stream->DataLock);
    for (;;) {
        PIRP found = nullptr;
        {
            SpinLockGuard pending(&stream->PendingLock);
            for (PIRP at = stream->PendingHead; at && !found; at = NextRequest(at)) {
                if (matches(at)) {
                    found = at;
                }
            }
        }
        if (!found) {
            break;
        }
        stream->TakePending(found);
        if (stream->Current == found) {
            stream->Current = nullptr;
            stream->WindowOver(nullptr);
        }
        push(found);
    }
    if (completions) {
        SpinLockGuard queue(&completions->Lock);
        PIRP previous = nullptr;
        for (PIRP at = completions->Head; at;) {
            PIRP next = NextRequest(at);
            if (matches(at)) {
                if (previous) {
                    SetNextRequest(previous, next);
                } else {
                    completions->Head = next;
                }
                if (completions->Tail == at) {
                    completions->Tail = previous;
                }
                push(at);
            } else {
                previous = at;
            }
            at = next;
        }
    }
    return chain;
}

}  // namespace

NTSTATUS HandleWaveRequest(DeviceContext* device, ControlRequest* request) {
    return IsWaveOutCode(request->Descriptor->Code) ? WaveOutRequest(device, request)
                                                    : WaveInRequest(device, request);
}

void EndWaveRequests(DeviceContext* device, PFILE_OBJECT file, NTSTATUS status) {
    WaveOutStream* out = &device->Engine.WaveOutClient;
    WaveInStream* in = &device->Engine.WaveInClient;
    CompleteChain(TakeFileRequests(out, &out->Completions, file), status);
    CompleteChain(TakeFileRequests(in, nullptr, file), status);
    if (!file || out->Opener == file) {
        out->Stop();
        FlushWaveOut(out);
        ResetPlayClock(out);
        CloseStream(device, out);
    }
    if (!file || in->Opener == file) {
        in->Stop();
        FlushWaveIn(in);
        ResetCaptureCounters(in);
        CloseStream(device, in);
    }
}
