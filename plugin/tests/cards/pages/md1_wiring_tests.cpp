// The MD-1 pages wired up: one table of (page, stored bytes, pointer input,
// the bytes written or the page state reached), each case on a fresh card
// rig; and every page over images of all 0 and all 127 bytes.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "engine/sysex_outbox.h"
#include "plugin/native_ui/card/md1.h"
#include "plugin/tests/cards/support/card_rig.h"
#include "plugin/tests/pages/rig.h"

namespace {

namespace card = kwo_plugin::native_ui::card;
namespace md1 = card::md1;
namespace ui = kwo_plugin::ui;
using card_rig::Bytes;
using card_rig::Rig;
using kwo_plugin::native_ui::NativeAction;

// The content rectangle of the 640 x 480 area.
constexpr float CX = 24, CY = 40, CR = 616;

// The centre of `text` drawn with its middle between y0 and y1 (spaced
// labels are drawn a character at a time).
ui::Vec2 text_at(const Rig& rig, const std::string& text, float y0, float y1) {
    // Only text centred in the band counts, because the same word can stand in the navigation line
    // and in a page's own labels.
    std::vector<ui::Shape> band;
    for (const ui::Shape& s : rig.shapes())
        if (s.kind == ui::Shape::Text && s.rect.center().y >= y0 && s.rect.center().y <= y1)
            band.push_back(s);
    const std::optional<ui::Rect> r = pages_rig::find_text(band, text);
    if (!r) ADD_FAILURE() << "no \"" << text << "\" between y " << y0 << " and " << y1;
    // A missing text fails the test but still yields a point, off the area, so the click that
    // follows reaches no control.
    return r ? r->center() : ui::Vec2{-100, -100};
}

// Every card write the actions hold, as offset -> last value, and the
// program changes.
struct Sent {
    std::map<size_t, uint8_t> writes;
    std::vector<uint8_t> programs;
    // Messages that are neither of the two; the table expects none.
    size_t other = 0;
};
// Sorts the raw messages by kind. A later write to an offset replaces an earlier one, so a drag
// that writes at several steps is judged by its last value alone.
Sent sent(const std::vector<Bytes>& messages) {
    Sent out;
    for (const Bytes& m : messages) {
        if (m.size() == 2 && m[0] == 0xC0) {
            out.programs.push_back(m[1]);
            continue;
        }
        // The parser takes the message without its first and last byte, the SysEx frame. The size
        // test keeps size() - 2 from wrapping around and an empty body from being parsed.
        const auto dt1 =
            m.size() > 2 ? kwo_engine::parse_card_dt1(std::span(m).subspan(1, m.size() - 2)) : std::nullopt;
        if (!dt1 || dt1->kind != card::KIND_MD1) {
            ++out.other;
            continue;
        }
        // One message can carry several bytes, stored from its address on.
        for (size_t i = 0; i < dt1->data.size(); ++i) out.writes[dt1->address + i] = dt1->data[i];
    }
    return out;
}

// A patch of middling values, so that every control has room both ways.
Bytes fixture_image() {
    Bytes b(448);
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i % 5);
    // The two tones lie 192 bytes apart, and the partials within a tone 64: byte 22 of partial 1
    // is byte 86 of partial 2. With times of 100 and levels of 50 the first handle sits at a fifth
    // of the graph's width and half its height, where drags in the table start.
    for (const size_t t : {0, 192}) {
        for (size_t o = 22; o <= 26; ++o) b[t + o] = 100;  // TVF times of partial 1
        for (size_t o = 27; o <= 30; ++o) b[t + o] = 50;   // and its levels
        // The end level, which is stored as a switch.
        b[t + 31] = 0;
    }
    return b;
}

using Setup = std::function<void(card::CardUiState&)>;
using Act = std::function<void(Rig&)>;

// One row of the table. setup may be empty and is tested before use, but check is called without a
// test, so a row with nothing to check has to pass no_check.
struct Case {
    const char* name;
    unsigned page;
    Setup setup;
    Act act;
    std::map<size_t, uint8_t> writes;  // offset -> the last value written
    std::vector<uint8_t> programs;     // program changes asked for
    std::function<void(const card::CardUiState&)> check;
};

// Changes the stored image directly, which queues no message.
void set(card::CardUiState& s, size_t offset, uint8_t v) { s.image[offset] = v; }
Setup bytes(std::vector<std::pair<size_t, uint8_t>> list) {
    // The list is captured by value, since the argument is gone by the time the table runs the
    // setup.
    return [list](card::CardUiState& s) {
        for (const auto& [o, v] : list) set(s, o, v);
    };
}
Act click(ui::Vec2 p) {
    return [p](Rig& r) { r.click(p); };
}
Act click_text(std::string text, float y0, float y1) {
    // The text is looked up when the action runs, since it exists only once the page has been
    // drawn.
    return [=](Rig& r) { r.click(text_at(r, text, y0, y1)); };
}
// One step of the value under p.
Act wheel(ui::Vec2 p, float step) {
    // The pointer has to be over the control before the scroll, which goes to what lies under it.
    return [=](Rig& r) {
        r.move(p);
        r.scroll(p, step);
    };
}

