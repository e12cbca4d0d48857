// The MD-1 page frame: the header with the tone and partial selectors, the
// key mode and the system keys; the selected page; the navigation line.
#include <algorithm>
#include <array>
#include <string>

#include "plugin/native_ui/card/md1.h"
#include "plugin/native_ui/card/md1/page_common.h"
#include "plugin/native_ui/card/md1/page_env.h"
#include "plugin/native_ui/card/md1/page_home.h"
#include "plugin/native_ui/card/md1/page_tone.h"
#include "plugin/native_ui/card/md1/page_wg.h"
#include "plugin/native_ui/card/md1/params.h"
#include "plugin/native_ui/card/page_patches.h"
#include "plugin/native_ui/kit.h"
#include "plugin/native_ui/system_keys.h"
#include "plugin/ui.h"

namespace kwo_plugin::native_ui::card::md1 {

namespace {

// Offset handed to params::patch. HOME and COMMON use the same 402, so the header shows the value
// COMMON's key mode words edit.
constexpr size_t KEY_MODE = 402;

// A header item: its caption, then its selector 8 px later; the selector's
// right edge.
float selector(ui::Ui& ui, std::string_view id, std::string_view caption, std::span<const std::string> labels,
               unsigned& field, float x, float y) {
    x += kit::spaced_label(ui, ui::Align::left_center(), caption, kit::SECONDARY, x, y, 7.5f, 1.0f) + 8;
    // The segment yields an index only when one is picked; otherwise the stored field stays as it
    // is.
    if (const auto chosen = kit::segment(ui, id, labels, field, x, y, 9)) field = unsigned(*chosen);
    return x + kit::segment_width(ui, labels, 9);
}

// x works as a cursor: each selector returns its right edge and the next item starts 24 px after
// it, so a longer label pushes the rest along. The key mode is only displayed here.
void header(ui::Ui& ui, float x, float y, CardUiState& state) {
    const std::array<std::string, 2> tones{"U", "L"}, partials{"1", "2"};
    x = selector(ui, "md1_tone", "TONE", tones, state.md1_tone, x, y) + 24;
    x = selector(ui, "md1_partial", "PARTIAL", partials, state.md1_partial, x, y) + 24;
    x += kit::spaced_label(ui, ui::Align::left_center(), "KEY", kit::SECONDARY, x, y, 7.5f, 1.0f) + 8;
    // The value indexes the name table directly, so the table needs an entry for each value
    // read_value can return for this parameter.
    kit::spaced_label(ui, ui::Align::left_center(),
                      params::KEY_MODES[read_value(state, params::patch(KEY_MODE).param)], kit::PRIMARY, x, y,
                      9, 1.0f);
}

void patches(ui::Ui& ui, const ui::Rect& content, CardUiState& state, Actions& actions) {
    const std::optional<uint8_t> chosen =
        page_patches::patches_page(ui, "md1_patches", content, state, program_label, state.md1_program);
    // The shown program moves only once program_change reports success; a refused change leaves
    // the old number selected.
    if (chosen && state.program_change(actions, *chosen)) state.md1_program = *chosen;
}

}  // namespace

unsigned selected_tone(const CardUiState& state) { return std::min(state.md1_tone, 1u); }
unsigned selected_partial(const CardUiState& state) { return std::min(state.md1_partial, 1u); }

void caption(ui::Ui& ui, std::string_view text, float x, float y) {
    kit::spaced_label(ui, ui::Align::left_center(), text, kit::SECONDARY, x, y, 7.5f, 1.2f);
}

std::string program_label(uint8_t program) {
    // Adding 1 to each digit makes both count from 1: program 13 gives bank 13 / 8 + 1 = 2 and
    // patch 13 % 8 + 1 = 6, so "26". Nothing limits the input to 63.
    return std::to_string((program / 8 + 1) * 10 + program % 8 + 1);
}

void draw(ui::Ui& ui, const ui::Rect& rect, CardUiState& state, Actions& actions) {
    const float x0 = rect.min.x, y0 = rect.min.y, x1 = rect.max.x, y1 = rect.max.y;
    ui.line({x0, y0 + 24}, {x1, y0 + 24}, kit::TRACK, 1.0f);
    const ui::Rect content{{x0 + 24, y0 + 40}, {x1 - 24, y1 - 40}};
    // Runs before the page switch, so a tone or partial picked here already applies to the page
    // drawn in the same call.
    header(ui, content.min.x, y0 + 12, state);
    system_keys(ui, {{x0, y0}, {x1, y0 + 24}}, state.system_keys, actions);

    switch (state.md1_page) {
        case PAGE_PATCHES:
            patches(ui, content, state, actions);
            break;
        case PAGE_TONE:
            page_tone::draw(ui, content, state, actions);
            break;
        case PAGE_WG:
            page_wg::draw(ui, content, state, actions);
            break;
        case PAGE_TVF:
        case PAGE_TVA:
            page_env::draw(ui, content, state, actions, state.md1_page == PAGE_TVA);
            break;
        case PAGE_COMMON:
            page_common::draw(ui, content, state, actions);
            break;
        // HOME also catches a stored page number outside the known ones, so the content area is
        // never left blank.
        default:
            page_home::draw(ui, content, state, actions);
            break;
    }

    // The index of the picked label is stored as the page number, so this order must match the
    // PAGE_ constants. The switch above has already run by then, so a new page appears on the next
    // draw.
    const std::array<std::string, 7> pages{"HOME", "PATCHES", "TONE", "WG", "TVF", "TVA", "COMMON"};
    if (const auto chosen = kit::nav_line(ui, "md1", {{x0, y1 - 40}, {x1, y1}}, pages, 24, state.md1_page))
        state.md1_page = unsigned(*chosen);
}

}  // namespace kwo_plugin::native_ui::card::md1
