#pragma once
// Scripted pointer input for a rig that runs one frame per call: moves,
// presses and releases of the primary button, clicks, double clicks and
// drags, each frame handed to the rig's `frame`.
#include "plugin/ui.h"

namespace kwo_test {

class ScriptedPointer {
  public:
    virtual ~ScriptedPointer() = default;
    // One frame with `input`; the rig carries the pointer over.
    virtual void frame(const kwo_plugin::ui::RawInput& input) = 0;

    // One frame with the pointer where it is and no button change.
    void idle() { frame({}); }
    void move(kwo_plugin::ui::Vec2 p) {
        kwo_plugin::ui::RawInput in;
        in.pointer = p;
        frame(in);
    }
    void down() { button(true); }
    void up() { button(false); }
    // Pointer at p, the primary button down, up: three frames.
    void click(kwo_plugin::ui::Vec2 p) {
        move(p);
        down();
        up();
    }
    void dblclick(kwo_plugin::ui::Vec2 p) {
        click(p);
        down();
        up();
    }
    // Move to p, press, n equal steps by (dx, dy) in all, release.
    void drag(kwo_plugin::ui::Vec2 p, kwo_plugin::ui::Vec2 d, int n) {
        move(p);
        down();
        for (int i = 1; i <= n; ++i) move({p.x + d.x * float(i) / float(n), p.y + d.y * float(i) / float(n)});
        up();
    }

  private:
    void button(bool down) {
        kwo_plugin::ui::RawInput in;
        in.buttons = {{0, down}};
        frame(in);
    }
};

}  // namespace kwo_test
