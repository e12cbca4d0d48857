// The shipped multimedia driver under wine without a unit: its five exports,
// DriverProc's answers, the device counts, capability records and opens of
// the four kinds; the attach counter shared with other processes of it; then
// the setup-file clean-up on real files of the prefix's
// inf folder, once through RemoveOldInfFiles and once through DRV_REMOVE, and
// the delete at restart of a file another handle holds open. Prints one line
// per check, then "N passed, M failed".
#include <windows.h>

#include <mmsystem.h>
#include <mmddk.h>

#include "windows/kernel/usb_ids.h"
#include "windows/kernel/wine/test_output.h"
#include "windows/mme/caps.h"
#include "windows/setup/inf_cleaner.h"

namespace {

using namespace tvkd_wine;

using DriverProcFn = LRESULT(WINAPI*)(DWORD_PTR, HDRVR, UINT, LPARAM, LPARAM);
using MessageFn = DWORD(WINAPI*)(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR);

// One row for each device kind, so CheckKind can put the same questions to the four entry points.
struct Kind {
    const char* entry;
    mme::DeviceKind kind;
    // instance_message is a message that works on an opened device; CheckKind sends it with a null
    // instance.
    UINT get_num_devs, get_dev_caps, open, instance_message;
};

// clang-format off
const Kind kKinds[] = {
    {"modMessage", mme::DeviceKind::MidiOut, MODM_GETNUMDEVS, MODM_GETDEVCAPS, MODM_OPEN, MODM_DATA},
    {"midMessage", mme::DeviceKind::MidiIn, MIDM_GETNUMDEVS, MIDM_GETDEVCAPS, MIDM_OPEN, MIDM_START},
    {"wodMessage", mme::DeviceKind::WaveOut, WODM_GETNUMDEVS, WODM_GETDEVCAPS, WODM_OPEN, WODM_PAUSE},
    {"widMessage", mme::DeviceKind::WaveIn, WIDM_GETNUMDEVS, WIDM_GETDEVCAPS, WIDM_OPEN, WIDM_START},
};
// clang-format on

void CheckDriverProc(DriverProcFn proc) {
    // clang-format off
    const struct { UINT message; LRESULT result; const char* name; } cases[] = {
        {DRV_LOAD, 1, "DRV_LOAD"}, {DRV_ENABLE, 1, "DRV_ENABLE"}, {DRV_OPEN, 1, "DRV_OPEN"},
        {DRV_CLOSE, 1, "DRV_CLOSE"}, {DRV_DISABLE, 1, "DRV_DISABLE"}, {DRV_FREE, 1, "DRV_FREE"},
        {DRV_QUERYCONFIGURE, 1, "DRV_QUERYCONFIGURE"}, {DRV_PNPINSTALL, DRVCNF_RESTART, "DRV_PNPINSTALL"},
        // no settings program beside it: still DRVCNF_OK, and no box
        {DRV_CONFIGURE, DRVCNF_OK, "DRV_CONFIGURE"},
    };
    // clang-format on
    for (const auto& c : cases) {
        // The driver id and handle are just non-null values; no driver was opened through winmm.
        const LRESULT result = proc(1, reinterpret_cast<HDRVR>(1), c.message, 0, 0);
        check(result == c.result, Text("DriverProc ") << c.name << " answers " << static_cast<long>(result));
    }
}

// Expects this to be the one process with the driver loaded and no unit plugged in; the count of 4
// depends on both.
void CheckKind(HMODULE driver, const Kind& kind) {
    const auto entry = reinterpret_cast<MessageFn>(GetProcAddress(driver, kind.entry));
    check(entry != nullptr, Text(kind.entry) << " is exported by its plain name");
    if (entry == nullptr) {
        // Without the entry point the remaining checks would call a null pointer.
        return;
    }
    const DWORD count = entry(0, kind.get_num_devs, 0, 0, 0);
    check(count == 4, Text(kind.entry) << " counts 4 devices with one process and no unit: " << count);
    // Longer than the record, so that buffer[size] exists as a guard byte behind it.
    uint8_t buffer[96];
    uint8_t record[84];
    mme::BuildCapsRecord(kind.kind, 0, record);
    const DWORD size = mme::CapsRecordSize(kind.kind);
    // Ids 0 to 3 are the four devices counted, and 4 is one past them; the answer has to be the
    // same for all five.
    for (DWORD id = 0; id < 5; ++id) {
        // Filled anew for each id, so a record left by the previous one can't pass for this one's.
        for (uint8_t& b : buffer) {
            b = 0xCC;
        }
        const DWORD result = entry(id, kind.get_dev_caps, 0, reinterpret_cast<DWORD_PTR>(buffer), sizeof buffer);
        // The record is written although the call answers an error, so both are checked, and the
        // 0xCC behind the record shows that nothing was written past its size.
        check(result == MMSYSERR_INVALHANDLE && same(buffer, record, size) && buffer[size] == 0xCC,
              Text(kind.entry) << " GETDEVCAPS of id " << static_cast<unsigned long>(id)
                               << " writes the first record without suffix and answers 5");
    }
    check(entry(0, kind.get_dev_caps, 0, 0, sizeof buffer) == MMSYSERR_INVALPARAM,
          Text(kind.entry) << " GETDEVCAPS into a null pointer answers 11");
    // The first byte still holds a record from the loop, so it is marked again before the call
    // that must not touch it.
    buffer[0] = 0xCC;
    check(entry(0, kind.get_dev_caps, 0, reinterpret_cast<DWORD_PTR>(buffer), 0) == 0 && buffer[0] == 0xCC,
          Text(kind.entry) << " GETDEVCAPS of size 0 answers 0 and writes nothing");
    DWORD_PTR slot = 0x1234;
    check(entry(0, kind.open, reinterpret_cast<DWORD_PTR>(&slot), 0, 0) == MMSYSERR_INVALHANDLE,
          Text(kind.entry) << " OPEN of an id without unit answers 5");
    check(entry(0, kind.instance_message, 0, 0, 0) == MMSYSERR_INVALPARAM,
          Text(kind.entry) << " an instance message with a null instance answers 11");
}

// ---- The clean-up on the prefix's files -------------------------------------

struct TestFile {
    const wchar_t* name;
    const char* label;
    enum Encoding { Utf16, Ansi } encoding;
    int id_at;  // the byte offset of the id, or -1 for none
    uint16_t product;
    bool lower_case;
    bool read_only;
    bool deleted;  // what the clean-up must do
};

// clang-format off
const TestFile kFiles[] = {
    {L"oem9901.inf", "a UTF-16 oem file naming the id", TestFile::Utf16, 60, 0x0084, false, false, true},
    {L"oem9902.inf", "a UTF-16 oem file naming another product", TestFile::Utf16, 60, 0x0085, false, false, false},
    {L"TvIx9903.inf", "an ANSI TvIx file naming it in lower case", TestFile::Ansi, 40, 0x0084, true, false, false},
    {L"oem9904.inf", "an id across a 256-byte boundary", TestFile::Ansi, 250, 0x0084, false, false, true},
    {L"oem9905.inf", "a read-only match", TestFile::Ansi, 10, 0x0084, false, true, true},
    {L"oem9906.inf", "an empty file", TestFile::Ansi, -1, 0, false, false, false},
    {L"TvIx9907.inf", "an ANSI TvIx file naming the id", TestFile::Ansi, 700, 0x0084, false, false, true},
    {L"oem9901.pnf", "the .pnf beside a deleted .inf", TestFile::Ansi, 0, 0x0084, false, false, false},
};
// clang-format on

void PathOf(wchar_t* path, const wchar_t* name) {
    // GetWindowsDirectoryW returns the length without the terminator, which is the index to go on
    // writing at: "C:\windows" gives 10, and the result is "C:\windows\inf\oem9901.inf". The
    // callers' 32 extra characters have to hold "\inf\", the name and the final zero.
    UINT at = GetWindowsDirectoryW(path, MAX_PATH);
    for (const wchar_t* c = L"\\inf\\"; *c; ++c) {
        path[at++] = *c;
    }
    for (const wchar_t* c = name; *c; ++c) {
        path[at++] = *c;
    }
    path[at] = 0;
}

bool Exists(const wchar_t* name) {
    wchar_t path[MAX_PATH + 32];
    PathOf(path, name);
    return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

// The attributes are cleared first because DeleteFileW refuses a read-only file. A file that is
// already gone is no error here.
void Remove(const wchar_t* name) {
    wchar_t path[MAX_PATH + 32];
    PathOf(path, name);
    SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(path);
}

// Makes a file of filler with the hardware id laid over it at id_at, or an empty file when id_at
// is -1. An existing file is replaced.
void Write(const TestFile& file) {
    static uint8_t bytes[1200];
    int size = 0;
    if (file.id_at >= 0) {
        // The id starts 100 bytes before the end, so it has to fit into those. The largest entry,
        // at 700, makes 800 bytes of the 1,200 in the buffer.
        size = file.id_at + 100;
        for (int i = 0; i < size; ++i) {
            // In UTF-16 the filler is "x" with a zero high byte, so id_at has to be even, as 60
            // is, for the id to fall on whole characters.
            bytes[i] = file.encoding == TestFile::Utf16 ? (i % 2 ? 0 : 'x') : ';';
        }
        char id[setup::kHardwareIdChars + 1];
        setup::FormatHardwareId(file.product, id);
        for (int i = 0; i < setup::kHardwareIdChars; ++i) {
            char c = id[i];
            // Only the letters change; digits and punctuation of the id stay the same.
            if (file.lower_case && c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
            if (file.encoding == TestFile::Utf16) {
                // Little-endian UTF-16: the character first, then a zero byte.
                bytes[file.id_at + 2 * i] = static_cast<uint8_t>(c);
                bytes[file.id_at + 2 * i + 1] = 0;
            } else {
                bytes[file.id_at + i] = static_cast<uint8_t>(c);
            }
        }
    }
    wchar_t path[MAX_PATH + 32];
    PathOf(path, file.name);
    const HANDLE handle = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    WriteFile(handle, bytes, size, &written, nullptr);
    CloseHandle(handle);
    // Set last, once the content is written. CREATE_ALWAYS fails on a file that is still
    // read-only, so Remove has to clear the attribute before the next round writes it again.
    if (file.read_only) {
        SetFileAttributesW(path, FILE_ATTRIBUTE_READONLY);
    }
}

// Runs the same set of files through both ways into the clean-up. The files are written anew in
// each round, since the first round deletes some of them.
void CheckCleanUp(DriverProcFn proc) {
    for (int way = 0; way < 2; ++way) {
        for (const TestFile& file : kFiles) {
            Write(file);
        }
        const char* through = way == 0 ? " through RemoveOldInfFiles" : " through DRV_REMOVE";
        if (way == 0) {
            setup::RemoveOldInfFiles(TVKD_USB_PRODUCT_ID);
        } else {
            check(proc(1, reinterpret_cast<HDRVR>(1), DRV_REMOVE, 0, 0) == DRVCNF_RESTART,
                  "DriverProc DRV_REMOVE answers DRVCNF_RESTART after the clean-up");
        }
        for (const TestFile& file : kFiles) {
            check(Exists(file.name) != file.deleted,
                  Text(file.label) << (file.deleted ? " is deleted" : " stays") << through);
            // Removes the files that were meant to stay too, so the next round starts without
            // leftovers and the last check finds none of these names.
            Remove(file.name);
        }
    }
    check(proc(1, reinterpret_cast<HDRVR>(1), DRV_REMOVE, 0, 0) == DRVCNF_RESTART,
          "DriverProc DRV_REMOVE answers DRVCNF_RESTART with no file found");
}

// Whether `name` stands at the start of `text` (`left` characters), in any case.
bool NameAt(const wchar_t* text, DWORD left, const wchar_t* name) {
    DWORD i = 0;
    for (; name[i]; ++i) {
        // Tested before text[i] is read: with 3 characters left, "oem9908.inf" fails at i = 3
        // without reading past the value.
        if (i >= left) {
            return false;
        }
        wchar_t a = text[i], b = name[i];
        // Folds A to Z on both sides, because Windows file names ignore case and the stored path
        // may be spelled differently.
        a = a >= L'A' && a <= L'Z' ? static_cast<wchar_t>(a - L'A' + L'a') : a;
        b = b >= L'A' && b <= L'Z' ? static_cast<wchar_t>(b - L'A' + L'a') : b;
        if (a != b) {
            return false;
        }
    }
    return true;
}

void CheckDeleteAtRestart() {
    // (the test prefix's earlier runs' entries go first, so that only this
    // run's can be found)
    const wchar_t* const session_manager = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
    HKEY key;
    // Needs write access to HKEY_LOCAL_MACHINE; if the key can't be opened, the old entries simply
    // stay.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, session_manager, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
        RegDeleteValueW(key, L"PendingFileRenameOperations");
        RegCloseKey(key);
    }
    // The content matters little here; what counts is that the file exists and can be held open.
    const TestFile held = {L"oem9908.inf", "", TestFile::Ansi, 10, 0x0084, false, false, true};
    Write(held);
    wchar_t path[MAX_PATH + 32];
    PathOf(path, held.name);
    // FILE_SHARE_DELETE is left out on purpose: while this handle is open a plain delete fails,
    // which forces the delayed one.
    const HANDLE open = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    check(open != INVALID_HANDLE_VALUE, "a second handle holds the file open");
    // wchar_t and char16_t are both 16 bits wide on Windows, so the cast changes the type and not
    // the text.
    const int answer = setup::DeleteFileOrAtRestart(reinterpret_cast<const char16_t*>(path));
    check(answer == 0, Text("DeleteFileOrAtRestart of a file held open answers 0: ") << answer);
    // The scheduled delete: the path in PendingFileRenameOperations.
    bool listed = false;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, session_manager, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        static wchar_t value[8192];
        // One character less than the buffer, so the zeroed static array stays terminated even
        // when the value fills it.
        DWORD size = sizeof value - sizeof(wchar_t);
        DWORD type = 0;
        if (RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type, reinterpret_cast<BYTE*>(value),
                             &size) == ERROR_SUCCESS) {
            // The query has replaced size with the bytes it stored; the loop needs characters.
            const DWORD count = size / sizeof(wchar_t);
            // The value is a list of full paths with zeros between them, so a search that stops at
            // the first zero would miss later entries. Each position is tried, because the name
            // stands at the end of its path.
            for (DWORD i = 0; i < count && !listed; ++i) {
                listed = NameAt(value + i, count - i, L"oem9908.inf");
            }
        }
        RegCloseKey(key);
    }
    check(listed, "its deletion waits in PendingFileRenameOperations");
    // Closed before Remove, whose delete would fail against this handle.
    CloseHandle(open);
    Remove(held.name);
}

