#pragma once
// The CLAP host side: the library opened through clap_entry, and instances
// with a main thread and an audio thread of their own. The host's
// extensions (thread-check, latency, params, state, log) record every call
// the plug-in makes of them, and every call made on a thread its rule does
// not allow, for the checks.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clap/entry.h"
#include "clap/events.h"
#include "clap/ext/audio-ports.h"
#include "clap/ext/latency.h"
#include "clap/ext/note-ports.h"
#include "clap/ext/params.h"
#include "clap/ext/state.h"
#include "clap/ext/thread-check.h"
#include "clap/host.h"
#include "clap/plugin-factory.h"
#include "clap/plugin.h"
#include "clap/process.h"
#include "common.h"
#include "host.h"

namespace testhost::clap {

// The opened library: dlopen, clap_entry, init. Dropping it deinits and
// closes it.
struct Module {
    ~Module();
    std::string path;
    void* handle = nullptr;
    const clap_plugin_entry_t* entry = nullptr;
    const clap_plugin_factory_t* factory = nullptr;
    std::string plugin_id;  // of the first descriptor
};
std::shared_ptr<Module> open_module(const std::string& path, std::string& error);

// Events handed to one call, kept as their bytes, in time order.
class EventList {
  public:
    EventList();
    void add(const clap_event_header_t& event);
    void note(uint16_t type, uint32_t time, int16_t channel, int16_t key, double velocity, int32_t id = -1);
    void midi(uint32_t time, uint8_t b0, uint8_t b1, uint8_t b2);
    void param(uint32_t time, clap_id id, double value);
    // Sorts by time, keeping the order of equal times.
    void sort();
    const clap_input_events_t* input() const { return &input_; }
    size_t size() const { return events_.size(); }

  private:
    std::vector<std::vector<uint8_t>> events_;
    clap_input_events_t input_;
};

// What the plug-in pushed out: counted and dropped.
struct OutputEvents {
    OutputEvents();
    clap_output_events_t output;
    uint32_t pushed = 0;
};

class Instance;

// The counts of the plug-in's calls of the host.
struct HostCalls {
    std::atomic<int> latency_changed{0};
    std::atomic<int> params_rescan{0};
    std::atomic<int> params_clear{0};
    std::atomic<int> request_flush{0};
    std::atomic<int> mark_dirty{0};
    std::atomic<int> request_callback{0};
    std::atomic<int> request_restart{0};
    std::atomic<int> request_process{0};
    std::atomic<int> log{0};
};

class Instance final : public Hosted {
  public:
    // Creates plug-in `id` (the library's own when null) and inits it; none
    // with the reason in `error`.
    static std::unique_ptr<Instance> create(std::shared_ptr<Module> module, std::string& error,
                                            const char* id = nullptr);
    // Deactivates first unless `destroy_active` was set.
    ~Instance() override;

    // ---- Hosted ----
    TESTHOST_HOSTED_CALLS

    // ---- for the checks ----
    // One block with the events given as they are; in and out are separate
    // buffers unless `in_place`. The output goes to left and right.
    clap_process_status process_raw(std::vector<float>& left, std::vector<float>& right,
                                    const EventList& events, const clap_event_transport_t* transport,
                                    bool in_place = false);
    // A flush on the thread its rule names; the plug-in's output count.
    uint32_t flush(const EventList& events);
    bool reset();
    // Saves or loads through streams that move at most `chunk` bytes per call (0: any).
    std::optional<std::string> save_chunked(size_t chunk);
    bool load_chunked(const std::string& document, size_t chunk);

    const clap_plugin_t* plugin() const { return plugin_; }
    template <class T>
    const T* extension(const char* id) {
        return main_.call([&] { return static_cast<const T*>(plugin_->get_extension(plugin_, id)); });
    }
    Worker& main_thread() { return main_; }
    Worker& audio_thread() { return audio_; }
    bool active() const { return active_; }
    bool processing() const { return processing_; }
    HostCalls& calls() { return calls_; }
    // The host calls made on a thread their rule does not allow, and the
    // plug-in's calls made on a thread theirs does not allow, as texts.
    std::vector<std::string> violations();
    void violation(const std::string& what);
    // Counts the audio thread's calls into the plug-in with the interposer.
    bool count_rt = false;
    bool destroy_active = false;

    const clap_plugin_params_t* params_ext = nullptr;
    const clap_plugin_state_t* state_ext = nullptr;
    const clap_plugin_latency_t* latency_ext = nullptr;
    const clap_plugin_audio_ports_t* audio_ports_ext = nullptr;
    const clap_plugin_note_ports_t* note_ports_ext = nullptr;

  private:
    Instance() = default;
    static Instance* of(const clap_host_t* host) { return static_cast<Instance*>(host->host_data); }
    static const void* get_extension(const clap_host_t* host, const char* id);
    void require_main(const char* what);
    void require_not_audio(const char* what);
    bool activate_here(double rate, uint32_t max_block);
    void deactivate_here();

    std::shared_ptr<Module> module_;
    Worker main_;
    Worker audio_;
    clap_host_t host_{};
    const clap_plugin_t* plugin_ = nullptr;
    bool active_ = false;
    bool activating_ = false;
    bool processing_ = false;
    double rate_ = 44'100.0;
    uint32_t max_block_ = 512;
    uint32_t latency_ = 0;
    int64_t steady_time_ = 0;
    HostCalls calls_;
    std::mutex requests_lock_;
    std::condition_variable requests_wake_;
    std::atomic<bool> callback_pending_{false};
    std::atomic<bool> restart_pending_{false};
    std::mutex violations_lock_;
    std::vector<std::string> violations_;
    std::vector<float> in_left_, in_right_, out_left_, out_right_;
};

}  // namespace testhost::clap
