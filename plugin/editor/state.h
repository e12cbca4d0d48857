#pragma once
// The editor's state, one per plug-in instance, and the records it holds:
// the Hub as the editor reaches it (HubLink), the file-dialog slots, the
// host's main queue, the saved settings, the file message, a patch load in
// progress and the readouts' statistics sample. The editor's frame
// (editor.h) and its parts below it (the setup window, the screen, the
// panel view) work on it.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "plugin/editor/file_dialog.h"
#include "plugin/hub.h"
#include "plugin/kwo_params.h"
#include "plugin/native_ui.h"
#include "plugin/native_ui/card.h"
#include "plugin/params.h"
#include "plugin/skin/layout.h"
#include "plugin/ui.h"

namespace kwo_plugin::editor {

using native_ui::Instant;
using skin::layout::SkinMode;

// The Hub as the editor uses it.
class HubLink {
  public:
    virtual ~HubLink() = default;
    virtual bool panel_input(kwo_engine::PanelInput input) = 0;
    virtual bool send_midi_raw(kwo_engine::Bytes message) = 0;
    virtual void set_package_and_card(const std::filesystem::path& package, kwo_engine::CardMode card,
                                      bool fresh) = 0;
    virtual std::optional<std::shared_ptr<const kwo_engine::SynthCatalog>> synth_catalog() = 0;
    virtual std::optional<std::pair<kwo_engine::SynthState, uint64_t>> synth_state(uint64_t since) = 0;
    virtual uint64_t sysex_queued() = 0;
    virtual std::optional<std::tuple<kwo_engine::Bytes, kwo_engine::Bytes, uint64_t, uint8_t>> card_image(
        uint64_t since) = 0;
    virtual std::optional<std::tuple<std::vector<std::optional<std::string>>, uint64_t, uint8_t>>
    card_patch_names(uint64_t since) = 0;
    virtual std::optional<std::vector<uint32_t>> framebuffer() = 0;
    virtual hub::Snapshot snapshot() = 0;
    virtual void set_hd_wanted(bool on) = 0;
    // The engine start counter.
    virtual uint64_t engine_starts() = 0;
    // The card the slot was last asked for (under the slot lock).
    virtual kwo_engine::CardMode slot_card() = 0;
    // The card of the running engine while one exists, else the slot's card.
    virtual kwo_engine::CardMode running_card() = 0;
    virtual bool output_silent() = 0;
    virtual void request_panic() = 0;
    // The mute window's steps at `now` (ns since the Hub started).
    virtual void hold_mute(uint64_t now) = 0;
    virtual void renew_mute(uint64_t now) = 0;
    virtual void end_mute(uint64_t now) = 0;
    // Nanoseconds since the Hub started.
    virtual uint64_t now_ns() = 0;
    // The published output latency in milliseconds.
    virtual float latency_ms() = 0;
    // The file loads of the setup window.
    virtual bool send_sysex_file(std::vector<kwo_engine::Bytes> messages) = 0;
    virtual uint64_t sysex_file_remaining() = 0;
    virtual void cancel_sysex_file() = 0;
    virtual bool load_patches(std::vector<kwo_engine::p00::PatchFile> files) = 0;
    virtual std::optional<kwo_engine::PatchLoad> take_patch_load() = 0;
    // The note about a refused saved state.
    virtual std::optional<std::string> restore_note() = 0;
    // The M-DECK selector.
    virtual void set_card(kwo_engine::CardMode card) = 0;
};

// At most one pending file dialog answer, shared by the editor state and
// the dialog jobs posted for it.
class DialogSlot {
  public:
    // Stores `pending`, dropping an older one, under the slot's mutex.
    void put(std::unique_ptr<PendingDialog> pending);
    bool pending();
    // The slot's mutex if it is free at once (tests: nothing holds it while
    // a dialog starts).
    std::unique_lock<std::mutex> try_lock() { return std::unique_lock<std::mutex>(lock_, std::try_to_lock); }
    // The slot poll: a finished answer is taken out (none for a cancelled
    // dialog); an unfinished one asks for a repaint in 100 ms.
    std::optional<std::vector<std::filesystem::path>> poll(ui::Ui& ui);

