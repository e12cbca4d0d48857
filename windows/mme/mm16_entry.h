// TVMM6360's library shell: DRIVERPROC, the four message entries, WEP and the
// library initialisation, the one MmDriverState with its unit table, the
// service timer and the power and configuration messages. The devices' own
// handling is in mm16_wave and mm16_midi_*.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "windows/kernel/shared_rings.h"
#include "windows/mme/mm16_link.h"
#include "windows/mme/mm16_midi_in.h"
#include "windows/mme/mm16_midi_out.h"
#include "windows/mme/mm16_platform.h"

namespace mm16 {

constexpr int kUnits = 4;

// MMSYSTEM's message numbers and answers.
constexpr uint16_t DRV_LOAD = 1, DRV_FREE = 6, DRV_CONFIGURE = 7, DRV_QUERYCONFIGURE = 8, DRV_INSTALL = 9,
                   DRV_REMOVE = 10, DRV_POWER = 15;
constexpr uint16_t DRVM_INIT = 100, DRVM_EXIT = 101, DRVM_DISABLE = 102, DRVM_ENABLE = 103;
constexpr uint16_t MODM_GETNUMDEVS = 1, MODM_GETDEVCAPS = 2, MODM_OPEN = 3;
constexpr uint16_t MIDM_GETNUMDEVS = 53, MIDM_GETDEVCAPS = 54, MIDM_OPEN = 55;
constexpr uint16_t WODM_GETNUMDEVS = 3, WODM_GETDEVCAPS = 4, WODM_OPEN = 5;
constexpr uint16_t WIDM_GETNUMDEVS = 50, WIDM_GETDEVCAPS = 51, WIDM_OPEN = 52;
constexpr uint32_t MMSYSERR_NOERROR = 0, MMSYSERR_ALLOCATED = 4, MMSYSERR_INVALHANDLE = 5, MMSYSERR_NOMEM = 7,
                   MMSYSERR_NOTSUPPORTED = 8, MMSYSERR_INVALPARAM = 11;
constexpr uint32_t PWR_SUSPENDREQUEST = 1, PWR_OK = 1, PWR_FAIL = 0xFFFFFFFFu;
constexpr uint32_t DRVCNF_CANCEL = 0, DRVCNF_OK = 1;

enum class Kind { MidiOut, MidiIn, WaveOut, WaveIn };

// The records MMSYSTEM hands over, as 16-bit code lays them out.
#pragma pack(push, 1)
struct DRVCONFIGINFOEX {
    uint32_t dwDCISize;
    uint32_t lpszDCISectionName;  // far pointers
    uint32_t lpszDCIAliasName;
    uint32_t dnDevNode;
};
// The open descriptions, as far as the driver reads them.
struct WAVEOPENDESC {
    uint16_t hWave;
    uint32_t lpFormat;  // far pointer
    uint32_t dwCallback;
    uint32_t dwInstance;
    uint16_t uMappedDeviceID;
    uint32_t dnDevNode;
};
struct MIDIOPENDESC {
    uint16_t hMidi;
    uint32_t dwCallback;
    uint32_t dwInstance;
    uint32_t dnDevNode;
};
struct MDEVICECAPSEX {
    uint32_t cbSize;
    uint32_t pCaps;  // far pointer
};
#pragma pack(pop)

struct MmUnitDevice;

// One instance's stream record (wave out, wave in).
struct StreamRecord {
    int32_t Index;  // 0
    MmUnitDevice* Device;
    void* Instance;  // the open instance, null while closed
};

struct MmUnitDevice {
    int16_t UnitIndex;  // its position, 0 to 3
    VxdLink* Link;
    int32_t SampleRate;  // 0: not yet asked
    // MIDI out: the unit's packet ring, shared with the kernel.
    MidiOutPort MidiOut;
    MidiOutRing* Ring;
    HGLOBAL16 RingMemory;
    MidiOutQueue MidiOutRequests;
    MidiInPort MidiIn;
    MidiInClientSlot MidiInClients[kMidiInClients];
    int32_t MidiInOpens;
    StreamRecord WaveOut;
    StreamRecord WaveIn;
};

struct MmUnitEntry {
    MmUnitDevice* Current;  // null until the first DRVM_INIT
    int16_t UnitIndex;      // -1 until the first DRVM_ENABLE
    int16_t Fixed;
    MmUnitDevice* Device;
    uint32_t Devnode;  // 0: free
    int16_t InitCount;
    int16_t EnableCount;
};

struct ServiceTimer {
    int16_t Resolution;  // 1 ms
    int16_t Period;      // 0: no period held
    uint16_t TimerId;    // 0: no timer runs
    uint32_t StartTime;
    TimerCallback Callback;
    void* User;
};

// The four operations of the driver object, in slot order; the base's do
// nothing and answer 0.
class MmDriverBase {
  public:
    virtual int LoadVxdWhenUsed() { return 0; }
    virtual int UnloadVxdWhenUnused() { return 0; }
    virtual int StartServiceTimer() { return 0; }
    virtual int StopServiceTimer() { return 0; }

