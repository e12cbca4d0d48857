// The one way the driver touches a caller's memory: a copy whose probes and
// accesses run under an exception guard, so that a bad address gives a status
// instead of a fault in kernel mode.
#pragma once

#include "windows/kernel/platform.h"

// Which side of a copy is the caller's, and how it is probed first.
constexpr ULONG kGuardProbeSourceRead = 1;   // ProbeForRead over the source
constexpr ULONG kGuardProbeSourceWrite = 2;  // ProbeForWrite over the source
constexpr ULONG kGuardProbeTarget = 4;       // ProbeForWrite over the destination

// Copies length bytes after the probes the flags ask for (alignment 1).
// STATUS_SUCCESS, or STATUS_ACCESS_VIOLATION when a probe or the copy faulted
// (what was copied before the fault stays). In the image an i686 assembly
// routine of its own that links an exception registration onto the thread's
// chain; in the Linux build a check against the calling process's mapped
// memory.
extern "C" NTSTATUS GuardedCopy(PVOID destination, const VOID* source, ULONG length, ULONG probe);
