// Tvds6360's DirectSound hardware driver: one driver object per unit,
// registered with dsound.vxd while the 16-bit driver has the unit added. The
// sound buffer and a shared page block are handed to the kernel driver, which
// plays straight from them; the objects answer DirectSound's position, lock
// and format calls from the block and send one request per state change.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "windows/vxd/vxd_platform.h"

// The calling convention of the DirectSound driver interfaces.
#if defined(_WIN32) && defined(__i386__)
#define TVDS_STDCALL __attribute__((stdcall))
#else
#define TVDS_STDCALL
#endif

namespace tvds {

// DirectSound's answers.
using HRESULT = int32_t;
constexpr HRESULT DS_OK = 0;
constexpr HRESULT DSERR_ALLOCATED = static_cast<HRESULT>(0x8878000A);
constexpr HRESULT DSERR_CONTROLUNAVAIL = static_cast<HRESULT>(0x8878001E);
constexpr HRESULT DSERR_BADFORMAT = static_cast<HRESULT>(0x88780064);
constexpr HRESULT DSERR_INVALIDPARAM = static_cast<HRESULT>(0x80070057);
constexpr HRESULT DSERR_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT DSERR_UNSUPPORTED = static_cast<HRESULT>(0x80004001);
constexpr HRESULT DSERR_GENERIC = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);

constexpr uint32_t DSBLOCK_FROMWRITECURSOR = 1;
constexpr uint32_t DSBLOCK_ENTIREBUFFER = 2;
constexpr uint32_t DSBPLAY_LOOPING = 1;
constexpr uint32_t kDsControlFlags = 0xE0;  // frequency, pan and volume controls

struct Guid {
    uint32_t Data1;
    uint16_t Data2, Data3;
    uint8_t Data4[8];
};
extern const Guid IID_IUnknown_Tvds;
extern const Guid IID_IDsDriver_Tvds;
extern const Guid IID_IDsDriverBuffer_Tvds;

// The description and capabilities records DirectSound reads (pointers as
// their flat addresses).
struct DsDriverDesc {
    uint32_t dwFlags;
    char szDesc[256];
    char szDrvname[256];
    uint32_t dnDevNode;
    uint16_t wVxdId;
    uint16_t wReserved;
    uint32_t ulDeviceNum;
    uint32_t dwHeapType;
    uint32_t pvDirectDrawHeap;
    uint32_t dwMemStartAddress;
    uint32_t dwMemEndAddress;
    uint32_t dwMemAllocExtra;
    uint32_t pvReserved1;
    uint32_t pvReserved2;
};
static_assert(sizeof(DsDriverDesc) == 556 && offsetof(DsDriverDesc, wReserved) == 522,
              "the driver description has 556 bytes, wReserved at 522");

struct DsDriverCaps {
    uint32_t Words[19];  // dwFlags first, dwPrimaryBuffers second
};
static_assert(sizeof(DsDriverCaps) == 76, "the driver caps have 76 bytes");

// The first 16 bytes of a WAVEFORMATEX.
struct DsWaveFormat {
    uint16_t wFormatTag;
    uint16_t nChannels;
    uint32_t nSamplesPerSec;
    uint32_t nAvgBytesPerSec;
    uint16_t nBlockAlign;
    uint16_t wBitsPerSample;
};

struct DsDriver;
struct DsDriverBuffer;
struct DsUnitInstance;

