// The Setup window's widgets (one dark look with an orange accent, outlined
// pill buttons, spaced capital labels, a header with a close cross, thin
// separators and segmented selectors) and the skin switch.
#include <imgui/imgui.h>

#include <algorithm>
#include <cmath>

#include "plugin/editor.h"
#include "plugin/editor/window_scale.h"
#include "plugin/native_ui/kit.h"

namespace kwo_plugin::editor {

namespace {

namespace kit = native_ui::kit;

// The two skins' reference zooms: the default sizes 800 × 600 and 1040 × 381.
constexpr float HD_ZOOM = 1.25f;
// The LCD panel's 1560 × 572 points times two thirds give 1040 × 381.3.
constexpr float LCD_ZOOM = 0.6666667f;

// Takes 0xRRGGBB and makes it opaque: 0xFF5A1F becomes red 255, green 90, blue 31.
ImVec4 rgb(uint32_t hex) {
    return ImGui::ColorConvertU32ToFloat4(IM_COL32((hex >> 16) & 0xFF, (hex >> 8) & 0xFF, hex & 0xFF, 0xFF));
}

}  // namespace

// Writes into the style of the current ImGui context and puts nothing back, so a caller that needs
// the earlier look must save it first.
void popover_style(ui::Ui&) {
    ImGuiStyle& style = ImGui::GetStyle();
    ImVec4* c = style.Colors;
    c[ImGuiCol_Text] = rgb(0xEDEDED);
    c[ImGuiCol_TextDisabled] = rgb(0x8A8A8A);
    c[ImGuiCol_Border] = rgb(0x3A3A3A);
    c[ImGuiCol_Button] = c[ImGuiCol_FrameBg] = rgb(0x2A2A2A);
    c[ImGuiCol_ButtonHovered] = c[ImGuiCol_FrameBgHovered] = rgb(0x1A1A1A);
    c[ImGuiCol_ButtonActive] = c[ImGuiCol_FrameBgActive] = rgb(0x1A1A1A);
    c[ImGuiCol_TextSelectedBg] = rgb(0xFF5A1F);
    c[ImGuiCol_SliderGrab] = c[ImGuiCol_SliderGrabActive] = rgb(0xFF5A1F);
    c[ImGuiCol_CheckMark] = rgb(0xFF5A1F);
    // The troughs of text fields and sliders.
    c[ImGuiCol_ChildBg] = rgb(0x0A0A0A);
    style.FrameRounding = style.GrabRounding = 4;
    style.FrameBorderSize = 1;
}

// Returns true when the cross is clicked; closing is left to the caller. The hit area is 20 points
// square around a 9-point cross, and the title is part of its id, so headers with different titles
// do not share a close button.
bool popover_header(ui::Ui& ui, std::string_view title) {
    const ui::Rect row = ui.allocate({ui.available_width(), 22});
    const float cy = row.center().y;
    kit::spaced_label(ui, ui::Align::left_center(), title, kit::PRIMARY, row.min.x, cy, 11, 1.5f);
    const ui::Vec2 c{row.max.x - 8, cy};
    const ui::Response r = ui.interact({{c.x - 10, c.y - 10}, {c.x + 10, c.y + 10}},
                                       ui::combine(ui.id("popover_close"), title), ui::Sense::clicks());
    const ui::Color color = r.hovered ? kit::PRIMARY : kit::SECONDARY;
    ui.line({c.x - 4.5f, c.y - 4.5f}, {c.x + 4.5f, c.y + 4.5f}, color, 1.2f);
    ui.line({c.x - 4.5f, c.y + 4.5f}, {c.x + 4.5f, c.y - 4.5f}, color, 1.2f);
    return kit::clicked(r);
}

void rule(ui::Ui& ui) {
    ui.add_space(12);
    ui.rect_filled(ui.allocate({ui.available_width(), 1}), kit::TRACK);
    ui.add_space(12);
}

// Adds one point between neighbouring characters and 24 for the padding: a label of 5 characters
// gets its text width plus 28. The check on n keeps an empty label from wrapping the unsigned n -
// 1.
float outline_width(ui::Ui& ui, std::string_view label) {
    const size_t n = kit::characters(label).size();
    return kit::text_width(ui, kit::mono(ui, 9), label) + float(n > 0 ? n - 1 : 0) + 24;
}

bool outline_button(ui::Ui& ui, std::string_view label, bool enabled) {
    return outline_button_at(ui, ui.allocate({outline_width(ui, label), 20}), label, enabled);
}

// `current` and the result are positions in `options`, not the uint8_t values, which are not
// passed on. Labels too wide for 310 points at size 10 are set at size 9.
std::optional<size_t> segment_row(ui::Ui& ui, std::string_view id, size_t current,
                                  std::span<const std::pair<uint8_t, std::string>> options) {
    const ui::Rect row = ui.allocate({310, 20});
    std::vector<std::string> labels;
    for (const auto& [value, label] : options) labels.push_back(label);
    const float size = kit::segment_width(ui, labels, 10) > 310 ? 9.0f : 10.0f;
    return kit::segment(ui, id, labels, current, row.min.x, row.center().y, size);
}

void set_skin_mode(State& state, SkinMode skin) {
    if (skin == state.skin) return;
    const bool to_hd = skin == SkinMode::Hd;
    const auto [w, h] = state.params->editor_state.size();
    // Read before state.skin changes, because the present size means a different zoom under each
    // skin.
    const float z = window_scale::zoom_for(w, h, state.skin == SkinMode::Lcd);
    state.skin = skin;
    state.params->skin.set(to_hd ? "hd" : "lcd");
    state.hub->set_hd_wanted(to_hd);
    // An empty framebuffer makes the instrument's screen show the start-up overlay until a new
    // picture arrives.
    if (!to_hd) state.last_framebuffer.clear();
    // Keeps the zoom relative to each skin's reference: LCD at 1.0 becomes HD at 1.875. The limits
    // can lose the old size: LCD at 2.0 would give 3.75, is held to 2.5, and returns as about
    // 1.33.
    const float next = std::clamp(to_hd ? z * HD_ZOOM / LCD_ZOOM : z * LCD_ZOOM / HD_ZOOM, 0.6f, 2.5f);
    const auto [nw, nh] = window_scale::size_at(next, !to_hd);
    state.params->editor_state.request_size(nw, nh);
}

}  // namespace kwo_plugin::editor
