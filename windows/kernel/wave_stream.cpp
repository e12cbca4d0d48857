/*
 * Holds what playing and recording streams share: a first-in, first-out chain of pending requests,
 * a window over the current one, and two channel taps that pass the engine's calls on to the
 * stream's virtual methods. In a cycle CycleStart copies the stream's window into each tap, the
 * taps move samples, and Advance consumes the frames. The primary tap alone picks the request and
 * consumes, so the stream moves once per cycle and not once per channel. PendingLock guards the
 * chain's links, while DataLock guards Running and the switch of requests.
 */
#include "windows/kernel/wave_stream.h"

#include "windows/kernel/device_context.h"
#include "windows/kernel/spin_lock.h"

// ---- Requests ---------------------------------------------------------------

PUCHAR RequestAddress(PIRP irp) { return static_cast<PUCHAR>(irp->Tail.Overlay.DriverContext[0]); }

ULONG RequestBytes(PIRP irp) {
    return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(irp->Tail.Overlay.DriverContext[1]));
}

void SetRequestMemory(PIRP irp, PUCHAR address, ULONG bytes) {
    irp->Tail.Overlay.DriverContext[0] = address;
    // The length itself is stored in the pointer slot, widened to pointer size; RequestBytes
    // reverses the cast, and the slot is not to be dereferenced.
    irp->Tail.Overlay.DriverContext[1] = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(bytes));
}

// ---- The taps -----------------------------------------------------------------

void WaveTap::Write(const UCHAR* source, LONG frames, LONG stride) {
    WaveStream* stream = Stream();
    if (!stream->Running) {
        return;
    }
    // Both taps deliver the same frames, one channel each, so only the primary one counts them.
    // The count comes before the samples are stored.
    if (Primary) {
        stream->FramesArrived(frames);
    }
    stream->StoreCapture(this, source, frames, stride);
}

LONG WaveTap::Read(LONG* accumulator, LONG frames) {
    WaveStream* stream = Stream();
    return stream->Running ? stream->ReadPlay(this, accumulator, frames) : 0;
}

void WaveTap::Add(LONG* accumulator, LONG frames) {
    WaveStream* stream = Stream();
    if (stream->Running) {
        stream->AddPlay(this, accumulator, frames);
    }
}

void WaveTap::CycleStart() {
    WaveStream* stream = Stream();
    // The primary tap's call has to come first in a cycle, or the other tap's window is filled
    // before the new request is picked.
    if (Primary && stream->Running) {
        stream->PickBuffer();
    }
    stream->FillWindow(this);
}

void WaveTap::Advance(LONG frames) {
    WaveStream* stream = Stream();
    if (Primary && stream->Running) {
        stream->Consume(frames);
    }
}

// ---- The stream ---------------------------------------------------------------

void WaveStream::Setup(SettingsLink* config, PKSPIN_LOCK dataLock, BOOLEAN output) {
    Attachment.Clear();
    Format = kDefaultWaveFormat;
    Rate = static_cast<LONG>(Format.SamplesPerSecond);
    Config = config;
    ConfigRate = config ? config->SampleRate : 0;
    PlaybackDelay = 0;
    CaptureDelay = 0;
    CaptureDelayMs = 0;
    PendingHead = nullptr;
    PendingTail = nullptr;
    KeInitializeSpinLock(&PendingLock);
    Running = 0;
    // WaveOutStream::Initialize passes null, so a lock has to be supplied before Start or Stop is
    // called.
    DataLock = dataLock;
    Current = nullptr;
    Window = {};
    Codec = CodecForWidth(SampleWidthOf(Format.BlockAlign, Format.Channels));
    Opener = nullptr;
    GetFormat(&Window);
    for (LONG channel = 0; channel < 2; ++channel) {
        WaveTap& tap = Taps[channel];
        tap.Bind(this, channel);
        tap.Window = {};
        tap.Window.Channel = channel;
        GetFormat(&tap.Window);
        if (output) {
            Attachment.Output[channel] = &tap;
        } else {
            Attachment.Input[channel] = &tap;
        }
    }
}

LONG WaveStream::Start() {
    SpinLockGuard lock(DataLock);
    TvkdWriteUnlocked(&Running, 1);
    return 1;
}

void WaveStream::Stop() {
    SpinLockGuard lock(DataLock);
    TvkdWriteUnlocked(&Running, 0);
}

