/*
 * Replaces the driver's device calls with one shared Seam that the test fills in. Control hands a
 * request on the opened handle to the test's answer, which can park a transfer through
 * PendingRequests::Add; completing it later sets its event. Time is split: the clock is scripted,
 * but waits block for real.
 */
#include "windows/mme/device_io.h"
#include "windows/mme/wine/device_io_script.h"

namespace mme {

namespace script_seam {

// The static storage starts zeroed, so opens and requests fail until the test sets unit_present
// and answer.
Seam& State() {
    static Seam seam;  // (test code: one seam per test process)
    return seam;
}

void PendingRequests::Clear() {
    EnterCriticalSection(&lock);
    count = 0;
    LeaveCriticalSection(&lock);
}

BOOL PendingRequests::Add(const LONG* record, void* memory, DWORD length, OVERLAPPED* overlapped) {
    EnterCriticalSection(&lock);
    // count keeps growing while the slots wrap, so a seventeenth request replaces the one in slot
    // 0.
    requests[count++ % 16] = {overlapped->hEvent, static_cast<uint32_t>(record[10]), memory, length};
    LeaveCriticalSection(&lock);
    // Set last, so that no other call can change the error the caller reads after FALSE.
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

void PendingRequests::Complete(LONG i) {
    EnterCriticalSection(&lock);
    if (requests[i].event != nullptr) {
        SetEvent(requests[i].event);
        // Cleared so that completing the slot again signals nothing.
        requests[i].event = nullptr;
    }
    LeaveCriticalSection(&lock);
}

void PendingRequests::CompleteAll() {
    EnterCriticalSection(&lock);
    for (LONG i = 0; i < count && i < 16; ++i) {
        if (requests[i].event != nullptr) {
            SetEvent(requests[i].event);
            requests[i].event = nullptr;
        }
    }
    LeaveCriticalSection(&lock);
}

}  // namespace script_seam

namespace device_io {

namespace {

const HANDLE kUnitHandle = reinterpret_cast<HANDLE>(0x7360);

template <typename Char>
HANDLE Open(const Char* path) {
    int length = 0;
    while (path[length]) {
        ++length;
    }
    // The length test keeps the three look-backs inside the string.
    const bool first = length > 3 && path[length - 3] == '0' && path[length - 2] == '0' && path[length - 1] == '1';
    if (!first || !script_seam::State().unit_present) {
        return INVALID_HANDLE_VALUE;
    }
    InterlockedIncrement(&script_seam::State().open_handles);
    return kUnitHandle;
}

}  // namespace

HANDLE OpenW(const wchar_t* path) { return Open(path); }
HANDLE OpenA(const char* path) { return Open(path); }

BOOL Control(HANDLE unit, DWORD code, void* in, DWORD in_size, void* out, DWORD out_size, DWORD*,
             OVERLAPPED* overlapped) {
    if (unit != kUnitHandle || script_seam::State().answer == nullptr) {
        return FALSE;
    }
    return script_seam::State().answer(code, static_cast<LONG*>(in), in_size, out, out_size, overlapped);
}

BOOL Close(HANDLE unit) {
    if (unit != kUnitHandle) {
        return FALSE;
    }
    InterlockedDecrement(&script_seam::State().open_handles);
    return TRUE;
}

DWORD WaitAny(DWORD count, const HANDLE* handles, DWORD timeout_ms) {
    InterlockedIncrement(&script_seam::State().waits);
    return WaitForMultipleObjects(count, handles, FALSE, timeout_ms);
}

DWORD NowMs() { return script_seam::State().now; }

void SleepMs(DWORD ms) {
    // Returns at once: three rests of 10 ms move the clock by 30 and count as 3 sleeps.
    script_seam::State().now += ms;
    ++script_seam::State().sleeps;
}

}  // namespace device_io
}  // namespace mme
