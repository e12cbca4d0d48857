#include "engine/card_sync.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "engine/catalog.h"
#include "engine/controllers.h"
#include "engine/machine_view.h"
#include "engine/param_table.h"

namespace kwo_engine::worker {

namespace {

// The serial channel of the instrument's MIDI port.
constexpr uint8_t MIDI_CHANNEL = 1;
// Header and address of a synth data-set message: what two clock-source
// messages share.
constexpr size_t DT1_HEADER = 10;

bool holds_program_change(const Bytes& message) {
    return std::any_of(message.begin(), message.end(), [](uint8_t b) { return (b & 0xF0) == 0xC0; });
}

bool is_sysex(const Bytes& message) { return !message.empty() && message[0] == 0xF0; }

std::optional<uint8_t> card_kind(CardMode mode) {
    if (mode.value == CardMode::MD1) return CARD_MD1;
    if (mode.value == CardMode::MD2) return CARD_MD2;
    return std::nullopt;
}

}  // namespace

CardState::CardState(uint8_t k) : image(k), names(k), kind(k) {}

CardSync::CardSync(CardMode mode) {
    if (auto kind = card_kind(mode)) {
        card.emplace(*kind);
        cycles_per_byte = CARD_CYCLES_PER_BYTE;
        gap = CARD_GAP;
    }
}

void CardSync::request_dump(uint8_t kind) {
    for (Bytes& r : dump_requests(kind)) outbox.push(std::move(r));
}

// A program change makes the card switch patches: its fresh dump is asked
// for behind it, no earlier than 0.1 s later, once the switch is done.
void CardSync::midi_raw(machine::Machine& m, Bytes message) {
    if (message.empty()) return;
    if (is_sysex(message) || !outbox.empty()) {
        // A channel message pushed never merges with the SysEx before it:
        // it keeps its place behind them and bounds later merges.
        outbox.push(std::move(message));
        return;
    }
    m.board.sh7750.serial_rx_push(MIDI_CHANNEL, message);
    // Pending like a delivered message: with no host pulling, the machine
    // runs only while traffic is pending, and the OS has yet to take it.
    quiet_until = std::max(quiet_until, m.cycles + message.size() * cycles_per_byte + PROGRAM_SETTLE);
    if (card && holds_program_change(message)) {
        next_send = std::max(next_send, m.cycles + PROGRAM_SETTLE);
        request_dump(card->kind);
    }
}

void CardSync::start_card_mode(machine::Machine& m) {
    if (!card) return;
    m.board.sh7750.sci_tx_log.clear();
    request_dump(card->kind);
    for (Bytes& r : name_requests(card->kind)) outbox.push(std::move(r));
    card->next_redump = m.cycles + REDUMP_INTERVAL;
    names_deadline = m.cycles + NAMES_WAIT;
}

void CardSync::pump(machine::Machine& m, Shared& shared) {
    const uint64_t now = m.cycles;
    std::vector<uint8_t>& sent = m.board.sh7750.sci_tx_log;

    // The card's answers, into the mirrors, and published when they changed.
    if (card) {
        const Bytes taken = std::exchange(sent, {});
        bool image_changed = false, names_changed = false;
        for (const Dt1& answer : card->parser.push(taken)) {
            image_changed |= card->image.apply(answer);
            names_changed |= card->names.apply(answer);
        }
        if (image_changed) {
            std::lock_guard lock(shared.card_image_lock);
            shared.card_image = card->image;
        }
        if (names_changed) {
            std::lock_guard lock(shared.patch_names_lock);
            shared.patch_names = card->names;
        }
        // Read the card again 1.5 s after the outbox last held something,
        // and every 1.5 s while idle, for changes made on the instrument.
        if (!outbox.empty()) {
            card->next_redump = now + REDUMP_INTERVAL;
        } else if (now >= card->next_redump) {
            request_dump(card->kind);
            card->next_redump = now + REDUMP_INTERVAL;
        }
    } else {
        // Nothing reads the synth's own output; left alone it would grow
        // into every snapshot.
        sent.clear();
    }

    // At most one message a pass, paced by its length.
    if (now >= next_send && !outbox.empty()) {
        const Queued q = *outbox.pop();
        next_send = now + gap + q.bytes.size() * cycles_per_byte;
        quiet_until = next_send + PROGRAM_SETTLE;
        m.board.sh7750.serial_rx_push(MIDI_CHANNEL, q.bytes);
        if (card && !is_sysex(q.bytes) && holds_program_change(q.bytes)) {
            next_send = std::max(next_send, now + PROGRAM_SETTLE);
            request_dump(card->kind);
        }
    }

    // A .syx transfer may have written patches: their names are read again
    // once it has gone.
    if (names_after_file && outbox.file_len() == 0) {
        names_after_file = false;
        if (card) {
            for (Bytes& r : name_requests(card->kind)) outbox.push(std::move(r));
            names_deadline = now + NAMES_WAIT;
        } else {
            catalog_refresh_at = now + CATALOG_DELAY;
        }
    }

    // The set-up is in place once none of its messages waits any more.
    if (!shared.controllers_assigned.load() && !setup_sent.empty()) {
        const auto& waiting = outbox.entries();
        const bool delivered = std::none_of(setup_sent.begin(), setup_sent.end(), [&](const Bytes& s) {
            return std::any_of(waiting.begin(), waiting.end(), [&](const Queued& q) { return q.bytes == s; });
        });
        if (delivered) shared.controllers_assigned.store(true);
    }

    publish_outbox(shared);
}

bool CardSync::traffic_pending(uint64_t now) const {
    const bool names_awaited = card && now < names_deadline && !card->names.is_complete();
    return names_awaited || !outbox.empty() || now < quiet_until || catalog_refresh_at.has_value();
}

void CardSync::publish_outbox(Shared& shared) const {
    shared.outbox_len.store(outbox.len());
    shared.outbox_file.store(outbox.file_len());
}

bool SynthSync::publish_synth(const machine::Machine& m, Shared& shared) {
    std::optional<SynthState> state = SynthState::read_from_machine(MachineView(m));
    if (!state) {
        if (last) {
            std::lock_guard lock(shared.synth_lock);
            shared.synth.reset();
        }
        last.reset();
        return false;
    }
    if (last && SynthState::same_params(*last, *state)) return true;
    generation = next_generation(generation);
    state->generation = generation;
    {
        std::lock_guard lock(shared.synth_lock);
        shared.synth = *state;
    }
    last = std::move(state);
    return true;
}

void SynthSync::refresh_catalog(const machine::Machine& m, Shared& shared) {
    auto catalog = std::make_shared<const SynthCatalog>(read_catalog(MachineView(m)));
    std::lock_guard lock(shared.catalog_lock);
    shared.catalog = std::move(catalog);
}

SetupSchedule SetupSchedule::at_start(const machine::Machine& m) {
    SetupSchedule s;
    s.setup_seen = os_signature_matches(MachineView(m));
    s.setup_deadline = m.cycles;
    return s;
}

// With the OS already running when the loop starts the set-up goes out on
// the first pass; after a cold boot or a restart, 40 s after the OS is seen.
void SetupSchedule::step(machine::Machine& m, CardSync& sync, Shared& shared) {
    const uint64_t now = m.cycles;
    const bool external = shared.external_clock.load();
    if (os_signature_matches(MachineView(m))) {
        const uint64_t deadline = setup_seen ? setup_deadline : now + SETUP_DELAY;
        setup_seen = true;
        if (now >= deadline && !setup_done) {
            std::vector<Bytes> messages = controllers::setup_messages();
            messages.push_back(controllers::clock_source_message(external));
            for (const Bytes& message : messages) sync.midi_raw(m, message);
            sync.setup_sent = std::move(messages);
            setup_done = true;
            clock_sent = external;
        } else {
            setup_deadline = deadline;
        }
    } else {
        // The OS restarted: what it was told is gone with it.
        if (setup_done) {
            sync.setup_sent.clear();
            shared.controllers_assigned.store(false);
            clock_sent.reset();
        }
        setup_seen = false;
        setup_done = false;
    }

    if (clock_sent && *clock_sent != external) {
        Bytes message = controllers::clock_source_message(external);
        std::erase_if(sync.setup_sent, [&](const Bytes& s) {
            return s.size() >= DT1_HEADER && std::equal(s.begin(), s.begin() + DT1_HEADER, message.begin());
        });
        sync.setup_sent.push_back(message);
        sync.midi_raw(m, std::move(message));
        clock_sent = external;
    }
}

}  // namespace kwo_engine::worker
