#pragma once
// Code generation for regions: the code module that compiled functions live
// in, and the chaining test on a step.
//
// The module is still empty: until the generator lands, builds produce a
// function that hands control straight back to the run loop.
#include <cstdint>
#include <utility>

#include "jit/discover.h"
#include "kwo/error.h"

namespace sh4_jit::codegen {

// An in-memory code module; it owns the functions defined in it.
struct Module {};

// The module's identifier of the imported step function "sh4_jit_step".
using StepFunc = std::uint32_t;

// A fresh module with the step function declared in it.
kwo::Result<std::pair<Module, StepFunc>> new_module();

// Whether compiled code of the same mode may follow the step: not after an
// instruction that writes SR or FPSCR, sleeps, traps, returns from an
// exception or is illegal, nor after a delay slot that does one of these or
// switches the FPU bank or transfer size.
constexpr bool may_chain_after(const discover::StepInfo& step) {
    using discover::Op;
    if (discover::breaks_chain(discover::op_of(step.opcode))) return false;
    if (!step.has_slot) return true;
    const Op slot = discover::op_of(step.slot_opcode);
    return !discover::breaks_chain(slot) && slot != Op::Frchg && slot != Op::Fschg;
}

}  // namespace sh4_jit::codegen
