// The wave-out stream's play clock, the interpolated play position read from
// it, and the queue of played requests that the timer's tick returns once the
// position has passed their end.
#pragma once

#include "windows/kernel/platform.h"

// Play clock modes.
constexpr LONG kPlayStreaming = 0;
constexpr LONG kPlayStarved = 1;
constexpr LONG kPlayRefilling = 2;

struct PlayClock {
    LONG Mode;
    LONGLONG Queued;          // bytes taken from client buffers since the stream was opened
    LONGLONG Position;        // bytes played; starts at minus the delay
    LONG Delay;               // playback delay in bytes
    LONG LastCycle;           // interrupt time in ms (low 32 bits) of the last cycle that consumed data
    LONG BytesPerMs;          // block align x ((rate + 500) / 1000)
    LONG TransferMs;          // milliseconds per transfer
    LONGLONG Reported;        // the largest position reported so far
    KSPIN_LOCK PositionLock;  // guards Position and Reported
};

// The chain of a queue of requests, through the IRP's list entry (its
// Flink; null ends it).
PIRP NextRequest(PIRP irp);
void SetNextRequest(PIRP irp, PIRP next);
// Takes a request out of the chain from head to tail wherever it stands;
// FALSE when it is not there.
BOOLEAN UnlinkRequest(PIRP* head, PIRP* tail, PIRP irp);

// Takes a queued request for completion: TRUE when no cancel routine owns
// it (the caller then completes it), FALSE when its cancellation has begun
// (the cancel routine removes and completes it; the caller leaves it where
// it is).
BOOLEAN ClaimRequest(PIRP irp);
// Moves every request of the file object (null: every one) that ClaimRequest
// takes from the chain head..tail to the end of the chain taken..takenTail,
// in order. The caller holds the lock of the first chain.
void ClaimFileRequests(PIRP* head, PIRP* tail, PFILE_OBJECT file, PIRP* taken, PIRP* takenTail);

// Played requests waiting for the play position: chained in arrival order
// through their IRP list entry.
struct CompletionQueue {
    PIRP Head;
    PIRP Tail;
    KSPIN_LOCK Lock;
};

// The interrupt time in milliseconds: the one reading of the clock that the
// positions and the transfer cycle's stamps use.
LONGLONG InterruptTimeMs();

// Every field 0, the locks initialised.
void InitializePlayClock(PlayClock* clock);
void InitializeCompletionQueue(CompletionQueue* queue);

// The position in bytes, never smaller than one reported before. Without
// interpolation it is the queued total; with it, the position moves in a
// straight line from the last cycle's position back by the part of the
// current transfer not yet played. Any IRQL up to DISPATCH_LEVEL.
LONGLONG WaveOutPosition(PlayClock* clock, BOOLEAN interpolate);

// The 64-bit end stamp of a played request, at byte 48 of its system buffer.
constexpr ULONG kStampedEndOffset = 48;
LONGLONG StampedEnd(PIRP irp);
// Appends a request, its end stamped already, under the queue's lock.
void AppendCompletion(CompletionQueue* queue, PIRP irp);
// Completes, in queue order, every leading request whose stamped end is not
// beyond the position and that its cancellation does not own: unlinked under
// the queue's lock, completed after it is released (STATUS_SUCCESS, no
// priority boost, Information as it was set).
void CompletePlayedBuffers(CompletionQueue* queue, LONGLONG position);
