// The Setup window: the status line, the saved-state note, each row's pick
// and its Hub call, the PATCHES row's buttons, PACKAGE, UPDATES, the ENGINE
// readouts and the ANALOG CHANNELS section, headless against the fake link,
// fake dialogs and a fake browser.
#include <cmath>
#include <fstream>

#include "plugin/native_ui/kit.h"
#include "plugin/tests/editor/editor_fixture.h"
#include "plugin/tests/editor/scripted_input.h"

namespace editor_test {
namespace {

namespace fs = std::filesystem;
using kwo_engine::Status;

// Drives the Setup window frame by frame and checks what it draws, what it stores and what it asks
// of the hub. The fixture puts a fake dialog source and URL opener into the state, opens the
// window and keeps one RawInput that carries the pointer from frame to frame. A test changes the
// snapshot, the params or the state, calls show() or click(), and then reads the areas, texts and
// tooltips of the last frame or the records of the fakes. Widgets are found by ids that are built
// here in the same nesting as in the window.
struct FakeOpener : editor::UrlOpener {
    std::vector<std::string> opened;
    void open(const std::string& url) override { opened.push_back(url); }
};

// The ids must combine the same parts in the same order as the widgets do. If a key changes on one
// side only, area() finds nothing and click() returns false.
const ui::Id SETUP = ui::combine(ui::ROOT_ID, "Setup");
ui::Id segment(std::string_view key, size_t i) {
    return ui::combine(ui::combine(ui::combine(SETUP, "kit_seg"), key), std::to_string(i));
}
// The label is part of the id, so a button whose text changes, as LOAD .SYX does while its dialog
// is open, has another id from then on.
ui::Id button(std::string_view label) { return ui::combine(ui::combine(SETUP, "outline_button"), label); }
ui::Id slider(unsigned ch) { return ui::combine(ui::combine(SETUP, kwo::strfmt("adc_%u", ch)), "slider"); }
const ui::Id ADC_HEADER = ui::combine(SETUP, "adc_header");

class Setup : public EditorTest {
  protected:
    Setup() {
        // make() comes first, since the fakes go into the state it builds. The state owns them,
        // and the raw pointers last only as long as it does.
        make();
        auto d = std::make_unique<FakeDialogs>();
        dialogs = d.get();
        state->dialogs = std::move(d);
        auto o = std::make_unique<FakeOpener>();
        opener = o.get();
        state->opener = std::move(o);
        state->setup_open = true;
        input.physical_size = {800, 900};
        show();
    }
    // One frame with the pointer where it was.
    void show() { frame(input); }
    std::optional<ui::Rect> area(ui::Id id) const {
        for (const auto& [i, r] : ctx->areas())
            if (i == id) return r;
        return std::nullopt;
    }
    void hover(ui::Vec2 p) {
        // The first frame moves the pointer and the second is drawn with it at rest; the tests
        // read their tooltips from that one.
        input.pointer = p;
        show();
        show();
    }
    // Presses and releases the primary button at `p`; the frame after shows
    // what the click changed.
    void click_at(ui::Vec2 p) {
        input.pointer = p;
        show();
        input.buttons = {{0, true}};
        show();
        input.buttons = {{0, false}};
        show();
        // buttons holds changes, not the held state, and show() sends the same input again, so a
        // release left in here would be repeated in the next frame.
        input.buttons.clear();
        show();
    }
    // The same over the widget `id`.
    bool click(ui::Id id) {
        const auto r = area(id);
        // A widget clipped away to nothing can't be clicked. True means just that the click was
        // sent: a disabled button gives true as well, and the tests then check that nothing
        // happened.
        if (!r || r->width() <= 0 || r->height() <= 0) return false;
        click_at(r->center());
        return true;
    }
    const ui::Shape* text_starting(std::string_view prefix) const {
        // The result points into the context's own shapes, so use it before the next show().
        for (const auto& s : ctx->shapes())
            if (s.kind == ui::Shape::Text && s.text.starts_with(prefix)) return &s;
        return nullptr;
    }
    bool has_tooltip(std::string_view text) const {
        const auto& t = ctx->tooltips();
        return std::find(t.begin(), t.end(), text) != t.end();
    }

