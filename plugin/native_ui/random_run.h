#pragma once
// The record of a random run: a randomised patch (or its undo) on its way to
// the instrument under an output mute.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/synth_state.h"
#include "plugin/ui/clock.h"

namespace kwo_plugin::native_ui::random_run {

using ui::Instant;

enum class Phase : uint8_t { WaitMute = 0, Sending = 1, Verifying = 2, Settling = 3 };

struct Run {
    // For zone z, the position just after the run's last message for it.
    std::array<std::optional<size_t>, 16> zone_end{};
    Phase phase = Phase::WaitMute;
    Instant phase_start{0};
    kwo_engine::SynthState target;
    // The zone of each queued message, or none.
    std::vector<std::optional<uint8_t>> zone_tags;
    // The latest engine state, parked here while the run exists.
    std::optional<kwo_engine::SynthState> engine_state;
    // Bytes of all queued messages (saturating), a time allowance in ms.
    uint32_t budget_ms = 0;
    bool is_undo = false;
    // The engine's state matched the target when verifying ended.
    bool verified = false;
};

}  // namespace kwo_plugin::native_ui::random_run
