#pragma once
// The MD-2 HOME page: the program number with its arrows, the patch name and
// algorithm, the randomiser row, the signal-flow graph of the voice (three
// sources into the vocoder, the microphone, the three effects in series)
// whose nodes open the pages that edit them, and the ring row of the most
// used levels.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "plugin/native_ui/card.h"
#include "plugin/ui.h"

namespace kwo_plugin::native_ui::card::md2::page_home {

struct Text {
    std::string text;
    ui::Vec2 at;
    ui::Align anchor;
};

// One node of the graph.
struct Node {
    std::string key;  // with "md2_home_node", the node's id
    bool active = false;
    Text label, value;
    ui::Vec2 centre;
    ui::Rect hit;
};

struct Edge {
    ui::Vec2 from, to;
    ui::Color color;
};

// Node order: OSC 1, OSC 2, GROWL, VOCODER, MIC, MFX, CHORUS, REVERB.
inline constexpr size_t NODE_COUNT = 8;
// The nodes and edges for an image, with the content's origin at (cx, cy).
std::array<Node, NODE_COUNT> nodes(std::span<const uint8_t> image, float cx, float cy);
std::array<Edge, 7> edges(std::span<const uint8_t> image, float cx, float cy);

// Where a click on the graph leads: the page and, for the sources, the
// CARRIER sub-page.
struct Jump {
    unsigned page = 0;
    std::optional<unsigned> carrier;
    bool operator==(const Jump&) const = default;
};
// The effects first, then MIC, VOCODER and the sources.
std::optional<Jump> jump(const std::array<bool, NODE_COUNT>& clicked);

// Program p moved by `step`, wrapping within 0..63.
uint8_t program_step(uint8_t p, int32_t step);

// Draws one node; whether it was clicked.
bool node(ui::Ui& ui, const Node& n);

// The page in the content rectangle `c`.
void draw(ui::Ui& ui, const ui::Rect& c, CardUiState& state, Actions& actions);

}  // namespace kwo_plugin::native_ui::card::md2::page_home
