// The MATRIX page: the label tables and their sections, captions fitted to
// their columns, what the page dims and marks, the controller rings' and
// the pad's gestures, and the source and destination pickers' lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "kwo/strfmt.h"
#include "plugin/native_ui/kit.h"
#include "plugin/native_ui/page_matrix.h"
#include "plugin/tests/pages/rig.h"

namespace pages_test {
namespace {

using kwo_plugin::ControllerEdit;
using kwo_plugin::native_ui::Actions;
using kwo_plugin::native_ui::NativeAction;
using kwo_plugin::native_ui::Picker;
using pages_rig::Rig;
using pages_rig::ui::Vec2;
namespace ui = pages_rig::ui;
namespace kit = kwo_plugin::native_ui::kit;
namespace labels = kwo_plugin::native_ui::matrix_labels;
namespace page_matrix = kwo_plugin::native_ui::page_matrix;
using labels::Group;

// ---- the label tables ----

Group source_group(size_t i) {
    // Index 32 lies inside the 1 to 95 run of MIDI controllers, so it is tested first; after the
    // range test it would be expected as a MIDI CC instead of the second OFF.
    if (i == 0 || i == 32) return Group::Off;
    if (i <= 95) return Group::MidiCc;
    if (i <= 97) return Group::BendAft;
    if (i <= 106) return Group::Controllers;
    return Group::VeloKey;
}
// Each test relies on the ones before it having taken the lower indices: 1 to 21 and 22 to 42 are
// the oscillator blocks of 21, 43 to 53 and 54 to 64 the ZYLA blocks of 11.
Group destination_group(size_t i) {
    if (i == 0) return Group::Off;
    if (i <= 21) return Group::Osc1;
    if (i <= 42) return Group::Osc2;
    if (i <= 53) return Group::Zyla1;
    if (i <= 64) return Group::Zyla2;
    // FX splits the AMP entries in two: 65 to 71 and 78 fall through to the last line, 72 to 77 do
    // not.
    if (i >= 72 && i <= 77) return Group::Fx;
    return Group::Amp;
}

// Replaces the first occurrence only, and returns the text unchanged when `from` does not occur in
// it. The callers have to rule out that silent case themselves.
std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
    std::string out(text);
    if (const size_t at = out.find(from); at != std::string::npos) out.replace(at, from.size(), to);
    return out;
}

TEST(MatrixLabels, CountsGroupsAndTheRepeatedBlocks) {
    const auto src = labels::sources();
    const auto dst = labels::destinations();
    // The sizes are asserted, not just expected, because the checks below index both tables with
    // fixed numbers up to 108 and 78.
    ASSERT_EQ(src.size(), 109u);
    ASSERT_EQ(dst.size(), 79u);
    for (size_t i = 0; i < src.size(); ++i) EXPECT_EQ(src[i].group, source_group(i)) << "source " << i;
    for (size_t i = 0; i < dst.size(); ++i) EXPECT_EQ(dst[i].group, destination_group(i)) << "destination " << i;
    EXPECT_EQ(src[0], (labels::Label{"OFF", "", Group::Off}));
    EXPECT_EQ(src[32], (labels::Label{"OFF", "", Group::Off}));
    EXPECT_EQ(dst[0], (labels::Label{"OFF", "", Group::Off}));
    // The second block is the first one shifted by 21, so entry 1 pairs with 22 and entry 21 with
    // 42.
    for (size_t k = 0; k < 21; ++k) {
        EXPECT_EQ(dst[22 + k].name, replaced(dst[1 + k].name, "OSC1-", "OSC2-")) << k;
        EXPECT_EQ(dst[22 + k].caption, replaced(dst[1 + k].caption, "OSC 1 · ", "OSC 2 · ")) << k;
        // If an OSC 1 name lacked its prefix, replaced() would return it as it stands and a plain
        // copy in the second block would pass the check above. This line catches that.
        EXPECT_NE(dst[22 + k].name, dst[1 + k].name) << k;
    }
    // The same comparison with a shift of 11: entry 43 pairs with 54 and entry 53 with 64.
    for (size_t k = 0; k < 11; ++k) {
        EXPECT_EQ(dst[54 + k].name, replaced(dst[43 + k].name, "ZYL1-", "ZYL2-")) << k;
        EXPECT_EQ(dst[54 + k].caption, replaced(dst[43 + k].caption, "ZYLA 1 · ", "ZYLA 2 · ")) << k;
        EXPECT_NE(dst[54 + k].caption, dst[43 + k].caption) << k;
    }
    // The ends of each block and the entries around them.
    const std::pair<size_t, labels::Label> spots[] = {
        {1, {"OSC1-PITCH", "OSC 1 · PITCH", Group::Osc1}},
        {21, {"OSC1-LFO-LVL", "OSC 1 · LEVEL LFO", Group::Osc1}},
        {42, {"OSC2-LFO-LVL", "OSC 2 · LEVEL LFO", Group::Osc2}},
        {43, {"ZYL1-PRM1", "ZYLA 1 · PARAM 1", Group::Zyla1}},
        {64, {"ZYL2-LFO-PRM2", "ZYLA 2 · PARAM 2 LFO", Group::Zyla2}},
        {65, {"TVA-LVL", "AMP · LEVEL", Group::Amp}},
        {72, {"MFX-SEND", "MFX SEND", Group::Fx}},
        {77, {"MFX3", "MFX · CONTROL 3", Group::Fx}},
        {78, {"TVA-PAN", "AMP · PAN", Group::Amp}},
    };
    for (const auto& [i, want] : spots) EXPECT_EQ(dst[i], want) << i;
    EXPECT_EQ(src[96], (labels::Label{"BEND", "PITCH BEND", Group::BendAft}));
    EXPECT_EQ(src[102], (labels::Label{"TRIP-R", "TRIP RADIUS · NOT DRIVEN", Group::Controllers}));
    EXPECT_EQ(src[106], (labels::Label{"KNOB2", "C2", Group::Controllers}));
    EXPECT_EQ(src[108], (labels::Label{"KEYF", "KEY FOLLOW", Group::VeloKey}));
}

TEST(MatrixLabels, MidiControllersAreNumberedWithSevenNamed) {
    const auto src = labels::sources();
    const std::map<size_t, std::string> named = {{1, "MOD WHEEL"}, {2, "BREATH"},      {4, "FOOT"},
                                                 {7, "VOLUME"},    {10, "PAN"},        {11, "EXPRESSION"},
                                                 {64, "HOLD PEDAL"}};
    for (size_t n = 1; n <= 95; ++n) {
        // Entry 32 is the second OFF, so it carries neither a CC name nor a numbered caption.
        if (n == 32) continue;
        // The name is padded to two digits and the numbered caption is not: entry 3 is "CC03" with
        // "CONTROL 3".
        EXPECT_EQ(src[n].name, kwo::strfmt("CC%02zu", n));
        const auto it = named.find(n);
        EXPECT_EQ(src[n].caption, it != named.end() ? it->second : kwo::strfmt("CONTROL %zu", n));
    }
}

// ---- sections and captions ----

std::vector<page_matrix::Section> source_sections(std::string_view query) {
    return page_matrix::sections(labels::sources(), labels::SOURCE_SECTIONS, query, page_matrix::source_caption);
}
std::vector<page_matrix::Section> destination_sections(std::string_view query) {
    return page_matrix::sections(labels::destinations(), labels::DESTINATION_SECTIONS, query,
                                 page_matrix::dest_caption);
}
// Reduces the sections to their titles in order, with "-" for a section that has none, so that one
// list comparison checks both order and presence.
std::vector<std::string> titles_of(const std::vector<page_matrix::Section>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.title ? std::string(*s.title) : "-");
    return out;
}

