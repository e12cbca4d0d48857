// TVMM6360's MIDI-out device. 16-bit driver code: no exceptions, only global
// memory; the queue and busy flag change with interrupts disabled, requests
// run with interrupts enabled.
#include "windows/mme/mm16_midi_out.h"

#include <new>
#include <string.h>

#include "windows/mme/mm16_entry.h"
#include "windows/mme/mm16_link.h"

namespace mm16 {
namespace {

// Turns MIDI short messages, long buffers and resets into 4-byte USB-MIDI packets in the unit's
// ring. MidiOutMessage wraps each into a request for SubmitMidiOut, which runs it at once or
// queues it when another is under way. Execute then feeds it to a UsbMidiPacker, whose Put stores
// the packets. The parser state lives in the instance between requests, so running status and
// unfinished system-exclusive data carry over from one to the next.
constexpr uint8_t kCables[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

void Notify(const MidiOutInstance* m, uint16_t message, uint32_t param1) {
    uint16_t type = static_cast<uint16_t>(m->OpenFlags >> 16);
    if (type == 0) return;
    DriverCallback(m->Callback, type, m->Handle, message, m->CallbackData, param1, 0);
}

// Tells Execute whether it runs inside the service tick, where the packer must not wait for room.
bool InTick() {
    MmDriverState* state = Driver();
    return state && state->InServiceTick;
}

// One request: false when a packet of it found no room in time.
bool Execute(MmUnitDevice* device, const MidiOutRequest& request) {
    MidiOutInstance* m = request.Instance;
    if (!m) return true;
    // The packer works on a copy of the parser state, which the short and long cases write back
    // when they are done.
    MidiOutParserState state = m->State;
    state.Mode = 0;
    // The cable number fills the high nibble of each packet's first byte: port 2 gives 0x20, so a
    // note-on packet there starts with 0x29.
    uint8_t cable = static_cast<uint8_t>(kCables[m->PortIndex & 15] << 4);
    UsbMidiPacker packer(device->Ring, state, cable, !InTick());
    switch (request.Kind) {
    case kMidiOutShort:
        packer.PackShortMessage(request.Parameter);
        m->State = packer.State();
        break;
    case kMidiOutLong: {
        MIDIHDR16* header = FarPointer<MIDIHDR16>(request.Parameter);
        const uint8_t* data = FarPointer<const uint8_t>(header->lpData);
        for (uint32_t i = 0; i < header->dwBufferLength; ++i) packer.PackByte(data[i]);
        m->State = packer.State();
        // The buffer is marked done and returned even when some of its packets were dropped; only
        // the return value of Execute tells of the loss.
        header->dwFlags = (header->dwFlags & ~MHDR_INQUEUE) | MHDR_DONE;
        Notify(m, MOM_DONE, request.Parameter);
        break;
    }
    case kMidiOutReset:
        // Sends controller 64 (sustain) and 123 (all notes off) with value 0 on all 16 channels,
        // 32 packets in total. They go straight to Put, bypassing the parser, whose status is then
        // cleared.
        for (uint8_t channel = 0; channel < 16; ++channel) {
            packer.Put(static_cast<uint8_t>(cable + 0xB), static_cast<uint8_t>(0xB0 + channel), 64, 0);
            packer.Put(static_cast<uint8_t>(cable + 0xB), static_cast<uint8_t>(0xB0 + channel), 123, 0);
        }
        m->State.Status = 0;
        m->State.Count = 0;
        break;
    default:
        break;
    }
    return !packer.Dropped();
}

// Runs the queued requests in order; with interrupts disabled only to take
// each one.
void Drain(MmUnitDevice* device) {
    MidiOutQueue& q = device->MidiOutRequests;
    for (;;) {
        MidiOutRequest request;
        {
            Critical critical;
            if (q.Read == q.Write) return;
            // The request is copied and its entry released before it runs, so new requests can be
            // queued while Execute works with interrupts enabled.
            request = q.Requests[q.Read];
            q.Read = static_cast<int16_t>(q.Read + 1 == q.Entries ? 0 : q.Read + 1);
        }
        // The result is dropped: the submitter of a queued request was already told it succeeded.
        Execute(device, request);
    }
}

uint32_t Open(MmUnitDevice* device, uint32_t instance_out, uint32_t description, uint32_t flags) {
    const MIDIOPENDESC* desc = FarPointer<const MIDIOPENDESC>(description);
    if (!desc) return MMSYSERR_INVALPARAM;
    // A unit without a ring (its first init failed) cannot play.
    if (!device->Ring) return MMSYSERR_NOMEM;
    HGLOBAL16 memory = GlobalAlloc(GMEM_FIXED | GMEM_DDESHARE | GMEM_ZEROINIT, sizeof(MidiOutInstance));
    void* at = memory ? GlobalLock(memory) : nullptr;
    if (!at) {
        if (memory) GlobalFree(memory);
        return MMSYSERR_NOMEM;
    }
    MidiOutInstance* m = new (at) MidiOutInstance;
    m->Memory = memory;
    m->Slot = 0xFFFFFFFFu;
    m->Callback = desc->dwCallback;
    m->CallbackData = desc->dwInstance;
    m->Handle = desc->hMidi;
    m->OpenFlags = flags;
    m->Port = &device->MidiOut;
    m->Open = 1;
    m->PortIndex = device->MidiOut.Index;
    // A zero status means no running status, so data bytes are ignored until a status byte comes.
    m->State = {};
    uint32_t slot = VxdMidiOutOpen(*device, device->Ring);
    // No slot means the VxD refused or is not loaded; the instance is taken down again before its
    // pointer reaches the client.
    if (!IsSlot(slot)) {
        m->~MidiOutInstance();
        GlobalUnlock(memory);
        GlobalFree(memory);
        return MMSYSERR_NOMEM;
    }
    m->Slot = slot;
    if (uint32_t* out = FarPointer<uint32_t>(instance_out)) *out = FarOf(m);
    Notify(m, MOM_OPEN, 0);
    return MMSYSERR_NOERROR;
}

void Close(MidiOutInstance* m) {
    VxdMidiOutClose(*m->Port->Device, m->Slot);
    // Has to come before the destructor and the free, since Notify reads the callback fields from
    // the instance.
    Notify(m, MOM_CLOSE, 0);
    HGLOBAL16 memory = m->Memory;
    m->~MidiOutInstance();
    GlobalUnlock(memory);
    GlobalFree(memory);
}

}  // namespace

// ---- The packer

UsbMidiPacker::UsbMidiPacker(MidiOutRing* ring, MidiOutParserState state, uint8_t cable, bool may_wait)
    : ring_(ring), state_(state), cable_(cable), may_wait_(may_wait) {}

// Stores one packet at the write index, waiting for the slot to become free where that is allowed.
// A missing ring counts as a dropped packet.
void UsbMidiPacker::Put(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
    // Once a packet of a request found no room, the rest of it is dropped.
    if (dropped_ || !ring_) {
        dropped_ = true;
        return;
    }
    int16_t at = SharedLoadIndex(&ring_->WriteIndex);
    uint8_t* slot = ring_->Slots[at];
    // The wait is bounded: at most kMidiOutWaitMs per request, and none at
    // all inside the driver's own service tick.
    while (SharedLoadState(slot) != 0 && SharedLoadIndex(&ring_->NoWait) == 0) {
        if (!may_wait_) {
            dropped_ = true;
            return;
        }
        // The clock starts at the first full slot and is not restarted for later packets, so a
        // long buffer cannot add up one wait per packet.
        if (!waiting_) {
            waiting_ = true;
            wait_start_ = timeGetTime();
        }
        if (timeGetTime() - wait_start_ >= kMidiOutWaitMs) {
            dropped_ = true;
            return;
        }
        WaitPoll();
    }
    SharedStoreByte(slot + 1, b1);
    SharedStoreByte(slot + 2, b2);
    SharedStoreByte(slot + 3, b3);
    // The first byte is written last because it marks the slot as filled; a reader that sees it
    // nonzero finds the other three bytes in place.
    SharedStoreState(slot, b0);
    SharedStoreIndex(&ring_->WriteIndex, static_cast<int16_t>(at + 1 == kMidiOutRingSlots ? 0 : at + 1));
}

// Ends an open system-exclusive message with F7 plus the zero to two bytes still held back. The
// code index, 5, 6 or 7, tells the receiver whether one, two or three bytes count.
void UsbMidiPacker::CloseSysEx() {
    switch (state_.Count) {
    case 0: Put(static_cast<uint8_t>(cable_ + 5), 0xF7, 0, 0); break;
    case 1: Put(static_cast<uint8_t>(cable_ + 6), state_.First, 0xF7, 0); break;
    default: Put(static_cast<uint8_t>(cable_ + 7), state_.First, state_.Second, 0xF7); break;
    }
    state_.Status = 0;
    state_.Count = 0;
}

// The low byte is either a status or, under running status, the first data byte. After a note-on
// 0x90, the message 0x403E is sent as 09 90 3E 40 on cable 0.
void UsbMidiPacker::PackShortMessage(uint32_t message) {
    uint8_t s = static_cast<uint8_t>(message), d1 = static_cast<uint8_t>(message >> 8),
            d2 = static_cast<uint8_t>(message >> 16);
    state_.Mode = 0;
    // Real-time bytes may fall inside any other message, so they are sent without touching the
    // parser state.
    if (s >= 0xF8) {
        Put(static_cast<uint8_t>(cable_ + 0xF), s, 0, 0);
        return;
    }
    uint8_t status, first, second;
    if (s >= 0x80) {
        if (state_.Status == 0xF0) CloseSysEx();
        status = s;
        first = d1;
        second = d2;
    } else {
        if (state_.Status == 0xF0) {
            CloseSysEx();
            status = 0xF0;
        } else {
            status = state_.Status;
        }
        first = s;
        second = d1;
    }
    uint8_t high = static_cast<uint8_t>(status >> 4);
    if (status >= 0x80 && status < 0xF0) {
        // Program change (C) and channel pressure (D) have one data byte; the other channel
        // messages have two.
        bool two = high != 0xC && high != 0xD;
        if (first < 0x80 && (!two || second < 0x80)) {
            Put(static_cast<uint8_t>(cable_ + high), status, first, two ? second : 0);
            state_.Status = status;
        } else {
            // A bad data byte also cancels the running status, so later data bytes are not
            // attached to a message that was never sent.
            state_.Status = 0;
        }
        state_.Count = 0;
        return;
    }
    switch (status) {
    case 0xF1:
    case 0xF3:
        if (first < 0x80) Put(static_cast<uint8_t>(cable_ + 2), status, first, 0);
        break;
    case 0xF2:
        if (first < 0x80 && second < 0x80) Put(static_cast<uint8_t>(cable_ + 3), 0xF2, first, second);
        break;
    case 0xF6:
        Put(static_cast<uint8_t>(cable_ + 5), 0xF6, 0, 0);
        break;
    // Any open system-exclusive message was already closed above, so F7 has nothing left to send.
    case 0xF7:
        return;
    // Only the F0 itself is held back here; the packet goes out once more bytes arrive through
    // PackByte.
    case 0xF0:
        state_.Status = 0xF0;
        state_.First = 0xF0;
        state_.Count = 1;
        return;
    default:
        break;
    }
    // System common messages cancel running status, as do the undefined ones that reach the
    // default case.
    state_.Status = 0;
    state_.Count = 0;
}

// Handles one byte of a long buffer. For F0 7E 09 01 F7 on cable 0, the third byte completes 04 F0
// 7E 09; 01 is then held, and F7 sends 06 01 F7 00.
void UsbMidiPacker::PackByte(uint8_t b) {
    if (b >= 0xF8) {
        Put(static_cast<uint8_t>(cable_ + 0xF), b, 0, 0);
        return;
    }
    if (b < 0x80) {
        uint8_t status = state_.Status;
        uint8_t high = static_cast<uint8_t>(status >> 4);
        // A data byte without a status belongs to no message and is dropped.
        if (status == 0) return;
        if (high == 0xC || high == 0xD) {
            Put(static_cast<uint8_t>(cable_ + high), status, b, 0);
            state_.Count = 0;
        } else if (status == 0xF0) {
            // Two bytes are held back and the third sends the packet, so CloseSysEx always has at
            // most two left to combine with F7.
            if (state_.Count == 0) {
                state_.First = b;
                state_.Count = 1;
            } else if (state_.Count == 1) {
                state_.Second = b;
                state_.Count = 2;
            } else {
                Put(static_cast<uint8_t>(cable_ + 4), state_.First, state_.Second, b);
                state_.Count = 0;
            }
        } else if (status == 0xF1 || status == 0xF3) {
            Put(static_cast<uint8_t>(cable_ + 2), status, b, 0);
            // Unlike channel messages, system common ones leave no running status behind, so a
            // further data byte is ignored.
            state_.Status = 0;
            state_.Count = 0;
        } else if (status == 0xF2) {
            if (state_.Count == 0) {
                state_.First = b;
                state_.Count = 1;
            } else {
                if (state_.First < 0x80) Put(static_cast<uint8_t>(cable_ + 3), 0xF2, state_.First, b);
                state_.Status = 0;
                state_.Count = 0;
            }
        } else if (status >= 0x80 && status < 0xF0) {
            if (state_.Count == 0) {
                state_.First = b;
                state_.Count = 1;
            } else {
                if (state_.First < 0x80) {
                    Put(static_cast<uint8_t>(cable_ + high), status, state_.First, b);
                } else {
                    state_.Status = 0;
                }
                // Only the count is reset after a good message: the status stays, and the next two
                // data bytes form another message of the same kind.
                state_.Count = 0;
            }
        }
        return;
    }
    // Any status byte below F8 ends an open system-exclusive message, F7 included, which is why
    // its own case below does nothing.
    if (state_.Status == 0xF0) CloseSysEx();
    switch (b) {
    case 0xF0:
        state_.Status = 0xF0;
        state_.First = 0xF0;
        state_.Count = 1;
        break;
    case 0xF4:
    case 0xF5:
        state_.Status = 0;
        state_.Count = 0;
        break;
    case 0xF6:
        Put(static_cast<uint8_t>(cable_ + 5), 0xF6, 0, 0);
        state_.Status = 0;
        state_.Count = 0;
        break;
    case 0xF7:
        break;
    // F1 to F3 and the channel statuses send nothing yet; they wait for their data bytes.
    default:
        state_.Status = b;
        state_.Count = 0;
        break;
    }
}

// ---- Submit and the messages

uint32_t SubmitMidiOut(MmUnitDevice* device, const MidiOutRequest& request) {
    MidiOutQueue& q = device->MidiOutRequests;
    bool was_busy;
    {
        Critical critical;
        was_busy = q.Busy != 0;
        q.Busy = 1;
    }
    if (was_busy) {
        Critical critical;
        int16_t next = static_cast<int16_t>(q.Write + 1 == q.Entries ? 0 : q.Write + 1);
        // One entry always stays free to tell a full queue from an empty one: with 8 entries, 7
        // requests fit.
        if (next == q.Read) return MIDIERR_NOTREADY;
        q.Requests[q.Write] = request;
        q.Write = next;
        return MMSYSERR_NOERROR;
    }
    // Older requests run before this one, and those queued during it run after, which keeps the
    // order of submission.
    Drain(device);
    bool whole = Execute(device, request);
    Drain(device);
    for (;;) {
        {
            Critical critical;
            // Busy is released before the queue is looked at again, so a request queued just after
            // the last Drain is still noticed here.
            q.Busy = 0;
        }
        {
            Critical critical;
            if (q.Read == q.Write) break;
        }
        {
            Critical critical;
            // Another caller has become the runner in between and will drain the queue itself.
            if (q.Busy) break;
            q.Busy = 1;
        }
        Drain(device);
    }
    // Reports on this caller's own request only, not on queued ones run along the way.
    return whole ? MMSYSERR_NOERROR : MIDIERR_NOTREADY;
}

uint32_t MidiOutMessage(MmUnitDevice* device, uint16_t message, uint32_t instance, uint32_t param1,
                        uint32_t param2) {
    if (message == MODM_OPEN) return Open(device, instance, param1, param2);
    MidiOutInstance* m = FarPointer<MidiOutInstance>(instance);
    if (!m) return MMSYSERR_INVALPARAM;
    // Requests go to the unit the instance was opened on, taken from its port rather than from the
    // `device` argument.
    MmUnitDevice* unit = m->Port->Device;
    switch (message) {
    case MODM_CLOSE: Close(m); return MMSYSERR_NOERROR;
    case MODM_DATA: return SubmitMidiOut(unit, {m, kMidiOutShort, param1});
    case MODM_LONGDATA:
        if (!param1) return MMSYSERR_INVALPARAM;
        return SubmitMidiOut(unit, {m, kMidiOutLong, param1});
    case MODM_RESET: return SubmitMidiOut(unit, {m, kMidiOutReset, 0});
    case TVMM_MODM_QUERY_PRESENT: return VxdProbe(*unit) != 0 ? 9 : 1;
    case TVMM_MODM_IS_PRESENT: return VxdProbe(*unit);
    default: return MMSYSERR_NOTSUPPORTED;
    }
}

}  // namespace mm16