TEST(Md1Wiring, EveryKindOfControlWritesItsByte) {
    // Ring cells of the HOME row: 8 in 592, rings 44 across at the top.
    const auto home_ring = [](size_t i) { return ui::Vec2{CX + 74 * float(i) + 37, CY + 292 + 22}; };
    // Seven structures share the width; l + 0.5 aims at the middle of a column.
    const float column = (CR - CX) / 7;
    const auto structure = [&](unsigned l) { return ui::Vec2{CX + (float(l) + 0.5f) * column, CY + 42}; };
    // White keys of the split keyboard: 36 in 592.
    const float white = (CR - CX) / 36;
    const auto no_check = [](const card::CardUiState&) {};

    // clang-format off
    const Case cases[] = {
        {"a ring: the wheel over U CUTOFF", 0, bytes({{13, 40}}), wheel(home_ring(0), 1), {{13, 41}}, {}, no_check},
        {"a ring holds at its maximum: RESO at 30", 0, bytes({{14, 30}}), wheel(home_ring(1), 1), {}, {}, no_check},
        {"a ring clamps a stored value above its maximum", 0, bytes({{206, 99}}), wheel(home_ring(3), -1),
         {{206, 29}}, {}, no_check},
        {"the previous arrow at program 0 asks for 63", 0, {}, click({CX + 6, CY + 48}), {}, {63},
         [](const card::CardUiState& s) { EXPECT_EQ(s.md1_program, 63); }},
        {"the next arrow at program 63 asks for 0", 0, [](card::CardUiState& s) { s.md1_program = 63; },
         click({CX + 166, CY + 48}), {}, {0}, [](const card::CardUiState& s) { EXPECT_EQ(s.md1_program, 0); }},
        {"a lane's partial 1 button with both on writes 2", 0, bytes({{174, 3}}), click({CX + 240, CY + 144}),
         {{174, 2}}, {}, no_check},
        {"a lane's partial 2 button with both on writes 1", 0, bytes({{174, 3}}), click({CX + 296, CY + 144}),
         {{174, 1}}, {}, no_check},
        {"the lower lane's partial 2 button with none on writes 2", 0, bytes({{366, 0}}),
         click({CX + 296, CY + 188}), {{366, 2}}, {}, no_check},
        {"a double click on the crossfader writes 50", 0, bytes({{417, 10}}),
         [](Rig& r) { r.dblclick({320, CY + 244}); }, {{417, 50}}, {}, no_check},
        {"a crossfader drag to the right raises the balance", 0, bytes({{417, 10}}),
         [](Rig& r) { r.drag({320, CY + 244}, {65, 0}, 5); }, {{417, 35}}, {}, no_check},
        {"words: DUAL on the COMMON page's key mode", 6, bytes({{402, 0}}), click_text("DUAL", CY, CY + 16),
         {{402, 1}}, {}, no_check},
        {"a toggle reads a stored 5 as on and writes 0", 6, bytes({{425, 5}}), click({CX + 36, CY + 286}),
         {{425, 0}}, {}, no_check},
        {"a toggle reads a stored 3 as on and writes 0", 6, bytes({{424, 3}}), click({CX + 36, CY + 328}),
         {{424, 0}}, {}, no_check},
        {"a toggle that is off writes 1", 6, bytes({{425, 0}}), click({CX + 36, CY + 286}), {{425, 1}}, {}, no_check},
        {"the keyboard: the top of C#2 sets key 1", 6, bytes({{403, 20}}), click({CX + white, CY + 60}), {{403, 1}},
         {}, no_check},
        {"the keyboard: below it, the white key D2", 6, bytes({{403, 20}}), click({CX + white + 2, CY + 96}),
         {{403, 2}}, {}, no_check},
        {"the keyboard: a press on the split key writes nothing", 6, bytes({{403, 0}}),
         click({CX + white / 2, CY + 96}), {}, {}, no_check},
        {"the keyboard: a stored 70 shows C7 and writes only another key", 6, bytes({{403, 70}}),
         [&](Rig& r) {
             // The stored 70 is beyond key 60 and is shown as C7. The click 2 points inside the
             // right end hits C7, the key already shown, and must not write; one white key further
             // left is B6, key 59.
             r.idle();
             EXPECT_NE(text_at(r, "C7", CY + 36, CY + 52).x, -100);
             r.click({CR - 2, CY + 96});
             r.click({CR - white - 2, CY + 96});
         },
         {{403, 59}}, {}, no_check},
        {"the keyboard: a drag follows the pointer", 6, bytes({{403, 0}}),
         [&](Rig& r) { r.drag({CX + white * 0.5f, CY + 96}, {white * 4, 0}, 4); }, {{403, 7}}, {}, no_check},
        {"the keyboard: a drag beyond the right end keeps the last key", 6, bytes({{403, 0}}),
         [&](Rig& r) { r.drag({CR - white * 0.5f, CY + 96}, {40, 0}, 2); }, {{403, 60}}, {}, no_check},
        {"the structure picker writes another column", 2, bytes({{138, 0}}), click(structure(4)), {{138, 4}}, {},
         no_check},
        {"the structure picker: a stored 9 shows 7 and its column writes nothing", 2, bytes({{138, 9}}),
         click(structure(6)), {}, {}, no_check},
        {"the lower tone's structure once the header selects it", 2, bytes({{330, 0}}),
         [&](Rig& r) {
             // The header click changes the tone first, so the same picker now writes 138 + 192 =
             // 330.
             r.click(text_at(r, "L", 0, 24));
             r.click(structure(2));
         },
         {{330, 2}}, {}, [](const card::CardUiState& s) { EXPECT_EQ(s.md1_tone, 1u); }},
        {"a graph handle dragged left stores time 0", 4, {},
         [](Rig& r) { r.drag({CX + 0.2f * (CR - CX), CY + 70}, {-200, 0}, 4); }, {{22, 0}}, {}, no_check},
        {"the end-level handle dragged up stores 1", 5, bytes({{39, 100}, {40, 100}, {41, 100}, {42, 100}, {43, 100},
                                                               {48, 0}}),
         [](Rig& r) { r.drag({CR, CY + 140}, {0, -100}, 4); }, {{48, 1}}, {}, no_check},
        {"the second partial's TVF handle once the header selects it", 4,
         bytes({{86, 100}, {91, 50}}),
         [](Rig& r) {
             // Partial 2's first level is at 27 + 64 = 91. Level 50 is drawn at CY + 70 and level
             // 0 at CY + 140, so 40 points up are 40 / 140 of the range, about 28.6, and 78.6 is
             // stored as 79. x doesn't move, so the time isn't written.
             r.click(text_at(r, "2", 0, 24));
             r.drag({CX + 0.2f * (CR - CX), CY + 70}, {0, -40}, 4);
         },
         {{91, 79}}, {}, [](const card::CardUiState& s) { EXPECT_EQ(s.md1_partial, 1u); }},
        {"a big value: the wheel over CUTOFF", 4, bytes({{13, 40}}), wheel({CX + 60, CY + 210}, 1), {{13, 41}}, {},
         no_check},
        {"the PCM wave number: the wheel over it", 3, bytes({{138, 5}, {7, 126}}), wheel({CX + 60, CY + 70}, 1),
         {{7, 127}}, {}, no_check},
        {"words on WG: SAW", 3, bytes({{138, 0}, {6, 0}}), click_text("SAW", CY, CY + 16), {{6, 1}}, {}, no_check},
        {"the TONE tabs store the sub-page", 2, {}, click_text("LFO", CY, CY + 16), {}, {},
         [](const card::CardUiState& s) { EXPECT_EQ(s.md1_tone_tab, 1u); }},
        {"LFO 1's sync offers KEY", 2, [](card::CardUiState& s) { s.md1_tone_tab = 1; s.image[156] = 0; },
         click_text("KEY", CY + 100, CY + 112), {{156, 2}}, {}, no_check},
        {"the navigation line opens TVF", 0, {}, click_text("TVF", 440, 480), {}, {},
         [](const card::CardUiState& s) { EXPECT_EQ(s.md1_page, 4u); }},
        {"a page beyond the list draws HOME and its arrows work", 9, {}, click({CX + 6, CY + 48}), {}, {63}, no_check},
        {"PATCHES: a click on row 12 asks for program 12", 1, {},
         [](Rig& r) {
             // Sixteen lines fill the space from CY + 64 to 14 points above the content's bottom.
             // 64 programs make four to a line, so the line with index 3 starts with program 12.
             const float ch = (CY + 400 - 14 - (CY + 64)) / 16;
             r.click({CX + 20, CY + 64 + 3 * ch + ch / 2});
         },
         {}, {12}, [](const card::CardUiState& s) { EXPECT_EQ(s.md1_program, 12); }},
    };
    // clang-format on
    Rig rig;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One rig serves the whole table; the restart gives each row a new image, so that nothing
        // carries over from the row before.
        rig.restart(card::KIND_MD1, fixture_image());
        rig.name_patches();
        rig.state.md1_page = c.page;
        if (c.setup) c.setup(rig.state);
        // A frame must be drawn before the action, which looks for texts and hits the controls of
        // the last frame.
        rig.idle();
        c.act(rig);
        const Sent s = sent(rig.take_messages());
        // The maps must match in full, so a row with an empty one demands that nothing is written.
        EXPECT_EQ(s.writes, c.writes);
        EXPECT_EQ(s.programs, c.programs);
        EXPECT_EQ(s.other, 0u);
        // A control changes the local image as well as sending the write, and the two must agree.
        for (const auto& [o, v] : c.writes) EXPECT_EQ(rig.state.image[o], v) << o;
        c.check(rig.state);
    }
}

