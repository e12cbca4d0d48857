// TVMM6360's MIDI paths over any input. Byte 0 picks the path:
// - even: the MIDI-in drain. Then pairs of steps: a buffer of 1..64 bytes
//   (kind 0), a packet of four bytes into the receive buffer (kind 1), a
//   drain (kind 2), a stop and start (kind 3). Checked: no byte stored past a
//   buffer (guard bytes after each stay), bytes recorded within its length,
//   every returned buffer marked done.
// - odd: the packer. Then short messages (kind 0, three bytes) and long
//   buffers (kind 1, a length byte and the bytes) on one parser state.
//   Checked: every packet written has a non-zero byte 0 on cable 0 and a code
//   index the packer writes, and the write index moves by one per packet.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>

#include "windows/kernel/w98/wdm_shell.h"
#include "windows/mme/mm16_entry.h"
#include "windows/sim/nt/kernel.h"
#include "windows/sim/nt/low_arena.h"
#include "windows/sim/w9x/system.h"

namespace {

using namespace mm16;

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "tvmm6360 midi: %s\n", what);
        std::abort();
    }
}

constexpr uint8_t kGuard = 0xA5;

void DrainPath(const uint8_t* data, size_t size) {
    winsim::Kernel kernel;
    winsim::W9xSystem system(kernel);
    LibraryInit(1, 2, 0, "");
    winsim::LowBlock memory(MidiInInstanceBytes);
    MidiInInstance* m = ConstructMidiInInstance(memory.data());
    m->Port = &Driver()->Devices[0].MidiIn;
    m->Slot = 0xFFFFFFFFu;
    m->OpenFlags = 0x00030000;
    m->Running = 1;
    std::deque<winsim::LowBlock> blocks;
    std::vector<MIDIHDR16*> headers;
    for (size_t at = 1; at + 1 < size; at += 2) {
        uint8_t kind = data[at] & 3, value = data[at + 1];
        if (kind == 0) {
            uint32_t length = 1 + value % 64;
            winsim::LowBlock& block = blocks.emplace_back(sizeof(MIDIHDR16) + length + 8);
            std::memset(block.data() + sizeof(MIDIHDR16) + length, kGuard, 8);
            auto* h = reinterpret_cast<MIDIHDR16*>(block.data());
            h->lpData = block.address(sizeof(MIDIHDR16));
            h->dwBufferLength = length;
            h->dwFlags = MHDR_PREPARED;
            MIDMESSAGE(0, MIDM_ADDBUFFER, FarOf(m), FarOf(h), sizeof *h);
            headers.push_back(h);
        } else if (kind == 1 && at + 4 < size) {
            int16_t slot = m->Receive.WriteIndex;
            std::memcpy(&m->Receive.Slots[slot][1], data + at + 2, 3);
            m->Receive.Slots[slot][0] = value ? value : 1;
            m->Receive.WriteIndex = static_cast<int16_t>((slot + 1) % kMidiInReceiveSlots);
            at += 3;
        } else if (kind == 2) {
            system.advance_ms(value % 8);
            m->Drain();
        } else if (kind == 3) {
            MIDMESSAGE(0, MIDM_STOP, FarOf(m), 0, 0);
            MIDMESSAGE(0, MIDM_START, FarOf(m), 0, 0);
        }
        for (MIDIHDR16* h : headers) {
            Check(h->dwBytesRecorded <= h->dwBufferLength, "bytes recorded past the length");
            const uint8_t* guard = FarPointer<const uint8_t>(h->lpData) + h->dwBufferLength;
            for (int i = 0; i < 8; ++i) Check(guard[i] == kGuard, "a byte stored past a buffer");
        }
    }
    MIDMESSAGE(0, MIDM_RESET, FarOf(m), 0, 0);
    for (MIDIHDR16* h : headers) Check(h->dwFlags & MHDR_DONE, "a buffer not returned at reset");
    WEP(0);
    system.take_requests();
}

void PackerPath(const uint8_t* data, size_t size) {
    winsim::LowBlock ring(sizeof(MidiOutRing));
    auto* r = reinterpret_cast<MidiOutRing*>(ring.data());
    UsbMidiPacker packer(r, {}, 0, false);
    int16_t seen = 0;
    auto check_written = [&] {
        for (; seen != r->WriteIndex; seen = static_cast<int16_t>((seen + 1) % kMidiOutRingSlots)) {
            uint8_t b0 = r->Slots[seen][0];
            Check(b0 != 0, "a packet with byte 0 clear");
            Check((b0 >> 4) == 0, "a packet off cable 0");
            uint8_t code = b0 & 0xF;
            Check(code >= 2, "a reserved code index");
            r->Slots[seen][0] = 0;  // as the kernel takes it
        }
    };
    for (size_t at = 1; at < size;) {
        if ((data[at] & 1) == 0 && at + 3 < size) {
            packer.PackShortMessage(data[at + 1] | data[at + 2] << 8 | static_cast<uint32_t>(data[at + 3]) << 16);
            at += 4;
        } else if (at + 1 < size) {
            size_t length = data[at + 1];
            size_t end = std::min(size, at + 2 + length);
            for (size_t i = at + 2; i < end; ++i) packer.PackByte(data[i]);
            at = end;
        } else {
            break;
        }
        Check(!packer.Dropped(), "a packet dropped with room in the ring");
        check_written();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] & 1) {
        PackerPath(data, size);
    } else {
        DrainPath(data, size);
    }
    return 0;
}
