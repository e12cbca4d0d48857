#pragma once
// A card random run: moves the card to a rolled (or undone) image in phases,
// the type bytes before the values, reads the card back after each phase and
// keeps the output muted meanwhile.
#include <cstdint>
#include <optional>

#include "engine/card_sysex.h"
#include "plugin/native_ui.h"

namespace kwo_plugin::native_ui::card {
struct CardUiState;
}  // namespace kwo_plugin::native_ui::card

namespace kwo_plugin::native_ui::card::random_run {

using kwo_engine::Bytes;
using kwo_engine::CardImage;
using native_ui::random_run::Instant;

struct Run {
    enum Step : uint8_t { Muting = 0, Sending = 1, Verifying = 2, Finishing = 3 };

    Step step = Muting;
    Instant step_start{0};
    Bytes target_image;
    // The card's state before the current phase, and after it.
    Bytes before;
    Bytes work;
    std::optional<CardImage> readback;
    Instant readback_at{0};
    uint64_t message_count = 0;
    uint32_t message_bytes = 0;  // saturating
    float shown_progress = 0;
    bool undo = false;
    uint8_t kind = 0;
    uint8_t phases = 1;
    uint8_t phase = 0;
};

// How a frame left the run: none was there, it goes on, or it ended with the
// card confirming the target or not.
enum class Status : uint8_t { Idle, Going, Verified, NotVerified };

// A readback exists and, at every section byte the phase changes, it holds
// the byte as received with the phase's value.
bool readback_matches(const Run& run);

// One step of the run, on the run taken out of the state; its messages go to
// `actions`. At the end it pushes EndMute and leaves the state to take the
// engine's image again.
Status step(CardUiState& state, Run& run, Actions& actions);

// The progress a run shows: at least what it showed, and the phase's share.
float progress(const Run& run, uint64_t sysex_queued);

}  // namespace kwo_plugin::native_ui::card::random_run
