// TVMM6360's library shell and unit table. 16-bit driver code: no exceptions,
// only global memory.
#include "windows/mme/mm16_entry.h"

#include <new>
#include <stdio.h>
#include <string.h>

#include "windows/mme/caps.h"
#include "windows/mme/mm16_wave.h"

namespace mm16 {
namespace {

// The library's one driver object, and the count of loads (the default data
// segment's).
MmDriverState* g_driver = nullptr;
int32_t g_loads = 0;
uint16_t g_instance = 0;

// Marks an entry that is not enabled. Configure and DeviceCaps test for a negative index.
constexpr int16_t kNoUnit = -1;
constexpr uint16_t kProductId = 340;
constexpr char kProductName[] = "Tavrel Q-FORMA NQ";
constexpr uint16_t kCapsSizes[4] = {50, 42, 48, 44};  // by Kind

// Writes through memcpy because the record is a plain byte buffer with no promised alignment.
// Callers name T explicitly, since it fixes how many bytes are written.
template <class T>
void Put(uint8_t* at, T value) {
    memcpy(at, &value, sizeof value);
}

bool AnyEnabled(const MmDriverState* state) {
    for (const MmUnitEntry& entry : state->Entries) {
        if (entry.EnableCount > 0) return true;
    }
    return false;
}

uint32_t Configure(MmDriverState* state, uint32_t param2) {
    const DRVCONFIGINFOEX* info = FarPointer<const DRVCONFIGINFOEX>(param2);
    MmUnitEntry* entry = info ? FindUnitEntry(state, info->dnDevNode) : nullptr;
    // A devnode that no entry holds (or 0) names entry 0.
    if (!entry) entry = &state->Entries[0];
    // An entry that is not enabled has index -1, so there is no unit to pass to the configuration
    // program.
    if (entry->UnitIndex < 0) return DRVCNF_CANCEL;
    char command[128];
    snprintf(command, sizeof command, "Tvcf6360.dat DrvConfig %d", entry->UnitIndex);
    WinExec(command, SW_SHOW);
    return DRVCNF_OK;
}

uint32_t DeviceCaps(MmDriverState* state, Kind kind, uint32_t param1, uint32_t param2) {
    const MDEVICECAPSEX* ex = FarPointer<const MDEVICECAPSEX>(param1);
    // The record is built and copied even when the devnode is unknown. The caller then gets the
    // capabilities of unit 0 together with MMSYSERR_INVALHANDLE.
    MmUnitEntry* entry = FindUnitEntry(state, param2);
    MmUnitDevice* device = entry ? entry->Current : nullptr;
    int16_t unit_index = device ? entry->UnitIndex : 0;
    // The rate is asked for once and kept in the device. Zero means not yet known, and a first
    // InitUnit sets it back to that.
    if (device && (kind == Kind::WaveOut || kind == Kind::WaveIn) && device->SampleRate == 0) {
        device->SampleRate = static_cast<int32_t>(VxdSampleRate(*device));
    }
    uint8_t caps[64];
    uint32_t size = BuildCaps(kind, unit_index < 0 ? 0 : unit_index, caps);
    if (ex && ex->pCaps && ex->cbSize) {
        // At most the record's own size is copied. For the 48-byte wave-out record, a request for
        // 32 copies 32, one for 100 copies 48, and one above 0xFFFF also copies 48.
        uint32_t asked = ex->cbSize > 0xFFFF ? size : ex->cbSize;
        memcpy(FarPointer<void>(ex->pCaps), caps, asked < size ? asked : size);
    }
    return device ? MMSYSERR_NOERROR : MMSYSERR_INVALHANDLE;
}

// The devnode of an open description: the wave ones carry it after the
// mapped device id, the MIDI ones after the instance data.
uint32_t OpenDevnode(Kind kind, uint32_t description) {
    const uint8_t* at = FarPointer<const uint8_t>(description);
    if (!at) return 0;
    uint32_t devnode;
    // The offsets are those of dnDevNode in the packed WAVEOPENDESC and MIDIOPENDESC, which the
    // header asserts. At offset 10 the field is not aligned for a 32-bit read, hence the memcpy.
    memcpy(&devnode, at + (kind == Kind::WaveOut || kind == Kind::WaveIn ? 16 : 10), sizeof devnode);
    return devnode;
}

// The messages the four entries share.
uint32_t SharedMessage(Kind kind, uint16_t device_id, uint16_t message, uint32_t instance, uint32_t param1,
                       uint32_t param2) {
    MmDriverState* state = g_driver;
    static_assert(MODM_GETNUMDEVS != WODM_GETNUMDEVS, "the kinds' numbers differ");
    // The rows follow the order of Kind. The same number can mean different things by kind: 3 is
    // the open for MIDI out but the device count for wave out. These messages are therefore
    // compared with the row of the kind and cannot be cases of the switch.
    const uint16_t numbers[4][3] = {{MODM_GETNUMDEVS, MODM_GETDEVCAPS, MODM_OPEN},
                                    {MIDM_GETNUMDEVS, MIDM_GETDEVCAPS, MIDM_OPEN},
                                    {WODM_GETNUMDEVS, WODM_GETDEVCAPS, WODM_OPEN},
                                    {WIDM_GETNUMDEVS, WIDM_GETDEVCAPS, WIDM_OPEN}};
    const uint16_t* own = numbers[static_cast<int>(kind)];
    switch (message) {
    case DRVM_INIT:
        // The four DRVM messages name their unit by the devnode in param2, whereas the device
        // count below takes it from param1.
        return InitUnit(state, param2) ? MMSYSERR_NOERROR : MMSYSERR_NOMEM;
    case DRVM_EXIT:
        return ExitUnit(state, param2);
    case DRVM_DISABLE:
        DisableUnit(state, param2);
        return MMSYSERR_NOERROR;
    case DRVM_ENABLE:
        return EnableUnit(state, param2) ? MMSYSERR_NOERROR : MMSYSERR_INVALHANDLE;
    default:
        break;
    }
    if (message == own[0]) {
        MmUnitEntry* entry = FindUnitEntry(state, param1);
        // The count is per devnode, so it is 1 for an enabled unit and 0 otherwise, however many
        // units the table holds.
        return entry && entry->EnableCount > 0 ? 1 : 0;
    }
    if (message == own[1]) return DeviceCaps(state, kind, param1, param2);
    if (message == own[2]) {
        (void)instance;
        MmUnitEntry* entry = FindUnitEntry(state, OpenDevnode(kind, param1));
        // Each devnode reports at most one device, so only device id 0 can be opened. The unit
        // must also have been initialised, which is what sets Current.
        if (!entry || !entry->Current || device_id > 0) return MMSYSERR_INVALHANDLE;
        if (kind == Kind::WaveOut || kind == Kind::WaveIn) {
            return WaveMessage(entry->Current, kind == Kind::WaveIn, message, instance, param1, param2);
        }
        if (kind == Kind::MidiOut) return MidiOutMessage(entry->Current, message, instance, param1, param2);
        return MidiInMessage(entry->Current, message, instance, param1, param2);
    }
    // From here on a message belongs to an open instance. The handlers get a null device and have
    // to find theirs through the instance word.
    if (!instance) return MMSYSERR_INVALPARAM;
    if (kind == Kind::WaveOut || kind == Kind::WaveIn) {
        return WaveMessage(nullptr, kind == Kind::WaveIn, message, instance, param1, param2);
    }
    if (kind == Kind::MidiOut) return MidiOutMessage(nullptr, message, instance, param1, param2);
    return MidiInMessage(nullptr, message, instance, param1, param2);
}

}  // namespace

const char kModuleDescription[] = "Tavrel Driver";

MmDriverState* Driver() { return g_driver; }

// ---- The driver object's operations

int MmDriverState::LoadVxdWhenUsed() {
    // One held devnode is enough to load the VxD. InitUnit therefore stores the devnode before it
    // calls this.
    for (const MmUnitEntry& entry : Entries) {
        if (entry.Devnode != 0) return LoadTvdsVxd(&Link);
    }
    return 0;
}

int MmDriverState::UnloadVxdWhenUnused() {
    // The VxD stays while any entry still holds a devnode, so callers must clear theirs first.
    for (const MmUnitEntry& entry : Entries) {
        if (entry.Devnode != 0) return 0;
    }
    return UnloadTvdsVxd(&Link);
}

int MmDriverState::StartServiceTimer() {
    // The caller raises EnableCount beforehand, as nothing starts without an enabled unit. A
    // nonzero TimerId keeps a second enable from setting another periodic timer.
    if (!AnyEnabled(this) || Timer.TimerId != 0) return 0;
    Timer.StartTime = timeGetTime();
    // Without a period held (timeGetDevCaps failed) the timer asks for the
    // requested resolution: Windows refuses a period of 0.
    uint16_t period = static_cast<uint16_t>(Timer.Period ? Timer.Period : Timer.Resolution);
    Timer.TimerId = timeSetEvent(period, 0, Timer.Callback, FarOf(Timer.User), TIME_PERIODIC);
    // A refused timer keeps the period: WEP ends it, and the next enable
    // tries the timer again.
    return 0;
}

int MmDriverState::StopServiceTimer() {
    // The timer ends with the last enabled unit. Only the timer event goes; the period from
    // LibraryInit stays held until WEP.
    if (AnyEnabled(this) || Timer.TimerId == 0) return 0;
    timeKillEvent(Timer.TimerId);
    Timer.TimerId = 0;
    return 0;
}

// ---- Exports

uint16_t LibraryInit(uint16_t instance, uint16_t data_segment, uint16_t heap_size, const char* command_line) {
    (void)data_segment;
    (void)command_line;
    g_instance = instance;
    // A library with a local heap starts with its data segment locked, and 0xFFFF names the
    // current data segment, which is unlocked here.
    if (heap_size != 0) UnlockSegment(0xFFFF);
    // The block is fixed because the timer callback reaches the object by far pointer, so it must
    // not move.
    HGLOBAL16 memory = GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, sizeof(MmDriverState));
    void* at = memory ? GlobalLock(memory) : nullptr;
    if (!at) {
        if (memory) GlobalFree(memory);
        // Returning 0 makes Windows refuse to load the library.
        return 0;
    }
    MmDriverState* state = new (at) MmDriverState;
    state->Memory = memory;
    for (int i = 0; i < kUnits; ++i) {
        MmUnitEntry& entry = state->Entries[i];
        MmUnitDevice& device = state->Devices[i];
        // Current stays null until InitUnit points it at Device, so it also tells whether the unit
        // is initialised. Device is tied to the entry by position and is not changed by the
        // functions below.
        entry.Current = nullptr;
        entry.UnitIndex = kNoUnit;
        entry.Fixed = static_cast<int16_t>(i);
        entry.Device = &device;
        entry.Devnode = 0;
        entry.InitCount = 0;
        entry.EnableCount = 0;
        device.UnitIndex = static_cast<int16_t>(i);
        device.Link = &state->Link;
        device.WaveOut = {0, &device, nullptr};
        device.WaveIn = {0, &device, nullptr};
        device.MidiOut = {0, &device};
        device.MidiIn = {0, &device};
        device.MidiOutRequests.Entries = kMidiOutQueueEntries;
        device.MidiOutRequests.EntrySize = 12;
    }
    state->Link = {0, 0};
    state->Timer.Resolution = 1;
    state->Timer.Period = 0;
    state->Timer.TimerId = 0;
    state->Timer.Callback = ServiceTick;
    state->Timer.User = state;
    TIMECAPS caps = {};
    if (timeGetDevCaps(&caps, sizeof caps) == TIMERR_NOERROR) {
        int period = state->Timer.Resolution;
        // The wanted 1 ms is brought into the range the timer supports: with a minimum of 5 the
        // period becomes 5.
        if (period < caps.wPeriodMin) period = caps.wPeriodMin;
        if (period > caps.wPeriodMax) period = caps.wPeriodMax;
        state->Timer.Period = static_cast<int16_t>(period);
        timeBeginPeriod(static_cast<uint16_t>(period));
        timeEndPeriod(static_cast<uint16_t>(period));
        // The begin and end before this cancel out, so one period is held, which WEP ends. If this
        // call fails, Period becomes 0 and WEP has nothing to end.
        if (timeBeginPeriod(static_cast<uint16_t>(period)) != TIMERR_NOERROR) state->Timer.Period = 0;
    }
    // The pointer is published last, when the table and the timer record are complete.
    g_driver = state;
    ++g_loads;
    return 1;
}

