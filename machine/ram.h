#pragma once
// Emulated RAM: a byte vector whose storage comes zeroed from the allocator,
// so building a board does not touch every page of its 64 or 128 MiB.
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

namespace machine {

// Asks for huge pages behind the 2 MiB-aligned interior of a large buffer: the
// emulated memories and the payloads copied from them are touched page by page,
// and one fault per 2 MiB costs far less than one per 4 KiB. Only advice: the
// kernel may ignore it.
inline void advise_huge_pages(void* p, size_t n) {
    constexpr uintptr_t HUGE = uintptr_t(2) << 20;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + HUGE - 1) & ~(HUGE - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(HUGE - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

template <class T>
struct ZeroedAllocator {
    using value_type = T;
    ZeroedAllocator() = default;
    template <class U>
    ZeroedAllocator(const ZeroedAllocator<U>&) {}

    T* allocate(size_t n) {
        void* p = std::calloc(n, sizeof(T));
        if (!p) throw std::bad_alloc();
        if (n * sizeof(T) >= (size_t(8) << 20)) advise_huge_pages(p, n * sizeof(T));
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) { std::free(p); }
    // The storage is already zero: value-initialising leaves it untouched.
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
    }
    bool operator==(const ZeroedAllocator&) const { return true; }
};

using RamBytes = std::vector<uint8_t, ZeroedAllocator<uint8_t>>;

}  // namespace machine
