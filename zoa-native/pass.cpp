// The two fast frame runs: one core's whole frame for the sequential run, and
// both cores clock by clock for the frame run. The registers the slots change
// are held in locals (a Lane per core) for the whole run; they go back to the
// core state only around the slots that take the full path (control
// operations), which run through Interpreter::executeSlot.
#include <algorithm>
#include <bit>
#include <cstring>

#include "zoa-native/zoa.h"

namespace zoa {

namespace {

// The number of clocks from 0 up to the first at which a GRAM slot of core 0
// (gram) meets one of core 1 (busy), at most count.
u32 firstConflict(const u8* gram, const u8* busy, u32 count) {
    u32 j = 0;
    for (; j + 8 <= count; j += 8) {
        u64 g, b;
        std::memcpy(&g, gram + j, 8);
        std::memcpy(&b, busy + j, 8);
        if (const u64 m = g & b) return j + static_cast<u32>(std::countr_zero(m)) / 8;
    }
    for (; j < count; ++j)
        if (gram[j] & busy[j]) return j;
    return count;
}

// A core's changing registers. The accumulators are kept as running sums
// (wrapped to 30 bits where they are pushed or read as a sign, which gives
// the same values since the wrap is a reduction modulo 2^30), their histories
// as rings of four indexed by the push count `t`: the value three pushes ago
// is at (t + 1) & 3. The six condition registers share one word, so that the
// common case, no condition under way, is one test.
struct Lane {
    // cond: skP in bits 0..15, skN 16..31, prR 32..39, prV 40..47, cmpP 48..55, cmpN 56..63.
    static constexpr u64 BUSY = 0x00FF00FFFFFFFFFFull;     // skP, skN, prR, cmpP
    static constexpr u64 PENDING = 0x00FF00FF00000000ull;  // prR, cmpP

    i32 a, b;
    i32 ringA[4], ringB[4];
    u32 t;
    i32 outMaskA, outMaskB;  // 0 while the accumulator's output is cleared
    u32 headA, headB;
    u32 pc;
    i32 jat, jto, lmi;
    u32 lm30;
    u64 cond;

    static constexpr u64 packCondition(u32 skP, u32 skN, u32 prR, u32 prV, u32 cmpP, u32 cmpN) {
        return u64{skP} | u64{skN} << 16 | u64{prR} << 32 | u64{prV} << 40 | u64{cmpP} << 48 |
               u64{cmpN} << 56;
    }
    u32 skP() const { return static_cast<u32>(cond & 0xFFFF); }
    u32 skN() const { return static_cast<u32>((cond >> 16) & 0xFFFF); }
    u32 prR() const { return static_cast<u32>((cond >> 32) & 0xFF); }
    u32 prV() const { return static_cast<u32>((cond >> 40) & 0xFF); }
    u32 cmpP() const { return static_cast<u32>((cond >> 48) & 0xFF); }
    u32 cmpN() const { return static_cast<u32>(cond >> 56); }

    [[gnu::always_inline]] void take(const CoreRuntime& k) {
        auto load = [](const Accumulator& r, i32* ring) {
            const u32 h = r.head;
            ring[1] = r.hist[h];
            ring[2] = r.hist[h == 2 ? 0 : h + 1];
            ring[3] = r.hist[h == 0 ? 2 : h - 1];
            ring[0] = 0;
        };
        a = k.accA.acc;
        b = k.accB.acc;
        load(k.accA, ringA);
        load(k.accB, ringB);
        t = 0;
        outMaskA = k.accA.oc ? 0 : -1;
        outMaskB = k.accB.oc ? 0 : -1;
        headA = k.accA.head;
        headB = k.accB.head;
        pc = k.pc;
        jat = k.jat;
        jto = k.jto;
        lmi = k.lmi;
        lm30 = k.lm30;
        cond = packCondition(k.skP, k.skN, k.prR, k.prV, k.cmpP, k.cmpN);
    }

