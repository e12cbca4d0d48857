#pragma once
// Screenshots of the card pages: the card rig's last frame rendered through
// GLX and Dear ImGui's OpenGL 3 backend on an X server of the test program's
// own, written to screenshots/cards/NAME.png in the build tree for a
// reviewer. A shot must hold the card area's background (10, 10, 10) and the
// navigation line's accent marker, so that a blank render fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "plugin/tests/cards/support/card_rig.h"
#include "plugin/tests/support/golden.h"
#include "plugin/tests/support/offscreen.h"

namespace card_shots {

// The X server and GL context, one for the test program.
inline kwo_test::Offscreen& gl() {
    static kwo_test::Offscreen offscreen;
    return offscreen;
}

// Pixels of exactly (r, g, b) in rows y0..y1 of the image.
inline size_t count(const kwo_test::Rgba& image, uint8_t r, uint8_t g, uint8_t b, uint32_t y0, uint32_t y1,
                    int tolerance = 0) {
    size_t n = 0;
    for (uint32_t y = y0; y < y1 && y < image.height; ++y)
        for (uint32_t x = 0; x < image.width; ++x) {
            const uint8_t* p = &image.pixels[(size_t(y) * image.width + x) * 4];
            n += std::abs(p[0] - r) <= tolerance && std::abs(p[1] - g) <= tolerance &&
                 std::abs(p[2] - b) <= tolerance;
        }
    return n;
}

// Renders the rig's last frame into screenshots/cards/NAME.png.
inline void shoot(card_rig::Rig& rig, const std::string& name) {
    ASSERT_TRUE(gl().ready()) << "no X server with GLX";
    const std::optional<kwo_test::Rgba> image = gl().render(*rig.ctx, 640, 480, 0x000000);
    ASSERT_TRUE(image);
    const std::filesystem::path dir(KWO_SCREENSHOT_DIR);
    std::filesystem::create_directories(dir);
    kwo_test::write_rgb_png(dir / (name + ".png"), image->width, image->height, image->pixels);
    EXPECT_GT(count(*image, 10, 10, 10, 0, 480), 640u * 480 / 4) << "the background";
    // The marker over the current page's name, 8 below the line's top.
    EXPECT_GT(count(*image, 0xFF, 0x5A, 0x1F, 444, 453, 24), 4u) << "the navigation marker";
}

}  // namespace card_shots
