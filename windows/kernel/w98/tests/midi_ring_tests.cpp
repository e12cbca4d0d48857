// The kernel's reader and second writer of the MIDI-out ring and its writer of
// the MIDI-in receive buffers, against the 16-bit side played through the
// blocks' byte offsets.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "windows/kernel/w98/midi_rings.h"
#include "windows/kernel/w98/tests/sixteen_bit_side.h"

namespace tvkd98_test {
namespace {

// An 8-byte header and 10240 slots of 4 bytes: 8 + 40960.
constexpr size_t kOutRingBytes = 40968;
// A 4-byte header and 1024 slots of 4 bytes: 4 + 4096.
constexpr size_t kReceiveBytes = 4100;

// A note-on for cable 0 (code index 9) with the given note.
uint32_t note_on(int note) { return 0x00400099u | static_cast<uint32_t>(note & 0x7F) << 16; }

// Packets become 32-bit values with byte 0 lowest, the form in which PacketSide writes and reads
// them. A count of 0 gives an empty vector, which the cases compare against when nothing was
// taken.
std::vector<uint32_t> packets_of(const UCHAR* bytes, LONG count) {
    std::vector<uint32_t> packets(static_cast<size_t>(count));
    std::memcpy(packets.data(), bytes, 4 * packets.size());
    return packets;
}

// One ring seen from both ends: the side plays the 16-bit writer by byte offsets, the reader is
// the kernel code under test. The memory is declared first because the other two point into it,
// and the cases count on its slots starting out empty.
struct OutFixture {
    winsim::LowBlock memory{kOutRingBytes};
    PacketSide side{memory.data(), 8, 10240};
    MidiOutRingReader reader{};

