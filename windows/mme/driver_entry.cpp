// TVMM7360's entries: DllMain, DriverProc and the four message entries that
// WinMM calls, with the process's unit table and the attach counter that all
// processes share.
#include "windows/mme/driver_entry.h"

#include <mmsystem.h>
#include <mmddk.h>

#include "windows/mme/caps.h"
#include "windows/setup/inf_cleaner.h"

namespace mme {

namespace {

// The processes that have the driver loaded: one counter in a section that
// every process shares (process-wide by its nature).
__attribute__((section(".SHDATA"), shared)) volatile LONG g_attach_count = 0;

// This process's units, built once at attach and only read afterwards
// (process-wide: the DLL's own table).
UnitTable g_table;

constexpr uint16_t kRemovedProductId = 0x0084;

// Fills the unit records first, then empties the entries, then packs the units that answer the
// probe. If unit 0 fails and unit 1 passes, entries[0] becomes {&units[1], 0}, so a position is
// not a unit number.
void BuildTable(UnitTable& table) {
    for (int i = 0; i < kMaxUnits; ++i) {
        UnitRecord& unit = table.units[i];
        BuildUnitPath(unit.path, i, kDeviceName7360W);
        unit.reserved = 0;
        SubDevice* const devices[] = {&unit.midi_out, &unit.midi_in, &unit.wave_out, &unit.wave_in};
        for (SubDevice* device : devices) {
            device->index = 0;
            // The devices point back into this same table, as the entries do, so a filled table
            // must not be copied or moved.
            device->unit = &unit;
        }
    }
    for (int i = 0; i < kMaxUnits; ++i) {
        table.entries[i] = {nullptr, i};
    }
    int count = 0;
    for (int j = 0; j < kMaxUnits; ++j) {
        if (ProbeUnit(table.units[j].path.path)) {
            table.entries[count] = {&table.units[j], count};
            ++count;
        }
    }
}

// Counts up to the first null entry, which is enough because BuildTable leaves no gaps; a full
// table ends at kMaxUnits.
int PresentUnits() {
    int count = 0;
    while (count < kMaxUnits && g_table.entries[count].unit != nullptr) {
        ++count;
    }
    return count;
}

SubDevice& DeviceOf(UnitRecord& unit, DeviceKind kind) {
    switch (kind) {
    case DeviceKind::MidiOut: return unit.midi_out;
    case DeviceKind::MidiIn: return unit.midi_in;
    case DeviceKind::WaveOut: return unit.wave_out;
    // Wave-in leaves the switch for the final return, so the function has a value on every path.
    case DeviceKind::WaveIn: break;
    }
    return unit.wave_in;
}

// The three messages every kind answers first, by their numbers.
struct KindMessages {
    UINT get_num_devs;
    UINT get_dev_caps;
    UINT open;
};

// clang-format off
constexpr KindMessages kMessages[] = {
    {MODM_GETNUMDEVS, MODM_GETDEVCAPS, MODM_OPEN},
    {MIDM_GETNUMDEVS, MIDM_GETDEVCAPS, MIDM_OPEN},
    {WODM_GETNUMDEVS, WODM_GETDEVCAPS, WODM_OPEN},
    {WIDM_GETNUMDEVS, WIDM_GETDEVCAPS, WIDM_OPEN},
};
// clang-format on

DWORD Route(DeviceKind kind, UINT id, UINT message, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR p2) {
    // The kind's number is the row index, so the rows of kMessages must stay in the order of
    // DeviceKind.
    const KindMessages& of = kMessages[static_cast<int>(kind)];
    const int present = PresentUnits();
    if (message == of.get_num_devs) {
        // The counter covers all processes, while the number of present units is this process's
        // own.
        return DeviceCount(g_attach_count, present);
    }
    if (message == of.get_dev_caps) {
        // For this message p1 is the client's buffer and p2 its size in bytes.
        return GetDeviceCaps(kind, id, present, reinterpret_cast<void*>(p1), static_cast<uint32_t>(p2));
    }
    if (message == of.open) {
        // A negative position means that the id names no present unit. Any other is used directly
        // as an index into the packed entries, whose unit pointer is followed without a null
        // check.
        const int position = ResolveDeviceId(id, present);
        if (position < 0) {
            return MMSYSERR_INVALHANDLE;
        }
        return OpenDevice(kind, DeviceOf(*g_table.entries[position].unit, kind), instance, p1, p2);
    }
    // Other messages go to an open instance whose address is in this word, so zero is refused
    // before a kind turns it into a pointer.
    if (instance == 0) {
        return MMSYSERR_INVALPARAM;
    }
    return InstanceMessage(kind, message, instance, p1, p2);
}

}  // namespace

}  // namespace mme

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(module);
        mme::BuildTable(mme::g_table);
        // Processes may attach at the same moment and share this counter, so a plain increment
        // could lose a count. The detach branch takes back exactly this one.
        InterlockedIncrement(&mme::g_attach_count);
    } else if (reason == DLL_PROCESS_DETACH) {
        InterlockedDecrement(&mme::g_attach_count);
    }
    return TRUE;
}

extern "C" LRESULT WINAPI DriverProc(DWORD_PTR driver_id, HDRVR driver, UINT message, LPARAM p1, LPARAM p2) {
    switch (message) {
    case DRV_LOAD:
    case DRV_ENABLE:
    case DRV_OPEN:
    case DRV_CLOSE:
    case DRV_DISABLE:
    case DRV_FREE:
    // A nonzero answer lets loading and opening go on, and for DRV_QUERYCONFIGURE it says that the
    // driver can be configured.
    case DRV_QUERYCONFIGURE: return 1;
    case DRV_CONFIGURE:
        mme::StartSettingsProgram(mme::SettingsProgram::Tvcf7360, 0, false);
        return DRVCNF_OK;
    // The old setup files go first; the returned value then tells the caller that Windows needs a
    // restart.
    case DRV_REMOVE: setup::RemoveOldInfFiles(mme::kRemovedProductId); return DRVCNF_RESTART;
    case DRV_PNPINSTALL: return DRVCNF_RESTART;
    default: return DefDriverProc(driver_id, driver, message, p1, p2);
    }
}

// The four message entries differ only in the kind they hand to Route, which does all the work.
extern "C" DWORD WINAPI modMessage(UINT id, UINT message, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR p2) {
    return mme::Route(mme::DeviceKind::MidiOut, id, message, instance, p1, p2);
}

extern "C" DWORD WINAPI midMessage(UINT id, UINT message, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR p2) {
    return mme::Route(mme::DeviceKind::MidiIn, id, message, instance, p1, p2);
}

extern "C" DWORD WINAPI wodMessage(UINT id, UINT message, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR p2) {
    return mme::Route(mme::DeviceKind::WaveOut, id, message, instance, p1, p2);
}

extern "C" DWORD WINAPI widMessage(UINT id, UINT message, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR p2) {
    return mme::Route(mme::DeviceKind::WaveIn, id, message, instance, p1, p2);
}
