// Core 1's external-RAM pipeline as kernel code: the value fragments, the
// sink that writes the code of each clock for eramClock, and the emitter's
// steps that run it.
#include "zoa-native/emitter.h"
#include "zoa-native/kernel_layout.h"

namespace zoa {

using namespace asmjit;
using namespace kernel_layout;
using x86::Gp;
using x86::Mem;

void emitSext24(x86::Compiler& cc, const Gp& r) {
    cc.shl(r, 8);
    cc.sar(r, 8);
}

bool hostHasBmi2() { return CpuInfo::host().features().x86().hasBMI2(); }
bool hostHasBmi1() { return CpuInfo::host().features().x86().hasBMI(); }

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

    // frame: the kernel frame's header, where the kernel keeps it.
    // companion: the companion array's base in a register, or none (it is
    // loaded from the frame at each access).
    // knownHo: what this code has set ho to on its way here (-1: not set),
    // kept current by the issues; null where it is not followed.
    EramCode(x86::Compiler& compiler, const Gp& state, const Mem& frame, const EramMode& m, i32 clockOffset,
             const Gp& companion = Gp(), i32* knownHo = nullptr)
        : cc(compiler),
          state_(state),
          frame_(frame),
          companion_(companion),
          knownHo_(knownHo),
          mode(m),
          hOffset(clockOffset),
          bmi2_(hostHasBmi2()) {}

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
                    const Gp i = loadIndex(OFF_EA);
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
        if ((field & 0x18) == 0x18) {
            u32 m = 0;
            for (u32 k = 0; k < 4; ++k)
                if ((ioan >> (5 * k)) & 1) m |= 0x1Fu << (5 * k);
            cc.mov(field32(OFF_HO), ioan & 0x100);
            cc.and_(v, ~m);
            cc.add(v, von);
            if ((ioan >> 1) & 1) cc.add(v, 1);
            if (knownHo_) *knownHo_ = static_cast<i32>(ioan & 0x100);
        } else if (ioan & 0x3FFFF) {
            cc.add(v, ioan & 0x3FFFF);
        }
        // The bank: known where this code set ho earlier on its way, else read.
        const i32 ho = (field & 0x18) == 0x18 ? static_cast<i32>(ioan & 0x100) : knownHo_ ? *knownHo_ : -1;
        const Gp ea = cc.newUInt32();
        if (ho == 0) {
            cc.mov(ea, v);
        } else if (ho > 0) {
            cc.lea(ea, x86::ptr(v.r64(), 0x40000));
        } else {
            const Gp bank = cc.newUInt32();
            cc.xor_(bank, bank);
            cc.cmp(field32(OFF_HO), 0);
            cc.setne(bank.r8());
            cc.shl(bank, 18);
            cc.lea(ea, x86::ptr(v.r64(), bank.r64()));
        }
        cc.and_(ea, 0x7FFFF);
        if (MASK == 0x7FFFF) masked_ = ea;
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
                    if (!last && !backToBack) writePhase(loadIndex(OFF_LEA), false, load32(OFF_WLN));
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
                    writePhase(loadIndex(OFF_EA), true, wl);
                    const Gp rl = load32(OFF_RL);
                    cc.and_(rl, 0xFFF);
                    cc.and_(wl, ~0xFFFu);
                    cc.or_(rl, wl);
                    emitSext24(cc, rl);
                    cc.mov(field32(OFF_RL), rl);
                } else {
                    const Gp w = word(loadIndex(OFF_EA));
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
                        writePhase(loadIndex(OFF_LEA), false, load32(OFF_WLN), load16(OFF_WPN));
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
                        bothPhases(loadIndex(OFF_EA), wpn);
                    else
                        writePhase(loadIndex(OFF_EA), true, wl, packed);
                    rp = load16(OFF_RP);
                    cc.and_(rp, 0xFF);
                    cc.or_(rp, c);
                } else {
                    rp = companion(loadIndex(OFF_EA));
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
                writePhase(loadIndex(OFF_EA), false, load32(OFF_WLN));
            } else {
                const Gp r = word(loadIndex(OFF_EA));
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
    Mem frameField(i32 o) const {
        Mem m = frame_.cloneAdjusted(o);
        m.setSize(8);
        return m;
    }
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
    // The index of the address in a field, reduced in the register it is loaded into.
    Gp loadIndex(i32 o) {
        const Gp i = load32(o);
        cc.and_(i, MASK);
        masked_ = i;
        return i;
    }
    Gp index(const Gp& address) {
        if (address == masked_) return address;
        const Gp i = cc.newUInt32();
        cc.mov(i, address);
        cc.and_(i, MASK);
        return i;
    }
    Gp wordsBase() {
        const Gp b = cc.newUInt64();
        cc.mov(b, frameField(K_ERAM_WORDS));
        return b;
    }
    Gp companionBase() {
        if (companion_.isValid()) return companion_;
        const Gp b = cc.newUInt64();
        cc.mov(b, frameField(K_ERAM_COMPANION));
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
            src = companion(loadIndex(OFF_EA));
        } else {
            const Gp w = word(loadIndex(OFF_EA));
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
    Mem frame_;
    Gp companion_;
    i32* knownHo_;
    EramMode mode;
    i32 hOffset;
    bool bmi2_;
    bool packedLatchCached_ = false;
    bool latchLater_ = false;
    bool inGraph_ = false;
    bool previousInGraph_ = false;
    // An address of this clock's code that is its own index already.
    Gp masked_;
};

}  // namespace

