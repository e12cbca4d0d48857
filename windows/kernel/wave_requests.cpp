// The wave group: the opens, closes, run control, positions and buffer
// requests of a unit's MME wave-out and wave-in streams.
#include "windows/kernel/wave_requests.h"

#include "windows/kernel/control_dispatch.h"
#include "windows/kernel/device_context.h"
#include "windows/kernel/kernel_calls.h"
#include "windows/kernel/latency.h"
#include "windows/kernel/spin_lock.h"
#include "windows/kernel/wave_format.h"

namespace {

constexpr ULONG kBufferLengthOffset = 12;  // the client header's buffer length
constexpr ULONG kTokenOffset = 40;
constexpr ULONG kScratchOffset = 44;
constexpr ULONG kScratchBytes = 12;

// Copies the four bytes instead of casting the pointer, so the offset needs no particular
// alignment.
LONG ReadWord(PIRP irp, ULONG offset) {
    LONG word;
    RtlCopyMemory(&word, static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer) + offset, sizeof word);
    return word;
}

// The format step of both opens: the format, the delays it gives at the
// active settings, the windows' channels and widths.
void SetStreamFormat(DeviceContext* device, WaveStream* stream, const WaveFormatBlock* format) {
    // A private copy taken under the settings' lock, so the values below come from one consistent
    // set and are computed without holding that lock.
    DriverConfig settings;
    {
        SpinLockGuard lock(&device->Settings.Settings->Lock);
        settings = device->Settings.Settings->Active;
    }
    StreamValues values = ComputeStreamValues(settings, static_cast<ULONG>(device->Settings.SampleRate),
                                              device->Settings.EightPacketsPerMillisecond,
                                              format->SamplesPerSecond, format->BlockAlign);
    // Format, codec and window widths change together under the data lock, so that no holder of it
    // sees a codec of one width with windows of another. Format has to be stored before GetFormat,
    // which derives channels and width from it.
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
    // Only the wave-out stream has a play clock. Its PositionLock is taken inside the data lock
    // here, as in FlushWaveOut through CompleteRequest; taking the two the other way round could
    // deadlock.
    if (stream == &device->Engine.WaveOutClient) {
        PlayClock* clock = &device->Engine.WaveOutClient.Clock;
        SpinLockGuard position(&clock->PositionLock);
        clock->BytesPerMs = values.BytesPerMs;
        clock->TransferMs = values.TransferMs;
    }
}

// Puts the clock where streaming expects it: Position equals Queued minus Delay from the first
// byte. With a delay of 1920 bytes it starts at -1920 and reaches 0 once 1920 bytes were taken.
// The delay comes from PlaybackDelay, so on an open SetStreamFormat has to run before this.
void ResetPlayClock(WaveOutStream* stream) {
    SpinLockGuard lock(&stream->Clock.PositionLock);
    stream->Clock.Reported = 0;
    stream->Clock.Mode = kPlayStreaming;
    stream->Clock.Queued = 0;
    stream->Clock.Position = -static_cast<LONGLONG>(stream->PlaybackDelay);
    stream->Clock.Delay = stream->PlaybackDelay;
}

// Returns what was played, going by the clock's plain position without interpolation. Reported
// only grows here, so a position already given out is not taken back: with Position 4000 and
// Reported 4800, requests up to 4800 are returned.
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

// Sends every pending request, played or not, through the completion queue and then empties that
// queue. The limit is the largest signed 64-bit value, so no stamp can lie beyond it. Current and
// the window are cleared under the same lock, since TakeHead does not touch them and they would go
// on pointing into returned memory.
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
        // The link is read and cleared before completion, because a request must not be touched
        // once IoCompleteRequest has been called on it.
        PIRP next = NextRequest(chain);
        SetNextRequest(chain, nullptr);
        chain->IoStatus.Status = status;
        chain->IoStatus.Information = 0;
        IoCompleteRequest(chain, IO_NO_INCREMENT);
        chain = next;
    }
}

