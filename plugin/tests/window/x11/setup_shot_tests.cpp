// The Setup window on screen: headless frames of the editor over the fake
// link, rendered offscreen through the toolkit's OpenGL backend and held
// against golden images: over the HD screen with a long package name and a
// file message, over the panel skin, and with ANALOG CHANNELS open.
#include <gtest/gtest.h>

#include <algorithm>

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
