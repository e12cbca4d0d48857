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
        ULONG now = static_cast<ULONG>(InterruptTimeMs());
        // The last cycle's stamp keeps the low 32 bits of the interrupt time in
        // ms, which wrap after 2^31 ms (24.8 days) as a signed count: their
        // difference is taken as a wrap-around difference.
        LONG elapsed = static_cast<LONG>(now - static_cast<ULONG>(clock->LastCycle));
        LONGLONG transfer = clock->TransferMs;
        LONGLONG unplayed = transfer - elapsed;  // of the current transfer
        if (position == 0 || unplayed < 0) {
            candidate = position;
        } else {
            if (unplayed > transfer) {
                unplayed = transfer;
            }
            LONGLONG back = unplayed * clock->BytesPerMs;
            if (back < 0) {
                back = 0;
            }
            candidate = back >= position ? 0 : position - back;
        }
    }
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

void CompletePlayedBuffers(CompletionQueue* queue, LONGLONG position) {
    KIRQL irql;
    KeAcquireSpinLock(&queue->Lock, &irql);
    PIRP played = queue->Head;
    PIRP last = nullptr;
    for (PIRP irp = queue->Head; irp && StampedEnd(irp) <= position; irp = NextRequest(irp)) {
        last = irp;
    }
    if (last) {
        queue->Head = NextRequest(last);
        if (!queue->Head) {
            queue->Tail = nullptr;
        }
        SetNextRequest(last, nullptr);
    } else {
        played = nullptr;
    }
    KeReleaseSpinLock(&queue->Lock, irql);
    // Outside the lock: an upper driver's completion routine never runs under
    // a lock of ours.
    while (played) {
        PIRP next = NextRequest(played);
        SetNextRequest(played, nullptr);
        played->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(played, IO_NO_INCREMENT);
        played = next;
    }
}
