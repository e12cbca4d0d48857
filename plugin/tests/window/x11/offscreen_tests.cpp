// The offscreen renderer of headless frames: the editor's frame at the
// host's odd size drawn without any window, its fill beside the canvas, the
// canvas's contents, the grip's strokes in the corner, and the golden image
// of the editor's own window at that size.
#include <gtest/gtest.h>

#include <algorithm>

#include "plugin/tests/editor/editor_fixture.h"
#include "plugin/tests/support/golden.h"
#include "plugin/tests/support/offscreen.h"

namespace {

using namespace editor_test;

class OffscreenTest : public EditorTest {
  protected:
    static uint32_t rgb(const kwo_test::Rgba& image, uint32_t x, uint32_t y) {
        const uint8_t* p = &image.pixels[(size_t(y) * image.width + x) * 4];
        return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    }
    kwo_test::Offscreen gl;
};

TEST_F(OffscreenTest, DrawsAHeadlessFrameOfTheEditor) {
    ASSERT_TRUE(gl.ready());
    make();
    // 2000 × 600 at zoom 1.25: the canvas is 800 pixels wide in the middle.
    ui::RawInput in;
    in.physical_size = {2000, 600};
    in.pixels_per_point = 1.25f;
    for (int i = 0; i < 3; ++i) frame(in);  // the fonts the first frame asked for are baked
    const std::optional<kwo_test::Rgba> image = gl.render(*ctx, 2000, 600);
    ASSERT_TRUE(image);
    EXPECT_EQ(rgb(*image, 100, 300), 0x17191Du);
    EXPECT_EQ(rgb(*image, 1900, 300), 0x17191Du);
    EXPECT_NE(rgb(*image, 700, 500), 0x17191Du);
    // The grip's strokes light the bottom-right corner.
    int brightest = 0;
    for (uint32_t y = 580; y < 600; ++y)
        for (uint32_t x = 1980; x < 2000; ++x) brightest = std::max(brightest, int(rgb(*image, x, y) & 0xFF));
    EXPECT_GT(brightest, 0x40);
    const std::filesystem::path out = std::filesystem::path(testing::TempDir()) / "offscreen-2000x600.png";
    kwo_test::write_rgb_png(out, image->width, image->height, image->pixels);
    // The same image as the editor's own window shows at that size.
    kwo_test::expect_golden(out, "hd-host-2000x600.png");
    // A second render of the same frame gives the same image.
    const std::optional<kwo_test::Rgba> again = gl.render(*ctx, 2000, 600);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->pixels, image->pixels);
}

}  // namespace
