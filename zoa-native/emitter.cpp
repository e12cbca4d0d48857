// The frame-kernel emitter and its instruction helpers.
#include "zoa-native/emitter.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace zoa {

using namespace asmjit;
using x86::Gp;
using x86::Mem;
using Id = x86::Inst::Id;

// The state record's field positions, from the records themselves. Runtime
// has private members, so offsetof on it is conditionally supported; g++
// gives the exact position.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
template <int N>
struct Layout {
    static constexpr i32 core(u32 c) {
        return static_cast<i32>(offsetof(Runtime<N>, cores) + c * sizeof(CoreRuntime));
    }
    static constexpr i32 GRAM = static_cast<i32>(offsetof(Runtime<N>, gram));
    static constexpr i32 MUL = static_cast<i32>(offsetof(Runtime<N>, mul));
    static constexpr i32 MBOX = static_cast<i32>(offsetof(Runtime<N>, mbox));
    static constexpr i32 ERAM = static_cast<i32>(offsetof(Runtime<N>, eram));
    static constexpr i32 VO = ERAM + static_cast<i32>(offsetof(EramRuntime<N>, vo));
    static constexpr i32 WL = ERAM + static_cast<i32>(offsetof(EramRuntime<N>, wl));
    static constexpr i32 RL = ERAM + static_cast<i32>(offsetof(EramRuntime<N>, rl));
    static constexpr i32 CYC = ERAM + static_cast<i32>(offsetof(EramRuntime<N>, cyc));
};
#pragma GCC diagnostic pop

namespace {

constexpr i32 ACC[2] = {static_cast<i32>(offsetof(CoreRuntime, accA)),
                        static_cast<i32>(offsetof(CoreRuntime, accB))};
constexpr i32 ACC_VALUE = static_cast<i32>(offsetof(Accumulator, acc));
constexpr i32 ACC_HIST = static_cast<i32>(offsetof(Accumulator, hist));
constexpr i32 ACC_HEAD = static_cast<i32>(offsetof(Accumulator, head));
constexpr i32 F_PC = static_cast<i32>(offsetof(CoreRuntime, pc));
constexpr i32 F_JAT = static_cast<i32>(offsetof(CoreRuntime, jat));
constexpr i32 F_JTO = static_cast<i32>(offsetof(CoreRuntime, jto));
constexpr i32 F_LMI = static_cast<i32>(offsetof(CoreRuntime, lmi));
constexpr i32 F_LCT = static_cast<i32>(offsetof(CoreRuntime, lct));
constexpr i32 F_LM30 = static_cast<i32>(offsetof(CoreRuntime, lm30));
constexpr i32 F_SKP = static_cast<i32>(offsetof(CoreRuntime, skP));
constexpr i32 F_SKN = static_cast<i32>(offsetof(CoreRuntime, skN));
constexpr i32 F_PRR = static_cast<i32>(offsetof(CoreRuntime, prR));
constexpr i32 F_PRV = static_cast<i32>(offsetof(CoreRuntime, prV));
constexpr i32 F_CMPP = static_cast<i32>(offsetof(CoreRuntime, cmpP));
constexpr i32 F_CMPN = static_cast<i32>(offsetof(CoreRuntime, cmpN));
constexpr i32 F_DINT = static_cast<i32>(offsetof(CoreRuntime, dint));
constexpr i32 F_IRQ1 = static_cast<i32>(offsetof(CoreRuntime, irq1));
constexpr i32 F_IRAM = static_cast<i32>(offsetof(CoreRuntime, iram));

constexpr i32 K_IRAM_AT_POS = static_cast<i32>(offsetof(KernelFrame, iramAtPos));
constexpr i32 K_ERAM_WORDS = static_cast<i32>(offsetof(KernelFrame, eramWords));
constexpr i32 K_ERAM_COMPANION = static_cast<i32>(offsetof(KernelFrame, eramCompanion));
constexpr i32 K_COEF_TABLE = static_cast<i32>(offsetof(KernelFrame, coefTable));
constexpr i32 K_PROGRAM = static_cast<i32>(offsetof(KernelFrame, program));
constexpr i32 K_LAST_HOST = static_cast<i32>(offsetof(KernelFrame, lastHostSlot));
constexpr i32 K_CFG1 = static_cast<i32>(offsetof(KernelFrame, cfg1Bit6Clear));
constexpr i32 K_COEF_SOURCE = static_cast<i32>(offsetof(KernelFrame, coefSource));
constexpr i32 K_CLOCK_MARKS = static_cast<i32>(offsetof(KernelFrame, clockMarks));

// Slot s's shift byte, from core c's coefficient table: the shift tables
// follow both coefficient tables.
constexpr i32 shiftByte(u32 c, u32 s) { return static_cast<i32>(4096 - 1024 * c + s); }

// Roles.
constexpr u32 ARG = 19, STATE = 20, CLOCK = 21, IRAM = 22, COEF = 23, PROGRAM = 28, LMI = 29;
constexpr u32 ERAM_COMPANION = 30, ERAM_WORDS = 31;
constexpr u32 HIST_A = 12, HIST_B = 15, VALUE_A = 26, VALUE_B = 27;

x86::CondCode x86Cond(Cond c) {
    switch (c) {
        case Cond::Ne:
            return x86::CondCode::kNE;
        case Cond::Lt:
            return x86::CondCode::kL;
        case Cond::Ge:
            return x86::CondCode::kGE;
        case Cond::Below:
            return x86::CondCode::kB;
        case Cond::BelowEq:
            return x86::CondCode::kBE;
        default:
            return x86::CondCode::kE;
    }
}

bool commutative(Id op) {
    return op == x86::Inst::kIdAdd || op == x86::Inst::kIdAnd || op == x86::Inst::kIdOr ||
           op == x86::Inst::kIdXor;
}

bool isClass6Kind(const Instr& s) { return s.kind == Instr::Control && s.isControl; }

}  // namespace

// ---- helpers ----------------------------------------------------------------

template <int N>
void X86Isa<N>::add(const Gp& dst, const Gp& src, u32 imm) {
    if (dst == src)
        cc.add(dst, imm);
    else
        cc.lea(dst, x86::ptr(src.r64(), static_cast<i32>(imm)));
}

template <int N>
void X86Isa<N>::add(const Gp& dst, const Gp& a, const Gp& b) {
    if (dst == a)
        cc.add(dst, b);
    else if (dst == b)
        cc.add(dst, a);
    else
        cc.lea(dst, x86::ptr(a.r64(), b.r64()));
}

template <int N>
void X86Isa<N>::binary(Id op, const Gp& dst, const Gp& src, i32 imm) {
    move(dst, src);
    cc.emit(op, dst, imm);
}

template <int N>
void X86Isa<N>::binary(Id op, const Gp& dst, const Gp& a, const Gp& b) {
    if (dst == a) {
        cc.emit(op, dst, b);
    } else if (dst == b && commutative(op)) {
        cc.emit(op, dst, a);
    } else if (dst == b) {
        const Gp t = dst.size() == 8 ? fresh64() : fresh32();
        cc.mov(t, b);
        cc.mov(dst, a);
        cc.emit(op, dst, t);
    } else {
        cc.mov(dst, a);
        cc.emit(op, dst, b);
    }
}

template <int N>
void X86Isa<N>::shift(Id op, const Gp& dst, const Gp& src, u32 count) {
    move(dst, src);
    if (count != 0) cc.emit(op, dst, count);
}

template <int N>
void X86Isa<N>::bits(const Gp& dst, const Gp& src, u32 shiftBy, u32 width) {
    move(dst, src);
    if (shiftBy != 0) cc.shr(dst, shiftBy);
    cc.and_(dst, static_cast<i32>((1ull << width) - 1));
}

template <int N>
void X86Isa<N>::signedBits(const Gp& dst, const Gp& src, u32 width) {
    const u32 k = 32 - width;
    if (!(dst == src) && width >= 1 && width <= 31) {
        cc.imul(dst, src, static_cast<i32>(1u << k));
    } else {
        move(dst, src);
        if (k != 0) cc.shl(dst, k);
    }
    if (k != 0) cc.sar(dst, k);
}

template <int N>
void X86Isa<N>::select(const Gp& dst, const Gp& a, const Gp& b, Cond c) {
    const x86::CondCode cond = x86Cond(c);
    if (dst == a && dst == b) return;
    if (dst == a) {
        cc.emit(x86::Inst::cmovccFromCond(x86::negateCond(cond)), dst, b);
    } else if (dst == b) {
        cc.emit(x86::Inst::cmovccFromCond(cond), dst, a);
    } else {
        cc.mov(dst, b);
        cc.emit(x86::Inst::cmovccFromCond(cond), dst, a);
    }
}

template <int N>
void X86Isa<N>::orShifted(const Gp& dst, const Gp& a, const Gp& b, u32 shiftBy) {
    const Gp t = dst.size() == 8 ? fresh64() : fresh32();
    if (shiftBy >= 1 && shiftBy <= 31) {
        cc.imul(t, b, static_cast<i32>(1u << shiftBy));
    } else {
        cc.mov(t, b);
        if (shiftBy != 0) cc.shl(t, shiftBy);
    }
    if (dst == a) {
        cc.or_(dst, t);
    } else {
        cc.mov(dst, a);
        cc.or_(dst, t);
    }
}

template <int N>
void X86Isa<N>::emitProduct(const CoreProgram::Operation& op, const Instr& slot, u32 core, u32 pc,
                            bool dynamicCoefficient, u32 dataRole, bool dataClean) {
    const Gp table = roles[COEF].r64();
    if (op.constantExponent >= 0) {
        const i32 d = op.constantExponent;
        roles[2] = fresh64();
        cc.movsx(r32(2), x86::word_ptr(table, static_cast<i32>(2 * pc)));
        if (d < 7) cc.sar(r32(2), 7 - d);
        if (d > 7) cc.shl(r32(2), d - 7);
    } else {
        if (dataRole != 0) {
            roles[2] = fresh64();
            cc.movsxd(r64(2), r32(dataRole));
        } else {
            roles[2] = roles[0];
            if (dataClean) cc.movsxd(r64(2), r32(2));
        }
        if (!dataClean) {
            cc.shl(r64(2), 40);
            cc.sar(r64(2), 40);
        }
        if (dynamicCoefficient) {
            cc.imul(r64(2), r64(1));
            roles[3] = fresh64();
            cc.movzx(r32(3), x86::byte_ptr(table, shiftByte(core, pc)));
            cc.sar(r64(2), roles[3].r8());
        } else {
            cc.movsx(r64(1), x86::word_ptr(table, static_cast<i32>(2 * pc)));
            cc.imul(r64(2), r64(1));
            cc.sar(r64(2), 7);
        }
    }
    if (!slot.overwrite) cc.add(r32(2), r32(slot.destB ? op.valueRoleB : op.valueRoleA));
    roles[op.destRole] = roles[2];
    roles[0] = fresh64();
}

// ---- external-RAM code -------------------------------------------------------

void emitSext24(x86::Compiler& cc, const Gp& r) {
    cc.shl(r, 8);
    cc.sar(r, 8);
}

bool hostHasBmi2() { return CpuInfo::host().features().x86().hasBMI2(); }

