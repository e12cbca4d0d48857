/*
 * Each replaced entry point checks the calling thread's flag, bumps the matching atomic in the
 * shared counter if it is on, and hands the request to glibc. The flag is per thread but the
 * counter is not, so threads counting at the same time add to the same totals. operator new skips
 * malloc and goes straight to glibc, so one new adds to news alone.
 */
#include "counting.h"

#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <new>

// Our operator new takes from malloc, and our operator delete gives back to
// free; g++ sees only the second half of that pairing.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace no_alloc {
Counter counter;
namespace {
thread_local bool counting_here = false;
}
void set_counting(bool on) { counting_here = on; }
bool counting() { return counting_here; }
}  // namespace no_alloc

// glibc's own allocator under the names it exports for interposers.
extern "C" {
// Calling these instead of malloc and free keeps the replacements below from calling themselves.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
}

namespace {

using no_alloc::counting;
void count_malloc() {
    if (counting()) no_alloc::counter.mallocs.fetch_add(1, std::memory_order_relaxed);
}

void* counted_new(size_t n, size_t align) {
    if (counting()) no_alloc::counter.news.fetch_add(1, std::memory_order_relaxed);
    // operator new owes its caller a non-null pointer even for 0 bytes, so 0 becomes 1.
    const size_t size = n == 0 ? 1 : n;
    void* p = align == 0 ? __libc_malloc(size) : __libc_memalign(align, size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void counted_delete(void* p) {
    if (p != nullptr && counting()) no_alloc::counter.frees.fetch_add(1, std::memory_order_relaxed);
    __libc_free(p);
}

}  // namespace

extern "C" {
void* malloc(size_t n) {
    count_malloc();
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
    count_malloc();
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
    // Adds one to mallocs and nothing to frees, even when the block moves.
    count_malloc();
    return __libc_realloc(p, n);
}
void free(void* p) {
    if (p != nullptr && counting()) no_alloc::counter.frees.fetch_add(1, std::memory_order_relaxed);
    __libc_free(p);
}
void* memalign(size_t align, size_t n) {
    count_malloc();
    return __libc_memalign(align, n);
}
void* aligned_alloc(size_t align, size_t n) {
    count_malloc();
    return __libc_memalign(align, n);
}
int posix_memalign(void** out, size_t align, size_t n) {
    count_malloc();
    // A power of two shares no bit with its predecessor: 64 & 63 is 0, but 24 & 23 is 16 and is
    // refused. Errors are returned with *out untouched.
    if (align < sizeof(void*) || (align & (align - 1)) != 0) return 22;  // EINVAL
    void* p = __libc_memalign(align, n);
    if (p == nullptr) return 12;  // ENOMEM
    *out = p;
    return 0;
}
}

// The library's array and nothrow forms call these, so they are counted too.
void* operator new(size_t n) { return counted_new(n, 0); }
void* operator new(size_t n, std::align_val_t a) { return counted_new(n, static_cast<size_t>(a)); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_delete(p); }
void operator delete(void* p, size_t) noexcept { counted_delete(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { counted_delete(p); }
