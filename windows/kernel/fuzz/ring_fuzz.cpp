// The 98/ME kernel's side of the blocks it shares with the 16-bit driver, from
// arbitrary contents of the four blocks (a wave-out and a wave-in ring block,
// the MIDI-out ring, a MIDI-in receive buffer) and any sequence of what the
// kernel does with them (the transfer cycle's and the timer's ring steps, the
// ring requests), the other side writing any field between two of them.
// Entry addresses are one of two test buffers or 0, with lengths no larger
// than the chosen buffer (the sender is trusted kernel mode; the fields are
// not; the other side may even rewrite an entry the kernel holds). Checks: the
// kernel writes no entry state but finishing, stamped and done; every cursor
// and index it keeps or writes lies in range; a buffer it takes lies within the entry's;
// it takes no more packets than asked and stores no MIDI-in packet of code
// index 0 or 1 nor one over a full slot.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "windows/kernel/shared_rings.h"
#include "windows/kernel/w98/midi_rings.h"
#include "windows/kernel/w98/wave_ring.h"
#include "windows/sim/nt/low_arena.h"

namespace {

constexpr size_t kBufferBytes[2] = {4096, 17};

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "tvkd98_ring_fuzz: %s\n", what);
        std::abort();
    }
}

// The fuzzer's bytes from the front, zeros once used up.
struct Bytes {
    const uint8_t* at;
    size_t left;
    uint8_t next() {
        if (!left) return 0;
        --left;
        return *at++;
    }
    uint32_t next32() {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(next()) << (8 * i);
        return value;
    }
    uint16_t index(uint32_t size) { return static_cast<uint16_t>((next() | next() << 8) % size); }
};

// The shared memory of one input: the blocks and the entries' buffers, below
// 4 GiB so that a flat address reaches them.
struct Shared {
    winsim::LowBlock out{sizeof(WaveRingBlock)};
    winsim::LowBlock in{sizeof(WaveRingBlock)};
    winsim::LowBlock midiOut{sizeof(MidiOutRing)};
    winsim::LowBlock midiIn{sizeof(MidiInReceiveBuffer)};
    winsim::LowBlock buffers[2] = {winsim::LowBlock(kBufferBytes[0]), winsim::LowBlock(kBufferBytes[1])};

    WaveRingBlock* block(bool wave_in) {
        return reinterpret_cast<WaveRingBlock*>((wave_in ? in : out).data());
    }
    MidiOutRing* ring() { return reinterpret_cast<MidiOutRing*>(midiOut.data()); }
    MidiInReceiveBuffer* receive() { return reinterpret_cast<MidiInReceiveBuffer*>(midiIn.data()); }
};

// An entry's buffer as a trusted sender gives it: one of the test buffers
// with a length within it, or address 0 with any length.
void describe_buffer(Shared& shared, WaveRingEntry& entry, uint8_t choice, uint32_t length) {
    choice %= 3;
    if (choice < 2) {
        entry.Address = shared.buffers[choice].address();
        entry.Length = static_cast<int32_t>(length % (kBufferBytes[choice] + 1));
    } else {
        entry.Address = 0;
        entry.Length = static_cast<int32_t>(length);
    }
}

// An entry as the 16-bit driver may write it: its buffer, then any state.
void write_entry(Shared& shared, Bytes& input) {
    WaveRingEntry& entry = shared.block(input.next() & 1)->Entries[input.index(kWaveRingEntries)];
    uint8_t choice = input.next();
    describe_buffer(shared, entry, choice, input.next32());
    SharedStoreState(&entry.State, input.next() % 6);
}

void check_ring(const WaveRing& ring) {
    require(ring.Take >= 0 && ring.Take < kWaveRingEntries, "the take cursor left the ring");
    require(ring.Current >= 0 && ring.Current < kWaveRingEntries, "the current cursor left the ring");
    require(ring.Done >= 0 && ring.Done < kWaveRingEntries, "the done cursor left the ring");
    const WaveRingEntry* first = ring.Block->Entries;
    require(
        !ring.CurrentEntry || (ring.CurrentEntry >= first && ring.CurrentEntry < first + kWaveRingEntries),
        "the current entry lies outside the block");
}

