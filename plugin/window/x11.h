#pragma once
// The window thread's body over libX11, libX11-xcb, libxcb and GLX.
#include <functional>
#include <memory>
#include <optional>

#include "plugin/window.h"

namespace kwo_plugin::window::x11 {

// Connects, makes the child window of `parent` and its GL context, builds
// the handler, reports the window id, runs the event loop and tears down in
// order: the handler, the X connection (the server then destroys the
// window), the parent handle. `report` is called once the window exists.
kwo::Status run_window(uint32_t parent, const WindowOptions& options, Build& build,
                       std::unique_ptr<EditorParentHandle> parent_handle,
                       const std::function<void(std::optional<uint32_t>)>& report);

// The Xft.dpi value of an X resource text ("Xft.dpi:\t96" on a line), when
// it holds one.
std::optional<double> xft_dpi(std::string_view resources);

}  // namespace kwo_plugin::window::x11
