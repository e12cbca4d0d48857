// The three blocks of memory that the 98/ME kernel driver and the 16-bit
// multimedia driver share: the ring block of each wave stream, the unit's
// MIDI-out packet ring and the receive buffer of each MIDI-in client. The
// 16-bit driver allocates them and hands their flat addresses over in the open
// requests; from then on the two sides meet in that memory without locks or
// requests, each writing only the fields and state values it owns.
//
// Plain records of fixed-width little-endian fields, with no NT type, so that
// both drivers build from this one header. Every access to shared memory goes
// through the helpers at the end: a state byte (of a wave entry, or byte 0 of
// a packet slot) is stored last, with release order, and the other fields of
// its entry are read only after the state was seen, with acquire order.
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---- Wave ring blocks

constexpr int32_t kWaveRingEntries = 1024;

// The states of a wave entry. Wave out: free, submitted, finishing, stamped,
// done, free. Wave in: free, submitted, finishing, done, free. The kernel never
// touches an entry that is free or done; the 16-bit driver never one that is
// submitted, finishing or stamped.
constexpr uint8_t kWaveEntryFree = 0;       // the 16-bit driver's (also the initial state)
constexpr uint8_t kWaveEntrySubmitted = 1;  // length and address valid, waiting for the kernel
constexpr uint8_t kWaveEntryFinishing = 2;  // the kernel hands the entry back
constexpr uint8_t kWaveEntryStamped = 3;    // wave out: taken completely, waiting for the play position
constexpr uint8_t kWaveEntryDone = 4;       // the 16-bit driver may return the buffer

struct WaveRingEntry {
    uint8_t State;
    uint8_t Unused[7];
    int32_t Length;    // bytes (16-bit driver)
    uint32_t Address;  // flat address of the buffer (16-bit driver)
    uint32_t
        EndStamp[2];  // wave out: bytes taken from client buffers once this one was, low word first (kernel)
};

// One wave stream's block: the position header, then the entries.
struct WaveRingBlock {
    uint32_t Position[2];  // bytes played or recorded, low word first (kernel)
    uint16_t Sequence;     // odd while the position is being written (kernel)
    uint8_t Unused[6];
    WaveRingEntry Entries[kWaveRingEntries];
};

static_assert(sizeof(WaveRingEntry) == 24, "a wave entry has 24 bytes");
static_assert(offsetof(WaveRingEntry, State) == 0 && offsetof(WaveRingEntry, Length) == 8 &&
                  offsetof(WaveRingEntry, Address) == 12 && offsetof(WaveRingEntry, EndStamp) == 16,
              "a wave entry's state at 0, length at 8, address at 12, end stamp at 16");
static_assert(sizeof(WaveRingBlock) == 24592, "a wave ring block has 24,592 bytes");
static_assert(offsetof(WaveRingBlock, Sequence) == 8 && offsetof(WaveRingBlock, Entries) == 16,
              "the sequence at byte 8, the entries from byte 16");

// ---- The MIDI-out ring

constexpr int32_t kMidiOutRingSlots = 10240;

struct MidiOutRing {
    int16_t WriteIndex;  // 0..10239 (the writer)
    int16_t ReadIndex;   // 0..10239 (kernel)
    int16_t NoWait;      // non-zero: a writer does not wait for a free slot (16-bit driver)
    uint8_t Unused[2];
    uint8_t Slots[kMidiOutRingSlots][4];  // USB-MIDI event packets; full while byte 0 is non-zero
};

static_assert(sizeof(MidiOutRing) == 40968, "the MIDI-out ring has 40,968 bytes");
static_assert(offsetof(MidiOutRing, ReadIndex) == 2 && offsetof(MidiOutRing, NoWait) == 4 &&
                  offsetof(MidiOutRing, Slots) == 8,
              "the MIDI-out ring's read index at 2, no-wait flag at 4, slots from byte 8");

// ---- MIDI-in receive buffers

constexpr int32_t kMidiInReceiveSlots = 1024;