    ui::RawInput input;
    FakeDialogs* dialogs = nullptr;
    FakeOpener* opener = nullptr;
};

// An error in the snapshot wins over the status, as in the first row, where the engine is Running.
// Without one, a missing status reads Starting if there is a package and No package if there is
// none. Failed brings its own text under the same Error prefix, and the boot percentage is
// rounded: 42.6 shows as 43%.
TEST(SetupStatus, TheStatusLineTable) {
    using P = std::optional<fs::path>;
    struct Case {
        std::optional<std::string> error;
        std::optional<Status> status;
        P package;
        const char* text;
        uint32_t color;
    };
    const Case cases[] = {
        {"boot failed", kwo_engine::Running{}, P{"/a.zip"}, "Error: boot failed", 0xE0362A},
        {std::nullopt, std::nullopt, std::nullopt, "No package", 0x4E4E4E},
        {std::nullopt, std::nullopt, P{"/a.zip"}, "Starting", 0xE09A2A},
        {std::nullopt, kwo_engine::Starting{}, P{"/a.zip"}, "Starting", 0xE09A2A},
        {std::nullopt, kwo_engine::Booting{42.6f}, P{"/a.zip"}, "Booting 43%", 0xE09A2A},
        {std::nullopt, kwo_engine::Loading{}, P{"/a.zip"}, "Loading snapshot", 0xE09A2A},
        {std::nullopt, kwo_engine::Running{}, P{"/a.zip"}, "Ready", 0x5AA42F},
        {std::nullopt, kwo_engine::Failed{"no flash"}, P{"/a.zip"}, "Error: no flash", 0xE0362A},
    };
    for (const Case& c : cases) {
        hub::Snapshot snap;
        snap.error = c.error;
        snap.status = c.status;
        snap.package = c.package;
        const auto [text, color] = editor::status_line_text(snap);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(color, ui::Color::hex(c.color)) << c.text;
    }
}

TEST_F(Setup, ALongStatusIsShortenedWithTheFullTextOnHover) {
    // The snapshot holds the bare message and the line adds the prefix, so the tooltip must have
    // all 207 characters.
    const std::string long_error = "Error: " + std::string(200, 'x');
    link->snap.error = std::string(200, 'x');
    show();
    const ui::Shape* shown = text_starting("Error: ");
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->text.ends_with("\u2026"));
    EXPECT_LE(shown->rect.width(), 406.5f);
    const auto line = area(ui::combine(SETUP, "setup_status"));
    ASSERT_TRUE(line);
    hover(line->center());
    EXPECT_TRUE(has_tooltip(long_error));

