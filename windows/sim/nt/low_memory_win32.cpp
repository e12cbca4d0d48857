// The low memory of a 32-bit Windows program (tvkd-sim.dll): all of its
// memory lies below 4 GiB, so VirtualAlloc's pages serve, with the guard page
// made inaccessible the same way.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "windows/sim/nt/low_memory.h"

namespace winsim {
namespace {

size_t page_size() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
}

void* map_at(void* address, size_t bytes) {
    return VirtualAlloc(address, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void* map_anywhere(size_t bytes) {
    void* area = map_at(nullptr, bytes);
    if (!area) {
        std::fprintf(stderr, "winsim: no room for %lu bytes (error %lu)\n", static_cast<unsigned long>(bytes),
                     GetLastError());
        std::exit(3);
    }
    return area;
}

}  // namespace

LowMemory::LowMemory(size_t bytes) {
    size_t page = page_size();
    size_ = (bytes + page - 1) / page * page;
    if (size_ == 0) size_ = page;
    data_ = static_cast<uint8_t*>(map_anywhere(size_));
}

LowMemory::~LowMemory() { VirtualFree(data_, 0, MEM_RELEASE); }

GuardedArea::GuardedArea(size_t bytes, uintptr_t* next) {
    size_t page = page_size();
    size_ = bytes ? bytes : 1;
    size_t body = (size_ + page - 1) / page * page;
    mapped_ = body + page;
    // VirtualAlloc places at multiples of its allocation granularity (64 KiB).
    const uintptr_t granularity = 0x10000;
    if (next) {
        uintptr_t at = (*next + granularity - 1) / granularity * granularity;
        if (at + mapped_ <= 0x80000000u && (mapping_ = map_at(reinterpret_cast<void*>(at), mapped_))) {
            *next = at + mapped_ + page;
        }
    }
    if (!mapping_) mapping_ = map_anywhere(mapped_);
    DWORD old;
    VirtualProtect(static_cast<uint8_t*>(mapping_) + body, page, PAGE_NOACCESS, &old);
    data_ = static_cast<uint8_t*>(mapping_) + (body - size_);
}

GuardedArea::~GuardedArea() { VirtualFree(mapping_, 0, MEM_RELEASE); }

}  // namespace winsim
