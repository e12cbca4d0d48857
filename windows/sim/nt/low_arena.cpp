/*
 * Hands out aligned blocks from large mappings below 4 GiB and takes them back. allocate searches
 * the areas in order for the first free range that fits and adds an area when none does; release
 * finds the block by its address and joins its range with free neighbours. The free ranges and the
 * map of used blocks change together under one mutex. LowBlock holds one block of the shared arena
 * and releases it on destruction.
 */
#include "windows/sim/nt/low_arena.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WINSIM_ARENA_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define WINSIM_ARENA_ASAN 1
#endif
#if defined(WINSIM_ARENA_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace winsim {
namespace {

constexpr size_t kAreaBytes = size_t{4} << 20;
constexpr size_t kGrain = 16;

size_t round_up(size_t value, size_t to) { return (value + to - 1) / to * to; }

// Free memory of the arena is out of bounds for the address sanitizer, so a
// use after release is reported there as for the heap.
void mark_free(void* at, size_t length) {
#if defined(WINSIM_ARENA_ASAN)
    ASAN_POISON_MEMORY_REGION(at, length);
#else
    (void)at;
    (void)length;
#endif
}

void mark_used(void* at, size_t length) {
#if defined(WINSIM_ARENA_ASAN)
    ASAN_UNPOISON_MEMORY_REGION(at, length);
#else
    (void)at;
    (void)length;
#endif
}

[[noreturn]] void arena_fault(const char* what, const void* block) {
    std::fprintf(stderr, "winsim: low arena: %s %p\n", what, block);
    std::abort();
}

}  // namespace

LowArena& LowArena::shared() {
    static LowArena* arena = new LowArena;  // outlives every static that frees into it
    return *arena;
}

void* LowArena::take_locked(size_t index, size_t bytes, size_t alignment) {
    Area& area = areas_[index];
    auto base = reinterpret_cast<uintptr_t>(area.memory->data());
    for (auto it = area.free.begin(); it != area.free.end(); ++it) {
        size_t start = it->first, length = it->second;
        // The address is aligned, not the offset, since an area itself starts only at a page
        // boundary. With base 0x40001000, start 0x10 and alignment 0x2000, aligned becomes 0x1000.
        size_t aligned = round_up(base + start, alignment) - base;
        // The order of the tests matters: with more padding than length, the unsigned subtraction
        // in the second would wrap to a huge value.
        if (aligned - start > length || length - (aligned - start) < bytes) continue;
        size_t end = start + length;
        area.free.erase(it);
        // The padding before the block stays free; so does what is left after it.
        if (aligned > start) area.free.emplace(start, aligned - start);
        if (aligned + bytes < end) area.free.emplace(aligned + bytes, end - aligned - bytes);
        void* block = area.memory->data() + aligned;
        used_.emplace(reinterpret_cast<uintptr_t>(block), Used{index, {aligned, bytes}, 0});
        return block;
    }
    return nullptr;
}

void* LowArena::allocate(size_t bytes, size_t alignment) {
    if (alignment < kGrain) alignment = kGrain;
    if (alignment & (alignment - 1))
        arena_fault("an alignment that is no power of two for a block of", nullptr);
    // A request for 0 bytes still takes 16, so each block has an address of its own; asked keeps
    // the 0.
    size_t taken = round_up(bytes ? bytes : 1, kGrain);
    std::lock_guard lock(m_);
    void* block = nullptr;
    for (size_t i = 0; i < areas_.size() && !block; ++i) block = take_locked(i, taken, alignment);
    if (!block) {
        Area area;
        // The padding is less than alignment, so taken + alignment leaves room wherever the area
        // starts, and the second take_locked finds a block.
        area.memory = std::make_unique<LowMemory>(std::max(kAreaBytes, taken + alignment));
        area.free.emplace(0, area.memory->size());
        mark_free(area.memory->data(), area.memory->size());
        areas_.push_back(std::move(area));
        block = take_locked(areas_.size() - 1, taken, alignment);
    }
    Used& used = used_.at(reinterpret_cast<uintptr_t>(block));
    used.asked = bytes;
    bytes_ += taken;
    mark_used(block, taken);
    return block;
}

void LowArena::release(void* block) {
    std::lock_guard lock(m_);
    auto it = used_.find(reinterpret_cast<uintptr_t>(block));
    if (it == used_.end()) arena_fault("releasing what is no block of it:", block);
    // A copy, as erasing the entry destroys the record that the steps below still need.
    Used used = it->second;
    used_.erase(it);
    bytes_ -= used.range.length;
    mark_free(block, used.range.length);
    std::map<size_t, size_t>& free = areas_[used.area].free;
    size_t start = used.range.start, end = start + used.range.length;
    // Joined with the free ranges right before and right after it.
    auto next = free.lower_bound(start);
    // Freeing [32, 64) between the free ranges 0 -> 32 and 64 -> 64 first moves end to 128, then
    // start to 0, which leaves the single range 0 -> 128.
    if (next != free.end() && next->first == end) {
        end += next->second;
        next = free.erase(next);
    }
    if (next != free.begin()) {
        auto before = std::prev(next);
        if (before->first + before->second == start) {
            start = before->first;
            free.erase(before);
        }
    }
    free.emplace(start, end - start);
}

size_t LowArena::size_of(const void* block) const {
    std::lock_guard lock(m_);
    auto it = used_.find(reinterpret_cast<uintptr_t>(block));
    return it == used_.end() ? 0 : it->second.asked;
}

size_t LowArena::bytes_in_use() const {
    std::lock_guard lock(m_);
    return bytes_;
}

size_t LowArena::blocks_in_use() const {
    std::lock_guard lock(m_);
    return used_.size();
}

// The arena may hand out memory used before, hence the memset. Even with bytes 0, data_ holds a
// real block that the destructor must give back.
LowBlock::LowBlock(size_t bytes, size_t alignment) {
    data_ = static_cast<uint8_t*>(LowArena::shared().allocate(bytes, alignment));
    size_ = bytes;
    std::memset(data_, 0, bytes);
}

LowBlock::~LowBlock() {
    if (data_) LowArena::shared().release(data_);
}

// The old block goes back before the other's is taken over; emptying other keeps its destructor
// from releasing the same block again.
LowBlock& LowBlock::operator=(LowBlock&& other) noexcept {
    if (this != &other) {
        if (data_) LowArena::shared().release(data_);
        data_ = other.data_;
        size_ = other.size_;
        other.data_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

}  // namespace winsim
