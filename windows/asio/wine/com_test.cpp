// The shipped ASIO drivers under wine, from the system folder of the prefix:
// their registration through regsvr32 against the real registry (the
// entries, reg's view of them, a copy registered from elsewhere, a class key
// of another server, an earlier driver entry, the 98/ME form after the
// 2000/XP one, unregistration of either, a volatile list of drivers that
// refuses the entry), then the 2000/XP driver without a unit through COM: its
// answers through the interface's member-function convention, the class
// factory's refusals and the unload test. Prints one line per check, then
// "N passed, M failed".
#include <windows.h>

#include <initializer_list>

#include <objbase.h>
#include <unknwn.h>

#include "windows/asio/asio_interface.h"
#include "windows/asio/tools/asio_call.h"
#include "windows/kernel/wine/test_output.h"

namespace {

using namespace tvkd_wine;

// The two CLSID paths are opened under HKEY_CLASSES_ROOT, the two SOFTWARE ones under
// HKEY_LOCAL_MACHINE. The class id in them has to agree with asio::kDriverClassId, because
// CoCreateInstance later finds the server through these keys.
constexpr char kClassKey[] = "CLSID\\{9926DBC4-2B13-4660-A435-188B467C8A85}";
constexpr char kServerKey[] = "CLSID\\{9926DBC4-2B13-4660-A435-188B467C8A85}\\InprocServer32";
constexpr char kListKey[] = "SOFTWARE\\ASIO";
constexpr char kDriverKey[] = "SOFTWARE\\ASIO\\Tavrel Q-FORMA NQ";
constexpr char kClassText[] = "{9926DBC4-2B13-4660-A435-188B467C8A85}";
// The path expected in the registry, and also the file handed to regsvr32 in most of the checks.
constexpr char kSystemServer[] = "C:\\windows\\system32\\Tvlx7360.dll";

// Counts without the NUL; callers add 1 where the registry's size includes it.
int Length(const char* text) {
    int n = 0;
    while (text[n]) {
        ++n;
    }
    return n;
}

// Deletes the key with everything below it; true when it is gone.
bool DeleteTree(HKEY root, const char* name) {
    HKEY key;
    // A key that does not open counts as gone, so deleting an absent key succeeds.
    if (RegOpenKeyExA(root, name, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
        return true;
    }
    char sub[260];
    // The index stays 0 because each deletion moves the remaining subkeys down; counting up would
    // skip some of them.
    while (RegEnumKeyA(key, 0, sub, sizeof sub) == ERROR_SUCCESS) {
        // Giving up here also ends the loop: a subkey that stays would be enumerated at index 0
        // forever.
        if (!DeleteTree(key, sub)) {
            RegCloseKey(key);
            return false;
        }
    }
    RegCloseKey(key);
    // RegDeleteKeyA refuses a key that still has subkeys, hence the emptying first.
    return RegDeleteKeyA(root, name) == ERROR_SUCCESS;
}

// True when the key opens for reading; any failure to open reads as absent.
bool Exists(HKEY root, const char* name) {
    HKEY key;
    if (RegOpenKeyExA(root, name, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(key);
    return true;
}

// The value is REG_SZ and holds exactly `text` with its NUL.
bool ValueIs(HKEY root, const char* name, const char* value, const char* text) {
    HKEY key;
    if (RegOpenKeyExA(root, name, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    // A value longer than this buffer makes the query fail with ERROR_MORE_DATA, which ends as
    // false, not as a cut comparison.
    char data[400];
    DWORD type = 0;
    // In: the room in the buffer. Out: the bytes the value holds.
    DWORD size = sizeof data;
    // A null `value` asks for the key's default value, which is how the class name and the server
    // path are read.
    const LONG error = RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(key);
    const DWORD wanted = static_cast<DWORD>(Length(text) + 1);
    // The size is compared before the text, so bytes the query did not fill are never looked at.
    // "Apartment" has to come back as 10 bytes: 9 letters and the NUL.
    return error == ERROR_SUCCESS && type == REG_SZ && size == wanted && same(data, text, wanted);
}

// Plants an entry for a check to start from. RegCreateKeyExA makes missing parent keys as well, so
// a path ending in Sub\Deeper creates both levels; a null `value` sets the default value.
void SetValue(HKEY root, const char* name, const char* value, const char* text) {
    HKEY key;
    if (RegCreateKeyExA(root, name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) == ERROR_SUCCESS) {
        RegSetValueExA(key, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), Length(text) + 1);
        RegCloseKey(key);
    }
}

// The key's count of subkeys and values (-1 each when it does not open).
void Counts(HKEY root, const char* name, long& subkeys, long& values) {
    // Set before the key is opened, so the callers may pass uninitialised variables.
    subkeys = values = -1;
    HKEY key;
    if (RegOpenKeyExA(root, name, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return;
    }
    DWORD s = 0, v = 0;
    // Counts direct subkeys only, not what lies below them.
    RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &s, nullptr, nullptr, &v, nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(key);
    subkeys = static_cast<long>(s);
    values = static_cast<long>(v);
}

// Runs a command line and answers its exit code (-1 when it did not start).
long Run(const Text& command) {
    // CreateProcessA wants a command line it may write to, so the text is copied into a local
    // array; anything past 399 characters is cut to leave room for the NUL.
    char line[400];
    DWORD n = 0;
    for (; n < command.length() && n < 399; ++n) {
        line[n] = command.data()[n];
    }
    line[n] = 0;
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    // With no application name given, the program is the first word of the line and is looked up
    // on the search path, so plain "regsvr32" and "cmd" work.
    if (!CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        return -1;
    }
    // Waits without a time limit, so the registry and any output file are settled before the
    // caller looks at them. A program that hangs hangs the test.
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return static_cast<long>(code);
}

// Registers or unregisters a driver file and returns regsvr32's exit code, 0 for success. /s keeps
// it from showing message boxes, which would wait for someone to close them. The path goes in
// unquoted, so it must not contain spaces.
long Register(const char* path, bool unregister = false) {
    Text command("regsvr32 /s ");
    if (unregister) {
        command << "/u ";
    }
    return Run(command << path);
}

// Whether the file's text holds `wanted`.
bool FileHolds(const char* path, const char* wanted) {
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    // Only the first 8191 bytes of the file are searched.
    static char text[8192];
    DWORD read = 0;
    ReadFile(file, text, sizeof text - 1, &read, nullptr);
    CloseHandle(file);
    const int length = Length(wanted);
    // Stops at the last place where `wanted` still fits: with 40 bytes read and the 38 characters
    // of the class id, i takes 0, 1 and 2. An empty file gives no match for a non-empty text.
    for (DWORD i = 0; i + length <= read; ++i) {
        if (same(text + i, wanted, length)) {
            return true;
        }
    }
    return false;
}

// Takes away the class key and this driver's entry with all below them, whatever a previous check
// left. SOFTWARE\ASIO itself stays, which the unregistration check relies on.
void Clean() {
    DeleteTree(HKEY_CLASSES_ROOT, kClassKey);
    DeleteTree(HKEY_LOCAL_MACHINE, kDriverKey);
}

// True when all the values of a full registration are there with their exact text: name, server
// path and threading model on the class side, class id and description in the driver list.
bool Registered(const char* server) {
    return ValueIs(HKEY_CLASSES_ROOT, kClassKey, nullptr, "Tavrel Q-FORMA NQ") &&
           ValueIs(HKEY_CLASSES_ROOT, kServerKey, nullptr, server) &&
           ValueIs(HKEY_CLASSES_ROOT, kServerKey, "ThreadingModel", "Apartment") &&
           ValueIs(HKEY_LOCAL_MACHINE, kDriverKey, "CLSID", kClassText) &&
           ValueIs(HKEY_LOCAL_MACHINE, kDriverKey, "Description", "Tavrel Q-FORMA NQ");
}

// Runs the registration checks in a fixed order, since some build on the entries of the one
// before. It ends with the system folder's driver registered, which CheckWithoutUnit needs for
// CoCreateInstance.
void CheckRegistration() {
    Clean();
    check(Register(kSystemServer) == 0 && Registered(kSystemServer),
          "regsvr32 writes the five entries, the server in the system folder");
    // The redirection is the shell's work, so reg has to run through cmd. The folder must already
    // exist, as > creates the file but no folders.
    check(Run(Text("cmd /c reg query \"HKLM\\SOFTWARE\\ASIO\\Tavrel Q-FORMA NQ\" > C:\\tvkd-test\\reg.txt")) == 0 &&
              FileHolds("C:\\tvkd-test\\reg.txt", kClassText) &&
              FileHolds("C:\\tvkd-test\\reg.txt", "Tavrel Q-FORMA NQ"),
          "reg query shows the driver entry's class id and description");
    // No Clean before this: the copy registers on top of the entries just written, and the path
    // must still be the system folder's, not the copy's.
    const long elsewhere = Register("C:\\tvkd-test\\Tvlx7360.dll");
    check(elsewhere == 0 && Registered(kSystemServer),
          Text("a copy registered from elsewhere writes the system folder's path: exit ") << elsewhere);

    // An earlier class key: another server is kept, the same in other case
    // replaced; an earlier driver entry becomes exactly two values.
    // clang-format off
    const struct { const char* server; bool kept; } servers[] = {
        {"C:\\other\\Tvlx7360.dll", true},
        {"c:\\WINDOWS\\SYSTEM32\\tvlx7360.DLL", false},
    };
    // clang-format on
    for (const auto& c : servers) {
        Clean();
        // "Another" marks the earlier owner: it must survive when the server is kept and give way
        // to the driver's name when it is replaced.
        SetValue(HKEY_CLASSES_ROOT, kClassKey, nullptr, "Another");
        SetValue(HKEY_CLASSES_ROOT, kServerKey, nullptr, c.server);
        SetValue(HKEY_LOCAL_MACHINE, kDriverKey, "Extra", "1");
        // Two levels deep on purpose: RegDeleteKeyA alone cannot remove a key with subkeys, so the
        // registration has to clear the tree to reach 0 subkeys.
        SetValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\Tavrel Q-FORMA NQ\\Sub\\Deeper", "x", "y");
        const long result = Register(kSystemServer);
        long subkeys, values;
        Counts(HKEY_LOCAL_MACHINE, kDriverKey, subkeys, values);
        // Two values are what the registration itself writes, CLSID and Description; a leftover
        // "Extra" would make it three.
        const bool list_ok = ValueIs(HKEY_LOCAL_MACHINE, kDriverKey, "CLSID", kClassText) && subkeys == 0 && values == 2;
        const bool class_ok = c.kept ? ValueIs(HKEY_CLASSES_ROOT, kServerKey, nullptr, c.server) &&
                                           ValueIs(HKEY_CLASSES_ROOT, kClassKey, nullptr, "Another")
                                     : Registered(kSystemServer);
        check(result == 0 && list_ok && class_ok,
              Text("a class key naming ") << c.server << (c.kept ? " is kept" : " is replaced")
                                          << "; the earlier driver entry holds exactly two values");
    }

    // The 98/ME form after the 2000/XP one, and unregistration of either.
    Clean();
    Register(kSystemServer);
    // With the entry removed, its return can only be the work of the Tvlx6360 registration that
    // follows.
    DeleteTree(HKEY_LOCAL_MACHINE, kDriverKey);
    check(Register("C:\\windows\\system32\\Tvlx6360.dll") == 0 &&
              ValueIs(HKEY_CLASSES_ROOT, kServerKey, nullptr, kSystemServer) &&
              ValueIs(HKEY_LOCAL_MACHINE, kDriverKey, "Description", "Tavrel Q-FORMA NQ"),
          "Tvlx6360 registered after Tvlx7360 keeps the class key and rewrites the driver entry");
    // Both files are tried against the same Tvlx7360 registration, so either must be able to undo
    // it.
    for (const char* form : {"C:\\windows\\system32\\Tvlx6360.dll", kSystemServer}) {
        Clean();
        Register(kSystemServer);
        // SOFTWARE\ASIO has to survive, since it is the list shared by all ASIO drivers.
        check(Register(form, true) == 0 && !Exists(HKEY_CLASSES_ROOT, kClassKey) &&
                  !Exists(HKEY_LOCAL_MACHINE, kDriverKey) && Exists(HKEY_LOCAL_MACHINE, kListKey),
              Text("regsvr32 /u ") << form << " removes the class key and the driver entry");
    }
    Clean();
    check(Register(kSystemServer, true) == 0, "unregistering what is not registered succeeds");

    // A volatile list of drivers refuses a lasting entry: regsvr32 fails, the
    // class key is written all the same.
    Clean();
    // The list must really go first: RegCreateKeyExA opens an existing key as it is and ignores
    // REG_OPTION_VOLATILE. This removes the entries of other drivers too, so run it in a prefix
    // that can lose them.
    const bool list_gone = DeleteTree(HKEY_LOCAL_MACHINE, kListKey);
    HKEY list;
    DWORD disposition = 0;
    const bool made = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kListKey, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                                      nullptr, &list, &disposition) == ERROR_SUCCESS;
    if (made) {
        // Closing the handle does not remove the volatile key; it lasts until it is deleted or the
        // registry hive is unloaded.
        RegCloseKey(list);
    }
    // Windows allows no lasting subkey below a volatile key, so creating the driver entry fails
    // here.
    const long refused = Register(kSystemServer);
    check(list_gone && made && refused != 0 && ValueIs(HKEY_CLASSES_ROOT, kServerKey, nullptr, kSystemServer) &&
              !Exists(HKEY_LOCAL_MACHINE, kDriverKey),
          Text("a volatile SOFTWARE\\ASIO: regsvr32 exits ") << refused << ", the class key is written");
    // The volatile list has to go before the next line, or that registration would be refused as
    // well.
    DeleteTree(HKEY_LOCAL_MACHINE, kListKey);
    Register(kSystemServer);
}

// ---- The driver through COM ------------------------------------------------------

using asio::Call;
using namespace asio;

using CanUnloadFn = HRESULT(WINAPI*)();
using GetClassObjectFn = HRESULT(WINAPI*)(REFCLSID, REFIID, void**);

// Drives the registered driver through its whole life with no unit attached: creation, method
// answers, reference counts, then the class factory. The unload checks depend on the exact count
// of live references, so an added QueryInterface or creation needs its own Release.
void CheckWithoutUnit() {
    // S_OK, not S_FALSE, means this is the thread's first initialisation. It makes a
    // single-threaded apartment, matching the "Apartment" model, so COM hands out the driver's own
    // pointer and no proxy.
    check(CoInitialize(nullptr) == S_OK, "CoInitialize");
    void* driver = nullptr;
    // The class id is passed as the interface id too, as ASIO hosts do.
    const HRESULT created = CoCreateInstance(asio::kDriverClassId, nullptr, CLSCTX_INPROC_SERVER,
                                             asio::kDriverClassId, &driver);
    check(created == S_OK && driver != nullptr, Text("CoCreateInstance with the class id: ").hex(created));
    if (driver == nullptr) {
        return;
    }
    // Takes no reference on the module. The pointers fetched from it stay usable after the
    // driver's release because COM keeps the library loaded until it is asked to free unused ones
    // or is uninitialised.
    HMODULE module = GetModuleHandleA("Tvlx7360.dll");
    auto can_unload = reinterpret_cast<CanUnloadFn>(GetProcAddress(module, "DllCanUnloadNow"));
    auto get_class = reinterpret_cast<GetClassObjectFn>(GetProcAddress(module, "DllGetClassObject"));
    check(can_unload != nullptr && get_class != nullptr, "the loaded module exports its entries by plain name");
    if (can_unload == nullptr || get_class == nullptr) {
        return;
    }

    check(Call<long>(driver, kInit, static_cast<void*>(nullptr)) == 0, "init answers false without a unit");
    char text[asio::kErrorTextBytes] = {};
    Call<void>(driver, kGetErrorMessage, text);
    // 50 characters and the NUL; the wording is compared as it stands, grammar included.
    check(same(text, "Can not found a device. Please connect the device.", 51), Text("error: ") << text);
    char name[asio::kDriverNameBytes] = {};
    Call<void>(driver, kGetDriverName, name);
    check(same(name, "Tavrel Q-FORMA NQ", 18) && Call<long>(driver, kGetDriverVersion) == 1,
          Text("name ") << name << ", version 1");

    // Places for the calls below to write to; what lands there is not checked. The calls run in
    // the order listed while the table is being initialised, before the first of their results is
    // checked.
    long a = 0, b = 0, c = 0, d = 0;
    double rate = 0;
    asio::Samples position;
    asio::TimeStamp stamp;
    asio::ChannelInfo info = {0, 1, 0, 0, 0, {}};
    asio::BufferInfo buffers[1] = {{1, 0, {nullptr, nullptr}}};
    asio::Callbacks callbacks = {};
    // clang-format off
    const struct { const char* method; long result; } absent[] = {
        {"start", Call<long>(driver, kStart)},
        {"getChannels", Call<long>(driver, kGetChannels, &a, &b)},
        {"getLatencies", Call<long>(driver, kGetLatencies, &a, &b)},
        {"getBufferSize", Call<long>(driver, kGetBufferSize, &a, &b, &c, &d)},
        {"canSampleRate", Call<long>(driver, kCanSampleRate, 44100.0)},
        {"getSampleRate", Call<long>(driver, kGetSampleRate, &rate)},
        {"setSampleRate", Call<long>(driver, kSetSampleRate, 44100.0)},
        {"getSamplePosition", Call<long>(driver, kGetSamplePosition, &position, &stamp)},
        {"getChannelInfo", Call<long>(driver, kGetChannelInfo, &info)},
        {"createBuffers", Call<long>(driver, kCreateBuffers, buffers, 1L, 432L, &callbacks)},
        {"disposeBuffers", Call<long>(driver, kDisposeBuffers)},
        {"future", Call<long>(driver, kFuture, 1L, static_cast<void*>(nullptr))},
    };
    // clang-format on
    for (const auto& m : absent) {
        check(m.result == asio::kNotPresent, Text(m.method) << " without a unit answers " << m.result);
    }
    check(Call<long>(driver, kStop) == 0 && Call<long>(driver, kOutputReady) == 0, "stop and outputReady answer 0");
    asio::ClockSource clocks[4] = {};
    // In: the room in `clocks`. Out: the entries filled, 1 here. The second entry's name must
    // still be empty, showing nothing was written past the first.
    long count = 4;
    check(Call<long>(driver, kGetClockSources, clocks, &count) == 0 && count == 1 && clocks[0].is_current == 1 &&
              same(clocks[0].name, "Internal", 9) && clocks[1].name[0] == 0,
          "one clock source, Internal, current");
    check(Call<long>(driver, kSetClockSource, 0L) == 0 && Call<long>(driver, kSetClockSource, 1L) == asio::kInvalidParameter,
          "clock source 0 is accepted, 1 refused");

    // The unknowns: the class id answers the interface, the factory's id not.
    void* other = nullptr;
    // The driver's interface begins with IUnknown's three methods, so the raw pointer can be used
    // as one.
    auto* unknown = static_cast<IUnknown*>(driver);
    check(unknown->QueryInterface(IID_IClassFactory, &other) == E_NOINTERFACE && other == nullptr,
          "the driver answers no class factory");
    check(unknown->QueryInterface(IID_IUnknown, nullptr) == E_POINTER, "QueryInterface into null: E_POINTER");
    check(can_unload() == S_FALSE, "DllCanUnloadNow while the driver lives: S_FALSE");
    // Release returns the references left. 0 shows that CoCreateInstance's was the only one and
    // that the refused queries above added none. `driver` and `unknown` are dead from here on.
    check(unknown->Release() == 0, "the last release answers 0");
    check(can_unload() == S_OK, "DllCanUnloadNow after the release: S_OK");

    IUnknown* plain = nullptr;
    check(CoCreateInstance(asio::kDriverClassId, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                           reinterpret_cast<void**>(&plain)) == S_OK &&
              plain != nullptr && plain->QueryInterface(asio::kDriverClassId, &other) == S_OK && other != nullptr,
          "created as IUnknown, the class id's interface is there");
    // `other` was left null by the refused query above, so it is set only if this one succeeded.
    // Its reference is separate and must go before `plain` can reach 0.
    if (other != nullptr) {
        static_cast<IUnknown*>(other)->Release();
    }
    if (plain != nullptr) {
        check(plain->Release() == 0, "and goes with its last release");
    }

    // The class factory.
    IClassFactory* factory = nullptr;
    // The driver's class id with the last byte changed from 85 to 86, so a comparison that stops
    // short would accept it.
    const GUID another = {0x9926DBC4, 0x2B13, 0x4660, {0xA4, 0x35, 0x18, 0x8B, 0x46, 0x7C, 0x8A, 0x86}};
    // From here on `other` is only a place to pass; the return codes are checked and it is not
    // used as an object again.
    check(get_class(another, IID_IClassFactory, &other) == CLASS_E_CLASSNOTAVAILABLE,
          "DllGetClassObject of another class: CLASS_E_CLASSNOTAVAILABLE");
    check(get_class(asio::kDriverClassId, IID_IDispatch, &other) == E_NOINTERFACE,
          "DllGetClassObject for another interface: E_NOINTERFACE");
    check(get_class(asio::kDriverClassId, IID_IClassFactory, nullptr) == E_POINTER,
          "DllGetClassObject into null: E_POINTER");
    check(get_class(asio::kDriverClassId, IID_IClassFactory, reinterpret_cast<void**>(&factory)) == S_OK &&
              factory != nullptr,
          "DllGetClassObject gives the factory");
    if (factory == nullptr) {
        return;
    }
    check(can_unload() == S_FALSE, "DllCanUnloadNow while a factory lives: S_FALSE");
    // COM lets an object be created inside an outer one only when IUnknown is asked for. The
    // factory merely serves as a handy non-null outer unknown.
    check(factory->CreateInstance(reinterpret_cast<IUnknown*>(factory), asio::kDriverClassId, &other) ==
              E_NOINTERFACE,
          "CreateInstance with an outer unknown and another interface: E_NOINTERFACE");
    check(factory->CreateInstance(nullptr, asio::kDriverClassId, nullptr) == E_POINTER,
          "CreateInstance into null: E_POINTER");
    // An object left behind by this refusal would show up in the last unload check, which could
    // not then answer S_OK.
    check(factory->CreateInstance(nullptr, IID_IClassFactory, &other) == E_NOINTERFACE,
          "CreateInstance for the factory's interface: E_NOINTERFACE, the object gone");
    check(factory->LockServer(TRUE) == S_OK, "LockServer(TRUE)");
    // Drops the factory so that the lock alone is what keeps the server from unloading.
    factory->Release();
    check(can_unload() == S_FALSE, "DllCanUnloadNow while the server is locked: S_FALSE");
    // A second factory to unlock with.
    get_class(asio::kDriverClassId, IID_IUnknown, reinterpret_cast<void**>(&factory));
    // The lock belongs to the server, not to the factory that set it, so another factory can take
    // it back.
    factory->LockServer(FALSE);
    factory->Release();
    // Also shows that none of the calls above leaked an object, a factory or a lock.
    check(can_unload() == S_OK, "DllCanUnloadNow after the unlock and the factory's release: S_OK");
    CoUninitialize();
}

}  // namespace

// Runs the registration checks first because they leave the driver registered for the COM checks,
// then removes the entries again. It does not return: ExitProcess ends the program with the
// result.
extern "C" void ComTestMain() {
    CheckRegistration();
    CheckWithoutUnit();
    Clean();
    Register(kSystemServer, true);
    print(Text() << passed << " passed, " << failed << " failed");
    // A run in which nothing passed is a failure too: 0 passed and 0 failed exits with 1.
    ExitProcess(failed == 0 && passed > 0 ? 0 : 1);
}
