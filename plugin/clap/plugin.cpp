// The CLAP plug-in wrapper around one framework::Instance: the plug-in's
// lifecycle under CLAP's threading rules, its six extensions (audio ports,
// note ports, parameters, state, latency, the embedded X11 editor) and the
// block, split at its transport events.
#include "plugin/clap/plugin.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "clap/ext/audio-ports.h"
#include "clap/ext/gui.h"
#include "clap/ext/latency.h"
#include "clap/ext/note-ports.h"
#include "clap/ext/params.h"
#include "clap/ext/state.h"
#include "kwo/log.h"
#include "plugin/clap/clap_events.h"
#include "plugin/editor/editor_window.h"
#include "plugin/editor/window_scale.h"
#include "plugin/instance.h"

namespace kwo_plugin::clap {

namespace {

// Note events one block (all its pieces together) takes; more are dropped.
constexpr size_t EVENT_CAPACITY = 4'096;
// A state document longer than this is refused unread.
constexpr uint64_t MAX_DOCUMENT = uint64_t(1) << 30;

// The editor's parameter gestures on their way to the host: the plug-in
// takes each value at once, and the host hears of them as output events of
// the next process or flush (asked for while not processing).
class Gestures final : public editor::ParamSetter {
  public:
    // `processing` points into the owning Plugin and isn't kept alive by this object, while the
    // parameters are shared. The editor window holds a share of this object too, so the window
    // must be gone before the Plugin is.
    Gestures(const clap_host_t* host, const clap_host_params_t* host_params,
             std::shared_ptr<KwoParams> params, const std::atomic<bool>* processing)
        : host_(host), host_params_(host_params), params_(std::move(params)), processing_(processing) {}

    void begin(std::string_view id) override { push(id, CLAP_EVENT_PARAM_GESTURE_BEGIN, std::nullopt); }
    void set_normalized(std::string_view id, float value) override {
        push(id, CLAP_EVENT_PARAM_VALUE, value);
    }
    void end(std::string_view id) override { push(id, CLAP_EVENT_PARAM_GESTURE_END, std::nullopt); }

    // Audio or main thread: the queued events into `out`; none when the
    // queue is being filled right now (they go with the next block).
    void write(const clap_output_events_t* out) {
        // Returning here leaves the queue as it is, so a call without an output list loses no
        // gesture.
        if (out == nullptr || out->try_push == nullptr) return;
        // The audio thread must not wait for the editor, which holds this lock just long enough to
        // append one item.
        std::unique_lock guard(lock_, std::try_to_lock);
        if (!guard.owns_lock()) return;
        for (const Item& item : items_) {
            if (item.type == CLAP_EVENT_PARAM_VALUE) {
                clap_event_param_value_t e{};
                // Time 0 puts every queued event at the start of the block. Equal times keep the
                // list sorted, and the queue's order keeps a gesture's begin, values and end in
                // sequence.
                e.header = {sizeof e, 0, CLAP_CORE_EVENT_SPACE_ID, item.type, 0};
                e.param_id = item.id;
                // -1 is CLAP's wildcard: the value is for the parameter as a whole, not for one
                // note, port, channel or key. The zeroed struct would otherwise name note 0 on
                // port 0.
                e.note_id = e.port_index = e.channel = e.key = -1;
                e.value = item.value;
                out->try_push(out, &e.header);
            } else {
                clap_event_param_gesture_t e{};
                e.header = {sizeof e, 0, CLAP_CORE_EVENT_SPACE_ID, item.type, 0};
                e.param_id = item.id;
                out->try_push(out, &e.header);
            }
        }
        // clear() keeps the vector's capacity, so emptying the queue frees no memory on the audio
        // thread.
        items_.clear();
    }

