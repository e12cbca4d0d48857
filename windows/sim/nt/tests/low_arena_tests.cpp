// The low arena: every block lies below 4 GiB at its alignment, blocks in use
// never overlap, and what is given back is joined again, whatever the order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "windows/sim/nt/low_arena.h"

namespace winsim {
namespace {

// Exercises an arena that hands out aligned blocks with addresses that fit in 32 bits. The tests
// hold many blocks at once and compare addresses to find overlaps, release them in different
// orders to see the free ranges merge, and run several threads that check their own byte patterns.
// Most build an arena of their own; the one for the owning block type uses the shared arena and so
// compares counts with a starting value. The last test expects a bad release to end the process.
constexpr size_t kArea = size_t{4} << 20;  // what the arena maps at a time

// Turns pointers into integers, so that addresses of unrelated blocks can be compared and added
// to.
uintptr_t at(const void* p) { return reinterpret_cast<uintptr_t>(p); }

struct Shape {
    size_t bytes;
    size_t alignment;
};

TEST(LowArenaTest, BlocksOfEveryShapeAreAlignedLowAndApart) {
    // The sizes sit around the edges: nothing, one byte, just below and at 16, exactly one area,
    // and one byte more than an area, which cannot fit in a single one.
    const Shape shapes[] = {{0, 16},   {1, 16},      {15, 16},    {16, 16},    {17, 32},
                            {100, 64}, {3000, 4096}, {24592, 16}, {kArea, 16}, {kArea + 1, 4096}};
    LowArena arena;
    std::vector<std::pair<void*, Shape>> blocks;
    for (int round = 0; round < 3; ++round) {
        for (const Shape& shape : shapes) {
            void* block = arena.allocate(shape.bytes, shape.alignment);
            SCOPED_TRACE(testing::Message() << shape.bytes << " bytes at " << shape.alignment);
            EXPECT_EQ(at(block) % shape.alignment, 0u);
            // A block of 0 bytes is counted as one byte, so it too needs an address of its own. A
            // block may end exactly at 4 GiB, hence the less-or-equal.
            EXPECT_LE(at(block) + std::max<size_t>(shape.bytes, 1), uint64_t{1} << 32);
            EXPECT_EQ(arena.size_of(block), shape.bytes);
            std::memset(block, round + 1, std::max<size_t>(shape.bytes, 1));
            blocks.emplace_back(block, shape);
        }
    }
    EXPECT_EQ(arena.blocks_in_use(), blocks.size());
    // Once sorted by address, comparing neighbours is enough: if each block ends before the next
    // begins, no two overlap.
    std::sort(blocks.begin(), blocks.end(), [](auto& a, auto& b) { return at(a.first) < at(b.first); });
    for (size_t i = 1; i < blocks.size(); ++i)
        EXPECT_LE(at(blocks[i - 1].first) + std::max<size_t>(blocks[i - 1].second.bytes, 1),
                  at(blocks[i].first));
    for (auto& [block, shape] : blocks) arena.release(block);
    EXPECT_EQ(arena.blocks_in_use(), 0u);
    EXPECT_EQ(arena.bytes_in_use(), 0u);
    EXPECT_EQ(arena.size_of(blocks.front().first), 0u);
}

// Blocks filling part of the first area given back in the order named; a
// block of the whole area then lies where the first one did only if every
// freed range was joined with its neighbours again.
TEST(LowArenaTest, ReleasedRangesAreJoinedInAnyOrder) {
    struct Order {
        const char* name;
        std::vector<int> indices;
    };
    const Order orders[] = {{"forward", {0, 1, 2, 3, 4}},
                            {"backward", {4, 3, 2, 1, 0}},
                            {"middle first", {2, 1, 3, 0, 4}},
                            {"every other first", {0, 2, 4, 1, 3}}};
    for (const Order& order : orders) {
        SCOPED_TRACE(order.name);
        LowArena arena;
        std::vector<void*> blocks;
        // Together 79212 bytes, far below the 4194304 of one area, so the rest of the area stays
        // free behind them.
        for (size_t bytes : {100, 5000, 16, 70000, 4096}) blocks.push_back(arena.allocate(bytes, 16));
        for (int i : order.indices) arena.release(blocks[i]);
        // Needs the full area in one piece. A single range left unjoined would force the arena to
        // map another area, and the address would differ from the first block's.
        void* whole = arena.allocate(kArea, 16);
        EXPECT_EQ(whole, blocks[0]);
        arena.release(whole);
    }
}

TEST(LowArenaTest, LowBlocksAreZeroedAndGivenBackWhenTheyGo) {
    LowArena& arena = LowArena::shared();
    // Other code may hold blocks of the shared arena, so the checks count from here and not from
    // zero.
    size_t before = arena.blocks_in_use();
    {
        LowBlock block(24592);
        EXPECT_EQ(arena.blocks_in_use(), before + 1);
        EXPECT_TRUE(std::all_of(block.data(), block.data() + block.size(), [](uint8_t b) { return b == 0; }));
        EXPECT_EQ(block.address(8), static_cast<uint32_t>(at(block.data()) + 8));
        LowBlock moved = std::move(block);
        EXPECT_EQ(block.data(), nullptr);
        EXPECT_EQ(arena.blocks_in_use(), before + 1);
        // The assignment gives back the 24592-byte block and takes over the 16-byte one, so the
        // count stays one above the start.
        moved = LowBlock(16);
        EXPECT_EQ(arena.blocks_in_use(), before + 1);
    }
    EXPECT_EQ(arena.blocks_in_use(), before);
}

// Threads taking and giving back blocks at once each find their own pattern
// intact: no two blocks in use share a byte.
TEST(LowArenaTest, ThreadsNeverShareABlock) {
    LowArena arena;
    std::atomic<int> damaged{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&arena, &damaged, t] {
            std::vector<std::pair<uint8_t*, size_t>> held;
            for (int i = 0; i < 3000; ++i) {
                // Gives sizes from 16 to 715 that differ between threads: for t = 1 and i = 2 it
                // is 16 + 85 = 101. The alignment below cycles through 16, 32 and 64.
                size_t bytes = 16 + (i * 37 + t * 11) % 700;
                auto block = static_cast<uint8_t*>(arena.allocate(bytes, 16 << (i % 3)));
                std::memset(block, t + 1, bytes);
                held.emplace_back(block, bytes);
                // Keeps at most 8 blocks per thread after each turn. The ninth makes one of them
                // be checked and released, which mixes old and new blocks.
                if (held.size() > 8) {
                    auto [old, size] = held[i % held.size()];
                    // The pattern must be read before the release, because another thread may take
                    // and fill the block right after it.
                    if (std::any_of(old, old + size, [t](uint8_t b) { return b != t + 1; })) ++damaged;
                    arena.release(old);
                    held.erase(held.begin() + static_cast<long>(i % held.size()));
                }
            }
            for (auto [block, size] : held) arena.release(block);
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(damaged.load(), 0);
    EXPECT_EQ(arena.blocks_in_use(), 0u);
}

TEST(LowArenaDeathTest, ReleasingWhatIsNoBlockEndsTheProcess) {
    LowArena arena;
    static char elsewhere[16];
    EXPECT_DEATH(arena.release(elsewhere), "low arena: releasing what is no block of it");
    auto block = static_cast<char*>(arena.allocate(64, 16));
    // EXPECT_DEATH runs its statement in a child process, so the block is still in use here
    // afterwards and the release below is a valid one. The address tried lies inside the block and
    // is well aligned, but it is not the block's start.
    EXPECT_DEATH(arena.release(block + 16), "low arena: releasing what is no block of it");
    arena.release(block);
    EXPECT_DEATH(arena.release(block), "low arena: releasing what is no block of it");
}

}  // namespace
}  // namespace winsim
