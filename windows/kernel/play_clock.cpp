/*
 * Chains IRPs through their own list entries, works out the play position and completes requests
 * once that position reaches their stamped end. A request enters at the tail through
 * AppendCompletion; CompletePlayedBuffers, given a position, takes it from the head. The chain
 * helpers take no lock, so the caller must hold the one that guards the chain. Whoever completes a
 * queued request must first win it from its cancel routine through ClaimRequest.
 */
#include "windows/kernel/play_clock.h"

namespace {
constexpr LONGLONG kUnitsPerMs = 10000;  // the interrupt time counts 100 ns units
}  // namespace

PIRP NextRequest(PIRP irp) {
    PLIST_ENTRY next = irp->Tail.Overlay.ListEntry.Flink;
    return next ? CONTAINING_RECORD(next, IRP, Tail.Overlay.ListEntry) : nullptr;
}

void SetNextRequest(PIRP irp, PIRP next) {
    irp->Tail.Overlay.ListEntry.Flink = next ? &next->Tail.Overlay.ListEntry : nullptr;
    irp->Tail.Overlay.ListEntry.Blink = nullptr;
}

// The links run one way, so the walk from the head also finds the predecessor to relink. Removing
// the sole request leaves head and tail null.
BOOLEAN UnlinkRequest(PIRP* head, PIRP* tail, PIRP irp) {
    PIRP previous = nullptr;
    for (PIRP at = *head; at; previous = at, at = NextRequest(at)) {
        if (at != irp) {
            continue;
        }
        PIRP next = NextRequest(at);
        if (previous) {
            SetNextRequest(previous, next);
        } else {
            *head = next;
        }
        if (*tail == at) {
            *tail = previous;
        }
        SetNextRequest(at, nullptr);
        return TRUE;
    }
    return FALSE;
}

LONGLONG InterruptTimeMs() { return static_cast<LONGLONG>(KeQueryInterruptTime() / kUnitsPerMs); }

void InitializePlayClock(PlayClock* clock) {
    clock->Mode = kPlayStreaming;
    clock->Queued = 0;
    clock->Position = 0;
    clock->Delay = 0;
    clock->LastCycle = 0;
    clock->BytesPerMs = 0;
    clock->TransferMs = 0;
    clock->Reported = 0;
    KeInitializeSpinLock(&clock->PositionLock);
}

void InitializeCompletionQueue(CompletionQueue* queue) {
    queue->Head = nullptr;
    queue->Tail = nullptr;
    KeInitializeSpinLock(&queue->Lock);
}

LONGLONG WaveOutPosition(PlayClock* clock, BOOLEAN interpolate) {
    KIRQL irql;
    KeAcquireSpinLock(&clock->PositionLock, &irql);
    LONGLONG candidate;
    if (!interpolate) {
        candidate = clock->Queued;
    } else {
        LONGLONG position = clock->Position > 0 ? clock->Position : 0;
        // Unsigned subtraction survives the wrap: a stamp of 0xFFFFFFFF and a present time of 4
        // give 5 ms elapsed.
        ULONG now = static_cast<ULONG>(InterruptTimeMs());
        // The last cycle's stamp keeps the low 32 bits of the interrupt time in
        // ms, which wrap after 2^31 ms (24.8 days) as a signed count: their
        // difference is taken as a wrap-around difference.
        LONG elapsed = static_cast<LONG>(now - static_cast<ULONG>(clock->LastCycle));
        LONGLONG transfer = clock->TransferMs;
        LONGLONG unplayed = transfer - elapsed;  // of the current transfer
        // Once more than a transfer's time has passed, the position stays at Position; it is not
        // extrapolated beyond it.
        if (position == 0 || unplayed < 0) {
            candidate = position;
        } else {
            if (unplayed > transfer) {
                unplayed = transfer;
            }
            // With TransferMs 10, 4 ms elapsed and BytesPerMs 176, 6 ms are unplayed: 1,056 bytes
            // back, so Position 5000 gives 3944.
            LONGLONG back = unplayed * clock->BytesPerMs;
            if (back < 0) {
                back = 0;
            }
            candidate = back >= position ? 0 : position - back;
        }
    }
    // Both modes raise the same floor: after a call without interpolation has reported Queued,
    // interpolated calls return that value until they pass it.
    if (candidate > clock->Reported) {
        clock->Reported = candidate;
    }
    LONGLONG reported = clock->Reported;
    KeReleaseSpinLock(&clock->PositionLock, irql);
    return reported;
}

LONGLONG StampedEnd(PIRP irp) {
    LONGLONG end;
    RtlCopyMemory(&end, static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer) + kStampedEndOffset, sizeof end);
    return end;
}

// The link is cleared first because a stale Flink would lead a walker past the new tail.
void AppendCompletion(CompletionQueue* queue, PIRP irp) {
    SetNextRequest(irp, nullptr);
    KIRQL irql;
    KeAcquireSpinLock(&queue->Lock, &irql);
    if (queue->Tail) {
        SetNextRequest(queue->Tail, irp);
    } else {
        queue->Head = irp;
    }
    queue->Tail = irp;
    KeReleaseSpinLock(&queue->Lock, irql);
}

// The exchange is atomic. A non-null old routine can no longer be run by a cancellation; null with
// Cancel clear means none was set; null with Cancel set means the cancellation came first.
BOOLEAN ClaimRequest(PIRP irp) { return IoSetCancelRoutine(irp, nullptr) != nullptr || !irp->Cancel; }

void ClaimFileRequests(PIRP* head, PIRP* tail, PFILE_OBJECT file, PIRP* taken, PIRP* takenTail) {
    for (PIRP at = *head; at;) {
        // Read before the unlink, which clears this link.
        PIRP next = NextRequest(at);
        if ((!file || IoGetCurrentIrpStackLocation(at)->FileObject == file) && ClaimRequest(at)) {
            UnlinkRequest(head, tail, at);
            if (*takenTail) {
                SetNextRequest(*takenTail, at);
            } else {
                *taken = at;
            }
            *takenTail = at;
        }
        at = next;
    }
}

void CompletePlayedBuffers(CompletionQueue* queue, LONGLONG position) {
    PIRP played = nullptr;
    PIRP last = nullptr;
    {
        KIRQL irql;
        KeAcquireSpinLock(&queue->Lock, &irql);
        PIRP previous = nullptr;
        // Stops at the first end beyond the position: with ends 100, 200 and 300 and position 200,
        // the first two go.
        for (PIRP irp = queue->Head; irp && StampedEnd(irp) <= position;) {
            PIRP next = NextRequest(irp);
            if (!ClaimRequest(irp)) {
                // Its cancel routine takes it out.
                previous = irp;
                irp = next;
                continue;
            }
            if (previous) {
                SetNextRequest(previous, next);
            } else {
                queue->Head = next;
            }
            // Without this, the next append would link to a request already completed.
            if (queue->Tail == irp) {
                queue->Tail = previous;
            }
            SetNextRequest(irp, nullptr);
            if (last) {
                SetNextRequest(last, irp);
            } else {
                played = irp;
            }
            last = irp;
            irp = next;
        }
        KeReleaseSpinLock(&queue->Lock, irql);
    }
    // Outside the lock: an upper driver's completion routine never runs under
    // a lock of ours.
    while (played) {
        // Read first, since the IRP may be gone once it is completed.
        PIRP next = NextRequest(played);
        SetNextRequest(played, nullptr);
        played->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(played, IO_NO_INCREMENT);
        played = next;
    }
}
