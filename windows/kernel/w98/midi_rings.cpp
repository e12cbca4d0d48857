/*
 * Passes 4-byte USB-MIDI packets through rings in which each slot carries its own state: byte 0 is
 * non-zero while the slot is full. A writer stores the packet's body, then byte 0, then its index;
 * a reader copies the packet out, clears byte 0, then moves its index. Whether a slot may be read
 * or filled is thus decided by the slot alone, and an index says only where to look. An index
 * taken from the shared block passes through CheckedIndex before it selects a slot.
 */
#include "windows/kernel/w98/midi_rings.h"

namespace {

LONG NextSlot(LONG index, LONG slots) { return index + 1 == slots ? 0 : index + 1; }

// The index of the other side, or -1 when it is out of range.
LONG CheckedIndex(const int16_t* at, LONG slots) {
    LONG index = SharedLoadIndex(at);
    return index >= 0 && index < slots ? index : -1;
}

BOOLEAN Full(const uint8_t* slot) { return SharedLoadState(&slot[0]) != 0; }

// A full slot's packet copied out (after byte 0 was seen), then the slot
// cleared for its writer.
void Empty(uint8_t* slot, PUCHAR out) {
    out[0] = SharedLoadByte(&slot[0]);
    for (LONG i = 1; i < kUsbMidiPacketBytes; ++i) {
        out[i] = SharedLoadByte(&slot[i]);
    }
    // The clear comes after the copy, because the writer may refill the slot as soon as byte 0
    // reads 0.
    SharedStoreState(&slot[0], 0);
}

void Fill(uint8_t* slot, const UCHAR* packet) {
    for (LONG i = 1; i < kUsbMidiPacketBytes; ++i) {
        SharedStoreByte(&slot[i], packet[i]);
    }
    // Stored last, since a non-zero byte 0 hands the slot to the reader, which could otherwise
    // pick up bytes 1 to 3 of an older packet. Both callers turn away a packet whose byte 0 is 0,
    // which would leave the slot looking empty.
    SharedStoreState(&slot[0], packet[0]);
}

}  // namespace

// ---- MIDI out

void MidiOutRingReader::Store(MidiOutRing* ring) {
    Ring = ring;
    ReadIndex = 0;
    if (ring) {
        SharedStoreIndex(&ring->ReadIndex, 0);
    }
}

BOOLEAN MidiOutRingReader::SlotFull() const { return Ring && Full(Ring->Slots[ReadIndex]); }

LONG MidiOutRingReader::Waiting() const {
    if (!Ring) {
        return 0;
    }
    LONG write = CheckedIndex(&Ring->WriteIndex, kMidiOutRingSlots);
    if (write < 0) {
        return 0;
    }
    // With 10240 slots, a write index of 2 and a read index of 10238 give -10236, so 4 packets
    // wait across the wrap.
    LONG waiting = write - ReadIndex;
    return waiting < 0 ? waiting + kMidiOutRingSlots : waiting;
}

void MidiOutRingReader::Advance() {
    ReadIndex = NextSlot(ReadIndex, kMidiOutRingSlots);
    SharedStoreIndex(&Ring->ReadIndex, static_cast<int16_t>(ReadIndex));
}

LONG MidiOutRingReader::Take(PUCHAR buffer, LONG max) {
    LONG taken = 0;
    while (taken < max && SlotFull()) {
        Empty(Ring->Slots[ReadIndex], buffer + taken * kUsbMidiPacketBytes);
        Advance();
        ++taken;
    }
    return taken;
}

LONG MidiOutRingReader::Discard() {
    LONG discarded = 0;
    UCHAR packet[kUsbMidiPacketBytes];
    // The bound ends the loop after one lap even if the writer keeps refilling the cleared slots.
    while (discarded < kMidiOutRingSlots && SlotFull()) {
        Empty(Ring->Slots[ReadIndex], packet);
        Advance();
        ++discarded;
    }
    return discarded;
}

namespace {

// Room for count packets from the write index as it was read once: the 16-bit
// driver writes that index too, and a second read could find it elsewhere or
// out of range. -1 when there is no room.
LONG RoomAt(const MidiOutRing* ring, LONG count) {
    if (!ring) {
        return -1;
    }
    LONG at = CheckedIndex(&ring->WriteIndex, kMidiOutRingSlots);
    if (at < 0) {
        return -1;
    }
    LONG slot = at;
    for (LONG i = 0; i < count; ++i, slot = NextSlot(slot, kMidiOutRingSlots)) {
        if (Full(ring->Slots[slot])) {
            return -1;
        }
    }
    return at;
}

}  // namespace

BOOLEAN MidiOutRingHasRoom(const MidiOutRing* ring, LONG count) { return RoomAt(ring, count) >= 0; }

void MidiOutRingWrite(MidiOutRing* ring, const UCHAR packet[kUsbMidiPacketBytes]) {
    LONG at = packet[0] == 0 ? -1 : RoomAt(ring, 1);
    if (at < 0) {
        return;
    }
    Fill(ring->Slots[at], packet);
    SharedStoreIndex(&ring->WriteIndex, static_cast<int16_t>(NextSlot(at, kMidiOutRingSlots)));
}

// ---- MIDI in

void MidiInReceiver::Attach(MidiInReceiveBuffer* buffer) {
    Buffer = buffer;
    WriteIndex = 0;
    if (buffer) {
        SharedStoreIndex(&buffer->WriteIndex, 0);
    }
}

BOOLEAN MidiInReceiver::Deliver(const UCHAR packet[kUsbMidiPacketBytes]) {
    UCHAR codeIndex = packet[0] & 0x0F;
    if (!Buffer || codeIndex == 0 || codeIndex == 1) {
        return FALSE;
    }
    uint8_t* slot = Buffer->Slots[WriteIndex];
    // The write index stays put on a drop, so the next packet tries the same slot again.
    if (Full(slot)) {
        return FALSE;
    }
    Fill(slot, packet);
    WriteIndex = NextSlot(WriteIndex, kMidiInReceiveSlots);
    SharedStoreIndex(&Buffer->WriteIndex, static_cast<int16_t>(WriteIndex));
    return TRUE;
}

LONG MidiInReceiveTake(MidiInReceiveBuffer* buffer, PUCHAR out, LONG max) {
    if (!buffer) {
        return 0;
    }
    LONG at = CheckedIndex(&buffer->ReadIndex, kMidiInReceiveSlots);
    if (at < 0) {
        return 0;
    }
    LONG taken = 0;
    while (taken < max && Full(buffer->Slots[at])) {
        Empty(buffer->Slots[at], out + taken * kUsbMidiPacketBytes);
        at = NextSlot(at, kMidiInReceiveSlots);
        ++taken;
    }
    // When nothing was taken, the block's read index is left as it is.
    if (taken) {
        SharedStoreIndex(&buffer->ReadIndex, static_cast<int16_t>(at));
    }
    return taken;
}
