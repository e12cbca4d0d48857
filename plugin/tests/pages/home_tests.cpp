// The HOME page on its own: patch stepping and its wrap, the name and the
// category, the randomiser row's labels and enable rules, the signal path's
// captions, pulsing and navigation, the caption fitting and the pulse.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "kwo/strfmt.h"
#include "plugin/native_ui/page_home.h"
#include "plugin/native_ui/random.h"
#include "plugin/tests/pages/rig.h"
#include "plugin/tests/pages/widget_fixture.h"

namespace pages_test {
namespace {

using kwo_plugin::native_ui::Actions;
using kwo_plugin::native_ui::NativeAction;
using kwo_plugin::native_ui::NativeUiState;
using kwo_plugin::native_ui::Picker;
using kwo_plugin::native_ui::SynthState;
namespace page_home = kwo_plugin::native_ui::page_home;
namespace random_run = kwo_plugin::native_ui::random_run;
using namespace std::chrono_literals;

// Hand-computed geometry that has to agree with the page's own layout: the page is 592 wide (616 -
// 24) and the signal path splits it into six equal columns. Moving something on the page means
// moving the points here, or the clicks land beside their targets.
constexpr ui::Rect PAGE{{24, 40}, {616, 440}};
constexpr float COL = 592.0f / 6, YC = 210;
// Click and hover points within the header's targets. The next button has no constant, because its
// place depends on the width of the number's text; the stepping test works it out from the drawn
// shape.
constexpr Vec2 PREV{40, 100}, NUMBER{100, 100}, NAME{400, 80}, RANDOM{506, 132}, UNDO{592, 132};
// Centre of path column k, counted from 0: node(0).x is 24 + 0.5 * 98.67 = 73.3 and node(5).x is
// 566.7.
Vec2 node(float k) { return {24 + (k + 0.5f) * COL, YC}; }
// The two oscillators share column 0, one 26 above and the other 26 below the centre line.
const Vec2 OSC1{24 + 0.5f * COL, YC - 26}, OSC2{24 + 0.5f * COL, YC + 26};

// A run sending its 40 messages (zones 0..3, ten each) with `queued` of
// them still in the engine's queue; the message at `untagged` has no zone.
random_run::Run sending(std::optional<size_t> untagged = {}) {
    // Only the run itself is built here. How far it has got comes from state.sysex_queued, which
    // the caller sets: with 30 queued, 10 of the 40 are out and the message at index 10 is the
    // current one.
    random_run::Run run;
    run.phase = random_run::Phase::Sending;
    for (uint8_t z = 0; z < 4; ++z) {
        for (int i = 0; i < 10; ++i) run.zone_tags.push_back(z);
        // One past the zone's last message, so the ends are 10, 20, 30 and 40.
        run.zone_end[z] = 10 * (z + 1);
    }
    // The index must be below 40. Only the tag is cleared; the message still counts towards the
    // total, and zone_end stays as it was.
    if (untagged) run.zone_tags[*untagged] = std::nullopt;
    return run;
}

// Draws the page alone against a state that the tests change directly. The body reads the members
// by reference, so a change shows from the next frame on, and nothing here answers the MIDI that
// the page emits: the tests look at the state, the collected actions and the drawn shapes.
class HomeTest : public WidgetTest {
  protected:
    HomeTest() {
        state.synth = pages_rig::fixture_patch();
        state.synced = true;
        // Index 2 is the zone whose modules the caption and switch tests change. fresh() does not
        // set it again, so tests that touch state.synth.zones[2] keep this state instead of
        // calling fresh().
        state.zone = 2;
        body = [this](ui::Ui& ui) {
            page_home::draw(ui, PAGE, state, with_catalog ? &catalog : nullptr, actions);
            // Runs in the same frame, after the page, so a hook sees the input the page left over
            // and the same clock reading the page drew with.
            if (after) after(ui);
        };
        frame(body);
        frame(body);
        // Drops whatever the first two frames emitted, so that a test finds only the actions it
        // caused.
        actions.clear();
    }
    void idle() { frame(body); }
    // A fresh page state with the fixture, a second after the last click.
    void fresh() {
        // The clock is moved, not reset, so the clicks of successive cases stay a second apart and
        // ages computed from now() stay consistent.
        clock->advance(1s);
        state = NativeUiState(clock);
        state.synth = pages_rig::fixture_patch();
        state.synced = true;
    }
    // Tells only that the text is somewhere on the page, not where or how often.
    bool has(const std::string& t) const { return pages_rig::find_text(ctx->shapes(), t).has_value(); }
    // The colour of the text `t` (of its first character).
    std::optional<ui::Color> color_of(const std::string& t) const {
        // Goes by position, because a label may be drawn as several text shapes: the box found for
        // the whole text starts at the same corner as its first piece, and that piece's colour
        // stands for the label.
        const auto box = pages_rig::find_text(ctx->shapes(), t);
        if (!box) return std::nullopt;
        for (const ui::Shape& s : ctx->shapes())
            if (s.kind == ui::Shape::Text && s.rect.min == box->min) return s.color;
        return std::nullopt;
    }
    // The colour of the UNDO button's label.
    std::optional<ui::Color> undo_color() const {
        // Looks for a lone "U" right of x = 568 (616 - 48). The position keeps out a U belonging
        // to another label, such as the one in SUSTAIN.
        for (const ui::Shape& s : ctx->shapes())
            if (s.kind == ui::Shape::Text && s.text == "U" && s.rect.min.x > PAGE.max.x - 48) return s.color;
        return std::nullopt;
    }
    // The ring of the path node centred at c.
    std::optional<ui::Color> ring_at(Vec2 c) const {
        // A ring is recognised by its radius of 13. The centres are compared with a small
        // tolerance because the page and node() may round their floats differently.
        for (const ui::Shape& s : ctx->shapes())
            if (s.kind == ui::Shape::Circle && s.radius == 13 && std::fabs(s.rect.center().x - c.x) < 0.01f &&
                std::fabs(s.rect.center().y - c.y) < 0.01f)
                return s.color;
        return std::nullopt;
    }
    // The raw MIDI messages in the order they were emitted, with other kinds of action left out.
    // They pile up over frames until a test clears the actions.
    std::vector<kwo_plugin::native_ui::Bytes> midi() const {
        std::vector<kwo_plugin::native_ui::Bytes> out;
        for (const NativeAction& a : actions)
            if (const auto* m = std::get_if<NativeAction::MidiRaw>(&a.value)) out.push_back(m->bytes);
        return out;
    }

