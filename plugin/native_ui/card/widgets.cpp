// The card widgets: rings, ring rows and word selectors bound to one byte of
// the card image each, and the randomiser row.
#include <algorithm>
#include <string>
#include <vector>

#include "plugin/native_ui/card.h"
#include "plugin/native_ui/card/random.h"
#include "plugin/native_ui/kit.h"
#include "plugin/ui.h"

namespace kwo_plugin::native_ui::card {

// Edits one byte as a ring: `read_value` supplies it, the kit works on a copy limited to the
// param's range, and `write_value` runs just when the kit reports a change, so an untouched ring
// writes nothing.
void ring(ui::Ui& ui, std::string_view id, const ui::Rect& cell, RingSize size, std::string_view label,
          CardUiState& state, Actions& actions, const Param& param) {
    const uint8_t value = read_value(state, param);
    kit::Ring r;
    r.name = std::string(label);
    r.value = value;
    r.min = param.min;
    r.max = param.max;
    r.default_value = param.default_value;
    const Show& show = param.show;
    // The formatter holds a reference into `param`, so it must not be kept beyond this call.
    const std::optional<int32_t> changed =
        kit::value_ring_with(ui, id, cell, size, r, [&show](int32_t v) { return show.text(v); });
    if (changed) write_value(state, actions, param, *changed);
}

// Splits the row into cells of equal width. The cell height comes from the ring size, so the row's
// lower edge has no effect.
void ring_row(ui::Ui& ui, std::string_view id, const ui::Rect& row, RingSize size, CardUiState& state,
              Actions& actions, std::span<const Labelled> entries) {
    if (entries.empty()) return;
    const float width = row.width() / float(entries.size());
    // A size past the end of the table takes the last height instead of reading outside it.
    const float height = RING_CELL_HEIGHT[std::min<size_t>(size, RING_CELL_HEIGHT.size() - 1)];
    for (size_t i = 0; i < entries.size(); ++i) {
        const float left = row.min.x + float(i) * width;
        const ui::Rect cell{{left, row.min.y}, {left + width, row.min.y + height}};
        ring(ui, std::string(id) + "_" + std::to_string(i), cell, size, entries[i].label, state, actions,
             entries[i].param);
    }
}

float words(ui::Ui& ui, std::string_view id, CardUiState& state, Actions& actions, const Param& param,
            float x, float y, float size) {
    const auto* names = std::get_if<Show::Names>(&param.show.form);
    if (!names) return 0;
    const uint8_t value = read_value(state, param);
    // The exclusive end is limited by both the range and the name table. With min 1 and max 3,
    // five names give items 1 to 3, but three names give just 1 and 2.
    const size_t end = std::min(size_t(param.max) + 1, names->names.size());
    std::vector<std::string> labels;
    for (size_t i = param.min; i < end; ++i) labels.emplace_back(names->names[i]);
    // Items count from `param.min`: value 3 with min 1 selects item 2, and a chosen item gets min
    // added back before it is written.
    if (const std::optional<size_t> chosen = kit::segment(ui, id, labels, value - param.min, x, y, size))
        write_value(state, actions, param, int32_t(param.min + *chosen));
    return kit::segment_width(ui, labels, size);
}

// The row is drawn from a view taken before the presses are handled, so a press shows in a later
// frame. The slider changes `state.amount` in place during drawing, hence a roll pressed
// afterwards already finds the new amount.
void random_row(ui::Ui& ui, std::string_view id, CardUiState& state, float left, float right, float y) {
    const random::RowView view = random::row_view(state);
    kit::RandomControls controls;
    if (view.busy) controls.progress = view.progress;
    controls.label = view.label;
    controls.muted = view.muted;
    controls.random_enabled = view.can_roll;
    controls.undo_enabled = view.can_undo;
    const auto [rolled, undone] = kit::random_controls(ui, id, state.amount, controls, left, right, y);
    if (rolled) random::press_roll(state, random::wall_clock_seed());
    if (undone) random::press_undo(state);
}

}  // namespace kwo_plugin::native_ui::card
