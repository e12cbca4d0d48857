// MDLs: a buffer described by its address and byte count, its pages locked
// and mapped to system space (the same address in the simulated kernel), and
// the I/O manager's MDLs of direct requests.
#include <cstdlib>

#include "windows/sim/nt/state.h"

namespace winsim {
namespace {

constexpr uintptr_t kPageMask = PAGE_SIZE - 1;

// The caller holds k.m, as for the other functions here named _locked. calloc leaves Next and
// MappedSystemVa null, so a new MDL ends its chain and has no mapping.
PMDL allocate_locked(KernelState& k, PVOID address, ULONG length, bool io_manager) {
    auto a = reinterpret_cast<uintptr_t>(address);
    // Counts the pages touched, not length / PAGE_SIZE: with 4 KiB pages, 0x20 bytes at 0x1FF0
    // give (0xFF0 + 0x20 + 0xFFF) / 0x1000 = 2.
    size_t pages = ((a & kPageMask) + length + kPageMask) / PAGE_SIZE;
    size_t size = sizeof(MDL) + pages * sizeof(ULONG_PTR);  // its page frame numbers follow it
    auto mdl = static_cast<PMDL>(std::calloc(1, size));
    // Size is a signed 16-bit field, so a large buffer's value is capped; the allocation itself
    // has the full size.
    mdl->Size = static_cast<CSHORT>(std::min<size_t>(size, 0x7FFF));
    mdl->MdlFlags = MDL_ALLOCATED_FIXED_SIZE;
    mdl->StartVa = reinterpret_cast<PVOID>(a & ~kPageMask);
    mdl->ByteOffset = static_cast<ULONG>(a & kPageMask);
    mdl->ByteCount = length;
    // From here on rec_of accepts the pointer. The flag makes IoFreeMdl refuse the MDLs that
    // lock_buffer_locked made.
    k.mdls[mdl] = {io_manager};
    return mdl;
}

// Looks only at the pointer value, so callers run it before they read any field: an MDL freed
// already is reported without being touched. violation must not return here, as end() has no
// record to give.
MdlRec& rec_of(KernelState& k, PMDL mdl, const char* call) {
    auto it = k.mdls.find(mdl);
    if (it == k.mdls.end())
        violation(call, "%p is no MDL the kernel knows (freed already?)", static_cast<void*>(mdl));
    return it->second;
}

void lock_locked(KernelState& k, PMDL mdl, LOCK_OPERATION operation, const char* call) {
    rec_of(k, mdl, call);
    if (mdl->MdlFlags & MDL_PAGES_LOCKED) violation(call, "the MDL's pages are locked already");
    if (mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL)
        violation(call, "the MDL was built for non-paged pool, whose pages are not locked");
    // Locking is flags only; the page frame numbers stay zero. Any operation but IoReadAccess
    // counts as a write.
    mdl->MdlFlags |= MDL_PAGES_LOCKED | (operation == IoReadAccess ? 0 : MDL_WRITE_OPERATION);
}

// The address and byte count stay, so the same MDL can be locked again afterwards.
void unlock_locked(KernelState& k, PMDL mdl, const char* call) {
    rec_of(k, mdl, call);
    if (!(mdl->MdlFlags & MDL_PAGES_LOCKED)) violation(call, "the MDL's pages are not locked");
    // Unlocking ends a mapping to system space, as in NT.
    mdl->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA | MDL_WRITE_OPERATION);
    mdl->MappedSystemVa = nullptr;
}

void free_locked(KernelState& k, PMDL mdl, const char* call) {
    rec_of(k, mdl, call);
    if (mdl->MdlFlags & MDL_PAGES_LOCKED)
        violation(call, "the MDL's pages are still locked (MmUnlockPages first)");
    // The chain of an IRP in flight (its links may lead to MDLs freed already:
    // the walk stops at the first the kernel no longer knows).
    for (auto& [irp, info] : k.irps) {
        // An IRP whose own chain is being freed must have left this phase before, or the walk
        // would find its MDL and report it.
        if (info->phase != IrpPhase::InFlight) continue;
        for (PMDL m = irp->MdlAddress; m && k.mdls.count(m); m = m->Next)
            if (m == mdl) violation(call, "the MDL belongs to an IRP in flight");
    }
    k.mdls.erase(mdl);
    std::memset(mdl, 0xDD, sizeof(MDL));
    std::free(mdl);
}

}  // namespace

