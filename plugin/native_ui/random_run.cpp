// The random run's frame step: waits for the output mute, queues the run's
// address-ordered, coalesced messages, waits until the engine has taken
// them, checks the engine's state against the target and lets the sound
// settle before the mute ends.
#include <algorithm>
#include <limits>
#include <utility>

#include "kwo/log.h"
#include "plugin/native_ui.h"
#include "plugin/native_ui/random.h"

namespace kwo_plugin::native_ui::random_run {

namespace {

using namespace std::chrono_literals;

constexpr Instant MUTE_WAIT = 50ms;
constexpr Instant SEND_GRACE = 5s;
constexpr Instant VERIFY_LIMIT = 2s;
constexpr Instant SETTLE = 150ms;

void enter(Run& run, Phase phase, Instant now) {
    run.phase = phase;
    run.phase_start = now;
}

// Builds the run's messages and queues them, bypassing `emit`.
void queue_messages(NativeUiState& state, Run& run, Actions& actions) {
    kwo_engine::SysexImage image = state.synth.sysex ? *state.synth.sysex : kwo_engine::SysexImage{};
    {
        // Every table address at the target's value, so that the gaps the
        // merge fills hold what the instrument will have.
        NativeUiState scratch(state.clock);
        scratch.synth = run.target;
        for (const random::Write& w : random::field_writes(scratch, run.target, run.is_undo, false))
            image.apply_dt1(w.message);
    }
    std::vector<random::Write> writes = random::field_writes(state, run.target, run.is_undo, true);
    random::sort_by_address(writes);
    writes = random::coalesce(std::move(writes), image);
    uint64_t bytes = 0;
    for (size_t i = 0; i < writes.size(); ++i) {
        bytes += writes[i].message.size();
        run.zone_tags.push_back(writes[i].zone);
        if (writes[i].zone) run.zone_end[*writes[i].zone & 15] = i + 1;
        actions.push_back(NativeAction::MidiRaw{std::move(writes[i].message)});
    }
    run.budget_ms = uint32_t(std::min<uint64_t>(bytes, std::numeric_limits<uint32_t>::max()));
    state.last_emitted.clear();
    // The frame's copy of the engine's queue was read before these went
    // out; counting them keeps this frame's progress at the start.
    state.sysex_queued = std::max(state.sysex_queued, state.sysex_queued + writes.size());
}

bool verified(const Run& run) {
    if (!run.engine_state) return false;
    return run.is_undo ? random::same_on_undo_table(*run.engine_state, run.target)
                       : random::same_on_table(*run.engine_state, run.target);
}

// One warning for a verification that ran out of time.
void warn_unverified(const Run& run) {
    const char* kind = run.is_undo ? "undo" : "roll";
    if (!run.engine_state) {
        KWO_WARN("kwo_plugin::native_ui", "random %s not verified within 2 s: no engine state arrived", kind);
        return;
    }
    size_t differing = 0, checked = 0;
    std::optional<std::pair<char, size_t>> first;
    const auto count = [&](char table, std::span<const random::Entry> entries) {
        for (size_t i = 0; i < entries.size(); ++i, ++checked) {
            if (random::same_field(entries[i], *run.engine_state, run.target)) continue;
            ++differing;
            if (!first) first = std::pair{table, i};
        }
    };
    count('T', random::TABLE);
    if (run.is_undo) count('U', random::UNDO_FX);
    KWO_WARN("kwo_plugin::native_ui",
             "random %s not verified within 2 s: %zu of %zu table entries differ from the instrument, the "
             "first %c %zu",
             kind, differing, checked, first ? first->first : 'T', first ? first->second : size_t(0));
}

}  // namespace

void start(NativeUiState& state, SynthState target, bool is_undo, std::optional<SynthState> engine_state) {
    Run run;
    run.phase_start = state.clock->now();
    run.target = std::move(target);
    run.engine_state = std::move(engine_state);
    run.is_undo = is_undo;
    state.run = std::move(run);
    state.renew_mute_pending = true;
}

void advance(NativeUiState& state, Instant now, Actions& actions) {
    if (!state.run) return;
    Run run = std::move(*state.run);
    state.run.reset();
    const Instant elapsed = std::max(now - run.phase_start, Instant(0));
    switch (run.phase) {
        case Phase::WaitMute:
            if (!state.mute_settled && elapsed < MUTE_WAIT) break;
            queue_messages(state, run, actions);
            enter(run, Phase::Sending, now);
            break;
        case Phase::Sending:
            if (state.sysex_queued == 0 || elapsed >= std::chrono::milliseconds(run.budget_ms) + SEND_GRACE)
                enter(run, Phase::Verifying, now);
            break;
        case Phase::Verifying:
            run.verified = verified(run);
            if (!run.verified && elapsed < VERIFY_LIMIT) break;
            if (!run.verified) warn_unverified(run);
            enter(run, Phase::Settling, now);
            break;
        case Phase::Settling:
            if (elapsed < SETTLE) break;
            state.last_emitted.clear();
            state.seen_generation = 0;
            actions.push_back(NativeAction::EndMute{});
            return;
    }
    actions.push_back(NativeAction::HoldMute{});
    state.run = std::move(run);
}

}  // namespace kwo_plugin::native_ui::random_run
