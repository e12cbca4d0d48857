// The screen area (the native pages, the start-up overlay or the
// instrument's screen), the engine information handed to the pages, the
// system keys and the panel, and the readouts with their sample.
#include <algorithm>
#include <cmath>
#include <variant>

#include "kwo/strfmt.h"
#include "plugin/editor.h"
#include "plugin/native_ui/kit.h"
#include "plugin/update.h"

namespace kwo_plugin::editor {

namespace {

namespace kit = native_ui::kit;

// The number of frames that counts as a speed of 1.0× when produced in one second.
constexpr double FRAMES_PER_SECOND = 44'100;
// The shortest stretch a rate is measured over, so that the readouts stay steady.
constexpr Instant SAMPLE_EVERY = std::chrono::milliseconds(500);

// From here to Failed are the cases of Phase, which decides between the overlay and the live
// screen. They are kept apart from the engine's own status because an error, a missing package or
// a missing framebuffer also matters.
struct NoPackage {};
struct Starting {};
struct Booting {
    float progress;
};
struct Loading {};
struct Ready {};
struct Failed {
    std::string text;
};
using Phase = std::variant<NoPackage, Starting, Booting, Loading, Ready, Failed>;

// The phase of `snapshot`; with `need_framebuffer`, a running engine that
// has published no framebuffer yet is still starting.
Phase phase_of(const hub::Snapshot& snapshot, bool need_framebuffer, bool framebuffer_empty) {
    // An error outranks any status, so a snapshot that holds both is shown as failed. Without a
    // status, a chosen package means that the engine is still on its way.
    if (snapshot.error) return Failed{*snapshot.error};
    if (!snapshot.status) return snapshot.package ? Phase(Starting{}) : Phase(NoPackage{});
    return std::visit(
        [&](const auto& s) -> Phase {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, kwo_engine::Starting>) {
                return Starting{};
            } else if constexpr (std::is_same_v<S, kwo_engine::Booting>) {
                return Booting{std::clamp(s.progress, 0.0f, 100.0f)};
            } else if constexpr (std::is_same_v<S, kwo_engine::Loading>) {
                return Loading{};
            } else if constexpr (std::is_same_v<S, kwo_engine::Running>) {
                if (need_framebuffer && framebuffer_empty) return Starting{};
                return Ready{};
            } else {
                // Takes whatever status has no branch above and reads its `text`, so a new status
                // type without that member fails to compile here.
                return Failed{s.text};
            }
        },
        *snapshot.status);
}

bool running(const hub::Snapshot& snapshot) {
    return snapshot.status && std::holds_alternative<kwo_engine::Running>(*snapshot.status);
}

native_ui::Level level_of(const framework::FloatParam& p) {
    return {p.text_with_unit(p.value()), p.normalized(), float(p.to_normalized(p.spec().default_value))};
}

// The first `n` characters of `text`.
std::string first_characters(std::string_view text, size_t n) {
    // Cuts at the start of character n and not at byte n, so a character of several bytes is kept
    // whole. This relies on the views in `chars` pointing into `text`.
    const auto chars = kit::characters(text);
    if (chars.size() <= n) return std::string(text);
    return std::string(text.substr(0, size_t(chars[n].data() - text.data())));
}

void overlay(ui::Ui& ui, State& state, const Phase& phase, const ui::Rect& rect) {
    // Asks for about 30 frames a second while the overlay is up, which keeps the moving block
    // going without any input.
    ui.request_repaint_after(std::chrono::milliseconds(33));
    ui.rect_filled(rect, ui::Color::hex(0x0B0C0E));
    const ui::Vec2 c = rect.center();
    const ui::Color backlight = ui::Color::hex(BACKLIGHT[state.backlight % BACKLIGHT.size()]);
    ui.text({c.x, c.y - 96}, ui::Align::center_top(), "KWO EMULATOR",
            skin::named(ui, "Roboto Condensed Bold", ui::Family{}, 30), backlight);

    std::string status;
    if (std::holds_alternative<Starting>(phase))
        status = "Starting\xE2\x80\xA6";
    else if (const auto* b = std::get_if<Booting>(&phase))
        status = kwo::strfmt("Booting the Q-Forma NQ OS\xE2\x80\xA6 %.0f%%", double(b->progress));
    else if (std::holds_alternative<Loading>(phase))
        status = "Loading saved state\xE2\x80\xA6";
    else if (std::holds_alternative<Failed>(phase))
        status = "The engine did not start";
    else
        status = "No package chosen";
    ui.text({c.x, c.y - 24}, ui::Align::center_top(), status,
            skin::named(ui, "JetBrains Mono", ui::Family{ui::Family::Monospace, {}}, 16),
            ui::Color::hex(0xE6E4DE));

    const bool moving = std::holds_alternative<Starting>(phase) || std::holds_alternative<Loading>(phase);
    const auto* booting = std::get_if<Booting>(&phase);
    if (moving || booting) {
        const ui::Rect bar{{c.x - 180, c.y + 12}, {c.x + 180, c.y + 16}};
        ui.rect_filled(bar, ui::Color::hex(0x2A2C31));
        if (moving) {
            // The fraction runs from 0 to 1 in about 1.67 seconds. The path of 456 is the bar's
            // 360 plus the block's 96, so the block starts just left of the bar and ends just past
            // its right edge.
            const double t = ui.input().time * 0.6;
            const float f = float(t - std::floor(t));
            // The block, clipped to the bar.
            const float x = bar.min.x + f * 456 - 96;
            const float left = std::max(x, bar.min.x), right = std::min(x + 96, bar.max.x);
            if (right > left) ui.rect_filled({{left, bar.min.y}, {right, bar.max.y}}, backlight);
        } else {
            // A progress of 45 fills 162 of the 360 points.
            const float part = std::clamp(booting->progress / 100, 0.0f, 1.0f);
            ui.rect_filled({bar.min, {bar.min.x + bar.width() * part, bar.max.y}}, backlight);
        }
    }

    float y = c.y + 40;
    const ui::Color grey = ui::Color::hex(0x9A9CA2);
    const auto* failed = std::get_if<Failed>(&phase);
    if (failed) {
        ui.text({c.x, y}, ui::Align::center_top(), first_characters(failed->text, 90),
                skin::named(ui, "Roboto Condensed", ui::Family{}, 15), grey);
        // Moves the prompt below the failure text; with no package chosen it takes the first line
        // itself.
        y += 26;
    }
    if (failed || std::holds_alternative<NoPackage>(phase))
        ui.text({c.x, y}, ui::Align::center_top(), "Choose the Q-Forma NQ OS package ZIP in SETUP",
                skin::named(ui, "Roboto Condensed", ui::Family{}, 16), grey);
}

// The instrument's screen: touch, the wheel as the VALUE dial, the image.
void instrument_screen(ui::Ui& ui, State& state, const ui::Rect& rect) {
    const ui::Response r = ui.interact(rect, ui.id("screen"), ui::Sense::click_and_drag());
    ui::Input& input = ui.input();
    if (r.hovered) {
        const float amount = input.scroll.y;
        // Taken even when the movement is too small for a step; the remainder waits in
        // dial_motion, which the VALUE dial shares.
        input.scroll = {0, 0};
        if (amount != 0) {
            state.dial_motion += amount;
            const float steps = std::clamp(std::trunc(state.dial_motion * 0.125f), -16.0f, 16.0f);
            if (steps != 0) {
                state.dial_motion -= steps * 8;
                state.hub->panel_input(kwo_engine::panel::TurnDial{int8_t(steps)});
                state.dial_position += int32_t(steps);
            }
        }
    }
    // A touch has to begin on the screen, but once down it goes on when the pointer leaves it. If
    // the button is held and there is no pointer position, neither branch runs and the touch stays
    // where it was.
    if (input.down[0] && (state.touch_down || r.pressed_on) && input.pointer) {
        state.touch_down = true;
        // The lower limit of 1 avoids a division by zero for an empty rectangle. A pointer on the
        // right edge maps to SCREEN_W and is clamped to SCREEN_W - 1, so a drag outside follows
        // the border.
        const float w = std::max(rect.width(), 1.0f), h = std::max(rect.height(), 1.0f);
        const float fx = std::floor((input.pointer->x - rect.min.x) * float(SCREEN_W) / w);
        const float fy = std::floor((input.pointer->y - rect.min.y) * float(SCREEN_H) / h);
        const auto x = uint16_t(std::clamp(fx, 0.0f, float(SCREEN_W - 1)));
        const auto y = uint16_t(std::clamp(fy, 0.0f, float(SCREEN_H - 1)));
        // A finger at rest sends nothing more. Lifting resets last_touch, so a new touch on the
        // same pixel is sent again.
        if (state.last_touch != std::pair{x, y}) {
            state.hub->panel_input(kwo_engine::panel::Touch{1, x, y});
            state.last_touch = std::pair{x, y};
        }
    } else if (!input.down[0] && state.touch_down) {
        state.touch_down = false;
        state.last_touch.reset();
        state.hub->panel_input(kwo_engine::panel::Touch{0, 0, 0});
    }
    if (state.screen_texture) ui.texture(*state.screen_texture, rect);
    if (state.skin == SkinMode::Lcd) {
        kit::stroke_inside(ui, rect, ui::Color{0, 0, 0, 180}, 1.5f);
        ui.rect_filled({rect.min, {rect.max.x, rect.min.y + 0.22f * rect.height()}},
                       ui::Color{255, 255, 255, 8});
    }
}

}  // namespace

