// The MD-2 pages' pure mappings: wraps and steps, the tempo's drag and wheel,
// the vocoder envelope and its drags, the EQ curve, handles and nearest
// frequency, the HOME graph's nodes, edges and jumps, and the wheel step.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "plugin/native_ui/card/md2.h"
#include "plugin/native_ui/card/md2/page_eq.h"
#include "plugin/native_ui/card/md2/page_home.h"
#include "plugin/native_ui/card/md2/page_mod.h"
#include "plugin/native_ui/card/md2/params.h"
#include "plugin/native_ui/kit.h"
#include "plugin/skin.h"

namespace card_test {
namespace {

using namespace kwo_plugin::native_ui;
namespace md2 = card::md2;
namespace eq = card::md2::page_eq;
namespace home = card::md2::page_home;
namespace voc = card::md2::page_mod;
namespace ui = kwo_plugin::ui;

TEST(Md2Mappings, ThreeDigitsCountFromOneIn8Bits) {
    EXPECT_EQ(md2::three_digits(0), "001");
    EXPECT_EQ(md2::three_digits(11), "012");
    EXPECT_EQ(md2::three_digits(63), "064");
    // The number shown is the value plus one in eight bits: 254 + 1 = 255, while 255 + 1 wraps to
    // 0 and shows as 000.
    EXPECT_EQ(md2::three_digits(254), "255");
    EXPECT_EQ(md2::three_digits(255), "000");
}

TEST(Md2Mappings, StepsWrapAtBothEnds) {
    struct Case {
        const char* name;
        // Both ends belong to the range, so 60 to 68 has nine values, and a step off one end lands
        // on the other: 60 - 1 gives 68. With lo equal to hi the only value comes back.
        int32_t c, lo, hi, step, expected;
    };
    // clang-format off
    const Case cases[] = {
        {"algorithm 11 + 1", 11, 0, 11, 1, 0},
        {"algorithm 0 - 1", 0, 0, 11, -1, 11},
        {"algorithm 5 + 1", 5, 0, 11, 1, 6},
        {"MFX type 0 - 1", 0, 0, 41, -1, 41},
        {"MFX type 41 + 1", 41, 0, 41, 1, 0},
        {"CHORUS type clamped to 8, + 1", 8, 0, 8, 1, 0},
        {"hero word 15 + 1 (a click)", 15, 0, 15, 1, 0},
        {"hero word 0 - 1 (a wheel step down)", 0, 0, 15, -1, 15},
        {"a range not starting at 0, down at its bottom", 60, 60, 68, -1, 68},
        {"a range not starting at 0, up at its top", 68, 60, 68, 1, 60},
        {"a one-value range stays", 3, 3, 3, 1, 3},
    };
    // clang-format on
    for (const Case& c : cases) EXPECT_EQ(md2::cycle(c.c, c.lo, c.hi, c.step), c.expected) << c.name;
}

TEST(Md2Mappings, ProgramsWrapWithin64) {
    EXPECT_EQ(home::program_step(0, -1), 63);
    EXPECT_EQ(home::program_step(63, 1), 0);
    EXPECT_EQ(home::program_step(10, 1), 11);
    EXPECT_EQ(md2::three_digits(home::program_step(0, -1)), "064");
    EXPECT_EQ(md2::three_digits(home::program_step(63, 1)), "001");
}

TEST(Md2Mappings, TempoDragAndWheel) {
    struct Case {
        const char* name;
        uint16_t t;
        // Screen y grows downwards, so an upward drag has a negative y and raises the tempo. Each
        // point counts as two tenths: 3 right and 1 up give (3 + 1) * 2 = 8, so 1200 becomes 1208.
        ui::Vec2 delta;
        // A quarter point gives 0.5, which rounds to 1; a fifth gives 0.4 and is dropped. The 1e30
        // cases need limiting before the conversion to an integer, since converting a float
        // outside the integer's range is undefined.
        uint16_t expected;
    };
    // clang-format off
    const Case drags[] = {
        {"3 points right and 1 up: +8 tenths", 1200, {3, -1}, 1208},
        {"down lowers", 1200, {0, 5}, 1190},
        {"a quarter point rounds half away from zero", 1200, {0.25f, 0}, 1201},
        {"a fifth of a point is no step", 1200, {0.2f, 0}, 1200},
        {"not above 250.0", 2495, {10, 0}, 2500},
        {"not below 20.0", 205, {-10, 0}, 200},
        {"a huge drag saturates and clamps", 1200, {1e30f, 0}, 2500},
        {"a huge drag down", 1200, {-1e30f, 0}, 200},
    };
    // clang-format on
    for (const Case& c : drags) EXPECT_EQ(md2::tempo_dragged(c.t, c.delta), c.expected) << c.name;
    // One wheel step is ten tenths, and the result is limited like a drag's: 2495 + 10 becomes
    // 2500 and 205 - 10 becomes 200.
    EXPECT_EQ(md2::tempo_stepped(1200, 1), 1210);
    EXPECT_EQ(md2::tempo_stepped(1200, -1), 1190);
    EXPECT_EQ(md2::tempo_stepped(2495, 1), 2500);
    EXPECT_EQ(md2::tempo_stepped(205, -1), 200);
    EXPECT_EQ(md2::tempo_stepped(1200, 0), 1200);
}

TEST(Md2Mappings, VocoderEnvelope) {
    // Stored 120 counts as 100, the top of the range. The peak lies at xa = 0.04 + 0.36 * attack /
    // 100, so 100 gives 0.40 and 0 gives 0.04.
    const voc::Envelope stored_120 = voc::envelope(120, 0);
    EXPECT_EQ(stored_120.attack, 100);
    EXPECT_FLOAT_EQ(stored_120.xa, 0.40f);
    const voc::Envelope zero = voc::envelope(0, 0);
    EXPECT_FLOAT_EQ(zero.xa, 0.04f);
    // The release ends at xr = xa + 0.18 + 0.36 * release / 100, here 0.04 + 0.18 = 0.22. The flat
    // top stops at xa + 0.14, so the fall keeps a width of 0.04 even at release 0.
    EXPECT_FLOAT_EQ(zero.xr, 0.22f);
    EXPECT_EQ(zero.points[0], (ui::Vec2{0, 0}));
    EXPECT_EQ(zero.points[1], (ui::Vec2{zero.xa, 1}));
    EXPECT_EQ(zero.points[2], (ui::Vec2{zero.xa + 0.14f, 1}));
    EXPECT_EQ(zero.points[3], (ui::Vec2{zero.xr, 0}));
    EXPECT_EQ(zero.points[4], (ui::Vec2{1, 0}));
    EXPECT_EQ(zero.handles[0], zero.points[1]);
    EXPECT_EQ(zero.handles[1], zero.points[3]);
    // The release's end never passes 0.94, whatever is stored.
    float furthest = 0;
    // The counters are int because a uint8_t would wrap before reaching 256 and the loop would not
    // end. Steps of 5 still meet 100, where both parts are longest: 0.40 + 0.18 + 0.36 = 0.94.
    for (int a = 0; a < 256; a += 5)
        for (int r = 0; r < 256; r += 5)
            furthest = std::max(furthest, voc::envelope(uint8_t(a), uint8_t(r)).xr);
    EXPECT_NEAR(furthest, 0.94f, 1e-6f);
    EXPECT_LE(furthest, 1.0f);
}

TEST(Md2Mappings, VocoderHandleDrags) {
    struct Case {
        const char* name;
        bool release;
        float x, xa;
        // The drags undo the envelope's formulas: attack (0.22 - 0.04) / 0.36 * 100 = 50, and
        // release (0.76 - 0.40 - 0.18) / 0.36 * 100 = 50. Results outside 0 to 100 are limited.
        uint8_t expected;
    };
    // clang-format off
    const Case cases[] = {
        {"attack at the far left", false, 0.0f, 0, 0},
        {"attack at its start", false, 0.04f, 0, 0},
        {"attack halfway", false, 0.22f, 0, 50},
        {"attack at 0.40", false, 0.40f, 0, 100},
        {"attack beyond 0.40", false, 1.0f, 0, 100},
        {"release left of xa + 0.18", true, 0.30f, 0.40f, 0},
        {"release at xa + 0.18", true, 0.58f, 0.40f, 0},
        {"release halfway", true, 0.76f, 0.40f, 50},
        {"release at the right edge, attack 0", true, 1.0f, 0.04f, 100},
    };
    // clang-format on
    for (const Case& c : cases)
        EXPECT_EQ(c.release ? voc::release_at(c.x, c.xa) : voc::attack_at(c.x), c.expected) << c.name;
}

// An image with the two bands' bytes set.
std::vector<uint8_t> with_bands(uint8_t f1, uint8_t q1, uint8_t g1, uint8_t f2, uint8_t q2, uint8_t g2) {
    std::vector<uint8_t> image(654, 0);
    const uint8_t bytes[] = {f1, q1, g1, f2, q2, g2};
    // The bands lie back to back from offset 434, three bytes each in the order frequency, Q,
    // gain, so the second starts at 437.
    std::copy(std::begin(bytes), std::end(bytes), image.begin() + 434);
    return image;
}

TEST(Md2Mappings, EqBandsClampTheirBytes) {
    const std::vector<uint8_t> image = with_bands(40, 9, 99, 19, 2, 15);
    const eq::Band a = eq::band(image, 0);
    // Frequency and Q are table indices and are limited before use: 27 frequencies end at 26, six
    // Q values at 5. Gain stops at 30 and means the stored value minus 15 in dB, so 30 is +15 and
    // 15 is 0.
    EXPECT_EQ(a.frequency, 26);
    EXPECT_EQ(a.q, 5);
    EXPECT_EQ(a.gain, 30);
    EXPECT_FLOAT_EQ(a.hz, 20000);
    EXPECT_FLOAT_EQ(a.quality, 8);
    EXPECT_FLOAT_EQ(a.decibels, 15);
    const eq::Band b = eq::band(image, 1);
    EXPECT_FLOAT_EQ(b.hz, 4000);
    EXPECT_FLOAT_EQ(b.decibels, 0);
    // Beyond the image every byte reads 0.
    const eq::Band none = eq::band(std::span<const uint8_t>(image).first(434), 0);
    EXPECT_FLOAT_EQ(none.hz, 50);
    EXPECT_FLOAT_EQ(none.quality, 0.5f);
    EXPECT_FLOAT_EQ(none.decibels, -15);
}

TEST(Md2Mappings, EqCurve) {
    const std::vector<uint8_t> flat = with_bands(13, 2, 15, 19, 2, 15);
    const auto points = eq::curve(eq::band(flat, 0), eq::band(flat, 1));
    for (size_t k = 0; k < points.size(); ++k) {
        EXPECT_FLOAT_EQ(points[k].y, 0.5f) << k;
        EXPECT_FLOAT_EQ(points[k].x, k == 160 ? 1.0f : float(k) / 160) << k;
    }

    // EQ 1 at 1k, Q 1.0, +15 dB: the top at x = 0.5, falling back towards
    // 0.5 on both sides, one octave away above 0.5 but below 1.
    const std::vector<uint8_t> boost = with_bands(13, 2, 30, 19, 2, 15);
    // The x axis is logarithmic from 50 Hz to 20 kHz. The square root of 50 * 20000 is 1000, so 1
    // kHz falls at 0.5, which is point 80 of 0 to 160.
    const auto b = eq::curve(eq::band(boost, 0), eq::band(boost, 1));
    EXPECT_FLOAT_EQ(b[80].x, 0.5f);
    EXPECT_NEAR(b[80].y, 1.0f, 1e-6f);
    // Equal neighbours are allowed, because far from the peak the curve flattens and rounding may
    // give two points the same float.
    for (size_t k = 81; k < 161; ++k) EXPECT_LE(b[k].y, b[k - 1].y) << k;
    for (size_t k = 1; k < 80; ++k) EXPECT_GE(b[k].y, b[k - 1].y) << k;
    EXPECT_NEAR(b[0].y, 0.5f, 0.01f);
    EXPECT_NEAR(b[160].y, 0.5f, 0.01f);
    for (const float hz : {500.0f, 2000.0f}) {
        const size_t k = size_t(std::lround(eq::x_of(hz) * 160));
        EXPECT_GT(b[k].y, 0.55f) << hz;
        EXPECT_LT(b[k].y, 0.95f) << hz;
    }

    // Two bands at one frequency, +15 dB each, clip at the top.
    const std::vector<uint8_t> both = with_bands(13, 2, 30, 13, 2, 30);
    // The bands' decibels add up, so the 30 dB at the peak are cut off at 1. Point 75, at about
    // 829 Hz, still reaches the limit, which makes the clipped top flat and not a single point.
    const auto c = eq::curve(eq::band(both, 0), eq::band(both, 1));
    EXPECT_FLOAT_EQ(c[80].y, 1.0f);
    EXPECT_FLOAT_EQ(c[75].y, 1.0f);
    for (const ui::Vec2& p : c) EXPECT_LE(p.y, 1.0f);

    // -15 dB bottoms out at 0.
    const std::vector<uint8_t> cut = with_bands(13, 5, 0, 13, 5, 0);
    EXPECT_FLOAT_EQ(eq::curve(eq::band(cut, 0), eq::band(cut, 1))[80].y, 0.0f);
}

TEST(Md2Mappings, EqHandlesAndDrags) {
    const std::vector<uint8_t> image = with_bands(13, 2, 30, 0, 2, 0);
    const ui::Vec2 h1 = eq::handle(eq::band(image, 0));
    EXPECT_NEAR(h1.x, 0.5f, 1e-6f);
    EXPECT_FLOAT_EQ(h1.y, 1.0f);
    EXPECT_EQ(eq::handle(eq::band(image, 1)), (ui::Vec2{0, 0}));
    EXPECT_NEAR(eq::handle(eq::band(with_bands(26, 0, 15, 0, 0, 0), 0)).x, 1.0f, 1e-6f);

    EXPECT_EQ(eq::nearest_frequency(eq::hz_at(0.5f)), 13u);
    EXPECT_EQ(eq::nearest_frequency(eq::hz_at(0.0f)), 0u);
    EXPECT_EQ(eq::nearest_frequency(eq::hz_at(1.0f)), 26u);
    EXPECT_EQ(eq::nearest_frequency(10.0f), 0u);
    EXPECT_EQ(eq::nearest_frequency(90000.0f), 26u);
    // Each listed frequency must come back as itself after the trip to x and back, or rounding
    // could move a handle to a neighbour without a real drag.
    for (size_t i = 0; i < card::md2::params::EQ_FREQUENCY_HZ.size(); ++i)
        EXPECT_EQ(eq::nearest_frequency(eq::hz_at(eq::x_of(card::md2::params::EQ_FREQUENCY_HZ[i]))), i) << i;

    // Between two neighbours, where their logarithmic distances come out
    // equal as the page computes them, the lower one is kept. (Between 1k
    // and 1.25k no float lies exactly there; their geometric mean picks 1k.)
    const auto& hz = card::md2::params::EQ_FREQUENCY_HZ;
    size_t ties = 0;
    for (size_t i = 0; i + 1 < hz.size(); ++i) {
        const float mean = std::sqrt(hz[i] * hz[i + 1]);
        // Visits each float within a tenth of a percent of the mean, as rounding may put the equal
        // distance slightly beside it. nextafter moves up by exactly one float.
        for (float f = mean * 0.999f; f < mean * 1.001f; f = std::nextafter(f, 1e9f)) {
            // Has to compute the distance as nearest_frequency does, in float; another formula
            // would find its ties at other values.
            if (std::fabs(std::log(hz[i] / f)) != std::fabs(std::log(hz[i + 1] / f))) continue;
            ++ties;
            EXPECT_EQ(eq::nearest_frequency(f), i) << f;
        }
    }
    // Without a single tie the loop would have checked nothing and still passed.
    EXPECT_GT(ties, 0u);
    EXPECT_EQ(eq::nearest_frequency(std::sqrt(1000.0f * 1250.0f)), 13u);

    EXPECT_EQ(eq::gain_at(1.0f), 30);
    EXPECT_EQ(eq::gain_at(0.0f), 0);
    EXPECT_EQ(eq::gain_at(0.5f), 15);
    // Height times 30, rounded: 0.51 gives 15.3 and stays at 15, while 0.52 gives 15.6 and becomes
    // 16.
    EXPECT_EQ(eq::gain_at(0.51f), 15);
    EXPECT_EQ(eq::gain_at(0.52f), 16);
}

TEST(Md2Mappings, HomeNodesShowClampedValues) {
    std::vector<uint8_t> image(654, 0);
    image[405] = 12;  // formant style beyond the list
    image[652] = 20;  // formant type beyond the list
    image[50] = 60;   // MFX type beyond its range
    image[182] = 3;
    image[233] = 14;
    image[429] = 200;
    image[512] = 5;
    image[47] = 1;
    image[428] = 1;
    // Bytes past a list's end show its last entry: MFX type 60 is limited to 41 and, counted from
    // 1, reads TYPE 42. In the same way 200 at offset 429 reads INT 127.
    const auto n = home::nodes(image, 24, 40);
    EXPECT_EQ(n[0].value.text, "IMPROV");
    EXPECT_EQ(n[1].value.text, "FLAT");
    EXPECT_EQ(n[2].value.text, "INT 127");
    EXPECT_EQ(n[3].value.text, "STFEM2");
    EXPECT_EQ(n[4].value.text, "ALWAYS-ON");
    EXPECT_EQ(n[5].value.text, "TYPE 42");
    EXPECT_EQ(n[6].value.text, "TYPE 4");
    EXPECT_EQ(n[7].value.text, "TYPE 15");
    // Byte 410 is still 0 here, which leaves node 1 dark. Setting it to 3 further down lights the
    // node and its edge, so on is not limited to the value 1.
    const bool lit[] = {true, false, true, true, true, true, false, false};
    for (size_t i = 0; i < n.size(); ++i) EXPECT_EQ(n[i].active, lit[i]) << n[i].key;
    EXPECT_EQ(n[0].centre, (ui::Vec2{48, 176}));
    EXPECT_EQ(n[0].hit, (ui::Rect{{18, 146}, {82, 206}}));
    EXPECT_EQ(n[4].hit, (ui::Rect{{208, 308}, {314, 344}}));

    // OSC 2 off: its edge is dark, GROWL on: its edge grey.
    const auto e = home::edges(image, 24, 40);
    EXPECT_EQ(e[0].color, kit::SECONDARY);
    EXPECT_EQ(e[1].color, kit::OUTLINE);
    EXPECT_EQ(e[2].color, kit::SECONDARY);
    image[410] = 3;
    EXPECT_EQ(home::edges(image, 24, 40)[1].color, kit::SECONDARY);
    EXPECT_TRUE(home::nodes(image, 24, 40)[1].active);
}

TEST(Md2Mappings, HomeGraphJumps) {
    struct Case {
        const char* name;
        // Several nodes may be flagged at once, and the jump goes by priority and not by position:
        // with 0, 4 and 6 the effect wins, although 0 comes first.
        std::vector<size_t> clicked;
        std::optional<home::Jump> expected;
    };
    // clang-format off
    const Case cases[] = {
        {"nothing", {}, std::nullopt},
        {"OSC 1", {0}, home::Jump{md2::CARRIER, 0}},
        {"OSC 2", {1}, home::Jump{md2::CARRIER, 1}},
        {"GROWL", {2}, home::Jump{md2::CARRIER, 2}},
        {"VOCODER", {3}, home::Jump{md2::VOCODER, std::nullopt}},
        {"MIC", {4}, home::Jump{md2::MOD, std::nullopt}},
        {"MFX", {5}, home::Jump{md2::FX, std::nullopt}},
        {"CHORUS", {6}, home::Jump{md2::FX, std::nullopt}},
        {"REVERB", {7}, home::Jump{md2::FX, std::nullopt}},
        {"an effect before MIC and a source", {0, 4, 6}, home::Jump{md2::FX, std::nullopt}},
        {"MIC before VOCODER", {3, 4}, home::Jump{md2::MOD, std::nullopt}},
        {"GROWL before OSC 1", {0, 2}, home::Jump{md2::CARRIER, 2}},
    };
    // clang-format on
    for (const Case& c : cases) {
        std::array<bool, home::NODE_COUNT> clicked{};
        for (size_t i : c.clicked) clicked[i] = true;
        EXPECT_EQ(home::jump(clicked), c.expected) << c.name;
    }
}

// The wheel step of one frame whose smoothed scroll delta is d, and what the
// delta is left at.
std::pair<int32_t, float> step_of(ui::Context& ctx, float d) {
    ui::RawInput in;
    in.scroll_direct = ui::Vec2{0, d};
    std::pair<int32_t, float> out;
    ctx.run_frame(in, [&](ui::Ui& ui) {
        out.first = md2::scroll_step(ui);
        // Read after scroll_step within the same frame, because that call sets the delta to 0 when
        // it takes it.
        out.second = ui.input().scroll.y;
    });
    return out;
}

TEST(Md2Mappings, ScrollStep) {
    auto clock = std::make_shared<ManualClock>();
    std::unique_ptr<ui::Context> ctx = ui::Context::headless(clock);
    struct Case {
        float d;
        // A delta larger than 0.5 in size gives one step in its direction, however large it is;
        // exactly 0.5 gives none.
        int32_t step;
        // 0.3 makes no step but is still set to 0, so it cannot scroll anything that reads the
        // delta later in the frame. 0.005 is left as it is.
        float left;
    };
    // clang-format off
    const Case cases[] = {
        {0.005f, 0, 0.005f},  // too small to take
        {0.3f, 0, 0},         // swallowed, no step
        {-0.3f, 0, 0},
        {0.5f, 0, 0},
        {0.6f, 1, 0},
        {-0.6f, -1, 0},
        {50.0f, 1, 0},        // a whole notch is still one step
    };
    // clang-format on
    for (const Case& c : cases) {
        const auto [step, left] = step_of(*ctx, c.d);
        EXPECT_EQ(step, c.step) << c.d;
        EXPECT_FLOAT_EQ(left, c.left) << c.d;
    }
}

}  // namespace
}  // namespace card_test
