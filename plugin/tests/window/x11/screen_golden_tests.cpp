// The HD skin's canvas as golden images, rendered offscreen from whole
// editor frames with the fake link: the start-up overlay in each of its
// phases and the instrument's screen, each under the info strip.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "plugin/tests/editor/editor_fixture.h"
#include "plugin/tests/support/golden.h"
#include "plugin/tests/support/offscreen.h"

namespace {

using namespace editor_test;

class ScreenGolden : public EditorTest {
  protected:
    static void SetUpTestSuite() { gl = new kwo_test::Offscreen; }
    static void TearDownTestSuite() {
        delete gl;
        gl = nullptr;
    }
    ScreenGolden() { make(); }

    // A few frames at 800 × 600 (zoom 1.25; the fonts the first frame asks
    // for are baked in a later one), the last at `at` when given, rendered
    // and compared with the golden `name`.
    void expect_canvas(const std::string& name, std::optional<double> at = std::nullopt) {
        ui::RawInput in;
        in.physical_size = {800, 600};
        in.pixels_per_point = 1.25f;
        for (int i = 0; i < 3; ++i) frame(in);
        if (at) clock->set(std::chrono::duration_cast<native_ui::Instant>(std::chrono::duration<double>(*at)));
        frame(in);
        ASSERT_TRUE(gl->ready());
        const std::optional<kwo_test::Rgba> image = gl->render(*ctx, 800, 600);
        ASSERT_TRUE(image);
        const std::filesystem::path out = std::filesystem::path(testing::TempDir()) / name;
        kwo_test::write_rgb_png(out, image->width, image->height, image->pixels);
        kwo_test::expect_golden(out, name);
    }

    static kwo_test::Offscreen* gl;
};

kwo_test::Offscreen* ScreenGolden::gl = nullptr;

TEST_F(ScreenGolden, TheOverlayInEachPhase) {
    {
        SCOPED_TRACE("no package");
        expect_canvas("overlay-no-package.png");
    }
    link->snap.package = "/x/nq.zip";
    {
        // The block half-way along the bar, then entering at its left.
        SCOPED_TRACE("starting");
        expect_canvas("overlay-starting-a.png", 2.5 / 0.6);
        expect_canvas("overlay-starting-b.png", (0.1 + 5) / 0.6);
    }
    link->snap.status = kwo_engine::Booting{42};
    {
        SCOPED_TRACE("booting");
        expect_canvas("overlay-booting-42.png");
    }
    link->snap.status = kwo_engine::Loading{};
    {
        SCOPED_TRACE("loading");
        expect_canvas("overlay-loading.png", 2.5 / 0.6);
    }
    // 120 characters, of which the overlay shows the first 90 (the dots
    // end there).
    std::string error = "the boot image could not be read from the package: its flash image ends early";
    error.resize(90, '.');
    error += " and this tail never shows up";
    error.resize(120, '!');
    link->snap.status = kwo_engine::Failed{error};
    {
        SCOPED_TRACE("failed");
        expect_canvas("overlay-failed.png");
    }
}

TEST_F(ScreenGolden, TheInstrumentsScreen) {
    // Eight colour bars over the top half, a grey ramp below them, a white
    // frame around the edge and a red cross at (100, 60); the last 40 rows
    // are missing, which shows black.
    std::vector<uint32_t> fb(320 * 200);
    constexpr uint32_t BARS[] = {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00, 0xFF00FF, 0xFF0000, 0x0000FF, 0x000000};
    for (uint32_t y = 0; y < 200; ++y)
        for (uint32_t x = 0; x < 320; ++x) {
            const uint32_t grey = x * 255 / 319;
            uint32_t v = y < 120 ? BARS[x / 40] : grey << 16 | grey << 8 | grey;
            if (x == 0 || x == 319 || y == 0) v = 0xFFFFFF;
            if ((x == 100 && y >= 55 && y <= 65) || (y == 60 && x >= 95 && x <= 105)) v = 0xFF0000;
            fb[y * 320 + x] = v;
        }
    link->snap.status = kwo_engine::Running{};
    link->fb = fb;
    expect_canvas("screen-test-pattern.png");
}

}  // namespace
