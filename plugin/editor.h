#pragma once
// The editor: its state (editor/state.h), one instance per plug-in instance,
// and the fixed per-frame cycle that runs on the editor window thread. `build` runs each
// time the window opens, `update` once per frame: it takes the answers of
// pending file dialogs, copies what the Hub publishes into the editor state
// and the page state, draws the active skin, carries out the actions that
// drawing returned and then hands the frame's parameter gestures to the host,
// gain gestures before controller gestures.
//
// The editor reaches the Hub only through a HubLink (tests script a fake),
// and reads the time only from the clock it was given.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/editor/file_dialog.h"
#include "plugin/editor/state.h"
#include "plugin/hub.h"
#include "plugin/kwo_params.h"
#include "plugin/native_ui.h"
#include "plugin/skin.h"
#include "plugin/ui.h"
#include "plugin/update.h"

namespace kwo_plugin::editor {

using native_ui::Actions;
using native_ui::NativeAction;

// The backlight colours: red, amber, green.
inline constexpr std::array<uint32_t, 3> BACKLIGHT = {0xFF5A3E, 0xFFB43A, 0x7CE85A};

// The shared Hub behind a HubLink; `now_ns` reads the editor's clock
// against the instant the link was made at the Hub's age then.
class SharedHub : public HubLink {
  public:
    SharedHub(std::shared_ptr<hub::Hub> hub, std::shared_ptr<const native_ui::Clock> clock);
    bool panel_input(kwo_engine::PanelInput input) override;
    bool send_midi_raw(kwo_engine::Bytes message) override;
    void set_package_and_card(const std::filesystem::path& package, kwo_engine::CardMode card,
                              bool fresh) override;
    std::optional<std::shared_ptr<const kwo_engine::SynthCatalog>> synth_catalog() override;
    std::optional<std::pair<kwo_engine::SynthState, uint64_t>> synth_state(uint64_t since) override;
    uint64_t sysex_queued() override;
    std::optional<std::tuple<kwo_engine::Bytes, kwo_engine::Bytes, uint64_t, uint8_t>> card_image(
        uint64_t since) override;
    std::optional<std::tuple<std::vector<std::optional<std::string>>, uint64_t, uint8_t>> card_patch_names(
        uint64_t since) override;
    std::optional<std::vector<uint32_t>> framebuffer() override;
    hub::Snapshot snapshot() override;
    void set_hd_wanted(bool on) override;
    uint64_t engine_starts() override;
    kwo_engine::CardMode slot_card() override;
    kwo_engine::CardMode running_card() override;
    bool output_silent() override;
    void request_panic() override;
    void hold_mute(uint64_t now) override;
    void renew_mute(uint64_t now) override;
    void end_mute(uint64_t now) override;
    uint64_t now_ns() override;
    float latency_ms() override;
    bool send_sysex_file(std::vector<kwo_engine::Bytes> messages) override;
    uint64_t sysex_file_remaining() override;
    void cancel_sysex_file() override;
    bool load_patches(std::vector<kwo_engine::p00::PatchFile> files) override;
    std::optional<kwo_engine::PatchLoad> take_patch_load() override;
    std::optional<std::string> restore_note() override;
    void set_card(kwo_engine::CardMode card) override;

    const std::shared_ptr<hub::Hub>& hub() const { return hub_; }

