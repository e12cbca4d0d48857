// Screenshots of the MD-2 pages through `card::draw` with a complete image
// of varied values, rendered through GLX and Dear ImGui's OpenGL 3 backend
// on an X server of the test program's own and written to
// build/screenshots/cards/ for review. Each must show the page background
// and the accent marker of the current page in the navigation line, so a
// blank render fails. Without Xvfb or GLX these fail.
#include <gtest/gtest.h>

#include <filesystem>

#include "plugin/native_ui/card.h"
#include "plugin/native_ui/card/md2.h"
#include "plugin/native_ui/kit.h"
#include "plugin/tests/cards/support/card_rig.h"
#include "plugin/tests/cards/support/md2_fixture.h"
#include "plugin/tests/support/golden.h"
#include "plugin/tests/support/offscreen.h"

namespace {

using namespace kwo_plugin::native_ui;
namespace ui = kwo_plugin::ui;
namespace md2 = card::md2;
using card_rig::Bytes;
using card_rig::Rig;

class Md2Shots : public ::testing::Test {
  protected:
    void shoot(const std::string& name, unsigned page, unsigned carrier = 0) {
        ASSERT_TRUE(gl.ready()) << "no X server with GLX";
        rig.load(card::KIND_MD2, card_test::md2_varied());
        rig.name_patches();
        rig.state.md2_page = page;
        rig.state.md2_carrier = carrier;
        rig.state.md2_program = 4;
        rig.idle_for(0.2);
        // A clear of another colour: the background must come from the page.
        const std::optional<kwo_test::Rgba> image = gl.render(*rig.ctx, 640, 480, 0x17191D);
        ASSERT_TRUE(image);
        const std::filesystem::path dir(KWO_SCREENSHOT_DIR);
        std::filesystem::create_directories(dir);
        kwo_test::write_rgb_png(dir / (name + ".png"), image->width, image->height, image->pixels);

        const auto pixel = [&](uint32_t x, uint32_t y) {
            const uint8_t* p = &image->pixels[(size_t(y) * image->width + x) * 4];
            return ui::Color{p[0], p[1], p[2], 255};
        };
        size_t background = 0;
        for (uint32_t y = 0; y < image->height; ++y)
            for (uint32_t x = 0; x < image->width; ++x) background += pixel(x, y) == ui::Color::hex(0x0A0A0A);
        EXPECT_GT(background, size_t(image->width) * image->height / 2) << name;
        // The marker: the accent dot the navigation line put over the page's
        // name.
        std::optional<ui::Vec2> marker;
        for (const ui::Shape& s : rig.shapes())
            if (s.kind == ui::Shape::CircleFilled && s.color == kit::ACCENT && s.rect.center().y > 440)
                marker = s.rect.center();
        ASSERT_TRUE(marker) << name;
        EXPECT_EQ(pixel(uint32_t(marker->x), uint32_t(marker->y)), kit::ACCENT) << name;
    }
    static kwo_test::Offscreen& gl_instance() {
        static kwo_test::Offscreen gl;
        return gl;
    }
    kwo_test::Offscreen& gl = gl_instance();
    Rig rig;
};

// One test for all nine: each test program starts an X server of its own.
TEST_F(Md2Shots, EveryPage) {
    struct Shot {
        const char* name;
        unsigned page, carrier;
    };
    // clang-format off
    const Shot shots[] = {
        {"md2-home", md2::HOME, 0},
        {"md2-patches", md2::PATCHES, 0},
        {"md2-carrier-osc1", md2::CARRIER, 0},
        {"md2-carrier-osc2", md2::CARRIER, 1},
        {"md2-carrier-growl", md2::CARRIER, 2},
        {"md2-mod", md2::MOD, 0},
        {"md2-vocoder", md2::VOCODER, 0},
        {"md2-eqamp", md2::EQ_AMP, 0},
        {"md2-fx", md2::FX, 0},
    };
    // clang-format on
    for (const Shot& shot : shots) shoot(shot.name, shot.page, shot.carrier);
}

}  // namespace
