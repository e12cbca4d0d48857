// The saved state's codecs at the size of a machine state: a 16 MiB delta as
// base64 in the "machine-state" field of the state document, written (goal
// 150 ms) and loaded back to its bytes (goal 300 ms), and the base64 and
// fingerprint passes on their own.
#include <benchmark/benchmark.h>

#include <random>

#include "plugin/state_codec.h"

namespace {

namespace state = kwo_plugin::state;

constexpr size_t DELTA = size_t(16) << 20;

std::vector<uint8_t> delta() {
    std::mt19937_64 rng(1);
    std::vector<uint8_t> bytes(DELTA);
    for (uint8_t& b : bytes) b = uint8_t(rng());
    return bytes;
}

// A fresh instance's document around the given machine state.
std::string document(std::span<const uint8_t> machine_state) {
    state::Document doc;
    doc.version = "0.1.10";
    doc.params = {{"input", 0.0f},        {"output", 0.0f},       {"c1", int32_t(0)},  {"c2", int32_t(0)},
                  {"pad_x", int32_t(64)}, {"pad_y", int32_t(64)}, {"beam", int32_t(0)}};
    for (const char* key : {"package-path", "backlight", "skin", "daw-sync", "card"})
        doc.fields[key] = "\"\"";
    doc.fields["buffer"] = state::json_string("normal");
    doc.fields["editor-state-v2"] = "{\"size\":[800,600]}";
    doc.fields["machine-state"] = state::json_string(state::encode_base64(machine_state));
    return state::write_document(doc);
}

// Runs `pass` once an iteration; the rate counts the delta's bytes.
template <class Pass>
void over_delta(benchmark::State& s, Pass pass) {
    for (auto _ : s) pass();
    s.SetBytesProcessed(int64_t(s.iterations() * DELTA));
}

void BM_WriteDocument(benchmark::State& s) {
    const auto bytes = delta();
    over_delta(s, [&] { benchmark::DoNotOptimize(document(bytes)); });
}
BENCHMARK(BM_WriteDocument)->Unit(benchmark::kMillisecond);

// The document read, its "machine-state" text read as a JSON string, and
// that decoded.
void BM_LoadDocument(benchmark::State& s) {
    const std::string text = document(delta());
    over_delta(s, [&] {
        const auto doc = state::read_document(text);
        const auto field = doc ? state::read_json_string(doc->fields.at("machine-state")) : std::nullopt;
        const auto back = field ? state::decode_base64(*field) : std::vector<uint8_t>{};
        if (!back || back->size() != DELTA) s.SkipWithError("the machine state did not come back");
        benchmark::DoNotOptimize(back);
    });
}
BENCHMARK(BM_LoadDocument)->Unit(benchmark::kMillisecond);

void BM_EncodeBase64(benchmark::State& s) {
    const auto bytes = delta();
    over_delta(s, [&] { benchmark::DoNotOptimize(state::encode_base64(bytes)); });
}
BENCHMARK(BM_EncodeBase64)->Unit(benchmark::kMillisecond);

void BM_DecodeBase64(benchmark::State& s) {
    const std::string text = state::encode_base64(delta());
    over_delta(s, [&] { benchmark::DoNotOptimize(state::decode_base64(text)); });
}
BENCHMARK(BM_DecodeBase64)->Unit(benchmark::kMillisecond);

void BM_Fingerprint(benchmark::State& s) {
    const auto bytes = delta();
    over_delta(s, [&] { benchmark::DoNotOptimize(state::fingerprint(bytes)); });
}
BENCHMARK(BM_Fingerprint)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
