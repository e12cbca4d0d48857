// The editor frame's steps against the fake link: a new engine, the card of
// the engine slot, engine sync, the screen image, build, dispatch and the
// hand-over of gestures.
#include <gtest/gtest.h>

#include "plugin/tests/editor/editor_fixture.h"

namespace editor_test {
namespace {

using kwo_engine::panel::Analog;
using native_ui::NativeAction;

class FrameTest : public EditorTest {
  protected:
    // Reads the texture made by build, so make() has to come first. Null if the context has no
    // record of it.
    const ui::RecordingTextures::Entry* screen() { return ctx->recording()->find(*state->screen_texture); }
    // Uses the same point as released(), so that only the button changes between the two.
    static ui::RawInput held() {
        ui::RawInput in;
        in.pointer = ui::Vec2{10, 10};
        in.buttons = {{0, true}};
        return in;
    }
    static ui::RawInput released() {
        ui::RawInput in;
        in.pointer = ui::Vec2{10, 10};
        in.buttons = {{0, false}};
        return in;
    }
};

TEST_F(FrameTest, ANewEngineStartsThePagesAfreshAndGetsTheAnalogValuesOnceItIsInItsSlot) {
    make();
    link->synth = synth(4, 7);
    link->fb = std::vector<uint32_t>(76'800, 0x123456);
    link->catalog = std::make_shared<const kwo_engine::SynthCatalog>();
    link->snap.status = kwo_engine::Running{};
    // There is an engine here, but the start count is still the one the editor knows, so no analog
    // values are sent.
    frame();
    ASSERT_TRUE(state->page_state.synced);
    ASSERT_TRUE(state->catalog.has_value());
    EXPECT_TRUE(link->inputs.empty());
    // Each channel gets a value of its own, 100 to 131, so that a swapped channel would show.
    for (uint16_t ch = 0; ch < 32; ++ch) state->adc_values[ch] = uint16_t(100 + ch);

    // The Hub counts the start before its engine is in the slot.
    link->starts = 1;
    // The old engine's answers go as well, so whatever the state still held after the next frame
    // would be left over from that engine.
    link->snap.status.reset();
    link->synth.reset();
    link->fb.reset();
    link->catalog.reset();
    frame();
    EXPECT_EQ(state->engine_starts_seen, 1u);
    EXPECT_FALSE(state->page_state.synced);
    EXPECT_EQ(state->page_state.seen_generation, 0u);
    EXPECT_TRUE(state->last_framebuffer.empty());
    EXPECT_FALSE(state->catalog.has_value());
    EXPECT_TRUE(link->inputs.empty()) << "sent to no engine";
    // Waiting does not use up the send: after a second frame without an engine the values are
    // still owed.
    frame();
    EXPECT_TRUE(link->inputs.empty());

    // Booting is enough: a status means that the engine is in its slot, so the values go out
    // before it is running.
    link->snap.status = kwo_engine::Booting{10};
    frame();
    // Channels 0 to 31 in rising order without 11, which makes 31 inputs; the 111 stored for
    // channel 11 must not be sent.
    std::vector<kwo_engine::PanelInput> want;
    for (uint8_t ch = 0; ch < 32; ++ch)
        if (ch != 11) want.push_back(Analog{ch, uint16_t(100 + ch)});
    EXPECT_EQ(link->inputs, want);
    frame();
    EXPECT_EQ(link->inputs.size(), want.size()) << "sent once";
}

TEST_F(FrameTest, FollowsTheCardOfTheEngineSlot) {
    make();
    link->synth = synth(1, 3);
    link->fb = std::vector<uint32_t>(10, 0xFFFFFF);
    frame();
    ASSERT_TRUE(state->page_state.synced);
    // Only the running card changes. The slot's card and the start count stay as they were, so the
    // reset that follows comes from this alone.
    link->running.value = 2;
    link->synth.reset();
    link->fb.reset();
    frame();
    EXPECT_EQ(state->card, 2);
    EXPECT_FALSE(state->page_state.synced);
    EXPECT_TRUE(state->last_framebuffer.empty());
    // This 2 is not the card's number: the kind is also 2 after a build with card 0, and with card
    // 1 while no data of that card have been taken.
    EXPECT_EQ(state->card_state.kind, 2);
}

TEST_F(FrameTest, EngineSyncPassesStampsAndHoldsStatesWhileAButtonIsDown) {
    make();
    link->synth = synth(5, 9, "FIRST");
    link->queued = 3;
    link->silent = true;
    frame();
    // An editor that holds nothing asks with 0, so generation 9 is news to it.
    EXPECT_EQ(link->synth_since.back(), 0u);
    EXPECT_EQ(state->page_state.seen_generation, 9u);
    EXPECT_EQ(state->page_state.synth.name, "FIRST");
    // One answer of the link reaches two places: `silent` becomes mute_settled for the pages and
    // output_muted for the card, and the queue length goes to both.
    EXPECT_TRUE(state->page_state.mute_settled);
    EXPECT_EQ(state->page_state.sysex_queued, 3u);
    EXPECT_TRUE(state->card_state.output_muted);
    EXPECT_EQ(state->card_state.sysex_queued, 3u);

    // The same patch while the button is held waits, offered again each frame.
    link->synth = synth(5, 10, "SECOND");
    frame(held());
    frame(held());
    // The stamp stays at 9 during the hold. If the editor took 10 as seen before showing it, the
    // link would not offer that state again and it would be lost.
    EXPECT_EQ(link->synth_since.back(), 9u);
    EXPECT_EQ(state->page_state.synth.name, "FIRST");
    frame(released());
    // The state that waited is taken in the very frame in which the button comes up.
    EXPECT_EQ(state->page_state.synth.name, "SECOND");
    EXPECT_EQ(state->page_state.seen_generation, 10u);
    EXPECT_TRUE(link->card_since.empty()) << "no card image asked for without a card";
}

TEST_F(FrameTest, CardDataOfAnotherKindIsDropped) {
    // The running card, the slot's card and the parameter agree before make(), so the state starts
    // with card 1 and no change of card clears data in the frames below.
    link->running.value = 1;
    link->slot.value = 1;
    params->card.field.set("md1");
    make();
    ASSERT_EQ(state->card, 1);
    const kwo_engine::Bytes bytes(448, 5), known(448, 1);
    // The last member is the kind, which counts from 0 where the card counts from 1. Kind 1
    // therefore goes with card 2 and is dropped while card 1 is in.
    link->card = std::tuple{kwo_engine::Bytes(654, 1), kwo_engine::Bytes(654, 1), uint64_t(4), uint8_t(1)};
    link->names = std::tuple{std::vector<std::optional<std::string>>(64, "MD2"), uint64_t(6), uint8_t(1)};
    frame();
    EXPECT_EQ(state->card_state.kind, 2);
    // Dropped data leave nothing behind, not even their stamp 4; a stamp taken from the wrong card
    // could hide data of the right one.
    EXPECT_EQ(state->card_state.generation, 0u);
    EXPECT_FALSE(state->card_state.names.has_value());
    link->card = std::tuple{bytes, known, uint64_t(5), uint8_t(0)};
    link->names = std::tuple{std::vector<std::optional<std::string>>(64, "MD1"), uint64_t(7), uint8_t(0)};
    frame();
    EXPECT_EQ(state->card_state.kind, 0);
    EXPECT_EQ(state->card_state.generation, 5u);
    EXPECT_EQ(state->card_state.image, bytes);
    // The map marks all 448 bytes as known, which makes the image complete.
    EXPECT_TRUE(state->card_state.complete);
    ASSERT_TRUE(state->card_state.names.has_value());
    EXPECT_EQ(state->card_state.names_generation, 7u);
    EXPECT_TRUE(editor::pages_ready(*state));
    frame();
    // The image and the names have stamps of their own, 5 and 7, and each goes back with its own
    // query.
    EXPECT_EQ(link->card_since.back(), 5u);
    EXPECT_EQ(link->names_since.back(), 7u);
}

TEST_F(FrameTest, TheScreenImage) {
    make();
    const auto* tex = screen();
    ASSERT_NE(tex, nullptr);
    EXPECT_EQ(tex->name, "kwo-lcd");
    EXPECT_EQ(tex->options, (ui::TextureOptions{true, true, false}));
    EXPECT_EQ(tex->image, editor::screen_image({}));
    // Counting from here leaves out the uploads made while building.
    const uint64_t created = tex->uploads;

    // A short framebuffer: its pixels, then opaque black.
    link->fb = std::vector<uint32_t>{0x00112233, 0x00ABCDEF, 0xFF000001};
    frame();
    tex = screen();
    EXPECT_EQ(tex->uploads, created + 1);
    EXPECT_EQ(tex->options, (ui::TextureOptions{true, true, false}));
    // Four pixels of four bytes. A word gives red, green and blue from its lower three bytes, so
    // 0x00112233 becomes 11 22 33; its top byte is dropped and alpha is 255 for 0x00 and 0xFF
    // alike. The fourth pixel lies beyond the three words and is filled in.
    const std::vector<uint8_t> head(tex->image.rgba.begin(), tex->image.rgba.begin() + 16);
    EXPECT_EQ(head, (std::vector<uint8_t>{0x11, 0x22, 0x33, 255, 0xAB, 0xCD, 0xEF, 255, 0, 0, 1, 255, 0, 0, 0,
                                          255}));
    EXPECT_EQ(tex->image.rgba.size(), 320u * 240 * 4);
    EXPECT_EQ(tex->image.rgba.back(), 255);
    // The words are kept as they came, without the filling, because the next frame compares words
    // and not images.
    EXPECT_EQ(state->last_framebuffer, *link->fb);

    // The same words again are not uploaded.
    frame();
    EXPECT_EQ(screen()->uploads, created + 1);
    // The added 0 draws as opaque black, just like the filling it replaces. The picture is the
    // same, but the words differ, and that alone causes an upload.
    link->fb->push_back(0);
    frame();
    EXPECT_EQ(screen()->uploads, created + 2);

    // While the pages are shown no framebuffer is fetched.
    link->synth = synth(0, 1);
    frame();
    ASSERT_TRUE(editor::pages_ready(*state));
    // Counted only once the pages are ready, as the frame that made them so may still have fetched
    // one.
    const uint64_t calls = link->framebuffer_calls;
    frame();
    frame();
    EXPECT_EQ(link->framebuffer_calls, calls);

    // The panel skin never shows the pages.
    editor::set_skin_mode(*state, editor::SkinMode::Lcd);
    frame();
    EXPECT_EQ(link->framebuffer_calls, calls + 1);
}

TEST_F(FrameTest, BuildResetsWhatCameFromTheEngineAndKeepsTheRest) {
    make();
    link->synth = synth(2, 3);
    link->fb = std::vector<uint32_t>(76'800, 0xFFFFFF);
    frame();
    ASSERT_TRUE(state->page_state.synced);
    state->file_message = editor::FileMessage{"Sent 3 messages.", false};
    state->adc_values[3] = 77;
    state->setup_open = true;
    // The zone sits in the same page_state as the sync flag and the generation, but it does not
    // come from the engine, so it has to survive while those two are reset.
    state->page_state.zone = 5;
    // Changed after the first build, to show that build reads the parameter again: "green" comes
    // out as 2.
    params->backlight.set("green");
    editor::build(*ctx, *state);
    EXPECT_FALSE(state->page_state.synced);
    EXPECT_EQ(state->page_state.seen_generation, 0u);
    EXPECT_EQ(state->page_state.zone, 5);
    EXPECT_TRUE(state->last_framebuffer.empty());
    EXPECT_EQ(screen()->image, editor::screen_image({}));
    EXPECT_EQ(state->card_state.kind, 2);
    EXPECT_EQ(state->file_message, (editor::FileMessage{"Sent 3 messages.", false}));
    EXPECT_EQ(state->adc_values[3], 77);
    EXPECT_TRUE(state->setup_open);
    EXPECT_EQ(state->backlight, 2);
}

TEST_F(FrameTest, DispatchRunsActionsInOrder) {
    make();
    const kwo_engine::Bytes a{0xF0, 1, 0xF7}, b{0xC0, 2};
    link->now = 77;
    native_ui::Actions actions{NativeAction::MidiRaw{a},  NativeAction::ToggleSetup{},
                               NativeAction::MidiRaw{b},  NativeAction::HoldMute{},
                               NativeAction::RenewMute{}, NativeAction::EndMute{},
                               NativeAction::Panic{}};
    editor::dispatch(*state, actions);
    // dispatch empties the list it is given, so an action cannot run a second time from it.
    EXPECT_TRUE(actions.empty());
    EXPECT_EQ(link->midi, (std::vector<kwo_engine::Bytes>{a, b}));
    EXPECT_TRUE(state->setup_open);
    // Takes the last six to leave out calls made earlier. Seven actions make six calls because
    // ToggleSetup changes only the state.
    std::vector<std::string> tail(link->calls.end() - 6, link->calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"send_midi_raw", "send_midi_raw", "hold_mute 77",
                                              "renew_mute 77", "end_mute 77", "panic"}));
    native_ui::Actions twice{NativeAction::ToggleSetup{}, NativeAction::ToggleSetup{},
                             NativeAction::ShowLcd{}};
    editor::dispatch(*state, twice);
    // Setup was open after the first list, and two toggles bring it back to open.
    EXPECT_TRUE(state->setup_open);
    EXPECT_EQ(state->skin, editor::SkinMode::Lcd);
}

// Gestures reach the setter after the frame's drawing, gain before controllers.
TEST_F(FrameTest, GesturesReachTheHostAfterDrawingGainFirst) {
    struct SharedLog : editor::ParamSetter {
        // Points to the link's own call list, so that gestures and Hub calls land in one order;
        // two lists could not show which came first. It has to be set before the first gesture.
        std::vector<std::string>* log;
        void begin(std::string_view id) override { log->push_back("begin " + std::string(id)); }
        void set_normalized(std::string_view id, float v) override {
            log->push_back(kwo::strfmt("set %.*s %g", int(id.size()), id.data(), double(v)));
        }
        void end(std::string_view id) override { log->push_back("end " + std::string(id)); }
    } shared;
    shared.log = &link->calls;
    make();
    using E = kwo_plugin::ControllerEdit;
    // Gain and controller gestures are mixed on purpose, to be sorted apart later. The gain
    // gesture of kind 7 comes out as an "end".
    native_ui::Actions actions{
        NativeAction::ControllerGesture{{E::Begin, 4, 0}},
        NativeAction::GainGesture{{E::Begin, 3, 0}},
        NativeAction::ControllerGesture{{E::Set, 4, 0.5f}},
        NativeAction::GainGesture{{E::Set, 3, 0.25f}},
        NativeAction::GainGesture{{7, 2, 0}},
        NativeAction::ControllerGesture{{E::End, 4, 0}},
        NativeAction::ControllerGesture{{E::Set, 1, 1}},
    };
    editor::dispatch(*state, actions);
    // Only the calls made by the frame below are to be compared.
    link->calls.clear();
    // The frame's drawing makes one recorded call: the package choice.
    state->package_dialog->put(editor::finished_dialog(std::vector<std::filesystem::path>{"/p.zip"}));
    // Run by hand because frame() would pass the fixture's own setter.
    ctx->run_frame({}, [&](ui::Ui& ui) { editor::update(ui, shared, *state); });
    // The Hub call comes first, then the gain edits, then the controller edits, each group in the
    // order it was queued. Gain 3 is "output" and 2 is "input"; controller 4 is "beam" and 1 is
    // "c2". The lone set of "c2" is passed on as it stands, without a begin or end added.
    const std::vector<std::string> want{"set_package_and_card /p.zip 0 keep",
                                        "begin output",
                                        "set output 0.25",
                                        "end input",
                                        "begin beam",
                                        "set beam 0.5",
                                        "end beam",
                                        "set c2 1"};
    EXPECT_EQ(link->calls, want);
    // Both queues are empty after the hand-over, so the next frame does not repeat the gestures.
    EXPECT_TRUE(state->gain_edits.empty());
    EXPECT_TRUE(state->controller_edits.empty());
}

TEST_F(FrameTest, OnlyTheFirstEditorOfTheProcessSettlesTheReleaseCheck) {
    // The fixture's constructor marks the check as started, which keeps it out of the other tests;
    // this one takes the mark back.
    kwo_plugin::update::STARTED.store(false);
    kwo_plugin::update::set_status(kwo_plugin::update::NotChecked{});
    // The animated start-up overlay would ask for repaints of its own and spoil the repaint checks
    // below.
    show_screen();
    make();
    editor::State second(link, params, clock);
    editor::build(*ctx, second);
    frame();
    EXPECT_TRUE(kwo_plugin::update::STARTED.load());
    // Disabled comes from the "enabled = false" that the fixture wrote to the settings folder.
    EXPECT_EQ(kwo_plugin::update::status(), kwo_plugin::update::Status(kwo_plugin::update::Disabled{}));
    // Put back by hand, so that a second settling would show as Disabled again.
    kwo_plugin::update::set_status(kwo_plugin::update::NotChecked{});
    ctx->run_frame({}, [&](ui::Ui& ui) { editor::update(ui, setter, second); });
    EXPECT_EQ(kwo_plugin::update::status(), kwo_plugin::update::Status(kwo_plugin::update::NotChecked{}));
    EXPECT_FALSE(ctx->repaint_after().has_value());

    kwo_plugin::update::set_status(kwo_plugin::update::Checking{});
    frame();
    // While a check is under way the editor asks to be drawn again in a second, so that its result
    // can appear without any input.
    EXPECT_EQ(ctx->repaint_after(), std::optional<native_ui::Instant>(1s));
    // The status belongs to the process and outlives this test, so it is put back.
    kwo_plugin::update::set_status(kwo_plugin::update::NotChecked{});
}

TEST_F(FrameTest, TheCanvasShowsTheScreenWithTheInfoStripOrThePages) {
    show_screen();
    make();
    ui::RawInput in;
    in.physical_size = {800, 600};
    frame(in);
    // The 320 by 240 screen at twice its size is 640 by 480. Centred in 800 by 600, that leaves 80
    // at each side and 60 above and below.
    const ui::Rect canvas{{80, 60}, {720, 540}};
    // Gives the first shape of that kind and colour, or null. The pointer goes into the context's
    // list of shapes, so it is used before the next frame is run.
    auto find = [&](ui::Shape::Kind kind, ui::Color color) -> const ui::Shape* {
        for (const auto& s : ctx->shapes())
            if (s.kind == kind && s.color == color) return &s;
        return nullptr;
    };
    ASSERT_NE(find(ui::Shape::RectFilled, ui::Color::hex(0x17191D)), nullptr);
    const ui::Shape* screen = find(ui::Shape::Texture, ui::Color::hex(0xFFFFFF));
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->rect, canvas);
    EXPECT_EQ(screen->texture, *state->screen_texture);
    EXPECT_EQ(screen->uv1, (ui::Vec2{1, 1}));
    const ui::Shape* strip = find(ui::Shape::RectFilled, ui::Color{10, 10, 10, 230});
    ASSERT_NE(strip, nullptr);
    // Sits in the canvas's top right corner: 720 less 537 makes it 183 wide, and 84 less 60 makes
    // it 24 high.
    EXPECT_EQ(strip->rect, (ui::Rect{{537, 60}, {720, 84}}));
    EXPECT_EQ(strip->corners, (std::array<float, 4>{0, 0, 0, 4}));

    link->synth = synth(41, 2, "TEST 042");
    frame(in);
    // The first frame takes in the synth state; the second is drawn with the pages ready from its
    // start.
    frame(in);
    ASSERT_TRUE(editor::pages_ready(*state));
    EXPECT_EQ(find(ui::Shape::RectFilled, ui::Color{10, 10, 10, 230}), nullptr) << "no strip over the pages";
    const ui::Shape* page = find(ui::Shape::RectFilled, ui::Color::hex(0x0A0A0A));
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->rect, canvas);
    // The page frame: its status strip starts with the zone, in the accent.
    const ui::Shape* zone = find(ui::Shape::Text, ui::Color::hex(0xFF5A1F));
    ASSERT_NE(zone, nullptr);
    EXPECT_EQ(zone->text, "Z01");
    EXPECT_NEAR(zone->rect.center().y, canvas.min.y + 12, 1e-3);
}

}  // namespace
}  // namespace editor_test
