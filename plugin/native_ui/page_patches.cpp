/*
 * Draws the patch browser from scratch each frame and loads the slot that was clicked. The search
 * text is normalised and turned by `matches` into a list of zero-based slot numbers, which is cut
 * into pages of 64. A cell index therefore goes through the page start and then through that list
 * to reach a slot. The shown page and the patch last seen persist between frames in the Ui's temp
 * store, while the search text lives in the state.
 */
#include "plugin/native_ui/page_patches.h"

#include <algorithm>

#include "kwo/strfmt.h"
#include "plugin/native_ui/kit.h"
#include "plugin/native_ui/picker.h"

namespace kwo_plugin::native_ui::page_patches {

// A catalog without patches still counts as one slot, so the unfiltered list is not empty.
size_t slot_count(const SynthCatalog* catalog) {
    if (!catalog) return kwo_engine::USER_SLOTS;
    return std::max<size_t>(catalog->patches.size(), 1);
}

// `slot` counts from 0 but the fallback text counts from 1, so slot 7 without a catalog entry
// reads "Patch 008".
std::string slot_name(const SynthCatalog* catalog, size_t slot) {
    if (catalog && slot < catalog->patches.size()) return catalog->patches[slot].name;
    return kwo::strfmt("Patch %03zu", slot + 1);
}

// `query` must already be lower case, since just the names are lowered here. Numbers are matched
// as padded one-based text: "012" finds slot 11 by number, while "12" also finds 112 and 120.
std::vector<uint16_t> matches(const SynthCatalog* catalog, std::string_view query) {
    const size_t count = slot_count(catalog);
    std::vector<uint16_t> out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i)
        if (query.empty() || kwo::strfmt("%03zu", i + 1).find(query) != std::string::npos ||
            picker::ascii_lower(slot_name(catalog, i)).find(query) != std::string::npos)
            out.push_back(uint16_t(i));
    return out;
}

void draw(ui::Ui& ui, const ui::Rect& area, NativeUiState& state, const SynthCatalog* catalog,
          Actions& actions) {
    const float left = area.min.x, top = area.min.y, right = area.max.x;
    const uint16_t current = state.synth.patch_number;

    // Search box and its clear mark.
    const ui::Rect box{{right - 200, top + 4}, {right, top + 28}};
    kit::stroke_inside(ui, box, kit::OUTLINE, 1.0f, {2, 2, 2, 2});
    const bool searching = !state.patch_search.empty();
    // While the clear mark shows, the editor gives up 16 units and ends 4 short of it.
    const ui::Rect editor{{box.min.x + 6, box.min.y + 3},
                          {box.min.x + 6 + 188 - (searching ? 16 : 0), box.max.y}};
    ui.text_edit(editor, ui.id("patch_search"), state.patch_search, kit::mono(ui, 9.5f));
    if (state.patch_search.empty())
        ui.text({editor.min.x, box.center().y}, ui::Align::left_center(), "SEARCH PATCHES",
                kit::mono(ui, 9.5f), kit::DISABLED);
    if (searching) {
        const ui::Rect mark{{right - 18, top + 4}, {right, top + 28}};
        const ui::Response r = ui.interact(mark, ui.id("patch_search_clear"), ui::Sense::clicks());
        ui.text(mark.center(), ui::Align::center(), "\xC3\x97", kit::proportional(ui, 13),
                r.hovered ? kit::PRIMARY : kit::SECONDARY);
        // Clearing comes before the query is built, so the full list is back in this same frame.
        if (kit::clicked(r)) state.patch_search.clear();
    }

    const std::string query = picker::query_of(state.patch_search);
    const std::vector<uint16_t> found = matches(catalog, query);
    const size_t n = found.size();
    // Rounds up, so 65 matches need 2 pages. No matches still give one page, which keeps `pages -
    // 1` below from wrapping.
    const size_t pages = std::max<size_t>(1, (n + 63) / 64);

    // The shown page follows the loaded patch unless a search is active.
    const ui::Id memory = ui.id("patch_page_memory");
    size_t page = current / 64;
    if (const auto t = ui.temp(memory); t && std::holds_alternative<std::pair<float, double>>(*t)) {
        const auto [stored_page, stored_patch] = std::get<std::pair<float, double>>(*t);
        if (!(query.empty() && uint16_t(stored_patch) != current)) page = size_t(stored_page);
    }
    // A narrower search can leave the remembered page past the end: page 5 with 10 matches falls
    // back to page 0.
    page = std::min(page, pages - 1);
    std::vector<std::string> labels;
    labels.reserve(pages);
    // The labels count positions in the found list, not patch numbers. With 70 matches the second
    // reads 065–070, and with none the single label is 001–001.
    for (size_t k = 0; k < pages; ++k)
        labels.push_back(kwo::strfmt("%03zu\xE2\x80\x93%03zu", 64 * k + 1,
                                     std::max(64 * k + 1, std::min(64 * k + 64, n))));
    if (const auto chosen = kit::segment(ui, "patch_page", labels, page, left, top + 68, 9)) page = *chosen;
    // Stored during a search too, so a patch change made meanwhile counts as seen and does not
    // move the page later.
    ui.set_temp(memory, std::pair<float, double>{float(page), double(current)});

    std::vector<kit::PatchListEntry> entries;
    std::optional<size_t> selected;
    const size_t first = 64 * page, last = std::min(first + 64, n);
    for (size_t i = first; i < last; ++i) {
        if (found[i] == current) selected = i - first;
        entries.push_back({kwo::strfmt("%03u", unsigned(found[i]) + 1), slot_name(catalog, found[i])});
    }
    const kit::PatchListResult hit =
        kit::patch_list(ui, "patch_cell", {{left, top + 92}, {right, area.max.y - 14}}, entries, selected);

    std::string name, info;
    if (hit.hovered) {
        const uint16_t slot = found[first + *hit.hovered];
        name = slot_name(catalog, slot);
        info = kwo::strfmt("PATCH %03u  \xE2\x80\xA2  CLICK TO LOAD", unsigned(slot) + 1);
    } else {
        name = state.synth.name.empty() ? "Init Patch" : state.synth.name;
        info = !query.empty() ? kwo::strfmt("%zu MATCHES", n)
                              : kwo::strfmt("LOADED %03u  \xE2\x80\xA2  %zu PATCHES", unsigned(current) + 1,
                                            slot_count(catalog));
    }
    const auto [fitted, size] = kit::fit_name(ui, name, box.min.x - 16 - left, 26, 16);
    ui.text({left, top + 22}, ui::Align::left_center(), fitted, kit::proportional(ui, size), kit::PRIMARY);
    kit::spaced_label(ui, ui::Align::left_center(), info, kit::SECONDARY, left, top + 44, 7.5f, 1.2f);

    // Loading comes last, so the whole frame is drawn from one patch state.
    if (hit.clicked) state.select_patch(actions, found[first + *hit.clicked], catalog);
}

}  // namespace kwo_plugin::native_ui::page_patches
