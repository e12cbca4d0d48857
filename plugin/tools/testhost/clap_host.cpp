// The CLAP host side.
#include "clap_host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace testhost {

namespace clap {
namespace {

// The host's log extension ("clap.log"): one call, a severity and a message.
struct HostLog {
    // A plug-in casts the pointer it gets for this extension to CLAP's own log struct, so the
    // single function pointer must keep this place and signature.
    void (*log)(const clap_host_t* host, int32_t severity, const char* message);
};
constexpr const char* EXT_LOG = "clap.log";

}  // namespace

// ---- Module ----

Module::~Module() {
    // entry is set only once init has succeeded, so deinit pairs with a real init and a module
    // that failed earlier just closes its handle. deinit has to come before dlclose, because its
    // code lives in the library being closed.
    if (entry != nullptr) entry->deinit();
    if (handle != nullptr) dlclose(handle);
}

// Each early return drops the half-built module, and its destructor undoes exactly the steps
// reached so far. The caller gets null and the reason in error.
std::shared_ptr<Module> open_module(const std::string& path, std::string& error) {
    auto module = std::make_shared<Module>();
    module->path = path;
    module->handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module->handle == nullptr) {
        error = std::string("dlopen: ") + dlerror();
        return nullptr;
    }
    // Kept in a local until init succeeds; storing it in the module sooner would make the
    // destructor call deinit without an init.
    const auto* entry = static_cast<const clap_plugin_entry_t*>(dlsym(module->handle, "clap_entry"));
    if (entry == nullptr) {
        error = "no clap_entry";
        return nullptr;
    }
    if (!clap_version_is_compatible(entry->clap_version)) {
        error = "incompatible CLAP version";
        return nullptr;
    }
    if (!entry->init(path.c_str())) {
        error = "clap_entry.init failed";
        return nullptr;
    }
    // From here on a failure also runs deinit, since the destructor now sees entry.
    module->entry = entry;
    module->factory = static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
    if (module->factory == nullptr) {
        error = "no plug-in factory";
        return nullptr;
    }
    if (module->factory->get_plugin_count(module->factory) < 1) {
        error = "the factory offers no plug-in";
        return nullptr;
    }
    // Just the first descriptor is read. Its id becomes the default that Instance::create uses
    // when no id is passed.
    const clap_plugin_descriptor_t* d = module->factory->get_plugin_descriptor(module->factory, 0);
    if (d == nullptr || d->id == nullptr) {
        error = "no descriptor for index 0";
        return nullptr;
    }
    module->plugin_id = d->id;
    return module;
}

// ---- events ----

EventList::EventList() {
    // ctx holds this object's own address, and both callbacks go through it to reach events_. The
    // pointer from input() is therefore good only while this EventList lives and stays where it
    // is; a copied list would still point at the old one.
    input_.ctx = this;
    input_.size = [](const clap_input_events_t* list) {
        return uint32_t(static_cast<const EventList*>(list->ctx)->events_.size());
    };
    input_.get = [](const clap_input_events_t* list, uint32_t index) -> const clap_event_header_t* {
        const auto* self = static_cast<const EventList*>(list->ctx);
        if (index >= self->events_.size()) return nullptr;
        return reinterpret_cast<const clap_event_header_t*>(self->events_[index].data());
    };
}

// Copies event.size bytes starting at the header, so the header must be the first member of a
// complete event whose size field covers the whole struct. Each event gets its own heap block,
// which lets events of different sizes share one list.
void EventList::add(const clap_event_header_t& event) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&event);
    events_.emplace_back(bytes, bytes + event.size);
}

// The default id of -1 is CLAP's way of saying that no note id is given; the note is then matched
// by port, channel and key.
void EventList::note(uint16_t type, uint32_t time, int16_t channel, int16_t key, double velocity,
                     int32_t id) {
    clap_event_note_t e{};
    e.header = {sizeof e, time, CLAP_CORE_EVENT_SPACE_ID, type, 0};
    e.note_id = id;
    e.port_index = 0;
    e.channel = channel;
    e.key = key;
    e.velocity = velocity;
    add(e.header);
}

void EventList::midi(uint32_t time, uint8_t b0, uint8_t b1, uint8_t b2) {
    clap_event_midi_t e{};
    e.header = {sizeof e, time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_MIDI, 0};
    e.port_index = 0;
    e.data[0] = b0;
    e.data[1] = b1;
    e.data[2] = b2;
    add(e.header);
}

