/*
 * Maps pages below 4 GiB with mmap and ends the process when there is no room. LowMemory takes
 * whole pages; GuardedArea adds one page without access and places its bytes right against it.
 * Each destructor unmaps the full mapping its constructor made.
 */
#include "windows/sim/nt/low_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace winsim {
namespace {

void* map_low(size_t bytes) {
    void* area = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    // The end is checked too, as a mapping could start below 4 GiB and reach past it; ending
    // exactly there is allowed.
    if (area == MAP_FAILED || reinterpret_cast<uintptr_t>(area) + bytes > (uint64_t{1} << 32)) {
        std::fprintf(stderr, "winsim: no room for %zu bytes below 4 GiB (%s)\n", bytes,
                     area == MAP_FAILED ? std::strerror(errno) : "mapped above it");
        std::exit(3);
    }
    return area;
}

size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

}  // namespace

LowMemory::LowMemory(size_t bytes) {
    size_t page = page_size();
    size_ = (bytes + page - 1) / page * page;
    if (size_ == 0) size_ = page;
    data_ = static_cast<uint8_t*>(map_low(size_));
}

LowMemory::~LowMemory() { munmap(data_, size_); }

GuardedArea::GuardedArea(size_t bytes, uintptr_t* next) {
    size_t page = page_size();
    size_ = bytes ? bytes : 1;
    size_t body = (size_ + page - 1) / page * page;
    mapped_ = body + page;
    if (next && *next + mapped_ <= (uint64_t{1} << 32)) {
        void* area = mmap(reinterpret_cast<void*>(*next), mapped_, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (area != MAP_FAILED && area == reinterpret_cast<void*>(*next)) {
            mapping_ = area;
            *next += mapped_ + page;  // a gap of one more page between areas
        } else if (area != MAP_FAILED) {
            munmap(area, mapped_);  // a kernel without MAP_FIXED_NOREPLACE placed it elsewhere
        }
    }
    // Reached without next, past the limit or when the wanted place was taken; *next then stays
    // unchanged.
    if (!mapping_) mapping_ = map_low(mapped_);
    mprotect(static_cast<uint8_t*>(mapping_) + body, page, PROT_NONE);
    // With 4096-byte pages, 100 bytes start at offset 3996 of the mapping, so the byte after the
    // last is the first of the guard page.
    data_ = static_cast<uint8_t*>(mapping_) + (body - size_);
}

GuardedArea::~GuardedArea() { munmap(mapping_, mapped_); }

}  // namespace winsim
