// Screenshots of the MD-2 pages through `card::draw` with a complete image
// of varied values, rendered through GLX and Dear ImGui's OpenGL 3 backend
// on an X server of the test program's own and written to
// build/screenshots/cards/ for review. Each must show the page background
// and the accent marker of the current page in the navigation line, so a
// blank render fails. Without Xvfb or GLX these fail.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "plugin/native_ui/card.h"
#include "plugin/native_ui/card/md2.h"
#include "plugin/native_ui/kit.h"
#include "plugin/tests/cards/support/card_rig.h"
#include "plugin/tests/support/golden.h"
#include "plugin/tests/support/offscreen.h"

namespace {

using namespace kwo_plugin::native_ui;
namespace ui = kwo_plugin::ui;
namespace md2 = card::md2;
using card_rig::Bytes;
using card_rig::Rig;

// An MD-2 patch with a name, tempo 128.0, both oscillators and the growl
// on, boosted and cut EQ bands, every effect on and levels spread out.
Bytes varied() {
    Bytes b(654, 0);
    const char* name = "VOX CHOIR 1";
    std::memcpy(&b[1], name, std::strlen(name));
    b[0] = 3;
    b[13] = 0, b[14] = 5, b[15] = 0, b[16] = 0;  // 1280
    b[47] = b[48] = b[49] = 1;
    b[50] = 7, b[51] = 96, b[52] = 30, b[53] = 60;
    b[182] = 2, b[183] = 88, b[184] = 40;
    b[233] = 5, b[234] = 72;
    b[384] = 1, b[385] = 1, b[386] = 0, b[387] = 24, b[388] = 1, b[390] = 2, b[391] = 12, b[392] = 1,
    b[393] = 70;
    // OSC 1 and OSC 2.
    const uint8_t osc1[] = {110, 50, 64, 70, 40, 2, 80, 72, 3, 90, 58, 66};
    const uint8_t osc2[] = {90, 80, 76, 30, 50, 70, 1, 52, 60, 5, 40, 70, 60};
    b[397] = osc1[0], b[398] = osc1[1], b[399] = osc1[2];
    std::memcpy(&b[400], &osc1[3], 9);
    b[410] = 1;
    b[413] = osc2[0], b[414] = osc2[1], b[415] = osc2[2], b[416] = osc2[3];
    std::memcpy(&b[418], &osc2[4], 9);
    b[428] = 1, b[429] = 64, b[430] = 40, b[432] = 80, b[433] = 50;
    b[434] = 9, b[435] = 1, b[436] = 24;  // 400 Hz, Q 0.7, +9 dB
    b[437] = 20, b[438] = 3, b[439] = 6;  // 5k, Q 2.0, -9 dB
    b[440] = 100, b[442] = 70, b[443] = 10, b[444] = 60, b[445] = 50, b[446] = 64;
    b[512] = 1, b[514] = 70, b[515] = 50, b[516] = 90, b[517] = 1, b[518] = 100;
    b[520] = 80, b[522] = 40, b[524] = 64, b[526] = 72;
    b[640] = 90, b[641] = 20, b[642] = 110, b[646] = 30, b[647] = 60, b[648] = 1, b[649] = 10, b[650] = 25;
    b[651] = 40, b[652] = 9, b[653] = 64;
    return b;
}

class Md2Shots : public ::testing::Test {
  protected:
    void shoot(const std::string& name, unsigned page, unsigned carrier = 0) {
        ASSERT_TRUE(gl.ready()) << "no X server with GLX";
        rig.load(card::KIND_MD2, varied());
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

TEST_F(Md2Shots, Home) { shoot("md2-home", md2::HOME); }
TEST_F(Md2Shots, Patches) { shoot("md2-patches", md2::PATCHES); }
TEST_F(Md2Shots, CarrierOsc1) { shoot("md2-carrier-osc1", md2::CARRIER, 0); }
TEST_F(Md2Shots, CarrierOsc2) { shoot("md2-carrier-osc2", md2::CARRIER, 1); }
TEST_F(Md2Shots, CarrierGrowl) { shoot("md2-carrier-growl", md2::CARRIER, 2); }
TEST_F(Md2Shots, Mod) { shoot("md2-mod", md2::MOD); }
TEST_F(Md2Shots, Vocoder) { shoot("md2-vocoder", md2::VOCODER); }
TEST_F(Md2Shots, EqAmp) { shoot("md2-eqamp", md2::EQ_AMP); }
TEST_F(Md2Shots, Fx) { shoot("md2-fx", md2::FX); }

}  // namespace
