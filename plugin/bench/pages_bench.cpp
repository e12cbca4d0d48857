// One whole rig frame of a page (NewFrame to Render, no GPU) with the
// fixture patch and catalog: PATCHES with a two-letter query, AMP, FX, the
// effect picker, the PCM picker of oscillator 1, OSC 1 (PCM bars), OSC 2
// (analog with the ghost trace), the MOD view, HOME and HOME while a run
// sends to the stuck engine; and card::draw of card pages over a patch of
// varied values (MD-1 COMMON with its 61 keys). Goal: at most 1.0 ms each. The counter "vertices" is the
// largest draw list of the frame.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <algorithm>

#include "plugin/native_ui/card/md1.h"
#include "plugin/tests/cards/support/card_rig.h"
#include "plugin/tests/pages/rig.h"

namespace {

using kwo_plugin::native_ui::Picker;

void page(benchmark::State& s, uint8_t number, std::optional<Picker> picker, const char* query,
          uint8_t osc_sel = 0, bool run = false) {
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
    size_t vertices = 0;
    rig.ctx->with_lock([&] {
        if (const ImDrawData* d = ImGui::GetDrawData())
            for (int i = 0; i < d->CmdListsCount; ++i)
                vertices = std::max(vertices, size_t(d->CmdLists[i]->VtxBuffer.Size));
    });
    s.counters["vertices"] = double(vertices);
}

// One frame of card::draw: card `kind` on `page` with the pointer resting
// in the middle of the area.
void card_page(benchmark::State& s, uint8_t kind, unsigned page) {
    card_rig::Rig rig;
    card_rig::Bytes image(kwo_plugin::native_ui::card::image_length(kind));
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 37 % 101);
    rig.load(kind, image);
    rig.name_patches();
    rig.state.md1_page = rig.state.md2_page = page;
    rig.move({320, 300});
    for (int i = 0; i < 3; ++i) rig.idle();
    for (auto _ : s) rig.idle();
}

void BM_Page_card_md1_common(benchmark::State& s) {
    card_page(s, kwo_plugin::native_ui::card::KIND_MD1, kwo_plugin::native_ui::card::md1::PAGE_COMMON);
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

}  // namespace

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

BENCHMARK(BM_Page_card_md1_common)->Name("BM_Page/card_md1_common")->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
