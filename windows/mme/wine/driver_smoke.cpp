// The deliverable TVMM7360.dll against the real Tvkd7360.sys under wine, its
// units plugged through the test bus: the units are found at the DLL's
// attach, the capability names carry their suffixes, and 0x4100/0x4101 of an
// open MIDI output follow its unit's unplug and plug. Prints one line per
// check, then "N passed, M failed".
#include <windows.h>

#include <mmddk.h>
#include <mmsystem.h>

#include "windows/kernel/wine/test_output.h"
#include "windows/mme/midi_out.h"

namespace {

using namespace tvkd_wine;

using DriverProcFn = LRESULT(WINAPI*)(DWORD_PTR, HDRVR, UINT, LPARAM, LPARAM);
using MessageFn = DWORD(WINAPI*)(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR);

// The test bus's requests: a plug answers its number and the start's status.
constexpr DWORD kPlugCode = 0x00222000;
constexpr DWORD kUnplugCode = 0x00222004;
constexpr DWORD kBarrierCode = 0x00222008;
constexpr DWORD kWaitMs = 30000;

HANDLE g_bus = INVALID_HANDLE_VALUE;

ULONG Plug() {
    ULONG reply[2] = {0, 1};
    DWORD bytes = 0;
    DeviceIoControl(g_bus, kPlugCode, nullptr, 0, reply, sizeof reply, &bytes, nullptr);
    return reply[1] == 0 ? reply[0] : 0;
}

void Unplug(ULONG plug) {
    ULONG buffer = plug;
    DWORD bytes = 0;
    DeviceIoControl(g_bus, kUnplugCode, &buffer, sizeof buffer, &buffer, sizeof buffer, &bytes, nullptr);
    DeviceIoControl(g_bus, kBarrierCode, nullptr, 0, nullptr, 0, &bytes, nullptr);
}

// Waits until the unit's path opens (or, `present` false, no longer does).
bool PathBecomes(const wchar_t* path, bool present) {
    DWORD start = GetTickCount();
    for (;;) {
        HANDLE unit = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr);
        bool opened = unit != INVALID_HANDLE_VALUE;
        if (opened) CloseHandle(unit);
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
    g_bus = CreateFileW(L"\\\\.\\TvkdTestBus", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    check(g_bus != INVALID_HANDLE_VALUE, "the test bus opens");
    ULONG first = Plug(), second = Plug();
    check(first && second && PathBecomes(L"\\\\.\\Tvkd7360001", true) && PathBecomes(L"\\\\.\\Tvkd7360002", true),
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
    Unplug(second);
    check(PathBecomes(L"\\\\.\\Tvkd7360002", false), "the unplugged unit's path goes");
    presence("unplugged", 1, 0);
    ULONG again = Plug();
    check(again && PathBecomes(L"\\\\.\\Tvkd7360002", true), "plugged again, the unit gets its path 002 back");
    presence("plugged again", 9, 1);
    check(mod(1, MODM_CLOSE, instance, 0, 0) == MMSYSERR_NOERROR, "the MIDI output closes");
    proc(0, reinterpret_cast<HDRVR>(1), DRV_DISABLE, 0, 0);
    proc(0, reinterpret_cast<HDRVR>(1), DRV_FREE, 0, 0);
    FreeLibrary(driver);
    Unplug(again);
    Unplug(first);
    CloseHandle(g_bus);
}

}  // namespace

int main() {
    Run();
    print(Text() << static_cast<long>(passed) << " passed, " << static_cast<long>(failed) << " failed");
    return failed ? 1 : 0;
}
