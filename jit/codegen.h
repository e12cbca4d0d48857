#pragma once
// Code generation for regions: the code module that compiled functions live
// in, the record every compiled function receives, and the layout of one
// region's function: its units, the edges between them, loops inside a unit
// and the leaves that may chain to the next compiled entry.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "jit/discover.h"
#include "jit/regcache.h"
#include "kwo/error.h"

namespace sh4::cpu {
struct Cpu;
}

namespace sh4_jit::region {
struct Region;
}

namespace sh4_jit::codegen {

// An in-memory code module; it owns the functions defined in it.
using Module = std::unique_ptr<ir::Module>;

// The step function's address in the module (the function "sh4_jit_step").
using StepFunc = std::uint64_t;

// A fresh module with the step function declared in it.
kwo::Result<std::pair<Module, StepFunc>> new_module();

// The only argument of every compiled function, filled by the run loop.
struct RunContext {
    void* user_data = nullptr;                                  // passed to the callback
    std::uint32_t (*callback)(void*, std::uint32_t) = nullptr;  // one interpreted step
    sh4::cpu::Cpu* cpu = nullptr;
    void* slot_stats = nullptr;  // the 4,096 slot statistics records
    std::uint64_t cycles = 0;
    std::uint64_t steps = 0;
    std::uint64_t cycle_limit = 0;
    std::uint64_t step_limit = 0;
    std::uint32_t last_step = 0;
    std::uint8_t* const* ram_map = nullptr;  // 256 host pointers
    std::uint64_t* code_pages = nullptr;     // 1,024 words
    const std::uint8_t* stops = nullptr;     // the live 8,192-byte stop bitmap
    std::uint64_t handovers = 0;             // jumps from one compiled function to the next
};

inline constexpr std::int32_t RC_USER_DATA = 0x00;
inline constexpr std::int32_t RC_CALLBACK = 0x08;
inline constexpr std::int32_t RC_CPU = 0x10;
inline constexpr std::int32_t RC_SLOT_STATS = 0x18;
inline constexpr std::int32_t RC_CYCLES = 0x20;
inline constexpr std::int32_t RC_STEPS = 0x28;
inline constexpr std::int32_t RC_CYCLE_LIMIT = 0x30;
inline constexpr std::int32_t RC_STEP_LIMIT = 0x38;
inline constexpr std::int32_t RC_LAST_STEP = 0x40;
inline constexpr std::int32_t RC_RAM_MAP = 0x48;
inline constexpr std::int32_t RC_CODE_PAGES = 0x50;
inline constexpr std::int32_t RC_STOPS = 0x58;
inline constexpr std::int32_t RC_HANDOVERS = ir::CTX_HANDOVERS;

// The slot statistics record as compiled code reads it.
inline constexpr std::int32_t SLOT_ADDRESS = 0;
inline constexpr std::int32_t SLOT_KEY = 4;
inline constexpr std::int32_t SLOT_CODE = 8;
inline constexpr std::int32_t SLOT_COST = 16;
inline constexpr std::int32_t SLOT_VISITS = 24;
inline constexpr std::int32_t SLOT_SIZE = 32;

// The result of one emission.
struct Compiled {
    regcache::Touch touch;
    std::vector<std::uint8_t> exit_kinds;  // 0 unit entry, 1 region edge, 2 leave
};

// Emits `region` into `f` (which carries the compiled signature). The cache
// holds the registers of `cached`, and those of `writeback` go back at exits.
Compiled emit_region(ir::Function& f, const region::Region& region, bool count_leaves,
                     std::uint64_t region_hot, unsigned slack, std::uint64_t* exit_counts,
                     std::uint64_t cached, std::uint64_t writeback);

// Whether compiled code of the same mode may follow the step: not after an
// instruction that writes SR or FPSCR, sleeps, traps, returns from an
// exception or is illegal, nor after a delay slot that does one of these or
// switches the FPU bank or transfer size.
inline bool may_chain_after(const discover::StepInfo& step) {
    using discover::Op;
    if (discover::breaks_chain(discover::op_of(step.opcode))) return false;
    if (!step.has_slot) return true;
    const Op slot = discover::op_of(step.slot_opcode);
    return !discover::breaks_chain(slot) && slot != Op::Frchg && slot != Op::Fschg;
}

}  // namespace sh4_jit::codegen

namespace sh4_jit::codegen {
static_assert(offsetof(RunContext, user_data) == RC_USER_DATA && sizeof(RunContext::user_data) == 8);
static_assert(offsetof(RunContext, callback) == RC_CALLBACK && sizeof(RunContext::callback) == 8);
static_assert(offsetof(RunContext, cpu) == RC_CPU && sizeof(RunContext::cpu) == 8);
static_assert(offsetof(RunContext, slot_stats) == RC_SLOT_STATS && sizeof(RunContext::slot_stats) == 8);
static_assert(offsetof(RunContext, cycles) == RC_CYCLES && sizeof(RunContext::cycles) == 8);
static_assert(offsetof(RunContext, steps) == RC_STEPS && sizeof(RunContext::steps) == 8);
static_assert(offsetof(RunContext, cycle_limit) == RC_CYCLE_LIMIT && sizeof(RunContext::cycle_limit) == 8);
static_assert(offsetof(RunContext, step_limit) == RC_STEP_LIMIT && sizeof(RunContext::step_limit) == 8);
static_assert(offsetof(RunContext, last_step) == RC_LAST_STEP && sizeof(RunContext::last_step) == 4);
static_assert(offsetof(RunContext, ram_map) == RC_RAM_MAP && sizeof(RunContext::ram_map) == 8);
static_assert(offsetof(RunContext, code_pages) == RC_CODE_PAGES && sizeof(RunContext::code_pages) == 8);
static_assert(offsetof(RunContext, stops) == RC_STOPS && sizeof(RunContext::stops) == 8);
static_assert(offsetof(RunContext, handovers) == RC_HANDOVERS && sizeof(RunContext::handovers) == 8);
static_assert(sizeof(RunContext) == 0x68);
}  // namespace sh4_jit::codegen