// Claims the requests under the data lock but completes them after its release, so that no
// completion work runs with the stream locked. Requests their cancellation already owns are not in
// the chain and are completed by CancelWaveRequest.
void FlushWaveIn(WaveInStream* stream) {
    PIRP chain;
    {
        SpinLockGuard lock(stream->DataLock);
        chain = stream->ClaimAll(nullptr);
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

// Ends a recording and reports where it stopped. A partly filled buffer gives its token and byte
// count, for example 960, and is completed; an untouched one gives its token and 0 and stays
// queued; with nothing pending both are 0. The caller stops the stream first, so that no further
// samples move the window.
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
            // Nothing was recorded into this buffer, so it stays current and a later start fills
            // it from its first byte.
            if (record->BytesDone == 0) {
                return;
            }
            // The claim settles who completes the request. If cancellation got there first, this
            // fails and the request is left to CancelWaveRequest, which prevents a double
            // completion.
            if (stream->ClaimAndTake(current)) {
                full = current;
            }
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
    // Completed only after the data lock is released; full stays null unless the claim above
    // succeeded.
    if (full) {
        stream->CompleteRequest(full);
    }
}

void NTAPI CancelWaveRequest(PDEVICE_OBJECT device, PIRP irp);

// A write or add-buffer request: its memory mapped and measured, then queued.
NTSTATUS QueueBuffer(WaveStream* stream, CompletionQueue* completions, ControlRequest* request) {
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
    // The smaller length wins: a claim of 8192 bytes over 4096 locked ones gives 4096. FrameBytes
    // later drops a partial frame at the end.
    ULONG bytes = claimed < locked ? claimed : locked;
    auto address = static_cast<PUCHAR>(MapLockedPages(mdl));
    if (!address) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer) + kScratchOffset, kScratchBytes);
    SetRequestMemory(irp, address, bytes);
    // CancelWaveRequest finds the stream and the completion queue in these two slots, so they must
    // be filled before the cancel routine is set. Slots 0 and 1 hold the address and length from
    // SetRequestMemory. Wave-in passes null for the queue.
    irp->Tail.Overlay.DriverContext[2] = stream;
    irp->Tail.Overlay.DriverContext[3] = completions;
    irp->IoStatus.Information = 0;
    // Marked pending before it is queued, since another thread may complete the request as soon as
    // the lock below is released. From here on STATUS_PENDING has to be returned, and the request
    // must not be touched after queuing.
    IoMarkIrpPending(irp);
    request->Pending = TRUE;
    // Queued under the data lock, which the cancel routine takes before it
    // looks for the request: a cancellation that begins now finds it queued.
    SpinLockGuard lock(stream->DataLock);
    IoSetCancelRoutine(irp, CancelWaveRequest);
    stream->AppendPending(irp);
    return STATUS_PENDING;
}

// Opens the stream in a fixed order: format, clock, first buffer, attachment, then running. The
// clock needs the new delay, and once attached the engine may call the taps, so the state they
// read has to be ready by then. A bad format or a stream already attached is refused before
// anything changes.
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
        // Takes up a request that is already waiting; with an empty chain the stream has no
        // current request and CycleStart picks one later.
        stream->PickBuffer();
    }
    LONG attached = EngineAttachClient(&device->Engine, &stream->Attachment);
    stream->Start();
    {
        SpinLockGuard lock(&stream->Clock.PositionLock);
        // Starts the interpolation from now, so that time since an earlier cycle does not count as
        // played.
        stream->Clock.LastCycle = static_cast<LONG>(InterruptTimeMs());
    }
    // EndWaveRequests compares this file object to decide whether the end of a handle also closes
    // the stream.
    stream->Opener = IoGetCurrentIrpStackLocation(request->Irp)->FileObject;
    open->Result = attached;
    return attached ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED;
}

// Prepares and attaches the stream as for wave-out, but leaves it stopped: recording waits for the
// separate start request, so buffers can be added first.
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

// Stops before detaching, so the taps already do nothing while the engine lets go of them. Queued
// requests stay where they are; EndWaveRequests therefore claims and flushes them before it calls
// this.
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
            // A running stream is left alone. After a pause the cycle time is renewed before
            // Start, or the interpolation would count the pause as played time.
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
            // With the stream stopped TickWaveOut returns early, so buffers already played are
            // given back here instead of waiting for a restart.
            ReturnPlayedBuffers(stream);
            return STATUS_SUCCESS;
        case TVKD_IOCTL_WAVE_OUT_RESET:
            // The clock goes back to its start only after the flush, because the old requests
            // carry stamps of the old total. Stopping first keeps the taps and the tick off the
            // stream meanwhile.
            stream->Stop();
            FlushWaveOut(stream);
            ResetPlayClock(stream);
            stream->Start();
            return STATUS_SUCCESS;
        case TVKD_IOCTL_WAVE_OUT_GET_POSITION: {
            auto* record = reinterpret_cast<WavePositionRequest*>(request->Record);
            auto position = static_cast<ULONGLONG>(
                WaveOutPosition(&stream->Clock, TvkdReadUnlocked(&stream->Running) ? TRUE : FALSE));
            // The 64-bit position travels as two halves: 0x100000002 gives 2 in the low word and 1
            // in the high one.
            record->PositionLow = static_cast<uint32_t>(position);
            record->PositionHigh = static_cast<uint32_t>(position >> 32);
            return STATUS_SUCCESS;
        }
        case TVKD_IOCTL_WAVE_OUT_WRITE:
            return QueueBuffer(stream, &stream->Completions, request);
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
            // Runs after Stop so the byte count it reports is final for this recording.
            StopRecording(stream, reinterpret_cast<WaveInStopRequest*>(request->Record));
            return STATUS_SUCCESS;
        case TVKD_IOCTL_WAVE_IN_RESET:
            stream->Stop();
            FlushWaveIn(stream);
            // Unlike a stop, a reset also sets the captured total back to 0, which is what the
            // position request answers.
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
            return QueueBuffer(stream, nullptr, request);
        default:
            return STATUS_NOT_IMPLEMENTED;
    }
}

