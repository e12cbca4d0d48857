/*
 * Draws and hit-tests the basic widgets of the native pages, working on text one code point at a
 * time. Widths are sums of single-character advances plus letter spacing, which is why measured
 * and drawn labels agree. An interactive widget registers its area first, colours itself by the
 * response, then returns what was clicked. It leaves the caller's value alone, so the caller must
 * store the choice and the new look follows in the next frame.
 */
#include "plugin/native_ui/kit.h"

#include <algorithm>
#include <cmath>

#include "kwo/strfmt.h"
#include "plugin/skin.h"

namespace kwo_plugin::native_ui::kit {

namespace {

constexpr std::string_view ELLIPSIS = "\xE2\x80\xA6";  // U+2026

// The length of the UTF-8 sequence starting with `lead`, or 1 for a byte
// that starts none.
size_t sequence_length(unsigned char lead) {
    // The leading one bits give the length: 0xE2 is 1110 0010, so three bytes. A stray
    // continuation byte such as 0x80 matches none of the masks and counts as one, so the caller
    // still moves forward.
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

// The spaced width of `text`: its width plus `spacing` between characters.
float spaced_width(ui::Ui& ui, const ui::FontId& font, std::string_view text, float spacing) {
    const size_t n = characters(text).size();
    // The test for zero matters because `n` is unsigned: 0 - 1 would wrap to a huge count.
    return text_width(ui, font, text) + spacing * float(n > 0 ? n - 1 : 0);
}

// Drops characters from the end of `text` until it fits with "…".
std::string shorten(ui::Ui& ui, const ui::FontId& font, std::string_view text, float max_width) {
    // `bytes` equals the total length of the pieces still in `chars`, so `back()` is valid while
    // it is above 0 and a cut falls between characters.
    std::vector<std::string_view> chars = characters(text);
    size_t bytes = text.size();
    while (bytes > 0) {
        std::string t(text.substr(0, bytes));
        t += ELLIPSIS;
        if (text_width(ui, font, t) <= max_width) return t;
        bytes -= chars.back().size();
        chars.pop_back();
    }
    // Reached when not even one character fits beside the ellipsis, which is returned even if it
    // is itself wider than the limit.
    return std::string(ELLIPSIS);
}

}  // namespace

ui::FontId mono(ui::Ui& ui, float size) {
    return skin::named(ui, "Geist Mono", ui::Family{ui::Family::Monospace, {}}, size);
}

ui::FontId proportional(ui::Ui& ui, float size) {
    return skin::named(ui, "Geist", ui::Family{ui::Family::Proportional, {}}, size);
}

// The pieces are views into `text`, which must outlive them. Joined together they give back every
// byte of it, a property `shorten` relies on when it counts bytes.
std::vector<std::string_view> characters(std::string_view text) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < text.size()) {
        size_t n = sequence_length(static_cast<unsigned char>(text[i]));
        // A sequence cut off by the end of the text falls back to its first byte alone.
        if (i + n > text.size()) n = 1;
        // A byte that does not continue the sequence reduces it to one byte, which also ends this
        // loop. In E2 28 A1 the 28 fails, so E2 stands alone and scanning resumes at 28.
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) n = 1;
        out.push_back(text.substr(i, n));
        i += n;
    }
    return out;
}

bool clicked(const ui::Response& r) { return r.clicked; }

void stroke_inside(ui::Ui& ui, const ui::Rect& rect, ui::Color color, float width,
                   std::array<float, 4> corners) {
    // Insets by half the stroke: with width 1, an edge from 10 to 20 becomes 10.5 to 19.5, so a
    // line centred on that path ends at the given edge.
    const float h = width / 2;
    ui.rect_stroke({{rect.min.x + h, rect.min.y + h}, {rect.max.x - h, rect.max.y - h}}, color, width,
                   corners);
}

// Nests tag, key and item inside the enclosing id. The tag keeps a toggle and a button with the
// same key apart; with an empty tag the key sits directly in the enclosing id.
ui::Id widget_id(ui::Ui& ui, std::string_view tag, std::string_view key, std::optional<size_t> item) {
    ui::Id id = tag.empty() ? ui.id(key) : ui::combine(ui.id(tag), key);
    if (item) id = ui::combine(id, kwo::strfmt("%zu", *item));
    return id;
}

float text_width(ui::Ui& ui, const ui::FontId& font, std::string_view text) {
    float w = 0;
    for (std::string_view c : characters(text)) w += ui.text_size(c, font).x;
    return w;
}

