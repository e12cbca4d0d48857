// The 98/ME kernel's ring work of one timer tick, on the ring sources alone
// (no kernel, no transfer cycle): what the tick does with a wave-out ring
// block and with the MIDI-out ring.
//
// BM_WaveOutRingTick/N: N entries of a wave-out ring block submitted by the
// 16-bit side before the tick (N = 0: nothing to do); the tick picks the
// current entry, finishes each submitted one, publishes the position and
// marks the played ones done; the 16-bit side then frees them (inside the
// time, a few stores an entry).
//
// BM_MidiOutRingTick/N: N packets waiting in the MIDI-out ring (written by
// the 16-bit side inside the time); the tick asks how many wait and takes up
// to 8 of them for a bulk transfer.
#include <benchmark/benchmark.h>

#include <cstring>

#include "windows/kernel/shared_rings.h"
#include "windows/kernel/w98/midi_rings.h"
#include "windows/kernel/w98/wave_ring.h"
#include "windows/sim/nt/low_arena.h"

namespace {

constexpr uint32_t kEntryBytes = 1024;

void BM_WaveOutRingTick(benchmark::State& state) {
    const int submitted = static_cast<int>(state.range(0));
    winsim::LowBlock memory(sizeof(WaveRingBlock) + kEntryBytes);
    auto* block = reinterpret_cast<WaveRingBlock*>(memory.data());
    uint32_t buffer = memory.address(sizeof(WaveRingBlock));
    WaveRing ring = {};
    ring.Attach(block);
    int next = 0;  // the 16-bit side's next entry
    uint64_t position = 0;
    for (auto _ : state) {
        for (int i = 0; i < submitted; ++i) {
            WaveRingEntry& entry = block->Entries[(next + i) % kWaveRingEntries];
            entry.Length = kEntryBytes;
            entry.Address = buffer;
            SharedStoreState(&entry.State, kWaveEntrySubmitted);
        }
        ring.PickCurrent();
        for (int i = 0; i < submitted; ++i) {
            position += kEntryBytes;
            ring.FinishOut(position);
        }
        ring.Publish(position);
        benchmark::DoNotOptimize(ring.MarkPlayed(position));
        for (int i = 0; i < submitted; ++i) {
            SharedStoreState(&block->Entries[next].State, kWaveEntryFree);
            next = WaveRing::Next(next);
        }
    }
    state.SetItemsProcessed(state.iterations() * submitted);
}
BENCHMARK(BM_WaveOutRingTick)->ArgNames({"entries"})->Arg(0)->Arg(8)->Unit(benchmark::kNanosecond);

void BM_MidiOutRingTick(benchmark::State& state) {
    const int waiting = static_cast<int>(state.range(0));
    winsim::LowBlock memory(sizeof(MidiOutRing));
    auto* ring = reinterpret_cast<MidiOutRing*>(memory.data());
    MidiOutRingReader reader = {};
    reader.Store(ring);
    int16_t write = 0;  // the 16-bit side's write index
    UCHAR transfer[8 * kUsbMidiPacketBytes];
    for (auto _ : state) {
        for (int i = 0; i < waiting; ++i) {
            uint8_t* slot = ring->Slots[write];
            slot[1] = 0x90;
            slot[2] = 0x40;
            slot[3] = 0x7F;
            SharedStoreState(&slot[0], 0x09);
            write = static_cast<int16_t>(write + 1 == kMidiOutRingSlots ? 0 : write + 1);
            SharedStoreIndex(&ring->WriteIndex, write);
        }
        benchmark::DoNotOptimize(reader.Waiting());
        benchmark::DoNotOptimize(reader.Take(transfer, 8));
    }
    state.SetItemsProcessed(state.iterations() * waiting);
}
BENCHMARK(BM_MidiOutRingTick)->ArgNames({"packets"})->Arg(0)->Arg(8)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