// What the kernel writes into an entry's state: finishing, stamped or done.
void check_states(const uint8_t (&before)[kWaveRingEntries], const WaveRingBlock* block) {
    for (int i = 0; i < kWaveRingEntries; ++i) {
        uint8_t now = block->Entries[i].State;
        require(now == before[i] || now == kWaveEntryFinishing || now == kWaveEntryStamped ||
                    now == kWaveEntryDone,
                "the kernel wrote a state of the 16-bit driver's");
    }
}

// The buffer the current entry describes, used as the taps would use it.
void use_current(Shared& shared, const WaveRing& ring) {
    if (!ring.CurrentEntry) return;
    ULONG bytes = 0;
    PUCHAR buffer = WaveRing::BufferOf(ring.CurrentEntry, &bytes);
    if (!buffer || !bytes) return;
    bool inside = false;
    for (int i = 0; i < 2; ++i) {
        const uint8_t* start = shared.buffers[i].data();
        inside = inside || (buffer >= start && bytes <= kBufferBytes[i] &&
                            static_cast<size_t>(buffer - start) <= kBufferBytes[i] - bytes);
    }
    require(inside, "a buffer taken lies outside the entry's");
    std::memset(buffer, 0x5A, bytes);
}

void wave_step(Shared& shared, WaveRing (&rings)[2], uint64_t (&counts)[2], Bytes& input) {
    bool wave_in = input.next() & 1;
    WaveRing& ring = rings[wave_in];
    uint8_t before[kWaveRingEntries];
    for (int i = 0; i < kWaveRingEntries; ++i) before[i] = ring.Block->Entries[i].State;
    uint64_t& count = counts[wave_in];
    switch (input.next() % 6) {
        case 0:
            ring.PickCurrent();
            use_current(shared, ring);
            break;
        case 1:
            count += input.next32() % 100000;
            if (wave_in) {
                ring.FinishIn();
            } else {
                ring.FinishOut(count);
            }
            use_current(shared, ring);
            break;
        case 2:
            ring.Publish(count);
            require(ReadRingPosition(ring.Block) == count, "the published position reads otherwise");
            break;
        case 3:
            if (!wave_in) {
                LONG marked = ring.MarkPlayed(count - input.next32() % 200000);
                require(marked >= 0 && marked <= kWaveRingEntries, "more entries played than the ring has");
            }
            break;
        case 4:
            if (wave_in) {
                ring.FlushIn();
            } else {
                ring.FlushOut(count);
            }
            break;
        default:
            ring.Attach(ring.Block);
            break;
    }
    check_states(before, ring.Block);
    check_ring(ring);
}

