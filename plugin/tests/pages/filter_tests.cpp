// The FILTER page's tables (the type names and each type's parameter
// specifications, which the page and the randomiser share), its response
// curve, and the page through the rig: what each kind of type shows, the
// pad, the block selector and stored values out of range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "kwo/strfmt.h"
#include "plugin/native_ui/kit.h"
#include "plugin/native_ui/page_filter.h"
#include "plugin/tests/pages/rig.h"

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

// ---- the page ----

using kwo_plugin::native_ui::NativeAction;
using pages_rig::Rig;
using pages_rig::ui::Vec2;
namespace ui = pages_rig::ui;
namespace kit = kwo_plugin::native_ui::kit;

constexpr float LEFT = 24, TOP = 40, RIGHT = 616, W = RIGHT - LEFT;
// The rows of the hero rings' and the parameter rings' labels.
constexpr float HERO_LABELS = TOP + 128 + 64 + 8, RING_LABELS = TOP + 240 + 44 + 8;

std::string hex(const kwo_plugin::native_ui::Bytes& bytes) {
    std::string h;
    for (const uint8_t b : bytes) h += kwo::strfmt(h.empty() ? "%02X" : " %02X", b);
    return h;
}

class FilterPageTest : public ::testing::Test {
  protected:
    FilterPageTest() {
        rig.state.synth = pages_rig::fixture_patch();
        rig.state.synced = true;
        rig.state.page = 3;
        rig.state.zone = 4;
    }
    kwo_engine::ZylaState& zyla(int s) { return rig.state.synth.zones[4].zyla[size_t(s)]; }
    void show() {
        rig.idle();
        rig.take();
    }
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const NativeAction& a : rig.take())
            if (const auto* m = std::get_if<NativeAction::MidiRaw>(&a.value)) out.push_back(hex(m->bytes));
        return out;
    }
    // The message of slot k of ZYLA 1 in zone 4 set to v.
    static std::string slot_message(int k, int v) {
        return hex(kwo_engine::dt1_nib4_biased(kwo_engine::synth_address(0x54, uint8_t(2 + 4 * k)), v));
    }
    // The labels drawn on the row centred at y, left to right (a label's
    // characters follow each other closely).
    std::vector<std::string> labels_at(float y) {
        std::vector<std::pair<float, std::string>> runs;
        float end = -1e9f;
        for (const ui::Shape& s : rig.shapes()) {
            if (s.kind != ui::Shape::Text || std::fabs(s.rect.center().y - y) > 0.5f) continue;
            if (runs.empty() || s.rect.min.x - end > 3)
                runs.push_back({s.rect.min.x, s.text});
            else
                runs.back().second += s.text;
            end = s.rect.max.x;
        }
        std::sort(runs.begin(), runs.end());
        std::vector<std::string> out;
        for (auto& r : runs) out.push_back(std::move(r.second));
        return out;
    }
    // The colour of `t` drawn on the row centred at y.
    std::optional<ui::Color> color_at(const std::string& t, float y) {
        std::vector<ui::Shape> row;
        for (const ui::Shape& s : rig.shapes())
            if (s.kind == ui::Shape::Text && std::fabs(s.rect.center().y - y) <= 0.5f) row.push_back(s);
        const auto box = pages_rig::find_text(row, t);
        if (!box) return std::nullopt;
        for (const ui::Shape& s : row)
            if (s.rect.min == box->min) return s.color;
        return std::nullopt;
    }
    // The response curve: the open path of 97 points.
    const ui::Shape* curve_path() {
        for (const ui::Shape& s : rig.shapes())
            if (s.kind == ui::Shape::Path && !s.closed && s.points.size() == 97) return &s;
        return nullptr;
    }
    // The curve's levels as drawn (0 at the box's bottom, 1 at its top).
    std::vector<float> drawn_levels() {
        std::vector<float> out;
        if (const ui::Shape* p = curve_path())
            for (const Vec2 q : p->points) out.push_back((TOP + 216 - q.y) / 80);
        return out;
    }
    static std::vector<float> levels(int mode, int cutoff, int reso) {
        const auto c = page_filter::curve(mode, cutoff, reso);
        return {c.levels.begin(), c.levels.end()};
    }
    // The filled circles of the curve's marker (the grid's dots are smaller).
    std::vector<const ui::Shape*> markers() {
        std::vector<const ui::Shape*> out;
        for (const ui::Shape& s : rig.shapes())
            if (s.kind == ui::Shape::CircleFilled && s.radius > 2 && s.rect.min.y >= TOP + 110 &&
                s.rect.max.y <= TOP + 222)
                out.push_back(&s);
        return out;
    }
    void expect_levels_near(const std::vector<float>& got, const std::vector<float>& want) {
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-4) << i;
    }
    Rig rig;
};