void emitPackEram(x86::Compiler& cc, const Gp& dst, const Gp& src, bool bmi2) {
    // Worked in dst itself unless it is the source.
    const Gp s = dst == src ? cc.newUInt32() : dst;
    const Gp e = cc.newUInt32();
    const Gp t = cc.newUInt32();
    cc.mov(s, src);
    emitSext24(cc, s);
    // The exponent counts the ranges of the three shorter forms that s
    // lies outside; they are nested.
    cc.xor_(e, e);
    for (const u32 reach : {0x20000u, 0x80000u, 0x200000u}) {
        cc.lea(t, x86::ptr(s.r64(), static_cast<i32>(reach)));
        cc.cmp(t, 2 * reach);
        cc.cmc();
        cc.adc(e, 0);
    }
    const Gp count = cc.newUInt32();
    cc.lea(count, x86::ptr(e.r64(), e.r64(), 0, 4));
    // A shift by a count in a register other than cl leaves the allocator
    // free to keep what lives in rcx.
    if (bmi2)
        cc.sarx(s, s, count);
    else
        cc.sar(s, count.r8());
    cc.and_(s, 0x3FFF);
    cc.shl(e, 14);
    cc.or_(s, e);
    if (!(s == dst)) cc.mov(dst, s);
}

void emitEramValue(x86::Compiler& cc, const Gp& dst, const Gp& src, bool bmi2) {
    const Gp count = cc.newUInt32();
    cc.movzx(dst, src.r16());
    cc.mov(count, dst);
    cc.shr(count, 14);
    cc.lea(count, x86::ptr(count.r64(), count.r64(), 0, 4));
    cc.shl(dst, 18);
    cc.sar(dst, 18);
    if (bmi2)
        cc.shlx(dst, dst, count);
    else
        cc.shl(dst, count.r8());
}

namespace {

// The code of one clock of core 1's external-RAM pipeline for eramClock:
// registers and counters in the state record, the arrays through the frame.
template <int N>
class EramCode {
  public:
    using E = EramRuntime<N>;
    static constexpr u32 MASK = E::MASK;

    EramCode(x86::Compiler& compiler, const Gp& state, const Gp& frame, const EramMode& m, i32 clockOffset)
        : cc(compiler), state_(state), frame_(frame), mode(m), hOffset(clockOffset), bmi2_(hostHasBmi2()) {}

    // A command starts; a deferred one started a clock ago and takes this
    // clock's field as its first address part. The address parts and offset
    // bits are stored at the issue or at the frame end.
    void start(u32 field, bool backToBack, bool deferred, u32) {
        storeByte(OFF_AN, 1);
        storeByte(OFF_SN, backToBack ? 1 : 0);
        storeByte(OFF_MN, field);
        const Gp h = clock(deferred ? -1 : 0);
        cc.mov(field64(OFF_CSN), h);
        cc.add(h, static_cast<i32>(mode.latency));
        cc.mov(field64(OFF_NCC), h);
    }

    // Address part l; its offset bits are merged now only once the offset
    // register has changed during the command.
    void addressPart(u32 l, u32, bool voMoved) {
        if (!voMoved) return;
        const u32 k = 5 * (l - 1);
        const Gp t = load32(OFF_VO);
        cc.shr(t, 12);
        cc.and_(t, (0x1Fu << k) & 0x3FFFF);
        cc.or_(field32(OFF_VON), t);
    }

    // von of a command whose first `parts` parts have been taken while the
    // offset register held its present value.
    Gp offsetBits(u32 parts) {
        const Gp t = load32(OFF_VO);
        cc.shr(t, 12);
        cc.and_(t, eramPartsMask(parts));
        cc.mov(field32(OFF_VON), t);
        return t;
    }

    // The registers of a command still being addressed at the frame end, and
    // the read latch a compressed transfer left for its commit.
    void save(const CoreProgram::Controller& c) {
        const bool write = (c.mc & 0x18) == 0x10;
        if (packedCommit() && c.transfer == 7) {
            // What the first phase left to the commit.
            if (!write) {
                splitReadRegister();
            } else {
                if (!c.sc) {
                    const Gp i = index(load32(OFF_EA));
                    const Gp comp = companionBase();
                    const Mem entryAt = x86::word_ptr(comp, i.r64(), 1);
                    const Gp entry = cc.newUInt32();
                    cc.movzx(entry, entryAt);
                    cc.and_(entry, 0xFF00);
                    const Gp low = load16(OFF_WPN);
                    cc.and_(low, 0xFF);
                    cc.or_(entry, low);
                    cc.mov(entryAt, entry.r16());
                    const Gp v = cc.newUInt32();
                    emitEramValue(cc, v, entry, bmi2_);
                    cc.mov(x86::dword_ptr(wordsBase(), i.r64(), 2), v);
                }
                storeRp(load16(OFF_RP));
            }
        } else if (packedCommit() && c.transfer == 6 && (write || c.sc)) {
            storeRp(load16(OFF_RP));
        }
        if (c.phase < 0) return;
        cc.mov(field32(OFF_IOAN), c.ioan);
        if (!c.voMoved) offsetBits(static_cast<u32>(c.phase - 1));
    }

    void defer(u32 field) { storeByte(OFF_DC, field); }
    void clearDeferred() { storeByte(OFF_DC, 0); }
    void transferEnded() { storeByte(OFF_AC, 0); }

    // The issue; latchPacked: wpn already holds the packed form of wl.
    void issue(u32 field, bool backToBack, u32 ioan, bool last, i32 readAge, bool inFlight, bool voMoved,
               bool latchPacked) {
        const bool write = (field & 0x18) == 0x10;
        // The packed read's test against the previous start, before csc moves.
        Gp longAgo;
        const bool packedRead = !mode.wide && !mode.raw00 && !mode.raw20 && mode.cmp && !write && !backToBack;
        if (packedRead && readAge < 0) {
            longAgo = cc.newUInt64();
            const Gp t = clock(-5);
            cc.sub(t, field64(OFF_CSC));
            cc.xor_(longAgo.r32(), longAgo.r32());
            cc.cmp(t, 12);
            cc.seta(longAgo.r8());
        }
        // mc, mn, ac, an and sc, sn: the issued command's fields.
        static_assert(OFF_MN == OFF_MC + 1 && OFF_AC == OFF_MC + 2 && OFF_AN == OFF_MC + 3);
        static_assert(OFF_SC == OFF_MC + 4 && OFF_SN == OFF_MC + 5);
        const u32 b = backToBack ? 1 : 0;
        cc.mov(field32(OFF_MC), field | field << 8 | (inFlight ? 1u : 0u) << 16);
        cc.mov(field16(OFF_SC), b | b << 8);
        const Gp h = clock(-5);
        cc.mov(field64(OFF_CSC), h);
        cc.add(h, static_cast<i32>(mode.commitStage()));
        cc.mov(field64(OFF_CYCCOMMIT), h);
        const Gp wl = load32(OFF_WL);
        cc.mov(field32(OFF_WLN), wl);
        Gp packed;  // only loaded when used
        if (!latchPacked) {
            packed = cc.newUInt32();
            emitPackEram(cc, packed, wl, bmi2_);
            cc.mov(field16(OFF_WPN), packed.r16());
        }

        // The address.
        cc.mov(field32(OFF_IOAN), ioan);
        const Gp von = voMoved ? load32(OFF_VON) : offsetBits(4);
        const Gp v = load32(OFF_POS);
        const Gp bank = cc.newUInt32();
        if ((field & 0x18) == 0x18) {
            u32 m = 0;
            for (u32 k = 0; k < 4; ++k)
                if ((ioan >> (5 * k)) & 1) m |= 0x1Fu << (5 * k);
            cc.mov(field32(OFF_HO), ioan & 0x100);
            cc.and_(v, ~m);
            cc.add(v, von);
            if ((ioan >> 1) & 1) cc.add(v, 1);
            cc.mov(bank, (ioan & 0x100) ? 0x40000 : 0);
        } else {
            cc.add(v, ioan & 0x3FFFF);
            cc.xor_(bank, bank);
            cc.cmp(field32(OFF_HO), 0);
            cc.setne(bank.r8());
            cc.shl(bank, 18);
        }
        const Gp ea = cc.newUInt32();
        if ((field & 0x18) == 0x18 && !(ioan & 0x100))
            cc.mov(ea, v);
        else
            cc.lea(ea, x86::ptr(v.r64(), bank.r64()));
        cc.and_(ea, 0x7FFFF);
        Gp leaValue = ea;
        if (last) {
            const Gp lea = load32(OFF_EA);
            cc.and_(lea, ~0x1FFu);
            cc.and_(v, 0x1FF);
            cc.or_(lea, v);
            cc.mov(field32(OFF_LEA), lea);
            leaValue = lea;
        } else {
            cc.mov(field32(OFF_LEA), ea);
        }
        cc.mov(field32(OFF_EA), ea);

        // The data moved at the issue.
        if (mode.wide) {
            stage(5, field, backToBack, last, false);
        } else if (mode.raw00) {
            if (last) return;
            if (write) {
                writePhase(ea, false, wl);
                const Gp r = cc.newUInt32();
                cc.mov(r, wl);
                emitSext24(cc, r);
                cc.mov(field32(OFF_RL), r);
            } else {
                const Gp r = word(ea);
                emitSext24(cc, r);
                cc.mov(field32(OFF_RL), r);
            }
        } else if (mode.cmp) {
            if (write) {
                const Gp rp = load16(OFF_RP);
                if (!packed.isValid()) packed = load16(OFF_WPN);
                cc.and_(rp, 0xFF00);
                cc.and_(packed, 0xFF);
                cc.or_(rp, packed);
                storeRp(rp, latchLater_);
                return;
            }
            const Gp entry = companion(leaValue);
            cc.mov(field16(OFF_RPN), entry.r16());
            if (backToBack) {
                const Gp rp = load16(OFF_RP);
                const Gp high = cc.newUInt32();
                cc.mov(high, entry);
                cc.shr(high, 8);
                const Gp both = cc.newUInt32();
                cc.imul(both, high, 257);
                cc.mov(field16(OFF_RPN), both.r16());
                cc.and_(rp, 0xFF00);
                cc.or_(rp, high);
                storeRp(rp, latchLater_);
                return;
            }
            if (readAge >= 0 && readAge <= ERAM_READ_AGE_LIMIT - 1) return;
            const Gp rp = load16(OFF_RP);
            cc.and_(rp, 0xFF00);
            cc.and_(entry, 0xFF);
            cc.or_(rp, entry);
            if (readAge < 0) {
                // Only when the previous start is more than 12 clocks back.
                const Gp old = load16(OFF_RP);
                const Gp value = cc.newUInt32();
                emitEramValue(cc, value, rp, bmi2_);
                const Gp rl = load32(OFF_RL);
                cc.test(longAgo.r32(), longAgo.r32());
                cc.cmovnz(rl, value);
                cc.cmovz(rp, old);
                cc.mov(field16(OFF_RP), rp.r16());
                cc.mov(field32(OFF_RL), rl);
                return;
            }
            storeRp(rp);
        } else if (mode.raw20) {
            Gp m;
            if (write) {
                m = wl;
            } else {
                m = word(leaValue);
            }
            cc.mov(field32(OFF_RRN), m);
            const Gp rl = load32(OFF_RL);
            cc.and_(rl, ~0xFFFu);
            const Gp low = cc.newUInt32();
            cc.mov(low, m);
            cc.and_(low, 0xFFF);
            cc.or_(rl, low);
            emitSext24(cc, rl);
            cc.mov(field32(OFF_RL), rl);
        }
    }

