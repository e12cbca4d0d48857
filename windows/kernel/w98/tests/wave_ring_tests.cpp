// The kernel's cursors through a wave ring block, against the 16-bit side
// played through the block's byte offsets.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "windows/kernel/shared_types.h"
#include "windows/kernel/w98/tests/sixteen_bit_side.h"
#include "windows/kernel/w98/wave_ring.h"

namespace tvkd98_test {
namespace {

// Each test plays both users of one wave ring block: WaveSide submits buffers, reads states and
// stamps and frees entries through raw memory, while WaveRing moves the kernel's cursors over the
// same bytes. An entry goes from 0 (free) to 1 (submitted). On the output side it then goes to 3
// (stamped with its end position) and to 4 (done) once the position reaches that stamp; on the
// input side it goes straight from 1 to 4. The 16-bit side sets it back to 0 before using it
// again. The table cases compare end states and cursors, and the later tests cover wrap-around,
// the sequence around the position, and two threads at work without locks.
constexpr size_t kBlockBytes = 24592;
constexpr uint32_t kBufferBytes = 4096;

struct Fixture {
    // The eight buffers follow the block in one allocation, so buffer() takes 0 to 7; buffer(2)
    // begins at 24592 + 8192. This member must stay ahead of side, which is built from its data.
    winsim::LowBlock memory{kBlockBytes + 8 * kBufferBytes};
    WaveSide side{memory.data()};
    WaveRing ring{};

