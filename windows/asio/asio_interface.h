// The ASIO driver interface as hosts call it: IUnknown's three methods
// (__stdcall, as COM defines them), then 21 methods in the i686 member-
// function convention (this in ECX, arguments on the stack, removed by the
// callee), which g++ gives a plain virtual member; `long` is 32 bits.
#pragma once

#include <windows.h>

#include <unknwn.h>

#include "windows/asio/asio_records.h"

namespace asio {

static_assert(sizeof(long) == 4, "the interface's long is 32 bits");

class AsioInterface : public IUnknown {
  public:
    virtual long init(void* system_handle) = 0;
    virtual void getDriverName(char* name) = 0;  // 32 bytes
    virtual long getDriverVersion() = 0;
    virtual void getErrorMessage(char* text) = 0;  // 124 bytes
    virtual long start() = 0;
    virtual long stop() = 0;
    virtual long getChannels(long* inputs, long* outputs) = 0;
    virtual long getLatencies(long* input, long* output) = 0;
    virtual long getBufferSize(long* minimum, long* maximum, long* preferred, long* granularity) = 0;
    virtual long canSampleRate(double rate) = 0;
    virtual long getSampleRate(double* rate) = 0;
    virtual long setSampleRate(double rate) = 0;
    virtual long getClockSources(ClockSource* clocks, long* count) = 0;  // count in: capacity, out: count
    virtual long setClockSource(long reference) = 0;
    virtual long getSamplePosition(Samples* position, TimeStamp* time) = 0;
    virtual long getChannelInfo(ChannelInfo* info) = 0;
    virtual long createBuffers(BufferInfo* infos, long count, long size, Callbacks* callbacks) = 0;
    virtual long disposeBuffers() = 0;
    virtual long controlPanel() = 0;
    virtual long future(long selector, void* argument) = 0;
    virtual long outputReady() = 0;

  protected:
    ~AsioInterface() = default;
};

// The interface table's slots: QueryInterface, AddRef and Release are 0..2.
constexpr int kFirstAsioSlot = 3;
constexpr int kAsioSlots = 21;

// The driver's one COM class, also the interface id of AsioInterface.
// {9926DBC4-2B13-4660-A435-188B467C8A85}
constexpr GUID kDriverClassId = {0x9926DBC4, 0x2B13, 0x4660, {0xA4, 0x35, 0x18, 0x8B, 0x46, 0x7C, 0x8A, 0x85}};

constexpr char kDriverName[] = "Tavrel Q-FORMA NQ";
constexpr int kDriverNameBytes = 32;
constexpr int kErrorTextBytes = 124;

}  // namespace asio
