// The core program graph: symbolic run of one core's control over a frame,
// the accumulator liveness and the blocks with their register roles.
#include "zoa-native/graph.h"

#include <algorithm>

#include "kwo/fatal.h"
#include "zoa-native/eram_lowering.h"

namespace zoa {

// Both cores go into one list, core 0's 1024 slots first, so slot 5 of core 1 is entry 1029. It
// has to run before CoreProgram::build, which stops on any size but 2048.
void decodeSnapshot(ProgramSnapshot& snapshot) {
    snapshot.decoded.resize(2048);
    for (u32 c = 0; c < 2; ++c)
        for (u32 s = 0; s < 1024; ++s) snapshot.decoded[c * 1024 + s].decode(snapshot.words[c][s]);
}

namespace {

// Value bits of the liveness sets.
constexpr u32 HIST_A0 = 1u << 0, HIST_A1 = 1u << 1, HIST_A2 = 1u << 2, ACC_A = 1u << 3;
constexpr u32 HIST_B0 = 1u << 4, HIST_B1 = 1u << 5, HIST_B2 = 1u << 6, ACC_B = 1u << 7;
constexpr u32 LMI = 1u << 8;
constexpr u32 ALL_VALUES = 0x1FF;

bool isJumpSlot(const Instr& in) { return in.isControl && in.control < 4; }

// The history shift of one clock, read backwards: what entries 1-2 need
// after the clock, entries 0-1 held before it.
u32 shiftedHistory(u32 after) {
    // A clock moves entry 1 to entry 0 and entry 2 to entry 1, so HIST_A0 live after it means
    // HIST_A1 live before it. Entry 2 is filled from the accumulator; the callers turn a live
    // HIST_A2 into ACC_A themselves.
    return ((after & (HIST_A0 | HIST_A1)) << 1) | ((after & (HIST_B0 | HIST_B1)) << 1);
}

// The accumulator a MUL write of this core reads, if it writes one.
u32 mulRead(const Instr& in, u32 core) {
    if (!(in.mulCores & (1u << core))) return 0;
    return in.mulSourceB ? HIST_B0 : HIST_A0;
}

}  // namespace

// Moves the compare pipeline on by one clock. A Condition at clock t shows as cmpP at t + 1,
// passes valueSlots 2, 1 and 0 at t + 2 to t + 4 and becomes cmpN at t + 5. On its account bit 0
// of skP is set at t + 5 and t + 6, and bit 0 of skN from t + 7 to t + 10.
CoreProgram::Predicate CoreProgram::nextPredicateOf(const Predicate& p, const Instr& in) const {
    Predicate n;
    const bool pending = p.cmpP >= 0;
    n.skP = (p.skP >> 1) | (pending ? 0x18u : 0u);
    n.skN = (p.skN >> 1) | (pending ? 0x1E0u : 0u);
    if (in.kind == Instr::Condition) {
        n.cmpP = static_cast<i32>(p.nextSlot);
        n.nextSlot = (p.nextSlot + 1) % 8;
    } else {
        n.cmpP = -1;
        n.nextSlot = p.nextSlot;
    }
    n.cmpN = p.valueSlots[0] >= 0 ? p.valueSlots[0] : p.cmpN;
    n.valueSlots[0] = p.valueSlots[1];
    n.valueSlots[1] = p.valueSlots[2];
    n.valueSlots[2] = p.cmpP;
    return n;
}

// Finds or creates the node of a state. Equal states share one node, which lets the graph close on
// loops; reaching NODE_LIMIT throws before another node is added.
u32 CoreProgram::addState(const State& given, const ProgramSnapshot& snapshot) {
    State state = given;
    // Without a pending jump the old target means nothing; zeroing it keeps two otherwise equal
    // states from becoming two nodes.
    if (state.jat < 0) state.jto = 0;
    if (auto it = lookup_.find(state); it != lookup_.end()) return it->second;
    if (nodes.size() >= NODE_LIMIT) throw CompileLimit();
    Node n;
    n.state = state;
    n.isEnd = state.pc >= 768;
    // The pending jump acts here: at pc == jat the node runs the target's slot, while the pc in
    // its state stays as it was. A pc of 768 or more ends the program even with a jump due there.
    n.slot = !n.isEnd && static_cast<i32>(state.pc) == state.jat ? (state.jto & 0x3FF) : state.pc;
    n.predicate = state.predicate;
    n.nextPredicate = n.isEnd ? state.predicate : nextPredicateOf(state.predicate, instr(snapshot, n.slot));
    n.compareSlot = n.isEnd ? -1 : state.predicate.cmpP;
    const u32 index = static_cast<u32>(nodes.size());
    nodes.push_back(std::move(n));
    lookup_.emplace(state, index);
    return index;
}

// Steps the states of one core clock by clock from the start state; activeClocks lists the clocks
// at which a node can be current. Liveness and then blocks are worked out on the finished edges.
// otherMarks and otherCertain are read for core 0 alone and describe the other core's GRAM clocks,
// so that core's graph has to come first.
CoreProgram CoreProgram::build(const ProgramSnapshot& snapshot, u32 core, u32 clocks,
                               const ClockSet& otherMarks, bool lowerEram, const ClockSet& otherCertain) {
    if (snapshot.decoded.size() != 2048) kwo::fatal("the snapshot is not decoded");
    CoreProgram p;
    // Core 1's external-RAM controller is part of its states. When the
    // frame reaches the clocks at which commands may no longer start (755 on)
    // and the program issues commands, its states also carry their clock
    // from clock EXACT_FROM on: there every node active at that clock hands
    // over to a twin that carries it (the kernel tests the clock where the
    // node is also active at other clocks), so that earlier states reached at
    // different clocks still share their node.
    const bool eram = lowerEram && core == 1;
    const EramMode mode = EramMode::of(snapshot.mm, snapshot.cmp != 0, snapshot.sb != 0, snapshot.latency);
    bool clockExact = false;
    if (eram && clocks > 754)
        for (u32 s = 0; s < 768 && !clockExact; ++s) clockExact = (snapshot.words[1][s] >> 26) & 3;
    NoEramCode noCode;
    auto eramAfter = [&](const State& s, u32 t) {
        State n = s;
        if (!eram) return n;
        const u32 e = s.pc <= 767 ? p.instr(snapshot, s.pc).eramControl : 0;
        const bool canStart = clockExact ? t < 755 : true;
        n.controller = eramClock(s.controller, mode, e, canStart, false, noCode);
        if (s.clock != 0) {
            n.clock = t + 1;
            n.late = n.clock > 754;
        }
        return n;
    };
    p.core = core;
    // Slots are stepped for clocks 0 to 755 at most; a frame of 768 clocks leaves 12 more to the
    // tail below.
    p.horizon = std::min(clocks, 756u);
    const u32 n0 = p.addState(State{}, snapshot);
    p.nodes[n0].activeClocks.set(0);
    for (u32 t = 0; t < p.horizon; ++t) {
        if (clockExact && t == EXACT_FROM) {
            const size_t before = p.nodes.size();
            for (size_t i = 0; i < before; ++i) {
                if (!p.nodes[i].activeClocks.test(t)) continue;
                State exact = p.nodes[i].state;
                exact.clock = t;
                exact.late = false;
                const u32 k = p.addState(exact, snapshot);
                p.nodes[k].activeClocks.set(t);
                p.nodes[i].twin = static_cast<i32>(k);
            }
        }
        const size_t count = p.nodes.size();
        bool running = false, allMarked = true;
        for (size_t i = 0; i < count; ++i) {
            if (!p.nodes[i].activeClocks.test(t) || p.nodes[i].twin >= 0) continue;
            running = true;
            allMarked = allMarked && !p.nodes[i].isEnd && p.instr(snapshot, p.nodes[i].slot).gramAccess;
            // A copy, not a reference: addState can grow nodes and move them. For the same reason
            // the edges are stored through p.nodes[i] after the call.
            const State s = p.nodes[i].state;
            const State stepped = eramAfter(s, t);
            auto add = [&](const State& next) {
                const u32 k = p.addState(next, snapshot);
                p.nodes[k].activeClocks.set(t + 1);
                return static_cast<i32>(k);
            };
            if (p.nodes[i].isEnd) {
                const i32 k = add(stepped);
                p.nodes[i].next = k;
                continue;
            }
            const u32 slot = p.nodes[i].slot;
            const Instr& in = p.instr(snapshot, slot);
            State common = stepped;
            if (eram) common.controller = eramAfterSlot(common.controller, in);
            common.pc = slot + 1;
            common.head = (s.head + 1) % 3;
            if (common.jat == static_cast<i32>(s.pc)) common.jat = -1;
            common.lm30 = in.kind == Instr::Coefficient ? 1 : 0;
            if (in.kind == Instr::Coefficient) common.lct = in.coefficient & 0x18;
            common.predicate = p.nodes[i].nextPredicate;
            if (in.kind == Instr::Condition) p.needsScratch = true;
            if (in.gramAccess) {
                p.markedClocks.set(t);
                if (core == 0 && otherMarks.test(t)) {
                    State stall = s;
                    stall.head = (s.head + 1) % 3;
                    stall.lm30 = 0;
                    // A pending jump counts clocks, not slots, so a stall brings it one pc nearer.
                    // A branch at 10 sets jat to 13; a stall at pc 11 makes it 12, and slot 12 is
                    // not run. A stall at pc 12 leaves it at 13.
                    if (stall.jat > static_cast<i32>(s.pc + 1)) --stall.jat;
                    stall.predicate = p.nodes[i].nextPredicate;
                    stall.predicate.nextSlot = s.predicate.nextSlot;
                    stall.predicate.cmpP = -1;
                    const i32 k = add(stall);
                    p.nodes[i].stalled = k;
                }
                // The other core accesses GRAM at this clock on every path:
                // the slot does not run.
                if (core == 0 && otherCertain.test(t)) continue;
            }
            if (isJumpSlot(in)) {
                p.nodes[i].isJump = true;
                // Outside wide programs controls 0 to 2 jump without a test, so such a node has a
                // taken edge and no next.
                const bool conditional = in.control != Instr::Branch && snapshot.wideProgram;
                State taken = common;
                // Two delay slots: a branch in slot 20 to 40 runs 21 and 22 if nothing stalls, and
                // the node at pc 23 runs slot 40.
                taken.jat = static_cast<i32>(slot + 3);
                taken.jto = in.word & (snapshot.wideProgram ? 0x3FF : 0xFF);
                if (conditional) {
                    p.nodes[i].isConditional = true;
                    const i32 k = add(common);
                    p.nodes[i].next = k;
                }
                const i32 k = add(taken);
                p.nodes[i].taken = k;
            } else {
                const i32 k = add(common);
                p.nodes[i].next = k;
            }
        }
        // One active path that makes no GRAM access at this clock, or has ended, is enough to
        // leave the clock out. markedClocks is the weaker set: there one path with an access is
        // enough.
        if (running && allMarked) p.certainMarks.set(t);
    }
    for (Node& n : p.nodes) n.stallCertain = n.stalled >= 0 && n.next < 0 && n.taken < 0 && !n.isEnd;
    if (clocks > 756) {
        for (Node& n : p.nodes) {
            if (!n.activeClocks.test(756)) continue;
            State s = n.state;
            // From clock 756 on no slot runs. Each clock is recorded as a state and its successor,
            // with the pc counting on to 768 and an empty instruction fed to the compare pipeline.
            for (u32 u = 756; u < clocks; ++u) {
                TailStep step;
                step.state = s;
                step.clock = u;
                State next = s;
                if (eram) {
                    next.controller = eramClock(s.controller, mode, 0, false, u == 757, noCode);
                    if (s.clock != 0) {
                        next.clock = u + 1;
                        next.late = true;
                    }
                }
                if (next.pc < 768) ++next.pc;
                next.head = (s.head + 1) % 3;
                next.lm30 = 0;
                next.predicate = p.nextPredicateOf(s.predicate, Instr{});
                step.nextState = next;
                n.tail.push_back(step);
                s = next;
            }
        }
    }
    p.analyzeValues(snapshot);
    for (const Node& n : p.nodes) {
        // Being in such a node does not tell whether the stepped part of the frame is over; that
        // takes the clock as well.
        if (n.activeClocks.test(p.horizon) && n.activeClocks.count() > 1) p.multiClockEnd = true;
        if (n.twin >= 0 && n.activeClocks.count() > 1) p.multiClockTwin = true;
    }
    p.formBlocks(snapshot);
    return p;
}

// Works backwards from what the successors need to what each node needs, until a whole pass
// changes nothing. Loops in the graph can make one pass too few; the last pass leaves productDead
// and capturesLmi matching the final sets.
void CoreProgram::analyzeValues(const ProgramSnapshot& snapshot) {
    auto liveOf = [this](i32 k) { return k >= 0 ? nodes[static_cast<size_t>(k)].liveIn : 0u; };
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t i = nodes.size(); i-- > 0;) {
            Node& n = nodes[i];
            // A stall that may or may not happen is left out here, as its clock does less than the
            // slot; its needs are added further down.
            const u32 L = liveOf(n.next) | liveOf(n.taken) | (n.stallCertain ? liveOf(n.stalled) : 0u);
            n.liveOut = L;
            u32 in = 0;
            if (n.isEnd) {
                in = L | liveOf(n.stalled);
            } else {
                const Instr& s = instr(snapshot, n.slot);
                const u32 d = s.kind;
                const bool P = n.state.predicate.cmpP >= 0;
                // A's new value is needed if it is live itself, if it enters the history as entry
                // 2, or if a compare is pending.
                const bool needA = (L & (HIST_A2 | ACC_A)) || P;
                in = shiftedHistory(L);
                // The old A stays needed where the slot leaves A alone or builds on it; an
                // overwrite makes it dead.
                if (d == Instr::Nop || s.destB) {
                    if (needA) in |= ACC_A;
                } else if (needA && !s.overwrite) {
                    in |= ACC_A;
                }
                if ((L & (HIST_B2 | ACC_B)) && !(d != Instr::Nop && s.destB && s.overwrite)) in |= ACC_B;
                in |= mulRead(s, core);
                bool productDead = true;
                if (d != Instr::Nop) productDead = s.destB ? (L & (HIST_B2 | ACC_B)) == 0 : !needA;
                const u32 pipeOfSource = s.sourceB ? HIST_B0 : HIST_A0;
                const u32 pipeOfDest = s.destB ? HIST_B0 : HIST_A0;
                switch (d) {
                    // A Nop hands LMI on unchanged. The other kinds replace it, so a live LMI does
                    // not reach back past them, except through control 6, which reads the old one.
                    case Instr::Nop:
                        in |= L & LMI;
                        break;
                    case Instr::StoreIram:
                    case Instr::StoreGram:
                    case Instr::StoreGramFeed:
                        in |= pipeOfSource;
                        break;
                    case Instr::Coefficient:
                        if (s.coefficient & 4) in |= pipeOfDest;
                        break;
                    case Instr::Control:
                        if (!s.isControl) break;
                        switch (s.control) {
                            case 0:
                            case 1:
                            case 2:
                                if (snapshot.wideProgram) in |= pipeOfDest;
                                break;
                            case 4:
                            case 5:
                            case 10:
                                in |= pipeOfDest;
                                break;
                            case 7:
                            case 11:
                                if (core == 1) in |= pipeOfDest;
                                break;
                            case 6:
                                if ((L & LMI) || !productDead) in |= LMI;
                                break;
                            default:
                                break;
                        }
                        break;
                    case Instr::StoreRaw:
                    case Instr::StoreClamped:
                    case Instr::ComplementMagnitude:
                    case Instr::Magnitude:
                        in |= HIST_A0;
                        break;
                    default:
                        break;
                }
                if (d == Instr::Nop) {
                    n.productDead = 1;
                    n.capturesLmi = 0;
                } else {
                    n.productDead = productDead ? 1 : 0;
                    n.capturesLmi = (L & LMI) ? 1 : 0;
                }
                if (n.stallCertain) {
                    // The slot does not run: only its MUL write does.
                    in = mulRead(s, core);
                    n.productDead = 1;
                    n.capturesLmi = 0;
                }
                if (n.stalled >= 0) {
                    // In a stall clock A, B and LMI pass through, the history still shifts and the
                    // MUL write still happens.
                    const u32 S = liveOf(n.stalled);
                    in |= shiftedHistory(S);
                    if ((S & (HIST_A2 | ACC_A)) || P) in |= ACC_A;
                    if (S & (HIST_B2 | ACC_B)) in |= ACC_B;
                    in |= mulRead(s, core);
                    in |= S & LMI;
                }
            }
            // The handover to the twin takes no clock, so the twin's needs are the node's own,
            // unshifted.
            if (n.twin >= 0) in |= liveOf(n.twin);
            // The stepped part can end at this node, and then all nine values have to be in place.
            if (n.activeClocks.test(horizon)) in = ALL_VALUES;
            if (in != n.liveIn) {
                n.liveIn = in;
                changed = true;
            }
        }
    }
}

