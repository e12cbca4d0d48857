// The native pages' frame. For now it fills its area and shows the mirror's
// patch number and name, so that an editor in step with the engine looks
// different from one that is not.
#include "kwo/strfmt.h"
#include "plugin/native_ui.h"
#include "plugin/skin.h"
#include "plugin/ui.h"

namespace kwo_plugin::native_ui {

Actions draw(ui::Ui& ui, const ui::Rect& rect, NativeUiState& state, const SynthCatalog*) {
    Actions actions;
    ui.rect_filled(rect, ui::Color::hex(0x0A0A0A));
    const ui::FontId font = skin::named(ui, "Geist", ui::Family{}, 16);
    const std::string title =
        kwo::strfmt("%03u %s", unsigned(state.synth.patch_number) + 1, state.synth.name.c_str());
    ui.text(rect.center(), ui::Align::center(), title, font, ui::Color::hex(0xEDEDED));
    return actions;
}

}  // namespace kwo_plugin::native_ui