    // The transfer stage k clocks after the start of the transfer in flight.
    void stage(u32 k, u32 field, bool backToBack, bool last, bool latchPacked) {
        const bool write = (field & 0x18) == 0x10;
        // While the write latch keeps its value, wpn holds its packed form;
        // until the high phase it also holds the packed form of wln.
        packedLatchCached_ = latchPacked;
        if (mode.wide) return wideStage(k, write, last);
        if (mode.raw00) {
            if (k == 6 && write) storeLatchFrom(OFF_WL);
            return;
        }
        if (mode.raw20) {
            if (k == 6) {
                if (write) {
                    if (!last && !backToBack) writePhase(load32(OFF_LEA), false, load32(OFF_WLN));
                    storeLatchFrom(OFF_WL);
                } else {
                    const Gp r = load32(OFF_RRN);
                    cc.and_(r, 0xFFF);
                    cc.imul(r, r, 4097);
                    emitSext24(cc, r);
                    cc.mov(field32(OFF_RL), r);
                }
            } else if (k == 7 && !last) {
                if (write) {
                    const Gp wl = load32(OFF_WL);
                    writePhase(load32(OFF_EA), true, wl);
                    const Gp rl = load32(OFF_RL);
                    cc.and_(rl, 0xFFF);
                    cc.and_(wl, ~0xFFFu);
                    cc.or_(rl, wl);
                    emitSext24(cc, rl);
                    cc.mov(field32(OFF_RL), rl);
                } else {
                    const Gp w = word(load32(OFF_EA));
                    cc.and_(w, 0xFFF000);
                    const Gp r = load32(OFF_RRN);
                    cc.and_(r, 0xFFF);
                    cc.or_(w, r);
                    emitSext24(cc, w);
                    cc.mov(field32(OFF_RL), w);
                }
            }
            return;
        }
        if (mode.cmp) {
            if (k == 6) {
                if (write) {
                    // In the graph the commit follows in the frame (or the
                    // frame end stands in for it), at the same address: the
                    // low phase is stored with the high one.
                    if (!last && !backToBack && !inGraph_)
                        writePhase(load32(OFF_LEA), false, load32(OFF_WLN), load16(OFF_WPN));
                    if (packedLatchCached_) {
                        storeRp(load16(OFF_WPN), latchLater_);
                        return;
                    }
                    const Gp c = packedLatch();
                    const Gp wpn = load16(OFF_WPN);
                    cc.and_(wpn, 0xFF);
                    const Gp high = cc.newUInt32();
                    cc.mov(high, c);
                    cc.and_(high, 0xFF00);
                    cc.or_(wpn, high);
                    cc.mov(field16(OFF_WPN), wpn.r16());
                    storeRp(c, latchLater_);
                } else if (!latchLater_) {
                    // (else the commit replaces rp and rl in the next clock)
                    splitReadRegister();
                }
            } else if (k == 7 && !last) {
                Gp rp;
                if (write) {
                    const Gp wl = load32(OFF_WL);
                    const Gp packed = packedLatch();
                    const Gp c = cc.newUInt32();
                    cc.mov(c, packed);
                    cc.and_(c, 0xFF00);
                    Gp wpn = packed;
                    if (!packedLatchCached_) {
                        wpn = load16(OFF_WPN);
                        cc.and_(wpn, 0xFF);
                        cc.or_(wpn, c);
                        cc.mov(field16(OFF_WPN), wpn.r16());
                    }
                    if (!backToBack && previousInGraph_)
                        bothPhases(load32(OFF_EA), wpn);
                    else
                        writePhase(load32(OFF_EA), true, wl, packed);
                    rp = load16(OFF_RP);
                    cc.and_(rp, 0xFF);
                    cc.or_(rp, c);
                } else {
                    rp = companion(load32(OFF_EA));
                    cc.and_(rp, 0xFF00);
                    const Gp low = load16(OFF_RPN);
                    cc.and_(low, 0xFF);
                    cc.or_(rp, low);
                }
                storeRp(rp);
            }
            return;
        }
        // mm 0x40 without compression: the low half or the whole word at the commit.
        if (k == 7) {
            if (write) {
                writePhase(load32(OFF_EA), false, load32(OFF_WLN));
            } else {
                const Gp r = word(load32(OFF_EA));
                emitSext24(cc, r);
                cc.mov(field32(OFF_RL), r);
            }
        }
    }

    // A compressed transfer's issue (of a write, or of a back-to-back read)
    // and first phase may leave rl to the next stage, which sets it from rp
    // in the next clock: when nothing reads rl in between and the clock is
    // not a tail clock. The frame end then sets it.
    // inGraph: a clock of the graph, not of the tail; previousInGraph: the
    // clock before was one.
    void leaveLatchForCommit(bool leave, bool inGraph, bool previousInGraph) {
        latchLater_ = leave && packedCommit();
        inGraph_ = inGraph;
        previousInGraph_ = previousInGraph;
    }

    // One write phase of the mode at an address (its low N bits index).
    void writePhaseAt(const Gp& address, bool high, const Gp& value) { writePhase(address, high, value); }

  private:
    bool packedCommit() const { return !mode.wide && mode.cmp; }
    static constexpr i32 off(size_t o) { return static_cast<i32>(o); }
    static constexpr i32 OFF_RL = off(offsetof(E, rl)), OFF_WL = off(offsetof(E, wl)),
                         OFF_VO = off(offsetof(E, vo));
    static constexpr i32 OFF_RP = off(offsetof(E, rp)), OFF_RPN = off(offsetof(E, rpn)),
                         OFF_WPN = off(offsetof(E, wpn));
    static constexpr i32 OFF_POS = off(offsetof(E, pos)), OFF_EA = off(offsetof(E, ea)),
                         OFF_IOAN = off(offsetof(E, ioan)), OFF_HO = off(offsetof(E, ho)),
                         OFF_VON = off(offsetof(E, von)), OFF_WLN = off(offsetof(E, wln));
    static constexpr i32 OFF_CYC = off(offsetof(E, cyc)), OFF_CYCCOMMIT = off(offsetof(E, cyccommit)),
                         OFF_CSN = off(offsetof(E, csn)), OFF_CSC = off(offsetof(E, csc)),
                         OFF_NCC = off(offsetof(E, ncc));
    static constexpr i32 OFF_MC = off(offsetof(E, mc)), OFF_MN = off(offsetof(E, mn)),
                         OFF_AC = off(offsetof(E, ac)), OFF_AN = off(offsetof(E, an)),
                         OFF_SC = off(offsetof(E, sc)), OFF_SN = off(offsetof(E, sn)),
                         OFF_DC = off(offsetof(E, dc));
    static constexpr i32 OFF_LEA = off(offsetof(E, lea)), OFF_RRN = off(offsetof(E, rrn));

    Mem field(i32 o, u32 width) const { return Mem(state_, Layout<N>::ERAM + o, width); }
    Mem field64(i32 o) const { return field(o, 8); }
    Mem field32(i32 o) const { return field(o, 4); }
    Mem field16(i32 o) const { return field(o, 2); }
    void storeByte(i32 o, u32 v) { cc.mov(field(o, 1), v); }
    Gp load32(i32 o) {
        const Gp r = cc.newUInt32();
        cc.mov(r, field32(o));
        return r;
    }
    Gp load16(i32 o) {
        const Gp r = cc.newUInt32();
        cc.movzx(r, field16(o));
        return r;
    }
    // The pipeline clock of this clock plus d.
    Gp clock(i32 d) {
        const Gp h = cc.newUInt64();
        cc.mov(h, field64(OFF_CYC));
        if (hOffset + d != 0) cc.add(h, hOffset + d);
        return h;
    }
    Gp index(const Gp& address) {
        const Gp i = cc.newUInt32();
        cc.mov(i, address);
        cc.and_(i, MASK);
        return i;
    }
    Gp wordsBase() {
        const Gp b = cc.newUInt64();
        cc.mov(b, Mem(frame_, K_ERAM_WORDS, 8));
        return b;
    }
    Gp companionBase() {
        const Gp b = cc.newUInt64();
        cc.mov(b, Mem(frame_, K_ERAM_COMPANION, 8));
        return b;
    }
    Gp word(const Gp& address) {
        const Gp i = index(address);
        const Gp r = cc.newUInt32();
        cc.mov(r, x86::dword_ptr(wordsBase(), i.r64(), 2));
        return r;
    }
    Gp companion(const Gp& address) {
        const Gp i = index(address);
        const Gp r = cc.newUInt32();
        cc.movzx(r, x86::word_ptr(companionBase(), i.r64(), 1));
        return r;
    }
    // rp := r (16 bits), rl := value(rp) unless the latch is left for later.
    void storeRp(const Gp& r, bool latchLater = false) {
        cc.mov(field16(OFF_RP), r.r16());
        if (latchLater) return;
        const Gp v = cc.newUInt32();
        emitEramValue(cc, v, r, bmi2_);
        cc.mov(field32(OFF_RL), v);
    }
    // rl := sext24 of a register field.
    void storeLatchFrom(i32 o) {
        const Gp r = load32(o);
        emitSext24(cc, r);
        cc.mov(field32(OFF_RL), r);
    }
    // The first phase of a compressed read: rp := (rpn & 0xFF) * 257, rl := value(rp).
    void splitReadRegister() {
        const Gp r = load16(OFF_RPN);
        cc.and_(r, 0xFF);
        cc.imul(r, r, 257);
        storeRp(r);
    }
    // Both write phases of a compressed write at one address: the entry
    // becomes wpn, its low byte from the issue, its high byte from now.
    void bothPhases(const Gp& address, const Gp& wpn) {
        const Gp i = index(address);
        cc.mov(x86::word_ptr(companionBase(), i.r64(), 1), wpn.r16());
        const Gp v = cc.newUInt32();
        emitEramValue(cc, v, wpn, bmi2_);
        cc.mov(x86::dword_ptr(wordsBase(), i.r64(), 2), v);
    }
    // The packed form of wl: wpn while it is cached, else packed now.
    Gp packedLatch() {
        if (packedLatchCached_) return load16(OFF_WPN);
        const Gp c = cc.newUInt32();
        emitPackEram(cc, c, load32(OFF_WL), bmi2_);
        return c;
    }
    // One write phase; with compression `packed` is the packed form of the
    // value when the caller has it.
    void writePhase(const Gp& address, bool high, const Gp& value, Gp packed = Gp()) {
        const Gp i = index(address);
        const Gp words = wordsBase();
        const Mem at = x86::dword_ptr(words, i.r64(), 2);
        const Gp p = cc.newUInt32();
        if (mode.raw00) {
            cc.mov(p, value);
            emitSext24(cc, p);
        } else if (mode.cmp) {
            const Gp c = cc.newUInt32();
            if (packed.isValid())
                cc.mov(c, packed);
            else
                emitPackEram(cc, c, value, bmi2_);
            const Gp comp = companionBase();
            const Mem entryAt = x86::word_ptr(comp, i.r64(), 1);
            const Gp old = cc.newUInt32();
            cc.movzx(old, entryAt);
            cc.and_(old, high ? 0xFF : 0xFF00);
            cc.and_(c, high ? 0xFF00 : 0xFF);
            cc.or_(old, c);
            cc.mov(entryAt, old.r16());
            emitEramValue(cc, p, old, bmi2_);
        } else {
            const u32 m = high ? 0xFFF000u : 0xFFFu;
            cc.mov(p, at);
            cc.and_(p, ~m);
            const Gp v = cc.newUInt32();
            cc.mov(v, value);
            cc.and_(v, m);
            cc.or_(p, v);
            emitSext24(cc, p);
        }
        cc.mov(at, p);
    }
    void wideStage(u32 k, bool write, bool last) {
        if (last) return;
        u32 mask = 0;
        if (!mode.sb) {
            const i32 x = static_cast<i32>(k) - (write ? 1 : 0);
            const int shift = x == 5 ? 0 : x == 6 ? 4 : x == 8 ? 8 : x == 9 ? 12 : -1;
            if (shift < 0) return;
            mask = 0xFu << shift;
        } else if (mode.raw00) {
            return;  // never with compression
        } else {
            if (k != 6 && k != 10) return;
            if (write && mode.mm == 0x60) return;
            if (!write) {
                if (mode.cmp) storeRp(load16(OFF_RP));
                return;
            }
            mask = k == 6 ? (mode.cmp ? 0xFFu : 0xFFFu) : (mode.cmp ? 0xFF00u : 0xFFF000u);
        }
        Gp src;
        if (write) {
            src = mode.cmp ? packedLatch() : load32(OFF_WL);
        } else if (mode.cmp) {
            src = companion(load32(OFF_EA));
        } else {
            const Gp w = word(load32(OFF_EA));
            src = cc.newUInt32();
            emitPackEram(cc, src, w, bmi2_);
        }
        cc.and_(src, mask);
        if (mode.cmp) {
            const Gp rp = load16(OFF_RP);
            cc.and_(rp, ~mask & 0xFFFF);
            cc.or_(rp, src);
            storeRp(rp);
        } else {
            const Gp rl = load32(OFF_RL);
            cc.and_(rl, ~mask);
            cc.or_(rl, src);
            emitSext24(cc, rl);
            cc.mov(field32(OFF_RL), rl);
        }
    }