    link->snap.error = "short";
    // The pointer still rests on the line, so the empty tooltip list shows that a text that fits
    // gets none.
    show();
    EXPECT_EQ(text_starting("Error: ")->text, "Error: short");
    EXPECT_TRUE(ctx->tooltips().empty());
}

TEST_F(Setup, TheSavedStateNoteIsShownOnlyWhenThereIsOne) {
    EXPECT_FALSE(text_starting("Saved state not used"));
    link->note = "Saved state not used: it is damaged. Started fresh.";
    show();
    EXPECT_TRUE(text_starting("Saved state not used"));
}

TEST_F(Setup, TheMDeckRowResetsThePagesAndTellsTheHub) {
    const char* names[] = {"qforma", "md1", "md2"};
    // The order 1, 2, 0 makes each pick a change and ends on card 0, which the last part needs as
    // the selected one.
    for (size_t pick : {1, 2, 0}) {
        SCOPED_TRACE(names[pick]);
        // Leftovers of the old card's pages, which the pick has to drop so that they are not taken
        // for the new card's.
        state->last_framebuffer = {1, 2, 3};
        state->page_state.synced = true;
        link->calls.clear();
        ASSERT_TRUE(click(segment("card", pick)));
        EXPECT_EQ(state->card, pick);
        EXPECT_EQ(params->card.field.get(), names[pick]);
        EXPECT_FALSE(state->page_state.synced);
        EXPECT_TRUE(state->last_framebuffer.empty());
        EXPECT_EQ(link->calls_of("set_card"), std::vector<std::string>{kwo::strfmt("set_card %zu", pick)});
        link->running = kwo_engine::CardMode{uint8_t(pick)};
    }
    // The selected segment does nothing.
    link->calls.clear();
    // Not a card name, so a write by the click would replace it and be seen.
    params->card.field.set("kept");
    ASSERT_TRUE(click(segment("card", 0)));
    EXPECT_EQ(params->card.field.get(), "kept");
    EXPECT_TRUE(link->calls_of("set_card").empty());
}

TEST_F(Setup, TheOtherRowsWriteTheirTexts) {
    ASSERT_TRUE(click(segment("backlight", 2)));
    EXPECT_EQ(state->backlight, 2);
    EXPECT_EQ(params->backlight.get(), "green");
    params->backlight.set("kept");
    ASSERT_TRUE(click(segment("backlight", 2)));
    EXPECT_EQ(params->backlight.get(), "kept");

    // Only the exact "off" is off.
    for (const char* on : {"OFF", "off ", "", "on"}) {
        SCOPED_TRACE(on);
        params->daw_sync.set(on);
        ASSERT_TRUE(click(segment("daw_sync", 0)));
        EXPECT_EQ(params->daw_sync.get(), on);
    }
    ASSERT_TRUE(click(segment("daw_sync", 1)));
    EXPECT_EQ(params->daw_sync.get(), "off");
    ASSERT_TRUE(click(segment("daw_sync", 1)));
    EXPECT_EQ(params->daw_sync.get(), "off");
    ASSERT_TRUE(click(segment("daw_sync", 0)));
    EXPECT_EQ(params->daw_sync.get(), "on");

    // A buffer mode other than 1 and 2 shows NORMAL.
    hub->buffer_mode.store(7);
    // NORMAL is already selected for mode 7, so the click writes neither the text nor the mode.
    ASSERT_TRUE(click(segment("buffer", 0)));
    EXPECT_EQ(params->buffer.field.get(), "");
    EXPECT_EQ(hub->buffer_mode.load(), 7);
    ASSERT_TRUE(click(segment("buffer", 2)));
    EXPECT_EQ(params->buffer.field.get(), "lowest");
    EXPECT_EQ(hub->buffer_mode.load(), 2);

    link->calls.clear();
    ASSERT_TRUE(click(segment("skin", 1)));
    EXPECT_EQ(state->skin, editor::SkinMode::Lcd);
    EXPECT_EQ(params->skin.get(), "lcd");
    EXPECT_EQ(link->calls_of("set_hd_wanted"), std::vector<std::string>{"set_hd_wanted false"});
}

// A fixed margin can't give both values: 600 less 130 is 470, but 200 less 130 would be 70, where
// 120 is expected.
TEST(SetupScroll, TheScrollAreasLargestHeight) {
    EXPECT_EQ(editor::setup_scroll_max(200), 120);
    EXPECT_EQ(editor::setup_scroll_max(600), 470);
}

TEST_F(Setup, ThePatchesButtonsOpenTheirDialogs) {
    ASSERT_TRUE(click(button("LOAD .SYX")));
    ASSERT_EQ(dialogs->opened.size(), 1u);
    EXPECT_EQ(dialogs->opened[0].title, "Load a SysEx patch file");
    EXPECT_EQ(dialogs->opened[0].filter, "SysEx (.syx)");
    EXPECT_EQ(dialogs->opened[0].extensions, (std::vector<std::string>{"syx", "SYX"}));
    EXPECT_FALSE(dialogs->opened[0].several);
    EXPECT_FALSE(area(button("LOAD .SYX")));
    // The pending one is disabled.
    ASSERT_TRUE(click(button("CHOOSING\u2026")));
    EXPECT_EQ(dialogs->opened.size(), 1u);

    // This dialog opens while the .SYX one is still pending, so one button does not block the
    // other.
    ASSERT_TRUE(click(button("LOAD .P00")));
    ASSERT_EQ(dialogs->opened.size(), 2u);
    EXPECT_EQ(dialogs->opened[1].title, "Load Q-Forma patches (select several to load a whole project)");
    EXPECT_EQ(dialogs->opened[1].filter, "Q-Forma patch (.p00)");
    EXPECT_EQ(dialogs->opened[1].extensions, (std::vector<std::string>{"p00", "P00"}));
    EXPECT_TRUE(dialogs->opened[1].several);
    dialogs->finish(std::nullopt);
    show();
    // Disabled while a load waits for its answer.
    state->pending_patch_load = editor::PendingPatchLoad{};
    // Started at the clock's present time, so no waiting time has passed yet. The button keeps its
    // label, but the click opens nothing.
    state->pending_patch_load->started = clock->now();
    ASSERT_TRUE(click(button("LOAD .P00")));
    EXPECT_EQ(dialogs->opened.size(), 2u);
    // Absent with a card.
    state->pending_patch_load.reset();
    link->running = kwo_engine::CardMode{1};
    show();
    EXPECT_FALSE(area(button("LOAD .P00")));
}

TEST_F(Setup, CancelMarksTheRunningTransfer) {
    state->sysex_running = true;
    // What was sent is the total less the remaining bytes: 100 - 60 gives the 40 in the label, and
    // CANCEL keeps that 40 in sysex_sent.
    state->sysex_total = 100;
    link->snap.status = kwo_engine::Running{};
    link->remaining = 60;
    show();
    EXPECT_TRUE(text_starting("LOADING 40 / 100"));
    ASSERT_TRUE(click(button("CANCEL")));
    EXPECT_TRUE(state->sysex_cancelled);
    EXPECT_EQ(state->sysex_sent, 40u);
    EXPECT_EQ(link->calls_of("cancel_sysex_file").size(), 1u);
}

TEST_F(Setup, TheFileMessageUnderTheButtons) {
    state->file_message = editor::FileMessage{"Sent 3 messages.", false};
    show();
    const ui::Shape* m = text_starting("Sent 3 messages.");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->color, ui::Color::hex(0x8A8A8A));
    state->file_message = editor::FileMessage{"The synth is not running.", true};
    show();
    EXPECT_EQ(text_starting("The synth is not running.")->color, ui::Color::hex(0xE0362A));
}

