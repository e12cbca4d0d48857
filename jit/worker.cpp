#include "jit/worker.h"

#include <chrono>

namespace sh4_jit::worker {

namespace {

// The function every build yields until the generator lands: it leaves at
// once, and the run loop interprets from the unchanged PC.
std::uint64_t leave_at_once(std::uint64_t) { return 0; }

}  // namespace

kwo::Result<Built> build(codegen::Module& module, codegen::StepFunc step_func, const std::string& name,
                         const region::Region& region, bool count_leaves, std::uint64_t region_hot,
                         bool profile, bool block_timing) {
    const auto start = std::chrono::steady_clock::now();
    Built built;
    built.exit_kinds.assign(region.units.size(), 0);
    built.exit_kinds.push_back(2);
    built.code = &leave_at_once;
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    built.compile_nanos = nanos.count() < 0 ? 0 : static_cast<std::uint64_t>(nanos.count());
    return built;
}

}  // namespace sh4_jit::worker
