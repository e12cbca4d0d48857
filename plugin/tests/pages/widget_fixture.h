#pragma once
// A headless context for one widget at a time: the body runs every frame,
// the input is scripted a frame at a time, the pointer and Shift carry over.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugin/native_ui.h"
#include "plugin/native_ui/kit.h"
#include "plugin/skin.h"
#include "plugin/ui.h"

namespace pages_test {

namespace ui = kwo_plugin::ui;
namespace kit = kwo_plugin::native_ui::kit;
using kwo_plugin::native_ui::ManualClock;
using ui::Vec2;

class WidgetTest : public ::testing::Test {
  protected:
    WidgetTest() {
        kwo_plugin::skin::register_fonts(*ctx);
        // Ask for every size once; the atlas has them from the next frame.
        frame([](ui::Ui& ui) {
            for (float size :
                 {7.5f, 8.0f, 9.5f, 11.0f, 11.37f, 12.0f, 13.0f, 15.0f, 16.53f, 17.0f, 56.0f, 64.0f})
                kit::text_width(ui, kit::mono(ui, size), "0"),
                    kit::text_width(ui, kit::proportional(ui, size), "0");
        });
        frame([](ui::Ui&) {});
    }

    using Body = std::function<void(ui::Ui&)>;
    // One frame; `in` gives the button changes and the scroll delta.
    void frame(const Body& body, ui::RawInput in = {}) {
        if (in.pointer) pointer = in.pointer;
        in.pointer = pointer;
        in.shift = shift;
        ctx->run_frame(in, body);
        clock->advance(std::chrono::milliseconds(16));
    }
    void move(const Body& body, Vec2 p) {
        ui::RawInput in;
        in.pointer = p;
        frame(body, in);
    }
    void press(const Body& body, bool down) {
        ui::RawInput in;
        in.buttons = {{0, down}};
        frame(body, in);
    }
    void wheel(const Body& body, float s) {
        ui::RawInput in;
        in.scroll_direct = Vec2{0, s};
        frame(body, in);
    }
    void click(const Body& body, Vec2 p) {
        move(body, p);
        press(body, true);
        press(body, false);
    }
    void dblclick(const Body& body, Vec2 p) {
        click(body, p);
        press(body, true);
        press(body, false);
    }
    // Press at p, then `steps` moves, each by `by`; the button stays down.
    void drag(const Body& body, Vec2 p, std::vector<Vec2> steps) {
        move(body, p);
        press(body, true);
        for (Vec2 s : steps) {
            p = p + s;
            move(body, p);
        }
    }

    std::vector<const ui::Shape*> of_kind(ui::Shape::Kind kind) const {
        std::vector<const ui::Shape*> out;
        for (const ui::Shape& s : ctx->shapes())
            if (s.kind == kind) out.push_back(&s);
        return out;
    }
    std::string all_text() const {
        std::string out;
        for (const ui::Shape* s : of_kind(ui::Shape::Text)) out += s->text;
        return out;
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<ui::Context> ctx = ui::Context::headless(clock);
    std::optional<Vec2> pointer;
    bool shift = false;
};

}  // namespace pages_test
