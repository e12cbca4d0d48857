// A client's tap on one channel of the streaming engine: what the transfer
// cycle calls, at DISPATCH_LEVEL under the engine's data lock, to hand a
// client captured samples and to take its samples for playback. Samples cross
// as int32 in 24-bit units (full scale is +-0x800000); the taps convert to and
// from the client's own width.
#pragma once

#include "windows/kernel/platform.h"

class ClientStream;

class RingTap {
  public:
    // Capture: frames samples of this channel, the first at source (the
    // channel's 3-byte sample of a packet's first frame), stride bytes apart.
    virtual void Write(const UCHAR* source, LONG frames, LONG stride) = 0;
    // Playback: overwrites frames entries of the accumulator; 0 when the
    // client has nothing to give (the cycle then lets the next tap read), else 1.
    virtual LONG Read(LONG* accumulator, LONG frames) = 0;
    // Playback: adds frames samples to the accumulator.
    virtual void Add(LONG* accumulator, LONG frames) = 0;
    // Before a cycle.
    virtual void CycleStart() = 0;
    // After a cycle of frames frames.
    virtual void Advance(LONG frames) = 0;

    RingTap* Next;  // in the engine's list of its channel; null at the end
    ClientStream* Owner;
    LONG Primary;  // 1 for the one tap of its client that does the client-wide work of a cycle

  protected:
    ~RingTap() = default;
};

// A tap over a buffer of the client's: its channel, and the byte range of that
// channel in the buffer (the buffer's, shifted by the channel's offset in a
// frame) with the cycle's position in it. Every step moves by the block align
// and wraps from End to Start.
class BufferTap : public RingTap {
  public:
    // The tap of a client's channel (channel 0's is the primary), out of every
    // list and without a buffer.
    void Bind(ClientStream* owner, LONG channel);

    LONG Channel;  // 0 or 1
    PUCHAR Start;  // null: no buffer
    PUCHAR End;
    PUCHAR Current;

  protected:
    ~BufferTap() = default;
};

// The engine's per-channel lists of taps, changed under the engine's data lock
// (the caller holds it).
// The tap's Next is cleared and it goes after the last tap (or becomes the head).
void AppendTap(RingTap** head, RingTap* tap);
// Unlinks the tap wherever it stands: TRUE; FALSE (and nothing changes) when
// it is not in the list.
BOOLEAN RemoveTap(RingTap** head, RingTap* tap);
