// tvkd-bus-install: installs the wine tests' bus driver as devcon does, once
// per prefix (a root-enumerated device ROOT\TVKDTESTBUS\nnnn with hardware id
// root\tvkdtestbus, its driver from the INF named on the command line), then
// waits until the bus's control device opens: after the install the Plug and
// Play manager starts the bus in every wine session, a little after the
// session's first program.
//
//   tvkd-bus-install C:\path\tvkdbus.inf
//
// Prints what it did or why it failed; exits 0 when the bus opens.
#include <windows.h>
#include <newdev.h>
#include <setupapi.h>

namespace {

const wchar_t kHardwareId[] = L"root\\tvkdtestbus\0";  // a list: two zeros
const wchar_t kBusPath[] = L"\\\\.\\TvkdTestBus";
constexpr DWORD kOpenTimeoutMs = 60000;
constexpr DWORD kClassNameLength = 32;  // the longest class name, with its zero

void print(const char* text) {
    DWORD written;
    DWORD length = 0;
    while (text[length]) {
        ++length;
    }
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, length, &written, nullptr);
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "\r\n", 2, &written, nullptr);
}

bool same_id(const wchar_t* left, const wchar_t* right) {
    for (;; ++left, ++right) {
        wchar_t a = *left >= 'A' && *left <= 'Z' ? *left + ('a' - 'A') : *left;
        wchar_t b = *right >= 'A' && *right <= 'Z' ? *right + ('a' - 'A') : *right;
        if (a != b) {
            return false;
        }
        if (!a) {
            return true;
        }
    }
}

// Whether a device with the bus's hardware id exists already.
bool installed() {
    HDEVINFO set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    if (set == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool found = false;
    SP_DEVINFO_DATA device = {sizeof device};
    for (DWORD i = 0; !found && SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        wchar_t ids[256] = {};
        if (SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID, nullptr,
                                              reinterpret_cast<BYTE*>(ids), sizeof ids - 2 * sizeof(wchar_t),
                                              nullptr)) {
            found = same_id(ids, kHardwareId);
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

bool install(const wchar_t* inf) {
    GUID cls;
    wchar_t className[kClassNameLength];
    if (!SetupDiGetINFClassW(inf, &cls, className, kClassNameLength, nullptr)) {
        print("install: the INF names no class");
        return false;
    }
    HDEVINFO set = SetupDiCreateDeviceInfoList(&cls, nullptr);
    if (set == INVALID_HANDLE_VALUE) {
        print("install: no device information list");
        return false;
    }
    SP_DEVINFO_DATA device = {sizeof device};
    bool ok = SetupDiCreateDeviceInfoW(set, L"TVKDTESTBUS", &cls, nullptr, nullptr, DICD_GENERATE_ID, &device) &&
              SetupDiSetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID,
                                                reinterpret_cast<const BYTE*>(kHardwareId), sizeof kHardwareId) &&
              SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &device);
    if (!ok) {
        print("install: the root device was not created");
    }
    SetupDiDestroyDeviceInfoList(set);
    if (!ok) {
        return false;
    }
    BOOL reboot = FALSE;
    if (!UpdateDriverForPlugAndPlayDevicesW(nullptr, kHardwareId, inf, INSTALLFLAG_FORCE, &reboot)) {
        print("install: the bus driver was not installed for the root device");
        return false;
    }
    print("install: the test bus is installed");
    return true;
}

bool wait_for_bus() {
    DWORD start = GetTickCount();
    for (;;) {
        HANDLE bus = CreateFileW(kBusPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (bus != INVALID_HANDLE_VALUE) {
            CloseHandle(bus);
            return true;
        }
        if (GetTickCount() - start > kOpenTimeoutMs) {
            return false;
        }
        Sleep(20);
    }
}

int run() {
    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!arguments || count != 2) {
        print("usage: tvkd-bus-install INF");
        return 2;
    }
    if (!installed() && !install(arguments[1])) {
        return 1;
    }
    if (!wait_for_bus()) {
        print("install: the test bus's control device did not open within 60 s");
        return 1;
    }
    return 0;
}

}  // namespace

// The entry point: no C runtime starts the program.
extern "C" void InstallMain() { ExitProcess(run()); }
