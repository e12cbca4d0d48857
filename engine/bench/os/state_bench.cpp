// State save and restore on the NQ test OS (a payload of about 210 MB).
//
// BM_PayloadInto: the worker's whole pause for a save, the payload written
// into a buffer primed as the worker primes it.
// BM_DeltaAfterAMinute: the delta thread's encoding against the boot payload
// after a minute of emulated playing (four voices changing every half
// second); counter delta_kb.
// BM_RequestTimed: a save end to end on a running engine, BASE loaded;
// counters capture_ms, delta_ms (goal: together at most 500 ms) and
// delta_kb.
// BM_Restore/0 and /1: state::restore from saved bytes to a ready machine,
// BASE cold (the snapshot read and inflated) or loaded (goal at most 200 ms).
#include <benchmark/benchmark.h>

#include <thread>

#include "engine/cache.h"
#include "engine/state.h"
#include "engine/worker.h"
#include "machine/delta.h"
#include "os_fixture.h"

namespace {

using namespace engine_os;
using Clock = std::chrono::steady_clock;

constexpr auto SAVE_TIMEOUT = std::chrono::nanoseconds(1'500'000'000);

double ms(std::chrono::nanoseconds d) { return double(d.count()) * 1e-6; }

bool skip_without_nq(benchmark::State& state) {
    if (testos::have_package("nq")) return false;
    state.SkipWithError("the standard packages were not built");
    return true;
}

// A booted NQ test OS, ready, with no audio kept.
std::unique_ptr<testos::TestOs> ready_nq(benchmark::State& state) {
    auto t = testos::boot_ready("nq", testos::Setup{.keep_audio = false});
    if (!t) {
        state.SkipWithError(t.error().display().c_str());
        return nullptr;
    }
    return std::move(*t);
}

// A buffer as the worker primes it: n + n / 64 + 1 MiB, written through once.
std::vector<uint8_t> primed(const machine::Machine& m) {
    const uint64_t n = m.payload_len();
    std::vector<uint8_t> buffer;
    buffer.reserve(size_t(n + n / 64 + (1u << 20)));
    m.payload_into(buffer);
    return buffer;
}

void BM_PayloadInto(benchmark::State& state) {
    if (skip_without_nq(state)) return;
    auto t = ready_nq(state);
    if (!t) return;
    auto buffer = primed(t->machine());
    for (auto _ : state) {
        t->machine().payload_into(buffer);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.counters["payload_mb"] = double(buffer.size()) / 1e6;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buffer.size()));
}
BENCHMARK(BM_PayloadInto)->Unit(benchmark::kMillisecond);

// Four voices, a new chord every half second, for `seconds` of emulated time.
void play(testos::TestOs& t, uint64_t seconds) {
    const uint64_t half = testos::CYCLES_PER_SECOND / 2;
    const uint64_t start = t.cycles();
    for (uint64_t k = 0; k < 2 * seconds; ++k) {
        const uint64_t at = start + k * half;
        for (uint8_t v = 0; v < 4; ++v) {
            const uint8_t note = uint8_t(48 + (k * 5 + v * 7) % 36);
            t.midi_at(at, {0x90, note, 100});
            t.midi_at(at + half - 1000, {0x80, note, 64});
        }
    }
    t.run_to(start + seconds * testos::CYCLES_PER_SECOND);
}

void BM_DeltaAfterAMinute(benchmark::State& state) {
    if (skip_without_nq(state)) return;
    auto t = ready_nq(state);
    if (!t) return;
    std::vector<uint8_t> base;
    t->machine().payload_into(base);
    const uint32_t crc = machine::delta::checksum(base);
    play(*t, 60);
    std::vector<uint8_t> payload;
    t->machine().payload_into(payload);
    const std::string tag(64, 'a');
    size_t delta_len = 0;
    for (auto _ : state) {
        auto delta = machine::delta::encode_delta_with_base_crc(base, crc, payload, tag);
        delta_len = delta.size();
        benchmark::DoNotOptimize(delta.data());
    }
    state.counters["delta_kb"] = double(delta_len) / 1e3;
    state.counters["payload_mb"] = double(payload.size()) / 1e6;
}
BENCHMARK(BM_DeltaAfterAMinute)->Unit(benchmark::kMillisecond)->Iterations(5);

// An NQ engine booted into `dir`, with four notes sounding for two seconds
// and then at rest at a full ring.
std::optional<EngineHandle> playing_engine(benchmark::State& state, const fs::path& dir) {
    auto h = kwo_engine::Engine::start(config_for(testos::package_zip("nq"), dir));
    if (!h || !std::holds_alternative<kwo_engine::Running>(wait_started(*h))) {
        state.SkipWithError("the engine did not start");
        return std::nullopt;
    }
    Host host(*h);
    if (!host.wait_full()) {
        state.SkipWithError("the ring never filled");
        return std::nullopt;
    }
    for (uint8_t n : {45, 57, 69, 81})
        host.port().send_midi(host.port().popped() + 1, std::vector<uint8_t>{0x90, n, 100});
    host.pull_to(host.port().popped() + 2 * kwo_engine::ENGINE_RATE);
    host.frames.clear();
    return std::move(*h);
}

void BM_RequestTimed(benchmark::State& state) {
    if (skip_without_nq(state)) return;
    testos::TempDir dir;
    auto h = playing_engine(state, dir.path());
    if (!h) return;
    const auto requester = h->state_requester();
    // The first save loads BASE and primes the buffer; the load alone can
    // outlast the timeout on a busy machine, and the delta thread still fills
    // BASE for the next one.
    bool primed = false;
    for (int i = 0; i < 3 && !primed; ++i) primed = requester.request_timed(SAVE_TIMEOUT).has_value();
    if (!primed) {
        state.SkipWithError("the first saves failed");
        return;
    }
    double capture = 0, delta = 0;
    uint64_t delta_len = 0;
    for (auto _ : state) {
        auto saved = requester.request_timed(SAVE_TIMEOUT);
        if (!saved) {
            state.SkipWithError(saved.error().c_str());
            return;
        }
        capture += ms(saved->encode_time);
        delta += ms(saved->delta_time);
        delta_len = saved->delta_len;
    }
    const double n = double(state.iterations());
    state.counters["capture_ms"] = capture / n;
    state.counters["delta_ms"] = delta / n;
    state.counters["delta_kb"] = double(delta_len) / 1e3;
}
BENCHMARK(BM_RequestTimed)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_Restore(benchmark::State& state) {
    if (skip_without_nq(state)) return;
    const bool loaded = state.range(0) != 0;
    testos::TempDir dir;
    std::vector<uint8_t> saved;
    {
        auto h = playing_engine(state, dir.path());
        if (!h) return;
        auto got = h->state_requester().request_timed(SAVE_TIMEOUT);
        if (!got) {
            state.SkipWithError(got.error().c_str());
            return;
        }
        saved = std::move(got->delta);
    }
    const auto config = config_for(testos::package_zip("nq"), dir.path());
    auto hash = kwo_engine::cache::hash_file(config.package);
    const fs::path snapshot = kwo_engine::cache::snapshot_path_for(dir.path(), *hash, {});
    kwo_engine::Shared shared(config);
    std::atomic<bool> stop{false};
    kwo_engine::worker::BootContext ctx{config, shared, stop};
    for (auto _ : state) {
        state.PauseTiming();
        if (loaded) {
            if (!kwo_engine::state::base_with_crc(snapshot)) state.SkipWithError("no boot payload");
        } else {
            kwo_engine::state::release_snapshot_base();
        }
        state.ResumeTiming();
        auto restored = kwo_engine::state::restore(ctx, saved, *hash, snapshot, snapshot);
        if (!restored || !restored->machine) {
            state.SkipWithError("the restore failed");
            return;
        }
        state.PauseTiming();
        restored = {};
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Restore)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