// The MDL is not linked to an IRP here; free_request_mdls_locked reaches it only through an IRP's
// MdlAddress chain.
PMDL lock_buffer_locked(KernelState& k, PVOID buffer, ULONG length, LOCK_OPERATION operation) {
    PMDL mdl = allocate_locked(k, buffer, length, true);
    lock_locked(k, mdl, operation, "the I/O manager");
    return mdl;
}

// Frees the whole chain, MDLs added by IoAllocateMdl included. Each is unlocked first where
// needed, since free_locked refuses locked pages.
void free_request_mdls_locked(KernelState& k, PIRP irp) {
    for (PMDL mdl = irp->MdlAddress; mdl;) {
        // Read before free_locked, which overwrites the MDL and frees it.
        PMDL next = mdl->Next;
        if (mdl->MdlFlags & MDL_PAGES_LOCKED) unlock_locked(k, mdl, "the completion of a direct request");
        free_locked(k, mdl, "the completion of a direct request");
        mdl = next;
    }
    irp->MdlAddress = nullptr;
}

// Counts from now: after 5 mapping calls, nth 2 sets 7, so the second call from here fails. With
// nth 0 the next call already counts past the mark, so it does not fail.
void Kernel::fail_mdl_mapping(ULONG nth) {
    std::lock_guard lock(state_->m);
    state_->mapping_fail_at = state_->mapping_calls + nth;
}

size_t Kernel::mdls() const {
    std::lock_guard lock(state_->m);
    return state_->mdls.size();
}

size_t Kernel::usbd_version_calls() const {
    std::lock_guard lock(state_->m);
    return state_->usbd_version_calls;
}

}  // namespace winsim

using namespace winsim;

PMDL NTAPI IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota,
                         PIRP Irp) {
    (void)ChargeQuota;
    require_irql_at_most("IoAllocateMdl", DISPATCH_LEVEL);
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    forbid_in_data_path_locked(k, "IoAllocateMdl", "an MDL allocation");
    PMDL mdl = allocate_locked(k, VirtualAddress, Length, false);
    if (Irp && !SecondaryBuffer) {
        // Replaces whatever the IRP pointed to, without freeing it.
        Irp->MdlAddress = mdl;
    } else if (Irp) {
        // Walks the links themselves rather than the MDLs, so an empty chain needs no case of its
        // own: last is then MdlAddress.
        PMDL* last = &Irp->MdlAddress;
        while (*last) last = &(*last)->Next;
        *last = mdl;
    }
    return mdl;
}

VOID NTAPI IoFreeMdl(PMDL Mdl) {
    require_irql_at_most("IoFreeMdl", DISPATCH_LEVEL);
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    if (rec_of(k, Mdl, "IoFreeMdl").io_manager)
        violation("IoFreeMdl", "the MDL is the I/O manager's, freed at completion");
    free_locked(k, Mdl, "IoFreeMdl");
}

VOID NTAPI MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList) {
    require_irql_at_most("MmBuildMdlForNonPagedPool", DISPATCH_LEVEL);
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    PMDL mdl = MemoryDescriptorList;
    rec_of(k, mdl, "MmBuildMdlForNonPagedPool");
    if (mdl->MdlFlags & MDL_PAGES_LOCKED)
        violation("MmBuildMdlForNonPagedPool", "the MDL's pages are locked");
    auto a = reinterpret_cast<uintptr_t>(MmGetMdlVirtualAddress(mdl));
    // upper_bound gives the first block that starts after a, so only the one before it can contain
    // a. For a block at 0x1000 of size 0x100, 0x1080 is inside and 0x1100 is not. An address in no
    // pool block passes.
    auto block = k.pool.upper_bound(a);
    if (block != k.pool.begin()) {
        --block;
        // A block of size 0 still counts as covering its own start address.
        bool inside = a < block->first + std::max<size_t>(block->second.size, 1);
        if (inside && (block->second.type == PagedPool || block->second.type == PagedPoolCacheAligned))
            violation("MmBuildMdlForNonPagedPool", "the MDL describes paged pool");
    }
    mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
    // MDL_MAPPED_TO_SYSTEM_VA stays clear, so MmUnmapLockedPages refuses this address: there is no
    // mapping to undo.
    mdl->MappedSystemVa = reinterpret_cast<PVOID>(a);
}