TEST(Md1Wiring, PatchesShowWhetherTheNamesAreRead) {
    Rig rig;
    rig.load(card::KIND_MD1, fixture_image());
    rig.state.md1_page = md1::PAGE_PATCHES;
    rig.idle();
    const auto has = [&](const std::string& t) { return pages_rig::find_text(rig.shapes(), t).has_value(); };
    // No name has arrived yet, so a placeholder and the notice stand in their place.
    EXPECT_TRUE(has("\xE2\x80\x94"));
    EXPECT_TRUE(has("READING NAMES FROM THE CARD\xE2\x80\xA6"));
    rig.name_patches();
    rig.idle();
    EXPECT_TRUE(has("PATCH 1"));
    // Program 0 carries the label 11, bank 1 and place 1.
    EXPECT_TRUE(has("LOADED 11  \xE2\x80\xA2  64 PATCHES"));
    // While a run goes on the program change is refused and the page stays.
    rig.state.begin_run(card::KIND_MD1, false, Bytes(448, 1), rig.clock->now());
    const float ch = (CY + 400 - 14 - (CY + 64)) / 16;
    // The same click that asks for program 12 in the table above.
    rig.click({CX + 20, CY + 64 + 3 * ch + ch / 2});
    EXPECT_EQ(rig.state.md1_program, 0);
    EXPECT_TRUE(sent(rig.take_messages()).programs.empty());
}