void midi_step(Shared& shared, MidiOutRingReader& reader, MidiInReceiver& receiver, Bytes& input) {
    MidiOutRing* ring = shared.ring();
    MidiInReceiveBuffer* receive = shared.receive();
    UCHAR packet[kUsbMidiPacketBytes];
    UCHAR taken[64 * kUsbMidiPacketBytes];
    switch (input.next() % 7) {
        case 0: {  // the other side's indices and flag, anything
            ring->WriteIndex = static_cast<int16_t>(input.next32());
            ring->NoWait = static_cast<int16_t>(input.next());
            receive->ReadIndex = static_cast<int16_t>(input.next32());
            break;
        }
        case 1: {
            LONG waiting = reader.Waiting();
            require(waiting >= 0 && waiting < kMidiOutRingSlots, "more packets waiting than the ring holds");
            LONG max = input.next() % 65;
            LONG count = reader.Take(taken, max);
            require(count >= 0 && count <= max, "more packets taken than asked");
            break;
        }
        case 2:
            require(reader.Discard() >= 0, "a negative count discarded");
            break;
        case 3: {
            LONG count = input.next() % 8;
            bool room = MidiOutRingHasRoom(ring, count);
            for (UCHAR& b : packet) b = input.next();
            int16_t index = ring->WriteIndex;
            bool slot_full = index >= 0 && index < kMidiOutRingSlots && ring->Slots[index][0] != 0;
            uint8_t was[4];
            if (index >= 0 && index < kMidiOutRingSlots) std::memcpy(was, ring->Slots[index], 4);
            MidiOutRingWrite(ring, packet);
            if (slot_full) {
                require(std::memcmp(was, ring->Slots[index], 4) == 0, "a full MIDI-out slot was overwritten");
            }
            require(!room || count == 0 || (ring->WriteIndex >= 0 && ring->WriteIndex < kMidiOutRingSlots),
                    "the write index left the ring");
            break;
        }
        case 4: {
            for (UCHAR& b : packet) b = input.next();
            LONG index = receiver.WriteIndex;
            uint8_t was[4];
            std::memcpy(was, receive->Slots[index], 4);
            BOOLEAN stored = receiver.Deliver(packet);
            if (stored) {
                require((packet[0] & 0x0F) > 1, "a packet of code index 0 or 1 was stored");
                require(was[0] == 0, "a full receive slot was overwritten");
            } else {
                require(std::memcmp(was, receive->Slots[index], 4) == 0, "a dropped packet changed its slot");
            }
            break;
        }
        case 5: {
            LONG max = input.next() % 65;
            LONG count = MidiInReceiveTake(receive, taken, max);
            require(count >= 0 && count <= max, "more received packets taken than asked");
            break;
        }
        default: {  // a slot of either block, anything
            uint8_t* slot = input.next() & 1 ? ring->Slots[input.index(kMidiOutRingSlots)]
                                             : receive->Slots[input.index(kMidiInReceiveSlots)];
            for (int i = 0; i < 4; ++i) slot[i] = input.next();
            break;
        }
    }
    require(reader.ReadIndex >= 0 && reader.ReadIndex < kMidiOutRingSlots, "the read index left the ring");
    require(ring->ReadIndex == reader.ReadIndex, "the ring's read index is not the kernel's");
    require(receiver.WriteIndex >= 0 && receiver.WriteIndex < kMidiInReceiveSlots,
            "the receive buffer's write index left it");
    require(receive->WriteIndex == receiver.WriteIndex,
            "the receive buffer's write index is not the kernel's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Shared shared;
    Bytes input{data, size};
    // The blocks' first contents: the input's, as far as it goes.
    for (winsim::LowBlock* block : {&shared.out, &shared.in, &shared.midiOut, &shared.midiIn}) {
        size_t fill = input.next() | input.next() << 8;
        for (size_t i = 0; i < fill && i < block->size(); ++i) block->data()[i] = input.next();
    }
    for (bool wave_in : {false, true}) {
        for (WaveRingEntry& entry : shared.block(wave_in)->Entries) {
            describe_buffer(shared, entry, static_cast<uint8_t>(entry.Address),
                            static_cast<uint32_t>(entry.Length));
        }
    }
    for (int i = 0; i < 16; ++i) write_entry(shared, input);
    WaveRing rings[2] = {};
    rings[0].Attach(shared.block(false));
    rings[1].Attach(shared.block(true));
    uint64_t counts[2] = {0, 0};
    MidiOutRingReader reader = {};
    reader.Store(shared.ring());
    MidiInReceiver receiver = {};
    receiver.Attach(shared.receive());
    while (input.left) {
        switch (input.next() % 3) {
            case 0:
                write_entry(shared, input);
                break;
            case 1:
                wave_step(shared, rings, counts, input);
                break;
            default:
                midi_step(shared, reader, receiver, input);
                break;
        }
    }
    rings[0].Detach();
    rings[1].Detach();
    reader.Store(nullptr);
    receiver.Attach(nullptr);
    return 0;
}
