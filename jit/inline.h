#pragma once
// How one guest instruction is lowered: computed inline or run through the
// interpreter. The plan is inline.cpp; the lowering is lower.cpp and, by
// instruction class as the interpreter splits them, lower_int.cpp,
// lower_ctrl.cpp and lower_fpu.cpp.
// This module is named inline, but the keyword forbids that namespace name.
#include <cstdint>

#include "jit/ir.h"
#include "jit/key.h"
#include "jit/regcache.h"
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

// ---- lowering primitives

// A 64-bit run variable: its register plus a constant still to be added.
struct Counter {
    asmjit::x86::Gp reg;
    std::int64_t delta = 0;
};

// A 32-bit (or 8-bit) run variable: a known constant, or its register; or,
// `clean`, unchanged since it was last read from or written to its place,
// which then holds its value and its register nothing.
struct Word {
    asmjit::x86::Gp reg;
    bool known = false;
    std::uint32_t value = 0;
    bool clean = false;
};

// The seven run variables. Constants that finish_dyn sets stay unmaterialised
// until they are stored or a block with several predecessors is entered;
// copying a Vars records the state at a branch.
struct Vars {
    Counter cycles, steps;
    Word pc, cur_insn, last_step, in_slot;

    // The run context and the Cpu record, where the variables live.
    asmjit::x86::Gp ctx, cpu;

    static Vars declare(asmjit::x86::Compiler& cc);
    // Every variable from its place: the counters into their registers with
    // nothing to add, the words clean (read from their place when needed).
    void load(asmjit::x86::Compiler& cc, asmjit::x86::Gp ctx, asmjit::x86::Gp cpu);
    // Every variable to its place (a clean word is there); the state is
    // unchanged. `words` false stores the counters only, for a callee that
    // writes the four words itself.
    void store(asmjit::x86::Compiler& cc, asmjit::x86::Gp ctx, asmjit::x86::Gp cpu, bool words = true) const;
    // Everything into its register: the state a join block expects. `words`
    // false leaves the four words as they are, for a join whose first step
    // sets each before anything can read it.
    void materialize(asmjit::x86::Compiler& cc, bool words = true);
    // The PC in its register (read from its place when clean), unless known.
    void pc_in_register(asmjit::x86::Compiler& cc);
    // The state at the start of a join block, whose predecessors all materialized.
    void at_join();
    // A fresh register holding the counter's value plus `add`.
    asmjit::x86::Gp value_plus(asmjit::x86::Compiler& cc, const Counter& c, std::int64_t add) const;
};

// A guest memory access of one operation.
struct MemAccess {
    bool present = false;
    asmjit::x86::Gp address;
    std::uint8_t width = 0;
    bool write = false;
    // The address when it is a constant (PC-relative loads): the RAM test
    // then folds to one table load and one test.
    bool known = false;
    std::uint32_t value = 0;
};

// What the primitives work on: the function, its register cache and run variables.
struct Lower {
    ir::Function& f;
    regcache::RegCache& cache;
    Vars& vars;
};

MemAccess mem_access(Lower& l, sh4::decode::Op op, std::uint32_t address, std::uint16_t opcode, bool sz);
// The host address of the access; every failing test branches to `slow`.
asmjit::x86::Gp check_ram(Lower& l, const MemAccess& access, asmjit::Label slow);
// One interpreter step at `address`: stores what it may read, calls, reloads
// what it may write. The step's status.
asmjit::x86::Gp helper_call(Lower& l, std::uint32_t address, std::uint64_t reads, std::uint64_t writes);
// The same for a plain step, calling its routine directly with the opcode.
asmjit::x86::Gp plain_call(Lower& l, std::uint64_t routine, std::uint32_t address, std::uint16_t opcode,
                           std::uint64_t reads, std::uint64_t writes);
void finish_dyn(Vars& vars, Word next_pc, std::uint32_t executed, std::uint8_t in_slot, unsigned instructions,
                unsigned cycles, std::uint32_t step_address);
asmjit::x86::Gp gbr_addr(Lower& l, std::uint32_t displacement);
asmjit::x86::Gp load_sx(Lower& l, asmjit::x86::Gp host, unsigned width);
void store_w(Lower& l, asmjit::x86::Gp host, unsigned width, asmjit::x86::Gp value);

// ---- inline effects

// T = the flag condition `cc` of the last comparison.
void set_t_cond(Lower& l, asmjit::x86::CondCode cc);
void toggle_fpscr(Lower& l, std::uint32_t mask);
asmjit::x86::Xmm fr_in(Lower& l, bool bank, unsigned n, bool dn);
void store_fr_f32(Lower& l, bool bank, unsigned n, asmjit::x86::Xmm value, bool flushed);
asmjit::x86::Xmm flush_f32(Lower& l, asmjit::x86::Xmm x);

// The effect of one operation that plan admitted; memory operations need the
// host address.
void effect(Lower& l, sh4::decode::Op op, std::uint16_t opcode, std::uint32_t address, bool host_present,
            asmjit::x86::Gp host, StepMode mode);

struct InlineEmitter {
    // An unconditional delayed branch with its slot, closed with finish_dyn.
    static void emit(Lower& l, sh4::decode::Op branch, std::uint16_t branch_opcode, std::uint32_t branch_address,
                     sh4::decode::Op slot, std::uint16_t slot_opcode, std::uint32_t slot_address, bool host_present,
                     asmjit::x86::Gp host, StepMode mode);
};

}  // namespace sh4_jit::inlining
