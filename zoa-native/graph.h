#pragma once
// One ZOA core's control-flow graph over a frame: the core's control logic
// run symbolically from the frame-start state the dispatcher guarantees.
// Every distinct control state is a node; data-dependent control (a
// conditional jump, core 0's stall on a GRAM clock core 1 marks) gives a node
// several successors. Around the graph: the accumulator liveness and the
// blocks with their register roles, which the kernel emitter walks.
#include <bitset>
#include <map>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "zoa-native/dispatcher.h"

namespace zoa {

class CoreProgram {
  public:
    static constexpr u32 NODE_LIMIT = 8192;
    // In core 1's graph of a frame whose late clocks matter, the clock from
    // which states carry their clock. Before it no command is refused for
    // lateness, so states reached at different clocks share their node.
    static constexpr u32 EXACT_FROM = 754;
    using ClockSet = std::bitset<769>;

    struct CompileLimit : std::runtime_error {
        CompileLimit() : std::runtime_error("ZOA control-flow graph exceeds compile limit") {}
    };

    // Core 1's external-RAM controller: the control part of the transfer
    // pipeline, known at every clock from the idle state the gate demands at
    // frame start. The data registers stay in the state record.
    struct Controller {
        i32 phase = -1;     // clocks since the start of the command being addressed; -1: none
        i32 transfer = -1;  // clocks since the start of the issued transfer; -1: none in flight
        i32 countdown = 0;  // clocks until a new command may start
        i32 readAge = -1;   // clocks since the last issue's start, held at 18; -1: issued before the frame
        u32 mn = 0;         // command field being addressed
        u32 mc = 0;         // command field of the transfer in flight
        u32 deferred = 0;   // command field deferred to the next issue
        u8 sn = 0;
        u8 sc = 0;
        u32 ioan = 0;        // address parts collected so far
        u8 voMoved = 0;      // the offset register changed while the command was addressed
        u8 latchPacked = 0;  // wpn holds the packed form of the write latch

        bool idle() const { return phase < 0 && transfer < 0 && deferred == 0; }
        auto tie() const {
            return std::tie(phase, transfer, countdown, readAge, mn, mc, deferred, sn, sc, ioan, voMoved,
                            latchPacked);
        }
        bool operator<(const Controller& o) const { return tie() < o.tie(); }
        bool operator==(const Controller& o) const { return tie() == o.tie(); }
    };

    // The skip and compare state. Compare results live at run time in the
    // kernel's scratch bytes; the predicate names the bytes that hold them.
    struct Predicate {
        u32 skP = 0;
        u32 skN = 0;
        u32 nextSlot = 0;
        i32 cmpP = -1;
        i32 cmpN = -1;  // -1: the core's own cmpN at frame entry
        i32 valueSlots[3] = {-1, -1, -1};

        auto tie() const {
            return std::tie(skP, skN, nextSlot, cmpP, cmpN, valueSlots[0], valueSlots[1], valueSlots[2]);
        }
        bool operator<(const Predicate& o) const { return tie() < o.tie(); }
        bool operator==(const Predicate& o) const { return tie() == o.tie(); }
    };

    struct State {
        u32 pc = 0;
        u32 head = 0;
        u32 clock = 0;  // core 1, from EXACT_FROM on when its states carry their clock; else 0
        i32 lm30 = -1;  // -1: the core's value at frame entry
        i32 lct = -1;   // -1: the core's value at frame entry
        i32 jat = -1;
        u32 jto = 0;
        bool late = false;  // reached after clock 754: no command starts (with the clock only)
        Controller controller;
        Predicate predicate;

        auto tie() const {
            return std::tie(pc, head, clock, lm30, lct, jat, jto, late, controller, predicate);
        }
        bool operator<(const State& o) const { return tie() < o.tie(); }
        bool operator==(const State& o) const { return tie() == o.tie(); }
    };

    struct TailStep {
        State state;
        State nextState;
        u32 clock = 0;
    };

    struct Node {
        State state;
        u32 slot = 0;
        i32 next = -1;
        i32 taken = -1;
        i32 stalled = -1;
        // The stall is certain: the other core accesses GRAM at every clock
        // at which this node runs, so `stalled` is its only successor.
        bool stallCertain = false;
        // The node with this state and its clock, which runs in this node's
        // place at clock EXACT_FROM; -1 none.
        i32 twin = -1;
        bool isJump = false;
        bool isConditional = false;
        bool isEnd = false;
        Predicate predicate;
        Predicate nextPredicate;
        i32 compareSlot = -1;
        u32 liveIn = 0;
        u32 liveOut = 0;
        u8 productDead = 0;
        u8 capturesLmi = 0;
        std::vector<TailStep> tail;
        ClockSet activeClocks;
    };

    // Home roles of the accumulator values: history entries 0-2 of A, of B;
    // the value of A, of B.
    static constexpr u32 HOME_ROLES[8] = {12, 13, 14, 15, 16, 17, 26, 27};

    struct Operation {
        u32 node = 0;
        u32 pipeRoleA = 0;
        u32 pipeRoleB = 0;
        u32 valueRoleA = 0;
        u32 valueRoleB = 0;
        u32 destRole = 0;
        u8 productDead = 0;
        u8 capturesLmi = 0;
        u8 dataKnown = 0;
        i32 constantExponent = -1;
    };

    struct Block {
        std::vector<Operation> operations;
        u32 exitRoles[8] = {};  // A hist 0-2, B hist 0-2, acc A, acc B
        u32 liveOut = 0;
    };

    u32 core = 0;
    u32 horizon = 0;
    bool needsScratch = false;
    bool multiClockEnd = false;
    bool multiClockTwin = false;  // a node with a twin is also active at other clocks
    std::vector<Node> nodes;
    std::vector<Block> blocks;
    std::vector<u32> blockOf;
    ClockSet markedClocks;
    // The clocks at which every node that runs executes a marked instruction.
    ClockSet certainMarks;

    // Builds the graph of `core` for a frame of `clocks` clocks; otherMarks
    // is the other core's markedClocks (empty for core 1), otherCertain its
    // certainMarks. Throws CompileLimit.
    static CoreProgram build(const ProgramSnapshot& snapshot, u32 core, u32 clocks,
                             const ClockSet& otherMarks, bool lowerEram, const ClockSet& otherCertain = {});

    // The successor a node hands over to when it is not a jump.
    i32 onward(const Node& n) const { return n.stallCertain ? n.stalled : n.next; }

    // The accumulator liveness: liveIn, liveOut, productDead, capturesLmi.
    void analyzeValues(const ProgramSnapshot& snapshot);

    const Instr& instr(const ProgramSnapshot& snapshot, u32 slot) const {
        return snapshot.decoded[core * 1024 + (slot & 0x3FF)];
    }

  private:
    u32 addState(const State& state, const ProgramSnapshot& snapshot);
    Predicate nextPredicateOf(const Predicate& p, const Instr& in) const;
    void formBlocks(const ProgramSnapshot& snapshot);

    std::map<State, u32> lookup_;
};

// Decodes the snapshot's 2048 program words into `decoded`, core 0 first.
void decodeSnapshot(ProgramSnapshot& snapshot);

}  // namespace zoa
