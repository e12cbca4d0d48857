#include "windows/sim/nt/low_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace winsim {

LowMemory::LowMemory(size_t bytes) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_ = (bytes + page - 1) / page * page;
    if (size_ == 0) size_ = page;
    void* area = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (area == MAP_FAILED || reinterpret_cast<uintptr_t>(area) + size_ > (uint64_t{1} << 32)) {
        std::fprintf(stderr, "winsim: no room for %zu bytes below 4 GiB (%s)\n", size_,
                     area == MAP_FAILED ? std::strerror(errno) : "mapped above it");
        std::exit(3);
    }
    data_ = static_cast<uint8_t*>(area);
}

LowMemory::~LowMemory() { munmap(data_, size_); }

uint32_t LowMemory::address(size_t offset) const {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data_) + offset);
}

}  // namespace winsim
