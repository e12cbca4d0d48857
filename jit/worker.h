#pragma once
// Building a region into a compiled function, and the compile workers.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jit/codegen.h"
#include "jit/region.h"
#include "kwo/error.h"

namespace sh4_jit::worker {

// A compiled function: its argument is the address of the run context, its
// result 0 (back to the run loop) or the next function to call.
using Code = std::uint64_t (*)(std::uint64_t context);

// A compiled region ready to install.
struct Built {
    std::vector<std::uint8_t> exit_kinds;    // 0 unit entry, 1 region edge, 2 leave
    std::vector<std::uint64_t> exit_counts;  // one counter per exit kind when profiling
    Code code = nullptr;
    std::uint64_t compile_nanos = 0;
};

// Builds `region` as the function `name` of `module`. `count_leaves` makes
// the code count visits in the slot statistics at its leaves.
kwo::Result<Built> build(codegen::Module& module, codegen::StepFunc step_func, const std::string& name,
                         const region::Region& region, bool count_leaves, std::uint64_t region_hot,
                         bool profile, bool block_timing);

// The address SH4_JIT_DISASM names: hexadecimal, 32 bits, with an optional
// leading "0x" and then "+"; none for anything else.
std::optional<std::uint32_t> disasm_address(const char* text);

// The compile-worker pool of asynchronous mode; it has no threads yet.
class Worker {};

}  // namespace sh4_jit::worker
