// kernel-smoke: the driver image under wine, reached as the package's
// user-mode parts reach it, with units plugged on the test bus.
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
#include "windows/kernel/wine/test_client.h"
#include "windows/kernel/wine/test_output.h"

namespace {

using tvkd_wine::check;
using tvkd_wine::open_plugged_unit;
using tvkd_wine::open_unit;
using tvkd_wine::request;
using tvkd_wine::TestBus;
using tvkd_wine::failed;
using tvkd_wine::passed;
using tvkd_wine::print;
using tvkd_wine::same;
using tvkd_wine::Text;

constexpr DWORD kUnknownPrivateCode = 0x00222200;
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
    text << number << (ok ? ": status " : ": the request failed, error ");
    check(ok && status == 0, text.hex(status));
}

void check_config(HANDLE unit, const LONG (&expected)[kConfigWords], const char* what) {
    LONG record[kConfigWords] = {};
    DWORD error = request(unit, TVKD_IOCTL_GET_CONFIG, record, sizeof record);
    check(error == ERROR_SUCCESS && same(record, expected, sizeof record),
          Text(what) << ": " << words(record, kConfigWords) << " (error " << error << ")");
}

// Units 1 to 4 plugged (unit 2 is, the others are plugged here as plugs 3 to
// 5, taking the lowest free numbers), then a fifth: the driver serves four
// units, so the fifth gets no path and the four keep theirs. The five are
// unplugged again but unit 2.
void unit_count_cases(TestBus& bus) {
    for (ULONG plug = 3; plug <= 5; ++plug) {
        plug_unit(bus, plug);
    }
    DWORD error = ERROR_SUCCESS;
    for (int unit = 1; unit <= 4; ++unit) {
        HANDLE handle = open_plugged_unit(unit, &error);
        check(handle != INVALID_HANDLE_VALUE, Text("with four units plugged unit ") << unit << " opens (error "
                                                                                       << error << ")");
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
        }
    }
    plug_unit(bus, 6);
    bus.barrier();
    HANDLE fifth = open_unit(5, &error);
    check(fifth == INVALID_HANDLE_VALUE && error == ERROR_FILE_NOT_FOUND,
          Text("a fifth unit gets no path (error ") << error << ")");
    if (fifth != INVALID_HANDLE_VALUE) {
        CloseHandle(fifth);
    }
    int opened = 0;
    for (int unit = 1; unit <= 4; ++unit) {
        HANDLE handle = open_unit(unit, &error);
        if (handle != INVALID_HANDLE_VALUE) {
            ++opened;
            CloseHandle(handle);
        }
    }
    check(opened == 4, Text("beside the fifth the four units still open: ") << opened);
    for (ULONG plug = 3; plug <= 6; ++plug) {
        unplug_unit(bus, plug);
    }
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
    HANDLE unit1 = open_plugged_unit(1, &error);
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
    check(error == ERROR_INVALID_PARAMETER, Text("a 4-byte wave-out open is refused (error ")
                                                << error << ")");
    error = request(unit1, 0x222143, scratch, 8);
    check(error == ERROR_INVALID_PARAMETER, Text("code 0x222143 is refused (error ") << error << ")");
    // A long MIDI message whose bytes lie at an address no process maps: refused,
    // the record unanswered.
    LONG longMessage[6] = {0, 0, 0, 0, 0x1000, 16};
    error = request(unit1, TVKD_IOCTL_MIDI_OUT_LONG, longMessage, sizeof longMessage);
    check(error == ERROR_INVALID_PARAMETER && longMessage[3] == 0 && longMessage[4] == 0x1000,
          Text("a long MIDI message at 0x1000 is refused (error ") << error << ")");
    // The DirectSound group serves kernel-mode senders only.
    LONG dsOpen[3] = {0, 0, 0x1000};
    error = request(unit1, TVKD_IOCTL_DS_OPEN, dsOpen, sizeof dsOpen);
    check(error == ERROR_ACCESS_DENIED && dsOpen[0] == 0,
          Text("a program's DirectSound open is refused (error ") << error << ")");
    const LONG afterRefusals[kConfigWords] = {1, 6, 1, 1, 0, 1, 0, 0, 1};
    check_config(unit1, afterRefusals, "the configuration still answers after the refusals");

    plug_unit(bus, 2);
    HANDLE unit2 = open_plugged_unit(2, &error);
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
    unit_count_cases(bus);
    unplug_unit(bus, 2);
}

}  // namespace

// The entry point: no C runtime starts the program.
extern "C" void SmokeMain() {
    run();
    print(Text() << passed << " passed, " << failed << " failed");
    ExitProcess(failed == 0 && passed > 0 ? 0 : 1);
}
