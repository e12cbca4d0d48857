// kernel-smoke: the driver image under wine, reached as the package's
// user-mode parts reach it, with units plugged on the test port class's bus.
// Prints one line per check, then "N passed, M failed".
//
// Three behaviours of wine shape it: CloseHandle returns before the driver
// host has run IRP_MJ_CLOSE, so each close is followed by a synchronous
// request to the test bus (the host runs requests in order) before a path is
// checked to be gone; a refused open still gives the program a handle, so no
// unit that refuses opens is opened; and nothing runs at a raised IRQL.
//
// It imports from kernel32 and advapi32 only, as the package's parts do: no C
// runtime, its own entry point, its own text.
#include <windows.h>

#include "windows/kernel/tvkd_ioctl.h"
#include "windows/kernel/wine/test_output.h"

// What the compiler may call for copies and fills.
extern "C" void* memset(void* destination, int value, size_t count) {
    auto* bytes = static_cast<volatile unsigned char*>(destination);
    for (size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<unsigned char>(value);
    }
    return destination;
}

extern "C" void* memcpy(void* destination, const void* source, size_t count) {
    auto* to = static_cast<volatile unsigned char*>(destination);
    const auto* from = static_cast<const unsigned char*>(source);
    for (size_t i = 0; i < count; ++i) {
        to[i] = from[i];
    }
    return destination;
}

