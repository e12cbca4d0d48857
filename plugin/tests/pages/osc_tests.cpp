// The OSC page and its MOD view through the rig: what the waveform chooser,
// the flags and the hero show for each oscillator type, the steppers at
// their ends, and the values the MOD view shares with the status strip.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/native_ui/kit.h"
#include "plugin/native_ui/page_osc.h"
#include "plugin/tests/pages/rig.h"

namespace pages_test {
namespace {

using kwo_plugin::native_ui::NativeAction;
using kwo_plugin::native_ui::Picker;
using pages_rig::Rig;
using pages_rig::ui::Vec2;
namespace ui = pages_rig::ui;
namespace kit = kwo_plugin::native_ui::kit;
namespace page_osc = kwo_plugin::native_ui::page_osc;

constexpr float LEFT = 24, TOP = 40, RIGHT = 616;
constexpr Vec2 CHOOSER{300, TOP + 50}, PREV{LEFT + 8, TOP + 50}, NEXT{LEFT + 30, TOP + 50};

size_t messages(const kwo_plugin::native_ui::Actions& actions) {
    size_t n = 0;
    for (const NativeAction& a : actions) n += std::holds_alternative<NativeAction::MidiRaw>(a.value);
    return n;
}

class OscPageTest : public ::testing::Test {
  protected:
    OscPageTest() {
        rig.state.synth = pages_rig::fixture_patch();
        rig.state.synced = true;
        rig.state.page = 2;
        rig.state.zone = 4;
    }
    kwo_engine::OscState& osc(int o) { return rig.state.synth.zones[4].osc[o]; }
    void show(uint8_t sel) {
        rig.state.osc_sel = sel;
        rig.idle();
        rig.take();
    }
    bool has(const std::string& t) { return pages_rig::find_text(rig.shapes(), t).has_value(); }
    // The colour of the first character of `t`, drawn below `min_y`.
    std::optional<ui::Color> color_of(const std::string& t, float min_y = 0) {
        std::vector<ui::Shape> below;
        for (const ui::Shape& s : rig.shapes())
            if (s.rect.min.y >= min_y) below.push_back(s);
        const auto box = pages_rig::find_text(below, t);
        if (!box) return std::nullopt;
        for (const ui::Shape& s : below)
            if (s.kind == ui::Shape::Text && s.rect.min == box->min) return s.color;
        return std::nullopt;
    }
    // Open paths in the hero's band (y 132..208), thicker than the grid.
    std::vector<const ui::Shape*> traces() {
        std::vector<const ui::Shape*> out;
        for (const ui::Shape& s : rig.shapes())
            if (s.kind == ui::Shape::Path && !s.closed && s.points.size() == 297) out.push_back(&s);
        return out;
    }
    std::vector<const ui::Shape*> hero_lines() {
        std::vector<const ui::Shape*> out;
        for (const ui::Shape& s : rig.shapes())
            if (s.kind == ui::Shape::Line && s.points.size() == 2 && s.points[0].y >= TOP + 92 &&
                s.points[1].y <= TOP + 168 && s.points[0].x >= LEFT && s.points[1].x <= RIGHT)
                out.push_back(&s);
        return out;
    }
    Rig rig;
};

TEST_F(OscPageTest, ExtInHasNoSteppersAndIgnoresTheWheelAndClicks) {
    osc(0).osc_type = 2;
    show(0);
    EXPECT_TRUE(has("EXTERNAL INPUT"));
    EXPECT_TRUE(has("LIVE DAW STEREO AUDIO"));
    const auto before = rig.state.synth;
    rig.click(PREV);
    rig.click(NEXT);
    rig.click(CHOOSER);
    rig.move(CHOOSER);
    rig.wheel(1);
    EXPECT_EQ(messages(rig.take()), 0u);
    EXPECT_EQ(rig.state.synth, before);
    EXPECT_FALSE(rig.state.picker);
    // The flat line in #4E4E4E, no bars.
    const auto lines = hero_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]->color, kit::DISABLED);
}

TEST_F(OscPageTest, AWheelBelowHalfANotchIsConsumedAndStepsNothing) {
    show(1);
    rig.move(CHOOSER);
    ui::RawInput in;
    in.scroll_direct = Vec2{0, 0.3f};
    rig.frame(in);
    EXPECT_EQ(messages(rig.take()), 0u);
    EXPECT_EQ(osc(1).analog_wave, 2);
}

