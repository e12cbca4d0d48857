// The widget kit through the painter's recorder on a headless context.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "plugin/editor.h"
#include "plugin/native_ui/kit.h"
#include "plugin/skin.h"
#include "plugin/tests/editor/editor_fixture.h"
#include "plugin/tests/editor/scripted_input.h"

namespace editor_test {
namespace {

namespace kit = native_ui::kit;
using ui::RawInput;
using ui::Rect;
using ui::Shape;
using ui::Vec2;

// Every test draws inside a frame body and then reads the shapes recorded for that frame. The next
// frame replaces them, so positions must be read or copied before anything runs another frame.
class KitTest : public ::testing::Test {
  protected:
    KitTest() {
        skin::register_fonts(*ctx);
        // The first frame asks for the fonts, the second has them baked.
        frame({}, [](ui::Ui& ui) { kit::spaced_label(ui, {}, "x", kit::PRIMARY, 0, 0, 9, 1); });
        frame({}, [](ui::Ui&) {});
    }
    // The body runs before this returns, so tests can capture locals by reference and check them
    // right after. The clock moves on only afterwards, so the three frames of a click span 30 ms.
    void frame(const RawInput& in, const std::function<void(ui::Ui&)>& body) {
        ctx->run_frame(in, body);
        clock->advance(15ms);
    }
    // Hover, press and release at `p`: the body sees the click in the third.
    void click(Vec2 p, const std::function<void(ui::Ui&)>& body) {
        // The pointer hits what an earlier frame laid out, so the hover frame has to come before
        // the press. A result variable the body assigns is overwritten each time and ends up
        // holding the release frame's answer.
        frame(at(p), body);
        frame(at(p, {{0, true}}), body);
        frame(at(p, {{0, false}}), body);
    }
    // The pointers lead into the context's own shape list and are good only until the next frame,
    // including the one width_of runs.
    std::vector<const Shape*> texts() const {
        std::vector<const Shape*> out;
        for (const Shape& s : ctx->shapes())
            if (s.kind == Shape::Text) out.push_back(&s);
        return out;
    }
    // The recorded text drawn in `color`, characters joined.
    std::string text_in(ui::Color color) const {
        // Pieces are joined in drawing order, with nothing between separate labels: a header SETUP
        // and a button CHOOSE in the same colour read as SETUPCHOOSE.
        std::string out;
        for (const Shape* s : texts())
            if (s->color == color) out += s->text;
        return out;
    }
    // Measures by running a frame that draws nothing, so the shapes recorded before are gone
    // afterwards. Spacing counts between characters only: SAW at spacing 1 adds 2 points. The text
    // needs at least one character, because the unsigned count less one would wrap.
    float width_of(std::string_view text, float size, float spacing = 0) {
        float w = 0;
        frame({}, [&](ui::Ui& ui) {
            w = kit::text_width(ui, kit::mono(ui, size), text) +
                spacing * float(kit::characters(text).size() - 1);
        });
        return w;
    }

