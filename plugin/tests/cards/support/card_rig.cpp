/*
 * Draws a card frame by frame on a headless context and gathers the actions each frame yields
 * until take hands them over and empties the store. The wheel and scroll helpers only build an
 * input; frame completes it with the canvas size and the remembered pointer, draws, and then
 * advances the clock shared by the context and the card state. The first frame of a card kind is
 * preceded by a warm-up that leaves no trace in the state.
 */
#include "plugin/tests/cards/support/card_rig.h"

#include <chrono>
#include <utility>

#include "plugin/skin.h"

namespace card_rig {

namespace {

using kwo_plugin::native_ui::NativeAction;
namespace card = kwo_plugin::native_ui::card;

constexpr auto FRAME = std::chrono::nanoseconds(1'000'000'000 / 60);

}  // namespace

Rig::Rig() : ctx(ui::Context::headless(clock)), state(clock) { kwo_plugin::skin::register_fonts(*ctx); }

void Rig::load(uint8_t kind, const Bytes& bytes) {
    kwo_engine::CardImage img(kind);
    img.bytes = bytes;
    img.known.assign(bytes.size(), 1);
    // The counter belongs to the rig, not the state, so an image loaded after restart still gets a
    // number no earlier load had.
    img.generation = ++generation_;
    state.sync_from_engine(std::move(img), false);
}

void Rig::restart(uint8_t kind, const Bytes& bytes) {
    ui::RawInput in;
    // The context outlives the card state, so a button left down would carry into the next case.
    // It is released while the pointer is still in place; whatever that frame queues goes with the
    // closing take.
    in.buttons = {{0, false}};
    frame(in);
    pointer_.reset();
    state = CardUiState(clock);
    load(kind, bytes);
    idle_for(0.5);
    take();
}

void Rig::name_patches() {
    kwo_engine::PatchNames names(state.kind);
    for (size_t i = 0; i < names.names.size(); ++i) names.names[i] = "PATCH " + std::to_string(i + 1);
    names.generation = 1;
    state.names = std::move(names);
    state.names_generation = 1;
}

void Rig::warm_up() {
    warm_.insert(state.kind);
    const CardUiState saved = state;
    const ui::RawInput none;
    // Calls run_frame directly: going through frame would count these draws, advance the clock and
    // keep their actions.
    const auto draw = [&] { ctx->run_frame(none, [&](ui::Ui& u) { (void)card::draw(u, AREA, state); }); };
    for (unsigned page = 0; page < 7; ++page) {
        state.md1_page = state.md2_page = page;
        for (unsigned sub = 0; sub < 3; ++sub) {
            state.md1_tone_tab = state.md2_carrier = sub;
            draw();
        }
    }
    ctx->run_frame(none, [](ui::Ui&) {});
    state = saved;
}

void Rig::frame(const ui::RawInput& given) {
    if (!warm_.contains(state.kind)) warm_up();
    ui::RawInput in = given;
    in.physical_size = {AREA.max.x, AREA.max.y};
    in.pixels_per_point = 1;
    if (in.pointer) pointer_ = in.pointer;
    in.pointer = pointer_;
    Actions actions;
    ctx->run_frame(in, [&](ui::Ui& u) { actions = card::draw(u, AREA, state); });
    actions_.insert(actions_.end(), actions.begin(), actions.end());
    ++frames;
    clock->advance(FRAME);
}

void Rig::idle_for(double seconds) {
    // Adding 0.5 rounds to the nearest whole frame: 0.5 s gives 30 frames, 0.2 s gives 12.
    for (int n = int(seconds * 60 + 0.5); n > 0; --n) idle();
}

void Rig::wheel(ui::Vec2 p, float notches) {
    ui::RawInput in;
    in.pointer = p;
    in.wheel_notches_y = notches;
    frame(in);
}

void Rig::scroll(ui::Vec2 p, float points) {
    ui::RawInput in;
    in.pointer = p;
    in.scroll_direct = ui::Vec2{0, points};
    frame(in);
}

Actions Rig::take() { return std::exchange(actions_, {}); }

std::vector<Bytes> Rig::take_messages() {
    std::vector<Bytes> out;
    for (const NativeAction& a : take())
        if (const auto* m = std::get_if<NativeAction::MidiRaw>(&a.value)) out.push_back(m->bytes);
    return out;
}

}  // namespace card_rig
