// The key-cap sheet: alpha recovered from the two grounds, held caps, the
// cap's fraction kept inside its cell, and the block-mean goldens.
#include <gtest/gtest.h>

#include <cmath>

#include "plugin/skin/chassis.h"
#include "plugin/skin/nq_caps.h"
#include "plugin/tests/panel/panel_golden.h"

namespace {

using namespace kwo_plugin::skin;
using nq_caps::CAPS;

// The pixel of cell (column, row) at (x, y) pixels inside the cell.
const uint8_t* cell_pixel(const assets::Rgba& sheet, uint32_t s, uint32_t column, uint32_t row, uint32_t x,
                          uint32_t y) {
    return sheet.pixel(column * 52 * s + x, row * 38 * s + y);
}

TEST(Caps, NothingOutsideTheCapsIsOpaque) {
    for (const uint32_t s : {1u, 2u}) {
        const assets::Rgba& sheet = nq_caps::image_for(s);
        ASSERT_EQ(sheet.width, 104 * s);
        ASSERT_EQ(sheet.height, 950 * s);
        // The border of every cell: its first and last rows, first column.
        size_t seen = 0;
        for (uint32_t row = 0; row < CAPS.size(); ++row)
            for (uint32_t column = 0; column < 2; ++column) {
                for (uint32_t x = 0; x < 52 * s; ++x) {
                    EXPECT_EQ(cell_pixel(sheet, s, column, row, x, 0)[3], 0);
                    EXPECT_EQ(cell_pixel(sheet, s, column, row, x, 38 * s - 1)[3], 0);
                    ++seen;
                }
                for (uint32_t y = 0; y < 38 * s; ++y)
                    EXPECT_EQ(cell_pixel(sheet, s, column, row, 0, y)[3], 0);
            }
        EXPECT_GT(seen, 0u);
        // A transparent pixel is all zero.
        for (size_t k = 0; k < sheet.data.size(); k += 4)
            if (sheet.data[k + 3] == 0) {
                ASSERT_EQ(sheet.data[k] | sheet.data[k + 1] | sheet.data[k + 2], 0);
            }
    }
}

TEST(Caps, AFullyOpaquePixelCarriesCanvasAColourExactly) {
    chassis::Canvas a(104, 950, 1), b(104, 950, 1);
    std::fill(b.pixels.begin(), b.pixels.end(), 255.0f);
    for (chassis::Canvas* c : {&a, &b})
        for (uint32_t row = 0; row < CAPS.size(); ++row) {
            nq_caps::draw_cell(*c, CAPS[row], row, false);
            nq_caps::draw_cell(*c, CAPS[row], row, true);
        }
    const assets::Rgba sheet = nq_caps::render_sheet(1);
    size_t opaque = 0;
    for (uint32_t y = 0; y < 950; ++y)
        for (uint32_t x = 0; x < 104; ++x) {
            const float* pa = a.pixel(x, y);
            const float* pb = b.pixel(x, y);
            if (pa[0] != pb[0] || pa[1] != pb[1] || pa[2] != pb[2]) continue;
            ++opaque;
            const uint8_t* p = sheet.pixel(x, y);
            ASSERT_EQ(p[3], 255) << x << "," << y;
            for (int ch = 0; ch < 3; ++ch) ASSERT_EQ(p[ch], chassis::channel_byte(pa[ch])) << x << "," << y;
        }
    EXPECT_GT(opaque, 20'000u);
}

// The first row, going down the cell's middle column, whose alpha is at
// least 128.
uint32_t top_edge(const assets::Rgba& sheet, uint32_t s, uint32_t column, uint32_t row) {
    for (uint32_t y = 0; y < 38 * s; ++y)
        if (cell_pixel(sheet, s, column, row, 26 * s, y)[3] >= 128) return y;
    return 0;
}

int luma(const uint8_t* p) { return p[0] * 3 + p[1] * 6 + p[2]; }

TEST(Caps, AHeldCapSitsOneUnitLowerDarkerAndKeyPadKeysLightTheirLed) {
    for (const uint32_t s : {1u, 2u}) {
        const assets::Rgba& sheet = nq_caps::image_for(s);
        for (uint32_t row = 0; row < CAPS.size(); ++row) {
            // (A lit LED's glow fills a held key-pad cap with alpha up to
            // its edge; the other caps show the step by their alpha alone.)
            if (CAPS[row].kind == 0) {
                EXPECT_EQ(top_edge(sheet, s, 1, row), top_edge(sheet, s, 0, row) + s) << row;
            }
            // A point on the cap's upper face, outside the LED window.
            const uint32_t y = 9 * s;
            EXPECT_LT(luma(cell_pixel(sheet, s, 1, row, 12 * s, y + s)),
                      luma(cell_pixel(sheet, s, 0, row, 12 * s, y)))
                << row;
            // The middle of the LED window, where key-pad keys have one.
            const nq_caps::Cap& k = CAPS[row];
            const uint32_t mx = uint32_t((k.x - std::floor(k.x) + 4.4 + (k.w - 0.8) / 2) * s);
            const uint32_t my = uint32_t((k.y - std::floor(k.y) + 4.4 + (k.h - 0.8) / 2) * s);
            const uint8_t* rest = cell_pixel(sheet, s, 0, row, mx, my);
            const uint8_t* held = cell_pixel(sheet, s, 1, row, mx, my + s);
            if (k.kind == 1) {
                EXPECT_GT(held[0], 220) << row;
                EXPECT_LT(held[1], 150) << row;
                EXPECT_LT(rest[0], 90) << row;
            } else {
                EXPECT_LT(held[0], 80) << row;
                EXPECT_LT(std::abs(int(held[0]) - int(held[2])), 12) << row;
            }
        }
    }
}

// Along the cap's middle row the alpha is symmetric about the cap's centre,
// which keeps the fraction of its x: the sprite's edges fall where the
// chassis's well edges do.
TEST(Caps, CapsKeepTheFractionOfTheirPositionInsideTheirCells) {
    const uint32_t s = 2;
    const assets::Rgba& sheet = nq_caps::image_for(s);
    for (uint32_t row = 0; row < CAPS.size(); ++row) {
        const nq_caps::Cap& k = CAPS[row];
        const uint32_t y = uint32_t((k.y - std::floor(k.y) + 4.4 + (k.h - 0.8) / 2) * s);
        double mass = 0, moment = 0;
        for (uint32_t x = 0; x < 52 * s; ++x) {
            const double a = cell_pixel(sheet, s, 0, row, x, y)[3];
            mass += a;
            moment += a * (x + 0.5);
        }
        const double centre = (k.x - std::floor(k.x) + 4.4 + (k.w - 0.8) / 2) * s;
        EXPECT_NEAR(moment / mass, centre, 0.05) << row;
    }
}

TEST(Caps, BlockMeansMatchTheGoldens) {
    panel_test::expect_summary(nq_caps::image_for(1), "caps-1x.png");
    panel_test::expect_summary(nq_caps::image_for(2), "caps-2x.png");
}

}  // namespace
