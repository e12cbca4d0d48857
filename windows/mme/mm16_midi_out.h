// TVMM6360's MIDI-out device: MIDI turned into USB-MIDI event packets by the
// driver itself and written into the unit's MidiOutRing, which the kernel
// driver reads; work from any caller, also from interrupt time, serialised
// through a per-unit request queue.
#pragma once

#include <stdint.h>

#include "windows/kernel/shared_rings.h"
#include "windows/mme/mm16_platform.h"

namespace mm16 {

struct MmUnitDevice;

constexpr uint16_t MODM_CLOSE = 4, MODM_PREPARE = 5, MODM_UNPREPARE = 6, MODM_DATA = 7, MODM_LONGDATA = 8,
                   MODM_RESET = 9;
constexpr uint16_t TVMM_MODM_QUERY_PRESENT = 0x4100, TVMM_MODM_IS_PRESENT = 0x4101;
constexpr uint16_t MOM_OPEN = 0x3C7, MOM_CLOSE = 0x3C8, MOM_DONE = 0x3C9;
constexpr uint32_t MIDIERR_NOTREADY = 67;
constexpr uint32_t MHDR_DONE = 1, MHDR_INQUEUE = 4;
// How long one request may wait for room in the ring, in ms.
constexpr uint32_t kMidiOutWaitMs = 20;

#pragma pack(push, 1)
// MIDIHDR as 16-bit code lays it out.
struct MIDIHDR16 {
    uint32_t lpData;
    uint32_t dwBufferLength;
    uint32_t dwBytesRecorded;
    uint32_t dwUser;
    uint32_t dwFlags;
    uint32_t lpNext;
    uint32_t reserved;
};
#pragma pack(pop)

struct MidiOutParserState {
    uint8_t Status;   // running status; 0xF0 while a system-exclusive message is open
    uint8_t First;    // pending data bytes
    uint8_t Second;
    uint8_t Count;
    int16_t Mode;     // 0
    int16_t Reserved;
};
static_assert(sizeof(MidiOutParserState) == 8, "the parser state has 8 bytes");

struct MidiOutPort {
    int16_t Index;  // 0
    MmUnitDevice* Device;
};

struct MidiOutInstance {
    uint32_t Callback;
    uint32_t CallbackData;
    uint16_t Handle;
    uint32_t OpenFlags;  // the high word is the callback type
    uint32_t Slot;
    MidiOutPort* Port;
    int16_t Open;
    MidiOutParserState State;
    int32_t PortIndex;
    HGLOBAL16 Memory;
};

constexpr int32_t kMidiOutShort = 1, kMidiOutLong = 2, kMidiOutReset = 3;

struct MidiOutRequest {
    MidiOutInstance* Instance;
    int32_t Kind;
    uint32_t Parameter;
};

constexpr int16_t kMidiOutQueueEntries = 1024;

// The unit's request queue (1,023 usable entries) and busy flag.
struct MidiOutQueue {
    int16_t Entries;    // 1024
    int16_t EntrySize;  // 12
    int16_t Write;
    int16_t Read;
    MidiOutRequest Requests[kMidiOutQueueEntries];
    int16_t Busy;
};

// Where packets go: the unit's ring, with the bounded wait.
class UsbMidiPacker {
  public:
    UsbMidiPacker(MidiOutRing* ring, MidiOutParserState state, uint8_t cable, bool may_wait);
    void PackShortMessage(uint32_t message);
    void PackByte(uint8_t b);
    void CloseSysEx();
    void Put(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3);
    bool Ready() const { return true; }
    const MidiOutParserState& State() const { return state_; }
    // A packet was dropped: the ring had no room in time.
    bool Dropped() const { return dropped_; }

  private:
    MidiOutRing* ring_;
    MidiOutParserState state_;
    uint8_t cable_;
    bool may_wait_;
    bool dropped_ = false;
    bool waiting_ = false;
    uint32_t wait_start_ = 0;
};

uint32_t MidiOutMessage(MmUnitDevice* device, uint16_t message, uint32_t instance, uint32_t param1,
                        uint32_t param2);
// Submits one request of the unit: 0, or MIDIERR_NOTREADY.
uint32_t SubmitMidiOut(MmUnitDevice* device, const MidiOutRequest& request);

}  // namespace mm16
