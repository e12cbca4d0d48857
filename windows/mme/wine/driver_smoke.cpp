// The deliverable TVMM7360.dll against the real Tvkd7360.sys under wine, its
// units plugged through the test bus: the units are found at the DLL's
// attach, the capability names carry their suffixes, and 0x4100/0x4101 of an
// open MIDI output answer for a plugged unit, also once it is plugged in
// again after being pulled out. Prints one line per check, then "N passed,
// M failed".
#include <windows.h>

#include <mmddk.h>
#include <mmsystem.h>

#include "windows/kernel/wine/test_client.h"
#include "windows/kernel/wine/test_output.h"
#include "windows/mme/midi_out.h"

namespace {

using namespace tvkd_wine;

using DriverProcFn = LRESULT(WINAPI*)(DWORD_PTR, HDRVR, UINT, LPARAM, LPARAM);
using MessageFn = DWORD(WINAPI*)(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR);

constexpr DWORD kWaitMs = 30000;

ULONG Plug(TestBus& bus) {
    ULONG number = 0, status = 1;
    return bus.plug(&number, &status) && status == 0 ? number : 0;
}

// As a pulled cable: the unit goes while the DLL holds it open.
void PullOut(TestBus& bus, ULONG plug) {
    ULONG status = 0;
    bus.unplug(plug, &status, true);
    bus.barrier();
}

// Waits until the unit's path opens (or, `present` false, no longer does).
bool PathBecomes(int unit, bool present) {
    DWORD start = GetTickCount();
    for (;;) {
        DWORD error = 0;
        HANDLE handle = open_unit(unit, &error);
        bool opened = handle != INVALID_HANDLE_VALUE;
        if (opened) CloseHandle(handle);
        if (opened == present) return true;
        if (GetTickCount() - start > kWaitMs) return false;
        Sleep(20);
    }
}

// The capability record's name (UTF-16 from byte 8), as ANSI text.
Text NameOf(const BYTE* record) {
    char name[40] = {};
    for (int i = 0; i < 39; ++i) {
        name[i] = static_cast<char>(record[8 + 2 * i]);
        if (!name[i]) break;
    }
    return Text(name);
}

bool SameText(const Text& text, const char* expected) {
    DWORD length = 0;
    while (expected[length]) ++length;
    return text.length() == length && same(text.data(), expected, length);
}

void Run() {
    TestBus bus;
    check(bus.open(), "the test bus opens");
    ULONG first = Plug(bus), second = Plug(bus);
    check(first && second && PathBecomes(1, true) && PathBecomes(2, true),
          "two units plugged on the test bus get their paths 001 and 002");
    HMODULE driver = LoadLibraryW(L"C:\\tvkd-test\\TVMM7360.dll");
    check(driver != nullptr, "TVMM7360.dll loads");
    if (!driver) return;
    auto proc = reinterpret_cast<DriverProcFn>(GetProcAddress(driver, "DriverProc"));
    auto mod = reinterpret_cast<MessageFn>(GetProcAddress(driver, "modMessage"));
    auto wod = reinterpret_cast<MessageFn>(GetProcAddress(driver, "wodMessage"));
    check(proc(0, reinterpret_cast<HDRVR>(1), DRV_LOAD, 0, 0) == 1 &&
              proc(0, reinterpret_cast<HDRVR>(1), DRV_ENABLE, 0, 0) == 1,
          "DRV_LOAD and DRV_ENABLE answer 1");
    struct CapsCase {
        MessageFn* entry;
        UINT message;
        UINT id;
        DWORD size;
        DWORD result;
        const char* name;
    };
    const CapsCase cases[] = {
        {&mod, MODM_GETDEVCAPS, 0, 84, MMSYSERR_NOERROR, "Tavrel Q-FORMA NQ"},
        {&mod, MODM_GETDEVCAPS, 1, 84, MMSYSERR_NOERROR, "Tavrel Q-FORMA NQ (2)"},
        {&mod, MODM_GETDEVCAPS, 2, 84, MMSYSERR_INVALHANDLE, "Tavrel Q-FORMA NQ"},
        {&wod, WODM_GETDEVCAPS, 1, 84, MMSYSERR_NOERROR, "MME Tavrel Q-FORMA NQ Out (2)"},
    };
    for (const CapsCase& c : cases) {
        BYTE record[96] = {};
        DWORD result = (*c.entry)(c.id, c.message, 0, reinterpret_cast<DWORD_PTR>(record), c.size);
        Text name = NameOf(record);
        check(result == c.result && SameText(name, c.name),
              Text("device ") << static_cast<long>(c.id) << ": \"" << name << "\", " << static_cast<long>(result));
    }
    DWORD_PTR instance = 0;
    MIDIOPENDESC description = {};
    description.hMidi = reinterpret_cast<HMIDI>(0x1234);
    DWORD opened = mod(1, MODM_OPEN, reinterpret_cast<DWORD_PTR>(&instance),
                       reinterpret_cast<DWORD_PTR>(&description), CALLBACK_NULL);
    check(opened == MMSYSERR_NOERROR, Text("MIDI output 1 (unit 002) opens: ") << static_cast<long>(opened));
    if (opened != MMSYSERR_NOERROR) return;
    auto presence = [&](const char* when, DWORD query, DWORD present) {
        DWORD q = mod(1, mme::kModmQueryPresent, instance, 0, 0);
        DWORD p = mod(1, mme::kModmIsPresent, instance, 0, 0);
        check(q == query && p == present, Text(when) << ": 0x4100 " << static_cast<long>(q) << ", 0x4101 "
                                                      << static_cast<long>(p));
    };
    presence("plugged", 9, 1);
    // Pulled out while the output holds it, the unit's device stays until that
    // handle closes, and wine hands out a handle for a refused open (see
    // kernel-stream), so the probe cannot see the pull here: the kernel
    // core's runs check 0x4100/0x4101 of an unplugged unit. Closed, the
    // output lets the unit go; plugged again it is found again.
    PullOut(bus, second);
    check(mod(1, MODM_CLOSE, instance, 0, 0) == MMSYSERR_NOERROR, "the output of the pulled-out unit closes");
    check(PathBecomes(2, false), "then the pulled-out unit's path goes");
    ULONG again = Plug(bus);
    check(again && PathBecomes(2, true), "plugged again, the unit gets its path 002 back");
    instance = 0;
    opened = mod(1, MODM_OPEN, reinterpret_cast<DWORD_PTR>(&instance), reinterpret_cast<DWORD_PTR>(&description),
                 CALLBACK_NULL);
    check(opened == MMSYSERR_NOERROR, Text("MIDI output 1 opens again: ") << static_cast<long>(opened));
    presence("plugged again", 9, 1);
    check(mod(1, MODM_CLOSE, instance, 0, 0) == MMSYSERR_NOERROR, "the MIDI output closes");
    proc(0, reinterpret_cast<HDRVR>(1), DRV_DISABLE, 0, 0);
    proc(0, reinterpret_cast<HDRVR>(1), DRV_FREE, 0, 0);
    FreeLibrary(driver);
}

}  // namespace

int main() {
    Run();
    print(Text() << static_cast<long>(passed) << " passed, " << static_cast<long>(failed) << " failed");
    return failed ? 1 : 0;
}
