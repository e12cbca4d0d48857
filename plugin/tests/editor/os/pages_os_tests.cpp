// The pages end to end: editor::update with scripted input over the real
// Hub, engine and test OS. Patch 037 chosen on PATCHES, then AMP pan in zone
// 5, the reverb's TONE, the zone's structure, MONO/POLY, a FILTER pad drag
// on ZYLA 1 of zone 4 made TVF, the DESTINATION 1 sensitivity of matrix
// control 6, and OSC 2 of zone 4 made PCM with its wave chosen in the
// picker, each read back from a later synth state the Hub publishes before
// the next step. The MATRIX page's controller gestures stay with the host:
// they are checked in the host's gesture log. A full-amount roll carried to
// the instrument by a random run, and its undo.
#include <gtest/gtest.h>

#include <cmath>

#include "editor_os_fixture.h"
#include "kwo/strfmt.h"
#include "plugin/native_ui/random.h"
#include "plugin/tests/pages/rig.h"

namespace {

using namespace editor_os_test;
using kwo_engine::SynthState;

// The host's side of the parameter gestures, as a log.
struct GestureLog : editor::ParamSetter {
    void begin(std::string_view id) override { log.push_back("begin " + std::string(id)); }
    void set_normalized(std::string_view id, float v) override {
        log.push_back(kwo::strfmt("set %.*s %d/127", int(id.size()), id.data(), int(std::lround(v * 127))));
    }
    void end(std::string_view id) override { log.push_back("end " + std::string(id)); }
    std::vector<std::string> log;
};

class PagesOnTheTestOs : public EditorOnTheTestOs {
  protected:
    // One editor frame with `in` (the pointer stays where it was).
    void frame(ui::RawInput in = {}) {
        if (in.pointer) pointer = in.pointer;
        in.pointer = pointer;
        ctx->run_frame(in, [&](ui::Ui& ui) { editor::update(ui, host, *state); });
        std::this_thread::sleep_for(15ms);
    }
    void move(ui::Vec2 p) {
        ui::RawInput in;
        in.pointer = p;
        frame(in);
        frame();
    }
    void click(ui::Vec2 p) {
        move(p);
        ui::RawInput in;
        in.buttons = {{0, true}};
        frame(in);
        in.buttons = {{0, false}};
        frame(in);
    }
    // Pressed at `from`, moved to `to` in four frames, released there.
    void drag(ui::Vec2 from, ui::Vec2 to) {
        move(from);
        ui::RawInput in;
        in.buttons = {{0, true}};
        frame(in);
        for (int i = 1; i <= 4; ++i) {
            const float t = float(i) / 4;
            ui::RawInput step;
            step.pointer = ui::Vec2{from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t};
            frame(step);
        }
        in.buttons = {{0, false}};
        frame(in);
    }
    void wheel_at(ui::Vec2 p) {
        move(p);
        ui::RawInput in;
        in.scroll_direct = ui::Vec2{0, 1};
        frame(in);
    }
    // Frames until the Hub publishes a state for which `done` holds.
    bool published(const std::function<bool(const SynthState&)>& done, std::chrono::seconds timeout = 30s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            frame();
            if (const auto s = hub->synth_state(0); s && done(s->first)) return true;
        }
        return false;
    }
    // Starts the HD screen and frames until the pages are synced with the
    // running instrument, the catalog is in and the set-up has gone out.
    void start_settled() {
        start("hd");
        native_ui::NativeUiState& pages = state->page_state;
        ASSERT_TRUE(published(
            [&](const SynthState&) { return pages.synced && plugin_os::is_running(hub->snapshot().status); },
            120s))
            << plugin_os::describe(hub->snapshot().status);
        ASSERT_TRUE(frames_until(
            [&] {
                const auto catalog = hub->synth_catalog();
                return catalog && *catalog && hub->sysex_queued() == 0;
            },
            30s));
    }
    ui::Vec2 text_centre(const std::string& text) {
        const auto box = pages_rig::find_text(ctx->shapes(), text);
        EXPECT_TRUE(box) << text;
        return box ? box->center() : ui::Vec2{};
    }

    std::optional<ui::Vec2> pointer;
    GestureLog host;
};