    WaveRingBlock* block() { return reinterpret_cast<WaveRingBlock*>(memory.data()); }
    uint32_t buffer(int n) { return memory.address(kBlockBytes + n * kBufferBytes); }
    // Left to each case, because order matters: an entry 0 submitted before the attach is current
    // right after it, while one submitted later needs PickCurrent.
    void attach() { ring.Attach(block()); }
    // The entry's flat address as the kernel finds it current.
    uint32_t current_address() {
        ULONG bytes;
        PUCHAR at = WaveRing::BufferOf(ring.CurrentEntry, &bytes);
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(at));
    }
};

struct WaveCase {
    const char* name;
    std::function<void(Fixture&)> run;
    const char* states;  // entries 0 to 5 afterwards
    // After three finished output buffers of which two have been played, these are 3, 3 and 2.
    // Done moves only on the output side; the input cases leave it at 0.
    LONG take, current, done;
};

// clang-format off
const WaveCase kWaveOutCases[] = {
    {"a finished buffer waits for the position to reach its stamp",
     [](Fixture& f) {
         f.side.submit(0, 100, f.buffer(0));
         f.attach();
         f.ring.FinishOut(100);
         EXPECT_EQ(f.side.stamp(0), 100u);
         // MarkPlayed returns how many entries it moved from 3 to 4. A stamp equal to the position
         // counts as reached, so 99 frees nothing and 100 frees the entry.
         EXPECT_EQ(f.ring.MarkPlayed(99), 0);
         EXPECT_EQ(f.side.state(0), 3);
         EXPECT_EQ(f.ring.MarkPlayed(100), 1);
     },
     "400000", 1, 1, 1},
    {"the done pass stops at the first stamp above the position",
     [](Fixture& f) {
         for (int i = 0; i < 3; ++i) f.side.submit(i, 100, f.buffer(i));
         f.attach();
         for (uint64_t stamp : {100, 200, 300}) f.ring.FinishOut(stamp);
         EXPECT_EQ(f.ring.MarkPlayed(250), 2);
     },
     "443000", 3, 3, 2},
    {"an open before the first buffer plays the next one submitted",
     [](Fixture& f) {
         f.attach();
         EXPECT_EQ(f.ring.PickCurrent(), nullptr);
         // Entry 0 gets buffer 2 here, so the address check shows that the buffer comes from the
         // entry's own fields and not from its index.
         f.side.submit(0, 100, f.buffer(2));
         ASSERT_NE(f.ring.PickCurrent(), nullptr);
         EXPECT_EQ(f.current_address(), f.buffer(2));
     },
     "100000", 0, 0, 0},
    {"a stream that ran dry plays the next buffer submitted",
     [](Fixture& f) {
         f.side.submit(0, 100, f.buffer(0));
         f.attach();
         f.ring.FinishOut(100);
         EXPECT_EQ(f.ring.CurrentEntry, nullptr);
         EXPECT_EQ(f.ring.PickCurrent(), nullptr);
         // The cursors already stand at 1 after the first finish, so the next buffer has to go
         // into entry 1 to be found.
         f.side.submit(1, 50, f.buffer(1));
         ASSERT_NE(f.ring.PickCurrent(), nullptr);
         EXPECT_EQ(f.current_address(), f.buffer(1));
     },
     "310000", 1, 1, 0},
    {"the next submitted entry becomes current as the last one is used up",
     [](Fixture& f) {
         f.side.submit(0, 100, f.buffer(0));
         f.side.submit(1, 100, f.buffer(1));
         f.attach();
         EXPECT_EQ(f.ring.SubmittedAfter(f.ring.CurrentEntry), &f.block()->Entries[1]);
         // FinishOut itself moves on to entry 1, since that is already submitted; no PickCurrent
         // is needed in between.
         f.ring.FinishOut(100);
         EXPECT_EQ(f.current_address(), f.buffer(1));
     },
     "310000", 1, 1, 0},
    {"a reset returns submitted and stamped entries at once and starts over",
     [](Fixture& f) {
         for (int i = 0; i < 4; ++i) f.side.submit(i, 100, f.buffer(i));
         f.attach();
         f.ring.FinishOut(100);
         f.ring.FinishOut(200);
         // Entries 0 and 1 wait in state 3 with stamps 100 and 200, and entries 2 and 3 are still
         // submitted. The flush stamps the latter two with 250 and makes all four done, without
         // waiting for a MarkPlayed.
         f.ring.FlushOut(250);
         for (int i = 2; i < 4; ++i) EXPECT_EQ(f.side.stamp(i), 250u) << i;
         f.ring.Publish(0);
         EXPECT_EQ(f.side.position(), 0u);
         EXPECT_EQ(f.ring.CurrentEntry, nullptr);
     },
     "444400", 4, 4, 4},
    {"a reset leaves free and done entries to the 16-bit side",
     [](Fixture& f) {
         f.side.submit(0, 100, f.buffer(0));
         // Entry 1 is free, which ends the flush there, so entry 2 keeps state 1.
         f.side.submit(2, 100, f.buffer(2));  // after a gap: not reached
         f.attach();
         f.ring.FinishOut(100);
         f.ring.MarkPlayed(100);
         f.ring.FlushOut(100);
     },
     "401000", 1, 1, 1},
};

const WaveCase kWaveInCases[] = {
    {"a full buffer is done at once",
     [](Fixture& f) {
         f.side.submit(0, 100, f.buffer(0));
         f.side.submit(1, 100, f.buffer(1));
         f.attach();
         f.ring.FinishIn();
         EXPECT_EQ(f.current_address(), f.buffer(1));
     },
     "410000", 1, 1, 0},
    {"a reset returns every submitted entry and moves the current cursor to the take cursor",
     [](Fixture& f) {
         for (int i = 0; i < 3; ++i) f.side.submit(i, 100, f.buffer(i));
         f.attach();
         f.ring.FinishIn();
         f.ring.FlushIn();
         EXPECT_EQ(f.ring.CurrentEntry, nullptr);
     },
     "444000", 3, 3, 0},
};
// clang-format on

void PrintTo(const WaveCase& c, std::ostream* os) { *os << c.name; }

class WaveRingCases : public ::testing::TestWithParam<WaveCase> {};

TEST_P(WaveRingCases, EndStates) {
    Fixture f;
    GetParam().run(f);
    EXPECT_EQ(f.side.states(0, 6), GetParam().states);
    EXPECT_EQ(f.ring.Take, GetParam().take);
    EXPECT_EQ(f.ring.Current, GetParam().current);
    EXPECT_EQ(f.ring.Done, GetParam().done);
}

INSTANTIATE_TEST_SUITE_P(WaveOut, WaveRingCases, ::testing::ValuesIn(kWaveOutCases), case_name<WaveCase>);
INSTANTIATE_TEST_SUITE_P(WaveIn, WaveRingCases, ::testing::ValuesIn(kWaveInCases), case_name<WaveCase>);

TEST(WaveRing, AnEntryWithoutUsableMemoryGivesNoBuffer) {
    Fixture f;
    struct {
        int32_t length;
        uint32_t address;
        bool usable;
    } const cases[] = {
        {100, f.buffer(0), true}, {0, f.buffer(0), false}, {-4, f.buffer(0), false}, {100, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << " bytes at 0x" << std::hex << c.address);
        f.side.submit(0, c.length, c.address);
        // Starts as a value no case expects, so a refused entry passes only if BufferOf writes 0
        // to it.
        ULONG bytes = 123;
        PUCHAR at = WaveRing::BufferOf(&f.block()->Entries[0], &bytes);
        EXPECT_EQ(at, c.usable ? FlatPointer(c.address) : nullptr);
        EXPECT_EQ(bytes, c.usable ? static_cast<ULONG>(c.length) : 0u);
    }
}

TEST(WaveRing, Entry1023IsFollowedByEntry0) {
    Fixture f;
    f.attach();
    for (int n = 0; n < 1030; ++n) {
        int i = n % 1024;
        ASSERT_EQ(f.side.state(i), 0) << n;
        f.side.submit(i, 4, f.buffer(0));
        ASSERT_NE(f.ring.PickCurrent(), nullptr) << n;
        f.ring.FinishOut(4u * (n + 1));
        ASSERT_EQ(f.ring.MarkPlayed(4u * (n + 1)), 1) << n;
        ASSERT_EQ(f.side.state(i), 4) << n;
        // Without this the second time round would find entry 0 still in state 4 when n reaches
        // 1024.
        f.side.set_state(i, 0);  // returned to the application
    }
    EXPECT_EQ(f.ring.Take, 1030 - 1024);
    EXPECT_EQ(f.side.stamp(1023), 4u * 1024);
    // Entry 0 was used twice: its first stamp, 4, is replaced by 4100 at n = 1024.
    EXPECT_EQ(f.side.stamp(0), 4u * 1025);
}

TEST(WaveRing, APositionIsReadWholeOrRetried) {
    // The kernel publishes positions whose two halves are equal; a reader
    // following the sequence rule (the sequence, the position, the sequence
    // again) never sees one whose halves differ, nor one going back.
    Fixture f;
    f.attach();
    constexpr uint64_t kLast = 200000;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        const uint8_t* block = f.memory.data();
        uint64_t last = 0;
        while (!stop.load()) {
            uint16_t before = __atomic_load_n(reinterpret_cast<const uint16_t*>(block + 8), __ATOMIC_ACQUIRE);
            uint32_t low = __atomic_load_n(reinterpret_cast<const uint32_t*>(block), __ATOMIC_RELAXED);
            uint32_t high = __atomic_load_n(reinterpret_cast<const uint32_t*>(block + 4), __ATOMIC_RELAXED);
            // Keeps both position reads ahead of the second sequence read; otherwise a changed
            // position could be paired with a sequence that still looks unchanged.
            __atomic_thread_fence(__ATOMIC_ACQUIRE);
            uint16_t after = __atomic_load_n(reinterpret_cast<const uint16_t*>(block + 8), __ATOMIC_RELAXED);
            // An odd sequence means a write is under way, and a differing one means a write came
            // in between; either way the halves may not belong together.
            if (before != after || (before & 1)) continue;
            ASSERT_EQ(low, high);
            uint64_t position = (uint64_t{high} << 32) | low;
            ASSERT_GE(position, last);
            last = position;
        }
    });
    // The multiplier puts n in both halves: 5 becomes 0x0000000500000005. kLast fits in 32 bits,
    // so nothing carries from the low half into the high one.
    for (uint64_t n = 1; n <= kLast; ++n) f.ring.Publish(n * 0x100000001ull);
    stop = true;
    reader.join();
    EXPECT_EQ(f.side.position(), kLast * 0x100000001ull);
    // Each publish adds 2, so the count reaches 400002 and wraps in 16 bits to 6786.
    EXPECT_EQ(f.side.sequence(), static_cast<uint16_t>(2 * (kLast + 1)));  // the attach published 0 too
    EXPECT_EQ(ReadRingPosition(f.block()), kLast * 0x100000001ull);
}

