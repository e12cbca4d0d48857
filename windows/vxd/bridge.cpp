// Tvds6360's API bridge. Ring-0 code: no exceptions, no allocation beyond the
// VMM's heap and pages, the requests' records on the stack.
#include "windows/vxd/bridge.h"

#include <string.h>

#include "windows/kernel/tvkd_ioctl.h"

namespace tvds {
namespace {

// Turns the register calls of an API caller into device control requests on the kernel driver's
// units. VxdApiProc unpacks the registers, VxdService uses the mode bits to settle which handle
// the operation runs on, and VxdRunOperation builds the request's record and sends it through
// TvkdDeviceControl. The state kept between calls is VxdHandleTable: open mode puts a new handle
// in a free slot and answers the slot number, later calls name that slot, and close mode frees it.
// The table must have been set up by VxdDynamicInit before the first call. A failed open answers
// -1.
constexpr int32_t kStatusSuccess = 0;
constexpr uint32_t kGenericRead = 0x80000000u;
constexpr uint32_t kGenericWrite = 0x40000000u;
constexpr uint32_t kFileShareRead = 1;
constexpr uint32_t kFileShareWrite = 2;
constexpr uint32_t kNtKernFirstVersion = 0x040A;

// "\Device\Tvkd6360000", whose last digit becomes '1' + the unit index.
constexpr char kDeviceName[] = "\\Device\\Tvkd6360000";
// The length without the NUL: 8 for "\Device\" and 11 for "Tvkd6360000". The unit's digit is
// therefore at index 18, and both the copy and the byte length in OpenTvkdDevice depend on this
// count.
constexpr int kDeviceNameCharacters = 19;
constexpr int kNameBufferCharacters = 260;

// Refuses a null address as well as a failed mapping. Each PointerOf in this file comes after this
// test, so a new operation that touches the caller's memory needs it too.
bool Unusable(uint32_t flat) { return flat == 0 || flat == kMapFlatFailed; }

// Must list exactly the operations that VxdRunOperation ends through CloseRequest. One left out
// would have its handle closed twice in close mode; one too many would leave its handle open after
// its slot is freed.
bool ClosesHandle(uint32_t number) {
    return number == TVDS_OP_MIDI_OUT_CLOSE || number == TVDS_OP_MIDI_IN_CLOSE || number == TVDS_OP_WAVE_OUT_CLOSE ||
           number == TVDS_OP_WAVE_IN_CLOSE;
}

// Must match the operations that end in OwnHandleOpen. For these the value passed down is a unit
// index, not a handle.
bool OpensOwnHandle(uint32_t number) {
    return number == TVDS_OP_MIDI_OUT_OPEN || number == TVDS_OP_MIDI_IN_OPEN || number == TVDS_OP_WAVE_OUT_OPEN ||
           number == TVDS_OP_WAVE_IN_OPEN;
}

// A record of n words on the stack, words not named 0.
template <int N>
struct Record {
    int32_t Words[N];
    Record() { memset(Words, 0, sizeof Words); }
    int32_t& operator[](int i) { return Words[i]; }
    // The record is both input and output, so after a successful send the answers are read from
    // the same words. The return value is only 1 or 0 for the request's status.
    uint32_t Send(KernelHandle handle, uint32_t code) {
        return static_cast<uint32_t>(TvkdDeviceControl(handle, code, Words, sizeof Words));
    }
};

// The run-control requests: {0, stream}, 1 on success.
uint32_t StreamRequest(KernelHandle handle, uint32_t code, uint32_t stream) {
    Record<2> record;
    record[1] = static_cast<int32_t>(stream);
    return record.Send(handle, code);
}

// A close request {0, port[, client id, 0]}, then the handle's own close.
template <int N>
uint32_t CloseRequest(KernelHandle handle, uint32_t code, uint32_t port, uint32_t client) {
    Record<N> record;
    record[1] = static_cast<int32_t>(port);
    // With N = 2, word 2 would lie past the end of the record; the MIDI-in close, with N = 4, is
    // the one that carries a client id.
    if (N > 2) record[2] = static_cast<int32_t>(client);
    record.Send(handle, code);
    CloseTvkdDevice(handle);
    return 1;
}

// An open on a handle of its own: the handle when the kernel took it, else
// the handle closed and -1.
uint32_t OwnHandleOpen(int32_t unit_index, uint32_t code, void* record, uint32_t bytes) {
    KernelHandle handle = OpenTvkdDevice(unit_index);
    if (handle == kNoHandle) return static_cast<uint32_t>(-1);
    int32_t sent = TvkdDeviceControl(handle, code, record, bytes);
    int32_t answer;
    memcpy(&answer, record, sizeof answer);
    // Both tests are needed: the request can complete while word 0, the kernel's answer, is still
    // 0 for a refused open. Closing here keeps a refused open from leaving a handle behind.
    if (!sent || answer == 0) {
        CloseTvkdDevice(handle);
        return static_cast<uint32_t>(-1);
    }
    return static_cast<uint32_t>(handle);
}

// Operations 14 and 22: the format block's six words and the ring's address.
uint32_t WaveOpen(int32_t unit_index, uint32_t code, uint32_t stream, uint32_t format, uint32_t ring) {
    if (Unusable(format)) return static_cast<uint32_t>(-1);
    Record<9> record;
    record[1] = static_cast<int32_t>(stream);
    memcpy(&record[2], PointerOf<const uint8_t>(format), 6 * sizeof(int32_t));
    record[8] = static_cast<int32_t>(ring);
    return OwnHandleOpen(unit_index, code, record.Words, sizeof record.Words);
}

// A caller's record sent in place, with an argument in one of its words
// (word -1: none).
int32_t CallerRecord(KernelHandle handle, uint32_t code, uint32_t at, uint32_t bytes, int word,
                     uint32_t value) {
    int32_t* record = PointerOf<int32_t>(at);
    if (word >= 0) record[word] = static_cast<int32_t>(value);
    return TvkdDeviceControl(handle, code, record, bytes);
}

}  // namespace

// VxdApiProc fills both API entries, so a call through either one gets the same register decoding.
// The name takes exactly eight characters, with no NUL.
const VxdDdb TVDS6360_DDB = {
    {'T', 'V', 'D', 'S', '6', '3', '6', '0'},
    TVDS_DEVICE_ID,
    1,
    0,
    0x040A,
    0x80000000u,
    VxdControlProc,
    VxdApiProc,
    VxdApiProc,
    0,
};

// Messages other than the two dynamic load ones answer true, since a false would report a failure.
bool VxdControlProc(VxdDriver* driver, uint32_t message) {
    switch (message) {
    case SYS_DYNAMIC_DEVICE_INIT:
        return VxdDynamicInit(driver) != 0;
    case SYS_DYNAMIC_DEVICE_EXIT:
        return VxdDynamicExit(driver) != 0;
    default:
        return true;
    }
}

int32_t VxdDynamicInit(VxdDriver* driver) {
    // Only the first load clears the table; a repeated init leaves the handles already in slots
    // usable.
    if (driver->LoadCount++ == 0) {
        driver->VxdHandleTable[0] = kNoHandle;
        for (int32_t slot = 1; slot < kVxdHandleSlots; ++slot) driver->VxdHandleTable[slot] = kNoHandle;
    }
    memset(driver->DsUnits, 0, sizeof driver->DsUnits);
    return 1;
}

int32_t VxdDynamicExit(VxdDriver* driver) {
    driver->LoadCount--;
    // A unit whose driver still has references makes the exit answer 0, which VxdControlProc
    // passes on as false.
    for (const DsUnitInstance& unit : driver->DsUnits) {
        if (unit.Driver && unit.Driver->References != 0) return 0;
    }
    return 1;
}

void VxdApiProc(VxdDriver* driver, ClientRegisters* client) {
    uint16_t word = client->AX;
    // CX carries two numbers: 0x1002 gives sub-index 1 and value 2.
    uint32_t sub_index = client->CX >> 12;
    int32_t value = client->CX & 0x0FFF;
    // Without its flag the pair is a plain 32-bit number, DX the high half: DX 0x0012 and BX
    // 0x3456 give 0x00123456. With the flag it is a segment and offset to be mapped, and a failed
    // mapping is left for the operation to detect.
    uint32_t first = (word & TVDS_FLAT_DXBX) ? Map_Flat(client->DX, client->BX)
                                              : (static_cast<uint32_t>(client->DX) << 16 | client->BX);
    uint32_t second = (word & TVDS_FLAT_DISI) ? Map_Flat(client->DI, client->SI)
                                               : (static_cast<uint32_t>(client->DI) << 16 | client->SI);
    uint32_t result = VxdService(driver, word, sub_index, value, first, second);
    // The 32-bit result goes back as DX:AX. Carry is cleared even when the operation failed, so a
    // caller learns of failure from the result alone: -1 arrives as 0xFFFF in both registers.
    client->AX = static_cast<uint16_t>(result);
    client->DX = static_cast<uint16_t>(result >> 16);
    client->Flags = static_cast<uint16_t>(client->Flags & ~kCarryFlag);
}

uint32_t VxdService(VxdDriver* driver, uint16_t word, uint32_t sub_index, int32_t value, uint32_t first,
                    uint32_t second) {
    uint32_t number = word & TVDS_OPNUM_MASK;
    int32_t* table = driver->VxdHandleTable;
    // The opens make a handle of their own, which only the open mode keeps in
    // a slot: in any other mode it would stay open with nothing naming it.
    if ((word & TVDS_MODE_BITS) != TVDS_MODE_OPEN && OpensOwnHandle(number)) return static_cast<uint32_t>(-1);
    switch (word & TVDS_MODE_BITS) {
    case TVDS_MODE_DIRECT:
        return VxdRunOperation(driver, number, sub_index, value, first, second);
    // Here the value is a unit index, and the handle lives for one operation. A unit that does not
    // open answers 0, so TVDS_OP_PROBE in this mode tells whether the unit is there.
    case TVDS_MODE_ONESHOT: {
        KernelHandle handle = OpenTvkdDevice(value);
        if (handle == kNoHandle) return 0;
        uint32_t result = VxdRunOperation(driver, number, sub_index, handle, first, second);
        CloseTvkdDevice(handle);
        return result;
    }
    case TVDS_MODE_CLOSE: {
        uint32_t result = VxdRunOperation(driver, number, sub_index, table[value], first, second);
        // The close operations close the handle themselves; after any other
        // the handle is closed here, so that a freed slot leaves none open.
        if (!ClosesHandle(number)) CloseTvkdDevice(table[value]);
        // The slot is freed whatever the operation answered, so a failed close does not use it up.
        table[value] = kNoHandle;
        return result;
    }
    case TVDS_MODE_OPEN: {
        // The search starts at 1, so slot 0 is never handed out and keeps kNoHandle.
        int32_t slot = 1;
        while (slot < kVxdHandleSlots && table[slot] != kNoHandle) ++slot;
        // A full table is refused before the operation runs; otherwise a device handle would be
        // open with no slot to hold it.
        if (slot == kVxdHandleSlots) return static_cast<uint32_t>(-1);
        uint32_t result = VxdRunOperation(driver, number, sub_index, value, first, second);
        if (result == static_cast<uint32_t>(-1)) return result;
        table[slot] = static_cast<int32_t>(result);
        return static_cast<uint32_t>(slot);
    }
    // In the remaining mode the value names a slot filled by an earlier open, and the slot stays
    // as it is.
    default:
        return VxdRunOperation(driver, number, sub_index, table[value], first, second);
    }
}

// What handle_or_value means depends on the operation: the opens read it as a unit index, and the
// requests use it as a kernel handle.
uint32_t VxdRunOperation(VxdDriver* driver, uint32_t number, uint32_t sub_index, int32_t handle_or_value,
                         uint32_t first, uint32_t second) {
    KernelHandle handle = handle_or_value;
    uint32_t port = sub_index;
    switch (number) {
    // VxdApiProc has already mapped DX:BX if its flag was set, so handing the value back is the
    // whole operation.
    case TVDS_OP_FLAT_ADDRESS:
        return first;
    case TVDS_OP_GET_SAMPLE_RATE: {
        Record<2> record;
        return record.Send(handle, TVKD_IOCTL_GET_SAMPLE_RATE) ? static_cast<uint32_t>(record[1]) : 0;
    }
    case TVDS_OP_MIDI_OUT_NOP:
        TvkdDeviceControl(handle, TVKD_IOCTL_MIDI_OUT_NOP, nullptr, 0);
        return 0;
    case TVDS_OP_MIDI_OUT_OPEN: {
        Record<3> record;
        record[1] = static_cast<int32_t>(port);
        record[2] = static_cast<int32_t>(first);
        return OwnHandleOpen(handle_or_value, TVKD_IOCTL_MIDI_OUT_OPEN, record.Words, sizeof record.Words);
    }
    case TVDS_OP_MIDI_OUT_CLOSE:
        return CloseRequest<2>(handle, TVKD_IOCTL_MIDI_OUT_CLOSE, port, 0);
    case TVDS_OP_MIDI_OUT_SHORT: {
        Record<5> record;
        record[1] = static_cast<int32_t>(port);
        // Word 2 works both ways: it takes the second argument in and holds the answer on return.
        record[2] = static_cast<int32_t>(second);
        record[4] = static_cast<int32_t>(first);
        return record.Send(handle, TVKD_IOCTL_MIDI_OUT_SHORT) ? static_cast<uint32_t>(record[2]) : 0;
    }
    case TVDS_OP_MIDI_OUT_LONG:
        if (Unusable(first)) return 0;
        return CallerRecord(handle, TVKD_IOCTL_MIDI_OUT_LONG, first, 24, 4, second)
                   ? static_cast<uint32_t>(PointerOf<int32_t>(first)[2])
                   : 0;
    case TVDS_OP_MIDI_OUT_RESET: {
        Record<4> record;
        record[1] = static_cast<int32_t>(port);
        record[2] = static_cast<int32_t>(first);
        return record.Send(handle, TVKD_IOCTL_MIDI_OUT_RESET) ? static_cast<uint32_t>(record[2]) : 0;
    }
    // The caller's own 20-byte record is used, so the port is the one in its word 1, not the
    // sub-index. The client id that the later start, stop and close need comes back in that
    // record, because the return value carries only the handle.
    case TVDS_OP_MIDI_IN_OPEN: {
        if (Unusable(first)) return static_cast<uint32_t>(-1);
        int32_t* record = PointerOf<int32_t>(first);
        record[4] = static_cast<int32_t>(second);
        return OwnHandleOpen(handle_or_value, TVKD_IOCTL_MIDI_IN_OPEN, record, 20);
    }
    case TVDS_OP_MIDI_IN_CLOSE:
        return CloseRequest<4>(handle, TVKD_IOCTL_MIDI_IN_CLOSE, port, first);
    case TVDS_OP_MIDI_IN_START:
    case TVDS_OP_MIDI_IN_STOP: {
        Record<4> record;
        record[1] = static_cast<int32_t>(port);
        record[2] = static_cast<int32_t>(first);
        return record.Send(handle,
                           number == TVDS_OP_MIDI_IN_START ? TVKD_IOCTL_MIDI_IN_START : TVKD_IOCTL_MIDI_IN_STOP);
    }
    case TVDS_OP_MIDI_IN_SCAN:
        if (Unusable(first)) return 0;
        return static_cast<uint32_t>(CallerRecord(handle, TVKD_IOCTL_MIDI_IN_SCAN, first, 84, -1, 0));
    case TVDS_OP_WAVE_OUT_OPEN:
        return WaveOpen(handle_or_value, TVKD_IOCTL_WAVE_OUT_OPEN, port, first, second);
    case TVDS_OP_WAVE_IN_OPEN:
        return WaveOpen(handle_or_value, TVKD_IOCTL_WAVE_IN_OPEN, port, first, second);
    case TVDS_OP_WAVE_OUT_CLOSE:
        return CloseRequest<2>(handle, TVKD_IOCTL_WAVE_OUT_CLOSE, port, 0);
    case TVDS_OP_WAVE_IN_CLOSE:
        return CloseRequest<2>(handle, TVKD_IOCTL_WAVE_IN_CLOSE, port, 0);
    case TVDS_OP_WAVE_OUT_GET_POSITION:
    case TVDS_OP_WAVE_IN_GET_POSITION: {
        Record<4> record;
        record[1] = static_cast<int32_t>(port);
        uint32_t code = number == TVDS_OP_WAVE_OUT_GET_POSITION ? TVKD_IOCTL_WAVE_OUT_GET_POSITION
                                                                : TVKD_IOCTL_WAVE_IN_GET_POSITION;
        // A failed request and a position of 0 both answer 0.
        return record.Send(handle, code) ? static_cast<uint32_t>(record[2]) : 0;
    }
    case TVDS_OP_WAVE_OUT_RESTART:
        return StreamRequest(handle, TVKD_IOCTL_WAVE_OUT_RESTART, port);
    case TVDS_OP_WAVE_OUT_PAUSE:
        return StreamRequest(handle, TVKD_IOCTL_WAVE_OUT_PAUSE, port);
    case TVDS_OP_WAVE_OUT_RESET:
        return StreamRequest(handle, TVKD_IOCTL_WAVE_OUT_RESET, port);
    case TVDS_OP_WAVE_IN_START:
        return StreamRequest(handle, TVKD_IOCTL_WAVE_IN_START, port);
    case TVDS_OP_WAVE_IN_RESET:
        return StreamRequest(handle, TVKD_IOCTL_WAVE_IN_RESET, port);
    // Unlike the other run controls, this one takes a 16-byte record from the caller, which names
    // the stream itself and receives the answers.
    case TVDS_OP_WAVE_IN_STOP:
        if (Unusable(first)) return 0;
        return static_cast<uint32_t>(CallerRecord(handle, TVKD_IOCTL_WAVE_IN_STOP, first, 16, -1, 0));
    case TVDS_OP_NOP1: {
        Record<4> record;
        record[3] = static_cast<int32_t>(first);
        return record.Send(handle, TVKD_IOCTL_NOP1);
    }
    case TVDS_OP_NOP2: {
        Record<4> record;
        return record.Send(handle, TVKD_IOCTL_NOP2);
    }
    case TVDS_OP_SET_PARAMETER: {
        Record<3> record;
        record[1] = static_cast<int32_t>(first);
        // Only the low 16 bits are sent: a second argument of 0x00010005 becomes 5.
        record[2] = static_cast<int32_t>(second & 0xFFFF);
        return record.Send(handle, TVKD_IOCTL_SET_PARAMETER);
    }
    case TVDS_OP_GET_PARAMETERS: {
        if (Unusable(first)) return 0;
        Record<7> record;
        if (!record.Send(handle, TVKD_IOCTL_GET_PARAMETERS)) return 0;
        // The answer word is skipped and the six parameters copied only after success, so a failed
        // request leaves the caller's 24 bytes unchanged.
        memcpy(PointerOf<int32_t>(first), &record[1], 6 * sizeof(int32_t));
        return 1;
    }
    case TVDS_OP_PROBE:
        return 1;
    case TVDS_OP_QUERY_BUSY: {
        Record<1> record;
        // The status is not needed: the record starts at zero, so a failed request that writes
        // nothing reads as not busy.
        record.Send(handle, TVKD_IOCTL_QUERY_BUSY);
        return record[0] != 0 ? 1 : 0;
    }
    case TVDS_OP_DS_ADD_UNIT:
        return DsAddUnit(driver, handle_or_value, first, static_cast<int32_t>(second));
    case TVDS_OP_DS_REMOVE_UNIT:
        return DsRemoveUnit(driver, first);
    default:
        return 0;
    }
}

KernelHandle OpenTvkdDevice(int32_t unit_index) {
    uint16_t name[kNameBufferCharacters];
    for (int i = 0; i < kDeviceNameCharacters; ++i) name[i] = static_cast<uint8_t>(kDeviceName[i]);
    name[kDeviceNameCharacters] = 0;
    // Unit index 0 gives "Tvkd6360001" and index 3 gives "Tvkd6360004". A single character is
    // replaced, so only indexes 0 to 8 yield a digit.
    name[kDeviceNameCharacters - 1] = static_cast<uint16_t>('1' + unit_index);
    if (_NTKERN_Get_Version() < kNtKernFirstVersion) return kNoHandle;
    KernelCreateFile create = {};
    create.DesiredAccess = kGenericRead | kGenericWrite;
    create.Name = name;
    // Lengths count bytes, not characters, and leave out the NUL: 19 characters are 38 bytes.
    create.NameLength = kDeviceNameCharacters * 2;
    create.NameMaximumLength = kNameBufferCharacters * 2;
    create.ShareAccess = kFileShareRead | kFileShareWrite;
    KernelHandle handle = kNoHandle;
    if (NtKernCreateFile(&handle, create) != kStatusSuccess) return kNoHandle;
    return handle;
}

int32_t TvkdDeviceControl(KernelHandle handle, uint32_t code, void* record, uint32_t bytes) {
    // Starts as a failure, so a call that never writes the status does not count as success. A
    // request that is only pending also answers 0, because both values must be kStatusSuccess.
    int32_t status = -1;
    uint32_t information = 0;
    int32_t returned = NtKernDeviceIoControl(handle, code, record, bytes, record, bytes, &status, &information);
    return returned == kStatusSuccess && status == kStatusSuccess ? 1 : 0;
}

void CloseTvkdDevice(KernelHandle handle) {
    // Ignoring kNoHandle lets close mode run on an empty slot.
    if (handle != kNoHandle) NtKernClose(handle);
}

}  // namespace tvds