TEST_F(OscPageTest, ThePcmChooserOpensThePickerTheAnalogOneDoesNot) {
    rig.state.picker_filter = "old";
    show(0);
    rig.click(CHOOSER);
    ASSERT_TRUE(rig.state.picker);
    EXPECT_EQ(*rig.state.picker, (Picker{2, 0}));
    EXPECT_TRUE(rig.state.picker_filter.empty());
    rig.state.picker.reset();
    show(1);
    rig.click(CHOOSER);
    EXPECT_FALSE(rig.state.picker);
}

TEST_F(OscPageTest, FlagsShowOnlyForPcm) {
    for (const uint8_t type : {0, 1, 2, 3}) {
        SCOPED_TRACE(int(type));
        osc(0).osc_type = type;
        show(0);
        for (const char* label : {"ROBOT VOICE", "TEMPO SYNC", "ELASTITONE"}) EXPECT_EQ(has(label), type == 1);
    }
}

TEST_F(OscPageTest, TheGhostTraceStartsAtFatSeven) {
    for (const auto& [fat, n] : {std::pair{0, 1u}, {6, 1u}, {7, 2u}, {127, 2u}}) {
        SCOPED_TRACE(fat);
        osc(1).fat = uint8_t(fat);
        show(1);
        const auto t = traces();
        ASSERT_EQ(t.size(), n);
        EXPECT_EQ(t.back()->color, kit::PRIMARY);
        if (n == 2) {
            EXPECT_EQ(t[0]->color, ui::Color::hex(0x8A8A8A, 110));
        }
    }
}

TEST_F(OscPageTest, PcmBarsAreTheSameEveryFrameAndEveryRun) {
    osc(0).pcm_wave = 12;
    show(0);
    std::vector<std::vector<Vec2>> first;
    for (const ui::Shape* s : hero_lines()) first.push_back(s->points);
    ASSERT_EQ(first.size(), 148u);
    rig.idle();
    std::vector<std::vector<Vec2>> second;
    for (const ui::Shape* s : hero_lines()) second.push_back(s->points);
    EXPECT_EQ(first, second);
    // The hash the bars come from, as an independent reckoning gives it.
    EXPECT_EQ(page_osc::lowbias32(0), 0u);
    EXPECT_EQ(page_osc::lowbias32(1), 1753845952u);
    EXPECT_EQ(page_osc::lowbias32(12345), 2435775735u);
    // Different numbers, different pictures; every bar within its bounds.
    const auto a = page_osc::pcm_bars(12), b = page_osc::pcm_bars(13);
    EXPECT_NE(a, b);
    for (const float v : a) EXPECT_TRUE(v >= 0.02f && v <= 1.0f) << v;
}

TEST_F(OscPageTest, PcmZeroIsOffWithAFlatLine) {
    osc(0).pcm_wave = 0;
    show(0);
    EXPECT_TRUE(has("OFF"));
    const auto lines = hero_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]->color, kit::PRIMARY);
    EXPECT_EQ(lines[0]->width, 1.5f);
}

TEST_F(OscPageTest, PcmStopsAtItsEndsWithoutSending) {
    for (const auto& [wave, at] : {std::pair{uint16_t(511), NEXT}, {uint16_t(0), PREV}}) {
        osc(0).pcm_wave = wave;
        show(0);
        rig.click(at);
        EXPECT_EQ(messages(rig.take()), 0u) << wave;
        EXPECT_EQ(osc(0).pcm_wave, wave);
    }
}

TEST_F(OscPageTest, NamesFromTheCatalogOrByNumber) {
    osc(0).pcm_wave = 12;
    show(0);
    EXPECT_TRUE(has("WAVE 012"));
    rig.set_catalog(pages_rig::fixture_catalog());
    rig.idle();
    EXPECT_TRUE(has("Wave 12"));
    osc(0).pcm_wave = 500;  // beyond the catalog's 420
    rig.idle();
    EXPECT_TRUE(has("WAVE 500"));
}

TEST_F(OscPageTest, OutOfRangeWavesShowAsTheFirstAndStepBackIn) {
    osc(1).analog_wave = 20;
    osc(1).lfo.wave = 9;
    show(1);
    EXPECT_TRUE(has("SAW"));
    EXPECT_TRUE(has("LFO TRI"));
    rig.click({LEFT + (RIGHT - LEFT) / 7.0f - 7, TOP + 265});
    EXPECT_EQ(osc(1).lfo.wave, 2);
}

