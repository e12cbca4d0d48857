#pragma once
// What the matrix page gives the page frame's pickers: one section of a
// source or destination list. The page itself is not drawn yet, so its
// sections are not made yet either.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kwo_plugin::native_ui::page_matrix {

struct Section {
    std::vector<std::pair<uint16_t, std::string>> items;  // table index and picker text
    std::optional<std::string_view> title;                // none for the OFF group
};

}  // namespace kwo_plugin::native_ui::page_matrix