    x86::Compiler& cc;
    Gp state_;
    Gp frame_;
    EramMode mode;
    i32 hOffset;
    bool bmi2_;
    bool packedLatchCached_ = false;
    bool latchLater_ = false;
    bool inGraph_ = false;
    bool previousInGraph_ = false;
};

}  // namespace

template <int N>
void emitEramWritePhase(x86::Compiler& cc, const EramMode& mode, const Gp& runtime, const Gp& frame,
                        const Gp& address, bool high, const Gp& value) {
    EramCode<N> code(cc, runtime, frame, mode, 0);
    code.writePhaseAt(address, high, value);
}
template void emitEramWritePhase<17>(x86::Compiler&, const EramMode&, const Gp&, const Gp&, const Gp&, bool,
                                     const Gp&);
template void emitEramWritePhase<18>(x86::Compiler&, const EramMode&, const Gp&, const Gp&, const Gp&, bool,
                                     const Gp&);
template void emitEramWritePhase<19>(x86::Compiler&, const EramMode&, const Gp&, const Gp&, const Gp&, bool,
                                     const Gp&);

// ---- the emitter ------------------------------------------------------------

template <int N>
JitEmitter<X86Isa<N>>::JitEmitter(x86::Compiler& compiler, const ProgramSnapshot& snap, u32 clockCount)
    : Isa(compiler),
      snapshot(snap),
      clocks(clockCount),
      eramMode(EramMode::of(snap.mm, snap.cmp != 0, snap.sb != 0, snap.latency)) {
    for (u32 r = 0; r < 32; ++r) this->roles[r] = this->homes[r] = this->cc.newUInt64();
    // The IRAM window, the coefficient table and the clock counter are used
    // by nearly every slot, but sparsely over the whole function: by use
    // density alone the allocator spills them and reloads them slot by slot.
    // The weight puts them first when home registers are handed out.
    for (u32 r : {IRAM, COEF, CLOCK}) this->cc.virtRegByReg(this->roles[r])->setWeight(255);
}

template <int N>
void JitEmitter<X86Isa<N>>::resetValueRoles() {
    for (u32 r : {12u, 13u, 14u, 15u, 16u, 17u, 26u, 27u, 29u}) this->roles[r] = this->homes[r];
}

template <int N>
void JitEmitter<X86Isa<N>>::freshTemporaries() {
    for (u32 r = 0; r < 12; ++r) this->roles[r] = this->fresh64();
}

template <int N>
Mem JitEmitter<X86Isa<N>>::iramWord(u32 g) const {
    return x86::dword_ptr(this->roles[IRAM], static_cast<i32>(4 * g));
}

template <int N>
Mem JitEmitter<X86Isa<N>>::gramWord(u32 g) const {
    const i32 distance = Layout<N>::GRAM - (Layout<N>::core(currentCore) + F_IRAM);
    return x86::dword_ptr(this->roles[IRAM], distance + static_cast<i32>(4 * g));
}

template <int N>
Mem JitEmitter<X86Isa<N>>::frameField(i32 offset, u32 width) const {
    return Mem(this->roles[ARG], offset, width);
}

template <int N>
Mem JitEmitter<X86Isa<N>>::coreField(i32 offset, u32 width) const {
    return this->mem(width, Layout<N>::core(currentCore) + offset);
}

template <int N>
void JitEmitter<X86Isa<N>>::loadPipe(bool sourceSlot, u32 role, bool saturate) {
    const CoreProgram::Operation& op = *currentOperation;
    const Gp src = this->r32(sourceSlot ? op.pipeRoleB : op.pipeRoleA);
    const Gp dst = this->r32(role);
    if (dst == src)
        this->cc.shl(dst, 2);
    else
        this->cc.imul(dst, src, 4);
    this->cc.sar(dst, 2);
    if (saturate) {
        const Gp t = this->fresh32();
        const Label done = this->cc.newLabel();
        this->cc.lea(t, x86::ptr(dst.r64(), 0x800000));
        this->cc.cmp(t, 0xFFFFFF);
        this->cc.jbe(done);
        this->cc.sar(dst, 31);
        this->cc.xor_(dst, 0x7FFFFF);
        this->cc.bind(done);
    }
}

template <int N>
void JitEmitter<X86Isa<N>>::publishVarOffsetField(u32 sourceRole, u32 workRole) {
    const Gp src = this->r32(sourceRole);
    const Gp work = this->r32(workRole);
    if (work == src)
        this->cc.shl(work, 11);
    else
        this->cc.imul(work, src, 2048);
    this->cc.and_(work, 0x7FFFFF);
    this->cc.mov(frameField(K_COEF_SOURCE + 4 * 6, 4), work);
}

template <int N>
bool JitEmitter<X86Isa<N>>::dataNeeded(const CoreProgram::Operation& op) const {
    return (!op.productDead && op.constantExponent < 0) || op.capturesLmi;
}

template <int N>
bool JitEmitter<X86Isa<N>>::dataCleanBit(const CoreProgram::Operation& op, const Facts& facts) const {
    const CoreProgram& p = program[currentCore];
    const Instr& e = p.instr(snapshot, p.nodes[op.node].slot);
    if (op.dataKnown) return true;
    if (!dataNeeded(op)) return false;
    if (isClass6Kind(e) && e.control == Instr::Rescale) return facts.flag;
    if (isClass6Kind(e) && e.control > 11) return true;
    switch (e.kind) {
        case Instr::LoadGram:
            return facts.second.test(e.address);
        case Instr::StoreIram:
        case Instr::StoreGramFeed:
        case Instr::StoreRaw:
        case Instr::StoreClamped:
        case Instr::ComplementMagnitude:
        case Instr::Magnitude:
            return false;
        case Instr::Coefficient:
            if (e.coefficient & 4) return false;
            break;
        default:
            break;
    }
    return e.useImmediate || facts.first.test(e.address);
}

template <int N>
void JitEmitter<X86Isa<N>>::applyStoreEffect(const Instr& s, Facts& facts) const {
    switch (s.kind) {
        case Instr::StoreIram:
        case Instr::StoreRaw:
        case Instr::StoreClamped:
        case Instr::ComplementMagnitude:
        case Instr::Magnitude:
            facts.first.set(s.address);
            break;
        case Instr::StoreGram:
        case Instr::StoreGramFeed:
            facts.second.set(s.address);
            break;
        case Instr::Coefficient:
            if (s.coefficient & 4) facts.first.set(s.address);
            break;
        case Instr::Control:
            if (s.isControl && s.control > 11) facts.first.set(s.address | 0xF0);
            break;
        default:
            break;
    }
}

template <int N>
void JitEmitter<X86Isa<N>>::computeBlockFacts(u32 core) {
    const CoreProgram& p = program[core];
    Facts unknown;
    unknown.first.set();
    unknown.second.set();
    unknown.flag = true;
    blockFacts.assign(p.blocks.size(), unknown);
    blockFacts[p.blockOf[0]] = Facts{};
    auto meet = [this](i32 node, const Facts& f, const CoreProgram& prog) {
        if (node < 0) return false;
        Facts& t = blockFacts[prog.blockOf[static_cast<size_t>(node)]];
        const Facts before = t;
        t.first &= f.first;
        t.second &= f.second;
        t.flag = t.flag && f.flag;
        return t.first != before.first || t.second != before.second || t.flag != before.flag;
    };
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t b = 0; b < p.blocks.size(); ++b) {
            const CoreProgram::Block& block = p.blocks[b];
            const Facts f = blockFacts[b];
            const CoreProgram::Node& first = p.nodes[block.operations.front().node];
            if (first.stalled >= 0) changed |= meet(first.stalled, f, p);
            if (first.twin >= 0) changed |= meet(first.twin, f, p);
            if (first.isEnd) {
                changed |= meet(first.next, f, p);
                continue;
            }
            Facts w = f;
            for (const CoreProgram::Operation& op : block.operations) {
                const Instr& e = p.instr(snapshot, p.nodes[op.node].slot);
                const bool d = dataCleanBit(op, w);
                if (e.kind == Instr::Nop) continue;
                applyStoreEffect(e, w);
                if (op.capturesLmi) w.flag = d;
            }
            const CoreProgram::Node& last = p.nodes[block.operations.back().node];
            if (!last.isJump) {
                changed |= meet(last.next, w, p);
            } else {
                changed |= meet(last.taken, w, p);
                if (last.isConditional) changed |= meet(last.next, w, p);
            }
        }
    }
}

template <int N>
void JitEmitter<X86Isa<N>>::storeCompare(u32 valueRole, i32 slot) {
    x86::Compiler& cc = this->cc;
    const Gp t = this->r32(0);
    this->move(t, this->r32(valueRole));
    cc.shr(t, 29);
    cc.and_(t, 1);
    Mem m = stack.cloneAdjusted(slot);
    m.setSize(1);
    cc.mov(m, t.r8());
}

