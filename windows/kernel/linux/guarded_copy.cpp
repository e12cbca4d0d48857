// GuardedCopy in the Linux build: a probed side must lie inside memory the
// requesting simulated process has mapped, which is what a probe and a copy
// that do not fault prove on Windows.
#include "windows/kernel/guarded_copy.h"

#include <cstring>

#include "windows/kernel/platform.h"
#include "windows/sim/nt/user_memory.h"

extern "C" int32_t GuardedCopy(void* destination, const void* source, uint32_t length, uint32_t probe) {
    if (((probe & (kGuardProbeSourceRead | kGuardProbeSourceWrite)) && !winsim::user_range_mapped(source, length)) ||
        ((probe & kGuardProbeTarget) && !winsim::user_range_mapped(destination, length))) {
        return STATUS_ACCESS_VIOLATION;
    }
    if (length) {
        std::memmove(destination, source, length);
    }
    return STATUS_SUCCESS;
}
