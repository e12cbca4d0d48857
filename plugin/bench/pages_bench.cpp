// One whole rig frame of a page (NewFrame to Render, no GPU) with the
// fixture patch and catalog: PATCHES with a two-letter query, AMP, FX, the
// effect picker, the PCM picker of oscillator 1, OSC 1 (PCM bars), OSC 2
// (analog with the ghost trace), the MOD view, HOME, HOME while a run sends
// to the stuck engine, MATRIX with all eight controls in use and its source
// and destination pickers; card::draw of card pages (MD-2 EQ / AMP with its
// 161-point curve and HOME with its graph over the MD-2 fixture, MD-1 COMMON
// with its 61 keys over a patch of varied values). Goal: at most 1.0 ms
// each. The counter "vertices" is the largest draw list of the frame.
//
// BM_Roll: the whole patch roll at amount 1 from the echo engine's fixture
// state (goal: at most 1 ms). BM_RunBuild: the run's frame that builds and
// queues a full roll's messages (both write passes, the sort and the merge;
// goal: at most 5 ms, inside one 15 ms frame), with the counters "messages"
// and "bytes" of that roll.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <algorithm>

#include "plugin/native_ui/card/md1.h"
#include "plugin/native_ui/card/md2.h"
#include "plugin/native_ui/random.h"
#include "plugin/tests/cards/support/card_rig.h"
#include "plugin/tests/cards/support/md2_fixture.h"
#include "plugin/tests/pages/rig.h"

namespace {

using kwo_plugin::native_ui::Picker;

// The largest draw list of the context's last frame, as the counter
// "vertices".
void count_vertices(benchmark::State& s, kwo_plugin::ui::Context& ctx) {
    size_t vertices = 0;
    ctx.with_lock([&] {
        if (const ImDrawData* d = ImGui::GetDrawData())
            for (int i = 0; i < d->CmdListsCount; ++i)
                vertices = std::max(vertices, size_t(d->CmdLists[i]->VtxBuffer.Size));
    });
    s.counters["vertices"] = double(vertices);
}

void page(benchmark::State& s, uint8_t number, std::optional<Picker> picker, const char* query,
          uint8_t osc_sel = 0, bool run = false, void (*setup)(pages_rig::SynthState&) = nullptr) {
    pages_rig::Rig rig;
    if (run) {
        // A quarter of 40 messages sent, zone 2 being sent; the clock stands
        // still so that the run stays in that phase.
        namespace random_run = kwo_plugin::native_ui::random_run;
        rig.set_engine(pages_rig::stuck_engine());
        for (int i = 0; i < 30; ++i) rig.engine().deliver({});
        random_run::Run r;
        r.phase = random_run::Phase::Sending;
        r.phase_start = rig.clock->now();
        for (uint8_t z = 0; z < 4; ++z) {
            for (int i = 0; i < 10; ++i) r.zone_tags.push_back(z);
            r.zone_end[z] = 10 * (z + 1);
        }
        rig.state.run = r;
        rig.mute_settled = true;
        rig.dt_ms = 0;
    }
    rig.set_catalog(pages_rig::fixture_catalog());
    rig.state.synth = pages_rig::fixture_patch();
    if (setup) setup(rig.state.synth);
    rig.state.osc_sel = osc_sel;
    // OSC 2 analog with the ghost trace (the fixture's is a plain triangle).
    rig.state.synth.zones[0].osc[1].fat = 64;
    rig.state.synced = true;
    rig.state.page = number;
    rig.state.picker = picker;
    rig.state.patch_search = query;
    rig.move({320, 300});
    for (int i = 0; i < 3; ++i) rig.idle();
    for (auto _ : s) rig.idle();
    count_vertices(s, *rig.ctx);
}

// One rig frame of `card::draw`: card `kind` showing `image` on `page`,
// the pointer resting over the content.
void card_page(benchmark::State& s, uint8_t kind, const card_rig::Bytes& image, unsigned page) {
    card_rig::Rig rig;
    rig.load(kind, image);
    rig.name_patches();
    rig.state.md1_page = rig.state.md2_page = page;
    rig.move({320, 300});
    for (int i = 0; i < 3; ++i) rig.idle();
    for (auto _ : s) rig.idle();
    count_vertices(s, *rig.ctx);
}

void card_md2_page(benchmark::State& s, unsigned page) {
    card_page(s, kwo_plugin::native_ui::card::KIND_MD2, card_test::md2_varied(), page);
}

void BM_Page_card_md1_common(benchmark::State& s) {
    using namespace kwo_plugin::native_ui::card;
    card_rig::Bytes image(image_length(KIND_MD1));
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 37 % 101);
    card_page(s, KIND_MD1, image, md1::PAGE_COMMON);
}

