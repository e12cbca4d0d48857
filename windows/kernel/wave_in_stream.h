// The engine's MME wave-in client: the captured samples written through its
// two input taps into the buffers of the multimedia driver's add-buffer
// requests, each returned the moment it is full.
#pragma once

#include "windows/kernel/wave_stream.h"

class WaveInStream final : public WaveStream {
  public:
    // Completed at once (STATUS_SUCCESS, Information 0).
    void CompleteRequest(PIRP irp) override;
    // The skip count set, then running; 1.
    LONG Start() override;
    // Frames this cycle cleared first.
    void PickBuffer() override;
    void Consume(LONG frames) override;
    void FramesArrived(LONG frames) override;
    void StoreCapture(WaveTap* tap, const UCHAR* source, LONG frames, LONG stride) override;
    LONG ReadPlay(WaveTap* tap, LONG* accumulator, LONG frames) override;
    void BytesTaken(LONG bytes) override;

    // Detached, stopped, no requests, the counters 0.
    void Initialize(SettingsLink* config, PKSPIN_LOCK dataLock);

    LONG StartCaptureDelay;  // the capture delay as the start took it
    LONG SkipCount;          // capture packets still to drop
    LONG FramesThisCycle;
    LONG PacketSkipped;  // the packet being delivered is dropped
    LONGLONG Captured;   // bytes recorded since the open
    LONGLONG Reported;
    KSPIN_LOCK PositionLock;  // Captured, Reported, FramesThisCycle's reset
};
