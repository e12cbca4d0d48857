// The MD-1 pages' pure mappings: the envelope graph both ways and the bytes
// its edits write, program numbers, the WG preview and partial kinds, the
// split keyboard's keys and hit test.
#include <gtest/gtest.h>

#include <cmath>

#include "plugin/native_ui/card/md1.h"
#include "plugin/native_ui/card/md1/page_common.h"
#include "plugin/native_ui/card/md1/page_env.h"
#include "plugin/native_ui/card/md1/page_home.h"
#include "plugin/native_ui/card/md1/page_tone.h"
#include "plugin/native_ui/card/md1/page_wg.h"

namespace {

namespace card = kwo_plugin::native_ui::card;
namespace md1 = card::md1;
namespace page_env = md1::page_env;
namespace page_common = md1::page_common;
namespace ui = kwo_plugin::ui;
using Bytes = std::vector<uint8_t>;

// Each of the n times owns 1/n of the width: 0.03 is kept whatever the time, and the rest grows
// with time / max_time. The expected x values are running sums of those widths, and the start
// level adds a point at x 0, so n times give n + 1 points.
TEST(Md1Envelope, HandlesShareTheWidthByTime) {
    struct Case {
        const char* name;
        uint8_t start;
        Bytes times, levels;
        uint8_t max_time;
        std::vector<ui::Vec2> points;
    };
    // With four times the growing part is 1/4 - 0.03 = 0.22. In the third case 80 is clamped to
    // 50, so the first two times move on by 0.25 and the two zeros by 0.03: 0.25, 0.5, 0.53, 0.56.
    const Case cases[] = {
        {"five times at 100 fill the width",
         0,
         {100, 100, 100, 100, 100},
         {10, 20, 30, 40, 100},
         100,
         {{0, 0}, {0.2f, 0.1f}, {0.4f, 0.2f}, {0.6f, 0.3f}, {0.8f, 0.4f}, {1.0f, 1.0f}}},
        {"five times at 0 keep the least width each",
         0,
         {0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0},
         100,
         {{0, 0}, {0.03f, 0}, {0.06f, 0}, {0.09f, 0}, {0.12f, 0}, {0.15f, 0}}},
        {"times and levels beyond their maximum are clamped",
         120,
         {80, 50, 0, 0},
         {101, 127, 100, 0},
         50,
         {{0, 1}, {0.25f, 1}, {0.5f, 1}, {0.53f, 1}, {0.56f, 0}}},
        {"a maximum time of 0 leaves the least widths",
         50,
         {9, 9},
         {50, 50},
         0,
         {{0, 0.5f}, {0.03f, 0.5f}, {0.06f, 0.5f}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<ui::Vec2> got = page_env::points(c.start, c.times, c.levels, c.max_time);
        // This has to end the test on a mismatch, because the loop below indexes the expected
        // points by the size of the result.
        ASSERT_EQ(got.size(), c.points.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i].x, c.points[i].x, 1e-5) << i;
            EXPECT_NEAR(got[i].y, c.points[i].y, 1e-5) << i;
        }
    }
}

// The inverse of points for a single handle: take off the widths before it and its own 0.03, then
// divide by the share h. Handle 0 at x 0.2 gives (0.2 - 0.03) / 0.17 = 1, so time 100.
TEST(Md1Envelope, ADragStoresTheNearestTimeAndLevelOfOneHandle) {
    const Bytes times{50, 50, 50, 50, 50}, levels{10, 20, 30, 40, 100};
    // h = 0.17; handle 2's segment starts at 2 x (0.085 + 0.03) = 0.23.
    struct Case {
        const char* name;
        size_t handle;
        float x, y;
        uint8_t time, level;
    };
    // Handle 2 at x 0.345 gives (0.345 - 0.23 - 0.03) / 0.17 = 0.5, so time 50, while x 0.1 and
    // 0.9 fall outside 0 to 1 and are clamped. The level 0.125 x 100 = 12.5 becomes 13.
    const Case cases[] = {
        {"left of its segment's start: time 0", 2, 0.1f, 0.3f, 0, 30},
        {"beyond the segment's full width: the maximum time", 2, 0.9f, 0.3f, 100, 30},
        {"half the share: half the time", 2, 0.23f + 0.03f + 0.085f, 0.3f, 50, 30},
        {"a level rounds halves away from zero", 0, 0.2f, 0.125f, 100, 13},
        {"the first handle counts from 0", 0, 0.03f, 1.0f, 0, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const page_env::Lists got = page_env::drag(times, levels, 100, c.handle, c.x, c.y);
        // The whole lists are compared, so a drag that also changed a neighbour's time to hold
        // that neighbour in place would fail.
        Bytes want_times = times, want_levels = levels;
        want_times[c.handle] = c.time;
        want_levels[c.handle] = c.level;
        EXPECT_EQ(got.first, want_times);
        EXPECT_EQ(got.second, want_levels);
    }
    // A handle index beyond the lists changes nothing.
    EXPECT_EQ(page_env::drag(times, levels, 100, 5, 0.5f, 0.5f), (page_env::Lists{times, levels}));
}

// The two pairs of lists are compared as they are stored, times from the first base and levels
// from the second. With the end switch on, the last level is a 0 or 1 shown as 0 or 100, and an
// edited level counts as on from 50, so going from 100 to 60 yields no write.
TEST(Md1Envelope, AnEditWritesWhatChangedAndTheEndLevelAsASwitch) {
    using Writes = std::vector<std::pair<size_t, uint8_t>>;
    struct Case {
        const char* name;
        uint8_t end_before, end_after;
        Writes writes;
    };
    // Before: times 10..14 at 22.., levels 1..4 and the end level at 27...
    const Case cases[] = {
        {"the end level at 50 stores 1", 0, 50, {{31, 1}}},
        {"at 49 it stays off", 0, 49, {}},
        {"a stored on (shown 100) kept above 49 writes nothing", 100, 60, {}},
        {"dragged to 49 it stores 0", 100, 49, {{31, 0}}},
    };
    const page_env::Lists before{{10, 11, 12, 13, 14}, {1, 2, 3, 4, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        page_env::Lists b = before, a = before;
        b.second[4] = c.end_before;
        a.second[4] = c.end_after;
        EXPECT_EQ(page_env::writes(b, a, 22, 27, true), c.writes);
    }
    // Without the end switch every changed element is written as it is.
    page_env::Lists a = before;
    a.first[1] = 40;
    a.second[1] = 90;
    a.second[4] = 77;
    // With bases 13 and 18, time 1 lands on 14, level 1 on 19 and level 4 on 22; the times come
    // first.
    EXPECT_EQ(page_env::writes(before, a, 13, 18, false), (Writes{{14, 40}, {19, 90}, {22, 77}}));
}

// A label is the bank and the place in it, both counted from 1, with eight programs to a bank: 27
// = 3 x 8 + 3 reads 44.
TEST(Md1Programs, NumbersAndArrowsWrapOverTheBanks) {
    const std::pair<uint8_t, const char*> labels[] = {
        {0, "11"}, {7, "18"}, {8, "21"}, {63, "88"}, {27, "44"}};
    for (const auto& [p, text] : labels) EXPECT_EQ(md1::program_label(p), text) << int(p);
    struct Step {
        uint8_t from;
        int step;
        uint8_t to;
    };
    for (const Step& s : {Step{0, -1, 63}, Step{63, 1, 0}, Step{5, 1, 6}, Step{5, -1, 4}})
        EXPECT_EQ(md1::page_home::step_program(s.from, s.step), s.to) << int(s.from) << " " << s.step;
    EXPECT_EQ(md1::program_label(md1::page_home::step_program(0, -1)), "88");
    EXPECT_EQ(md1::program_label(md1::page_home::step_program(63, 1)), "11");
}

TEST(Md1Wg, StructuresMakePcmOrSynthesizerPartials) {
    // Stored structure 0..6 (shown 1..7): (partial 1, partial 2) is PCM.
    const std::pair<bool, bool> kinds[7] = {{false, false}, {false, false}, {true, false}, {true, false},
                                            {false, true},  {true, true},   {true, true}};
    for (uint8_t s = 0; s < 7; ++s) {
        EXPECT_EQ(md1::page_wg::is_pcm(s, 0), kinds[s].first) << "structure " << s + 1;
        EXPECT_EQ(md1::page_wg::is_pcm(s, 1), kinds[s].second) << "structure " << s + 1;
    }
}

// Two periods span x 0 to 1, so the high part is 0.5 x (0.1 + 0.8 x width / 100): width 50 gives
// 0.25. A stored 127 is clamped to 100.
TEST(Md1Wg, ThePreviewIsTwoPeriods) {
    // The pulse's high part: 10 % of a period at width 0, 90 % at 100.
    for (const auto& [pw, high] :
         {std::pair<uint8_t, float>{0, 0.05f}, {100, 0.45f}, {127, 0.45f}, {50, 0.25f}}) {
        const std::vector<ui::Vec2> p = md1::page_wg::wave_points(false, pw);
        ASSERT_EQ(p.size(), 10u);
        // Points 1 and 2 bound the first period's high part; points 6 and 8 measure the same
        // stretch in the second.
        EXPECT_NEAR(p[2].x - p[1].x, high, 1e-6) << int(pw);
        EXPECT_NEAR(p[8].x - p[6].x, high, 1e-6) << int(pw);
        EXPECT_EQ(p[1].y, 1);
        EXPECT_EQ(p[9], (ui::Vec2{1, 0}));
    }
    // A saw takes three points a period, a ramp and its drop, so the end of the first and the
    // start of the second coincide at x 0.5.
    EXPECT_EQ(md1::page_wg::wave_points(true, 30),
              (std::vector<ui::Vec2>{{0, 0}, {0.5f, 1}, {0.5f, 0}, {0.5f, 0}, {1, 1}, {1, 0}}));
}

TEST(Md1Keyboard, KeysLieAsOnAPianoAndBlackKeysAreFoundFirst) {
    const ui::Rect area{{0, 100}, {360, 144}};  // white keys 10 wide
    const auto keys = page_common::keyboard(area);
    size_t white = 0;
    for (size_t k = 0; k < page_common::KEYS; ++k) white += !keys[k].black;
    EXPECT_EQ(white, page_common::WHITE_KEYS);
    EXPECT_EQ(keys[0].rect, (ui::Rect{{0, 100}, {10, 144}}));
    EXPECT_TRUE(keys[1].black);  // C#2 on the C-D boundary
    // A black key is 0.62 of a white key wide, here 6.2, centred on the boundary, and 0.6 of the
    // height long.
    EXPECT_NEAR(keys[1].rect.min.x, 10 - 3.1f, 1e-4);
    EXPECT_NEAR(keys[1].rect.max.x, 10 + 3.1f, 1e-4);
    EXPECT_NEAR(keys[1].rect.max.y, 100 + 0.6f * 44, 1e-4);
    EXPECT_EQ(keys[60].rect, (ui::Rect{{350, 100}, {360, 144}}));  // C7

    struct Case {
        const char* name;
        ui::Vec2 p;
        std::optional<size_t> key;
    };
    // The black key covers x 6.9 to 13.1 down to y 126.4. y is clamped into the keyboard, so a
    // pointer that slips off vertically keeps a key, whereas x below 0 or from 360 on finds none.
    const Case cases[] = {
        {"the top of a black key", {9, 110}, 1},
        {"below it, the white key under the pointer", {9, 140}, 0},
        {"right of the black key's edge: the white key", {13.5f, 110}, 2},
        {"above the keyboard counts as its top", {11, 20}, 1},
        {"below it as its bottom", {11, 400}, 2},
        {"the last key", {359, 120}, 60},
        {"left of the keyboard: none", {-1, 120}, std::nullopt},
        {"at its right end: none", {360, 120}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(page_common::key_at(area, c.p), c.key) << c.name;
}

TEST(Md1Tone, TabsAndStructureColumns) {
    EXPECT_EQ(md1::page_tone::sub_page(0), 0u);
    EXPECT_EQ(md1::page_tone::sub_page(1), 1u);
    EXPECT_EQ(md1::page_tone::sub_page(2), 2u);
    EXPECT_EQ(md1::page_tone::sub_page(5), 0u);
    // Seven columns share 0 to 700, so column 3 is 300 to 400, and it reaches 20 points either way
    // from the centre y 50.
    EXPECT_EQ(md1::page_tone::structure_column(0, 700, 50, 3), (ui::Rect{{300, 30}, {400, 70}}));
    EXPECT_NEAR(md1::page_home::crossfader_x(50, 100, 300), 200, 1e-4);
    EXPECT_NEAR(md1::page_home::crossfader_x(120, 100, 300), 300, 1e-4);
}

}  // namespace
