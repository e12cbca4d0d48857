#pragma once
// The HD skin's widget kit: text measured and drawn character by character
// with letter spacing, names fitted into a width, chevrons, segmented
// selectors, toggles, outline buttons and the page navigation line. Every
// operation runs while a frame is drawn, paints through the frame's painter
// and returns what the user did this frame; the kit keeps nothing between
// frames.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugin/ui.h"

namespace kwo_plugin::native_ui::kit {

// The dash that stands for a value not known (U+2013).
inline constexpr const char* DASH = "\xE2\x80\x93";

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

// ---- value ring, random controls and patch list ----

// One integer a ring edits; min <= max.
struct Ring {
    std::string name;  // label under the ring; may be empty
    int32_t value = 0;
    int32_t min = 0;
    int32_t max = 127;
    int32_t default_value = 0;
};
// Ring sizes: large (64 points), medium (44) and small (20, no texts).
enum RingSize : uint8_t { RING_LARGE = 0, RING_MEDIUM = 1, RING_SMALL = 2 };

// The round knob: drag (130 points a range, 520 with Shift), the wheel one
// step a notch, a double-click restores the default. The new value when it
// changed this frame.
std::optional<int32_t> value_ring_with(ui::Ui& ui, std::string_view key, const ui::Rect& box, uint8_t size,
                                       const Ring& ring, const std::function<std::string(int32_t)>& format);
// The same with the ring's own formatter (`ring_text`).
std::optional<int32_t> value_ring(ui::Ui& ui, std::string_view key, const ui::Rect& box, uint8_t size,
                                  const Ring& ring);
// A value in decimal, with "+" above 0 when the ring is signed (min < 0).
std::string ring_text(int32_t value, bool is_signed);

struct RandomControls {
    std::optional<float> progress;  // fraction of a running random run
    std::string label;              // caption of the random button
    bool muted = false;
    bool random_enabled = true;
    bool undo_enabled = false;
};
// The randomiser's row, centred on y between x and xr: (random pressed,
// UNDO pressed). `amount` (0..1) is changed by the slider.
std::pair<bool, bool> random_controls(ui::Ui& ui, std::string_view key, float& amount,
                                      const RandomControls& controls, float x, float xr, float y);

struct PatchListEntry {
    std::string number;               // "001"
    std::optional<std::string> name;  // none: an empty or unknown slot
};
struct PatchListResult {
    std::optional<size_t> hovered;
    std::optional<size_t> clicked;
};
// The 4 x 16 grid of patch cells, entry i in column i mod 4 and row i div 4.
PatchListResult patch_list(ui::Ui& ui, std::string_view key, const ui::Rect& rect,
                           std::span<const PatchListEntry> entries, std::optional<size_t> selected);

// ---- envelope graphs ----

// A polyline and draggable nodes over a dotted grid, in coordinates 0..1
// (y upwards). The node dragged this frame and the pointer's place.
std::optional<std::pair<size_t, ui::Vec2>> line_graph(ui::Ui& ui, std::string_view key, const ui::Rect& rect,
                                                      std::span<const ui::Vec2> points,
                                                      std::span<const ui::Vec2> nodes);

// An envelope packed attack | decay << 8 | sustain << 16 | release << 24.
struct EnvPoints {
    std::array<ui::Vec2, 6> polyline;
    std::array<ui::Vec2, 3> nodes;  // end of attack, end of decay, end of release
};
// The minimum width of a timed stage, the sustain plateau, and the extra
// width of a timed stage at 127 (in single precision, 0.21666665).
inline constexpr float ENV_MIN = 0.07f;
inline constexpr float ENV_PLATEAU = 0.14f;
inline constexpr float ENV_STAGE = (1.0f - ENV_PLATEAU - 3 * ENV_MIN) / 3.0f;
EnvPoints env_points(uint32_t env);
// The envelope with the bytes that `node` controls moved to (x, y).
uint32_t env_drag(uint32_t env, size_t node, float x, float y);
// `env_points` drawn by `line_graph`; the envelope a dragged node gives.
std::optional<uint32_t> env_graph(ui::Ui& ui, std::string_view key, const ui::Rect& rect, uint32_t env);

// x rounded half away from zero into an i32, saturating; NaN gives 0.
int32_t round_i32(float x);
// The wheel over a hovered control: the frame's smoothed vertical scroll
// delta is consumed when above 0.01, and gives the step (+1 or -1) when
// above 0.5, else 0. Nothing while not hovered.
int32_t wheel_step(ui::Ui& ui, bool hovered);

// The id of a kit widget: the tag, the key and an item number (when given)
// inside the enclosing id.
ui::Id widget_id(ui::Ui& ui, std::string_view tag, std::string_view key, std::optional<size_t> item = {});

}  // namespace kwo_plugin::native_ui::kit