namespace {

using tvkd_wine::check;
using tvkd_wine::failed;
using tvkd_wine::passed;
using tvkd_wine::print;
using tvkd_wine::same;
using tvkd_wine::Text;

constexpr DWORD kPlugCode = 0x00222000;
constexpr DWORD kUnplugCode = 0x00222004;
constexpr DWORD kBarrierCode = 0x00222008;  // refused, after the requests before it
constexpr DWORD kUnknownPrivateCode = 0x00222200;
const wchar_t kBusPath[] = L"\\\\.\\TvkdTestBus";
const wchar_t kSettingsKey[] = L"SYSTEM\\CurrentControlSet\\Services\\Tvkd7360\\Parameters\\Common";
const wchar_t kControllerName[] = L"TvkdTestBus\\HostController0";

// DriverConfigRequest: eight configuration words, then Result.
constexpr int kConfigWords = 9;
// HostControllerReply: a word sent as 0, the name's length in bytes, the name.
constexpr DWORD kReplyBytes = 2056;

Text words(const LONG* values, int count) {
    Text text;
    for (int i = 0; i < count; ++i) {
        text << (i ? " " : "") << values[i];
    }
    return text;
}

// \\.\Tvkd7360NNN
void unit_path(int unit, wchar_t (&path)[32]) {
    const wchar_t prefix[] = L"\\\\.\\Tvkd7360";
    int length = 0;
    while (prefix[length]) {
        path[length] = prefix[length];
        ++length;
    }
    path[length++] = static_cast<wchar_t>(L'0' + unit / 100 % 10);
    path[length++] = static_cast<wchar_t>(L'0' + unit / 10 % 10);
    path[length++] = static_cast<wchar_t>(L'0' + unit % 10);
    path[length] = 0;
}

// Opens a unit as the package's user-mode parts do.
HANDLE open_unit(int unit, DWORD* error) {
    wchar_t path[32];
    unit_path(unit, path);
    HANDLE handle = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    *error = handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    return handle;
}

// One request on an overlapped handle, waited for: the Win32 error, 0 on success.
DWORD request(HANDLE handle, DWORD code, void* buffer, DWORD length, DWORD* returned = nullptr) {
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD bytes = 0;
    DWORD error = ERROR_SUCCESS;
    if (!DeviceIoControl(handle, code, buffer, length, buffer, length, &bytes, &overlapped)) {
        error = GetLastError();
        if (error == ERROR_IO_PENDING) {
            error = GetOverlappedResult(handle, &overlapped, &bytes, TRUE) ? ERROR_SUCCESS : GetLastError();
        }
    }
    CloseHandle(overlapped.hEvent);
    if (returned) {
        *returned = bytes;
    }
    return error;
}

class TestBus {
  public:
    TestBus() {
        handle_ = CreateFileW(kBusPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    // Every unit still plugged is unplugged before the program ends.
    ~TestBus() {
        if (handle_ == INVALID_HANDLE_VALUE) {
            return;
        }
        for (ULONG number = 1; number <= kMaxUnits; ++number) {
            ULONG status;
            if (plugged_[number - 1] && !unplug(number, &status)) {
                check(false, Text("unplug ") << number << " at the end");
            }
        }
        CloseHandle(handle_);
    }
    bool open() const { return handle_ != INVALID_HANDLE_VALUE; }

    // The plug number and the start's status.
    bool plug(ULONG* number, ULONG* status) {
        ULONG reply[2] = {0, 0};
        DWORD bytes = 0;
        bool ok = DeviceIoControl(handle_, kPlugCode, nullptr, 0, reply, sizeof reply, &bytes, nullptr) &&
                  bytes == sizeof reply;
        *number = reply[0];
        *status = reply[1];
        if (ok && reply[0] >= 1 && reply[0] <= kMaxUnits && reply[1] == 0) {
            plugged_[reply[0] - 1] = true;
        }
        return ok;
    }
    // The removal's status.
    bool unplug(ULONG number, ULONG* status) {
        if (number < 1 || number > kMaxUnits || !plugged_[number - 1]) {
            return false;
        }
        plugged_[number - 1] = false;
        ULONG buffer = number;
        DWORD bytes = 0;
        bool ok = DeviceIoControl(handle_, kUnplugCode, &buffer, sizeof buffer, &buffer, sizeof buffer,
                                  &bytes, nullptr) &&
                  bytes == sizeof buffer;
        *status = buffer;
        return ok;
    }
    // Returns once the driver host has run every request sent before it.
    void barrier() {
        DWORD bytes = 0;
        DeviceIoControl(handle_, kBarrierCode, nullptr, 0, nullptr, 0, &bytes, nullptr);
    }

  private:
    static constexpr ULONG kMaxUnits = 8;
    HANDLE handle_;
    bool plugged_[kMaxUnits] = {};
};

bool read_setting(const wchar_t* name, DWORD* value) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    DWORD type = 0;
    DWORD size = sizeof *value;
    LONG result = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(key);
    return result == ERROR_SUCCESS && type == REG_DWORD && size == sizeof *value;
}

void plug_unit(TestBus& bus, ULONG expected) {
    ULONG number = 0;
    ULONG status = 1;
    bool ok = bus.plug(&number, &status);
    Text text("plug ");
    text << expected << " starts its unit: plug " << number << ", status ";
    check(ok && number == expected && status == 0, text.hex(status));
}

void unplug_unit(TestBus& bus, ULONG number) {
    ULONG status = 1;
    bool ok = bus.unplug(number, &status);
    Text text("unplug ");
    text << number << ": status ";
    check(ok && status == 0, text.hex(status));
}

void check_config(HANDLE unit, const LONG (&expected)[kConfigWords], const char* what) {
    LONG record[kConfigWords] = {};
    DWORD error = request(unit, TVKD_IOCTL_GET_CONFIG, record, sizeof record);
    check(error == ERROR_SUCCESS && same(record, expected, sizeof record),
          Text(what) << ": " << words(record, kConfigWords) << " (error " << error << ")");
}

void run() {
    DWORD error = ERROR_SUCCESS;
    HANDLE none = open_unit(1, &error);
    check(none == INVALID_HANDLE_VALUE && error == ERROR_FILE_NOT_FOUND,
          Text("no unit opens before a plug (error ") << error << ")");
    if (none != INVALID_HANDLE_VALUE) {
        CloseHandle(none);
    }

    TestBus bus;
    check(bus.open(), "the test bus opens");
    if (!bus.open()) {
        return;
    }
    plug_unit(bus, 1);
    HANDLE unit1 = open_unit(1, &error);
    check(unit1 != INVALID_HANDLE_VALUE, Text("unit 1 opens (error ") << error << ")");
    if (unit1 == INVALID_HANDLE_VALUE) {
        return;
    }

    const LONG defaults[kConfigWords] = {1, 4, 1, 1, 0, 1, 0, 0, 1};
    check_config(unit1, defaults, "the configuration of a first start is the default one, Result 1");

    LONG set[kConfigWords] = {1, 6, 1, 1, 0, 1, 0, 0, -1};
    error = request(unit1, TVKD_IOCTL_SET_CONFIG, set, sizeof set);
    check(error == ERROR_SUCCESS && set[8] == 0, Text("BufSize 6 set while nothing streams: Result ")
                                                     << set[8] << " (error " << error << ")");
    DWORD bufSize = 0;
    DWORD midiInLite = 1;
    bool read = read_setting(L"BufSize2", &bufSize) && read_setting(L"MidiInLite", &midiInLite);
    check(read && bufSize == 6 && midiInLite == 0, Text("the registry holds BufSize2 ")
                                                       << bufSize << ", MidiInLite " << midiInLite);

    LONG scratch[kConfigWords] = {};
    error = request(unit1, kUnknownPrivateCode, scratch, sizeof scratch);
    check(error == ERROR_INVALID_PARAMETER, Text("code 0x222200 is refused (error ") << error << ")");
    error = request(unit1, TVKD_IOCTL_NOP3, nullptr, 0);
    check(error == ERROR_SUCCESS, Text("TVKD_IOCTL_NOP3 without a buffer succeeds (error ") << error << ")");
    // A record shorter than the open's, and a code whose function is in the
    // table with other method bits: refused, and the unit still answers.
    LONG shortOpen = 0;
    error = request(unit1, TVKD_IOCTL_WAVE_OUT_OPEN, &shortOpen, sizeof shortOpen);
    check(error == ERROR_INVALID_PARAMETER, Text("a 4-byte wave-out open is refused (error ") << error << ")");
    error = request(unit1, 0x222143, scratch, 8);
    check(error == ERROR_INVALID_PARAMETER, Text("code 0x222143 is refused (error ") << error << ")");
    const LONG afterRefusals[kConfigWords] = {1, 6, 1, 1, 0, 1, 0, 0, 1};
    check_config(unit1, afterRefusals, "the configuration still answers after the refusals");

    plug_unit(bus, 2);
    HANDLE unit2 = open_unit(2, &error);
    check(unit2 != INVALID_HANDLE_VALUE, Text("the second unit opens as unit 2 (error ") << error << ")");
    if (unit2 != INVALID_HANDLE_VALUE) {
        const LONG loaded[kConfigWords] = {1, 6, 1, 1, 0, 1, 0, 0, 1};
        check_config(unit2, loaded, "unit 2 started with the saved BufSize");
        static BYTE reply[kReplyBytes];
        memset(reply, 0xA5, sizeof reply);
        memset(reply, 0, 8);
        error = request(unit2, TVKD_IOCTL_GET_HOST_CONTROLLER, reply, sizeof reply);
        LONG bytes;
        memcpy(&bytes, reply + 4, sizeof bytes);
        DWORD nameBytes = sizeof kControllerName - sizeof(wchar_t);
        check(error == ERROR_SUCCESS && bytes == static_cast<LONG>(nameBytes) &&
                  same(reply + 8, kControllerName, nameBytes) && reply[8 + nameBytes] == 0xA5,
              Text("the host controller's name and its byte length ") << bytes << " (error " << error << ")");
        CloseHandle(unit2);
    }

    // A unit removed while its handle is open still answers the configuration.
    unplug_unit(bus, 1);
    LONG afterRemoval[kConfigWords] = {1, 6, 1, 1, 0, 1, 0, 0, 1};
    check_config(unit1, afterRemoval, "removed unit 1 still answers on its open handle");
    {
        static BYTE reply[kReplyBytes];
        memset(reply, 0xA5, sizeof reply);
        error = request(unit1, TVKD_IOCTL_GET_HOST_CONTROLLER, reply, sizeof reply);
        BYTE untouched[16];
        memset(untouched, 0xA5, sizeof untouched);
        // STATUS_DELETE_PENDING reaches the program as ERROR_ACCESS_DENIED.
        check(error == ERROR_ACCESS_DENIED && same(reply, untouched, sizeof untouched),
              Text("removed unit 1 refuses the host controller's name, its record untouched (error ")
                  << error << ")");
    }
    CloseHandle(unit1);
    bus.barrier();
    HANDLE gone = open_unit(1, &error);
    check(gone == INVALID_HANDLE_VALUE && error == ERROR_FILE_NOT_FOUND,
          Text("after its last close removed unit 1's path is gone (error ") << error << ")");
    if (gone != INVALID_HANDLE_VALUE) {
        CloseHandle(gone);
    }
    unplug_unit(bus, 2);
}

}  // namespace

// The entry point: no C runtime starts the program.
extern "C" void SmokeMain() {
    run();
    print(Text() << passed << " passed, " << failed << " failed");
    ExitProcess(failed == 0 && passed > 0 ? 0 : 1);
}
