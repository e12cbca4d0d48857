// The FILTER page: the selected ZYLA block of the current zone with its
// switch, type, response pad or hero rings, parameter rings, envelope and LFO.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "kwo/strfmt.h"
#include "plugin/native_ui/kit.h"
#include "plugin/native_ui/page_amp.h"
#include "plugin/native_ui/page_filter.h"

namespace kwo_plugin::native_ui::page_filter {

namespace {

using kwo_engine::synth_address;
using kwo_engine::ZylaState;

// The pad's and the curve box's rows, from the area's top.
constexpr float PAD_TOP = 120, CURVE_TOP = 136, CURVE_BOTTOM = 216, CURVE_HEIGHT = CURVE_BOTTOM - CURVE_TOP;

// The response graph of a filter-like type: which slots hold cutoff and
// resonance, whether slot 0 holds the mode and whether the mode selector
// is shown.
struct Graph {
    uint8_t cutoff, resonance;
    bool mode_in_slot0, selector;
};
// No value means the page shows two large rings instead of a graph. The slot numbers must match
// the CUTOFF and RESONANCE rows of the type's table in `specs`.
std::optional<Graph> graph_of(uint8_t type) {
    switch (type) {
        case 9:
            // Without a selector, slot 0 is not reported as shown, so the mode still gets an
            // ordinary ring.
            return Graph{1, 2, true, false};
        case 10:
        case 11:
            return Graph{4, 1, true, true};
        case 16:
            // Slot 0 is the cutoff here, so it must not be read as a mode; the graph falls back to
            // mode 0.
            return Graph{0, 1, false, false};
        default:
            return std::nullopt;
    }
}

template <size_t N>
std::array<std::string, N> strings(const std::array<std::string_view, N>& texts) {
    // Makes owning copies of the labels. Callers hold the result in a function-local static, so
    // the copying happens once.
    std::array<std::string, N> out;
    for (size_t i = 0; i < N; ++i) out[i] = std::string(texts[i]);
    return out;
}

// Both steps wrap within 0..16 and treat a larger stored type as 16: back from 0 gives 16, back
// from 200 gives 15.
uint8_t previous_type(uint8_t type) { return type == 0 ? 16 : uint8_t(std::min<uint8_t>(type, 16) - 1); }
// The clamp is tested before adding, so 16 and anything above it go to 0.
uint8_t next_type(uint8_t type) { return std::min<uint8_t>(type, 16) == 16 ? 0 : uint8_t(type + 1); }

// Block s of the current zone with the page's state and action list.
struct Block {
    // Holds references, so it must not outlive the draw call that made it, and its const methods
    // still change the mirror.
    NativeUiState& state;
    Actions& actions;
    ZylaState& zyla;
    uint8_t s, z;

