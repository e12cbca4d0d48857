/*
 * Feeds queued write requests into the mix and keeps the clock that says how far playing has come.
 * ReadPlay and AddPlay decode through a tap's own window and leave the stream where it is; Consume
 * then moves the stream's window by the cycle's frames, hands finished requests to the completion
 * queue and updates Clock. TickWaveOut later returns the requests whose stamped end the
 * interpolated position has reached. Initialize has to run first, and the clock's totals and mode
 * change under its PositionLock.
 */
#include "windows/kernel/wave_out_stream.h"

#include "windows/kernel/spin_lock.h"

namespace {

// The next request of the pending chain, read under the queue's lock (the
// wave group appends behind the tail while the cycle walks).
PIRP NextPending(WaveStream* stream, PIRP irp) {
    SpinLockGuard lock(&stream->PendingLock);
    return NextRequest(irp);
}

// A tap's window over a request from its first byte, or empty.
void TapOver(WaveStream* stream, WaveTap* tap, PIRP irp) {
    WaveWindow& window = tap->Window;
    window.Request = irp;
    if (!irp) {
        window.Start = window.End = window.Current = nullptr;
        return;
    }
    LONG offset = stream->Format.Channels == 1 ? 0 : window.Channel * window.Width;
    window.Start = RequestAddress(irp) + offset;
    window.End = window.Start + stream->FrameBytes(irp);
    window.Current = window.Start;
}

// The frames of the chain a tap reads, from its window on, decoded into the
// accumulator (or added); answers the frames it found.
LONG Play(WaveStream* stream, WaveTap* tap, LONG* accumulator, LONG frames, BOOLEAN add) {
    WaveWindow& window = tap->Window;
    ULONG blockAlign = stream->Format.BlockAlign;
    LONG done = 0;
    while (done < frames && window.Request) {
        // Counts whole frames left for this channel. Start and End carry the same channel offset,
        // so 400 bytes left at a block of 4 give 100 frames on either tap.
        auto left = static_cast<LONG>(static_cast<ULONG>(window.End - window.Current) / blockAlign);
        LONG count = frames - done < left ? frames - done : left;
        if (count > 0) {
            if (add) {
                stream->Codec->DecodeAdd(accumulator + done, window.Current, count, blockAlign);
            } else {
                stream->Codec->Decode(accumulator + done, window.Current, count, blockAlign);
            }
            window.Current += static_cast<ULONG>(count) * blockAlign;
            done += count;
        }
        // Moves on only while frames are still wanted. A window used up exactly stays at its end;
        // the next call finds no frames left there and steps to the following request.
        if (done < frames) {
            TapOver(stream, tap, NextPending(stream, window.Request));
        }
    }
    return done;
}

}  // namespace

void WaveOutStream::Initialize() {
    Setup(nullptr, nullptr, TRUE);
    InitializePlayClock(&Clock);
    InitializeCompletionQueue(&Completions);
}

void WaveOutStream::CompleteRequest(PIRP irp) {
    LONGLONG stamp;
    {
        SpinLockGuard lock(&Clock.PositionLock);
        // BytesTaken has already counted the request's last part when Consume gets here, so the
        // stamp is the stream total at its end: two requests of 1000 bytes from a fresh clock get
        // 1000 and 2000.
        stamp = Clock.Queued;
    }
    RtlCopyMemory(static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer) + kStampedEndOffset, &stamp,
                  sizeof stamp);
    AppendCompletion(&Completions, irp);
}

LONG WaveOutStream::ReadPlay(WaveTap* tap, LONG* accumulator, LONG frames) {
    if (!tap->Window.Request) {
        return 0;
    }
    for (LONG i = Play(this, tap, accumulator, frames, FALSE); i < frames; ++i) {
        accumulator[i] = 0;
    }
    return 1;
}

void WaveOutStream::AddPlay(WaveTap* tap, LONG* accumulator, LONG frames) {
    Play(this, tap, accumulator, frames, TRUE);
}

void WaveOutStream::BytesTaken(LONG bytes) {
    SpinLockGuard lock(&Clock.PositionLock);
    Clock.Queued += bytes;
    // After starving, the position stands still in the refilling mode until a full delay is queued
    // ahead of it. With Position 5000 and Delay 800, streaming resumes once Queued reaches 5800,
    // where Queued - Delay equals the old position and nothing jumps.
    if (Clock.Mode == kPlayStarved) {
        Clock.Mode = kPlayRefilling;
    }
    if (Clock.Mode == kPlayRefilling && Clock.Queued >= Clock.Position + Clock.Delay) {
        Clock.Mode = kPlayStreaming;
    }
}

void WaveOutStream::PositionUpdate(LONG bytes) {
    SpinLockGuard lock(&Clock.PositionLock);
    if (Clock.Mode == kPlayStreaming) {
        Clock.Position = Clock.Queued - Clock.Delay;
    } else if (Clock.Mode == kPlayStarved) {
        Clock.Position += bytes;
        if (Clock.Position > Clock.Queued) {
            Clock.Position = Clock.Queued;
        }
    }
}

void WaveOutStream::Starve(LONG bytes) {
    SpinLockGuard lock(&Clock.PositionLock);
    Clock.Mode = kPlayStarved;
    LONGLONG position = Clock.Position + bytes;
    if (position > Clock.Queued) {
        position = Clock.Queued;
    }
    // The position never moves back here, even if it already stands beyond the queued total.
    if (position > Clock.Position) {
        Clock.Position = position;
    }
}

void WaveOutStream::Consume(LONG frames) {
    LONGLONG bytes = static_cast<LONGLONG>(frames) * Format.BlockAlign;
    if (!Current) {
        // Starved: no stamp of the last cycle, so that the interpolation
        // runs out and the last played buffer is returned.
        Starve(static_cast<LONG>(bytes));
        return;
    }
    // Spreads the cycle over as many requests as it covers: 1000 bytes with 300 left finish this
    // request and take 700 from the next. An exact fit also finishes the request at once.
    while (bytes > 0) {
        LONGLONG left = Window.End - Window.Current;
        if (bytes < left) {
            Window.Current += bytes;
            BytesTaken(static_cast<LONG>(bytes));
            PositionUpdate(static_cast<LONG>(bytes));
            break;
        }
        bytes -= left;
        BytesTaken(static_cast<LONG>(left));
        PositionUpdate(static_cast<LONG>(left));
        PIRP finished = Current;
        // Read before TakeHead, which clears the link of the request it removes.
        PIRP next = NextPending(this, finished);
        TakeHead();
        CompleteRequest(finished);
        Current = next;
        WindowOver(next);
        if (!next) {
            Starve(static_cast<LONG>(bytes));
            break;
        }
    }
    SpinLockGuard lock(&Clock.PositionLock);
    Clock.LastCycle = static_cast<LONG>(InterruptTimeMs());
}

void TickWaveOut(WaveOutStream* stream) {
    if (!TvkdReadUnlocked(&stream->Running)) {
        return;
    }
    // Interpolated: the queued total alone would return buffers as soon as
    // they are sent.
    LONGLONG position = WaveOutPosition(&stream->Clock, TRUE);
    CompletePlayedBuffers(&stream->Completions, position);
}
