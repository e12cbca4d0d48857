/*
 * Runs the plug-in editor's window: build prepares the state when it opens, and update runs each
 * frame. A frame first brings the state in line with the Hub and the file dialogs, then lays out
 * the canvas and the Setup window from one snapshot. Drawing yields actions, which dispatch turns
 * into Hub calls, state changes or queued parameter edits; update hands those edits to the host
 * after drawing. The Hub is reached through the HubLink interface, which SharedHub implements over
 * the shared Hub.
 */
#include "plugin/editor.h"

#include <imgui/imgui.h>

#include <algorithm>
#include <utility>

#include "kwo/log.h"
#include "plugin/config.h"
#include "plugin/editor/file_dialog.h"
#include "plugin/editor/panels_nq.h"
#include "plugin/editor/window_scale.h"
#include "plugin/native_ui/system_keys.h"
#include "plugin/skin.h"
#include "plugin/update.h"

namespace kwo_plugin::editor {

namespace {

using kwo_engine::CardMode;

// The frame's pointer-down flag: any button held.
bool pointer_down(const ui::Ui& ui) { return ui.input().any_down(); }

// The texture is created once and then updated in place, so its handle stays the same from frame
// to frame.
void upload_screen(ui::Ui& ui, State& state, const ui::Image& image) {
    auto& textures = ui.context().textures();
    if (state.screen_texture)
        textures.update(*state.screen_texture, image, SCREEN_TEXTURE_OPTIONS);
    else
        state.screen_texture = textures.create("kwo-lcd", image, SCREEN_TEXTURE_OPTIONS);
}

// 1. A new engine: start over on the pages and send the analog values again
// once the new engine is in its slot.
void follow_engine_starts(State& state) {
    const uint64_t starts = state.hub->engine_starts();
    // Only a difference matters, so several starts between two frames are handled as one. The
    // cleared framebuffer makes the next non-empty image count as new, even if it equals the last
    // one shown.
    if (starts != state.engine_starts_seen) {
        state.engine_starts_seen = starts;
        state.last_framebuffer.clear();
        state.page_state.forget_engine();
        state.card_state.reset();
        state.catalog.reset();
        // A flag and not a direct send, because the engine may reach its slot only some frames
        // later. It survives until a snapshot carries a status, and is then cleared so that the
        // values go out once.
        state.analog_resend_pending = true;
    }
    // The Hub counts a start before the engine is in its slot: values sent
    // in between would reach no engine.
    if (state.analog_resend_pending && state.hub->snapshot().status) {
        state.analog_resend_pending = false;
        for (uint8_t ch = 0; ch < 32; ++ch)
            if (ch != 11) state.hub->panel_input(kwo_engine::panel::Analog{ch, state.adc_values[ch]});
    }
}

// 2. The OS package choice.
void take_package_choice(ui::Ui& ui, State& state) {
    auto paths = state.package_dialog->poll(ui);
    if (!paths || paths->empty()) return;
    const std::filesystem::path path = paths->front();
    // Storing can be refused or fail, which is only logged; the Hub gets the path either way, so
    // the choice still takes effect in this instance. The slot's present card is passed along
    // unchanged.
    store_package_choice(state, path);
    state.hub->set_package_and_card(path, state.hub->slot_card(), false);
}

// 5. The card of the Hub's engine slot.
void follow_card(State& state) {
    const uint8_t card = state.hub->running_card().value;
    // Pages, card image and screen belong to the card they were read from, so a change drops them
    // all. This has to happen before sync_engine, which picks the card kind from state.card.
    if (card == state.card) return;
    state.card = card;
    state.page_state.forget_engine();
    state.card_state.reset();
    state.last_framebuffer.clear();
}

// 6. Engine sync.
void sync_engine(ui::Ui& ui, State& state) {
    HubLink& hub = *state.hub;
    const bool down = pointer_down(ui);
    // Asked for in each frame until the Hub has one; an engine start resets it, which begins the
    // asking again.
    if (!state.catalog) state.catalog = hub.synth_catalog();
    std::optional<kwo_engine::SynthState> synth;
    if (auto got = hub.synth_state(state.page_state.seen_generation)) synth = std::move(got->first);
    // Runs even when no new state came, so that the page state still learns whether a pointer
    // button is down.
    state.page_state.sync_from_engine(std::move(synth), down);
    // Both values are read once, so the page state and the card state work with the same ones in
    // this frame.
    const bool silent = hub.output_silent();
    const uint64_t queued = hub.sysex_queued();
    state.page_state.mute_settled = silent;
    state.page_state.sysex_queued = queued;
    if (const auto kind = native_ui::card::kind_of_mode(state.card)) {
        std::optional<kwo_engine::CardImage> image;
        if (auto got = hub.card_image(state.card_state.generation)) {
            auto& [bytes, known, generation, k] = *got;
            // The Hub's card can change after follow_card has run, so an image of another kind
            // than state.card names is dropped. The sync below then runs without a new image.
            if (k == *kind) {
                image.emplace(k);
                image->bytes = std::move(bytes);
                image->known = std::move(known);
                image->generation = generation;
            }
        }
        state.card_state.sync_from_engine(std::move(image), down);
        if (auto names = hub.card_patch_names(state.card_state.names_generation)) {
            auto& [list, generation, k] = *names;
            // The generation seen is recorded only for a list that is accepted; a dropped list of
            // another kind must not count as already received.
            if (k == *kind) {
                kwo_engine::PatchNames received(k);
                received.names = std::move(list);
                received.generation = generation;
                state.card_state.names = std::move(received);
                state.card_state.names_generation = generation;
            }
        }
    }
    state.card_state.output_muted = silent;
    state.card_state.sysex_queued = queued;
}

// 7. The screen image, while the instrument's screen is shown.
void take_screen(ui::Ui& ui, State& state) {
    // While the native pages cover the display, no framebuffer is fetched or uploaded. The last
    // one is kept for comparison when the screen comes back.
    if (pages_ready(state)) return;
    auto fb = state.hub->framebuffer();
    // Comparing the whole image saves converting and uploading a picture that has not changed.
    if (!fb || *fb == state.last_framebuffer) return;
    screen_image_into(*fb, state.screen_scratch);
    upload_screen(ui, state, state.screen_scratch);
    state.last_framebuffer = std::move(*fb);
}

// 10. The central canvas.
void central_canvas(ui::Ui& ui, State& state, const hub::Snapshot& snapshot) {
    const ui::Vec2 screen = ui.input().screen_size;
    const ui::Rect panel{{0, 0}, screen};
    ui.rect_filled(panel, ui::Color::hex(0x17191D));
    // Read once: an action dispatched while drawing can switch state.skin, and the resize grip
    // below should still get the skin this canvas was drawn for.
    const bool lcd = state.skin == SkinMode::Lcd;
    const ui::Vec2 base = lcd ? ui::Vec2{1560, 572} : ui::Vec2{640, 480};
    // The canvas never grows beyond its base size and is centred in what is left. In the 640 × 480
    // case, an 800 × 600 window puts it at (80, 60), while a 600 × 400 window is filled completely
    // from (0, 0).
    const ui::Vec2 size{std::min(base.x, screen.x), std::min(base.y, screen.y)};
    const ui::Vec2 at{(screen.x - size.x) / 2, (screen.y - size.y) / 2};
    const ui::Rect canvas = ui::Rect::from_size(at, size);
    if (lcd) {
        panels::nq::panel(ui, state, snapshot, canvas);
    } else {
        screen_area(ui, state, snapshot, canvas);
        if (!pages_ready(state)) {
            // The info strip over the canvas's top-right corner, in front of
            // the screen.
            const ui::Rect strip{{canvas.max.x - 183, canvas.min.y}, {canvas.max.x, canvas.min.y + 24}};
            ui.rect_filled(strip, ui::Color{10, 10, 10, 230}, {0, 0, 0, 4});
            ui.interact(strip, ui.id("info_strip"), ui::Sense::click_and_drag());
            const native_ui::EngineInfo info = engine_info(state, snapshot);
            Actions actions;
            native_ui::system_keys(ui, strip, info, actions);
            dispatch(state, actions);
        }
    }
    window_scale::resize_grip(ui, state.params->editor_state, lcd, panel);
}

}  // namespace

// ---- the Hub link ----

SharedHub::SharedHub(std::shared_ptr<hub::Hub> hub, std::shared_ptr<const native_ui::Clock> clock)
    : hub_(std::move(hub)),
      clock_(std::move(clock)),
      clock_at_start_(clock_->now()),
      hub_age_at_start_(hub_->since_started()) {}

// This and most of the methods below pass straight on to the Hub, which the shared pointer keeps
// alive as long as the link exists.
bool SharedHub::panel_input(kwo_engine::PanelInput input) { return hub_->panel_input(std::move(input)); }
bool SharedHub::send_midi_raw(kwo_engine::Bytes message) { return hub_->send_midi_raw(std::move(message)); }
void SharedHub::set_package_and_card(const std::filesystem::path& package, CardMode card, bool fresh) {
    hub_->set_package_and_card(package, card, fresh);
}
std::optional<std::shared_ptr<const kwo_engine::SynthCatalog>> SharedHub::synth_catalog() {
    return hub_->synth_catalog();
}
std::optional<std::pair<kwo_engine::SynthState, uint64_t>> SharedHub::synth_state(uint64_t since) {
    return hub_->synth_state(since);
}
uint64_t SharedHub::sysex_queued() { return hub_->sysex_queued(); }
std::optional<std::tuple<kwo_engine::Bytes, kwo_engine::Bytes, uint64_t, uint8_t>> SharedHub::card_image(
    uint64_t since) {
    return hub_->card_image(since);
}
std::optional<std::tuple<std::vector<std::optional<std::string>>, uint64_t, uint8_t>>
SharedHub::card_patch_names(uint64_t since) {
    return hub_->card_patch_names(since);
}
std::optional<std::vector<uint32_t>> SharedHub::framebuffer() { return hub_->framebuffer(); }
hub::Snapshot SharedHub::snapshot() { return hub_->snapshot(); }
void SharedHub::set_hd_wanted(bool on) { hub_->set_hd_wanted(on); }
uint64_t SharedHub::engine_starts() { return hub_->engine_starts.load(); }
CardMode SharedHub::slot_card() {
    std::lock_guard g(hub_->slot_lock);
    return hub_->slot.card;
}
CardMode SharedHub::running_card() {
    // One lock covers the test and the read, so the card belongs to the engine that was found.
    // Without an engine in the slot, the slot's chosen card is the answer.
    std::lock_guard g(hub_->slot_lock);
    return hub_->slot.engine ? hub_->slot.running_card : hub_->slot.card;
}
bool SharedHub::output_silent() { return hub_->output_silent.load(); }
// Sets a flag and queues nothing, so two requests made before the flag is read amount to one.
void SharedHub::request_panic() { hub_->panic_requested.store(true); }
void SharedHub::hold_mute(uint64_t now) { hub_->hold_mute_at(now); }
void SharedHub::renew_mute(uint64_t now) { hub_->renew_mute_at(now); }
void SharedHub::end_mute(uint64_t now) { hub_->end_mute_at(now); }
float SharedHub::latency_ms() { return hub_->latency_ms.load(); }
bool SharedHub::send_sysex_file(std::vector<kwo_engine::Bytes> messages) {
    return hub_->send_sysex_file(std::move(messages));
}
uint64_t SharedHub::sysex_file_remaining() { return hub_->sysex_file_remaining(); }
void SharedHub::cancel_sysex_file() { hub_->cancel_sysex_file(); }
bool SharedHub::load_patches(std::vector<kwo_engine::p00::PatchFile> files) {
    return hub_->load_patches(std::move(files));
}
std::optional<kwo_engine::PatchLoad> SharedHub::take_patch_load() { return hub_->take_patch_load(); }
std::optional<std::string> SharedHub::restore_note() { return hub_->restore_note(); }
void SharedHub::set_card(CardMode card) { hub_->set_card(card); }
uint64_t SharedHub::now_ns() {
    // The clock's progress since the link was made is added to the Hub's age at that moment: made
    // at age 5000 and asked 300 later, it gives 5300. A clock reading before the start counts as
    // no progress, which also keeps a negative difference out of the unsigned sum.
    const int64_t d = (clock_->now() - clock_at_start_).count();
    return d > 0 ? hub_age_at_start_ + uint64_t(d) : hub_age_at_start_;
}

// ---- dialogs ----

std::unique_ptr<PendingDialog> start_load_p00(DialogService& service) {
    return service.open("Load Q-Forma patches (select several to load a whole project)", "Q-Forma patch (.p00)",
                        {"p00", "P00"}, true);
}

std::unique_ptr<PendingDialog> start_load_syx(DialogService& service) {
    return service.open("Load a SysEx patch file", "SysEx (.syx)", {"syx", "SYX"}, false);
}

std::unique_ptr<PendingDialog> start_choose_package(DialogService& service) {
    return service.open("Choose your Q-Forma NQ OS package", "Q-Forma OS package (ZIP)", {"zip"}, false);
}

// ---- the frame ----

bool pages_ready(const State& state) {
    // False means that the instrument's screen is shown instead. Card mode 0 needs only the synced
    // page state; another mode needs a complete card image of its own kind, and a mode without a
    // kind is never ready.
    if (state.skin != SkinMode::Hd) return false;
    if (state.card == 0) return state.page_state.synced;
    const auto kind = native_ui::card::kind_of_mode(state.card);
    return kind && state.card_state.complete && state.card_state.kind == *kind;
}

ui::Image screen_image(const std::vector<uint32_t>& framebuffer) {
    ui::Image image;
    screen_image_into(framebuffer, image);
    return image;
}

void screen_image_into(const std::vector<uint32_t>& framebuffer, ui::Image& image) {
    constexpr size_t PIXELS = size_t(SCREEN_W) * SCREEN_H;
    image.width = SCREEN_W;
    image.height = SCREEN_H;
    // The size is the same at each call, 320 × 240 × 4 = 307,200 bytes, so a reused image needs no
    // new allocation after the first.
    image.rgba.resize(PIXELS * 4);
    const size_t n = std::min(framebuffer.size(), PIXELS);
    uint8_t* p = image.rgba.data();
    for (size_t k = 0; k < PIXELS; ++k, p += 4) {
        // Missing words read as 0, which is black, and words beyond the last pixel are ignored.
        // 0x00FF5A3E becomes the bytes FF, 5A, 3E and an alpha of 255.
        const uint32_t w = k < n ? framebuffer[k] : 0;
        p[0] = uint8_t(w >> 16);
        p[1] = uint8_t(w >> 8);
        p[2] = uint8_t(w);
        p[3] = 255;
    }
}

void store_package_choice(State& state, const std::filesystem::path& path) {
    const std::string& text = path.native();
    // The project and config.txt are judged separately. A path such as "/a#b.zip" passes here and
    // is kept in the project, but check_package_path refuses it below because of the "#".
    if (config::valid_utf8(text) && config::trim(text) == text) {
        state.params->package_path.set(text);
    } else {
        // The earlier path is cleared so that the project does not go on naming a package that is
        // no longer the chosen one.
        state.params->package_path.set("");
        KWO_INFO(LOG_TARGET, "package path can't be stored in the project, kept in this instance only");
    }
    const auto dir = config::app_support_dir();
    if (!dir) return;
    // write_package would refuse the path too; testing here gives the refusal its own log message,
    // apart from failures to write.
    if (!config::check_package_path(text)) {
        KWO_INFO(LOG_TARGET, "package path can't be stored in config.txt, kept in this instance only");
        return;
    }
    if (auto written = config::write_package(*dir, text); !written)
        KWO_INFO(LOG_TARGET, "could not save the package path to config.txt: %s",
                 written.error().display().c_str());
}

// ---- build, update, draw ----

void build(ui::Context& ctx, State& state) {
    const Saved saved = Saved::read(*state.params, *state.hub);
    state.skin = saved.skin;
    state.backlight = saved.backlight;
    state.card = saved.card;
    // Fonts are registered only in a context that has none yet, so building again on the same
    // context does not add them twice.
    if (ctx.families().empty()) skin::register_fonts(ctx);
    ctx.with_lock([] {
        ImGui::StyleColorsDark();
        ImGuiStyle& style = ImGui::GetStyle();
        style.Colors[ImGuiCol_WindowBg] = ImGui::ColorConvertU32ToFloat4(IM_COL32(0x22, 0x25, 0x2B, 0xFF));
        style.Colors[ImGuiCol_ChildBg] = ImGui::ColorConvertU32ToFloat4(IM_COL32(0x17, 0x19, 0x1D, 0xFF));
        // Turns off ImGui's own text scaling with Ctrl and the mouse wheel; the editor's zoom
        // comes from the window's size.
        ImGui::GetIO().FontAllowUserScaling = false;
    });
    const ui::Image black = screen_image({});
    // A new texture is made at each opening, not updated as in upload_screen, since a handle left
    // from an earlier window may belong to another context. Black is shown until the first
    // framebuffer arrives.
    state.screen_texture = ctx.textures().create("kwo-lcd", black, SCREEN_TEXTURE_OPTIONS);
    state.last_framebuffer.clear();
    state.shadow_texture.reset();
    // What was learnt from the engine while the window was last open may be out of date, so it is
    // dropped and the next frames fetch it again.
    state.page_state.forget_engine();
    state.card_state.reset();
    state.catalog.reset();
    state.hub->set_hd_wanted(state.skin == SkinMode::Hd);
}

void update(ui::Ui& ui, ParamSetter& setter, State& state) {
    // The exchange lets only the first frame to get here settle the stored update record; later
    // frames and other editors sharing the flag find it set.
    if (!update::STARTED.exchange(true)) update::settle(update::read_record());
    // Keeps frames coming while a check runs, so that its result appears without the user moving
    // the pointer.
    if (std::holds_alternative<update::Checking>(update::status()))
        ui.request_repaint_after(std::chrono::seconds(1));
    draw(ui, state);
    static constexpr const char* GAIN_IDS[2] = {"input", "output"};
    static constexpr const char* CONTROLLER_IDS[5] = {"c1", "c2", "pad_x", "pad_y", "beam"};
    auto drain = [&](std::vector<ControllerEdit>& queue, auto&& id_of) {
        // The queue is emptied before the setter is called, so an edit added during those calls
        // waits for the next frame. The clear is needed because a moved-from vector is not
        // guaranteed to be empty.
        std::vector<ControllerEdit> edits = std::move(queue);
        queue.clear();
        for (const ControllerEdit& e : edits) {
            const char* id = id_of(e.index);
            if (!id) continue;
            auto& open = state.open_gestures;
            // Ids are compared by address, not by text. That works because they come from the two
            // static tables above; an id from elsewhere would not be found.
            const auto at = std::find(open.begin(), open.end(), id);
            if (e.kind == ControllerEdit::Begin) {
                setter.begin(id);
                // Listed once even if a second begin arrives, so end_open_gestures ends it a
                // single time.
                if (at == open.end()) open.push_back(id);
            } else if (e.kind == ControllerEdit::Set) {
                setter.set_normalized(id, e.value);
            } else {
                setter.end(id);
                if (at != open.end()) open.erase(at);
            }
        }
    };
    // The mask keeps a gain index within the two ids, while a controller index above 4 gives no id
    // and its edit is skipped.
    drain(state.gain_edits, [](uint8_t i) -> const char* { return GAIN_IDS[i & 1]; });
    drain(state.controller_edits,
          [](uint8_t i) -> const char* { return i < 5 ? CONTROLLER_IDS[i] : nullptr; });
}

void end_open_gestures(ParamSetter& setter, State& state) {
    for (const char* id : state.open_gestures) setter.end(id);
    // With the list empty, a second call sends nothing more to the host.
    state.open_gestures.clear();
}

void draw(ui::Ui& ui, State& state) {
    // The order matters: engine starts and card changes drop old state before sync_engine fills it
    // again, and take_screen comes after the sync because pages_ready depends on its result.
    follow_engine_starts(state);
    take_package_choice(ui, state);
    take_syx_choice(ui, state);
    follow_transfer(ui, state);
    refresh_catalog(state);
    take_p00_choice(ui, state);
    take_patch_answer(ui, state);
    follow_card(state);
    sync_engine(ui, state);
    take_screen(ui, state);
    sample_readouts(state, state.hub->snapshot());
    // The canvas and the Setup window share this snapshot, so they cannot show different engine
    // states within one frame.
    const hub::Snapshot snapshot = state.hub->snapshot();
    // The zoom of the window's size was applied before the frame began
    // (window_scale::apply_zoom in the window glue): this frame is laid out
    // at it already.
    central_canvas(ui, state, snapshot);
    setup_popover(ui, state, snapshot);
}

void dispatch(State& state, Actions& actions) {
    HubLink& hub = *state.hub;
    for (NativeAction& action : actions) {
        // An action without a branch here is passed over silently, as the chain has no final else;
        // a new kind of action needs its own branch.
        std::visit(
            [&](auto& a) {
                using A = std::decay_t<decltype(a)>;
                if constexpr (std::is_same_v<A, NativeAction::MidiRaw>) {
                    hub.send_midi_raw(std::move(a.bytes));
                } else if constexpr (std::is_same_v<A, NativeAction::ShowLcd>) {
                    set_skin_mode(state, SkinMode::Lcd);
                } else if constexpr (std::is_same_v<A, NativeAction::ToggleSetup>) {
                    state.setup_open = !state.setup_open;
                } else if constexpr (std::is_same_v<A, NativeAction::Panic>) {
                    hub.request_panic();
                } else if constexpr (std::is_same_v<A, NativeAction::HoldMute>) {
                    hub.hold_mute(hub.now_ns());
                } else if constexpr (std::is_same_v<A, NativeAction::RenewMute>) {
                    hub.renew_mute(hub.now_ns());
                } else if constexpr (std::is_same_v<A, NativeAction::EndMute>) {
                    hub.end_mute(hub.now_ns());
                } else if constexpr (std::is_same_v<A, NativeAction::GainGesture>) {
                    // Parameter edits are only queued here. update sends them after draw returns,
                    // in the order in which they were queued.
                    state.gain_edits.push_back(a.edit);
                } else if constexpr (std::is_same_v<A, NativeAction::ControllerGesture>) {
                    state.controller_edits.push_back(a.edit);
                }
            },
            action.value);
    }
    // The message bytes have been moved out by now, so running the same list again would send
    // emptied messages.
    actions.clear();
}

}  // namespace kwo_plugin::editor
