/*
 * Carries a roll or an undo to the card as a timed state machine: wait for the mute, send a phase,
 * check the readback, then send the next phase or finish. step does this without blocking,
 * advancing at most one step per call. build_phase works out the bytes of each phase and queues
 * them with requests for a fresh dump, whose answer is both the check and the starting point of
 * the next phase. Effect types go ahead of the other bytes when a run has several phases. finish
 * compares the last readback with the whole target and lifts the mute.
 */
#include "plugin/native_ui/card/random_run.h"

#include <algorithm>
#include <limits>

#include "kwo/log.h"
#include "plugin/native_ui/card.h"
#include "plugin/native_ui/card/random.h"

namespace kwo_plugin::native_ui::card::random_run {

namespace {

constexpr const char* LOG = "kwo_plugin::native_ui::card";
// Each limit below is measured from step_start, which is reset on entering a step.
constexpr Instant MUTE_WAIT = std::chrono::milliseconds(50);
constexpr Instant SEND_SLACK = std::chrono::seconds(5);
constexpr Instant READBACK_SETTLE = std::chrono::milliseconds(400);
constexpr Instant VERIFY_LIMIT = std::chrono::seconds(3);
constexpr Instant FINISH_WAIT = std::chrono::milliseconds(150);

// Only a byte marked 1 in `known` counts; the others may hold a value that did not come from the
// card.
bool received(const CardImage& image, size_t o) {
    return o < image.bytes.size() && o < image.known.size() && image.known[o] == 1;
}

uint8_t at(const Bytes& b, size_t o) { return o < b.size() ? b[o] : 0; }

void set(Bytes& b, size_t o, uint8_t v) {
    if (o < b.size()) b[o] = v;
}

// Phase 1 of 2, half sent, is (1 + 0.5) / 2 = 0.75 of the run.
float phase_share(const Run& run, float f) { return (float(run.phase) + f) / float(run.phases); }

// Shown progress must not fall. When a second type phase is added after the first of 2, the share
// drops from 1/2 to 1/3, and this holds it at 1/2.
void raise_progress(Run& run, float shown) { run.shown_progress = std::max(run.shown_progress, shown); }

bool is_last_phase(const Run& run) { return run.phase + 1 == run.phases; }

// The offsets a run covers: every roll entry of the kind, or for an undo every
// byte of every section.
std::vector<size_t> covered(const Run& run) {
    std::vector<size_t> out;
    if (run.undo) {
        for (const kwo_engine::DumpRegion& s : sections(run.kind))
            for (size_t o = s.offset; o < s.offset + s.length; ++o) out.push_back(o);
    } else {
        for (const random::Entry& e : random::table(run.kind)) out.push_back(e.param.offset);
        // Sorted and without duplicates, so finish counts each differing offset once and reports
        // the lowest one first.
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
    }
    return out;
}

// The data sets that move the card from `before` to `work`: per section, the
// changed offsets in groups that no type offset splits, each group sent from
// its first to its last offset in pieces of at most 128 bytes.
std::vector<Bytes> data_sets(const Run& run) {
    std::vector<Bytes> out;
    const std::vector<size_t> types = random::type_offsets(run.kind);
    // Both ends are excluded: a changed type byte may begin or end a group, while an unchanged one
    // between two changes splits it and so is not sent again. With 50 a type offset, changes at
    // 47, 49 and 51 give the groups 47..49 and 51..51.
    const auto type_between = [&](size_t a, size_t b) {
        return std::any_of(types.begin(), types.end(), [&](size_t t) { return t > a && t < b; });
    };
    const auto send = [&](size_t first, size_t last) {
        // Offsets 0 to 299 go out as 0..127, 128..255 and 256..299. Unchanged bytes inside a group
        // are sent too, with their value from `work`.
        for (size_t s = first; s <= last; s += 128) {
            const size_t end = std::min(s + 127, last);
            Bytes piece;
            for (size_t o = s; o <= end; ++o) piece.push_back(at(run.work, o));
            out.push_back(
                kwo_engine::card_sysex::dt1(run.kind, kwo_engine::card_base(run.kind) + uint32_t(s), piece));
        }
    };
    for (const kwo_engine::DumpRegion& section : sections(run.kind)) {
        std::optional<size_t> first, last;
        for (size_t o = section.offset; o < section.offset + section.length; ++o) {
            if (at(run.work, o) == at(run.before, o)) continue;
            if (last && type_between(*last, o)) {
                send(*first, *last);
                first.reset();
            }
            if (!first) first = o;
            last = o;
        }
        if (first) send(*first, *last);
    }
    return out;
}

void build_phase(CardUiState& state, Run& run, Actions& actions, Instant now) {
    if (run.phase > 0) {
        // A later phase starts from what the last one meant to write, corrected by what the card
        // reported. A byte that came back with another value then counts as changed and is written
        // if the target needs it.
        run.before = run.work;
        if (run.readback)
            for (size_t o = 0; o < run.before.size(); ++o)
                if (received(*run.readback, o)) run.before[o] = run.readback->bytes[o];
    }
    run.work = run.before;
    // With a single phase the types and all other bytes go out together.
    if (is_last_phase(run) && run.phase == 0) {
        run.work = run.target_image;
    } else if (is_last_phase(run)) {
        if (run.undo) {
            for (const kwo_engine::DumpRegion& s : sections(run.kind))
                for (size_t o = s.offset; o < s.offset + s.length; ++o)
                    set(run.work, o, at(run.target_image, o));
        } else {
            // Type bytes are left as they were reported, since the phases before this one have
            // dealt with them.
            for (const random::Entry& e : random::table(run.kind))
                if (!e.is_type) set(run.work, e.param.offset, at(run.target_image, e.param.offset));
        }
        state.image = run.work;
    } else {
        // Every phase but the last changes type bytes only.
        for (const size_t o : random::type_offsets(run.kind)) set(run.work, o, at(run.target_image, o));
    }
    std::vector<Bytes> messages = data_sets(run);
    // The dump requests follow the writes in the queue, so they ask for the card's contents after
    // the change.
    for (Bytes& m : kwo_engine::card_sysex::dump_requests(run.kind)) messages.push_back(std::move(m));
    run.message_count = messages.size();
    uint64_t bytes = 0;
    for (const Bytes& m : messages) bytes += m.size();
    run.message_bytes = uint32_t(std::min<uint64_t>(bytes, std::numeric_limits<uint32_t>::max()));
    for (Bytes& m : messages) actions.push_back(NativeAction::MidiRaw{std::move(m)});
    // The queue count was copied before these messages left: until the next
    // frame copies it again they count as waiting, so that the progress shown
    // in this frame does not take the phase as sent.
    state.sysex_queued = std::max(state.sysex_queued, state.sysex_queued + run.message_count);
    run.step = Run::Sending;
    run.step_start = now;
}

// Whether a type byte of the readback, as received, differs from the target.
bool type_disagrees(const Run& run) {
    if (!run.readback) return false;
    // A type byte that was not received is no disagreement, so a partial readback does not by
    // itself add a phase.
    for (const size_t o : random::type_offsets(run.kind))
        if (received(*run.readback, o) && run.readback->bytes[o] != at(run.target_image, o)) return true;
    return false;
}

// The run's end: confirmed when the last readback shows, as received, the
// target's value at every offset the run covers. Otherwise a warning, and an
// undo puts its target back so that UNDO is offered again.
Status finish(CardUiState& state, Run& run, Actions& actions) {
    // The mute ends whether or not the card confirmed the run.
    actions.push_back(NativeAction::EndMute{});
    state.generation = 0;
    state.edit_stamp.reset();
    state.last_message.clear();
    const char* what = run.undo ? "undo" : "roll";
    Status status = Status::Verified;
    if (!run.readback) {
        KWO_WARN(LOG, "the card did not confirm the %s: no readback arrived", what);
        status = Status::NotVerified;
    } else {
        size_t differing = 0;
        size_t first = 0;
        for (const size_t o : covered(run)) {
            // An offset that was not received counts as differing, just like a wrong value.
            if (received(*run.readback, o) && run.readback->bytes[o] == at(run.target_image, o)) continue;
            if (differing++ == 0) first = o;
        }
        if (differing > 0) {
            KWO_WARN(LOG, "the card did not confirm the %s: %zu offsets differ, the first at %zu", what,
                     differing, first);
            status = Status::NotVerified;
        }
    }
    // Moving the target out has to wait until the comparison above is done with it.
    if (status == Status::NotVerified && run.undo) state.undo_image = std::move(run.target_image);
    return status;
}

}  // namespace

bool readback_matches(const Run& run) {
    if (!run.readback) return false;
    for (const kwo_engine::DumpRegion& s : sections(run.kind))
        for (size_t o = s.offset; o < s.offset + s.length; ++o) {
            const uint8_t v = at(run.work, o);
            // Only bytes this phase changes are compared, so a phase without changes matches as
            // soon as there is a readback. The comparison is with `work`, not the final target,
            // which earlier phases have not reached yet.
            if (v == at(run.before, o)) continue;
            if (!received(*run.readback, o) || run.readback->bytes[o] != v) return false;
        }
    return true;
}

float progress(const Run& run, uint64_t sysex_queued) {
    float f = 0;
    switch (run.step) {
        case Run::Muting:
            f = 0;
            break;
        case Run::Sending:
            if (run.message_count == 0) {
                f = 1;
            } else {
                // Limited to the run's own count, because a longer queue would make the
                // subtraction wrap. With 10 messages, 4 of them waiting, 0.6 of the phase is sent.
                const uint64_t q = std::min(sysex_queued, run.message_count);
                f = float(run.message_count - q) / float(run.message_count);
            }
            break;
        case Run::Verifying:
        case Run::Finishing:
            f = 1;
            break;
    }
    return std::max(run.shown_progress, phase_share(run, f));
}

Status step(CardUiState& state, Run& run, Actions& actions) {
    const Instant now = state.now();
    const Instant elapsed = now - run.step_start;
    switch (run.step) {
        case Run::Muting:
            raise_progress(run, phase_share(run, 0));
            // Sending starts as soon as the output is muted, or after 50 ms without that, so a
            // missing mute cannot hold up the run.
            if (state.output_muted || elapsed >= MUTE_WAIT) build_phase(state, run, actions, now);
            return Status::Going;
        case Run::Sending: {
            raise_progress(run, progress(run, state.sysex_queued));
            // One millisecond per byte plus the slack: 2000 bytes may take 7 seconds before the
            // run moves on with messages still queued.
            const Instant allowance = std::chrono::milliseconds(run.message_bytes) + SEND_SLACK;
            if (state.sysex_queued == 0 || elapsed >= allowance) {
                run.step = Run::Verifying;
                run.step_start = now;
            }
            return Status::Going;
        }
        case Run::Verifying: {
            raise_progress(run, phase_share(run, 1));
            // The readback has to be newer than the start of this step, so one left from an
            // earlier phase does not count as settled.
            const bool settled =
                run.readback && run.readback_at > run.step_start && elapsed >= READBACK_SETTLE;
            // Waiting ends on a settled readback, on a match or after 3 seconds. A mismatch does
            // not stop the run; finish judges the result.
            if (!settled && !readback_matches(run) && elapsed < VERIFY_LIMIT) return Status::Going;
            if (run.phase + 1 < run.phases) {
                // Just before the last phase, types that still differ earn another type phase. The
                // limit of 4 bounds this: a run of 2 phases grows to 3, then 4, and then goes on
                // to its last phase regardless. The count must grow before build_phase, which uses
                // it to tell whether the phase is the last.
                if (run.phase + 2 == run.phases && run.phases < 4 && type_disagrees(run)) ++run.phases;
                ++run.phase;
                build_phase(state, run, actions, now);
            } else {
                run.step = Run::Finishing;
                run.step_start = now;
            }
            return Status::Going;
        }
        case Run::Finishing:
            raise_progress(run, phase_share(run, 1));
            // Holds the mute for another 150 ms after the check, because finish is what ends it.
            if (elapsed < FINISH_WAIT) return Status::Going;
            return finish(state, run, actions);
    }
    return Status::Going;
}

}  // namespace kwo_plugin::native_ui::card::random_run
