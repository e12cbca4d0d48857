// The kernel's side of the MIDI blocks it shares with the 16-bit driver
// (shared_rings.h): the reader and second writer of the unit's MIDI-out ring,
// and the writer and reader of a MIDI-in client's receive buffer. The kernel
// keeps its own copy of every index it owns, writes it into the block and
// never reads it back; an index of the other side is range-checked each time
// it is read. Callers hold the transport's or the port's lock.
#pragma once

#include "windows/kernel/platform.h"
#include "windows/kernel/shared_rings.h"

constexpr LONG kUsbMidiPacketBytes = 4;

// The unit's MIDI-out ring as the kernel reads it.
struct MidiOutRingReader {
    // Stores the ring (null forgets it); the read index starts at 0, written
    // into the ring.
    void Store(MidiOutRing* ring);

    // Whether the slot at the read index holds a packet.
    BOOLEAN SlotFull() const;
    // The packets waiting: the writer's index minus the read index, plus the
    // ring's size when negative; 0 when the writer's index is out of range.
    LONG Waiting() const;
    // Moves up to max full slots from the read index, in order, into the
    // buffer (4 bytes each; each slot cleared, the read index advanced):
    // answers how many.
    LONG Take(PUCHAR buffer, LONG max);
    // Clears every full slot from the read index until an empty one: answers
    // how many.
    LONG Discard();

    MidiOutRing* Ring;  // null: none stored
    LONG ReadIndex;

  private:
    void Advance();
};

// The kernel as the ring's second writer. Room for count packets: a ring is
// stored, its write index is in range, and the count slots from there are
// empty (a full slot is never overwritten, whatever the no-wait flag says).
BOOLEAN MidiOutRingHasRoom(const MidiOutRing* ring, LONG count);
// One packet at the write index (bytes 1 to 3, then byte 0), the index moved
// on; nothing when there is no room for it.
void MidiOutRingWrite(MidiOutRing* ring, const UCHAR packet[kUsbMidiPacketBytes]);

// A MIDI-in client's receive buffer as the kernel fills it.
struct MidiInReceiver {
    // The buffer (null: none); the write index starts at 0, written into it.
    void Attach(MidiInReceiveBuffer* buffer);
    // Stores the packet when the slot at the write index is empty; a packet
    // whose code index is 0 or 1 (or whose first byte is 0) is never stored.
    // FALSE when it was dropped.
    BOOLEAN Deliver(const UCHAR packet[kUsbMidiPacketBytes]);

    MidiInReceiveBuffer* Buffer;
    LONG WriteIndex;
};

// The reader's side, for the requests that read a receive buffer in the
// kernel: up to max full slots from the buffer's read index into out (each
// slot cleared, the index advanced and written back); nothing when the read
// index is out of range. Answers how many.
LONG MidiInReceiveTake(MidiInReceiveBuffer* buffer, PUCHAR out, LONG max);
