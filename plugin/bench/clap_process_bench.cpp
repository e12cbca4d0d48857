// The process call as a CLAP host makes it: the built "KWO Emulator.clap"
// loaded through clap_entry, one instance activated at 48,000 Hz with blocks
// of 128 frames, the test instrument (nq) running on the warmed cache, and
// blocks paced in real time as a host's audio callback runs them. Once the
// instrument sounds, every call is timed over 20 s of blocks with notes
// playing. Goal: the 99.9th percentile at most 10 % of a block's duration
// (267 µs); the median and the slowest call come along as counters.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clap/entry.h"
#include "clap/events.h"
#include "clap/host.h"
#include "clap/plugin-factory.h"
#include "clap/plugin.h"
#include "clap/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double RATE = 48'000.0;
constexpr uint32_t BLOCK = 128;
constexpr double MEASURE_SECONDS = 20.0;
constexpr double SOUND_TIMEOUT_SECONDS = 90.0;
const double SOUNDING = std::pow(10.0, -50.0 / 20.0);  // -50 dBFS
constexpr double GOAL_US = 0.1 * 1e6 * BLOCK / RATE;   // 266.7 µs

// One environment variable, as it was when this was made, put back on
// destruction.
class KeptVariable {
  public:
    explicit KeptVariable(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) value_ = v;
    }
    ~KeptVariable() {
        if (value_)
            setenv(name_, value_->c_str(), 1);
        else
            unsetenv(name_);
    }
    KeptVariable(const KeptVariable&) = delete;
    KeptVariable& operator=(const KeptVariable&) = delete;

    bool empty() const { return !value_ || value_->empty(); }

  private:
    const char* name_;
    std::optional<std::string> value_;
};

