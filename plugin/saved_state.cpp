// The saved state: the activity record that decides when the machine's
// state is captured again, and the stored base64 text.
#include "plugin/saved_state.h"

#include <limits>

#include "plugin/state_codec.h"

namespace kwo_plugin::state {

namespace {

// Stamp + 1 of now, the form of an event that 0 reads as never; the largest
// stamp stays the largest.
uint64_t event_stamp() {
    const uint64_t s = now_stamp();
    return s == std::numeric_limits<uint64_t>::max() ? s : s + 1;
}

// Whether at least `limit` ns lie between the event stamp `event` (stamp + 1)
// and the stamp `now`; an event that never happened is long past.
bool event_quiet(uint64_t now, uint64_t event, uint64_t limit) {
    if (event == 0) return true;
    const uint64_t at = event - 1;
    return now >= at && now - at >= limit;
}

bool instant_quiet(Instant now, const std::optional<Instant>& last, std::chrono::seconds limit) {
    return !last || now - *last >= limit;
}

}  // namespace

Instant epoch() {
    // Process-wide: every instance's stamps count from the same origin.
    static const Instant origin = Clock::now();
    return origin;
}

uint64_t stamp(Instant t) {
    const Instant origin = epoch();
    if (t <= origin) return 0;
    // A steady-clock difference fits in the clock's signed count, hence in a u64.
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t - origin).count());
}

bool should_refresh(Instant now, const Quiet& quiet) {
    const uint64_t at = stamp(now);
    const uint64_t dirty_for = at > quiet.dirty_since ? at - quiet.dirty_since : 0;
    if (dirty_for >= FORCE_NS) return true;
    return instant_quiet(now, quiet.last_input, INPUT_QUIET) &&
           instant_quiet(now, quiet.last_refresh, REFRESH_QUIET) &&
           event_quiet(at, quiet.last_program_change, PROGRAM_QUIET_NS) &&
           event_quiet(at, quiet.last_note_on, NOTE_QUIET_NS) && !quiet.any_held;
}

void SavedState::mark_dirty() {
    if (!dirty.exchange(true)) dirty_since.store(now_stamp());
}

void SavedState::note_input() {
    {
        std::lock_guard g(last_input_lock);
        last_input = Clock::now();
    }
    mark_dirty();
    input_since_start.store(true);
}

void SavedState::note_midi(const uint8_t* bytes, size_t len) {
    if (len == 0) return;
    const uint8_t status = bytes[0];
    const uint8_t ch = status & 0x0F;
    auto word = [&](uint8_t note) -> std::atomic<uint64_t>& { return held[ch][(note & 0x7F) / 64]; };
    auto bit = [](uint8_t note) { return uint64_t{1} << ((note & 0x7F) % 64); };
    switch (status & 0xF0) {
        case 0x90:
            if (len != 3) return;
            if (bytes[2] > 0) {
                last_note_on.store(event_stamp());
                word(bytes[1]).fetch_or(bit(bytes[1]));
            } else {
                word(bytes[1]).fetch_and(~bit(bytes[1]));
            }
            return;
        case 0x80:
            if (len == 3) word(bytes[1]).fetch_and(~bit(bytes[1]));
            return;
        case 0xB0:
            if (len == 3 && (bytes[1] == 120 || bytes[1] == 123)) {
                held[ch][0].store(0);
                held[ch][1].store(0);
            }
            return;
        case 0xC0:
            last_program_change.store(event_stamp());
            return;
        default:
            return;
    }
}

void SavedState::clear_held() {
    for (auto& channel : held)
        for (auto& w : channel) w.store(0);
}

bool SavedState::any_held() const {
    for (const auto& channel : held)
        for (const auto& w : channel)
            if (w.load() != 0) return true;
    return false;
}

void SavedState::store(std::span<const uint8_t> bytes) {
    std::shared_ptr<const std::string> fresh = std::make_shared<const std::string>(encode_base64(bytes));
    {
        std::lock_guard g(text_lock);
        text.swap(fresh);
    }
    // The old text goes here, outside the lock, unless a reader still holds it.
}

std::shared_ptr<const std::string> SavedState::current_text() {
    std::lock_guard g(text_lock);
    return text;
}

Quiet SavedState::quiet() {
    Quiet q;
    q.dirty_since = dirty_since.load();
    {
        std::lock_guard g(last_input_lock);
        q.last_input = last_input;
    }
    {
        std::lock_guard g(last_refresh_lock);
        q.last_refresh = last_refresh;
    }
    q.last_program_change = last_program_change.load();
    q.last_note_on = last_note_on.load();
    q.any_held = any_held();
    return q;
}

}  // namespace kwo_plugin::state
