/*
 * Keeps the interface's mirror of the synth in step with the engine while the user edits it. Local
 * edits and patch changes alter the mirror at once and queue MIDI messages as actions. States
 * coming back from the engine replace the mirror only when they would not undo a recent edit, a
 * patch choice still under way or a random run.
 */
#include "plugin/native_ui.h"

#include <algorithm>
#include <utility>

namespace kwo_plugin::native_ui {

namespace {

// Byte 2 is not compared, so any value passes there. The length test comes first and guards the
// indexing.
bool is_synth_dt1(const Bytes& m) {
    return m.size() >= 12 && m[0] == 0xF0 && m[1] == 0x41 && m[3] == 0x00 && m[4] == 0x53 && m[5] == 0x12;
}

SynthState default_synth() {
    SynthState s;
    s.sysex = std::make_shared<const kwo_engine::SysexImage>();
    return s;
}

}  // namespace

NativeUiState::NativeUiState() : NativeUiState(steady_clock()) {}

NativeUiState::NativeUiState(std::shared_ptr<const Clock> clock)
    : clock(std::move(clock)), synth(default_synth()) {}

// The end of the mute is requested only if a run existed, and a request already pending is kept.
void NativeUiState::cancel_run() {
    const bool had = run.has_value();
    run.reset();
    end_mute_pending = end_mute_pending || had;
    renew_mute_pending = false;
}

// Clearing `synced` makes the next engine state replace the mirror even during a drag or just
// after an edit.
void NativeUiState::forget_engine() {
    synced = false;
    seen_generation = 0;
    last_edit.reset();
    picker.reset();
    last_emitted.clear();
    pending_select.reset();
    cancel_run();
    undo.reset();
}

// Ignored during a run. Numbers above 511 become 511, and the message goes out even if the patch
// is already current.
void NativeUiState::select_patch(Actions& actions, uint16_t patch, const SynthCatalog* catalog) {
    if (run) return;
    const uint16_t p = std::min<uint16_t>(patch, 511);
    // Must compare before the mirror takes the new number, or no wait would ever start.
    if (p != synth.patch_number) pending_select = std::pair{p, now()};
    cancel_run();
    undo.reset();
    synth.patch_number = p;
    if (catalog && catalog->patches.size() > p) synth.name = catalog->patches[p].name;
    last_edit.reset();
    last_emitted.clear();
    actions.push_back(NativeAction::MidiRaw{kwo_engine::midi_select_patch(p)});
}

void NativeUiState::sync_from_engine(std::optional<SynthState> state, bool pointer_down) {
    const Instant t = now();
    if (!state) return;
    SynthState& s = *state;
    if (s.patch_number != synth.patch_number) {
        cancel_run();
        undo.reset();
    }
    if (pending_select) {
        const auto [p, since] = *pending_select;
        // Until SELECT_WAIT has passed, a state with another patch number is taken as older than
        // the choice and dropped.
        if (t - since < SELECT_WAIT && s.patch_number != p) {
            seen_generation = s.generation;
            return;
        }
        pending_select.reset();
    }
    if (run) {
        seen_generation = s.generation;
        run->engine_state = std::move(s);
        return;
    }
    const bool differs = !synced || s.patch_number != synth.patch_number;
    if (!differs) {
        // Neither return updates `seen_generation`, so the skipped state does not count as seen.
        if (pointer_down) return;
        if (last_edit && t - *last_edit <= EDIT_HOLD) return;
    }
    seen_generation = s.generation;
    synth = std::move(s);
    synced = true;
    last_emitted.clear();
}

void NativeUiState::emit(Actions& actions, Bytes message) {
    // A repeated message is not sent again but still extends the hold against engine states.
    last_edit = now();
    if (message == last_emitted) return;
    last_emitted = message;
    // The mirror's image follows the edit, so that a random run fills the
    // gaps between its writes with the values the instrument now holds. The
    // image is shared with published states: the edit goes into a copy.
    if (is_synth_dt1(message)) {
        auto image =
            std::make_shared<kwo_engine::SysexImage>(synth.sysex ? *synth.sysex : kwo_engine::SysexImage{});
        image->apply_dt1(message);
        synth.sysex = std::move(image);
    }
    actions.push_back(NativeAction::MidiRaw{std::move(message)});
}

std::optional<RunProgress> NativeUiState::progress() const {
    if (!run) return std::nullopt;
    RunProgress out;
    out.undoing = run->is_undo;
    out.mute_settled = mute_settled;
    if (run->phase == random_run::Phase::WaitMute) return out;
    const size_t total = run->zone_tags.size();
    size_t done = total;
    // Testing for a queue longer than the run prevents unsigned wraparound. With 40 messages and
    // 10 queued, 30 are done, the fraction is 0.75 and `current` is tag 30.
    if (run->phase == random_run::Phase::Sending)
        done = sysex_queued > total ? 0 : total - size_t(sysex_queued);
    out.fraction = total == 0 ? 1.0f : float(done) / float(total);
    if (done < total) out.current = run->zone_tags[done];
    for (size_t z = 0; z < 16; ++z) out.zones_done[z] = run->zone_end[z] && done >= *run->zone_end[z];
    return out;
}

}  // namespace kwo_plugin::native_ui
