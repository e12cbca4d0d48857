// The FILTER page's tables: the type names and each type's parameter
// specifications, which the page and the randomiser share.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "plugin/native_ui/page_filter.h"

namespace pages_test {
namespace {

namespace page_filter = kwo_plugin::native_ui::page_filter;

std::vector<std::string> labels(uint8_t type) {
    std::vector<std::string> out;
    for (const auto& s : page_filter::specs(type)) out.emplace_back(s.label);
    return out;
}

TEST(ZylaSpecs, TypesWithoutTheirOwnUseTheEightGenericParameters) {
    for (const int type : {0, 2, 3, 4, 5, 6, 7, 8, 14, 15, 17, 200, 255}) {
        SCOPED_TRACE(type);
        const auto& s = page_filter::specs(uint8_t(type));
        for (uint8_t k = 0; k < 8; ++k)
            EXPECT_EQ(s[k], (page_filter::ParamSpec{s[k].label, k, 0, 127, 64}));
        EXPECT_EQ(labels(uint8_t(type)), (std::vector<std::string>{"PARAM 1", "PARAM 2", "PARAM 3", "PARAM 4",
                                                                   "PARAM 5", "PARAM 6", "PARAM 7", "PARAM 8"}));
    }
}

TEST(ZylaSpecs, TheFiveOwnTablesInOrderWithSlotsAndRanges) {
    using P = page_filter::ParamSpec;
    EXPECT_EQ(page_filter::specs(10)[1], (P{"CUTOFF", 4, 0, 127, 64}));
    EXPECT_EQ(page_filter::specs(11), page_filter::specs(10));
    EXPECT_EQ(labels(10), (std::vector<std::string>{"MODE", "CUTOFF", "RESONANCE", "KEY FOLLOW", "ENV DEPTH",
                                                    "LFO DEPTH", "RESO LFO", "RESO ENV"}));
    EXPECT_EQ(page_filter::specs(10)[3], (P{"KEY FOLLOW", 5, -100, 100, 0}));
    EXPECT_EQ(page_filter::specs(10)[4], (P{"ENV DEPTH", 7, -63, 63, 0}));
    EXPECT_EQ(page_filter::specs(9)[0], (P{"FLT1 MODE", 0, 0, 5, 0}));
    EXPECT_EQ(page_filter::specs(9)[7], (P{"BALANCE", 7, -63, 63, 0}));
    EXPECT_EQ(page_filter::specs(1)[2], (P{"AMP TYPE", 2, 0, 3, 0}));
    EXPECT_EQ(page_filter::specs(1)[3], (P{"LEVEL", 3, 0, 127, 100}));
    EXPECT_EQ(page_filter::specs(12)[0], (P{"ATTACK", 0, 0, 127, 20}));
    EXPECT_EQ(page_filter::specs(13), page_filter::specs(12));
    EXPECT_EQ(page_filter::specs(16)[1], (P{"RESONANCE", 1, 0, 127, 20}));
    EXPECT_EQ(page_filter::specs(16)[7], (P{"LEVEL", 7, 0, 127, 127}));
    // Every type names each of the slots 0..7 once.
    for (int type = 0; type < 17; ++type) {
        std::set<int> slots;
        for (const auto& s : page_filter::specs(uint8_t(type))) {
            slots.insert(s.slot);
            EXPECT_TRUE(s.min <= s.default_value && s.default_value <= s.max) << type << " " << s.label;
        }
        EXPECT_EQ(slots, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7})) << type;
    }
    EXPECT_EQ(page_filter::TYPE_NAMES[16], "KL Filter");
    EXPECT_EQ(page_filter::TYPE_NAMES[10], "TVF");
}

// The curve at a few points against the formulas in double precision.
TEST(ZylaCurve, LevelsAtTheCutoffAndTheEnds) {
    // Resonance 0 (Q 0.6): the LPF's level at the cutoff is 20 log10(0.6)
    // over the -30 dB floor; the marker lies there too.
    const double at_cutoff = (20 * std::log10(0.6) + 30) / 48;
    const auto lpf = page_filter::curve(0, 64, 0);
    EXPECT_NEAR(lpf.marker, at_cutoff, 1e-6);
    // Cutoff 0: the cutoff is the first point.
    EXPECT_NEAR(page_filter::curve(0, 0, 0).levels[0], at_cutoff, 1e-6);
    // Three decades below: flat at 0 dB; far above: at the floor.
    EXPECT_NEAR(page_filter::curve(0, 127, 0).levels[0], 30.0 / 48, 1e-4);
    EXPECT_EQ(page_filter::curve(0, 0, 0).levels[96], 0.0f);
    // HPF mirrors the LPF; the second and third orders fall faster above
    // the cutoff.
    EXPECT_NEAR(page_filter::curve(2, 127, 0).levels[96], at_cutoff, 1e-6);
    EXPECT_LT(page_filter::curve(5, 64, 0).levels[52], page_filter::curve(4, 64, 0).levels[52]);
    EXPECT_LT(page_filter::curve(4, 64, 0).levels[52], page_filter::curve(0, 64, 0).levels[52]);
    // Full resonance (Q 8) tops the box at the cutoff; a mode out of range
    // is clamped (9 draws LPF3), and nothing is undefined.
    EXPECT_EQ(page_filter::curve(0, 64, 127).marker, 1.0f);
    EXPECT_EQ(page_filter::curve(9, 64, 30).levels, page_filter::curve(5, 64, 30).levels);
    for (int mode = 0; mode < 6; ++mode)
        for (const int c : {0, 64, 127})
            for (const float y : page_filter::curve(mode, c, 127).levels) EXPECT_TRUE(y >= 0 && y <= 1);
}

}  // namespace
}  // namespace pages_test
