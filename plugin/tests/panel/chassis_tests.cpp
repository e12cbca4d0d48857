// The chassis picture: body and trim bands against their formulas at both
// scales, the key wells under the cap sprites, the legends and LEDs, and the
// block-mean goldens of both scales.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "plugin/skin/chassis.h"
#include "plugin/skin/nq_caps.h"
#include "plugin/skin/nq_chassis.h"
#include "plugin/tests/panel/panel_golden.h"

namespace {

using namespace kwo_plugin::skin;

// Step 2's body colour of channel `ch` at pixel (i, j), scale s.
uint8_t body(uint32_t i, uint32_t j, uint32_t s, int ch) {
    const uint32_t a = j / s;
    const double v = (double(j) / s) / 572;
    const double streak = (double((a * 37) % 7) - 3) * 0.5;
    const double base[3] = {30 + streak - 12 * v, 31 + streak - 12 * v, 35 + streak - 13 * v};
    const chassis::Grain g = chassis::grain_tile()[(a % 256) * 256 + (i / s) % 256];
    const double k = g.amount / 255.0 * 0.6;
    return chassis::channel_byte(float(std::clamp(g.tone * k + (1 - k) * base[ch], 0.0, 255.0)));
}

// Steps 3 and 4: a trim band from unit row `first`, `rows` units high.
uint8_t band(uint32_t i, uint32_t j, uint32_t s, uint32_t first, uint32_t rows, int ch) {
    const double t = double(j - first * s) / double(rows * s);
    const double m = std::clamp(1 - 1.4 * std::fabs(t - 0.35), 0.0, 1.0) * 92 + 128;
    const int noise = int((j * 7 + (i / s) * 13) % 11) - 5;
    const double value = std::clamp(noise * 0.8 + m, 0.0, 255.0);
    const float out[3] = {float(0.98 * value), float(0.99 * value), float(std::min(1.02 * value, 255.0))};
    return chassis::channel_byte(out[ch]);
}

TEST(Chassis, BodyRowsAndTrimBandsFollowTheirFormulasAtBothScales) {
    for (const uint32_t s : {1u, 2u}) {
        const assets::Rgba image = nq_chassis::render(s);
        ASSERT_EQ(image.width, 1560 * s);
        ASSERT_EQ(image.height, 572 * s);
        size_t wrong = 0;
        auto check = [&](uint32_t first_unit, uint32_t end_unit, auto&& expected) {
            for (uint32_t j = first_unit * s; j < end_unit * s; ++j)
                for (uint32_t i = 0; i < image.width; ++i)
                    for (int ch = 0; ch < 3; ++ch)
                        if (image.pixel(i, j)[ch] != expected(i, j, ch) && wrong++ < 5)
                            ADD_FAILURE() << "scale " << s << " pixel " << i << "," << j << " channel " << ch;
        };
        check(0, 4, [&](uint32_t i, uint32_t j, int ch) { return body(i, j, s, ch); });
        check(4, 20, [&](uint32_t i, uint32_t j, int ch) { return band(i, j, s, 4, 16, ch); });
        check(537, 557, [&](uint32_t i, uint32_t j, int ch) { return band(i, j, s, 537, 20, ch); });
        check(557, 572, [&](uint32_t i, uint32_t j, int ch) { return body(i, j, s, ch); });
        EXPECT_EQ(wrong, 0u) << "scale " << s;
        for (size_t k = 3; k < image.data.size(); k += 4) ASSERT_EQ(image.data[k], 255);

        if (s == 2) {
            // Rendered, not resampled: the grain's cells are two pixels wide
            // while the band's noise changes from one pixel row to the next.
            size_t cell_pairs_equal = 0, band_rows_differ = 0;
            for (uint32_t i = 0; i < image.width; i += 2) {
                cell_pairs_equal += image.pixel(i, 0)[0] == image.pixel(i + 1, 0)[0];
                band_rows_differ += image.pixel(i, 20)[0] != image.pixel(i, 21)[0];
            }
            EXPECT_EQ(cell_pairs_equal, image.width / 2);
            EXPECT_GT(band_rows_differ, image.width / 4);
        }
    }
}

// The sprite rectangle of a cap (its cell placed at (floor(x) − 4,
// floor(y) − 4), 52 × 38) covers the well C that the chassis draws for it,
// and the well is drawn there: its middle is near black.
TEST(Chassis, EveryKeyWellLiesInsideItsCapSprite) {
    const assets::Rgba& image = nq_chassis::image_for(1);
    for (size_t row = 0; row < nq_caps::CAPS.size(); ++row) {
        const nq_caps::Cap& k = nq_caps::CAPS[row];
        const double sx = std::floor(k.x) - 4, sy = std::floor(k.y) - 4;
        const double wx = k.x - 0.9, wy = k.y - 0.9, ww = k.w + 1.8, wh = k.h + 1.8;
        EXPECT_GE(wx, sx) << row;
        EXPECT_GE(wy, sy) << row;
        EXPECT_LE(wx + ww, sx + nq_caps::CELL_W) << row;
        EXPECT_LE(wy + wh, sy + nq_caps::CELL_H) << row;
        const uint8_t* mid = image.pixel(uint32_t(k.x + k.w / 2), uint32_t(k.y + k.h / 2));
        EXPECT_LE(std::max({mid[0], mid[1], mid[2]}), 12) << row;
        // The light rings just outside the well.
        const uint8_t* ring = image.pixel(uint32_t(k.x + k.w / 2), uint32_t(std::floor(k.y - 2.2)));
        EXPECT_GT(ring[0], 60) << row;
    }
}

TEST(Chassis, LegendsLedsAndTheRockerAreDrawn) {
    const assets::Rgba& image = nq_chassis::image_for(1);
    auto brightest = [&](uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
        int best = 0;
        for (uint32_t y = y0; y < y1; ++y)
            for (uint32_t x = x0; x < x1; ++x) best = std::max<int>(best, image.pixel(x, y)[1]);
        return best;
    };
    // "POWER" centred on (1467, 411) × 13/14, and the bare body to its side.
    EXPECT_GT(brightest(1340, 376, 1384, 387), 200);
    EXPECT_LT(brightest(1300, 376, 1320, 387), 80);
    // "E1" at (1059.5, 81.7).
    EXPECT_GT(brightest(1053, 77, 1066, 87), 200);
    // The PEAK lens is lit red, the MIDI lens dim.
    const uint8_t* peak = image.pixel(276, 330);
    const uint8_t* midi = image.pixel(276, 358);
    EXPECT_GT(peak[0], 150);
    EXPECT_LT(peak[1], 90);
    EXPECT_LT(midi[0], 110);
    // The rocker is lighter above its middle line than below it.
    EXPECT_GT(image.pixel(1363, 400)[0], image.pixel(1363, 500)[0] + 10);
}

TEST(Chassis, BlockMeansMatchTheGoldens) {
    panel_test::expect_summary(nq_chassis::image_for(1), "chassis-1x.png");
    panel_test::expect_summary(nq_chassis::image_for(2), "chassis-2x.png");
}

}  // namespace
