// The co-installer under wine, called directly and through SetupAPI's
// class-installer call. Wine's SetupAPI lacks the class-driver calls that the
// companion device's installation makes, so the test replaces them in the
// loaded Setaid.dll's import table only: the class drivers are the MEDIA
// models of the inf folder's files, selecting one records it, and installing
// a device gives it the selected driver's description, as Windows does. Every
// other call is wine's own. Prints "N passed, M failed".
#include <windows.h>
#include <setupapi.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "windows/kernel/usb_ids.h"
#include "windows/setup/wine/import_patch.h"

namespace {

using setup_test::PatchImport;

// Totals for the whole run; main prints them and turns a non-zero `failed` into exit code 1.
int passed = 0, failed = 0;

// Counts a failure and goes on, so one run reports every check it reaches. Each case sets
// `current` before its first CHECK, as that is the name printed with a failure. The flush keeps
// the line even if the process dies soon after.
#define CHECK(condition)                                                            \
    do {                                                                            \
        if (condition) {                                                            \
            ++passed;                                                               \
        } else {                                                                    \
            ++failed;                                                               \
            printf("FAIL %s:%d [%s] %s\n", __FILE__, __LINE__, current, #condition); \
            fflush(stdout);                                                         \
        }                                                                           \
    } while (0)

const char* current = "";

constexpr GUID kMedia = {0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
constexpr wchar_t kMme[] = L"Tavrel Q-FORMA NQ MME";
constexpr wchar_t kSub2[] = L"Tavrel Q-FORMA NQ SUB2";
constexpr wchar_t kOtherDevice[] = L"Other Media Device";
constexpr wchar_t kClassKey[] = L"CLSID\\{9926DBC4-2B13-4660-A435-188B467C8A85}";
constexpr wchar_t kServerKey[] = L"CLSID\\{9926DBC4-2B13-4660-A435-188B467C8A85}\\InprocServer32";
constexpr wchar_t kAsioKey[] = L"SOFTWARE\\ASIO";
constexpr wchar_t kDriverKey[] = L"SOFTWARE\\ASIO\\Tavrel Q-FORMA NQ";
constexpr wchar_t kCoInstallersKey[] = L"SYSTEM\\CurrentControlSet\\Control\\CoDeviceInstallers";
// The same class GUID as kMedia, in the text form that the registry and the setup file use.
constexpr wchar_t kMediaClassText[] = L"{4d36e96c-e325-11ce-bfc1-08002be10318}";
// What ProcSetaid has to answer when the companion cannot be installed; see InstallFailures.
constexpr DWORD kDontInstall = 0xE000022B;

std::wstring WindowsFolder() {
    wchar_t path[MAX_PATH];
    GetWindowsDirectoryW(path, MAX_PATH);
    return path;
}
std::wstring SystemFolder() {
    wchar_t path[MAX_PATH];
    GetSystemDirectoryW(path, MAX_PATH);
    return path;
}
std::wstring InfFolder() { return WindowsFolder() + L"\\inf"; }
std::wstring OurServerPath() { return L"\\\\?\\" + SystemFolder() + L"\\Tvlx7360.dll"; }

// ---- The stand-ins ------------------------------------------------------------

enum class StandIn { On, Off, NoDriver };

struct Harness {
    StandIn mode = StandIn::On;
    std::vector<std::wstring> drivers;
    std::wstring selected;
    std::vector<std::string> log;
    decltype(&SetupDiGetClassDevsW) get_class_devs = nullptr;
    decltype(&SetupDiBuildDriverInfoList) build_driver_list = nullptr;
    decltype(&SetupDiEnumDriverInfoW) enum_driver = nullptr;
    decltype(&SetupDiSetSelectedDriverW) select_driver = nullptr;
    decltype(&SetupDiDestroyDriverInfoList) destroy_driver_list = nullptr;
    decltype(&SetupDiCallClassInstaller) call_class_installer = nullptr;
};
Harness harness;

// For the log, whose lines are plain char strings; a character outside ASCII becomes '?'.
std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out += c < 128 ? static_cast<char>(c) : '?';
    return out;
}

// The buffer is zeroed and offered one character short, so a stored text without its terminator
// still ends. A device without the property reads as an empty string.
std::wstring Description(HDEVINFO list, SP_DEVINFO_DATA* device) {
    wchar_t text[256] = {};
    if (!SetupDiGetDeviceRegistryPropertyW(list, device, SPDRP_DEVICEDESC, nullptr, reinterpret_cast<BYTE*>(text),
                                           sizeof text - 2, nullptr)) {
        return L"";
    }
    return text;
}

// The MEDIA-class models that the inf folder's files declare.
std::vector<std::wstring> MediaDrivers() {
    std::vector<std::wstring> out;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((InfFolder() + L"\\*.inf").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return out;
    do {
        // With a class name given, SetupAPI refuses files of other classes, so these fail to open
        // and are passed over.
        HINF inf = SetupOpenInfFileW((InfFolder() + L"\\" + found.cFileName).c_str(), L"MEDIA", INF_STYLE_WIN4, nullptr);
        // In a do-while, `continue` goes to the condition, so the search still moves on to the
        // next file.
        if (inf == INVALID_HANDLE_VALUE) continue;
        INFCONTEXT maker;
        for (BOOL more = SetupFindFirstLineW(inf, L"Manufacturer", nullptr, &maker); more;
             more = SetupFindNextLine(&maker, &maker)) {
            wchar_t section[256];
            // Field 1 of a Manufacturer line names the section that lists the models.
            if (!SetupGetStringFieldW(&maker, 1, section, 256, nullptr)) continue;
            INFCONTEXT model;
            for (BOOL line = SetupFindFirstLineW(inf, section, nullptr, &model); line;
                 line = SetupFindNextLine(&model, &model)) {
                wchar_t description[256];
                // Field 0 is the line's key, which in a models section is the device description.
                if (SetupGetStringFieldW(&model, 0, description, 256, nullptr)) out.push_back(description);
            }
        }
        SetupCloseInfFile(inf);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return out;
}

// Forwards in every mode and just leaves a mark: the number of "list" entries tells how often
// Setaid asked for the devices.
HDEVINFO WINAPI StandInGetClassDevs(const GUID* guid, PCWSTR enumerator, HWND window, DWORD flags) {
    harness.log.push_back("list");
    return harness.get_class_devs(guid, enumerator, window, flags);
}

BOOL WINAPI StandInBuildDriverList(HDEVINFO list, SP_DEVINFO_DATA* device, DWORD type) {
    if (harness.mode == StandIn::Off) return harness.build_driver_list(list, device, type);
    // Read anew at each call, so a setup file that Setaid has just copied into the inf folder is
    // among the drivers offered.
    harness.drivers.clear();
    for (const std::wstring& d : MediaDrivers())
        if (harness.mode != StandIn::NoDriver || d != kMme) harness.drivers.push_back(d);
    harness.log.push_back("drivers " + std::to_string(harness.drivers.size()));
    return TRUE;
}

BOOL WINAPI StandInEnumDriver(HDEVINFO list, SP_DEVINFO_DATA* device, DWORD type, DWORD index,
                              SP_DRVINFO_DATA_W* data) {
    if (harness.mode == StandIn::Off) return harness.enum_driver(list, device, type, index, data);
    if (index >= harness.drivers.size()) {
        // SetupAPI's own mark for the end of an enumeration, so the caller's loop ends as it would
        // with the real call.
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    // The caller states the size of its structure, so no more than that is cleared; the field is
    // wiped along with the rest and has to be put back.
    const DWORD size = data->cbSize;
    ZeroMemory(data, size);
    data->cbSize = size;
    data->DriverType = SPDIT_CLASSDRIVER;
    // Cuts at LINE_LEN characters, terminator included, the size of the structure's field.
    lstrcpynW(data->Description, harness.drivers[index].c_str(), LINE_LEN);
    return TRUE;
}

// Remembers the description alone; StandInCallClassInstaller writes it to the device when
// DIF_INSTALLDEVICE comes.
BOOL WINAPI StandInSelectDriver(HDEVINFO list, SP_DEVINFO_DATA* device, SP_DRVINFO_DATA_W* data) {
    if (harness.mode == StandIn::Off) return harness.select_driver(list, device, data);
    harness.selected = data->Description;
    harness.log.push_back("select \"" + Narrow(harness.selected) + "\"");
    return TRUE;
}

BOOL WINAPI StandInDestroyDriverList(HDEVINFO list, SP_DEVINFO_DATA* device, DWORD type) {
    if (harness.mode == StandIn::Off) return harness.destroy_driver_list(list, device, type);
    return TRUE;
}

BOOL WINAPI StandInCallClassInstaller(DI_FUNCTION function, HDEVINFO list, SP_DEVINFO_DATA* device) {
    // Read before the call, since a removal takes the device's properties with it and the log
    // entry still needs the name.
    const std::wstring description = Description(list, device);
    BOOL result;
    if (function == DIF_INSTALLDEVICE && harness.mode != StandIn::Off) {
        const std::wstring& d = harness.selected;
        result = SetupDiSetDeviceRegistryPropertyW(list, device, SPDRP_DEVICEDESC,
                                                   reinterpret_cast<const BYTE*>(d.c_str()),
                                                   static_cast<DWORD>((d.size() + 1) * sizeof(wchar_t)));
    } else {
        result = harness.call_class_installer(function, list, device);
    }
    // Gives entries such as: cci 5 "Tavrel Q-FORMA NQ MME" 1, that is the request code, the
    // description before the call and the result. RemoveCleansUp counts entries by this text, so a
    // change of format needs a change there.
    harness.log.push_back("cci " + std::to_string(function) + " \"" + Narrow(description) + "\" " +
                          std::to_string(result));
    return result;
}

// F ties the replacement and the saved pointer to one signature. Just Setaid's table changes, so
// the SetupAPI calls this test makes for itself go straight to wine and leave nothing in the log.
// A name that Setaid does not import leaves the pointer null and is printed, but not counted as a
// failure.
template <typename F>
void Patch(HMODULE module, const char* name, F replacement, F& original) {
    void* before = PatchImport(module, "setupapi.dll", name, reinterpret_cast<void*>(replacement));
    original = reinterpret_cast<F>(before);
    if (!before) printf("Setaid imports no %s\n", name);
}

// ---- The system's state ---------------------------------------------------------

std::vector<std::wstring> Descriptions() {
    std::vector<std::wstring> out;
    // Without DIGCF_PRESENT the list also holds devices that are registered but not present.
    HDEVINFO list = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    if (list == INVALID_HANDLE_VALUE) return out;
    SP_DEVINFO_DATA device;
    for (DWORD i = 0;; ++i) {
        // SetupAPI checks this size, so it must be set before the call.
        device.cbSize = sizeof device;
        if (!SetupDiEnumDeviceInfo(list, i, &device)) break;
        out.push_back(Description(list, &device));
    }
    SetupDiDestroyDeviceInfoList(list);
    return out;
}

// Compares the whole text with its case, stricter than the co-installer's own match: a description
// with a suffix is not counted.
int CountDevices(const wchar_t* description) {
    int count = 0;
    for (const std::wstring& d : Descriptions()) count += d == description;
    return count;
}

// A registered root MEDIA device with the description.
bool MakeDevice(const wchar_t* description) {
    HDEVINFO list = SetupDiCreateDeviceInfoList(&kMedia, nullptr);
    SP_DEVINFO_DATA device;
    device.cbSize = sizeof device;
    // DICD_GENERATE_ID picks a free instance number, so several devices can share a name. The new
    // element belongs to the list alone until it is registered. The chain stops at the first step
    // that fails, and the list is freed either way.
    bool ok = SetupDiCreateDeviceInfoW(list, L"MEDIA", &kMedia, description, nullptr, DICD_GENERATE_ID, &device) &&
              SetupDiRegisterDeviceInfo(list, &device, 0, nullptr, nullptr, nullptr) &&
              SetupDiSetDeviceRegistryPropertyW(list, &device, SPDRP_DEVICEDESC,
                                                reinterpret_cast<const BYTE*>(description),
                                                static_cast<DWORD>((lstrlenW(description) + 1) * sizeof(wchar_t)));
    SetupDiDestroyDeviceInfoList(list);
    return ok;
}

// Removes every device of the tests (wine's own removal).
void RemoveTestDevices() {
    // Takes away one device per pass and then builds a new list, so the enumeration does not go on
    // over a list that has just changed. The bound ends the loop even if a removal reports success
    // and the device stays.
    for (int pass = 0; pass < 50; ++pass) {
        HDEVINFO list = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
        bool removed = false;
        SP_DEVINFO_DATA device;
        for (DWORD i = 0; !removed; ++i) {
            device.cbSize = sizeof device;
            if (!SetupDiEnumDeviceInfo(list, i, &device)) break;
            const std::wstring d = Description(list, &device);
            // rfind from position 0 is a prefix test: every description that begins with "Tavrel"
            // goes, and kOtherDevice by its full name.
            if (d.rfind(L"Tavrel", 0) == 0 || d == kOtherDevice) {
                // After a failed removal the flag stays false and the pass tries the next device.
                removed = SetupDiCallClassInstaller(DIF_REMOVE, list, &device);
            }
        }
        SetupDiDestroyDeviceInfoList(list);
        if (!removed) return;
    }
}

// A key that cannot be opened for reading counts as missing, whatever the error.
bool KeyExists(HKEY root, const wchar_t* path) {
    HKEY key;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// A REG_SZ value, "<none>" when missing, "<type N>" for another type.
std::wstring Value(HKEY root, const wchar_t* path, const wchar_t* name) {
    HKEY key;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return L"<none>";
    wchar_t text[512] = {};
    DWORD type = 0, bytes = sizeof text - 2;
    const LONG status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &bytes);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return L"<none>";
    if (type != REG_SZ) return L"<type " + std::to_wstring(type) + L">";
    // With its terminating NUL.
    if (bytes < sizeof(wchar_t) || text[bytes / sizeof(wchar_t) - 1] != 0) return L"<no NUL>";
    return text;
}

// Creates the missing keys along the path, so a case can write straight to a deep one. A null name
// sets the key's default value, and the stored size includes the terminator that Value asks for.
void SetValue(HKEY root, const wchar_t* path, const wchar_t* name, const std::wstring& text) {
    HKEY key;
    RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
}

std::string FileBytes(const std::wstring& path) {
    // Shares reading, writing and deleting, so a file that another handle holds open can still be
    // read where that handle allows it. An empty file gives an empty string, unlike a missing one.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "<none>";
    std::string bytes;
    char buffer[4096];
    DWORD read;
    while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read) bytes.append(buffer, read);
    CloseHandle(file);
    return bytes;
}

void WriteBytes(const std::wstring& path, const std::string& bytes) {
    // CREATE_ALWAYS is refused on a read-only file, so the attribute has to go first.
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
}

// DeleteFileW refuses a read-only file, hence the attribute first; a missing file is no error
// here. Not to be confused with Remove() without a path, which runs Setaid's removal.
void Remove(const std::wstring& path) {
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(path.c_str());
}

// (wine reports a plain file as FILE_ATTRIBUTE_ARCHIVE, never as NORMAL)
bool ReadOnly(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // A missing file counts as read-only, so !ReadOnly(path) also shows that the file is there.
    return attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY);
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// ---- The cases ------------------------------------------------------------------

using ProcSetaidFunction = DWORD(WINAPI*)(DI_FUNCTION, HDEVINFO, SP_DEVINFO_DATA*, void*);
// Set by main, which ends the run when the export is missing, so the cases call it without a test.
ProcSetaidFunction proc_setaid = nullptr;
// The package's setup file content, read once by main: Clean writes it as the spare copy, and the
// cases compare installed files with it.
std::string spare_bytes;

const std::wstring& SetupFile() {
    static const std::wstring path = InfFolder() + L"\\Tvnf7360.inf";
    return path;
}
// An install turns this copy into SetupFile(); a removal leaves it in place.
const std::wstring& SpareFile() {
    static const std::wstring path = InfFolder() + L"\\Tvnf7360.ine";
    return path;
}

// A clean system: no companion, no registration, no setup file; the spare
// copy in place.
void UnregisterClassCoInstaller() {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCoInstallersKey, 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
        RegDeleteValueW(key, kMediaClassText);
        RegCloseKey(key);
    }
}

// Registry, devices and files outlive a case, so the cases that install or remove start here. The
// co-installer registration goes first; with it in place, removing the test devices would call
// Setaid through SetupAPI. A key or file that is already gone is no error.
void Clean() {
    UnregisterClassCoInstaller();  // (a run that ended early may have left it)
    harness.mode = StandIn::On;
    harness.log.clear();
    RemoveTestDevices();
    RegDeleteTreeW(HKEY_CLASSES_ROOT, kClassKey);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kAsioKey);
    Remove(SetupFile());
    WriteBytes(SpareFile(), spare_bytes);
}

// No device list is passed, so Setaid has to find or make the companion on the strength of the
// request code alone.
DWORD Install() { return proc_setaid(DIF_INSTALLDEVICE, nullptr, nullptr, nullptr); }
DWORD Remove() { return proc_setaid(DIF_REMOVE, nullptr, nullptr, nullptr); }

// The two halves must agree: the class id stored under the ASIO driver's key is the one whose
// InprocServer32 names our DLL.
void CheckRegistered() {
    CHECK(Value(HKEY_CLASSES_ROOT, kClassKey, nullptr) == L"Tavrel Q-FORMA NQ");
    CHECK(Value(HKEY_CLASSES_ROOT, kServerKey, nullptr) == OurServerPath());
    CHECK(Value(HKEY_CLASSES_ROOT, kServerKey, L"ThreadingModel") == L"Apartment");
    CHECK(Value(HKEY_LOCAL_MACHINE, kDriverKey, L"CLSID") == L"{9926DBC4-2B13-4660-A435-188B467C8A85}");
    CHECK(Value(HKEY_LOCAL_MACHINE, kDriverKey, L"Description") == L"Tavrel Q-FORMA NQ");
}

void InstallFromACleanSystem() {
    current = "install from a clean system";
    Clean();
    CHECK(Install() == NO_ERROR);
    CHECK(FileBytes(SetupFile()) == spare_bytes);
    CHECK(!ReadOnly(SetupFile()));
    CHECK(CountDevices(kMme) == 1);
    CHECK(CountDevices(kSub2) == 0);
    CheckRegistered();
    // Searched for and not compared as a whole log, since the "drivers N" entry depends on what
    // else lies in the inf folder.
    bool selected = false;
    for (const std::string& line : harness.log) selected |= line == "select \"Tavrel Q-FORMA NQ MME\"";
    CHECK(selected);

    // No Clean before this one: the state left by the first install is what is being tested.
    current = "a second install";
    harness.log.clear();
    CHECK(Install() == NO_ERROR);
    CHECK(CountDevices(kMme) == 1);
    CHECK(harness.log == std::vector<std::string>{"list"});  // found at once, nothing made
    CheckRegistered();
}

void InstallReplacesAReadOnlySetupFile() {
    current = "read-only setup file";
    Clean();
    // Content that differs from the spare copy, so equality afterwards shows that the file was
    // replaced.
    WriteBytes(SetupFile(), "; an old setup file\r\n");
    SetFileAttributesW(SetupFile().c_str(), FILE_ATTRIBUTE_READONLY);
    CHECK(Install() == NO_ERROR);
    CHECK(FileBytes(SetupFile()) == spare_bytes);
    CHECK(!ReadOnly(SetupFile()));
}

// Whatever stops the install, the result is the same: kDontInstall, no registration and no
// companion left behind, although a device may have been made on the way.
void InstallFailures() {
    struct Case {
        const char* what;
        bool spare;
        StandIn mode;
    };
    const Case cases[] = {
        {"no spare copy", false, StandIn::On},
        {"wine's own class-driver calls", true, StandIn::Off},
        {"no companion driver offered", true, StandIn::NoDriver},
    };
    for (const Case& c : cases) {
        current = c.what;
        Clean();
        // After Clean, which puts the spare copy back.
        if (!c.spare) Remove(SpareFile());
        harness.mode = c.mode;
        CHECK(Install() == kDontInstall);
        CHECK(!KeyExists(HKEY_CLASSES_ROOT, kClassKey));
        CHECK(!KeyExists(HKEY_LOCAL_MACHINE, kDriverKey));
        CHECK(CountDevices(kMme) == 0);
        if (!c.spare) {
            CHECK(!Exists(SetupFile()));
            // Not even a device list was asked for, so the missing copy is noticed before devices
            // are touched.
            CHECK(harness.log.empty());  // nothing else was done
        }
    }
    harness.mode = StandIn::On;
}

// Only a class key that names our path, in any case of letters, may be replaced; another file's
// key is left as it is. The driver key is rewritten in each row.
void InstallOverEachRegistryState() {
    const std::wstring other = L"C:\\other\\Tvlx7360.dll";
    const std::wstring plain = SystemFolder() + L"\\Tvlx7360.dll";
    std::wstring upper = OurServerPath();
    CharUpperW(upper.data());
    struct Case {
        const char* what;
        std::wstring server;  // empty: no class key
        bool asio;
        std::wstring server_after;
        bool extra_after;
    };
    const Case cases[] = {
        {"another file's path", other, true, other, true},
        {"the plain path", plain, true, plain, true},
        {"our path in capitals", upper, true, OurServerPath(), false},
        {"no SOFTWARE\\ASIO", L"", false, OurServerPath(), false},
    };
    for (const Case& c : cases) {
        current = c.what;
        Clean();
        // The Extra subkey is a marker: it survives when the class key is left alone and vanishes
        // when the key is deleted and written again. A row with an empty server starts without a
        // class key.
        if (!c.server.empty()) {
            SetValue(HKEY_CLASSES_ROOT, kClassKey, nullptr, L"Someone");
            SetValue(HKEY_CLASSES_ROOT, kServerKey, nullptr, c.server);
            SetValue(HKEY_CLASSES_ROOT, (std::wstring(kClassKey) + L"\\Extra").c_str(), L"x", L"y");
        }
        if (c.asio) {
            // The Stale value shows that the driver key is deleted first and not merely written
            // over; the neighbour's key must come through untouched.
            SetValue(HKEY_LOCAL_MACHINE, kDriverKey, L"Stale", L"old");
            SetValue(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ASIO\\Other Driver", L"CLSID", L"{0}");
        }
        CHECK(Install() == NO_ERROR);
        CHECK(Value(HKEY_CLASSES_ROOT, kServerKey, nullptr) == c.server_after);
        CHECK(KeyExists(HKEY_CLASSES_ROOT, (std::wstring(kClassKey) + L"\\Extra").c_str()) == c.extra_after);
        CHECK(Value(HKEY_CLASSES_ROOT, kClassKey, nullptr) ==
              (c.extra_after ? L"Someone" : L"Tavrel Q-FORMA NQ"));
        // The driver's key is written again, whatever the class key.
        CHECK(Value(HKEY_LOCAL_MACHINE, kDriverKey, L"Stale") == L"<none>");
        CHECK(Value(HKEY_LOCAL_MACHINE, kDriverKey, L"Description") == L"Tavrel Q-FORMA NQ");
        // Other Driver was created in the rows with `asio` set, so its presence has to equal that
        // flag.
        CHECK(KeyExists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ASIO\\Other Driver") == c.asio);
    }
}

// Counts the entries that begin with the prefix, so "cci 5 " finds the removals of all devices and
// a longer prefix those of one.
int Count(const std::vector<std::string>& log, const std::string& prefix) {
    int n = 0;
    for (const std::string& line : log) n += line.rfind(prefix, 0) == 0;
    return n;
}

// What a removal finds: two companions, an unrelated device, the
// registration, the applet and setup files and a stale file naming the unit.
void PrepareRemoval() {
    Clean();
    CHECK(MakeDevice(kMme));
    CHECK(MakeDevice(kSub2));
    CHECK(MakeDevice(kOtherDevice));
    // An install would leave a class key with this path alone; a removal has to delete it all the
    // same, as CheckRemoved expects.
    SetValue(HKEY_CLASSES_ROOT, kServerKey, nullptr, L"C:\\other\\Tvlx7360.dll");
    SetValue(HKEY_LOCAL_MACHINE, kDriverKey, L"CLSID", L"{9926DBC4-2B13-4660-A435-188B467C8A85}");
    SetValue(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ASIO\\Other Driver", L"CLSID", L"{0}");
    WriteBytes(SystemFolder() + L"\\Tvpa7360.cpl", "applet");
    WriteBytes(SetupFile(), spare_bytes);
    // The name says nothing of the unit; the content is what ties the file to the setup file.
    WriteBytes(InfFolder() + L"\\oem77.inf", spare_bytes);
    harness.log.clear();
}

// What has to stay is checked along with what has to go: the unrelated device, the other ASIO
// driver and the spare copy, which a later install needs.
void CheckRemoved() {
    CHECK(CountDevices(kMme) == 0);
    CHECK(CountDevices(kSub2) == 0);
    CHECK(CountDevices(kOtherDevice) == 1);
    CHECK(!KeyExists(HKEY_CLASSES_ROOT, kClassKey));
    CHECK(!KeyExists(HKEY_LOCAL_MACHINE, kDriverKey));
    CHECK(KeyExists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ASIO\\Other Driver"));
    CHECK(!Exists(SystemFolder() + L"\\Tvpa7360.cpl"));
    CHECK(!Exists(SetupFile()));
    CHECK(!Exists(InfFolder() + L"\\oem77.inf"));
    CHECK(Exists(SpareFile()));
}

void RemoveCleansUp() {
    current = "remove";
    PrepareRemoval();
    CHECK(Remove() == NO_ERROR);
    CheckRemoved();
    // One device per pass, a third pass finding none.
    CHECK(Count(harness.log, "list") == 3);
    CHECK(Count(harness.log, "cci 5 \"Tavrel Q-FORMA NQ MME\" 1") == 1);
    CHECK(Count(harness.log, "cci 5 \"Tavrel Q-FORMA NQ SUB2\" 1") == 1);
    // Two in all, so the two above were the whole of it and the unrelated device was not tried.
    CHECK(Count(harness.log, "cci 5 ") == 2);
}

void RemoveSchedulesALockedSetupFile() {
    current = "locked setup file";
    Clean();
    WriteBytes(SetupFile(), spare_bytes);
    // Opened without FILE_SHARE_DELETE, so Setaid cannot delete the file while this handle is open
    // and has to schedule the deletion.
    HANDLE held = CreateFileW(SetupFile().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    CHECK(held != INVALID_HANDLE_VALUE);
    // Cleared first, so that an entry found below comes from this removal.
    RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                       L"PendingFileRenameOperations");
    CHECK(Remove() == NO_ERROR);
    // Closed after the removal; any earlier and the file could simply be deleted.
    CloseHandle(held);
    HKEY key;
    std::wstring pending;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0, KEY_READ,
                      &key) == ERROR_SUCCESS) {
        wchar_t text[4096] = {};
        DWORD bytes = sizeof text - 4;
        if (RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, nullptr, reinterpret_cast<BYTE*>(text),
                             &bytes) == ERROR_SUCCESS) {
            // The value is a list of strings with a zero after each; turning the zeros into '|'
            // gives one text that find can search.
            for (DWORD i = 0; i < bytes / sizeof(wchar_t); ++i) pending += text[i] ? text[i] : L'|';
        }
        RegCloseKey(key);
    }
    // Lower case on both sides, as the letter case of the scheduled path does not matter.
    std::wstring lower = pending;
    CharLowerW(lower.data());
    CHECK(lower.find(L"tvnf7360.inf") != std::wstring::npos);
    // Takes the scheduled entry back, or the next start of the system would delete whatever file
    // has that name by then.
    RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                       L"PendingFileRenameOperations");
    Remove(SetupFile());
}

void OtherRequestsDoNothing() {
    current = "other requests";
    // Starts from a system full of things to remove, so a request that did any work would show in
    // the checks below.
    PrepareRemoval();
    const DI_FUNCTION others[] = {1, 3, DIF_PROPERTYCHANGE, DIF_DESTROYPRIVATEDATA, 0x99};
    for (DI_FUNCTION f : others) {
        CHECK(proc_setaid(f, nullptr, nullptr, nullptr) == NO_ERROR);
    }
    // No list was asked for and no class-installer call was made.
    CHECK(harness.log.empty());
    CHECK(CountDevices(kMme) == 1);
    CHECK(Exists(SetupFile()));
    CHECK(Exists(SystemFolder() + L"\\Tvpa7360.cpl"));
    CHECK(KeyExists(HKEY_CLASSES_ROOT, kClassKey));
}

// SetupAPI's class-installer call on the first device with the description.
bool CallOnDevice(DI_FUNCTION function, const wchar_t* description) {
    // These calls go to wine directly and are not logged, so the log holds what Setaid does by
    // itself. False also comes back when no device has the description.
    HDEVINFO list = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    SP_DEVINFO_DATA device;
    bool result = false;
    for (DWORD i = 0;; ++i) {
        device.cbSize = sizeof device;
        if (!SetupDiEnumDeviceInfo(list, i, &device)) break;
        if (Description(list, &device) == description) {
            result = SetupDiCallClassInstaller(function, list, &device);
            break;
        }
    }
    SetupDiDestroyDeviceInfoList(list);
    return result;
}

// Registered as the MEDIA class's co-installer, Setaid is called for the
// companions' own removal inside its removal; that call answers at once.
void ThroughTheClassInstaller() {
    current = "class co-installer";
    PrepareRemoval();
    // A REG_MULTI_SZ ends in two zeros: one is written out here, the other is the literal's own,
    // and sizeof counts both.
    const wchar_t entry[] = L"Setaid.dll,ProcSetaid\0";
    HKEY key;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, kCoInstallersKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    RegSetValueExW(key, kMediaClassText, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(entry), sizeof entry);
    RegCloseKey(key);

    // DIF_INSTALLDEVICE on the unrelated device: the co-installer runs
    // before wine's default (which fails: the device has no driver), finds
    // the companion and registers the ASIO driver.
    Remove(SetupFile());
    CHECK(!CallOnDevice(DIF_INSTALLDEVICE, kOtherDevice));
    CHECK(FileBytes(SetupFile()) == spare_bytes);
    // The companion from PrepareRemoval is found, so no second one is made.
    CHECK(CountDevices(kMme) == 1);
    CHECK(Value(HKEY_CLASSES_ROOT, kServerKey, nullptr) == L"C:\\other\\Tvlx7360.dll");
    CHECK(Value(HKEY_LOCAL_MACHINE, kDriverKey, L"Description") == L"Tavrel Q-FORMA NQ");

    // DIF_REMOVE on it: the co-installer removes the companions first; wine's
    // default then removes the device itself.
    harness.log.clear();
    CHECK(CallOnDevice(DIF_REMOVE, kOtherDevice));
    CHECK(CountDevices(kMme) == 0);
    CHECK(CountDevices(kSub2) == 0);
    CHECK(CountDevices(kOtherDevice) == 0);
    CHECK(!KeyExists(HKEY_CLASSES_ROOT, kClassKey));
    CHECK(!Exists(SetupFile()));
    // Three devices went but two entries are expected: the removal of the unrelated device is this
    // test's own call, outside Setaid's import table.
    CHECK(Count(harness.log, "cci 5 ") == 2);

    // From here on, SetupAPI calls on MEDIA devices run without Setaid again.
    UnregisterClassCoInstaller();
}

std::wstring Field(INFCONTEXT* line, DWORD index) {
    wchar_t text[512] = {};
    if (!SetupGetStringFieldW(line, index, text, 512, nullptr)) return L"<none>";
    return text;
}

// The package's setup file as SetupAPI reads it.
void TheSetupFile() {
    current = "setup file";
    // The package carries the setup file twice, as .inf and as the spare .ine; both must hold the
    // same bytes.
    CHECK(FileBytes(L"C:\\tvkd-test\\Tvnf7360.inf") == spare_bytes);
    HINF inf = SetupOpenInfFileW(L"C:\\tvkd-test\\Tvnf7360.inf", nullptr, INF_STYLE_WIN4, nullptr);
    CHECK(inf != INVALID_HANDLE_VALUE);
    if (inf == INVALID_HANDLE_VALUE) return;
    INFCONTEXT line;
    CHECK(SetupFindFirstLineW(inf, L"Version", L"Signature", &line) && Field(&line, 1) == L"$Windows NT$");
    CHECK(SetupFindFirstLineW(inf, L"Version", L"Class", &line) && Field(&line, 1) == L"MEDIA");
    CHECK(SetupFindFirstLineW(inf, L"Version", L"ClassGuid", &line) && Field(&line, 1) == kMediaClassText);

    wchar_t hardware_id[32];
    // Built from the constants in usb_ids.h, so the setup file is held to the same ids as the code
    // that includes them. %04X pads to four capital digits: 0x1A gives 001A.
    wsprintfW(hardware_id, L"USB\\VID_%04X&PID_%04X", TVKD_USB_VENDOR_ID, TVKD_USB_PRODUCT_ID);
    CHECK(SetupFindFirstLineW(inf, L"Manufacturer", nullptr, &line));
    const std::wstring models = Field(&line, 1);
    std::vector<std::wstring> descriptions, sections, ids;
    for (BOOL more = SetupFindFirstLineW(inf, models.c_str(), nullptr, &line); more;
         more = SetupFindNextLine(&line, &line)) {
        // A models line reads description = install section, hardware id, which are fields 0, 1
        // and 2.
        descriptions.push_back(Field(&line, 0));
        sections.push_back(Field(&line, 1));
        ids.push_back(Field(&line, 2));
    }
    // The order counts: the unit comes first and the companion second, and the index 0 and 1 below
    // rely on it.
    CHECK(descriptions == (std::vector<std::wstring>{L"Tavrel Q-FORMA NQ", kMme}));
    CHECK(!ids.empty() && ids[0] == hardware_id);
    if (sections.size() != 2) return;
    // Setaid is the USB device's co-installer only.
    const std::wstring device_coinstallers = sections[0] + L".NT.CoInstallers";
    CHECK(SetupFindFirstLineW(inf, device_coinstallers.c_str(), L"AddReg", &line));
    const std::wstring add_reg = Field(&line, 1);
    CHECK(SetupFindFirstLineW(inf, add_reg.c_str(), nullptr, &line));
    // An AddReg line holds root key, subkey, value name, flags and data; the flags in field 4 are
    // not looked at.
    CHECK(Field(&line, 1) == L"HKR" && Field(&line, 2) == L"" && Field(&line, 3) == L"CoInstallers32" &&
          Field(&line, 5) == L"Setaid.dll,ProcSetaid");
    // Checked with and without the .NT ending, as SetupAPI takes the plain section name when no
    // decorated one exists.
    CHECK(!SetupFindFirstLineW(inf, (sections[1] + L".NT.CoInstallers").c_str(), nullptr, &line));
    CHECK(!SetupFindFirstLineW(inf, (sections[1] + L".CoInstallers").c_str(), nullptr, &line));
    CHECK(SetupFindFirstLineW(inf, (sections[0] + L".NT.Services").c_str(), L"AddService", &line) &&
          Field(&line, 1) == L"Tvkd7360");
    SetupCloseInfFile(inf);
}

}  // namespace

int main() {
    // The co-installer where SetupAPI finds a registered one, loaded and
    // patched first, so that SetupAPI's load is this module.
    const std::wstring installed = SystemFolder() + L"\\Setaid.dll";
    // FALSE lets the copy replace one left by an earlier run.
    CopyFileW(L"C:\\tvkd-test\\Setaid.dll", installed.c_str(), FALSE);
    HMODULE setaid = LoadLibraryW(installed.c_str());
    proc_setaid = setaid ? reinterpret_cast<ProcSetaidFunction>(GetProcAddress(setaid, "ProcSetaid")) : nullptr;
    // Read from the package folder and not from the inf folder, whose copy the cases delete and
    // write again.
    spare_bytes = FileBytes(L"C:\\tvkd-test\\Tvnf7360.ine");
    current = "start";
    CHECK(proc_setaid != nullptr);
    CHECK(spare_bytes != "<none>");
    // Without the entry point or the spare content no case could run, so the totals are printed
    // and the run ends.
    if (!proc_setaid || spare_bytes == "<none>") {
        printf("%d passed, %d failed\n", passed, failed);
        return 1;
    }
    Patch(setaid, "SetupDiGetClassDevsW", &StandInGetClassDevs, harness.get_class_devs);
    Patch(setaid, "SetupDiBuildDriverInfoList", &StandInBuildDriverList, harness.build_driver_list);
    Patch(setaid, "SetupDiEnumDriverInfoW", &StandInEnumDriver, harness.enum_driver);
    Patch(setaid, "SetupDiSetSelectedDriverW", &StandInSelectDriver, harness.select_driver);
    Patch(setaid, "SetupDiDestroyDriverInfoList", &StandInDestroyDriverList, harness.destroy_driver_list);
    Patch(setaid, "SetupDiCallClassInstaller", &StandInCallClassInstaller, harness.call_class_installer);

    // Goes first, as it just reads the package's file and needs no clean system.
    TheSetupFile();
    InstallFromACleanSystem();
    InstallReplacesAReadOnlySetupFile();
    InstallFailures();
    InstallOverEachRegistryState();
    RemoveCleansUp();
    RemoveSchedulesALockedSetupFile();
    OtherRequestsDoNothing();
    ThroughTheClassInstaller();
    // Leaves no test devices, keys or setup file behind. Clean also writes the spare copy, so that
    // one is removed after it.
    Clean();
    Remove(SpareFile());
    printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