template <int N>
void JitEmitter<X86Isa<N>>::coefficient(i32 type) {
    x86::Compiler& cc = this->cc;
    auto& roles = this->roles;
    roles[10] = this->fresh64();
    cc.lea(roles[10], x86::ptr(roles[ARG], roles[1].r64(), 2));
    cc.mov(this->r32(1), x86::dword_ptr(roles[10], K_COEF_SOURCE));
    if (type >= 0) {
        transformCoefficient(type);
        return;
    }
    roles[9] = this->fresh64();
    roles[10] = this->fresh64();
    roles[11] = this->fresh64();
    cc.movzx(this->r32(11), coreField(F_LCT, 1));
    cc.mov(this->r32(9), this->r32(1));
    cc.not_(this->r32(9));
    cc.cmp(this->r32(11), 8);
    cc.cmove(this->r32(1), this->r32(9));
    cc.mov(this->r32(9), this->r32(1));
    cc.and_(this->r32(9), 0x7FFFFF);
    cc.not_(this->r32(9));
    cc.mov(this->r32(10), this->r32(1));
    cc.not_(this->r32(10));
    cc.and_(this->r32(10), 0x7FFFFF);
    cc.cmp(this->r32(1), 0);
    this->select(this->r32(9), this->r32(10), this->r32(9), Cond::Ge);
    cc.cmp(this->r32(11), 16);
    cc.cmove(this->r32(1), this->r32(9));
}

template <int N>
void JitEmitter<X86Isa<N>>::transformCoefficient(i32 type) {
    x86::Compiler& cc = this->cc;
    if (type == 8) {
        cc.not_(this->r32(1));
    } else if (type == 16) {
        this->roles[9] = this->fresh64();
        this->roles[10] = this->fresh64();
        cc.mov(this->r32(9), this->r32(1));
        cc.and_(this->r32(9), 0x7FFFFF);
        cc.not_(this->r32(9));
        cc.mov(this->r32(10), this->r32(9));
        cc.and_(this->r32(10), 0x7FFFFF);
        cc.cmp(this->r32(1), 0);
        this->select(this->r32(1), this->r32(10), this->r32(9), Cond::Ge);
    }
}

template <int N>
void JitEmitter<X86Isa<N>>::emitArithmetic(u32 core, u32 pc) {
    x86::Compiler& cc = this->cc;
    auto& roles = this->roles;
    const CoreProgram& p = program[core];
    const CoreProgram::Operation& op = *currentOperation;
    const CoreProgram::Node& n = p.nodes[op.node];
    const Instr& s = snapshot.decoded[core * 1024 + pc];
    const u32 g = s.address;
    if (s.kind == Instr::Nop) {
        if (n.compareSlot >= 0) storeCompare(op.valueRoleA, n.compareSlot);
        return;
    }
    const bool need = dataNeeded(op);
    const bool kind6 = isClass6Kind(s);
    const u32 kind = kind6 ? s.control : 0xFF;
    const bool readsOperand = s.kind == Instr::Mac || s.kind == Instr::StoreGram ||
                              s.kind == Instr::Condition || s.kind == Instr::MacAlias ||
                              s.kind == Instr::Invert ||
                              (s.kind == Instr::Coefficient && !(s.coefficient & 4)) ||
                              (s.kind == Instr::Control && (!kind6 || (kind < 12 && kind != Instr::Rescale)));
    const bool clean = dataCleanBit(op, currentFacts);
    const Gp d0 = this->r32(0);
    if (readsOperand && need) {
        if (s.useImmediate)
            cc.mov(d0, s.immediate);
        else
            cc.mov(d0, iramWord(g));
    }
    bool dynamic = false;
    switch (s.kind) {
        case Instr::StoreIram:
            loadPipe(s.sourceB, 0, true);
            cc.mov(iramWord(g), this->r32(0));
            break;
        case Instr::LoadGram:
            if (need) cc.mov(d0, gramWord(g));
            break;
        case Instr::StoreGram:
            loadPipe(s.sourceB, 2, true);
            cc.mov(gramWord(g), this->r32(2));
            break;
        case Instr::Coefficient: {
            const u8 kb = s.coefficient;
            if (kb & 4) {
                if ((kb & 0x1C) == 0x1C) {
                    const Gp src = this->r32(s.destB ? op.pipeRoleB : op.pipeRoleA);
                    if (d0 == src)
                        cc.shl(d0, 2);
                    else
                        cc.imul(d0, src, 4);
                    cc.sar(d0, 31);
                    cc.xor_(d0, 0x7FFFFF);
                } else {
                    loadPipe(s.destB, 0, true);
                }
                cc.mov(iramWord(g), this->r32(0));
            }
            if (!op.productDead) {
                cc.mov(this->r32(1), frameField(K_COEF_SOURCE + 4 * (kb >> 5), 4));
                transformCoefficient(kb & 0x18);
                cc.sar(this->r32(1), 16);
                cc.movsx(this->r64(1), this->r32(1).r8());
                dynamic = true;
            }
            break;
        }
        case Instr::StoreGramFeed:
            loadPipe(s.sourceB, 0, true);
            cc.mov(gramWord(g), this->r32(0));
            break;
        case Instr::StoreRaw:
            this->signedBits(this->r32(0), this->r32(op.pipeRoleA), 24);
            cc.mov(iramWord(g), this->r32(0));
            break;
        case Instr::StoreClamped: {
            loadPipe(false, 0, true);
            const Gp t = this->fresh32();
            cc.test(this->r32(0), this->r32(0));
            cc.mov(t, 0);
            cc.cmovl(this->r32(0), t);
            cc.mov(iramWord(g), this->r32(0));
            break;
        }
        case Instr::Invert:
            if (need) {
                cc.not_(d0);
                cc.and_(d0, 0x7FFFFF);
            }
            break;
        case Instr::ComplementMagnitude:
        case Instr::Magnitude:
            loadPipe(false, 0, true);
            cc.mov(iramWord(g), this->r32(0));
            if (need) {
                cc.mov(this->r32(2), this->r32(0));
                cc.not_(this->r32(2));
                cc.test(this->r32(0), this->r32(0));
                this->select(this->r32(0), this->r32(2), this->r32(0),
                             s.kind == Instr::ComplementMagnitude ? Cond::Ge : Cond::Lt);
                cc.and_(this->r32(0), 0x7FFFFF);
            }
            break;
        case Instr::Control:
            if (!kind6) break;
            switch (kind) {
                case 0:
                case 1:
                case 2:
                    if (snapshot.wideProgram) {
                        loadPipe(s.destB, 2, false);
                        cc.cmp(this->r32(2), 0);
                        cc.emit(x86::Inst::setccFromCond(kind == 0   ? x86::CondCode::kE
                                                         : kind == 1 ? x86::CondCode::kL
                                                                     : x86::CondCode::kGE),
                                this->r32(4).r8());
                        cc.movzx(this->r32(4), this->r32(4).r8());
                    }
                    break;
                case 4:
                case 5:
                    this->bits(this->r32(2), this->r32(s.destB ? op.pipeRoleB : op.pipeRoleA), 29, 1);
                    this->storeByte(this->r32(2), coreField(kind == 4 ? F_DINT : F_IRQ1, 1));
                    break;
                case 6:
                    if (need) {
                        cc.mov(d0, this->r32(LMI));
                        cc.sar(d0, 7);
                    }
                    if (!op.productDead) {
                        const i32 lm30 = n.state.lm30;
                        cc.mov(this->r32(1), x86::dword_ptr(roles[PROGRAM], static_cast<i32>(4 * pc)));
                        const Label L = cc.newLabel();
                        if (lm30 < 0) {
                            cc.movzx(this->r32(11), coreField(F_LM30, 1));
                            cc.test(this->r32(11), this->r32(11));
                            cc.jz(L);
                        }
                        if (lm30 != 0) {
                            this->bits(this->r32(1), this->r32(1), 5, 3);
                            coefficient(n.state.lct);
                            this->bits(this->r32(1), this->r32(1), 9, 7);
                        }
                        if (lm30 != 1) {
                            cc.bind(L);
                            cc.movsx(this->r64(1), this->r32(1).r8());
                        } else {
                            cc.bind(L);
                        }
                        dynamic = true;
                    }
                    break;
                case 7:
                    if (core == 1) {
                        loadPipe(s.destB, 2, false);
                        cc.mov(this->mem(4, Layout<N>::VO), this->r32(2));
                        publishVarOffsetField(2, 3);
                    }
                    break;
                case 10:
                    loadPipe(s.destB, 2, true);
                    cc.mov(this->mem(4, Layout<N>::MBOX), this->r32(2));
                    break;
                case 11:
                    if (core == 1) {
                        loadPipe(s.destB, 2, true);
                        cc.mov(this->mem(4, Layout<N>::WL), this->r32(2));
                    }
                    break;
                case 12:
                case 13:
                case 14:
                case 15:
                    if (core == 1)
                        cc.mov(d0, this->mem(4, Layout<N>::RL));
                    else
                        cc.xor_(d0, d0);
                    cc.mov(iramWord(g | 0xF0), d0);
                    break;
                default:
                    break;
            }
            break;
        default:
            break;
    }
    const CoreProgram::Predicate& pr = n.predicate;
    if (need && ((pr.skP & 1) || (pr.skN & 1))) {
        if ((pr.skP & 1) && (pr.skN & 1)) {
            cc.mov(this->r32(0), 0);
        } else {
            if (pr.cmpN >= 0) {
                Mem m = stack.cloneAdjusted(pr.cmpN);
                m.setSize(1);
                cc.movzx(this->r32(2), m);
            } else {
                cc.movzx(this->r32(2), coreField(F_CMPN, 1));
            }
            // The interpreter reads bit 0 of cmpN.
            const Gp t = this->fresh32();
            cc.mov(t, 0);
            cc.test(this->r32(2), 1);
            this->select(this->r32(0), this->r32(0), t, (pr.skP & 1) ? Cond::Ne : Cond::Eq);
        }
    }
    if (op.capturesLmi) {
        roles[LMI] = this->fresh64();
        cc.mov(this->r32(LMI), this->r32(0));
    }
    applyStoreEffect(s, currentFacts);
    if (op.capturesLmi) currentFacts.flag = clean;
    bool productForA = false;
    if (!op.productDead) {
        this->emitProduct(op, s, core, pc, dynamic, 0, clean);
        normalizeMask |= 1u << op.destRole;
        productForA = !s.destB;
    }
    if (n.compareSlot >= 0) storeCompare(productForA ? op.destRole : op.valueRoleA, n.compareSlot);
}