    [[gnu::always_inline]] void put(CoreRuntime& k) const {
        auto store = [this](Accumulator& r, u32 head, i32 acc, const i32* ring) {
            const u32 h = (head + t) % 3;
            r.acc = wrap30(acc);
            r.head = h;
            r.hist[h] = ring[(t + 1) & 3];
            r.hist[h == 2 ? 0 : h + 1] = ring[(t + 2) & 3];
            r.hist[h == 0 ? 2 : h - 1] = ring[(t + 3) & 3];
        };
        store(k.accA, headA, a, ringA);
        store(k.accB, headB, b, ringB);
        k.pc = pc;
        k.jat = jat;
        k.jto = jto;
        k.lmi = lmi;
        k.lm30 = static_cast<u8>(lm30);
        k.skP = static_cast<u16>(skP());
        k.skN = static_cast<u16>(skN());
        k.prR = static_cast<u8>(prR());
        k.prV = static_cast<u8>(prV());
        k.cmpP = static_cast<u8>(cmpP());
        k.cmpN = static_cast<u8>(cmpN());
    }

    [[gnu::always_inline]] void advance() {
        ringA[t & 3] = wrap30(a);
        ringB[t & 3] = wrap30(b);
        ++t;
    }
    // u pushes of unchanged accumulators, u >= 3.
    [[gnu::always_inline]] void advanceMany(u32 u) {
        for (u32 i = 0; i < 4; ++i) {
            ringA[i] = wrap30(a);
            ringB[i] = wrap30(b);
        }
        t += u;
    }

    // Interpreter::finishCondition on the lane. With no condition under way
    // and none starting it changes nothing.
    void finishCondition(u32 start) {
        if ((cond & BUSY) | start) cond = finished(cond, a, start);
    }
    // The condition word after finishCondition, with A's running sum a, for
    // a condition under way or starting (with none, nothing changes): every
    // register moves one step, a pending compare loads the predicate and the
    // skip patterns, and a predicate due now becomes cmpN.
    [[gnu::always_inline]] static u64 finished(u64 cond, i32 a, u32 start) {
        const u64 pending = ((cond >> 48) & 0xFF) != 0 ? 1 : 0;
        const u64 negative = (static_cast<u32>(a) >> 29) & 1;  // the sign of wrap30(a)
        // skP, skN, prR and prV shifted right within their fields; cmpP and cmpN cleared.
        const u64 shifted = (cond >> 1) & 0x00007F7F7FFF7FFFull;
        const u64 loaded = (0 - pending) & packCondition(0x18, 0x1E0, 4, 0, 0, 0);
        const u64 cmpN = (cond >> 32) & 1 ? (cond >> 40 & 1) << 56 : cond & 0xFF00000000000000ull;
        return shifted | loaded | (pending & negative) << 42 | u64{start} << 48 | cmpN;
    }
    // u slots without an operation skipped at once (no compare or predicate pending).
    void skipConditions(u32 u) {
        const u32 skP1 = u > 15 ? 0 : skP() >> u, skN1 = u > 15 ? 0 : skN() >> u;
        cond = (cond & ~0xFFFFFFFFull) | skP1 | u64{skN1} << 16;
    }

    // A slot that holds no operation, or the GRAM wait.
    [[gnu::always_inline]] void idleSlot() {
        if (cond & BUSY) finishCondition(0);
        lm30 = 0;
        advance();
    }

    i32 outA() const { return ringA[(t + 1) & 3] & outMaskA; }
    i32 outB() const { return ringB[(t + 1) & 3] & outMaskB; }

    // A coefficient slot (Interpreter::executeSlot's Coefficient case) on the
    // lane. coefficient: the slot's coefficient register value, already in
    // the form its control byte asks for; lct is the core's, outside the lane.
    [[gnu::always_inline]] void coefficientSlot(const SlotOp& op, const i32* iram, i32* target,
                                                i32 coefficient, u8& lct) {
        const u32 kb = static_cast<u8>(op.coefficient);
        i32 y = (iram[op.address] & op.inputMask) | op.immediate;
        if (kb & 4) {
            const i32 h = op.destB ? ringB[(t + 1) & 3] : ringA[(t + 1) & 3];
            const i32 v = coefficientStore(kb, h, (op.destB ? outMaskB : outMaskA) == 0);
            target[op.address] = v;
            y = v;
        }
        lct = static_cast<u8>(kb & 0x18);
        const i32 z = static_cast<i8>((coefficient >> 16) & 0xFF);
        const u32 skip = (cmpN() & 1) ? skN() : skP();
        const i32 keep = static_cast<i32>((skip & 1) ^ 1) * -1;
        const i32 p = (mulWrap(z, sext24(y)) >> op.shift) & keep;
        if (op.destB)
            b = addWrap(p, b & op.accMask);
        else
            a = addWrap(p, a & op.accMask);
        if (cond & BUSY) finishCondition(0);
        lmi = y & keep;
        lm30 = 1;
        advance();
    }

