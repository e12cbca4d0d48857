// Pool allocation for kernel classes: the operators are members of this base,
// never global replacements, so that the Linux test binaries keep their own
// global operator new and delete.
#pragma once

#include <stddef.h>

#include "windows/kernel/platform.h"

class PoolObject {
  public:
    // new (pool type, tag) T(...): a zero-filled block of the given pool with the
    // tag, or null (the constructor then does not run).
    static void* operator new(size_t size, POOL_TYPE pool, ULONG tag) noexcept {
        void* block = ExAllocatePoolWithTag(pool, size, tag);
        if (block) {
            RtlZeroMemory(block, size);
        }
        return block;
    }
    // The placement form that matches the new above, and the plain and sized
    // forms of delete (C++14 and later call the sized one).
    static void operator delete(void* block, POOL_TYPE, ULONG) noexcept { Free(block); }
    static void operator delete(void* block) noexcept { Free(block); }
    static void operator delete(void* block, size_t) noexcept { Free(block); }

  protected:
    PoolObject() = default;
    ~PoolObject() = default;

  private:
    static void Free(void* block) {
        if (block) {
            ExFreePool(block);
        }
    }
};

// A zero-filled block of non-paged pool with the driver's tag, or null; and
// its release (nothing for null).
inline PVOID AllocateZeroed(SIZE_T bytes) {
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, bytes, kTvkdTag);
    if (block) {
        RtlZeroMemory(block, bytes);
    }
    return block;
}

inline void FreeBlock(PVOID block) {
    if (block) {
        ExFreePoolWithTag(block, kTvkdTag);
    }
}