uint16_t WEP(uint16_t parameter) {
    (void)parameter;
    MmDriverState* state = g_driver;
    if (state) {
        if (state->Timer.Period != 0) {
            timeEndPeriod(static_cast<uint16_t>(state->Timer.Period));
            state->Timer.Period = 0;
        }
        // The driver object's segment goes with the library.
        HGLOBAL16 memory = state->Memory;
        // The handle was copied out first because it is stored in the very block that is freed
        // below.
        state->~MmDriverState();
        GlobalUnlock(memory);
        GlobalFree(memory);
        g_driver = nullptr;
    }
    g_instance = 0;
    --g_loads;
    return 1;
}

uint32_t DRIVERPROC(uint32_t driver_id, uint16_t driver, uint16_t message, uint32_t param1, uint32_t param2) {
    // Messages 1 to 6, from load to free, need no work here and are simply accepted.
    if (message >= DRV_LOAD && message <= DRV_FREE) return 1;
    switch (message) {
    case DRV_CONFIGURE:
        return Configure(g_driver, param2);
    case DRV_QUERYCONFIGURE:
    case DRV_INSTALL:
        return 1;
    case DRV_REMOVE:
        return 0;
    case DRV_POWER:
        // The answer can refuse a suspend, see CheckSuspend.
        return CheckSuspend(g_driver, param1);
    default:
        return DefDriverProc(driver_id, driver, message, param1, param2);
    }
}

