// What the wine test programs share to reach the driver and the test bus:
// opening a unit as the package's user-mode parts do, one request waited
// for, and the bus's control device (test_bus_protocol.h). Header only: each
// program is one source file.
#pragma once

#include <windows.h>

#include "windows/kernel/wine/test_bus_protocol.h"
#include "windows/kernel/wine/test_output.h"

namespace tvkd_wine {

// The 2000/XP driver's units, \\.\Tvkd7360NNN; the 98/ME driver's are
// \\.\Tvkd6360NNN.
constexpr const wchar_t* kUnitPrefix = L"\\\\.\\Tvkd7360";

// prefix + NNN
inline void unit_path(int unit, wchar_t (&path)[32], const wchar_t* prefix = kUnitPrefix) {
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
inline HANDLE open_unit(int unit, DWORD* error, const wchar_t* prefix = kUnitPrefix) {
    wchar_t path[32];
    unit_path(unit, path, prefix);
    HANDLE handle = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    *error = handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    return handle;
}

// A unit just plugged: the Plug and Play manager loads and starts its driver
// after the unit itself has started, so its path may take a moment to appear.
inline HANDLE open_plugged_unit(int unit, DWORD* error, const wchar_t* prefix = kUnitPrefix) {
    constexpr DWORD kTimeoutMs = 30000;
    DWORD start = GetTickCount();
    for (;;) {
        HANDLE handle = open_unit(unit, error, prefix);
        if (handle != INVALID_HANDLE_VALUE || *error != ERROR_FILE_NOT_FOUND ||
            GetTickCount() - start > kTimeoutMs) {
            return handle;
        }
        Sleep(10);
    }
}

// One request on an overlapped handle, waited for: the Win32 error, 0 on
// success. The output is the input's buffer unless one is given.
inline DWORD request(HANDLE handle, DWORD code, void* buffer, DWORD length, DWORD* returned = nullptr,
                     void* output = nullptr, DWORD outputLength = 0) {
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD bytes = 0;
    DWORD error = ERROR_SUCCESS;
    if (!output) {
        output = buffer;
        outputLength = length;
    }
    if (!DeviceIoControl(handle, code, buffer, length, output, outputLength, &bytes, &overlapped)) {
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

// The test bus's control device.
class TestBus {
  public:
    TestBus() {
        handle_ = CreateFileW(L"\\\\.\\TvkdTestBus", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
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
    TestBus(const TestBus&) = delete;
    TestBus& operator=(const TestBus&) = delete;
    bool open() const { return handle_ != INVALID_HANDLE_VALUE; }

    // The plug number and the start's status.
    bool plug(ULONG* number, ULONG* status) {
        ULONG reply[2] = {0, 0};
        DWORD bytes = 0;
        bool ok = DeviceIoControl(handle_, kBusPlug, nullptr, 0, reply, sizeof reply, &bytes, nullptr) &&
                  bytes == sizeof reply;
        *number = reply[0];
        *status = reply[1];
        if (ok && reply[0] >= 1 && reply[0] <= kMaxUnits && reply[1] == 0) {
            plugged_[reply[0] - 1] = true;
        }
        return ok;
    }
    // The removal's status, or the request's Win32 error when it failed; a
    // surprise unplug takes the unit away before the removal.
    bool unplug(ULONG number, ULONG* status, bool surprise = false) {
        if (number < 1 || number > kMaxUnits || !plugged_[number - 1]) {
            return false;
        }
        plugged_[number - 1] = false;
        ULONG buffer = number;
        DWORD bytes = 0;
        bool ok = DeviceIoControl(handle_, surprise ? kBusSurpriseUnplug : kBusUnplug, &buffer, sizeof buffer,
                                  &buffer, sizeof buffer, &bytes, nullptr) &&
                  bytes == sizeof buffer;
        *status = ok ? buffer : GetLastError();
        return ok;
    }
    // Returns once the driver host has run every request sent before it.
    void barrier() {
        DWORD bytes = 0;
        DeviceIoControl(handle_, kBusBarrier, nullptr, 0, nullptr, 0, &bytes, nullptr);
    }
    // A scripting request: whether it succeeded, and the output's bytes.
    bool script(DWORD code, const void* input, DWORD inputLength, void* output = nullptr,
                DWORD outputLength = 0, DWORD* returned = nullptr) {
        DWORD bytes = 0;
        bool ok = DeviceIoControl(handle_, code, const_cast<void*>(input), inputLength, output, outputLength,
                                  &bytes, nullptr);
        if (returned) {
            *returned = bytes;
        }
        return ok;
    }
    bool state(ULONG plug, BusUnitState* state) {
        DWORD bytes = 0;
        return script(kBusUnitState, &plug, sizeof plug, state, sizeof *state, &bytes) &&
               bytes == sizeof *state;
    }

  private:
    static constexpr ULONG kMaxUnits = 8;
    HANDLE handle_;
    bool plugged_[kMaxUnits] = {};
};

}  // namespace tvkd_wine