TEST_F(OscPageTest, ATypeChangeShowsFromTheNextFrame) {
    show(0);  // PCM
    rig.click(pages_rig::find_text(rig.shapes(), "ANALOG")->center());
    EXPECT_EQ(osc(0).osc_type, 0);
    // The frame of the click was drawn as PCM: flags and bars.
    EXPECT_TRUE(has("ROBOT VOICE"));
    EXPECT_EQ(hero_lines().size(), 148u);
    rig.idle();
    EXPECT_FALSE(has("ROBOT VOICE"));
    EXPECT_EQ(traces().size(), 1u);
}

TEST_F(OscPageTest, TheModViewSharesStructureAndPortamentoWithTheStrip) {
    rig.state.synth.zones[4].structure = 0;
    show(2);
    EXPECT_FALSE(has("PITCH ENVELOPE"));  // no oscillator body
    rig.click(pages_rig::find_text(rig.shapes(), "3 PARALLEL")->center());
    EXPECT_EQ(rig.state.synth.zones[4].structure, 2);
    rig.idle();
    EXPECT_EQ(color_of("3"), kit::ACCENT);
    // The strip's "1" (drawn before the page) shows in the MOD view in the
    // same frame.
    rig.click(pages_rig::find_text(rig.shapes(), "1")->center());
    EXPECT_EQ(rig.state.synth.zones[4].structure, 0);
    EXPECT_EQ(color_of("1 SERIES"), kit::ACCENT);
    rig.take();
    // PORTAMENTO here and PORTA there are one flag.
    ASSERT_TRUE(rig.state.synth.portamento);
    rig.click(pages_rig::find_text(rig.shapes(), "PORTAMENTO")->center());
    EXPECT_FALSE(rig.state.synth.portamento);
    rig.click(pages_rig::find_text(rig.shapes(), "PORTA")->center());
    EXPECT_TRUE(rig.state.synth.portamento);
}

TEST_F(OscPageTest, AStoredModeSevenShowsOscSyncAndTheFirstSendsZero) {
    rig.state.synth.zones[4].mod_type = 7;
    show(2);
    EXPECT_EQ(color_of("OSC SYNC", TOP + 80), kit::ACCENT);  // the selector, below the heading
    // The heading is the fitted name in "Geist", not the segment's letters.
    bool heading = false;
    for (const ui::Shape& s : rig.shapes()) heading |= s.kind == ui::Shape::Text && s.text == "OSC SYNC";
    EXPECT_TRUE(heading);
    rig.click(pages_rig::find_text(rig.shapes(), "MIX")->center());
    EXPECT_EQ(rig.state.synth.zones[4].mod_type, 0);
    EXPECT_EQ(messages(rig.take()), 1u);
    EXPECT_EQ(rig.state.last_emitted, kwo_engine::dt1_u7(kwo_engine::synth_address(0x14, 0x02), 0));
}

}  // namespace
}  // namespace pages_test

namespace pages_test {
namespace {

// The pitch envelope's graph of OSC 2 in zone 4 (20+2z is 28): raising the
// end-of-decay node changes the sustain and sends only that byte, at OSC 2's
// offset 38; the rings beside it show the new value in the same frame.
TEST_F(OscPageTest, ThePitchEnvelopeGraphSendsOnlyTheChangedStage) {
    osc(1).pitch_envelope = {20, 40, 60, 80};
    show(1);
    const uint32_t packed = 20u | 40u << 8 | 60u << 16 | 80u << 24;
    const ui::Vec2 node = kit::env_points(packed).nodes[1];
    const ui::Rect graph{{LEFT, TOP + 340}, {LEFT + 300, TOP + 384}};
    const Vec2 at{graph.min.x + node.x * graph.width(), graph.max.y - node.y * graph.height()};
    rig.drag(at, {0, -11}, 4);
    const auto& e = osc(1).pitch_envelope;
    EXPECT_EQ(e.attack, 20);
    EXPECT_EQ(e.release, 80);
    EXPECT_GT(e.sustain, 60);
    std::vector<std::string> seen;
    for (const NativeAction& a : rig.take())
        if (const auto* m = std::get_if<NativeAction::MidiRaw>(&a.value)) {
            ASSERT_GE(m->bytes.size(), 11u);
            EXPECT_EQ(m->bytes[8], 0x28);
            EXPECT_TRUE(m->bytes[9] == 0x38 || m->bytes[9] == 0x36) << int(m->bytes[9]);  // sustain, or decay
            if (m->bytes[9] == 0x38) seen.push_back(std::to_string(m->bytes[10]));
        }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), std::to_string(e.sustain));
    EXPECT_TRUE(has(std::to_string(e.sustain)));
}

}  // namespace
}  // namespace pages_test
