// Setaid, the device co-installer of the 2000/XP package. For the
// instrument's USB device, installing puts the package's setup file back from
// its spare copy, makes sure that the companion multimedia device exists and
// registers the ASIO driver; removing deletes the setup files that still name
// the instrument, the applet file, the companion devices, the package's setup
// file and the ASIO registration. UTF-16 throughout.
#include <windows.h>
#include <setupapi.h>

#include <new>

#include "windows/kernel/usb_ids.h"
#include "windows/setup/coinstaller/setaid_rules.h"
#include "windows/setup/inf_cleaner.h"

namespace setaid {
namespace {

constexpr wchar_t kSetupFile[] = L"Tvnf7360.inf";
// The copy source only; nothing here changes or deletes it.
constexpr wchar_t kSpareSetupFile[] = L"Tvnf7360.ine";
constexpr wchar_t kAppletFile[] = L"Tvpa7360.cpl";
constexpr wchar_t kAsioFile[] = L"Tvlx7360.dll";
constexpr wchar_t kCompanionName[] = L"MEDIA";
// The description a companion is created with. Removal looks for it too, so a companion whose
// installation did not finish is also found.
constexpr wchar_t kNewCompanion[] = L"Tavrel Q-FORMA NQ SUB2";
// Serves twice: as the driver description to pick when installing, and as the device description
// that shows a companion is already installed.
constexpr wchar_t kInstalledCompanion[] = L"Tavrel Q-FORMA NQ MME";
constexpr wchar_t kAsioDriverName[] = L"Tavrel Q-FORMA NQ";
constexpr wchar_t kThreadingModel[] = L"Apartment";
constexpr wchar_t kAsioClassId[] = L"{9926DBC4-2B13-4660-A435-188B467C8A85}";
// Holds the same class ID as kAsioClassId; the two must be changed together, or the ASIO entry
// would point to a class that is not registered.
constexpr wchar_t kClassKey[] = L"CLSID\\{9926DBC4-2B13-4660-A435-188B467C8A85}";
constexpr wchar_t kAsioKey[] = L"SOFTWARE\\ASIO";
// The system's device setup class for sound, video and game controllers.
constexpr GUID kMediaClass = {0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
constexpr DWORD kDiDontInstall = 0xE000022B;  // ERROR_DI_DONT_INSTALL
constexpr DWORD kDiDoDefault = 0xE000020E;    // ERROR_DI_DO_DEFAULT

// Valid because wchar_t is 16 bits wide on Windows, the same as char16_t.
const wchar_t* Wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

// "FOLDER\NAME" into `path` (kPathChars); false when it does not fit.
bool JoinPath(wchar_t* path, const char16_t* folder, const wchar_t* name) {
    const int folder_length = lstrlenW(Wide(folder));
    const int name_length = lstrlenW(name);
    // The 1 is the backslash, and >= keeps room for the terminator. A folder of 14 characters and
    // a name of 12 make 27, which needs a kPathChars of at least 28.
    if (folder_length + 1 + name_length >= setup::kPathChars) {
        path[0] = 0;
        return false;
    }
    lstrcpyW(path, Wide(folder));
    path[folder_length] = L'\\';
    lstrcpyW(path + folder_length + 1, name);
    return true;
}

// ---- Files --------------------------------------------------------------------

bool RestoreInfFromIne(const setup::SystemPaths& paths) {
    wchar_t setup_file[setup::kPathChars], spare[setup::kPathChars];
    if (!JoinPath(setup_file, paths.inf_folder, kSetupFile) || !JoinPath(spare, paths.inf_folder, kSpareSetupFile)) {
        return false;
    }
    // A read-only file could not be deleted. The results of this call and the delete are ignored,
    // since the file may simply be missing; the copy decides.
    SetFileAttributesW(setup_file, FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(setup_file);
    if (!CopyFileW(spare, setup_file, FALSE)) {
        return false;
    }
    // CopyFileW carries the spare's attributes over, so a read-only spare would otherwise leave a
    // read-only setup file.
    SetFileAttributesW(setup_file, FILE_ATTRIBUTE_NORMAL);
    return true;
}

void DeleteInFolder(const char16_t* folder, const wchar_t* name) {
    wchar_t path[setup::kPathChars];
    // A path that does not fit is skipped, so no shortened name is ever deleted.
    if (JoinPath(path, folder, name)) {
        setup::DeleteFileOrAtRestart(reinterpret_cast<const char16_t*>(path));
    }
}

void DeleteControlPanelApplet(const setup::SystemPaths& paths) { DeleteInFolder(paths.system_folder, kAppletFile); }

void DeleteDriverInf() {
    setup::SystemPaths paths;
    setup::BuildSystemPaths(paths);
    DeleteInFolder(paths.inf_folder, kSetupFile);
}

// ---- Devices ------------------------------------------------------------------

// Reads a device's description; false when it cannot be read.
bool ReadDescription(HDEVINFO list, SP_DEVINFO_DATA* device, wchar_t (&description)[kDescriptionChars]) {
    // The parameter is a reference to the array, so sizeof gives its full size and not that of a
    // pointer.
    ZeroMemory(description, sizeof description);
    // A description too long for the buffer also makes this fail, and the matchers then pass the
    // device over.
    return SetupDiGetDeviceRegistryPropertyW(list, device, SPDRP_DEVICEDESC, nullptr,
                                             reinterpret_cast<BYTE*>(description), kDescriptionBytes, nullptr);
}

// Counts the devices of a list whose descriptions match.
class DeviceMatcher {
  public:
    // Asked before each device, so a matcher can end the walk early.
    virtual bool WantMore() = 0;
    virtual bool Found() { return count_ != 0; }
    virtual void Visit(HDEVINFO list, SP_DEVINFO_DATA* device) = 0;
    // Lets one matcher serve several passes; what a derived class keeps besides the count stays.
    virtual void Reset() { count_ = 0; }
    virtual int Count() { return count_; }

  protected:
    // Protected and not virtual: a matcher cannot be deleted through the base, and the ones here
    // live on the stack.
    ~DeviceMatcher() = default;
    int count_ = 0;
};

// Whether an installed companion exists.
class PresenceMatcher final : public DeviceMatcher {
  public:
    bool WantMore() override { return true; }
    void Visit(HDEVINFO list, SP_DEVINFO_DATA* device) override {
        wchar_t description[kDescriptionChars];
        // A companion that still has the description it was created with does not count, so
        // installing then goes on to make a new one.
        if (ReadDescription(list, device, description) && DescriptionMatches(description, kInstalledCompanion)) {
            ++count_;
        }
    }
};

// Removes the first companion of a list, installed or not, that this removal
// has not handed on before.
class RemovalMatcher final : public DeviceMatcher {
  public:
    explicit RemovalMatcher(HandedDevices<wchar_t>& handed) : handed_(handed) {}

    // Ends the pass after one removal, because the list no longer matches the system's devices. A
    // stop ends it as well.
    bool WantMore() override { return count_ == 0 && !stopped_; }
    void Visit(HDEVINFO list, SP_DEVINFO_DATA* device) override {
        wchar_t description[kDescriptionChars];
        if (!ReadDescription(list, device, description) ||
            !(DescriptionMatches(description, kInstalledCompanion) || DescriptionMatches(description, kNewCompanion))) {
            return;
        }
        wchar_t id[HandedDevices<wchar_t>::kIdChars];
        if (!SetupDiGetDeviceInstanceIdW(list, device, id, HandedDevices<wchar_t>::kIdChars, nullptr)) {
            stopped_ = true;  // a device that cannot be told apart could come back in every pass
            return;
        }
        // A removed device can still be listed in the next pass. Skipping it lets the walk go on
        // to the next companion.
        if (handed_.Contains(id)) {
            return;
        }
        // An ID that could not be recorded would not be recognised in the next pass, so the device
        // is not touched and the removal ends.
        if (!handed_.Add(id)) {
            stopped_ = true;
            return;
        }
        // Counted before the removal is tried, so Found() tells that a device was handed on, not
        // that it is gone.
        ++count_;
        // ERROR_DI_DO_DEFAULT means that no installer took the request over, and it is not treated
        // as a failure. The call also runs co-installers, which is how ProcSetaid can be entered
        // again on this thread.
        if (!SetupDiCallClassInstaller(DIF_REMOVE, list, device) && GetLastError() != kDiDoDefault) {
            stopped_ = true;
            return;
        }
        SetupDiCallClassInstaller(DIF_DESTROYPRIVATEDATA, list, device);
    }
    bool stopped() const { return stopped_; }

  private:
    HandedDevices<wchar_t>& handed_;
    bool stopped_ = false;
};

// Hands every device the system knows (present or not) to the matcher while
// it wants more; false when no list could be made.
bool VisitAllDevices(DeviceMatcher& matcher) {
    // DIGCF_PRESENT is left out on purpose, so that a companion not present now is found too.
    HDEVINFO list = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    if (list == INVALID_HANDLE_VALUE) {
        return false;
    }
    SP_DEVINFO_DATA device;
    for (DWORD index = 0; matcher.WantMore(); ++index) {
        // The call checks this size and fails without it, which would look like the end of the
        // list.
        device.cbSize = sizeof device;
        if (!SetupDiEnumDeviceInfo(list, index, &device)) {
            break;
        }
        matcher.Visit(list, &device);
    }
    SetupDiDestroyDeviceInfoList(list);
    return true;
}

// Makes a companion unless an installed one is found: create the device element, find the matching
// driver, select it, register the device, then install it. Each step runs only if the ones before
// it succeeded, while the lists are released on every path after their creation.
bool InstallCompanionDevice() {
    PresenceMatcher presence;
    VisitAllDevices(presence);
    if (presence.Found()) {
        return true;
    }
    HDEVINFO list = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    if (list == INVALID_HANDLE_VALUE) {
        return false;
    }
    SP_DEVINFO_DATA device;
    device.cbSize = sizeof device;
    // DICD_GENERATE_ID makes the system add a unique instance number to the name, so MEDIA need
    // not be unique.
    bool ok = SetupDiCreateDeviceInfoW(list, kCompanionName, &kMediaClass, kNewCompanion, nullptr, DICD_GENERATE_ID,
                                       &device);
    // Kept apart from ok, so that the driver list is released even when a later step fails, and
    // not when it was never built.
    bool driver_list = false;
    if (ok) {
        ok = driver_list = SetupDiBuildDriverInfoList(list, &device, SPDIT_CLASSDRIVER);
    }
    SP_DRVINFO_DATA_W driver;
    if (ok) {
        // Turns true again only on a match, so running out of drivers counts as failure.
        ok = false;
        for (DWORD index = 0;; ++index) {
            driver.cbSize = sizeof driver;
            if (!SetupDiEnumDriverInfoW(list, &device, SPDIT_CLASSDRIVER, index, &driver)) {
                break;
            }
            // Exact, with letter case, unlike the registry comparison in FindClassKey.
            if (lstrcmpW(driver.Description, kInstalledCompanion) == 0) {
                ok = true;
                break;
            }
        }
    }
    // driver holds the wanted entry only when the loop ended on a match; the test of ok keeps any
    // other entry from being selected.
    ok = ok && SetupDiSetSelectedDriverW(list, &device, &driver);
    // The device must be registered before DIF_INSTALLDEVICE can install a driver for it.
    // SPRDI_FIND_DUPS has the system look for a duplicate first.
    ok = ok && SetupDiRegisterDeviceInfo(list, &device, SPRDI_FIND_DUPS, nullptr, nullptr, nullptr);
    ok = ok && SetupDiCallClassInstaller(DIF_INSTALLDEVICE, list, &device);
    // A failed release counts as a failed installation, which ProcSetaid then reports.
    if (driver_list && !SetupDiDestroyDriverInfoList(list, &device, SPDIT_CLASSDRIVER)) {
        ok = false;
    }
    if (!SetupDiDestroyDeviceInfoList(list)) {
        ok = false;
    }
    return ok;
}

void RemoveMatchingDevices() {
    // The list of IDs is taken from the heap to keep it off the stack of the installing process.
    // Without memory no companion is removed.
    void* memory = HeapAlloc(GetProcessHeap(), 0, sizeof(HandedDevices<wchar_t>));
    if (!memory) {
        return;
    }
    auto* handed = new (memory) HandedDevices<wchar_t>();
    // The matcher holds a reference to the list, so the memory is freed after the last pass.
    RemovalMatcher removal(*handed);
    // Each pass removes at most one device, on a fresh list.
    for (;;) {
        removal.Reset();
        // With two companions, the first pass hands on one, the second the other, and the third
        // finds none and ends the loop. The recorded IDs make this end even when a removed device
        // stays listed.
        if (!VisitAllDevices(removal) || !removal.Found() || removal.stopped()) {
            break;
        }
    }
    HeapFree(GetProcessHeap(), 0, memory);
}

// ---- The ASIO registration --------------------------------------------------

bool KeyExists(HKEY root, const wchar_t* path) {
    HKEY key;
    // Asks for full access, so a key that exists but may not be changed is reported as missing.
    if (RegOpenKeyExW(root, path, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(key);
    return true;
}

// Deletes the key with its subkeys, the first one at a time.
void DeleteKeyTree(HKEY root, const wchar_t* path) {
    HKEY key;
    if (RegOpenKeyExW(root, path, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
        return;
    }
    // Key names have at most 255 characters, which leaves room for the terminator.
    wchar_t name[256];
    for (;;) {
        // Set again in each round, because the call replaces it with the length of the name it
        // found.
        DWORD length = sizeof name / sizeof name[0];
        // Index 0 each time: deleting a subkey moves the others down, and a rising index would
        // skip some.
        if (RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
            break;
        }
        DeleteKeyTree(key, name);
        // A subkey that stays would be found first again and again.
        HKEY left;
        if (RegOpenKeyExW(key, name, 0, KEY_READ, &left) == ERROR_SUCCESS) {
            RegCloseKey(left);
            break;
        }
    }
    RegCloseKey(key);
    // The system refuses to delete a key that still has subkeys, so a subkey that stayed keeps its
    // parents too.
    RegDeleteKeyW(root, path);
}

void SetText(HKEY key, const wchar_t* name, const wchar_t* text) {
    // The size is in bytes and includes the terminator: "Apartment" has 9 characters, so (9 + 1) *
    // 2 = 20. A null name sets the key's default value.
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                   static_cast<DWORD>((lstrlenW(text) + 1) * sizeof(wchar_t)));
}

HKEY CreateKey(HKEY root, const wchar_t* path) {
    HKEY key = nullptr;
    // Opens the key when it is already there, with its values kept. The caller closes the handle;
    // nullptr means failure.
    if (RegCreateKeyExW(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
        return nullptr;
    }
    return key;
}

// Whose the class key is: our server path in any letter case, or another's.
ClassKey FindClassKey(const wchar_t* server_path) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, kClassKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
        return ClassKey::Absent;
    }
    wchar_t value[kServerPathChars];
    ZeroMemory(value, sizeof value);
    DWORD bytes = kServerPathBytes;
    bool read = false;
    HKEY server;
    if (RegOpenKeyExW(key, L"InprocServer32", 0, KEY_ALL_ACCESS, &server) == ERROR_SUCCESS) {
        // The null name reads the default value, where COM keeps the path of the server's DLL.
        read = RegQueryValueExW(server, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &bytes) ==
               ERROR_SUCCESS;
        RegCloseKey(server);
    }
    RegCloseKey(key);
    // A key without a readable server path counts as another's. The comparison ignores letter
    // case, as Windows file names do.
    return ServerValueUsable(read, bytes) && lstrcmpiW(value, server_path) == 0 ? ClassKey::OurPath : ClassKey::Other;
}

void RegisterAsioDriver(const setup::SystemPaths& paths) {
    wchar_t server_path[setup::kPathChars];
    JoinPath(server_path, paths.system_folder, kAsioFile);
    // The state of the registry is read in full before anything changes, so the plan does not
    // depend on its own effects.
    const bool asio_exists = KeyExists(HKEY_LOCAL_MACHINE, kAsioKey);
    HKEY asio = nullptr;
    bool driver_exists = false;
    if (asio_exists && RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAsioKey, 0, KEY_ALL_ACCESS, &asio) == ERROR_SUCCESS) {
        driver_exists = KeyExists(asio, kAsioDriverName);
        RegCloseKey(asio);
    }
    const RegistrationPlan plan = PlanRegistration(FindClassKey(server_path), asio_exists, driver_exists);
    // Deleting comes before writing, so no subkeys or values of the old class key mix with the new
    // ones.
    if (plan.delete_class_key) {
        DeleteKeyTree(HKEY_CLASSES_ROOT, kClassKey);
    }
    if (plan.write_class_key) {
        if (HKEY key = CreateKey(HKEY_CLASSES_ROOT, kClassKey)) {
            SetText(key, nullptr, kAsioDriverName);
            if (HKEY server = CreateKey(key, L"InprocServer32")) {
                // COM loads the DLL named in this default value and reads ThreadingModel beside
                // it.
                SetText(server, nullptr, server_path);
                SetText(server, L"ThreadingModel", kThreadingModel);
                RegCloseKey(server);
            }
            RegCloseKey(key);
        }
    }
    if (plan.delete_driver_key && RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAsioKey, 0, KEY_ALL_ACCESS, &asio) == ERROR_SUCCESS) {
        DeleteKeyTree(asio, kAsioDriverName);
        RegCloseKey(asio);
    }
    if (plan.create_asio_key) {
        if (HKEY key = CreateKey(HKEY_LOCAL_MACHINE, kAsioKey)) {
            RegCloseKey(key);
        }
    }
    // Runs whatever the plan says, so the class ID and description are refreshed even when the
    // driver's key was kept.
    if (HKEY key = CreateKey(HKEY_LOCAL_MACHINE, kAsioKey)) {
        if (HKEY driver = CreateKey(key, kAsioDriverName)) {
            SetText(driver, L"CLSID", kAsioClassId);
            SetText(driver, L"Description", kAsioDriverName);
            RegCloseKey(driver);
        }
        RegCloseKey(key);
    }
}

void UnregisterAsioDriver() {
    if (KeyExists(HKEY_CLASSES_ROOT, kClassKey)) {
        DeleteKeyTree(HKEY_CLASSES_ROOT, kClassKey);
    }
    HKEY asio;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAsioKey, 0, KEY_ALL_ACCESS, &asio) == ERROR_SUCCESS) {
        // Only this driver's subkey goes; the ASIO key itself stays, as other drivers register
        // under it too.
        if (KeyExists(asio, kAsioDriverName)) {
            DeleteKeyTree(asio, kAsioDriverName);
        }
        RegCloseKey(asio);
    }
}

// The thread that runs ProcSetaid now, 0 when none: the companion's removal
// may call the co-installer again on the same thread, which must not start
// the removal over inside itself.
volatile LONG running_thread = 0;

}  // namespace
}  // namespace setaid