TEST(MatrixSections, QueriesSectionsAndTheSecondOff) {
    using Items = std::vector<std::pair<uint16_t, std::string>>;
    const auto wheel = source_sections("wheel");
    ASSERT_EQ(wheel.size(), 1u);
    EXPECT_EQ(wheel[0], (page_matrix::Section{Items{{1, "CC01 · MOD WHEEL"}}, "MIDI CC"}));

    const auto osc1 = destination_sections("osc 1");
    // The match comes from the captions and ignores case: the table's names spell it "OSC1-"
    // without a space, so "osc 1" could not find them.
    ASSERT_EQ(titles_of(osc1), std::vector<std::string>{"OSC 1"});
    EXPECT_EQ(osc1[0].items.size(), 21u);
    // A name matches as well as a caption.
    EXPECT_EQ(destination_sections("osc2-lfo-pch"),
              (std::vector<page_matrix::Section>{{Items{{39, "OSC 2 · PITCH LFO"}}, "OSC 2"}}));
    EXPECT_TRUE(source_sections("no such thing").empty());
    EXPECT_TRUE(destination_sections("zzz").empty());

    const auto all_sources = source_sections("");
    // The order comes from the section list, not from the table: VELO / KEY holds entries 107 and
    // 108 yet stands before CONTROLLERS, which holds 98 to 106.
    EXPECT_EQ(titles_of(all_sources), (std::vector<std::string>{"-", "MIDI CC", "BEND / AFT", "VELO / KEY",
                                                                 "CONTROLLERS"}));
    EXPECT_EQ(all_sources[0].items, (Items{{0, "OFF"}}));
    size_t listed = 0;
    for (const auto& s : all_sources)
        for (const auto& [i, text] : s.items) {
            ++listed;
            EXPECT_NE(i, 32) << text;
        }
    // The table's 109 entries less the second OFF at 32, which the picker does not offer.
    EXPECT_EQ(listed, 108u);
    // Entries 0 and 32 are both named OFF, but a search finds only the first, so the second stays
    // hidden under a query too.
    const auto off = source_sections("off");
    EXPECT_EQ(off, (std::vector<page_matrix::Section>{{Items{{0, "OFF"}}, std::nullopt}}));

    const auto all_destinations = destination_sections("");
    // For destinations the untitled OFF section comes last, while for sources it comes first.
    EXPECT_EQ(titles_of(all_destinations),
              (std::vector<std::string>{"OSC 1", "OSC 2", "ZYLA 1", "ZYLA 2", "AMP", "FX", "-"}));
    // Entry 78 follows the FX entries in the table but is listed with the other AMP entries, as
    // the last of them.
    EXPECT_EQ(all_destinations[4].items.back(), (std::pair<uint16_t, std::string>{78, "AMP · PAN"}));
    EXPECT_EQ(all_destinations[6].items, (Items{{0, "OFF"}}));
}

