#pragma once
// The MD-2 card pages: the frame (header strip with the algorithm stepper,
// voice mode, tempo and system keys; the selected page; the navigation line)
// and the small widgets the MD-2 pages share. Every value is read from the
// card image each frame and every edit goes out through `set_bytes` or
// `program_change`; the pages keep nothing of their own between frames.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "plugin/native_ui/card.h"
#include "plugin/ui.h"

namespace kwo_plugin::native_ui::card::md2 {

// Page indices of `CardUiState::md2_page`; any other value draws HOME.
enum Page : unsigned { HOME = 0, PATCHES = 1, CARRIER = 2, MOD = 3, VOCODER = 4, EQ_AMP = 5, FX = 6 };
inline constexpr std::array<const char*, 7> PAGE_NAMES = {"HOME",    "PATCHES",  "CARRIER", "MOD",
                                                          "VOCODER", "EQ / AMP", "FX"};

// The content rectangle of an area: inset 24 at the sides, 40 at top and
// bottom.
ui::Rect content(const ui::Rect& area);

// The image byte at `offset`, 0 beyond the image.
uint8_t byte_at(std::span<const uint8_t> image, size_t offset);

// A caption: size 7.5, spacing 1.2, grey, left edge and vertical centre at
// (x, y).
void caption(ui::Ui& ui, std::string_view text, float x, float y);
// A switch byte as a kit toggle: any non-zero value shows on; a click writes
// the opposite as 0 or 1.
void switch_toggle(ui::Ui& ui, std::string_view id, const ui::Rect& rect, std::string_view text,
                   CardUiState& state, Actions& actions, const Param& param);

// One frame of the MD-2 pages in `area`.
void draw(ui::Ui& ui, const ui::Rect& area, CardUiState& state, Actions& actions);

// One wheel step of the frame (-1, 0 or +1). A movement above 0.01 is taken
// from the frame's smoothed scroll delta so that nothing else scrolls with
// it; only one above 0.5 counts as a step.
int32_t scroll_step(ui::Ui& ui);

// n + 1 (in 8 bits) as three digits: 0 gives "001", 63 "064", 255 "000".
std::string three_digits(uint8_t n);

// c moved by `step` within lo..hi, wrapping at both ends (lo <= hi).
int32_t cycle(int32_t c, int32_t lo, int32_t hi, int32_t step);

// The tempo (tenths of BPM) after a drag by `delta` points in one frame:
// 0.2 BPM a point right or up, clamped to 200..2500.
uint16_t tempo_dragged(uint16_t tenths, ui::Vec2 delta);
// After `step` wheel steps: 1 BPM a step, clamped.
uint16_t tempo_stepped(uint16_t tenths, int32_t step);

// A row of card rings from (x, y), `columns` equal cells over `width`
// (medium rings in 60-point cells when `compact`, else large in 80-point
// cells); entry i has the id `prefix` + "_" + i. Entries beyond the column
// count continue to the right.
void ring_grid(ui::Ui& ui, std::string_view prefix, unsigned columns, bool compact, CardUiState& state,
               float x, float y, float width, Actions& actions, std::span<const Labelled> entries);

// A large value word at (x, y) (left edge, vertical centre) that steps to the
// next value on a click and either way on the wheel, wrapping; its hit
// rectangle.
ui::Rect hero_word(ui::Ui& ui, std::string_view id, CardUiState& state, Actions& actions, float x, float y,
                   const Param& param);

}  // namespace kwo_plugin::native_ui::card::md2
