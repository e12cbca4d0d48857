#pragma once
// The panel skin's pictures as 8-bit images, and the allocator of the large
// buffers they are drawn in.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

namespace kwo_plugin::skin::assets {

// Plain allocation, except that buffers of 2 MiB and more are aligned to
// 2 MiB and offered to the kernel for huge pages: a scale-2 canvas is 43 MB,
// and touching it page by page costs more than drawing it.
template <class T>
struct LargeAllocator {
    using value_type = T;
    static constexpr size_t HUGE_PAGE = size_t(2) << 20;
    LargeAllocator() = default;
    template <class U>
    LargeAllocator(const LargeAllocator<U>&) {}
    T* allocate(size_t n) {
        const size_t bytes = n * sizeof(T);
        if (bytes < HUGE_PAGE) return static_cast<T*>(::operator new(bytes));
        const size_t rounded = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
        void* p = ::operator new(rounded, std::align_val_t(HUGE_PAGE));
        (void)madvise(p, rounded, MADV_HUGEPAGE);
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) {
        if (n * sizeof(T) < HUGE_PAGE)
            ::operator delete(p);
        else
            ::operator delete(p, std::align_val_t(HUGE_PAGE));
    }
    template <class U>
    bool operator==(const LargeAllocator<U>&) const {
        return true;
    }
};

// Straight RGBA, 4 bytes a pixel, row-major, top row first.
struct Rgba {
    std::vector<uint8_t, LargeAllocator<uint8_t>> data;
    uint32_t width = 0, height = 0;
    const uint8_t* pixel(uint32_t x, uint32_t y) const { return &data[(size_t(y) * width + x) * 4]; }
};

// The image `render(scale)` for scale 1 or 2 (any other value counts as
// the nearer one), made once for the whole process on first use: callers of
// a scale wait for that one rendering and all get the same image. These
// are the process-wide pictures of the panel skin; they hold no
// instance's state.
template <Rgba (*Render)(uint32_t)>
const Rgba& once_per_scale(uint32_t scale) {
    static std::once_flag once[2];
    static Rgba images[2];
    const uint32_t k = scale >= 2 ? 1 : 0;
    std::call_once(once[k], [k] { images[k] = Render(k + 1); });
    return images[k];
}

}  // namespace kwo_plugin::skin::assets