TEST(MatrixSections, Captions) {
    const auto src = labels::sources();
    const auto dst = labels::destinations();
    // A source shows its name and its caption joined by a dot, a destination its caption alone. An
    // entry with an empty caption, such as OFF, falls back to the bare name in both.
    EXPECT_EQ(page_matrix::source_caption(src[1]), "CC01 · MOD WHEEL");
    EXPECT_EQ(page_matrix::source_caption(src[96]), "BEND · PITCH BEND");
    EXPECT_EQ(page_matrix::source_caption(src[0]), "OFF");
    EXPECT_EQ(page_matrix::dest_caption(dst[1]), "OSC 1 · PITCH");
    EXPECT_EQ(page_matrix::dest_caption(dst[0]), "OFF");
}

// ---- the page ----

constexpr float LEFT = 24, TOP = 40;
// The design grid's page point of X and Y.
float gx(float X) { return LEFT + 0.64f * X - 24; }
float gy(float Y) { return TOP + 0.64f * Y - 40; }
// Rows are 48 design units apart, which is 30.72 points at the scale of 0.64: control 0 is centred
// at y 125.44 and control 1 at 156.16.
float row_y(int c) { return gy(196 + 48 * float(c)); }
// Left edge of a sensitivity's text, 24 design units right of its ring's centre. `d` is 0 for
// destination 1 and 1 for destination 2; for `d` 0 this gives x 207.36.
float sense_x(int d) { return gx((d == 0 ? 300 : 640) + 24); }
float dest_x(int d) { return gx((d == 0 ? 300 : 640) + 80); }

constexpr ui::Color DIM = kit::DISABLED, BRIGHT = kit::PRIMARY;

// A text drawn from (x, y) on: its characters as one text, and the colour
// of each.
struct Drawn {
    std::string text;
    std::vector<ui::Color> colors;
};
// Finds the first text whose left edge and vertical centre lie within half a point of (x, y), then
// joins the shapes drawn straight after it. It depends on drawing order: a run's pieces must
// follow one another from left to right.
std::optional<Drawn> run_at(const std::vector<ui::Shape>& shapes, float x, float y) {
    for (size_t i = 0; i < shapes.size(); ++i) {
        const ui::Shape& s = shapes[i];
        if (s.kind != ui::Shape::Text || std::fabs(s.rect.min.x - x) > 0.5f ||
            std::fabs(s.rect.center().y - y) > 0.5f)
            continue;
        Drawn r{s.text, {s.color}};
        float right = s.rect.max.x;
        for (size_t j = i + 1; j < shapes.size(); ++j) {
            const ui::Shape& t = shapes[j];
            // The run ends at the first shape that is no text, sits on another line or starts left
            // of where the last piece ended. The half point allows for rounding between
            // neighbouring pieces.
            if (t.kind != ui::Shape::Text || std::fabs(t.rect.center().y - y) > 0.5f || t.rect.min.x < right - 0.5f)
                break;
            r.text += t.text;
            r.colors.push_back(t.color);
            right = t.rect.max.x;
        }
        return r;
    }
    return std::nullopt;
}

// Keeps the controller edits in the order they were sent and drops the other actions, so a test
// can compare a whole gesture as one list.
std::vector<ControllerEdit> gestures_of(const Actions& actions) {
    std::vector<ControllerEdit> out;
    for (const NativeAction& a : actions)
        if (const auto* g = std::get_if<NativeAction::ControllerGesture>(&a.value)) out.push_back(g->edit);
    return out;
}
ControllerEdit begin(uint8_t p) { return {ControllerEdit::Begin, p, 0}; }
// Edits carry the value as a fraction of 127: 127 becomes 1.0 and 64 about 0.504. Begin and End
// carry 0.
ControllerEdit set(uint8_t p, int v) { return {ControllerEdit::Set, p, float(v) / 127.0f}; }
ControllerEdit end(uint8_t p) { return {ControllerEdit::End, p, 0}; }

