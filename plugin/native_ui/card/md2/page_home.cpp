/*
 * Shows the current program and a clickable picture of the voice's signal flow, rebuilt from the
 * image on each draw. Nodes and edges are computed as plain data from the image and an origin,
 * then drawn; the click flags gathered while drawing are turned into one page change. Program
 * changes take another path: arrows and wheel compute a wrapped number and ask the card state to
 * switch, and the displayed number follows only if that succeeds. The order of the nodes is shared
 * between the code that builds them and the code that resolves clicks.
 */
#include "plugin/native_ui/card/md2/page_home.h"

#include <algorithm>

#include "kwo/strfmt.h"
#include "plugin/native_ui/card/md2.h"
#include "plugin/native_ui/card/md2/params.h"
#include "plugin/native_ui/kit.h"

namespace kwo_plugin::native_ui::card::md2::page_home {

namespace {

constexpr ui::Align CENTRED = ui::Align::center();
constexpr ui::Align LEFT = ui::Align::left_center();

// A node whose label sits above and value below its centre.
Node stacked(std::string key, bool active, std::string label, std::string value, ui::Vec2 c, float left,
             float right) {
    // The clickable rectangle reaches 30 units above and below the centre, enough to take in the
    // label at -22 and the value at +24. Only its left and right reach vary by node.
    return Node{std::move(key),
                active,
                {std::move(label), {c.x, c.y - 22}, CENTRED},
                {std::move(value), {c.x, c.y + 24}, CENTRED},
                c,
                {{c.x - left, c.y - 30}, {c.x + right, c.y + 30}}};
}

std::string style_name(std::span<const uint8_t> image, size_t offset) {
    // The clamp keeps the index within the eleven style names, 0 to 10, when the byte is out of
    // range.
    return params::FORMANT_STYLES[std::min<uint8_t>(byte_at(image, offset), 10)];
}

std::string fx_type(std::span<const uint8_t> image, size_t offset, uint8_t max) {
    // Types are stored from 0 and shown from 1. With max 41 a stored 0 reads TYPE 1, and 41 or
    // anything above it reads TYPE 42.
    return kwo::strfmt("TYPE %u", unsigned(std::min(byte_at(image, offset), max)) + 1);
}

// The HOME ring row (built when drawn: the descriptions are another file's
// static data).
std::array<Labelled, 8> ring_row() {
    // The vocoder entries are taken by position, so this row must be checked whenever
    // params::VOCODER is reordered.
    return {{
        {"FORMANT 1", params::OSCILLATORS[0].formant},
        {"FORMANT 2", params::OSCILLATORS[1].formant},
        {"VOCODER", params::VOCODER[2].param},
        {"NATURAL", params::VOCODER[0].param},
        {"ATTACK", params::VOCODER[3].param},
        {"RELEASE", params::VOCODER[4].param},
        {"MFX", params::FX_BLOCKS[0].level},
        {"REVERB", params::FX_BLOCKS[2].level},
    }};
}

}  // namespace

// jump() identifies a node by its position in this array, so reordering the entries means changing
// its indices too. Nodes with a switch byte are active when it is not zero; OSC 1, the vocoder and
// the microphone have none here and are drawn as active throughout.
std::array<Node, NODE_COUNT> nodes(std::span<const uint8_t> image, float cx, float cy) {
    // The microphone sits 84 units below the vocoder. Its texts stand to its right, so it is built
    // by hand with a hit rectangle stretched that way.
    const ui::Vec2 mic{cx + 200, cy + 284};
    return {
        stacked("OSC 1", true, "OSC 1", style_name(image, 405), {cx + 24, cy + 136}, 30, 34),
        stacked("OSC 2", byte_at(image, 410) != 0, "OSC 2", style_name(image, 423), {cx + 24, cy + 200}, 30,
                34),
        stacked("GROWL", byte_at(image, 428) != 0, "GROWL",
                kwo::strfmt("INT %u", unsigned(std::min<uint8_t>(byte_at(image, 429), 127))),
                {cx + 24, cy + 264}, 30, 34),
        stacked("vocoder", true, "VOCODER", params::FORMANT_TYPES[std::min<uint8_t>(byte_at(image, 652), 15)],
                {cx + 200, cy + 200}, 30, 30),
        Node{"mic",
             true,
             {"MIC", {mic.x + 22, mic.y - 6}, LEFT},
             {byte_at(image, 512) != 0 ? "ALWAYS-ON" : "NORMAL", {mic.x + 22, mic.y + 7}, LEFT},
             mic,
             {{mic.x - 16, mic.y - 16}, {mic.x + 90, mic.y + 20}}},
        stacked("MFX", byte_at(image, 47) != 0, "MFX", fx_type(image, 50, 41), {cx + 310, cy + 200}, 32, 32),
        stacked("CHORUS", byte_at(image, 48) != 0, "CHORUS", fx_type(image, 182, 8), {cx + 420, cy + 200}, 32,
                32),
        stacked("REVERB", byte_at(image, 49) != 0, "REVERB", fx_type(image, 233, 14), {cx + 530, cy + 200},
                32, 32),
    };
}

std::array<Edge, 7> edges(std::span<const uint8_t> image, float cx, float cy) {
    // Offsets 410 and 428 are the bytes that make the OSC 2 and GROWL nodes active, so a source
    // and its line light up together.
    const auto lit = [&](size_t offset) {
        return byte_at(image, offset) != 0 ? kit::SECONDARY : kit::OUTLINE;
    };
    // Lines end on the node circles, not at their centres: the vocoder is at cx + 200 with radius
    // 14, hence 186 here and 214 for the line leaving it. Moving a node in nodes() means moving
    // its edges by the same amount.
    const ui::Vec2 vocoder_in{cx + 186, cy + 200};
    return {{
        {{cx + 38, cy + 136}, vocoder_in, kit::SECONDARY},
        {{cx + 38, cy + 200}, vocoder_in, lit(410)},
        {{cx + 38, cy + 264}, vocoder_in, lit(428)},
        {{cx + 200, cy + 214}, {cx + 200, cy + 270}, kit::OUTLINE},
        {{cx + 214, cy + 200}, {cx + 296, cy + 200}, kit::OUTLINE},
        {{cx + 324, cy + 200}, {cx + 406, cy + 200}, kit::OUTLINE},
        {{cx + 434, cy + 200}, {cx + 516, cy + 200}, kit::OUTLINE},
    }};
}

std::optional<Jump> jump(const std::array<bool, NODE_COUNT>& clicked) {
    // At most one jump results even if several flags are set, as the first match returns. An empty
    // carrier means that the CARRIER sub-page is left as it was.
    if (clicked[5] || clicked[6] || clicked[7]) return Jump{FX, std::nullopt};
    if (clicked[4]) return Jump{MOD, std::nullopt};
    if (clicked[3]) return Jump{VOCODER, std::nullopt};
    if (clicked[2]) return Jump{CARRIER, 2};
    if (clicked[1]) return Jump{CARRIER, 1};
    if (clicked[0]) return Jump{CARRIER, 0};
    return std::nullopt;
}

// Masking with 63 wraps both ways: 63 + 1 is 64, which gives 0, and 0 - 1 is -1, whose low six
// bits are 63. Wheel steps larger than 1 wrap as well.
uint8_t program_step(uint8_t p, int32_t step) { return uint8_t((int32_t(p) + step) & 63); }

bool node(ui::Ui& ui, const Node& n) {
    const ui::Response r =
        ui.interact(n.hit, ui::combine(ui.id("md2_home_node"), n.key), ui::Sense::clicks());
    // Hover takes precedence over the active state for the ring, while the centre dot depends on
    // the active state alone. A switched-off node therefore still reacts to the pointer and can be
    // opened.
    const ui::Color ring = r.hovered ? kit::SECONDARY : n.active ? kit::PRIMARY : kit::OUTLINE;
    ui.circle_stroke(n.centre, 14, ring, 1.0f);
    if (n.active) ui.circle_filled(n.centre, 2.2f, kit::PRIMARY);
    kit::spaced_label(ui, n.label.anchor, n.label.text, r.hovered || n.active ? kit::PRIMARY : kit::SECONDARY,
                      n.label.at.x, n.label.at.y, 7.5f, 1.2f);
    ui.text(n.value.at, n.value.anchor, n.value.text, kit::mono(ui, 7.5f),
            n.active ? kit::SECONDARY : kit::DISABLED);
    return kit::clicked(r);
}

void draw(ui::Ui& ui, const ui::Rect& c, CardUiState& state, Actions& actions) {
    const float cx = c.min.x, cy = c.min.y, right = c.max.x;
    const auto request = [&](uint8_t q) {
        // The shown program moves only when program_change() returns true, so a refused request
        // leaves the old number on screen.
        if (state.program_change(actions, q)) state.md2_program = q;
    };

    // The program number and its arrows.
    const ui::FontId big = kit::mono(ui, 80);
    // The text is fixed before the arrows are handled, so the number and the right arrow placed
    // after it keep their positions for this draw even if a click changes the program.
    const std::string number = three_digits(state.md2_program);
    const float w = kit::text_width(ui, big, number);
    ui.text({cx + 36, cy + 56}, ui::Align::left_center(), number, big, kit::PRIMARY);
    const float r = cx + 36 + w;
    const ui::Response prev =
        ui.interact({{cx, cy + 36}, {cx + 24, cy + 76}}, ui.id("home_prev"), ui::Sense::clicks());
    kit::draw_chevron(ui, -1, prev.hovered ? kit::PRIMARY : kit::SECONDARY, cx + 12, cy + 56, 12);
    if (kit::clicked(prev)) request(program_step(state.md2_program, -1));
    const ui::Response next =
        ui.interact({{r + 8, cy + 36}, {r + 32, cy + 76}}, ui.id("home_next"), ui::Sense::clicks());
    kit::draw_chevron(ui, 1, next.hovered ? kit::PRIMARY : kit::SECONDARY, r + 20, cy + 56, 12);
    if (kit::clicked(next)) request(program_step(state.md2_program, 1));
    const ui::Response area =
        ui.interact({{cx + 36, cy + 16}, {r, cy + 96}}, ui.id("home_number"), ui::Sense::hover());
    // The wheel works over the number itself, between the two arrows, and takes the same request
    // path as they do.
    if (area.hovered)
        if (const int32_t s = scroll_step(ui)) request(program_step(state.md2_program, s));

    // Name, algorithm and the randomiser.
    const auto [name, size] = kit::fit_name(ui, params::patch_name(state.image), right - (cx + 232), 28, 18);
    // The room for the name runs from cx + 232 to the right edge; fit_name() supplies both the
    // text and the size to draw it at.
    ui.text({cx + 232, cy + 36}, ui::Align::left_center(), name, kit::proportional(ui, size), kit::PRIMARY);
    kit::spaced_label(ui, ui::Align::left_center(),
                      "ALGORITHM " + params::algorithm_text(read_value(state, params::COMMON[0].param)),
                      kit::SECONDARY, cx + 232, cy + 68, 8.0f, 1.6f);
    random_row(ui, "md2_home", state, cx + 232, right, cy + 96);

    // The graph.
    for (const Edge& e : edges(state.image, cx, cy)) ui.line(e.from, e.to, e.color, 1.0f);
    // Each node is drawn and its click recorded before any jump is resolved. Stopping at the first
    // click would leave the remaining nodes undrawn for that frame.
    std::array<bool, NODE_COUNT> clicked{};
    const std::array<Node, NODE_COUNT> all = nodes(state.image, cx, cy);
    for (size_t i = 0; i < NODE_COUNT; ++i) clicked[i] = node(ui, all[i]);
    if (const std::optional<Jump> j = jump(clicked)) {
        state.md2_page = j->page;
        // Only the three sources carry a sub-page; a click on another node keeps the last CARRIER
        // choice.
        if (j->carrier) state.md2_carrier = *j->carrier;
    }

    // Placed from the bottom edge, unlike the rest of the page, so the row stays at the foot
    // whatever the content height.
    ring_grid(ui, "home_ring", 8, false, state, cx, c.max.y - 88, c.width(), actions, ring_row());
}

}  // namespace kwo_plugin::native_ui::card::md2::page_home
