// The device seam's UTF-16 open over Windows itself, apart from the rest so
// that a part that keeps its paths in ANSI links no wide call.
#include "windows/mme/device_io.h"

namespace mme {
namespace device_io {

HANDLE OpenW(const wchar_t* path) {
    return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
}

}  // namespace device_io
}  // namespace mme
