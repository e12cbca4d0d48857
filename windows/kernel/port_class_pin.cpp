/*
 * Moves samples between a pin's cyclic buffer and the streaming engine through two taps, one per
 * channel. In a cycle CycleStart places the cursor, Write records or Read and Add play, and
 * Advance moves the offset. Both taps share the client's offset and frame count, which only the
 * primary tap steps during a cycle. The client's setters change this state under DataLock; the
 * taps take no lock themselves.
 */
#include "windows/kernel/port_class_pin.h"

#include "windows/kernel/spin_lock.h"
#include "windows/kernel/streaming_engine.h"

// ---- The taps ---------------------------------------------------------------

void PortClassPinTap::CycleStart() {
    PortClassPinClient* pin = Pin();
    Current = Start ? Start + pin->Offset : nullptr;
    if (Primary && pin->Capture) {
        pin->FramesThisCycle = 0;
    }
}

// The primary tap must write first, since its count lets the other tap record. With StartSkip 2,
// the first write leaves 1 and the second leaves 0 but counts no frames, so both are dropped; the
// third records.
void PortClassPinTap::Write(const UCHAR* source, LONG frames, LONG stride) {
    PortClassPinClient* pin = Pin();
    if (!pin->Capture) {
        return;
    }
    if (Primary) {
        if (pin->StartSkip > 0) {
            pin->StartSkip--;
        } else {
            pin->FramesThisCycle += frames;
        }
    }
    // A channel the format does not have (the second of a mono pin) records nothing.
    if (!pin->Running || pin->StartSkip > 0 || pin->FramesThisCycle == 0 || !Current ||
        Channel >= pin->Format.Channels) {
        return;
    }
    Current = WriteRing(pin->Codec, source, frames, stride, Current, Start, End, pin->Format.BlockAlign);
}

// Reads from the shared offset, not Current, so repeated calls before Advance give the same
// frames. 0 means nothing was read.
LONG PortClassPinTap::Read(LONG* accumulator, LONG frames) {
    PortClassPinClient* pin = Pin();
    if (pin->Capture || !pin->Running || !Start) {
        return 0;
    }
    ReadRing(pin->Codec, accumulator, frames, Start + pin->Offset, Start, End, pin->Format.BlockAlign);
    return 1;
}

void PortClassPinTap::Add(LONG* accumulator, LONG frames) {
    PortClassPinClient* pin = Pin();
    if (pin->Capture || !pin->Running || !Start) {
        return;
    }
    AddRing(pin->Codec, accumulator, frames, Start + pin->Offset, Start, End, pin->Format.BlockAlign);
}

void PortClassPinTap::Advance(LONG frames) {
    PortClassPinClient* pin = Pin();
    if (!Primary || !pin->Running) {
        return;
    }
    // Capture moves by the frames counted in Write, so skipped writes leave the offset in place.
    // Notify is still called then.
    LONG step = pin->Capture ? pin->FramesThisCycle : frames;
    if (step > 0 && pin->WholeBytes > 0) {
        // Modulo rather than one subtraction: a cycle may be longer than a small buffer.
        pin->Offset = (pin->Offset + static_cast<ULONG>(step) * pin->Format.BlockAlign) % pin->WholeBytes;
    }
    if (pin->Notify) {
        pin->Notify(pin->NotifyContext);
    }
}

// ---- The client -------------------------------------------------------------

void PortClassPinClient::Initialize(StreamingEngine* engine, PKSPIN_LOCK dataLock, LONG capture) {
    Attachment.Clear();
    BufferBase = nullptr;
    BufferSize = 0;
    Offset = 0;
    Running = 0;
    Capture = capture;
    StartSkip = 0;
    FramesThisCycle = 0;
    Notify = nullptr;
    NotifyContext = nullptr;
    Engine = engine;
    DataLock = dataLock;
    for (LONG channel = 0; channel < 2; ++channel) {
        Taps[channel].Bind(this, channel);
        (capture ? Attachment.Input : Attachment.Output)[channel] = &Taps[channel];
    }
    Format = kDefaultWaveFormat;
    // 10 ms of frames at the format.
    NotificationSize = Format.BlockAlign * (Format.SamplesPerSecond / 100);
    SampleWidth = SampleWidthOf(Format.BlockAlign, Format.Channels);
    Codec = CodecForWidth(SampleWidth);
    PlaceTaps();
}

// Must follow every change of format or buffer. A 1,003-byte buffer with 4-byte frames has 1,000
// whole bytes; the last 3 stay unused.
void PortClassPinClient::PlaceTaps() {
    ULONG blockAlign = Format.BlockAlign;
    WholeBytes = Codec && blockAlign ? BufferSize - BufferSize % blockAlign : 0;
    // With no whole bytes this branch is always taken, which keeps a zero blockAlign out of the
    // modulo below.
    if (Offset >= WholeBytes) {
        Offset = 0;
    } else {
        Offset -= Offset % blockAlign;
    }
    for (PortClassPinTap& tap : Taps) {
        if (!BufferBase || WholeBytes == 0) {
            tap.Start = tap.End = tap.Current = nullptr;
            continue;
        }
        // A mono pin plays its one channel on both taps.
        ULONG shift = tap.Channel < Format.Channels ? static_cast<ULONG>(SampleWidth * tap.Channel) : 0;
        tap.Start = BufferBase + shift;
        // Each tap spans the same length from its own start: for 16-bit stereo and 1,000 bytes,
        // the second runs from 2 to 1002, its last sample at 998.
        tap.End = tap.Start + WholeBytes;
        tap.Current = tap.Start + Offset;
    }
}

LONG PortClassPinClient::SetFormat(const WaveFormatBlock* format) {
    SpinLockGuard lock(DataLock);
    // Tested under the lock, so SetRunning cannot start the pin halfway through the change.
    if (Running) {
        return 0;
    }
    Format = *format;
    SampleWidth = SampleWidthOf(Format.BlockAlign, Format.Channels);
    Codec = CodecForWidth(SampleWidth);
    PlaceTaps();
    return 1;
}

void PortClassPinClient::SetBuffer(PUCHAR base, ULONG size) {
    SpinLockGuard lock(DataLock);
    BufferBase = base;
    BufferSize = base ? size : 0;
    Offset = 0;
    PlaceTaps();
}

// Current is left alone; the next CycleStart takes it from the new offset.
void PortClassPinClient::ResetPositions(LONG startSkip) {
    SpinLockGuard lock(DataLock);
    Offset = 0;
    FramesThisCycle = 0;
    StartSkip = startSkip;
}

void PortClassPinClient::SetRunning(LONG running) {
    SpinLockGuard lock(DataLock);
    Running = running ? 1 : 0;
}

// Attachment points at the taps inside this object, so the object must stay in place while
// attached.
LONG PortClassPinClient::Attach() { return EngineAttachClient(Engine, &Attachment); }

void PortClassPinClient::Detach() { EngineDetachClient(Engine, &Attachment); }
