// Small guest programs (snippets assembled at build time) run compiled and
// interpreted: loops inside compiled code and what bounds them, self-modifying
// code, and the exits counted for traps, device polls and code writes.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "machine/tests/jit/lockstep.h"

namespace jit_test {
namespace {

constexpr std::uint32_t AT = 0x8C001000;

std::vector<std::uint8_t> snippet_bytes(const char* name) {
    std::ifstream in(std::string(JIT_SNIPPET_DIR) + "/" + name + ".bin", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Two machines with the snippet in SDRAM at AT and the same registers.
struct Pair {
    std::unique_ptr<machine::Machine> interp = quiet_machine();
    std::unique_ptr<machine::Machine> comp = quiet_machine();
    std::vector<std::uint8_t> code;

    explicit Pair(const char* name) : code(snippet_bytes(name)) {
        EXPECT_FALSE(code.empty()) << name;
        EXPECT_TRUE(comp->enable_jit());
        for (auto* m : {interp.get(), comp.get()}) {
            std::copy(code.begin(), code.end(), m->board.sdram.data() + ((AT & 0x1FFFFFFF) - machine::SDRAM_BASE));
            m->cpu.pc = AT;
            m->cpu.sr = 0x400000F0;  // privileged, interrupts masked
        }
    }
    void both(const std::function<void(machine::Machine&)>& f) {
        f(*interp);
        f(*comp);
    }
    // The offset of the first halfword equal to `word`.
    std::uint32_t find(std::uint16_t word) const {
        for (std::size_t i = 0; i + 1 < code.size(); i += 2)
            if ((code[i] | code[i + 1] << 8) == word) return std::uint32_t(i);
        ADD_FAILURE() << "no word " << word;
        return 0;
    }
    void run_to(std::uint64_t cycles) { both([&](machine::Machine& m) { m.run_cycles(cycles); }); }
    std::string differences() const { return machine_differences(*comp, *interp, true); }
    // Runs to `end` in chunks of `step` cycles; the first differences seen.
    std::string run_in_chunks(std::uint64_t step, std::uint64_t end) {
        for (std::uint64_t c = step; c < end; c += step) {
            run_to(c);
            if (std::string d = differences(); !d.empty()) return "at cycle " + std::to_string(c) + ":" + d;
        }
        return "";
    }
};

bool have() { return std::string(JIT_SNIPPET_DIR).size() != 0; }

// `check` on a pair of the snippet `name` compiled as blocks, then as regions.
void blocks_and_regions(const char* name, const std::function<void(Pair&)>& check) {
    for (bool regions : {false, true}) {
        SCOPED_TRACE(regions ? "with regions" : "blocks");
        if (regions) setenv("SH4_JIT_REGION_HOT", "2", 1);
        Pair p(name);
        unsetenv("SH4_JIT_REGION_HOT");
        check(p);
    }
}

TEST(Run, ACountedLoopRunsInsideCompiledCode) {
    if (!have()) GTEST_SKIP() << "no SH-4 cross assembler";
    Pair p("loop_back");  // add r1,r2 ; dt r3 ; bra back ; nop
    p.both([](machine::Machine& m) {
        m.cpu.r[1] = 3;
        m.cpu.r[3] = 100000;
    });
    p.run_to(200000);
    EXPECT_EQ(p.differences(), "");
    const sh4_jit::Jit& j = *p.comp->jit;
    EXPECT_GT(j.block_steps, 60000u);
    EXPECT_LT(j.block_runs, 10u) << "the loop went back to the run loop";
}

TEST(Run, TwoLoopsOfOneUnitGoBackToTheirHeadsWithTheInterpretersState) {
    if (!have()) GTEST_SKIP() << "no SH-4 cross assembler";
    blocks_and_regions("loop_heads", [](Pair& p) {
        p.both([](machine::Machine& m) {
            m.cpu.r[0] = 0x8000;
            m.cpu.r[1] = 6000;
            m.cpu.r[5] = 0x1D0F;
            m.cpu.r[7] = 0x55;
            m.cpu.r[11] = 0x1021;
        });
        // Chunks that end anywhere in either loop, slots included.
        ASSERT_EQ(p.run_in_chunks(997, 60000), "");
        EXPECT_EQ(p.comp->cpu.r[1], 0u);
        EXPECT_EQ(p.comp->cpu.r[12], std::uint32_t(-6000));
        EXPECT_GT(p.comp->jit->block_steps, 30000u);
    });
}

TEST(Run, TheStepBudgetAndAStopBoundALoop) {
    if (!have()) GTEST_SKIP() << "no SH-4 cross assembler";
    Pair p("loop_back");
    p.both([](machine::Machine& m) { m.cpu.r[3] = 1000000; });
    // The unit of three steps (compiled at its first visit) repeats while the
    // budget holds three more.
    const std::uint64_t ran = p.comp->unit(100);
    EXPECT_EQ(ran, 99u);
    for (std::uint64_t i = 0; i < ran; ++i) p.interp->step_inner();
    EXPECT_EQ(p.differences(), "");
    // With the loop head a stop, each run ends after one pass.
    p.comp->jit->set_temp_stops(AT, std::nullopt);
    ASSERT_TRUE(p.comp->jit->is_stop(AT));
    ASSERT_EQ(p.comp->cpu.pc, AT);
    EXPECT_EQ(p.comp->unit(100), 3u);
    for (int i = 0; i < 3; ++i) p.interp->step_inner();
    EXPECT_EQ(p.differences(), "");
}

TEST(Run, ConditionalDelayedBranchesInsideAUnitGoOnWhenNotTaken) {
    if (!have()) GTEST_SKIP() << "no SH-4 cross assembler";
    blocks_and_regions("cond_slots", [](Pair& p) {
        p.both([](machine::Machine& m) {
            m.cpu.r[3] = 400;
            m.cpu.r[4] = 0x8C200000;
        });
        // Chunks that end anywhere in the loop, slots included.
        ASSERT_EQ(p.run_in_chunks(997, 20000), "");
        EXPECT_EQ(p.comp->cpu.r[3], 0u);
        const sh4_jit::Jit& j = *p.comp->jit;
        EXPECT_GT(j.block_steps, 4000u);
        // A pass leaves at each branch it takes, 2.25 on average with the
        // loop's bf; were every bt/s and bf/s the end of a unit, each pass
        // would make at least three entries.
        EXPECT_LT(j.block_entries, 3 * 400u);
    });
}

TEST(Run, ConditionalDelayedBranchesInsideAUnitWithSlotsThatRaise) {
    if (!have()) GTEST_SKIP() << "no SH-4 cross assembler";
    blocks_and_regions("cond_raise", [](Pair& p) {
        p.both([](machine::Machine& m) {
            m.cpu.vbr = AT;
            m.cpu.r[3] = 200;
            m.cpu.r[8] = 0x8C200000;
        });
        ASSERT_EQ(p.run_in_chunks(991, 30000), "");
        EXPECT_EQ(p.comp->cpu.r[3], 0u);
        // Per four passes: two odd loads and two slot illegals.
        EXPECT_EQ(p.comp->cpu.r[10], 200u);
        EXPECT_GT(p.comp->jit->block_steps, 2000u);
    });
}

TEST(Run, ASlotThatSwitchesTheFpuBankLeavesForTheTargetInTheNewBank) {
    if (!have()) GTEST_SKIP() << "no SH-4 cross assembler";
    blocks_and_regions("cond_frchg", [](Pair& p) {
        p.both([](machine::Machine& m) {
            m.cpu.r[3] = 400;
            m.cpu.fr[0] = 1;
            m.cpu.fr[16] = 0x100;
        });
        ASSERT_EQ(p.run_in_chunks(997, 20000), "");
        EXPECT_EQ(p.comp->cpu.r[3], 0u);
        // Each bank is read on half of the passes.
        EXPECT_EQ(p.comp->cpu.r[6], 200u * 0x101);
        EXPECT_GT(p.comp->jit->block_steps, 2000u);
    });
}

TEST(Run, SlotsOnADeviceRegisterTakeTheInterpreterAndLeaveTheSameState) {
    if (!have()) GTEST_SKIP() << "no SH-4 cross assembler";
    // The slots' store and load go to a timer register: each takes the slow
    // path from inside a taken branch, with registers written before it.
    Pair p("cond_slots");
    p.both([](machine::Machine& m) {
        m.cpu.r[3] = 300;
        m.cpu.r[4] = 0xFFD8000C;
    });
    ASSERT_EQ(p.run_in_chunks(1009, 15000), "");
    EXPECT_GT(p.comp->jit->exits_mmio, 100u);
    EXPECT_GT(p.comp->jit->block_steps, 2000u);
}

TEST(Run, SelfModifyingCodeEndsInTheInterpretersState) {
    if (!have()) GTEST_SKIP() << "no SH-4 cross assembler";
    for (bool regions : {false, true}) {
        SCOPED_TRACE(regions ? "with regions" : "blocks");
        if (regions) setenv("SH4_JIT_REGION_HOT", "2", 1);
        Pair p("self_modify");
        unsetenv("SH4_JIT_REGION_HOT");
        const std::uint32_t rewritten = AT + p.find(0x7801);
        p.both([&](machine::Machine& m) {
            m.cpu.r[9] = AT + 0x200;
            m.cpu.r[10] = (AT + 0x200) | 0xA0000000;
            m.cpu.r[11] = (AT + 0x200) & 0x1FFFFFFF;
            m.cpu.r[12] = rewritten;
            m.cpu.r[14] = 50;
        });
        p.run_to(20000);
        EXPECT_EQ(p.differences(), "");
        EXPECT_EQ(p.comp->cpu.r[4], 40u * (1 + 2 + 3 + 3));
        EXPECT_EQ(p.comp->cpu.r[8], 25u * 1 + 25u * 2);
        const sh4_jit::Jit& j = *p.comp->jit;
        EXPECT_GE(j.invalidated, 4u);
        EXPECT_GE(j.exits_code, 4u);
        EXPECT_GT(j.block_steps, 0u);
    }
}

TEST(Run, APcRelativeLoadOfItsOwnPageSeesEveryStoreThere) {
    if (!have()) GTEST_SKIP() << "no SH-4 cross assembler";
    blocks_and_regions("literal", [](Pair& p) {
        p.both([](machine::Machine& m) { m.cpu.r[5] = 600; });
        // Chunks that end anywhere in the loop, between a store and the
        // next load included.
        ASSERT_EQ(p.run_in_chunks(313, 20000), "");
        EXPECT_EQ(p.comp->cpu.r[5], 0u);
        EXPECT_EQ(p.comp->cpu.r[7], std::uint32_t(-3 * 600));
        const sh4_jit::Jit& j = *p.comp->jit;
        EXPECT_GT(j.block_steps, 3000u);
        EXPECT_GE(j.exits_code, 100u);
    });
}

TEST(Run, TrapsAndDevicePollsEndRunsWithTheirExitCounted) {
    if (!have()) GTEST_SKIP() << "no SH-4 cross assembler";
    {
        Pair p("traps");
        p.both([](machine::Machine& m) {
            m.cpu.vbr = 0x8C002000;
            m.cpu.r[3] = 200;
            // rte ; nop at VBR + 0x100
            std::uint8_t* h = m.board.sdram.data() + 0x2100;
            h[0] = 0x2B, h[1] = 0x00, h[2] = 0x09, h[3] = 0x00;
        });
        p.run_to(5000);
        EXPECT_EQ(p.differences(), "");
        EXPECT_EQ(p.comp->cpu.r[2], 200u);
        EXPECT_GT(p.comp->jit->exits_exception, 50u);
    }
    {
        Pair p("poll");
        p.both([](machine::Machine& m) {
            m.cpu.r[5] = 0xFFD8000C;  // a timer counter
            m.cpu.r[3] = 300;
        });
        p.run_to(5000);
        EXPECT_EQ(p.differences(), "");
        EXPECT_GT(p.comp->jit->exits_mmio, 50u);
    }
}

}  // namespace
}  // namespace jit_test
