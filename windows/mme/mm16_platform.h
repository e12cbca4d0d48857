// The 16-bit Windows services TVMM6360 uses (KERNEL, USER, MMSYSTEM, INT 2Fh
// function 1684h and the far call into a VxD, the interrupt flag, the FPU
// state), as plain C++ calls. The NE library reaches them through its imports
// and a few instructions; the Linux build links a stand-in of them.
//
// A far pointer is a native pointer here; its 32-bit value (selector:offset)
// is its flat address.
#pragma once

#include <stdint.h>

namespace mm16 {

using HGLOBAL16 = uint16_t;
using FarProc = uint32_t;  // selector << 16 | offset, 0 for none

inline uint32_t FarOf(const void* at) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(at)); }
template <class T>
inline T* FarPointer(uint32_t far) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(far));
}

// ---- KERNEL
constexpr uint16_t GMEM_FIXED = 0x0000;
constexpr uint16_t GMEM_ZEROINIT = 0x0040;
constexpr uint16_t GMEM_DDESHARE = 0x2000;
HGLOBAL16 GlobalAlloc(uint16_t flags, uint32_t bytes);
void* GlobalLock(HGLOBAL16 handle);
bool GlobalUnlock(HGLOBAL16 handle);
HGLOBAL16 GlobalFree(HGLOBAL16 handle);
// The handle of a locked block by its address, 0 for none.
HGLOBAL16 GlobalHandle(const void* block);
void UnlockSegment(uint16_t segment);

// ---- USER
constexpr uint16_t SW_SHOW = 5;
uint16_t WinExec(const char* command, uint16_t show);

// ---- MMSYSTEM
struct TIMECAPS {
    uint16_t wPeriodMin;
    uint16_t wPeriodMax;
};
constexpr uint16_t TIMERR_NOERROR = 0;
constexpr uint16_t TIMERR_NOCANDO = 97;
constexpr uint16_t TIME_PERIODIC = 1;
using TimerCallback = void (*)(uint16_t timer_id, uint16_t message, uint32_t user, uint32_t reserved1,
                               uint32_t reserved2);
uint16_t timeGetDevCaps(TIMECAPS* caps, uint16_t size);
uint16_t timeBeginPeriod(uint16_t period);
uint16_t timeEndPeriod(uint16_t period);
// The timer id, 0 on failure.
uint16_t timeSetEvent(uint16_t delay, uint16_t resolution, TimerCallback callback, uint32_t user,
                      uint16_t flags);
uint16_t timeKillEvent(uint16_t timer_id);
uint32_t timeGetTime();
bool DriverCallback(uint32_t callback, uint16_t flags, uint16_t device, uint16_t message, uint32_t user,
                    uint32_t param1, uint32_t param2);
uint32_t DefDriverProc(uint32_t driver_id, uint16_t driver, uint16_t message, uint32_t param1, uint32_t param2);

// ---- The VxD interface
// INT 2Fh, AX = 1684h, BX = the device id: ES:DI, the API entry (0 for none).
FarProc GetVxdApiEntry(uint16_t device_id);
// The registers of a far call into a VxD's API entry.
struct VxdRegisters {
    uint16_t AX, BX, CX, DX, SI, DI, DS, ES;
    uint16_t Flags;
};
constexpr uint16_t kCarryFlag = 0x0001;
void FarCallVxd(FarProc entry, VxdRegisters* registers);

// ---- The processor
// The flags, then the interrupt flag cleared.
uint16_t IrqSave();
// Sets the interrupt flag again only if it was set in the flags.
void IrqRestore(uint16_t flags);
// A critical section against the service timer: interrupts disabled for its
// scope, and enabled again afterwards only if they were before.
class Critical {
  public:
    Critical() : flags_(IrqSave()) {}
    ~Critical() { IrqRestore(flags_); }
    Critical(const Critical&) = delete;
    Critical& operator=(const Critical&) = delete;

  private:
    uint16_t flags_;
};
// FNSAVE into the 108-byte area, FRSTOR from it.
void FpuSave(uint8_t area[108]);
void FpuRestore(const uint8_t area[108]);
// One step of a bounded wait: the system runs on for a while (1 ms).
void WaitPoll();

// The one way the driver reads a wave ring's position header (the kernel
// writes it): the sequence, or the low or high half of the position.
enum class RingHeaderField { Sequence, Low, High };
uint32_t LoadRingHeader(const void* block, RingHeaderField field);

}  // namespace mm16