class MatrixPageTest : public ::testing::Test {
  protected:
    MatrixPageTest() {
        rig.state.synth = pages_rig::fixture_patch();
        rig.state.synced = true;
        rig.state.page = 6;
    }
    // Draws one frame from the current state and throws away the actions gathered so far, so that
    // a later take() holds only what the test itself caused.
    void show() {
        rig.idle();
        rig.take();
    }
    // The run at (x, y), failing the test when there is none.
    Drawn at(float x, float y) {
        const std::optional<Drawn> r = run_at(rig.shapes(), x, y);
        if (!r) ADD_FAILURE() << "no text at " << x << ", " << y;
        // A missing run gives an empty Drawn, so the test goes on to its other checks after the
        // failure is recorded.
        return r.value_or(Drawn{});
    }
    // What the frame drew from the picker's backdrop on.
    std::vector<ui::Shape> picker_shapes() const {
        const auto& shapes = rig.shapes();
        // Cutting at the backdrop keeps the texts of the page underneath out of the search. With
        // no picker open nothing matches and the result is empty, so callers have to check for
        // that before trusting a count.
        const auto backdrop = std::find_if(shapes.begin(), shapes.end(), [](const ui::Shape& s) {
            return s.kind == ui::Shape::RectFilled && s.color == ui::Color::hex(0x0A0A0A, 220);
        });
        return {backdrop, shapes.end()};
    }
    static bool all(const Drawn& r, ui::Color c) {
        // std::all_of is true for an empty range, so without the first test a run that was not
        // found would pass as having the right colour.
        return !r.colors.empty() && std::all_of(r.colors.begin(), r.colors.end(), [&](ui::Color x) { return x == c; });
    }
    Rig rig;
};

// Sweeps the width and measures each result again, independently of fit(): a cut caption must fit,
// must be the longest that fits, and must not split a UTF-8 sequence.
TEST_F(MatrixPageTest, CanvasFitCutsBetweenCodePoints) {
    const std::string caption = "TRIP RADIUS · NOT DRIVEN";
    const std::string dot = "·", ellipsis = "…";
    bool cut_before_dot = false, cut_after_dot = false;
    rig.ctx->run_frame({}, [&](ui::Ui& u) {
        const page_matrix::Canvas canvas(u, pages_rig::AREA);
        const ui::FontId font = kit::mono(u, 8.96f);
        // Width with letter spacing: n characters have n - 1 gaps of 1.28 points. The caption has
        // 24 characters, so its spacing alone takes 29.44 points. Characters are counted rather
        // than bytes, as the dot takes two bytes.
        const auto spaced = [&](std::string_view t) {
            const size_t n = kit::characters(t).size();
            return kit::text_width(u, font, t) + 1.28f * float(n > 0 ? n - 1 : 0);
        };
        // fit() takes design units, so 400 allows 256 points and the measured widths below are
        // compared with 0.64 times the argument.
        EXPECT_EQ(canvas.fit(caption, 400), caption);
        EXPECT_NE(canvas.fit(caption, 186), caption);
        for (float width = 0; width <= 400; width += 1) {
            SCOPED_TRACE(width);
            const std::string got = canvas.fit(caption, width);
            if (got == caption) {
                EXPECT_LE(spaced(got), 0.64f * width);
                continue;
            }
            ASSERT_TRUE(got.ends_with(ellipsis)) << got;
            const std::string prefix = got.substr(0, got.size() - ellipsis.size());
            ASSERT_TRUE(caption.starts_with(prefix)) << got;
            ASSERT_LT(prefix.size(), caption.size());
            // UTF-8 continuation bytes have the top bits 10. The dot is C2 B7, and B7 & C0 is 80,
            // so a cut between its two bytes fails here. The prefix is known to be shorter than
            // the caption, which keeps the index in range.
            EXPECT_NE(uint8_t(caption[prefix.size()]) & 0xC0, 0x80) << "cut inside a character: " << got;
            // The longest prefix that fits: one character more does not.
            if (!prefix.empty()) {
                // With no room at all the lone ellipsis still comes back, even though it does not
                // fit, so the fit is checked only when some text is left.
                EXPECT_LE(spaced(got), 0.64f * width) << got;
            }
            // Takes the next whole character, not the next byte, so that the longer candidate is
            // valid text and its width means something.
            const std::string_view next = kit::characters(std::string_view(caption).substr(prefix.size()))[0];
            EXPECT_GT(spaced(prefix + std::string(next) + ellipsis), 0.64f * width) << got;
            // Records that the sweep really cut on both sides of the two-byte dot; otherwise the
            // check for split characters might pass without having met one.
            cut_before_dot |= caption.substr(prefix.size()).starts_with(dot);
            cut_after_dot |= prefix.ends_with(dot);
        }
    });
    EXPECT_TRUE(cut_before_dot);
    EXPECT_TRUE(cut_after_dot);
}

