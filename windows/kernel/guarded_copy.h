// The one way the driver touches a caller's memory: a copy whose probes and
// accesses run under an exception guard, so that a bad address gives a status
// instead of a fault in kernel mode. Plain fixed-width types, so that the
// routine's user-mode test program includes this header too.
#pragma once

#include <stdint.h>

// Which side of a copy is the caller's, and how it is probed first.
constexpr uint32_t kGuardProbeSourceRead = 1;   // ProbeForRead over the source
constexpr uint32_t kGuardProbeSourceWrite = 2;  // ProbeForWrite over the source
constexpr uint32_t kGuardProbeTarget = 4;       // ProbeForWrite over the destination

// Copies length bytes after the probes the flags ask for (alignment 1).
// STATUS_SUCCESS, or STATUS_ACCESS_VIOLATION (0xC0000005) when a probe or the
// copy faulted (what was copied before the fault stays). In the image an i686
// assembly routine of its own that links an exception registration onto the
// thread's chain; in the Linux build a check against the calling process's
// mapped memory.
extern "C" int32_t GuardedCopy(void* destination, const void* source, uint32_t length, uint32_t probe);
