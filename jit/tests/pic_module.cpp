// A loadable module holding the compiler and asmjit: it compiles one block
// and runs it, so that a test can show the code generator works from a
// position-independent shared object (as inside the plug-in).
#include <array>
#include <cstdint>
#include <vector>

#include "jit/codegen.h"
#include "jit/lib.h"
#include "jit/region.h"
#include "jit/runtime.h"
#include "jit/worker.h"
#include "sh4/cpu.h"

// Compiles mov #5,r1 ; add #3,r1 ; shll2 r1 at 0x8C001000 and runs it; the
// resulting R1, or 0 when the build failed.
extern "C" std::uint32_t jit_pic_run_one_block() {
    auto made = sh4_jit::codegen::new_module();
    if (!made) return 0;
    std::vector<sh4_jit::discover::StepInfo> steps = {
        {0x8C001000, 0xE105, 0, false}, {0x8C001002, 0x7103, 0, false}, {0x8C001004, 0x4108, 0, false}};
    const auto region = sh4_jit::region::Region::single(0x8C001000, 0x20, steps);
    auto built = sh4_jit::worker::build(made->first, made->second, "pic", region, false, 0, false, true);
    if (!built) return 0;
    sh4::Cpu cpu;
    cpu.pc = 0x8C001000;
    std::vector<sh4_jit::SlotStats> slots(sh4_jit::CACHE_SLOTS);
    std::array<std::uint8_t*, 256> ram{};
    std::vector<std::uint64_t> pages(1024, 0);
    std::vector<std::uint8_t> stops(sh4_jit::STOP_BYTES, 0);
    sh4_jit::codegen::RunContext run;
    run.cpu = &cpu;
    run.slot_stats = slots.data();
    run.cycle_limit = UINT64_MAX;
    run.step_limit = 100;
    run.ram_map = ram.data();
    run.code_pages = pages.data();
    run.stops = stops.data();
    if (sh4_jit::runtime::call_compiled(reinterpret_cast<std::uint64_t>(built->code), &run) != 0) return 0;
    return run.steps == 3 && cpu.pc == 0x8C001006 ? cpu.r[1] : 0;
}
