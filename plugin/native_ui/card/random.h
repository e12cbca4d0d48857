#pragma once
// The card randomiser: which card bytes a roll changes and how (the entry
// tables), its generator, the roll itself, and what the randomiser row shows
// and does when its buttons are pressed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "plugin/native_ui/card.h"

namespace kwo_plugin::native_ui::card::random {

// One rolled byte. A discrete byte is redrawn over param.min..param.max with
// probability amount / 2; a continuous one moves by the amount towards a
// target drawn from roll_min..roll_max and is clamped to that range.
struct Entry {
    Param param;
    bool discrete = false;
    uint8_t roll_min = 0;
    uint8_t roll_max = 0;
    bool is_type = false;  // written in a phase of its own, before the others
};

// The entries of a card kind, in roll order (built anew on each call): MD-1
// 285, MD-2 (kind 1) 79; none for any other kind.
std::vector<Entry> table(uint8_t kind);
std::vector<Entry> md2_table();
// The offsets of the type entries in table order (MD-2: 0, 50, 182, 233).
std::vector<size_t> type_offsets(uint8_t kind);

// SplitMix64.
struct SplitMix64 {
    uint64_t state = 0;
    uint64_t next();
};

// The image a roll of `amount` with `seed` makes of `image`, or none when it
// equals `image` (also for an amount that is not above 0).
std::optional<Bytes> roll(uint8_t kind, std::span<const uint8_t> image, float amount, uint64_t seed);

// The wall-clock time since the Unix epoch in nanoseconds, 0 before it.
uint64_t wall_clock_seed();

// What the randomiser row shows.
struct RowView {
    std::string label;  // "RANDOM", "UNDOING…" or "ROLLING · N%"
    float progress = 0;
    bool busy = false;
    bool muted = false;
    bool can_roll = false;
    bool can_undo = false;
};
RowView row_view(const CardUiState& state);

// The roll button: with a complete image shown and no run, rolls the image
// and starts a run towards it, keeping the image from before the first roll
// as the undo image.
void press_roll(CardUiState& state, uint64_t seed);
// The UNDO button: with no run and an undo image that differs from the image,
// starts an undo run towards it.
void press_undo(CardUiState& state);

}  // namespace kwo_plugin::native_ui::card::random
