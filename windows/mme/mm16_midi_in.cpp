// TVMM6360's MIDI-in device. 16-bit driver code: no exceptions, only global
// memory; the buffer queue changes with interrupts disabled.
#include "windows/mme/mm16_midi_in.h"

#include <new>
#include <string.h>

#include "windows/mme/mm16_entry.h"
#include "windows/mme/mm16_link.h"

namespace mm16 {
namespace {

// The 20-byte open record the kernel fills in.
struct MidiInOpenRecord {
    int32_t Result;
    int32_t Port;
    int32_t ClientId;
    int32_t Reserved;
    uint32_t Receive;  // flat address of the receive buffer
};

class OpenInstance final : public MidiInInstance {};

// The callback type is the high word of the open flags: 0x00030000 gives type 3. Type 0 means the
// client asked for no callback, so nothing is sent.
void Notify(const MidiInInstance* m, uint16_t message, uint32_t param1, uint32_t param2) {
    uint16_t type = static_cast<uint16_t>(m->OpenFlags >> 16);
    if (type == 0) return;
    DriverCallback(m->Callback, type, m->Handle, message, m->CallbackData, param1, param2);
}

MIDIHDR16* Next(const MIDIHDR16* header) { return FarPointer<MIDIHDR16>(header->lpNext); }

// Does nothing on an instance that is not running, so Reset can call it every time.
void Stop(MidiInInstance* m) {
    if (!m->Running) return;
    VxdMidiInStop(*m->Port->Device, m->Slot, static_cast<uint32_t>(m->ClientId));
    m->Running = 0;
    // Running is already 0 here, so Short and SysExByte discard what Drain hands them; the point
    // is to leave the receive buffer empty for the next start.
    m->Drain();  // dropped: the open no longer runs
    // A partly filled buffer goes back as an error. SysExStart is cleared only afterwards, because
    // CompleteBuffer computes the time stamp from it.
    if (m->First && m->First->dwBytesRecorded != 0) {
        m->CompleteBuffer(MIM_LONGERROR, false);
        m->SysExStart = 0;
    }
}

void Reset(MidiInInstance* m) {
    Stop(m);
    for (;;) {
        MIDIHDR16* header;
        {
            // Only the unlinking runs with interrupts disabled; the client's callback below is
            // called with the queue already consistent.
            Critical critical;
            header = m->First;
            if (!header) return;
            m->First = Next(header);
            if (!m->First) m->Last = nullptr;
            header->lpNext = 0;
        }
        header->dwFlags = (header->dwFlags & ~MHDR_INQUEUE) | MHDR_DONE;
        // Buffers returned by a reset report no data, which is how the client tells them from
        // received messages.
        header->dwBytesRecorded = 0;
        Notify(m, MIM_LONGDATA, FarOf(header), 0);
    }
}

// Takes its resources in order (client entry found, memory, kernel slot) and publishes the
// instance in the client table last, so a failure on the way only has memory to give back.
uint32_t Open(MmUnitDevice* device, uint32_t instance_out, uint32_t description, uint32_t flags) {
    const MIDIOPENDESC* desc = FarPointer<const MIDIOPENDESC>(description);
    if (!desc) return MMSYSERR_INVALPARAM;
    // Four clients at most: a fifth open is refused before anything is taken.
    int free_slot = -1;
    for (int i = 0; i < kMidiInClients && free_slot < 0; ++i) {
        if (!device->MidiInClients[i].InUse) free_slot = i;
    }
    if (free_slot < 0) return MMSYSERR_ALLOCATED;
    // Zeroed memory matters: First, Last, Running and SysExStart are not set below and have to
    // start as 0.
    HGLOBAL16 memory = GlobalAlloc(GMEM_FIXED | GMEM_DDESHARE | GMEM_ZEROINIT, sizeof(OpenInstance));
    void* at = memory ? GlobalLock(memory) : nullptr;
    HGLOBAL16 record_memory = memory ? GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, sizeof(MidiInOpenRecord)) : 0;
    auto* record = record_memory ? static_cast<MidiInOpenRecord*>(GlobalLock(record_memory)) : nullptr;
    if (!at || !record) {
        if (record_memory) GlobalFree(record_memory);
        if (memory) GlobalFree(memory);
        return MMSYSERR_NOMEM;
    }
    MidiInInstance* m = ConstructMidiInInstance(at);
    m->Memory = memory;
    m->Slot = 0xFFFFFFFFu;
    m->Callback = desc->dwCallback;
    m->CallbackData = desc->dwInstance;
    m->Handle = desc->hMidi;
    m->OpenFlags = flags;
    m->Port = &device->MidiIn;
    record->Port = device->MidiIn.Index;
    // The VxD gets the address of the receive buffer inside the instance, so this block must stay
    // in place until the slot is closed.
    uint32_t slot = VxdMidiInOpen(*device, record, &m->Receive);
    // The client id has to be read before the record is freed; later start, stop and close calls
    // pass it along with the slot.
    int32_t client = record->ClientId;
    GlobalUnlock(record_memory);
    GlobalFree(record_memory);
    if (!IsSlot(slot)) {
        GlobalUnlock(memory);
        GlobalFree(memory);
        return MMSYSERR_NOMEM;
    }
    m->Slot = slot;
    m->ClientId = client;
    {
        // MidiInService walks this table, so the entry and the open count change together with
        // interrupts disabled.
        Critical critical;
        MidiInClientSlot& entry = device->MidiInClients[free_slot];
        entry.Instance = m;
        entry.ClientId = client;
        entry.InUse = 1;
        device->MidiInOpens++;
    }
    if (uint32_t* out = FarPointer<uint32_t>(instance_out)) *out = FarOf(m);
    Notify(m, MIM_OPEN, 0, 0);
    return MMSYSERR_NOERROR;
}

// Clearing Running first turns the Stop inside Reset into a no-op, so Reset here only hands the
// queued buffers back.
void Close(MidiInInstance* m) {
    m->Running = 0;
    MmUnitDevice* device = m->Port->Device;
    {
        // The instance leaves the table before its memory goes, so the service can no longer reach
        // it.
        Critical critical;
        device->MidiInOpens--;
        for (MidiInClientSlot& entry : device->MidiInClients) {
            if (entry.Instance == m) entry = {};
        }
    }
    Reset(m);
    // The VxD has to give up the slot before the free, since the receive buffer it was given lies
    // in this memory. The notification also comes first because it reads the instance.
    VxdMidiInClose(*device, m->Slot, static_cast<uint32_t>(m->ClientId));
    Notify(m, MIM_CLOSE, 0, 0);
    // The handle is copied out because it is stored in the very block being freed.
    HGLOBAL16 memory = m->Memory;
    GlobalUnlock(memory);
    GlobalFree(memory);
}

}  // namespace