TEST(Md1Wiring, EveryPageOverAllZeroAndAll127WritesNothing) {
    for (const uint8_t fill : {uint8_t(0), uint8_t(127)}) {
        Rig rig;
        rig.load(card::KIND_MD1, Bytes(448, fill));
        for (unsigned page = 0; page < 8; ++page)
            for (unsigned sub = 0; sub < 3; ++sub)
                for (unsigned tp = 0; tp < 4; ++tp) {
                    // tp packs tone and partial: tp / 2 is the tone and tp % 2 the partial, so 3
                    // is the lower tone's partial 2.
                    rig.state.md1_page = page;
                    rig.state.md1_tone_tab = sub;
                    rig.state.md1_tone = tp / 2;
                    rig.state.md1_partial = tp % 2;
                    rig.idle();
                    rig.idle();
                }
        // The actions of all the pages are taken once, after the loops, since none of them may
        // hold a raw MIDI message.
        for (const NativeAction& a : rig.take())
            EXPECT_FALSE(std::holds_alternative<NativeAction::MidiRaw>(a.value)) << int(fill);
        // 127 is above the range of controls such as RESO; clamping is for the display alone and
        // must leave the stored bytes.
        EXPECT_EQ(rig.state.image, Bytes(448, fill));
    }
}

TEST(Md1Wiring, AShortImageShowsWhatItHoldsAndWritesNothing) {
    Rig rig;
    rig.load(card::KIND_MD1, fixture_image());
    rig.state.image.resize(390);  // half the patch name, no key mode
    for (unsigned page = 0; page < 7; ++page) {
        rig.state.md1_page = page;
        rig.idle();
        rig.idle();
    }
    // Controls over bytes beyond it: the crossfader, the keyboard, PORTA.
    rig.state.md1_page = md1::PAGE_HOME;
    rig.idle();
    // The key mode at 402 is past the end, and the page must still draw a label.
    EXPECT_TRUE(pages_rig::find_text(rig.shapes(), "WHOLE"));
    // On a full image this and the two clicks below would write 417, 403 and 425, all beyond the
    // 390 bytes held.
    rig.dblclick({320, CY + 244});
    rig.state.md1_page = md1::PAGE_COMMON;
    rig.click({CX + 100, CY + 96});
    rig.click({CX + 36, CY + 286});
    for (const NativeAction& a : rig.take())
        EXPECT_FALSE(std::holds_alternative<NativeAction::MidiRaw>(a.value));
    // An attempted write past the end must not grow the image either.
    EXPECT_EQ(rig.state.image.size(), 390u);
}

}  // namespace
