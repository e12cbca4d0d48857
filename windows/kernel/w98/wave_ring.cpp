/*
 * Moves the buffers of one wave stream through a ring shared with the 16-bit driver, with each
 * entry's state showing how far it has got. Current leads to the buffer in use and Take to the
 * entry to finish; finishing a buffer moves both on by one. Wave in marks a finished entry done at
 * once, while wave out leaves it stamped until MarkPlayed is given a position that reaches its
 * stamp.
 */
#include "windows/kernel/w98/wave_ring.h"

#include "windows/kernel/shared_types.h"

namespace {
void SetState(WaveRingEntry* entry, uint8_t state) { SharedStoreState(&entry->State, state); }
uint8_t StateOf(const WaveRingEntry* entry) { return SharedLoadState(&entry->State); }
}  // namespace

void WaveRing::Attach(WaveRingBlock* block) {
    Block = block;
    Take = Current = Done = 0;
    CurrentEntry = nullptr;
    Published = 0;
    if (block) {
        PublishRingPosition(block, 0);
        PickCurrent();
    }
}

void WaveRing::Detach() {
    Block = nullptr;
    CurrentEntry = nullptr;
}

WaveRingEntry* WaveRing::Submitted(LONG index) const {
    if (!Block) {
        return nullptr;
    }
    WaveRingEntry* entry = &Block->Entries[index];
    return StateOf(entry) == kWaveEntrySubmitted ? entry : nullptr;
}

WaveRingEntry* WaveRing::SubmittedAfter(const WaveRingEntry* entry) const {
    if (!Block || !entry) {
        return nullptr;
    }
    // The pointer difference is the entry's index, so the entry must belong to this block; Next
    // wraps the last index to 0.
    return Submitted(Next(static_cast<LONG>(entry - Block->Entries)));
}

WaveRingEntry* WaveRing::PickCurrent() {
    // A cached entry is returned without reading its state again. When none is found the cursor
    // stays put, so a later call can find the buffer there.
    if (!CurrentEntry) {
        CurrentEntry = Submitted(Current);
    }
    return CurrentEntry;
}

PUCHAR WaveRing::BufferOf(const WaveRingEntry* entry, ULONG* bytes) {
    *bytes = 0;
    if (!entry) {
        return nullptr;
    }
    int32_t length = SharedLoadLength(&entry->Length);
    uint32_t address = SharedLoadWord(&entry->Address);
    if (length <= 0 || address == 0) {
        return nullptr;
    }
    *bytes = static_cast<ULONG>(length);
    return FlatPointer(address);
}

WaveRingEntry* WaveRing::BeginFinish() {
    // Neither the block nor the entry's state is checked here; callers test Block first.
    WaveRingEntry* entry = &Block->Entries[Take];
    SetState(entry, kWaveEntryFinishing);
    Take = Next(Take);
    return entry;
}

void WaveRing::AdvanceCurrent() {
    Current = Next(Current);
    CurrentEntry = Submitted(Current);
}

void WaveRing::FinishOut(uint64_t stamp) {
    if (!Block) {
        return;
    }
    AdvanceCurrent();
    WaveRingEntry* entry = BeginFinish();
    // The stamp goes in before the state, since MarkPlayed relies on the stamp once it sees the
    // entry stamped.
    SharedStoreCount(entry->EndStamp, stamp);
    SetState(entry, kWaveEntryStamped);
}

void WaveRing::FinishIn() {
    if (!Block) {
        return;
    }
    AdvanceCurrent();
    SetState(BeginFinish(), kWaveEntryDone);
}

void WaveRing::Publish(uint64_t position) {
    Published = position;
    if (Block) {
        PublishRingPosition(Block, position);
    }
}

LONG WaveRing::MarkPlayed(uint64_t position) {
    LONG marked = 0;
    // At most one round: every entry that becomes done leaves the stamped state.
    while (Block && marked < kWaveRingEntries) {
        WaveRingEntry* entry = &Block->Entries[Done];
        // With stamps 480, 960 and 1440, position 960 completes two entries and leaves Done at the
        // third.
        if (StateOf(entry) != kWaveEntryStamped || SharedLoadCount(entry->EndStamp) > position) {
            break;
        }
        SetState(entry, kWaveEntryDone);
        Done = Next(Done);
        ++marked;
    }
    return marked;
}

void WaveRing::FlushOut(uint64_t stamp) {
    if (!Block) {
        return;
    }
    for (LONG n = 0; n < kWaveRingEntries && Submitted(Take); ++n) {
        WaveRingEntry* entry = BeginFinish();
        SharedStoreCount(entry->EndStamp, stamp);
        SetState(entry, kWaveEntryStamped);
    }
    // No stamp exceeds this value, so entries stamped before the flush complete too.
    MarkPlayed(UINT64_MAX);
    Done = Current = Take;
    CurrentEntry = nullptr;
    PickCurrent();
}

void WaveRing::FlushIn() {
    if (!Block) {
        return;
    }
    // Should entries be submitted again meanwhile, the count still ends the loop after one round.
    for (LONG n = 0; n < kWaveRingEntries && Submitted(Take); ++n) {
        SetState(BeginFinish(), kWaveEntryDone);
    }
    Current = Take;
    CurrentEntry = nullptr;
    PickCurrent();
}
