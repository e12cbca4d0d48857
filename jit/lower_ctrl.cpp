// The inline effects of branches and system operations: the operations
// sh4/exec_ctrl.h executes.
#include "jit/discover.h"
#include "jit/lower.h"
#include "kwo/strfmt.h"

namespace sh4_jit::inlining {

namespace {

// The Cpu-record offsets of the system registers that are never cached.
int32_t sys_offset(Op op) {
    // The load and store forms of a register share one offset. PR has no case here because it
    // lives in the register cache and goes through pop_to and push_from instead.
    switch (op) {
        case Op::LdcLGbr: case Op::StcLGbr: return offsetof(sh4::Cpu, gbr);
        case Op::LdcLVbr: case Op::StcLVbr: return offsetof(sh4::Cpu, vbr);
        case Op::LdcLSsr: case Op::StcLSsr: return offsetof(sh4::Cpu, ssr);
        case Op::LdcLSpc: case Op::StcLSpc: return offsetof(sh4::Cpu, spc);
        case Op::StcLSgr: return offsetof(sh4::Cpu, sgr);
        case Op::LdcLDbr: case Op::StcLDbr: return offsetof(sh4::Cpu, dbr);
        case Op::LdsLMach: case Op::StsLMach: return offsetof(sh4::Cpu, mach);
        case Op::LdsLMacl: case Op::StsLMacl: return offsetof(sh4::Cpu, macl);
        default: ir::panic(kwo::strfmt("not a system memory move: %s", sh4::decode::op_name(op)));
    }
}

}  // namespace

// Each case emits only the operation's own work on registers and memory. PC, the cycle and step
// counts and the slot flag are left to the run variables, which is why Nop emits nothing at all.
void effect_ctrl(Lower& l, Op op, std::uint16_t opcode, std::uint32_t address, bool host_present,
                 x86::Gp host, StepMode) {
    x86::Compiler& cc = l.f.cc;
    regcache::RegCache& c = l.cache;
    const unsigned n = field_n(opcode);
    const unsigned T = footprint::T;
    switch (op) {
        case Op::Sett: c.set(T, 1u); return;
        case Op::Nop: return;
        // ---- system registers
        case Op::LdcLGbr: case Op::LdcLVbr: case Op::LdcLSsr: case Op::LdcLSpc: case Op::LdcLDbr:
        case Op::LdsLMach: case Op::LdsLMacl:
            need_host(host_present);
            pop_field(l, n, host, sys_offset(op));
            return;
        case Op::LdsLPr:
            need_host(host_present);
            pop_to(l, n, host, footprint::PR);
            return;
        case Op::StcSr: {
            x86::Gp sr = cc.newGpd("t");
            cc.mov(sr, x86::dword_ptr(c.cpu, CPU_SR));
            // T is cached as a separate 0 or 1, so bit 0 of the SR word in the record may be out
            // of date. It is cleared and replaced by the cached T: a stored 0x40000001 with T = 0
            // yields 0x40000000 in Rn.
            cc.and_(sr, ~1u);
            cc.or_(sr, c.get(T));
            c.set(n, sr);
            return;
        }
        case Op::StcLGbr: case Op::StcLVbr: case Op::StcLSsr: case Op::StcLSpc: case Op::StcLSgr:
        case Op::StcLDbr: case Op::StsLMach: case Op::StsLMacl:
            // The host pointer already stands for Rn - 4, since mem_access subtracts the 4 when it
            // forms the address. Rn itself is lowered after the store: with Rn = 0x1000 the word
            // goes to 0xFFC and Rn ends as 0xFFC.
            need_host(host_present);
            push_field(l, n, host, sys_offset(op));
            return;
        case Op::StsLPr:
            need_host(host_present);
            push_from(l, n, host, footprint::PR);
            return;
        case Op::StsMach: case Op::StsMacl: {
            x86::Gp v = cc.newGpd("t");
            const auto at = op == Op::StsMach ? offsetof(sh4::Cpu, mach) : offsetof(sh4::Cpu, macl);
            cc.mov(v, x86::dword_ptr(c.cpu, int32_t(at)));
            c.set(n, v);
            return;
        }
        default:
            no_effect(op, address);
    }
}

// Lowers a delayed branch and its slot as one step: fetch the target, write PR, run the slot's
// effect, then set the run variables. The order matters, as the slot may read or write the same
// registers as the branch.
void InlineEmitter::emit(Lower& l, Op branch, std::uint16_t bop, std::uint32_t a, Op slot, std::uint16_t sop,
                         std::uint32_t slot_address, bool host_present, x86::Gp host, StepMode mode) {
    Word target{l.vars.pc.reg, false, 0};
    x86::Gp dynamic;
    switch (branch) {
        case Op::Bra: case Op::Bsr: target = {l.vars.pc.reg, true, discover::target12(a, bop)}; break;
        // A register target is fetched ahead of the PR write and the slot, because the branch goes
        // to the value held before its slot ran.
        case Op::Jmp: case Op::Jsr: dynamic = l.cache.get(field_n(bop)); break;
        case Op::Rts: dynamic = l.cache.get(footprint::PR); break;
        default:
            ir::panic(kwo::strfmt("not an unconditional delayed branch: %s", sh4::decode::op_name(branch)));
    }
    // The return address skips the branch and its slot, two bytes each: a call at 0x1000 sets PR
    // to 0x1004. It is set before the slot's effect, so a slot that stores PR sees the new value.
    if (branch == Op::Bsr || branch == Op::Jsr) l.cache.set(footprint::PR, a + 4);
    effect(l, slot, sop, slot_address, host_present, host, mode);
    if (!target.known) l.f.cc.mov(l.vars.pc.reg, dynamic);
    // The pair counts as two instructions and two cycles but one step. The slot is recorded as the
    // current instruction with the slot flag set, while the last step is the branch's address.
    finish_dyn(l.vars, target, slot_address, 1, 2, 2, a);
}

}  // namespace sh4_jit::inlining
