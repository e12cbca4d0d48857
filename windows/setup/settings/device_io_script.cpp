// A test form of the device seam for the settings program: its units are the
// test's answers, read from the environment at each request, and every
// request is written to a log file.
//   TVKD_SIM_DEVICE      the control devices' name (Tvkd7360 unless set)
//   TVCF_SCRIPT_UNITS    how many units are present (units 1 to N)
//   TVCF_SCRIPT_CONFIG   the eight words a configuration read answers (Result 1)
//   TVCF_SCRIPT_RESULTS  the Result each unit answers a set with, unit 1 first
//   TVCF_SCRIPT_LOG      the log: "get UNIT" and "set UNIT W0 ... W7" lines
#include "windows/mme/device_io.h"

#include "windows/kernel/tvkd_ioctl.h"

namespace mme {
namespace device_io {

namespace {

// A unit's handle: its number above this base.
constexpr UINT_PTR kHandleBase = 0x7C00;

// The environment variable's words as numbers; how many were read.
int Words(const char* name, int32_t* words, int capacity) {
    char text[256];
    const DWORD length = GetEnvironmentVariableA(name, text, sizeof text);
    if (length == 0 || length >= sizeof text) {
        return 0;
    }
    int count = 0;
    const char* at = text;
    while (*at && count < capacity) {
        bool negative = *at == '-';
        if (negative) {
            ++at;
        }
        int32_t value = 0;
        while (*at >= '0' && *at <= '9') {
            value = value * 10 + (*at++ - '0');
        }
        words[count++] = negative ? -value : value;
        while (*at && *at != ',' && *at != ' ') {
            ++at;
        }
        while (*at == ',' || *at == ' ') {
            ++at;
        }
    }
    return count;
}

void Log(const char* line) {
    char path[MAX_PATH];
    const DWORD length = GetEnvironmentVariableA("TVCF_SCRIPT_LOG", path, sizeof path);
    if (length == 0 || length >= sizeof path) {
        return;
    }
    HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    DWORD written;
    WriteFile(file, line, lstrlenA(line), &written, nullptr);
    CloseHandle(file);
}

// The unit number of "\\.\NAME00N" when NAME is the scripted devices' name
// and unit N is present, else 0.
int UnitOf(const char* path) {
    char name[64];
    const DWORD length = GetEnvironmentVariableA("TVKD_SIM_DEVICE", name, sizeof name);
    if (length == 0 || length >= sizeof name) {
        lstrcpyA(name, "Tvkd7360");
    }
    char expected[96];
    int32_t units = 0;
    Words("TVCF_SCRIPT_UNITS", &units, 1);
    for (int32_t unit = 1; unit <= units && unit <= 4; ++unit) {
        wsprintfA(expected, "\\\\.\\%s00%d", name, unit);
        if (lstrcmpA(expected, path) == 0) {
            return unit;
        }
    }
    return 0;
}

}  // namespace

HANDLE OpenA(const char* path) {
    const int unit = UnitOf(path);
    if (!unit) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return reinterpret_cast<HANDLE>(kHandleBase + unit);
}

HANDLE OpenW(const wchar_t*) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}

BOOL Control(HANDLE unit, DWORD code, void* in, DWORD in_size, void*, DWORD, DWORD* returned, OVERLAPPED*) {
    const int number = static_cast<int>(reinterpret_cast<UINT_PTR>(unit) - kHandleBase);
    if (in_size != sizeof(DriverConfigRequest)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* request = static_cast<DriverConfigRequest*>(in);
    char line[160];
    if (code == TVKD_IOCTL_GET_CONFIG) {
        int32_t words[8];
        if (Words("TVCF_SCRIPT_CONFIG", words, 8) == 8) {
            CopyMemory(&request->Config, words, sizeof words);
        }
        request->Result = 1;
        wsprintfA(line, "get %d\r\n", number);
    } else if (code == TVKD_IOCTL_SET_CONFIG) {
        const int32_t* w = &request->Config.Option0;
        wsprintfA(line, "set %d %d %d %d %d %d %d %d %d result %d\r\n", number, w[0], w[1], w[2], w[3], w[4], w[5],
                  w[6], w[7], request->Result);
        int32_t results[4] = {};
        Words("TVCF_SCRIPT_RESULTS", results, 4);
        request->Result = results[number - 1];
    } else {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    Log(line);
    *returned = sizeof(DriverConfigRequest);
    return TRUE;
}

BOOL Close(HANDLE) { return TRUE; }

DWORD NowMs() { return GetTickCount(); }

void SleepMs(DWORD ms) { Sleep(ms); }

}  // namespace device_io
}  // namespace mme
