// The port class built for the wine tests (test material only): wine has no
// portcls.sys, so the driver imports this one, the port class's adapter half
// from the same sources as the Linux stand-in, with its record.
#include "windows/kernel/platform.h"
#include "windows/sim/portcls/record.h"

namespace {
PcRecord PortClassRecord;
}  // namespace

PcRecord* PcGetRecord() { return &PortClassRecord; }

// A kernel-mode DLL's entry: nothing to do.
extern "C" BOOLEAN NTAPI TvkdTestPortClassEntry(PVOID, ULONG, PVOID) { return TRUE; }