TEST_F(FilterPageTest, ThroughShowsTwoHeroRingsAndTheOtherSixParameters) {
    zyla(0).kind = 0;
    show();
    EXPECT_EQ(labels_at(HERO_LABELS), (std::vector<std::string>{"PARAM 1", "PARAM 2"}));
    EXPECT_EQ(labels_at(RING_LABELS),
              (std::vector<std::string>{"PARAM 3", "PARAM 4", "PARAM 5", "PARAM 6", "PARAM 7", "PARAM 8"}));
    EXPECT_EQ(curve_path(), nullptr);
    EXPECT_FALSE(pages_rig::find_text(rig.shapes(), "CUTOFF"));
    EXPECT_TRUE(pages_rig::find_text(rig.shapes(), "Through"));
}

TEST_F(FilterPageTest, TvfShowsTheGraphTheModesAndFiveRingsInOrder) {
    zyla(0).kind = 10;
    zyla(0).params[0] = 2;   // HPF
    zyla(0).params[4] = 80;  // cutoff
    zyla(0).params[1] = 30;  // resonance
    show();
    EXPECT_TRUE(labels_at(HERO_LABELS).empty());
    EXPECT_EQ(labels_at(RING_LABELS),
              (std::vector<std::string>{"KEY FOLLOW", "ENV DEPTH", "LFO DEPTH", "RESO LFO", "RESO ENV"}));
    // The readout and the six modes share the row at 124, the modes ending
    // at the area's right edge with the stored one lit.
    EXPECT_EQ(labels_at(TOP + 124),
              (std::vector<std::string>{"CUTOFF 80    RESO 30", "LPF", "BPF", "HPF", "PKG", "LPF2", "LPF3"}));
    const auto last = pages_rig::find_text(rig.shapes(), "LPF3");
    ASSERT_TRUE(last);
    EXPECT_NEAR(last->max.x, RIGHT, 0.5f);
    EXPECT_EQ(color_at("HPF", TOP + 124), kit::ACCENT);
    EXPECT_EQ(color_at("LPF", TOP + 124), kit::SECONDARY);
    expect_levels_near(drawn_levels(), levels(2, 80, 30));
    ASSERT_NE(curve_path(), nullptr);
    EXPECT_EQ(curve_path()->color, kit::PRIMARY);
    // The TVF favourite is the lit one.
    EXPECT_EQ(color_at("TVF", TOP + 96), kit::ACCENT);
    EXPECT_EQ(color_at("KL", TOP + 96), kit::SECONDARY);
}

TEST_F(FilterPageTest, DualFilterHasNoModeSelectorAndFollowsItsFirstMode) {
    zyla(0).kind = 9;
    zyla(0).params[0] = 2;  // FLT1 MODE: HPF
    zyla(0).params[1] = 40;
    zyla(0).params[2] = 90;
    show();
    EXPECT_EQ(labels_at(TOP + 124), (std::vector<std::string>{"CUTOFF 40    RESO 90"}));
    EXPECT_EQ(labels_at(RING_LABELS), (std::vector<std::string>{"FLT1 MODE", "FLT1 ENV", "FLT2 MODE",
                                                                "FLT2 CUT", "FLT2 RESO", "BALANCE"}));
    expect_levels_near(drawn_levels(), levels(2, 40, 90));
}

TEST_F(FilterPageTest, KlFilterDrawsTheLowPassShape) {
    // Its cutoff lies in slot 0, which would read as LPF3 taken for a mode.
    zyla(0).kind = 16;
    zyla(0).params[0] = 64;
    zyla(0).params[1] = 20;
    show();
    EXPECT_EQ(labels_at(TOP + 124), (std::vector<std::string>{"CUTOFF 64    RESO 20"}));
    EXPECT_EQ(labels_at(RING_LABELS),
              (std::vector<std::string>{"ENV MOD", "DECAY", "ACCENT", "KEY FOLLOW", "LFO DEPTH", "LEVEL"}));
    expect_levels_near(drawn_levels(), levels(0, 64, 20));
    EXPECT_EQ(color_at("KL", TOP + 96), kit::ACCENT);
}

