// The kernel's side of one wave stream's ring block (shared_rings.h): the
// cursors through its entries, the entry being played or filled, and the
// position last published. Called under the engine's data lock from the
// transfer cycle and the timer, and under the stream's lock from the requests;
// the block itself is never locked.
#pragma once

#include "windows/kernel/platform.h"
#include "windows/kernel/shared_rings.h"

struct WaveRing {
    // Cursors at entry 0, no current entry, the header's position 0.
    void Attach(WaveRingBlock* block);
    // The kernel no longer touches the block.
    void Detach();

    static LONG Next(LONG index) { return index + 1 == kWaveRingEntries ? 0 : index + 1; }
    // The entry at the index when the 16-bit driver has submitted it, else null.
    WaveRingEntry* Submitted(LONG index) const;
    // The submitted entry right after the given one (a tap reading on), or null.
    WaveRingEntry* SubmittedAfter(const WaveRingEntry* entry) const;
    // When there is no current entry, the one at the current cursor if it was
    // submitted: a stream opened before its first buffer, or one that ran dry,
    // goes on with the next buffer submitted. Answers the current entry.
    WaveRingEntry* PickCurrent();

    // The buffer an entry describes, read once when it becomes current: its
    // address and its length in bytes, both 0 when the length is not positive
    // or the address is 0 (such an entry is finished without touching memory).
    static PUCHAR BufferOf(const WaveRingEntry* entry, ULONG* bytes);

    // The current entry is used up: the current cursor moves on and the next
    // submitted entry there becomes current; the used-up entry at the take
    // cursor is finished, wave out: finishing, then stamped with the bytes
    // taken from client buffers; wave in: finishing, then done.
    void FinishOut(uint64_t stamp);
    void FinishIn();

    // Writes the position into the header (between two sequence increments).
    void Publish(uint64_t position);
    // Wave out: from the done cursor, every stamped entry whose stamp is not
    // above the position becomes done; stops at the first other one. Answers
    // how many became done.
    LONG MarkPlayed(uint64_t position);
    // Wave-out reset: every submitted entry from the take cursor finished and
    // stamped, then every stamped one done whatever its stamp; the current
    // entry set up again at the take cursor.
    void FlushOut(uint64_t stamp);
    // Wave-in reset: every submitted entry from the take cursor finishing,
    // then done; the current cursor at the take cursor.
    void FlushIn();

    WaveRingBlock* Block;         // null: no ring
    LONG Take;                    // the entry finished next (expects submitted)
    LONG Current;                 // the entry played or filled (expects submitted)
    LONG Done;                    // wave out: the entry that becomes done next (expects stamped)
    WaveRingEntry* CurrentEntry;  // null: none
    uint64_t Published;

  private:
    // The entry at the take cursor: finishing, the cursor moved on; answers it.
    WaveRingEntry* BeginFinish();
    void AdvanceCurrent();
};