uint32_t MODMESSAGE(uint16_t device_id, uint16_t message, uint32_t instance, uint32_t param1, uint32_t param2) {
    return SharedMessage(Kind::MidiOut, device_id, message, instance, param1, param2);
}
uint32_t MIDMESSAGE(uint16_t device_id, uint16_t message, uint32_t instance, uint32_t param1, uint32_t param2) {
    return SharedMessage(Kind::MidiIn, device_id, message, instance, param1, param2);
}
uint32_t WODMESSAGE(uint16_t device_id, uint16_t message, uint32_t instance, uint32_t param1, uint32_t param2) {
    return SharedMessage(Kind::WaveOut, device_id, message, instance, param1, param2);
}
uint32_t WIDMESSAGE(uint16_t device_id, uint16_t message, uint32_t instance, uint32_t param1, uint32_t param2) {
    return SharedMessage(Kind::WaveIn, device_id, message, instance, param1, param2);
}

// ---- The unit table

MmUnitEntry* FindUnitEntry(MmDriverState* state, uint32_t devnode) {
    // Zero marks a free entry, so looking it up would otherwise return an unused slot as if it
    // were a unit.
    if (devnode == 0) return nullptr;
    for (MmUnitEntry& entry : state->Entries) {
        if (entry.Devnode == devnode) return &entry;
    }
    return nullptr;
}