    MidiOutRing* ring() { return reinterpret_cast<MidiOutRing*>(memory.data()); }
    OutFixture() { reader.Store(ring()); }
    std::vector<uint32_t> take(LONG max) {
        // Room for 16 packets, so a case may ask for at most 16 at once.
        UCHAR buffer[4 * 16];
        // Take runs before the body of packets_of, so the buffer is filled by the time it is
        // copied.
        return packets_of(buffer, reader.Take(buffer, max));
    }
};

struct OutCase {
    const char* name;
    std::function<void(OutFixture&)> run;
};

// clang-format off
const OutCase kOutCases[] = {
    {"packets are taken in order, at most the count asked for, each slot cleared",
     [](OutFixture& f) {
         for (int n = 0; n < 10; ++n) ASSERT_TRUE(f.side.write(note_on(n)));
         EXPECT_EQ(f.reader.Waiting(), 10);
         EXPECT_EQ(f.take(8), (std::vector<uint32_t>{note_on(0), note_on(1), note_on(2), note_on(3), note_on(4),
                                                     note_on(5), note_on(6), note_on(7)}));
         EXPECT_FALSE(f.side.full(0));
         // The kernel's advance is also visible in the block, where the 16-bit side looks for it.
         EXPECT_EQ(f.side.read_index(), 8);
         EXPECT_EQ(f.reader.Waiting(), 2);
         EXPECT_EQ(f.take(8), (std::vector<uint32_t>{note_on(8), note_on(9)}));
         EXPECT_FALSE(f.reader.SlotFull());
     }},
    {"slot 10239 is followed by slot 0",
     [](OutFixture& f) {
         UCHAR packet[4];
         // Each packet is taken at once, so both indexes end at 10238 with the ring empty, two
         // slots before the wrap.
         for (int n = 0; n < 10238; ++n) {
             ASSERT_TRUE(f.side.write(note_on(n)));
             ASSERT_EQ(f.reader.Take(packet, 1), 1);
         }
         for (int n = 0; n < 4; ++n) ASSERT_TRUE(f.side.write(note_on(n)));
         // The four packets went to slots 10238, 10239, 0 and 1.
         EXPECT_EQ(f.side.write_index(), 2);
         EXPECT_EQ(f.reader.Waiting(), 4);  // the write index behind the read index
         EXPECT_EQ(f.take(8), (std::vector<uint32_t>{note_on(0), note_on(1), note_on(2), note_on(3)}));
         EXPECT_EQ(f.side.read_index(), 2);
     }},
    {"a write index out of range counts as nothing waiting",
     [](OutFixture& f) {
         ASSERT_TRUE(f.side.write(note_on(1)));
         // One below the first slot, one past the last, and the largest 16-bit value.
         for (int16_t bad : {-1, 10240, 32767}) {
             f.side.set_write_index(bad);
             EXPECT_EQ(f.reader.Waiting(), 0) << bad;
             EXPECT_FALSE(MidiOutRingHasRoom(f.ring(), 1)) << bad;
         }
     }},
    {"the kernel never reads its read index back",
     [](OutFixture& f) {
         ASSERT_TRUE(f.side.write(note_on(1)));
         // Were this value read back, the take would look at the empty slot 5000 and find nothing;
         // instead it finds the packet in slot 0 and overwrites the field with 1.
         f.side.set_read_index(5000);
         EXPECT_EQ(f.take(8), std::vector<uint32_t>{note_on(1)});
         EXPECT_EQ(f.side.read_index(), 1);
     }},
    {"a discard clears every waiting packet up to the first empty slot",
     [](OutFixture& f) {
         for (int n = 0; n < 5; ++n) ASSERT_TRUE(f.side.write(note_on(n)));
         EXPECT_EQ(f.reader.Discard(), 5);
         EXPECT_EQ(f.side.read_index(), 5);
         for (int i = 0; i < 5; ++i) EXPECT_FALSE(f.side.full(i)) << i;
         // The second discard meets an empty slot at once, so repeating it is harmless.
         EXPECT_EQ(f.reader.Discard(), 0);
     }},
    {"a forgotten ring is neither read nor cleared, and the next one starts at slot 0",
     [](OutFixture& f) {
         ASSERT_TRUE(f.side.write(note_on(1)));
         f.reader.Store(nullptr);
         EXPECT_FALSE(f.reader.SlotFull());
         EXPECT_EQ(f.take(8), std::vector<uint32_t>{});
         EXPECT_EQ(f.reader.Discard(), 0);
         // The packet stays in the old block, since forgetting a ring only drops the pointer.
         EXPECT_TRUE(f.side.full(0));
         winsim::LowBlock next(kOutRingBytes);
         PacketSide other{next.data(), 8, 10240};
         // A leftover read index, which Store has to replace with 0 for the two sides to agree on
         // the first slot.
         other.set_read_index(77);
         ASSERT_TRUE(other.write(note_on(2)));
         f.reader.Store(reinterpret_cast<MidiOutRing*>(next.data()));
         EXPECT_EQ(other.read_index(), 0);
         EXPECT_EQ(f.take(8), std::vector<uint32_t>{note_on(2)});
         EXPECT_TRUE(f.side.full(0));  // the old ring untouched
     }},
    {"the second writer needs every slot it asks for empty, whatever the no-wait flag",
     [](OutFixture& f) {
         f.side.set_no_wait(1);
         EXPECT_TRUE(MidiOutRingHasRoom(f.ring(), 33));
         // Four slots remain before the wrap, 10236 to 10239, so a request for five also needs
         // slot 0.
         f.side.set_write_index(10236);
         std::memset(f.side.slot(0), 0x19, 4);  // the fifth slot from there, full
         EXPECT_TRUE(MidiOutRingHasRoom(f.ring(), 4));
         EXPECT_FALSE(MidiOutRingHasRoom(f.ring(), 5));
         f.side.set_write_index(0);
         // Slot 0 is full and the write index points at it, so this write must change neither the
         // slot nor the index.
         const UCHAR packet[4] = {0x09, 0x90, 0x40, 0x7F};
         MidiOutRingWrite(f.ring(), packet);
         EXPECT_EQ(f.side.packet_at(0), 0x19191919u);  // not overwritten
         EXPECT_EQ(f.side.write_index(), 0);
         EXPECT_FALSE(MidiOutRingHasRoom(nullptr, 1));
     }},
    {"the second writer fills bytes 1 to 3, then byte 0, and moves the write index on",
     [](OutFixture& f) {
         f.side.set_write_index(10239);
         // The reader's own copy is moved by hand, because setting the index in the block would
         // not reach it.
         f.reader.ReadIndex = 10239;
         const UCHAR packet[4] = {0x09, 0x90, 0x40, 0x7F};
         MidiOutRingWrite(f.ring(), packet);
         // The first write fills slot 10239 and wraps the index to 0, where the second one lands.
         MidiOutRingWrite(f.ring(), packet);
         EXPECT_EQ(f.side.write_index(), 1);
         // Bytes 09 90 40 7F read as one little-endian value.
         EXPECT_EQ(f.side.packet_at(10239), 0x7F409009u);
         EXPECT_EQ(f.take(8), (std::vector<uint32_t>{0x7F409009u, 0x7F409009u}));
     }},
};
// clang-format on

void PrintTo(const OutCase& c, std::ostream* os) { *os << c.name; }

class MidiOutRingCases : public ::testing::TestWithParam<OutCase> {};

// The fixture is built anew for each row, so no case sees the slots or indexes another one left.
TEST_P(MidiOutRingCases, Run) {
    OutFixture f;
    GetParam().run(f);
}

INSTANTIATE_TEST_SUITE_P(MidiOut, MidiOutRingCases, ::testing::ValuesIn(kOutCases), case_name<OutCase>);

// Runs both sides at full speed over 100000 packets, which is more than nine laps of the ring, so
// that slots are reused while the other thread is active.
TEST(MidiOutRing, PacketsWrittenOnOneThreadAreTakenInOrderOnAnother) {
    OutFixture f;
    constexpr int kPackets = 100000;
    Deadline deadline;
    std::thread sixteen_bit([&] {
        for (int n = 0; n < kPackets && !deadline.passed(); ++n) {
            // The top byte carries n modulo 128, so a lost, repeated or reordered packet shows up
            // as a mismatch. A write that finds its slot full is tried again after a yield.
            while (!f.side.write(note_on(n) | static_cast<uint32_t>(n % 128) << 24) && !deadline.passed())
                std::this_thread::yield();
        }
    });
    int expected = 0;
    UCHAR buffer[4 * 8];
    while (expected < kPackets && !deadline.passed()) {
        LONG count = f.reader.Take(buffer, 8);
        for (uint32_t packet : packets_of(buffer, count)) {
            EXPECT_EQ(packet, note_on(expected) | static_cast<uint32_t>(expected % 128) << 24);
            ++expected;
        }
        if (count == 0) std::this_thread::yield();
    }
    // Joined before the assertion, which returns from the test on failure: destroying a thread
    // that is still joinable would end the whole process.
    sixteen_bit.join();
    ASSERT_FALSE(deadline.passed()) << expected << " packets taken";
    EXPECT_EQ(f.reader.Waiting(), 0);
}

// The 16-bit driver moves the write index while the kernel writes; an index
// it leaves out of range, even for a moment, never becomes a slot the kernel
// writes (slot -1 would be the no-wait flag and the bytes after it).
TEST(MidiOutRing, AWriteIndexLeftOutOfRangeMeanwhileIsNeverWrittenThrough) {
    OutFixture f;
    std::atomic<bool> stop{false};
    std::atomic<long> moves{0};
    std::thread sixteen_bit([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            f.side.set_write_index(0);
            f.side.set_write_index(-1);
            moves.fetch_add(1, std::memory_order_relaxed);
        }
    });
    // The moment is narrow: many writes while the index moves many times,
    // stopping at the first one through.
    const UCHAR packet[4] = {0x99, 0x40, 0x40, 0x7F};
    // Slot -1 would start at 8 - 4, so header bytes 4 to 7 are the ones to watch. The other thread
    // stores only the write index in bytes 0 and 1.
    const uint8_t* header = f.memory.data();
    bool through = false;
    // Goes on until there have been at least ten million writes and ten million index moves, so
    // neither thread can finish the test while the other has hardly run.
    for (long n = 0; (n < 10000000 || moves.load(std::memory_order_relaxed) < 10000000) && !through; ++n) {
        MidiOutRingWrite(f.ring(), packet);
        // Empties slot 0 again, as a full slot would make the following writes at index 0 stop
        // before they store anything.
        std::memset(f.side.slot(0), 0, 4);
        // The header is looked at on every 1024th pass only, to keep the loop tight. What lands
        // there stays there, and the check after the join catches a late one.
        through = (n & 1023) == 0 && (header[4] | header[5] | header[6] | header[7]) != 0;
    }
    stop = true;
    sixteen_bit.join();
    EXPECT_EQ(header[4] | header[5] | header[6] | header[7], 0) << "slot -1 was written";
}

// ---- MIDI in

struct InFixture {
    // Two receive buffers back to back, each with its own receiver, as for two clients.
    winsim::LowBlock memory{2 * kReceiveBytes};
    PacketSide first{memory.data(), 4, 1024};
    PacketSide second{memory.data() + kReceiveBytes, 4, 1024};
    MidiInReceiver receivers[2]{};

