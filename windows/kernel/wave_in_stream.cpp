/*
 * Moves captured samples into queued client buffers in two stages. In a cycle, FramesArrived
 * counts a packet or drops it, and StoreCapture writes each tap's channel through that tap's own
 * window, running on into later requests without completing them. Consume then walks the stream's
 * own window over the same bytes and completes the requests that were filled. PickBuffer zeroes
 * the frame count that both stages depend on.
 */
#include "windows/kernel/wave_in_stream.h"

#include "windows/kernel/device_context.h"
#include "windows/kernel/spin_lock.h"

namespace {

PIRP NextPending(WaveStream* stream, PIRP irp) {
    SpinLockGuard lock(&stream->PendingLock);
    return NextRequest(irp);
}

// A client sample of 1 to 4 bytes as a signed value (8-bit samples are
// unsigned around 128) and back.
LONGLONG SampleValue(const UCHAR* at, LONG width) {
    // Widths 2 to 4 are little-endian and signed. For 3 bytes the shift up by 8 puts the sample's
    // sign bit at bit 31 and the shift down spreads it, so FF FF FF gives -1.
    switch (width) {
        case 1:
            return static_cast<LONGLONG>(at[0]) - 128;
        case 2:
            return static_cast<int16_t>(at[0] | at[1] << 8);
        case 3:
            return static_cast<int32_t>(static_cast<uint32_t>(at[0] | at[1] << 8 | at[2] << 16) << 8) >> 8;
        default:
            return static_cast<int32_t>(static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
                                        static_cast<uint32_t>(at[2]) << 16 |
                                        static_cast<uint32_t>(at[3]) << 24);
    }
}

void StoreValue(PUCHAR at, LONG width, LONGLONG value) {
    if (width == 1) {
        value += 128;
    }
    auto bits = static_cast<uint32_t>(value);
    for (LONG i = 0; i < width; ++i) {
        at[i] = static_cast<UCHAR>(bits >> (8 * i));
    }
}

}  // namespace

void WaveInStream::Initialize(SettingsLink* config, PKSPIN_LOCK dataLock) {
    Setup(config, dataLock, FALSE);
    StartCaptureDelay = 0;
    SkipCount = 0;
    FramesThisCycle = 0;
    PacketSkipped = 0;
    Captured = 0;
    Reported = 0;
    KeInitializeSpinLock(&PositionLock);
}

void WaveInStream::CompleteRequest(PIRP irp) {
    // The multimedia driver's requests have no completion routine above us:
    // completed where the buffer filled, in the cycle.
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

LONG WaveInStream::Start() {
    LONG recAdjustOn = 0;
    if (Config && Config->Settings) {
        SpinLockGuard lock(&Config->Settings->Lock);
        recAdjustOn = Config->Settings->Active.RecAdjustOn;
    }
    // The settings lock was released at the end of its block, so the two locks are never held
    // together here. A stream already running keeps its counts.
    SpinLockGuard lock(DataLock);
    if (Running) {
        return 1;
    }
    StartCaptureDelay = CaptureDelay;
    SkipCount = recAdjustOn ? CaptureDelayMs : 0;
    TvkdWriteUnlocked(&Running, 1);
    return 1;
}

void WaveInStream::PickBuffer() {
    FramesThisCycle = 0;
    WaveStream::PickBuffer();
}

void WaveInStream::FramesArrived(LONG frames) {
    // A count of 2 drops two packets whole; the third is the first to add frames.
    if (SkipCount > 0) {
        --SkipCount;
        PacketSkipped = 1;
        return;
    }
    PacketSkipped = 0;
    FramesThisCycle += frames;
}

void WaveInStream::StoreCapture(WaveTap* tap, const UCHAR* source, LONG frames, LONG stride) {
    WaveWindow& window = tap->Window;
    if (PacketSkipped || FramesThisCycle == 0 || !window.Request) {
        return;
    }
    ULONG blockAlign = Format.BlockAlign;
    LONG width = window.Width;
    // A mono client gets both channels mixed: channel 1's tap reads back what channel 0's tap
    // stored, so channel 0 must be stored first.
    BOOLEAN average = Format.Channels == 1 && tap->Channel == 1;
    while (frames > 0 && window.Request) {
        auto room = static_cast<LONG>(static_cast<ULONG>(window.End - window.Current) / blockAlign);
        LONG count = frames < room ? frames : room;
        if (average) {
            // The channel-0 tap stored its samples here: each becomes the
            // floor of the two channels' halved sum.
            for (LONG k = 0; k < count; ++k) {
                PUCHAR at = window.Current + static_cast<ULONG>(k) * blockAlign;
                UCHAR other[4];
                Codec->Encode(other, static_cast<ULONG>(width), source + k * stride, 1, stride);
                // The shift rounds down: 3 and -4 give -1.
                StoreValue(at, width, (SampleValue(at, width) + SampleValue(other, width)) >> 1);
            }
        } else if (count > 0) {
            Codec->Encode(window.Current, blockAlign, source, count, stride);
        }
        window.Current += static_cast<ULONG>(count) * blockAlign;
        source += count * stride;
        frames -= count;
        // With 10 frames and room for 4, the next request takes the other 6. Frames left when no
        // request follows are dropped.
        if (frames > 0) {
            PIRP next = NextPending(this, window.Request);
            window.Request = next;
            window.Start =
                next ? RequestAddress(next) + (Format.Channels == 1 ? 0 : tap->Channel * width) : nullptr;
            window.End = next ? window.Start + FrameBytes(next) : nullptr;
            window.Current = window.Start;
        }
    }
}

LONG WaveInStream::ReadPlay(WaveTap*, LONG*, LONG) { return 1; }

void WaveInStream::BytesTaken(LONG bytes) {
    SpinLockGuard lock(&PositionLock);
    Captured += bytes;
}

void WaveInStream::Consume(LONG) {
    if (FramesThisCycle <= 0) {
        return;
    }
    // The count comes from FramesArrived, not from the parameter.
    LONGLONG bytes = static_cast<LONGLONG>(FramesThisCycle) * Format.BlockAlign;
    while (bytes > 0 && Current) {
        LONGLONG left = Window.End - Window.Current;
        // An exact fit takes the path below, so a buffer that is just full is completed in this
        // cycle.
        if (bytes < left) {
            Window.Current += bytes;
            BytesTaken(static_cast<LONG>(bytes));
            break;
        }
        bytes -= left;
        BytesTaken(static_cast<LONG>(left));
        PIRP full = Current;
        // The successor is read first, because the request may not be touched once it is
        // completed.
        PIRP next = NextPending(this, full);
        if (ClaimAndTake(full)) {
            CompleteRequest(full);
        }
        Current = next;
        WindowOver(next);
    }
}
