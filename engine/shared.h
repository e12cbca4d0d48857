#pragma once
// What the engine's worker and the plug-in side share: the start parameters,
// the record both sides read and write (`Shared`: status, counters, published
// state) and the messages of the panel-input and state-request channels. The
// engine's face (engine.h) and the files it is built from (the audio port,
// the worker, the cache, the state code) include this; none of them includes
// the face.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "engine/card_sysex.h"
#include "engine/catalog.h"
#include "engine/channel.h"
#include "engine/p00.h"
#include "engine/synth_state.h"

namespace kwo_engine {

// Expansion-card mode: 0 no card, 1 MD-1, 2 MD-2.
struct CardMode {
    uint8_t value = 0;

    static constexpr uint8_t NONE = 0;
    static constexpr uint8_t MD1 = 1;
    static constexpr uint8_t MD2 = 2;
    static constexpr uint8_t UNKNOWN = 255;

    // Blanks trimmed, ASCII letters compared without case: "", "qforma" and
    // "q-forma" no card; "md1", "md-1", "k44", "k-44" MD-1; "md2", "md-2",
    // "vocal" MD-2; anything else UNKNOWN.
    static std::optional<CardMode> from_name(std::string_view text);
    bool operator==(const CardMode&) const = default;
};

namespace engine {

// The engine's start parameters; the defaults are the values the Hub passes.
struct Config {
    std::filesystem::path package;
    std::filesystem::path cache_dir;
    std::optional<Bytes> saved_state;
    uint64_t boot_cycles = 15'000'000'000;
    uint64_t irl_period = 174'150;
    uint64_t fill = 0;  // the host's target fill, in 44,100 Hz frames
    uint64_t preroll_frames = 44'100;
    uint64_t chunk_cycles = 200'000;
    uint64_t fill_limit = 22'050;
    uint32_t hot_after = 1;
    bool jit = true;
    bool idle_skip = true;
    bool dsp_portable = false;
    bool warm = true;
    bool jit_async = true;
    bool block_timing = true;
    uint64_t vram_offset = 0;
    uint64_t stride = 320;
    uint64_t width = 320;
    uint64_t height = 240;
    CardMode card{};
    // The worker asks for the user-interactive thread class first thing
    // (qos.h); the hub sets it for every engine it starts.
    bool interactive_worker = false;
};

// 2 × frames per chunk + 128 + the largest of fill, preroll_frames and fill_limit.
uint64_t ring_capacity(const Config& config);

}  // namespace engine

inline constexpr uint64_t CPU_HZ = 240'000'000;
inline constexpr uint64_t ENGINE_RATE = 44'100;

// The engine's status; the variant's index is its tag (0 to 4).
struct Starting {
    bool operator==(const Starting&) const = default;
};
struct Booting {
    float progress = 0.0f;  // percent
    bool operator==(const Booting&) const = default;
};
struct Loading {
    bool operator==(const Loading&) const = default;
};
struct Running {
    bool from_snapshot = false;
    std::chrono::nanoseconds took{0};
    bool operator==(const Running&) const = default;
};
struct Failed {
    std::string text;
    bool operator==(const Failed&) const = default;
};
using Status = std::variant<Starting, Booting, Loading, Running, Failed>;

// The fifteen counters, copied in this order.
struct Stats {
    uint64_t underruns = 0;
    uint64_t missing_frames = 0;
    uint64_t frames_produced = 0;
    uint64_t midi_dropped = 0;
    uint64_t output_overflow = 0;
    uint64_t cycles = 0;
    uint64_t slow_cycles = 0;
    uint64_t busy_ns = 0;
    uint64_t jit_block_steps = 0;
    uint64_t jit_interp_steps = 0;
    uint64_t jit_compiled = 0;
    uint64_t dsp_interp = 0;
    uint64_t dsp_native = 0;
    uint64_t dsp_compiles = 0;
    uint64_t dsp_failed = 0;
    bool operator==(const Stats&) const = default;
};

struct Counters {
    std::atomic<uint64_t> underruns{0};
    std::atomic<uint64_t> missing_frames{0};
    std::atomic<uint64_t> frames_produced{0};
    std::atomic<uint64_t> midi_dropped{0};
    std::atomic<uint64_t> output_overflow{0};
    std::atomic<uint64_t> cycles{0};
    std::atomic<uint64_t> slow_cycles{0};
    std::atomic<uint64_t> busy_ns{0};
    std::atomic<uint64_t> jit_block_steps{0};
    std::atomic<uint64_t> jit_interp_steps{0};
    std::atomic<uint64_t> jit_compiled{0};
    std::atomic<uint64_t> dsp_interp{0};
    std::atomic<uint64_t> dsp_native{0};
    std::atomic<uint64_t> dsp_compiles{0};
    std::atomic<uint64_t> dsp_failed{0};

    // Each counter read by itself.
    Stats copy() const;
};

// The outcome of a patch-file load.
struct PatchLoad {
    enum Kind : uint8_t { Loaded = 0, NotRunning = 1, UnknownLayout = 2 };
    Kind kind = Loaded;
    uint64_t count = 0;  // files written, for Loaded
    bool operator==(const PatchLoad&) const = default;
};

// The outcome of applying the host's saved state.
struct RestoreReport {
    enum Kind : uint8_t { None = 0, Restored = 1, Failed = 2 };
    Kind kind = None;
    std::string message;  // for Failed
    bool operator==(const RestoreReport&) const = default;
};

// One state-delta thread; `finished` is set as its body's last step.
struct DeltaThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
};