void WaveStream::PickBuffer() {
    // A request in progress is kept along with its window, so playing or filling goes on where the
    // last cycle ended.
    if (Current) {
        return;
    }
    PIRP head;
    {
        SpinLockGuard lock(&PendingLock);
        head = PendingHead;
    }
    Current = head;
    WindowOver(head);
}

void WaveStream::GetFormat(WaveWindow* window) {
    window->Channels = Format.Channels;
    window->Width = SampleWidthOf(Format.BlockAlign, Format.Channels);
}

void WaveStream::FillWindow(WaveTap* tap) {
    WaveWindow& window = tap->Window;
    window.Request = Current;
    if (!Current) {
        window.Start = window.End = window.Current = nullptr;
        tap->Start = tap->End = tap->Current = nullptr;
        return;
    }
    // A mono stream's taps both stand on its one sample.
    LONG offset = Format.Channels == 1 ? 0 : window.Channel * window.Width;
    window.Start = RequestAddress(Current) + offset;
    window.End = window.Start + FrameBytes(Current);
    // Carries the stream's progress over to the channel. On a 16-bit stereo stream 400 bytes in,
    // channel 1 stands at byte 402: its offset of 2 plus the 400.
    window.Current = window.Start + (Window.Current - Window.Start);
    tap->Start = window.Start;
    tap->End = window.End;
    tap->Current = window.Current;
}

void WaveStream::FramesArrived(LONG) {}

void WaveStream::StoreCapture(WaveTap*, const UCHAR*, LONG, LONG) {}

LONG WaveStream::ReadPlay(WaveTap*, LONG*, LONG) { return 1; }

void WaveStream::AddPlay(WaveTap*, LONG*, LONG) {}

void WaveStream::AppendPending(PIRP irp) {
    // The new tail must end the chain, so a link left from earlier use is cleared before the
    // request becomes reachable.
    SetNextRequest(irp, nullptr);
    SpinLockGuard lock(&PendingLock);
    if (PendingTail) {
        SetNextRequest(PendingTail, irp);
    } else {
        PendingHead = irp;
    }
    PendingTail = irp;
}

PIRP WaveStream::TakeHead() {
    SpinLockGuard lock(&PendingLock);
    PIRP head = PendingHead;
    if (head) {
        PendingHead = NextRequest(head);
        if (!PendingHead) {
            PendingTail = nullptr;
        }
        SetNextRequest(head, nullptr);
    }
    return head;
}

// Claims and unlinks under one hold of the lock. FALSE from a failed claim leaves the request
// linked, and the caller must not complete it.
BOOLEAN WaveStream::ClaimAndTake(PIRP irp) {
    SpinLockGuard lock(&PendingLock);
    if (!ClaimRequest(irp)) {
        return FALSE;
    }
    return UnlinkRequest(&PendingHead, &PendingTail, irp);
}

PIRP WaveStream::ClaimAll(PFILE_OBJECT file) {
    PIRP chain = nullptr;
    PIRP last = nullptr;
    {
        SpinLockGuard lock(&PendingLock);
        ClaimFileRequests(&PendingHead, &PendingTail, file, &chain, &last);
    }
    // If the current request was claimed, the stream lets go of it, since its memory is about to
    // be returned. The callers hold the data lock for this.
    for (PIRP at = chain; at; at = NextRequest(at)) {
        if (Current == at) {
            Current = nullptr;
            WindowOver(nullptr);
        }
    }
    return chain;
}

BOOLEAN WaveStream::TakePending(PIRP irp) {
    SpinLockGuard lock(&PendingLock);
    return UnlinkRequest(&PendingHead, &PendingTail, irp);
}

ULONG WaveStream::FrameBytes(PIRP irp) const {
    ULONG bytes = RequestBytes(irp);
    ULONG blockAlign = Format.BlockAlign;
    // Drops a partial frame at the end: 1003 bytes at a block of 4 give 1000. A block of 0 gives
    // an empty window instead of a division by zero.
    return blockAlign ? bytes - bytes % blockAlign : 0;
}

void WaveStream::WindowOver(PIRP irp) {
    Window.Request = irp;
    if (!irp) {
        Window.Start = Window.End = Window.Current = nullptr;
        return;
    }
    Window.Start = RequestAddress(irp);
    Window.End = Window.Start + FrameBytes(irp);
    Window.Current = Window.Start;
}