  private:
    std::shared_ptr<hub::Hub> hub_;
    std::shared_ptr<const native_ui::Clock> clock_;
    Instant clock_at_start_;
    uint64_t hub_age_at_start_;
};

// The framework's parameter setter: one gesture is begin, set normalised,
// end, by parameter id.
class ParamSetter {
  public:
    virtual ~ParamSetter() = default;
    virtual void begin(std::string_view id) = 0;
    virtual void set_normalized(std::string_view id, float value) = 0;
    virtual void end(std::string_view id) = 0;
};

// Describes one of the editor's dialogs and starts it through `service`.
using DialogBuilder = std::unique_ptr<PendingDialog> (*)(DialogService& service);

// "Load Q-Forma patches (select several to load a whole project)", filter
// "Q-Forma patch (.p00)" of "p00" and "P00", several files.
std::unique_ptr<PendingDialog> start_load_p00(DialogService& service);
// "Load a SysEx patch file", filter "SysEx (.syx)" of "syx" and "SYX", one file.
std::unique_ptr<PendingDialog> start_load_syx(DialogService& service);
// "Choose your Q-Forma NQ OS package", filter "Q-Forma OS package (ZIP)" of
// "zip", one file.
std::unique_ptr<PendingDialog> start_choose_package(DialogService& service);

// A dialog's start posted to the main queue: its own strong reference to the
// slot, and to the service, so that a job that runs after the editor closed
// still starts its dialog (the slot then goes with the job).
struct DialogJob {
    std::shared_ptr<DialogSlot> slot;
    std::shared_ptr<DialogService> service;
};

// The job function of the dialog `Build`: starts it (the slot's mutex is not
// held meanwhile), stores its pending answer in the slot over any older one,
// and frees the job.
template <DialogBuilder Build>
void run_dialog_job(void* context) {
    std::unique_ptr<DialogJob> job(static_cast<DialogJob*>(context));
    std::unique_ptr<PendingDialog> pending = Build(*job->service);
    job->slot->put(std::move(pending));
}

// In place: the dialog starts now and its pending answer goes into `slot`.
template <DialogBuilder Build>
void open_dialog(DialogSlot& slot, DialogService& service) {
    slot.put(Build(service));
}

// On the main queue: a new job holding `slot` and `service` is posted and
// the call returns; the dialog starts when the job runs.
template <DialogBuilder Build>
void open_dialog(MainQueue& queue, std::shared_ptr<DialogSlot> slot, std::shared_ptr<DialogService> service) {
    auto job = std::make_unique<DialogJob>(DialogJob{std::move(slot), std::move(service)});
    queue.post(&run_dialog_job<Build>, job.release());
}

// The screen's size in pixels.
inline constexpr uint32_t SCREEN_W = 320, SCREEN_H = 240;
inline constexpr ui::TextureOptions SCREEN_TEXTURE_OPTIONS{true, true, false};

// A press of a dialog's button: `Build` through the state's main queue when
// it has one, else in place.
template <DialogBuilder Build>
void open_dialog(State& state, const std::shared_ptr<DialogSlot>& slot) {
    if (state.main_queue)
        open_dialog<Build>(*state.main_queue, slot, state.dialogs);
    else
        open_dialog<Build>(*slot, *state.dialogs);
}

// Whether the HD area shows the native pages.
bool pages_ready(const State& state);

// The set-up run each time the window opens.
void build(ui::Context& ctx, State& state);
// The per-frame entry.
void update(ui::Ui& ui, ParamSetter& setter, State& state);
// Ends every host gesture still open (a knob dragged while the window
// closes); the window calls it before its toolkit context goes.
void end_open_gestures(ParamSetter& setter, State& state);
// The frame's body.
void draw(ui::Ui& ui, State& state);
// Runs `actions` in order and consumes them.
void dispatch(State& state, Actions& actions);

// Storing a chosen package: "package-path" gets the path when it is valid
// UTF-8 and equal to itself trimmed (else the empty text), "config.txt" gets
// it when it can be written there; both refusals are logged.
void store_package_choice(State& state, const std::filesystem::path& path);

// The screen image of a framebuffer of 0x00RRGGBB words: 320 × 240 opaque
// pixels, black beyond the end of a short framebuffer.
ui::Image screen_image(const std::vector<uint32_t>& framebuffer);
// The same into `image`, reusing its memory.
void screen_image_into(const std::vector<uint32_t>& framebuffer, ui::Image& image);

// The instrument's display in `rect`: the native pages when they are ready
// (their actions dispatched), else the start-up overlay or the instrument's
// screen, touched with the pointer and with the wheel turning the VALUE dial.
void screen_area(ui::Ui& ui, State& state, const hub::Snapshot& snapshot, const ui::Rect& rect);
// The status word of `snapshot` and its tone: 0 no package, 1 starting,
// 2 ready, 3 an error or drop-outs.
std::pair<const char*, uint8_t> status_of(const hub::Snapshot& snapshot);
// What the pages, the system keys and the panel show of the engine.
native_ui::EngineInfo engine_info(State& state, const hub::Snapshot& snapshot);
// The four readout texts with `status` as the status word.
skin::Readouts readouts(State& state, const hub::Snapshot& snapshot, std::string_view status);
// One readout row of the engine section: a spaced label over the value, the
// hover text (when given) as a tooltip.
void readout(ui::Ui& ui, std::string_view label, std::string_view value,
             std::optional<std::string_view> hover = {});
// The speed and CPU readouts from the statistics of `snapshot`, sampled at
// most every 0.5 s.
void sample_readouts(State& state, const hub::Snapshot& snapshot);

// ---- the setup window (editor/setup.cpp, editor/files.cpp) ----

// Why a picked file was not read.
struct ReadFailure {
    enum Kind : uint8_t { System, NotRegular, TooLarge };
    Kind kind = System;
    std::string text;  // the system's error text, for System
    bool operator==(const ReadFailure&) const = default;
};
inline constexpr const char* NOT_REGULAR = "The file is not a regular file.";
inline constexpr const char* NOT_PATCH_SIZE = "The file is not the size of a Q-Forma patch.";
// The largest .p00 file read; anything larger is refused unread.
inline constexpr size_t P00_READ_LIMIT = 10'804;
// Reads a file the user picked without ever blocking on it: opened with
// O_NONBLOCK, refused unless the open descriptor is a regular file, refused
// unread when it is larger than `limit`; at most one byte beyond the limit is
// read, so that a file that grew after the check is still refused.
std::expected<std::vector<uint8_t>, ReadFailure> read_picked(const std::filesystem::path& path, size_t limit);

// The file-load steps of the frame, in their order.
void take_syx_choice(ui::Ui& ui, State& state);
void follow_transfer(ui::Ui& ui, State& state);
void refresh_catalog(State& state);
void take_p00_choice(ui::Ui& ui, State& state);
void take_patch_answer(ui::Ui& ui, State& state);
// A picked .syx file and picked .p00 files, as the slot polls hand them on.
void load_syx_file(State& state, const std::filesystem::path& path);
void load_p00_files(State& state, const std::vector<std::filesystem::path>& paths);

// The Setup window: its frame and shadow, anchored at the top centre.
void setup_popover(ui::Ui& ui, State& state, const hub::Snapshot& snapshot);
void setup_window(ui::Ui& ui, State& state, const hub::Snapshot& snapshot);
void setup_contents(ui::Ui& ui, const hub::Snapshot& snapshot, State& state);
// One labelled row: the content runs in the column 110 points right of the
// label.
void row(ui::Ui& ui, std::string_view label, const std::function<void()>& content);
// The status line's text and colour.
std::pair<std::string, ui::Color> status_line_text(const hub::Snapshot& snapshot);
void status_line(ui::Ui& ui, const hub::Snapshot& snapshot);
// The scroll area's largest height for a screen `screen_height` high.
float setup_scroll_max(float screen_height);
void patches_row(ui::Ui& ui, State& state);
void package_section(ui::Ui& ui, State& state, const hub::Snapshot& snapshot);
void update_section(ui::Ui& ui, State& state, const update::Status& status);
// The ENGINE row's four texts: SPEED, CPU, DROPOUTS with its hover text,
// LATENCY.
struct EngineTexts {
    std::string speed, cpu, dropouts, dropouts_hover, latency;
};
EngineTexts engine_texts(State& state, const hub::Snapshot& snapshot);
void engine_section(ui::Ui& ui, const EngineTexts& texts);
void adc_section(ui::Ui& ui, State& state);
// `text` wrapped at blanks to `width`, one allocation per line.
void wrapped_label(ui::Ui& ui, std::string_view text, const ui::FontId& font, ui::Color color, float width);
// A button drawn in `rect`.
bool outline_button_at(ui::Ui& ui, const ui::Rect& rect, std::string_view label, bool enabled);

// The Setup window's widgets.
void popover_style(ui::Ui& ui);
// A 22-point title row; whether its close cross was clicked.
bool popover_header(ui::Ui& ui, std::string_view title);
void rule(ui::Ui& ui);
float outline_width(ui::Ui& ui, std::string_view label);
bool outline_button(ui::Ui& ui, std::string_view label, bool enabled);
// A 310-point segmented selector of the options' labels; the index chosen
// this frame.
std::optional<size_t> segment_row(ui::Ui& ui, std::string_view id, size_t current,
                                  std::span<const std::pair<uint8_t, std::string>> options);
// Switches the skin, keeping the window's size relative to the skin's
// reference size, and asks the host for the new size.
void set_skin_mode(State& state, SkinMode skin);

}  // namespace kwo_plugin::editor
