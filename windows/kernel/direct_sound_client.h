// The unit's DirectSound client: two output taps that play the sound buffer of
// the 98/ME DirectSound driver straight from its memory, at the play position
// of the DsSharedBlock it shares with the kernel. The position moves on in
// every cycle while the client is attached, playing or not.
#pragma once

#include "windows/kernel/client_stream.h"
#include "windows/kernel/platform.h"
#include "windows/kernel/sample_codec.h"
#include "windows/kernel/shared_types.h"

class StreamingEngine;
class DirectSoundClient;

class DirectSoundTap final : public BufferTap {
  public:
    // Does nothing: the client only plays.
    void Write(const UCHAR* source, LONG frames, LONG stride) override;
    LONG Read(LONG* accumulator, LONG frames) override;
    void Add(LONG* accumulator, LONG frames) override;
    void CycleStart() override;
    // Primary tap: the play position moves on by the frames, modulo the
    // buffer's size.
    void Advance(LONG frames) override;

    DirectSoundClient* Client() const;
};

// The client's rate conversion: the format's rate, the device's, the phase.
struct DsRateRecord {
    LONG ClientRate;
    LONG DeviceRate;
    LONG Phase;
};

class DirectSoundClient final : public ClientStream {
  public:
    // Nothing: the client has no work before a cycle.
    virtual void CycleStart();
    // A tap's samples for this cycle (Add: adding them); 0 when not running or
    // without a sound buffer.
    virtual LONG ReadPlay(DirectSoundTap* tap, LONG* accumulator, LONG frames);
    virtual void AddPlay(DirectSoundTap* tap, LONG* accumulator, LONG frames);
    // Running, under the engine's data lock.
    virtual void Start();
    // Not running, under the engine's data lock; with a block, its playing
    // flag, play position and rate-conversion phase cleared.
    virtual void Stop();
    // STATUS_SUCCESS, and the request completed.
    virtual void CompleteRequest(PIRP irp);

    // The client's format: the codec it gives and the rate record {format
    // rate, device rate, 0}.
    void SetFormat(const WaveFormatBlock* format, LONG deviceRate);
    // The block whose stream state the client plays (null: none).
    void SetBlock(DsSharedBlock* block);
    // The taps' ranges over the block's sound buffer: channel j's samples from
    // the buffer's address + j x the sample width (both from the buffer's
    // address for a mono format), over the buffer's whole frames; empty
    // without a block or a buffer.
    void SetTapWindows();

    // The client as the engine builds it: the default format, no block, not
    // running, its two taps on output channels 0 and 1.
    void Initialize(StreamingEngine* engine, PKSPIN_LOCK dataLock, LONG deviceRate);

    LONG Running;  // under the engine's data lock
    WaveFormatBlock Format;
    DsRateRecord Rate;
    DsSharedBlock* Block;
    const SampleCodec* Codec;
    LONG SampleWidth;
    StreamingEngine* Engine;
    PKSPIN_LOCK DataLock;
    DirectSoundTap Taps[2];

  private:
    // SetTapWindows for a caller that holds the data lock (or before any cycle runs).
    void PlaceTaps();
    // The reading rules of both ReadPlay and AddPlay: the frames read, at most
    // to the end of a buffer that does not loop; -1 when there is nothing to read.
    LONG Play(DirectSoundTap* tap, LONG* accumulator, LONG frames, BOOLEAN add);
};

inline DirectSoundClient* DirectSoundTap::Client() const { return static_cast<DirectSoundClient*>(Owner); }
