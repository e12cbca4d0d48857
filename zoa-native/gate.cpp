// The fast-path gate: per frame, the compiled path (core 1's frame, then core
// 0's) or the clock-by-clock interpreter, with a verdict cached per program.
#include <algorithm>
#include <memory>

#include "kwo/strfmt.h"
#include "zoa-native/chip.h"
#include "zoa-native/probe.h"

namespace zoa_native {

using zoa::Instr;

namespace {

// Packs a slot into 11 bits, the pc in the low ten and the core above them: pc 5 of core 1 becomes
// 1029. cacheHit takes it apart with >> 10 and & 0x3FF.
constexpr u16 slotKey(u32 pc, u32 core) { return static_cast<u16>(pc + 1024 * core); }

bool isRescale(const Instr& s) { return s.isControl && s.control == Instr::Rescale; }
bool isConditionalBranch(const Instr& s) { return s.isControl && s.control <= Instr::BranchIfNotNegative; }

}  // namespace

// ---------------------------------------------------------------------------
// Branch order rule

template <int N>
std::string BranchRule<N>::resourceName(u32 r) {
    if (r < 512) return kwo::strfmt("GRAM slot %u", r);
    if (r < 520) return kwo::strfmt("coefficient %u", r - 512);
    if (r == 520) return "varOffset";
    return "mailbox";
}

// Proves from the program alone, without running it, that core 1's whole frame may run before core
// 0's. The first pass admits forward jumps alone, the second bounds how far jumps can put a pc
// ahead of the clock, the third collects accesses and the last compares them. The first failure
// ends the check with its message.
template <int N>
typename BranchRule<N>::Result BranchRule<N>::check(const zoa::Interpreter<N>& in) {
    const u32 targetMask = in.wideProgram ? 0x3FF : 0xFF;
    auto target = [&](const Instr& s) { return s.word & targetMask; };
    u32 branches[2] = {0, 0};

    // Every branch a forward jump over at least its two delay slots, none in another's delay slots.
    for (u32 c = 0; c < 2; ++c)
        for (u32 p = 0; p < 768; ++p) {
            const Instr& s = in.instr[c][p];
            if (!s.isBranch()) continue;
            ++branches[c];
            const u32 t = target(s);
            // Slots p + 1 and p + 2 still run after a branch at p, so a branch at 10 passes with a
            // target from 13 to 767. The upper limit also keeps the lag pass inside its 768
            // entries, as the mask lets through targets up to 1023.
            if (t < p + 3 || t > 767)
                return {false, kwo::strfmt("branches: rule fails: core %u branch at pc %u is not a forward jump", c, p)};
            if (p == 767) break;
            for (u32 q = p + 1; q <= std::min(p + 2, 767u); ++q)
                if (in.instr[c][q].isBranch())
                    return {false, kwo::strfmt("branches: rule fails: core %u branches at pc %u and %u overlap", c, p, q)};
        }

    // lag[pc]: the most slots a run can have skipped on reaching pc (-1: unreachable).
    auto lag = std::make_unique<std::array<std::array<zoa::i32, 768>, 2>>();
    auto afterCoefficient = std::make_unique<std::array<std::array<bool, 768>, 2>>();
    for (u32 c = 0; c < 2; ++c) {
        std::array<zoa::i32, 768>& l = (*lag)[c];
        std::array<bool, 768>& after = (*afterCoefficient)[c];
        l.fill(-1);
        after.fill(false);
        l[0] = 0;
        // One ascending pass is enough because the jumps go forward: l[d] is final when d is
        // reached.
        for (u32 d = 0; d < 768; ++d) {
            const bool coefficient = in.instr[c][d].kind == Instr::Coefficient;
            if (d < 767 && coefficient) after[d + 1] = true;
            if (l[d] == -1) continue;
            if (d < 767) l[d + 1] = std::max(l[d + 1], l[d]);
            for (u32 back = 1; back <= 2 && back <= d; ++back) {
                const Instr& e = in.instr[c][d - back];
                if (!e.isBranch()) continue;
                const u32 t = target(e);
                // The jump may leave after either delay slot, and the larger skip counts. For a
                // branch at 10 to 20 with lag 0, leaving from 11 skips 8 slots and leaving from 12
                // skips 7, so l[20] becomes 8.
                l[t] = std::max(l[t], l[d] + static_cast<zoa::i32>(t) - static_cast<zoa::i32>(d) - 1);
                if (coefficient) after[t] = true;
            }
        }
    }

    // Accesses: core 0's earliest clock and core 1's latest pc for each resource.
    struct Resources {
        bool touched0[zoa::SHARED_RESOURCES] = {};
        bool touched1[zoa::SHARED_RESOURCES] = {};
        bool written[zoa::SHARED_RESOURCES] = {};
        zoa::i32 bound0[zoa::SHARED_RESOURCES];
        zoa::i32 last1[zoa::SHARED_RESOURCES];
    };
    auto res = std::make_unique<Resources>();
    std::fill(std::begin(res->bound0), std::end(res->bound0), 0x40000000);
    std::fill(std::begin(res->last1), std::end(res->last1), -1);
    for (u32 c = 0; c < 2; ++c) {
        const zoa::u32 iramPos = in.runtime->cores[c].iramPos;
        for (u32 pc = 0; pc < 768; ++pc) {
            const zoa::i32 l = (*lag)[c][pc];
            if (l == -1) continue;
            auto touch = [&](u32 r) {
                if (c == 0) {
                    res->touched0[r] = true;
                    res->bound0[r] = std::min(res->bound0[r], static_cast<zoa::i32>(pc) - l);
                } else {
                    res->touched1[r] = true;
                    // Jumps go forward and the graph gives stalls to core 0 alone, so core 1
                    // reaches a pc at that clock number at the latest; the pc can stand for the
                    // latest clock.
                    res->last1[r] = std::max(res->last1[r], static_cast<zoa::i32>(pc));
                }
            };
            const Instr& s = in.instr[c][pc];
            if (s.gramAccess) {
                const u32 r = s.address + iramPos;
                touch(r);
                if (s.kind != Instr::LoadGram) res->written[r] = true;
            }
            if (s.mulCores & (1u << c)) {
                touch(512 + s.mulIndex);
                res->written[512 + s.mulIndex] = true;
            }
            if (s.kind == Instr::Coefficient) {
                touch(zoa::coefficientResource(s.coefficient >> 5));
            } else if (s.kind == Instr::Control && s.isControl) {
                // A Rescale counts as a coefficient read where the slot before it can be a
                // Coefficient; elsewhere nothing is recorded for it.
                if (s.control == Instr::Rescale && (*afterCoefficient)[c][pc]) {
                    touch(zoa::coefficientResource(s.coefficient >> 5));
                } else if (s.control == Instr::SetVo && c == 1) {
                    touch(zoa::RESOURCE_VO);
                    res->written[zoa::RESOURCE_VO] = true;
                } else if (s.control == Instr::SetMbox) {
                    touch(zoa::RESOURCE_MBOX);
                    res->written[zoa::RESOURCE_MBOX] = true;
                }
            }
        }
    }

    // Every shared written resource: core 1's accesses all before core 0's earliest.
    u32 ordered = 0;
    for (u32 r = 0; r < zoa::SHARED_RESOURCES; ++r) {
        // A resource that one core leaves alone, or that both just read, gives the same result in
        // either order.
        if (!res->touched0[r] || !res->touched1[r] || !res->written[r]) continue;
        ++ordered;
        // Equality fails too: with core 1's last access at pc 100, a core 0 bound of 101 passes
        // and 100 does not, since both accesses could fall on one clock.
        if (res->last1[r] >= res->bound0[r])
            return {false, kwo::strfmt("branches: rule fails: %s: core 1 access at pc %d is not before core 0 access "
                                       "with clock bound %d",
                                       resourceName(r).c_str(), res->last1[r], res->bound0[r])};
    }
    return {true, kwo::strfmt("branches: static order rule holds (core 0 branches %u, core 1 branches %u, %u shared "
                              "resources ordered)",
                              branches[0], branches[1], ordered)};
}

// ---------------------------------------------------------------------------
// The gate

template <int N>
bool Chip<N>::cacheHit(u32 clocks) const {
    const KernelGate<N>& g = gate;
    const zoa::Interpreter<N>& in = interpreter();
    if (!g.valid || g.version != in.programVersion || g.clocks != clocks || g.wideProgram != in.wideProgram)
        return false;
    // The index of a Rescale decides which coefficient it reads, and so can decide the verdict. It
    // is compared slot by slot beside the version, and one changed index sends the frame to a new
    // verdict.
    for (size_t i = 0; i < g.watchedSlots.size(); ++i) {
        const u16 key = g.watchedSlots[i].key;
        if ((in.instr[key >> 10][key & 0x3FF].coefficient >> 5) != g.watchedIndexes[i]) return false;
    }
    return true;
}

template <int N>
void Chip<N>::refillWatched() {
    gate.watchedSlots.clear();
    gate.watchedIndexes.clear();
    for (u32 c = 0; c < 2; ++c)
        for (u32 pc = 0; pc < 768; ++pc) {
            const Instr& s = interpreter().instr[c][pc];
            if (!isRescale(s)) continue;
            gate.watchedSlots.push_back({slotKey(pc, c), static_cast<u8>(c)});
            gate.watchedIndexes.push_back(static_cast<u8>(s.coefficient >> 5));
        }
}

template <int N>
void Chip<N>::compiledFrame(u32 clocks) {
    // The flag outlives the frame: with the gate disabled, runProgram goes by its last value.
    dispatcher.compiledPath = 1;
    dispatcher.adoptCompile(clocks);
    dispatcher.runJit(clocks);
}

template <int N>
void Chip<N>::interpretedFrame(u32 clocks) {
    dispatcher.compiledPath = 0;
    interpreter().runProgram(clocks);
    ++dispatcher.interpretedFrames;
}

// Tries the choices in order: gate disabled, compiled path forced, interpreter forced, cached
// verdict, and last a new verdict. The pipeline heads are normalized before any of them, whichever
// path then runs.
template <int N>
void Chip<N>::runProgram(u32 clocks) {
    zoa::Interpreter<N>& in = interpreter();
    in.normalizePipelineHeads();
    if (!gateEnabled) {
        if (dispatcher.compiledPath) {
            dispatcher.adoptCompile(clocks);
            dispatcher.runJit(clocks);
        } else {
            in.runProgram(clocks);
            ++dispatcher.interpretedFrames;
        }
        return;
    }
    if (gateOff) return compiledFrame(clocks);
    if (gateLockstep) return interpretedFrame(clocks);
    if (cacheHit(clocks)) return gate.compiled ? compiledFrame(clocks) : interpretedFrame(clocks);

    // Cleared first so that a blocked frame leaves no verdict behind and the next one asks again.
    gate.valid = false;
    if (const char* blocker = in.batchedFrameBlocker(clocks)) {
        gate.report = std::string("not ready: ") + blocker;
        return interpretedFrame(clocks);
    }
    gate.version = in.programVersion;
    gate.clocks = clocks;
    gate.wideProgram = in.wideProgram;
    refillWatched();
    gate.compiled = false;
    gate.valid = true;
    gate.report.clear();

    bool branches = false;
    // A probe sees just the path that one frame takes, so a wide program with conditional branches
    // gets the static rule, which covers both ways of a branch.
    if (in.wideProgram)
        for (u32 c = 0; c < 2 && !branches; ++c)
            branches = std::any_of(in.instr[c], in.instr[c] + 768, isConditionalBranch);
    if (branches) {
        typename BranchRule<N>::Result rule = BranchRule<N>::check(in);
        gate.report = std::move(rule.message);
        gate.compiled = rule.holds;
        return rule.holds ? compiledFrame(clocks) : interpretedFrame(clocks);
    }

    using Probe = zoa::ScheduleProbe<N>;
    typename Probe::Trace trace;
    // The probe's run is this frame: no other run follows it, and the verdict picks the path from
    // the next frame on.
    Probe::frame(in, clocks, trace);
    const typename Probe::Verdict verdict = Probe::equivalent(trace);
    gate.compiled = trace.mismatches == 0 && verdict.holds;
    std::string outcome;
    if (verdict.holds)
        outcome = "rule holds";
    else if (verdict.finalState)
        outcome = kwo::strfmt("rule fails in the final state of resource %u", verdict.resource);
    else
        outcome = kwo::strfmt("rule fails: resource %u read by core %u at key %u", verdict.resource, verdict.core,
                              verdict.key);
    // The outcome speaks of the order rule alone: "rule holds" beside 3 pc mismatches still leaves
    // gate.compiled false.
    gate.report = kwo::strfmt("probe: %u executions, %u coefficient publications, %zu shared accesses, %u pc mismatches; ",
                              trace.executions, trace.publications, trace.accesses.size(), trace.mismatches) +
                  outcome;
}

// The template bodies are in this .cpp, so a value of N used elsewhere has to be listed here or it
// does not link.
template struct BranchRule<0>;
template struct BranchRule<17>;
template struct BranchRule<18>;
template struct BranchRule<19>;
template class Chip<0>;
template class Chip<17>;
template class Chip<18>;
template class Chip<19>;

}  // namespace zoa_native