// Cuts the graph into straight runs: a block grows while its last node has one way on and the next
// node has no other way in. A node that is active at the horizon, has a twin or may stall starts a
// block, so that nothing has to be decided in the middle of one.
void CoreProgram::formBlocks(const ProgramSnapshot& snapshot) {
    std::vector<u32> predecessors(nodes.size(), 0);
    for (const Node& n : nodes)
        for (const i32 k : {n.next, n.taken, n.stalled, n.twin})
            if (k >= 0) ++predecessors[static_cast<size_t>(k)];
    blockOf.assign(nodes.size(), ~0u);
    blocks.clear();
    for (u32 i = 0; i < nodes.size(); ++i) {
        if (blockOf[i] != ~0u) continue;
        const u32 b = static_cast<u32>(blocks.size());
        blocks.emplace_back();
        std::vector<u32> members{i};
        blockOf[i] = b;
        for (u32 cur = i;;) {
            const Node& c = nodes[cur];
            if (c.isEnd || c.isJump || (c.stalled >= 0 && !c.stallCertain) || onward(c) < 0) break;
            const u32 nx = static_cast<u32>(onward(c));
            const Node& x = nodes[nx];
            if (predecessors[nx] != 1 || blockOf[nx] != ~0u || x.activeClocks.test(horizon) ||
                (x.stalled >= 0 && !x.stallCertain) || x.twin >= 0 || x.isEnd)
                break;
            blockOf[nx] = b;
            members.push_back(nx);
            cur = nx;
        }
        Block& block = blocks[b];
        if (nodes[i].isEnd) {
            Operation op;
            op.node = i;
            op.dataKnown = 1;
            block.operations.push_back(op);
            continue;
        }
        block.liveOut = nodes[members.back()].liveOut;
        // Roles: history entries 0-2 of A and B, the values of A and B.
        u32 histA[3] = {12, 13, 14}, histB[3] = {15, 16, 17};
        // Each block with slots begins with this same layout, and exitRoles records where the
        // eight values lie at its end.
        u32 valueA = 26, valueB = 27;
        for (const u32 m : members) {
            const Node& n = nodes[m];
            const Instr& s = instr(snapshot, n.slot);
            Operation op;
            op.node = m;
            op.productDead = n.productDead;
            op.capturesLmi = n.capturesLmi;
            switch (s.kind) {
                case Instr::StoreIram:
                case Instr::StoreGramFeed:
                case Instr::StoreRaw:
                case Instr::StoreClamped:
                case Instr::Invert:
                case Instr::ComplementMagnitude:
                case Instr::Magnitude:
                    op.dataKnown = 1;
                    break;
                case Instr::Coefficient:
                    op.dataKnown = (s.useImmediate || (s.coefficient & 4)) ? 1 : 0;
                    break;
                case Instr::Mac:
                case Instr::StoreGram:
                case Instr::Control:
                case Instr::Condition:
                case Instr::MacAlias:
                    op.dataKnown = s.useImmediate ? 1 : 0;
                    // With an immediate and no skip bit due at this clock, the exponent is a
                    // constant: address 3 gives 6 * 3 - 2 = 16, address 0 gives -2.
                    if (s.useImmediate && !(n.predicate.skP & 1) && !(n.predicate.skN & 1))
                        op.constantExponent = static_cast<i32>(6 * s.address - 2);
                    break;
                default:
                    break;
            }
            op.pipeRoleA = histA[0];
            op.pipeRoleB = histB[0];
            op.valueRoleA = valueA;
            op.valueRoleB = valueB;
            u32* hist = s.destB ? histB : histA;
            u32& value = s.destB ? valueB : valueA;
            op.destRole = value;
            if (s.kind != Instr::Nop && !n.productDead) {
                // Picks a home for the new value that holds neither the old accumulator nor
                // entries 1 and 2, which stay in the history. That bars at most three of four, so
                // one is free. Entry 0 may be reused: from the start layout the first write to A
                // goes to 12, which is also its entry 0, and a write in the next slot goes to 13.
                // Reading entry 0 therefore has to come before the write.
                const u32 base = s.destB ? 15 : 12;
                const u32 homes[4] = {base, base + 1, base + 2, s.destB ? 27u : 26u};
                for (const u32 r : homes)
                    if (r != value && r != hist[1] && r != hist[2]) {
                        op.destRole = r;
                        break;
                    }
                value = op.destRole;
            }
            block.operations.push_back(op);
            // The history shift moves no data: the roles are renamed, and entry 2 becomes the role
            // of the current accumulator, whether this slot wrote it or not.
            histA[0] = histA[1];
            histA[1] = histA[2];
            histA[2] = valueA;
            histB[0] = histB[1];
            histB[1] = histB[2];
            histB[2] = valueB;
        }
        const u32 exit[8] = {histA[0], histA[1], histA[2], histB[0], histB[1], histB[2], valueA, valueB};
        std::copy(exit, exit + 8, block.exitRoles);
    }
}

}  // namespace zoa
