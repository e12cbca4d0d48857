// A test form of the device seam whose unit is the test's own answer to each
// request, with a clock that a rest only advances: for the tests of the
// driver's own paths (retries, time-outs, flags), which the simulated unit
// cannot force.
#pragma once

#include <windows.h>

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
};

Seam& State();

}  // namespace script_seam
}  // namespace mme