    // Must stay declared before the context, whose initializer reads it.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<ui::Context> ctx = ui::Context::headless(clock);
};

TEST_F(KitTest, CharactersKeepMultiByteSequencesWhole) {
    // One, two, three and four byte sequences, then FF, which can't start a sequence and so stands
    // alone.
    const std::vector<std::string_view> want = {"a",    "\xC3\xA4", "\xE2\x80\xA6", "\xF0\x9F\x8E\xB9",
                                                "\xFF", "b"};
    // The literal is split before the b, because a hex escape takes in every hex digit that
    // follows it and b is one.
    EXPECT_EQ(kit::characters("a\xC3\xA4\xE2\x80\xA6\xF0\x9F\x8E\xB9\xFF"
                              "b"),
              want);
    // A sequence cut short is single bytes.
    EXPECT_EQ(kit::characters("\xE2\x80").size(), 2u);
}

TEST_F(KitTest, SpacedLabelWidthsAndAnchors) {
    // Starting at -1 makes the check for a width of 0 fail if the body never runs.
    float empty = -1, one = -1, glyph = -1;
    frame({}, [&](ui::Ui& ui) {
        empty = kit::spaced_label(ui, {}, "", kit::PRIMARY, 10, 10, 9, 3);
        glyph = kit::text_width(ui, kit::mono(ui, 9), "W");
        one = kit::spaced_label(ui, {}, "W", kit::PRIMARY, 10, 10, 9, 3);
    });
    EXPECT_EQ(empty, 0);
    // A single character has no gap, so the spacing of 3 adds nothing.
    EXPECT_EQ(one, glyph);
    // Only the W was recorded: the empty label draws no text and measuring draws none either.
    EXPECT_EQ(texts().size(), 1u);

    struct Case {
        ui::Align anchor;
        float left_edge_from_x;  // times the width
    };
    // The label hangs on x = 100. With a width of 30 it would run from 100 to 130 left-anchored,
    // from 85 to 115 centred and from 70 to 100 right-anchored.
    for (const Case c :
         {Case{ui::Align::left_center(), 0}, Case{ui::Align::center(), -0.5f}, Case{{1, 0.5f}, -1}}) {
        // Measured before the frame under test, whose shapes are read below and would otherwise be
        // lost to the measuring frame.
        const float want = width_of("ABC", 9, 2);
        float w = 0;
        frame({},
              [&](ui::Ui& ui) { w = kit::spaced_label(ui, c.anchor, "ABC", kit::PRIMARY, 100, 50, 9, 2); });
        ASSERT_EQ(texts().size(), 3u);
        EXPECT_NEAR(w, want, 1e-4);
        EXPECT_NEAR(texts().front()->rect.min.x, 100 + c.left_edge_from_x * w, 1e-3);
        // The spacing lies between characters, not after the last.
        EXPECT_NEAR(texts().back()->rect.max.x, 100 + (c.left_edge_from_x + 1) * w, 1e-3);
        // The vertical anchor passes through: centred on y.
        EXPECT_NEAR(texts().front()->rect.center().y, 50, 1e-3);
    }
}

TEST_F(KitTest, FitNameShrinksThenShortens) {
    std::pair<std::string, float> fits, long_name, nothing;
    float wide = 0;
    frame({}, [&](ui::Ui& ui) {
        wide = kit::text_width(ui, kit::proportional(ui, 14), "Pad");
        fits = kit::fit_name(ui, "Pad", 200, 14, 8);
        long_name = kit::fit_name(ui, std::string(80, 'M'), 100, 14, 8);
        nothing = kit::fit_name(ui, "MMMM", 1, 14, 8);
    });
    // Widths of zero would let any name fit, so the fonts must really be measurable for the rest
    // to mean something.
    ASSERT_GT(wide, 0);
    EXPECT_EQ(fits, (std::pair<std::string, float>{"Pad", 14}));
    // The size goes down to the minimum of 8 first; characters are dropped only when that is still
    // too wide.
    EXPECT_EQ(long_name.second, 8);
    EXPECT_TRUE(long_name.first.starts_with("MM"));
    EXPECT_TRUE(long_name.first.ends_with("M\xE2\x80\xA6"));
    // Counted in bytes, and the ellipsis takes three of them, so staying under 80 means at least
    // four of the Ms went.
    EXPECT_LT(long_name.first.size(), 80u);
    // When not even one character fits, the ellipsis alone is left, although it may be wider than
    // the 1 point allowed.
    EXPECT_EQ(nothing.first, "\xE2\x80\xA6");
}

TEST_F(KitTest, EllipsizeKeepsCharactersWhole) {
    const std::string text = "\xC3\x84\xC3\x96\xC3\x9C\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x84\xC3\x96";  // ÄÖÜäöüÄÖ
    std::string same, cut;
    float budget = 0;
    frame({}, [&](ui::Ui& ui) {
        const ui::FontId font = kit::mono(ui, 10);
        same = kit::ellipsize(ui, font, text, 1000);
        // Room for three letters and the ellipsis, with 0.01 to spare for rounding. Each letter is
        // two bytes, so a cut that counted bytes could split one.
        budget = kit::text_width(ui, font, "\xC3\x84\xC3\x96\xC3\x9C\xE2\x80\xA6") + 0.01f;
        cut = kit::ellipsize(ui, font, text, budget);
    });
    EXPECT_EQ(same, text);
    EXPECT_EQ(cut, "\xC3\x84\xC3\x96\xC3\x9C\xE2\x80\xA6");
}

TEST_F(KitTest, ChevronCorners) {
    struct Case {
        int8_t direction;
        std::vector<Vec2> corners;
    };
    // All are drawn around (10, 20) at size 10, with y growing downwards. Direction 1 points
    // right, its tip 5.5 past the centre and its back 4.5 behind it; -1 mirrors that, and 0 points
    // down.
    const Case cases[] = {
        {1, {{15.5f, 20}, {5.5f, 13.5f}, {5.5f, 26.5f}}},
        {-1, {{4.5f, 20}, {14.5f, 13.5f}, {14.5f, 26.5f}}},
        {0, {{10, 25}, {3.5f, 16}, {16.5f, 16}}},
    };
    for (const Case& c : cases) {
        size_t index = 99;
        frame({}, [&](ui::Ui& ui) {
            // Takes index 0, so a returned 1 shows that the chevron reports its real place in the
            // frame's shape list.
            ui.line({}, {1, 1}, kit::TRACK, 1);
            index = kit::draw_chevron(ui, c.direction, kit::ACCENT, 10, 20, 10);
        });
        ASSERT_EQ(index, 1u);
        const Shape& s = ctx->shapes()[index];
        EXPECT_EQ(s.kind, Shape::ConvexFilled);
        EXPECT_EQ(s.color, kit::ACCENT);
        ASSERT_EQ(s.points.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_NEAR(s.points[i].x, c.corners[i].x, 1e-4) << int(c.direction) << " " << i;
            EXPECT_NEAR(s.points[i].y, c.corners[i].y, 1e-4) << int(c.direction) << " " << i;
        }
    }
}

TEST_F(KitTest, SegmentChoosesAnotherItemAndShowsItNextFrame) {
    const std::vector<std::string> labels = {"SAW", "SQUARE", "NOISE"};
    std::optional<size_t> got;
    float width = 0;
    // The current item is passed as 0 every time, so the widget's choice is never fed back.
    auto body = [&](ui::Ui& ui) {
        got = kit::segment(ui, "osc_sel", labels, 0, 20, 40, 9);
        width = kit::segment_width(ui, labels, 9);
    };
    frame({}, body);
    // The drawn extent is the width segment_width gives.
    float right = 0;
    for (const Shape* s : texts()) right = std::max(right, s->rect.max.x);
    EXPECT_NEAR(right - 20, width, 1e-3);
    EXPECT_NEAR(texts().front()->rect.min.x, 20, 1e-4);

    // Two points into NOISE: the start at 20, then SAW and SQUARE with their letter spacing of 1,
    // each followed by a gap of 14.
    const float third = 20 + width_of("SAW", 9, 1) + 14 + width_of("SQUARE", 9, 1) + 14 + 2;
    click({third, 40}, body);
    EXPECT_EQ(got, 2u);
    // The widget only reports the choice. SAW stays marked until the caller passes the new index.
    EXPECT_EQ(text_in(kit::ACCENT), "SAW");
    EXPECT_EQ(text_in(kit::PRIMARY), "NOISE");  // hovered
    // This x lies on SAW, the current item, and clicking that gives no choice.
    click({22, 40}, body);
    EXPECT_EQ(got, std::nullopt);

    float one = 0, none = -1;
    frame({}, [&](ui::Ui& ui) {
        const std::vector<std::string> single = {"SQUARE"}, empty;
        one = kit::segment_width(ui, single, 9);
        none = kit::segment_width(ui, empty, 9);
    });
    EXPECT_NEAR(one, width_of("SQUARE", 9, 1), 1e-4);
    EXPECT_EQ(none, 0);
}

TEST_F(KitTest, ToggleAndOutlineButtonLooks) {
    const Rect rect{{10, 10}, {70, 26}};
    bool toggled = true;
    // The pointer rests outside the rect, so these are the looks without hover.
    frame(at({200, 200}), [&](ui::Ui& ui) { toggled = kit::toggle(ui, "arp", rect, "ARP", false); });
    EXPECT_FALSE(toggled);
    EXPECT_EQ(text_in(kit::DISABLED), "ARP");
    EXPECT_NEAR(texts().front()->rect.min.x, 19, 1e-4);
    for (const Shape& s : ctx->shapes()) {
        EXPECT_NE(s.kind, Shape::CircleFilled);
        if (s.kind == Shape::RectStroke) {
            // Half the rect's height of 16, which makes the ends fully round.
            EXPECT_EQ(s.corners, (std::array<float, 4>{8, 8, 8, 8}));
        }
    }
    // The toggle is already on and still returns true, so the result means that it was clicked,
    // not its new state.
    click({40, 18}, [&](ui::Ui& ui) { toggled = kit::toggle(ui, "arp", rect, "ARP", true); });
    EXPECT_TRUE(toggled);
    EXPECT_EQ(text_in(kit::PRIMARY), "ARP");
    // The label starts 16 points in when on, against 9 when off.
    EXPECT_NEAR(texts().front()->rect.min.x, 26, 1e-4);

    // A disabled button neither clicks nor lights, hovered or not.
    bool pressed = true;
    auto disabled = [&](ui::Ui& ui) { pressed = kit::outline_button(ui, "save", rect, "SAVE", false); };
    click({40, 18}, disabled);
    EXPECT_FALSE(pressed);
    EXPECT_EQ(text_in(kit::DISABLED), "SAVE");
    for (const Shape& s : ctx->shapes())
        if (s.kind == Shape::RectStroke) {
            EXPECT_EQ(s.color, kit::OUTLINE);
        }
    click({40, 18}, [&](ui::Ui& ui) { pressed = kit::outline_button(ui, "save", rect, "SAVE", true); });
    EXPECT_TRUE(pressed);
    EXPECT_EQ(text_in(kit::SECONDARY), "SAVE");  // lit
}

TEST_F(KitTest, NavLineSpreadsLabelsAndItsHitAreasTileTheWidth) {
    const Rect rect{{0, 400}, {640, 440}};
    const std::vector<std::string> one = {"HOME"};
    frame({}, [&](ui::Ui& ui) { kit::nav_line(ui, "nav_page", rect, one, 20, 0); });
    const float w = width_of("HOME", 9, 2);
    frame({}, [&](ui::Ui& ui) { kit::nav_line(ui, "nav_page", rect, one, 20, 0); });
    // Between the two insets of 20 lie 600 points, and a lone label is centred in them.
    EXPECT_NEAR(texts().front()->rect.min.x, 20 + (600 - w) / 2, 1e-3);

    const std::vector<std::string> labels = {"HOME", "OSC", "FILTER", "AMP"};
    std::optional<size_t> got;
    // Index 9 is past the four labels, so no item is current and the primary colour can only come
    // from hovering.
    auto body = [&](ui::Ui& ui) { got = kit::nav_line(ui, "nav_page", rect, labels, 20, 9); };
    frame({}, body);
    // The first label starts at the inset, the last ends at the other.
    EXPECT_NEAR(texts().front()->rect.min.x, 20, 1e-3);
    float right = 0;
    for (const Shape* s : texts()) right = std::max(right, s->rect.max.x);
    EXPECT_NEAR(right, 620, 1e-3);

    // Every x over the whole width hovers exactly one item (current 9 marks
    // none), and the boundary lies in the middle of each gap.
    std::vector<float> starts, ends;
    // Index of a label's first character among the text shapes, one shape per character: HOME
    // takes 0 to 3, so OSC starts at 4. This holds because the labels are plain ASCII.
    size_t k = 0;
    for (const std::string& label : labels) {
        starts.push_back(texts()[k]->rect.min.x);
        k += label.size();
        ends.push_back(texts()[k - 1]->rect.max.x);
    }
    ASSERT_EQ(starts.size(), 4u);
    // Returns all hovered text joined, so two items lit at once would fail the comparisons with a
    // single label.
    auto hovered_at = [&](float x) {
        frame(at({x, 420}), body);
        frame(at({x, 420}), body);
        std::string lit = text_in(kit::PRIMARY);
        return lit;
    };
    for (float x = 0.5f; x < 640; x += 37) EXPECT_NE(hovered_at(x), "") << x;
    // Both ends lie in the insets, outside any text, and still belong to the outer items.
    EXPECT_EQ(hovered_at(0.1f), "HOME");
    EXPECT_EQ(hovered_at(639.9f), "AMP");
    for (size_t i = 0; i + 1 < 4; ++i) {
        // Testing 0.2 to either side pins the boundary without depending on which item owns the
        // exact middle.
        const float mid = (ends[i] + starts[i + 1]) / 2;
        EXPECT_EQ(hovered_at(mid - 0.2f), labels[i]);
        EXPECT_EQ(hovered_at(mid + 0.2f), labels[i + 1]);
    }
    click({(starts[2] + ends[2]) / 2, 420}, body);
    EXPECT_EQ(got, 2u);
    // The same click with FILTER current gives no choice, and its last frame is the one that holds
    // the marker checked below.
    click({(starts[2] + ends[2]) / 2, 420},
          [&](ui::Ui& ui) { got = kit::nav_line(ui, "nav_page", rect, labels, 20, 2); });
    EXPECT_EQ(got, std::nullopt);
    // The marker over the current item.
    const Shape* marker = nullptr;
    for (const Shape& s : ctx->shapes())
        if (s.kind == Shape::CircleFilled) marker = &s;
    ASSERT_NE(marker, nullptr);
    EXPECT_EQ(marker->color, kit::ACCENT);
    EXPECT_NEAR(marker->rect.center().x, (starts[2] + ends[2]) / 2, 1e-3);
    // Eight points below the top of the line's rect.
    EXPECT_NEAR(marker->rect.center().y, 408, 1e-4);
}

// The Setup window's widgets, laid out from the top of a region.
TEST_F(KitTest, PopoverWidgets) {
    const Rect region{{20, 10}, {340, 300}};
    bool closed = false, pressed = true;
    float width = 0, label = 0;
    std::optional<size_t> chosen;
    const std::vector<std::pair<uint8_t, std::string>> skins = {{0, "HD"}, {1, "LCD"}};
    auto body = [&](ui::Ui& ui, bool enabled) {
        // Widgets stack downwards from the region's top in call order, so adding or moving one
        // shifts every y used below. The header takes 10 to 32, and the rule with its margins ends
        // at 57.
        ui::LayoutScope layout(ui, region);
        closed = editor::popover_header(ui, "SETUP");
        editor::rule(ui);
        width = editor::outline_width(ui, "CHOOSE");
        label = kit::text_width(ui, kit::mono(ui, 9), "CHOOSE");
        pressed = editor::outline_button(ui, "CHOOSE", enabled);
        chosen = editor::segment_row(ui, "skin_row", 0, skins);
    };
    auto disabled = [&](ui::Ui& ui) { body(ui, false); };
    frame({}, disabled);
    // Six letters have five gaps of 1 point, and the outline adds 24 more.
    EXPECT_NEAR(width, label + 5 + 24, 1e-4);
    const Shape* line = nullptr;
    for (const Shape& s : ctx->shapes())
        if (s.kind == Shape::RectFilled && s.color == kit::TRACK) line = &s;
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->rect, (Rect{{20, 44}, {340, 45}})) << "12 points around a 1-point rule under the header";

