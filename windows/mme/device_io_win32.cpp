// The device seam over Windows itself.
#include "windows/mme/device_io.h"

#include <mmsystem.h>

namespace mme {
namespace device_io {

HANDLE OpenA(const char* path) {
    // The overlapped flag lets a request on this handle return FALSE with ERROR_IO_PENDING and
    // finish later through its OVERLAPPED.
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
}

BOOL Control(HANDLE unit, DWORD code, void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned,
             OVERLAPPED* overlapped) {
    return DeviceIoControl(unit, code, in, in_size, out, out_size, returned, overlapped);
}

BOOL Close(HANDLE unit) { return CloseHandle(unit); }

DWORD WaitAny(DWORD count, const HANDLE* handles, DWORD timeout_ms) {
    return WaitForMultipleObjects(count, handles, FALSE, timeout_ms);
}

// The count wraps to 0 after about 49.7 days, so measure spans by unsigned subtraction: 0x10 -
// 0xFFFFFFF0 gives 32 ms.
DWORD NowMs() { return timeGetTime(); }

void SleepMs(DWORD ms) { Sleep(ms); }

}  // namespace device_io
}  // namespace mme
