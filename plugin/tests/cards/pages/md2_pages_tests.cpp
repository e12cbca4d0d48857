// The MD-2 pages through `card::draw` on the card rig: one table of pointer
// actions with the messages or selections they bring, every page over
// extreme images, and what the pages show of clamped and wrapped values.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string_view>

#include "kwo/strfmt.h"
#include "plugin/native_ui/card.h"
#include "plugin/native_ui/card/md2.h"
#include "plugin/tests/cards/support/card_rig.h"
#include "plugin/tests/cards/support/card_support.h"
#include "plugin/tests/pages/rig.h"

namespace {

using namespace kwo_plugin::native_ui;
namespace ui = kwo_plugin::ui;
using card::CardUiState;
namespace md2 = card::md2;
using card_rig::Rig;
using card_test::Bytes;
using pages_rig::find_text;

// The id of a path of names from the root.
ui::Id id_of(std::initializer_list<std::string_view> path) {
    // Ids are chained: each name is combined with the id of its parent, so the names must come in
    // the order in which the page nests them.
    ui::Id id = ui::ROOT_ID;
    for (std::string_view name : path) id = ui::combine(id, name);
    return id;
}
// The kit's controls use a tag for their kind and then the key the page gave them, so a test can
// address a ring by its key without knowing where it lies.
ui::Id kit_id(std::string_view tag, std::string_view key) { return id_of({tag, key}); }
// An item of a row adds its index, from 0, as decimal text.
ui::Id item_id(std::string_view tag, std::string_view key, size_t i) {
    return id_of({tag, key, std::to_string(i)});
}
ui::Id ring_id(std::string_view key) { return kit_id("kit_ring", key); }
ui::Id toggle_id(std::string_view key) { return kit_id("kit_toggle", key); }
ui::Id segment_id(std::string_view key, size_t i) { return item_id("kit_seg", key, i); }
ui::Id node_id(std::string_view key, size_t i) { return item_id("kit_node", key, i); }

// The fixture image: tempo 120.0, both EQ bands at their defaults with
// 0 dB, everything else 0.
Bytes fixture() {
    Bytes b(654, 0);
    // The tempo is four nibbles, highest first, in tenths of a BPM: 0, 4, 11, 0 is 0x4B0 = 1200.
    // One wheel step adds 10 and gives 0x4BA, or 0, 4, 11, 10, and the upper limit 250.0 is 0x9C4,
    // or 0, 9, 12, 4.
    b[13] = 0, b[14] = 4, b[15] = 11, b[16] = 0;
    // Each band is three bytes, frequency, Q and gain, and a gain of 15 is 0 dB.
    b[434] = 13, b[435] = 2, b[436] = 15;
    b[437] = 19, b[438] = 2, b[439] = 15;
    return b;
}

// The complete message expected for a write, so rows compare the address as well as the values.
Bytes write(size_t offset, Bytes bytes) { return card_test::write_message(card::KIND_MD2, offset, bytes); }

// show has to come before any of the helpers: it creates the rig they use, and they read the areas
// and texts of its last frame.
class Md2Pages : public ::testing::Test {
  public:
    // The rig showing `image` on `page` (carrier sub-page `carrier`) with a
    // state of its own, one frame drawn. (One rig serves a whole test: its
    // fonts are baked once.)
    void show(const Bytes& image, unsigned page, unsigned carrier = 0) {
        if (!rig) rig = std::make_unique<Rig>();
        // Past the double-click time of any earlier click.
        rig->clock->advance(std::chrono::seconds(1));
        // The new state runs on the rig's clock, so advancing that clock moves both.
        rig->state = CardUiState(rig->clock);
        rig->load(card::KIND_MD2, image);
        rig->state.md2_page = page;
        rig->state.md2_carrier = carrier;
        rig->idle();
        // Whatever loading and the first frame queued is dropped, so a test sees only what its own
        // action brings.
        rig->take();
    }
    // The rectangle the last frame gave the area `id`.
    std::optional<ui::Rect> area(ui::Id id) const {
        // Areas belong to the last frame, so a control that isn't on the page drawn has none.
        for (const auto& [i, r] : rig->ctx->areas())
            if (i == id) return r;
        return std::nullopt;
    }
    // A missing area is a failure that lets the test go on with a point off the screen. The lookup
    // draws no frame, so the caller must have drawn one since the last change.
    ui::Vec2 at(ui::Id id) const {
        const std::optional<ui::Rect> r = area(id);
        EXPECT_TRUE(r) << "no area " << id;
        return r ? r->center() : ui::Vec2{-100, -100};
    }
    ui::Vec2 text_at(const std::string& text) const {
        const std::optional<ui::Rect> r = find_text(rig->shapes(), text);
        EXPECT_TRUE(r) << "no text " << text;
        return r ? r->center() : ui::Vec2{-100, -100};
    }
    // One frame at p whose smoothed scroll delta is `d` (positive up).
    void scroll(ui::Vec2 p, float d) {
        // The move comes first so that the area under p is known when the scroll arrives.
        rig->move(p);
        ui::RawInput in;
        in.scroll_direct = ui::Vec2{0, d};
        rig->frame(in);
    }
    bool shows(const std::string& text) const { return find_text(rig->shapes(), text).has_value(); }