template <int N>
void JitEmitter<X86Isa<N>>::reconcile(const CoreProgram::Block& block) {
    x86::Compiler& cc = this->cc;
    // Every live value is copied first, then moved home: values may trade places.
    Gp values[9];
    bool live[9] = {};
    const u32 homeRoles[9] = {12, 13, 14, 26, 15, 16, 17, 27, 29};
    const u32 exitRoles[9] = {block.exitRoles[0], block.exitRoles[1], block.exitRoles[2],
                              block.exitRoles[6], block.exitRoles[3], block.exitRoles[4],
                              block.exitRoles[5], block.exitRoles[7], LMI};
    bool anyMove = false;
    for (u32 bit = 0; bit < 9; ++bit) {
        if (!(block.liveOut & (1u << bit))) continue;
        live[bit] = true;
        const u32 role = exitRoles[bit];
        Gp v = this->roles[role];
        if (bit != 8 && (normalizeMask & (1u << role))) {
            const Gp t = this->fresh32();
            cc.imul(t, v.r32(), 4);
            cc.sar(t, 2);
            v = t.r64();
        }
        values[bit] = v;
        if (!(v.r64() == this->homes[homeRoles[bit]].r64())) anyMove = true;
    }
    if (!anyMove) return;
    // Copy the values whose register is some home first, then place all.
    for (u32 bit = 0; bit < 9; ++bit) {
        if (!live[bit]) continue;
        bool isHome = false;
        for (u32 h = 0; h < 9; ++h)
            if (values[bit].r64() == this->homes[homeRoles[h]].r64()) isHome = true;
        if (isHome && !(values[bit].r64() == this->homes[homeRoles[bit]].r64())) {
            const Gp t = this->fresh64();
            cc.mov(t.r32(), values[bit].r32());
            values[bit] = t;
        }
    }
    for (u32 bit = 0; bit < 9; ++bit) {
        if (!live[bit]) continue;
        if (!(values[bit].r64() == this->homes[homeRoles[bit]].r64()))
            cc.mov(this->homes[homeRoles[bit]].r32(), values[bit].r32());
    }
}

template <int N>
bool JitEmitter<X86Isa<N>>::programWordsNeeded(const CoreProgram& p) const {
    if (clocks > 756) return true;
    for (const CoreProgram::Node& n : p.nodes) {
        if (n.isEnd || n.productDead) continue;
        const Instr& s = p.instr(snapshot, n.slot);
        if (isClass6Kind(s) && s.control == Instr::Rescale) return true;
    }
    return false;
}

template <int N>
void JitEmitter<X86Isa<N>>::savePredicate(u32 core, const CoreProgram::Predicate& pr) {
    if (!program[core].needsScratch) return;
    x86::Compiler& cc = this->cc;
    auto& roles = this->roles;
    roles[0] = this->fresh64();
    roles[1] = this->fresh64();
    cc.mov(this->r32(0), pr.skP);
    this->storeHalf(this->r32(0), coreField(F_SKP, 2));
    cc.mov(this->r32(0), pr.skN);
    this->storeHalf(this->r32(0), coreField(F_SKN, 2));
    cc.mov(this->r32(0), pr.cmpP >= 0 ? 1 : 0);
    this->storeByte(this->r32(0), coreField(F_CMPP, 1));
    cc.mov(this->r32(0), 0);
    u32 mask = 0;
    for (u32 i = 0; i < 3; ++i) {
        if (pr.valueSlots[i] < 0) continue;
        Mem m = stack.cloneAdjusted(pr.valueSlots[i]);
        m.setSize(1);
        cc.movzx(this->r32(1), m);
        const Gp t = this->fresh32();
        if (i == 0)
            cc.mov(t, this->r32(1));
        else
            cc.imul(t, this->r32(1), 1 << i);
        cc.or_(this->r32(0), t);
        mask |= 1u << i;
    }
    this->storeByte(this->r32(0), coreField(F_PRV, 1));
    cc.mov(this->r32(0), mask);
    this->storeByte(this->r32(0), coreField(F_PRR, 1));
    if (pr.cmpN >= 0) {
        Mem m = stack.cloneAdjusted(pr.cmpN);
        m.setSize(1);
        cc.movzx(this->r32(0), m);
        this->storeByte(this->r32(0), coreField(F_CMPN, 1));
    }
}

template <int N>
void JitEmitter<X86Isa<N>>::saveCore(const CoreProgram::State& state) {
    x86::Compiler& cc = this->cc;
    auto& roles = this->roles;
    roles[0] = this->fresh64();
    roles[1] = this->fresh64();
    if (state.lm30 >= 0) {
        cc.mov(this->r32(0), state.lm30);
        this->storeByte(this->r32(0), coreField(F_LM30, 1));
    }
    if (state.lct >= 0) {
        cc.mov(this->r32(0), state.lct);
        this->storeByte(this->r32(0), coreField(F_LCT, 1));
    }
    this->store(this->r32(LMI), coreField(F_LMI, 4));
    const u32 h = state.head;
    cc.mov(this->r32(1), h);
    for (u32 R = 0; R < 2; ++R) {
        for (u32 j = 0; j < 3; ++j)
            this->store(this->r32((R ? HIST_B : HIST_A) + j),
                        coreField(ACC[R] + ACC_HIST + static_cast<i32>(4 * ((h + j) % 3)), 4));
        this->store(this->r32(R ? VALUE_B : VALUE_A), coreField(ACC[R] + ACC_VALUE, 4));
        this->store(this->r32(1), coreField(ACC[R] + ACC_HEAD, 4));
    }
}

template <int N>
void JitEmitter<X86Isa<N>>::emitEramClock(const CoreProgram::State& state, i32 clockOffset, u32 tailClock) {
    if constexpr (N != 0) {
        const bool tail = tailClock != 0;
        const bool last = tailClock == 757;
        const u32 e = !tail && state.pc <= 767 ? snapshot.decoded[1024 + state.pc].eramControl : 0;
        EramCode<N> code(this->cc, this->roles[STATE], this->roles[ARG], eramMode, clockOffset);
        const u32 slot = static_cast<i32>(state.pc) == state.jat ? (state.jto & 0x3FF) : state.pc;
        const Instr& s = snapshot.decoded[1024 + (slot & 0x3FF)];
        const bool readsLatch = state.pc <= 767 && s.isControl && s.control >= 12;
        code.leaveLatchForCommit(!tail && !readsLatch, !tail, !tail || tailClock == 756);
        (void)eramClock(state.controller, eramMode, e, !tail && !state.late, last, code);
    } else {
        (void)state, (void)clockOffset, (void)tailClock;
    }
}

template <int N>
void JitEmitter<X86Isa<N>>::saveOffsetBits(const CoreProgram::State& state) {
    if constexpr (N != 0) {
        // The offset register is about to change while a command is being
        // addressed: the bits of the parts taken so far are stored now, and
        // the later parts merge theirs clock by clock.
        NoEramCode none;
        const u32 e = state.pc <= 767 ? snapshot.decoded[1024 + state.pc].eramControl : 0;
        const CoreProgram::Controller c = eramClock(state.controller, eramMode, e, !state.late, false, none);
        if (c.phase < 1 || c.voMoved) return;
        EramCode<N> code(this->cc, this->roles[STATE], this->roles[ARG], eramMode, 0);
        code.offsetBits(static_cast<u32>(c.phase - 1));
    } else {
        (void)state;
    }
}

template <int N>
void JitEmitter<X86Isa<N>>::saveEram(const CoreProgram::Controller& c) {
    if constexpr (N != 0) {
        EramCode<N> code(this->cc, this->roles[STATE], this->roles[ARG], eramMode, 0);
        code.save(c);
    } else {
        (void)c;
    }
}

template <int N>
void JitEmitter<X86Isa<N>>::emitTail(u32 core, const CoreProgram::Node& node) {
    x86::Compiler& cc = this->cc;
    auto& roles = this->roles;
    CoreProgram::State state = node.state;
    for (const CoreProgram::TailStep& step : node.tail) {
        const u32 u = step.clock;
        if (core == 1 && N > 0) {
            emitEramClock(step.state, 0, u);
            roles[0] = this->fresh64();
            cc.add(this->mem(8, Layout<N>::CYC), 1);
        }
        for (u32 r = 5; r <= 9; ++r) roles[r] = this->fresh64();
        const Label L = cc.newLabel();
        if (state.pc <= 767) {
            if (u <= 757) {
                cc.mov(this->r32(7), x86::dword_ptr(roles[PROGRAM], static_cast<i32>(4 * state.pc)));
                if (u == 756) {
                    cc.mov(this->r32(6), x86::dword_ptr(roles[IRAM]));
                } else {
                    cc.mov(this->r32(5), frameField(K_CFG1, 4));
                    const Gp t = this->fresh32();
                    cc.mov(t, 255);
                    cc.test(this->r32(5), this->r32(5));
                    cc.mov(this->r32(5), 0);
                    cc.cmovne(this->r32(5), t);
                    cc.mov(this->r32(6), x86::dword_ptr(roles[IRAM], this->r64(5), 2));
                }
                cc.shl(this->r32(6), 8);
                cc.sar(this->r32(6), 8);
                this->store(this->r32(6), coreField(F_LMI, 4));
            } else {
                cc.mov(this->r32(5), frameField(K_LAST_HOST + 4 * static_cast<i32>(core), 4));
                cc.test(this->r32(5), 0x80000000);
                cc.jnz(L);
                // x = base + (u - 758) / 2; index = x & 1023 when base >= 768, else min(x, 767).
                const Gp x = this->fresh32();
                const Gp capped = this->fresh32();
                const Gp t = this->fresh32();
                cc.lea(x, x86::ptr(this->r64(5), static_cast<i32>((u - 758) / 2)));
                cc.mov(capped, x);
                cc.mov(t, 767);
                cc.cmp(capped, 767);
                cc.cmova(capped, t);
                cc.and_(x, 1023);
                cc.cmp(this->r32(5), 768);
                cc.cmovb(x, capped);
                cc.mov(this->r32(7), x86::dword_ptr(roles[PROGRAM], x.r64(), 2));
                cc.mov(this->r32(6), coreField(F_LMI, 4));
            }
            const Gp coef = this->fresh64();
            cc.movsx(coef, this->r32(7).r8());
            cc.movsxd(this->r64(8), this->r32(6));
            cc.imul(this->r64(8), coef);
            const Gp amount = this->fresh32();
            const Gp table = this->fresh32();
            cc.mov(amount, this->r32(7));
            cc.shr(amount, 8);
            cc.and_(amount, 3);
            cc.shl(amount, 2);
            cc.mov(table, 0x3567);
            cc.shr(table, amount.r8());
            cc.and_(table, 15);
            cc.sar(this->r64(8), table.r8());
            cc.add(this->r32(VALUE_A), this->r32(8));
            cc.shl(this->r32(VALUE_A), 2);
            cc.sar(this->r32(VALUE_A), 2);
        }
        cc.bind(L);
        if (state.predicate.cmpP >= 0) {
            roles[0] = this->fresh64();
            storeCompare(VALUE_A, state.predicate.cmpP);
        }
        if (u + 3 >= clocks) {
            const i32 h = static_cast<i32>(state.head);
            this->store(this->r32(VALUE_A), coreField(ACC[0] + ACC_HIST + 4 * h, 4));
            this->store(this->r32(VALUE_B), coreField(ACC[1] + ACC_HIST + 4 * h, 4));
        }
        state = step.nextState;
    }
    roles[5] = this->fresh64();
    cc.mov(this->r32(5), state.pc);
    this->store(this->r32(5), coreField(F_PC, 4));
    cc.mov(this->r32(5), 0);
    this->storeByte(this->r32(5), coreField(F_LM30, 1));
    cc.mov(this->r32(5), state.head);
    this->store(this->r32(VALUE_A), coreField(ACC[0] + ACC_VALUE, 4));
    this->store(this->r32(5), coreField(ACC[0] + ACC_HEAD, 4));
    this->store(this->r32(VALUE_B), coreField(ACC[1] + ACC_VALUE, 4));
    this->store(this->r32(5), coreField(ACC[1] + ACC_HEAD, 4));
    savePredicate(core, state.predicate);
}