    MidiInReceiveBuffer* buffer(int n) {
        return reinterpret_cast<MidiInReceiveBuffer*>(memory.data() + n * kReceiveBytes);
    }
    InFixture() {
        receivers[0].Attach(buffer(0));
        receivers[1].Attach(buffer(1));
    }
    BOOLEAN deliver(int n, uint32_t packet) {
        UCHAR bytes[4];
        std::memcpy(bytes, &packet, 4);
        return receivers[n].Deliver(bytes);
    }
};

TEST(MidiInReceiver, CodeIndexZeroAndOneAreNeverStored) {
    InFixture f;
    // The low four bits of byte 0 decide: 0x00 and 0x10 have code index 0, while 0x91, 0x01 and
    // 0x21 have code index 1, whatever the upper four bits hold.
    for (uint32_t packet : {0x00000000u, 0x00000010u, 0x00403091u, 0x00000001u, 0x00000021u})
        EXPECT_FALSE(f.deliver(0, packet)) << std::hex << packet;
    EXPECT_FALSE(f.first.full(0));
    // A refused packet uses up no slot, so the next valid one still goes to slot 0.
    EXPECT_EQ(f.first.write_index(), 0);
    EXPECT_TRUE(f.deliver(0, note_on(3)));
    EXPECT_EQ(f.first.packet_at(0), note_on(3));
    EXPECT_EQ(f.first.write_index(), 1);
}

TEST(MidiInReceiver, AFullSlotDropsThePacketForThatClientOnly) {
    InFixture f;
    // Any non-zero byte 0 marks the slot full; the value 0x29 makes an overwrite visible.
    std::memset(f.first.slot(0), 0x29, 4);  // not yet read
    EXPECT_FALSE(f.deliver(0, note_on(1)));
    EXPECT_TRUE(f.deliver(1, note_on(1)));
    EXPECT_EQ(f.first.packet_at(0), 0x29292929u);
    EXPECT_EQ(f.first.write_index(), 0);
    EXPECT_EQ(f.second.packet_at(0), note_on(1));
}

TEST(MidiInReceiver, Slot1023IsFollowedBySlot0AndTheWriteIndexIsTheKernelsOwn) {
    InFixture f;
    uint32_t packet;
    // Reading every packet back keeps the slots empty, so that slot 0 is free again when the index
    // wraps. The receiver's own index ends at 1023.
    for (int n = 0; n < 1023; ++n) {
        ASSERT_TRUE(f.deliver(0, note_on(n)));
        ASSERT_TRUE(f.first.read(&packet));
    }
    // If the receiver used this value, the next packet would land in slot 500 instead of 1023.
    f.first.set_write_index(500);  // the kernel's field, never read back
    ASSERT_TRUE(f.deliver(0, note_on(1)));
    ASSERT_TRUE(f.deliver(0, note_on(2)));
    EXPECT_EQ(f.first.packet_at(1023), note_on(1));
    EXPECT_EQ(f.first.packet_at(0), note_on(2));
    EXPECT_EQ(f.first.write_index(), 1);
}

TEST(MidiInReceiver, TheKernelReadsAReceiveBufferFromItsReadIndex) {
    InFixture f;
    for (int n = 0; n < 5; ++n) ASSERT_TRUE(f.deliver(0, note_on(n)));
    UCHAR out[4 * 8];
    // Three of the five packets are taken, which leaves the read index at 3 for the next call to
    // continue from.
    EXPECT_EQ(packets_of(out, MidiInReceiveTake(f.buffer(0), out, 3)),
              (std::vector<uint32_t>{note_on(0), note_on(1), note_on(2)}));
    EXPECT_EQ(f.first.read_index(), 3);
    EXPECT_FALSE(f.first.full(2));
    EXPECT_EQ(packets_of(out, MidiInReceiveTake(f.buffer(0), out, 8)),
              (std::vector<uint32_t>{note_on(3), note_on(4)}));
    EXPECT_EQ(MidiInReceiveTake(f.buffer(0), out, 8), 0);
    // The sixth delivery goes to slot 5, where the read index also stands, so only the bad index
    // set below can keep it from being taken.
    ASSERT_TRUE(f.deliver(0, note_on(9)));
    for (int16_t bad : {-1, 1024}) {
        f.first.set_read_index(bad);
        EXPECT_EQ(MidiInReceiveTake(f.buffer(0), out, 8), 0) << bad;
        // The waiting packet must survive the refused read.
        EXPECT_TRUE(f.first.full(5));
    }
    EXPECT_EQ(MidiInReceiveTake(nullptr, out, 8), 0);
}

// The reverse direction: the kernel writes and the 16-bit side reads. With 50000 packets and 1024
// slots the buffer wraps 48 times.
TEST(MidiInReceiver, PacketsDeliveredOnOneThreadAreReadInOrderOnAnother) {
    InFixture f;
    constexpr int kPackets = 50000;
    Deadline deadline;
    std::thread reader([&] {
        uint32_t packet;
        // The count moves on only after a successful read, so an empty slot is simply polled
        // again.
        for (int n = 0; n < kPackets && !deadline.passed();) {
            if (f.first.read(&packet)) {
                EXPECT_EQ(packet, note_on(n));
                ++n;
            } else {
                std::this_thread::yield();
            }
        }
    });
    // Deliver answers FALSE here only because the slot is still full, so the same packet is
    // offered again until the reader has cleared it.
    for (int n = 0; n < kPackets && !deadline.passed(); ++n) {
        while (!f.deliver(0, note_on(n)) && !deadline.passed()) std::this_thread::yield();
    }
    reader.join();
    EXPECT_FALSE(deadline.passed());
}

}  // namespace
}  // namespace tvkd98_test
