// The schedule probe: one recorded clock-by-clock frame and the replay that
// checks it against the core-by-core order.
#include "zoa-native/probe.h"

#include <array>

namespace zoa {

// Logs a read by turning the coefficient index into a shared resource number, so equivalent() can
// treat coefficients like any other resource.
template <int N>
void ScheduleProbe<N>::coefRead(Trace& trace, u32 key, u8 core, u32 index) {
    trace.accesses.push_back(Access{key, coefficientResource(index), core, 0});
}

// Predicts, from the state before the clock, what each core is about to do and appends its shared
// accesses. It changes only the trace and executed, so the caller must run it ahead of
// stepClock().
template <int N>
void ScheduleProbe<N>::record(const Interpreter<N>& in, u32 k, const bool steps[2], Trace& trace, u32 executed[2]) {
    if (k > 755) return;
    const Runtime<N>& rt = *in.runtime;
    const Instr* slot[2] = {nullptr, nullptr};
    for (u32 c = 0; c < 2; ++c) {
        const CoreRuntime& core = rt.cores[c];
        if (!steps[c] || core.pc > 767) continue;
        // A core whose pc equals jat fetches from jto instead: with pc 10, jat 10 and jto 40, slot
        // 40 is examined. A negative jat never matches, since pc is at most 767 here.
        const u32 s = static_cast<i32>(core.pc) == core.jat ? (static_cast<u32>(core.jto) & 0x3FF) : core.pc;
        slot[c] = &in.instr[c][s];
    }
    // When both cores touch gram in one clock, core 0 sits out: it logs no execution and
    // executed[0] stays 0.
    const bool conflict = slot[0] && slot[1] && slot[0]->gramAccess && slot[1]->gramAccess;
    // Publications go first and ignore the conflict, so a stalled core 0 still publishes. Clock 10
    // gives keys 80 and 81 here, then 83 and 84 for the executions below.
    for (u32 c = 0; c < 2; ++c)
        if (slot[c] && (slot[c]->mulCores & (1u << c))) {
            trace.accesses.push_back(
                Access{8 * k + c, static_cast<u16>(512 + slot[c]->mulIndex), static_cast<u8>(c), 1});
            ++trace.publications;
        }
    for (u32 c = 0; c < 2; ++c) {
        const Instr* s = slot[c];
        if (!s || (c == 0 && conflict)) continue;
        ++trace.executions;
        executed[c] = 1;
        const u32 key = 8 * k + 3 + c;
        const u8 core = static_cast<u8>(c);
        const u32 iramPos = rt.cores[c].iramPos;
        switch (s->kind) {
            case Instr::LoadGram:
                trace.accesses.push_back(Access{key, static_cast<u16>(s->address + iramPos), core, 0});
                break;
            case Instr::StoreGram:
            case Instr::StoreGramFeed:
                trace.accesses.push_back(Access{key, static_cast<u16>(s->address + iramPos), core, 1});
                break;
            case Instr::Coefficient:
                // The shift puts 32 neighbouring coefficient values on one index: 64 to 95 all
                // give 2.
                coefRead(trace, key, core, s->coefficient >> 5);
                break;
            case Instr::Control:
                if (!s->isControl) break;
                if (s->control == Instr::Rescale && rt.cores[c].lm30)
                    coefRead(trace, key, core, s->coefficient >> 5);
                else if (s->control == Instr::SetVo && c == 1)
                    trace.accesses.push_back(Access{key, RESOURCE_VO, core, 1});
                else if (s->control == Instr::SetMbox)
                    trace.accesses.push_back(Access{key, RESOURCE_MBOX, core, 1});
                break;
            default:
                break;
        }
    }
}

template <int N>
void ScheduleProbe<N>::frame(Interpreter<N>& in, u32 clocks, Trace& trace) {
    Runtime<N>& rt = *in.runtime;
    const u8* cfg = in.config;
    rt.holdLatch = (cfg[2] >> 6) & 1;
    const bool clockRuns = in.clockRuns();
    // Fixed for the whole frame. With cfg[4] at 0xC0 and cfg[2] at 1, only core 1 steps.
    const bool steps[2] = {(cfg[4] & 0x40) && !rt.holdLatch && !(cfg[2] & 1), (cfg[4] & 0x80) && !rt.holdLatch};
    in.updateDintTiming(clockRuns);
    in.iramTarget[0] = rt.cores[0].iram;
    in.iramTarget[1] = rt.cores[1].iram;
    // A clock adds at most four entries: one publication and one execution access per core.
    trace.accesses.reserve(trace.accesses.size() + 4 * size_t{clocks});
    for (u32 k = 0; k < clocks; ++k) {
        rt.frameCycle = k;
        if (clockRuns) {
            const bool body = k <= 755;
            u32 before[2] = {rt.cores[0].pc, rt.cores[1].pc};
            u32 executed[2] = {0, 0};
            if (body) record(in, k, steps, trace, executed);
            in.stepClock(steps[0], steps[1]);
            // A stepping core's pc must move exactly when record() said it executes; a
            // disagreement either way counts.
            if (body)
                for (u32 c = 0; c < 2; ++c)
                    if (steps[c] && (rt.cores[c].pc != before[c]) != (executed[c] != 0)) ++trace.mismatches;
        }
        rt.frameCycle = k + 1;
        if (rt.frameCycle == in.dintTiming[0] || rt.frameCycle == in.dintTiming[1]) in.dintWindowStep();
    }
}

// Compares which write each access sees, not values. Tables hold positions in the trace, with -1
// for no write yet.
template <int N>
typename ScheduleProbe<N>::Verdict ScheduleProbe<N>::equivalent(const Trace& trace) {
    using Table = std::array<i32, SHARED_RESOURCES>;
    auto blank = [] {
        Table t;
        t.fill(-1);
        return t;
    };
    Table lastWrite[2] = {blank(), blank()};
    Table latest = blank();
    Table latestOf[2] = {blank(), blank()};
    const std::vector<Access>& list = trace.accesses;
    // Needs its own pass, because core 0 may have to see a core 1 write recorded later. If core 0
    // reads at 0 and core 1 writes at 1, must is 1 but latest is -1, so the check fails.
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].write) lastWrite[list[i].core & 1][list[i].resource] = static_cast<i32>(i);
    for (size_t i = 0; i < list.size(); ++i) {
        const Access& a = list[i];
        const u32 c = a.core & 1, r = a.resource;
        if (a.write) {
            latest[r] = latestOf[c][r] = static_cast<i32>(i);
            continue;
        }
        // Core by core, core 1 runs first: its reads see only its own writes;
        // core 0's see its own, or else core 1's last.
        const i32 must = c == 1 ? latestOf[1][r] : (latestOf[0][r] != -1 ? latestOf[0][r] : lastWrite[1][r]);
        if (latest[r] != must) return Verdict{false, false, a.key, a.resource, a.core};
    }
    // Final contents must match too: core 0's last write wins, even if core 1 wrote later in the
    // trace.
    for (u32 r = 0; r < SHARED_RESOURCES; ++r) {
        const i32 left = lastWrite[0][r] != -1 ? lastWrite[0][r] : lastWrite[1][r];
        if (left != latest[r]) return Verdict{false, true, 0, static_cast<u16>(r), 0};
    }
    return Verdict{};
}

// The template bodies live in this source file, so other values of N would not link without a line
// here.
template class ScheduleProbe<0>;
template class ScheduleProbe<17>;
template class ScheduleProbe<18>;
template class ScheduleProbe<19>;

}  // namespace zoa
