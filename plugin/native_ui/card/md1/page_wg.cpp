/*
 * Draws the wave generator controls of one partial and writes their edits to the card image. draw
 * works with two block bases: the tone's common block supplies the structure, and the partial's
 * own block supplies the values. The structure decides between the wave number and the waveform
 * preview, and also which rings appear below. The three mode selectors at the bottom are shown in
 * both forms.
 */
#include "plugin/native_ui/card/md1/page_wg.h"

#include <algorithm>
#include <string>

#include "plugin/native_ui/card/md1.h"
#include "plugin/native_ui/card/md1/params.h"
#include "plugin/native_ui/kit.h"
#include "plugin/native_ui/page_amp.h"

namespace kwo_plugin::native_ui::card::md1::page_wg {

namespace {

// The image holds 0 to 127 and the page shows 1 to 128, so stored 0 reads as 1. In a frame with a
// change the new value is drawn directly, because `v` was read before the write.
void pcm(ui::Ui& ui, const ui::Rect& content, CardUiState& state, Actions& actions, size_t p) {
    const float cx = content.min.x, cy = content.min.y;
    caption(ui, "PCM WAVE", cx, cy + 8);
    const Param wave = params::at(params::partial(7), p).param;
    const uint8_t v = read_value(state, wave);
    const page_amp::DragResult r =
        page_amp::drag_value(ui, "md1_pcm", {{cx, cy + 24}, {cx + 200, cy + 116}}, v, 0, 127, 0);
    if (r.changed) write_value(state, actions, wave, r.value);
    ui.text({cx, cy + 70}, ui::Align::left_center(), std::to_string((r.changed ? r.value : v) + 1),
            kit::mono(ui, 80), r.dragged ? kit::ACCENT : kit::PRIMARY);
    caption(ui, "1 TO 128", cx + 220, cy + 60);
}

void synth(ui::Ui& ui, const ui::Rect& content, CardUiState& state, Actions& actions, size_t p) {
    const float cx = content.min.x, cy = content.min.y, cr = content.max.x;
    caption(ui, "WAVE", cx, cy + 8);
    words(ui, "md1_wg_wave", state, actions, params::at(params::partial(6), p).param, cx + 56, cy + 8, 9);
    // The preview tests the raw byte, so any non-zero value draws the saw. If the image is too
    // short to hold the byte, the pulse is drawn.
    const size_t wave_at = p + 6;
    const bool saw = wave_at < state.image.size() && state.image[wave_at] != 0;
    const uint8_t pw = read_value(state, params::at(params::partial(8), p).param);
    ui.line({cx, cy + 116}, {cr, cy + 116}, kit::TRACK, 1.0f);
    std::vector<ui::Vec2> trace = wave_points(saw, pw);
    // Unit coordinates become screen coordinates here. Screen y grows downwards, so the height is
    // subtracted from the baseline: y = 0 stays at cy + 116 and y = 1 lands at cy + 28.
    for (ui::Vec2& q : trace) q = {cx + q.x * (cr - cx), cy + 116 - q.y * 88};
    ui.path(trace, false, kit::PRIMARY, 1.5f);
    ui.text({cr, cy + 8}, {1, 0.5f}, "PW " + std::to_string(pw), kit::mono(ui, 9), kit::SECONDARY);
}

}  // namespace

// A structure above the table is treated as the last one, so the index stays in range. Any partial
// other than 0 counts as the second.
bool is_pcm(uint8_t structure, unsigned partial) {
    const params::Structure& s =
        params::STRUCTURES[std::min<size_t>(structure, params::STRUCTURES.size() - 1)];
    return (partial == 0 ? s.partial1 : s.partial2) == 'P';
}

std::vector<ui::Vec2> wave_points(bool saw, uint8_t pulse_width) {
    if (saw) return {{0, 0}, {0.5f, 1}, {0.5f, 0}, {0.5f, 0}, {1, 1}, {1, 0}};
    // `d` is the high time on an axis where one period is 0.5 long. A width of 50 gives (0.1 +
    // 0.4) * 0.5 = 0.25, half a period; 0 gives 0.05 and 100 gives 0.45, so the pulse never closes
    // up.
    const float d = (0.1f + 0.8f * float(std::min<uint8_t>(pulse_width, 100)) / 100) * 0.5f;
    return {{0, 0},    {0, 1},    {d, 1},        {d, 0},        {0.5f, 0},
            {0.5f, 0}, {0.5f, 1}, {0.5f + d, 1}, {0.5f + d, 0}, {1, 0}};
}

void draw(ui::Ui& ui, const ui::Rect& content, CardUiState& state, Actions& actions) {
    const float cx = content.min.x, cy = content.min.y, cr = content.max.x;
    const size_t c = params::common_base(selected_tone(state));
    const size_t p = params::partial_base(selected_tone(state), selected_partial(state));
    const uint8_t s = read_value(state, params::at(params::common(params::STRUCTURE), c).param);
    const bool as_pcm = is_pcm(s, selected_partial(state));
    if (as_pcm)
        pcm(ui, content, state, actions, p);
    else
        synth(ui, content, state, actions, p);

    // Both forms share coarse, fine and key follow (0 to 2). The pulse width offsets 8 to 12 are
    // added only for a synthesizer partial, with the LFO pair in a second row.
    ring_row(
        ui, "md1_wg_rings", {{cx, cy + 136}, {cr, cy + 196}}, 1, state, actions,
        as_pcm ? params::partial_entries(p, {0, 1, 2}) : params::partial_entries(p, {0, 1, 2, 8, 9, 12}));
    if (!as_pcm)
        ring_row(ui, "md1_wg_pwlfo", {{cx, cy + 206}, {cr, cy + 266}}, 1, state, actions,
                 params::partial_entries(p, {10, 11}));

    float x = cx;
    for (size_t i = 0; i < 3; ++i) {
        const Labelled mode = params::at(params::partial(3 + i), p);
        caption(ui, mode.label, x, cy + 288);
        const float w =
            words(ui, "md1_wg_mode" + std::to_string(i), state, actions, mode.param, x, cy + 308, 9);
        // A column is at least 120 wide plus a gap of 40: words 90 wide advance x by 160, words
        // 150 wide by 190.
        x += std::max(w, 120.0f) + 40;
    }
}

}  // namespace kwo_plugin::native_ui::card::md1::page_wg