  private:
    // `value` is the plain value, not the normalized one. It is filled in for gesture begins and
    // ends as well, but write() sends it for value events alone.
    struct Item {
        uint16_t type;
        clap_id id;
        double value;
    };
    // Sets the parameter first, then queues the event, then asks for a flush if no block is coming
    // to carry it. An id that names no parameter does nothing at all: no event and no flush
    // request.
    void push(std::string_view id, uint16_t type, std::optional<float> normalized) {
        const std::optional<framework::ParamRef> param = params_->params.find(id);
        if (!param) return;
        Item item{type, 0, 0};
        std::visit(
            [&](auto* p) {
                // The value is read back after it is set, so the host hears what the parameter now
                // holds rather than what the editor asked for. Begin and end pass no value and
                // leave the parameter alone.
                if (normalized) p->set_normalized(*normalized);
                item.id = p->host_id();
                item.value = double(p->value());
            },
            *param);
        {
            // The scope ends before request_flush: a host that answers with a flush straight away
            // must find the lock free, or write() would have to leave the item in the queue.
            std::lock_guard guard(lock_);
            items_.push_back(item);
        }
        // While processing, the next plugin_process writes the queue, so no request is needed. The
        // flag is set and cleared by plugin_start_processing and plugin_stop_processing.
        if (!processing_->load(std::memory_order_acquire) && host_params_ != nullptr &&
            host_params_->request_flush != nullptr)
            host_params_->request_flush(host_);
    }