void EventList::param(uint32_t time, clap_id id, double value) {
    clap_event_param_value_t e{};
    e.header = {sizeof e, time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
    e.param_id = id;
    // With no cookie the plug-in has to find the parameter by param_id.
    e.cookie = nullptr;
    // -1 in these four fields is CLAP's wildcard: the value applies to the parameter as a whole
    // and not to one note, port, channel or key.
    e.note_id = -1;
    e.port_index = -1;
    e.channel = -1;
    e.key = -1;
    e.value = value;
    add(e.header);
}

// CLAP wants input events in time order, and add only appends, so call this before handing over
// events added out of order. Stability matters for equal times: a note off added before a note on
// at the same offset stays before it.
void EventList::sort() {
    std::stable_sort(events_.begin(), events_.end(), [](const auto& a, const auto& b) {
        return reinterpret_cast<const clap_event_header_t*>(a.data())->time <
               reinterpret_cast<const clap_event_header_t*>(b.data())->time;
    });
}

OutputEvents::OutputEvents() {
    output.ctx = this;
    // Returning true tells the plug-in the event was taken, though only the count is kept.
    output.try_push = [](const clap_output_events_t* list, const clap_event_header_t*) {
        ++static_cast<OutputEvents*>(list->ctx)->pushed;
        return true;
    };
}

// ---- the host's extensions ----

namespace {

// The order is fixed by CLAP: is_main_thread first, then is_audio_thread. Both answer for the
// instance behind host_data, as every instance has its own pair of threads.
const clap_host_thread_check_t THREAD_CHECK = {
    [](const clap_host_t* host) { return static_cast<Instance*>(host->host_data)->main_thread().here(); },
    [](const clap_host_t* host) { return static_cast<Instance*>(host->host_data)->audio_thread().here(); },
};

}  // namespace

// Records a violation and lets the call go on, so a wrong thread shows up in violations() without
// stopping the run.
void Instance::require_main(const char* what) {
    if (!main_.here()) violation(std::string(what) + " called off the main thread");
}
// Looser than require_main: any thread but this instance's audio thread may make the call.
void Instance::require_not_audio(const char* what) {
    if (audio_.here()) violation(std::string(what) + " called on the audio thread");
}

// The tables are static and shared by all instances; each callback finds its own instance through
// the host pointer it is given. An unknown or null id yields null, which in CLAP means the host
// lacks that extension.
const void* Instance::get_extension(const clap_host_t* host, const char* id) {
    static const clap_host_latency_t latency = {[](const clap_host_t* h) {
        Instance* self = of(h);
        ++self->calls_.latency_changed;
        self->require_main("latency.changed");
        // Being on the main thread is not enough: while the plug-in is active, the call is
        // accepted only from inside activate, which activate_here marks with activating_.
        if (self->active_ && !self->activating_) self->violation("latency.changed called while active");
    }};
    static const clap_host_params_t params = {
        [](const clap_host_t* h, clap_param_rescan_flags) {
            ++of(h)->calls_.params_rescan;
            of(h)->require_main("params.rescan");
        },
        [](const clap_host_t* h, clap_id, clap_param_clear_flags) {
            ++of(h)->calls_.params_clear;
            of(h)->require_main("params.clear");
        },
        [](const clap_host_t* h) {
            ++of(h)->calls_.request_flush;
            of(h)->require_not_audio("params.request_flush");
        },
    };
    static const clap_host_state_t state = {[](const clap_host_t* h) {
        ++of(h)->calls_.mark_dirty;
        of(h)->require_main("state.mark_dirty");
    }};
    // No thread check here, as logging is allowed from any thread. Messages below severity 3 are
    // counted but not printed.
    static const HostLog log = {[](const clap_host_t* h, int32_t severity, const char* message) {
        ++of(h)->calls_.log;
        if (severity >= 3 && message != nullptr)
            std::fprintf(stderr, "plug-in log %d: %s\n", severity, message);
    }};
    if (id == nullptr) return nullptr;
    if (std::strcmp(id, CLAP_EXT_THREAD_CHECK) == 0) return &THREAD_CHECK;
    if (std::strcmp(id, CLAP_EXT_LATENCY) == 0) return &latency;
    if (std::strcmp(id, CLAP_EXT_PARAMS) == 0) return &params;
    if (std::strcmp(id, CLAP_EXT_STATE) == 0) return &state;
    if (std::strcmp(id, EXT_LOG) == 0) return &log;
    (void)host;
    return nullptr;
}

// ---- Instance ----

std::unique_ptr<Instance> Instance::create(std::shared_ptr<Module> module, std::string& error,
                                           const char* id) {
    // The constructor is private, so make_unique cannot reach it.
    std::unique_ptr<Instance> self(new Instance());
    self->module_ = std::move(module);
    self->host_.clap_version = CLAP_VERSION;
    // Must be set before create_plugin, because the plug-in may call the host during creation or
    // init, and of() reads this pointer.
    self->host_.host_data = self.get();
    self->host_.name = "kwo-testhost";
    self->host_.vendor = "KWO Emulator contributors";
    self->host_.url = "";
    self->host_.version = "1";
    self->host_.get_extension = &Instance::get_extension;
    // Raises a flag and returns; the restart itself happens later in serve_requests. The flag is
    // atomic because the plug-in may ask from any thread.
    self->host_.request_restart = [](const clap_host_t* h) {
        ++of(h)->calls_.request_restart;
        of(h)->restart_pending_ = true;
    };
    // Counted only: blocks run when the caller asks for them, so there is nothing to wake.
    self->host_.request_process = [](const clap_host_t* h) { ++of(h)->calls_.request_process; };
    self->host_.request_callback = [](const clap_host_t* h) {
        ++of(h)->calls_.request_callback;
        of(h)->callback_pending_ = true;
    };
    const std::string wanted = id != nullptr ? id : self->module_->plugin_id;
    Instance* raw = self.get();
    // Creation, init and the extension queries all run on the instance's main thread, as CLAP
    // demands.
    bool made = raw->main_.call([&] {
        const clap_plugin_factory_t* f = raw->module_->factory;
        raw->plugin_ = f->create_plugin(f, &raw->host_, wanted.c_str());
        if (raw->plugin_ == nullptr) {
            error = "create_plugin gave none";
            return false;
        }
        if (!raw->plugin_->init(raw->plugin_)) {
            error = "init failed";
            // CLAP still requires destroy after a failed init. Clearing plugin_ then keeps
            // ~Instance from destroying it a second time.
            raw->plugin_->destroy(raw->plugin_);
            raw->plugin_ = nullptr;
            return false;
        }
        // CLAP forbids get_extension before init, so the queries wait until here. An extension the
        // plug-in lacks stays null, and the methods using these pointers test for that.
        auto ext = [&](const char* name) { return raw->plugin_->get_extension(raw->plugin_, name); };
        raw->params_ext = static_cast<const clap_plugin_params_t*>(ext(CLAP_EXT_PARAMS));
        raw->state_ext = static_cast<const clap_plugin_state_t*>(ext(CLAP_EXT_STATE));
        raw->latency_ext = static_cast<const clap_plugin_latency_t*>(ext(CLAP_EXT_LATENCY));
        raw->audio_ports_ext = static_cast<const clap_plugin_audio_ports_t*>(ext(CLAP_EXT_AUDIO_PORTS));
        raw->note_ports_ext = static_cast<const clap_plugin_note_ports_t*>(ext(CLAP_EXT_NOTE_PORTS));
        return true;
    });
    if (!made) return nullptr;
    return self;
}

// CLAP's order is stop processing, deactivate, destroy. module_ is released only after this body,
// so the library is still loaded while destroy runs.
Instance::~Instance() {
    if (plugin_ == nullptr) return;
    if (!destroy_active) {
        if (processing_) stop_processing();
        if (active_) deactivate();
    }
    main_.run([&] { plugin_->destroy(plugin_); });
}

std::vector<std::string> Instance::violations() {
    std::lock_guard guard(violations_lock_);
    return violations_;
}

// Keeps each text once, so a rule broken in every block gives one entry. The lock is needed since
// reports can come from the main thread, the audio thread or the plug-in's own threads.
void Instance::violation(const std::string& what) {
    std::lock_guard guard(violations_lock_);
    if (std::find(violations_.begin(), violations_.end(), what) == violations_.end())
        violations_.push_back(what);
}

// Must run on the main thread; activate sees to that. active_, rate_ and the rest change only
// after the plug-in has agreed, so a refusal leaves the earlier values in place. Blocks may hold
// from 1 to max_block frames.
bool Instance::activate_here(double rate, uint32_t max_block) {
    activating_ = true;
    const bool ok = plugin_->activate(plugin_, rate, 1, max_block);
    activating_ = false;
    if (!ok) return false;
    active_ = true;
    rate_ = rate;
    max_block_ = max_block;
    latency_ = latency_ext != nullptr ? latency_ext->get(plugin_) : 0;
    // The four buffers are sized together; process_raw relies on this when it checks the size of
    // in_left_ alone.
    in_left_.assign(max_block, 0.0f);
    in_right_.assign(max_block, 0.0f);
    out_left_.assign(max_block, 0.0f);
    out_right_.assign(max_block, 0.0f);
    return true;
}

void Instance::deactivate_here() {
    plugin_->deactivate(plugin_);
    active_ = false;
}

bool Instance::activate(double rate, uint32_t max_block) {
    if (active_) return false;
    return main_.call([&] { return activate_here(rate, max_block); });
}

// Does nothing when inactive. Processing is stopped first, on the audio thread, because CLAP does
// not allow deactivating a plug-in that is still processing.
void Instance::deactivate() {
    if (!active_) return;
    if (processing_) stop_processing();
    main_.run([&] { deactivate_here(); });
}

std::optional<std::string> Instance::save_state() { return save_chunked(0); }
bool Instance::load_state(const std::string& document) { return load_chunked(document, 0); }

// With a chunk of 7, a write of 100 bytes takes 7 and returns 7, so the plug-in has to call again
// for the other 93. This exercises its handling of partial writes.
std::optional<std::string> Instance::save_chunked(size_t chunk) {
    if (state_ext == nullptr) return std::nullopt;
    struct Sink {
        std::string bytes;
        size_t chunk;
    } sink{{}, chunk};
    // The lambda captures nothing, as CLAP wants a plain function pointer; it reaches the sink
    // through ctx.
    clap_ostream_t stream{&sink, [](const clap_ostream_t* s, const void* buffer, uint64_t size) -> int64_t {
                              auto* self = static_cast<Sink*>(s->ctx);
                              const uint64_t n =
                                  self->chunk == 0 ? size : std::min<uint64_t>(size, self->chunk);
                              self->bytes.append(static_cast<const char*>(buffer), n);
                              return int64_t(n);
                          }};
    const bool ok = main_.call([&] { return state_ext->save(plugin_, &stream); });
    if (!ok) return std::nullopt;
    return sink.bytes;
}

// Reads may come up short, and 0 marks the end. For a 10-byte document, a chunk of 4 and reads of
// 8 bytes, the plug-in gets 4, 4, 2 and then 0.
bool Instance::load_chunked(const std::string& document, size_t chunk) {
    if (state_ext == nullptr) return false;
    struct Source {
        const std::string* bytes;
        size_t at;
        size_t chunk;
    } source{&document, 0, chunk};
    clap_istream_t stream{&source, [](const clap_istream_t* s, void* buffer, uint64_t size) -> int64_t {
                              auto* self = static_cast<Source*>(s->ctx);
                              uint64_t n = std::min<uint64_t>(size, self->bytes->size() - self->at);
                              if (self->chunk != 0) n = std::min<uint64_t>(n, self->chunk);
                              std::memcpy(buffer, self->bytes->data() + self->at, n);
                              self->at += n;
                              return int64_t(n);
                          }};
    const bool ok = main_.call([&] { return state_ext->load(plugin_, &stream); });
    // A loaded state may change the latency, so the cached figure is read again. CLAP allows that
    // query only while the plug-in is active; otherwise the next activate fetches it.
    if (ok && active_ && latency_ext != nullptr)
        latency_ = main_.call([&] { return latency_ext->get(plugin_); });
    return ok;
}

std::vector<ParamInfo> Instance::params() {
    std::vector<ParamInfo> out;
    if (params_ext == nullptr) return out;
    main_.run([&] {
        const uint32_t n = params_ext->count(plugin_);
        for (uint32_t i = 0; i < n; ++i) {
            clap_param_info_t info{};
            // A parameter whose info is refused is skipped, so the result can be shorter than
            // count, and a position in it need not equal the plug-in's index. Identify parameters
            // by id.
            if (!params_ext->get_info(plugin_, i, &info)) continue;
            ParamInfo p;
            p.id = info.id;
            p.name = info.name;
            p.min = info.min_value;
            p.max = info.max_value;
            p.default_value = info.default_value;
            p.stepped = (info.flags & CLAP_PARAM_IS_STEPPED) != 0;
            p.automatable = (info.flags & CLAP_PARAM_IS_AUTOMATABLE) != 0;
            p.hidden = (info.flags & CLAP_PARAM_IS_HIDDEN) != 0;
            out.push_back(p);
        }
    });
    return out;
}

std::optional<double> Instance::param_value(uint32_t id) {
    if (params_ext == nullptr) return std::nullopt;
    return main_.call([&]() -> std::optional<double> {
        double v = 0;
        if (!params_ext->get_value(plugin_, id, &v)) return std::nullopt;
        return v;
    });
}

uint32_t Instance::flush(const EventList& events) {
    if (params_ext == nullptr) return 0;
    OutputEvents out;
    // Active: on the audio thread; inactive: on the main thread.
    Worker& thread = active_ ? audio_ : main_;
    thread.run([&] {
        // The counting brackets the plug-in's call alone and runs on the same thread. An inactive
        // flush goes to the main thread and is not counted.
        if (count_rt && active_) rt::enter();
        params_ext->flush(plugin_, events.input(), &out.output);
        if (count_rt && active_) rt::leave();
    });
    return out.pushed;
}

// Sends one value event at time 0 through flush, in the parameter's plain units, and so runs on
// whichever thread flush picks.
bool Instance::set_param(uint32_t id, double plain) {
    EventList events;
    events.param(0, id, plain);
    flush(events);
    return true;
}

// Polls once a millisecond until a request is pending or the time is up, then serves what is
// pending. Returns false when nothing came. Call it from outside the two workers, as it hands work
// to them.
bool Instance::serve_requests(int timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!callback_pending_ && !restart_pending_ && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bool served = false;
    // A callback may ask for a restart, so go round until nothing is pending.
    for (int round = 0; round < 8 && (callback_pending_ || restart_pending_); ++round) {
        // The flag is cleared before the call, so a new request made inside on_main_thread is kept
        // for the next round.
        if (callback_pending_.exchange(false)) {
            main_.run([&] { plugin_->on_main_thread(plugin_); });
            served = true;
        }
        if (restart_pending_.exchange(false)) {
            // A restart repeats activation with the same rate and block size and resumes
            // processing if it was running. When inactive there is nothing to restart, and the
            // request just counts as served.
            if (active_) {
                const bool was_processing = processing_;
                deactivate();
                activate(rate_, max_block_);
                if (was_processing) start_processing();
            }
            served = true;
        }
    }
    return served;
}

// Needs an active plug-in, and is a no-op returning true when already processing. The plug-in may
// refuse, and processing_ then stays false.
bool Instance::start_processing() {
    if (!active_) return false;
    if (processing_) return true;
    processing_ = audio_.call([&] { return plugin_->start_processing(plugin_); });
    return processing_;
}

void Instance::stop_processing() {
    if (!processing_) return;
    audio_.run([&] { plugin_->stop_processing(plugin_); });
    processing_ = false;
}

// Does not look at active_; CLAP allows reset only on an active plug-in, so the caller must
// activate first.
bool Instance::reset() {
    audio_.run([&] {
        if (count_rt) rt::enter();
        plugin_->reset(plugin_);
        if (count_rt) rt::leave();
    });
    return true;
}

clap_process_status Instance::process_raw(std::vector<float>& left, std::vector<float>& right,
                                          const EventList& events, const clap_event_transport_t* transport,
                                          bool in_place) {
    // The shorter channel sets the block length; samples beyond it in the longer one are neither
    // sent nor overwritten.
    const uint32_t frames = uint32_t(std::min(left.size(), right.size()));
    // Activation sizes the buffers to max_block, so they grow only for a larger block. This
    // happens on the calling thread, outside the counted region.
    if (in_left_.size() < frames) {
        in_left_.resize(frames);
        in_right_.resize(frames);
        out_left_.resize(frames);
        out_right_.resize(frames);
    }
    std::copy_n(left.begin(), frames, in_left_.begin());
    std::copy_n(right.begin(), frames, in_right_.begin());
    float* in_channels[2] = {in_left_.data(), in_right_.data()};
    float* out_channels[2] = {out_left_.data(), out_right_.data()};
    // In place, the plug-in reads and writes the same memory, so it must not read an input sample
    // after writing that output position.
    if (in_place) {
        out_channels[0] = in_left_.data();
        out_channels[1] = in_right_.data();
    }
    clap_audio_buffer_t input{in_channels, nullptr, 2, 0, 0};
    clap_audio_buffer_t output{out_channels, nullptr, 2, 0, 0};
    OutputEvents out;
    clap_process_t p{};
    // A running sample count that carries on across blocks: after two blocks of 512 frames the
    // third starts at 1024.
    p.steady_time = steady_time_;
    p.frames_count = frames;
    p.transport = transport;
    p.audio_inputs = &input;
    p.audio_outputs = &output;
    p.audio_inputs_count = 1;
    p.audio_outputs_count = 1;
    p.in_events = events.input();
    p.out_events = &out.output;
    const clap_process_status status = audio_.call([&] {
        if (count_rt) rt::enter();
        const clap_process_status s = plugin_->process(plugin_, &p);
        if (count_rt) rt::leave();
        return s;
    });
    steady_time_ += frames;
    // Copies through out_channels, so this picks up the right buffers in place or not, whatever
    // the status was.
    std::copy_n(out_channels[0], frames, left.begin());
    std::copy_n(out_channels[1], frames, right.begin());
    return status;
}

// Turns the host-neutral notes and transport into CLAP events and runs them as one block. Notes
// may arrive in any order, since they are sorted here; their offsets are in frames from the
// block's start.
void Instance::process(std::vector<float>& left, std::vector<float>& right, const std::vector<Note>& notes,
                       const std::optional<Transport>& transport) {
    EventList events;
    for (const Note& n : notes)
        events.note(n.kind == Note::On ? CLAP_EVENT_NOTE_ON : CLAP_EVENT_NOTE_OFF, n.offset, n.channel, n.key,
                    n.velocity);
    events.sort();
    clap_event_transport_t t{};
    if (transport) {
        t.header = {sizeof t, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_TRANSPORT, 0};
        t.flags = CLAP_TRANSPORT_HAS_TEMPO | CLAP_TRANSPORT_HAS_BEATS_TIMELINE |
                  CLAP_TRANSPORT_HAS_TIME_SIGNATURE |
                  (transport->playing ? uint32_t(CLAP_TRANSPORT_IS_PLAYING) : 0u);
        t.tempo = transport->tempo;
        // CLAP stores beats as fixed-point integers scaled by 2^31, so 1.5 quarters becomes
        // 3221225472.
        t.song_pos_beats = clap_beattime(std::llround(transport->quarters * double(CLAP_BEATTIME_FACTOR)));
        t.tsig_num = 4;
        t.tsig_denom = 4;
    }
    // A null transport tells the plug-in that the host offers no timeline.
    process_raw(left, right, events, transport ? &t : nullptr);
}

// ---- the library ----

namespace {
// Holds a share of the module, as does each instance it creates, so the library stays loaded until
// the last of them is gone and instances may outlive this object.
class ClapLibrary final : public Library {
  public:
    explicit ClapLibrary(std::shared_ptr<Module> module) : module_(std::move(module)) {}
    Format format() const override { return Format::Clap; }
    std::unique_ptr<Hosted> create() override {
        std::string error;
        auto made = Instance::create(module_, error);
        // create() has no way to hand back a reason, so it is printed here and the caller gets
        // null.
        if (!made) std::fprintf(stderr, "kwo-testhost: CLAP instance: %s\n", error.c_str());
        return made;
    }

  private:
    std::shared_ptr<Module> module_;
};
}  // namespace

}  // namespace clap

std::unique_ptr<Library> open_clap(const std::string& path, std::string& error) {
    auto module = clap::open_module(path, error);
    if (!module) return nullptr;
    return std::make_unique<clap::ClapLibrary>(std::move(module));
}

}  // namespace testhost