bool InitUnit(MmDriverState* state, uint32_t devnode) {
    if (devnode == 0) return false;
    MmUnitEntry* entry = FindUnitEntry(state, devnode);
    // A devnode already in the table keeps its entry; only a new one takes the first free slot.
    // With all four slots held, a fifth devnode is refused.
    for (int i = 0; !entry && i < kUnits; ++i) {
        if (state->Entries[i].Devnode == 0) entry = &state->Entries[i];
    }
    if (!entry) return false;
    // All four message entries lead here, so one unit may be initialised several times. Only the
    // first call allocates the ring; the later ones just count, and ExitUnit must run as often
    // before anything is freed.
    bool first = entry->InitCount <= 0;
    if (first) entry->Current = entry->Device;
    entry->Devnode = devnode;
    ++entry->InitCount;
    state->LoadVxdWhenUsed();
    if (!first) return true;
    MmUnitDevice* device = entry->Device;
    // GMEM_DDESHARE makes the library the owner of the block, so it does not vanish with the
    // application that happened to be running during the init.
    HGLOBAL16 memory = GlobalAlloc(GMEM_FIXED | GMEM_DDESHARE | GMEM_ZEROINIT, sizeof(MidiOutRing));
    void* ring = memory ? GlobalLock(memory) : nullptr;
    if (!ring) {
        // A failed first init gives back what it took, so that a retry is a
        // first init again.
        if (memory) GlobalFree(memory);
        entry->Devnode = 0;
        entry->InitCount = 0;
        entry->Current = nullptr;
        state->UnloadVxdWhenUnused();
        return false;
    }
    {
        // Ring and RingMemory change together inside the critical section, here and in ExitUnit,
        // so that neither is seen without the other.
        Critical critical;
        device->Ring = static_cast<MidiOutRing*>(ring);
        device->RingMemory = memory;
    }
    device->SampleRate = 0;
    return true;
}

