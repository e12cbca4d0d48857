#pragma once
// Emulated RAM: a byte vector whose storage comes zeroed from the allocator,
// so building a board does not touch every page of its 64 or 128 MiB.
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

namespace machine {

template <class T>
struct ZeroedAllocator {
    using value_type = T;
    ZeroedAllocator() = default;
    template <class U>
    ZeroedAllocator(const ZeroedAllocator<U>&) {}

    T* allocate(size_t n) {
        void* p = std::calloc(n, sizeof(T));
        if (!p) throw std::bad_alloc();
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
