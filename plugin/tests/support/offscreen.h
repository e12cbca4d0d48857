#pragma once
// Renders a headless toolkit context's last frame into RGBA, for screenshot
// tests: an Xvfb of its own (no fixed display number), a GLX context on a
// pbuffer without any host window, the context's recorded textures (font
// atlas among them) uploaded under their own ids, and the frame's draw data
// drawn through Dear ImGui's OpenGL 3 backend.
//
//   kwo_test::Offscreen gl;                       // once per test program
//   ctx->run_frame(input, body);                  // a headless frame
//   std::optional<kwo_test::Rgba> image = gl.render(*ctx, 800, 600);
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "plugin/tests/support/xvfb.h"
#include "plugin/ui.h"

namespace kwo_test {

struct Rgba {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;  // straight RGBA, rows from the top
};

class Offscreen {
  public:
    Offscreen();
    ~Offscreen();
    Offscreen(const Offscreen&) = delete;
    Offscreen& operator=(const Offscreen&) = delete;

    bool ready() const { return ready_; }
    // The last frame of `ctx` (headless) at width × height physical pixels,
    // over a clear of `background` (0xRRGGBB); none without GL.
    std::optional<Rgba> render(kwo_plugin::ui::Context& ctx, uint32_t width, uint32_t height,
                               uint32_t background = 0x17191D);

  private:
    struct Gl;
    // Without MIT-SHM: the software rasteriser's shared-memory uploads do
    // not fit a pbuffer.
    Xvfb server_{"-extension", "MIT-SHM"};
    std::unique_ptr<Gl> gl_;
    bool ready_ = false;
};

}  // namespace kwo_test