// Relies on the wave-out codes forming one range with open lowest and write highest. A code
// outside it goes to WaveInRequest, whose default case refuses what it does not know.
BOOLEAN IsWaveOutCode(ULONG code) {
    return code >= TVKD_IOCTL_WAVE_OUT_OPEN && code <= TVKD_IOCTL_WAVE_OUT_WRITE;
}

// The requests of a stream whose file object matches (null: all) that
// their cancellation does not own, out of the pending queue (the current one
// included: the stream then starts the next request from its first byte)
// and, for wave out, the completion queue, chained.
PIRP TakeFileRequests(WaveStream* stream, CompletionQueue* completions, PFILE_OBJECT file) {
    // Held across both searches, so that a flush cannot move a request from the pending chain to
    // the completion queue between them and have it missed. The queue's own lock is taken inside
    // it, in the same order as in CancelWaveRequest.
    SpinLockGuard lock(stream->DataLock);
    PIRP chain = stream->ClaimAll(file);
    if (!completions) {
        return chain;
    }
    PIRP last = chain;
    // Finds the end of the pending part, so that requests from the completion queue are added
    // behind it. With an empty chain last stays null.
    while (last && NextRequest(last)) {
        last = NextRequest(last);
    }
    SpinLockGuard queue(&completions->Lock);
    ClaimFileRequests(&completions->Head, &completions->Tail, file, &chain, &last);
    return chain;
}

// A pending buffer request cancelled (CancelIo, a process's end): taken out
// of wherever it stands and completed. A current wave-out request's bytes
// already played stay counted on the play clock; the stream goes on with the
// next request from its first byte.
void NTAPI CancelWaveRequest(PDEVICE_OBJECT, PIRP irp) {
    // The I/O manager calls a cancel routine with the cancel spin lock held. It is released first,
    // at the IRQL saved in the request, so that it is not held while waiting for the data lock.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto* stream = static_cast<WaveStream*>(irp->Tail.Overlay.DriverContext[2]);
    CompletionQueue* completions = static_cast<CompletionQueue*>(irp->Tail.Overlay.DriverContext[3]);
    {
        SpinLockGuard lock(stream->DataLock);
        // The window points into this request's memory, which must not be used after completion,
        // so it is cleared before the request leaves the queue.
        if (stream->Current == irp) {
            stream->Current = nullptr;
            stream->WindowOver(nullptr);
        }
        // Not being in the pending chain means the request was already played and waits in the
        // completion queue. Wave-in has no such queue and passes null.
        if (!stream->TakePending(irp) && completions) {
            SpinLockGuard queue(&completions->Lock);
            UnlinkRequest(&completions->Head, &completions->Tail, irp);
        }
    }
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

}  // namespace

NTSTATUS HandleWaveRequest(DeviceContext* device, ControlRequest* request) {
    return IsWaveOutCode(request->Descriptor->Code) ? WaveOutRequest(device, request)
                                                    : WaveInRequest(device, request);
}

void EndWaveRequests(DeviceContext* device, PFILE_OBJECT file, NTSTATUS status) {
    WaveOutStream* out = &device->Engine.WaveOutClient;
    WaveInStream* in = &device->Engine.WaveInClient;
    // The file's requests are taken out before any flush so that they carry the given status;
    // FlushWaveIn would complete them with STATUS_SUCCESS.
    CompleteChain(TakeFileRequests(out, &out->Completions, file), status);
    CompleteChain(TakeFileRequests(in, nullptr, file), status);
    if (!file || out->Opener == file) {
        out->Stop();
        // The opener's end also returns requests that other file objects queued on this stream,
        // since the flush does not look at the file.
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
