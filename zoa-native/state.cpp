// Ring layout, freeze, run-state allocation and the external-RAM transfer pipeline.
#include "zoa-native/state.h"

namespace zoa {

// Cell c lies at ring[c] when c is at or above the base and at ring[c + 256] when below it, so the
// 256 live cells form one unbroken run and callers index base + address without wrapping. Moving
// the base means copying the cells whose side of it changes. Both positions have to be 0..255.
void relocateRing(i32* ring, u32 from, u32 to) {
    if (from == to) return;
    // One step down changes sides for a single cell: from 40 to 39, cell 39 moves from ring[295]
    // to ring[39].
    if (from >= 1 && to == from - 1) {
        ring[to] = ring[to + 256];
        return;
    }
    // The wrapping step: cells 0..254 now lie below the base and move up by 256, while cell 255
    // stays.
    if (from == 0 && to == 255) {
        for (u32 c = 0; c < 255; ++c) ring[256 + c] = ring[c];
        return;
    }
    i32 cells[256];
    for (u32 c = 0; c < 256; ++c) cells[c] = ring[c < from ? c + 256 : c];
    for (u32 c = 0; c < 256; ++c) ring[c < to ? c + 256 : c] = cells[c];
}

// With bit 3 of the position set the ring stays put; otherwise the base drops by 16, modulo 256.
// So 0x2C stays, 0x25 becomes 0x15 and 0x05 becomes 0xF5.
void CoreRuntime::freeze() {
    const u32 p = iramPos;
    const u32 next = (p & 8) ? p : ((p - 16) & 0xFF);
    iramPos = next;
    relocateRing(iram, p, next);
}

// The trailing parentheses zero both arrays. eram gets plain pointers into stores that Runtime
// owns, so the copy made in EramRuntime::run works on the same arrays.
template <int N>
Runtime<N>::Runtime()
    : wordStore_(new u32[EramRuntime<N>::SIZE]()), companionStore_(new u16[EramRuntime<N>::SIZE]()) {
    eram.words = wordStore_.get();
    eram.companion = companionStore_.get();
}

template <int N>
Runtime<N>::~Runtime() {
    companionStore_.reset();
    wordStore_.reset();
}

// GRAM follows core 0's position, so the old value is read before freeze() changes it. Slots of
// core 1 index GRAM with their own iramPos, so both cores have to hold the same position.
template <int N>
void Runtime<N>::freezeCores() {
    const u32 old = cores[0].iramPos;
    cores[0].freeze();
    cores[1].freeze();
    relocateRing(gram, old, cores[0].iramPos);
}

// Moving the base back ages the contents by one address: when it goes from 40 to 39, a value
// written at address 3 (cell 43) is next read at address 4. A pending branch in jat is left alone.
template <int N>
void Runtime<N>::syncCores(bool step) {
    cores[0].pc = 0;
    cores[1].pc = 0;
    if (!step) return;
    const u32 old = cores[0].iramPos;
    for (CoreRuntime& c : cores) {
        const u32 p = c.iramPos;
        c.iramPos = (p - 1) & 0xFF;
        relocateRing(c.iram, p, c.iramPos);
    }
    relocateRing(gram, old, cores[0].iramPos);
}

// The ring compares cover all 512 words, leftovers outside the 256 live cells included, so
// runtimes with equal live cells can still differ here. The large arrays come last.
template <int N>
bool Runtime<N>::sameAs(const Runtime& o) const {
    if (!(cores[0] == o.cores[0] && cores[1] == o.cores[1])) return false;
    if (std::memcmp(gram, o.gram, sizeof gram) || std::memcmp(mul, o.mul, sizeof mul) ||
        std::memcmp(mbox, o.mbox, sizeof mbox))
        return false;
    if (irqSample != o.irqSample || irqChanged != o.irqChanged || dintState != o.dintState ||
        frameCycle != o.frameCycle || holdLatch != o.holdLatch)
        return false;
    if (!eram.sameRegisters(o.eram)) return false;
    return std::memcmp(eram.words, o.eram.words, sizeof(u32) * EramRuntime<N>::SIZE) == 0 &&
           std::memcmp(eram.companion, o.eram.companion, sizeof(u16) * EramRuntime<N>::SIZE) == 0;
}

// ---------------------------------------------------------------------------
// External RAM

template <int N>
bool EramRuntime<N>::sameRegisters(const EramRuntime& o) const {
    return rl == o.rl && wl == o.wl && vo == o.vo && rp == o.rp && rpn == o.rpn && wpn == o.wpn &&
           pos == o.pos && ea == o.ea && ioan == o.ioan && ho == o.ho && von == o.von && wln == o.wln &&
           cyc == o.cyc && cyccommit == o.cyccommit && csn == o.csn && csc == o.csc && ncc == o.ncc &&
           mc == o.mc && mn == o.mn && ac == o.ac && an == o.an && sc == o.sc && sn == o.sn && lea == o.lea &&
           rrn == o.rrn && dc == o.dc && mm == o.mm && cmp == o.cmp && sb == o.sb &&
           modeRaw20 == o.modeRaw20 && modeRaw00 == o.modeRaw00 && modeWide == o.modeWide &&
           latency == o.latency;
}

template <int N>
void EramRuntime<N>::clearRegisters() {
    rl = wl = 0;
    vo = 0;
    rp = rpn = wpn = 0;
    pos = ea = ioan = ho = von = 0;
    wln = 0;
    cyc = cyccommit = csn = csc = ncc = 0;
    mc = mn = ac = an = sc = sn = 0;
    lea = 0;
    rrn = 0;
    dc = 0;
}

// writePhase updates companion only when cmp is set, so words written uncompressed get their
// packed form here.
template <int N>
void EramRuntime<N>::reencode() {
    for (u32 i = 0; i < SIZE; ++i) companion[i] = packEram(static_cast<i32>(words[i]));
}

// The derived fields are stored, so this has to run after a change of mm, cmp or sb. Compression
// switches both raw flags off: mm = 0x20 with cmp set and sb clear gives latency 5 and no flag.
// startCommand turns latency into ncc, the earliest clock for the next start.
template <int N>
void EramRuntime<N>::updateMode() {
    modeRaw20 = (!cmp && mm == 0x20) ? 1 : 0;
    modeRaw00 = (!cmp && mm == 0) ? 1 : 0;
    modeWide = (sb || mm == 0x60) ? 1 : 0;
    if (mm == 0x60 || (sb && modeRaw20))
        latency = 8;
    else if (modeRaw00 && !sb)
        latency = 4;
    else
        latency = 5;
}

template <int N>
u16 EramRuntime<N>::readPackedAt(u32 a) const {
    return cmp ? companion[a & MASK] : packEram(static_cast<i32>(words[a & MASK]));
}

// Stores one half and keeps the other: 0xABCDEF over 0x123456 gives 0x123DEF after the low phase
// and 0xABCDEF after the high one. Compressed halves are bytes of the packed entry, and words then
// takes the decoded entry, so both arrays agree between phases too. modeRaw00 stores the whole
// word and ignores high.
template <int N>
[[gnu::always_inline]] inline void EramRuntime<N>::writePhase(u32 address, u32 high, i32 value) {
    const u32 a = address & MASK;
    i32 p = static_cast<i32>(words[a]);
    if (modeRaw00) {
        p = sext24(value);
    } else if (cmp) {
        const u16 c = packEram(value);
        const u16 old = companion[a];
        companion[a] = high ? static_cast<u16>((old & 0xFF) | (c & 0xFF00))
                            : static_cast<u16>((old & 0xFF00) | (c & 0xFF));
        p = eramValue(companion[a]);
    } else {
        const u32 m = high ? 0xFFF000u : 0xFFFu;
        p = sext24(static_cast<i32>((static_cast<u32>(p) & ~m) | (static_cast<u32>(value) & m)));
    }
    words[a] = static_cast<u32>(p);
}

// k counts from the command's start; the first tick comes from issue with k = 5. Data moves
// through rl and rp, and the arrays are not written here. With notLast false no data moves, but
// the transfer can still end.
template <int N>
void EramRuntime<N>::tickExtendedTransfer(u64 clock, bool notLast) {
    const u32 k = static_cast<u32>(clock - csc);
    const bool write = (mc & 0x18) == 0x10;
    u32 end;
    if (!sb) {
        // mm = 0x60: four nibble steps
        const i32 x = static_cast<i32>(k) - (write ? 1 : 0);
        // A read takes nibbles at k = 5, 6, 8 and 9, a write one clock later each. Packed 0xABCD
        // is read in the order D, C, B, A.
        const int shift = x == 5 ? 0 : x == 6 ? 4 : x == 8 ? 8 : x == 9 ? 12 : -1;
        end = write ? 10 : 9;
        if (shift >= 0 && notLast) {
            const u32 nib = 0xFu << shift;
            const u32 src = write ? (cmp ? packEram(wl) : static_cast<u32>(wl)) : readPackedAt(ea);
            if (cmp) {
                rp = static_cast<u16>((rp & ~nib) | (src & nib));
                rl = eramValue(rp);
            } else {
                rl = sext24(static_cast<i32>((static_cast<u32>(rl) & ~nib) | (src & nib)));
            }
        }
    } else if (modeRaw00) {
        end = 6;
        if (k == 6 && notLast && !write && cmp) rl = eramValue(rp);
    } else {
        end = 10;
        if ((k == 6 || k == 10) && notLast) {
            const u32 mask = k == 6 ? (cmp ? 0xFFu : 0xFFFu) : (cmp ? 0xFF00u : 0xFFF000u);
            if (write) {
                if (mm != 0x60) {
                    if (cmp) {
                        rp = static_cast<u16>((rp & ~mask) | (packEram(wl) & mask));
                        rl = eramValue(rp);
                    } else {
                        rl = sext24(
                            static_cast<i32>((static_cast<u32>(rl) & ~mask) | (static_cast<u32>(wl) & mask)));
                    }
                }
            } else if (cmp) {
                rl = eramValue(rp);
            }
        }
    }
    if (k >= end) ac = 0;
}

// Outside the wide modes, a command started at clock 100 is issued at 105, handles its low half at
// 106 and its high half at cyccommit = 107, where ac drops. With modeRaw00 the commit is at 106.
template <int N>
[[gnu::always_inline]] inline void EramRuntime<N>::stages(u64 h, bool last) {
    const bool write = (mc & 0x18) == 0x10;
    if (modeWide) {
        tickExtendedTransfer(h, !last);
    } else if (modeRaw00) {
        if (h == cyccommit) {
            if (write) rl = sext24(wl);
            ac = 0;
        }
    } else if (modeRaw20) {
        if (h + 1 == cyccommit) {
            if (write) {
                // The low half comes from wln, latched at issue, the high half from wl as it
                // stands at commit, so a change of wl in between reaches just the high half. A
                // back-to-back command (sc) makes no low store.
                if (!last && !sc) writePhase(lea, 0, wln);
                rl = sext24(wl);
            } else {
                // Multiplying by 4097 copies the low 12 bits into both halves: 0x123 gives
                // 0x123123.
                rl = sext24(static_cast<i32>((static_cast<u32>(rrn) & 0xFFF) * 4097));
            }
        }
        if (h == cyccommit) {
            if (write) {
                if (!last) {
                    writePhase(ea, 1, wl);
                    rl = sext24(static_cast<i32>((static_cast<u32>(wl >> 12) << 12) |
                                                 (static_cast<u32>(rl) & 0xFFF)));
                }
            } else if (!last) {
                rl =
                    sext24(static_cast<i32>((words[ea & MASK] & 0xFFF000) | (static_cast<u32>(rrn) & 0xFFF)));
            }
            ac = 0;
        }
    } else if (cmp) {
        if (h + 1 == cyccommit) {
            if (write) {
                if (!last && !sc) writePhase(lea, 0, wln);
                const u16 c = packEram(wl);
                wpn = static_cast<u16>((c & 0xFF00) | (wpn & 0xFF));
                rp = c;
                rl = eramValue(c);
            } else {
                rp = static_cast<u16>((rpn & 0xFF) * 257);
                rl = eramValue(rp);
            }
        }
        if (h == cyccommit) {
            if (!last) {
                if (write) {
                    wpn = static_cast<u16>((packEram(wl) & 0xFF00) | (wpn & 0xFF));
                    writePhase(ea, 1, wl);
                    rp = static_cast<u16>((wpn & 0xFF00) | (rp & 0xFF));
                } else {
                    rp = static_cast<u16>((companion[ea & MASK] & 0xFF00) | (rpn & 0xFF));
                }
                rl = eramValue(rp);
            }
            ac = 0;
        }
    } else if (h == cyccommit) {
        // compression switched off while mm is 0x40
        if (write)
            writePhase(ea, 0, wln);
        else
            rl = sext24(static_cast<i32>(words[ea & MASK]));
        ac = 0;
    }
}

// Runs five clocks after the command's start and turns the assembled command into the transfer in
// flight. mn, sn, csn, ioan and von have to be used up before the end, where startCommand may
// overwrite them for the next command.
template <int N>
[[gnu::always_inline]] inline void EramRuntime<N>::issue(u64 h, u32 e, bool free, bool last) {
    const u64 old = csc;
    ac = 1;
    an = 0;
    mc = mn;
    sc = sn;
    csc = csn;
    cyccommit = csn + (modeRaw00 ? ERAM_COMMIT_STAGE_RAW_SINGLE : ERAM_COMMIT_STAGE);
    wln = wl;
    wpn = packEram(wl);

    u32 v;
    if ((mc & 0x18) == 0x18) {
        ho = ioan & 0x100;
        u32 m = 0;
        // A set lowest bit in a 5-bit group of ioan clears that group of pos: ioan = 0x21 clears
        // groups 0 and 1, so pos 0x12345 becomes 0x12000 before von is added.
        for (u32 k = 0; k < 4; ++k) m |= (0u - ((ioan >> (5 * k)) & 1)) & (0x1Fu << (5 * k));
        v = (pos & ~m) + von + ((ioan >> 1) & 1);
    } else {
        v = pos + (ioan & 0x3FFFF);
    }
    const u32 prevEa = ea;
    ea = (v + (ho ? 0x40000u : 0u)) & 0x7FFFF;
    // On the frame's last clock the low-half address takes just 9 new bits: v = 0x678 after ea =
    // 0x12345 gives lea = 0x12278.
    lea = last ? ((v & 0x1FF) | (prevEa & ~0x1FFu)) : ea;

    const bool write = (mc & 0x18) == 0x10;
    if (modeWide) {
        tickExtendedTransfer(h, !last);
    } else if (modeRaw00) {
        if (!last) {
            if (write) {
                writePhase(ea, 0, wl);
                rl = sext24(wln);
            } else {
                rl = sext24(static_cast<i32>(words[ea & MASK]));
            }
        }
        if (!write) ac = 0;
    } else if (cmp) {
        if (write) {
            rp = static_cast<u16>((rp & 0xFF00) | (wpn & 0xFF));
            rl = eramValue(rp);
        } else {
            const u16 l = companion[lea & MASK];
            rpn = l;
            if (sc) {
                rpn = static_cast<u16>((l >> 8) * 257);
                rp = static_cast<u16>((rp & 0xFF00) | (l >> 8));
                rl = eramValue(rp);
            } else if (csn - old > 12) {
                rp = static_cast<u16>((rp & 0xFF00) | (l & 0xFF));
                rl = eramValue(rp);
            }
        }
    } else if (modeRaw20) {
        const i32 m = write ? wl : static_cast<i32>(words[lea & MASK]);
        rrn = m;
        rl = sext24(static_cast<i32>((static_cast<u32>(rl >> 12) << 12) | (static_cast<u32>(m) & 0xFFF)));
    }

    if (dc != 0) {
        // the deferred command started a clock ago: this field is its first address part
        startCommand(dc, h - 1, true);
        // Has to follow startCommand, which zeroes ioan and von. The next clock is then l = 2 of
        // the new command.
        ioan = e;
        von = (vo >> 12) & 0x1F;
        dc = 0;
    } else if (free && (e & 0x18)) {
        // At latency 5, ncc falls on this very clock, so the field of the issue clock can start
        // the next command. At latency 4 it falls a clock earlier, and the start comes through dc
        // instead.
        startCommand(static_cast<u8>(e), h, true);
    }
}

template <int N>
[[gnu::always_inline]] inline void EramRuntime<N>::addressPart(u32 e, u32 l) {
    // vo is read anew for each part, so a change of vo during a command affects just the groups
    // still to come.
    const u32 k = 5 * (l - 1);
    ioan += e << k;
    von |= (vo >> 12) & (0x1Fu << k) & 0x3FFFF;
}

template <int N>
[[gnu::always_inline]] inline void EramRuntime<N>::startCommand(u8 field, u64 start, bool backToBack) {
    an = 1;
    sn = backToBack ? 1 : 0;
    mn = field;
    csn = start;
    ncc = start + latency;
    ioan = 0;
    von = 0;
}

template <int N>
void EramRuntime<N>::step(u32 f, u32 e, bool run1) {
    stepOnce(f, e, run1);
}

template <int N>
void EramRuntime<N>::run(u32 from, u32 to, const u8* controls) {
    // On a copy that nothing else can reach, so that its registers stay in
    // machine registers across the stores into the arrays.
    EramRuntime r = *this;
    u32 f = from;
    // Outside the extended modes, from a state the pipeline reaches by its own
    // steps (a command being addressed is 1 to 5 clocks past its start, and a
    // deferred field belongs to one), each command runs as a unit: its
    // address clocks, then its issue. Clocks outside a command test only for
    // a start and for the stages of the transfer in flight.
    if (!r.modeWide) {
        while (f < to) {
            if (r.an) {
                u32 l = static_cast<u32>(r.cyc - r.csn);
                // Leaves the command to the loop below if its issue would fall at to or beyond:
                // from l = 1 at f = 10 the issue is at f = 14, so to must be at least 15. The unit
                // passes last = false and so matches stepOnce for clocks other than 757.
                if (r.csn > r.cyc || l < 1 || l > 5 || f + (5 - l) >= to) break;
                for (; l <= 4; ++l, ++f) {
                    const u32 e = controls[f];
                    const u64 h = r.cyc++;
                    r.addressPart(e, l);
                    if (l == 4 && (e & 0x18) && f < 755 && h >= r.ncc) r.dc = static_cast<u8>(e);
                    if (r.ac) r.stages(h, false);
                }
                const u32 e = controls[f];
                const u64 h = r.cyc++;
                if (r.ac) r.stages(h, false);
                r.issue(h, e, f < 755 && h >= r.ncc, false);
                ++f;
                continue;
            }
            if (r.dc != 0) break;
            const u32 e = controls[f];
            const u64 h = r.cyc++;
            if ((e & 0x18) && f < 755 && h >= r.ncc) r.startCommand(static_cast<u8>(e), h, false);
            if (r.ac) r.stages(h, false);
            ++f;
        }
    }
    for (; f < to; ++f) {
        const u32 e = controls[f];
        // As the interpreter's own check: nothing to start, nothing being
        // addressed and no commit due this clock.
        if (e == 0 && !r.an && r.dc == 0 && (!r.ac || (!r.modeWide && r.cyc + 1 < r.cyccommit)))
            ++r.cyc;
        else
            r.stepOnce(f, e, true);
    }
    *this = r;
}

template <int N>
[[gnu::always_inline]] inline void EramRuntime<N>::stepOnce(u32 f, u32 e, bool run1) {
    const bool canStart = f < 755 && run1;
    const bool last = f == 757;
    const u64 h = cyc;
    const u64 l = h - csn;
    if (e == 0 && !ac && !an && dc == 0) {
        cyc = h + 1;
        return;
    }
    cyc = h + 1;
    const bool free = canStart && h >= ncc;
    if (free && !an && (e & 0x18)) {
        startCommand(static_cast<u8>(e), h, false);
        if (ac) stages(h, last);
        return;
    }
    if (an && l >= 1 && l <= 4) addressPart(e, static_cast<u32>(l));
    // This field is the fourth address part and also starts the next command. It waits in dc
    // because mn and csn still belong to the command being addressed.
    if (free && an && l == 4 && (e & 0x18)) dc = static_cast<u8>(e);
    // The old transfer's stages come before issue, which overwrites mc, sc, csc, lea and
    // cyccommit.
    if (ac) stages(h, last);
    if (an && l == 5) issue(h, e, free, last);
}

#define ZOA_INSTANTIATE(N)          \
    template struct EramRuntime<N>; \
    template struct Runtime<N>;
// The members are defined in this source file, so a size without a line here does not link.
ZOA_INSTANTIATE(0)
ZOA_INSTANTIATE(17)
ZOA_INSTANTIATE(18)
ZOA_INSTANTIATE(19)
#undef ZOA_INSTANTIATE

}  // namespace zoa
