// Tvds6360's DirectSound hardware driver. Ring-0 code: the objects come from
// the VMM's heap, the block and the sound buffer from its pages.
#include "windows/vxd/ds_driver.h"

#include <string.h>

#include "windows/kernel/shared_rings.h"
#include "windows/kernel/tvkd_ioctl.h"
#include "windows/vxd/bridge.h"

namespace tvds {

// Registers one driver object per unit with dsound.vxd and answers DirectSound's calls through two
// function tables, one for the driver and one for its single sound buffer. DsAddUnit creates the
// object, and it goes at DsRemoveUnit or, if still referenced then, at its last release or close.
// Open allocates a page shared with the kernel driver, and CreateSoundBuffer needs that page.
// Opening, closing, formats, play and stop travel as device-control requests, while positions and
// locks are read and written directly in the shared page.
const Guid IID_IUnknown_Tvds = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const Guid IID_IDsDriver_Tvds = {0x8C4233C0, 0xB4CC, 0x11CE, {0x92, 0x94, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
const Guid IID_IDsDriverBuffer_Tvds = {0x8C4233C1, 0xB4CC, 0x11CE,
                                       {0x92, 0x94, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

namespace {

// The marker the certification value comes from, kept in the driver's data.
const char kCertificationMarker[33] = "DIRECTSOUND-XXXXXXXX-DIRECTSOUND";
constexpr char kDescription[] = "Tavrel Q-FORMA NQ DirectSound";
constexpr char kDriverFile[] = "Tvds6360.vxd";
constexpr char kDsoundFile[] = "dsound.vxd";
// _PageAllocate counts in pages, so byte sizes are rounded up with this before the call.
constexpr uint32_t kPageBytes = 4096;
// Stored as the size while no buffer exists. It is not zero, but the address field, not the size,
// tells whether there is a buffer.
constexpr uint32_t kNoBufferSize = 4;
constexpr uint32_t kRequiredRate = 44100;

// The shared block's fields, as aligned 32-bit words.
constexpr size_t kBlockAlign = 12, kWriteLead = 24, kBufferAddress = 28, kBufferSize = 32, kPlayPosition = 40,
                 kPlaying = 44;

// Offsets must be multiples of 4. The kernel driver is given this page's address at Open, so two
// loads of one field need not agree; code that needs a consistent value keeps the first one in a
// local.
uint32_t Load(const uint8_t* block, size_t at) {
    return SharedLoadWord(reinterpret_cast<const uint32_t*>(block + at));
}
void Store(uint8_t* block, size_t at, uint32_t value) {
    SharedStoreWord(reinterpret_cast<uint32_t*>(block + at), value);
}

// A null identifier matches nothing, so QueryInterface answers it with E_NOINTERFACE.
bool SameGuid(const Guid* a, const Guid& b) { return a && memcmp(a, &b, sizeof b) == 0; }

// A request on a handle opened for the instance's unit just for it; a driver
// whose unit was removed opens nothing, and the request fails.
int32_t Send(DsDriver* self, uint32_t code, int32_t* record, uint32_t bytes) {
    // DsRemoveUnit resets the slot's UnitIndex to 0 while a referenced driver lives on. Without
    // the RemovePending test, requests from that driver would go to unit 0's device. Close and
    // buffer release ignore the failure and still free their local memory.
    if (self->RemovePending || !self->Instance) return 0;
    KernelHandle handle = OpenTvkdDevice(self->Instance->UnitIndex);
    if (handle == kNoHandle) return 0;
    int32_t sent = TvkdDeviceControl(handle, code, record, bytes);
    CloseTvkdDevice(handle);
    return sent;
}

// The six words of the format block made from a caller's format.
void BuildFormat(const DsWaveFormat* format, int32_t words[6]) {
    uint8_t block[24] = {};
    memcpy(block, format, sizeof *format);
    uint16_t size = 18;
    memcpy(block + 16, &size, 2);
    int32_t kind = DsSampleKind(format->wFormatTag, format->nChannels, format->wBitsPerSample);
    memcpy(block + 20, &kind, 4);
    memcpy(words, block, sizeof block);
}

// Kind 0 means DsSampleKind did not know the format. The rate must be exactly 44100; nothing here
// converts.
bool FormatAccepted(const int32_t words[6]) {
    return words[5] != 0 && static_cast<uint32_t>(words[1]) == kRequiredRate;
}

// The sound buffer named in the block goes: address 0, size 4, position 0.
void FreeSoundBuffer(uint8_t* block) {
    if (!block) return;
    uint32_t address = Load(block, kBufferAddress);
    if (address) _PageFree(PointerOf<void>(address));
    Store(block, kBufferAddress, 0);
    Store(block, kBufferSize, kNoBufferSize);
    Store(block, kPlayPosition, 0);
}

// The order matters: deregistering needs dsound.vxd still loaded, unloading reads the id and name
// kept in the object, and the slot's pointer is cleared before the object is freed. The caller
// must not touch self afterwards.
void Destroy(DsDriver* self) {
    DSOUND_DeregisterDeviceDriver(self, 0);
    VXDLDR_UnloadDevice(self->Dsound.DeviceId, self->Dsound.Name);
    if (self->Instance) self->Instance->Driver = nullptr;
    _HeapFree(self);
}

// ---- IDsDriver

HRESULT TVDS_STDCALL DriverQueryInterface(DsDriver* self, const Guid* iid, void** out);
uint32_t TVDS_STDCALL DriverAddRef(DsDriver* self) { return static_cast<uint32_t>(++self->References); }

// The count reaching zero does not by itself free the object, since the unit's slot still owns it
// and it can be opened again. Only a driver whose unit was removed is destroyed here. The count is
// kept in a local because self may be gone by the return.
uint32_t TVDS_STDCALL DriverRelease(DsDriver* self) {
    int32_t left = --self->References;
    if (left == 0 && self->RemovePending) Destroy(self);
    return static_cast<uint32_t>(left);
}

HRESULT TVDS_STDCALL DriverQueryInterface(DsDriver* self, const Guid* iid, void** out) {
    if (SameGuid(iid, IID_IDsDriver_Tvds) || SameGuid(iid, IID_IUnknown_Tvds)) {
        *out = self;
        DriverAddRef(self);
        return DS_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

HRESULT TVDS_STDCALL GetDriverDesc(DsDriver* self, DsDriverDesc* desc) {
    memset(desc, 0, sizeof *desc);
    if (self->StreamIndex == 0) {
        _lstrcpyn(desc->szDesc, kDescription, sizeof desc->szDesc);
        int32_t number = self->Instance ? self->Instance->Number : 0;
        // Number 0 gets no suffix. Number 1 turns " (1)" into " (2)", since '1' + 1 is '2', so the
        // second unit is shown as 2. One character is replaced, which suits a single digit only.
        if (number > 0) {
            char suffix[] = " (1)";
            suffix[2] = static_cast<char>('1' + number);
            _lstrcpyn(desc->szDesc + _lstrlen(desc->szDesc), suffix, sizeof suffix);
        }
    }
    _lstrcpyn(desc->szDrvname, kDriverFile, 255);
    desc->dnDevNode = self->Instance ? self->Instance->Devnode : 0;
    desc->wVxdId = TVDS_DEVICE_ID;
    desc->ulDeviceNum = static_cast<uint32_t>(self->StreamIndex);
    desc->wReserved = DsCertification();
    return DS_OK;
}

HRESULT TVDS_STDCALL DriverOpen(DsDriver* self) {
    // Opened is -1 when closed and 1 when open. Open itself takes a reference, so it also needs a
    // count of 0 beforehand.
    if (self->References != 0 || self->Opened != -1) return DSERR_ALLOCATED;
    uint8_t* block = static_cast<uint8_t*>(_PageAllocate(1));
    if (!block) return DSERR_OUTOFMEMORY;
    // In the request records word 0 is left 0 for an answer and word 1 is the stream. Here word 2
    // carries the flat address of the shared page, and the open counts as done only if the request
    // succeeds and word 0 comes back nonzero.
    int32_t record[3] = {0, self->StreamIndex, static_cast<int32_t>(FlatOf(block))};
    if (!Send(self, TVKD_IOCTL_DS_OPEN, record, sizeof record) || record[0] == 0) {
        _PageFree(block);
        return DSERR_ALLOCATED;
    }
    self->Shared = block;
    self->Opened = 1;
    self->References++;
    return DS_OK;
}

HRESULT TVDS_STDCALL DriverClose(DsDriver* self) {
    if (self->Opened == -1) return DSERR_GENERIC;
    int32_t record[2] = {0, self->StreamIndex};
    // The kernel driver is told to close before the page it shares is freed below.
    Send(self, TVKD_IOCTL_DS_CLOSE, record, sizeof record);
    self->Opened = -1;
    if (self->Shared) _PageFree(self->Shared);
    self->Shared = nullptr;
    self->References--;
    // The close has already taken effect at this point; DSERR_GENERIC only reports that references
    // or a buffer remain. The result is worked out before Destroy, which frees the object it is
    // read from.
    HRESULT result = self->References != 0 || self->Buffers != 0 ? DSERR_GENERIC : DS_OK;
    if (self->References == 0 && self->RemovePending) Destroy(self);
    return result;
}

HRESULT TVDS_STDCALL GetCaps(DsDriver* self, DsDriverCaps* caps) {
    (void)self;
    memset(caps, 0, sizeof *caps);
    caps->Words[0] = 0x0F;
    caps->Words[1] = 1;
    return DS_OK;
}

// Declared ahead because CreateSoundBuffer stores the table's address, while the functions that
// fill it are defined further down.
extern const IDsDriverBufferTable kBufferTable;

// Makes the one buffer a driver may have at a time. The checks run before anything is allocated;
// after that each failure undoes what was built so far, and Buffers is raised only on success.
HRESULT TVDS_STDCALL CreateSoundBuffer(DsDriver* self, const DsWaveFormat* format, uint32_t flags,
                                       uint32_t card_address, uint32_t* size, uint8_t** buffer, void** object) {
    (void)card_address;
    *object = nullptr;
    int32_t words[6];
    BuildFormat(format, words);
    if (self->Opened == -1) return DSERR_GENERIC;
    if (self->Buffers != 0) return DSERR_ALLOCATED;
    if (flags & kDsControlFlags) return DSERR_CONTROLUNAVAIL;
    if (!FormatAccepted(words)) return DSERR_BADFORMAT;
    uint8_t* block = self->Shared;
    if (!block) return DSERR_OUTOFMEMORY;
    auto* made = static_cast<DsDriverBuffer*>(_HeapAllocate(sizeof(DsDriverBuffer), HEAPZEROINIT | HEAPSWAP));
    if (!made) return DSERR_OUTOFMEMORY;
    made->Table = &kBufferTable;
    made->Driver = self;
    made->References = 1;
    // Clears whatever buffer the block still names before a new address overwrites it, as the old
    // pages could not be found afterwards.
    FreeSoundBuffer(block);
    // The caller's size is a wish, and the size really used is written back. A request of 14400
    // bytes takes (14400 + 4095) / 4096 = 4 pages.
    uint32_t bytes = DsBufferSize(*size);
    void* sound = _PageAllocate((bytes + kPageBytes - 1) / kPageBytes);
    if (!sound) {
        _HeapFree(made);
        return DSERR_OUTOFMEMORY;
    }
    *size = bytes;
    Store(block, kBufferAddress, FlatOf(sound));
    Store(block, kBufferSize, bytes);
    int32_t record[8] = {0, self->StreamIndex};
    memcpy(&record[2], words, sizeof words);
    // Address and size are in the block before the request goes out. On failure FreeSoundBuffer
    // finds the pages through that address, so sound needs no free of its own.
    if (!Send(self, TVKD_IOCTL_DS_CREATE_BUFFER, record, sizeof record)) {
        FreeSoundBuffer(block);
        _HeapFree(made);
        return DSERR_GENERIC;
    }
    *buffer = static_cast<uint8_t*>(sound);
    *object = made;
    self->Buffers++;
    return DS_OK;
}

HRESULT TVDS_STDCALL DuplicateSoundBuffer(DsDriver* self, DsDriverBuffer* buffer, void** out) {
    (void)self;
    (void)buffer;
    *out = nullptr;
    return DSERR_UNSUPPORTED;
}

// DirectSound calls by slot position, so the order is fixed by the interface. The compile-time
// check in cross/ds_interface_check.cpp covers the table type, for instance Open at byte 16, which
// is slot 4 on a 32-bit target.
const IDsDriverTable kDriverTable = {
    DriverQueryInterface, DriverAddRef, DriverRelease, GetDriverDesc,       DriverOpen,
    DriverClose,          GetCaps,      CreateSoundBuffer, DuplicateSoundBuffer,
};

// ---- IDsDriverBuffer

HRESULT TVDS_STDCALL BufferQueryInterface(DsDriverBuffer* self, const Guid* iid, void** out) {
    if (SameGuid(iid, IID_IDsDriverBuffer_Tvds) || SameGuid(iid, IID_IUnknown_Tvds)) {
        *out = self;
        self->References++;
        return DS_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

uint32_t TVDS_STDCALL BufferAddRef(DsDriverBuffer* self) { return static_cast<uint32_t>(++self->References); }

uint32_t TVDS_STDCALL BufferRelease(DsDriverBuffer* self) {
    // Fetched first because self is freed before the driver's Buffers count is lowered. That count
    // returning to 0 is what lets CreateSoundBuffer work again.
    DsDriver* driver = self->Driver;
    if (driver->Opened == -1) return static_cast<uint32_t>(DSERR_GENERIC);
    if (--self->References != 0) return static_cast<uint32_t>(self->References);
    int32_t record[2] = {0, driver->StreamIndex};
    Send(driver, TVKD_IOCTL_DS_RELEASE_BUFFER, record, sizeof record);
    FreeSoundBuffer(driver->Shared);
    _HeapFree(self);
    driver->Buffers--;
    return 0;
}

struct Regions {
    uint32_t region1, length1, region2, length2;
};

// The regions of a position and length; false without a buffer.
bool RegionsOf(const uint8_t* block, uint32_t position, uint32_t length, Regions* r) {
    uint32_t buffer = Load(block, kBufferAddress);
    if (!buffer) return false;
    uint32_t size = Load(block, kBufferSize);
    uint16_t align;
    memcpy(&align, block + kBlockAlign, sizeof align);
    uint32_t start = (align ? position - position % align : position) % size;
    if (length > size) length = size;
    r->length1 = length < size - start ? length : size - start;
    r->region1 = buffer + start;
    r->length2 = length - r->length1;
    r->region2 = r->length2 ? buffer : 0;
    return true;
}

// While playing the regions end at the play position: the region's start (the
// position rounded down to a frame) is compared with it.
void KeepShortOfPlay(const uint8_t* block, Regions* r) {
    if (!Load(block, kPlaying)) return;
    uint32_t buffer = Load(block, kBufferAddress);
    uint32_t play = Load(block, kPlayPosition);
    uint32_t start = r->region1 - buffer;
    if (start <= play && play < start + r->length1) {
        r->length1 = play - start;
        r->length2 = 0;
    } else if (r->length2 > play) {
        r->length2 = play;
    }
}

HRESULT TVDS_STDCALL Lock(DsDriverBuffer* self, void** region1, uint32_t* length1, void** region2,
                          uint32_t* length2, uint32_t position, uint32_t length, uint32_t flags) {
    *region1 = nullptr;
    *length1 = 0;
    *region2 = nullptr;
    *length2 = 0;
    uint8_t* block = self->Driver->Shared;
    if (!block) return DSERR_GENERIC;
    uint32_t size = Load(block, kBufferSize);
    bool playing_rule = true;
    // The write cursor is the play position plus the write lead, wrapped at the buffer's size, and
    // replaces the caller's position. This flag wins if both are set. A lock of the entire buffer
    // keeps the caller's position as its start and is not shortened by the play position.
    if (flags & DSBLOCK_FROMWRITECURSOR) {
        position = Load(block, kBufferAddress)
                       ? (Load(block, kPlayPosition) + Load(block, kWriteLead)) % size
                       : 0;
    } else if (flags & DSBLOCK_ENTIREBUFFER) {
        length = size;
        playing_rule = false;
    }
    Regions r;
    // Any earlier lock is dropped first, so a Lock that fails leaves none held. The block has room
    // for one lock only.
    Store(block, kDsLockHeld, 0);
    if (!RegionsOf(block, position, length, &r)) return DSERR_GENERIC;
    if (playing_rule) KeepShortOfPlay(block, &r);
    // An empty region is handed out as a null pointer, and the same zero is recorded in the block
    // for Unlock to compare with.
    if (r.length1 == 0) r.region1 = 0;
    if (r.length2 == 0) r.region2 = 0;
    Store(block, kDsLockHeld, 1);
    Store(block, kDsLockRegion1, r.region1);
    Store(block, kDsLockRegion2, r.region2);
    Store(block, kDsLockLength1, r.length1);
    Store(block, kDsLockLength2, r.length2);
    *region1 = PointerOf<void>(r.region1);
    *length1 = r.length1;
    *region2 = PointerOf<void>(r.region2);
    *length2 = r.length2;
    return DS_OK;
}

HRESULT TVDS_STDCALL Unlock(DsDriverBuffer* self, void* region1, uint32_t length1, void* region2,
                            uint32_t length2) {
    (void)length1;
    (void)length2;
    uint8_t* block = self->Driver->Shared;
    if (!block) return DSERR_GENERIC;
    bool held = Load(block, kDsLockHeld) != 0;
    // The lock ends even if the pointers turn out wrong; the mismatch only changes the answer.
    // Both pointers must equal those Lock returned, null ones included, while the lengths are not
    // checked.
    Store(block, kDsLockHeld, 0);
    if (!Load(block, kBufferAddress) || !held || FlatOf(region1) != Load(block, kDsLockRegion1) ||
        FlatOf(region2) != Load(block, kDsLockRegion2)) {
        return DSERR_GENERIC;
    }
    return DS_OK;
}

// Applies the same format test as CreateSoundBuffer and sends the same record layout: answer word,
// stream, then the six format words. A refused request is reported as a bad format too.
HRESULT TVDS_STDCALL SetFormat(DsDriverBuffer* self, const DsWaveFormat* format) {
    int32_t words[6];
    BuildFormat(format, words);
    if (!FormatAccepted(words)) return DSERR_BADFORMAT;
    int32_t record[8] = {0, self->Driver->StreamIndex};
    memcpy(&record[2], words, sizeof words);
    return Send(self->Driver, TVKD_IOCTL_DS_SET_FORMAT, record, sizeof record) ? DS_OK : DSERR_BADFORMAT;
}

HRESULT TVDS_STDCALL SetFrequency(DsDriverBuffer* self, uint32_t frequency) {
    (void)self;
    (void)frequency;
    return DSERR_UNSUPPORTED;
}

HRESULT TVDS_STDCALL SetVolumePan(DsDriverBuffer* self, void* volume_pan) {
    (void)self;
    (void)volume_pan;
    return DSERR_UNSUPPORTED;
}

HRESULT TVDS_STDCALL SetPosition(DsDriverBuffer* self, uint32_t position) {
    uint8_t* block = self->Driver->Shared;
    if (!block) return DS_OK;
    // Wraps a position past the end, so 15000 in a buffer of 14400 becomes 600. The address is
    // tested first; without a buffer the position is 0.
    Store(block, kPlayPosition, Load(block, kBufferAddress) ? position % Load(block, kBufferSize) : 0);
    return DS_OK;
}

HRESULT TVDS_STDCALL GetPosition(DsDriverBuffer* self, uint32_t* play, uint32_t* write) {
    uint8_t* block = self->Driver->Shared;
    // The play position is loaded once, so the write position is computed from the same value that
    // the caller gets as play.
    uint32_t position = block ? Load(block, kPlayPosition) : 0;
    *play = position;
    *write = block && Load(block, kBufferAddress)
                 ? (position + Load(block, kWriteLead)) % Load(block, kBufferSize)
                 : 0;
    return DS_OK;
}

HRESULT TVDS_STDCALL Play(DsDriverBuffer* self, uint32_t reserved1, uint32_t reserved2, uint32_t flags) {
    (void)reserved1;
    (void)reserved2;
    // Only the looping bit is passed on; other flags are dropped.
    int32_t record[3] = {0, self->Driver->StreamIndex, static_cast<int32_t>(flags & DSBPLAY_LOOPING)};
    return Send(self->Driver, TVKD_IOCTL_DS_PLAY, record, sizeof record) ? DS_OK : DSERR_INVALIDPARAM;
}

HRESULT TVDS_STDCALL Stop(DsDriverBuffer* self) {
    int32_t record[2] = {0, self->Driver->StreamIndex};
    // The outcome is ignored, so Stop reports success even when the driver's unit has been removed
    // and nothing was sent.
    Send(self->Driver, TVKD_IOCTL_DS_STOP, record, sizeof record);
    return DS_OK;
}

// Slot order is fixed by the interface here as well; Stop is the twelfth slot, at byte 44 on a
// 32-bit target.
const IDsDriverBufferTable kBufferTable = {
    BufferQueryInterface, BufferAddRef, BufferRelease, Lock,     Unlock, SetFormat,
    SetFrequency,         SetVolumePan, SetPosition,   GetPosition, Play, Stop,
};

}  // namespace

// Yields the bytes per sample, 1 to 4, for mono and the same plus 4 for stereo, so 16-bit stereo
// is 2 + 4 = 6. Anything but PCM (tag 1) in one or two channels at 8, 16, 24 or 32 bits gives 0,
// which callers treat as refused.
int32_t DsSampleKind(uint16_t format_tag, uint16_t channels, uint16_t bits) {
    if (format_tag != 1 || (channels != 1 && channels != 2)) return 0;
    int32_t width = bits == 8 ? 1 : bits == 16 ? 2 : bits == 24 ? 3 : bits == 32 ? 4 : 0;
    if (width == 0) return 0;
    return channels == 1 ? width : width + 4;
}

// Returns a multiple of 12 between 14400 and 131064. A request of 20000 gives 19992 and 0 gives
// 14400. The upper limit 131072 is not a multiple of 12, hence the second rounding, which makes it
// 131064.
uint32_t DsBufferSize(uint32_t requested) {
    uint32_t size = requested - requested % 12;
    if (size < 14400) size = 14400;
    if (size > 131072) size = 131072;
    return size - size % 12;
}

uint16_t DsCertification() {
    uint32_t third, fourth;
    memcpy(&third, kCertificationMarker + 8, 4);
    memcpy(&fourth, kCertificationMarker + 12, 4);
    // On this little-endian target the result is byte 11 of the marker ANDed with byte 12, so the
    // high byte is always zero. Changing the marker's text changes the value given to DirectSound.
    return static_cast<uint16_t>((third >> 24) & (fourth & 0xFF));
}

// Every path returns 1, so the answer does not tell whether a driver was made; the slot's Driver
// pointer does. A devnode already listed is left alone, and a Devnode of 0 marks a free slot.
uint32_t DsAddUnit(VxdDriver* driver, int32_t unit_index, uint32_t devnode, int32_t number) {
    for (const DsUnitInstance& unit : driver->DsUnits) {
        if (unit.Devnode == devnode && devnode != 0) return 1;
    }
    DsUnitInstance* entry = nullptr;
    for (DsUnitInstance& unit : driver->DsUnits) {
        if (unit.Devnode == 0) {
            entry = &unit;
            break;
        }
    }
    if (!entry) return 1;
    entry->UnitIndex = unit_index;
    entry->Devnode = devnode;
    entry->Number = number;
    // A slot freed by DsRemoveUnit can still hold a driver waiting for its last reference. Its
    // pointer must not be overwritten, because Destroy clears it later through Instance.
    if (entry->Driver) return 1;
    auto* made = static_cast<DsDriver*>(_HeapAllocate(sizeof(DsDriver), HEAPZEROINIT | HEAPSWAP));
    if (!made) return 1;
    made->Table = &kDriverTable;
    made->References = 0;
    made->Buffers = 0;
    made->StreamIndex = 0;
    made->Instance = entry;
    // The zeroed heap block would leave 0 here, which the other methods do not take as closed;
    // they test for -1.
    made->Opened = -1;
    // dsound.vxd must be loaded before its registration service is called. Each successful load is
    // matched by one unload, below if registration fails or otherwise in Destroy.
    if (VXDLDR_LoadDevice(kDsoundFile, 1, &made->Dsound) != 0) {
        _HeapFree(made);
        return 1;
    }
    if (DSOUND_RegisterDeviceDriver(made, 0) != 0) {
        VXDLDR_UnloadDevice(made->Dsound.DeviceId, made->Dsound.Name);
        _HeapFree(made);
        return 1;
    }
    entry->Driver = made;
    return 1;
}

uint32_t DsRemoveUnit(VxdDriver* driver, uint32_t devnode) {
    for (DsUnitInstance& unit : driver->DsUnits) {
        if (unit.Devnode != devnode || devnode == 0) continue;
        if (DsDriver* object = unit.Driver) {
            // A referenced driver is only marked, and its slot keeps the Driver pointer until
            // DriverRelease or DriverClose brings the count to 0. The slot's other fields are
            // cleared in both cases, so the slot counts as free at once.
            if (object->References != 0) {
                object->RemovePending = 1;
            } else {
                Destroy(object);
            }
        }
        unit.UnitIndex = 0;
        unit.Devnode = 0;
        unit.Number = 0;
        return 1;
    }
    return 1;
}

}  // namespace tvds
