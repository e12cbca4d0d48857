/*
 * Keeps the queue of wave headers whose transfers are pending in the kernel, oldest first, in the
 * owner's head and tail. QueueHeader sends a header and appends it, HeadEvent offers the oldest
 * one's event to wait on, and TakeHead followed by Return gives the header back to the client.
 */
#include "windows/mme/wave_device.h"

namespace mme {

HANDLE WaveWorker::HeadEvent() {
    return owner->head != nullptr ? reinterpret_cast<OVERLAPPED*>(owner->head->reserved)->hEvent : nullptr;
}

DWORD WaveWorker::QueueHeader(WAVEHDR* header, DWORD code) {
    const DWORD flags = header->dwFlags;
    // Set before the copy below, so that the request carries the header already marked as queued.
    header->dwFlags = (flags | WHDR_INQUEUE) & ~WHDR_DONE;
    auto* overlapped = static_cast<OVERLAPPED*>(AllocInstance(sizeof(OVERLAPPED)));
    if (overlapped == nullptr) {
        header->dwFlags = flags;
        return MMSYSERR_NOMEM;
    }
    WaveBufferRequest record = {};
    static_assert(sizeof(WAVEHDR) == sizeof record.ClientHeader, "the request carries the whole WAVEHDR");
    CopyMemory(record.ClientHeader, header, sizeof record.ClientHeader);
    // The header's address serves as the token; the wave-in stop turns the token it receives back
    // into a header to compare with the queue.
    record.Token = static_cast<uint32_t>(reinterpret_cast<DWORD_PTR>(header));
    if (!PendingTransferRequest(owner->unit, code, &record, sizeof record, header->lpData, header->dwBufferLength,
                                overlapped)) {
        // Not queued: the header is the application's again, as it was.
        FreeInstance(overlapped);
        header->dwFlags = flags;
        return MMSYSERR_NOMEM;
    }
    // The block stays reachable through the header until TakeHead frees it. Linking waits until
    // the request is accepted, so a refused header never enters the queue.
    header->reserved = reinterpret_cast<DWORD_PTR>(overlapped);
    header->lpNext = nullptr;
    if (owner->tail != nullptr) {
        owner->tail->lpNext = header;
    } else {
        owner->head = header;
    }
    owner->tail = header;
    return MMSYSERR_NOERROR;
}

// The queue must not be empty, as the head is used unchecked.
WAVEHDR* WaveWorker::TakeHead() {
    WAVEHDR* header = owner->head;
    auto* overlapped = reinterpret_cast<OVERLAPPED*>(header->reserved);
    CloseHandle(overlapped->hEvent);
    owner->head = header->lpNext;
    if (owner->head == nullptr) {
        owner->tail = nullptr;
    }
    FreeInstance(overlapped);
    header->reserved = 0;
    header->lpNext = nullptr;
    return header;
}

void WaveWorker::Return(WAVEHDR* header, LONG bytes, UINT message) {
    if (bytes >= 0) {
        header->dwBytesRecorded = static_cast<DWORD>(bytes);
    }
    // The flags change before the callback, since the client may reuse the header as soon as it is
    // told.
    header->dwFlags = (header->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
    Notify(owner->client, message, reinterpret_cast<DWORD_PTR>(header));
}

void WaveWorker::Position(DWORD code) {
    // Starts at zero, so a request that is not sent reads as position 0.
    WavePositionRequest record = {0, 0, 0, 0};
    HeldRequest(owner->unit, code, &record, sizeof record);
    // Joins the two halves: high 1 and low 2 give 4294967298.
    const int64_t position =
        static_cast<int64_t>(static_cast<uint64_t>(record.PositionHigh) << 32 | record.PositionLow);
    const MmTimeValue time = PositionToMmtime(owner->format, time_argument->wType, position);
    time_argument->u.cb = time.value;
}

BOOL WaveWorker::StreamRequest(DWORD code) {
    WaveStreamRequest record = {0, 0};
    return HeldRequest(owner->unit, code, &record, sizeof record);
}

}  // namespace mme
