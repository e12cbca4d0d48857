#include "plugin/native_ui/card/md1.h"

#include <string>

namespace kwo_plugin::native_ui::card::md1 {

std::string program_label(uint8_t program) {
    return std::to_string((program / 8 + 1) * 10 + program % 8 + 1);
}

void draw(ui::Ui&, const ui::Rect&, CardUiState&, Actions&) {}

}  // namespace kwo_plugin::native_ui::card::md1
