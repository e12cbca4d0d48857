#pragma once
// The card rig: `card::draw` on a headless toolkit context with the editor's
// fonts (pixels per point 1, the 640 x 480 area), driven by scripted input,
// one frame at a time, with one manual clock for the toolkit and the card
// state that every frame advances by 1/60 s. No engine stands behind it:
// nothing is queued, the output is never muted and no image arrives unless
// the caller loads one. card-shot, the card page tests and the benchmark
// share it.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "plugin/native_ui/card.h"
#include "plugin/tests/support/scripted_pointer.h"
#include "plugin/ui.h"

namespace card_rig {

using kwo_plugin::native_ui::Actions;
using kwo_plugin::native_ui::Bytes;
using kwo_plugin::native_ui::ManualClock;
using kwo_plugin::native_ui::card::CardUiState;
namespace ui = kwo_plugin::ui;

inline constexpr ui::Rect AREA{{0, 0}, {640, 480}};

class Rig : public kwo_test::ScriptedPointer {
  public:
    Rig();

    // Shows `bytes` (of a kind's image length) as a complete engine image of
    // card `kind`.
    void load(uint8_t kind, const Bytes& bytes);
    // A new card state (on the rig's clock) showing `bytes` of card `kind`,
    // the pointer off the canvas and the button up: a fresh start for the
    // next case on the same context.
    void restart(uint8_t kind, const Bytes& bytes);
    // The 64 names "PATCH 1" to "PATCH 64" as the card's known names.
    void name_patches();

    // One frame with `input`; the pointer and the button carry over.
    void frame(const ui::RawInput& input) override;
    // Idle frames for `seconds`.
    void idle_for(double seconds);
    // Pointer at p with `notches` wheel notches (positive up), through the
    // toolkit's wheel smoothing.
    void wheel(ui::Vec2 p, float notches);
    // Pointer at p with the frame's smoothed scroll delta set to `points`
    // (one step of a value widget for |points| above 0.5).
    void scroll(ui::Vec2 p, float points);

    // The actions of every frame since the last `take`, in order.
    Actions take();
    // The messages among them.
    std::vector<Bytes> take_messages();
    const std::vector<ui::Shape>& shapes() const { return ctx->shapes(); }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<ui::Context> ctx;
    CardUiState state;
    uint64_t frames = 0;

  private:
    // Every page of the shown card once, so that their font sizes are baked
    // before the first scripted frame.
    void warm_up();

    std::set<uint8_t> warm_;  // the kinds whose pages were drawn once
    std::optional<ui::Vec2> pointer_;
    Actions actions_;
    uint64_t generation_ = 0;
};

}  // namespace card_rig