float spaced_label(ui::Ui& ui, ui::Align anchor, std::string_view text, ui::Color color, float x, float y,
                   float size, float spacing) {
    const ui::FontId font = mono(ui, size);
    const std::vector<std::string_view> chars = characters(text);
    // The whole width must be known before the first character is drawn, since the anchor shifts
    // by a share of it: 0.5 with a width of 40 starts 20 points left of `x`.
    float width = spacing * float(chars.empty() ? 0 : chars.size() - 1);
    std::vector<float> advances;
    advances.reserve(chars.size());
    for (std::string_view c : chars) {
        advances.push_back(ui.text_size(c, font).x);
        width += advances.back();
    }
    if (chars.empty()) return width;
    float left = x - anchor.x * width;
    for (size_t i = 0; i < chars.size(); ++i) {
        ui.text({left, y}, {0, anchor.y}, chars[i], font, color);
        left += advances[i] + spacing;
    }
    return width;
}

std::pair<std::string, float> fit_name(ui::Ui& ui, std::string_view name, float max_width, float largest,
                                       float smallest) {
    const float w = text_width(ui, proportional(ui, largest), name);
    // Assumes width grows in proportion to size: a name 160 wide at size 16 gets size 10 for a
    // limit of 100. If `smallest` is 12 it stays at 12 and is shortened below. `smallest` must not
    // exceed `largest`, as `std::clamp` requires.
    const float size = w <= max_width ? largest : std::clamp(max_width * largest / w, smallest, largest);
    const ui::FontId font = proportional(ui, size);
    // Measured again, because advances need not scale exactly with the size and the clamp may have
    // stopped the shrinking early.
    if (text_width(ui, font, name) <= max_width) return {std::string(name), size};
    return {shorten(ui, font, name, max_width), size};
}

std::string ellipsize(ui::Ui& ui, const ui::FontId& font, std::string_view text, float max_width) {
    if (text_width(ui, font, text) <= max_width) return std::string(text);
    return shorten(ui, font, text, max_width);
}

size_t draw_chevron(ui::Ui& ui, int8_t direction, ui::Color color, float cx, float cy, float s) {
    std::array<ui::Vec2, 3> p;
    if (direction == 1)
        p = {
            ui::Vec2{cx + 0.55f * s, cy}, {cx - 0.45f * s, cy - 0.65f * s}, {cx - 0.45f * s, cy + 0.65f * s}};
    else if (direction == -1)
        p = {
            ui::Vec2{cx - 0.55f * s, cy}, {cx + 0.45f * s, cy - 0.65f * s}, {cx + 0.45f * s, cy + 0.65f * s}};
    else
        p = {ui::Vec2{cx, cy + 0.5f * s}, {cx - 0.65f * s, cy - 0.4f * s}, {cx + 0.65f * s, cy - 0.4f * s}};
    // Taken before the fill is added, so the count is the index the triangle will get.
    const size_t index = ui.context().shapes().size();
    ui.convex_filled(p, color);
    return index;
}

std::optional<size_t> segment(ui::Ui& ui, std::string_view key, std::span<const std::string> labels,
                              size_t selected, float x, float y, float size) {
    const ui::FontId font = mono(ui, size);
    std::optional<size_t> chosen;
    for (size_t i = 0; i < labels.size(); ++i) {
        const float w = spaced_width(ui, font, labels[i], 1.0f);
        // The area reaches 4 points past the text on both sides. With the 14-point gap between
        // items, neighbouring areas stay 6 points apart.
        const ui::Response r = ui.interact({{x - 4, y - size}, {x + w + 4, y + size}},
                                           widget_id(ui, "kit_seg", key, i), ui::Sense::clicks());
        const ui::Color color = i == selected ? ACCENT : r.hovered ? PRIMARY : SECONDARY;
        spaced_label(ui, ui::Align::left_center(), labels[i], color, x, y, size, 1.0f);
        // Clicking the selected item reports nothing, so callers can treat a result as a real
        // change.
        if (clicked(r) && i != selected) chosen = i;
        x += w + 14;
    }
    return chosen;
}

float segment_width(ui::Ui& ui, std::span<const std::string> labels, float size) {
    if (labels.empty()) return 0;
    const ui::FontId font = mono(ui, size);
    // The 14 must match the gap in `segment`, or whatever is placed after the row will shift.
    // Labels 20 and 30 wide give 64, with no gap after the last.
    float w = 14 * float(labels.size() - 1);
    for (const std::string& l : labels) w += spaced_width(ui, font, l, 1.0f);
    return w;
}