TEST_F(PagesOnTheTestOs, APatchChoiceAndEachEditComeBackFromTheEngine) {
    ASSERT_NO_FATAL_FAILURE(start_settled());
    native_ui::NativeUiState& pages = state->page_state;

    // PATCHES: the cell of patch 037 (slot 36) loads it, name and all; the
    // select finds the outbox empty and goes straight to the instrument.
    pages.page = 1;
    frame();
    click(text_centre("037"));
    ASSERT_EQ(pages.synth.patch_number, 36);
    const std::string name = pages.synth.name;
    ASSERT_TRUE(published([&](const SynthState& s) { return s.patch_number == 36 && s.name == name; }))
        << "the Hub stays at patch " << (hub->synth_state(0) ? hub->synth_state(0)->first.patch_number : -1);

    // AMP, zone 5: PAN one step up.
    pages.page = 4;
    pages.zone = 5;
    frame();
    const uint8_t pan = pages.synth.zones[5].pan;
    wheel_at({24 + 592 * 1.5f / 5, 40 + 256 + 32});
    ASSERT_EQ(pages.synth.zones[5].pan, std::min(pan + 1, 127));
    ASSERT_TRUE(published([&](const SynthState& s) { return s.zones[5].pan == pages.synth.zones[5].pan; }));

    // FX: the reverb's TONE ring one step up.
    pages.page = 5;
    frame();
    const int16_t tone = pages.synth.reverb_params[3];
    const float cw = (592 - 32) / 3.0f;
    wheel_at({24 + 2 * (cw + 16) + cw / 6, 40 + 268 + 64 + 22});
    ASSERT_NE(pages.synth.reverb_params[3], tone);
    ASSERT_TRUE(
        published([&](const SynthState& s) { return s.reverb_params[3] == pages.synth.reverb_params[3]; }));

    // STRUCT of zone 5 to the next structure, and MONO/POLY the other way.
    const uint8_t structure = pages.synth.zones[5].structure;
    const std::string next = std::to_string((structure + 1) % 3 + 1);
    frame();
    click(text_centre(next));
    ASSERT_EQ(pages.synth.zones[5].structure, (structure + 1) % 3);
    ASSERT_TRUE(published([&](const SynthState& s) { return s.zones[5].structure == (structure + 1) % 3; }));

    const bool poly = pages.synth.poly;
    frame();
    click(text_centre(poly ? "MONO" : "POLY"));
    ASSERT_EQ(pages.synth.poly, !poly);
    ASSERT_TRUE(published([&](const SynthState& s) { return s.poly == !poly; }));

    // FILTER, ZYLA 1 of zone 4: TVF (by its favourite), then the pad dragged
    // to a quarter of its width and three quarters of the curve box's
    // height: cutoff 32, resonance 95.
    pages.page = 3;
    pages.zone = 4;
    pages.filter_sel = 0;
    frame();
    kwo_engine::ZylaState& zyla = pages.synth.zones[4].zyla[0];
    if (zyla.kind != 10) {
        std::vector<ui::Shape> favourites;
        for (const ui::Shape& shape : ctx->shapes())
            if (std::fabs(shape.rect.center().y - (40 + 96)) < 0.5f) favourites.push_back(shape);
        const auto tvf = pages_rig::find_text(favourites, "TVF");
        ASSERT_TRUE(tvf);
        click(tvf->center());
        ASSERT_EQ(zyla.kind, 10);
        ASSERT_TRUE(published([&](const SynthState& s) { return s.zones[4].zyla[0].kind == 10; }));
    }
    frame();
    if (zyla.params[4] == 32 && zyla.params[1] == 95) drag({24 + 592 * 0.75f, 40 + 150}, {320, 40 + 200});
    drag({320, 40 + 200}, {24 + 592 * 0.25f, 40 + 216 - 80 * 0.75f});
    ASSERT_EQ(zyla.params[4], 32);
    ASSERT_EQ(zyla.params[1], 95);
    ASSERT_TRUE(published([&](const SynthState& s) {
        return s.zones[4].zyla[0].params[4] == 32 && s.zones[4].zyla[0].params[1] == 95;
    }));

    // MATRIX: the DESTINATION 1 sensitivity of control 6 one step (up, or
    // down from +63); the ring sits at design (300, 196 + 48 x 5).
    pages.page = 6;
    frame();
    const int8_t sense = pages.synth.matrix[5].depth_1;
    const ui::Vec2 ring{0.64f * 300, 0.64f * (196 + 48 * 5)};
    move(ring);
    ui::RawInput step;
    step.scroll_direct = ui::Vec2{0, sense < 63 ? 1.0f : -1.0f};
    frame(step);
    const int8_t want_sense = int8_t(sense < 63 ? sense + 1 : sense - 1);
    ASSERT_EQ(pages.synth.matrix[5].depth_1, want_sense);
    ASSERT_TRUE(published([&](const SynthState& s) { return s.matrix[5].depth_1 == want_sense; }));

    // The controllers: a wheel step on C1 is one whole gesture; a click on
    // the pad three quarters across and a quarter up holds (95, 32) for the
    // press and springs back unless the patch holds the pad.
    host.log.clear();
    wheel_at({0.64f * 300, 40 + 360});
    EXPECT_EQ(host.log, (std::vector<std::string>{"begin c1", "set c1 1/127", "end c1"}));
    host.log.clear();
    click({24 + 436.8f + 51.84f, 40 + 396.48f - 17.28f});
    std::vector<std::string> pad = {"begin pad_x", "begin pad_y", "set pad_x 95/127", "set pad_y 32/127"};
    if (!pages.synth.param_1069) pad.insert(pad.end(), {"set pad_x 64/127", "set pad_y 64/127"});
    pad.insert(pad.end(), {"end pad_x", "end pad_y"});
    EXPECT_EQ(host.log, pad);

    // OSC 2 of zone 4: PCM, then the first catalog wave in the picker (or
    // OFF when the OS lists none).
    pages.page = 2;
    pages.zone = 4;
    pages.osc_sel = 1;
    frame();
    if (pages.synth.zones[4].osc[1].osc_type != 1) {
        click(text_centre("PCM"));
        ASSERT_EQ(pages.synth.zones[4].osc[1].osc_type, 1);
        ASSERT_TRUE(published([&](const SynthState& s) { return s.zones[4].osc[1].osc_type == 1; }));
    }
    frame();
    click({300, 40 + 50});
    ASSERT_EQ(pages.picker, (native_ui::Picker{2, 1}));
    frame();
    std::optional<std::pair<ui::Vec2, uint16_t>> item;
    for (const ui::Shape& shape : ctx->shapes())
        if (shape.kind == ui::Shape::Text && shape.text.size() > 5 && shape.text[3] == ':' &&
            shape.text.substr(0, 3) != "000" && !item)
            item = {shape.rect.center(), uint16_t(std::stoi(shape.text.substr(0, 3)))};
    const uint16_t want = item ? item->second : 0;
    if (pages.synth.zones[4].osc[1].pcm_wave == want) GTEST_SKIP() << "the OS lists no other wave";
    click(item ? item->first : text_centre("000: OFF"));
    ASSERT_EQ(pages.synth.zones[4].osc[1].pcm_wave, want);
    ASSERT_TRUE(published([&](const SynthState& s) { return s.zones[4].osc[1].pcm_wave == want; }));
}