// Lets other code size the memory for ConstructMidiInInstance without seeing OpenInstance, which
// is private to this file.
const uint32_t MidiInInstanceBytes = sizeof(OpenInstance);

MidiInInstance* ConstructMidiInInstance(void* memory) { return new (memory) OpenInstance; }

// Empties the ring from ReadIndex on. The first byte of a slot doubles as its state: nonzero means
// a packet is waiting, 0 ends the loop.
void MidiInInstance::Drain() {
    for (;;) {
        int16_t at = SharedLoadIndex(&Receive.ReadIndex);
        uint8_t* slot = Receive.Slots[at];
        uint8_t b0 = SharedLoadState(slot);
        if (b0 == 0) return;
        uint8_t event[4] = {b0, SharedLoadByte(slot + 1), SharedLoadByte(slot + 2), SharedLoadByte(slot + 3)};
        // The slot is given back only after its four bytes are copied, and the index moves on
        // before Parse, so a client callback run from Parse finds the ring in order.
        SharedStoreState(slot, 0);
        SharedStoreIndex(&Receive.ReadIndex, static_cast<int16_t>(at + 1 == kMidiInReceiveSlots ? 0 : at + 1));
        Parse(event);
    }
}

// The low nibble of the first byte is the USB-MIDI code index, which tells how many bytes count;
// the cable number in the high nibble is ignored. Short messages are packed status first: 09 90 3C
// 64 becomes 0x00643C90.
void MidiInInstance::Parse(const uint8_t e[4]) {
    uint8_t code = e[0] & 0x0F;
    uint8_t high = static_cast<uint8_t>(e[1] >> 4);
    switch (code) {
    case 2:
        if ((e[1] == 0xF1 || e[1] == 0xF3) && e[2] < 0x80) Short(e[1] | e[2] << 8);
        break;
    case 3:
        if (e[1] == 0xF2 && e[2] < 0x80 && e[3] < 0x80) Short(e[1] | e[2] << 8 | static_cast<uint32_t>(e[3]) << 16);
        break;
    case 4:
        SysExByte(e[1], false);
        SysExByte(e[2], false);
        SysExByte(e[3], false);
        break;
    case 5:
        // Code 5 is shared by two cases: a lone tune request, or the last single byte of a
        // system-exclusive message.
        if (e[1] == 0xF6) {
            Short(0xF6);
        } else {
            SysExByte(e[1], true);
        }
        break;
    case 6:
        SysExByte(e[1], false);
        SysExByte(e[2], true);
        break;
    case 7:
        SysExByte(e[1], false);
        SysExByte(e[2], false);
        SysExByte(e[3], true);
        break;
    case 0x8:
    case 0x9:
    case 0xA:
    case 0xB:
    case 0xE:
        // The status nibble has to match the code and the data bytes have to be below 0x80, so 09
        // 80 3C 40 is dropped.
        if (high == code && e[2] < 0x80 && e[3] < 0x80) Short(e[1] | e[2] << 8 | static_cast<uint32_t>(e[3]) << 16);
        break;
    case 0xC:
    case 0xD:
        if (high == code && e[2] < 0x80) Short(e[1] | e[2] << 8);
        break;
    case 0xF:
        if (e[1] == 0xF6 || e[1] >= 0xF8) Short(e[1]);
        break;
    default:
        break;
    }
}