TEST_F(Setup, ALongPackageNameIsShortenedBesideItsButton) {
    const std::string name = std::string(120, 'n') + ".zip";
    link->snap.package = fs::path("/packages") / name;
    show();
    const ui::Shape* shown = text_starting("nnn");
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->text.ends_with("\u2026"));
    const auto b = area(button("CHOOSE\u2026"));
    ASSERT_TRUE(b);
    // The name and its button together take at most 310 points, with at least 10 between them. The
    // extra hundredth is slack for float rounding.
    EXPECT_LE(b->max.x - shown->rect.min.x, 310.01f);
    EXPECT_GE(b->min.x - shown->rect.max.x, 9.99f);
    hover(shown->rect.center());
    EXPECT_TRUE(has_tooltip("/packages/" + name));

    ASSERT_TRUE(click(button("CHOOSE\u2026")));
    ASSERT_EQ(dialogs->opened.size(), 1u);
    EXPECT_EQ(dialogs->opened[0].title, "Choose your Q-Forma NQ OS package");
    EXPECT_EQ(dialogs->opened[0].filter, "Q-Forma OS package (ZIP)");
    EXPECT_EQ(dialogs->opened[0].extensions, std::vector<std::string>{"zip"});
    EXPECT_TRUE(area(button("CHOOSING\u2026")));

    link->snap.package.reset();
    show();
    EXPECT_TRUE(text_starting("No package chosen"));
}