struct DeltaThreads {
    bool closed = false;
    std::vector<DeltaThread> threads;
};

// The worker's answer to a state request.
struct Captured {
    Bytes payload;
    std::string tag;
    std::filesystem::path snapshot;
    std::chrono::nanoseconds capture_time{0};
};

struct StateRequest {
    Sender<Captured> reply;
    Bytes buffer;  // filled with the payload; its capacity is reused
};

// One message over the panel-input channel; the variant's index is its tag.
namespace panel {
struct Analog {
    uint8_t index = 0;
    uint16_t value = 0;  // 10 bits
    bool operator==(const Analog&) const = default;
};
struct Touch {
    uint8_t pressed = 0;
    uint16_t x = 0;
    uint16_t y = 0;
    bool operator==(const Touch&) const = default;
};
struct SetSwitch {
    uint8_t code = 0;
    uint8_t on = 0;
    bool operator==(const SetSwitch&) const = default;
};
struct TapSwitch {
    uint8_t code = 0;
    bool operator==(const TapSwitch&) const = default;
};
struct TurnDial {
    int8_t steps = 0;
    bool operator==(const TurnDial&) const = default;
};
struct SetKnob {
    uint8_t index = 0;
    uint8_t value = 0;
    bool operator==(const SetKnob&) const = default;
};
struct MidiRaw {
    Bytes message;
    bool operator==(const MidiRaw&) const = default;
};
struct SysexFile {
    std::vector<Bytes> messages;
    bool operator==(const SysexFile&) const = default;
};
struct CancelSysexFile {
    bool operator==(const CancelSysexFile&) const = default;
};
struct LoadPatches {
    std::vector<p00::PatchFile> files;
    bool operator==(const LoadPatches&) const = default;
};
}  // namespace panel
using PanelInput = std::variant<panel::Analog, panel::Touch, panel::SetSwitch, panel::TapSwitch,
                                panel::TurnDial, panel::SetKnob, panel::MidiRaw, panel::SysexFile,
                                panel::CancelSysexFile, panel::LoadPatches>;

// A published value's generation is 0 until the first publication; a reader
// passing `since` gets a copy only of a non-zero generation different from it.
constexpr bool is_news(uint64_t published, uint64_t since) { return published != 0 && published != since; }

// The record the worker and the plug-in side share.
struct Shared {
    // `pixels` zero pixels; fill_setting and target_fill start at `fill`.
    Shared(uint64_t fill, size_t pixels);
    explicit Shared(const engine::Config& config);

    std::mutex dsp_gate_lock;
    std::string dsp_gate;
    std::mutex framebuffer_lock;
    std::vector<uint32_t> framebuffer;  // 0x00RRGGBB
    std::mutex restore_report_lock;
    RestoreReport restore_report;
    std::mutex spare_payload_lock;
    std::optional<Bytes> spare_payload;
    std::mutex catalog_lock;
    std::optional<std::shared_ptr<const SynthCatalog>> catalog;
    std::mutex patch_names_lock;
    std::optional<PatchNames> patch_names;  // with its generation and card kind
    std::mutex status_lock;
    Status status = Starting{};
    Counters stats;
    std::mutex synth_lock;
    std::optional<SynthState> synth;  // with its generation
    std::mutex card_image_lock;
    std::optional<CardImage> card_image;  // with its generation and card kind
    std::atomic<uint64_t> outbox_len{0};
    std::atomic<uint64_t> fill_setting{0};
    std::atomic<uint64_t> target_fill{0};
    std::atomic<uint64_t> pending_midi{0};
    std::atomic<uint64_t> pending_file{0};
    std::atomic<uint64_t> outbox_file{0};
    std::mutex patch_load_lock;
    std::optional<PatchLoad> patch_load;
    // The emulated time, in cycles, from the worker's look at the panel input
    // before the one that took the latest input to that one: at most how long
    // that input waited for the worker.
    std::atomic<uint64_t> panel_wait{0};
    std::mutex delta_threads_lock;
    DeltaThreads delta_threads;
    std::atomic<bool> framebuffer_enabled{false};
    std::atomic<bool> hd_enabled{false};
    std::atomic<bool> ready{false};
    std::atomic<bool> controllers_assigned{false};
    std::atomic<bool> external_clock{false};

    void set_status(Status s);
};

// A saved state: the delta of the machine payload against the boot
// snapshot's, with its sizes and what each stage took.
struct StateDelta {
    Bytes delta;
    uint64_t payload_len = 0;
    uint64_t delta_len = 0;
    std::chrono::nanoseconds encode_time{0};  // the worker's capture
    std::chrono::nanoseconds wait_time{0};    // from the request to the capture
    std::chrono::nanoseconds delta_time{0};   // the base and the encoding
};

// The host side of a state save: a sending end of the state-request channel
// and the engine's shared record.
struct StateRequester {
    Sender<StateRequest> requests;
    std::shared_ptr<Shared> shared;

    // Asks the worker for a capture and encodes its delta on a "kwo-delta"
    // thread, all within `timeout`; blocking (never on the audio thread).
    // The error is the text the host logs.
    std::expected<StateDelta, std::string> request_timed(std::chrono::nanoseconds timeout) const;
};

namespace engine {

using kwo_engine::Shared;
using kwo_engine::Stats;
using kwo_engine::Status;

}  // namespace engine

}  // namespace kwo_engine
