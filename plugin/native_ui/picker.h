#pragma once
// The picker layer's list: choices laid out as rows of two columns with
// optional section headings, the numbered and filtered effect names, and a
// painter that draws only the rows in view of a scrolled list.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "plugin/native_ui.h"
#include "plugin/native_ui/page_matrix.h"
#include "plugin/ui.h"

namespace kwo_plugin::native_ui::picker {

// What is stored when the choice is taken, and what its row shows.
struct Choice {
    uint16_t value = 0;
    std::string text;
    bool operator==(const Choice&) const = default;
};

struct Heading {
    std::string text;
    bool operator==(const Heading&) const = default;
};
struct Pair {
    Choice left;
    std::optional<Choice> right;
    bool operator==(const Pair&) const = default;
};
// One row of the list: a section heading, or one or two choices.
using PickerRow = std::variant<Heading, Pair>;

// Choices two at a time: row k holds choices 2k and 2k + 1.
std::vector<PickerRow> pair_rows(std::vector<Choice> choices);
// Per section its heading (when it has one), then its pairs.
std::vector<PickerRow> section_rows(std::vector<page_matrix::Section> sections);
// "{:02}: {}" of each name's position and the name, for the names whose
// lower-cased text contains `query` (all when it is empty).
std::vector<Choice> picker_items(std::span<const char* const> names, std::string_view query);

// A vertical list of `rows`, each `row_height` high, over `list`; it
// scrolls with the wheel while hovered and keeps its position in the
// toolkit's storage under `id`. Paints the rows in view, the cell of
// `current` marked; a clicked choice's value goes into `chosen`.
void paint_rows(ui::Ui& ui, ui::Id id, std::span<const PickerRow> rows, const ui::Rect& list,
                float row_height, float column_width, std::optional<uint16_t> current,
                std::optional<uint16_t>& chosen);

// Lower-cases the ASCII letters of `text`.
std::string ascii_lower(std::string_view text);
// `text` without surrounding white space, ASCII letters lower-cased.
std::string query_of(std::string_view text);

// The picker layer over the band between the status strip and the
// navigation strip of `area`, while `state.picker` is set.
void picker_layer(ui::Ui& ui, const ui::Rect& area, NativeUiState& state, const SynthCatalog* catalog,
                  Actions& actions);

// Stores the value `v` chosen in picker `p` and emits its message.
void apply_choice(const Picker& p, uint16_t v, NativeUiState& state, Actions& actions);

// The titles the layer shows.
std::string title(const Picker& picker);

}  // namespace kwo_plugin::native_ui::picker
