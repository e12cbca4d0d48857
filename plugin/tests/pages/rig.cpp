/*
 * Runs the plug-in's pages without a window, one scripted frame at a time, against a fake engine.
 * Each frame brings the newest published engine state into the page state, draws the page, hands
 * the MIDI it produced to the engine and then lets the engine tick. The echo engine writes those
 * messages into a fake machine's RAM, reads the RAM back as a whole state and publishes it under a
 * higher generation, which the next frame picks up. The fixture patch and catalog supply known
 * contents, and a text search over the recorded shapes tells tests where to click.
 */
#include "plugin/tests/pages/rig.h"

#include <cmath>

#include "engine/shared.h"
#include "engine/synth_readers.h"
#include "engine/tests/fixture.h"
#include "kwo/strfmt.h"
#include "plugin/skin.h"

namespace pages_rig {

namespace {

using kwo_plugin::ControllerEdit;
using kwo_plugin::native_ui::NativeAction;

// Keeps only a count. The tick and the state query stay the base class's empty ones, so the count
// never falls and no state is published.
class StuckEngine : public Engine {
  public:
    void deliver(const kwo_plugin::native_ui::Bytes&) override { ++queued_; }
    uint64_t queued() const override { return queued_; }

  private:
    uint64_t queued_ = 0;
};

}  // namespace

// ---- the echo engine ----

struct EchoEngine::Machine {
    kwo_engine::testing::FakeMachine m = kwo_engine::testing::running_machine();
};

namespace {

using kwo_engine::testing::set_value;

// The fixture patch's fields written into the machine's parameters.
void write_fixture(std::vector<uint8_t>& ram, const SynthState& s) {
    using namespace kwo_engine;
    // The number is split into two 7-bit halves, as a bank select and program change carry it: 36
    // gives 0 and 36, 200 gives 1 and 72.
    set_value(ram, SYSTEM_BASE, 1, s.patch_number >> 7);
    set_value(ram, SYSTEM_BASE, 2, s.patch_number & 0x7F);
    // The name fills exactly 12 cells. "Fixture Pad" has 11 characters, so the last cell gets a
    // space; anything past 12 is cut.
    for (uint32_t c = 0; c < 12; ++c)
        set_value(ram, PATCH_COMMON_BASE, 259 + c, c < s.name.size() ? s.name[c] : ' ');
    set_value(ram, PATCH_COMMON_BASE, 274, s.octave);
    set_value(ram, PATCH_COMMON_BASE, 275, s.poly);
    set_value(ram, PATCH_COMMON_BASE, 277, s.portamento);
    set_value(ram, PATCH_COMMON_BASE, 282, s.tempo);
    set_value(ram, PATCH_COMMON_BASE, 288, s.mfx_on);
    set_value(ram, PATCH_COMMON_BASE, 289, s.chorus_on);
    set_value(ram, PATCH_COMMON_BASE, 290, s.reverb_on);
    for (uint32_t i = 0; i < 8; ++i) {
        const MatrixSlot& m = s.matrix[i];
        const int32_t v[] = {m.source, m.destination_1, m.depth_1, m.destination_2, m.depth_2};
        // Each slot takes five consecutive parameters, so slot 3 starts at 333 + 15 = 348.
        for (uint32_t k = 0; k < 5; ++k) set_value(ram, PATCH_COMMON_BASE, 333 + 5 * i + k, v[k]);
    }
    set_value(ram, MFX_BASE, 375, s.mfx_type);
    set_value(ram, MFX_BASE, 376, s.mfx_level);
    set_value(ram, MFX_BASE, 377, s.mfx_chorus_send);
    set_value(ram, MFX_BASE, 378, s.mfx_reverb_send);
    for (uint32_t i = 0; i < 16; ++i) set_value(ram, MFX_BASE, 379 + 4 * i, s.mfx_params[i]);
    set_value(ram, CHORUS_BASE, 508, s.chorus_type);
    set_value(ram, CHORUS_BASE, 509, s.chorus_level);
    set_value(ram, CHORUS_BASE, 510, s.chorus_reverb_send);
    for (uint32_t i = 0; i < 8; ++i) set_value(ram, CHORUS_BASE, 511 + 4 * i, s.chorus_params[i]);
    set_value(ram, REVERB_BASE, 560, s.reverb_type);
    set_value(ram, REVERB_BASE, 561, s.reverb_level);
    for (uint32_t i = 0; i < 8; ++i) set_value(ram, REVERB_BASE, 562 + 4 * i, s.reverb_params[i]);
    for (int z = 0; z < ZONES; ++z) {
        const ZoneState& zs = s.zones[z];
        const uint32_t b = zone_base(z), a = zone_env_base(z), c = zone_lfo_base(z);
        set_value(ram, b, 659, zs.structure);
        set_value(ram, b, 665, zs.tva_on);
        set_value(ram, b, 666, zs.level);
        set_value(ram, b, 668, zs.lfo_level_depth);
        set_value(ram, b, 669, zs.pan);
        set_value(ram, b, 672, zs.mfx_send);
        set_value(ram, b, 673, zs.chorus_send);
        set_value(ram, b, 674, zs.reverb_send);
        // The second oscillator repeats the first one's layout 52 parameters later, so its switch
        // is 676 + 52 = 728.
        for (uint32_t k = 0; k < 2; ++k) {
            const OscState& o = zs.osc[k];
            set_value(ram, b, 676 + 52 * k, o.on);
            set_value(ram, b, 677 + 52 * k, o.osc_type);
            set_value(ram, b, 689 + 52 * k, o.analog_wave);
            set_value(ram, b, 699 + 52 * k, o.pcm_wave);
        }
        // The offset picks one of the zone's three envelopes, which share a layout: with 156 the
        // attack lands on 788 + 156 = 944, with 104 on 892.
        const auto env = [&](uint32_t e, const EnvState& v) {
            set_value(ram, a, 788 + e, v.attack);
            set_value(ram, a, 790 + e, v.decay);
            set_value(ram, a, 792 + e, v.sustain);
            set_value(ram, a, 793 + e, v.release);
        };
        // Works like the envelope writer: offset 32 puts the wave on 990, while 16 and 24 reach
        // the two ZYLA slots' LFOs at 974 and 982.
        const auto lfo = [&](uint32_t f, const LfoState& v) {
            set_value(ram, c, 958 + f, v.wave);
            set_value(ram, c, 959 + f, v.rate);
            set_value(ram, c, 962 + f, v.delay);
            set_value(ram, c, 965 + f, v.key_sync);
        };
        env(156, zs.tva_envelope);
        lfo(32, zs.lfo);
        for (int k = 0; k < 2; ++k) {
            set_value(ram, zyla_base(z, k), 999, zs.zyla[k].on);
            set_value(ram, zyla_base(z, k), 1000, zs.zyla[k].kind);
            env(k == 0 ? 104 : 130, zs.zyla[k].envelope);
            lfo(k == 0 ? 16 : 24, zs.zyla[k].lfo);
        }
    }
}

// Matches one exact form: controller 0, controller 32 and a program change, all on the first MIDI
// channel and in one 8-byte message. The three data bytes are not checked.
bool is_select(const kwo_plugin::native_ui::Bytes& b) {
    return b.size() == 8 && b[0] == 0xB0 && b[1] == 0x00 && b[3] == 0xB0 && b[4] == 0x20 && b[6] == 0xC0;
}

}  // namespace

// Without the fixture nothing is published, so the page state gets no engine state until a first
// message is applied.
EchoEngine::EchoEngine(bool fixture, std::optional<size_t> drain)
    : machine_(std::make_unique<Machine>()), drain_(drain) {
    if (fixture) {
        write_fixture(machine_->m.ram, fixture_patch());
        published_ = current();
        published_->generation = ++generation_;
    }
}
// Defined here because deleting the machine needs its complete type, which the header only
// declares.
EchoEngine::~EchoEngine() = default;

std::optional<SynthState> EchoEngine::synth_state(uint64_t since) {
    if (!published_ || !kwo_engine::is_news(published_->generation, since)) return std::nullopt;
    return published_;
}

void EchoEngine::deliver(const kwo_plugin::native_ui::Bytes& message) { queue_.push_back(message); }

uint64_t EchoEngine::queued() const { return queue_.size(); }

void EchoEngine::tick() {
    // With a drain of 3, a queue of 8 shrinks to 5, 2 and 0 over three ticks. A drain of 0 never
    // applies anything.
    const size_t n = std::min(queue_.size(), drain_.value_or(queue_.size()));
    // An idle tick must not raise the generation, or every frame would offer an unchanged state as
    // news.
    if (n == 0) return;
    for (size_t i = 0; i < n; ++i) apply(queue_[i]);
    queue_.erase(queue_.begin(), queue_.begin() + ptrdiff_t(n));
    // The whole batch yields one state with one new generation, so the states between its messages
    // are never seen.
    published_ = current();
    published_->generation = ++generation_;
}

// Overtakes whatever is still queued; those messages are applied later, on top of this one. A new
// generation is published even if the message changes nothing.
void EchoEngine::inject(const kwo_plugin::native_ui::Bytes& message) {
    apply(message);
    published_ = current();
    published_->generation = ++generation_;
}

void EchoEngine::apply(const kwo_plugin::native_ui::Bytes& message) {
    std::vector<uint8_t>& ram = machine_->m.ram;
    if (is_select(message)) {
        // Two bits of bank and seven of program give patches 0 to 511, the range the fixture
        // catalog names.
        set_value(ram, kwo_engine::SYSTEM_BASE, 1, message[5] & 3);
        set_value(ram, kwo_engine::SYSTEM_BASE, 2, message[7] & 0x7F);
        return;
    }
    kwo_engine::testing::apply_dt1_to_ram(ram, message);
}

SynthState EchoEngine::current() const {
    std::optional<SynthState> s = SynthState::read_from_machine(machine_->m);
    return s ? *s : SynthState{};
}

// Reads the RAM as it is now, so a message still in the queue does not show. The first three bytes
// name the block and the last is the offset in it; an offset past the block's end gives none.
std::optional<uint8_t> EchoEngine::peek(uint8_t a0, uint8_t a1, uint8_t a2, uint8_t a3) const {
    const SynthState s = current();
    if (!s.sysex) return std::nullopt;
    const auto block = s.sysex->block({a0, a1, a2});
    if (!block || a3 >= block->size()) return std::nullopt;
    return (*block)[a3];
}

std::unique_ptr<Engine> no_engine() { return std::make_unique<Engine>(); }
std::unique_ptr<Engine> stuck_engine() { return std::make_unique<StuckEngine>(); }

SynthState fixture_patch() {
    SynthState s;
    s.generation = 1;
    s.name = "Fixture Pad";
    s.patch_number = 36;
    s.tempo = 1200;
    s.poly = true;
    s.octave = 1;
    s.portamento = true;
    s.mfx_on = s.chorus_on = s.reverb_on = true;
    s.mfx_type = 11;
    s.mfx_level = 100;
    s.mfx_chorus_send = 20;
    s.mfx_reverb_send = 40;
    s.chorus_type = 2;
    s.chorus_level = 90;
    s.chorus_reverb_send = 30;
    s.reverb_type = 3;
    s.reverb_level = 80;
    for (size_t k = 0; k < 16; ++k) s.mfx_params[k] = int16_t(10 + 7 * k);
    for (size_t k = 0; k < 8; ++k) s.chorus_params[k] = int16_t(20 + 9 * k);
    for (size_t k = 0; k < 8; ++k) s.reverb_params[k] = int16_t(30 + 11 * k);
    s.matrix[0] = {1, 5, 20, 9, -12};
    s.matrix[3] = {40, 60, -30, 0, 0};
    // Several values depend on the zone number, so reading the wrong zone shows up: level runs
    // from 100 down to 85, pan from 64 up to 79, and the TVA is on in even zones only.
    for (size_t z = 0; z < 16; ++z) {
        kwo_engine::ZoneState& zone = s.zones[z];
        zone.structure = uint8_t(z % 3);
        zone.tva_on = z % 2 == 0;
        zone.level = uint8_t(100 - z);
        zone.pan = uint8_t(64 + z);
        zone.mfx_send = 127;
        zone.chorus_send = uint8_t(40 + z);
        zone.reverb_send = uint8_t(50 + z);
        zone.lfo_level_depth = int8_t(-10 + int(z));
        zone.lfo = {true, 3, 70, 12};
        zone.tva_envelope = {10, 40, 90, 60};
        zone.osc[0].on = true;
        zone.osc[0].osc_type = 1;
        zone.osc[0].pcm_wave = 12;
        zone.osc[1].on = true;
        zone.osc[1].osc_type = 0;
        zone.osc[1].analog_wave = 2;
        zone.zyla[0] = {{false, 1, 40, 0}, {}, {20, 50, 100, 30}, true, 10};
        zone.zyla[1] = {{false, 0, 30, 0}, {}, {5, 25, 64, 80}, true, 1};
    }
    return s;
}

SynthCatalog fixture_catalog() {
    static constexpr const char* WORDS[] = {"Bass",  "Pad",   "Lead",  "Keys",
                                            "Pluck", "Organ", "Brass", "Choir"};
    SynthCatalog c;
    // The word changes with every patch and the number every eight: patch 36 is "Pluck 5", patch
    // 511 "Choir 64".
    for (uint16_t i = 0; i < 512; ++i)
        c.patches.push_back({kwo::strfmt("%s %u", WORDS[i % 8], unsigned(i / 8) + 1), i});
    // Waves count from 1, so no entry has number 0.
    for (uint16_t w = 1; w <= 420; ++w) c.waves.push_back({kwo::strfmt("Wave %u", unsigned(w)), w});
    return c;
}

// The clock is declared before the context and the page state, so it already exists when both are
// built from it.
Rig::Rig() : ctx(ui::Context::headless(clock)), state(clock), engine_(no_engine()) {
    kwo_plugin::skin::register_fonts(*ctx);
    // Every page once, and the picker kinds, so that every font size the
    // pages use is baked before the first logged frame.
    const NativeUiState saved = state;
    state.synth = fixture_patch();
    ui::RawInput in;
    // These warm-up frames go straight to the context: the clock, the frame count and the engine
    // are untouched, and the actions drawn are dropped.
    for (uint8_t page = 0; page < 7; ++page) {
        state.page = page;
        ctx->run_frame(in, [&](ui::Ui& u) { kwo_plugin::native_ui::draw(u, AREA, state, nullptr); });
    }
    // The OSC page's MOD view.
    state.page = 2;
    state.osc_sel = 2;
    ctx->run_frame(in, [&](ui::Ui& u) { kwo_plugin::native_ui::draw(u, AREA, state, nullptr); });
    for (uint8_t kind = 0; kind < 5; ++kind) {
        state.picker = kwo_plugin::native_ui::Picker{kind, 0};
        ctx->run_frame(in, [&](ui::Ui& u) { kwo_plugin::native_ui::draw(u, AREA, state, nullptr); });
    }
    // An empty frame replaces the last picker's recording, so no warm-up shapes are left to find.
    ctx->run_frame(in, [](ui::Ui&) {});
    state = saved;
}

void Rig::frame(const ui::RawInput& given) {
    ui::RawInput in = given;
    in.physical_size = {640, 480};
    in.pixels_per_point = 1;
    // Input without a pointer keeps the last position, so a scroll or typed text lands where the
    // pointer was left.
    if (in.pointer) pointer_ = in.pointer;
    in.pointer = pointer_;
    in.shift = shift;
    for (const ui::RawInput::Button& b : in.buttons)
        if (b.button == 0) button_ = b.down;

    state.mute_settled = mute_settled;
    // Counted before this frame's messages are delivered, so the page sees what the previous tick
    // left over.
    state.sysex_queued = engine_->queued();
    // The held button is passed along so that the page state can put off a new state. While its
    // seen generation stays behind, the same state is offered again.
    state.sync_from_engine(engine_->synth_state(state.seen_generation), button_);
    Actions actions;
    ctx->run_frame(in, [&](ui::Ui& u) { actions = kwo_plugin::native_ui::draw(u, AREA, state, catalog()); });
    for (const NativeAction& a : actions) {
        if (const auto* m = std::get_if<NativeAction::MidiRaw>(&a.value)) engine_->deliver(m->bytes);
        // Stands in for the host by feeding a controller edit back to the page state: 1.0 becomes
        // 127, and 0.5 gives 63.5, rounded to 64.
        if (const auto* g = std::get_if<NativeAction::ControllerGesture>(&a.value))
            if (g->edit.kind == ControllerEdit::Set && g->edit.index < 5)
                state.info.controllers[g->edit.index] = uint8_t(std::lround(g->edit.value * 127));
    }
    // Ticking after the draw means a message sent in this frame can reach the RAM at once, but the
    // page sees the result in the next frame at the earliest.
    engine_->tick();
    // Runs before the clock advances, so the callback still reads this frame's instant, with the
    // queue already drained.
    if (on_actions) on_actions(actions);
    actions_.insert(actions_.end(), actions.begin(), actions.end());
    ++frames;
    clock->advance(std::chrono::microseconds(int64_t(dt_ms * 1000)));
}

void Rig::wheel(float s) {
    ui::RawInput in;
    in.scroll_direct = ui::Vec2{0, s};
    frame(in);
}
void Rig::type(const std::string& text) {
    ui::RawInput in;
    in.typed = text;
    frame(in);
}
Actions Rig::take() { return std::exchange(actions_, {}); }

std::optional<ui::Rect> find_text(const std::vector<ui::Shape>& shapes, const std::string& text) {
    for (size_t i = 0; i < shapes.size(); ++i) {
        // A match may start only at a non-empty piece that begins the wanted text; an empty search
        // text therefore finds nothing.
        if (shapes[i].kind != ui::Shape::Text || !text.starts_with(shapes[i].text) || shapes[i].text.empty())
            continue;
        std::string got = shapes[i].text;
        ui::Rect box = shapes[i].rect;
        for (size_t j = i + 1; got.size() < text.size() && j < shapes.size(); ++j) {
            const ui::Shape& s = shapes[j];
            // The pieces must follow each other in the recording, with centres within half a pixel
            // of the first one's height. Any other shape between them ends the attempt, and the
            // search resumes from the next shape.
            if (s.kind != ui::Shape::Text || std::fabs(s.rect.center().y - box.center().y) > 0.5f) break;
            got += s.text;
            // Only the right edge grows; the left edge and the height stay those of the first
            // piece.
            box.max.x = std::max(box.max.x, s.rect.max.x);
        }
        // Compared in full because the last piece may overshoot or differ: "TVA O" followed by
        // "FF" is not "TVA ON".
        if (got == text) return box;
    }
    return std::nullopt;
}

}  // namespace pages_rig
