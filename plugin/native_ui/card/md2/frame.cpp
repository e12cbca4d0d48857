#include "plugin/native_ui/card/md2.h"

namespace kwo_plugin::native_ui::card::md2 {

// The pages are not drawn yet: the card area shows only its background.
void draw(ui::Ui&, const ui::Rect&, CardUiState&, Actions&) {}

}  // namespace kwo_plugin::native_ui::card::md2