VOID NTAPI MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                               LOCK_OPERATION Operation) {
    (void)AccessMode;
    // Lower than the DISPATCH_LEVEL of the other calls, since in NT locking may have to page
    // memory in, which cannot be done at DISPATCH_LEVEL.
    require_irql_at_most("MmProbeAndLockPages", APC_LEVEL);
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    lock_locked(k, MemoryDescriptorList, Operation, "MmProbeAndLockPages");
}

VOID NTAPI MmUnlockPages(PMDL MemoryDescriptorList) {
    require_irql_at_most("MmUnlockPages", DISPATCH_LEVEL);
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    unlock_locked(k, MemoryDescriptorList, "MmUnlockPages");
}

namespace {
// The mapping both mapping calls make of a locked MDL.
PVOID map_locked(PMDL mdl, ULONG bugCheckOnFailure, const char* call) {
    require_irql_at_most(call, DISPATCH_LEVEL);
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    rec_of(k, mdl, call);
    if (!(mdl->MdlFlags & MDL_PAGES_LOCKED)) violation(call, "the MDL's pages are not locked");
    if (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) violation(call, "the MDL is mapped to system space already");
    // Only calls that passed the checks above are counted. Clearing the mark makes the failure
    // happen once, and the MDL stays locked and unmapped, so a later try can succeed.
    if (++k.mapping_calls == k.mapping_fail_at) {
        k.mapping_fail_at = 0;
        if (bugCheckOnFailure) violation(call, "a failed mapping with BugCheckOnFailure set");
        return nullptr;
    }
    mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    // The mapping is the buffer's own address, byte offset included, not the start of its page.
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    return mdl->MappedSystemVa;
}
}  // namespace

PVOID NTAPI MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                         MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                         ULONG BugCheckOnFailure, ULONG Priority) {
    (void)CacheType;
    (void)Priority;
    if (AccessMode != KernelMode || RequestedAddress)
        violation("MmMapLockedPagesSpecifyCache",
                  "only kernel-mode mappings at an address of the kernel's choice are modelled");
    return map_locked(MemoryDescriptorList, BugCheckOnFailure, "MmMapLockedPagesSpecifyCache");
}

PVOID NTAPI MmMapLockedPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode) {
    if (AccessMode != KernelMode)
        violation("MmMapLockedPages", "a user-mode mapping (only kernel-mode mappings are modelled)");
    // With FALSE, a failure set by fail_mdl_mapping comes back as a null pointer instead of a
    // violation.
    return map_locked(MemoryDescriptorList, FALSE, "MmMapLockedPages");
}

VOID NTAPI MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) {
    require_irql_at_most("MmUnmapLockedPages", DISPATCH_LEVEL);
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    PMDL mdl = MemoryDescriptorList;
    rec_of(k, mdl, "MmUnmapLockedPages");
    // The flag is tested as well as the address, because MmBuildMdlForNonPagedPool sets
    // MappedSystemVa without it.
    if (!(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) || BaseAddress != mdl->MappedSystemVa)
        violation("MmUnmapLockedPages", "%p is no mapping of the MDL", BaseAddress);
    // The pages stay locked, so the MDL can be mapped again, and it still needs MmUnlockPages
    // before IoFreeMdl.
    mdl->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
    mdl->MappedSystemVa = nullptr;
}
