/*
 * Builds a unit's ANSI path and sends private requests to the unit. Probe and one-shot calls open
 * and close the device themselves, while held and pending requests work on a handle the caller
 * opened and ends with CloseHeldHandle.
 */
#include "windows/mme/unit_path.h"

#include "windows/mme/device_io.h"
#include "windows/mme/unit_path_forms.h"

namespace mme {

using namespace unit_path_forms;


// The index counts from 0 and the name from 1: index 0 with Tvkd7360 gives \\.\Tvkd7360001.
void BuildUnitPath(UnitPathA& unit, int index, const char* device_name) {
    unit.index = index;
    FormatPath(unit.path, device_name, index + 1);
}

int ProbeUnit(const char* path) { return Probe(path); }

BOOL OneShotRequest(const char* path, DWORD code, void* record, DWORD size) {
    return OneShot(path, code, record, size);
}

BOOL HeldRequest(HANDLE unit, DWORD code, void* record, DWORD size) {
    if (unit == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    DWORD returned = 0;
    // The record is both input and output, so the answer overwrites the request.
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
    overlapped->hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (overlapped->hEvent == nullptr) {
        return FALSE;
    }
    DWORD returned = 0;
    if (device_io::Control(unit, code, record, size, memory, length, &returned, overlapped)) {
        return TRUE;
    }
    const DWORD error = GetLastError();
    // Error 0 counts as accepted too; the event then stays open for the caller to wait on.
    if (error == ERROR_IO_PENDING || error == 0) {
        return TRUE;
    }
    CloseHandle(overlapped->hEvent);
    overlapped->hEvent = nullptr;
    return FALSE;
}

void StartSettingsCommand(const char* format, int n, bool report_failure) {
    char command[128];
    wsprintfA(command, format, n);
    // WinExec reports success with a value above 31.
    if (WinExec(command, SW_SHOW) < 32 && report_failure) {
        MessageBoxA(nullptr, command, nullptr, MB_OK);
    }
}

}  // namespace mme
