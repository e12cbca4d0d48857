// Tvds6360 over any input. Byte 0 even: API calls, each six bytes (AX and CX
// little-endian, then which of two low blocks DX:BX and DI:SI name); checked:
// the carry always cleared, no handle kept that no slot names. Byte 0 odd:
// one DirectSound buffer of the format, flags and size the next bytes give,
// then SetFormat, SetPosition and Lock calls; checked: every region lies
// inside the sound buffer, and while playing no region of a Lock under the
// playing rule covers the play position.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "windows/kernel/tvkd_ioctl.h"
#include "windows/kernel/w98/wdm_shell.h"
#include "windows/sim/nt/kernel.h"
#include "windows/sim/nt/low_arena.h"
#include "windows/sim/usb/bus.h"
#include "windows/sim/w9x/system.h"
#include "windows/vxd/bridge.h"
#include "windows/vxd/ds_driver.h"

namespace {

using namespace tvds;

// Builds a fresh simulated kernel for each input, plugs one unit, sets up the VxD's state and runs
// one of two paths over the rest of the bytes. Both paths enter through VxdApiProc; the
// DirectSound path then calls the objects' tables directly and writes the shared block itself, in
// the kernel's place. A failed check aborts the process, which is how the fuzzer learns of it.
// Handles and objects are given back before the unit is unplugged and the kernel driver unloaded.
void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "tvds6360: %s\n", what);
        std::abort();
    }
}

// Little-endian. The upper two bytes are widened before the shift, so a top byte of 0x80 or more
// does not run into the sign bit of an int: 01 02 00 80 gives 0x80000201.
uint32_t Word(const uint8_t* at) { return at[0] | at[1] << 8 | static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24; }

void ApiPath(VxdDriver* vxd, winsim::W9xSystem& system, const uint8_t* data, size_t size) {
    winsim::LowBlock blocks[2] = {winsim::LowBlock(41000), winsim::LowBlock(41000)};
    std::memcpy(blocks[0].data(), &kDefaultWaveFormat, sizeof kDefaultWaveFormat);
    for (size_t at = 1; at + 6 <= size; at += 6) {
        ClientRegisters client{};
        client.AX = static_cast<uint16_t>(data[at] | data[at + 1] << 8);
        // Operations 37 and 38 change the DirectSound table; keep to the bridge.
        uint16_t number = client.AX & TVDS_OPNUM_MASK;
        // The number is compared after masking, so these two are skipped in whatever mode the
        // input asks for them.
        if (number == TVDS_OP_DS_ADD_UNIT || number == TVDS_OP_DS_REMOVE_UNIT) continue;
        client.CX = static_cast<uint16_t>(data[at + 2] | data[at + 3] << 8);
        // Both pointers may name the same block, so an operation can meet arguments that overlap.
        uint32_t first = blocks[data[at + 4] & 1].address(0), second = blocks[data[at + 5] & 1].address(0);
        client.DX = static_cast<uint16_t>(first >> 16);
        client.BX = static_cast<uint16_t>(first);
        client.DI = static_cast<uint16_t>(second >> 16);
        client.SI = static_cast<uint16_t>(second);
        // The carry goes in set, so finding it clear afterwards proves that the call cleared it.
        client.Flags = kCarryFlag;
        VxdApiProc(vxd, &client);
        Check((client.Flags & kCarryFlag) == 0, "the carry left set");
        size_t kept = 0;
        for (int n = 1; n < kVxdHandleSlots; ++n) kept += vxd->VxdHandleTable[n] != -1;
        // Each slot that is not -1 may account for one open handle. More handles than such slots
        // means one was lost, for example by a refused open or a one-shot call that did not close
        // its own.
        Check(system.open_handles() <= kept, "a handle open that no slot names");
        // The call may have written over block 0, so the format is put back to let a later open
        // get past its format check.
        std::memcpy(blocks[0].data(), &kDefaultWaveFormat, sizeof kDefaultWaveFormat);
    }
    // The input need not close what it opened, so the handles left are closed here without going
    // through the API.
    for (int n = 1; n < kVxdHandleSlots; ++n) {
        if (vxd->VxdHandleTable[n] != -1) NtKernClose(vxd->VxdHandleTable[n]);
        vxd->VxdHandleTable[n] = -1;
    }
}