    std::unique_ptr<Rig> rig;
};

// Each row: the page and what the image holds, a pointer action on the
// frame drawn from it, and the messages it queues (with `last` only the last
// one counts: a drag writes on its way) and the selection it leaves.
TEST_F(Md2Pages, WhatEachControlDoes) {
    // messages is compared whole and in order, so an empty list demands silence. check is optional
    // and looks at the state left behind.
    struct Row {
        const char* name;
        unsigned page, carrier;
        std::function<void(Bytes&)> image;
        std::function<void(Md2Pages&)> act;
        std::vector<Bytes> messages;
        bool last = false;
        std::function<void(const CardUiState&)> check = {};
    };
    const auto none = [](Bytes&) {};
    // Rows alter the fixture and not a blank image, so each names only the bytes it depends on.
    const auto set = [](size_t offset, uint8_t v) { return [=](Bytes& b) { b[offset] = v; }; };
    // where is called when the row runs, because an area's place is known only after show has
    // drawn the page.
    const auto click = [](std::function<ui::Vec2(Md2Pages&)> where) {
        return [=](Md2Pages& t) { t.rig->click(where(t)); };
    };
    const auto click_area = [&](ui::Id id) { return click([=](Md2Pages& t) { return t.at(id); }); };
    const auto wheel_area = [](ui::Id id, float d) { return [=](Md2Pages& t) { t.scroll(t.at(id), d); }; };
    // The carrier is compared only where the row gives one; elsewhere that selection is left open.
    const auto page_is = [](unsigned page, std::optional<unsigned> carrier = {}) {
        return [=](const CardUiState& s) {
            EXPECT_EQ(s.md2_page, page);
            if (carrier) {
                EXPECT_EQ(s.md2_carrier, *carrier);
            }
        };
    };
    // to is a point on the screen, not a distance. It is turned into the offset from the handle's
    // centre, so the row doesn't depend on where the stored value put the handle. The way is split
    // into 10 steps, which can write as they go, so these rows set last.
    const auto drag = [](ui::Id id, ui::Vec2 to) {
        return [=](Md2Pages& t) {
            const ui::Vec2 from = t.at(id);
            t.rig->drag(from, {to.x - from.x, to.y - from.y}, 10);
        };
    };
    // The stepper's parts are children of this id: inc, dec and area.
    const ui::Id algo = id_of({"md2_algo"});
    // clang-format off
    const Row rows[] = {
        // Header.
        {"algorithm 11 + 1 wraps to 0", md2::HOME, 0, set(0, 11),
         click_area(ui::combine(algo, "inc")), {write(0, {0})}},
        {"algorithm 0 - 1 wraps to 11", md2::HOME, 0, none,
         click_area(ui::combine(algo, "dec")), {write(0, {11})}},
        {"the wheel over the stepper's value steps it", md2::FX, 0, set(0, 4),
         wheel_area(ui::combine(algo, "area"), 1), {write(0, {5})}},
        {"voice mode: POLY", md2::HOME, 0, none,
         click_area(segment_id("md2_status_mono_poly", 1)), {write(388, {1})}},
        {"tempo: a wheel step up is 1 BPM", md2::HOME, 0, none,
         wheel_area(id_of({"md2_tempo"}), 1), {write(13, {0, 4, 11, 10})}},
        {"tempo: 30 points right in one drag", md2::CARRIER, 0, none,
         [](Md2Pages& t) { t.rig->drag(t.at(id_of({"md2_tempo"})), {30, 0}, 10); },
         {write(13, {0, 4, 14, 0})}, true},
        {"tempo: never above 250.0", md2::HOME, 0, [](Bytes& b) { b[13] = 0, b[14] = 9, b[15] = 11, b[16] = 10; },
         [](Md2Pages& t) { t.rig->drag(t.at(id_of({"md2_tempo"})), {0, -60}, 10); },
         {write(13, {0, 9, 12, 4})}, true},
        // Navigation.
        {"the navigation line opens FX", md2::HOME, 0, none,
         click_area(id_of({"md2", "6"})), {}, false, page_is(md2::FX)},
        // HOME.
        {"HOME previous at program 0 asks for 63", md2::HOME, 0, none,
         click_area(id_of({"home_prev"})), {{0xC0, 0x3F}}, false,
         [](const CardUiState& s) { EXPECT_EQ(s.md2_program, 63); }},
        {"HOME wheel up over the number", md2::HOME, 0, none,
         wheel_area(id_of({"home_number"}), 1), {{0xC0, 0x01}}, false,
         [](const CardUiState& s) { EXPECT_EQ(s.md2_program, 1); }},
        {"HOME ring FORMANT 1: wheel up", md2::HOME, 0, set(406, 64),
         wheel_area(ring_id("home_ring_0"), 1), {write(406, {65})}},
        {"HOME node GROWL opens CARRIER's GROWL", md2::HOME, 0, none,
         click_area(id_of({"md2_home_node", "GROWL"})), {}, false, page_is(md2::CARRIER, 2)},
        {"HOME node OSC 2 opens CARRIER's OSC 2", md2::HOME, 0, none,
         click_area(id_of({"md2_home_node", "OSC 2"})), {}, false, page_is(md2::CARRIER, 1)},
        {"HOME node MIC opens MOD", md2::HOME, 1, none,
         click_area(id_of({"md2_home_node", "mic"})), {}, false, page_is(md2::MOD, 1)},
        {"HOME node VOCODER opens VOCODER", md2::HOME, 0, none,
         click_area(id_of({"md2_home_node", "vocoder"})), {}, false, page_is(md2::VOCODER)},
        {"HOME node CHORUS opens FX", md2::HOME, 0, none,
         click_area(id_of({"md2_home_node", "CHORUS"})), {}, false, page_is(md2::FX)},
        // PATCHES.
        {"PATCHES row 12 asks for program 12", md2::PATCHES, 0, none,
         click_area(id_of({"md2_patches_list", "12"})), {{0xC0, 0x0C}}, false,
         [](const CardUiState& s) { EXPECT_EQ(s.md2_program, 12); }},
        // CARRIER.
        {"CARRIER selector chooses OSC 2", md2::CARRIER, 0, none,
         click_area(segment_id("md2_carrier_sel", 1)), {}, false, page_is(md2::CARRIER, 1)},
        {"OSC 2 switch stored 5 reads on and writes 0", md2::CARRIER, 1, set(410, 5),
         click_area(toggle_id("osc2_sw")), {write(410, {0})}},
        {"OSC 1 formant style IMPROV wraps to FLAT on a click", md2::CARRIER, 0, set(405, 10),
         click_area(id_of({"md2_hero", "osc1_style"})), {write(405, {0})}},
        {"OSC 2 sub: -1", md2::CARRIER, 1, none,
         click_area(segment_id("osc2_sub", 2)), {write(420, {2})}},
        {"OSC 1 FORMANT KF: a double click restores 0", md2::CARRIER, 0, set(407, 44),
         [](Md2Pages& t) { t.rig->dblclick(t.at(ring_id("osc1_r1_1"))); }, {write(407, {64})}},
        {"GROWL switch off writes 1", md2::CARRIER, 2, none,
         click_area(toggle_id("growl_sw")), {write(428, {1})}},
        {"PORTA switch", md2::CARRIER, 2, none, click_area(toggle_id("porta_sw")), {write(384, {1})}},
        {"portamento type TIME", md2::CARRIER, 0, none,
         click_area(segment_id("porta_type", 1)), {write(386, {1})}},
        {"VIB TYPE ring: wheel down at 0 stays", md2::CARRIER, 0, none,
         wheel_area(ring_id("quiet_r_3"), -1), {}},
        // MOD.
        {"MOD key mode ALWAYS-ON", md2::MOD, 0, none,
         click_area(segment_id("mod_key", 1)), {write(512, {1})}},
        {"MOD TIME MOD ring: wheel down", md2::MOD, 0, set(522, 64),
         wheel_area(ring_id("mod_depth_1"), -1), {write(522, {63})}},
        {"MOD TEMPO SYNC", md2::MOD, 0, none, click_area(toggle_id("mod_sync")), {write(517, {1})}},
        // VOCODER.
        {"VOCODER formant type STFEM2 wraps to FLAT on a click", md2::VOCODER, 0, set(652, 15),
         click_area(id_of({"md2_hero", "voc_formant"})), {write(652, {0})}},
        {"VOCODER formant type FLAT wheel down wraps to STFEM2", md2::VOCODER, 0, none,
         wheel_area(id_of({"md2_hero", "voc_formant"}), -1), {write(652, {15})}},
        {"AUTO NOTE ON stored 3 writes 0", md2::VOCODER, 0, set(648, 3),
         click_area(toggle_id("voc_auto_note")), {write(648, {0})}},
        {"attack handle dragged to the far left", md2::VOCODER, 0, set(646, 50),
         drag(node_id("voc_env", 0), {0, 200}), {write(646, {0})}, true},
        {"release handle dragged to the right edge", md2::VOCODER, 0, none,
         drag(node_id("voc_env", 1), {640, 300}), {write(647, {100})}, true},
        {"UNVOICE DET double click resets to 25", md2::VOCODER, 0, set(650, 1),
         [](Md2Pages& t) { t.rig->dblclick(t.at(ring_id("voc_rings_4"))); }, {write(650, {25})}},
        // EQ / AMP.
        {"EQ 1 handle dragged to the top writes gain 30", md2::EQ_AMP, 0, none,
         [](Md2Pages& t) {
             // The drag goes straight up, so the frequency stays and the last message is the gain
             // alone, held at its maximum 30.
             const ui::Vec2 h = t.at(node_id("md2_eq", 0));
             t.rig->drag(h, {0, -150}, 10);
         }, {write(436, {30})}, true},
        {"EQ 2 handle dragged to the left edge writes 50 Hz", md2::EQ_AMP, 0, none,
         [](Md2Pages& t) {
             // 600 points are more than the content's width of 592, so the handle passes the left
             // edge from wherever it stands and the frequency stops at index 0.
             const ui::Vec2 h = t.at(node_id("md2_eq", 1));
             t.rig->drag(h, {-600, 0}, 10);
         }, {write(437, {0})}, true},
        {"the wheel over a handle raises its Q", md2::EQ_AMP, 0, none,
         wheel_area(node_id("md2_eq", 1), 1), {write(438, {3})}},
        {"the wheel over a handle at Q 8.0 leaves it", md2::EQ_AMP, 0, set(435, 5),
         wheel_area(node_id("md2_eq", 0), 1), {}},
        {"the wheel away from the handles leaves Q", md2::EQ_AMP, 0, none,
         [](Md2Pages& t) { t.scroll({300, 60}, 1); }, {}},
        {"AMP PAN ring: wheel up", md2::EQ_AMP, 0, set(446, 64),
         wheel_area(ring_id("md2_amp_rings_5"), 1), {write(446, {65})}},
        // FX.
        {"MFX type 0 decrement wraps to 41", md2::FX, 0, none,
         click_area(id_of({"md2_fx_dec", "MFX"})), {write(50, {41})}},
        {"MFX type 41 increment wraps to 0", md2::FX, 0, set(50, 41),
         click_area(id_of({"md2_fx_inc", "MFX"})), {write(50, {0})}},
        {"CHORUS type stored 12 steps up from 8 to 0", md2::FX, 0, set(182, 12),
         click_area(id_of({"md2_fx_inc", "CHORUS"})), {write(182, {0})}},
        {"the wheel over the REVERB number", md2::FX, 0, none,
         wheel_area(id_of({"md2_fx_num", "REVERB"}), 1), {write(233, {1})}},
        {"the wheel elsewhere in the column", md2::FX, 0, none,
         [](Md2Pages& t) { t.scroll({t.at(id_of({"md2_fx_num", "REVERB"})).x, 60}, 1); }, {}},
        {"CHORUS switch stored 3 writes 0", md2::FX, 0, set(48, 3),
         click_area(toggle_id("fx_sw_1")), {write(48, {0})}},
        {"MFX REVERB SEND ring", md2::FX, 0, none,
         wheel_area(ring_id("fx_sends_0_1"), 1), {write(53, {1})}},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes image = fixture();
        row.image(image);
        show(image, row.page, row.carrier);
        // show resets the state, so the names are given again and a frame is drawn with them
        // before the action.
        rig->name_patches();
        rig->idle();
        row.act(*this);
        // Runs on for a moment so that a write which isn't sent in the frame of the action is
        // still counted.
        rig->idle_for(0.1);
        std::vector<Bytes> got = card_test::messages(rig->take());
        // back() needs a message to exist; an empty queue stays empty and fails the comparison
        // below.
        if (row.last && !got.empty()) got = {got.back()};
        EXPECT_EQ(got, row.messages);
        if (row.check) row.check(rig->state);
    }
}

TEST_F(Md2Pages, AProgramChangeDuringARunIsRefused) {
    show(fixture(), md2::HOME);
    // The target differs from the image in the algorithm byte, so the run has something to send.
    Bytes target = rig->state.image;
    target[0] = 3;
    rig->state.begin_run(card::KIND_MD2, false, target, rig->state.now());
    rig->click(at(id_of({"home_next"})));
    // The run's own writes may appear in the queue; only a program change, status 0xC0, must not.
    for (const Bytes& m : card_test::messages(rig->take())) EXPECT_NE(m[0], 0xC0);
    // The selection stays as well, or the page would show a program that was never asked for.
    EXPECT_EQ(rig->state.md2_program, 0);
}

TEST_F(Md2Pages, EveryPageOverExtremeImagesWritesNothing) {
    for (const uint8_t fill : {uint8_t(0), uint8_t(127)}) {
        for (unsigned page = 0; page < 8; ++page) {
            // The sub-page is varied on CARRIER alone, where there are four; elsewhere one pass is
            // enough.
            for (unsigned carrier = 0; carrier < (page == md2::CARRIER ? 4u : 1u); ++carrier) {
                SCOPED_TRACE(kwo::strfmt("fill %u page %u carrier %u", fill, page, carrier));
                show(Bytes(654, fill), page, carrier);
                // The pointer rests in the middle of the screen, so whatever lies there is also
                // drawn while hovered.
                rig->move({320, 240});
                rig->idle_for(0.1);
                EXPECT_TRUE(card_test::messages(rig->take()).empty());
                // A page that wrote its clamped values back would alter a patch just by being
                // opened.
                EXPECT_EQ(rig->state.image, Bytes(654, fill));
                EXPECT_EQ(rig->state.md2_page, page);
            }
        }
    }
}

TEST_F(Md2Pages, ClampedAndWrappedValuesAsShown) {
    Bytes image = fixture();
    // CHORUS types run from 0 to 8, MFX types to 41 and algorithms to 11. Each stored value is
    // held at its maximum and shown counting from 1, which gives 9, 42 and 12.
    image[182] = 12;  // CHORUS type beyond its range
    image[50] = 60;
    image[0] = 40;
    show(image, md2::FX);
    EXPECT_TRUE(shows("9"));
    EXPECT_TRUE(shows("42"));
    EXPECT_TRUE(shows("12"));  // the algorithm in the header
    EXPECT_TRUE(shows("120.0"));
    EXPECT_TRUE(card_test::messages(rig->take()).empty());

    // Tempo bytes 0 show 20.0; a page number beyond the pages draws HOME.
    Bytes zero = fixture();
    // 0 is below the lowest tempo, so the display stops at 20.0 and nothing is written.
    zero[13] = zero[14] = zero[15] = zero[16] = 0;
    show(zero, 9);
    EXPECT_TRUE(shows("20.0"));
    EXPECT_TRUE(shows("ALGORITHM 01"));
    EXPECT_TRUE(shows("001"));
    // The fixture's name bytes are 0, which the page shows as this word.
    EXPECT_TRUE(shows("UNNAMED"));
    EXPECT_TRUE(card_test::messages(rig->take()).empty());

    // Twelve of the widest letters fit the name's width between 18 and 28
    // points.
    for (const char* name : {"MMMMMMMMMMMM"}) {
        Bytes named = fixture();
        // The name is bytes 1 to 12. The limit keeps a longer entry from running into the tempo at
        // byte 13.
        std::copy(name, name + std::min<size_t>(12, std::strlen(name)), named.begin() + 1);
        show(named, md2::HOME);
        std::optional<ui::Shape> drawn;
        // Found by its first letters; if several shapes match, the last is kept.
        for (const ui::Shape& s : rig->shapes())
            if (s.kind == ui::Shape::Text && s.text.starts_with("MMM")) drawn = s;
        ASSERT_TRUE(drawn) << name;
        EXPECT_GE(drawn->font.size, 18.0f);
        EXPECT_LE(drawn->font.size, 28.0f);
        // The name's space runs from x 256 to the content's right edge at 616, which is 360
        // points, and half a point is allowed for rounding.
        EXPECT_LE(drawn->rect.width(), 616.0f - 256.0f + 0.5f);
    }

    // PATCHES shows 001 to 064.
    show(fixture(), md2::PATCHES);
    EXPECT_TRUE(shows("001"));
    EXPECT_TRUE(shows("064"));
}

TEST_F(Md2Pages, RingGridsLeaveTheirLastCellsEmpty) {
    // OSC 1's second row: four rings in six cells; OSC 2's: five.
    show(fixture(), md2::CARRIER, 0);
    // The index counts from 0: 3 is the fourth ring, and 4 must have no area, so nothing there
    // takes clicks or the wheel.
    EXPECT_TRUE(area(ring_id("osc1_r2_3")));
    EXPECT_FALSE(area(ring_id("osc1_r2_4")));
    EXPECT_TRUE(shows("OCTAVE"));
    show(fixture(), md2::CARRIER, 1);
    EXPECT_TRUE(area(ring_id("osc2_r2_4")));
    EXPECT_TRUE(shows("COARSE"));
    EXPECT_TRUE(shows("FINE"));
    // LEVEL MOD in the middle of three cells of the content's width.
    show(fixture(), md2::MOD);
    const std::optional<ui::Rect> middle = area(ring_id("mod_level_1"));
    ASSERT_TRUE(middle);
    // Three cells of 592 / 3 each; the middle one's centre is 24 + 296 = 320.
    EXPECT_NEAR(middle->center().x, 24 + 592.0f * 1.5f / 3, 0.5f);
    EXPECT_FALSE(area(ring_id("mod_level_2")));
    // FX: MFX has two sends, CHORUS one over the whole inner width, REVERB
    // none.
    show(fixture(), md2::FX);
    // A column is a third of the content, less 16 points of margin on either side.
    const float inner = 592.0f / 3 - 32;
    const std::optional<ui::Rect> chorus = area(ring_id("fx_sends_1_0"));
    ASSERT_TRUE(chorus);
    // The key holds the column and then the send, so 1_0 is CHORUS's first. Its centre is 24 +
    // 197.3 + 16 + 82.7 = 320.
    EXPECT_NEAR(chorus->center().x, 24 + 592.0f / 3 + 16 + inner / 2, 0.5f);
    const std::optional<ui::Rect> mfx = area(ring_id("fx_sends_0_1"));
    ASSERT_TRUE(mfx);
    // The second of two cells is centred at three quarters of the inner width: 40 + 165.3 x 0.75 =
    // 164.
    EXPECT_NEAR(mfx->center().x, 24 + 16 + inner * 0.75f, 0.5f);
    EXPECT_FALSE(area(ring_id("fx_sends_2_0")));
}

TEST_F(Md2Pages, AnOscillatorSwitchedOffStaysVisible) {
    Bytes image = fixture();
    // The fixture leaves OSC 2's switch, byte 410, at 0, so the oscillator is off without being
    // set here.
    image[423] = 7;  // OSC 2's style WIDE
    show(image, md2::HOME);
    EXPECT_TRUE(shows("WIDE"));
    // A click on OSC 2's node while it is off still opens it.
    rig->click(at(id_of({"md2_home_node", "OSC 2"})));
    EXPECT_EQ(rig->state.md2_page, md2::CARRIER);
    // Both selections have to move: the page alone would open CARRIER on its former sub-page.
    EXPECT_EQ(rig->state.md2_carrier, 1u);
}

}  // namespace
