// How a host calls the ASIO driver interface: slot K of the object's
// interface table as an i686 member function (this in ECX, arguments on the
// stack, removed by the callee), whatever the driver's own headers declare.
// For the test programs that play the host.
#pragma once

#include "windows/asio/asio_interface.h"

namespace asio {

template <typename Result, typename... Args>
Result Call(void* object, int slot, Args... args) {
    using Method = Result(__attribute__((thiscall)) *)(void*, Args...);
    void** table = *static_cast<void***>(object);
    return reinterpret_cast<Method>(table[slot])(object, args...);
}

// The 21 methods' slots, after QueryInterface, AddRef and Release.
enum Slot {
    kInit = kFirstAsioSlot, kGetDriverName, kGetDriverVersion, kGetErrorMessage, kStart, kStop, kGetChannels,
    kGetLatencies, kGetBufferSize, kCanSampleRate, kGetSampleRate, kSetSampleRate, kGetClockSources,
    kSetClockSource, kGetSamplePosition, kGetChannelInfo, kCreateBuffers, kDisposeBuffers, kControlPanel, kFuture,
    kOutputReady,
};
static_assert(kOutputReady == kFirstAsioSlot + kAsioSlots - 1, "21 methods from slot 3");

}  // namespace asio
