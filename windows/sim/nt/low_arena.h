// The low arena: aligned blocks below 4 GiB for everything one side hands the
// other by a 32-bit flat address, as all memory is addressed on Windows 98/ME.
// The stand-in kernel's pool takes its blocks from here, so a pool address fits
// a 32-bit word in the 64-bit Linux build too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "windows/sim/nt/low_memory.h"

namespace winsim {

class LowArena {
  public:
    // The arena of the process; it grows by areas of LowMemory and never
    // shrinks.
    static LowArena& shared();

    // A block of at least one byte, its start a multiple of alignment (a
    // power of two; at least 16). Its contents are undefined.
    void* allocate(size_t bytes, size_t alignment = 16);
    // Gives back a block of allocate; ends the process with a message for any
    // other pointer.
    void release(void* block);
    // The size asked for a block of allocate, 0 for any other pointer.
    size_t size_of(const void* block) const;
    // Bytes in use, and the number of blocks in use.
    size_t bytes_in_use() const;
    size_t blocks_in_use() const;

    LowArena() = default;
    LowArena(const LowArena&) = delete;
    LowArena& operator=(const LowArena&) = delete;

  private:
    struct Range {
        size_t start;
        size_t length;
    };
    struct Area {
        std::unique_ptr<LowMemory> memory;
        std::map<size_t, size_t> free;  // start -> length; two ranges never touch
    };
    struct Used {
        size_t area;
        Range range;  // what the block took, alignment padding included
        size_t asked;
    };
    void* take_locked(size_t area, size_t bytes, size_t alignment);

    mutable std::mutex m_;
    std::vector<Area> areas_;
    std::map<uintptr_t, Used> used_;  // by the block's address
    size_t bytes_ = 0;
};

// A block of the shared arena, given back when it goes.
class LowBlock : public FlatBytes {
  public:
    LowBlock() = default;
    // Zero-filled.
    explicit LowBlock(size_t bytes, size_t alignment = 16);
    ~LowBlock();
    LowBlock(LowBlock&& other) noexcept { *this = std::move(other); }
    LowBlock& operator=(LowBlock&& other) noexcept;
};

}  // namespace winsim