void MidiInInstance::Short(uint32_t message) {
    if (!Running) return;
    // Times count from MIDM_START; the unsigned subtraction stays right when timeGetTime wraps.
    Notify(this, MIM_DATA, message, timeGetTime() - StartTime);
}

// Takes the first buffer off the queue and returns it to the client. With end false, SysExStart
// survives, so a long message goes on in the next buffer and each part carries the same start
// time.
void MidiInInstance::CompleteBuffer(uint16_t message, bool end) {
    MIDIHDR16* header;
    {
        Critical critical;
        header = First;
        if (!header) return;
        First = Next(header);
        if (!First) Last = nullptr;
        header->lpNext = 0;
    }
    header->dwFlags = (header->dwFlags & ~MHDR_INQUEUE) | MHDR_DONE;
    Notify(this, message, FarOf(header), SysExStart - StartTime);
    if (end) SysExStart = 0;
}

// With 4-byte buffers, F0 01 02 03 04 F7 comes back as F0 01 02 03 and then 04 F7, both as
// MIM_LONGDATA.
void MidiInInstance::SysExByte(uint8_t b, bool ending) {
    if (!Running) return;
    if (!First) {
        // With no buffer queued the message is abandoned; its remaining bytes are skipped even if
        // a buffer arrives meanwhile.
        SysExStart = 0;
        return;
    }
    if (b == 0xF0) {
        // A new F0 before the old message ended returns the unfinished part as an error. That may
        // use up the last buffer, hence the second check.
        if (First->dwBytesRecorded != 0) CompleteBuffer(MIM_LONGERROR, true);
        if (!First) return;
        SysExStart = timeGetTime();
        // A start time of 0 would read as none in progress.
        if (SysExStart == 0) SysExStart = 1;
    } else if (SysExStart == 0) {
        return;
    }
    // A byte is stored only while the buffer has room.
    if (First->dwBytesRecorded < First->dwBufferLength) {
        FarPointer<uint8_t>(First->lpData)[First->dwBytesRecorded++] = b;
    }
    // The end byte is tested before the full buffer, so a message that exactly fills its buffer
    // still counts as finished.
    if (b == 0xF7) {
        CompleteBuffer(MIM_LONGDATA, true);
    } else if (First->dwBytesRecorded >= First->dwBufferLength) {
        CompleteBuffer(MIM_LONGDATA, false);
    } else if (ending) {
        CompleteBuffer(MIM_LONGERROR, true);
    }
}

uint32_t MidiInMessage(MmUnitDevice* device, uint16_t message, uint32_t instance, uint32_t param1,
                       uint32_t param2) {
    // On an open, `instance` is the address that receives the new instance pointer; for the other
    // messages it is that pointer itself.
    if (message == MIDM_OPEN) return Open(device, instance, param1, param2);
    MidiInInstance* m = FarPointer<MidiInInstance>(instance);
    if (!m) return MMSYSERR_INVALPARAM;
    switch (message) {
    case MIDM_CLOSE: Close(m); return MMSYSERR_NOERROR;
    case MIDM_ADDBUFFER: {
        MIDIHDR16* header = FarPointer<MIDIHDR16>(param1);
        if (!header) return MMSYSERR_INVALPARAM;
        if (!(header->dwFlags & MHDR_PREPARED)) return MIDIERR_UNPREPARED;
        // A buffer with no room would be overrun by its first byte.
        if (header->dwBufferLength == 0) return MMSYSERR_INVALPARAM;
        header->dwFlags = (header->dwFlags & ~MHDR_DONE) | MHDR_INQUEUE;
        header->dwBytesRecorded = 0;
        header->lpNext = 0;
        // The header is fully set up before it is linked, and both ends of the queue change with
        // interrupts disabled until the case returns.
        Critical critical;
        if (m->Last) {
            m->Last->lpNext = FarOf(header);
        } else {
            m->First = header;
        }
        m->Last = header;
        return MMSYSERR_NOERROR;
    }
    case MIDM_START:
        if (!m->Running) {
            // The start time and Running are set before the VxD starts, so the first packets are
            // neither dropped nor timed against an old start. A second start while running keeps
            // the original time.
            m->StartTime = timeGetTime();
            m->Running = 1;
            VxdMidiInStart(*m->Port->Device, m->Slot, static_cast<uint32_t>(m->ClientId));
        }
        return MMSYSERR_NOERROR;
    case MIDM_STOP: Stop(m); return MMSYSERR_NOERROR;
    case MIDM_RESET: Reset(m); return MMSYSERR_NOERROR;
    default: return MMSYSERR_NOTSUPPORTED;
    }
}

// Drains running opens only; a stopped one was already emptied by Stop.
void MidiInService(MmUnitDevice* device) {
    if (device->MidiInOpens <= 0) return;
    for (MidiInClientSlot& entry : device->MidiInClients) {
        if (entry.InUse && entry.Instance && entry.Instance->Running) entry.Instance->Drain();
    }
}

}  // namespace mm16
