/*
 * Draws three equal columns, one for each effect block, from a table of descriptions. In a column
 * the type number is laid out first, since its width places the right arrow; the pointer areas are
 * then registered, and a click or wheel step becomes a new type. The number is drawn before that
 * change is written, so a new type appears on the next draw.
 */
#include "plugin/native_ui/card/md2/page_fx.h"

#include <array>
#include <string>

#include "plugin/native_ui/card/md2.h"
#include "plugin/native_ui/card/md2/params.h"
#include "plugin/native_ui/kit.h"

namespace kwo_plugin::native_ui::card::md2::page_fx {

namespace {

// Mixes the block's label into the id so that the same arrow in the three columns gets distinct
// ids; this relies on the labels being different.
ui::Id region(ui::Ui& ui, const char* tag, const char* label) { return ui::combine(ui.id(tag), label); }

void block(ui::Ui& ui, const ui::Rect& c, size_t i, CardUiState& state, Actions& actions) {
    const params::FxBlock& fx = params::FX_BLOCKS[i];
    const float cw = c.width() / 3, x = c.min.x + float(i) * cw, cy = c.min.y;
    const float xl = x + 16, ym = cy + 104;
    // The first column starts at the content's left edge and needs no separator.
    if (i >= 1) ui.line({x, cy}, {x, c.max.y}, kit::TRACK, 1.0f);
    kit::spaced_label(ui, ui::Align::left_center(), fx.label, kit::PRIMARY, xl, cy + 4, 8.0f, 1.6f);
    caption(ui, "TYPE", xl, cy + 52);

    const int32_t lo = fx.type.min, hi = fx.type.max;
    const uint8_t t = read_value(state, fx.type);
    const std::string text = fx.type.show.text(t);
    const ui::FontId font = kit::mono(ui, 40);
    const float tw = kit::text_width(ui, font, text);
    // The right arrow follows the measured text, so it moves when the number gains a digit.
    const float xc = xl + 22 + tw + 14;
    const ui::Response dec = ui.interact({{xl - 2, ym - 18}, {xl + 18, ym + 18}},
                                         region(ui, "md2_fx_dec", fx.label), ui::Sense::clicks());
    const ui::Response inc = ui.interact({{xc - 10, ym - 18}, {xc + 10, ym + 18}},
                                         region(ui, "md2_fx_inc", fx.label), ui::Sense::clicks());
    // The wheel area fills the gap between the arrows without overlap: it begins at xl + 18, where
    // the left one ends, and stops at xl + tw + 26, which is xc - 10.
    const ui::Response num = ui.interact({{xl + 18, ym - 24}, {xl + 22 + tw + 4, ym + 24}},
                                         region(ui, "md2_fx_num", fx.label), ui::Sense::hover());
    const float d = xl + 8;
    const std::array<ui::Vec2, 3> left{
        ui::Vec2{d - 4.95f, ym}, {d + 4.05f, ym - 5.85f}, {d + 4.05f, ym + 5.85f}};
    const std::array<ui::Vec2, 3> right{
        ui::Vec2{xc + 4.95f, ym}, {xc - 4.05f, ym - 5.85f}, {xc - 4.05f, ym + 5.85f}};
    ui.convex_filled(left, dec.hovered ? kit::PRIMARY : kit::SECONDARY);
    ui.convex_filled(right, inc.hovered ? kit::PRIMARY : kit::SECONDARY);
    ui.text({xl + 22, ym}, ui::Align::left_center(), text, font, kit::PRIMARY);

    const uint8_t now = read_value(state, fx.type);
    int32_t next = now;
    // One source acts per draw: the left arrow, then the right, then the wheel. The wheel also
    // works over the arrows, so the pointer need not be exactly on the number.
    if (kit::clicked(dec))
        next = cycle(now, lo, hi, -1);
    else if (kit::clicked(inc))
        next = cycle(now, lo, hi, 1);
    else if (num.hovered || dec.hovered || inc.hovered)
        if (const int32_t s = scroll_step(ui)) next = cycle(now, lo, hi, s);
    if (next != now) write_value(state, actions, fx.type, next);

    switch_toggle(ui, "fx_sw_" + std::to_string(i), {{xl, cy + 146}, {xl + 64, cy + 162}}, "ON", state,
                  actions, fx.switch_param);
    const std::array<Labelled, 1> level = {{{"LEVEL", fx.level}}};
    ring_grid(ui, "fx_level_" + std::to_string(i), 1, false, state, xl, cy + 192, cw - 32, actions, level);
    // The number of sends is also the grid's count, so blocks with different numbers of sends each
    // fill the same width. A block without sends skips the grid.
    if (!fx.sends.empty())
        ring_grid(ui, "fx_sends_" + std::to_string(i), unsigned(fx.sends.size()), true, state, xl, cy + 300,
                  cw - 32, actions, fx.sends);
}

}  // namespace

void draw(ui::Ui& ui, const ui::Rect& c, CardUiState& state, Actions& actions) {
    for (size_t i = 0; i < params::FX_BLOCKS.size(); ++i) block(ui, c, i, state, actions);
}

}  // namespace kwo_plugin::native_ui::card::md2::page_fx