uint32_t ExitUnit(MmDriverState* state, uint32_t devnode) {
    MmUnitEntry* entry = FindUnitEntry(state, devnode);
    if (!entry) return MMSYSERR_INVALHANDLE;
    --entry->InitCount;
    if (entry->InitCount <= 0) {
        // The devnode is cleared first, which frees the slot and lets the unload check at the end
        // count this unit as gone. VxdDsRemoveUnit therefore gets the devnode from the parameter.
        entry->Devnode = 0;
        MmUnitDevice* device = entry->Device;
        VxdLastExit(*device);
        HGLOBAL16 memory;
        {
            // The ring is detached before its memory is freed, so nobody can pick up the pointer
            // to a block that is gone.
            Critical critical;
            device->Ring = nullptr;
            memory = device->RingMemory;
            device->RingMemory = 0;
        }
        if (memory) {
            GlobalUnlock(memory);
            GlobalFree(memory);
        }
        VxdDsRemoveUnit(*device, devnode);
        Critical critical;
        // Current goes last because the calls above still work on the device. From then on
        // ServiceTick passes over this entry.
        entry->Current = nullptr;
    }
    state->UnloadVxdWhenUnused();
    return MMSYSERR_NOERROR;
}

bool EnableUnit(MmDriverState* state, uint32_t devnode) {
    MmUnitEntry* entry = FindUnitEntry(state, devnode);
    if (!entry) return false;
    bool first = entry->EnableCount <= 0;
    // The count goes up before StartServiceTimer, which looks for an entry with a positive count.
    ++entry->EnableCount;
    if (entry->UnitIndex == kNoUnit) entry->UnitIndex = entry->Device->UnitIndex;
    state->StartServiceTimer();
    // The unit is added once, on the first enable, and only if InitUnit has set Current.
    if (first && entry->Current) VxdDsAddUnit(*entry->Current, devnode, entry->UnitIndex);
    return true;
}