// The second value is the tone that the panel's status light uses as its colour index.
std::pair<const char*, uint8_t> status_of(const hub::Snapshot& snapshot) {
    if (snapshot.error) return {"ERROR", 3};
    if (!snapshot.status)
        return snapshot.package ? std::pair{"BOOTING\xE2\x80\xA6", uint8_t(1)}
                                : std::pair{"NO PACKAGE", uint8_t(0)};
    // Goes by the position of each alternative in the engine's status variant, so reordering that
    // variant changes the words without a compile error. phase_of() goes by type instead.
    switch (snapshot.status->index()) {
        case 0:
        case 1:
            return {"BOOTING\xE2\x80\xA6", 1};
        case 2:
            return {"LOADING\xE2\x80\xA6", 1};
        case 3:
            // A running engine still reads READY after a drop-out, but with the tone of an error.
            return {"READY", snapshot.stats && snapshot.stats->underruns > 0 ? uint8_t(3) : uint8_t(2)};
        default:
            return {"ERROR", 3};
    }
}

// Runs the native pages if they are ready and the instrument's own screen otherwise; on both paths
// the overlay stands in until the phase is Ready. Input on the pages comes back as actions, which
// are carried out after drawing.
void screen_area(ui::Ui& ui, State& state, const hub::Snapshot& snapshot, const ui::Rect& rect) {
    Actions actions;
    if (pages_ready(state)) {
        const native_ui::EngineInfo info = engine_info(state, snapshot);
        state.page_state.info = info;
        state.card_state.system_keys = info;
        // The pages do not draw the framebuffer, so they need not wait for one.
        const Phase phase = phase_of(snapshot, false, false);
        if (!std::holds_alternative<Ready>(phase)) {
            overlay(ui, state, phase, rect);
        } else if (state.card == 1 || state.card == 2) {
            actions = native_ui::card::draw(ui, rect, state.card_state);
        } else {
            // The pages get a null catalog both when none is set and when the pointer held is
            // itself null.
            const kwo_engine::SynthCatalog* catalog =
                state.catalog && *state.catalog ? state.catalog->get() : nullptr;
            actions = native_ui::draw(ui, rect, state.page_state, catalog);
        }
    } else {
        const Phase phase = phase_of(snapshot, true, state.last_framebuffer.empty());
        if (std::holds_alternative<Ready>(phase))
            instrument_screen(ui, state, rect);
        else
            overlay(ui, state, phase, rect);
    }
    dispatch(state, actions);
}