TEST_F(PagesOnTheTestOs, ARollReachesTheInstrumentVerifiedAndUndoBringsThePatchBack) {
    namespace random = native_ui::random;
    namespace random_run = native_ui::random_run;
    ASSERT_NO_FATAL_FAILURE(start_settled());
    native_ui::NativeUiState& pages = state->page_state;
    frame();
    const auto catalog = hub->synth_catalog();

    // Frames until the run is gone: the phase after each frame, the queue
    // count each frame read, and whether verifying ended by a match.
    struct Seen {
        random_run::Phase phase;
        uint64_t queued;
    };
    const auto carry = [&](SynthState target, bool is_undo) {
        std::vector<Seen> seen;
        std::optional<bool> verified;
        random_run::start(pages, std::move(target), is_undo);
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (pages.run && std::chrono::steady_clock::now() < end) {
            frame();
            if (!pages.run) break;
            seen.push_back({pages.run->phase, pages.sysex_queued});
            if (pages.run->phase == random_run::Phase::Settling && !verified) verified = pages.run->verified;
        }
        EXPECT_FALSE(pages.run);
        return std::pair{seen, verified};
    };
    const auto phase_frames = [](const std::vector<Seen>& seen, random_run::Phase p) {
        return std::count_if(seen.begin(), seen.end(), [p](const Seen& s) { return s.phase == p; });
    };

    const SynthState before = pages.synth;
    const SynthState target = random::roll_patch(before, 0x5EED, 1.0f, catalog && *catalog ? catalog->get() : nullptr);
    ASSERT_FALSE(random::same_on_table(target, before));
    const auto [seen, verified] = carry(target, false);
    ASSERT_TRUE(verified);
    EXPECT_TRUE(*verified) << "the engine never matched the roll";
    // The first frame after the messages went out read them still queued, so
    // sending waited for the engine rather than passing at once.
    const auto sending = std::find_if(seen.begin(), seen.end(),
                                      [](const Seen& s) { return s.phase == random_run::Phase::Sending; });
    ASSERT_NE(sending, seen.end());
    ASSERT_NE(sending + 1, seen.end());
    EXPECT_GT((sending + 1)->queued, 0u);
    EXPECT_EQ((sending + 1)->phase, random_run::Phase::Sending);
    // Verified well before the 2 s limit (frames are at least 15 ms apart).
    EXPECT_LT(phase_frames(seen, random_run::Phase::Verifying), 2000 / 15);
    const auto now = hub->synth_state(0);
    ASSERT_TRUE(now);
    for (size_t i = 0; i < random::TABLE.size(); ++i)
        EXPECT_TRUE(random::same_field(random::TABLE[i], now->first, target)) << "T " << i;

    // UNDO: the pre-roll state on the undo table.
    const auto [undo_seen, undo_verified] = carry(before, true);
    EXPECT_TRUE(undo_verified && *undo_verified);
    const auto after = hub->synth_state(0);
    ASSERT_TRUE(after);
    EXPECT_TRUE(random::same_on_undo_table(after->first, before));
}

}  // namespace