template <int N>
void emitEramWritePhase(x86::Compiler& cc, const EramMode& mode, const Gp& runtime, const Gp& frame,
                        const Gp& address, bool high, const Gp& value) {
    EramCode<N> code(cc, runtime, x86::ptr(frame), mode, 0);
    code.writePhaseAt(address, high, value);
}
template void emitEramWritePhase<17>(x86::Compiler&, const EramMode&, const Gp&, const Gp&, const Gp&, bool,
                                     const Gp&);
template void emitEramWritePhase<18>(x86::Compiler&, const EramMode&, const Gp&, const Gp&, const Gp&, bool,
                                     const Gp&);
template void emitEramWritePhase<19>(x86::Compiler&, const EramMode&, const Gp&, const Gp&, const Gp&, bool,
                                     const Gp&);

template <int N>
void JitEmitter<X86Isa<N>>::emitEramClock(const CoreProgram::State& state, i32 clockOffset, u32 tailClock) {
    if constexpr (N != 0) {
        const bool tail = tailClock != 0;
        const bool last = tailClock == 757;
        const u32 e = !tail && state.pc <= 767 ? snapshot.decoded[1024 + state.pc].eramControl : 0;
        EramCode<N> code(this->cc, this->roles[STATE], this->frameField(0, 8), eramMode, clockOffset,
                         this->roles[ERAM_COMPANION], tail ? nullptr : &knownHo);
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
        EramCode<N> code(this->cc, this->roles[STATE], this->frameField(0, 8), eramMode, 0);
        code.offsetBits(static_cast<u32>(c.phase - 1));
    } else {
        (void)state;
    }
}

template <int N>
void JitEmitter<X86Isa<N>>::saveEram(const CoreProgram::Controller& c) {
    if constexpr (N != 0) {
        EramCode<N> code(this->cc, this->roles[STATE], this->frameField(0, 8), eramMode, 0);
        code.save(c);
    } else {
        (void)c;
    }
}

template void JitEmitter<X86Isa<0>>::emitEramClock(const CoreProgram::State&, i32, u32);
template void JitEmitter<X86Isa<17>>::emitEramClock(const CoreProgram::State&, i32, u32);
template void JitEmitter<X86Isa<18>>::emitEramClock(const CoreProgram::State&, i32, u32);
template void JitEmitter<X86Isa<19>>::emitEramClock(const CoreProgram::State&, i32, u32);
template void JitEmitter<X86Isa<0>>::saveOffsetBits(const CoreProgram::State&);
template void JitEmitter<X86Isa<17>>::saveOffsetBits(const CoreProgram::State&);
template void JitEmitter<X86Isa<18>>::saveOffsetBits(const CoreProgram::State&);
template void JitEmitter<X86Isa<19>>::saveOffsetBits(const CoreProgram::State&);
template void JitEmitter<X86Isa<0>>::saveEram(const CoreProgram::Controller&);
template void JitEmitter<X86Isa<17>>::saveEram(const CoreProgram::Controller&);
template void JitEmitter<X86Isa<18>>::saveEram(const CoreProgram::Controller&);
template void JitEmitter<X86Isa<19>>::saveEram(const CoreProgram::Controller&);

}  // namespace zoa
