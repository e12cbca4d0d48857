#pragma once
// The HD skin's widget kit: text measured and drawn character by character
// with letter spacing, names fitted into a width, chevrons, segmented
// selectors, toggles, outline buttons and the page navigation line. Every
// operation runs while a frame is drawn, paints through the frame's painter
// and returns what the user did this frame; the kit keeps nothing between
// frames.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugin/ui.h"

namespace kwo_plugin::native_ui::kit {

// The kit's colours.
inline constexpr ui::Color PRIMARY = ui::Color::hex(0xEDEDED);
inline constexpr ui::Color SECONDARY = ui::Color::hex(0x8A8A8A);
inline constexpr ui::Color DISABLED = ui::Color::hex(0x4E4E4E);
inline constexpr ui::Color OUTLINE = ui::Color::hex(0x3A3A3A);
inline constexpr ui::Color TRACK = ui::Color::hex(0x2A2A2A);
inline constexpr ui::Color ACCENT = ui::Color::hex(0xFF5A1F);

// "Geist Mono" (monospace fallback) and "Geist" (proportional fallback).
ui::FontId mono(ui::Ui& ui, float size);
ui::FontId proportional(ui::Ui& ui, float size);

// The text's code points as UTF-8 pieces, each kept whole; a malformed byte
// is a piece of its own.
std::vector<std::string_view> characters(std::string_view text);

// Whether the kit counts `r` as clicked this frame: a click of the primary
// button on the widget.
bool clicked(const ui::Response& r);

// An outline of `width` lying inside the rectangle's edge.
void stroke_inside(ui::Ui& ui, const ui::Rect& rect, ui::Color color, float width,
                   std::array<float, 4> corners = {});

// The sum of the characters' advances; no kerning, no spacing.
float text_width(ui::Ui& ui, const ui::FontId& font, std::string_view text);
// Draws `text` one character at a time with `spacing` between characters;
// the anchor's horizontal part places the whole width, its vertical part
// passes through. Returns the width.
float spaced_label(ui::Ui& ui, ui::Align anchor, std::string_view text, ui::Color color, float x, float y,
                   float size, float spacing);
// Shrinks `name` (in "Geist") towards `smallest`, then shortens it with "…".
std::pair<std::string, float> fit_name(ui::Ui& ui, std::string_view name, float max_width, float largest,
                                       float smallest);
// `text` unchanged when it fits, else its longest prefix that fits with "…".
std::string ellipsize(ui::Ui& ui, const ui::FontId& font, std::string_view text, float max_width);
// A filled triangle pointing right (1), left (-1) or down (anything else);
// returns the index of its shape in the frame's recording.
size_t draw_chevron(ui::Ui& ui, int8_t direction, ui::Color color, float cx, float cy, float s);

// A row of text items, one selected; the index of a newly chosen item.
std::optional<size_t> segment(ui::Ui& ui, std::string_view key, std::span<const std::string> labels,
                              size_t selected, float x, float y, float size);
// The width `segment` occupies from its x.
float segment_width(ui::Ui& ui, std::span<const std::string> labels, float size);
// A pill switch with a label; whether it was clicked.
bool toggle(ui::Ui& ui, std::string_view key, const ui::Rect& rect, std::string_view label, bool on);
// A text button drawn as an outline; whether it was clicked (never when
// disabled).
bool outline_button(ui::Ui& ui, std::string_view key, const ui::Rect& rect, std::string_view label,
                    bool enabled);
// Labels spread over the rectangle's width between the insets, a marker over
// the current one; the index of a newly chosen item.
std::optional<size_t> nav_line(ui::Ui& ui, std::string_view key, const ui::Rect& rect,
                               std::span<const std::string> labels, float inset, size_t current);

// The id of a kit widget: the tag, the key and an item number (when given)
// inside the enclosing id.
ui::Id widget_id(ui::Ui& ui, std::string_view tag, std::string_view key, std::optional<size_t> item = {});

}  // namespace kwo_plugin::native_ui::kit
