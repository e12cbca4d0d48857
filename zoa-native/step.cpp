// One clock of both ZOA cores: MUL writes, the external-RAM step, the slots
// (or the GRAM wait) and the frame's tail operation.
#include <algorithm>

#include "zoa-native/zoa.h"

namespace zoa {

namespace {

// The delay counts clocks, so each path that executes a clock ends with this call. An acc set in
// slot 10 shows up in output() at slot 13 if no wait comes between.
inline void advancePipelines(CoreRuntime& k) {
    k.accA.advance();
    k.accB.advance();
}

}  // namespace

// Slots store through iramTarget but read through the core's iram; here both are the same ring,
// inside rt.
template <int N>
Interpreter<N>::Interpreter(RuntimeType* rt) : B(rt) {
    iramTarget[0] = this->runtime->cores[0].iram;
    iramTarget[1] = this->runtime->cores[1].iram;
}

template <int N>
Interpreter<N>::~Interpreter() {
    inhibitEvents.clear();
    inhibitEvents.shrink_to_fit();
}

// Index 6 is built from vo and is not negative: vo = 0x801 gives 0x400800. Index 7 reads the same
// register as 5.
template <int N>
i32 Interpreter<N>::coefficientValue(u8 index, u8 mode) const {
    const RuntimeType& rt = *this->runtime;
    i32 v;
    if (index <= 5)
        v = rt.mul[index];
    else if (index == 6)
        v = static_cast<i32>((rt.eram.vo << 11) & 0x7FFFFF);
    else
        v = rt.mul[5];
    return coefficientForm(v, mode);
}

template <int N>
void Interpreter<N>::stallGram(u32 core) {
    CoreRuntime& k = this->runtime->cores[core];
    // A wait uses up a clock of the branch delay. A branch in slot 10 sets jat = 13; one wait at
    // pc 11 makes it 12, so slot 11 still runs and the jump follows. A second wait there changes
    // nothing, as the waiting slot has to run first.
    if (k.jat > static_cast<i32>(k.pc + 1)) --k.jat;
    finishCondition(k, false);
    k.lm30 = 0;
    advancePipelines(k);
}

template <int N>
void Interpreter<N>::stepTail(u32 core, u32 t, bool alternate) {
    CoreRuntime& k = this->runtime->cores[core];
    if (k.pc <= 767) {
        const u32 w = this->pmem[core][k.pc];
        ++k.pc;
        const i32 c = static_cast<i8>(w & 0xFF);
        // Bits 8..9 of the word pick the shift: 0, 1, 2, 3 give 7, 6, 5, 3.
        const u32 s = (0x3567u >> (4 * ((w >> 8) & 3))) & 0xF;
        if (t <= 1) {
            // Offset 255 is the oldest cell of the window, the one that a ring step in syncCores
            // brings to address 0.
            const u32 offset = (t == 0 || !alternate) ? 0 : 255;
            const i32 x = sext24(k.iram[k.iramPos + offset]);
            k.lmi = x;
            k.accA.acc = wrap30(addWrap(k.accA.acc, mulWrap(x, c) >> s));
        } else if (t <= 11) {
            // The read-back belongs to tail clocks 758..767; the clocks of a frame
            // run on without a sync past 767 only count.
            const i32 h = static_cast<i32>(this->lastHostIndex[core]);
            if (h >= 0) {
                // Each word serves two clocks, so t = 2..11 covers five words. From h = 765 they
                // are 765, 766, 767, 767, 767; above 767 the index wraps at 1024 instead.
                const u32 i = static_cast<u32>(h) + (t - 2) / 2;
                const u32 slot = h > 767 ? (i & 0x3FF) : std::min(i, 767u);
                const u32 w2 = this->pmem[core][slot];
                const i32 c2 = static_cast<i8>(w2 & 0xFF);
                const u32 s2 = (0x3567u >> (4 * ((w2 >> 8) & 3))) & 0xF;
                k.accA.acc = wrap30(addWrap(k.accA.acc, mulWrap(k.lmi, c2) >> s2));
            }
        }
    }
    finishCondition(k, false);
    k.lm30 = 0;
    advancePipelines(k);
}

// Runs before the slots, so a coefficient slot of either core sees the new value in the same
// clock. If both cores write one index, core 1's value stays.
template <int N>
void Interpreter<N>::mulWrite(u32 core, const Instr& slot) {
    const CoreRuntime& k = this->runtime->cores[core];
    const Accumulator& src = slot.mulSourceB ? k.accB : k.accA;
    this->runtime->mul[slot.mulIndex] = sat24(src.output());
}

template <int N>
void Interpreter<N>::runCommonSlot(CoreRuntime& k, const SlotOp& op, i32* target, i32* gram) {
    const u32 at = k.iramPos + op.address;
    const i32 input = (k.iram[at] & op.inputMask) | op.immediate;
    Accumulator* const accumulators[2] = {&k.accA, &k.accB};
    Accumulator& d = *accumulators[op.destB];
    const i32 raw = accumulators[op.sourceB]->output();
    const i32 out = sat24(raw);
    const i32 y = op.operand(input, out, gram[at], sext24(raw));
    i32 sink;
    // Store choice 0 goes to sink and is lost, which spares a branch. gram[at] was read for y
    // before this store, so y holds the old cell.
    i32* const places[3] = {&sink, &target[at], &gram[at]};
    *places[op.store] = op.storeOperand ? y : out;
    const u16 skips[2] = {k.skP, k.skN};
    const i32 keep = static_cast<i32>((skips[k.cmpN & 1] & 1) ^ 1) * -1;  // 0 when skipped
    const i32 p = (mulWrap(op.coefficient, sext24(y)) >> op.shift) & keep;
    // A skip zeroes the product and lmi, but the store above has happened and accMask still
    // applies: a skipped slot with accMask 0 leaves 0 in d.
    d.acc = wrap30(addWrap(p, d.acc & op.accMask));
    finishCondition(k, op.start != 0);
    k.lmi = y & keep;
    k.lm30 = 0;
    advancePipelines(k);
}

// The caller ensures pc <= 767, but a jump may reach slot 1023. After a target of 767 or more pc
// is past the limit, and no further slot runs until pc is reset.
template <int N>
void Interpreter<N>::executeSlot(u32 c) {
    RuntimeType& rt = *this->runtime;
    CoreRuntime& k = rt.cores[c];
    u32 slot;
    if (static_cast<i32>(k.pc) == k.jat) {
        slot = static_cast<u32>(k.jto) & 0x3FF;
        k.jat = -1;
    } else {
        slot = k.pc;
    }
    k.pc = slot + 1;
    const SlotOp& op = this->ops[c][slot];
    if (op.path == SlotOp::Common) {
        runCommonSlot(k, op, iramTarget[c], rt.gram);
        return;
    }
    const Instr& in = this->instr[c][slot];
    if (in.kind == Instr::Nop) {
        finishCondition(k, false);
        k.lm30 = 0;
        advancePipelines(k);
        return;
    }
    const u32 P = k.iramPos;
    i32* const target = iramTarget[c];
    const i32 fetched = k.iram[P + in.address];
    i32 y = in.useImmediate ? in.immediate : fetched;
    i32 z = static_cast<i8>(in.coefficient);
    // Indexed, not branched: the flags change from slot to slot.
    Accumulator* const accumulators[2] = {&k.accA, &k.accB};
    Accumulator& d = *accumulators[in.destB];
    // Only coefficient slots and control operations come here: the rest are common slots.
    switch (in.kind) {
        case Instr::Coefficient: {
            const u8 kb = in.coefficient;
            if (kb & 4) {
                const i32 v = coefficientStore(kb, d.delayed(), d.oc != 0);
                target[P + in.address] = v;
                y = v;
            }
            k.lct = kb & 0x18;
            z = static_cast<i8>((coefficientValue(kb >> 5, kb & 0x18) >> 16) & 0xFF);
            break;
        }
        case Instr::Control:
            if (!in.isControl) break;
            switch (in.control) {
                case Instr::BranchIfZero:
                case Instr::BranchIfNegative:
                case Instr::BranchIfNotNegative:
                case Instr::Branch: {
                    const i32 h = d.delayed();
                    bool taken = true;
                    // Without wideProgram all four branch codes jump unconditionally and the
                    // target has 8 bits.
                    if (this->wideProgram) {
                        taken = in.control == 0   ? h == 0
                                : in.control == 1 ? h < 0
                                : in.control == 2 ? h >= 0
                                                  : true;
                    }
                    if (taken) {
                        // Two more slots run before the jump: a branch in slot 20 is followed by
                        // 21 and 22, then by jto.
                        k.jat = static_cast<i32>(slot + 3);
                        k.jto = static_cast<i32>(in.word & (this->wideProgram ? 0x3FF : 0xFF));
                    }
                    break;
                }
                case Instr::SetDint:
                    k.dint = d.output() < 0 ? 1 : 0;
                    break;
                case Instr::SetIrq1:
                    k.irq1 = d.output() < 0 ? 1 : 0;
                    break;
                case Instr::Rescale:
                    y = k.lmi >> 7;
                    // Directly after a coefficient slot this multiplies by the next lower 7 bits
                    // of the coefficient. For 0x123456 that slot used 0x12 and this one uses 0x1A;
                    // shifting lmi by 7 makes up for their lower weight.
                    if (k.lm30) z = (coefficientValue(in.coefficient >> 5, k.lct) >> 9) & 0x7F;
                    break;
                case Instr::SetVo:
                    if (c == 1) rt.eram.vo = static_cast<u32>(d.delayed());
                    break;
                case Instr::SetMbox:
                    rt.setMboxWord(static_cast<u32>(sat24(d.output())));
                    break;
                case Instr::SetWriteLatch:
                    // The external-RAM step of this clock has already run, so the engine sees the
                    // new wl from the next clock on.
                    if (c == 1) rt.eram.wl = sat24(d.output());
                    break;
                case 12:
                case 13:
                case 14:
                case 15: {
                    const u32 at = P + (in.address | 0xF0u);
                    y = c == 1 ? rt.eram.rl : 0;
                    target[at] = y;
                    break;
                }
                default:
                    break;
            }
            break;
        default:
            break;
    }
    // Skipping acts on the product and lmi alone; the stores, branches and register writes above
    // have taken effect.
    const u16 skips[2] = {k.skP, k.skN};
    const i32 keep = static_cast<i32>((skips[k.cmpN & 1] & 1) ^ 1) * -1;  // 0 when skipped
    const i32 p = (mulWrap(z, sext24(y)) >> in.shift) & keep;
    d.acc = wrap30(addWrap(p, d.acc & (static_cast<i32>(in.overwrite) - 1)));
    finishCondition(k, false);
    k.lmi = y & keep;
    k.lm30 = in.kind == Instr::Coefficient ? 1 : 0;
    advancePipelines(k);
}

// The order matters: MUL writes first, then the external RAM, then the slots, so core 1 can read
// this clock's rl. When both slots access GRAM, core 0 waits and repeats its slot while core 1
// goes on. frameCycle is just read here; the caller has to advance it.
template <int N>
void Interpreter<N>::stepClock(bool run0, bool run1) {
    RuntimeType& rt = *this->runtime;
    const u32 f = rt.frameCycle;
    const bool body = f < 756;
    CoreRuntime& k0 = rt.cores[0];
    CoreRuntime& k1 = rt.cores[1];
    const Instr* s0 = nullptr;
    const Instr* s1 = nullptr;
    if (run0 && k0.pc <= 767)
        s0 = &this->instr[0][static_cast<i32>(k0.pc) == k0.jat ? (static_cast<u32>(k0.jto) & 0x3FF) : k0.pc];
    if (run1 && k1.pc <= 767)
        s1 = &this->instr[1][static_cast<i32>(k1.pc) == k1.jat ? (static_cast<u32>(k1.jto) & 0x3FF) : k1.pc];
    bool stall = false;
    if (body) {
        if (s0 && (s0->mulCores & 1)) mulWrite(0, *s0);
        if (s1 && (s1->mulCores & 2)) mulWrite(1, *s1);
        stall = s0 && s1 && s0->gramAccess && s1->gramAccess;
    }
    if constexpr (N != 0) {
        // The control field is taken at pc itself, also in the clock when a jump takes effect. A
        // stopped core 1 supplies 0, so transfers under way still finish.
        const u32 e = (body && run1 && k1.pc <= 767) ? this->instr[1][k1.pc].eramControl : 0;
        eramStep(f, e, run1);
    }
    const bool alternate = !(this->config[1] & 0x40);
    // Written out for each core: a two-round loop after the slot's
    // data-dependent branches is mispredicted at its exit.
    if (stall)
        stallGram(0);
    else if (!run0) {
        // A stopped core still counts slots, up to 768, but its accumulators and their delay stand
        // still.
        if (k0.pc <= 767) ++k0.pc;
    } else if (!body)
        stepTail(0, f - 756, alternate);
    else if (k0.pc <= 767)
        executeSlot(0);
    if (!run1) {
        if (k1.pc <= 767) ++k1.pc;
    } else if (!body)
        stepTail(1, f - 756, alternate);
    else if (k1.pc <= 767)
        executeSlot(1);
}

}  // namespace zoa

namespace zoa {

#define ZOA_STEP_INSTANTIATE(N)                                                           \
    template Interpreter<N>::Interpreter(Runtime<N>*);                                    \
    template Interpreter<N>::~Interpreter();                                              \
    template i32 Interpreter<N>::coefficientValue(u8, u8) const;                          \
    template void Interpreter<N>::stallGram(u32);                                         \
    template void Interpreter<N>::stepTail(u32, u32, bool);                               \
    template void Interpreter<N>::mulWrite(u32, const Instr&);                            \
    template void Interpreter<N>::executeSlot(u32);                                       \
    template void Interpreter<N>::runCommonSlot(CoreRuntime&, const SlotOp&, i32*, i32*); \
    template void Interpreter<N>::stepClock(bool, bool);
ZOA_STEP_INSTANTIATE(0)
ZOA_STEP_INSTANTIATE(17)
ZOA_STEP_INSTANTIATE(18)
ZOA_STEP_INSTANTIATE(19)
#undef ZOA_STEP_INSTANTIATE

}  // namespace zoa
