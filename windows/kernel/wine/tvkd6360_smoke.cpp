// tvkd6360-smoke: the Windows 98/ME driver image under wine on one unit of
// the test bus, reached as the package's user-mode parts reach it. Its
// settings live under the unit's hardware key; the requests that carry a flat
// address serve kernel-mode senders only, so a program's wave open is refused.
// Prints one line per check, then "N passed, M failed".
//
// wine's CloseHandle returns before the driver host has run IRP_MJ_CLOSE, so
// the close is followed by a synchronous request to the test bus before the
// unit is checked to be gone; and a refused open still gives the program a
// handle. Nothing streams here: the i686 kernel's
// interrupt time counts milliseconds under wine.
//
// It imports from kernel32 and advapi32 only, as the package's parts do.
#include <windows.h>

#include "windows/kernel/tvkd_ioctl.h"
#include "windows/kernel/wine/test_client.h"

namespace {

using tvkd_wine::check;
using tvkd_wine::failed;
using tvkd_wine::open_plugged_unit;
using tvkd_wine::open_unit;
using tvkd_wine::passed;
using tvkd_wine::print;
using tvkd_wine::request;
using tvkd_wine::TestBus;
using tvkd_wine::Text;

const wchar_t kUnitPrefix98[] = L"\\\\.\\Tvkd6360";
// Below HKLM: the unit's hardware key, and the service key the 2000/XP driver
// would have used.
const wchar_t kHardwareSettings[] = L"Enum\\USB\\VID_7476&PID_0084\\Parameters\\Common";
const wchar_t kServiceParameters[] = L"SYSTEM\\CurrentControlSet\\Services\\Tvkd6360\\Parameters";
constexpr int32_t kPreloadedBufSize = 5;  // what the batch file wrote
constexpr int32_t kNewBufSize = 6;
constexpr DWORD kUnknownPrivateCode = 0x00222200;

// A DWORD value of a key below HKLM; false when the key or the value is
// missing or of another type.
bool read_dword(const wchar_t* path, const wchar_t* name, DWORD* value) {
    HKEY key;
    LONG opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key);
    if (opened != ERROR_SUCCESS) {
        return false;
    }
    DWORD type = REG_NONE;
    DWORD bytes = sizeof *value;
    bool found = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &bytes) ==
                     ERROR_SUCCESS &&
                 type == REG_DWORD && bytes == sizeof *value;
    RegCloseKey(key);
    return found;
}

bool key_exists(const wchar_t* path) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(key);
    return true;
}

// The configuration through a handle: the Win32 error, the record.
DWORD read_config(HANDLE unit, DriverConfigRequest* record) {
    *record = DriverConfigRequest{};
    record->Result = -1;
    return request(unit, TVKD_IOCTL_GET_CONFIG, record, sizeof *record);
}

void check_sample_rate(HANDLE unit, const char* when) {
    UnitValueReply reply = {};
    DWORD error = request(unit, TVKD_IOCTL_GET_SAMPLE_RATE, &reply, sizeof reply);
    check(error == ERROR_SUCCESS && reply.Value == 44100,
          Text("the sample rate ") << when << ": " << reply.Value << " (error " << error << ")");
}

