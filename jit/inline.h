#pragma once
// How one guest instruction is lowered: computed inline or run through the
// interpreter.
// This module is named inline, but the keyword forbids that namespace name.
#include <cstdint>

#include "jit/lib.h"
#include "sh4/decode.h"

namespace sh4_jit::inlining {

// The mode flags of one step, taken from its key byte.
struct StepMode {
    bool fr_bank = false;     // FPSCR.FR
    bool fpu_single = false;  // SR.FD = 0 and FPSCR.PR = 0
    bool sz = false;          // FPSCR.SZ
    bool dn = false;          // FPSCR.DN
    bool fd = false;          // SR.FD
    bool md = false;          // SR.MD

    static constexpr StepMode from_key(Key key) {
        StepMode m;
        m.fr_bank = key & 0x04;
        m.fpu_single = !(key & 0x08) && !(key & 0x01);
        m.sz = key & 0x02;
        m.dn = key & 0x40;
        m.fd = key & 0x08;
        m.md = key & 0x20;
        return m;
    }
    constexpr bool operator==(const StepMode&) const = default;
};

// The plan code is 16 bits. Its low byte is PLAN_INTERPRETER for an
// interpreter step (the code is then exactly 0x00FE), PLAN_INLINE for the
// inline effect of the operation in the high byte, or else a branch
// operation: Bf and Bt with PLAN_NO_SLOT in the high byte, the delayed
// branches with the operation of their inlined delay slot there.
inline constexpr uint8_t PLAN_INTERPRETER = 0xFE;
inline constexpr uint8_t PLAN_INLINE = 0xFF;
inline constexpr uint8_t PLAN_NO_SLOT = 0xFF;
static_assert(sh4::decode::OP_COUNT <= PLAN_INTERPRETER, "operation numbers stay below the plan markers");

// Whether `op` has an inline effect in `mode`.
bool supported(sh4::decode::Op op, StepMode mode);

// The plan for `opcode` in the mode `key`; `next` is the opcode of its delay
// slot, if it has one.
uint16_t plan(uint16_t opcode, uint16_t next, Key key);

}  // namespace sh4_jit::inlining
