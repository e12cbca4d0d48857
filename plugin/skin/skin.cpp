/*
 * Lists the typefaces built into the plug-in, adds them to a UI context, and picks a font by
 * family name with a fallback.
 */
#include "plugin/skin.h"

#include <string>

#include "plugin/skin/fonts.h"

namespace kwo_plugin::skin {

std::span<const EmbeddedFont> embedded_fonts() {
    // Static because the returned span only points at this array, which has to outlive the call.
    static const EmbeddedFont FONTS[] = {
        {"JetBrains Mono", fonts::jetbrains_mono()},
        {"Roboto Condensed", fonts::roboto_condensed()},
        {"Roboto Condensed Bold", fonts::roboto_condensed_bold()},
        {"Geist", fonts::geist()},
        {"Geist Mono", fonts::geist_mono()},
    };
    return FONTS;
}

void register_fonts(ui::Context& ctx) {
    for (const auto& f : embedded_fonts()) ctx.add_font(f.family, f.data);
}

ui::FontId named(ui::Ui& ui, std::string_view family, const ui::Family& fallback, float size) {
    const ui::Family wanted = ui::Family::named(std::string(family));
    // Asked anew on each call with nothing cached, so a caller gets the fallback until the context
    // knows the family.
    if (ui.context().knows(wanted)) return {size, wanted};
    return {size, fallback};
}

}  // namespace kwo_plugin::skin
