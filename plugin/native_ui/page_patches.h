#pragma once
// The PATCHES page: the 512 user patch slots by number and name, searched,
// paged 64 at a time, loaded with one click.
#include <cstdint>
#include <string>
#include <vector>

#include "plugin/native_ui.h"
#include "plugin/ui.h"

namespace kwo_plugin::native_ui::page_patches {

// The slots the page lists: the catalog's count (at least 1), or 512
// without a catalog.
size_t slot_count(const SynthCatalog* catalog);
// The slot's name: the catalog's, else "Patch {:03}".
std::string slot_name(const SynthCatalog* catalog, size_t slot);
// The slots whose number text or lower-cased name contains `query` (all for
// the empty query), in ascending order.
std::vector<uint16_t> matches(const SynthCatalog* catalog, std::string_view query);

void draw(ui::Ui& ui, const ui::Rect& area, NativeUiState& state, const SynthCatalog* catalog,
          Actions& actions);

}  // namespace kwo_plugin::native_ui::page_patches