// The interface tables, in slot order.
struct IDsDriverTable {
    HRESULT(TVDS_STDCALL* QueryInterface)(DsDriver* self, const Guid* iid, void** out);
    uint32_t(TVDS_STDCALL* AddRef)(DsDriver* self);
    uint32_t(TVDS_STDCALL* Release)(DsDriver* self);
    HRESULT(TVDS_STDCALL* GetDriverDesc)(DsDriver* self, DsDriverDesc* desc);
    HRESULT(TVDS_STDCALL* Open)(DsDriver* self);
    HRESULT(TVDS_STDCALL* Close)(DsDriver* self);
    HRESULT(TVDS_STDCALL* GetCaps)(DsDriver* self, DsDriverCaps* caps);
    HRESULT(TVDS_STDCALL* CreateSoundBuffer)(DsDriver* self, const DsWaveFormat* format, uint32_t flags,
                                             uint32_t card_address, uint32_t* size, uint8_t** buffer,
                                             void** object);
    HRESULT(TVDS_STDCALL* DuplicateSoundBuffer)(DsDriver* self, DsDriverBuffer* buffer, void** out);
};

struct IDsDriverBufferTable {
    HRESULT(TVDS_STDCALL* QueryInterface)(DsDriverBuffer* self, const Guid* iid, void** out);
    uint32_t(TVDS_STDCALL* AddRef)(DsDriverBuffer* self);
    uint32_t(TVDS_STDCALL* Release)(DsDriverBuffer* self);
    HRESULT(TVDS_STDCALL* Lock)(DsDriverBuffer* self, void** region1, uint32_t* length1, void** region2,
                                uint32_t* length2, uint32_t position, uint32_t length, uint32_t flags);
    HRESULT(TVDS_STDCALL* Unlock)(DsDriverBuffer* self, void* region1, uint32_t length1, void* region2,
                                  uint32_t length2);
    HRESULT(TVDS_STDCALL* SetFormat)(DsDriverBuffer* self, const DsWaveFormat* format);
    HRESULT(TVDS_STDCALL* SetFrequency)(DsDriverBuffer* self, uint32_t frequency);
    HRESULT(TVDS_STDCALL* SetVolumePan)(DsDriverBuffer* self, void* volume_pan);
    HRESULT(TVDS_STDCALL* SetPosition)(DsDriverBuffer* self, uint32_t position);
    HRESULT(TVDS_STDCALL* GetPosition)(DsDriverBuffer* self, uint32_t* play, uint32_t* write);
    HRESULT(TVDS_STDCALL* Play)(DsDriverBuffer* self, uint32_t reserved1, uint32_t reserved2, uint32_t flags);
    HRESULT(TVDS_STDCALL* Stop)(DsDriverBuffer* self);
};

struct DsDriver {
    const IDsDriverTable* Table;
    VxdDeviceInfo Dsound;  // dsound.vxd as VXDLDR loaded it for this object
    int32_t References;
    int32_t Buffers;
    int32_t StreamIndex;  // 0
    DsUnitInstance* Instance;
    int32_t Opened;       // -1 while closed
    uint8_t* Shared;      // the DsSharedBlock page, null when none
    int32_t RemovePending;
};

struct DsDriverBuffer {
    const IDsDriverBufferTable* Table;
    DsDriver* Driver;
    int32_t References;
};

// One unit's entry of the driver-wide table.
struct DsUnitInstance {
    int32_t UnitIndex;
    uint32_t Devnode;  // 0: free
    int32_t Number;    // the DirectSound number
    DsDriver* Driver;
};

struct VxdDriver;
// TVDS_OP_DS_ADD_UNIT and TVDS_OP_DS_REMOVE_UNIT: 1.
uint32_t DsAddUnit(VxdDriver* driver, int32_t unit_index, uint32_t devnode, int32_t number);
uint32_t DsRemoveUnit(VxdDriver* driver, uint32_t devnode);

// The sample kind of a format (0: none the device takes).
int32_t DsSampleKind(uint16_t format_tag, uint16_t channels, uint16_t bits);
// A requested sound-buffer size as the driver makes it.
uint32_t DsBufferSize(uint32_t requested);
// The certification value reported in wReserved.
uint16_t DsCertification();

// The lock state in bytes 52 to 71 of the shared block.
constexpr size_t kDsLockHeld = 52, kDsLockRegion1 = 56, kDsLockRegion2 = 60, kDsLockLength1 = 64,
                 kDsLockLength2 = 68;

}  // namespace tvds