TEST_F(FilterPageTest, DraggingThePadToItsBottomLeftSendsZerosOnlyWhereTheyChange) {
    zyla(0).kind = 10;
    zyla(0).params[4] = 64;
    zyla(0).params[1] = 50;
    show();
    // A plain click writes nothing.
    rig.click({300, TOP + 170});
    EXPECT_TRUE(messages().empty());
    rig.drag({300, TOP + 170}, {LEFT - 300, 46}, 1);
    EXPECT_EQ(messages(), (std::vector<std::string>{slot_message(4, 0), slot_message(1, 0)}));
    EXPECT_EQ(zyla(0).params[4], 0);
    EXPECT_EQ(zyla(0).params[1], 0);
    // Held at the corner and beyond it: nothing more.
    rig.drag({LEFT + 1, TOP + 215}, {-60, 60}, 3);
    EXPECT_TRUE(messages().empty());
}

TEST_F(FilterPageTest, AboveTheCurveBoxTheResonanceStaysAtTheTop) {
    zyla(0).kind = 10;
    zyla(0).params[4] = 64;  // the pad's middle
    show();
    rig.move({LEFT + W / 2, TOP + 200});
    rig.down();
    rig.move({LEFT + W / 2, TOP + 130});
    // The marker is lit while the pad is dragged.
    const auto lit = markers();
    ASSERT_EQ(lit.size(), 1u);
    EXPECT_EQ(lit[0]->color, kit::ACCENT);
    EXPECT_EQ(lit[0]->radius, 3.2f);
    rig.move({LEFT + W / 2, TOP + 121});
    rig.move({LEFT, TOP + 135});
    rig.up();
    EXPECT_EQ(messages(), (std::vector<std::string>{slot_message(1, 127), slot_message(4, 0)}));
    EXPECT_EQ(zyla(0).params[1], 127);
}

TEST_F(FilterPageTest, TheMarkerOfTheLowPassAtResonanceZeroLiesAtTheCutoffLevel) {
    zyla(0).kind = 10;
    zyla(0).params[4] = 64;
    show();
    const auto m = markers();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0]->color, kit::PRIMARY);
    EXPECT_EQ(m[0]->radius, 2.4f);
    const double level = (20 * std::log10(0.6) + 30) / 48;
    EXPECT_NEAR(m[0]->rect.center().x, LEFT + 64.0 / 127 * W, 1e-3);
    EXPECT_NEAR(m[0]->rect.center().y, TOP + 216 - 80 * level, 1e-3);
}

TEST_F(FilterPageTest, TheBlockSelectorShowsTheOtherBlockAndSendsNothing) {
    zyla(1).on = false;
    show();
    const auto two = [&] {
        std::vector<ui::Shape> row;
        for (const ui::Shape& s : rig.shapes())
            if (s.kind == ui::Shape::Text && std::fabs(s.rect.center().y - (TOP + 12)) <= 0.5f)
                row.push_back(s);
        return pages_rig::find_text(row, "2");
    }();
    ASSERT_TRUE(two);
    rig.click(two->center());
    rig.idle();
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(rig.state.filter_sel, 1);
    EXPECT_TRUE(pages_rig::find_text(rig.shapes(), "Overdrive / Dist"));
    EXPECT_TRUE(pages_rig::find_text(rig.shapes(), "ZYLA OFF"));
    EXPECT_EQ(labels_at(HERO_LABELS), (std::vector<std::string>{"DRIVE", "TONE"}));
    // Its rings carry the block in their ids: a wheel on one edits ZYLA 2.
    rig.move(pages_rig::find_text(rig.shapes(), "PARAM 5")->center() + Vec2{0, -30});
    rig.wheel(1);
    EXPECT_EQ(zyla(1).params[4], 1);
    EXPECT_EQ(zyla(0).params[4], 0);
}

TEST_F(FilterPageTest, StoredValuesOutOfRangeShowClamped) {
    zyla(0).kind = 40;  // shows as KL Filter
    zyla(0).lfo.wave = 9;
    show();
    EXPECT_TRUE(pages_rig::find_text(rig.shapes(), "KL Filter"));
    EXPECT_EQ(color_at("KL", TOP + 96), kit::ACCENT);
    EXPECT_EQ(color_at("CHS", TOP + 336), kit::ACCENT);
    // A TVF mode of 9 lights LPF3 and draws it; Dynamic TVF selects no
    // favourite; a block that is off draws its curve dimmed.
    zyla(0).kind = 11;
    zyla(0).params[0] = 9;
    zyla(0).on = false;
    show();
    EXPECT_EQ(color_at("LPF3", TOP + 124), kit::ACCENT);
    expect_levels_near(drawn_levels(), levels(5, 0, 0));
    EXPECT_EQ(curve_path()->color, kit::DISABLED);
    for (const auto& [label, type] : page_filter::FAVOURITES)
        EXPECT_EQ(color_at(std::string(label), TOP + 96), kit::SECONDARY) << label;
}

}  // namespace
}  // namespace pages_test
