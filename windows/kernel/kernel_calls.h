// The few kernel calls that Windows 98/ME lacks, behind one helper each with a
// body per kernel. The shared sources call only these helpers, so a reader of
// the transfer code or the request handlers sees one driver.
#pragma once

#include "windows/kernel/platform.h"

// Makes a transfer IRP of stackCount locations (as it was allocated) ready
// for its next submission. Windows 98/ME has no IoReuseIrp; IoInitializeIrp
// zeroes the whole packet, so whatever a submission sets in the IRP (next
// stack location, completion routine, URB, context fields) is set after this
// call in both builds.
#if defined(_WIN32) && TVKD_98ME
// The packet size IoInitializeIrp is given, as the i686 DDK computes it.
static_assert(sizeof(void*) != 4 || (IoSizeOfIrp(1) == 112 + 36 && IoSizeOfIrp(8) == 112 + 36 * 8),
              "an IRP of n stack locations has 112 + 36 x n bytes");
#endif
inline void ReinitTransferIrp(PIRP irp, CCHAR stackCount) {
#if TVKD_98ME
    IoInitializeIrp(irp, IoSizeOfIrp(stackCount), stackCount);
#else
    (void)stackCount;
    IoReuseIrp(irp, STATUS_SUCCESS);
#endif
}

// The system address of a locked buffer: an MDL already mapped (or built for
// non-paged pool) keeps its address; otherwise it is mapped for kernel mode,
// cached at high priority where the kernel offers the choice. Null when the
// mapping fails.
inline PVOID MapLockedPages(PMDL mdl) {
    if (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) {
        return mdl->MappedSystemVa;
    }
#if TVKD_98ME
    return MmMapLockedPages(mdl, KernelMode);
#else
    return MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, HighPagePriority);
#endif
}