native_ui::EngineInfo engine_info(State& state, const hub::Snapshot& snapshot) {
    const auto [word, tone] = status_of(snapshot);
    const skin::Readouts r = readouts(state, snapshot, word);
    native_ui::EngineInfo info;
    info.line = kwo::strfmt("%s  \xC2\xB7  speed %s  \xC2\xB7  drop-outs %s  \xC2\xB7  latency %s",
                            r.status.c_str(), r.speed.c_str(), r.dropouts.c_str(), r.latency.c_str());
    framework::ParamSet& p = state.params->params;
    info.levels = {level_of(p.input), level_of(p.output)};
    const framework::IntParam* controllers[] = {&p.c1, &p.c2, &p.pad_x, &p.pad_y, &p.beam};
    // The order of the list fixes each parameter's slot in info.controllers. Clamping comes before
    // the narrowing, since 300 would otherwise turn into 44.
    for (size_t i = 0; i < 5; ++i) info.controllers[i] = uint8_t(std::clamp(controllers[i]->value(), 0, 127));
    // Kept in a local copy, so that the pointer from get_if stays valid while the tag is read.
    const update::Status release = update::status();
    if (const auto* newer = std::get_if<update::Newer>(&release)) info.update = newer->tag;
    info.tone = tone;
    return info;
}