// ---- The attach counter across processes ------------------------------------

// A second process of this program with the driver loaded, until `release`.
struct Holder {
    HANDLE process;
};

// Starts this program again as "hold READY RELEASE" and comes back once the child has signalled
// ready, or after 30 seconds. The process is null if it could not be started; otherwise StopHolder
// has to close its handle.
Holder StartHolder(HANDLE ready, HANDLE release) {
    wchar_t program[MAX_PATH];
    GetModuleFileNameW(nullptr, program, MAX_PATH);
    wchar_t command[MAX_PATH + 64];
    // An inherited handle has the same value in the child, so the two events can be passed as
    // plain decimal numbers.
    wsprintfW(command, L"\"%s\" hold %lu %lu", program, reinterpret_cast<unsigned long>(ready),
              reinterpret_cast<unsigned long>(release));
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    // TRUE for inheritance is what makes the event handles valid in the child.
    if (!CreateProcessW(program, command, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
        return {nullptr};
    }
    CloseHandle(info.hThread);
    // A count taken before the child has loaded the driver would miss it.
    WaitForSingleObject(ready, 30000);
    return {info.hProcess};
}

// Waits for the process to end, not just for the signal, since the driver stays loaded in the
// holder until it exits.
void StopHolder(Holder& holder, HANDLE release) {
    SetEvent(release);
    if (holder.process != nullptr) {
        WaitForSingleObject(holder.process, 30000);
        CloseHandle(holder.process);
    }
}

// Two holders in turn beside this process: the count is 4 while at most two
// processes have the driver loaded, then the units present (none here).
void CheckCounterAcrossProcesses(HMODULE driver) {
    const auto entry = reinterpret_cast<MessageFn>(GetProcAddress(driver, "wodMessage"));
    if (entry == nullptr) {
        // CheckKind has already reported a missing wodMessage, so nothing is counted here.
        return;
    }
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    // Auto-reset, so the first holder's signal is used up by its wait and the second holder has to
    // give its own.
    HANDLE ready = CreateEventW(&inherit, FALSE, FALSE, nullptr);
    // One event for each holder, so the first can be let go while the second stays loaded.
    HANDLE release[2] = {CreateEventW(&inherit, TRUE, FALSE, nullptr), CreateEventW(&inherit, TRUE, FALSE, nullptr)};
    Holder first = StartHolder(ready, release[0]);
    // This process and the first holder make two.
    check(first.process != nullptr && entry(0, WODM_GETNUMDEVS, 0, 0, 0) == 4,
          "with two processes holding the driver: 4 devices");
    Holder second = StartHolder(ready, release[1]);
    check(second.process != nullptr && entry(0, WODM_GETNUMDEVS, 0, 0, 0) == 0,
          "with three processes holding it: the units present, none");
    StopHolder(first, release[0]);
    check(entry(0, WODM_GETNUMDEVS, 0, 0, 0) == 4, "once one of them has ended: 4 again");
    StopHolder(second, release[1]);
    CloseHandle(ready);
    CloseHandle(release[0]);
    CloseHandle(release[1]);
}

// "hold READY RELEASE" on the command line: load the driver, set READY, wait
// for RELEASE, end.
bool RunAsHolder() {
    const wchar_t* line = GetCommandLineW();
    const wchar_t* at = line;
    for (; *at; ++at) {
        // The comparison stops at the first character that differs, so near the end of the line it
        // doesn't read past the terminator.
        if (at[0] == L' ' && at[1] == L'h' && at[2] == L'o' && at[3] == L'l' && at[4] == L'd' && at[5] == L' ') {
            break;
        }
    }
    if (*at == 0) {
        return false;
    }
    // Skips the six characters of " hold ".
    at += 6;
    unsigned long handles[2] = {0, 0};
    // Reads the two numbers digit by digit: "84 88" gives 8, then 8 * 10 + 4 = 84, and then 88 in
    // the second round.
    for (unsigned long& handle : handles) {
        while (*at == L' ') {
            ++at;
        }
        while (*at >= L'0' && *at <= L'9') {
            handle = handle * 10 + static_cast<unsigned long>(*at++ - L'0');
        }
    }
    // Loaded before ready is set, because the parent counts as soon as it sees the event. The
    // driver is not freed here; the end of the process does that.
    LoadLibraryW(L"C:\\tvkd-test\\TVMM7360.dll");
    SetEvent(reinterpret_cast<HANDLE>(handles[0]));
    // The limit lets a holder end by itself after 60 seconds if the parent never sets the event.
    WaitForSingleObject(reinterpret_cast<HANDLE>(handles[1]), 60000);
    return true;
}

// Started as the settings program (a copy of this program named
// Tvcf7360.dat): writes its command line to C:\tvkd-test\drvconfig.txt.
bool RunAsSettingsProgram() {
    const char* line = GetCommandLineA();
    bool named = false;
    // Looks for "DrvCon" anywhere in the command line, with exact case, since the program name
    // stands before it.
    for (const char* at = line; *at && !named; ++at) {
        named = at[0] == 'D' && at[1] == 'r' && at[2] == 'v' && at[3] == 'C' && at[4] == 'o' && at[5] == 'n';
    }
    if (!named) {
        return false;
    }
    // Written under another name and renamed when complete, so the waiting parent can't read half
    // a line.
    const HANDLE file = CreateFileW(L"C:\\tvkd-test\\drvconfig.tmp", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    // The terminator is not written; the parent reads into a zeroed buffer that supplies it.
    WriteFile(file, line, lstrlenA(line), &written, nullptr);
    CloseHandle(file);
    MoveFileW(L"C:\\tvkd-test\\drvconfig.tmp", L"C:\\tvkd-test\\drvconfig.txt");
    return true;
}

// DRV_CONFIGURE with the settings program beside the caller: it starts with
// the command line "Tvcf7360.dat DrvConfig 0".
void CheckSettingsProgram(DriverProcFn proc) {
    wchar_t program[MAX_PATH];
    GetModuleFileNameW(nullptr, program, MAX_PATH);
    // Removes an old answer, which could pass for this run's and would also make the child's
    // MoveFileW fail.
    DeleteFileW(L"C:\\tvkd-test\\drvconfig.txt");
    // The copy is this very program; ShellTestMain sees "DrvCon" on its command line and acts as
    // the settings program instead of running the tests.
    check(CopyFileW(program, L"C:\\tvkd-test\\Tvcf7360.dat", FALSE) != 0, "a settings program beside the test");
    check(proc(1, reinterpret_cast<HDRVR>(1), DRV_CONFIGURE, 0, 0) == DRVCNF_OK,
          "DriverProc DRV_CONFIGURE answers 1 with the program there");
    char line[128] = {};
    DWORD got = 0;
    // The program runs on its own after DRV_CONFIGURE has answered, so its file is awaited for up
    // to 300 times 100 ms, 30 seconds.
    for (int i = 0; i < 300 && got == 0; ++i) {
        const HANDLE file = CreateFileW(L"C:\\tvkd-test\\drvconfig.txt", GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            // One byte short of the buffer, so the line stays zero-terminated.
            ReadFile(file, line, sizeof line - 1, &got, nullptr);
            CloseHandle(file);
        } else {
            Sleep(100);
        }
    }
    check(got > 0 && lstrcmpA(line, "Tvcf7360.dat DrvConfig 0") == 0,
          Text("the settings program's command line: \"") << line << "\"");
    DeleteFileW(L"C:\\tvkd-test\\Tvcf7360.dat");
    DeleteFileW(L"C:\\tvkd-test\\drvconfig.txt");
}

}  // namespace

extern "C" void ShellTestMain() {
    // Has to come first: a child that went on would run the whole test and start children of its
    // own.
    if (RunAsHolder() || RunAsSettingsProgram()) {
        ExitProcess(0);
    }
    // (no settings program left from an earlier run)
    DeleteFileW(L"C:\\tvkd-test\\Tvcf7360.dat");
    // This load makes the test process itself one of the processes the driver counts.
    const HMODULE driver = LoadLibraryW(L"C:\\tvkd-test\\TVMM7360.dll");
    check(driver != nullptr, "TVMM7360.dll loads");
    if (driver != nullptr) {
        const auto proc = reinterpret_cast<DriverProcFn>(GetProcAddress(driver, "DriverProc"));
        check(proc != nullptr, "DriverProc is exported by its plain name");
        for (const Kind& kind : kKinds) {
            CheckKind(driver, kind);
        }
        if (proc != nullptr) {
            // Comes before CheckSettingsProgram because its DRV_CONFIGURE case expects no settings
            // program to be there.
            CheckDriverProc(proc);
            CheckSettingsProgram(proc);
            CheckCleanUp(proc);
        }
        // Comes after CheckKind, which needs this to be the one process with the driver loaded.
        CheckCounterAcrossProcesses(driver);
    }
    // Calls the setup code directly, so it runs even if the driver did not load.
    CheckDeleteAtRestart();
    print(Text() << passed << " passed, " << failed << " failed");
    ExitProcess(failed == 0 && passed > 0 ? 0 : 1);
}
