// The Setup window on screen: headless frames of the editor over the fake
// link, rendered offscreen through the toolkit's OpenGL backend and held
// against golden images: over the HD screen with a long package name and a
// file message, over the panel skin, and with ANALOG CHANNELS open.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "plugin/tests/editor/editor_fixture.h"
#include "plugin/tests/support/golden.h"
#include "plugin/tests/support/offscreen.h"

namespace {

using namespace editor_test;

class SetupShot : public EditorTest {
  protected:
    void SetUp() override {
        if (!gl.ready()) GTEST_SKIP() << "no GL";
        make();
        link->snap.status = kwo_engine::Running{};
        link->snap.package =
            "/home/user/Instruments/Q-Forma NQ operating system 2.0 (factory, with every "
            "preset bank and the demo songs).zip";
        link->fb = std::vector<uint32_t>(76'800, 0x203040);
        link->latency = 85.3f;
        state->setup_open = true;
        state->file_message = editor::FileMessage{
            "Loaded 3 patches between 005 and 012. Skipped 1: 013.p00: The file is not the size of a Q-Forma "
            "patch.",
            false};
    }
    // Frames at `w` × `h` until the fonts are baked, then the image.
    void shoot(const char* golden, float w, float h) {
        ui::RawInput in;
        in.physical_size = {w, h};
        for (int i = 0; i < 4; ++i) frame(in);
        const auto image = gl.render(*ctx, uint32_t(w), uint32_t(h));
        ASSERT_TRUE(image);
        const std::filesystem::path out = std::filesystem::path(testing::TempDir()) / golden;
        kwo_test::write_rgb_png(out, image->width, image->height, image->pixels);
        kwo_test::expect_golden(out, golden);
    }

    kwo_test::Offscreen gl;
};

// Contents taller than the screen allows: the window is capped at the
// screen's height less 48 points and still opens 48 points below the top
// edge. Down the window's middle column the first row of the border's grey
// (#3A3A3A; at 2x its two rows are blended with the edges', still neutral
// and brighter than the fill #121212 and the screen behind) is that edge.
TEST_F(SetupShot, ATallWindowStillOpens48PointsDown) {
    for (const float scale : {1.0f, 2.0f}) {
        SCOPED_TRACE(testing::Message() << scale << "x");
        ui::RawInput in;
        in.physical_size = {800 * scale, 500 * scale};
        in.pixels_per_point = scale;
        for (int i = 0; i < 4; ++i) frame(in);
        const auto image = gl.render(*ctx, uint32_t(800 * scale), uint32_t(500 * scale));
        ASSERT_TRUE(image);
        const uint32_t x = image->width / 2;
        std::optional<uint32_t> edge;
        for (uint32_t y = 0; y < image->height && !edge; ++y) {
            const uint8_t* p = &image->pixels[(size_t(y) * image->width + x) * 4];
            const auto [lo, hi] = std::minmax({p[0], p[1], p[2]});
            if (hi - lo <= 4 && lo >= 0x28) edge = y;
        }
        ASSERT_TRUE(edge) << "no row of the border's grey";
        EXPECT_EQ(*edge, uint32_t(48 * scale));
    }
}

TEST_F(SetupShot, OverTheHdScreen) { shoot("setup-hd-800x900.png", 800, 900); }

TEST_F(SetupShot, OverThePanelSkin) {
    state->skin = editor::SkinMode::Lcd;
    shoot("setup-lcd-1040x700.png", 1040, 700);
}

TEST_F(SetupShot, WithTheAnalogChannelsOpen) {
    ctx->run_frame({},
                   [&](ui::Ui& ui) { ui.set_temp(ui::combine(ui::ROOT_ID, "kwo_adc_section_open"), true); });
    state->adc_values[3] = 1023;
    state->adc_values[17] = 100;
    shoot("setup-adc-800x1100.png", 800, 1100);
}

}  // namespace