  protected:
    ~MmDriverBase() = default;
};

class MmDriverState : public MmDriverBase {
  public:
    int LoadVxdWhenUsed() override;
    int UnloadVxdWhenUnused() override;
    int StartServiceTimer() override;
    int StopServiceTimer() override;

    MmUnitEntry Entries[kUnits];
    MmUnitDevice Devices[kUnits];
    VxdLink Link;
    ServiceTimer Timer;
    HGLOBAL16 Memory;     // the block this object lives in
    bool InServiceTick;   // the service tick runs (MIDI out then never waits)
};

// The library's one driver object (process-wide, as the loaded library is),
// set by LibraryInit and cleared by WEP.
MmDriverState* Driver();

// Exports.
uint16_t LibraryInit(uint16_t instance, uint16_t data_segment, uint16_t heap_size, const char* command_line);
uint16_t WEP(uint16_t parameter);
uint32_t DRIVERPROC(uint32_t driver_id, uint16_t driver, uint16_t message, uint32_t param1, uint32_t param2);
uint32_t MODMESSAGE(uint16_t device_id, uint16_t message, uint32_t instance, uint32_t param1, uint32_t param2);
uint32_t MIDMESSAGE(uint16_t device_id, uint16_t message, uint32_t instance, uint32_t param1, uint32_t param2);
uint32_t WODMESSAGE(uint16_t device_id, uint16_t message, uint32_t instance, uint32_t param1, uint32_t param2);
uint32_t WIDMESSAGE(uint16_t device_id, uint16_t message, uint32_t instance, uint32_t param1, uint32_t param2);
extern const char kModuleDescription[];

// The unit table.
MmUnitEntry* FindUnitEntry(MmDriverState* state, uint32_t devnode);
bool InitUnit(MmDriverState* state, uint32_t devnode);
uint32_t ExitUnit(MmDriverState* state, uint32_t devnode);
bool EnableUnit(MmDriverState* state, uint32_t devnode);
void DisableUnit(MmDriverState* state, uint32_t devnode);
uint32_t CheckSuspend(MmDriverState* state, uint32_t power_message);
void ServiceTick(uint16_t timer_id, uint16_t message, uint32_t user, uint32_t reserved1, uint32_t reserved2);
// The capability record of a kind for a unit index: its size.
uint16_t BuildCaps(Kind kind, int16_t unit_index, uint8_t* caps);

}  // namespace mm16

namespace mm16 {
static_assert(sizeof(WAVEOPENDESC) == 20 && offsetof(WAVEOPENDESC, dnDevNode) == 16, "the wave open description");
static_assert(sizeof(MIDIOPENDESC) == 14 && offsetof(MIDIOPENDESC, dnDevNode) == 10, "the MIDI open description");
static_assert(sizeof(DRVCONFIGINFOEX) == 16 && offsetof(DRVCONFIGINFOEX, dnDevNode) == 12, "the configuration record");
}  // namespace mm16
