#pragma once
// The MATRIX page: the patch's eight modulation controls (source, two
// destinations, two signed sensitivities) and the plug-in's five controller
// parameters (C1, C2 and BEAM as rings, PAD X and PAD Y as a pad). The page
// edits the sensitivities itself and asks the page frame for the source and
// destination pickers, whose lists `sections` makes; the controllers reach
// the host as parameter gestures.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugin/native_ui.h"
#include "plugin/native_ui/matrix_labels.h"
#include "plugin/ui.h"

namespace kwo_plugin::native_ui::page_matrix {

using matrix_labels::Label;

// One section of a source or destination picker list.
struct Section {
    std::vector<std::pair<uint16_t, std::string>> items;  // table index and picker text
    std::optional<std::string_view> title;                // none for the OFF group
    bool operator==(const Section&) const = default;
};

// The text a picker shows for an entry.
using Caption = std::string (*)(const Label&);
// "CC01 · MOD WHEEL": the name, then the caption when there is one.
std::string source_caption(const Label& label);
// The caption, or the name when the caption is empty.
std::string dest_caption(const Label& label);

// Per section of `groups` in order, the entries of its group (of group Off
// only entry 0) whose lower-cased caption or name contains `query` (all
// when it is empty); sections left empty are dropped.
std::vector<Section> sections(std::span<const Label> labels, std::span<const matrix_labels::SectionSpec> groups,
                              std::string_view query, Caption caption);

// The page's drawing context: the page rectangle and its design grid of
// 0.64 points a unit.
class Canvas {
  public:
    Canvas(ui::Ui& ui, const ui::Rect& page) : ui_(ui), page_(page) {}
    float x(float design_x) const { return page_.min.x + 0.64f * design_x - 24; }
    float y(float design_y) const { return page_.min.y + 0.64f * design_y - 40; }
    // `text` when it fits `width` design units as a caption (Geist Mono
    // 8.96, 1.28 between characters), else its longest prefix that fits
    // with "…", cut between code points.
    std::string fit(std::string_view text, float width) const;
    ui::Ui& ui() const { return ui_; }
    const ui::Rect& page() const { return page_; }

  private:
    ui::Ui& ui_;
    ui::Rect page_;
};

// The page in the page area `page`.
void draw(ui::Ui& ui, const ui::Rect& page, NativeUiState& state, Actions& actions);

}  // namespace kwo_plugin::native_ui::page_matrix