void DisableUnit(MmDriverState* state, uint32_t devnode) {
    MmUnitEntry* entry = FindUnitEntry(state, devnode);
    if (entry) {
        --entry->EnableCount;
        // The index is given up with the last enable, so Configure then cancels for this unit. The
        // ring and the devnode stay until ExitUnit.
        if (entry->EnableCount <= 0 && entry->UnitIndex != kNoUnit) entry->UnitIndex = kNoUnit;
    }
    state->StopServiceTimer();
}

uint32_t CheckSuspend(MmDriverState* state, uint32_t power_message) {
    // Only a request to suspend can be refused, and one busy unit is enough to do so. Other power
    // messages are always accepted.
    if (power_message != PWR_SUSPENDREQUEST) return PWR_OK;
    for (MmUnitEntry& entry : state->Entries) {
        if (entry.Current && VxdQueryBusy(*entry.Current) != 0) return PWR_FAIL;
    }
    return PWR_OK;
}

void ServiceTick(uint16_t timer_id, uint16_t message, uint32_t user, uint32_t reserved1, uint32_t reserved2) {
    (void)timer_id;
    (void)message;
    (void)reserved1;
    (void)reserved2;
    // The user word is the far pointer to the driver object that StartServiceTimer gave to
    // timeSetEvent.
    MmDriverState* state = FarPointer<MmDriverState>(user);
    // The flag has to cover the whole loop and be cleared on the way out, so do not add an early
    // return between the two.
    state->InServiceTick = true;
    for (MmUnitEntry& entry : state->Entries) {
        if (!entry.Current) continue;
        MidiInService(entry.Current);
        WaveService(&entry.Current->WaveOut);
        WaveService(&entry.Current->WaveIn);
    }
    state->InServiceTick = false;
}

uint16_t BuildCaps(Kind kind, int16_t unit_index, uint8_t* caps) {
    uint16_t size = kCapsSizes[static_cast<int>(kind)];
    // Fields not set below stay zero. The caller's buffer must hold the largest record, 50 bytes.
    memset(caps, 0, size);
    Put<uint16_t>(caps, mme::kMakerId);
    // The product number follows the kind, from 340 for MIDI out to 343 for wave in.
    Put<uint16_t>(caps + 2, static_cast<uint16_t>(kProductId + static_cast<int>(kind)));
    Put<uint16_t>(caps + 4, 0x0503);
    char* name = reinterpret_cast<char*>(caps + 6);
    memcpy(name, kProductName, sizeof kProductName);
    if (unit_index != 0) {
        char suffix[] = " (1)";
        // Unit 0 has the plain name and index 1 gets " (2)". The digit is a single character,
        // which is enough for the four units.
        suffix[2] = static_cast<char>('1' + unit_index);
        // The suffix overwrites the terminator of the 17-character name and brings its own. The
        // result takes 22 of the 32 bytes between offsets 6 and 38.
        memcpy(name + sizeof kProductName - 1, suffix, sizeof suffix);
    }
    // The common part ends at 38 and the rest differs by kind: 12 bytes for MIDI out, 4 for MIDI
    // in, 10 for wave out and 6 for wave in, which gives the sizes in kCapsSizes.
    uint8_t* rest = caps + 38;
    switch (kind) {
    case Kind::MidiOut:
        Put<uint16_t>(rest, 1);          // MOD_MIDIPORT
        Put<uint16_t>(rest + 6, 0xFFFF);  // the channel mask; voices and notes 0
        break;
    case Kind::MidiIn:
        break;
    case Kind::WaveOut:
        Put<uint32_t>(rest, 0x0F00);
        Put<uint16_t>(rest + 4, 2);
        Put<uint32_t>(rest + 6, 0x20);  // WAVECAPS_SAMPLEACCURATE
        break;
    case Kind::WaveIn:
        Put<uint32_t>(rest, 0x0F00);
        Put<uint16_t>(rest + 4, 2);
        break;
    }
    return size;
}

}  // namespace mm16
