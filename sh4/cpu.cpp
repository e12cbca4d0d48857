/*
 * Compares processor states, enters exceptions and serves long-word accesses to on-chip registers.
 * raise saves the interrupted context, then switches SR and pc to the handler. internal_read and
 * internal_write decode addresses in the same order: the CCN block, the store queues, then the
 * cache and TLB arrays. For other addresses they return nullopt or false and change nothing. The
 * two decodes must stay in step.
 */
#include "sh4/cpu.h"

#include <cstdio>

namespace sh4::cpu {

// Bits 0-15 of skip leave out the matching r[i], and the SKIP_ bits leave out whole groups. cur_pc
// and the counters are not compared. A field added to Cpu goes unnoticed until it is compared
// here.
bool Cpu::same_state_except(const Cpu& a, const Cpu& b, uint64_t skip) {
    for (unsigned i = 0; i < 16; ++i)
        if (!(skip & (1ull << i)) && a.r[i] != b.r[i]) return false;
    if (!(skip & SKIP_FPU) && (a.fpscr != b.fpscr || a.fpul != b.fpul || a.fr != b.fr)) return false;
    if (!(skip & SKIP_SYSTEM) && (a.ssr != b.ssr || a.spc != b.spc || a.sgr != b.sgr || a.dbr != b.dbr))
        return false;
    const Ccn& x = a.ccn;
    const Ccn& y = b.ccn;
    if (!(skip & SKIP_EVENTS) &&
        (x.tea != y.tea || x.tra != y.tra || x.expevt != y.expevt || x.intevt != y.intevt))
        return false;
    // These registers count whatever skip says; only the four event registers above can be left
    // out.
    if (x.pteh != y.pteh || x.ptel != y.ptel || x.ttb != y.ttb || x.mmucr != y.mmucr || x.basra != y.basra ||
        x.basrb != y.basrb || x.ccr != y.ccr || x.ptea != y.ptea || x.qacr0 != y.qacr0 || x.qacr1 != y.qacr1)
        return false;
    return a.r_bank == b.r_bank && a.sr == b.sr && a.gbr == b.gbr && a.vbr == b.vbr && a.mach == b.mach &&
           a.macl == b.macl && a.pr == b.pr && a.pc == b.pc && a.in_delay_slot == b.in_delay_slot &&
           a.sleeping == b.sleeping && a.sq == b.sq && a.mmu_warned == b.mmu_warned;
}

namespace {

// Indexed by the numeric value of ExceptionKind, so the order must follow that enum.
constexpr uint32_t EXPEVT_CODES[7] = {0x160, 0x180, 0x1A0, 0x800, 0x820, 0x0E0, 0x100};

}  // namespace

void Cpu::raise(Exception e, uint32_t at, bool slot, uint32_t branch_pc) {
    ++exceptions;
    ccn.expevt = EXPEVT_CODES[static_cast<unsigned>(e.kind)];
    // TRA holds the immediate times four: trap 0x13 gives 0x4C.
    if (e.kind == ExceptionKind::Trap) ccn.tra = (e.payload & 0xFF) << 2;
    if (e.kind == ExceptionKind::ReadAddressError || e.kind == ExceptionKind::WriteAddressError)
        ccn.tea = e.payload;
    ssr = sr;
    // A trap resumes after itself, so one at 0x1000 saves 0x1002. Other faults save the
    // instruction to run again; for a delay slot that is the branch, since restarting at the slot
    // alone would lose the jump.
    spc = e.kind == ExceptionKind::Trap ? at + 2 : slot ? branch_pc : at;
    sgr = r[15];
    // Has to look at the old SR, before the next statement sets MD and RB. If bank 1 is already in
    // use, a swap would bring in the wrong R0-R7.
    if ((sr & (SR_MD | SR_RB)) != (SR_MD | SR_RB)) swap_banks();
    sr = (sr & SR_KEPT_ON_ENTRY) | SR_MD | SR_RB | SR_BL;
    pc = vbr + 0x100;
}

std::optional<uint32_t> Cpu::internal_read(uint32_t a) const {
    if (ccn_index(a).in_block) {
        switch (ccn_index(a).index) {
            case 0:
                return ccn.pteh;
            case 1:
                return ccn.ptel;
            case 2:
                return ccn.ttb;
            case 3:
                return ccn.tea;
            case 4:
                return ccn.mmucr;
            case 5:
                return ccn.basra;
            case 6:
                return ccn.basrb;
            case 7:
                return ccn.ccr;
            case 8:
                return ccn.tra;
            case 9:
                return ccn.expevt;
            case 10:
                return ccn.intevt;
            case 13:
                return ccn.ptea;
            case 14:
                return ccn.qacr0;
            case 15:
                return ccn.qacr1;
            default:
                return 0u;  // 0xFF00002C and 0xFF000030 hold nothing
        }
    }
    // The whole range 0xE0000000-0xE3FFFFFF repeats the same 16 words: 0xE0000024 selects word 9,
    // the second word of SQ1.
    if ((a & 0xFC000000) == 0xE0000000) return sq[(a >> 2) & 15];
    if ((a & 0xF8000000) == 0xF0000000) return 0u;  // cache and TLB arrays
    return std::nullopt;
}

bool Cpu::internal_write(uint32_t a, uint32_t v) {
    if (ccn_index(a).in_block) {
        switch (ccn_index(a).index) {
            case 0:
                ccn.pteh = v;
                break;
            case 1:
                ccn.ptel = v;
                break;
            case 2:
                ccn.ttb = v;
                break;
            case 3:
                ccn.tea = v;
                break;
            case 4:
                // TI reads back as 0; translation is never turned on.
                if ((v & 1) && !mmu_warned) {
                    std::fprintf(stderr,
                                 "sh4: MMUCR.AT set (0x%08x); MMU not emulated, identity mapping kept\n", v);
                    // Limits the message to one per Cpu state; copies carry the flag along, and
                    // same_state_except compares it.
                    mmu_warned = true;
                }
                // AT is stored and reads back as written, although it has no effect on the
                // mapping.
                ccn.mmucr = v & ~4u;
                break;
            case 5:
                ccn.basra = v;
                break;
            case 6:
                ccn.basrb = v;
                break;
            case 7:
                ccn.ccr = v & ~0x808u;
                break;  // OCI and ICI read back as 0
            case 8:
                ccn.tra = v;
                break;
            case 9:
                ccn.expevt = v;
                break;
            case 10:
                ccn.intevt = v;
                break;
            case 13:
                ccn.ptea = v;
                break;
            case 14:
                ccn.qacr0 = v;
                break;
            case 15:
                ccn.qacr1 = v;
                break;
            default:
                // Writes to the two empty indexes, 11 and 12, are dropped but still reported as
                // on-chip.
                break;
        }
        return true;
    }
    if ((a & 0xFC000000) == 0xE0000000) {
        sq[(a >> 2) & 15] = v;
        return true;
    }
    // Writes to the cache and TLB arrays are accepted without storing anything, matching their
    // reads of 0.
    return (a & 0xF8000000) == 0xF0000000;
}

}  // namespace sh4::cpu
