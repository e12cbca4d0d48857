/*
 * Shows a chooser panel over the page and turns a click into a stored value plus one data-set
 * message. `picker_layer` runs each frame while a picker is open: it builds the filtered rows,
 * lets `paint_rows` scroll, draw and report a click, passes the value to `apply_choice` and closes
 * the picker. The picker's kind selects the branch in the row, current-value, apply and title
 * functions, so their cases must agree: 0 and 1 are matrix destinations, 2 a PCM wave, 3 the
 * effect type and 4 a matrix source. The payload names the control or oscillator. Scroll offsets
 * persist in the Ui's temp store, the filter text in the state.
 */
#include "plugin/native_ui/picker.h"

#include <algorithm>
#include <cmath>

#include "kwo/strfmt.h"
#include "plugin/native_ui/kit.h"
#include "plugin/native_ui/page_fx.h"

namespace kwo_plugin::native_ui::picker {

namespace {

using kwo_engine::synth_address;

constexpr float ROW_HEIGHT = 22;

// The choices a picker of `kind` lists for `query`.
std::vector<PickerRow> rows_for(const Picker& p, const SynthCatalog* catalog, std::string_view query) {
    switch (p.kind) {
        case 2: {
            // OFF goes in ahead of the filter, so it stays on offer for any query and also without
            // a catalog.
            std::vector<Choice> choices{{0, "000: OFF"}};
            if (catalog)
                for (const kwo_engine::WaveEntry& w : catalog->waves) {
                    // The choice carries the wave's own number, not its place in the catalog,
                    // because that number is what gets stored and sent.
                    std::string text = kwo::strfmt("%03u: %s", unsigned(w.number), w.name.c_str());
                    if (query.empty() || ascii_lower(text).find(query) != std::string::npos)
                        choices.push_back({w.number, std::move(text)});
                }
            return pair_rows(std::move(choices));
        }
        case 3:
            return pair_rows(picker_items(page_fx::MFX_TYPES, query));
        case 4:
            return section_rows(page_matrix::sections(matrix_labels::sources(), matrix_labels::SOURCE_SECTIONS,
                                                      query, page_matrix::source_caption));
        case 0:
        case 1:
            return section_rows(page_matrix::sections(matrix_labels::destinations(),
                                                      matrix_labels::DESTINATION_SECTIONS, query,
                                                      page_matrix::dest_caption));
        default:
            return {};
    }
}

// The masks keep the indexes within 0 to 7, 0 to 15 and 0 to 1. They match those in
// `apply_choice`, so the marked cell shows the same field that a click would write. An unknown
// kind marks nothing.
std::optional<uint16_t> current_of(const Picker& p, const NativeUiState& state) {
    const auto& s = state.synth;
    const size_t c = p.payload & 7;
    switch (p.kind) {
        case 0:
            return s.matrix[c].destination_1;
        case 1:
            return s.matrix[c].destination_2;
        case 2:
            return s.zones[state.zone & 15].osc[p.payload & 1].pcm_wave;
        case 3:
            return s.mfx_type;
        case 4:
            return s.matrix[c].source;
        default:
            return std::nullopt;
    }
}

}  // namespace

// Changes the state's field and emits the message from the same value, so the two agree. An
// unknown kind does neither.
void apply_choice(const Picker& p, uint16_t v, NativeUiState& state, Actions& actions) {
    auto& s = state.synth;
    const uint8_t c = p.payload & 7;
    const uint8_t z = state.zone & 15;
    switch (p.kind) {
        case 0:
        case 1: {
            // The kind doubles as the destination index, 0 or 1.
            const uint8_t d = p.kind;
            const uint8_t value = uint8_t(std::min<uint16_t>(v, 78));
            (d == 0 ? s.matrix[c].destination_1 : s.matrix[c].destination_2) = value;
            // Each control takes five address bytes, with its source at 0x4A, destination 1 at
            // 0x4B and destination 2 at 0x4D. Destination 2 of the second control (c = 1, d = 1)
            // is 0x4B + 5 + 2 = 0x52. The largest, with c = 7, is 0x70 and still fits in seven
            // bits.
            state.emit(actions,
                       kwo_engine::dt1_u7(synth_address(0x00, uint8_t(0x4B + 5 * c + 2 * d)), value));
            break;
        }
        case 2: {
            const uint8_t k = p.payload & 1;
            s.zones[z].osc[k].pcm_wave = v;
            // The zone picks the upper address byte, so z = 2 gives 0x12, and the oscillator picks
            // the lower one. A wave number is 16 bits wide, so it goes out in nibbles rather than
            // through the seven-bit encoder.
            state.emit(actions,
                       kwo_engine::dt1_nib4_u16(synth_address(uint8_t(0x10 + z), k == 0 ? 0x28 : 0x5C), v));
            break;
        }
        case 3:
            s.mfx_type = uint8_t(v);
            state.emit(actions, kwo_engine::dt1_u7(synth_address(0x02, 0x00), v));
            break;
        case 4: {
            const uint8_t value = uint8_t(std::min<uint16_t>(v, 108));
            s.matrix[c].source = value;
            state.emit(actions, kwo_engine::dt1_u7(synth_address(0x00, uint8_t(0x4A + 5 * c)), value));
            break;
        }
        default:
            break;
    }
}

// Fills rows left to right, then downwards: five choices give three rows, the last without a right
// cell. No choices give no rows.
std::vector<PickerRow> pair_rows(std::vector<Choice> choices) {
    std::vector<PickerRow> rows;
    rows.reserve((choices.size() + 1) / 2);
    for (size_t i = 0; i < choices.size(); i += 2) {
        Pair p{std::move(choices[i]), std::nullopt};
        if (i + 1 < choices.size()) p.right = std::move(choices[i + 1]);
        rows.emplace_back(std::move(p));
    }
    return rows;
}

// Each section is paired on its own, so an odd section ends with an empty right cell instead of
// borrowing from the next one. Two titled sections of 3 and 2 items make 1 + 2 + 1 + 1 = 5 rows.
std::vector<PickerRow> section_rows(std::vector<page_matrix::Section> sections) {
    std::vector<PickerRow> rows;
    for (page_matrix::Section& s : sections) {
        if (s.title) rows.emplace_back(Heading{std::string(*s.title)});
        std::vector<Choice> choices;
        choices.reserve(s.items.size());
        for (auto& [value, text] : s.items) choices.push_back({value, std::move(text)});
        for (PickerRow& r : pair_rows(std::move(choices))) rows.push_back(std::move(r));
    }
    return rows;
}

// The value is the position in `names`, taken before filtering: entry 5 stays 5 even when it is
// the sole match. The number is part of the searched text, so "05" finds it too.
std::vector<Choice> picker_items(std::span<const char* const> names, std::string_view query) {
    std::vector<Choice> out;
    for (size_t i = 0; i < names.size(); ++i) {
        std::string text = kwo::strfmt("%02zu: %s", i, names[i]);
        if (query.empty() || ascii_lower(text).find(query) != std::string::npos)
            out.push_back({uint16_t(i), std::move(text)});
    }
    return out;
}

// Bytes outside A to Z pass unchanged, so UTF-8 sequences stay whole and the locale plays no part.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// Trims both ends but keeps inner blanks: "  Saw Lead " becomes "saw lead". Text of blanks alone
// gives the empty query, which filters nothing out.
std::string query_of(std::string_view text) {
    constexpr std::string_view BLANKS = " \t\n\r\f\v";
    const size_t a = text.find_first_not_of(BLANKS);
    if (a == std::string_view::npos) return {};
    const size_t b = text.find_last_not_of(BLANKS);
    return ascii_lower(text.substr(a, b - a + 1));
}

// `chosen` is written just on a click, so the caller must pass it in empty. Headings and pairs
// share one height, which lets the visible rows be found by division.
void paint_rows(ui::Ui& ui, ui::Id id, std::span<const PickerRow> rows, const ui::Rect& list,
                float row_height, float column_width, std::optional<uint16_t> current,
                std::optional<uint16_t>& chosen) {
    // The list senses the wheel in front of whatever lies behind it; its
    // cells are added later and lie in front of it.
    // The list's own area lies behind its cells, so the wheel is taken
    // wherever the pointer is over the list.
    const ui::Response area = ui.interact(list, id, ui::Sense::hover());
    const bool over = area.hovered || (area.pointer && list.contains(*area.pointer));
    const float content = row_height * float(rows.size());
    const float max_offset = std::max(content - list.height(), 0.0f);
    float offset = 0;
    if (const auto t = ui.temp(id); t && std::holds_alternative<float>(*t)) offset = std::get<float>(*t);
    if (over && ui.input().scroll.y != 0) {
        offset -= ui.input().scroll.y;
        // The wheel movement is used up here, so that nothing drawn later in the frame scrolls
        // with it as well.
        ui.input().scroll.y = 0;
    }
    // Clamped every frame because filtering can shorten the list under an old offset. In a list
    // 400 high, 100 rows of 22 allow up to 1800, but 10 rows fit entirely and force 0.
    offset = std::clamp(offset, 0.0f, max_offset);
    ui.set_temp(id, offset);
    if (rows.empty() || row_height <= 0) return;

    const ui::ClipScope clip(ui, list);
    // Just the rows touching the list are drawn. With offset 50, row height 22 and list height
    // 100, `first` is 2 and `end` is ceil(150 / 22) = 7, so rows 2 to 6 appear, the outer ones cut
    // by the clip.
    const size_t first = size_t(offset / row_height);
    const size_t end = std::min(rows.size(), size_t(std::ceil((offset + list.height()) / row_height)));
    const ui::FontId font = kit::mono(ui, 9.5f);
    for (size_t k = first; k < end; ++k) {
        const float top = list.min.y + row_height * float(k) - offset;
        const ui::Rect row{{list.min.x, top}, {list.min.x + list.width() - 10, top + row_height}};
        if (const Heading* h = std::get_if<Heading>(&rows[k])) {
            kit::spaced_label(ui, ui::Align::left_center(), h->text, kit::SECONDARY, row.min.x + 6,
                              row.center().y, 7.5f, 1.2f);
            continue;
        }
        const Pair& p = std::get<Pair>(rows[k]);
        for (int c = 0; c < 2; ++c) {
            const Choice* choice = c == 0 ? &p.left : p.right ? &*p.right : nullptr;
            if (!choice) continue;
            const float x0 = row.min.x + float(c) * (column_width + 4);
            const ui::Rect cell{{x0, top + 1}, {x0 + column_width, top + row_height - 1}};
            // Only the part of a cell inside the list takes the pointer.
            const ui::Rect sensed{{cell.min.x, std::max(cell.min.y, list.min.y)},
                                  {cell.max.x, std::min(cell.max.y, list.max.y)}};
            // The id comes from the value, not the row, so a cell keeps its identity when
            // filtering or scrolling moves it. Values should therefore be unique within one list.
            const ui::Response r = ui.interact(
                sensed, ui::combine(id, kwo::strfmt("%u", unsigned(choice->value))), ui::Sense::clicks());
            if (current == choice->value) {
                ui.rect_filled(cell, ui::Color::hex(0x121212), {2, 2, 2, 2});
                ui.rect_stroke(cell, kit::ACCENT, 1.0f, {2, 2, 2, 2});
            } else if (r.hovered) {
                ui.rect_filled(cell, ui::Color::hex(0x1A1A1A), {2, 2, 2, 2});
            }
            {
                // Long names are cut 4 units inside the cell, so they do not run into the
                // neighbouring column.
                const ui::ClipScope text_clip(ui, {{std::max(cell.min.x + 4, list.min.x), list.min.y},
                                                   {std::min(cell.max.x - 4, list.max.x), list.max.y}});
                ui.text({x0 + 6, cell.center().y}, ui::Align::left_center(), choice->text, font,
                        kit::PRIMARY);
            }
            if (kit::clicked(r)) chosen = choice->value;
        }
    }
}

std::string title(const Picker& p) {
    switch (p.kind) {
        case 0:
        case 1:
            return kwo::strfmt("SELECT DESTINATION %d \xC2\xB7 CONTROL %d", p.kind + 1, p.payload + 1);
        case 2:
            return p.payload == 0 ? "SELECT OSC 1 PCM WAVEFORM" : "SELECT OSC 2 PCM WAVEFORM";
        case 3:
            return "SELECT MFX TYPE (42 EFFECTS)";
        case 4:
            return kwo::strfmt("SELECT SOURCE \xC2\xB7 CONTROL %d", p.payload + 1);
        default:
            return {};
    }
}

void picker_layer(ui::Ui& ui, const ui::Rect& area, NativeUiState& state, const SynthCatalog* catalog,
                  Actions& actions) {
    if (!state.picker) return;
    // A copy, so the kind and payload stay valid after the picker is reset below.
    const Picker p = *state.picker;
    const ui::Rect band{{area.min.x, area.min.y + 24}, {area.max.x, area.max.y - 40}};
    // Added before the panel's controls so that they lie in front of it. It takes clicks and drags
    // over the band, while the top 24 and bottom 40 units of the area stay uncovered.
    const ui::Response backdrop = ui.interact(band, ui.id("kwo_picker_layer"), ui::Sense::click_and_drag());
    ui.rect_filled(band, ui::Color::hex(0x0A0A0A, 220));
    const ui::Rect panel{{band.min.x + 48, band.min.y + 26}, {band.max.x - 48, band.max.y - 26}};
    ui.rect_filled(panel, ui::Color::hex(0x0C0C0C), {4, 4, 4, 4});
    kit::stroke_inside(ui, panel, kit::OUTLINE, 1.0f, {2, 2, 2, 2});
    const ui::Rect bar{panel.min, {panel.max.x, panel.min.y + 28}};
    ui.rect_filled(bar, ui::Color::hex(0x0C0C0C), {3, 3, 3, 3});
    ui.text({panel.min.x + 10, bar.center().y}, ui::Align::left_center(), title(p),
            kit::proportional(ui, 11.5f), kit::PRIMARY);
    const ui::Rect close{{panel.max.x - 28, panel.min.y + 3}, {panel.max.x - 4, panel.min.y + 25}};
    const ui::Response rc = ui.interact(close, ui.id("kwo_picker_close"), ui::Sense::clicks());
    ui.text(close.center(), ui::Align::center(), "\xC3\x97", kit::proportional(ui, 14), kit::SECONDARY);

    const ui::Rect filter{{panel.min.x + 8, bar.max.y + 6}, {panel.max.x - 16, bar.max.y + 30}};
    ui.rect_filled(filter, ui::Color::hex(0x070707), {2, 2, 2, 2});
    kit::stroke_inside(ui, filter, kit::OUTLINE, 1.0f, {2, 2, 2, 2});
    const ui::Rect editor{{filter.min.x + 6, filter.min.y + 2}, {filter.max.x - 6, filter.max.y}};
    ui.text_edit(editor, ui.id("kwo_picker_filter"), state.picker_filter, kit::mono(ui, 9.5f), true);
    if (state.picker_filter.empty())
        ui.text({editor.min.x, filter.center().y}, ui::Align::left_center(), "Filter\xE2\x80\xA6",
                kit::mono(ui, 9.5f), kit::DISABLED);
    const std::string query = query_of(state.picker_filter);

    const std::vector<PickerRow> rows = rows_for(p, catalog, query);
    const ui::Rect list{{filter.min.x, filter.max.y + 6}, {panel.max.x - 8, panel.max.y - 8}};
    // Each kind keeps its own scroll offset, and each payload too, so control 1 and control 2
    // scroll apart. The effect type is a single value with no payload to tell apart, so kind 3
    // leaves it out.
    ui::Id list_id = ui::combine(ui.id("kwo_picker_scroll"), kwo::strfmt("%u", unsigned(p.kind)));
    if (p.kind != 3) list_id = ui::combine(list_id, kwo::strfmt("%u", unsigned(p.payload)));
    std::optional<uint16_t> chosen;
    // The 16 units taken off cover the gap of 4 between the columns and 12 at the right edge: a
    // list 416 wide gets two columns of 200.
    paint_rows(ui, list_id, rows, list, ROW_HEIGHT, (list.width() - 16) / 2, current_of(p, state), chosen);

    if (chosen) {
        apply_choice(p, *chosen, state, actions);
        state.picker.reset();
        return;
    }
    // A click on a bare part of the panel reaches the backdrop as well, so the position decides
    // whether it closes the picker.
    const bool outside = backdrop.clicked && backdrop.pointer && !panel.contains(*backdrop.pointer);
    if (kit::clicked(rc) || outside) state.picker.reset();
}

}  // namespace kwo_plugin::native_ui::picker
