#pragma once
// Scripted input for headless frames.
#include <vector>

#include "plugin/ui.h"

namespace editor_test {

// The pointer at `p` with the button changes `buttons` ({0, true} presses
// the primary button).
inline kwo_plugin::ui::RawInput at(kwo_plugin::ui::Vec2 p,
                                   std::vector<kwo_plugin::ui::RawInput::Button> buttons = {}) {
    kwo_plugin::ui::RawInput in;
    in.pointer = p;
    in.buttons = std::move(buttons);
    return in;
}

}  // namespace editor_test
