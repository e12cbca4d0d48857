#pragma once
// The editor's embedded fonts and the lookup of a font by family name.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "plugin/ui.h"

namespace kwo_plugin::skin {

struct EmbeddedFont {
    const char* family;
    std::span<const uint8_t> data;
};

// The engine readouts as texts.
struct Readouts {
    std::string speed;
    std::string dropouts;
    std::string latency;
    std::string status;
    bool operator==(const Readouts&) const = default;
};

// "JetBrains Mono", "Roboto Condensed", "Roboto Condensed Bold", "Geist",
// "Geist Mono", in the order they are registered.
std::span<const EmbeddedFont> embedded_fonts();
// Registers the embedded fonts with `ctx`, each as a family of its name.
void register_fonts(ui::Context& ctx);
// The font `family` at `size` when the context knows that family, else
// `fallback` at `size`.
ui::FontId named(ui::Ui& ui, std::string_view family, const ui::Family& fallback, float size);

}  // namespace kwo_plugin::skin
