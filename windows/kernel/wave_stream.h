// What the MME wave-out and wave-in streams share: the client's format, the
// queue of its pending buffer requests, the request being played or filled
// with the stream's window over it, and the two taps (channel 0, the primary,
// and channel 1) through which the transfer cycle reaches the stream. The
// stream's operations are its interface, in the order the taps and the wave
// group call them.
#pragma once

#include "windows/kernel/client_stream.h"
#include "windows/kernel/platform.h"
#include "windows/kernel/play_clock.h"
#include "windows/kernel/ring_tap.h"
#include "windows/kernel/sample_codec.h"
#include "windows/kernel/tvkd_ioctl.h"

struct SettingsLink;
class WaveStream;

// A byte range of the current request and the point the stream or a tap
// stands at in it.
struct WaveWindow {
    LONG Channel;
    LONG Channels;
    LONG Width;  // bytes per sample
    PIRP Request;
    PUCHAR Start;
    PUCHAR End;
    PUCHAR Current;
};

class WaveTap final : public BufferTap {
  public:
    void Write(const UCHAR* source, LONG frames, LONG stride) override;
    LONG Read(LONG* accumulator, LONG frames) override;
    void Add(LONG* accumulator, LONG frames) override;
    // The primary tap picks the stream's buffer first; each tap then sets its
    // window over it.
    void CycleStart() override;
    // Primary tap: the stream consumes the cycle's frames.
    void Advance(LONG frames) override;

    WaveStream* Stream() const;
    WaveWindow Window;
};

// A buffer request as the stream keeps it: its sample memory's system address
// and usable bytes in the IRP's driver context, set when it is queued.
PUCHAR RequestAddress(PIRP irp);
ULONG RequestBytes(PIRP irp);
void SetRequestMemory(PIRP irp, PUCHAR address, ULONG bytes);

class WaveStream : public ClientStream {
  public:
    // The interface, in slot order.
    virtual void CompleteRequest(PIRP irp) = 0;
    virtual LONG Start();
    virtual void Stop();
    virtual void PickBuffer();
    virtual void Consume(LONG frames) = 0;
    virtual void GetFormat(WaveWindow* window);
    virtual void FillWindow(WaveTap* tap);
    virtual void FramesArrived(LONG frames);
    virtual void StoreCapture(WaveTap* tap, const UCHAR* source, LONG frames, LONG stride);
    virtual LONG ReadPlay(WaveTap* tap, LONG* accumulator, LONG frames);
    virtual void AddPlay(WaveTap* tap, LONG* accumulator, LONG frames);
    virtual void BytesTaken(LONG bytes) = 0;

    // Detached, stopped, the default format, no requests; the taps bound
    // (output taps for wave out, input taps for wave in).
    void Setup(SettingsLink* config, PKSPIN_LOCK dataLock, BOOLEAN output);

    // The pending queue, under its own lock: append at the tail; take the
    // head (null when empty); take a given request out wherever it stands
    // (FALSE when it is not there).
    void AppendPending(PIRP irp);
    PIRP TakeHead();
    BOOLEAN TakePending(PIRP irp);
    PIRP PendingHeadLocked() { return PendingHead; }
    // Takes a request out for completion unless its cancellation owns it
    // (ClaimRequest): FALSE, and it stays for the cancel routine.
    BOOLEAN ClaimAndTake(PIRP irp);
    // Every pending request of the file object (null: all) that can be
    // claimed, in order, chained; the current one among them leaves the
    // stream starved.
    PIRP ClaimAll(PFILE_OBJECT file);

    // The whole frames of a request at the stream's block align.
    ULONG FrameBytes(PIRP irp) const;
    // The stream's window over a request from its first byte, or empty.
    void WindowOver(PIRP irp);

    WaveFormatBlock Format;
    LONG Rate;
    LONG ConfigRate;
    SettingsLink* Config;
    LONG PlaybackDelay;  // bytes
    LONG CaptureDelay;   // frames
    LONG CaptureDelayMs;
    PIRP PendingHead;
    PIRP PendingTail;
    KSPIN_LOCK PendingLock;
    LONG Running;  // under the data lock; read unlocked by the tick
    PKSPIN_LOCK DataLock;
    PIRP Current;
    WaveWindow Window;
    const SampleCodec* Codec;
    PFILE_OBJECT Opener;  // the handle the stream was opened through
    WaveTap Taps[2];
};

inline WaveStream* WaveTap::Stream() const { return static_cast<WaveStream*>(Owner); }
