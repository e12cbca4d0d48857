/*
 * Carries out one branch, system-register or cache-control operation on the Cpu's state and tells
 * the step where execution goes next. The result is next, an immediate branch, a branch after the
 * delay slot, or an exception in the error half of the Outcome. Loads and stores of system
 * registers go through pop32 and push32, and a failed access returns before the system register is
 * changed. Both SR loads and RTE go through set_sr, while S and T are edited in place.
 */
#pragma once
// Branches and system-register operations (ops 103-169). The step has
// already refused the privileged ones in user mode and the branches in a
// delay slot.
#include "kwo/fatal.h"
#include "sh4/cpu.h"

namespace sh4::cpu {

template <Bus B>
inline Outcome Cpu::exec_ctrl(B& bus, decode::Op op, uint16_t opcode) {
    using decode::Op;
    const unsigned n = (opcode >> 8) & 15;  // Rn, or Rm of the one-register forms
    // Bit 7 of the opcode is masked off, leaving R0 to R7. In 0x4A9E, LDC R10,R1_BANK, the field
    // is 9, so k is 1 while n is 10.
    const unsigned k = (opcode >> 4) & 7;   // bank register
    const uint32_t pc = cur_pc;
    constexpr Outcome next = Flow::next();
    // The low byte is a signed count of two-byte instructions from pc + 4. With pc 0x1000 and low
    // byte 0xFE the displacement is -2, so the target is 0x1000, the branch itself. The unsigned
    // arithmetic wraps at 32 bits.
    const uint32_t target8 = pc + 4 + static_cast<uint32_t>(static_cast<int8_t>(opcode & 0xFF)) * 2;

// Declares constants in the enclosing scope, so a case that uses it needs its own braces. On a
// fault it returns at once, before the lines after it can change the destination.
#define SH4_POP(var)                             \
    const auto var##_r = pop32(bus, n);          \
    if (!var##_r) [[unlikely]]                   \
        return std::unexpected(var##_r.error()); \
    const uint32_t var = *var##_r
// Returns on both paths, which is why the cases using it have no return or break and still do not
// fall through.
#define SH4_PUSH(value)                          \
    do {                                         \
        const auto w_ = push32(bus, n, (value)); \
        if (!w_) [[unlikely]]                    \
            return std::unexpected(w_.error());  \
        return next;                             \
    } while (0)

    switch (op) {
        // ---- branches
        case Op::Bf:
            return (sr & SR_T) ? next : Outcome(Flow::branch(target8));
        case Op::Bt:
            return (sr & SR_T) ? Outcome(Flow::branch(target8)) : next;
        case Op::BfS:
            // T is tested here, before the slot runs, so a slot instruction that changes T cannot
            // alter the decision. When not taken, the next instruction simply runs in sequence.
            return (sr & SR_T) ? next : Outcome(Flow::delayed(target8));
        case Op::BtS:
            return (sr & SR_T) ? Outcome(Flow::delayed(target8)) : next;
        case Op::Bra:
        case Op::Bsr: {
            // 12-bit signed displacement.
            const auto disp = static_cast<int32_t>(static_cast<uint32_t>(opcode) << 20) >> 20;
            // The return address skips the delay slot: the branch is at pc, the slot at pc + 2.
            if (op == Op::Bsr) pr = pc + 4;
            // For opcode 0xAFFE the field 0xFFE extends to -2, giving pc + 4 - 4, a branch to
            // itself.
            return Flow::delayed(pc + 4 + static_cast<uint32_t>(disp) * 2);
        }
        case Op::Braf:
            return Flow::delayed(pc + 4 + r[n]);
        case Op::Bsrf: {
            const uint32_t t = pc + 4 + r[n];
            pr = pc + 4;
            return Flow::delayed(t);
        }
        case Op::Jmp:
            // The target is taken from Rn now, so a slot that overwrites Rn does not redirect the
            // jump. RTS treats PR the same way.
            return Flow::delayed(r[n]);
        case Op::Jsr: {
            const uint32_t t = r[n];
            pr = pc + 4;
            return Flow::delayed(t);
        }
        case Op::Rts:
            return Flow::delayed(pr);
        case Op::Rte: {
            // The slot runs under the restored SR; the target is SPC as it was.
            const uint32_t t = spc;
            set_sr(ssr);
            return Flow::delayed(t);
        }

        // ---- system operations
        case Op::Clrmac:
            mach = macl = 0;
            return next;
        case Op::Clrs:
            sr &= ~SR_S;
            return next;
        case Op::Clrt:
            sr &= ~SR_T;
            return next;
        case Op::Sets:
            sr |= SR_S;
            return next;
        case Op::Sett:
            sr |= SR_T;
            return next;
        case Op::Nop:
            return next;
        case Op::Sleep:
            // Still returns next, so execution has moved past SLEEP by the time the flag is acted
            // on.
            sleeping = true;
            return next;
        case Op::Trapa:
            // The trap number is the opcode's low byte: 0xC310 raises trap 0x10. It leaves through
            // the error path like a memory fault, with no register changed here.
            return std::unexpected(Exception::trap(static_cast<uint8_t>(opcode)));
        case Op::Ldtlb:  // there is no TLB
            return next;
        case Op::Ocbi:
        case Op::Ocbp:
        case Op::Ocbwb:  // there is no operand cache
            return next;
        case Op::Pref:
            // The address is passed on whatever it is; no range test is made here.
            store_queue_flush(bus, r[n]);
            return next;
        case Op::LdcSr:
            // Goes through set_sr and not a plain assignment because new SR bits can switch the
            // register bank, which changes what r[0] to r[7] hold.
            set_sr(r[n]);
            return next;
        case Op::LdcGbr:
            gbr = r[n];
            return next;
        case Op::LdcVbr:
            vbr = r[n];
            return next;
        case Op::LdcSsr:
            ssr = r[n];
            return next;
        case Op::LdcSpc:
            spc = r[n];
            return next;
        case Op::LdcDbr:
            dbr = r[n];
            return next;
        case Op::LdcBank:
            // Rm comes from the current bank, while the destination is in r_bank, the bank not in
            // use.
            r_bank[k] = r[n];
            return next;
        case Op::LdcLSr: {
            // Rm is incremented before the bank can change.
            SH4_POP(v);
            set_sr(v);
            return next;
        }
        case Op::LdcLGbr: {
            SH4_POP(v);
            gbr = v;
            return next;
        }
        case Op::LdcLVbr: {
            SH4_POP(v);
            vbr = v;
            return next;
        }
        case Op::LdcLSsr: {
            SH4_POP(v);
            ssr = v;
            return next;
        }
        case Op::LdcLSpc: {
            SH4_POP(v);
            spc = v;
            return next;
        }
        case Op::LdcLDbr: {
            SH4_POP(v);
            dbr = v;
            return next;
        }
        case Op::LdcLBank: {
            SH4_POP(v);
            r_bank[k] = v;
            return next;
        }
        case Op::LdsMach:
            mach = r[n];
            return next;
        case Op::LdsMacl:
            macl = r[n];
            return next;
        case Op::LdsPr:
            pr = r[n];
            return next;
        case Op::LdsLMach: {
            SH4_POP(v);
            mach = v;
            return next;
        }
        case Op::LdsLMacl: {
            SH4_POP(v);
            macl = v;
            return next;
        }
        case Op::LdsLPr: {
            SH4_POP(v);
            pr = v;
            return next;
        }
        case Op::StcSr:
            r[n] = sr;
            return next;
        case Op::StcGbr:
            r[n] = gbr;
            return next;
        case Op::StcVbr:
            r[n] = vbr;
            return next;
        case Op::StcSsr:
            r[n] = ssr;
            return next;
        case Op::StcSpc:
            r[n] = spc;
            return next;
        case Op::StcSgr:
            r[n] = sgr;
            return next;
        case Op::StcDbr:
            r[n] = dbr;
            return next;
        case Op::StcBank:
            r[n] = r_bank[k];
            return next;
        case Op::StcLSr:
            // SR is pushed as it stands; storing it cannot switch the bank, so set_sr plays no
            // part.
            SH4_PUSH(sr);
        case Op::StcLGbr:
            SH4_PUSH(gbr);
        case Op::StcLVbr:
            SH4_PUSH(vbr);
        case Op::StcLSsr:
            SH4_PUSH(ssr);
        case Op::StcLSpc:
            SH4_PUSH(spc);
        case Op::StcLSgr:
            SH4_PUSH(sgr);
        case Op::StcLDbr:
            SH4_PUSH(dbr);
        case Op::StcLBank:
            SH4_PUSH(r_bank[k]);
        case Op::StsMach:
            r[n] = mach;
            return next;
        case Op::StsMacl:
            r[n] = macl;
            return next;
        case Op::StsPr:
            r[n] = pr;
            return next;
        case Op::StsLMach:
            SH4_PUSH(mach);
        case Op::StsLMacl:
            SH4_PUSH(macl);
        case Op::StsLPr:
            SH4_PUSH(pr);
        default:
            break;
    }
#undef SH4_POP
#undef SH4_PUSH
    // Reached when the dispatcher sends an operation that has no case above. No Outcome follows,
    // so fatalf must not return.
    kwo::fatalf("sh4::cpu: not a control op: %s", decode::op_name(op));
}

}  // namespace sh4::cpu