    // 10 00 B: 0x50 + 0x10 s + z.
    uint32_t address(uint8_t offset) const { return synth_address(uint8_t(0x50 + 0x10 * s + z), offset); }
    void send(Bytes message) const { state.emit(actions, std::move(message)); }
    // The one path for parameter edits: stores the value and sends it. A slot spans four
    // addresses, so slot 4 is at 0x02 + 16 = 0x12 and slot 15 at 0x3E. The mask keeps the index
    // within the 16 slots.
    void set_param(uint8_t slot, int32_t v) const {
        const uint8_t k = slot & 15;
        zyla.params[k] = int16_t(v);
        send(kwo_engine::dt1_nib4_biased(address(uint8_t(0x02 + 4 * k)), v));
    }
};

void param_ring(ui::Ui& ui, const Block& b, const ParamSpec& sp, std::string_view key, const ui::Rect& box,
                uint8_t size) {
    // The ring starts from the mirror's value, and the table row supplies the range and default; a
    // change goes back to the same slot.
    const kit::Ring ring{std::string(sp.label), b.zyla.params[sp.slot & 15], sp.min, sp.max,
                         sp.default_value};
    if (const auto v = kit::value_ring(ui, key, box, size, ring)) b.set_param(sp.slot, *v);
}

// The response pad, readout, mode selector and curve; the slots it shows.
std::vector<uint8_t> graph(ui::Ui& ui, const Block& b, const Graph& g, float left, float top, float right) {
    const float w = right - left;
    // Read before the pad is handled, so the readout and curve use the values from the start of
    // this pass.
    const int32_t cutoff = b.zyla.params[g.cutoff], resonance = b.zyla.params[g.resonance];
    const int32_t mode = g.mode_in_slot0 ? std::clamp<int32_t>(b.zyla.params[0], 0, 5) : 0;

    // The pad first, so that the mode selector lying on it takes its clicks.
    const ui::Response pad = ui.interact({{left, top + PAD_TOP}, {right, top + CURVE_BOTTOM}},
                                         ui.id("filter_pad"), ui::Sense::click_and_drag());
    // The pointer is optional and must be tested before it is used.
    if (pad.dragged && pad.pointer) {
        const float fx = std::clamp((pad.pointer->x - left) / w, 0.0f, 1.0f);
        // Height counts up from the curve's bottom: 20 points above it gives 20/80 = 0.25, hence
        // resonance 32. The pad begins 16 points above the curve, and the clamp makes that strip
        // 127.
        const float fy = std::clamp((CURVE_BOTTOM - (pad.pointer->y - top)) / CURVE_HEIGHT, 0.0f, 1.0f);
        const int32_t c = kit::round_i32(fx * 127), r = kit::round_i32(fy * 127);
        // The comparisons stop a drag that holds still from sending the same value on every pass.
        if (c != b.zyla.params[g.cutoff]) b.set_param(g.cutoff, c);
        if (r != b.zyla.params[g.resonance]) b.set_param(g.resonance, r);
    }

    kit::spaced_label(ui, ui::Align::left_center(), kwo::strfmt("CUTOFF %d    RESO %d", cutoff, resonance),
                      kit::SECONDARY, left, top + 124, 7.5f, 1.2f);
    // Collects the slots already editable here; `draw` leaves them out of the ring row.
    std::vector<uint8_t> shown{g.cutoff, g.resonance};
    if (g.selector) {
        static const std::array<std::string, 6> modes = strings(MODES);
        // Measured with the same labels and text size as the selector itself, so that its right
        // edge meets the graph's.
        const float x = right - kit::segment_width(ui, modes, 8);
        if (const auto m = kit::segment(ui, "filter_mode", modes, size_t(mode), x, top + 124, 8))
            b.set_param(0, int32_t(*m));
        shown.push_back(0);
    }

    // A background grid on the inner eighths and quarters, drawn first so that the curve lies over
    // it.
    for (int k = 1; k <= 7; ++k)
        for (int row = 1; row <= 3; ++row)
            ui.circle_filled({left + w * float(k) / 8, top + CURVE_TOP + CURVE_HEIGHT * float(row) / 4}, 0.6f,
                             ui::Color::hex(0x2C2C2C));
    const Curve levels = curve(mode, cutoff, resonance);
    std::array<ui::Vec2, 97> points;
    // The 97 points span the full width in 96 steps; level 1 lies at the curve box's top and level
    // 0 at its bottom.
    for (size_t i = 0; i < points.size(); ++i)
        points[i] = {left + w * float(i) / 96, top + CURVE_BOTTOM - CURVE_HEIGHT * levels.levels[i]};
    ui.path(points, false, b.zyla.on ? kit::PRIMARY : kit::DISABLED, 1.5f);
    // The same 0..127 to width mapping as the pad, so the marker follows the pointer sideways. The
    // clamp keeps it in the graph for a stored value outside the range.
    const float c = float(std::clamp(cutoff, 0, 127)) / 127;
    const ui::Vec2 marker{left + c * w, top + CURVE_BOTTOM - CURVE_HEIGHT * levels.marker};
    if (pad.dragged)
        ui.circle_filled(marker, 3.2f, kit::ACCENT);
    else
        ui.circle_filled(marker, 2.4f, kit::PRIMARY);
    return shown;
}

// The two large rings of the type's first two specifications; their slots.
std::vector<uint8_t> hero_rings(ui::Ui& ui, const Block& b, const std::array<ParamSpec, 8>& specs, float left,
                                float top, float w) {
    // Centres two boxes of 96 points: at a width of 600 the first starts 204 points in.
    const float x0 = left + (w - 192) / 2;
    for (size_t i = 0; i < 2; ++i) {
        const float x = x0 + 96 * float(i);
        param_ring(ui, b, specs[i], kwo::strfmt("filter_hero%zu", i), {{x, top + 128}, {x + 96, top + 208}},
                   kit::RING_LARGE);
    }
    // Reported like the graph's slots, so that these two parameters are not drawn again as small
    // rings.
    return {specs[0].slot, specs[1].slot};
}

}  // namespace

// Draws the page for one block, fixed at the start of the pass. A type change is collected from
// the arrows and shortcuts and applied once, then the graph or large rings, the remaining rings,
// the envelope and the LFO follow.
void draw(ui::Ui& ui, const ui::Rect& area, NativeUiState& state, Actions& actions) {
    const float left = area.min.x, top = area.min.y, right = area.max.x, w = area.width();
    // Any non-zero selection counts as the second block, so `s` is a valid index and a valid
    // factor in the addresses.
    const uint8_t s = state.filter_sel == 0 ? 0 : 1, z = uint8_t(state.zone & 15);
    const Block b{state, actions, state.synth.zones[z].zyla[s], s, z};
    // Everything below the selector is drawn for the block and type read here.
    const uint8_t type = std::min<uint8_t>(b.zyla.kind, 16);

    {
        static const std::array<std::string, 2> blocks{"1", "2"};
        // `s` and `b` are already bound, so a new selection shows from the next pass on.
        if (const auto chosen = kit::segment(ui, "zyla_sel", blocks, s, left, top + 12, 9))
            state.filter_sel = uint8_t(*chosen);
    }
    {
        const bool on = b.zyla.on;
        if (kit::toggle(ui, "filter_sw", {{right - 88, top + 2}, {right, top + 22}},
                        on ? "ZYLA ON" : "ZYLA OFF", on)) {
            b.zyla.on = !on;
            b.send(kwo_engine::dt1_u7(b.address(0x00), on ? 0 : 1));
        }
    }
    {
        // The width left out keeps the name clear of the arrows, whose click areas begin 64 points
        // from the right edge.
        const auto [name, size] = kit::fit_name(ui, TYPE_NAMES[type], w - 72, 32, 18);
        ui.text({left, top + 56}, ui::Align::left_center(), name, kit::proportional(ui, size), kit::PRIMARY);
    }
    std::optional<uint8_t> new_type;
    for (const int8_t dir : {int8_t(-1), int8_t(1)}) {
        const float cx = dir < 0 ? right - 54 : right - 14;
        const ui::Response r =
            ui.interact({{cx - 10, top + 42}, {cx + 10, top + 70}},
                        ui.id(dir < 0 ? "filter_prev" : "filter_next"), ui::Sense::clicks());
        kit::draw_chevron(ui, dir, r.hovered ? kit::PRIMARY : kit::SECONDARY, cx, top + 56, 5);
        // Only remembers the choice. It steps from the stored type, and the step functions handle
        // values above 16.
        if (kit::clicked(r)) new_type = dir < 0 ? previous_type(b.zyla.kind) : next_type(b.zyla.kind);
    }
    {
        // Built once by the lambda, on the first draw.
        static const std::array<std::string, FAVOURITES.size()> labels = [] {
            std::array<std::string, FAVOURITES.size()> out;
            for (size_t i = 0; i < out.size(); ++i) out[i] = std::string(FAVOURITES[i].first);
            return out;
        }();
        // One past the last label stands for no selection, as for a type that has no shortcut.
        size_t selected = labels.size();  // none
        for (size_t i = 0; i < FAVOURITES.size(); ++i)
            if (FAVOURITES[i].second == type) selected = i;
        // Runs after the arrows, so a shortcut would win if both reported a choice in one pass.
        if (const auto f = kit::segment(ui, "filter_fav", labels, selected, left, top + 96, 8))
            new_type = FAVOURITES[*f].second;
    }
    // Changes the type number and nothing else; the slots keep their values. `type` stays as read
    // above, so the rest of this pass is still laid out for the old type.
    if (new_type) {
        b.zyla.kind = *new_type;
        b.send(kwo_engine::dt1_u7(b.address(0x01), *new_type));
    }

    const std::array<ParamSpec, 8>& all = specs(type);
    const std::optional<Graph> g = graph_of(type);
    const std::vector<uint8_t> shown =
        g ? graph(ui, b, *g, left, top, right) : hero_rings(ui, b, all, left, top, w);
    size_t k = 0;
    for (const ParamSpec& sp : all) {
        // Skips the slots shown above. At least two of the eight are always skipped, so at most
        // six rings remain and fit the sixths of the width.
        if (std::find(shown.begin(), shown.end(), sp.slot) != shown.end()) continue;
        const float x = left + float(k) * w / 6;
        // The key contains the slot and the block, so the same parameter of the two blocks has two
        // separate widgets.
        param_ring(ui, b, sp, kwo::strfmt("filter_p%u_%s", unsigned(sp.slot), s == 0 ? "false" : "true"),
                   {{x, top + 240}, {x + w / 6, top + 300}}, kit::RING_MEDIUM);
        // Counts drawn rings, not table rows, so skipped parameters leave no gaps.
        ++k;
    }

    kit::spaced_label(ui, ui::Align::left_center(), "ZYLA ENVELOPE", kit::SECONDARY, left, top + 316, 7.5f,
                      1.2f);
    // Key and envelope kind both follow the block; the well stores and emits its edits itself.
    page_amp::env_well(ui, s == 0 ? "filter_env1" : "filter_env2",
                       {{left, top + 332}, {left + 280, top + 384}}, state, actions,
                       s == 0 ? page_amp::ENV_ZYLA_1 : page_amp::ENV_ZYLA_2);
    kit::spaced_label(ui, ui::Align::left_center(), "ZYLA LFO", kit::SECONDARY, left + 312, top + 316, 7.5f,
                      1.2f);
    kwo_engine::LfoState& lfo = b.zyla.lfo;
    // The two LFOs share block 0x40 + zone, eight offsets apart: the wave is at 0x10 or 0x18 and
    // the rate at 0x11 or 0x19. `Block::address` must not be used here, since it points to the
    // ZYLA block.
    const auto lfo_address = [&](uint8_t offset) {
        return synth_address(uint8_t(0x40 + z), uint8_t(offset + 8 * s));
    };
    {
        static const std::array<std::string, 8> waves = strings(LFO_WAVES);
        // Clamped for display alone; a stored wave above 7 stays until another is chosen.
        if (const auto wave = kit::segment(ui, s == 0 ? "filter_lfo_w1" : "filter_lfo_w2", waves,
                                           std::min<uint8_t>(lfo.wave, 7), left + 312, top + 336, 8)) {
            lfo.wave = uint8_t(*wave);
            b.send(kwo_engine::dt1_u7(lfo_address(0x10), lfo.wave));
        }
    }
    if (const auto [changed, v] =
            page_amp::readout(ui, s == 0 ? "filter_lfo_rate1" : "filter_lfo_rate2", "RATE", lfo.rate,
                              left + 312, top + 356, 0, 127, 64, false);
        changed) {
        // Stored first, so the message is built from the mirror's own value.
        lfo.rate = uint8_t(v);
        b.send(kwo_engine::dt1_nib2(lfo_address(0x11), lfo.rate));
    }
}

}  // namespace kwo_plugin::native_ui::page_filter
