#pragma once
// Lazy device time. The run loop records how far devices lag behind the
// processor; they catch up before any device access, when processor time
// reaches the next cycle at which a device could change what the processor
// sees (the event cap), and at the end of each run.
#include <cstdint>

#include "machine/board.h"

namespace machine {

inline constexpr uint64_t NO_EVENT = UINT64_MAX;
inline constexpr uint64_t PANEL_POLL_BLOCK = 4096;

// Audio frame k (k >= 1) falls due at ceil(k * 800,000 / 147) cycles.
constexpr uint64_t frame_due(uint64_t k) { return (k / 147) * 800000 + ((k % 147) * 800000 + 146) / 147; }

// Moves device time from `from` to `to`, or in lazy mode only records the lag
// while `to` stays below the cap.
void advance_slow(Board& board, uint64_t& panel_cursor, uint64_t from, uint64_t to);

// The cycle at which the run loop must stop and let devices act. `base` is
// what device-relative countdowns count from.
uint64_t event_cap_base_at(const Board& board, uint64_t panel_cursor, uint64_t limit, uint64_t base,
                           uint64_t now);
uint64_t event_cap_miss(Board& board, uint64_t panel_cursor, uint64_t now);

// Firings of a periodic source at or before cycle t.
constexpr uint64_t irl_firings_until(const IrlSource& s, uint64_t t) {
    if (s.period == 0) return 0;
    uint64_t first = s.phase + s.period;
    return t < first ? 0 : (t - first) / s.period + 1;
}
// The first firing strictly after cycle t.
constexpr uint64_t irl_next_after(const IrlSource& s, uint64_t t) {
    uint64_t first = s.phase + s.period;
    if (t < first) return first;
    return first + ((t - first) / s.period + 1) * s.period;
}

}  // namespace machine
