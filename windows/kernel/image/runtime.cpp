// The C++ run-time support that the driver image needs and no kernel library
// provides. Only the image is built with it: the Linux build has the C++
// run-time library.
#include "windows/kernel/platform.h"

// A call of a pure virtual function (an object used during its own construction
// or destruction) is a fault of the driver: stop the machine with a code of
// the driver's own, the call's return address as the first parameter.
constexpr ULONG kTvkdPureVirtualCall = 0x7D360001;

extern "C" void __cxa_pure_virtual() {
    KeBugCheckEx(kTvkdPureVirtualCall, reinterpret_cast<ULONG_PTR>(__builtin_return_address(0)), 0, 0, 0);
}