TEST_F(MatrixPageTest, AllControlsOffDimEveryNumberNameAndSensitivity) {
    auto& m = rig.state.synth.matrix;
    // The fields are source, destination 1, depth 1, destination 2, depth 2. Sources alternate
    // between the two OFF entries, 0 and 32, while destinations and depths are all set, so the
    // dimming can come only from the source.
    for (int c = 0; c < 8; ++c) m[c] = {uint8_t(c % 2 == 0 ? 0 : 32), uint8_t(5 + c), int8_t(10 + c), 30, -20};
    show();
    EXPECT_TRUE(pages_rig::find_text(rig.shapes(), "0 OF 8 IN USE"));
    for (int c = 0; c < 8; ++c) {
        SCOPED_TRACE(c);
        const Drawn number = at(LEFT + 0.32f, row_y(c));
        EXPECT_EQ(number.text, std::to_string(c + 1));
        EXPECT_TRUE(all(number, DIM));
        const Drawn name = at(LEFT + 33.6f, gy(196 + 48 * float(c) - 9.84f));
        EXPECT_EQ(name.text, "OFF");
        EXPECT_TRUE(all(name, DIM));
        for (int d = 0; d < 2; ++d) {
            EXPECT_TRUE(all(at(sense_x(d), row_y(c)), DIM)) << d;
            EXPECT_TRUE(all(at(dest_x(d), gy(196 + 48 * float(c) - 9.12f)), DIM)) << d;
        }
    }
}

TEST_F(MatrixPageTest, ASourceOutsideTheTableShowsAQuestionMarkAndCountsAsInUse) {
    auto& m = rig.state.synth.matrix;
    for (auto& slot : m) slot = {};
    // 200 and 99 lie past the ends of the tables, whose last entries are 108 and 78. Destination 2
    // stays valid at 3, to show that one bad index does not affect its neighbour.
    m[4] = {200, 99, 5, 3, 0};
    show();
    EXPECT_TRUE(pages_rig::find_text(rig.shapes(), "1 OF 8 IN USE"));
    const float Y = 196 + 48 * 4;
    EXPECT_TRUE(all(at(LEFT + 0.32f, row_y(4)), BRIGHT));
    const Drawn name = at(LEFT + 33.6f, gy(Y - 9.84f));
    EXPECT_EQ(name.text, "?");
    EXPECT_TRUE(all(name, BRIGHT));
    EXPECT_FALSE(run_at(rig.shapes(), LEFT + 33.6f, gy(Y + 9.96f))) << "no caption";
    // Destination 1 above the table: "?", live since the control is.
    const Drawn dest = at(dest_x(0), gy(Y - 9.12f));
    EXPECT_EQ(dest.text, "?");
    EXPECT_TRUE(all(dest, BRIGHT));
    EXPECT_EQ(at(dest_x(1), gy(Y - 9.12f)).text, "OSC1-FMT/FAT");
    // Nothing out of range is written back.
    EXPECT_TRUE(rig.take().empty());
    EXPECT_EQ(rig.state.synth.matrix[4].source, 200);
}

TEST_F(MatrixPageTest, AnOffDestinationUnderALiveSourceDimsItsNameButNotItsSensitivity) {
    // Control 4 (index 3): source CC40, destination 1 ZYL2-ENV2-DCY at -30,
    // destination 2 OFF.
    rig.state.synth.matrix[3].depth_2 = 7;
    show();
    const float Y = 196 + 48 * 3;
    const Drawn dest2 = at(dest_x(1), gy(Y - 9.12f));
    EXPECT_EQ(dest2.text, "OFF");
    EXPECT_TRUE(all(dest2, DIM));
    EXPECT_FALSE(run_at(rig.shapes(), dest_x(1), gy(Y + 9.96f))) << "OFF has no caption";
    // The sensitivity's brightness follows the source and its own value, not its destination: +7
    // stays bright beside a dimmed OFF.
    const Drawn sense2 = at(sense_x(1), row_y(3));
    EXPECT_EQ(sense2.text, "+7");
    EXPECT_TRUE(all(sense2, BRIGHT));
    const Drawn sense1 = at(sense_x(0), row_y(3));
    EXPECT_EQ(sense1.text, "-30");
    EXPECT_TRUE(all(sense1, BRIGHT));
    EXPECT_TRUE(all(at(dest_x(0), gy(Y - 9.12f)), BRIGHT));
    EXPECT_TRUE(all(at(dest_x(0), gy(Y + 9.96f)), kit::SECONDARY));
    // A zero sensitivity of a live control is dim.
    rig.state.synth.matrix[3].depth_2 = 0;
    show();
    EXPECT_TRUE(all(at(sense_x(1), row_y(3)), DIM));
}