// XDG_DATA_HOME at a temporary folder whose "KWO Emulator/cache" links to the
// warmed cache (KWO_BENCH_WARM_CACHE in the environment overrides the build
// tree's), so that the engine loads its boot snapshot instead of booting;
// KWO_PACKAGE names nq unless the environment names a package. Both come back
// on destruction, and the folder goes (the link, not what it points at).
class Settings {
  public:
    Settings() {
        std::string pattern = (fs::temp_directory_path() / "kwo-clapbench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) return;
        dir_ = pattern;
        const char* override_cache = std::getenv("KWO_BENCH_WARM_CACHE");
        const fs::path cache = override_cache ? override_cache : KWO_BENCH_WARM_CACHE;
        std::error_code ec;
        fs::create_directories(dir_ / "KWO Emulator", ec);
        if (fs::is_directory(cache, ec)) {
            fs::create_directory_symlink(cache, dir_ / "KWO Emulator" / "cache", ec);
            warm_ = !ec;
        }
        setenv("XDG_DATA_HOME", dir_.c_str(), 1);
        if (package_.empty()) setenv("KWO_PACKAGE", KWO_BENCH_PACKAGE, 1);
    }
    ~Settings() {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    bool warm() const { return warm_; }

  private:
    KeptVariable data_home_{"XDG_DATA_HOME"}, package_{"KWO_PACKAGE"};
    fs::path dir_;
    bool warm_ = false;
};

// The few note events of one block, in a fixed array: building a block's
// list allocates nothing.
class Events {
  public:
    Events() {
        list_.ctx = this;
        list_.size = [](const clap_input_events_t* l) { return static_cast<const Events*>(l->ctx)->count_; };
        list_.get = [](const clap_input_events_t* l, uint32_t i) -> const clap_event_header_t* {
            const auto* self = static_cast<const Events*>(l->ctx);
            return i < self->count_ ? &self->notes_[i].header : nullptr;
        };
    }
    Events(const Events&) = delete;
    Events& operator=(const Events&) = delete;

    void clear() { count_ = 0; }
    void note(uint16_t type, int16_t key, double velocity) {
        if (count_ == notes_.size()) return;
        clap_event_note_t& e = notes_[count_++];
        e = {};
        e.header = {sizeof e, 0, CLAP_CORE_EVENT_SPACE_ID, type, 0};
        e.note_id = -1;
        e.port_index = 0;
        e.channel = 0;
        e.key = key;
        e.velocity = velocity;
    }
    const clap_input_events_t* input() const { return &list_; }

  private:
    clap_input_events_t list_{};
    std::array<clap_event_note_t, 8> notes_{};
    uint32_t count_ = 0;
};

const clap_output_events_t* no_output() {
    static const clap_output_events_t out{nullptr, [](const clap_output_events_t*, const clap_event_header_t*) {
                                              return true;
                                          }};
    return &out;
}

// The least host a plug-in accepts: no extensions, requests ignored.
clap_host_t make_host() {
    clap_host_t h{};
    h.clap_version = CLAP_VERSION;
    h.host_data = nullptr;
    h.name = "kwo clap_process_bench";
    h.vendor = "KWO Emulator contributors";
    h.url = "";
    h.version = "1";
    h.get_extension = [](const clap_host_t*, const char*) -> const void* { return nullptr; };
    h.request_restart = [](const clap_host_t*) {};
    h.request_process = [](const clap_host_t*) {};
    h.request_callback = [](const clap_host_t*) {};
    return h;
}

// The library opened through clap_entry, one instance created, activated and
// processing; everything is undone in reverse on destruction.
class Loaded {
  public:
    explicit Loaded(const char* path) : host_(make_host()) { error_ = open(path); }
    ~Loaded() {
        if (processing_) plugin_->stop_processing(plugin_);
        if (active_) plugin_->deactivate(plugin_);
        if (plugin_ != nullptr) plugin_->destroy(plugin_);
        if (entry_ready_) entry_->deinit();
        if (handle_ != nullptr) dlclose(handle_);
    }
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;

    // Empty when the instance is processing.
    const std::string& error() const { return error_; }
    const clap_plugin_t* plugin() const { return plugin_; }

  private:
    std::string open(const char* path) {
        handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            const char* why = dlerror();
            return why ? why : "dlopen failed";
        }
        entry_ = static_cast<const clap_plugin_entry_t*>(dlsym(handle_, "clap_entry"));
        if (entry_ == nullptr) return "no clap_entry";
        if (!entry_->init(path)) return "clap_entry.init failed";
        entry_ready_ = true;
        const auto* factory =
            static_cast<const clap_plugin_factory_t*>(entry_->get_factory(CLAP_PLUGIN_FACTORY_ID));
        if (factory == nullptr || factory->get_plugin_count(factory) == 0) return "no plug-in factory";
        const clap_plugin_descriptor_t* d = factory->get_plugin_descriptor(factory, 0);
        if (d == nullptr) return "no descriptor";
        plugin_ = factory->create_plugin(factory, &host_, d->id);
        if (plugin_ == nullptr) return "create_plugin refused";
        if (!plugin_->init(plugin_)) return "init failed";
        if (!plugin_->activate(plugin_, RATE, BLOCK, BLOCK)) return "activate failed";
        active_ = true;
        if (!plugin_->start_processing(plugin_)) return "start_processing failed";
        processing_ = true;
        return {};
    }

    clap_host_t host_;
    void* handle_ = nullptr;
    const clap_plugin_entry_t* entry_ = nullptr;
    bool entry_ready_ = false;
    const clap_plugin_t* plugin_ = nullptr;
    bool active_ = false;
    bool processing_ = false;
    std::string error_;
};

// The host's audio callback: silent stereo input, stereo output, each block
// due a block's duration after the one before (the thread sleeps until then).
class Host {
  public:
    explicit Host(const clap_plugin_t* plugin) : plugin_(plugin) {
        in_ch_[0] = in_l_.data();
        in_ch_[1] = in_r_.data();
        out_ch_[0] = out_l_.data();
        out_ch_[1] = out_r_.data();
        input_ = {.data32 = in_ch_, .data64 = nullptr, .channel_count = 2, .latency = 0, .constant_mask = 0};
        output_ = {.data32 = out_ch_, .data64 = nullptr, .channel_count = 2, .latency = 0, .constant_mask = 0};
        // No transport: the host is not playing a timeline.
        process_ = {.steady_time = 0, .frames_count = BLOCK, .transport = nullptr, .audio_inputs = &input_,
                    .audio_outputs = &output_, .audio_inputs_count = 1, .audio_outputs_count = 1,
                    .in_events = events.input(), .out_events = no_output()};
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // One block with what `events` holds (then cleared); the time of the
    // process call alone, with the thread's CPU time over it in `cpu` when
    // asked (read outside the timed span: it costs a system call).
    Clock::duration block(Clock::duration* cpu = nullptr) {
        const auto now = Clock::now();
        if (blocks_ == 0) start_ = now;
        const auto due = start_ + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(double(blocks_) * BLOCK / RATE));
        if (due > now)
            std::this_thread::sleep_until(due);
        else if (blocks_ > 0)
            ++late_;
        ++blocks_;
        in_l_.fill(0.0f);
        in_r_.fill(0.0f);
        process_.steady_time = int64_t(frames_);
        const auto cpu0 = cpu ? thread_cpu() : Clock::duration{};
        const auto t0 = Clock::now();
        status_ = plugin_->process(plugin_, &process_);
        const auto took = Clock::now() - t0;
        if (cpu) *cpu = thread_cpu() - cpu0;
        frames_ += BLOCK;
        events.clear();
        return took;
    }
    double peak() const {
        float p = 0.0f;
        for (uint32_t i = 0; i < BLOCK; ++i) p = std::max({p, std::fabs(out_l_[i]), std::fabs(out_r_[i])});
        return p;
    }
    double seconds() const { return double(frames_) / RATE; }
    clap_process_status status() const { return status_; }
    // Blocks whose due time had passed when the host got to them.
    uint64_t late() const { return late_; }

    Events events;

