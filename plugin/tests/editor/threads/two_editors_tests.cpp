// Two editor windows of two plug-in instances draw on two threads at once:
// every use of the toolkit goes through the process-wide frame lock.
#include <gtest/gtest.h>

#include <thread>

#include "plugin/tests/editor/editor_fixture.h"

namespace editor_test {
namespace {

struct Window {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<hub::Hub> hub = hub::Hub::create();
    std::shared_ptr<KwoParams> params = std::make_shared<KwoParams>(hub);
    std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
    uint64_t drawn = 0;

    // Made and dropped on the window's thread, as the window thread does.
    void run(int frames, bool panel) {
        auto ctx = ui::Context::headless(clock);
        params->skin.set(panel ? "lcd" : "hd");
        editor::State state(link, params, clock);
        editor::build(*ctx, state);
        RecordingSetter setter;
        std::string search;
        for (int i = 0; i < frames; ++i) {
            // Alternate between the instrument's screen and the pages, with
            // a new framebuffer and a gesture every frame.
            link->synth = std::pair{kwo_engine::SynthState{}, uint64_t(i + 1)};
            link->synth->first.patch_number = uint16_t(i % 512);
            link->synth->first.name = "T";
            link->fb = std::vector<uint32_t>(76'800, uint32_t(i));
            if (i % 2) state.page_state.forget_engine();
            state.gain_edits.push_back({kwo_plugin::ControllerEdit::Set, uint8_t(i & 1), 0.5f});
            ui::RawInput in;
            in.pointer = ui::Vec2{float(i % 640), float(i % 480)};
            if (i % 7 == 0) in.buttons = {{0, true}};
            if (i % 7 == 3) in.buttons = {{0, false}};
            in.wheel_notches_y = i % 11 == 0 ? 1.0f : 0.0f;
            in.typed = i % 5 == 0 ? "ab" : "";
            in.backspaces = i % 5 == 2 ? 1 : 0;
            ctx->run_frame(in, [&](ui::Ui& ui) {
                editor::update(ui, setter, state);
                // A toolkit window with a text editor over the canvas.
                ui.text_edit({{10, 10}, {200, 30}}, ui.id("search"), search, {13, ui::Family{}}, i == 0);
            });
            drawn += ctx->shapes().size();
            clock->advance(std::chrono::milliseconds(15));
        }
        EXPECT_EQ(setter.calls.size(), size_t(frames));
        EXPECT_FALSE(search.empty());
        hub->stop();
    }
};

TEST(TwoEditors, DrawOnTwoThreads) {
    QuietSettings env;
    kwo_plugin::update::STARTED.store(true);
    Window a, b;
    std::thread ta([&] { a.run(500, false); });
    std::thread tb([&] { b.run(500, true); });
    ta.join();
    tb.join();
    EXPECT_GT(a.drawn, 500u);
    EXPECT_GT(b.drawn, 0u);
}

}  // namespace
}  // namespace editor_test