    const clap_host_t* host_;
    const clap_host_params_t* host_params_;
    std::shared_ptr<KwoParams> params_;
    const std::atomic<bool>* processing_;
    std::mutex lock_;
    std::vector<Item> items_;
};

// One instance as the host sees it. The host holds a pointer to `clap`, whose plugin_data points
// back to this struct, so it must stay at its address from create_plugin to plugin_destroy.
// Members are destroyed in reverse order, which takes the monitor down before the instance it came
// from.
struct Plugin {
    clap_plugin_t clap{};
    const clap_host_t* host = nullptr;
    const clap_host_latency_t* host_latency = nullptr;
    const clap_host_params_t* host_params = nullptr;
    const clap_host_gui_t* host_gui = nullptr;
    framework::Instance instance;
    // The editor: asked for once, kept for the instance's life.
    std::unique_ptr<editor::Monitor> monitor;
    // Empty unless gui_set_parent has opened a window; closing the window leaves `monitor` in
    // place.
    std::unique_ptr<editor::OpenWindow> window;
    bool gui_created = false;
    std::atomic<bool> processing{false};
    std::shared_ptr<Gestures> gestures;
    // The routine's events of one piece, reserved at activation.
    std::vector<midi::NoteEvent> events;
    // Set by the audio thread with its request_callback: the latency changed
    // and the host is still to hear of it.
    std::atomic<bool> latency_pending{false};
};

// Valid for pointers made by create_plugin, which sets plugin_data.
Plugin& self(const clap_plugin_t* plugin) { return *static_cast<Plugin*>(plugin->plugin_data); }

// ---- the latency reaching the host ----

// Main thread: a changed latency goes to the host: as a change while
// inactive, as a restart while active (the re-activation reports it).
void report_latency(Plugin& p) {
    // Both flags are cleared before either is tested. Joining the two exchanges with || would skip
    // the second when the first is set, and the same change would be reported again later.
    const bool changed = p.instance.latency().changed.exchange(false, std::memory_order_acq_rel);
    const bool pending = p.latency_pending.exchange(false, std::memory_order_acq_rel);
    if (!changed && !pending) return;
    // Example: a block changes the latency, plugin_process moves the mark to latency_pending and
    // asks for a callback, and this then runs from plugin_on_main_thread with `changed` false and
    // `pending` true. The instance is active, so the host is asked to restart it; plugin_activate
    // clears both flags.
    if (p.instance.active())
        p.host->request_restart(p.host);
    else if (p.host_latency != nullptr && p.host_latency->changed != nullptr)
        p.host_latency->changed(p.host);
}

// ---- plug-in ----

bool plugin_init(const clap_plugin_t* plugin) {
    // The host is first called here and not in create_plugin, because CLAP forbids host callbacks
    // while the factory creates a plug-in. An extension the host lacks comes back as null, hence
    // the null checks wherever these pointers are used.
    Plugin& p = self(plugin);
    p.host_latency = static_cast<const clap_host_latency_t*>(p.host->get_extension(p.host, CLAP_EXT_LATENCY));
    p.host_params = static_cast<const clap_host_params_t*>(p.host->get_extension(p.host, CLAP_EXT_PARAMS));
    p.host_gui = static_cast<const clap_host_gui_t*>(p.host->get_extension(p.host, CLAP_EXT_GUI));
    p.gestures = std::make_shared<Gestures>(p.host, p.host_params, p.instance.params(), &p.processing);
    return true;
}

void plugin_destroy(const clap_plugin_t* plugin) {
    Plugin& p = self(plugin);
    // The window goes first, while the whole Plugin still exists. It shares the Gestures, which
    // read `processing` through a raw pointer; left to the destructor, the window would outlive
    // that flag, since members declared later are destroyed earlier.
    p.window.reset();
    delete &p;
}

bool plugin_activate(const clap_plugin_t* plugin, double rate, uint32_t, uint32_t max_frames) {
    Plugin& p = self(plugin);
    // isfinite also turns away NaN, which the comparison with 0 alone would let through.
    if (!std::isfinite(rate) || rate <= 0.0 || max_frames == 0) return false;
    // split_block takes the capacity as its limit and doesn't grow the buffer. Without this
    // reserve the capacity would be 0 and every note event would be dropped.
    p.events.reserve(EVENT_CAPACITY);
    if (!p.instance.activate(rate, max_frames)) return false;
    // The host reads the latency after activating: nothing is left to tell.
    p.instance.latency().changed.store(false, std::memory_order_release);
    p.latency_pending.store(false, std::memory_order_release);
    return true;
}

void plugin_deactivate(const clap_plugin_t* plugin) { self(plugin).instance.deactivate(); }

bool plugin_start_processing(const clap_plugin_t* plugin) {
    // Set before the reset, so that gestures from here on wait for the next block instead of
    // asking for a flush.
    self(plugin).processing.store(true, std::memory_order_release);
    self(plugin).instance.try_reset();  // skipped while a main-thread call holds the lock
    return true;
}

void plugin_stop_processing(const clap_plugin_t* plugin) {
    self(plugin).processing.store(false, std::memory_order_release);
}

void plugin_reset(const clap_plugin_t* plugin) { self(plugin).instance.try_reset(); }

// Silence into every output channel, but the main output's first two when
// `keep_main` (the routine writes those).
void silence(const clap_process_t* process, bool keep_main = false) {
    // Example: a main output of 4 channels with `keep_main` has channels 2 and 3 cleared; without
    // it, all 4. Further outputs are cleared from channel 0 in both cases.
    for (uint32_t b = 0; b < process->audio_outputs_count; ++b) {
        clap_audio_buffer_t& out = process->audio_outputs[b];
        // A set bit would tell the host that a channel holds one constant value, so that it may
        // read just the first sample. The routine writes varying audio, so the mask is cleared
        // even for the channels kept.
        out.constant_mask = 0;
        if (out.data32 == nullptr) continue;
        for (uint32_t c = (b == 0 && keep_main) ? 2 : 0; c < out.channel_count; ++c)
            if (out.data32[c] != nullptr) std::fill_n(out.data32[c], process->frames_count, 0.0f);
    }
}

// The main output's two channels, holding the main input (or silence
// without one); none when the host gave no stereo output.
bool prepare_main(const clap_process_t* process, float* (&channels)[2]) {
    // Every check comes before the first write, so a false return leaves both the outputs and
    // `channels` untouched.
    if (process->audio_outputs_count == 0) return false;
    const clap_audio_buffer_t& out = process->audio_outputs[0];
    if (out.data32 == nullptr || out.channel_count < 2 || out.data32[0] == nullptr || out.data32[1] == nullptr)
        return false;
    const uint32_t frames = process->frames_count;
    const clap_audio_buffer_t* in = process->audio_inputs_count > 0 ? &process->audio_inputs[0] : nullptr;
    for (uint32_t c = 0; c < 2; ++c) {
        channels[c] = out.data32[c];
        // Each channel looks for its own source: a mono input feeds the left channel, and the
        // right one gets a null source.
        const float* source = in != nullptr && in->data32 != nullptr && c < in->channel_count ? in->data32[c] : nullptr;
        framework::take_input(channels[c], source, frames);
    }
    return true;
}

clap_process_status plugin_process(const clap_plugin_t* plugin, const clap_process_t* process) {
    Plugin& p = self(plugin);
    // Written ahead of the lock, so the host hears of the editor's gestures even in a block that
    // ends up silent.
    if (p.gestures) p.gestures->write(process->out_events);
    // The lock is held to the end of the block, which keeps main-thread work such as a state load
    // out of the routine. If it is taken, the block becomes silence instead of making the audio
    // thread wait.
    std::unique_lock guard(p.instance.lock(), std::try_to_lock);
    if (!guard.owns_lock() || !p.instance.active()) {
        silence(process);
        return CLAP_PROCESS_CONTINUE;
    }
    KwoEmulator& emulator = p.instance.emulator();
    // Parameter changes apply at the start of their block.
    apply_param_events(emulator.params->params, process->in_events);

    float* main[2] = {nullptr, nullptr};
    // This must come before silence(): the ports allow in-place processing, so the main output may
    // be the very memory of the main input, and clearing it first would wipe the input.
    const bool stereo = prepare_main(process, main);
    silence(process, stereo);

    // Example: 512 frames with a transport event at 128 give two calls, one with start 0 and 128
    // frames, one with start 128 and 384 frames. The second gets main[c] + 128, and a note at 200
    // reaches it with time 72.
    split_block(process->in_events, process->frames_count, process->transport, p.events, [&](const Piece& piece) {
        float* channels[2] = {nullptr, nullptr};
        if (stereo) {
            channels[0] = main[0] + piece.start;
            channels[1] = main[1] + piece.start;
        }
        // Without a stereo output the routine still runs, with 0 channels, so that notes and
        // transport keep reaching it.
        AudioBuffer buffer{channels, stereo ? 2u : 0u, piece.frames};
        emulator.process(buffer, piece.events, *piece.transport);
    });

    // The latency may be reported on the main thread alone, so the change is handed over through a
    // callback. The exchange makes this one request per change, and the flag is stored before the
    // request so that the callback finds it.
    if (p.instance.latency().changed.exchange(false, std::memory_order_acq_rel)) {
        p.latency_pending.store(true, std::memory_order_release);
        p.host->request_callback(p.host);
    }
    return CLAP_PROCESS_CONTINUE;
}

void plugin_on_main_thread(const clap_plugin_t* plugin) { report_latency(self(plugin)); }

// ---- clap.audio-ports ----

uint32_t audio_ports_count(const clap_plugin_t*, bool) { return 1; }

bool audio_ports_get(const clap_plugin_t*, uint32_t index, bool is_input, clap_audio_port_info_t* info) {
    if (index != 0 || info == nullptr) return false;
    *info = clap_audio_port_info_t{};
    info->id = 0;
    std::snprintf(info->name, sizeof(info->name), "%s", is_input ? "Main In" : "Main Out");
    info->flags = CLAP_AUDIO_PORT_IS_MAIN;
    info->channel_count = 2;
    info->port_type = CLAP_PORT_STEREO;
    // Names the port of the other direction with id 0, which lets the host pass one buffer as both
    // main input and main output.
    info->in_place_pair = 0;
    return true;
}

constexpr clap_plugin_audio_ports_t AUDIO_PORTS = {audio_ports_count, audio_ports_get};

// ---- clap.note-ports ----

uint32_t note_ports_count(const clap_plugin_t*, bool is_input) { return is_input ? 1 : 0; }

bool note_ports_get(const clap_plugin_t*, uint32_t index, bool is_input, clap_note_port_info_t* info) {
    if (index != 0 || !is_input || info == nullptr) return false;
    *info = clap_note_port_info_t{};
    info->id = 0;
    // The two dialects note_event() decodes: CLAP's own note events and raw MIDI 1 messages.
    info->supported_dialects = CLAP_NOTE_DIALECT_CLAP | CLAP_NOTE_DIALECT_MIDI;
    info->preferred_dialect = CLAP_NOTE_DIALECT_CLAP;
    std::snprintf(info->name, sizeof(info->name), "%s", "Notes In");
    return true;
}

constexpr clap_plugin_note_ports_t NOTE_PORTS = {note_ports_count, note_ports_get};

// ---- clap.params ----

framework::ParamSet& param_set(const clap_plugin_t* plugin) { return self(plugin).instance.params()->params; }

uint32_t params_count(const clap_plugin_t*) { return uint32_t(framework::PARAM_COUNT); }

bool params_get_info(const clap_plugin_t* plugin, uint32_t index, clap_param_info_t* info) {
    if (index >= framework::PARAM_COUNT || info == nullptr) return false;
    // The index is a position in the list and serves this call alone. The other parameter calls go
    // by the host id, which is reported below as info->id.
    const framework::ParamRef param = param_set(plugin).list()[index];
    *info = clap_param_info_t{};
    info->flags = CLAP_PARAM_IS_AUTOMATABLE;
    std::visit(
        [&](auto* p) {
            const auto& spec = p->spec();
            info->id = p->host_id();
            std::snprintf(info->name, sizeof(info->name), "%s", spec.name.c_str());
            info->min_value = spec.min;
            info->max_value = spec.max;
            info->default_value = spec.default_value;
            // `p` is a pointer, so its type is compared with IntParam*. Stepped tells the host
            // that the parameter takes whole numbers.
            if constexpr (std::is_same_v<decltype(p), framework::IntParam*>) info->flags |= CLAP_PARAM_IS_STEPPED;
        },
        param);
    return true;
}

bool params_get_value(const clap_plugin_t* plugin, clap_id id, double* value) {
    auto param = param_set(plugin).find(uint32_t(id));
    if (!param || value == nullptr) return false;
    *value = std::visit([](auto* p) { return double(p->value()); }, *param);
    return true;
}

bool params_value_to_text(const clap_plugin_t* plugin, clap_id id, double value, char* display, uint32_t size) {
    if (display == nullptr || size == 0) return false;
    const std::optional<std::string> text = param_text(param_set(plugin), uint32_t(id), value);
    if (!text) return false;
    // A text longer than size - 1 bytes is cut to fit and still terminated.
    std::snprintf(display, size, "%s", text->c_str());
    return true;
}

bool params_text_to_value(const clap_plugin_t* plugin, clap_id id, const char* display, double* value) {
    if (display == nullptr || value == nullptr) return false;
    const std::optional<double> parsed = param_from_text(param_set(plugin), uint32_t(id), display);
    if (!parsed) return false;
    *value = *parsed;
    return true;
}

void params_flush(const clap_plugin_t* plugin, const clap_input_events_t* in,
                  const clap_output_events_t* out) {
    Plugin& p = self(plugin);
    // Comes first and needs no instance lock, so queued gestures go out whether or not the
    // instance is active.
    if (p.gestures) p.gestures->write(out);
    framework::ParamSet& params = p.instance.params()->params;
    if (p.instance.active()) {
        // The audio thread: never wait for a main-thread call.
        std::unique_lock guard(p.instance.lock(), std::try_to_lock);
        if (guard.owns_lock()) apply_param_events(params, in);
        return;
    }
    // An inactive plug-in is flushed on the main thread, where waiting for the lock is allowed.
    std::lock_guard guard(p.instance.lock());
    apply_param_events(params, in);
}

constexpr clap_plugin_params_t PARAMS = {params_count,         params_get_info,      params_get_value,
                                         params_value_to_text, params_text_to_value, params_flush};

// ---- clap.state ----

bool state_save(const clap_plugin_t* plugin, const clap_ostream_t* stream) {
    if (stream == nullptr || stream->write == nullptr) return false;
    const std::string document = self(plugin).instance.save_state();
    size_t done = 0;
    // A stream may take fewer bytes than offered. Of a 100,000-byte document whose first write
    // takes 65,536, the next call offers the remaining 34,464 from that offset. A count above what
    // was offered is refused, as it would carry `done` past the end and make the subtraction wrap.
    while (done < document.size()) {
        const int64_t n = stream->write(stream, document.data() + done, document.size() - done);
        if (n <= 0 || uint64_t(n) > document.size() - done) {
            KWO_WARN("kwo_plugin::clap", "the host's stream took no more of the state document");
            return false;
        }
        done += size_t(n);
    }
    return true;
}

bool state_load(const clap_plugin_t* plugin, const clap_istream_t* stream) {
    if (stream == nullptr || stream->read == nullptr) return false;
    Plugin& p = self(plugin);
    std::string document;
    char chunk[65'536];
    // Collects the whole document before any of it is applied, so a read error leaves the instance
    // as it was. A read of 0 bytes is the end of the stream.
    for (;;) {
        const int64_t n = stream->read(stream, chunk, sizeof(chunk));
        if (n == 0) break;
        // The sign is tested before the cast, and the size before the append, so the document
        // doesn't grow past MAX_DOCUMENT. One of exactly that size still passes.
        if (n < 0 || uint64_t(n) > sizeof(chunk) || document.size() + uint64_t(n) > MAX_DOCUMENT) {
            KWO_WARN("kwo_plugin::clap", "cannot read the state document from the host's stream");
            return false;
        }
        document.append(chunk, size_t(n));
    }
    // On this (main) thread: waits at most for the block in progress, which
    // finds the lock taken from then on and writes silence.
    auto loaded = p.instance.load_state(document);
    if (!loaded) {
        KWO_WARN("kwo_plugin::clap", "the state document was not loaded: %s", loaded.error().display().c_str());
        return false;
    }
    // Already on the main thread, so a latency changed by the load is reported directly. The
    // rescan after it makes the host read the parameter values again, as they changed without any
    // event.
    report_latency(p);
    if (p.host_params != nullptr && p.host_params->rescan != nullptr)
        p.host_params->rescan(p.host, CLAP_PARAM_RESCAN_VALUES);
    return true;
}

constexpr clap_plugin_state_t STATE = {state_save, state_load};

// ---- clap.latency ----

uint32_t latency_get(const clap_plugin_t* plugin) {
    return self(plugin).instance.latency().latency.load(std::memory_order_acquire);
}

constexpr clap_plugin_latency_t LATENCY = {latency_get};

// ---- clap.gui ----

// Sizes to and from the host are physical pixels: logical × the host's
// scale (1 until it gives one).
bool gui_is_api_supported(const clap_plugin_t*, const char* api, bool is_floating) {
    // Embedded X11 windows are the one kind offered. gui_create relies on this check too.
    return api != nullptr && std::strcmp(api, CLAP_WINDOW_API_X11) == 0 && !is_floating;
}

bool gui_get_preferred_api(const clap_plugin_t*, const char** api, bool* is_floating) {
    if (api == nullptr || is_floating == nullptr) return false;
    *api = CLAP_WINDOW_API_X11;
    *is_floating = false;
    return true;
}

// Creates the monitor on first use, so the size, scale and hint calls work whether or not
// gui_create has run.
editor::Monitor& monitor(Plugin& p) {
    if (!p.monitor) p.monitor = p.instance.emulator().editor();
    return *p.monitor;
}

bool gui_create(const clap_plugin_t* plugin, const char* api, bool is_floating) {
    if (!gui_is_api_supported(plugin, api, is_floating)) return false;
    Plugin& p = self(plugin);
    monitor(p);
    // gui_set_parent requires this flag. No window exists yet; it opens once the host names a
    // parent.
    p.gui_created = true;
    return true;
}

void gui_destroy(const clap_plugin_t* plugin) {
    Plugin& p = self(plugin);
    // Closes the window but keeps the monitor, so a later gui_create goes on with the same one.
    p.window.reset();
    p.gui_created = false;
}

bool gui_set_scale(const clap_plugin_t* plugin, double scale) {
    if (!std::isfinite(scale) || scale <= 0) return false;
    return monitor(self(plugin)).set_scale_factor(scale);
}

bool gui_get_size(const clap_plugin_t* plugin, uint32_t* width, uint32_t* height) {
    if (width == nullptr || height == nullptr) return false;
    editor::Monitor& m = monitor(self(plugin));
    // Example: at a host scale of 2, a logical 800 × 600 is reported as 1,600 × 1,200.
    // gui_set_size goes the other way and stores 800 × 600 for it.
    const window::Size size = window::physical_size(m.size(), m.host_scale());
    *width = size.width;
    *height = size.height;
    return true;
}

bool gui_can_resize(const clap_plugin_t*) { return true; }

bool current_skin_is_panel(Plugin& p) {
    framework::SharedState& shared = *monitor(p).editor().state();
    // The state is shared, so the skin is read under its lock; a shared lock is enough because
    // nothing is written.
    std::shared_lock guard(shared.lock);
    return shared.state.skin == editor::SkinMode::Lcd;
}

bool gui_get_resize_hints(const clap_plugin_t* plugin, clap_gui_resize_hints_t* hints) {
    if (hints == nullptr) return false;
    // The base size serves as the aspect ratio to keep, not as a size to take. It depends on the
    // current skin, so the hints can differ from one call to the next.
    const window_scale::Base base = window_scale::base(current_skin_is_panel(self(plugin)));
    *hints = {true, true, true, base.width, base.height};
    return true;
}

bool gui_adjust_size(const clap_plugin_t* plugin, uint32_t* width, uint32_t* height) {
    if (width == nullptr || height == nullptr) return false;
    Plugin& p = self(plugin);
    // Width and height are both input and output: the host's proposal is replaced by the size
    // fitted to the current skin, the same skin gui_get_resize_hints goes by.
    const auto [w, h] =
        window_scale::fit_size(*width, *height, current_skin_is_panel(p), monitor(p).host_scale());
    *width = w;
    *height = h;
    return true;
}

bool gui_set_size(const clap_plugin_t* plugin, uint32_t width, uint32_t height) {
    editor::Monitor& m = monitor(self(plugin));
    const window::Size logical = window::logical_size({width, height}, m.host_scale());
    // Stores the size in the editor's state and needs no open window.
    m.params().editor_state.set_size(logical.width, logical.height);
    return true;
}

bool gui_set_parent(const clap_plugin_t* plugin, const clap_window_t* window) {
    Plugin& p = self(plugin);
    if (!p.gui_created || window == nullptr || window->api == nullptr ||
        std::strcmp(window->api, CLAP_WINDOW_API_X11) != 0)
        return false;
    // The old window closes before the new one opens, so the two don't exist side by side. If the
    // new one then fails to open, there is no window and the call returns false.
    p.window.reset();
    framework::WindowHost host;
    // The window shares the Gestures, so parameter edits made in it go through the queue that
    // plugin_process and params_flush empty.
    host.setter = p.gestures;
    const clap_host_t* clap_host = p.host;
    const clap_host_gui_t* host_gui = p.host_gui;
    // Captures the two host pointers by value rather than the Plugin, so the callback doesn't
    // depend on the Plugin's lifetime. It does nothing if the host has no GUI extension.
    host.request_resize = [clap_host, host_gui](window::Size size) {
        if (host_gui != nullptr && host_gui->request_resize != nullptr)
            host_gui->request_resize(clap_host, size.width, size.height);
    };
    // X11 window ids are 32 bits wide on the wire, so narrowing the field loses nothing.
    auto open = monitor(p).spawn(uint32_t(window->x11), std::move(host));
    if (!open->opened()) return false;
    p.window = std::move(open);
    return true;
}

// A transient parent concerns floating windows, which gui_is_api_supported refuses.
bool gui_set_transient(const clap_plugin_t*, const clap_window_t*) { return false; }
void gui_suggest_title(const clap_plugin_t*, const char*) {}
bool gui_show(const clap_plugin_t*) { return true; }
bool gui_hide(const clap_plugin_t*) { return true; }

// Filled by position, so the order must match clap_plugin_gui_t. Some entries share a signature,
// such as gui_get_size and gui_adjust_size or gui_show and gui_hide, and the compiler would accept
// them swapped.
constexpr clap_plugin_gui_t GUI = {
    gui_is_api_supported, gui_get_preferred_api, gui_create,           gui_destroy,     gui_set_scale,
    gui_get_size,         gui_can_resize,        gui_get_resize_hints, gui_adjust_size, gui_set_size,
    gui_set_parent,       gui_set_transient,     gui_suggest_title,    gui_show,        gui_hide};

// Ids are compared as text, since the host's string needn't be the same pointer. The tables are
// constants shared by all instances; their functions find their own instance through self(). Null
// tells the host that an extension isn't supported.
const void* plugin_get_extension(const clap_plugin_t*, const char* id) {
    if (id == nullptr) return nullptr;
    if (std::strcmp(id, CLAP_EXT_AUDIO_PORTS) == 0) return &AUDIO_PORTS;
    if (std::strcmp(id, CLAP_EXT_NOTE_PORTS) == 0) return &NOTE_PORTS;
    if (std::strcmp(id, CLAP_EXT_PARAMS) == 0) return &PARAMS;
    if (std::strcmp(id, CLAP_EXT_STATE) == 0) return &STATE;
    if (std::strcmp(id, CLAP_EXT_LATENCY) == 0) return &LATENCY;
    if (std::strcmp(id, CLAP_EXT_GUI) == 0) return &GUI;
    return nullptr;
}

}  // namespace

const clap_plugin_t* create_plugin(const clap_host_t* host, const clap_plugin_descriptor_t* descriptor) {
    auto p = std::make_unique<Plugin>();
    p->host = host;
    p->clap = clap_plugin_t{
        .desc = descriptor,
        .plugin_data = p.get(),
        .init = plugin_init,
        .destroy = plugin_destroy,
        .activate = plugin_activate,
        .deactivate = plugin_deactivate,
        .start_processing = plugin_start_processing,
        .stop_processing = plugin_stop_processing,
        .reset = plugin_reset,
        .process = plugin_process,
        .get_extension = plugin_get_extension,
        .on_main_thread = plugin_on_main_thread,
    };
    // Ownership passes to the host here and ends in plugin_destroy, which deletes the whole
    // Plugin, not just the `clap` member the host holds.
    return &p.release()->clap;
}

}  // namespace kwo_plugin::clap