    // Interpreter::runCommonSlot on the lane. places: a scratch row, IRAM and
    // GRAM, each at the ring position. Unlike the clock step's form this one
    // branches on the slot's flags: a program runs the same slots every frame,
    // and the branch predictor learns their sequence, where a branch-free form
    // pays for every candidate on every slot.
    [[gnu::always_inline]] void commonSlot(const SlotOp& op, const i32* iram, const i32* gram,
                                           i32* const places[3]) {
        i32 y;
        switch (op.base) {
            case SlotOp::Input:
                y = (iram[op.address] & op.inputMask) | op.immediate;
                break;
            case SlotOp::Output:
                y = sat24(op.sourceB ? outB() : outA());
                break;
            case SlotOp::GramWord:
                y = gram[op.address];
                break;
            default:
                y = sext24(outA());
                break;
        }
        if (op.shaped) y = op.shape(y);
        if (op.store)
            places[op.store][op.address] = op.storeOperand ? y : sat24(op.sourceB ? outB() : outA());
        const i32 product = mulWrap(op.coefficient, sext24(y)) >> op.shift;
        if (((cond & BUSY) | op.start) == 0) {
            // No condition pending: nothing is skipped and the condition
            // registers stay as they are.
            if (op.destB)
                b = addWrap(product, b & op.accMask);
            else
                a = addWrap(product, a & op.accMask);
            lmi = y;
        } else {
            const u32 skip = (cmpN() & 1) ? skN() : skP();
            const i32 keep = static_cast<i32>((skip & 1) ^ 1) * -1;
            const i32 p = product & keep;
            if (op.destB)
                b = addWrap(p, b & op.accMask);
            else
                a = addWrap(p, a & op.accMask);
            finishCondition(op.start);
            lmi = y & keep;
        }
        lm30 = 0;
        advance();
    }

