// What every user-mode part of the package shares to reach a unit: the path
// of its ControlDevice, the four shapes in which a private request is sent,
// and the launch of the driver-settings program. Win32 only.
#pragma once

#include <stdint.h>
#include <windows.h>

namespace mme {

constexpr int kUnitPathChars = 260;

// One of the four units: index 0 to 3 and "\\.\" NAME "00" index + 1.
struct UnitPathW {
    int32_t index;
    wchar_t path[kUnitPathChars];
};
struct UnitPathA {
    int32_t index;
    char path[kUnitPathChars];
};

// The device names of the two generations.
constexpr wchar_t kDeviceName7360W[] = L"Tvkd7360";
constexpr char kDeviceName7360[] = "Tvkd7360";
constexpr char kDeviceName6360[] = "Tvkd6360";

void BuildUnitPath(UnitPathW& unit, int index, const wchar_t* device_name);
void BuildUnitPath(UnitPathA& unit, int index, const char* device_name);

// Probe: 1 when the unit opens (the handle is closed at once), else 0.
int ProbeUnit(const wchar_t* path);
int ProbeUnit(const char* path);

// One-shot request: open, send `record` (in and out, `size` bytes), close.
// The request's BOOL, or FALSE when the unit did not open.
BOOL OneShotRequest(const wchar_t* path, DWORD code, void* record, DWORD size);
BOOL OneShotRequest(const char* path, DWORD code, void* record, DWORD size);

// Held-handle request: FALSE, nothing sent, for INVALID_HANDLE_VALUE.
BOOL HeldRequest(HANDLE unit, DWORD code, void* record, DWORD size);

// Closes a held handle unless it is INVALID_HANDLE_VALUE, which it becomes.
void CloseHeldHandle(HANDLE& unit);

// Pending transfer request: clears `overlapped` and gives it a new manual-
// reset event, then sends `record` with the transfer memory as the output
// buffer. TRUE when the kernel completed it or keeps it pending (its event
// then tells the end); FALSE with the event closed and the OVERLAPPED's event
// null when refused, or with nothing sent when no event could be made.
BOOL PendingTransferRequest(HANDLE unit, DWORD code, void* record, DWORD size, void* memory, DWORD length,
                            OVERLAPPED* overlapped);

// Which settings program a part starts.
enum class SettingsProgram { Tvcf7360, Tvcf6360 };

// The programs' command lines, with N for %d.
constexpr char kSettingsCommand7360[] = "Tvcf7360.dat DrvConfig %d";
constexpr char kSettingsCommand6360[] = "Tvcf6360.dat DrvConfig %d";

// Starts the command line `format` with N and waits for nothing; when it does
// not start and `report_failure`, a box shows the command line.
void StartSettingsCommand(const char* format, int n, bool report_failure);

// Starts "PROGRAM.dat DrvConfig N" (inline, so that a part that always starts
// one program carries only its command line).
inline void StartSettingsProgram(SettingsProgram program, int n, bool report_failure) {
    StartSettingsCommand(program == SettingsProgram::Tvcf7360 ? kSettingsCommand7360 : kSettingsCommand6360, n,
                         report_failure);
}

}  // namespace mme
