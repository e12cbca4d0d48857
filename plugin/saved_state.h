#pragma once
// The instance's saved state: the base64 text of the machine's last state
// delta, which the host's project keeps as "machine-state", the bytes a
// loaded project hands back for the next engine start, and the activity
// record that decides when "kwo-state" refreshes the text (quietly, or at the
// latest 300 s after the first unsaved activity).
//
// The refresh itself, the restore and the refresher thread are operations of
// the Hub (hub.h), implemented in hub_refresh.cpp. The audio thread touches
// only the atomics here: `dirty`, `dirty_since`, `held`, `last_note_on`,
// `last_program_change` and `input_since_start`.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kwo_plugin::state {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// The process-wide origin of every saved-state stamp, set on first use (at
// the latest when the first Hub is built).
Instant epoch();
// Nanoseconds from the epoch to `t`: 0 before it, saturating at the u64
// maximum.
uint64_t stamp(Instant t);
inline uint64_t now_stamp() { return stamp(Clock::now()); }

// What "kwo-state" looks at when it decides whether to refresh now.
struct Quiet {
    uint64_t dirty_since = 0;                 // stamp
    std::optional<Instant> last_input;        // the last editor input
    std::optional<Instant> last_refresh;      // the last refresh that reached an engine
    uint64_t last_program_change = 0;         // stamp + 1, 0 never
    uint64_t last_note_on = 0;                // stamp + 1, 0 never
    bool any_held = false;                    // a note is held on some channel
};

// Whether a dirty state is refreshed at `now`: always once it has been dirty
// for 300 s; otherwise only 2 s after the last editor input, 30 s after the
// last refresh, 10 s after the last program change and 5 s after the last
// note on, with no note held. Every limit is inclusive.
bool should_refresh(Instant now, const Quiet& quiet);

inline constexpr uint64_t FORCE_NS = 300'000'000'000;
inline constexpr uint64_t PROGRAM_QUIET_NS = 10'000'000'000;
inline constexpr uint64_t NOTE_QUIET_NS = 5'000'000'000;
inline constexpr std::chrono::seconds INPUT_QUIET{2};
inline constexpr std::chrono::seconds REFRESH_QUIET{30};

struct SavedState {
    // Held notes per channel: bit n % 64 of word n / 64 is note n.
    std::array<std::array<std::atomic<uint64_t>, 2>, 16> held{};

    std::mutex pending_lock;
    std::optional<std::vector<uint8_t>> pending;  // taken by the next engine start

    std::mutex text_lock;
    std::shared_ptr<const std::string> text = std::make_shared<const std::string>();

    std::mutex applied_lock;
    std::optional<uint64_t> applied;  // fingerprint of the bytes the last start took

    std::mutex last_input_lock;
    std::optional<Instant> last_input;

    std::mutex last_refresh_lock;
    std::optional<Instant> last_refresh;

    std::atomic<uint64_t> dirty_since{0};
    std::atomic<uint64_t> last_program_change{0};
    std::atomic<uint64_t> last_note_on{0};
    std::mutex refresh_lock;  // one refresh at a time
    std::atomic<bool> dirty{false};
    std::atomic<bool> refresher_started{false};
    std::atomic<bool> stopped{false};
    // Host MIDI or editor input came since the running engine was installed.
    // While it is clear and the engine's restore failed, a refresh is skipped,
    // so the project keeps the state the engine could not use until the user
    // plays or edits.
    std::atomic<bool> input_since_start{false};

    // Exchanges `dirty` with true; a state that was clean gets dirty_since now.
    void mark_dirty();
    // An editor input: last_input now, dirty, input_since_start.
    void note_input();
    // One MIDI message of 1 to 3 bytes passed to the engine: note on/off
    // update `held` and `last_note_on`, controllers 120 and 123 clear the
    // channel's notes, a program change sets `last_program_change`.
    void note_midi(const uint8_t* bytes, size_t len);
    // Clears every held note (after a panic).
    void clear_held();
    bool any_held() const;
    // `bytes` as padded base64 becomes the current text.
    void store(std::span<const uint8_t> bytes);
    // A shared copy of the current text.
    std::shared_ptr<const std::string> current_text();
    // The values should_refresh looks at, each read under its own lock.
    Quiet quiet();
};

}  // namespace kwo_plugin::state
