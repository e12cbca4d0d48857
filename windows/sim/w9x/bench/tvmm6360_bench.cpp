// TVMM6360's service tick and MIDI paths, over the stand-ins.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "windows/kernel/w98/wdm_shell.h"
#include "windows/mme/mm16_entry.h"
#include "windows/sim/nt/kernel.h"
#include "windows/sim/nt/low_arena.h"
#include "windows/sim/usb/bus.h"
#include "windows/sim/w9x/system.h"
#include "windows/vxd/bridge.h"

namespace {

using namespace mm16;

// The library loaded with `units` units plugged, initialised and enabled.
struct Loaded {
    // The kernel driver is loaded first because plug() needs it. Unit i is initialised and enabled
    // with 10 + i as the last argument, so four units use 10 to 13, and the destructor passes the
    // same values.
    explicit Loaded(int units) {
        driver = kernel.load_driver("Tvkd6360", DriverEntry);
        system = std::make_unique<winsim::W9xSystem>(kernel);
        system->add_vxd_file("Tvds6360.vxd", &tvds::TVDS6360_DDB, tvds::TVDS_DEVICE_ID, "TVDS6360");
        LibraryInit(1, 2, 0, "");
        for (int i = 0; i < units; ++i) {
            winsim::UsbBus::of(kernel).plug(driver);
            WODMESSAGE(0, DRVM_INIT, 0, 0, 10 + static_cast<uint32_t>(i));
            WODMESSAGE(0, DRVM_ENABLE, 0, 0, 10 + static_cast<uint32_t>(i));
        }
        // The parameter hides the member; without this the member would stay 0 and the destructor
        // would disable no unit.
        this->units = units;
    }
    ~Loaded() {
        for (int i = 0; i < units; ++i) {
            WODMESSAGE(0, DRVM_DISABLE, 0, 0, 10 + static_cast<uint32_t>(i));
            WODMESSAGE(0, DRVM_EXIT, 0, 0, 10 + static_cast<uint32_t>(i));
        }
        WEP(0);
        for (winsim::UsbUnit& unit : winsim::UsbBus::of(kernel).units()) {
            if (unit.plugged()) unit.unplug();
        }
        // Reset by hand so that the system goes before the driver is unloaded; as a member it
        // would outlive this body.
        system.reset();
        kernel.unload_driver(driver);
    }
    // Declared first and so destroyed last, since the system is built on it.
    winsim::Kernel kernel;
    PDRIVER_OBJECT driver = nullptr;
    std::unique_ptr<winsim::W9xSystem> system;
    int units = 0;
};

void IdleTick(benchmark::State& state) {
    Loaded loaded(4);
    // Worked out before the loop, so that an iteration times the tick alone, here with four
    // enabled units and no stream opened.
    uint32_t user = FarOf(Driver());
    for (auto _ : state) ServiceTick(0, 0, user, 0, 0);
}
BENCHMARK(IdleTick);

void MidiInDrain256(benchmark::State& state) {
    Loaded loaded(1);
    winsim::LowBlock memory(MidiInInstanceBytes);
    // The instance is set up by hand, without an open message, and Drain() is called directly.
    MidiInInstance* m = ConstructMidiInInstance(memory.data());
    m->Port = &Driver()->Devices[0].MidiIn;
    m->Slot = 0xFFFFFFFFu;
    m->Running = 1;
    m->OpenFlags = 0x00030000;
    int calls = 0;
    loaded.system->on_callback([&calls](const winsim::W9xSystem::Callback&) { ++calls; });
    for (auto _ : state) {
        state.PauseTiming();
        // Clearing the callbacks and refilling the ring happen with the timer paused, so only
        // Drain() is measured.
        loaded.system->clear_callbacks();
        for (int i = 0; i < 256; ++i) {
            int16_t at = m->Receive.WriteIndex;
            m->Receive.Slots[at][1] = 0x90;
            // The mask keeps the note a data byte, below 0x80; 256 packets run through notes 0 to
            // 127 twice.
            m->Receive.Slots[at][2] = static_cast<uint8_t>(i & 0x7F);
            m->Receive.Slots[at][3] = 0x40;
            m->Receive.Slots[at][0] = 0x09;
            // Moved on only once the slot is filled, and wrapped at the ring's end, so each
            // iteration continues where the last one stopped.
            m->Receive.WriteIndex = static_cast<int16_t>((at + 1) % kMidiInReceiveSlots);
        }
        state.ResumeTiming();
        m->Drain();
    }
    state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(MidiInDrain256);

// The packer into a ring that the benchmark empties as the kernel would.
void PackShort(benchmark::State& state) {
    winsim::LowBlock ring(sizeof(MidiOutRing));
    auto* r = reinterpret_cast<MidiOutRing*>(ring.data());
    UsbMidiPacker packer(r, {}, 0, false);
    for (auto _ : state) {
        // The status is in the low byte: 0x90 note on, then note 0x3C and velocity 0x40.
        packer.PackShortMessage(0x00403C90);
        // The slot just written is the one before the write index, which is the last slot when the
        // index has wrapped to 0.
        int16_t at = static_cast<int16_t>(r->WriteIndex == 0 ? kMidiOutRingSlots - 1 : r->WriteIndex - 1);
        // A zero byte 0 marks the slot free; without it the ring would fill up. This small cost is
        // part of the timing.
        r->Slots[at][0] = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PackShort);

void PackSysExByte(benchmark::State& state) {
    winsim::LowBlock ring(sizeof(MidiOutRing));
    auto* r = reinterpret_cast<MidiOutRing*>(ring.data());
    UsbMidiPacker packer(r, {}, 0, false);
    // Opens one SysEx message outside the timing; it is never ended, so every timed byte continues
    // it.
    packer.PackByte(0xF0);
    uint8_t b = 0;
    for (auto _ : state) {
        packer.PackByte(b);
        // Wraps from 0x7F to 0, since a byte of 0x80 or more would be a status byte and not SysEx
        // data.
        b = static_cast<uint8_t>((b + 1) & 0x7F);
        // Every third byte fills a slot: the kernel's side frees the last one.
        int16_t at = static_cast<int16_t>(r->WriteIndex == 0 ? kMidiOutRingSlots - 1 : r->WriteIndex - 1);
        r->Slots[at][0] = 0;
    }
    // Items are bytes here, three to a packet, so the rate does not compare directly with
    // PackShort's messages.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PackSysExByte);

}  // namespace

BENCHMARK_MAIN();
