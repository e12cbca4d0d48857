#include "windows/mme/unit_path.h"

#include "windows/mme/device_io.h"

namespace mme {

namespace {

// "\\.\" NAME "00" NUMBER into `path`, cut at its capacity.
template <typename Char>
void FormatPath(Char* path, const Char* device_name, int number) {
    int at = 0;
    auto put = [&](Char c) {
        if (at < kUnitPathChars - 1) {
            path[at++] = c;
        }
    };
    for (const char* c = "\\\\.\\"; *c; ++c) {
        put(static_cast<Char>(*c));
    }
    for (const Char* c = device_name; *c; ++c) {
        put(*c);
    }
    put('0');
    put('0');
    char digits[12];
    int count = 0;
    unsigned magnitude = number < 0 ? 0u - static_cast<unsigned>(number) : static_cast<unsigned>(number);
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (number < 0) {
        put('-');
    }
    while (count) {
        put(static_cast<Char>(digits[--count]));
    }
    path[at] = 0;
}

HANDLE Open(const wchar_t* path) { return device_io::OpenW(path); }
HANDLE Open(const char* path) { return device_io::OpenA(path); }

template <typename Char>
int Probe(const Char* path) {
    const HANDLE unit = Open(path);
    if (unit == INVALID_HANDLE_VALUE) {
        return 0;
    }
    device_io::Close(unit);
    return 1;
}

template <typename Char>
BOOL OneShot(const Char* path, DWORD code, void* record, DWORD size) {
    const HANDLE unit = Open(path);
    if (unit == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    DWORD returned = 0;
    const BOOL ok = device_io::Control(unit, code, record, size, record, size, &returned, nullptr);
    device_io::Close(unit);
    return ok;
}

}  // namespace

void BuildUnitPath(UnitPathW& unit, int index, const wchar_t* device_name) {
    unit.index = index;
    FormatPath(unit.path, device_name, index + 1);
}

void BuildUnitPath(UnitPathA& unit, int index, const char* device_name) {
    unit.index = index;
    FormatPath(unit.path, device_name, index + 1);
}

int ProbeUnit(const wchar_t* path) { return Probe(path); }

int ProbeUnit(const char* path) { return Probe(path); }

BOOL OneShotRequest(const wchar_t* path, DWORD code, void* record, DWORD size) {
    return OneShot(path, code, record, size);
}

BOOL OneShotRequest(const char* path, DWORD code, void* record, DWORD size) {
    return OneShot(path, code, record, size);
}

BOOL HeldRequest(HANDLE unit, DWORD code, void* record, DWORD size) {
    if (unit == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    DWORD returned = 0;
    return device_io::Control(unit, code, record, size, record, size, &returned, nullptr);
}

void CloseHeldHandle(HANDLE& unit) {
    if (unit != INVALID_HANDLE_VALUE) {
        device_io::Close(unit);
        unit = INVALID_HANDLE_VALUE;
    }
}

BOOL PendingTransferRequest(HANDLE unit, DWORD code, void* record, DWORD size, void* memory, DWORD length,
                            OVERLAPPED* overlapped) {
    ZeroMemory(overlapped, sizeof *overlapped);
    overlapped->hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (overlapped->hEvent == nullptr) {
        return FALSE;
    }
    DWORD returned = 0;
    if (device_io::Control(unit, code, record, size, memory, length, &returned, overlapped)) {
        return TRUE;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING || error == 0) {
        return TRUE;
    }
    CloseHandle(overlapped->hEvent);
    overlapped->hEvent = nullptr;
    return FALSE;
}

void StartSettingsProgram(SettingsProgram program, int n, bool report_failure) {
    char command[128];
    wsprintfA(command, program == SettingsProgram::Tvcf7360 ? "Tvcf7360.dat DrvConfig %d" : "Tvcf6360.dat DrvConfig %d",
              n);
    if (WinExec(command, SW_SHOW) < 32 && report_failure) {
        MessageBoxA(nullptr, command, nullptr, MB_OK);
    }
}

}  // namespace mme
