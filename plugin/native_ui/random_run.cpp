// The random run's frame step. The randomiser that places runs is not built
// yet, so a run present in the state is left as it is.
#include "plugin/native_ui.h"

namespace kwo_plugin::native_ui::random_run {

void advance(NativeUiState&, Actions&) {}

}  // namespace kwo_plugin::native_ui::random_run