  private:
    std::mutex lock_;
    std::unique_ptr<PendingDialog> pending_;
};

// The host's main queue (libdispatch's main queue on macOS): `fn(context)`
// runs later on the main thread, never inside the frame that posts it, jobs
// in the order they were posted. Ownership of `context` passes with the post.
class MainQueue {
  public:
    virtual ~MainQueue() = default;
    virtual void post(void (*fn)(void* context), void* context) = 0;
};

#if __APPLE__
// `dispatch_async_f` on the main dispatch queue (main_queue_apple.cpp).
std::shared_ptr<MainQueue> main_dispatch_queue();
#endif

struct Saved {
    SkinMode skin = SkinMode::Hd;
    uint8_t backlight = 0;
    uint8_t card = 0;
    static Saved read(KwoParams& params, HubLink& hub);
};

struct FileMessage {
    std::string text;
    bool is_error = false;
    bool operator==(const FileMessage&) const = default;
};

struct PendingPatchLoad {
    std::optional<std::string> first_failure;
    Instant started{0};
    uint64_t failures = 0;
    uint64_t samples = 0;
    uint16_t first = 0, last = 0;
};

struct StatsSample {
    Instant at{0};
    kwo_engine::Stats stats;
};

struct State {
    // State::new: reads the saved settings, tells the Hub whether the HD
    // pages are wanted, and sets every field to its initial value.
    State(std::shared_ptr<HubLink> hub, std::shared_ptr<KwoParams> params,
          std::shared_ptr<const native_ui::Clock> clock);

    std::shared_ptr<HubLink> hub;
    std::shared_ptr<KwoParams> params;
    std::shared_ptr<const native_ui::Clock> clock;
    native_ui::NativeUiState page_state;
    native_ui::card::CardUiState card_state;
    SkinMode skin = SkinMode::Hd;
    uint8_t backlight = 0;
    uint8_t card = 0;
    bool setup_open = false;
    std::optional<ui::TextureHandle> screen_texture;
    std::vector<uint32_t> last_framebuffer;
    // The converted screen image, kept so that each upload reuses its memory.
    ui::Image screen_scratch;
    std::vector<ControllerEdit> gain_edits;
    std::vector<ControllerEdit> controller_edits;
    // The parameters (by id) whose host gesture has begun and not ended, as
    // the last drain of the queues left them.
    std::vector<const char*> open_gestures;
    // The platform's file dialogs and browser (the desktop portal and
    // xdg-open unless a test gives its own); once the state and the dialog
    // jobs still queued have let go, the dialogs still open are closed.
    std::shared_ptr<DialogService> dialogs;
    std::unique_ptr<UrlOpener> opener;
    // Where a dialog's start goes: none (Linux) starts it in place, on the
    // editor's thread; macOS posts it to the host's main queue.
    std::shared_ptr<MainQueue> main_queue;
    std::shared_ptr<DialogSlot> package_dialog = std::make_shared<DialogSlot>();
    std::shared_ptr<DialogSlot> syx_dialog = std::make_shared<DialogSlot>();
    std::shared_ptr<DialogSlot> p00_dialog = std::make_shared<DialogSlot>();
    std::optional<FileMessage> file_message;
    uint64_t sysex_total = 0, sysex_sent = 0;
    bool sysex_running = false, sysex_cancelled = false;
    std::optional<PendingPatchLoad> pending_patch_load;
    // The Hub's engine start counter when the running transfer was handed
    // over.
    uint64_t sysex_engine_starts = 0;
    std::optional<Instant> catalog_refresh_until;
    std::optional<std::shared_ptr<const kwo_engine::SynthCatalog>> catalog;
    std::optional<StatsSample> stats_sample;
    std::optional<double> speed, cpu;
    uint64_t engine_starts_seen = 0;
    // The analog values wait to be sent again to a new engine until a frame
    // sees that engine in its slot.
    bool analog_resend_pending = false;
    std::array<uint16_t, 32> adc_values;
    std::array<uint8_t, 8> knob_levels;
    std::array<float, 8> knob_motion{};
    float dial_motion = 0;
    int32_t dial_position = 0;
    bool touch_down = false;
    std::optional<std::pair<uint16_t, uint16_t>> last_touch;
    uint8_t pressed_key = 255;
    // The setup window's shadow, made once per toolkit context.
    std::optional<ui::TextureHandle> shadow_texture;
};

}  // namespace kwo_plugin::editor