TEST_F(Setup, UpdatesWritesTheRecordAndSettles) {
    // A check done a moment ago: settling starts none.
    update::Record record;
    record.enabled = true;
    // Taken from the real clock, because a fixed time would grow old and turning updates on could
    // then start a real check.
    record.checked = uint64_t(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    const fs::path file = env.settings() / "update.txt";
    std::ofstream(file) << update::record_text(record);
    update::set_status(update::UpToDate{});
    show();
    ASSERT_TRUE(click(segment("updates", 1)));
    // Read back from the disk, which shows that the record was saved as well as the status
    // changed.
    EXPECT_FALSE(update::read_record().enabled);
    EXPECT_EQ(update::status(), update::Status(update::Disabled{}));
    EXPECT_TRUE(text_starting("Off"));
    // The selected segment writes nothing.
    fs::remove(file);
    // With the file gone, a write by this click would create it again.
    ASSERT_TRUE(click(segment("updates", 1)));
    EXPECT_FALSE(fs::exists(file));
    // The record has to be off for the next click to be a change. It keeps the recent check time,
    // so turning updates on finds no check due.
    std::ofstream(file) << update::record_text(update::Record{false, record.checked, std::nullopt});
    ASSERT_TRUE(click(segment("updates", 0)));
    EXPECT_TRUE(update::read_record().enabled);
    EXPECT_FALSE(update::IN_FLIGHT.load());
    EXPECT_NE(update::status(), update::Status(update::Disabled{}));
    // The status outlives this fixture, so it is put back for the tests that run later in the same
    // process.
    update::set_status(update::NotChecked{});
}

TEST_F(Setup, EachUpdateStatusText) {
    struct Case {
        update::Status status;
        const char* text;
        uint32_t color;
    };
    // Newer has to stay the last row, because the click after the loop needs the button that comes
    // with it.
    const Case cases[] = {
        {update::NotChecked{}, "Not checked yet", 0x8A8A8A},
        {update::Disabled{}, "Off", 0x8A8A8A},
        {update::Checking{}, "Checking\u2026", 0x8A8A8A},
        {update::UpToDate{}, "Up to date (v0.1.10)", 0x8A8A8A},
        {update::Failed{}, "Couldn't reach GitHub", 0xEDEDED},
        {update::Newer{"v0.2.0", "https://example.org/r/v0.2.0", {0, 2, 0}},
         "v0.2.0 is out (you have v0.1.10)", 0xFF5A1F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        update::set_status(c.status);
        show();
        const ui::Shape* t = text_starting(c.text);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->color, ui::Color::hex(c.color));
    }
    // The status from the last row still stands, and the click opens the link which that status
    // carries.
    ASSERT_TRUE(click(button("DOWNLOAD")));
    EXPECT_EQ(opener->opened, std::vector<std::string>{"https://example.org/r/v0.2.0"});
    update::set_status(update::NotChecked{});
}

TEST_F(Setup, TheEngineReadouts) {
    link->latency = 12.34f;
    auto texts = editor::engine_texts(*state, link->snap);
    // Without a status, speed and cpu have no value and show a dash, while dropouts start at 0 and
    // the latency is shown all the same.
    EXPECT_EQ(texts.speed, "\u2013");
    EXPECT_EQ(texts.cpu, "\u2013");
    EXPECT_EQ(texts.dropouts, "0");
    EXPECT_EQ(texts.latency, "12.3 ms");
    link->snap.status = kwo_engine::Running{};
    kwo_engine::Stats stats;
    stats.underruns = 3;
    stats.missing_frames = 512;
    link->snap.stats = stats;
    // Both are ratios: 1.004 rounds to 1.00, and 0.004 is 0.4 percent, which rounds to 0%.
    state->speed = 1.004;
    state->cpu = 0.004;
    texts = editor::engine_texts(*state, link->snap);
    EXPECT_EQ(texts.speed, "1.00\u00D7");
    EXPECT_EQ(texts.cpu, "0%");
    EXPECT_EQ(texts.dropouts, "3");
    EXPECT_EQ(texts.dropouts_hover, "512 frames");
    // The stats are still in the snapshot, but the speed is shown only for a Running engine.
    link->snap.status = kwo_engine::Booting{};
    texts = editor::engine_texts(*state, link->snap);
    EXPECT_EQ(texts.speed, "\u2013");
    // The missing frames on hover.
    link->snap.status = kwo_engine::Running{};
    state->speed = 1.004;
    show();
    const auto d = area(ui::combine(SETUP, "DROPOUTS"));
    ASSERT_TRUE(d);
    hover(d->center());
    EXPECT_TRUE(has_tooltip("512 frames"));
}

TEST_F(Setup, AnalogChannelsLayoutAndSending) {
    EXPECT_FALSE(area(slider(0)));
    ASSERT_TRUE(click(ADC_HEADER));
    ASSERT_TRUE(area(slider(0)));
    // Four a row, 0-3 first and 28-31 last.
    for (unsigned row = 0; row < 8; ++row)
        for (unsigned col = 1; col < 4; ++col) {
            EXPECT_EQ(area(slider(row * 4 + col))->min.y, area(slider(row * 4))->min.y);
            EXPECT_GT(area(slider(row * 4 + col))->min.x, area(slider(row * 4 + col - 1))->min.x);
        }
    EXPECT_GT(area(slider(28))->min.y, area(slider(24))->min.y);
    EXPECT_FALSE(area(slider(32)));
    // Channel 11 never sends, and says why.
    link->inputs.clear();
    const ui::Rect boot = *area(slider(11));
    hover(boot.center());
    EXPECT_TRUE(has_tooltip("Boot channel: the system OS waits for it, so it stays at 0."));
    // Press, drag to the right end and release: on a slider that works, this would set a high
    // value and send it.
    input.buttons = {{0, true}};
    show();
    input.pointer = ui::Vec2{boot.max.x - 1, boot.center().y};
    input.buttons.clear();
    show();
    input.buttons = {{0, false}};
    show();
    input.buttons.clear();
    EXPECT_EQ(state->adc_values[11], 0);
    EXPECT_TRUE(link->inputs.empty());
    // A click at the current value sends nothing; a drag sends each change.
    const ui::Rect r = *area(slider(5));
    // The handle's centre at the start: 5 points for the end plus 11 of the 22 points of travel.
    // 11 / 22 * 1023 is 511.5, which rounds to 512, the value the channel already has, so the
    // press sends nothing.
    input.pointer = ui::Vec2{r.min.x + 16, r.center().y};
    show();
    input.buttons = {{0, true}};
    show();
    // With no change sent, the button stays held, and the moves below are a drag.
    input.buttons.clear();
    EXPECT_TRUE(link->inputs.empty());
    std::vector<kwo_engine::PanelInput> want;
    for (int i = 1; i <= 4; ++i) {
        // Each move of 2 points adds 2 / 22 * 1023 = 93 to the value, so each one has something to
        // send.
        input.pointer = ui::Vec2{r.min.x + 16 + 2.0f * float(i), r.center().y};
        show();
        // The handle's centre travels 22 points, 5 inside each end.
        const uint16_t v = uint16_t(std::lround((11 + 2.0 * i) / 22 * 1023));
        EXPECT_EQ(state->adc_values[5], v);
        want.push_back(kwo_engine::panel::Analog{5, v});
    }
    input.buttons = {{0, false}};
    show();
    EXPECT_EQ(link->inputs, want);
}

TEST_F(Setup, OpeningTheAnalogChannelsScrollsTheirHeaderIntoView) {
    input.physical_size = {800, 320};
    show();
    show();
    // To the bottom, then 10 points back up: the header's bottom is cut.
    input.pointer = ui::Vec2{400, 150};
    // Far more than the content can scroll, so it stops at the bottom. The pointer was put over
    // the window first, so that the scroll goes to it.
    input.scroll_direct = ui::Vec2{0, -10'000};
    show();
    input.scroll_direct = ui::Vec2{0, 10};
    show();
    input.scroll_direct.reset();
    show();
    const ui::Rect cut = *area(ADC_HEADER);
    // area() gives the visible part, so a height between 2 and the full 22 proves that the header
    // is cut, and that a click 2 points below its top still hits it.
    ASSERT_GT(cut.height(), 2);
    ASSERT_LT(cut.height(), 22);
    click_at({cut.center().x, cut.min.y + 2});
    const ui::Rect opened = *area(ADC_HEADER);
    EXPECT_EQ(opened.height(), 22);
    EXPECT_TRUE(area(slider(0)));
    // Closing does not scroll.
    click_at(opened.center());
    EXPECT_FALSE(area(slider(0)));
    EXPECT_EQ(area(ADC_HEADER)->min.y, opened.min.y);
}

TEST_F(Setup, TheCloseCrossAndTheWindowsPlace) {
    const auto cross = area(ui::combine(ui::combine(SETUP, "popover_close"), "SETUP"));
    ASSERT_TRUE(cross);
    const auto window = area(ui::combine(ui::ROOT_ID, "setup_window"));
    ASSERT_TRUE(window);
    EXPECT_EQ(window->min.y, 48);
    EXPECT_EQ(window->width(), 456);
    EXPECT_EQ(window->min.x, (800 - 456) / 2);
    EXPECT_LE(window->max.y, 900);
    ASSERT_TRUE(click(ui::combine(ui::combine(SETUP, "popover_close"), "SETUP")));
    EXPECT_FALSE(state->setup_open);
    // click() ends with a frame after the release, so the closed window is already gone from the
    // areas.
    EXPECT_FALSE(area(ui::combine(ui::ROOT_ID, "setup_window")));
}

}  // namespace
}  // namespace editor_test
