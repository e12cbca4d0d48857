#pragma once
// The page rig: the HD pages on a headless toolkit context (pixels per point
// 1, the 640 x 480 area), driven by scripted input and one manual clock, one
// frame at a time in the editor frame's order, with a fake engine behind the
// page state. Tests, the benchmark and kwo-pages share it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugin/native_ui.h"
#include "plugin/tests/support/scripted_pointer.h"
#include "plugin/ui.h"

namespace pages_rig {

using kwo_plugin::native_ui::Actions;
using kwo_plugin::native_ui::ManualClock;
using kwo_plugin::native_ui::NativeUiState;
using kwo_plugin::native_ui::SynthCatalog;
using kwo_plugin::native_ui::SynthState;
namespace ui = kwo_plugin::ui;

inline constexpr ui::Rect AREA{{0, 0}, {640, 480}};

// What stands behind the page state.
class Engine {
  public:
    virtual ~Engine() = default;
    // The newest published state when its generation is news against
    // `since` (the page state's seen_generation), by the rule the Hub offers
    // the engine's by: a state held back is offered again next frame.
    virtual std::optional<SynthState> synth_state(uint64_t since) {
        (void)since;
        return std::nullopt;
    }
    // A message the pages sent.
    virtual void deliver(const kwo_plugin::native_ui::Bytes&) {}
    // One frame passed: messages not yet delivered.
    virtual uint64_t queued() const { return 0; }
    virtual void tick() {}
};
// Takes every message and never answers.
std::unique_ptr<Engine> no_engine();
// Takes messages and never delivers them: all stay queued.
std::unique_ptr<Engine> stuck_engine();

// A data-model machine behind the pages: applies each synth DT1 to its RAM,
// takes bank select + program change as the patch number, and after any
// change publishes a new generation read from the RAM. Delivers `drain`
// messages a frame (all when none); the rest count as queued.
class EchoEngine : public Engine {
  public:
    // The machine's zero layout at patch 0, or the fixture patch written in.
    EchoEngine(bool fixture, std::optional<size_t> drain);
    ~EchoEngine() override;
    std::optional<SynthState> synth_state(uint64_t since) override;
    void deliver(const kwo_plugin::native_ui::Bytes& message) override;
    uint64_t queued() const override;
    void tick() override;
    // Applies a message at once, as if another device had sent it.
    void inject(const kwo_plugin::native_ui::Bytes& message);
    // The image byte at a0 a1 a2 a3, or none when unknown.
    std::optional<uint8_t> peek(uint8_t a0, uint8_t a1, uint8_t a2, uint8_t a3) const;
    // The state its RAM reads as now (the latest published generation).
    SynthState current() const;

  private:
    struct Machine;
    void apply(const kwo_plugin::native_ui::Bytes& message);
    std::unique_ptr<Machine> machine_;
    std::optional<size_t> drain_;
    std::vector<kwo_plugin::native_ui::Bytes> queue_;
    std::optional<SynthState> published_;
    uint64_t generation_ = 0;
};

// A patch with PCM and analog oscillators, a graph-type and a plain ZYLA
// type, effects on and matrix controls in use.
SynthState fixture_patch();
// 512 patch names and 420 PCM waves.
SynthCatalog fixture_catalog();

class Rig : public kwo_test::ScriptedPointer {
  public:
    Rig();

    // One frame with `input` (pointer, buttons, shift, scroll, text).
    void frame(const ui::RawInput& input) override;

    // Scripted input, a frame each (and the pointer's, from ScriptedPointer).
    void wheel(float s);
    void type(const std::string& text);

    void set_engine(std::unique_ptr<Engine> e) { engine_ = std::move(e); }
    Engine& engine() { return *engine_; }
    void set_catalog(std::optional<SynthCatalog> c) { catalog_ = std::move(c); }
    const SynthCatalog* catalog() const { return catalog_ ? &*catalog_ : nullptr; }

    // The actions of every frame since the last `take`, in order.
    Actions take();
    // The last frame's recording.
    const std::vector<ui::Shape>& shapes() const { return ctx->shapes(); }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<ui::Context> ctx;
    NativeUiState state;
    bool mute_settled = false;
    bool shift = false;
    float dt_ms = 16;
    uint64_t frames = 0;
    // Called with each frame's actions as they come.
    std::function<void(const Actions&)> on_actions;

  private:
    std::unique_ptr<Engine> engine_;
    std::optional<SynthCatalog> catalog_;
    std::optional<ui::Vec2> pointer_;
    bool button_ = false;
    Actions actions_;
};

// The concatenated texts drawn in a row starting with `text` (spaced labels
// are drawn a character at a time): the box over them, or none.
std::optional<ui::Rect> find_text(const std::vector<ui::Shape>& shapes, const std::string& text);

}  // namespace pages_rig
