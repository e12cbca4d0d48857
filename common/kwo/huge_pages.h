#pragma once
// Advice on the pages behind large buffers.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace kwo {

// Asks for huge pages behind the 2 MiB-aligned interior of a large buffer: the
// emulated memories and the payloads copied from them are touched page by page,
// and one fault per 2 MiB costs far less than one per 4 KiB. Only advice: the
// kernel may ignore it, and a system without the advice goes without.
inline void advise_huge_pages(void* p, size_t n) {
#if defined(MADV_HUGEPAGE)
    constexpr uintptr_t HUGE = uintptr_t(2) << 20;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + HUGE - 1) & ~(HUGE - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(HUGE - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)p, (void)n;
#endif
}

}  // namespace kwo