    // Up to `count` slots from pc on, for as long as they have a form (no
    // jump is due within them; the caller has cut `count` at core 0's first
    // GRAM wait). Returns the number run.
    //
    // The sums, the condition word and the histories are locals here, not
    // the lane's fields (which the IRAM and GRAM stores might alias, so each
    // slot would reload and store them). The histories hold the running sums
    // unwrapped, wrapped where they are read. Masked: an accumulator's output
    // is held clear. Kept out of corePass so that these locals get the
    // registers.
    //
    // A coefficient slot reads its MUL register at its clock (a MUL write of
    // this stretch may precede it); vo, which no slot of a stretch changes,
    // gives coefVo, the value of coefficient register 6. lct: the core's.
    template <bool Masked>
    [[gnu::noinline]] u32 stretch(const SeqOp* ops, const u32 count, i32* const iram, i32* const gram,
                                  i32* const mul, const i32 coefVo, u8* const lct) {
        i32 hA[768 + 3], hB[768 + 3];
        hA[0] = ringA[(t + 1) & 3];
        hA[1] = ringA[(t + 2) & 3];
        hA[2] = ringA[(t + 3) & 3];
        hB[0] = ringB[(t + 1) & 3];
        hB[1] = ringB[(t + 2) & 3];
        hB[2] = ringB[(t + 3) & 3];
        i32 ra = a, rb = b, ly = lmi;
        u64 cd = cond;
        const i32 maskA = outMaskA, maskB = outMaskB;
        u32 j = 0;
        for (; j < count; ++j) {
            const SeqOp& op = ops[j];
            // The slot with its form fixed: K the kind, D destB, S sourceB, I the immediate.
            auto run = [&]<u32 K, bool D, bool S, bool I>() __attribute__((always_inline)) {
                auto out = [&](bool fromB) __attribute__((always_inline)) {
                    const i32 h = wrap30(fromB ? hB[j] : hA[j]);
                    return Masked ? h & (fromB ? maskB : maskA) : h;
                };
                auto input = [&]() __attribute__((always_inline)) {
                    return I ? op.immediate : iram[op.address];
                };
                i32 y, z = op.coefficient;
                if constexpr (K == SeqOp::Mac || K == SeqOp::MulMac || K == SeqOp::Condition) {
                    if constexpr (K == SeqOp::MulMac) mul[op.immediate & 7] = sat24(out(op.immediate & 8));
                    y = K == SeqOp::MulMac ? iram[op.address] : input();
                } else if constexpr (K == SeqOp::Invert) {
                    y = ~input() & 0x7FFFFF;
                } else if constexpr (K == SeqOp::StoreIram || K == SeqOp::StoreGramFeed) {
                    y = sat24(out(S));
                    (K == SeqOp::StoreIram ? iram : gram)[op.address] = y;
                } else if constexpr (K == SeqOp::LoadGram) {
                    y = gram[op.address];
                } else if constexpr (K == SeqOp::StoreGram) {
                    gram[op.address] = sat24(out(S));
                    y = input();
                } else if constexpr (K == SeqOp::StoreRaw) {
                    y = sext24(out(false));
                    iram[op.address] = y;
                } else if constexpr (K == SeqOp::Coefficient) {
                    const u32 kb = static_cast<u8>(op.coefficient);
                    if constexpr (S) {
                        const i32 h = wrap30(D ? hB[j] : hA[j]);
                        y = coefficientStore(kb, h, Masked && (D ? maskB : maskA) == 0);
                        iram[op.address] = y;
                    } else {
                        y = input();
                    }
                    *lct = static_cast<u8>(kb & 0x18);
                    const i32 v = op.product == 6 ? coefVo : mul[op.product];
                    z = static_cast<i8>(coefficientForm(v, kb & 0x18) >> 16);
                } else if constexpr (K == SeqOp::StoreClamped) {
                    const i32 s = sat24(out(false));
                    y = s & ~(s >> 31);
                    iram[op.address] = y;
                } else {
                    const i32 s = sat24(out(false));
                    iram[op.address] = s;
                    y = K == SeqOp::Magnitude ? s ^ (s >> 31) : (s ^ ~(s >> 31)) & 0x7FFFFF;
                }
                const i32 product = K == SeqOp::Mac && I ? op.product : mulWrap(z, sext24(y)) >> op.shift;
                i32& acc = D ? rb : ra;
                if (K != SeqOp::Condition && (cd & BUSY) == 0) {
                    // No condition under way: nothing is skipped and the
                    // condition registers stay as they are.
                    acc = addWrap(product, acc & op.accMask);
                    ly = y;
                } else {
                    const u32 sk = (cd >> 56) & 1 ? static_cast<u32>(cd >> 16) : static_cast<u32>(cd);
                    const i32 keep = static_cast<i32>(sk & 1) - 1;
                    acc = addWrap(product & keep, acc & op.accMask);
                    cd = finished(cd, ra, K == SeqOp::Condition);
                    ly = y & keep;
                }
            };
            switch (op.form) {
#define ZOA_FORM(K, D, S, I)                                         \
    case SeqOp::code(SeqOp::K, D, S, I):                             \
        run.template operator()<SeqOp::K, D != 0, S != 0, I != 0>(); \
        break;
#define ZOA_FORMS_DI(K)  \
    ZOA_FORM(K, 0, 0, 0) \
    ZOA_FORM(K, 0, 0, 1) \
    ZOA_FORM(K, 1, 0, 0) \
    ZOA_FORM(K, 1, 0, 1)
#define ZOA_FORMS_DS(K)  \
    ZOA_FORM(K, 0, 0, 0) \
    ZOA_FORM(K, 0, 1, 0) \
    ZOA_FORM(K, 1, 0, 0) \
    ZOA_FORM(K, 1, 1, 0)
#define ZOA_FORMS_D(K)   \
    ZOA_FORM(K, 0, 0, 0) \
    ZOA_FORM(K, 1, 0, 0)
                ZOA_FORMS_DI(Mac)
                ZOA_FORMS_D(MulMac)
                ZOA_FORMS_DI(Condition)
                ZOA_FORMS_DI(Invert)
                ZOA_FORMS_DS(StoreIram)
                ZOA_FORMS_D(LoadGram)
                ZOA_FORMS_DS(StoreGram)
                ZOA_FORM(StoreGram, 0, 0, 1)
                ZOA_FORM(StoreGram, 0, 1, 1)
                ZOA_FORM(StoreGram, 1, 0, 1)
                ZOA_FORM(StoreGram, 1, 1, 1)
                ZOA_FORMS_DS(StoreGramFeed)
                ZOA_FORMS_D(StoreRaw)
                ZOA_FORMS_D(StoreClamped)
                ZOA_FORMS_D(ComplementMagnitude)
                ZOA_FORMS_D(Magnitude)
                ZOA_FORMS_DI(Coefficient)
                ZOA_FORM(Coefficient, 0, 1, 0)
                ZOA_FORM(Coefficient, 1, 1, 0)
                ZOA_FORM(Coefficient, 0, 1, 1)
                ZOA_FORM(Coefficient, 1, 1, 1)
#undef ZOA_FORMS_D
#undef ZOA_FORMS_DS
#undef ZOA_FORMS_DI
#undef ZOA_FORM
                default:
                    goto done;
            }
            hA[j + 3] = ra;
            hB[j + 3] = rb;
        }
    done:
        if (j != 0) {
            t += j;
            ringA[(t + 1) & 3] = wrap30(hA[j]);
            ringA[(t + 2) & 3] = wrap30(hA[j + 1]);
            ringA[(t + 3) & 3] = wrap30(hA[j + 2]);
            ringB[(t + 1) & 3] = wrap30(hB[j]);
            ringB[(t + 2) & 3] = wrap30(hB[j + 1]);
            ringB[(t + 3) & 3] = wrap30(hB[j + 2]);
            a = ra;
            b = rb;
            cond = cd;
            lmi = ly;
            lm30 = ops[j - 1].form / 8 == SeqOp::Coefficient ? 1 : 0;
            pc += j;
        }
        return j;
    }
};

// The length of bytes[0..count) up to its last nonzero byte (0 when none is).
u32 lastNonzero(const u8* bytes, u32 count) {
    u32 n = count;
    for (; n >= 8; n -= 8) {
        u64 w;
        std::memcpy(&w, bytes + n - 8, 8);
        if (w != 0) return n - static_cast<u32>(std::countl_zero(w)) / 8;
    }
    for (; n > 0; --n)
        if (bytes[n - 1] != 0) return n;
    return 0;
}

bool wrapped(const Accumulator& r) {
    return r.acc == wrap30(r.acc) && r.hist[0] == wrap30(r.hist[0]) && r.hist[1] == wrap30(r.hist[1]) &&
           r.hist[2] == wrap30(r.hist[2]);
}

}  // namespace

template <int N>
template <u32 C>
void Interpreter<N>::corePass(u32 clocks, u8* gramBusy, bool alternate) {
    RuntimeType& rt = *this->runtime;
    CoreRuntime& k = rt.cores[C];
    iramTarget[C] = k.iram;
    // The lane keeps the accumulators as running sums and wraps the histories
    // where it reads them: that needs both wrapped to 30 bits at the start, as
    // every slot and tail step leaves them.
    if (!wrapped(k.accA) || !wrapped(k.accB)) {
        corePassStepped(C, clocks, gramBusy, alternate);
        return;
    }
    i32* const mul = rt.mul;
    i32 sink[256];
    i32* const places[3] = {sink, k.iram + k.iramPos, rt.gram + k.iramPos};
    const SlotOp* const ops = this->ops[C];
    const u16* const nops = nopRun[C];
    const u32 body = std::min(clocks, 756u);
    // Core 1's slots and the external-RAM pipeline meet only through vo and
    // the two latches. When no slot of core 1 can touch them, the pipeline's
    // clocks run after the slots, from the control fields the slots recorded.
    const bool deferred = C == 1 && N != 0 && eramApart();
    u8 controls[756];
    u32 controlled = 0;  // the clocks up to the last nonzero control field
    Lane L;
    L.take(k);
    for (u32 i = 0; i < body; ++i) {
        // A stretch of common-path and coefficient slots, one after the
        // other up to a due jump. The first slot that needs more (an empty
        // run, a control operation, a jump, core 0's GRAM wait) takes the
        // general step below.
        if (L.pc <= 767 && (L.jat < 0 || L.jat > static_cast<i32>(L.pc)) && (C == 0 || N == 0 || deferred)) {
            const u32 pc = L.pc;
            u32 limit = std::min(body - i, 768 - pc);
            if (L.jat >= 0) limit = std::min(limit, static_cast<u32>(L.jat) - pc);
            // The slots from pc on that have a form, and in core 0 up to its first GRAM wait.
            limit = std::min(limit, static_cast<u32>(formRun[C][pc]));
            if constexpr (C == 0) limit = firstConflict(this->gramOf[0] + pc, gramBusy + i, limit);
            const SeqOp* const seq = this->seq[C] + pc;
            const i32 coefVo = static_cast<i32>((rt.eram.vo << 11) & 0x7FFFFF);
            const u32 run = limit == 0 ? 0
                            : (L.outMaskA & L.outMaskB) == -1
                                ? L.stretch<false>(seq, limit, places[1], places[2], mul, coefVo, &k.lct)
                                : L.stretch<true>(seq, limit, places[1], places[2], mul, coefVo, &k.lct);
            if constexpr (C == 1) {
                std::memcpy(gramBusy + i, this->gramOf[1] + pc, run);
                if (deferred) {
                    std::memcpy(controls + i, this->eramOf + pc, run);
                    if (const u32 n = lastNonzero(controls + i, run)) controlled = i + n;
                }
            }
            i += run;
            if (i >= body) break;
        }
        if (L.pc > 767) {
            if constexpr (C == 1) {
                if (deferred)
                    controls[i] = 0;
                else
                    eramStep(i, 0, true);
            }
            continue;
        }
        const bool jump = static_cast<i32>(L.pc) == L.jat;
        const u32 slot = jump ? (static_cast<u32>(L.jto) & 0x3FF) : L.pc;
        const SlotOp& op = ops[slot];
        // A run of empty slots (starting at pc: no jump is due): no shared
        // access, no MUL write, and an idle external-RAM pipeline only counts
        // its clocks.
        if (op.path == SlotOp::Empty && !jump && (L.cond & Lane::PENDING) == 0 &&
            (C == 0 || N == 0 || deferred || rt.eram.idle()) &&
            (L.jat < 0 || L.jat > static_cast<i32>(L.pc))) {
            u32 u = std::min({static_cast<u32>(nops[L.pc]), body - i, 768 - L.pc});
            if (L.jat >= 0) u = std::min(u, static_cast<u32>(L.jat) - L.pc);
            L.pc += u;
            L.skipConditions(u);
            L.lm30 = 0;
            if (u <= 2) {
                for (u32 n = 0; n < u; ++n) L.advance();
            } else {
                L.advanceMany(u);
            }
            if constexpr (N != 0 && C == 1) {
                if (deferred)
                    std::fill(controls + i, controls + i + u, u8{0});
                else
                    rt.eram.cyc += u;
            }
            i += u - 1;
            continue;
        }
        if constexpr (C == 1) {
            gramBusy[i] = op.gramAccess;
            if (op.mulCores & 2) mul[op.mulIndex] = sat24(op.mulSourceB ? L.outB() : L.outA());
            const u8 e = ops[L.pc].eramControl;
            if (!deferred)
                eramStep(i, e, true);
            else if ((controls[i] = e) != 0)
                controlled = i + 1;
        } else {
            if (op.mulCores & 1) mul[op.mulIndex] = sat24(op.mulSourceB ? L.outB() : L.outA());
            if (op.gramAccess && gramBusy[i]) {
                if (L.jat > static_cast<i32>(L.pc + 1)) --L.jat;
                L.idleSlot();
                continue;
            }
        }
        if (op.path == SlotOp::Full) {
            L.put(k);
            rt.frameCycle = i;
            executeSlot(C);
            L.take(k);
            continue;
        }
        L.jat = jump ? -1 : L.jat;
        L.pc = slot + 1;
        if (op.path == SlotOp::Common)
            L.commonSlot(op, places[1], places[2], places);
        else if (op.path == SlotOp::Empty)
            L.idleSlot();
        else
            L.coefficientSlot(op, places[1], places[1], coefficientOf(op), k.lct);
    }
    L.put(k);
    if (deferred) {
        if constexpr (N != 0) rt.eram.run(0, controlled, controls);
        u32 i = controlled;
        // No field starts anything after these: once idle the pipeline only counts clocks.
        for (; i < body && !rt.eram.idle(); ++i) eramStep(i, 0, true);
        rt.eram.cyc += body - i;
    }
    for (u32 i = body; i < clocks; ++i) {
        rt.frameCycle = i;
        if constexpr (C == 1) eramStep(i, 0, true);
        stepTail(C, i - 756, alternate);
    }
}

template <int N>
bool Interpreter<N>::eramApart() {
    if (eramApartVersion != this->programVersion) {
        eramApartVersion = this->programVersion;
        eramApartHolds = 1;
        // Every slot: a jump can lead past 767. The pipeline never writes vo,
        // so slots that only read it (a coefficient or Rescale on register 6)
        // see the same value whenever the pipeline's clocks run.
        for (const Instr& in : this->instr[1]) {
            const bool latch =
                in.isControl && (in.control == Instr::SetVo || in.control == Instr::SetWriteLatch ||
                                 in.control >= Instr::ReadLatch);
            if (latch) eramApartHolds = 0;
        }
    }
    return eramApartHolds != 0;
}

template <int N>
u32 Interpreter<N>::lockstepLanes(u32 end, bool skipping) {
    RuntimeType& rt = *this->runtime;
    CoreRuntime& k0 = rt.cores[0];
    CoreRuntime& k1 = rt.cores[1];
    const u32 stop = std::min(end, 756u);
    u32 f = rt.frameCycle;
    if (f >= stop) return 0;
    for (const CoreRuntime& k : rt.cores)
        if (k.accA.acc != wrap30(k.accA.acc) || k.accB.acc != wrap30(k.accB.acc)) return 0;
    i32* const mul = rt.mul;
    i32 sink[256];
    const u32 p0 = k0.iramPos, p1 = k1.iramPos;
    const i32* const read0 = k0.iram + p0;
    const i32* const read1 = k1.iram + p1;
    i32* const places0[3] = {sink, iramTarget[0] + p0, rt.gram + p0};
    i32* const places1[3] = {sink, iramTarget[1] + p1, rt.gram + p1};
    const SlotOp* const ops0 = this->ops[0];
    const SlotOp* const ops1 = this->ops[1];
    const u32 windowStart = dintTiming[0], windowEnd = dintTiming[1];
    const u32 start = f;
    Lane L0, L1;
    L0.take(k0);
    L1.take(k1);
    do {
        const bool live0 = L0.pc <= 767, live1 = L1.pc <= 767;
        // A run the caller skips at once (its conditions, short of the length).
        if (skipping && live0 && live1 && nopRun[0][L0.pc] != 0 && nopRun[1][L1.pc] != 0 &&
            ((L0.cond | L1.cond) & Lane::PENDING) == 0 && (L0.jat < 0 || L0.jat > static_cast<i32>(L0.pc)) &&
            (L1.jat < 0 || L1.jat > static_cast<i32>(L1.pc)) && (N == 0 || rt.eram.idle()))
            break;
        const bool jump0 = static_cast<i32>(L0.pc) == L0.jat;
        const bool jump1 = static_cast<i32>(L1.pc) == L1.jat;
        const u32 slot0 = jump0 ? (static_cast<u32>(L0.jto) & 0x3FF) : L0.pc;
        const u32 slot1 = jump1 ? (static_cast<u32>(L1.jto) & 0x3FF) : L1.pc;
        const SlotOp& op0 = ops0[live0 ? slot0 : 0];
        const SlotOp& op1 = ops1[live1 ? slot1 : 0];
        if (live0 && (op0.mulCores & 1)) mul[op0.mulIndex] = sat24(op0.mulSourceB ? L0.outB() : L0.outA());
        if (live1 && (op1.mulCores & 2)) mul[op1.mulIndex] = sat24(op1.mulSourceB ? L1.outB() : L1.outA());
        const bool stall = live0 && live1 && op0.gramAccess && op1.gramAccess;
        if constexpr (N != 0) eramStep(f, live1 ? ops1[L1.pc].eramControl : 0, true);
        if (stall) {
            if (L0.jat > static_cast<i32>(L0.pc + 1)) --L0.jat;
            L0.idleSlot();
        } else if (live0) {
            if (op0.path == SlotOp::Full) {
                L0.put(k0);
                executeSlot(0);
                L0.take(k0);
            } else {
                L0.jat = jump0 ? -1 : L0.jat;
                L0.pc = slot0 + 1;
                if (op0.path == SlotOp::Common)
                    L0.commonSlot(op0, read0, places0[2], places0);
                else if (op0.path == SlotOp::Empty)
                    L0.idleSlot();
                else
                    L0.coefficientSlot(op0, read0, places0[1], coefficientOf(op0), k0.lct);
            }
        }
        if (live1) {
            if (op1.path == SlotOp::Full) {
                L1.put(k1);
                executeSlot(1);
                L1.take(k1);
            } else {
                L1.jat = jump1 ? -1 : L1.jat;
                L1.pc = slot1 + 1;
                if (op1.path == SlotOp::Common)
                    L1.commonSlot(op1, read1, places1[2], places1);
                else if (op1.path == SlotOp::Empty)
                    L1.idleSlot();
                else
                    L1.coefficientSlot(op1, read1, places1[1], coefficientOf(op1), k1.lct);
            }
        }
        rt.frameCycle = ++f;
        if (f == windowEnd || f == windowStart) dintWindowStep();
    } while (f < stop);
    L0.put(k0);
    L1.put(k1);
    return f - start;
}

template <int N>
void Interpreter<N>::corePassStepped(u32 c, u32 clocks, u8* gramBusy, bool alternate) {
    RuntimeType& rt = *this->runtime;
    CoreRuntime& k = rt.cores[c];
    for (u32 i = 0; i < clocks; ++i) {
        rt.frameCycle = i;
        if (k.pc > 767 || i >= 756) {
            if (c == 1) eramStep(i, 0, true);
            if (i >= 756) stepTail(c, i - 756, alternate);
            continue;
        }
        const SlotOp& slot =
            this->ops[c][static_cast<i32>(k.pc) == k.jat ? (static_cast<u32>(k.jto) & 0x3FF) : k.pc];
        if (c == 1) {
            gramBusy[i] = slot.gramAccess;
            if (slot.mulCores & 2) mulWrite(1, this->instr[1][&slot - this->ops[1]]);
            eramStep(i, this->ops[1][k.pc].eramControl, true);
            executeSlot(1);
        } else {
            if (slot.mulCores & 1) mulWrite(0, this->instr[0][&slot - this->ops[0]]);
            if (slot.gramAccess && gramBusy[i])
                stallGram(0);
            else
                executeSlot(0);
        }
    }
}

#define ZOA_PASS_INSTANTIATE(N)                                         \
    template void Interpreter<N>::corePass<0>(u32, u8*, bool);          \
    template void Interpreter<N>::corePass<1>(u32, u8*, bool);          \
    template void Interpreter<N>::corePassStepped(u32, u32, u8*, bool); \
    template u32 Interpreter<N>::lockstepLanes(u32, bool);              \
    template bool Interpreter<N>::eramApart();
ZOA_PASS_INSTANTIATE(0)
ZOA_PASS_INSTANTIATE(17)
ZOA_PASS_INSTANTIATE(18)
ZOA_PASS_INSTANTIATE(19)
#undef ZOA_PASS_INSTANTIATE

}  // namespace zoa