// Formats what sample_readouts() last stored. The speed is a dash unless the engine is running and
// a rate has been measured, while missing statistics count as 0 drop-outs.
skin::Readouts readouts(State& state, const hub::Snapshot& snapshot, std::string_view status) {
    skin::Readouts r;
    r.speed =
        running(snapshot) && state.speed ? kwo::strfmt("%.1f\xC3\x97", *state.speed) : std::string(kit::DASH);
    r.dropouts =
        kwo::strfmt("%llu", static_cast<unsigned long long>(snapshot.stats ? snapshot.stats->underruns : 0));
    r.latency = kwo::strfmt("%.1f ms", double(state.hub->latency_ms()));
    r.status = std::string(status);
    return r;
}

void readout(ui::Ui& ui, std::string_view label, std::string_view value,
             std::optional<std::string_view> hover) {
    const ui::Rect row = ui.allocate({ui.available_width(), 32});
    kit::spaced_label(ui, ui::Align::left_top(), label, kit::DISABLED, row.min.x, row.min.y, 8, 1.2f);
    ui.text({row.min.x, row.min.y + 13}, ui::Align::left_top(), value, kit::mono(ui, 13), kit::PRIMARY);
    if (hover && ui.interact(row, ui.id(label), ui::Sense::hover()).hovered) ui.tooltip(*hover);
}

// The first call with statistics only stores a baseline; rates appear once a later call comes at
// least 500 ms after it. Losing the statistics clears everything, so a restarted engine begins
// with a new baseline.
void sample_readouts(State& state, const hub::Snapshot& snapshot) {
    if (!snapshot.stats) {
        state.stats_sample.reset();
        state.speed.reset();
        state.cpu.reset();
        return;
    }
    const Instant now = state.clock->now();
    if (!state.stats_sample) {
        state.stats_sample = StatsSample{now, *snapshot.stats};
        return;
    }
    const Instant dt = now - state.stats_sample->at;
    // The old baseline is kept here, so calls on every frame still add up to a full interval.
    if (dt < SAMPLE_EVERY) return;
    const double seconds = std::chrono::duration<double>(dt).count();
    const kwo_engine::Stats& then = state.stats_sample->stats;
    const kwo_engine::Stats& s = *snapshot.stats;
    // A counter that went backwards gives 0 instead of a huge number from unsigned wrap-around.
    auto grown = [](uint64_t a, uint64_t b) { return a > b ? double(a - b) : 0.0; };
    // Divides by the time really elapsed and not by the nominal 500 ms: 22,050 frames in 0.5
    // seconds give 1.0, and 0.1 seconds of busy time in the same stretch gives a cpu of 0.2.
    state.speed = grown(s.frames_produced, then.frames_produced) / FRAMES_PER_SECOND / seconds;
    state.cpu = grown(s.busy_ns, then.busy_ns) / 1e9 / seconds;
    // Has to come last, because `then` refers into the sample that is replaced here.
    state.stats_sample = StatsSample{now, s};
}

}  // namespace kwo_plugin::editor