extern "C" DWORD WINAPI ProcSetaid(DI_FUNCTION function, HDEVINFO, PSP_DEVINFO_DATA, PCOINSTALLER_CONTEXT_DATA) {
    using namespace setaid;
    // The installer calls this entry for many other functions, and NO_ERROR lets each of them go
    // on.
    if (function != DIF_INSTALLDEVICE && function != DIF_REMOVE) {
        return NO_ERROR;
    }
    const LONG thread = static_cast<LONG>(GetCurrentThreadId());
    // Stores this thread's ID only if the variable is 0, and returns the old value. An outer call
    // gets 0 and a nested one gets its own ID, so it leaves at once.
    const LONG owner = InterlockedCompareExchange(&running_thread, thread, 0);
    if (owner == thread) {
        return NO_ERROR;
    }
    DWORD result = NO_ERROR;
    setup::SystemPaths paths;
    setup::BuildSystemPaths(paths);
    if (function == DIF_INSTALLDEVICE) {
        // The setup file comes first, because the companion's driver search reads the system's
        // setup files. If either step fails, the ASIO driver is not registered and the
        // installation is refused.
        if (!RestoreInfFromIne(paths) || !InstallCompanionDevice()) {
            result = kDiDontInstall;
        } else {
            RegisterAsioDriver(paths);
        }
    } else {
        // None of the removal steps reports a result here, so a removal answers NO_ERROR even when
        // something stayed behind.
        setup::RemoveOldInfFiles(TVKD_USB_PRODUCT_ID);
        DeleteControlPanelApplet(paths);
        RemoveMatchingDevices();
        DeleteDriverInf();
        UnregisterAsioDriver();
    }
    // Only the call that took the variable gives it back. A call that found another thread's ID
    // there leaves it for that thread.
    if (owner == 0) {
        InterlockedExchange(&running_thread, 0);
    }
    return result;
}