// Returns the click, not the new state; the caller flips its own flag.
bool toggle(ui::Ui& ui, std::string_view key, const ui::Rect& rect, std::string_view label, bool on) {
    const ui::Response r = ui.interact(rect, widget_id(ui, "kit_toggle", key), ui::Sense::clicks());
    // Half the height makes the ends round: a height of 15 gives 7.5, rounded to 8.
    const float radius = std::clamp(std::round(rect.height() / 2), 0.0f, 255.0f);
    stroke_inside(ui, rect, r.hovered ? SECONDARY : OUTLINE, 1.0f, {radius, radius, radius, radius});
    const float cy = rect.center().y;
    float x = rect.min.x + 9;
    ui::Color color = r.hovered ? SECONDARY : DISABLED;
    if (on) {
        ui.circle_filled({rect.min.x + 8, cy}, 2.2f, PRIMARY);
        x = rect.min.x + 16;
        color = PRIMARY;
    }
    spaced_label(ui, ui::Align::left_center(), label, color, x, cy, 7.5f, 0.6f);
    return clicked(r);
}

bool outline_button(ui::Ui& ui, std::string_view key, const ui::Rect& rect, std::string_view label,
                    bool enabled) {
    // A disabled button senses just hovering, and the return value checks `enabled` once more.
    const ui::Response r = ui.interact(rect, widget_id(ui, "kit_button", key),
                                       enabled ? ui::Sense::clicks() : ui::Sense::hover());
    const bool lit = r.hovered && enabled;
    stroke_inside(ui, rect, lit ? SECONDARY : OUTLINE, 1.0f, {2, 2, 2, 2});
    const ui::Color color = !enabled ? DISABLED : lit ? SECONDARY : PRIMARY;
    const ui::Vec2 c = rect.center();
    spaced_label(ui, ui::Align::center(), label, color, c.x, c.y, 7.5f, 1.0f);
    return enabled && clicked(r);
}

std::optional<size_t> nav_line(ui::Ui& ui, std::string_view key, const ui::Rect& rect,
                               std::span<const std::string> labels, float inset, size_t current) {
    ui.line(rect.min, {rect.max.x, rect.min.y}, TRACK, 1.0f);
    const size_t n = labels.size();
    if (n == 0) return std::nullopt;
    const ui::FontId font = mono(ui, 9);
    std::vector<float> w(n), x(n);
    float total = 0;
    for (size_t i = 0; i < n; ++i) total += w[i] = spaced_width(ui, font, labels[i], 2.0f);
    const float a = rect.min.x + inset, b = rect.max.x - inset;
    if (n == 1) {
        x[0] = a + (b - a - w[0]) / 2;
    } else {
        // Equal gaps go between the labels, not equal cells around them. Widths 40, 60 and 52
        // between 24 and 376 leave a gap of 100, so the labels start at 24, 164 and 324 and the
        // last ends at 376. A single label is centred separately, as n - 1 would be zero here.
        const float gap = (b - a - total) / float(n - 1);
        x[0] = a;
        for (size_t i = 1; i < n; ++i) x[i] = x[i - 1] + w[i - 1] + gap;
    }
    std::optional<size_t> chosen;
    for (size_t i = 0; i < n; ++i) {
        // Neighbouring areas meet in the middle of the gap, and the outer ones run to the
        // rectangle's edges, so the insets can be clicked too. A label from 24 to 64 followed by
        // one at 164 ends its area at 114.
        const float left = i == 0 ? rect.min.x : (x[i - 1] + w[i - 1] + x[i]) / 2;
        const float right = i + 1 == n ? rect.max.x : (x[i] + w[i] + x[i + 1]) / 2;
        const ui::Response r = ui.interact({{left, rect.min.y + 1}, {right, rect.max.y}},
                                           widget_id(ui, "", key, i), ui::Sense::clicks());
        const ui::Color color = i == current || r.hovered ? PRIMARY : SECONDARY;
        spaced_label(ui, ui::Align::left_center(), labels[i], color, x[i], rect.min.y + 26, 9, 2.0f);
        if (i == current) ui.circle_filled({x[i] + w[i] / 2, rect.min.y + 8}, 2.5f, ACCENT);
        if (clicked(r) && i != current) chosen = i;
    }
    return chosen;
}

}  // namespace kwo_plugin::native_ui::kit
