// The X resource text the editor window reads its Xft.dpi from (the root
// window's RESOURCE_MANAGER property, as the X server hands it over). Any
// value found makes a window scale that is finite and above 0, and a window
// size within the X limits; a value is found only on a line that names it,
// and a text's last line reads the same with or without a final line feed.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "plugin/fuzz/fuzz_check.h"
#include "plugin/window.h"
#include "plugin/window/x11.h"

using plugin_fuzz::check;
namespace window = kwo_plugin::window;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<double> dpi = window::x11::xft_dpi(text);
    if (dpi) check(text.find("Xft.dpi:") != std::string_view::npos, "a value only from a line that names it");
    const std::string with_end = std::string(text) + "\n";
    const std::optional<double> again = window::x11::xft_dpi(with_end);
    check(again.has_value() == dpi.has_value() && (!dpi || std::isnan(*dpi) == std::isnan(*again)) &&
              (!dpi || std::isnan(*dpi) || *dpi == *again),
          "a final line feed changes nothing");

    window::ScaleSources sources;
    sources.xft_dpi = dpi;
    sources.screen_width_px = size > 0 ? data[0] * 40u : 0;
    sources.screen_width_mm = size > 1 ? data[1] : 0;
    const double scale = window::native_scale(sources);
    check(std::isfinite(scale) && scale > 0, "the scale is finite and above 0");
    const window::Size physical = window::physical_size({800, 600}, scale);
    check(physical.width >= 1 && physical.width <= window::MAX_SIDE && physical.height >= 1 &&
              physical.height <= window::MAX_SIDE,
          "the window size is within the X limits");
    return 0;
}