    // Shares the fixture's clock, so advancing that clock also ages a pending select held in the
    // state.
    NativeUiState state{clock};
    kwo_plugin::native_ui::SynthCatalog catalog = pages_rig::fixture_catalog();
    // When false the page is drawn with a null catalog, the case in which wave names cannot be
    // looked up.
    bool with_catalog = true;
    Actions actions;
    // Optional hook. It usually captures locals of a test by reference, so no frame may be drawn
    // with it once those locals are gone.
    std::function<void(ui::Ui&)> after;
    Body body;
};

// The bank holds patches 0 to 511, shown as 001 to 512. Buttons and wheel step by one and wrap at
// both ends, so 0 goes down to 511 and 511 goes up to 0.
TEST_F(HomeTest, StepsAndWheelWrapAroundTheBank) {
    struct Case {
        const char* name;
        uint16_t from;
        std::function<void()> input;
        uint16_t to;
    };
    // Finds the button 24 to the right of the number's drawn text. It knows only the two starting
    // patches of its cases, 511 shown as "512" and 5 shown as "006", so a new case with another
    // start needs its text added here.
    const auto next = [this] {
        const auto box = pages_rig::find_text(ctx->shapes(), state.synth.patch_number == 511 ? "512" : "006");
        ASSERT_TRUE(box);
        click(body, {box->max.x + 24, 100});
    };
    const std::vector<Case> cases = {
        {"prev from 0", 0, [this] { click(body, PREV); }, 511},
        {"prev from 5", 5, [this] { click(body, PREV); }, 4},
        {"next from 511", 511, next, 0},
        {"next from 5", 5, next, 6},
        {"wheel down over the number from 0", 0,
         [this] {
             move(body, NUMBER);
             wheel(body, -1);
         },
         511},
        {"wheel up over the number from 511", 511,
         [this] {
             move(body, NUMBER);
             wheel(body, 1);
         },
         0},
        {"wheel up over the name", 5,
         [this] {
             move(body, NAME);
             wheel(body, 1);
         },
         6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        state.synth.patch_number = c.from;
        idle();
        // The comparison below expects exactly one message, so anything emitted while the new
        // state was first drawn has to go.
        actions.clear();
        c.input();
        EXPECT_EQ(midi(), std::vector<kwo_plugin::native_ui::Bytes>{kwo_engine::midi_select_patch(c.to)});
        // The mirror takes the new number and the catalog's name in the frame of the input,
        // without waiting for an answer from the engine.
        EXPECT_EQ(state.synth.patch_number, c.to);
        EXPECT_EQ(state.synth.name, catalog.patches[c.to].name);
        idle();
        EXPECT_TRUE(has(kwo::strfmt("%03d", c.to + 1)));
    }
}

TEST_F(HomeTest, ALightWheelOverTheNumberIsConsumedWithoutStepping) {
    // Starts at a value other than 0, so that a hook that never ran cannot pass for a consumed
    // scroll.
    float left = -1;
    after = [&](ui::Ui& ui) { left = ui.input().scroll.y; };
    // The third point lies outside both wheel areas and shows the contrast: there the 0.3 must
    // still be in the input after the page is drawn.
    for (const auto& [at, consumed] : {std::pair{NUMBER, true}, {NAME, true}, {Vec2{400, 300}, false}}) {
        SCOPED_TRACE(at.y);
        move(body, at);
        wheel(body, 0.3f);
        EXPECT_EQ(left == 0, consumed);
    }
    EXPECT_TRUE(midi().empty());
    EXPECT_EQ(state.synth.patch_number, 36);
}

TEST_F(HomeTest, StepsDoNothingDuringARun) {
    // The run is in its sending phase and is not an undo. Both ways of stepping are tried, and
    // neither may send a select or move the mirror's number.
    state.run = sending();
    click(body, PREV);
    move(body, NUMBER);
    wheel(body, 1);
    EXPECT_TRUE(midi().empty());
    EXPECT_EQ(state.synth.patch_number, 36);
}

TEST_F(HomeTest, NameAndCategory) {
    struct Case {
        std::string name;
        uint8_t category;
        const char* shown_name;
        const char* shown_category;
    };
    // Category 15 still has a caption of its own, while 16 and 255 are past the list and fall back
    // to PATCH. The last two cases check that such a byte is handled without reading beyond the
    // list.
    for (const Case& c : {Case{"", 9, "Init Patch", "SYNTH LEAD"}, Case{"Glass", 15, "Glass", "SFX / MOTION"},
                          Case{"Glass", 16, "Glass", "PATCH"}, Case{"Glass", 255, "Glass", "PATCH"}}) {
        SCOPED_TRACE(c.shown_category);
        state.synth.name = c.name;
        state.synth.category = c.category;
        idle();
        EXPECT_TRUE(has(c.shown_name));
        EXPECT_TRUE(has(c.shown_category));
    }
}

TEST_F(HomeTest, ALongNameShrinksAndIsShortened) {
    // Eighty wide letters cannot fit even at the reduced size of 18, so both measures are needed:
    // the smaller font and then the ellipsis.
    state.synth.name = std::string(80, 'W');
    idle();
    for (const ui::Shape& s : ctx->shapes())
        if (s.kind == ui::Shape::Text && s.text.starts_with("WW")) {
            EXPECT_EQ(s.font.size, 18);
            EXPECT_TRUE(s.text.ends_with("\xE2\x80\xA6"));
            // Half a unit of slack for rounding in the text's measured width.
            EXPECT_LE(s.rect.max.x, PAGE.max.x + 0.5f);
            return;
        }
    // Reached only when no text starting with "WW" was drawn; without it the test would pass on an
    // empty page.
    ADD_FAILURE() << "no name drawn";
}

TEST_F(HomeTest, TheNameOpensPatchesAndClosesThePicker) {
    // An open picker belongs to the page being left, so following the name has to close it. The
    // navigation must not send MIDI either.
    state.picker = Picker{3, 0};
    move(body, NAME);
    EXPECT_EQ(color_of("Fixture Pad"), kit::SECONDARY);
    click(body, NAME);
    EXPECT_EQ(state.page, 1);
    EXPECT_FALSE(state.picker);
    EXPECT_TRUE(midi().empty());
}

TEST_F(HomeTest, TheRandomRowsLabelAndWhatItOffers) {
    // The flags `random` and `undo` stand for a bright label as against a disabled one; what a
    // click does is tested separately. During an undo run, for example, the label is bright, yet
    // NoRollWhenTheGuardsSayNo shows that a click starts nothing.
    struct Case {
        const char* name;
        std::function<void(NativeUiState&)> setup;
        const char* label;
        bool random, undo, muted;
    };
    // Makes a setup that stores a snapshot of the current patch under the given number. UNDO is
    // offered only if that number is the one shown, so 36 enables it and 35 does not.
    const auto undo_of = [](uint16_t patch) {
        return [patch](NativeUiState& s) { s.undo = kwo_plugin::native_ui::UndoSnapshot{patch, s.synth}; };
    };
    const std::vector<Case> cases = {
        {"idle", [](NativeUiState&) {}, "RANDOM", true, false, false},
        {"not synced", [](NativeUiState& s) { s.synced = false; }, "RANDOM", false, false, false},
        {"a select 1.9 s old",
         [](NativeUiState& s) {
             // A pending select blocks the row while it is younger than 2 s: at 1900 ms both
             // buttons are disabled, and at exactly 2 s they are available again.
             s.pending_select = std::pair{uint16_t(36), s.clock->now() - 1900ms};
         },
         "RANDOM", false, false, false},
        {"a select 2 s old",
         [](NativeUiState& s) {
             s.pending_select = std::pair{uint16_t(36), s.clock->now() - 2s};
             s.undo = kwo_plugin::native_ui::UndoSnapshot{36, s.synth};
         },
         "RANDOM", true, true, false},
        {"undo of this patch", undo_of(36), "RANDOM", true, true, false},
        {"undo of another patch", undo_of(35), "RANDOM", true, false, false},
        {"undo under a young select",
         [&](NativeUiState& s) {
             undo_of(36)(s);
             s.pending_select = std::pair{uint16_t(36), s.clock->now()};
         },
         "RANDOM", false, false, false},
        {"sending zone 2 at a quarter",
         [&](NativeUiState& s) {
             // With 30 of 40 still queued, 10 are sent, which gives 25%. The next message is index
             // 10 with zone tag 1, shown counted from one as Z02. The snapshot fits the patch, yet
             // UNDO stays disabled while the run is on.
             undo_of(36)(s);
             s.run = sending();
             s.sysex_queued = 30;
             s.mute_settled = true;
         },
         "ROLLING Z02 \xC2\xB7 25%", true, false, true},
        {"sending a message without zone",
         [](NativeUiState& s) {
             // Twenty of 40 are sent, and the message at index 20 is the untagged one, so the
             // label gives the percentage without a zone.
             s.run = sending(20);
             s.sysex_queued = 20;
         },
         "ROLLING \xC2\xB7 50%", true, false, false},
        {"two thirds round to 67",
         [](NativeUiState& s) {
             s.run = sending(26);
             // Cut to 39 messages with 13 queued: 26 / 39 is 66.67%, which must round up to 67 and
             // not be truncated to 66. Index 26 is untagged, hence no zone in the label.
             s.run->zone_tags.resize(39);
             s.sysex_queued = 13;
         },
         "ROLLING \xC2\xB7 67%", true, false, false},
        {"waiting for the mute",
         [](NativeUiState& s) {
             s.run = sending();
             // Nothing is queued before sending starts, and the count alone would read as all
             // sent. The phase has to decide, so the label says 0% here and 100% while verifying.
             s.run->phase = random_run::Phase::WaitMute;
         },
         "ROLLING \xC2\xB7 0%", true, false, false},
        {"verifying",
         [](NativeUiState& s) {
             s.run = sending();
             s.run->phase = random_run::Phase::Verifying;
         },
         "ROLLING \xC2\xB7 100%", true, false, false},
        {"undoing",
         [](NativeUiState& s) {
             s.run = sending();
             s.run->is_undo = true;
         },
         "UNDOING\xE2\x80\xA6", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        c.setup(state);
        idle();
        EXPECT_EQ(color_of(c.label), c.random ? kit::PRIMARY : kit::DISABLED);
        EXPECT_EQ(undo_color(), c.undo ? kit::PRIMARY : kit::DISABLED);
        EXPECT_EQ(has("MUTED"), c.muted);
    }
}

TEST_F(HomeTest, Captions) {
    struct Case {
        const char* name;
        std::function<void(SynthState&)> setup;
        std::vector<std::string> shown;
        bool with_catalog = true;
    };
    // The zone selected in the constructor; the loop replaces state.synth but leaves state.zone
    // alone.
    const auto zone = [](SynthState& s) -> kwo_engine::ZoneState& { return s.zones[2]; };
    const std::vector<Case> cases = {
        {"fixture",
         [](SynthState&) {},
         {"WAVE 12", "TRIANGLE", "MIX", "TVF", "OVERDRIVE / DIST", "TVA",
          "STEREO DELAY \xC2\xB7 CHO\xE2\x80\xA6"}},
        {"without a catalog", [](SynthState&) {}, {"WAVE 012"}, false},
        {"PCM 0 and analog 11",
         [&](SynthState& s) {
             zone(s).osc[0].pcm_wave = 0;
             zone(s).osc[1].analog_wave = 11;
         },
         {"OFF", "SUPER-SAW"}},
        {"EXT IN and beyond",
         [&](SynthState& s) {
             zone(s).osc[0].osc_type = 2;
             zone(s).osc[1].osc_type = 9;
         },
         {"EXT IN"}},
        {"modes and types past their lists",
         [&](SynthState& s) {
             zone(s).mod_type = 5;
             zone(s).zyla[0].kind = 16;
             zone(s).zyla[1].kind = 17;
         },
         {"MOD", "KL FILTER", "THROUGH"}},
        {"modulator mode 2", [&](SynthState& s) { zone(s).mod_type = 2; }, {"FM + ORIG"}},
        {"no effect on", [](SynthState& s) { s.mfx_on = s.chorus_on = s.reverb_on = false; }, {"OFF"}},
        {"reverb alone",
         [](SynthState& s) {
             s.mfx_on = s.chorus_on = false;
             s.reverb_type = 3;
         },
         {"HALL 1"}},
        {"effects past their lists",
         [](SynthState& s) {
             // Numbers beyond the known types must give the effect's general name and still be
             // joined as usual.
             s.mfx_type = 42;
             s.chorus_type = 9;
             s.reverb_on = false;
         },
         {"MFX \xC2\xB7 CHORUS"}},
        {"reverb past its list",
         [](SynthState& s) {
             s.mfx_on = s.chorus_on = false;
             s.reverb_type = 10;
         },
         {"REVERB"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the whole fixture again, since the setups change switches and
        // types that would carry over into the next one.
        state.synth = pages_rig::fixture_patch();
        c.setup(state.synth);
        with_catalog = c.with_catalog;
        idle();
        for (const std::string& t : c.shown) EXPECT_TRUE(has(t)) << t;
    }
}

TEST_F(HomeTest, CaptionsAndLabelsDimWithTheirSwitch) {
    auto& zone = state.synth.zones[2];
    // Switches off one oscillator and one filter while their neighbours stay on, so each dimmed
    // colour has a bright counterpart on the same page.
    zone.osc[1].on = false;
    zone.zyla[0].on = false;
    idle();
    EXPECT_EQ(color_of("WAVE 12"), kit::SECONDARY);
    EXPECT_EQ(color_of("TRIANGLE"), kit::DISABLED);
    EXPECT_EQ(color_of("OSC 1"), kit::PRIMARY);
    EXPECT_EQ(color_of("OSC 2"), kit::DISABLED);
    EXPECT_EQ(color_of("ZYLA 1"), kit::DISABLED);
    EXPECT_EQ(ring_at(node(1)), kit::OUTLINE);
    EXPECT_EQ(ring_at(node(2)), kit::OUTLINE);
    EXPECT_EQ(ring_at(node(3)), kit::PRIMARY);
    // Hovering wins over the dimming: a module that is switched off still lights up, ring and
    // label together, because it can still be clicked.
    move(body, node(2));
    EXPECT_EQ(ring_at(node(2)), kit::SECONDARY);
    EXPECT_EQ(color_of("ZYLA 1"), kit::SECONDARY);
}

TEST_F(HomeTest, NodesLeadToTheirPagesAndCloseThePicker) {
    struct Case {
        const char* name;
        Vec2 at;
        uint8_t page, osc_sel, filter_sel;
    };
    // The value 7 in osc_sel or filter_sel means "left alone": an oscillator node may set only
    // osc_sel, a filter node only filter_sel, and AMP and FX neither. The label case and the ZYLA
    // 2 case click 80 beside and 45 below the node, so the clickable area is larger than the ring.
    for (const Case& c : {Case{"OSC 1", OSC1, 2, 0, 7}, Case{"OSC 1 label", {OSC1.x + 80, OSC1.y}, 2, 0, 7},
                          Case{"OSC 2", OSC2, 2, 1, 7}, Case{"MOD", node(1), 2, 2, 7},
                          Case{"ZYLA 1", node(2), 3, 7, 0}, Case{"ZYLA 2", {node(3).x, YC + 45}, 3, 7, 1},
                          Case{"AMP", node(4), 4, 7, 7}, Case{"FX", node(5), 5, 7, 7}}) {
        SCOPED_TRACE(c.name);
        state.page = 0;
        state.osc_sel = state.filter_sel = 7;
        state.picker = Picker{2, 0};
        // Keeps the clicks of successive cases apart in time, so that two of them are not taken as
        // one gesture.
        clock->advance(1s);
        click(body, c.at);
        EXPECT_EQ(state.page, c.page);
        EXPECT_EQ(state.osc_sel, c.osc_sel);
        EXPECT_EQ(state.filter_sel, c.filter_sel);
        EXPECT_FALSE(state.picker);
    }
    EXPECT_TRUE(midi().empty());
}

TEST_F(HomeTest, NodesPulseWhileARunWrites) {
    struct Case {
        const char* name;
        std::function<void(NativeUiState&)> setup;
        bool modules, fx;
    };
    // The message now being sent decides what pulses: one with a zone tag lights the modules, one
    // without lights FX. In the first sending case that is index 10 of zone 1 while zone 2 is
    // shown, so the modules pulse for a zone that is not on display.
    const std::vector<Case> cases = {
        {"no run", [](NativeUiState&) {}, false, false},
        {"a zone being sent",
         [](NativeUiState& s) {
             s.run = sending();
             s.sysex_queued = 30;
         },
         true, false},
        {"a common message being sent",
         [](NativeUiState& s) {
             s.run = sending(20);
             s.sysex_queued = 20;
         },
         false, true},
        {"waiting for the mute (fraction 0)",
         [](NativeUiState& s) {
             s.run = sending();
             s.run->phase = random_run::Phase::WaitMute;
         },
         false, false},
        {"all sent", [](NativeUiState& s) { s.run = sending(); }, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The state lives on from case to case here, so the previous run and its queue length have
        // to be removed first.
        state.run.reset();
        state.sysex_queued = 0;
        c.setup(state);
        ui::Color pulse;
        // Takes the pulse colour in the frame that draws the nodes. Its alpha depends on the
        // clock, so a colour from another moment might not match. The hook refers to this
        // iteration's local and must be set anew before each case draws.
        after = [&](ui::Ui& ui) { pulse = page_home::pulse(ui); };
        idle();
        for (Vec2 at : {OSC1, OSC2, node(1), node(2), node(4)}) {
            const auto ring = ring_at(at);
            ASSERT_TRUE(ring);
            EXPECT_EQ(*ring == pulse, c.modules) << at.x << "," << at.y;
        }
        EXPECT_EQ(ring_at(node(5)) == pulse, c.fx);
        // A pulsing node that is off shows its dot in the pulse colour.
        size_t dots = 0;
        for (const ui::Shape& s : ctx->shapes())
            dots += s.kind == ui::Shape::CircleFilled && s.radius == 3 && s.color == pulse;
        // Six dots are the two oscillators, MOD, both ZYLA nodes and AMP. The count also covers
        // ZYLA 2, which the ring loop above leaves out.
        EXPECT_EQ(dots, c.modules ? 6u : c.fx ? 1u : 0u);
    }
}

TEST_F(HomeTest, QuickEditHeadingsAndLabelsFollowTheTypes) {
    // The reference stays valid for both halves of the test because state.synth is changed in
    // place and never replaced.
    auto& zone = state.synth.zones[2];
    zone.zyla[0].kind = 9;
    zone.zyla[1].kind = 12;
    idle();
    for (const char* t :
         {"E1 OSC 1", "E2 OSC 1", "E3 OSC 2", "E4 OSC 2", "E5 ZYLA 1", "E6 ZYLA 1", "E7 ZYLA 2", "E8 ZYLA 2",
          "TIME", "FORMANT", "PW / MOD", "FAT", "FILTER 1", "FILTER 2", "ATTACK", "SUSTAIN"})
        EXPECT_TRUE(has(t)) << t;
    // Changes the types of the same four modules. TIME has to disappear, which shows that the
    // labels are chosen anew from the types in each frame.
    zone.osc[0].osc_type = 0;
    zone.osc[1].osc_type = 2;
    zone.zyla[0].kind = 16;
    zone.zyla[1].kind = 17;
    idle();
    EXPECT_FALSE(has("TIME"));
    for (const char* t : {"CUTOFF", "RESO", "PARAM 1", "PARAM 2"}) EXPECT_TRUE(has(t)) << t;
}

// ---- roll and undo ----

TEST_F(HomeTest, AmountZeroRollsNothingAndTakesNoSnapshot) {
    // With an amount of 0 the click must leave no trace: a snapshot taken here would offer an undo
    // of nothing.
    state.random_amount = 0;
    click(body, RANDOM);
    EXPECT_FALSE(state.run);
    EXPECT_FALSE(state.undo);
    EXPECT_FALSE(state.renew_mute_pending);
    EXPECT_TRUE(midi().empty());
}

TEST_F(HomeTest, ARollStartsARunAndTakesTheSnapshot) {
    // Copied before the click, to check below that the snapshot holds the old patch and that the
    // mirror has not moved.
    const SynthState before = state.synth;
    state.random_amount = 1;
    // Within the name area too: the button lies over it.
    click(body, {RANDOM.x, RANDOM.y - 6});
    // The page would be 1 had the click also reached the name beneath the button.
    EXPECT_EQ(state.page, 0);
    ASSERT_TRUE(state.run);
    EXPECT_FALSE(state.run->is_undo);
    EXPECT_EQ(state.run->phase, random_run::Phase::WaitMute);
    // Still empty, because the engine has not been heard since the click; the run gets its engine
    // state from a later answer.
    EXPECT_FALSE(state.run->engine_state);
    EXPECT_FALSE(kwo_plugin::native_ui::random::same_on_table(state.run->target, before));
    ASSERT_TRUE(state.undo);
    EXPECT_EQ(state.undo->patch, 36);
    EXPECT_EQ(state.undo->state, before);
    EXPECT_EQ(state.synth, before);  // the mirror follows the run, not the roll
    EXPECT_TRUE(state.renew_mute_pending);
}

TEST_F(HomeTest, NoRollWhenTheGuardsSayNo) {
    struct Case {
        const char* name;
        std::function<void(NativeUiState&)> setup;
    };
    const std::vector<Case> cases = {
        {"not synced", [](NativeUiState& s) { s.synced = false; }},
        {"a young select",
         [](NativeUiState& s) {
             s.pending_select = std::pair{uint16_t(36), s.clock->now()};
         }},
        {"an undo run",
         [](NativeUiState& s) {
             s.run = sending();
             s.run->is_undo = true;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        state.random_amount = 1;
        c.setup(state);
        // Kept to compare with after the click: a roll that replaced the undo run would show in
        // is_undo or in the target.
        const std::optional<random_run::Run> run = state.run;
        click(body, RANDOM);
        EXPECT_EQ(state.run.has_value(), run.has_value());
        if (run) {
            EXPECT_TRUE(state.run->is_undo && state.run->target == run->target);
        }
        EXPECT_FALSE(state.undo);
        EXPECT_FALSE(state.renew_mute_pending);
    }
}

TEST_F(HomeTest, NeitherOscillatorOffAfterARoll) {
    // Every zone starts with both oscillators off, and the small amount changes little by chance.
    // That all 16 zones end with at least one on must therefore come from a rule in the roll.
    for (auto& zone : state.synth.zones) zone.osc[0].on = zone.osc[1].on = false;
    state.random_amount = 0.05f;
    click(body, RANDOM);
    ASSERT_TRUE(state.run);
    for (size_t z = 0; z < 16; ++z) {
        const auto& osc = state.run->target.zones[z].osc;
        EXPECT_TRUE(osc[0].on || osc[1].on) << z;
    }
}

TEST_F(HomeTest, UndoOfAStateTheMirrorHoldsDoesNothing) {
    state.undo = kwo_plugin::native_ui::UndoSnapshot{36, state.synth};
    // Sets only the generation apart. It is not part of the sound, so the snapshot still counts as
    // equal to the mirror and no run starts; finding 99 afterwards shows that the snapshot was
    // neither used up nor replaced.
    state.undo->state.generation = 99;
    click(body, UNDO);
    EXPECT_FALSE(state.run);
    ASSERT_TRUE(state.undo);
    EXPECT_EQ(state.undo->state.generation, 99u);
}

// Rolls and undo against the echo engine, through the whole frame.
class HomeRunTest : public ::testing::Test {
  protected:
    HomeRunTest() {
        rig.set_catalog(pages_rig::fixture_catalog());
        rig.set_engine(std::make_unique<pages_rig::EchoEngine>(true, std::nullopt));
        // Lets a run go past its wait for the mute, which nothing else in this fixture would
        // settle.
        rig.mute_settled = true;
        rig.state.random_amount = 1;
        rig.idle();
        rig.idle();
    }
    // The cast holds only because the constructor installed an EchoEngine; a test that sets
    // another kind of engine must not call this.
    pages_rig::EchoEngine& echo() { return static_cast<pages_rig::EchoEngine&>(rig.engine()); }
    // Frames until no run is present (at most 10 s).
    void until_done() {
        // The bound of 625 frames at 16 ms makes the 10 s, so a run that never ends fails the test
        // instead of hanging it. The assertion leaves only this helper, and the calling test goes
        // on after it.
        for (int i = 0; i < 625 && rig.state.run; ++i) rig.idle();
        ASSERT_FALSE(rig.state.run);
    }
    pages_rig::Rig rig;
};

TEST_F(HomeRunTest, TwoRollsKeepTheFirstSnapshotAndUndoBringsItBack) {
    ASSERT_TRUE(rig.state.synced);
    // The engine's own state before any roll, copied because the engine changes as the messages
    // arrive. This is what the undo has to restore.
    const SynthState before = echo().current();
    rig.click(RANDOM);
    ASSERT_TRUE(rig.state.run);
    ASSERT_TRUE(rig.state.undo);
    // The messages go out in the next frame, the engine's answer reaches
    // the run in the one after.
    rig.idle();
    rig.idle();
    ASSERT_TRUE(rig.state.run);
    ASSERT_TRUE(rig.state.run->engine_state);
    // Taken while the first run is under way. The second roll starts from a partly written patch,
    // and a new snapshot at that point would make UNDO return to the half-rolled state.
    const SynthState first_snapshot = rig.state.undo->state;
    rig.click(RANDOM);
    // The second run has taken over the first one's engine state.
    ASSERT_TRUE(rig.state.run);
    EXPECT_EQ(rig.state.run->phase, random_run::Phase::WaitMute);
    EXPECT_TRUE(rig.state.run->engine_state);
    ASSERT_TRUE(rig.state.undo);
    EXPECT_EQ(rig.state.undo->state, first_snapshot);
    // Copied now, because the run and its target are gone once until_done() returns.
    const SynthState second = rig.state.run->target;
    until_done();
    EXPECT_TRUE(kwo_plugin::native_ui::random::same_on_table(echo().current(), second));
    // Makes sure the rolls really changed something that undo covers; otherwise the comparisons
    // after the undo would prove nothing.
    EXPECT_FALSE(kwo_plugin::native_ui::random::same_on_undo_table(echo().current(), before));

    rig.click(UNDO);
    ASSERT_TRUE(rig.state.run);
    EXPECT_TRUE(rig.state.run->is_undo);
    // The snapshot is used up by the click that starts the undo run, not at the run's end.
    EXPECT_FALSE(rig.state.undo);
    until_done();
    EXPECT_TRUE(kwo_plugin::native_ui::random::same_on_undo_table(echo().current(), before));
    // The engine and the page's mirror are checked separately, since either could be restored
    // without the other.
    EXPECT_TRUE(kwo_plugin::native_ui::random::same_on_undo_table(rig.state.synth, before));
}

TEST_F(HomeRunTest, UndoIsGoneAfterAPatchChange) {
    rig.click(RANDOM);
    until_done();
    ASSERT_TRUE(rig.state.undo);
    rig.click(PREV);
    // Gives the patch change a few frames to reach the engine and come back before the state is
    // checked.
    for (int i = 0; i < 4; ++i) rig.idle();
    EXPECT_EQ(rig.state.synth.patch_number, 35);
    EXPECT_FALSE(rig.state.undo);
    // Empties the collected actions, so that the loop below sees only what the click on UNDO
    // emits.
    rig.take();
    rig.click(UNDO);
    EXPECT_FALSE(rig.state.run);
    for (const NativeAction& a : rig.take())
        EXPECT_FALSE(std::holds_alternative<NativeAction::MidiRaw>(a.value));
}

// ---- the caption and the pulse on their own ----

class CaptionTest : public WidgetTest {
  protected:
    // Draws one caption in a frame of its own and joins the text shapes, because the characters
    // may be drawn one by one. `color` keeps the last shape's colour and is left unchanged when
    // nothing is drawn.
    std::string caption(std::string_view text, float max_width, bool active = true) {
        frame([&](ui::Ui& ui) {
            page_home::module_caption(ui, ui::Align::left_center(), text, active, 10, 10, max_width);
        });
        std::string out;
        for (const ui::Shape* s : of_kind(ui::Shape::Text)) {
            out += s->text;
            color = s->color;
        }
        return out;
    }
    // The caption's measure: the characters' advances and 0.6 between them.
    float measure(std::string_view text) {
        float w = 0;
        size_t n = 0;
        frame([&](ui::Ui& ui) {
            for (std::string_view c : kit::characters(text)) {
                w += kit::text_width(ui, kit::mono(ui, 7), c);
                ++n;
            }
        });
        // There is one gap fewer than characters: the 12 of "STEREO DELAY" have 11 gaps, 6.6 in
        // all. The test for 0 keeps the unsigned n - 1 from wrapping round on an empty text.
        return w + 0.6f * float(n == 0 ? 0 : n - 1);
    }
    ui::Color color;
};

TEST_F(CaptionTest, FitsByCharactersWithAnEllipsis) {
    caption("x", 100);  // bakes the size
    const float full = measure("STEREO DELAY");
    // The exact width must still fit whole; the next call is a tenth narrower and forces the cut.
    EXPECT_EQ(caption("Stereo Delay", full), "STEREO DELAY");
    EXPECT_EQ(color, kit::SECONDARY);
    const std::string shorter = caption("Stereo Delay", full - 0.1f);
    EXPECT_TRUE(shorter.ends_with("\xE2\x80\xA6")) << shorter;
    // The ellipsis takes three bytes in UTF-8, so dropping the last three leaves the kept part of
    // the text.
    EXPECT_TRUE(std::string("STEREO DELAY").starts_with(shorter.substr(0, shorter.size() - 3)));
    EXPECT_LE(measure(shorter), full - 0.1f);
    // One character more would not fit.
    const std::string longer = std::string("STEREO DELAY").substr(0, shorter.size() - 3 + 1) + "\xE2\x80\xA6";
    EXPECT_GT(measure(longer), full - 0.1f);
    // Even where the ellipsis itself is too wide it is still drawn, so a shortened caption never
    // vanishes altogether.
    EXPECT_EQ(caption("Stereo Delay", 1), "\xE2\x80\xA6");
    EXPECT_EQ(caption("", 0), "");
    // A character of several bytes is kept whole.
    const std::string dotted = caption("A \xC2\xB7 B \xC2\xB7 C", measure("A \xC2\xB7 \xE2\x80\xA6"));
    EXPECT_EQ(dotted, "A \xC2\xB7 \xE2\x80\xA6");
    caption("tva", 100, false);
    EXPECT_EQ(color, kit::DISABLED);
}

TEST_F(CaptionTest, ThePulseSwingsBetween89And255ThreeTimesInTwoSeconds) {
    std::vector<int> alpha;
    for (int ms = 0; ms <= 2000; ++ms) {
        // Sets absolute times and samples every millisecond over 2 s, which is three whole periods
        // of 2/3 s.
        clock->set(std::chrono::milliseconds(1000 + ms));
        ui::Color c;
        frame([&](ui::Ui& ui) { c = page_home::pulse(ui); });
        // Only the alpha may swing; with it put back to 255 the colour must be the plain accent.
        EXPECT_EQ((ui::Color{c.r, c.g, c.b, 255}), kit::ACCENT);
        alpha.push_back(c.a);
    }
    EXPECT_EQ(*std::min_element(alpha.begin(), alpha.end()), 89);
    // The samples fall on whole milliseconds and the value is truncated, so the peak may read 254
    // instead of 255.
    EXPECT_GE(*std::max_element(alpha.begin(), alpha.end()), 254);
    // The period is 2/3 s: 667 ms on, within the truncation.
    for (size_t i = 0; i + 667 < alpha.size(); ++i) EXPECT_NEAR(alpha[i], alpha[i + 667], 2) << i;
    // A quarter and three quarters of the 667 ms period, about 167 and 500 ms, are the two
    // extremes. The full swing is 255 - 89 = 166, so more than 160 shows one complete swing within
    // a period.
    EXPECT_GT(std::abs(alpha[167] - alpha[500]), 160);
}

}  // namespace
}  // namespace pages_test
