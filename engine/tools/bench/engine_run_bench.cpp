// kwo-engine-run playing the test OS's nq package in real time, each block
// waiting for its time on the steady clock as a host's audio thread would:
// whether the engine keeps up is the machine's speed, so it is measured here
// rather than asserted by a test.
//
// BM_RealtimeTenSeconds: ten seconds of four notes at the default fill
// (4,096 frames), after a short boot; the time is the whole run's, boot
// included. Counters: underruns (blocks that found the ring short) and
// missing_frames (the frames they lacked), goal none of either.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/tools/tests/engine_run_outcome.h"

namespace {

namespace fs = std::filesystem;

using engine_run_outcome::Outcome;
using engine_run_outcome::run;

// The value of `name` on the report's "stats" line; -1 when it is not there.
double stat(const Outcome& o, const std::string& name) {
    for (const auto& [n, v] : o.stats())
        if (n == name) return static_cast<double>(v);
    return -1;
}

void BM_RealtimeTenSeconds(benchmark::State& state) {
    const fs::path package = KWO_BENCH_PACKAGE;
    if (!fs::is_regular_file(package)) {
        state.SkipWithError("the test OS packages were not built");
        return;
    }
    char pattern[] = "/tmp/kwo-engine-run-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const fs::path dir = pattern;
    std::ofstream(dir / "notes.txt") << "1.0 midi 90 2D 64\n1.5 midi 90 39 64\n2.0 midi 90 45 64\n2.5 midi 90 51 64\n";
    double underruns = 0, missing = 0;
    for (auto _ : state) {
        const Outcome o = run("--package '" + package.string() + "' --boot-cycles 240000000 --events '" +
                              (dir / "notes.txt").string() + "' --seconds 10 --realtime --out '" +
                              (dir / "ten.wav").string() + "'");
        if (o.status != 0) {
            state.SkipWithError(("kwo-engine-run failed:\n" + o.output).c_str());
            break;
        }
        underruns += stat(o, "underruns");
        missing += stat(o, "missing_frames");
    }
    state.counters["underruns"] = underruns;
    state.counters["missing_frames"] = missing;
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_RealtimeTenSeconds)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