  private:
    static Clock::duration thread_cpu() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(t.tv_sec) +
                                                           std::chrono::nanoseconds(t.tv_nsec));
    }

    const clap_plugin_t* plugin_;
    std::array<float, BLOCK> in_l_{}, in_r_{}, out_l_{}, out_r_{};
    float* in_ch_[2]{};
    float* out_ch_[2]{};
    clap_audio_buffer_t input_{}, output_{};
    clap_process_t process_{};
    clap_process_status status_ = CLAP_PROCESS_CONTINUE;
    uint64_t blocks_ = 0, frames_ = 0, late_ = 0;
    Clock::time_point start_{};
};

// Key 69 for 0.3 s every second until a block peaks above -50 dBFS; false
// after 90 s.
bool wait_sound(Host& host) {
    const double end = host.seconds() + SOUND_TIMEOUT_SECONDS;
    double next_on = host.seconds(), off_at = -1.0;
    while (host.seconds() < end) {
        if (host.seconds() >= next_on) {
            host.events.note(CLAP_EVENT_NOTE_ON, 69, 0.8);
            off_at = host.seconds() + 0.3;
            next_on += 1.0;
        } else if (off_at >= 0.0 && host.seconds() >= off_at) {
            host.events.note(CLAP_EVENT_NOTE_OFF, 69, 0.5);
            off_at = -1.0;
        }
        host.block();
        if (host.peak() > SOUNDING) {
            if (off_at >= 0.0) host.events.note(CLAP_EVENT_NOTE_OFF, 69, 0.5);
            return true;
        }
    }
    return false;
}

// A few notes through the measurement: a key of a small chord every 0.5 s,
// each held 0.4 s, so that voices start and end while the calls are timed.
void play_notes(Host& host, uint64_t block_index) {
    static constexpr std::array<int16_t, 4> KEYS{57, 60, 64, 67};
    constexpr uint64_t every = uint64_t(0.5 * RATE / BLOCK);  // 187 blocks
    constexpr uint64_t held = uint64_t(0.4 * RATE / BLOCK);   // 150 blocks
    const uint64_t n = block_index / every, at = block_index % every;
    const int16_t key = KEYS[n % KEYS.size()];
    if (at == 0) host.events.note(CLAP_EVENT_NOTE_ON, key, 0.8);
    if (at == held) host.events.note(CLAP_EVENT_NOTE_OFF, key, 0.5);
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// One iteration is the whole measurement: the wait for sound, then
// 20 s of timed calls. The reported time is their mean; median_us, p99_9_us
// and max_us are the counters the goal reads; late_blocks counts the blocks
// the host came to after their due time (a loaded machine), peak_dbfs the
// loudest output sample while timing, and cpu_p99_9_us and cpu_max_us the
// thread's CPU time in the calls, which tells work from preemption.
void BM_ClapProcess48000Block128(benchmark::State& s) {
    Settings settings;
    if (!settings.warm())
        s.SetLabel("no warmed cache: the engine boots");
    Loaded loaded(KWO_BENCH_CLAP_FILE);
    if (!loaded.error().empty()) {
        s.SkipWithError(("the plug-in: " + loaded.error()).c_str());
        return;
    }
    Host host(loaded.plugin());
    const uint64_t count = uint64_t(std::ceil(MEASURE_SECONDS * RATE / BLOCK));
    std::vector<double> took(count), cpu(count);
    for (auto _ : s) {
        if (!wait_sound(host)) {
            s.SkipWithError("no sound within 90 s");
            return;
        }
        const uint64_t late_before = host.late();
        double loudest = 0.0;
        for (uint64_t i = 0; i < count; ++i) {
            play_notes(host, i);
            Clock::duration on_cpu{};
            took[i] = micros(host.block(&on_cpu));
            cpu[i] = micros(on_cpu);
            loudest = std::max(loudest, host.peak());
            if (host.status() == CLAP_PROCESS_ERROR) {
                s.SkipWithError("process returned CLAP_PROCESS_ERROR");
                return;
            }
        }
        double sum = 0.0;
        for (double t : took) sum += t;
        s.SetIterationTime(sum / double(count) * 1e-6);
        s.counters["late_blocks"] = double(host.late() - late_before);
        // The notes sounded while the calls were timed.
        s.counters["peak_dbfs"] = loudest > 0.0 ? 20.0 * std::log10(loudest) : -INFINITY;
    }
    // Nearest rank: the smallest time at least a fraction q of the calls
    // took no longer than.
    const auto rank = [count](std::vector<double>& v, double q) {
        std::sort(v.begin(), v.end());
        return v[std::min(count - 1, uint64_t(std::ceil(q * double(count))) - 1)];
    };
    s.counters["median_us"] = rank(took, 0.5);
    s.counters["p99_9_us"] = rank(took, 0.999);
    s.counters["max_us"] = took.back();
    s.counters["cpu_p99_9_us"] = rank(cpu, 0.999);
    s.counters["cpu_max_us"] = cpu.back();
    s.counters["goal_us"] = GOAL_US;
    s.counters["blocks"] = double(count);
}
BENCHMARK(BM_ClapProcess48000Block128)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
