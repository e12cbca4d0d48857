// TVMM6360's MIDI-in device: the kernel driver writes each received USB-MIDI
// event packet into a receive buffer inside every running open; the service
// tick drains the buffers, turns the packets back into short messages and
// system-exclusive data and delivers them with their times.
#pragma once

#include <stdint.h>

#include "windows/kernel/shared_rings.h"
#include "windows/mme/mm16_midi_out.h"
#include "windows/mme/mm16_platform.h"

namespace mm16 {

struct MmUnitDevice;

constexpr uint16_t MIDM_CLOSE = 56, MIDM_PREPARE = 57, MIDM_UNPREPARE = 58, MIDM_ADDBUFFER = 59, MIDM_START = 60,
                   MIDM_STOP = 61, MIDM_RESET = 62;
constexpr uint16_t MIM_OPEN = 0x3C1, MIM_CLOSE = 0x3C2, MIM_DATA = 0x3C3, MIM_LONGDATA = 0x3C4,
                   MIM_LONGERROR = 0x3C6;
constexpr uint32_t MIDIERR_UNPREPARED = 64;
constexpr uint32_t MHDR_PREPARED = 2;
constexpr int kMidiInClients = 4;

struct MidiInPort {
    int16_t Index;  // 0
    MmUnitDevice* Device;
};

class MidiInInstance;

struct MidiInClientSlot {
    MidiInInstance* Instance;
    int32_t ClientId;
    int16_t Reserved[2];
    int16_t InUse;
};

class MidiInInstance {
  public:
    // Takes every packet the kernel stored and parses it.
    virtual void Drain();

    uint32_t Callback;
    uint32_t CallbackData;
    uint16_t Handle;
    uint32_t OpenFlags;  // the high word is the callback type
    uint32_t Slot;
    MidiInPort* Port;
    int16_t Running;
    int32_t ClientId;
    MIDIHDR16* Last;
    MIDIHDR16* First;  // the buffer being filled
    uint32_t StartTime;
    uint32_t SysExStart;  // 0 while no system-exclusive message is in progress
    alignas(8) MidiInReceiveBuffer Receive;
    HGLOBAL16 Memory;

    void Parse(const uint8_t event[4]);
    void Short(uint32_t message);
    void SysExByte(uint8_t b, bool ending);
    void CompleteBuffer(uint16_t message, bool end);

  protected:
    ~MidiInInstance() = default;
};

// An instance made in `memory` (at least MidiInInstanceBytes), as an open
// makes it before it fills it in.
MidiInInstance* ConstructMidiInInstance(void* memory);
extern const uint32_t MidiInInstanceBytes;

uint32_t MidiInMessage(MmUnitDevice* device, uint16_t message, uint32_t instance, uint32_t param1,
                       uint32_t param2);
// The device's MIDI-in service of a tick.
void MidiInService(MmUnitDevice* device);

}  // namespace mm16