TEST_F(MatrixPageTest, ASensitivityRingStoresItsValueAndShowsItInTheSameFrame) {
    struct Case {
        const char* name;
        int c, d, from, step;  // step 0: double-click
        int8_t stored;
        std::vector<std::string> sent;  // address byte and data
    };
    // The data byte is the sensitivity plus 64: -5 is sent as 59, hex 3B, and 0 as 64, hex 40. A
    // step beyond +63 or -63 leaves the value alone and sends nothing.
    const Case cases[] = {
        {"control 3, destination 2 to -5", 2, 1, -4, -1, -5, {"58 3B"}},
        {"+63 up", 7, 0, 63, 1, 63, {}},
        {"-63 down", 0, 1, -63, -1, -63, {}},
        {"reset", 0, 0, 20, 0, 0, {"4C 40"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Moves the clock on so that a click in this case cannot pair with one from the case
        // before as a double-click.
        rig.clock->advance(std::chrono::seconds(1));
        kwo_engine::MatrixSlot& m = rig.state.synth.matrix[size_t(k.c)];
        (k.d == 0 ? m.depth_1 : m.depth_2) = int8_t(k.from);
        const Vec2 ring{gx(k.d == 0 ? 300 : 640), row_y(k.c)};
        rig.move(ring);
        // Drops what the pointer's move produced, leaving only the messages of the wheel step or
        // the reset to compare.
        rig.take();
        if (k.step != 0) {
            rig.wheel(float(k.step));
        } else {
            rig.click(ring);
            rig.down();
            rig.up();
        }
        EXPECT_EQ(k.d == 0 ? m.depth_1 : m.depth_2, k.stored);
        // No further frame is drawn before this, so the text comes from the last frame of the
        // gesture itself.
        EXPECT_EQ(at(sense_x(k.d), row_y(k.c)).text, kit::ring_text(k.stored, true));
        std::vector<std::string> sent;
        for (const NativeAction& a : rig.take())
            if (const auto* msg = std::get_if<NativeAction::MidiRaw>(&a.value))
                sent.push_back(kwo::strfmt("%02X %02X", msg->bytes[9], msg->bytes[10]));
        EXPECT_EQ(sent, k.sent);
    }
}

TEST_F(MatrixPageTest, CellsOpenTheirPickersWithAnEmptyFilter) {
    struct Case {
        Vec2 at;
        Picker picker;
    };
    // A picker is its kind and the control's index from 0: kind 4 chooses the source, 0
    // destination 1 and 1 destination 2.
    const Case cases[] = {
        {{LEFT + 90, row_y(5)}, {4, 5}},
        {{gx(500), row_y(0)}, {0, 0}},
        {{gx(840), row_y(7)}, {1, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.picker.kind));
        rig.state.picker.reset();
        // A leftover filter is put in before each click, so an empty one afterwards shows that
        // opening the picker cleared it.
        rig.state.picker_filter = "wheel";
        show();
        rig.click(c.at);
        EXPECT_EQ(rig.state.picker, c.picker);
        EXPECT_EQ(rig.state.picker_filter, "");
        EXPECT_TRUE(rig.take().empty());
    }
}

TEST_F(MatrixPageTest, DraggingC1GivesOneGestureWithTheHeldValueShown) {
    const Vec2 ring{gx(300), TOP + 360};
    rig.state.info.controllers[0] = 10;
    show();
    std::vector<std::vector<ControllerEdit>> frames;
    std::vector<std::string> shown;
    // The host does not take the values: the parameter stays at 10.
    rig.on_actions = [&](const Actions& a) {
        // `frames` and `shown` grow together, one entry a frame, so the same index gives a frame's
        // edits and the number it drew.
        frames.push_back(gestures_of(a));
        rig.state.info.controllers[0] = 10;
        const std::optional<Drawn> r = run_at(rig.shapes(), gx(326), TOP + 366.963f);
        shown.push_back(r ? r->text : "");
    };
    rig.move(ring);
    rig.down();
    for (int i = 1; i <= 40; ++i) {
        rig.move(ring + Vec2{0, -float(i)});
        // Moves up a point a frame and stops at the first frame whose last edit sets 20, so that
        // frame is the last one with a Set before the pointer rests.
        if (!frames.back().empty() && frames.back().back() == set(0, 20)) break;
    }
    ASSERT_EQ(frames.back(), std::vector<ControllerEdit>{set(0, 20)}) << "the drag never reached 20";
    // The three calls that follow draw one frame each: last_set + 1 is the resting hold, + 2 the
    // release and + 3 the idle frame after it.
    const size_t last_set = frames.size() - 1;
    rig.idle();  // held, still down
    rig.up();
    rig.idle();

    std::vector<ControllerEdit> all;
    int previous = 10;
    bool begun = false;
    for (size_t f = 0; f < frames.size(); ++f) {
        SCOPED_TRACE(f);
        for (const ControllerEdit& e : frames[f]) all.push_back(e);
        if (f <= last_set) {
            const bool first = !begun && !frames[f].empty();
            // The first frame with edits opens with Begin, which is not counted as a Set. That
            // frame may hold Begin alone or Begin and one Set.
            const size_t sets = frames[f].size() - (first ? 1 : 0);
            EXPECT_LE(sets, 1u) << "one Set a frame";
            if (first) {
                EXPECT_EQ(frames[f][0], begin(0));
            }
            begun |= !frames[f].empty();
            if (sets == 1) {
                // Turns the fraction back into a step from 0 to 127; the next check then proves
                // that the value sent was exactly such a step.
                const int v = int(std::lround(frames[f].back().value * 127));
                EXPECT_EQ(frames[f].back(), set(0, v));
                // Strictly greater, so a frame that does not change the value must not send the
                // same Set again.
                EXPECT_GT(v, previous);
                previous = v;
            }
            if (begun) {
                EXPECT_EQ(shown[f], std::to_string(previous)) << "the held value, not the host's";
            }
        }
    }
    EXPECT_EQ(previous, 20);
    EXPECT_TRUE(frames[last_set + 1].empty()) << "held while the button is down";
    EXPECT_EQ(shown[last_set + 1], "20");
    EXPECT_EQ(frames[last_set + 2], std::vector<ControllerEdit>{end(0)}) << "End in the first frame without the button";
    EXPECT_TRUE(frames[last_set + 3].empty());
    // Once the gesture has ended the ring shows the host's value again, which was put back to 10
    // after every frame.
    EXPECT_EQ(shown[last_set + 3], "10");
    EXPECT_EQ(all.front(), begin(0));
    EXPECT_EQ(all.back(), end(0));
}

TEST_F(MatrixPageTest, AWheelStepOrAResetIsACompleteGestureInOneFrame) {
    struct Case {
        const char* name;
        float X;
        uint8_t param, value;
        int step;  // 0: double-click
        std::vector<ControllerEdit> want;
    };
    // At the end of its range a ring sends nothing at all, not even an empty Begin and End pair.
    const Case cases[] = {
        {"C2 up", 430, 1, 50, 1, {begin(1), set(1, 51), end(1)}},
        {"BEAM down", 560, 4, 64, -1, {begin(4), set(4, 63), end(4)}},
        {"C1 at 127 up", 300, 0, 127, 1, {}},
        {"BEAM at 0 down", 560, 4, 0, -1, {}},
        {"C1 reset", 300, 0, 90, 0, {begin(0), set(0, 0), end(0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig.clock->advance(std::chrono::seconds(1));
        rig.state.info.controllers = {};
        rig.state.info.controllers[c.param] = c.value;
        const Vec2 ring{gx(c.X), TOP + 360};
        rig.move(ring);
        rig.take();
        std::vector<ControllerEdit> last;
        // Overwritten in every frame, so it ends up with the edits of the last one: the wheel's
        // frame, or the second release of the double-click.
        rig.on_actions = [&](const Actions& a) { last = gestures_of(a); };
        if (c.step != 0) {
            rig.wheel(float(c.step));
        } else {
            rig.click(ring);
            rig.down();
            rig.up();
        }
        // The callback refers to `last`, which ends with this turn of the loop, so it is removed
        // before another frame can call it.
        rig.on_actions = nullptr;
        EXPECT_EQ(last, c.want);
        // take() gives the edits of all frames since the pointer's move. Being equal to the last
        // frame's list, they leave nothing for the earlier ones.
        EXPECT_EQ(gestures_of(rig.take()), c.want) << "nothing in the frames before";
    }
}

TEST_F(MatrixPageTest, ThePadSendsWhileHeldAndSpringsBackUnlessThePatchHoldsIt) {
    // The pad's top-right corner: (1, 1).
    const Vec2 corner{LEFT + 505.9f, TOP + 327.36f};
    for (const bool hold : {false, true}) {
        SCOPED_TRACE(hold);
        rig.state.synth.param_1069 = hold;
        rig.state.info.controllers = {};
        show();
        std::vector<std::vector<ControllerEdit>> frames;
        // One entry a frame, in the order of the calls below: move, press, hold, release, idle.
        rig.on_actions = [&](const Actions& a) { frames.push_back(gestures_of(a)); };
        rig.move(corner);
        rig.down();
        EXPECT_TRUE(pages_rig::find_text(rig.shapes(), "X 127"));
        rig.idle();
        rig.up();
        rig.idle();
        rig.on_actions = nullptr;
        ASSERT_EQ(frames.size(), 5u);
        EXPECT_TRUE(frames[0].empty());
        EXPECT_EQ(frames[1], (std::vector<ControllerEdit>{begin(2), begin(3), set(2, 127), set(3, 127)}));
        // While held, the pad sends both axes again in each frame with a known pointer, even if it
        // has not moved; the rings send only changes.
        EXPECT_EQ(frames[2], (std::vector<ControllerEdit>{set(2, 127), set(3, 127)}));
        if (hold) {
            EXPECT_EQ(frames[3], (std::vector<ControllerEdit>{end(2), end(3)}));
        }
        else
            EXPECT_EQ(frames[3], (std::vector<ControllerEdit>{set(2, 64), set(3, 64), end(2), end(3)}));
        EXPECT_TRUE(frames[4].empty());
    }
    // The bottom-left corner and a point beyond it clamp to (0, 0).
    std::vector<ControllerEdit> pressed;
    rig.on_actions = [&](const Actions& a) {
        // Keeps only the first frame that has edits, which is the press; the move before it
        // produces none.
        if (pressed.empty()) pressed = gestures_of(a);
    };
    rig.move({LEFT + 436.8f, TOP + 396.4f});
    rig.down();
    rig.move({LEFT + 400, TOP + 420});
    rig.on_actions = nullptr;
    const auto later = gestures_of(rig.take());
    rig.up();
    EXPECT_EQ(pressed, (std::vector<ControllerEdit>{begin(2), begin(3), set(2, 0), set(3, 0)}));
    // The list still holds the edits of the loop's last pass and of the press, as nothing has
    // taken them since show(). Only its last two belong to the move beyond the corner.
    EXPECT_EQ(std::vector<ControllerEdit>(later.end() - 2, later.end()),
              (std::vector<ControllerEdit>{set(2, 0), set(3, 0)}));
}

TEST_F(MatrixPageTest, WhileThePointerIsUnknownThePadKeepsItsPair) {
    // Frames straight on the context, where the pointer can be missing.
    const auto frame = [&](std::optional<Vec2> pointer, std::optional<bool> button) {
        ui::RawInput in;
        in.pointer = pointer;
        // An absent `button` reports no change, so a button pressed earlier stays down through
        // such a frame.
        if (button) in.buttons = {{0, *button}};
        Actions actions;
        rig.ctx->run_frame(in, [&](ui::Ui& u) { actions = kwo_plugin::native_ui::draw(u, pages_rig::AREA, rig.state, nullptr); });
        rig.clock->advance(std::chrono::milliseconds(16));
        return gestures_of(actions);
    };
    // The pad is 69.12 points wide and high, with y counted up from the bottom. 51.84 is 0.75 of
    // that and gives 95.25, so 95; 17.28 is 0.25 and gives 31.75, so 32.
    const Vec2 p{LEFT + 436.8f + 51.84f, TOP + 396.48f - 17.28f};  // (95, 32)
    frame(p, std::nullopt);
    EXPECT_EQ(frame(p, true), (std::vector<ControllerEdit>{begin(2), begin(3), set(2, 95), set(3, 32)}));
    EXPECT_TRUE(frame(std::nullopt, std::nullopt).empty());
    EXPECT_TRUE(pages_rig::find_text(rig.shapes(), "X 95"));
    EXPECT_TRUE(pages_rig::find_text(rig.shapes(), "Y 32"));
    // The release needs no pointer: the pad still springs back and closes both gestures.
    EXPECT_EQ(frame(std::nullopt, false), (std::vector<ControllerEdit>{set(2, 64), set(3, 64), end(2), end(3)}));
}

TEST_F(MatrixPageTest, ThePickersListTheSectionsWithTheCurrentValueMarked) {
    rig.state.synth.matrix[2].source = 97;
    rig.state.picker = Picker{4, 2};
    // "e" is found in entries of all four titled sections but not in OFF, so every heading stays
    // and the untitled section drops out.
    rig.state.picker_filter = "e";
    show();
    std::vector<ui::Shape> shots = picker_shapes();
    ASSERT_FALSE(shots.empty());
    EXPECT_TRUE(pages_rig::find_text(shots, "SELECT SOURCE · CONTROL 3"));
    std::vector<float> heading_y;
    for (const char* h : {"MIDI CC", "BEND / AFT", "VELO / KEY", "CONTROLLERS"}) {
        const auto box = pages_rig::find_text(shots, h);
        ASSERT_TRUE(box) << h;
        heading_y.push_back(box->center().y);
    }
    // The headings were gathered in the expected order, so rising y values mean that they stand in
    // that order down the list.
    EXPECT_TRUE(std::is_sorted(heading_y.begin(), heading_y.end()));
    const auto current = pages_rig::find_text(shots, "AFT · AFTERTOUCH");
    ASSERT_TRUE(current);
    size_t marked = 0;
    for (const ui::Shape& s : shots)
        if (s.kind == ui::Shape::RectStroke && s.color == kit::ACCENT) {
            ++marked;
            EXPECT_TRUE(s.rect.contains(current->center()));
        }
    // Exactly one accent outline, and it surrounds the current source, so no other row is marked
    // as well.
    EXPECT_EQ(marked, 1u);

    // The destination pickers: unfiltered, OSC 1 first; the current one
    // marked.
    rig.state.synth.matrix[2].destination_2 = 3;
    rig.state.picker = Picker{1, 2};
    rig.state.picker_filter.clear();
    show();
    shots = picker_shapes();
    EXPECT_TRUE(pages_rig::find_text(shots, "SELECT DESTINATION 2 · CONTROL 3"));
    const auto osc1 = pages_rig::find_text(shots, "OSC 1");
    const auto first = pages_rig::find_text(shots, "OSC 1 · PITCH");
    ASSERT_TRUE(osc1 && first);
    EXPECT_LT(osc1->center().y, first->center().y);
    const auto level = pages_rig::find_text(shots, "OSC 1 · FORMANT / FAT");
    ASSERT_TRUE(level);
    bool found = false;
    for (const ui::Shape& s : shots)
        found |= s.kind == ui::Shape::RectStroke && s.color == kit::ACCENT && s.rect.contains(level->center());
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace pages_test