struct MidiInReceiveBuffer {
    int16_t WriteIndex;                     // 0..1023 (kernel)
    int16_t ReadIndex;                      // 0..1023 (the reader)
    uint8_t Slots[kMidiInReceiveSlots][4];  // received packets; full while byte 0 is non-zero
};

static_assert(sizeof(MidiInReceiveBuffer) == 4100, "a MIDI-in receive buffer has 4,100 bytes");
static_assert(offsetof(MidiInReceiveBuffer, ReadIndex) == 2 && offsetof(MidiInReceiveBuffer, Slots) == 4,
              "a receive buffer's read index at 2, slots from byte 4");

// ---- Access to shared memory

// A state byte or byte 0 of a slot: loaded with acquire order (the fields it
// guards are read after it), stored with release order (after them).
inline uint8_t SharedLoadState(const uint8_t* at) { return __atomic_load_n(at, __ATOMIC_ACQUIRE); }
inline void SharedStoreState(uint8_t* at, uint8_t value) { __atomic_store_n(at, value, __ATOMIC_RELEASE); }

// A 16-bit index, with the same orders: an index is published after the slots
// it covers.
inline int16_t SharedLoadIndex(const int16_t* at) { return __atomic_load_n(at, __ATOMIC_ACQUIRE); }
inline void SharedStoreIndex(int16_t* at, int16_t value) { __atomic_store_n(at, value, __ATOMIC_RELEASE); }

// The fields a state byte guards, and the halves of the 64-bit counts: single
// relaxed accesses (their order comes from the state byte or the sequence).
inline uint32_t SharedLoadWord(const uint32_t* at) { return __atomic_load_n(at, __ATOMIC_RELAXED); }
inline void SharedStoreWord(uint32_t* at, uint32_t value) { __atomic_store_n(at, value, __ATOMIC_RELAXED); }
inline int32_t SharedLoadLength(const int32_t* at) { return __atomic_load_n(at, __ATOMIC_RELAXED); }
inline uint8_t SharedLoadByte(const uint8_t* at) { return __atomic_load_n(at, __ATOMIC_RELAXED); }
inline void SharedStoreByte(uint8_t* at, uint8_t value) { __atomic_store_n(at, value, __ATOMIC_RELAXED); }

inline uint64_t SharedLoadCount(const uint32_t* halves) {
    return SharedLoadWord(&halves[0]) | static_cast<uint64_t>(SharedLoadWord(&halves[1])) << 32;
}
inline void SharedStoreCount(uint32_t* halves, uint64_t value) {
    SharedStoreWord(&halves[0], static_cast<uint32_t>(value));
    SharedStoreWord(&halves[1], static_cast<uint32_t>(value >> 32));
}

// The header position, written between two increments of the sequence (odd
// while the write is in progress, even after it) so that a reader can tell a
// torn read. A sequence found odd (the block's memory was never the writer's)
// is made odd, not even, by the first step, so that the write still ends
// even and no reader waits forever.
inline void PublishRingPosition(WaveRingBlock* block, uint64_t position) {
    uint16_t writing = __atomic_load_n(&block->Sequence, __ATOMIC_RELAXED) | 1;
    __atomic_store_n(&block->Sequence, writing, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    SharedStoreCount(block->Position, position);
    __atomic_store_n(&block->Sequence, static_cast<uint16_t>(writing + 1), __ATOMIC_RELEASE);
}

// The reader's side of the sequence rule: the sequence, the position, the
// sequence again; retried while they differ or the sequence is odd.
inline uint64_t ReadRingPosition(const WaveRingBlock* block) {
    for (;;) {
        uint16_t before = __atomic_load_n(&block->Sequence, __ATOMIC_ACQUIRE);
        uint64_t position = SharedLoadCount(block->Position);
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        uint16_t after = __atomic_load_n(&block->Sequence, __ATOMIC_RELAXED);
        if (before == after && (before & 1) == 0) {
            return position;
        }
    }
}