    // The button lies at y 57 to 77; disabled, it neither clicks nor lights.
    click({30, 67}, disabled);
    EXPECT_FALSE(pressed);
    EXPECT_EQ(text_in(kit::DISABLED), "CHOOSE");
    for (const Shape& s : ctx->shapes())
        if (s.kind == Shape::RectStroke) {
            EXPECT_EQ(s.color, kit::OUTLINE);
        }
    auto enabled = [&](ui::Ui& ui) { body(ui, true); };
    click({30, 67}, enabled);
    EXPECT_TRUE(pressed);
    // The header's title has the same colour and is drawn first, hence the joined text.
    EXPECT_EQ(text_in(kit::PRIMARY), "SETUPCHOOSE");  // hovered

    // The close cross: 20 points square, its centre 8 in from the right.
    click({332, 21}, enabled);
    EXPECT_TRUE(closed);
    // The segment row under the button, at text size 10.
    click({22, 87}, enabled);
    EXPECT_EQ(chosen, std::nullopt);
    // One point into LCD: past the region's left edge, HD and the gap of 14.
    const float lcd_x = 20 + width_of("HD", 10, 1) + 14 + 1;
    click({lcd_x, 87}, enabled);
    EXPECT_EQ(chosen, 1u);
}

}  // namespace
}  // namespace editor_test
