// One whole rig frame of a page (NewFrame to Render, no GPU) with the
// fixture patch and catalog: PATCHES with a two-letter query, AMP, FX, the
// effect picker and the PCM picker of oscillator 1. Goal: at most 1.0 ms
// each. The counter "vertices" is the largest draw list of the frame.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <algorithm>

#include "plugin/tests/pages/rig.h"

namespace {

using kwo_plugin::native_ui::Picker;

void page(benchmark::State& s, uint8_t number, std::optional<Picker> picker, const char* query) {
    pages_rig::Rig rig;
    rig.set_catalog(pages_rig::fixture_catalog());
    rig.state.synth = pages_rig::fixture_patch();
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

void BM_Page_patches(benchmark::State& s) { page(s, 1, std::nullopt, "ba"); }
void BM_Page_amp(benchmark::State& s) { page(s, 4, std::nullopt, ""); }
void BM_Page_fx(benchmark::State& s) { page(s, 5, std::nullopt, ""); }
void BM_Page_picker_fx(benchmark::State& s) { page(s, 5, Picker{3, 0}, ""); }
void BM_Page_picker_pcm(benchmark::State& s) { page(s, 2, Picker{2, 0}, ""); }

}  // namespace

BENCHMARK(BM_Page_patches)->Name("BM_Page/patches")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Page_amp)->Name("BM_Page/amp")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Page_fx)->Name("BM_Page/fx")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Page_picker_fx)->Name("BM_Page/picker_fx")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Page_picker_pcm)->Name("BM_Page/picker_pcm")->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
