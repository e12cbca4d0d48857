// A test form of the device seam whose unit is the test's own answer to each
// request, with a clock that a rest only advances: for the tests of the
// driver's own paths (retries, time-outs, flags), which the simulated unit
// cannot force.
#pragma once

#include <windows.h>

#include <stdint.h>

namespace mme {
namespace script_seam {

// The test's answer to a request on an open handle: the record in place, the
// transfer memory and the OVERLAPPED of a pending request.
using Answer = BOOL (*)(DWORD code, LONG* record, DWORD size, void* memory, DWORD length, OVERLAPPED* overlapped);

struct Seam {
    Answer answer;
    bool unit_present;  // only the first unit's path opens, and only then
    LONG open_handles;
    DWORD now;
    LONG sleeps;
    volatile LONG waits;  // calls of WaitAny begun: a thread back in its wait
};

Seam& State();

// The transfer requests a scripted unit keeps pending, completed by the test.
struct PendingRequests {
    struct Request {
        HANDLE event;  // null once completed
        uint32_t token;
        void* memory;
        DWORD length;
    };
    CRITICAL_SECTION lock;
    Request requests[16];
    LONG count;

    void Initialise() { InitializeCriticalSection(&lock); }
    void Clear();
    // A pending request: FALSE with ERROR_IO_PENDING, as Windows answers.
    BOOL Add(const LONG* record, void* memory, DWORD length, OVERLAPPED* overlapped);
    void Complete(LONG i);
    void CompleteAll();
};

// Waits (at most 5 s of real time) until `count` reaches `wanted`; whether
// it is `wanted` then.
inline bool CountReaches(volatile LONG& count, LONG wanted) {
    for (int i = 0; i < 5000 && count < wanted; ++i) {
        Sleep(1);
    }
    return count == wanted;
}

}  // namespace script_seam
}  // namespace mme
