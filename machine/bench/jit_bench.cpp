// The SH-4 compiler's speed: guest code on a compiled (synchronous) machine
// against the same code on an interpreting one, audio off. Both machines run
// in one benchmark, interleaved chunk by chunk: after a warm-up chunk that
// compiles, equal chunks of cycles alternately, each timed in the thread's
// processor time. The figure is the ratio of the fastest chunks (other load
// only ever slows a chunk down), the means beside it. qemu-sh4 runs the
// Linux build of the same program for the compiled/qemu ratio, timed by the
// child's processor time. The whole machine runs with audio, synchronously
// and with background workers. The build benchmarks time worker::build of a
// 64-step unit and of a 1,024-step region.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "jit/codegen.h"
#include "jit/region.h"
#include "jit/worker.h"
#include "jit/lib.h"
#include "machine/machine.h"

extern char** environ;

namespace {

constexpr std::uint64_t CHUNK = 4'000'000;  // cycles
constexpr std::uint32_t ARGS = 0x0C00E000;  // the board build's argument block
constexpr std::uint32_t STATUS = 0x0C00F000;
constexpr std::uint32_t RUNNING = 0xFFFFFFFF;
// Rounds of the program's work: long enough that no chunk reaches its end;
// fewer for the whole runs against qemu-sh4.
constexpr const char* ROUNDS = "4000";
constexpr const char* QEMU_ROUNDS = "200";

double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

#ifdef KWO_SH4_CORPUS_DIR
std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
#endif

std::unique_ptr<machine::Machine> corpus_machine(const std::string& name, bool jit, const char* rounds = ROUNDS) {
#ifdef KWO_SH4_CORPUS_DIR
    std::vector<std::uint8_t> image = read_file(std::string(KWO_SH4_CORPUS_DIR) + "/" + name + ".board.bin");
    if (image.empty()) return nullptr;
    auto m = std::make_unique<machine::Machine>(std::move(image), machine::Model::Base, std::nullopt);
    m->board.trace_io = false;
    m->board.audio_enabled = false;
    const std::vector<std::string> argv = {name, rounds};
    std::vector<std::uint8_t> block = {std::uint8_t(argv.size()), 0, 0, 0};
    for (const std::string& s : argv) {
        block.insert(block.end(), s.begin(), s.end());
        block.push_back(0);
    }
    for (std::size_t i = 0; i < block.size(); ++i) m->board.write(std::uint32_t(ARGS + i), 1, block[i]);
    if (jit && !m->enable_jit()) return nullptr;
    return m;
#else
    (void)name;
    (void)jit;
    (void)rounds;
    return nullptr;
#endif
}

// A loop of code in SDRAM, run from its start.
template <std::size_t N>
std::unique_ptr<machine::Machine> loop_machine(bool jit, const std::uint16_t (&code)[N]) {
    auto m = std::make_unique<machine::Machine>(std::vector<std::uint8_t>(0x10000, 0xFF), machine::Model::Base,
                                                std::nullopt);
    m->board.trace_io = false;
    m->board.audio_enabled = false;
    for (std::size_t i = 0; i < N; ++i) m->board.write16(std::uint32_t(0x0C000000 + 2 * i), code[i]);
    m->cpu.pc = 0x8C000000;
    m->cpu.r[1] = 0x8C080000;
    if (jit && !m->enable_jit()) return nullptr;
    return m;
}

bool running(const machine::Machine& m, bool corpus) {
    return !corpus || *m.board.ram_value(STATUS, 4) == RUNNING;
}

void compare(benchmark::State& state, std::unique_ptr<machine::Machine> interp,
             std::unique_ptr<machine::Machine> comp, bool corpus) {
    if (!interp || !comp) {
        state.SkipWithError("no guest program");
        return;
    }
    interp->run_cycles(CHUNK);
    comp->run_cycles(CHUNK);
    double ti = 0, tc = 0, bi = 1e30, bc = 1e30;
    std::uint64_t chunks = 0;
    for (auto _ : state) {
        if (!running(*interp, corpus) || !running(*comp, corpus)) {
            state.SkipWithError("the program ended: raise its rounds");
            break;
        }
        const double t0 = thread_seconds();
        interp->run_cycles(interp->cycles + CHUNK);
        const double t1 = thread_seconds();
        comp->run_cycles(comp->cycles + CHUNK);
        const double t2 = thread_seconds();
        ti += t1 - t0;
        tc += t2 - t1;
        bi = std::min(bi, t1 - t0);
        bc = std::min(bc, t2 - t1);
        ++chunks;
    }
    if (chunks == 0) return;
    state.counters["speedup"] = bi / bc;
    state.counters["mean_speedup"] = ti / tc;
    state.counters["interp_Minstr/s"] = double(CHUNK) / bi / 1e6;
    state.counters["compiled_Minstr/s"] = double(CHUNK) / bc / 1e6;
    const sh4_jit::Jit& j = *comp->jit;
    state.counters["compiled_share_%"] = 100.0 * double(j.block_steps) / double(comp->instructions);
    state.counters["blocks"] = double(j.blocks_compiled);
    state.counters["regions"] = double(j.regions_formed);
    state.counters["invalidated"] = double(j.invalidated);
    state.counters["compile_ms"] = double(j.compile_nanos) / 1e6;
    state.counters["steps_per_run"] = double(j.block_steps) / double(std::max<std::uint64_t>(j.block_runs, 1));
    state.counters["calls_per_run"] = double(j.block_entries) / double(std::max<std::uint64_t>(j.block_runs, 1));
}

void BM_CrcCompiledOverInterpreted(benchmark::State& state) {
    compare(state, corpus_machine("crc-O2", false), corpus_machine("crc-O2", true), true);
}
BENCHMARK(BM_CrcCompiledOverInterpreted)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_SortCompiledOverInterpreted(benchmark::State& state) {
    compare(state, corpus_machine("sort-O2", false), corpus_machine("sort-O2", true), true);
}
BENCHMARK(BM_SortCompiledOverInterpreted)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A tight integer loop: load, add, store, decrement, branch.
constexpr std::uint16_t TIGHT_LOOP[] = {0x6212, 0x7201, 0x2122, 0x73FF, 0xAFFA, 0x0009};
// A loop whose NEGC runs in the interpreter through the step callback, one
// step in three: the callback path's cost.
constexpr std::uint16_t CALLBACK_LOOP[] = {0x622A, 0x73FF, 0xAFFC, 0x0009};

void BM_LoopCompiledOverInterpreted(benchmark::State& state) {
    compare(state, loop_machine(false, TIGHT_LOOP), loop_machine(true, TIGHT_LOOP), false);
}
BENCHMARK(BM_LoopCompiledOverInterpreted)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_CallbackLoopCompiledOverInterpreted(benchmark::State& state) {
    compare(state, loop_machine(false, CALLBACK_LOOP), loop_machine(true, CALLBACK_LOOP), false);
}
BENCHMARK(BM_CallbackLoopCompiledOverInterpreted)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The whole program on the compiled machine against qemu-sh4 running the
// Linux build with the same rounds, each in processor time.
void qemu_ratio(benchmark::State& state, const std::string& name) {
#if defined(KWO_SH4_CORPUS_DIR) && defined(KWO_SH4_QEMU)
    double best_qemu = 1e30, best_comp = 1e30;
    for (auto _ : state) {
        const std::string elf = std::string(KWO_SH4_CORPUS_DIR) + "/" + name + ".elf";
        char* argv[] = {const_cast<char*>(KWO_SH4_QEMU), const_cast<char*>(elf.c_str()),
                        const_cast<char*>(QEMU_ROUNDS), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        if (posix_spawn(&pid, KWO_SH4_QEMU, &fa, nullptr, argv, environ) != 0) {
            state.SkipWithError("qemu-sh4 did not start");
            return;
        }
        int status = 0;
        rusage ru{};
        wait4(pid, &status, 0, &ru);
        posix_spawn_file_actions_destroy(&fa);
        best_qemu = std::min(best_qemu, double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                                            double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6);
        auto m = corpus_machine(name, true, QEMU_ROUNDS);
        const double t0 = thread_seconds();
        do m->run_cycles(m->cycles + CHUNK);
        while (running(*m, true));
        best_comp = std::min(best_comp, thread_seconds() - t0);
    }
    state.counters["qemu_s"] = best_qemu;
    state.counters["compiled_s"] = best_comp;
    state.counters["compiled_over_qemu"] = best_qemu / best_comp;
#else
    (void)name;
    state.SkipWithError("no qemu-sh4 or corpus");
#endif
}

void BM_CrcCompiledOverQemu(benchmark::State& state) { qemu_ratio(state, "crc-O2"); }
BENCHMARK(BM_CrcCompiledOverQemu)->Unit(benchmark::kMillisecond)->Iterations(3);
void BM_SortCompiledOverQemu(benchmark::State& state) { qemu_ratio(state, "sort-O2"); }
BENCHMARK(BM_SortCompiledOverQemu)->Unit(benchmark::kMillisecond)->Iterations(3);

// The whole machine with audio on, compiled, running crc (no idle time), in
// emulated seconds per second of processor time; both models.
void whole_machine(benchmark::State& state, machine::Model model) {
#ifdef KWO_SH4_CORPUS_DIR
    std::vector<std::uint8_t> image = read_file(std::string(KWO_SH4_CORPUS_DIR) + "/crc-O2.board.bin");
    if (image.empty()) {
        state.SkipWithError("no guest program");
        return;
    }
    machine::Machine m(std::move(image), model, std::nullopt);
    m.board.trace_io = false;
    const std::string rounds = ROUNDS;
    const std::vector<std::uint8_t> block = {2, 0, 0, 0, 'c', 'r', 'c', 0};
    for (std::size_t i = 0; i < block.size(); ++i) m.board.write(std::uint32_t(ARGS + i), 1, block[i]);
    for (std::size_t i = 0; i <= rounds.size(); ++i)
        m.board.write(std::uint32_t(ARGS + block.size() + i), 1, i < rounds.size() ? rounds[i] : 0);
    if (!m.enable_jit()) {
        state.SkipWithError("no compiler");
        return;
    }
    m.run_cycles(CHUNK);
    double best = 1e30;
    for (auto _ : state) {
        const double t0 = thread_seconds();
        m.run_cycles(m.cycles + CHUNK);
        best = std::min(best, thread_seconds() - t0);
    }
    // 240,000,000 processor cycles make one emulated second.
    state.counters["emulated_s_per_s"] = double(CHUNK) / 240e6 / best;
    state.counters["running"] = running(m, true);
#else
    (void)model;
    state.SkipWithError("no corpus");
#endif
}

void BM_WholeMachineWithAudioBase(benchmark::State& state) { whole_machine(state, machine::Model::Base); }
BENCHMARK(BM_WholeMachineWithAudioBase)->Unit(benchmark::kMillisecond)->MinTime(2.0);
void BM_WholeMachineWithAudioNq(benchmark::State& state) { whole_machine(state, machine::Model::Nq); }
BENCHMARK(BM_WholeMachineWithAudioNq)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The whole machine with audio on running crc (no idle time) or sort,
// compiled synchronously (argument 0) or by 1 or 2 background workers, in
// emulated seconds per wall second (the workers' time counts only as far as
// it holds the machine up). The first chunk, from a cold compiler, runs in
// steps of STEP cycles: a block's submission and its installation are seen
// at the end of the step in which they happened, which gives the time from
// submission to installation of each block to within a step.
constexpr std::uint64_t STEP = 2'000;

double wall_seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void whole_machine_workers(benchmark::State& state, const char* name) {
    auto m = corpus_machine(name, true);
    if (!m) {
        state.SkipWithError("no guest program");
        return;
    }
    m->board.audio_enabled = true;
    const auto workers = std::uint64_t(state.range(0));
    if (workers > 0) {
        m->jit->workers_wanted = workers;
        if (!m->set_jit_async(true)) {
            state.SkipWithError("no compile workers");
            return;
        }
    }
    sh4_jit::Jit& j = *m->jit;
    std::unordered_map<sh4_jit::At, double, sh4_jit::AtHash> submitted;
    std::vector<double> waits;
    const std::uint64_t first_end = m->cycles + CHUNK;
    while (m->cycles < first_end) {
        m->run_cycles(m->cycles + STEP);
        const double now = wall_seconds();
        for (const auto& [at, pending] : j.pending) submitted.try_emplace(at, now);
        for (auto it = submitted.begin(); it != submitted.end();) {
            if (j.pending.contains(it->first)) {
                ++it;
                continue;
            }
            if (j.blocks.contains(it->first)) waits.push_back(now - it->second);
            it = submitted.erase(it);
        }
    }
    double best = 1e30;
    for (auto _ : state) {
        if (!running(*m, true)) {
            state.SkipWithError("the program ended: raise its rounds");
            break;
        }
        const double t0 = wall_seconds();
        m->run_cycles(m->cycles + CHUNK);
        best = std::min(best, wall_seconds() - t0);
    }
    state.counters["emulated_s_per_s"] = double(CHUNK) / 240e6 / best;
    state.counters["installed"] = double(workers > 0 ? j.async_installed : j.blocks_compiled);
    if (!waits.empty()) {
        std::sort(waits.begin(), waits.end());
        state.counters["install_median_us"] = waits[waits.size() / 2] * 1e6;
        state.counters["install_p90_us"] = waits[waits.size() * 9 / 10] * 1e6;
    }
}

void BM_WholeMachineWorkersCrc(benchmark::State& state) { whole_machine_workers(state, "crc-O2"); }
BENCHMARK(BM_WholeMachineWorkersCrc)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MinTime(2.0);
void BM_WholeMachineWorkersSort(benchmark::State& state) { whole_machine_workers(state, "sort-O2"); }
BENCHMARK(BM_WholeMachineWorkersSort)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Mixed steps: loads, stores, arithmetic, a compare and a float add.
constexpr std::uint16_t MIX[] = {0x6142, 0x7101, 0x2152, 0x3418, 0x6053, 0x4100, 0x3510, 0xF210,
                                 0x6466, 0x2436, 0x611C, 0x8801, 0x6263, 0x4209, 0x3C2C, 0x0009};

sh4_jit::region::Region mixed_region(std::size_t units, std::size_t steps) {
    sh4_jit::region::Region r;
    for (std::size_t u = 0; u < units; ++u) {
        const std::uint32_t base = 0x8C100000 + std::uint32_t(u) * 0x100;
        std::vector<sh4_jit::discover::StepInfo> s;
        for (std::size_t i = 0; i + 1 < steps; ++i)
            s.push_back({base + std::uint32_t(2 * i), MIX[i % std::size(MIX)], 0, false});
        // bra to the next unit with a nop in the slot
        const std::uint32_t at = base + std::uint32_t(2 * (steps - 1));
        const std::uint32_t next = base + 0x100;
        s.push_back({at, std::uint16_t(0xA000 | (((next - at - 4) / 2) & 0xFFF)), 0x0009, true});
        r.index.emplace(sh4_jit::At{base, 0}, r.units.size());
        r.units.emplace_back(base, 0, std::move(s));
    }
    r.collect_returns();
    return r;
}

void build_time(benchmark::State& state, std::size_t units, std::size_t steps) {
    const sh4_jit::region::Region r = mixed_region(units, steps);
    auto made = sh4_jit::codegen::new_module();
    std::uint64_t n = 0;
    double best = 1e30;
    for (auto _ : state) {
        const double t0 = thread_seconds();
        auto built = sh4_jit::worker::build(made->first, made->second, "b" + std::to_string(n++), r, false, 0,
                                            false, false);
        best = std::min(best, thread_seconds() - t0);
        if (!built) state.SkipWithError(built.error().display().c_str());
    }
    state.counters["best_ms"] = best * 1e3;
}

void BM_Build64StepUnit(benchmark::State& state) { build_time(state, 1, 64); }
BENCHMARK(BM_Build64StepUnit)->Unit(benchmark::kMillisecond);
void BM_Build1024StepRegion(benchmark::State& state) { build_time(state, 64, 16); }
BENCHMARK(BM_Build1024StepRegion)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
