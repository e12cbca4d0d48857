// The panel skin's drawing canvas: coverage of fills, the box blur, shadows,
// lines and the grain tile.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "plugin/skin/chassis.h"

namespace {

using namespace kwo_plugin::skin::chassis;

// Draws small shapes on a float canvas and compares single pixels with coverage worked out by
// hand. Channels run from 0 to 255 and are not rounded while drawing, so a half covered pixel of
// white on black reads exactly 127.5. Shapes are given in units that the canvas multiplies by its
// scale, while pixels are read by device column and row. Masks and their blur, which soft shadows
// rest on, are also tested on their own, against a direct sum and by symmetry. The last tests pin
// the grain tile and the rounding to bytes.
const Paint WHITE{255, 255, 255};
const Paint BLACK{0, 0, 0};

// One channel is enough, because both paints used here are grey and have three equal channels.
float red(const Canvas& c, uint32_t i, uint32_t j) { return c.pixel(i, j)[0]; }

// A canvas filled with `paint` everywhere.
Canvas filled(uint32_t w, uint32_t h, Paint paint, double scale = 1) {
    // The pixels are written directly, three floats each, so a shadow test starts from an exact
    // 255 that does not depend on fill().
    Canvas c(w, h, scale);
    for (size_t k = 0; k < c.pixels.size(); k += 3) {
        c.pixels[k] = paint.r;
        c.pixels[k + 1] = paint.g;
        c.pixels[k + 2] = paint.b;
    }
    return c;
}

TEST(Canvas, ANewCanvasIsBlackAtItsSize) {
    // The scale of 2 must not enlarge the buffer: width and height are already device pixels, so 7
    // x 3 pixels of three channels make 63 floats.
    const Canvas c(7, 3, 2);
    EXPECT_EQ(c.pixels.size(), 7u * 3 * 3);
    for (float v : c.pixels) EXPECT_EQ(v, 0.0f);
}

// Coverage at chosen pixels of fills: edges at quarter pixels, the scale
// multiplying every coordinate, opacity, corners.
TEST(Canvas, FillCoverageAtChosenPixels) {
    // rect and radius are in units before scaling; i and j are device pixels. On a black canvas
    // the expected value is 255 times coverage times opacity. The rectangle spans 2.25 to 5.25
    // across, so column 2 is covered by 0.75 (191.25) and column 5 by 0.25 (63.75). At scale 2 it
    // spans 4.5 to 10.5, which halves columns 4 and 10.
    struct Case {
        const char* what;
        double scale;
        Rect rect;
        double radius;
        float opacity;
        uint32_t i, j;
        float expected;
    };
    // clang-format off
    const Case cases[] = {
        {"inside",                1, {2.25, 1, 3, 4},    0, 1,    3, 2, 255},
        {"left edge 3/4 covered", 1, {2.25, 1, 3, 4},    0, 1,    2, 2, 191.25f},
        {"right edge 1/4",        1, {2.25, 1, 3, 4},    0, 1,    5, 2, 63.75f},
        {"outside",               1, {2.25, 1, 3, 4},    0, 1,    6, 2, 0},
        {"half opacity",          1, {2.25, 1, 3, 4},    0, 0.5f, 3, 2, 127.5f},
        {"scale 2: left edge",    2, {2.25, 1, 3, 4},    0, 1,    4, 4, 127.5f},
        {"scale 2: inside",       2, {2.25, 1, 3, 4},    0, 1,    5, 4, 255},
        {"scale 2: right edge",   2, {2.25, 1, 3, 4},    0, 1,    10, 4, 127.5f},
        {"rounded corner cut",    1, {0, 0, 10, 10},     4, 1,    0, 0, 0},
        {"square corner kept",    1, {0, 0, 10, 10},     0, 1,    0, 0, 255},
        {"rounded side kept",     1, {0, 0, 10, 10},     4, 1,    5, 0, 255},
    };
    // clang-format on
    for (const Case& k : cases) {
        // A fresh canvas for each case, as coverage left by an earlier fill would add to the next
        // one.
        Canvas c(24, 24, k.scale);
        c.fill(k.rect, WHITE, k.radius, k.opacity);
        EXPECT_FLOAT_EQ(red(c, k.i, k.j), k.expected) << k.what;
    }
}

TEST(Canvas, ARadiusAboveHalfTheSmallerSideDrawsAPillOrACircle) {
    // The square gives a circle of radius 10, the 30 by 12 rectangle a pill with ends of radius 6.
    // Comparing all pixels for equality shows that a radius of 100 is cut down to exactly half the
    // smaller side.
    for (const Rect rect : {Rect{2, 2, 20, 20}, Rect{2, 2, 30, 12}}) {
        Canvas huge(40, 30, 1), half(40, 30, 1);
        huge.fill(rect, WHITE, 100);
        half.fill(rect, WHITE, std::min(rect.w, rect.h) / 2);
        EXPECT_EQ(huge.pixels, half.pixels);
        EXPECT_EQ(red(huge, 2, 2), 0.0f);  // the corner is cut
        // Column 3, not 2: the outermost column touches the curve and can be a shade under full
        // coverage.
        EXPECT_EQ(red(huge, 3, uint32_t(2 + rect.h / 2)), 255.0f);
    }
}

TEST(Canvas, AOneUnitFillAtAWholeCoordinateColoursOneColumn) {
    Canvas c(12, 10, 1);
    // The fill covers 5 to 6 across, exactly one pixel column. Any softening of an edge at a whole
    // coordinate would leak into columns 4 or 6.
    c.fill({5, 0, 1, 10}, WHITE, 0);
    for (uint32_t j = 1; j < 9; ++j) {
        EXPECT_EQ(red(c, 4, j), 0.0f);
        EXPECT_EQ(red(c, 5, j), 255.0f);
        EXPECT_EQ(red(c, 6, j), 0.0f);
    }
}

TEST(Canvas, DrawingOutsideTheCanvasIsClipped) {
    Canvas c(10, 10, 1);
    // This fill reaches from -50 to 5, so it covers the canvas's first corner and ends well short
    // of pixel (8, 8). The calls after it lie wholly or partly outside and must neither write
    // beyond the buffer nor touch that pixel.
    c.fill({-50, -50, 55, 55}, WHITE, 3);
    c.fill({100, 100, 5, 5}, WHITE, 0);
    c.line_seg(WHITE, -20, 5, 30, 5, 1);
    c.outer_shadow({-40, -40, 30, 30}, WHITE, 2, 1, 4, 0.5f);
    c.inset_shadow({-20, -20, 25, 25}, WHITE, 2, 1, 4, 0.5f);
    EXPECT_EQ(red(c, 0, 0), 255.0f);
    EXPECT_EQ(red(c, 8, 8), 0.0f);
}

TEST(Canvas, PaintMaskSkipsCellsOffTheCanvasAndAppliesTheClip) {
    Canvas c(4, 4, 1);
    // The mask starts two cells before the canvas on both axes and is 6 cells wide and high, so
    // its cells 2 to 5 land on pixels 0 to 3. Every pixel must get the same value, whatever was
    // skipped.
    Mask m = Mask::over(-2, -2, 6, 6);
    for (float& v : m.coverage) v = 1;
    c.paint_mask(m, WHITE, std::nullopt, 0.5f);
    for (uint32_t j = 0; j < 4; ++j)
        for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(red(c, i, j), 127.5f);

    // Through a clip that covers column 0 fully and column 1 by half.
    Canvas d(4, 1, 1);
    Mask one = Mask::over(0, 0, 4, 1);
    for (float& v : one.coverage) v = 1;
    d.paint_mask(one, WHITE, Clip{0, 0, 1.5, 1, 0});
    EXPECT_EQ(red(d, 0, 0), 255.0f);
    EXPECT_EQ(red(d, 1, 0), 127.5f);
    EXPECT_EQ(red(d, 2, 0), 0.0f);

    // An empty mask draws nothing.
    Canvas e(4, 4, 1);
    e.paint_mask(Mask::over(0, 0, 0, 4), WHITE, std::nullopt);
    for (float v : e.pixels) EXPECT_EQ(v, 0.0f);
}

TEST(Canvas, BlurRadiusForSeveralSigmas) {
    struct Case {
        double sigma;
        size_t r;
    };
    const Case cases[] = {{-1, 0}, {0, 0}, {0.4, 0}, {0.8, 0}, {0.9, 1},
                          {1, 1},  {2, 2}, {3, 3},   {6, 6},   {10, 10}};
    // The radius turns from 0 to 1 between sigma 0.8 and 0.9. The result is unsigned, so a
    // negative sigma has to give 0 and not wrap to a huge radius.
    for (const Case& k : cases) EXPECT_EQ(blur_radius(k.sigma), k.r) << k.sigma;
}

TEST(Canvas, ABlurWhoseRadiusRoundsToZeroLeavesTheMaskUnchanged) {
    Mask m = Mask::over(0, 0, 5, 5);
    // A single set cell, so even the smallest spread would change its neighbours.
    m.at(2, 2) = 1;
    const std::vector<float> before = m.coverage;
    m.blur(0.4);
    EXPECT_EQ(m.coverage, before);
    m.blur(0);
    EXPECT_EQ(m.coverage, before);
}

// Each output cell is the mean over 2r + 1 cells around it, cells beyond the
// line's ends counting as 0; both directions, and radii longer than a line.
TEST(Canvas, BoxPassMatchesADirectSum) {
    // The fixed seed makes a failure repeatable. Width and height differ, so a pass that mixes up
    // its row and column strides cannot match.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0, 1);
    const size_t w = 7, h = 5;
    std::vector<float> cells(w * h);
    for (float& v : cells) v = u(rng);
    // Radius 9 is longer than both sides: every window then holds the whole line, yet the sum is
    // still divided by 19.
    for (const size_t r : {size_t(1), size_t(2), size_t(9)})
        for (const bool horizontal : {true, false}) {
            std::vector<float> out = cells;
            box_pass(out, w, h, r, horizontal);
            for (size_t y = 0; y < h; ++y)
                for (size_t x = 0; x < w; ++x) {
                    double sum = 0;
                    // Signed arithmetic, because a window at the left or top edge starts below 0
                    // and would wrap round in size_t.
                    for (int64_t d = -int64_t(r); d <= int64_t(r); ++d) {
                        const int64_t xx = int64_t(x) + (horizontal ? d : 0);
                        const int64_t yy = int64_t(y) + (horizontal ? 0 : d);
                        if (xx >= 0 && xx < int64_t(w) && yy >= 0 && yy < int64_t(h))
                            sum += cells[yy * w + xx];
                    }
                    EXPECT_NEAR(out[y * w + x], sum / double(2 * r + 1), 1e-6)
                        << "r " << r << (horizontal ? " across" : " down") << " at " << x << "," << y;
                }
        }
}

TEST(Canvas, ABlurSpreadsASquareSymmetricallyAndKeepsItsMass) {
    Mask m = Mask::over(0, 0, 41, 41);
    // The square is centred on cell 20 with 18 empty cells on every side. That margin matters:
    // cells beyond the ends count as 0, so a blur that reached the border would lose mass and the
    // sum would fall below 25.
    for (uint32_t y = 18; y < 23; ++y)
        for (uint32_t x = 18; x < 23; ++x) m.at(x, y) = 1;
    m.blur(3);
    double mass = 0;
    for (float v : m.coverage) mass += v;
    EXPECT_NEAR(mass, 25.0, 1e-3);
    EXPECT_LT(m.at(20, 20), 1.0f);
    // Row 12 is six cells above the square, farther than one box pass of radius 3 can reach.
    EXPECT_GT(m.at(20, 12), 0.0f);
    // The three cells compared are each 8 away from the centre, above, to the right and below.
    EXPECT_FLOAT_EQ(m.at(20, 12), m.at(28, 20));
    EXPECT_FLOAT_EQ(m.at(20, 12), m.at(20, 28));
}

TEST(Canvas, ALineOfLengthZeroIsARoundDot) {
    Canvas c(20, 20, 1);
    // Both ends coincide, so the line has no direction to work with and only its round cap of
    // radius 3 remains.
    c.line_seg(WHITE, 10, 10, 10, 10, 6);
    for (uint32_t j = 0; j < 20; ++j)
        for (uint32_t i = 0; i < 20; ++i) {
            // The distance is taken from the pixel's centre, and coverage falls from 1 to 0 over
            // one pixel around the radius. Pixel (12, 10) is 2.55 away, so it gets 0.95 of 255,
            // about 242.4.
            const double d = std::hypot(i + 0.5 - 10, j + 0.5 - 10);
            EXPECT_NEAR(red(c, i, j), 255 * std::clamp(3.5 - d, 0.0, 1.0), 1e-3) << i << "," << j;
        }
}

TEST(Canvas, ALineCoversItsWidthWithRoundEnds) {
    Canvas c(30, 10, 2);
    // The stroke covers 3.5 to 5.5 down, so row 4 is full and rows 3 and 5 are half covered.
    // Across, it ends at 24 and its cap at 25, which leaves column 27 black.
    c.line_seg(WHITE, 2, 2.25, 12, 2.25, 1);  // pixels: y 4.5, half width 1
    EXPECT_EQ(red(c, 10, 4), 255.0f);
    EXPECT_FLOAT_EQ(red(c, 10, 3), 127.5f);
    EXPECT_FLOAT_EQ(red(c, 10, 5), 127.5f);
    EXPECT_EQ(red(c, 10, 6), 0.0f);
    EXPECT_EQ(red(c, 27, 5), 0.0f);  // beyond the end's cap
}

TEST(Canvas, AnInsetShadowWithoutOffsetShadesTheRimEvenly) {
    Canvas c = filled(60, 60, WHITE);
    c.inset_shadow({10, 10, 40, 40}, BLACK, 0, 0, 3, 1);
    // The rectangle spans 10 to 50, so pixels 10 and 49 are the first ones inside on opposite
    // sides and lie equally far from their edges.
    const float top = red(c, 30, 10), bottom = red(c, 30, 49), left = red(c, 10, 30), right = red(c, 49, 30);
    EXPECT_LT(top, 200.0f);
    EXPECT_FLOAT_EQ(top, bottom);
    EXPECT_FLOAT_EQ(top, left);
    EXPECT_FLOAT_EQ(top, right);
    EXPECT_EQ(red(c, 30, 30), 255.0f);  // the middle is untouched
    EXPECT_EQ(red(c, 5, 5), 255.0f);    // outside the clip
}

TEST(Canvas, AnInsetShadowMovedDownShadesTheTopAndMovedUpTheBottom) {
    for (const double dy : {2.0, -2.0}) {
        Canvas c = filled(60, 60, WHITE);
        c.inset_shadow({10, 10, 40, 40}, BLACK, 4, dy, 2, 1);
        // Rows 11 and 48 mirror each other, both 1.5 from their edge, so only the offset can make
        // them differ. The margin of 50 below keeps rounding from deciding the result.
        const float top = red(c, 30, 11), bottom = red(c, 30, 48);
        if (dy > 0) {
            EXPECT_LT(top + 50, bottom) << dy;
        }
        else
            EXPECT_LT(bottom + 50, top) << dy;
    }
}

TEST(Canvas, AnOuterShadowFallsBelowItsShapeAndFades) {
    Canvas c = filled(60, 60, WHITE);
    c.outer_shadow({20, 20, 20, 20}, BLACK, 0, 3, 4, 1);
    // The shape spans 20 to 40 down. Rows 18 and 41 both lie 1.5 outside it, so the difference
    // between them comes from the shift of 3 alone.
    const float above = red(c, 30, 18), below = red(c, 30, 41);
    EXPECT_LT(below + 30, above);
    EXPECT_LT(red(c, 30, 30), 10.0f);
    EXPECT_EQ(red(c, 2, 2), 255.0f);
    EXPECT_GT(red(c, 30, 52), red(c, 30, 44));  // fading away
}

// Computed by hand from the generator: the first cell comes from the state
// after one step, not from the seed (whose bit 46 is clear).
TEST(Canvas, TheFirstCellsOfTheGrainTile) {
    const GrainTile& tile = grain_tile();
    const Grain expected[] = {{0, 2}, {255, 7}, {0, 7}, {255, 7}, {0, 8}, {0, 9}};
    for (size_t k = 0; k < std::size(expected); ++k) {
        EXPECT_EQ(tile[k].tone, expected[k].tone) << k;
        EXPECT_EQ(tile[k].amount, expected[k].amount) << k;
    }
    // The count runs over the whole tile, so it also catches a generator that goes astray after
    // the first six cells.
    size_t light = 0;
    for (const Grain& g : tile) {
        EXPECT_TRUE(g.tone == 0 || g.tone == 255);
        EXPECT_LE(g.amount, 9);
        light += g.tone == 255;
    }
    EXPECT_EQ(light, 32'982u);
    // The same address on a second call shows that the tile is built once and can be kept by
    // reference.
    EXPECT_EQ(&grain_tile(), &tile);
}

TEST(Canvas, ChannelBytesRoundToNearestAndClamp) {
    EXPECT_EQ(channel_byte(-3), 0);
    EXPECT_EQ(channel_byte(0.49f), 0);
    // Halves go up: rounding to even would turn 0.5 into 0.
    EXPECT_EQ(channel_byte(0.5f), 1);
    EXPECT_EQ(channel_byte(127.5f), 128);
    EXPECT_EQ(channel_byte(254.6f), 255);
    EXPECT_EQ(channel_byte(300), 255);
    // Converting NaN to an integer is undefined in C++, so it has to be caught before the cast;
    // the agreed result is 0.
    EXPECT_EQ(channel_byte(std::nanf("")), 0);
}

}  // namespace
