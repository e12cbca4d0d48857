// The core program graph: nodes per clock, end nodes, jumps, merging of
// equal states, the tail, the compile limit and the accumulator liveness.
#include <gtest/gtest.h>

#include "helpers.h"
#include "zoa-native/graph.h"

namespace zoa {
namespace {

using test::control;
using test::word;

constexpr u32 MAC = 0;          // multiply-accumulate into A
constexpr u32 MAC_CLEAR = 1;    // the same, overwriting A
constexpr u32 STORE_IRAM = 2;   // sat24(pipe A) to IRAM, overwriting A
constexpr u32 CONDITION = 20;   // a compare

struct Program {
    ProgramSnapshot s;
    Program() {
        s.wideProgram = 1;
        for (u32 c = 0; c < 2; ++c)
            for (u32 i = 0; i < 1024; ++i) s.words[c][i] = word(MAC, 8, 1);
    }
    Program& set(u32 core, u32 slot, u32 w) {
        s.words[core][slot] = w;
        return *this;
    }
    CoreProgram build(u32 core, u32 clocks, const CoreProgram::ClockSet& marks = {},
                      const CoreProgram::ClockSet& certain = {}) {
        decodeSnapshot(s);
        return CoreProgram::build(s, core, clocks, marks, true, certain);
    }
};

// The node active at `clock` with program counter `pc` (the first, -1 if none).
i32 nodeAt(const CoreProgram& p, u32 clock, u32 pc) {
    for (size_t i = 0; i < p.nodes.size(); ++i)
        if (p.nodes[i].activeClocks.test(clock) && p.nodes[i].state.pc == pc) return static_cast<i32>(i);
    return -1;
}

TEST(Graph, AStraightProgramHasOneNodePerClockAndATail) {
    struct Case {
        u32 clocks, nodes, tail;
    };
    for (const Case c : {Case{768, 757, 12}, Case{757, 757, 1}, Case{756, 757, 0}, Case{700, 701, 0}}) {
        SCOPED_TRACE(c.clocks);
        Program p;
        const CoreProgram g = p.build(0, c.clocks);
        ASSERT_EQ(g.nodes.size(), c.nodes);
        for (u32 i = 0; i < g.nodes.size(); ++i) {
            EXPECT_EQ(g.nodes[i].state.pc, i);
            EXPECT_EQ(g.nodes[i].activeClocks.count(), 1u);
            EXPECT_TRUE(g.nodes[i].activeClocks.test(i));
        }
        const CoreProgram::Node& last = g.nodes.back();
        ASSERT_EQ(last.tail.size(), c.tail);
        for (u32 k = 0; k < c.tail; ++k) {
            EXPECT_EQ(last.tail[k].clock, 756 + k);
            EXPECT_EQ(last.tail[k].state.pc, 756 + k);
            EXPECT_EQ(last.tail[k].nextState.head, (756 + k + 1) % 3);
        }
        EXPECT_FALSE(g.multiClockEnd);
        EXPECT_FALSE(g.needsScratch);
    }
}

TEST(Graph, ACoreRunningOffItsProgramEndsInANodeThatIsItsOwnSuccessor) {
    Program p;
    p.set(0, 0, control(Instr::Branch, false, 766));
    const CoreProgram g = p.build(0, 768);
    // Slots 0, 1, 2, then 766 (the jump's effect), 767, then the end.
    ASSERT_EQ(g.nodes.size(), 6u);
    EXPECT_TRUE(g.nodes[0].isJump);
    EXPECT_FALSE(g.nodes[0].isConditional);
    EXPECT_EQ(g.nodes[3].slot, 766u);
    const CoreProgram::Node& end = g.nodes[5];
    EXPECT_TRUE(end.isEnd);
    EXPECT_EQ(end.next, 5);
    EXPECT_EQ(end.activeClocks.count(), 752u);  // clocks 5 to 756
    EXPECT_TRUE(g.multiClockEnd);
    ASSERT_EQ(end.tail.size(), 12u);
    EXPECT_EQ(end.tail.back().nextState.pc, 768u);
    // The end node forms a block of its own.
    const CoreProgram::Block& b = g.blocks[g.blockOf[5]];
    ASSERT_EQ(b.operations.size(), 1u);
    EXPECT_EQ(b.liveOut, 0u);
}

TEST(Graph, JumpSuccessors) {
    struct Case {
        const char* name;
        u8 wide;
        u32 type;
        u32 target;
        bool conditional;
        u32 jto;
    };
    for (const Case c : {Case{"conditional", 1, Instr::BranchIfZero, 0x1F4, true, 0x1F4},
                         Case{"negative", 1, Instr::BranchIfNegative, 0x1F4, true, 0x1F4},
                         Case{"unconditional", 1, Instr::Branch, 0x1F4, false, 0x1F4},
                         Case{"narrow", 0, Instr::BranchIfZero, 0x1F4, false, 0xF4}}) {
        SCOPED_TRACE(c.name);
        Program p;
        p.s.wideProgram = c.wide;
        p.set(0, 10, control(c.type, false, c.target));
        const CoreProgram g = p.build(0, 768);
        const i32 j = nodeAt(g, 10, 10);
        ASSERT_GE(j, 0);
        const CoreProgram::Node& n = g.nodes[static_cast<size_t>(j)];
        EXPECT_TRUE(n.isJump);
        EXPECT_EQ(n.isConditional, c.conditional);
        EXPECT_EQ(n.next >= 0, c.conditional);
        ASSERT_GE(n.taken, 0);
        const CoreProgram::State& t = g.nodes[static_cast<size_t>(n.taken)].state;
        EXPECT_EQ(t.jat, 13);
        EXPECT_EQ(t.jto, c.jto);
        // The taken path runs slots 11 and 12, then the target.
        const i32 effect = nodeAt(g, 13, 13);
        ASSERT_GE(effect, 0);
        bool found = false;
        for (const CoreProgram::Node& m : g.nodes)
            if (m.activeClocks.test(13) && m.state.jat == 13) found = m.slot == c.jto;
        EXPECT_TRUE(found);
    }
}

TEST(Graph, StatesDifferingOnlyInASpentJumpTargetShareANode) {
    Program p;
    p.set(0, 0, control(Instr::BranchIfZero, false, 3));  // taken or not, slot 3 comes next
    const CoreProgram g = p.build(0, 768);
    u32 atThree = 0, atFour = 0;
    for (const CoreProgram::Node& n : g.nodes) {
        atThree += n.activeClocks.test(3);
        atFour += n.activeClocks.test(4);
    }
    EXPECT_EQ(atThree, 2u);  // jat 3 pending on one path
    EXPECT_EQ(atFour, 1u);   // both paths: pc 4, no jump pending
    EXPECT_EQ(g.nodes.size(), 757u + 3u);
}

TEST(Graph, CompareResultsTakeScratchBytesInTurn) {
    Program p;
    for (u32 i = 0; i < 9; ++i) p.set(0, 20 * i, word(CONDITION, 8, 1));
    const CoreProgram g = p.build(0, 768);
    EXPECT_TRUE(g.needsScratch);
    for (u32 i = 0; i < 9; ++i) {
        const CoreProgram::Node& n = g.nodes[20 * i + 1];
        EXPECT_EQ(n.compareSlot, static_cast<i32>(i % 8)) << i;
        // The byte is cmpN from four clocks later on.
        EXPECT_EQ(g.nodes[20 * i + 5].predicate.cmpN, static_cast<i32>(i % 8));
        EXPECT_EQ(g.nodes[20 * i + 5].predicate.skP & 1, 1u);
        EXPECT_EQ(g.nodes[20 * i + 7].predicate.skN & 1, 1u);
        EXPECT_EQ(g.nodes[20 * i + 11].predicate.skN & 1, 0u);
    }
}

TEST(Graph, CoreZeroStallsAtClocksCoreOneMarks) {
    Program p;
    p.set(0, 5, word(8, 3, 1));  // a GRAM load
    CoreProgram::ClockSet marks;
    marks.set(5);
    const CoreProgram g = p.build(0, 768, marks);
    const CoreProgram::Node& n = g.nodes[5];
    EXPECT_TRUE(g.markedClocks.test(5));
    ASSERT_GE(n.stalled, 0);
    const CoreProgram::Node& s = g.nodes[static_cast<size_t>(n.stalled)];
    EXPECT_EQ(s.state.pc, 5u);  // the slot again
    EXPECT_EQ(s.state.head, 0u);
    EXPECT_TRUE(s.activeClocks.test(6));
    // Without the other core's mark there is no stall.
    Program q;
    q.set(0, 5, word(8, 3, 1));
    EXPECT_EQ(q.build(0, 768).nodes[5].stalled, -1);
}

// Where the other core accesses GRAM on every path, the stall is no choice:
// the node's one successor is the slot again, and the graph stays a chain.
TEST(Graph, CoreZeroWaitsWithoutAChoiceWhereCoreOneMarksOnEveryPath) {
    Program p;
    p.set(0, 5, word(8, 3, 1));
    CoreProgram::ClockSet marks, certain;
    marks.set(5);
    certain.set(5);
    const CoreProgram g = p.build(0, 768, marks, certain);
    const CoreProgram::Node& n = g.nodes[5];
    EXPECT_TRUE(n.stallCertain);
    EXPECT_EQ(n.next, -1);
    ASSERT_GE(n.stalled, 0);
    EXPECT_EQ(g.nodes[static_cast<size_t>(n.stalled)].state.pc, 5u);
    // Slots 0-755 and the waiting clock: pc 755 at clock 756, a node of its own.
    EXPECT_EQ(g.nodes.size(), 757u);
    EXPECT_EQ(g.blocks.size(), 2u);
    // Core 1's certain marks: the clocks at which every node that runs marks.
    Program q;
    q.set(1, 5, word(8, 3, 1));
    q.set(1, 2, control(0, false, 12));  // a conditional jump past slot 5 on one path
    q.set(1, 13, word(8, 3, 1));
    const CoreProgram one = q.build(1, 768);
    EXPECT_TRUE(one.markedClocks.test(5));
    EXPECT_FALSE(one.certainMarks.test(5));
    EXPECT_TRUE(one.markedClocks.test(13));
    EXPECT_FALSE(one.certainMarks.test(13));
    Program r;
    r.set(1, 5, word(8, 3, 1));
    EXPECT_TRUE(r.build(1, 768).certainMarks.test(5));
}

// A value needed later keeps its product: A written at clock 0 is read three
// clocks later as the pipeline value of a store, and dead otherwise.
TEST(Graph, ProductsOnlyWhereTheValueIsNeeded) {
    for (const bool stored : {false, true}) {
        Program p;
        for (u32 i = 0; i < 8; ++i) p.set(0, i, word(MAC_CLEAR, 8, 1));
        if (stored) p.set(0, 3, word(STORE_IRAM, 9, 1));
        const CoreProgram g = p.build(0, 768);
        EXPECT_EQ(g.nodes[0].productDead, stored ? 0 : 1) << stored;
        EXPECT_EQ(g.nodes[3].liveIn & 1, stored ? 1u : 0u);
        EXPECT_EQ(g.nodes[755].productDead, 0);  // saved at the frame end
        EXPECT_EQ(g.nodes[756].liveIn, 0x1FFu);
    }
}

// Conditional jumps and compares at every other slot: the paths' states
// multiply beyond what a kernel may hold.
TEST(Graph, TheStateAfterTheLimitRaisesCompileLimit) {
    Program p;
    for (u32 i = 0; i < 768; ++i)
        p.set(0, i, i % 2 ? control(Instr::BranchIfZero, false, (i * 37 + 11) % 760) : word(CONDITION, 8, 1));
    try {
        (void)p.build(0, 768);
        FAIL() << "no limit";
    } catch (const CoreProgram::CompileLimit& e) {
        EXPECT_STREQ(e.what(), "ZOA control-flow graph exceeds compile limit");
    }
}

}  // namespace
}  // namespace zoa