void DsPath(VxdDriver* vxd, winsim::W9xSystem& system, const uint8_t* data, size_t size) {
    if (size < 12) return;
    ClientRegisters add{};
    add.AX = 0x3825;
    add.BX = 7;
    VxdApiProc(vxd, &add);
    if (system.ds_drivers().empty()) return;
    auto* ds = static_cast<DsDriver*>(system.ds_drivers()[0]);
    Check(ds->Table->Open(ds) == DS_OK, "the open refused");
    // Gives tag 1 or 3, one to three channels, 44100 or 22050 Hz, a block align of 0 to 8 and 8,
    // 16, 24 or 32 bits, so accepted and refused formats both turn up.
    DsWaveFormat format = {static_cast<uint16_t>(1 + (data[1] & 1) * 2), static_cast<uint16_t>(1 + data[2] % 3),
                           44100u - (data[3] & 1) * 22050u, 176400, static_cast<uint16_t>(data[4] % 9),
                           static_cast<uint16_t>(8 * (1 + data[5] % 4))};
    uint32_t flags = data[6] & 0xE0 & (data[6] >> 3);
    uint32_t requested = Word(data + 7);
    uint8_t* buffer = nullptr;
    void* object = nullptr;
    HRESULT created = ds->Table->CreateSoundBuffer(ds, &format, flags, 0, &requested, &buffer, &object);
    if (created == DS_OK) {
        auto* sound = static_cast<DsDriverBuffer*>(object);
        // CreateSoundBuffer has replaced the size asked with the size made; a request of 20000
        // comes back as 19992, which is 1666 times 12.
        uint32_t bytes = requested;
        Check(bytes % 12 == 0 && bytes >= 14400 && bytes <= 131064, "a size off the rule");
        for (size_t at = 11; at + 10 <= size; at += 10) {
            uint32_t position = Word(data + at), length = Word(data + at + 4);
            uint8_t op = data[at + 8], extra = data[at + 9];
            // The kernel's side of the block: playing flag, block align, lead.
            int32_t playing = extra & 1;
            std::memcpy(ds->Shared + 44, &playing, 4);
            uint16_t align = static_cast<uint16_t>(extra >> 4);
            std::memcpy(ds->Shared + 12, &align, 2);
            // One byte drives all three fields: extra 65 means playing, block align 4 and a lead
            // of 2405. The lead reaches at most 9435, less than the smallest buffer.
            int32_t lead = extra * 37;
            std::memcpy(ds->Shared + 24, &lead, 4);
            if (op % 3 == 0) {
                sound->Table->SetPosition(sound, position);
                continue;
            }
            if (op % 3 == 1) {
                sound->Table->SetFormat(sound, &format);
                continue;
            }
            void *r1, *r2;
            uint32_t l1, l2;
            // The top two bits of op are the lock flags and its remainder by 3 picks the call, so
            // op 65 is a Lock with flags 1 and op 128 one with flags 2.
            uint32_t lock_flags = op >> 6;
            if (sound->Table->Lock(sound, &r1, &l1, &r2, &l2, position, length, lock_flags) != DS_OK) continue;
            auto inside = [&](void* r, uint32_t l) {
                if (!r) return l == 0;
                auto* p = static_cast<uint8_t*>(r);
                return p >= buffer && p + l <= buffer + bytes;
            };
            Check(inside(r1, l1) && inside(r2, l2), "a region outside the sound buffer");
            Check(l1 + l2 <= bytes, "regions longer than the buffer");
            uint32_t play;
            std::memcpy(&play, ds->Shared + 40, 4);
            // Flags 3 still come under the rule, because only the exact value DSBLOCK_ENTIREBUFFER
            // is let off.
            bool rule = (extra & 1) && !(lock_flags == DSBLOCK_ENTIREBUFFER);
            auto covers = [&](void* r, uint32_t l) {
                // The region's end is exclusive: one that stops right at the play position does
                // not cover it.
                return r && static_cast<uint8_t*>(r) <= buffer + play && buffer + play < static_cast<uint8_t*>(r) + l;
            };
            if (rule) Check(!covers(r1, l1) && !covers(r2, l2), "a region covers the play position");
            sound->Table->Unlock(sound, r1, l1, r2, l2);
        }
        int32_t stopped = 0;
        std::memcpy(ds->Shared + 44, &stopped, 4);
        sound->Table->Release(sound);
    }
    // Reached after a refused format too, so the Open above is matched either way.
    ds->Table->Close(ds);
    ClientRegisters remove{};
    remove.AX = 0x3826;
    remove.BX = 7;
    VxdApiProc(vxd, &remove);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    winsim::Kernel kernel;
    PDRIVER_OBJECT driver = kernel.load_driver("Tvkd6360", DriverEntry);
    {
        winsim::W9xSystem system(kernel);
        winsim::UsbBus::of(kernel).plug(driver);
        winsim::LowBlock memory(sizeof(VxdDriver));
        auto* vxd = reinterpret_cast<VxdDriver*>(memory.data());
        VxdDynamicInit(vxd);
        if (data[0] & 1) {
            DsPath(vxd, system, data, size);
        } else {
            ApiPath(vxd, system, data, size);
        }
        system.take_requests();
        for (winsim::UsbUnit& unit : winsim::UsbBus::of(kernel).units()) {
            if (unit.plugged()) unit.unplug();
        }
    }
    kernel.unload_driver(driver);
    return 0;
}
