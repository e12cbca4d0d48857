// The system services Tvds6360 uses, under the names the VMM, NtKern, VXDLDR
// and dsound.vxd give them, as plain C++ calls. The loaded VxD reaches them
// through its import stubs; the Linux build links a stand-in of them.
//
// Flat addresses are 32-bit: everything the VxD hands the kernel by address
// lies in the first 4 GiB, and a pointer converts to its flat address and back.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace tvds {

// A kernel file handle as NtKern gives it, -1 for none.
using KernelHandle = int32_t;
constexpr KernelHandle kNoHandle = -1;

// What Map_Flat answers for a selector it cannot map.
constexpr uint32_t kMapFlatFailed = 0xFFFFFFFFu;

inline uint32_t FlatOf(const void* at) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(at)); }
template <class T>
inline T* PointerOf(uint32_t flat) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(flat));
}

// The client registers of an API call (the VMM's client register structure,
// the parts the VxD reads and writes).
struct ClientRegisters {
    uint16_t AX, BX, CX, DX, SI, DI, DS, ES;
    uint16_t Flags;
};
constexpr uint16_t kCarryFlag = 0x0001;

// ---- VMM
// The flat address of selector:offset, kMapFlatFailed for a bad selector.
uint32_t Map_Flat(uint16_t selector, uint16_t offset);
// Fixed, locked, zero-filled system pages; null when none are left.
void* _PageAllocate(uint32_t pages);
void _PageFree(void* memory);
constexpr uint32_t HEAPZEROINIT = 0x00000001;
constexpr uint32_t HEAPSWAP = 0x00000200;
void* _HeapAllocate(uint32_t bytes, uint32_t flags);
void _HeapFree(void* memory);
uint32_t _lstrlen(const char* text);
char* _lstrcpyn(char* to, const char* from, uint32_t characters);

// ---- NtKern
uint32_t _NTKERN_Get_Version();
// The arguments of NtKernCreateFile that a caller sets; the rest are null or 0.
struct KernelCreateFile {
    uint32_t DesiredAccess;
    const uint16_t* Name;  // UTF-16, counted
    uint16_t NameLength;         // bytes
    uint16_t NameMaximumLength;  // bytes
    uint32_t FileAttributes;
    uint32_t ShareAccess;
    uint32_t CreateDisposition;
    uint32_t CreateOptions;
};
// The NTSTATUS of the open; the handle in *handle on success.
int32_t NtKernCreateFile(KernelHandle* handle, const KernelCreateFile& create);
// A synchronous device-control request: no event, no APC; the NTSTATUS, the
// status block's two words in *status and *information.
int32_t NtKernDeviceIoControl(KernelHandle handle, uint32_t code, void* input, uint32_t input_length,
                              void* output, uint32_t output_length, int32_t* status, uint32_t* information);
int32_t NtKernClose(KernelHandle handle);

// ---- VXDLDR
// The device information of a loaded VxD.
struct VxdDeviceInfo {
    uint16_t DeviceId;
    const char* Name;
};
// 0 on success with the device's information in *info.
int32_t VXDLDR_LoadDevice(const char* file, uint32_t flags, VxdDeviceInfo* info);
int32_t VXDLDR_UnloadDevice(uint16_t device_id, const char* name);

// ---- dsound.vxd
// 0 (DS_OK) on success.
int32_t DSOUND_RegisterDeviceDriver(void* driver, uint32_t flags);
int32_t DSOUND_DeregisterDeviceDriver(void* driver, uint32_t flags);

}  // namespace tvds