TEST(WaveRing, APublishEndsWithAnEvenSequenceWhateverTheBlockHeld) {
    // A sequence left odd in the block (memory the kernel never wrote, or a
    // write torn by a crash) must not stay odd, or every reader waits for ever.
    for (uint16_t start : {0, 1, 2, 0x1235, 0xFFFE, 0xFFFF}) {
        SCOPED_TRACE(start);
        Fixture f;
        f.attach();
        // Written after the attach, which publishes a position itself and would change the
        // starting value.
        std::memcpy(f.memory.data() + 8, &start, 2);
        f.ring.Publish(77);
        EXPECT_EQ(f.side.sequence() & 1, 0);
        EXPECT_NE(f.side.sequence(), start);
        EXPECT_EQ(f.side.position(), 77u);
    }
}

TEST(WaveRing, TheSixteenBitSideAndTheKernelShareEntriesWithoutLocks) {
    // The 16-bit side submits buffers and frees the done ones on its thread;
    // the kernel takes, stamps and marks them on its own, as the cycle and the
    // timer do. Every buffer comes back once, in order, with its stamp.
    Fixture f;
    f.attach();
    constexpr int kBuffers = 5000;
    Deadline deadline;
    std::thread sixteen_bit([&] {
        int submitted = 0, returned = 0;
        while (returned < kBuffers && !deadline.passed()) {
            // Only the oldest outstanding entry is looked at, so a buffer completed out of order
            // would fail the stamp check below.
            int i = returned % 1024;
            if (f.side.state(i) == 4) {
                EXPECT_EQ(f.side.stamp(i), 10u * (returned + 1));
                f.side.set_state(i, 0);
                ++returned;
            } else if (submitted < kBuffers && submitted - returned < 16) {
                // At most 16 buffers are outstanding in 1024 entries, so a submission always lands
                // on an entry already set back to 0.
                f.side.submit(submitted % 1024, 10, f.buffer(submitted % 8));
                ++submitted;
            } else {
                std::this_thread::yield();
            }
        }
    });
    uint64_t taken = 0;
    while (taken < 10u * kBuffers && !deadline.passed()) {
        if (f.ring.PickCurrent()) {
            // Raised before FinishOut so that the stamp is the position at the buffer's end. The
            // publish and the done pass below use the same value, so the last buffer is marked
            // before the loop ends.
            taken += 10;
            f.ring.FinishOut(taken);
        }
        f.ring.Publish(taken);
        f.ring.MarkPlayed(taken);
    }
    // Joined before the assertion, whose early return would otherwise destroy a running thread and
    // end the process. Both loops watch the deadline, so the join returns even when the exchange
    // stalls.
    sixteen_bit.join();
    ASSERT_FALSE(deadline.passed()) << taken / 10 << " buffers taken";
    // 5000 buffers go round the ring four times and leave the cursor at 904.
    EXPECT_EQ(f.ring.Take, kBuffers % 1024);
}

}  // namespace
}  // namespace tvkd98_test