template <int N>
void JitEmitter<X86Isa<N>>::emitCore(u32 core) {
    x86::Compiler& cc = this->cc;
    auto& roles = this->roles;
    const CoreProgram& p = program[core];
    const bool useClock = clockMarksUsed || p.multiClockEnd || p.multiClockTwin;
    currentCore = core;
    std::vector<Label> blockLabel(p.blocks.size());
    for (Label& l : blockLabel) l = cc.newLabel();
    std::vector<Label> endLabel(p.nodes.size());
    for (size_t i = 0; i < p.nodes.size(); ++i)
        if (p.nodes[i].activeClocks.test(p.horizon)) endLabel[i] = cc.newLabel();
    const Label coreEnd = cc.newLabel();
    resetValueRoles();
    cc.mov(roles[IRAM], frameField(K_IRAM_AT_POS + 8 * static_cast<i32>(core), 8));
    cc.mov(roles[COEF], frameField(K_COEF_TABLE + 8 * static_cast<i32>(core), 8));
    const u32 in = p.nodes[0].liveIn;
    for (u32 R = 0; R < 2; ++R) {
        for (u32 i = 0; i < 3; ++i)
            if (in & (1u << (4 * R + i)))
                this->load(this->r32((R ? HIST_B : HIST_A) + i),
                           coreField(ACC[R] + ACC_HIST + static_cast<i32>(4 * i), 4));
        if (in & (1u << (4 * R + 3)))
            this->load(this->r32(R ? VALUE_B : VALUE_A), coreField(ACC[R] + ACC_VALUE, 4));
    }
    if (in & (1u << 8)) this->load(this->r32(LMI), coreField(F_LMI, 4));
    if (programWordsNeeded(p)) cc.mov(roles[PROGRAM], frameField(K_PROGRAM + 8 * static_cast<i32>(core), 8));
    if (useClock) cc.mov(this->r32(CLOCK), 0);
    cc.jmp(blockLabel[p.blockOf[0]]);
    computeBlockFacts(core);
    for (size_t b = 0; b < p.blocks.size(); ++b) {
        const CoreProgram::Block& block = p.blocks[b];
        resetValueRoles();
        currentFacts = blockFacts[b];
        normalizeMask = 0;
        cc.bind(blockLabel[b]);
        const u32 n0 = block.operations.front().node;
        const CoreProgram::Node& first = p.nodes[n0];
        if (first.activeClocks.test(p.horizon)) {
            if (first.activeClocks.count() == 1) {
                cc.jmp(endLabel[n0]);
                continue;
            }
            cc.cmp(this->r32(CLOCK), p.horizon);
            cc.je(endLabel[n0]);
        }
        if (first.twin >= 0) {
            // From clock EXACT_FROM on the twin, which carries the clock, runs.
            const Label twin = blockLabel[p.blockOf[static_cast<size_t>(first.twin)]];
            if (first.activeClocks.count() == 1) {
                cc.jmp(twin);
                continue;
            }
            cc.cmp(this->r32(CLOCK), CoreProgram::EXACT_FROM);
            cc.je(twin);
        }
        if (first.isEnd) {
            if (core == 1 && N > 0) {
                emitEramClock(first.state, 0, 0);
                cc.add(this->mem(8, Layout<N>::CYC), 1);
            }
            if (useClock) cc.add(this->r32(CLOCK), 1);
            if (first.next >= 0) cc.jmp(blockLabel[p.blockOf[static_cast<size_t>(first.next)]]);
            continue;
        }
        const Label stallLabel = cc.newLabel();
        u32 pending = 0, k = 0;
        for (const CoreProgram::Operation& op : block.operations) {
            const CoreProgram::Node& n = p.nodes[op.node];
            const Instr& s = snapshot.decoded[core * 1024 + n.slot];
            freshTemporaries();
            currentOperation = &op;
            if (s.mulCores & (1u << core)) {
                loadPipe(s.mulSourceB, 0, true);
                const u32 m = s.mulIndex;
                cc.mov(this->mem(4, Layout<N>::MUL + static_cast<i32>(4 * m)), this->r32(0));
                if (m <= 5) cc.mov(frameField(K_COEF_SOURCE + static_cast<i32>(4 * m), 4), this->r32(0));
                if (m == 5) cc.mov(frameField(K_COEF_SOURCE + 4 * 7, 4), this->r32(0));
            }
            if (core == 1) {
                if (N > 0) {
                    emitEramClock(n.state, static_cast<i32>(k), 0);
                    if (s.isControl && s.control == Instr::SetVo) saveOffsetBits(n.state);
                }
                ++k;
            }
            if (clockMarksUsed && s.gramAccess) {
                if (pending > 0 && useClock) {
                    cc.add(this->r32(CLOCK), pending);
                    pending = 0;
                }
                roles[10] = this->fresh64();
                cc.lea(roles[10], frameField(K_CLOCK_MARKS, 1));
                if (core == 1) {
                    cc.mov(this->r32(0), 1);
                    cc.mov(x86::byte_ptr(roles[10], this->r64(CLOCK)), this->r32(0).r8());
                } else if (n.stalled >= 0) {
                    cc.movzx(this->r32(0), x86::byte_ptr(roles[10], this->r64(CLOCK)));
                    cc.test(this->r32(0), this->r32(0));
                    cc.jnz(stallLabel);
                }
            }
            emitArithmetic(core, n.slot);
            ++pending;
        }
        if (pending > 0 && useClock) cc.add(this->r32(CLOCK), pending);
        if (k > 0 && N > 0) cc.add(this->mem(8, Layout<N>::CYC), static_cast<i32>(k));
        reconcile(block);
        const Gp exitCondition = this->r32(4);
        resetValueRoles();
        const CoreProgram::Node& e = p.nodes[block.operations.back().node];
        if (e.isJump) {
            const Label L = cc.newLabel();
            if (e.isConditional) {
                cc.test(exitCondition, exitCondition);
                cc.jz(L);
            }
            const Gp t = this->fresh32();
            cc.mov(t, p.nodes[static_cast<size_t>(e.taken)].state.jto);
            cc.mov(coreField(F_JTO, 4), t);
            cc.jmp(blockLabel[p.blockOf[static_cast<size_t>(e.taken)]]);
            if (e.isConditional) {
                cc.bind(L);
                cc.jmp(blockLabel[p.blockOf[static_cast<size_t>(e.next)]]);
            }
        } else if (e.next >= 0) {
            cc.jmp(blockLabel[p.blockOf[static_cast<size_t>(e.next)]]);
        }
        if (first.stalled >= 0) {
            cc.bind(stallLabel);
            const CoreProgram::Node& target = p.nodes[static_cast<size_t>(first.stalled)];
            const u32 live = target.liveIn;
            if (first.predicate.cmpP >= 0) {
                roles[0] = this->fresh64();
                storeCompare(VALUE_A, first.predicate.cmpP);
            }
            for (u32 R = 0; R < 2; ++R) {
                const u32 h = R ? HIST_B : HIST_A;
                const u32 v = R ? VALUE_B : VALUE_A;
                if (live & (1u << (4 * R))) cc.mov(this->r32(h), this->r32(h + 1));
                if (live & (1u << (4 * R + 1))) cc.mov(this->r32(h + 1), this->r32(h + 2));
                if (live & (1u << (4 * R + 2))) cc.mov(this->r32(h + 2), this->r32(v));
            }
            if (useClock) cc.add(this->r32(CLOCK), 1);
            cc.jmp(blockLabel[p.blockOf[static_cast<size_t>(first.stalled)]]);
        }
    }
    for (size_t i = 0; i < p.nodes.size(); ++i) {
        const CoreProgram::Node& n = p.nodes[i];
        if (!n.activeClocks.test(p.horizon)) continue;
        cc.bind(endLabel[i]);
        resetValueRoles();
        roles[0] = this->fresh64();
        cc.mov(this->r32(0), n.state.pc);
        this->store(this->r32(0), coreField(F_PC, 4));
        cc.mov(this->r32(0), static_cast<u32>(n.state.jat));
        this->store(this->r32(0), coreField(F_JAT, 4));
        savePredicate(core, n.predicate);
        saveCore(n.state);
        if (clocks > 756) emitTail(core, n);
        if (core == 1 && N > 0)
            saveEram(clocks > 756 ? n.tail.back().nextState.controller : n.state.controller);
        cc.jmp(coreEnd);
    }
    cc.bind(coreEnd);
}

template <int N>
void JitEmitter<X86Isa<N>>::emit() {
    x86::Compiler& cc = this->cc;
    auto& roles = this->roles;
    program[1] = CoreProgram::build(snapshot, 1, clocks, CoreProgram::ClockSet{}, N > 0);
    program[0] = CoreProgram::build(snapshot, 0, clocks, program[1].markedClocks, true);
    clockMarksUsed = false;
    for (const CoreProgram::Node& n : program[0].nodes)
        if (n.stalled >= 0) clockMarksUsed = true;
    stackSize = (program[0].needsScratch || program[1].needsScratch) ? 16 : 0;
    for (const CoreProgram& p : program)
        for (const CoreProgram::Node& n : p.nodes)
            if (n.compareSlot >= 0) stackSize = std::max<u32>(stackSize, (n.compareSlot + 16) & ~15u);
    FuncNode* fn = cc.addFunc(FuncSignatureT<void, KernelFrame*>(CallConvId::kHost));
    fn->setArg(0, roles[ARG]);
    if (stackSize != 0) stack = cc.newStack(stackSize, 16);
    cc.mov(roles[STATE], frameField(0, 8));
    if (N > 0) {
        cc.mov(roles[ERAM_COMPANION], frameField(K_ERAM_COMPANION, 8));
        roles[ERAM_WORDS] = this->fresh64();
        cc.mov(roles[ERAM_WORDS], frameField(K_ERAM_WORDS, 8));
    }
    if (clockMarksUsed) {
        roles[10] = this->fresh64();
        cc.lea(roles[10], frameField(K_CLOCK_MARKS, 1));
        for (i32 k = 0; k < 96; ++k) cc.mov(x86::qword_ptr(roles[10], 8 * k), 0);
    }
    emitCore(1);
    emitCore(0);
    cc.ret();
    cc.endFunc();
    // Core 1's external-RAM registers are stored clock by clock; a store
    // that a later clock overwrites before anything reads it goes.
    // What computed only the values of those stores goes too.
    if (N > 0 && dropOverwrittenStores(cc, roles[STATE].id(),
                                       Layout<N>::ERAM + static_cast<i32>(offsetof(EramRuntime<N>, rl)),
                                       Layout<N>::ERAM + static_cast<i32>(sizeof(EramRuntime<N>))) > 0)
        (void)dropUnusedInstructions(cc);
}

namespace {

// The listing's serial number, per emitter instance.
template <int N>
std::atomic<u32> listingSerial{0};

}  // namespace

