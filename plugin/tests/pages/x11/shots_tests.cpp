// Screenshots of the pages with the fixture patch and catalog, rendered
// through GLX and Dear ImGui's OpenGL 3 backend on an X server of the test
// program's own, written to build/screenshots/pages/ and compared with their
// goldens. Without Xvfb or GLX these fail.
#include <gtest/gtest.h>

#include <filesystem>

#include "plugin/tests/pages/rig.h"
#include "plugin/tests/support/golden.h"
#include "plugin/tests/support/offscreen.h"

namespace {

using pages_rig::Rig;

class PageShots : public ::testing::Test {
  protected:
    PageShots() {
        rig.set_catalog(pages_rig::fixture_catalog());
        rig.state.synth = pages_rig::fixture_patch();
        rig.state.synced = true;
        rig.state.zone = 2;
    }
    void shoot(const std::string& name) {
        ASSERT_TRUE(gl.ready()) << "no X server with GLX";
        // A font size the rig has not baked yet is drawn at the nearest baked
        // one until the next frame.
        rig.idle();
        rig.idle();
        const std::optional<kwo_test::Rgba> image = gl.render(*rig.ctx, 640, 480, 0x0A0A0A);
        ASSERT_TRUE(image);
        const std::filesystem::path dir(KWO_SCREENSHOT_DIR);
        std::filesystem::create_directories(dir);
        kwo_test::write_rgb_png(dir / name, image->width, image->height, image->pixels);
        kwo_test::expect_golden(dir / name, name);
    }
    static kwo_test::Offscreen& gl_instance() {
        static kwo_test::Offscreen gl;
        return gl;
    }
    kwo_test::Offscreen& gl = gl_instance();
    Rig rig;
};

TEST_F(PageShots, Patches) {
    rig.state.page = 1;
    rig.state.patch_search = "";
    shoot("patches.png");
}

TEST_F(PageShots, Amp) {
    rig.state.page = 4;
    shoot("amp.png");
}

TEST_F(PageShots, Fx) {
    rig.state.page = 5;
    shoot("fx.png");
}

TEST_F(PageShots, EffectPickerWithAFilter) {
    rig.state.page = 5;
    rig.state.picker = kwo_plugin::native_ui::Picker{3, 0};
    rig.state.picker_filter = "del";
    shoot("picker_fx.png");
}

// All eight controls in use, one source out of the table, C1 and the pad
// away from their rests.
TEST_F(PageShots, Matrix) {
    rig.state.page = 6;
    auto& m = rig.state.synth.matrix;
    m[1] = {96, 22, 63, 78, -1};
    m[2] = {200, 43, -5, 99, 0};
    m[4] = {105, 74, 12, 54, -63};
    m[5] = {64, 17, 1, 65, 30};
    m[6] = {108, 0, 40, 20, -20};
    m[7] = {102, 30, -44, 76, 9};
    rig.state.info.controllers = {90, 0, 30, 100, 64};
    shoot("matrix.png");
}

TEST_F(PageShots, SourcePickerWithSections) {
    rig.state.page = 6;
    rig.state.picker = kwo_plugin::native_ui::Picker{4, 0};
    rig.state.picker_filter = "e";
    rig.state.synth.matrix[0].source = 102;
    shoot("picker_source.png");
}

TEST_F(PageShots, OscOnePcmWithBars) {
    rig.state.page = 2;
    rig.state.osc_sel = 0;
    shoot("osc1.png");
}

TEST_F(PageShots, OscTwoAnalogWithTheGhostTrace) {
    rig.state.page = 2;
    rig.state.osc_sel = 1;
    rig.state.synth.zones[2].osc[1].analog_wave = 11;
    rig.state.synth.zones[2].osc[1].fat = 90;
    shoot("osc2.png");
}

TEST_F(PageShots, ModView) {
    rig.state.page = 2;
    rig.state.osc_sel = 2;
    rig.state.synth.zones[2].mod_type = 2;
    rig.state.synth.zones[2].orig_level = 90;
    shoot("mod.png");
}

TEST_F(PageShots, FilterTvfWithTheCurve) {
    rig.state.page = 3;
    auto& z = rig.state.synth.zones[2].zyla[0];
    z.params = {0, 84, 12, -20, 72, 30, 8, 40};
    shoot("filter.png");
}

TEST_F(PageShots, FilterWithTheTwoHeroRings) {
    rig.state.page = 3;
    rig.state.filter_sel = 1;
    auto& z = rig.state.synth.zones[2].zyla[1];
    z.params = {40, 64, 2, 100, 0, 0, 0, 0};
    shoot("filter_hero.png");
}

TEST_F(PageShots, PcmPicker) {
    rig.state.page = 2;
    rig.state.picker = kwo_plugin::native_ui::Picker{2, 0};
    shoot("picker_pcm.png");
}

TEST_F(PageShots, Home) {
    rig.state.page = 0;
    shoot("home.png");
}

// A run sending to the stuck engine: 30 of its 40 messages still queued, so
// the bar stands at a quarter and the zone being sent is Z03; the zones
// before it show done and every node but FX pulses.
TEST_F(PageShots, HomeDuringARun) {
    rig.state.page = 0;
    rig.mute_settled = true;
    rig.set_engine(pages_rig::stuck_engine());
    for (int i = 0; i < 30; ++i) rig.engine().deliver({});
    kwo_plugin::native_ui::random_run::Run run;
    run.phase = kwo_plugin::native_ui::random_run::Phase::Sending;
    run.phase_start = rig.clock->now();
    run.target = rig.state.synth;
    for (uint8_t z = 0; z < 4; ++z) {
        for (int i = 0; i < 10; ++i) run.zone_tags.push_back(z);
        run.zone_end[z] = 10 * (z + 1);
    }
    run.zone_end[1] = 8;
    run.zone_tags[8] = run.zone_tags[9] = std::nullopt;
    run.zone_tags[10] = 2;
    rig.state.run = run;
    shoot("home_run.png");
}

}  // namespace
