// The clients of the port-class wave pins: one playback client on the engine's
// output channels 0 and 1 and one recording client on its input channels 0
// and 1, each with one tap per channel. The pin's stream gives the client its
// format and its cyclic buffer, resets its positions and runs it; the client's
// running flag and format are guarded by the engine's data lock.
#pragma once

#include "windows/kernel/client_stream.h"
#include "windows/kernel/platform.h"
#include "windows/kernel/sample_codec.h"
#include "windows/kernel/shared_types.h"

class StreamingEngine;
class PortClassPinClient;

// Called once in every cycle that moves a running pin on, at DISPATCH_LEVEL
// under the engine's data lock.
typedef VOID (*PinNotifyRoutine)(PVOID context);

class PortClassPinTap final : public BufferTap {
  public:
    // Capture pins: counts the packet (primary tap) and stores its samples.
    void Write(const UCHAR* source, LONG frames, LONG stride) override;
    // Render pins: the samples at the pin's offset; 0 when not running.
    LONG Read(LONG* accumulator, LONG frames) override;
    void Add(LONG* accumulator, LONG frames) override;
    // Current = the channel's sample of the frame at the pin's offset; a
    // capture pin's primary tap also starts a new count of frames.
    void CycleStart() override;
    // Primary tap of a running pin: moves the offset on and notifies.
    void Advance(LONG frames) override;

    PortClassPinClient* Pin() const;
};

class PortClassPinClient final : public ClientStream {
  public:
    // The new format, with the codec and the taps' ranges it gives: 1; 0 and
    // nothing changed while the client runs.
    virtual LONG SetFormat(const WaveFormatBlock* format);
    // The cyclic buffer (null for none) and its size in bytes; the offset
    // starts again at 0.
    virtual void SetBuffer(PUCHAR base, ULONG size);
    // Offset 0, frames this cycle 0, and the count of capture packets to skip.
    virtual void ResetPositions(LONG startSkip = 0);
    virtual void SetRunning(LONG running);

    // Puts the taps into the engine's lists (EngineAttachClient) and takes
    // them out again.
    virtual LONG Attach();
    virtual void Detach();

    // The client as the engine builds it: the default format, no buffer,
    // positions 0, not running, no notification, its taps in its attachment
    // record (output channels for playback, input channels for recording).
    void Initialize(StreamingEngine* engine, PKSPIN_LOCK dataLock, LONG capture);

    PUCHAR BufferBase;
    ULONG BufferSize;
    ULONG Offset;  // bytes, a whole number of frames below the buffer's whole frames
    LONG Running;
    LONG Capture;
    LONG StartSkip;  // capture packets still to skip
    LONG FramesThisCycle;
    WaveFormatBlock Format;
    PinNotifyRoutine Notify;  // null: none
    PVOID NotifyContext;
    ULONG NotificationSize;  // bytes between two notifications, as the pin's stream set them

    // What the format gives: the codec (null when its samples are neither read
    // nor written), the sample width and the bytes of whole frames in the buffer.
    const SampleCodec* Codec;
    LONG SampleWidth;
    ULONG WholeBytes;

    StreamingEngine* Engine;
    PKSPIN_LOCK DataLock;
    PortClassPinTap Taps[2];

  private:
    // The taps' ranges for the current buffer and format (data lock held).
    void PlaceTaps();
};

inline PortClassPinClient* PortClassPinTap::Pin() const { return static_cast<PortClassPinClient*>(Owner); }
