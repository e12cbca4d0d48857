// One instance's block routine and its saved state at the sizes a host
// meets: KwoEmulator::process on a port the benchmark plays the engine for
// (44,100 Hz in blocks of 512, goal 60 µs a block; 48,000 Hz in blocks of 128
// through both resamplers, goal 53 µs, with the slowest block as a counter),
// and the host's save (goal 150 ms) and load (goal 300 ms) of a state
// document that carries a 16 MiB machine state.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "engine/audio_port.h"
#include "engine/engine.h"
#include "plugin/emulator.h"

namespace {

namespace fs = std::filesystem;
using kwo_engine::StereoFrame;
using kwo_plugin::KwoEmulator;

constexpr size_t DELTA = size_t(16) << 20;
constexpr uint64_t FILL = 4096;  // the target fill in buffer mode "normal"
constexpr size_t RING = 16'384;  // frames each way
constexpr double TONE_HZ = 440.0;

// No package anywhere: KWO_PACKAGE unset and XDG_DATA_HOME at an empty
// folder, so that activation starts no engine. Both come back afterwards.
class NoPackage {
  public:
    NoPackage() {
        if (const char* v = std::getenv("XDG_DATA_HOME")) old_data_home_ = v;
        if (const char* v = std::getenv("KWO_PACKAGE")) old_package_ = v;
        std::string pattern = (fs::temp_directory_path() / "kwo-bench-XXXXXX").string();
        if (mkdtemp(pattern.data())) dir_ = pattern;
        setenv("XDG_DATA_HOME", dir_.c_str(), 1);
        unsetenv("KWO_PACKAGE");
    }
    ~NoPackage() {
        restore("XDG_DATA_HOME", old_data_home_);
        restore("KWO_PACKAGE", old_package_);
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    NoPackage(const NoPackage&) = delete;
    NoPackage& operator=(const NoPackage&) = delete;

  private:
    static void restore(const char* name, const std::optional<std::string>& value) {
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    fs::path dir_;
    std::optional<std::string> old_data_home_, old_package_;
};

// An activated instance on a port whose worker side the benchmark plays:
// the output ring is kept at the target fill with a sine, and the input and
// MIDI rings are drained, between blocks.
class Rig {
  public:
    Rig(double rate, uint32_t block)
        : rate_(rate), block_(block), left_(block), right_(block), feed_(RING), drain_(RING) {
        ok_ = plugin_.initialize(rate, block);
        plugin_.reset();
        auto shared = std::make_shared<kwo_engine::Shared>(FILL, 0);
        shared->ready.store(true);
        ends_.emplace(kwo_engine::make_audio_port(RING, shared));
        plugin_.port.emplace(std::move(ends_->port));
        feed(FILL);
        last_popped_ = plugin_.port->popped();
    }
    bool ok() const { return ok_ && plugin_.port.has_value(); }

    // One block with a sine at the input; the time process took.
    std::chrono::nanoseconds block() {
        for (uint32_t i = 0; i < block_; ++i) {
            const float v = 0.25f * float(std::sin(2.0 * M_PI * TONE_HZ * double(input_at_++) / rate_));
            left_[i] = v;
            right_[i] = -v;
        }
        float* channels[2] = {left_.data(), right_.data()};
        kwo_plugin::AudioBuffer buffer{channels, 2, block_};
        const auto t0 = std::chrono::steady_clock::now();
        plugin_.process(buffer, {}, transport_);
        const auto took = std::chrono::steady_clock::now() - t0;
        benchmark::DoNotOptimize(left_.data());

        // The worker's side: what was taken comes back, the rest is drained.
        const uint64_t popped = plugin_.port->popped();
        feed(popped - last_popped_);
        last_popped_ = popped;
        while (ends_->input.pop_bulk(drain_) > 0) {
        }
        while (ends_->midi.pop()) {
        }
        return std::chrono::duration_cast<std::chrono::nanoseconds>(took);
    }

  private:
    void feed(uint64_t frames) {
        const std::span<StereoFrame> f(feed_.data(), std::min<uint64_t>(frames, RING));
        for (StereoFrame& s : f) {
            const float v = 0.5f * float(std::sin(2.0 * M_PI * TONE_HZ * double(output_at_++) / 44'100.0));
            s = {v, v};
        }
        ends_->output.push_bulk(f);
    }

    NoPackage no_package_;
    KwoEmulator plugin_;
    double rate_;
    uint32_t block_;
    bool ok_ = false;
    std::optional<kwo_engine::PortWithEnds> ends_;
    std::vector<float> left_, right_;
    std::vector<StereoFrame> feed_, drain_;
    kwo_plugin::midi::Transport transport_{};
    uint64_t last_popped_ = 0;
    uint64_t input_at_ = 0;
    uint64_t output_at_ = 0;
};

// Times the blocks by hand, so that the worker's side stays out of the
// figure; the slowest block is the counter "slowest_us".
void run_blocks(benchmark::State& s, double rate, uint32_t block) {
    Rig rig(rate, block);
    if (!rig.ok()) {
        s.SkipWithError("activation failed");
        return;
    }
    for (int i = 0; i < 64; ++i) rig.block();  // the fill and the latency settle
    std::chrono::nanoseconds slowest{0};
    for (auto _ : s) {
        const auto took = rig.block();
        slowest = std::max(slowest, took);
        s.SetIterationTime(std::chrono::duration<double>(took).count());
    }
    s.counters["slowest_us"] = std::chrono::duration<double, std::micro>(slowest).count();
    s.SetItemsProcessed(int64_t(s.iterations()) * block);
}

void BM_Process44100Block512(benchmark::State& s) { run_blocks(s, 44'100.0, 512); }
BENCHMARK(BM_Process44100Block512)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_Process48000Block128Resampled(benchmark::State& s) { run_blocks(s, 48'000.0, 128); }
BENCHMARK(BM_Process48000Block128Resampled)->UseManualTime()->Unit(benchmark::kMicrosecond);

std::vector<uint8_t> machine_state() {
    std::mt19937_64 rng(1);
    std::vector<uint8_t> bytes(DELTA);
    for (uint8_t& b : bytes) b = uint8_t(rng());
    return bytes;
}

// The host's save: the fields serialized and the document written, the
// machine state's 16 MiB as base64 in it.
void BM_SaveState16MiB(benchmark::State& s) {
    NoPackage no_package;
    KwoEmulator plugin;
    plugin.hub->saved.store(machine_state());
    for (auto _ : s) benchmark::DoNotOptimize(plugin.params->save_state());
    s.SetBytesProcessed(int64_t(s.iterations() * DELTA));
}
BENCHMARK(BM_SaveState16MiB)->Unit(benchmark::kMillisecond);

// The host's load of that document: read, the parameters and fields applied,
// the machine state decoded and offered to the Hub, which keeps it pending
// (no engine runs).
void BM_LoadState16MiB(benchmark::State& s) {
    NoPackage no_package;
    KwoEmulator source;
    source.hub->saved.store(machine_state());
    const std::string document = source.params->save_state();
    KwoEmulator plugin;
    for (auto _ : s) {
        if (!plugin.params->load_state(document)) {
            s.SkipWithError("the document did not load");
            return;
        }
    }
    std::lock_guard g(plugin.hub->saved.pending_lock);
    if (!plugin.hub->saved.pending || plugin.hub->saved.pending->size() != DELTA)
        s.SkipWithError("the machine state is not pending");
    s.SetBytesProcessed(int64_t(s.iterations() * DELTA));
}
BENCHMARK(BM_LoadState16MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