u32 dropOverwrittenStores(x86::Compiler& cc, u32 baseId, i64 from, i64 to) {
    struct Pending {
        BaseNode* node;
        i64 start;
        u32 bytes;   // bit i: byte start + i not yet overwritten
        u32 opened;  // forward branches opened before the store
    };
    struct Section {
        u32 label;
        u32 serial;
    };
    std::vector<Pending> pending;
    std::vector<Section> open;
    std::vector<bool> bound;
    u32 opened = 0, dropped = 0;
    auto isBound = [&](u32 label) { return label < bound.size() && bound[label]; };
    auto keepAll = [&] {
        pending.clear();
        open.clear();
    };
    for (BaseNode* node = cc.firstNode(); node;) {
        BaseNode* next = node->next();
        if (node->isLabel()) {
            const u32 label = node->as<LabelNode>()->labelId();
            if (label >= bound.size()) bound.resize(label + 1);
            bound[label] = true;
            // The end of a stretch a forward branch skips; a label that ends
            // one that is not the innermost: give up what is pending.
            for (size_t k = open.size(); k-- > 0;) {
                if (open[k].label != label) continue;
                if (k + 1 == open.size())
                    open.pop_back();
                else
                    keepAll();
                break;
            }
            node = next;
            continue;
        }
        if (!node->isInst()) {
            if (!node->isComment()) keepAll();
            node = next;
            continue;
        }
        InstNode* inst = node->as<InstNode>();
        const InstId id = inst->id();
        if (!x86::Inst::isDefinedId(id)) {
            keepAll();
            node = next;
            continue;
        }
        const InstControlFlow flow = x86::InstDB::infoById(id).controlFlow();
        if (flow != InstControlFlow::kRegular) {
            if (flow == InstControlFlow::kBranch && inst->opCount() > 0 && inst->op(0).isLabel() &&
                !isBound(inst->op(0).id())) {
                open.push_back({inst->op(0).id(), ++opened});
            } else {
                keepAll();
            }
            node = next;
            continue;
        }
        InstRWInfo rw;
        if (InstAPI::queryRWInfo(Arch::kX64, inst->baseInst(), inst->operands(), inst->opCount(), &rw) !=
            kErrorOk) {
            keepAll();
            node = next;
            continue;
        }
        bool candidate = false;
        i64 start = 0;
        u32 bytes = 0;
        for (u32 k = 0; k < inst->opCount(); ++k) {
            const Operand& op = inst->op(k);
            if (!op.isMem()) continue;
            const OpRWInfo& o = rw.operand(k);
            if (o.isMemFake()) continue;
            const x86::Mem& m = op.as<x86::Mem>();
            if (!m.hasBaseReg() || m.baseId() != baseId) continue;
            if (m.hasIndex() || m.size() == 0 || m.size() > 8) {
                keepAll();
                continue;
            }
            const i64 a = m.offset(), b = a + m.size();
            if (b <= from || a >= to) continue;
            // The bytes of a pending store that this access reaches.
            auto reached = [&](const Pending& p) {
                u32 r = 0;
                for (i64 j = std::max(a, p.start); j < std::min(b, p.start + 8); ++j)
                    r |= 1u << (j - p.start);
                return r & p.bytes;
            };
            if (o.isRead()) {
                std::erase_if(pending, [&](const Pending& p) { return reached(p) != 0; });
                continue;
            }
            if (!o.isWrite()) continue;
            const u32 top = open.empty() ? 0 : open.back().serial;
            for (Pending& p : pending)
                if (top <= p.opened) p.bytes &= ~reached(p);
            std::erase_if(pending, [&](const Pending& p) {
                if (p.bytes != 0) return false;
                cc.removeNode(p.node);
                ++dropped;
                return true;
            });
            if (a >= from && b <= to && k == 0) {
                candidate = true;
                start = a;
                bytes = (1u << m.size()) - 1;
            }
        }
        if (candidate) pending.push_back({node, start, bytes, opened});
        node = next;
    }
    return dropped;
}

u32 dropUnusedInstructions(x86::Compiler& cc) {
    struct Inst {
        InstNode* node;
        std::vector<u32> reads;  // virtual register indices
        std::vector<u32> writes;
        CpuRWFlags readFlags = CpuRWFlags::kNone;
        CpuRWFlags writeFlags = CpuRWFlags::kNone;
        bool keepsFlags = false;  // may leave the flags as they were (a shift by a register count)
        bool effect = false;      // must stay whatever it computes
        bool barrier = false;     // not an instruction: flags do not flow across it
    };
    std::vector<Inst> list;
    u32 registers = 0;
    auto index = [&](u32 id) {
        const u32 i = Operand::virtIdToIndex(id);
        registers = std::max(registers, i + 1);
        return i;
    };
    for (BaseNode* node = cc.firstNode(); node; node = node->next()) {
        if (!node->isInst()) {
            if (node->isLabel() || !node->isComment()) {
                Inst b{};
                b.barrier = true;
                list.push_back(std::move(b));
            }
            continue;
        }
        InstNode* inst = node->as<InstNode>();
        Inst in{};
        in.node = inst;
        const InstId id = inst->id();
        InstRWInfo rw;
        const bool known = x86::Inst::isDefinedId(id) && !inst->hasExtraReg() &&
                           InstAPI::queryRWInfo(Arch::kX64, inst->baseInst(), inst->operands(),
                                                inst->opCount(), &rw) == kErrorOk;
        in.effect = !known || x86::InstDB::infoById(id).controlFlow() != InstControlFlow::kRegular;
        for (u32 k = 0; k < inst->opCount(); ++k) {
            const Operand& op = inst->op(k);
            if (op.isReg()) {
                const u32 r = op.id();
                if (!Operand::isVirtId(r)) {
                    in.effect = true;
                    continue;
                }
                if (!known || rw.operand(k).isRead()) in.reads.push_back(index(r));
                if (known && rw.operand(k).isWrite()) in.writes.push_back(index(r));
            } else if (op.isMem()) {
                const x86::Mem& m = op.as<x86::Mem>();
                for (const u32 r : {m.hasBaseReg() ? m.baseId() : 0u, m.hasIndexReg() ? m.indexId() : 0u})
                    if (Operand::isVirtId(r)) in.reads.push_back(index(r));
                if (!known || (!rw.operand(k).isMemFake() && rw.operand(k).isWrite())) in.effect = true;
            }
        }
        if (known) {
            in.readFlags = rw.readFlags();
            in.writeFlags = rw.writeFlags();
            const bool shift = id == x86::Inst::kIdShl || id == x86::Inst::kIdShr ||
                               id == x86::Inst::kIdSar || id == x86::Inst::kIdRol ||
                               id == x86::Inst::kIdRor || id == x86::Inst::kIdRcl || id == x86::Inst::kIdRcr;
            in.keepsFlags = shift && inst->opCount() > 1 && !inst->op(1).isImm();
        }
        if (in.writes.empty() && in.writeFlags == CpuRWFlags::kNone) in.effect = true;
        list.push_back(std::move(in));
    }
    std::vector<std::vector<u32>> writers(registers);
    for (u32 i = 0; i < list.size(); ++i)
        for (const u32 r : list[i].writes) writers[r].push_back(i);
    std::vector<bool> live(list.size(), false), registerLive(registers, false);
    std::vector<u32> work;
    auto mark = [&](u32 i) {
        if (!live[i]) {
            live[i] = true;
            work.push_back(i);
        }
    };
    for (u32 i = 0; i < list.size(); ++i)
        if (!list[i].barrier && list[i].effect) mark(i);
    while (!work.empty()) {
        const u32 i = work.back();
        work.pop_back();
        for (const u32 r : list[i].reads) {
            if (registerLive[r]) continue;
            registerLive[r] = true;
            for (const u32 w : writers[r]) mark(w);
        }
        // The instructions that set the flags this one reads.
        CpuRWFlags need = list[i].readFlags;
        for (u32 j = i; need != CpuRWFlags::kNone;) {
            if (j == 0 || list[j - 1].barrier) return 0;  // flags from elsewhere: leave everything
            const Inst& w = list[--j];
            if ((w.writeFlags & need) == CpuRWFlags::kNone) continue;
            mark(j);
            if (!w.keepsFlags) need &= ~w.writeFlags;
        }
    }
    u32 dropped = 0;
    for (u32 i = 0; i < list.size(); ++i) {
        if (list[i].barrier || live[i]) continue;
        cc.removeNode(list[i].node);
        ++dropped;
    }
    return dropped;
}

// Whether the finished code may run as a kernel: no call, no call
// instruction, no jump or branch to anything but a label.
bool kernelCodeIsPlain(x86::Compiler& cc) {
    for (BaseNode* node = cc.firstNode(); node; node = node->next()) {
        if (node->isInvoke()) return false;
        if (!node->isInst()) continue;
        InstNode* inst = node->as<InstNode>();
        const InstId id = inst->id();
        if (!x86::Inst::isDefinedId(id)) continue;
        const InstControlFlow flow = x86::InstDB::infoById(id).controlFlow();
        if (flow == InstControlFlow::kCall) return false;
        if ((flow == InstControlFlow::kJump || flow == InstControlFlow::kBranch) &&
            (inst->opCount() == 0 || !inst->op(0).isLabel()))
            return false;
    }
    return true;
}

template <int N>
KernelEntry JitEmitter<X86Isa<N>>::compile(JitRuntime& runtime, ProgramSnapshot snapshot, u32 clocks) {
    if (clocks > 768) return nullptr;
    decodeSnapshot(snapshot);
    CodeHolder code;
    code.init(runtime.environment());
    EmitErrors errors;
    code.setErrorHandler(&errors);
    FileLogger logger;
    FILE* listing = nullptr;
    if (const char* dir = std::getenv("ZOA_JIT_DUMP")) {
        const u32 serial = listingSerial<N>.fetch_add(1);
        char path[1024];
        const int length =
            std::snprintf(path, sizeof path, "%s/kernel_%03u_clocks%u.asm", dir, serial, clocks);
        // A path that does not fit is not written at all, never under a cut name.
        if (length > 0 && static_cast<size_t>(length) < sizeof path) listing = std::fopen(path, "w");
        if (listing) {
            logger.setFile(listing);
            code.setLogger(&logger);
        }
    }
    KernelEntry entry = nullptr;
    {
        x86::Compiler cc(&code);
        {
            JitEmitter emitter(cc, snapshot, clocks);
            try {
                emitter.emit();
            } catch (...) {
                if (listing) std::fclose(listing);
                throw;
            }
        }
        const bool failed = errors.failed;
        const bool finalized = cc.finalize() == kErrorOk;
        if (finalized && !failed && !errors.failed && kernelCodeIsPlain(cc)) {
            if (runtime.add(&entry, &code) != kErrorOk) entry = nullptr;
        }
    }
    if (listing) std::fclose(listing);
    return entry;
}

template <int N>
KernelEntry compileKernel(JitRuntime& runtime, ProgramSnapshot snapshot, u32 clocks) {
    return JitEmitter<X86Isa<N>>::compile(runtime, std::move(snapshot), clocks);
}

template class X86Isa<0>;
template class X86Isa<17>;
template class X86Isa<18>;
template class X86Isa<19>;
template class JitEmitter<X86Isa<0>>;
template class JitEmitter<X86Isa<17>>;
template class JitEmitter<X86Isa<18>>;
template class JitEmitter<X86Isa<19>>;
template KernelEntry compileKernel<0>(JitRuntime&, ProgramSnapshot, u32);
template KernelEntry compileKernel<17>(JitRuntime&, ProgramSnapshot, u32);
template KernelEntry compileKernel<18>(JitRuntime&, ProgramSnapshot, u32);
template KernelEntry compileKernel<19>(JitRuntime&, ProgramSnapshot, u32);

}  // namespace zoa