// The checks on the unit's open handle while it is plugged.
void plugged_cases(HANDLE unit) {
    DWORD error = ERROR_SUCCESS;
    HANDLE second = open_unit(2, &error, kUnitPrefix98);
    check(second == INVALID_HANDLE_VALUE && error == ERROR_FILE_NOT_FOUND,
          Text("with one unit plugged \\\\.\\Tvkd6360002 does not exist (error ") << error << ")");
    if (second != INVALID_HANDLE_VALUE) {
        CloseHandle(second);
    }
    check_sample_rate(unit, "of a started unit");
    BusyReply busy = {-1};
    error = request(unit, TVKD_IOCTL_QUERY_BUSY, &busy, sizeof busy);
    check(error == ERROR_SUCCESS && busy.Busy == 0, Text("an idle unit is not busy: ")
                                                        << busy.Busy << " (error " << error << ")");

    DriverConfigRequest config;
    error = read_config(unit, &config);
    check(error == ERROR_SUCCESS && config.Config.BufSize == kPreloadedBufSize,
          Text("the start read BufSize2 from the hardware key: BufSize ")
              << config.Config.BufSize << " (error " << error << ")");
    config.Config.BufSize = kNewBufSize;
    config.Result = -1;
    error = request(unit, TVKD_IOCTL_SET_CONFIG, &config, sizeof config);
    check(error == ERROR_SUCCESS && config.Result == 0, Text("BufSize 6 set while nothing streams: Result ")
                                                            << config.Result << " (error " << error << ")");
    DWORD stored = 0;
    bool read = read_dword(kHardwareSettings, L"BufSize2", &stored);
    check(read && stored == static_cast<DWORD>(kNewBufSize), Text("the hardware key holds BufSize2 ")
                                                                 << (read ? static_cast<int>(stored) : -1));
    check(!key_exists(kServiceParameters), "the service key has no Parameters key");

    // A wave open whose ring word names the program's own memory.
    static BYTE ring[4096];
    WaveOpenRequest open = {};
    open.Format = kDefaultWaveFormat;
    open.RingAddress = static_cast<uint32_t>(reinterpret_cast<UINT_PTR>(ring));
    error = request(unit, TVKD_IOCTL_WAVE_OUT_OPEN, &open, sizeof open);
    check(error == ERROR_ACCESS_DENIED && open.Result == 0,
          Text("a program's wave-out open is refused, Result ") << open.Result << " (error " << error << ")");
    check_sample_rate(unit, "after the refused open (the driver host lives)");

    DriverConfigRequest scratch;
    error = request(unit, kUnknownPrivateCode, &scratch, sizeof scratch);
    check(error == ERROR_INVALID_PARAMETER, Text("code 0x222200 is refused (error ") << error << ")");
    error = request(unit, TVKD_IOCTL_NOP3, nullptr, 0);
    check(error == ERROR_SUCCESS, Text("TVKD_IOCTL_NOP3 without a buffer succeeds (error ") << error << ")");
}

void run() {
    TestBus bus;
    check(bus.open(), "the test bus opens");
    if (!bus.open()) {
        return;
    }
    ULONG number = 0;
    ULONG status = 1;
    bool plugged = bus.plug(&number, &status);
    check(plugged && number == 1 && status == 0, Text("plug 1 starts its unit: plug ")
                                                     << number << ", status " << Text().hex(status));
    DWORD error = ERROR_SUCCESS;
    HANDLE unit = open_plugged_unit(1, &error, kUnitPrefix98);
    check(unit != INVALID_HANDLE_VALUE, Text("\\\\.\\Tvkd6360001 opens (error ") << error << ")");
    if (unit == INVALID_HANDLE_VALUE) {
        return;
    }
    plugged_cases(unit);

    // Unplugged with the handle open: no new open, the open handle answered.
    status = 1;
    bool unplugged = bus.unplug(1, &status);
    check(unplugged && status == 0, Text("unplug 1: status ") << Text().hex(status));
    // The driver refuses the open; wine gives the program a handle even so,
    // which reaches nothing of the unit.
    HANDLE late = open_unit(1, &error, kUnitPrefix98);
    if (late != INVALID_HANDLE_VALUE) {
        UnitValueReply reply = {};
        error = request(late, TVKD_IOCTL_GET_SAMPLE_RATE, &reply, sizeof reply);
        CloseHandle(late);
        check(error == ERROR_ACCESS_DENIED && reply.Value == 0,
              Text("a removed unit's new handle reaches nothing (error ") << error << ")");
    } else {
        check(true, Text("a removed unit opens no more (error ") << error << ")");
    }
    DriverConfigRequest config;
    error = read_config(unit, &config);
    check(error == ERROR_SUCCESS && config.Config.BufSize == kNewBufSize,
          Text("the removed unit still answers its configuration on the open handle: BufSize ")
              << config.Config.BufSize << " (error " << error << ")");
    CloseHandle(unit);
    bus.barrier();
    HANDLE gone = open_unit(1, &error, kUnitPrefix98);
    check(gone == INVALID_HANDLE_VALUE && error == ERROR_FILE_NOT_FOUND,
          Text("after the last close nothing of the unit is left (error ") << error << ")");
    if (gone != INVALID_HANDLE_VALUE) {
        CloseHandle(gone);
    }
}

}  // namespace

// The entry point: no C runtime starts the program.
extern "C" void Tvkd6360SmokeMain() {
    run();
    print(Text() << passed << " passed, " << failed << " failed");
    ExitProcess(failed == 0 && passed > 0 ? 0 : 1);
}