void BM_Page_patches(benchmark::State& s) { page(s, 1, std::nullopt, "ba"); }
void BM_Page_amp(benchmark::State& s) { page(s, 4, std::nullopt, ""); }
void BM_Page_fx(benchmark::State& s) { page(s, 5, std::nullopt, ""); }
// ZYLA 1 is TVF: the pad with its curve.
void BM_Page_filter(benchmark::State& s) { page(s, 3, std::nullopt, ""); }
void BM_Page_picker_fx(benchmark::State& s) { page(s, 5, Picker{3, 0}, ""); }
void BM_Page_picker_pcm(benchmark::State& s) { page(s, 2, Picker{2, 0}, ""); }
void BM_Page_osc1(benchmark::State& s) { page(s, 2, std::nullopt, "", 0); }
void BM_Page_osc2(benchmark::State& s) { page(s, 2, std::nullopt, "", 1); }
void BM_Page_mod(benchmark::State& s) { page(s, 2, std::nullopt, "", 2); }
void BM_Page_home(benchmark::State& s) { page(s, 0, std::nullopt, ""); }
void BM_Page_home_run(benchmark::State& s) { page(s, 0, std::nullopt, "", 0, true); }
void BM_Page_card_md2_eq(benchmark::State& s) { card_md2_page(s, kwo_plugin::native_ui::card::md2::EQ_AMP); }
void BM_Page_card_md2_home(benchmark::State& s) { card_md2_page(s, kwo_plugin::native_ui::card::md2::HOME); }

namespace random = kwo_plugin::native_ui::random;
namespace random_run = kwo_plugin::native_ui::random_run;

void BM_Roll(benchmark::State& s) {
    const kwo_engine::SynthCatalog catalog = pages_rig::fixture_catalog();
    const kwo_engine::SynthState mirror = pages_rig::EchoEngine(true, std::nullopt).current();
    uint64_t seed = 1;
    for (auto _ : s) benchmark::DoNotOptimize(random::roll_patch(mirror, seed++, 1.0f, &catalog));
}

void BM_RunBuild(benchmark::State& s) {
    const kwo_engine::SynthCatalog catalog = pages_rig::fixture_catalog();
    const auto clock = std::make_shared<kwo_plugin::native_ui::ManualClock>();
    kwo_plugin::native_ui::NativeUiState base(clock);
    base.synth = pages_rig::EchoEngine(true, std::nullopt).current();
    base.synced = true;
    base.mute_settled = true;
    const kwo_engine::SynthState target = random::roll_patch(base.synth, 1, 1.0f, &catalog);
    size_t messages = 0, bytes = 0;
    for (auto _ : s) {
        s.PauseTiming();
        kwo_plugin::native_ui::NativeUiState state = base;
        random_run::start(state, target, false);
        kwo_plugin::native_ui::Actions actions;
        s.ResumeTiming();
        random_run::advance(state, clock->now(), actions);
        s.PauseTiming();
        messages = bytes = 0;
        for (const auto& a : actions)
            if (const auto* m = std::get_if<kwo_plugin::native_ui::NativeAction::MidiRaw>(&a.value)) {
                ++messages;
                bytes += m->bytes.size();
            }
        s.ResumeTiming();
    }
    s.counters["messages"] = double(messages);
    s.counters["bytes"] = double(bytes);
}

// All eight matrix controls in use, each with both destinations.
void all_controls(pages_rig::SynthState& s) {
    for (uint8_t c = 0; c < 8; ++c)
        s.matrix[c] = {uint8_t(1 + 13 * c), uint8_t(1 + 9 * c), int8_t(8 * c - 30), uint8_t(78 - 7 * c), -20};
}
void BM_Page_matrix(benchmark::State& s) { page(s, 6, std::nullopt, "", 0, false, all_controls); }
void BM_Page_picker_source(benchmark::State& s) { page(s, 6, Picker{4, 0}, "", 0, false, all_controls); }
void BM_Page_picker_dest(benchmark::State& s) { page(s, 6, Picker{0, 3}, "", 0, false, all_controls); }

}  // namespace

BENCHMARK(BM_Roll)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RunBuild)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_Page_patches)->Name("BM_Page/patches")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Page_amp)->Name("BM_Page/amp")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Page_fx)->Name("BM_Page/fx")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Page_filter)->Name("BM_Page/filter")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Page_picker_fx)->Name("BM_Page/picker_fx")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Page_picker_pcm)->Name("BM_Page/picker_pcm")->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_Page_osc1)->Name("BM_Page/osc1")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Page_osc2)->Name("BM_Page/osc2")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Page_mod)->Name("BM_Page/mod")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Page_home)->Name("BM_Page/home")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Page_home_run)->Name("BM_Page/home_run")->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_Page_matrix)->Name("BM_Page/matrix")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Page_picker_source)->Name("BM_Page/picker_source")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Page_picker_dest)->Name("BM_Page/picker_dest")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Page_card_md2_eq)->Name("BM_Page/card_md2_eq")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Page_card_md2_home)->Name("BM_Page/card_md2_home")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Page_card_md1_common)->Name("BM_Page/card_md1_common")->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
