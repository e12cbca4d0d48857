// Whole frames: the clock-by-clock run with empty-slot skipping, the inhibited
// frame, the batched-frame close, the sequential run and the frame sync.
#include <algorithm>

#include "zoa-native/zoa.h"

namespace zoa {

// Walks down from slot 1023 so each entry is its successor's count plus one, or zero where the run
// is broken. With Nops in slots 1021 to 1023 only, nopRun holds 3, 2, 1 there and 0 at slot 1020.
template <int N>
void Interpreter<N>::buildSlotTables() {
    hasJump[0] = hasJump[1] = 0;
    for (u32 c = 0; c < 2; ++c) {
        u16 r = 0;
        u16 f = 0;
        for (i32 s = 1023; s >= 0; --s) {
            r = this->instr[c][s].kind == Instr::Nop ? static_cast<u16>(r + 1) : 0;
            nopRun[c][s] = r;
            f = this->seq[c][s].form != SeqOp::Break ? static_cast<u16>(f + 1) : 0;
            formRun[c][s] = f;
        }
    }
    // Branches count only in slots 0 to 767. tryInhibited reads hasJump, since its plan holds only
    // if both cores run straight through.
    for (u32 c = 0; c < 2; ++c)
        for (u32 s = 0; s < 768; ++s)
            if (this->instr[c][s].isBranch()) {
                hasJump[c] = 1;
                break;
            }
    // runFrame and runSequential compare this with programVersion, so a changed program gets new
    // tables before they are read.
    nopRunVersion = this->programVersion;
}

// Scales the window's bounds to a frame of l cycles, rounding up. With l = 768 and the clock
// running they are 38 and 550; with the clock stopped t is 1024 and they become 221 and 605.
template <int N>
void Interpreter<N>::updateDintTiming(bool clockRuns) {
    const u64 l = this->dintFrameCycles;
    // Doubling the length leaves bit 0 free for clockRuns, so each pair of inputs has its own key.
    const u64 key = 2 * l + (clockRuns ? 1 : 0);
    if (key == dintTimingKey) return;
    dintTimingKey = key;
    const u64 t = clockRuns ? 768 : 1024;
    dintTiming[0] = static_cast<u32>(((t - 730) * l + t - 1) / t);
    dintTiming[1] = static_cast<u32>(((t - 218) * l + t - 1) / t);
}

// The state follows every change, but edges keeps only the first eight; later ones are dropped
// rather than written past the index limit of 7.
template <int N>
void Interpreter<N>::recordDint(u8 prev, u8 next) {
    this->runtime->dintState = next;
    if (edgeCount <= 7) {
        edges[edgeCount] = DintEdge{static_cast<u16>(this->runtime->frameCycle & 0xFFFF), prev, next};
        ++edgeCount;
    }
}

// Bit 0 is kept; bit 1 is low only inside the half-open window, and only if sync saw the interrupt
// sample change. State 3 thus goes to 1 at the start and back to 3 at the end.
template <int N>
void Interpreter<N>::dintWindowStep() {
    RuntimeType& rt = *this->runtime;
    const u8 old = rt.dintState;
    const bool inside = rt.irqChanged != 0 && dintTiming[0] <= rt.frameCycle && rt.frameCycle < dintTiming[1];
    const u8 next = static_cast<u8>((old & 1) | (inside ? 0 : 2));
    if (next != old) recordDint(old, next);
}

template <int N>
void Interpreter<N>::receiveInputs(u32 p) {
    RuntimeType& rt = *this->runtime;
    i32 index = -1;
    // Clocks 2, 18, ... 754 give the even indices 0 to 94. The two other series lie eight clocks
    // off this one, so at most one input arrives per clock: 10, 26, 42 give 98, 100, 102, and 378
    // to 426 give 104 to 110.
    if (p >= 2 && p <= 754 && (p - 2) % 16 == 0 && !(this->config[2] & 0x10))
        index = static_cast<i32>((p - 2) / 8);
    else if (p >= 10 && p <= 42 && (p - 10) % 16 == 0)
        index = static_cast<i32>((p - 10) / 8 + 98);
    else if (p >= 378 && p <= 426 && (p - 378) % 16 == 0)
        index = static_cast<i32>((p - 378) / 8 + 104);
    if (index < 0) return;
    const i32 v = this->receive(static_cast<u8>(index));
    rt.gram[rt.cores[0].iramPos + static_cast<u32>(index)] = sext24(v);
}

template <int N>
void Interpreter<N>::runProgram(u32 clocks) {
    runFrame(clocks, true);
}

template <int N>
void Interpreter<N>::runProgramStepped(u32 clocks) {
    runFrame(clocks, false);
}

// Advances the frame by the given clocks, choosing at each point between the whole inhibited
// frame, a jump over empty slots, lockstep lanes and a single clock step. Each way must leave the
// state that plain stepping would.
template <int N>
void Interpreter<N>::runFrame(u32 clocks, bool allowSkip) {
    RuntimeType& rt = *this->runtime;
    if (this->programVersion != nopRunVersion) buildSlotTables();
    const u32 end = rt.frameCycle + clocks;
    // Latched only at clock 0, so a config change between two partial runs of one frame does not
    // take effect until the next. It must precede the enabled flags, which read it.
    if (rt.frameCycle == 0) rt.holdLatch = (this->config[2] >> 6) & 1;
    const bool clockRuns = this->clockRuns();
    const bool enabled[2] = {(this->config[4] & 0x40) && !rt.holdLatch && !(this->config[2] & 1),
                             (this->config[4] & 0x80) && !rt.holdLatch};
    updateDintTiming(clockRuns);
    const u32 windowStart = dintTiming[0], windowEnd = dintTiming[1];
    // Skipping is ruled out with a receive callback, because inputs are due at fixed clocks that a
    // jump could pass over.
    const bool skipping = allowSkip && clockRuns && !this->receive && this->coreClear == 0;
    for (u32 c = 0; c < 2; ++c) {
        // A bit set in coreClear wipes that core's iram at every call and points iramTarget at
        // scratch instead of the wiped array.
        if ((this->coreClear >> c) & 1) {
            std::memset(rt.cores[c].iram, 0, sizeof rt.cores[c].iram);
            iramTarget[c] = scratch[c];
        } else {
            iramTarget[c] = rt.cores[c].iram;
        }
    }
    // Comes after the clearing above, because the inhibited path needs coreClear 3 and does not
    // wipe iram itself. It also sets frameCycle on its own.
    if (tryInhibited(clocks)) {
        runInhibitedFrame(clocks);
        return;
    }
    while (rt.frameCycle < end) {
        const u32 p = rt.frameCycle;
        if (skipping && p <= 755 && (N == 0 || rt.eram.idle())) {
            bool ok = true;
            // u is the longest jump allowed so far. It ends by clock 756 and never crosses a
            // window bound, so the dint edge is recorded at its exact cycle.
            u32 u = std::min(end, 756u) - p;
            if (p < windowStart)
                u = std::min(u, windowStart - p);
            else if (p < windowEnd)
                u = std::min(u, windowEnd - p);
            for (u32 c = 0; c < 2 && ok; ++c) {
                if (!enabled[c]) continue;
                const CoreRuntime& k = rt.cores[c];
                // The bound comes first: pc reaches 1024 after a branch to slot 1023.
                if (k.pc > 767 || nopRun[c][k.pc] == 0 || k.cmpP != 0 || k.prR != 0) {
                    ok = false;
                    break;
                }
                u = std::min(u, 768 - k.pc);
                // A jat of zero or more caps the jump so that pc stops there: pc 10 with jat 14
                // allows at most 4 clocks. At or past jat the clock must be stepped.
                if (k.jat >= 0) {
                    if (k.jat <= static_cast<i32>(k.pc)) {
                        ok = false;
                        break;
                    }
                    u = std::min(u, static_cast<u32>(k.jat) - k.pc);
                }
                u = std::min(u, static_cast<u32>(nopRun[c][k.pc]));
            }
            if (ok && u > 0) {
                for (u32 c = 0; c < 2; ++c) {
                    CoreRuntime& k = rt.cores[c];
                    if (!enabled[c]) {
                        // As stepping: a core that is not enabled counts up to 768 and
                        // a stopped one (pc above 767) keeps its pc.
                        if (k.pc <= 767) k.pc = std::min(k.pc + u, 768u);
                        continue;
                    }
                    k.pc += u;
                    // Each skipped clock shifts the skip bits down by one. Sixteen or more clocks
                    // empty them, and testing for that avoids a shift by 32 or more, which C++
                    // leaves undefined.
                    k.skP = u > 15 ? 0 : static_cast<u16>(k.skP >> u);
                    k.skN = u > 15 ? 0 : static_cast<u16>(k.skN >> u);
                    k.lm30 = 0;
                    for (Accumulator* a : {&k.accA, &k.accB}) {
                        // One or two clocks leave older history entries in place, so they are
                        // advanced singly. After three or more all entries equal acc and only head
                        // depends on u: head 1 and u 7 give 2.
                        if (u <= 2) {
                            for (u32 i = 0; i < u; ++i) a->advance();
                        } else {
                            a->hist[0] = a->hist[1] = a->hist[2] = a->acc;
                            a->head = (a->head + u) % 3;
                        }
                    }
                }
                if constexpr (N != 0) rt.eram.cyc += u;
                rt.frameCycle += u;
                // The cap on u lets a jump land on a bound but not beyond it, so testing for
                // equality is enough.
                if (rt.frameCycle == windowStart || rt.frameCycle == windowEnd) dintWindowStep();
                continue;
            }
        }
        // The stepped run (no skipping) stays the plain clock step throughout: it
        // is the reference the faster forms are tested against.
        if (allowSkip && clockRuns && !this->receive && enabled[0] && enabled[1] && p <= 755 &&
            lockstepLanes(end, skipping) != 0)
            continue;
        // With the clock stopped no slot runs, but frameCycle still counts and the window is still
        // followed.
        if (clockRuns) {
            // The input is stored before the step, so this clock's slots already run with it in
            // gram.
            if (this->receive) receiveInputs(p);
            stepClock(enabled[0], enabled[1]);
        }
        rt.frameCycle += 1;
        if (rt.frameCycle == windowEnd || rt.frameCycle == windowStart) dintWindowStep();
    }
}

// The plan is built from slot 0 at clock 0 with no jumps, so any other starting point, a pending
// jat or a disabled core sends the frame to the normal loop.
template <int N>
bool Interpreter<N>::tryInhibited(u32 clocks) {
    const RuntimeType& rt = *this->runtime;
    const bool enabled0 = (this->config[4] & 0x40) && !rt.holdLatch && !(this->config[2] & 1);
    const bool enabled1 = (this->config[4] & 0x80) && !rt.holdLatch;
    return inhibitFastPath && this->coreClear == 3 && enabled0 && enabled1 && this->clockRuns() &&
           !this->receive && rt.frameCycle == 0 && !hasJump[0] && !hasJump[1] && rt.cores[0].pc == 0 &&
           rt.cores[1].pc == 0 && rt.cores[0].jat < 0 && rt.cores[1].jat < 0;
}

// Follows both program counters through the frame without computing data, and lists in clock order
// the places where a slot would write state that has to become zero. The plan depends only on
// program and length, so it serves many frames.
template <int N>
void Interpreter<N>::buildInhibitedFrame(u32 clocks) {
    using E = InhibitEvent;
    inhibitEvents.clear();
    u32 p[2] = {0, 0};
    auto classify = [this](u32 c, u32 j, const Instr& s) {
        auto add = [&](u8 action, u8 index) {
            inhibitEvents.push_back(E{static_cast<u16>(j), action, static_cast<u8>(c), index});
        };
        if (s.kind == Instr::StoreGram || s.kind == Instr::StoreGramFeed) {
            add(E::ClearGram, s.address);
        } else if (s.isControl) {
            switch (s.control) {
                case Instr::SetDint:
                    add(E::ClearDint, 0);
                    break;
                case Instr::SetIrq1:
                    add(E::ClearIrq1, 0);
                    break;
                case Instr::SetMbox:
                    add(E::ClearMbox, 0);
                    break;
                // The offset register and write latch belong to the external RAM, which core 1
                // drives, so the same controls in core 0 give no event.
                case Instr::SetVo:
                    if (c == 1) add(E::ClearVo, 0);
                    break;
                case Instr::SetWriteLatch:
                    if (c == 1) add(E::ClearWriteLatch, 0);
                    break;
                default:
                    break;
            }
        }
    };
    // From clock 756 on no slots run and the counters just climb to 768. If the cores collide
    // once, at slot 0, they stand at 755 and 756 here and end a 768-clock frame at 767 and 768.
    for (u32 j = 0; j < clocks; ++j) {
        if (j >= 756) {
            for (u32& q : p)
                if (q < 768) ++q;
            continue;
        }
        const Instr* s0 = p[0] <= 767 ? &this->instr[0][p[0]] : nullptr;
        const Instr* s1 = p[1] <= 767 ? &this->instr[1][p[1]] : nullptr;
        // When both slots access gram, core 0 waits and core 1 goes on. Core 1 therefore never
        // stalls, and its slot number equals the clock below 756.
        const bool stall = s0 && s1 && s0->gramAccess && s1->gramAccess;
        // Recorded ahead of the stall test, so a waiting core 0 slot clears its mul entry in the
        // stalled clock too.
        if (s0 && (s0->mulCores & 1))
            inhibitEvents.push_back(E{static_cast<u16>(j), E::ClearMul, 0, s0->mulIndex});
        if (s1 && (s1->mulCores & 2))
            inhibitEvents.push_back(E{static_cast<u16>(j), E::ClearMul, 1, s1->mulIndex});
        if (s0 && !stall) {
            classify(0, j, *s0);
            ++p[0];
        }
        if (s1) {
            classify(1, j, *s1);
            ++p[1];
        }
    }
    planPc[0] = p[0];
    planPc[1] = p[1];
    planClocks = clocks;
    planVersion = this->programVersion;
}

// Replays the plan for a frame in which both cores are cleared: registers are zeroed once, the
// listed clears are applied, and only the external RAM is still stepped clock by clock.
template <int N>
void Interpreter<N>::runInhibitedFrame(u32 clocks) {
    using E = InhibitEvent;
    RuntimeType& rt = *this->runtime;
    if (planVersion != this->programVersion || planClocks != clocks) buildInhibitedFrame(clocks);
    rt.holdLatch = (this->config[2] >> 6) & 1;
    for (CoreRuntime& k : rt.cores) {
        for (Accumulator* a : {&k.accA, &k.accB}) a->acc = a->hist[0] = a->hist[1] = a->hist[2] = 0;
        k.lmi = 0;
        k.lm30 = 0;
        k.skP = k.skN = 0;
        k.prR = k.prV = 0;
        k.cmpP = k.cmpN = 0;
    }
    auto apply = [&rt](const E& ev) {
        CoreRuntime& k = rt.cores[ev.core];
        switch (ev.action) {
            case E::ClearGram:
                // iramPos is added here and not in the plan, so a plan stays valid when the
                // position moves between frames.
                rt.gram[k.iramPos + ev.index] = 0;
                break;
            case E::ClearMul:
                rt.mul[ev.index & 7] = 0;
                break;
            case E::ClearDint:
                k.dint = 0;
                break;
            case E::ClearIrq1:
                k.irq1 = 0;
                break;
            case E::ClearVo:
                rt.eram.vo = 0;
                break;
            case E::ClearMbox:
                std::memset(rt.mbox, 0, sizeof rt.mbox);
                break;
            case E::ClearWriteLatch:
                rt.eram.wl = 0;
                break;
            default:
                break;
        }
    };
    size_t cursor = 0;
    const size_t events = inhibitEvents.size();
    if constexpr (N != 0) {
        const u32 lim = std::min(clocks, 756u);
        u32 i = 0;
        while (i < clocks) {
            // While the external RAM is idle, clocks up to the next event or the next nonzero
            // eramControl of core 1 are only added to cyc. Slot i can be read directly because
            // core 1 never stalls.
            if (rt.eram.idle()) {
                u32 bound = clocks;
                if (cursor < events) bound = std::min<u32>(inhibitEvents[cursor].clock, clocks);
                u32 j = i;
                while (j < bound && !(j < lim && this->instr[1][j].eramControl != 0)) ++j;
                rt.eram.cyc += j - i;
                i = j;
                if (i >= clocks) break;
            }
            const u32 e = i < lim ? this->instr[1][i].eramControl : 0;
            // The step precedes this clock's events, so it still sees the old vo and wl; clearing
            // them first would change a transfer one clock early.
            rt.eram.step(i, e, true);
            while (cursor < events && inhibitEvents[cursor].clock == i) apply(inhibitEvents[cursor++]);
            ++i;
        }
    } else {
        // Without external RAM nothing depends on when within the frame a clear happens, so the
        // events are applied in one go.
        for (; cursor < events; ++cursor) apply(inhibitEvents[cursor]);
    }
    rt.cores[0].pc = planPc[0];
    rt.cores[1].pc = planPc[1];
    ++inhibitedFrames;
    finishBatchedFrame(clocks);
}

// Stands in for the window checks of a stepped frame: frameCycle is set to each bound in turn so
// the edges carry the right cycle. At 768 cycles it goes 0, 38, 550, 768. It must be entered with
// frameCycle still at the frame's start.
template <int N>
void Interpreter<N>::finishBatchedFrame(u32 clocks) {
    RuntimeType& rt = *this->runtime;
    updateDintTiming(this->clockRuns());
    const u32 windowStart = dintTiming[0], windowEnd = dintTiming[1];
    if (rt.frameCycle < windowStart && windowStart <= clocks) {
        rt.frameCycle = windowStart;
        dintWindowStep();
    }
    if (rt.frameCycle < windowEnd && windowEnd <= clocks) {
        rt.frameCycle = windowEnd;
        dintWindowStep();
    }
    rt.frameCycle = clocks;
}

// Runs core 1 for the whole frame, then core 0, instead of interleaving them. Partial frames,
// holds, clears, inputs or a disabled core fall back to runProgram.
template <int N>
void Interpreter<N>::runSequential(u32 clocks) {
    RuntimeType& rt = *this->runtime;
    const u8* cfg = this->config;
    if (clocks > 768 || rt.frameCycle != 0 || !this->clockRuns() || this->receive || this->coreClear != 0 ||
        (cfg[2] & 0x40) || !(cfg[4] & 0x40) || rt.holdLatch || (cfg[2] & 1) || !(cfg[4] & 0x80)) {
        runProgram(clocks);
        return;
    }
    if (this->programVersion != nopRunVersion) buildSlotTables();
    // One byte per clock, which is why more than 768 clocks are refused above. Both passes share
    // the array, so their order matters.
    u8 gramBusy[768] = {};
    const bool alternate = !(cfg[1] & 0x40);
    corePass<1>(clocks, gramBusy, alternate);
    corePass<0>(clocks, gramBusy, alternate);
    // finishBatchedFrame passes a bound only from below, so the count has to start from zero.
    rt.frameCycle = 0;
    finishBatchedFrame(clocks);
}

// Closes a frame and readies the next; irqChanged set here decides whether the dint window opens
// in the coming frame.
template <int N>
void Interpreter<N>::sync() {
    RuntimeType& rt = *this->runtime;
    if (this->clockRuns()) {
        const u8 s = this->irqSource ? rt.cores[1].irq1 : rt.cores[0].irq1;
        // Nonzero only if the selected core's irq1 differs from the sample of the previous sync,
        // so a level that stays put opens no window.
        rt.irqChanged = s ^ rt.irqSample;
        rt.irqSample = s;
        if (this->receive) {
            const i32 v = this->receive(96);
            rt.gram[rt.cores[0].iramPos + 95] = sext24(v);
        }
        const bool step = !(this->config[1] & 0x40);
        rt.syncCores(step);
        if constexpr (N != 0) {
            // The position moves down one word per frame and wraps in 19 bits: 0 is followed by
            // 0x7FFFF.
            if (step) rt.eram.pos = (rt.eram.pos - 1) & 0x7FFFF;
        }
    }
    // Bit 1 is forced high, so a frame begins outside the window, and bit 0 takes the selected
    // core's dint. The edge is recorded before frameCycle is reset and so carries the old frame's
    // count.
    const u8 next = static_cast<u8>((this->dintSource ? rt.cores[1].dint : rt.cores[0].dint) | 2);
    if (next != rt.dintState) recordDint(rt.dintState, next);
    rt.frameCycle = 0;
}

// The member templates are defined in this source file, so other units can link only to those
// instantiated here. A new member needs a line in the list, a new N a use of the macro.
#define ZOA_FRAME_INSTANTIATE(N)                            \
    template void Interpreter<N>::buildSlotTables();        \
    template void Interpreter<N>::updateDintTiming(bool);   \
    template void Interpreter<N>::recordDint(u8, u8);       \
    template void Interpreter<N>::dintWindowStep();         \
    template void Interpreter<N>::receiveInputs(u32);       \
    template void Interpreter<N>::runProgram(u32);          \
    template void Interpreter<N>::runProgramStepped(u32);   \
    template void Interpreter<N>::runFrame(u32, bool);      \
    template bool Interpreter<N>::tryInhibited(u32);        \
    template void Interpreter<N>::buildInhibitedFrame(u32); \
    template void Interpreter<N>::runInhibitedFrame(u32);   \
    template void Interpreter<N>::finishBatchedFrame(u32);  \
    template void Interpreter<N>::runSequential(u32);       \
    template void Interpreter<N>::sync();
ZOA_FRAME_INSTANTIATE(0)
ZOA_FRAME_INSTANTIATE(17)
ZOA_FRAME_INSTANTIATE(18)
ZOA_FRAME_INSTANTIATE(19)
#undef ZOA_FRAME_INSTANTIATE

}  // namespace zoa
