#pragma once
// What the files that lower operations share. The lowering is split as the
// interpreter is: lower.cpp holds the run variables, memory accesses, calls
// into the interpreter and the dispatch of `effect`; lower_int.cpp,
// lower_ctrl.cpp and lower_fpu.cpp the inline effects of the operations that
// sh4/exec_int.h, exec_ctrl.h and exec_fpu.h execute.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "jit/footprint.h"
#include "jit/inline.h"
#include "sh4/cpu.h"

namespace sh4_jit::inlining {

namespace x86 = asmjit::x86;
using asmjit::Label;
using sh4::decode::field_m;
using sh4::decode::field_n;
using sh4::decode::Op;

// The Cpu-record fields compiled code reads and writes in place.
inline constexpr std::int32_t CPU_INSTRUCTIONS = offsetof(sh4::Cpu, instructions);
inline constexpr std::int32_t CPU_PC = offsetof(sh4::Cpu, pc);
inline constexpr std::int32_t CPU_CUR_PC = offsetof(sh4::Cpu, cur_pc);
inline constexpr std::int32_t CPU_IN_SLOT = offsetof(sh4::Cpu, in_delay_slot);
inline constexpr std::int32_t CPU_SR = offsetof(sh4::Cpu, sr);
inline constexpr std::int32_t CPU_FPSCR = offsetof(sh4::Cpu, fpscr);
static_assert(sizeof(sh4::Cpu::instructions) == 8 && sizeof(sh4::Cpu::pc) == 4 &&
              sizeof(sh4::Cpu::cur_pc) == 4 && sizeof(sh4::Cpu::in_delay_slot) == 1 &&
              sizeof(sh4::Cpu::sr) == 4 && sizeof(sh4::Cpu::fpscr) == 4);

// The width in bytes of an integer data move.
unsigned size_of(Op op);

// The register number of FRn in `bank`.
inline unsigned fr_index(bool bank, unsigned n) { return footprint::FIRST_FLOAT + 16 * unsigned(bank) + n; }

// The register pair of an FMOV field with SZ = 1: an even field is a DR pair
// of the current bank, an odd one an XD pair of the other bank.
inline unsigned pair_index(bool bank, unsigned r) {
    return footprint::FIRST_FLOAT + 16 * (unsigned(bank) ^ (r & 1)) + (r & 0xE);
}

// A fresh register holding `v`.
x86::Gp imm32(x86::Compiler& cc, std::uint32_t v);

// Marks the float register `index` as holding a flushed value, or not.
inline void flag(Lower& l, unsigned index, bool on) {
    if (on)
        l.cache.flushed |= 1ull << index;
    else
        l.cache.flushed &= ~(1ull << index);
}

inline bool flushed_bit(const Lower& l, unsigned index) { return l.cache.flushed >> index & 1; }

// A memory operation's effect needs the host address.
void need_host(bool host_present);

// Rr += amount.
void add_to(Lower& l, unsigned r, std::int32_t amount);

// The word at `host` into the cached register `r`, then Rn += 4 (LDS.L @Rn+).
void pop_to(Lower& l, unsigned n, x86::Gp host, unsigned r);
// The word at `host`, with only the bits of `writable` kept when given, into
// the Cpu-record word at `offset`, then Rn += 4 (LDC.L, LDS.L of an uncached
// register).
void pop_field(Lower& l, unsigned n, x86::Gp host, std::int32_t offset,
               std::optional<std::uint32_t> writable = std::nullopt);
// The cached register `r` to `host`, then Rn -= 4 (STS.L to @-Rn).
void push_from(Lower& l, unsigned n, x86::Gp host, unsigned r);
// The Cpu-record word at `offset` to `host`, then Rn -= 4 (STC.L, STS.L of an
// uncached register).
void push_field(Lower& l, unsigned n, x86::Gp host, std::int32_t offset);

// A broken invariant: `op` has no inline effect.
[[noreturn]] void no_effect(Op op, std::uint32_t address);

// The inline effects of each class of operations, as `effect`.
void effect_int(Lower& l, Op op, std::uint16_t opcode, std::uint32_t address, bool host_present, x86::Gp host,
                StepMode mode);
void effect_ctrl(Lower& l, Op op, std::uint16_t opcode, std::uint32_t address, bool host_present,
                 x86::Gp host, StepMode mode);
void effect_fpu(Lower& l, Op op, std::uint16_t opcode, std::uint32_t address, bool host_present, x86::Gp host,
                StepMode mode);

}  // namespace sh4_jit::inlining
