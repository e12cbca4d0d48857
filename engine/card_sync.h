#pragma once
// What keeps the editor's view of the instrument in step with the machine,
// owned by the worker thread:
//
// - CardSync: the traffic with the instrument's MIDI port. It paces the
//   outbox into the emulated MIDI input (38,400 cycles a byte for the synth,
//   76,800 and a 30 ms pause after each message for a card), reads a card's
//   answers into the card image and its patch names and publishes them,
//   re-reads the card every 1.5 s while idle and after program changes, and
//   tells when the controller set-up has been delivered.
// - SynthSync: the decoded current patch and the patch catalog, published.
// - SetupSchedule: sends the controller set-up once the OS has run for 40 s
//   (at once when it ran already) and keeps the instrument's clock source in
//   step with the host transport.
//
// All times are the machine's cycle counter, 240,000,000 a second.
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/card_sysex.h"
#include "engine/shared.h"
#include "engine/synth_state.h"
#include "engine/sysex_outbox.h"
#include "machine/machine.h"

namespace kwo_engine::worker {

inline constexpr uint64_t SYNTH_CYCLES_PER_BYTE = 38'400;  // 6,250 bytes a second
inline constexpr uint64_t CARD_CYCLES_PER_BYTE = 76'800;   // a 31,250-baud cable
inline constexpr uint64_t CARD_GAP = 7'200'000;            // 30 ms after each card message
inline constexpr uint64_t PROGRAM_SETTLE = 24'000'000;     // 0.1 s
inline constexpr uint64_t REDUMP_INTERVAL = 360'000'000;   // 1.5 s
inline constexpr uint64_t NAMES_WAIT = 2'400'000'000;      // 10 s
inline constexpr uint64_t CATALOG_DELAY = 240'000'000;     // 1 s
inline constexpr uint64_t SETUP_DELAY = 9'600'000'000;     // 40 s

// The card's side of CardSync, present only in a card mode.
struct CardState {
    SysexParser parser;
    CardImage image;
    PatchNames names;
    uint8_t kind = 0;  // 0 MD-1, 1 MD-2
    uint64_t next_redump = 0;

    explicit CardState(uint8_t kind);
};

struct CardSync {
    std::optional<uint64_t> catalog_refresh_at;
    SysexOutbox outbox;
    uint64_t next_send = 0;
    uint64_t cycles_per_byte = SYNTH_CYCLES_PER_BYTE;
    uint64_t gap = 0;
    std::vector<Bytes> setup_sent;
    std::optional<CardState> card;
    uint64_t quiet_until = 0;
    uint64_t names_deadline = 0;
    bool names_after_file = false;

    // The initial values for the card mode: with a card, its state and the
    // card's pace; without, the synth's pace.
    explicit CardSync(CardMode mode);

    // Queues every dump request of the card kind.
    void request_dump(uint8_t kind);
    // One editor or engine message (see the top): SysEx to the outbox,
    // channel messages behind it or, when it is empty, into the MIDI input
    // (then pending as long as a delivered message).
    void midi_raw(machine::Machine& m, Bytes message);
    // The card-mode start of the play loop: what the instrument sent so far
    // is dropped, the card's dump and name requests are queued.
    void start_card_mode(machine::Machine& m);
    // One pass: card answers, publication, re-reads, one delivery, names
    // after a file, the set-up's completion, the outbox counters. In synth
    // mode what the instrument sent on MIDI is dropped unread.
    void pump(machine::Machine& m, Shared& shared);
    // MIDI traffic still pending at cycle `now`: card names awaited, a
    // non-empty outbox, a quiet period, a catalog refresh.
    bool traffic_pending(uint64_t now) const;
    // `outbox_len` and `outbox_file` in the shared record.
    void publish_outbox(Shared& shared) const;
};

struct SynthSync {
    std::optional<SynthState> last;
    uint64_t generation = 0;
    bool hd = false;  // the HD view is on: the display waits while the patch changes

    // Reads the current patch and publishes it when it changed; false when
    // the OS is not recognised (a published state is then withdrawn).
    bool publish_synth(const machine::Machine& m, Shared& shared);
    // Rebuilds the catalog and replaces the published one.
    void refresh_catalog(const machine::Machine& m, Shared& shared);
};

// The controller set-up and clock-source schedule, run at the top of every
// pass of the play loop.
struct SetupSchedule {
    bool setup_seen = false;
    uint64_t setup_deadline = 0;
    bool setup_done = false;
    std::optional<bool> clock_sent;

    // The values when the loop starts: seen when the OS signature matches
    // now, the deadline the current cycle.
    static SetupSchedule at_start(const machine::Machine& m);
    void step(machine::Machine& m, CardSync& sync, Shared& shared);
};

}  // namespace kwo_engine::worker
