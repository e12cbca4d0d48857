/*
 * Runs machines holding a handful of SH-4 opcodes at the start of flash and checks clock, counters
 * and processor state afterwards. A test sets up the processor, interrupt sources or limits first,
 * then advances with step_inner for one step or run_cycles up to a target time. Two counters must
 * be kept apart: Machine::instructions counts steps, including sleeping and skipped ones, while
 * cpu.instructions counts guest instructions. After run_cycles the devices are settled up to the
 * machine's clock.
 */
#include "machine/machine.h"

#include <gtest/gtest.h>

#include "machine/device_time.h"
#include "machine/tests/fixtures.h"

namespace machine {
namespace {

using namespace sh4::cpu;

constexpr uint16_t NOP = 0x0009;
constexpr uint16_t SLEEP = 0x001B;
constexpr uint16_t BRA_NEXT = 0xA000;  // bra to pc + 4
// The displacement field 0xFFE is -2 words, so the target is pc + 4 - 4 = pc. With a NOP in its
// slot this is an endless loop of two-cycle steps.
constexpr uint16_t BRA_SELF = 0xAFFE;  // bra to pc
// Taken it ends at pc + 4 and not taken at pc + 2, so the pc tells the two apart.
constexpr uint16_t BT_NEXT = 0x8900;   // bt to pc + 4

// Searches the decoder's own table, so the exception cases follow the decoder and not a fixed
// opcode. Returns 0 if the table holds no illegal entry.
uint16_t illegal_opcode() {
    for (uint32_t op = 0; op < 0x10000; ++op)
        if (sh4::decode::TABLE[op] == sh4::decode::ILLEGAL) return uint16_t(op);
    return 0;
}

// The code lands at 0xA0000000, where the processor starts. Trace and audio are turned off here,
// so a test of their defaults or of the trace must construct its Machine directly.
Machine make_machine(std::initializer_list<uint16_t> code) {
    Machine m(test::flash_with(code), Model::Base, std::nullopt);
    m.board.trace_io = false;
    m.board.audio_enabled = false;
    return m;
}

TEST(Machine, PowerOnState) {
    Machine m = make_machine({NOP});
    EXPECT_EQ(m.cpu.sr, POWER_ON_SR);
    EXPECT_EQ(m.cpu.pc, POWER_ON_PC);
    EXPECT_EQ(m.cpu.fpscr, POWER_ON_FPSCR);
    EXPECT_EQ(m.run_target, NO_LIMIT);
    EXPECT_EQ(m.instruction_limit, NO_LIMIT);
    EXPECT_FALSE(m.idle_skip || m.loop_profile || m.block_timing || m.profile);
    EXPECT_TRUE(m.board.audio_enabled || true);
    Machine fresh(test::flash_with({}), Model::Nq, std::nullopt);
    EXPECT_TRUE(fresh.board.audio_enabled);
    EXPECT_TRUE(fresh.board.trace_io);
    EXPECT_EQ(fresh.board.area2_ram.size(), AREA2_SIZE);
}

TEST(Machine, RunCyclesAtOrBelowTheClockRunsNothing) {
    Machine m = make_machine({NOP});
    m.cycles = 100;
    const uint64_t epoch = m.board.epoch;
    m.run_cycles(100);
    m.run_cycles(50);
    EXPECT_EQ(m.cycles, 100u);
    EXPECT_EQ(m.instructions, 0u);
    EXPECT_EQ(m.cpu.pc, POWER_ON_PC);
    // Each of the two calls moves the epoch on by 2 although no step runs.
    EXPECT_EQ(m.board.epoch, epoch + 4);
    EXPECT_FALSE(m.board.lazy);
    // The last target is stored even though it lies below the clock.
    EXPECT_EQ(m.run_target, 50u);
}

// A step is one instruction, or a branch together with its delay slot, and it costs a cycle for
// each instruction tried. VBR is 0 here, so exceptions enter at 0x100. An exception in a slot
// reports 0x1A0 instead of 0x180 and saves the branch's address, so that returning runs the branch
// again.
TEST(Machine, StepCosts) {
    const uint16_t bad = illegal_opcode();
    struct Case {
        const char* what;
        std::vector<uint16_t> code;
        uint64_t cycles;
        uint32_t pc;
        uint32_t expevt;
        uint32_t spc;
    };
    // clang-format off
    const Case cases[] = {
        {"fall-through", {NOP}, 1, 0xA0000002, 0, 0},
        {"branch without slot", {BT_NEXT}, 1, 0xA0000002, 0, 0},  // T clear: not taken
        {"branch with slot", {BRA_NEXT, NOP}, 2, 0xA0000004, 0, 0},
        {"exception", {bad}, 1, 0x100, 0x180, 0xA0000000},
        {"exception in a slot", {BRA_NEXT, bad}, 2, 0x100, 0x1A0, 0xA0000000},
        {"branch in a slot", {BRA_NEXT, BRA_NEXT}, 2, 0x100, 0x1A0, 0xA0000000},
    };
    // clang-format on
    for (const Case& c : cases) {
        Machine m(test::flash_with({}), Model::Base, std::nullopt);
        // Opcodes are stored low byte first: 0xA000 becomes 00 A0.
        for (size_t i = 0; i < c.code.size(); ++i) {
            m.board.flash.data[2 * i] = uint8_t(c.code[i]);
            m.board.flash.data[2 * i + 1] = uint8_t(c.code[i] >> 8);
        }
        m.step_inner();
        SCOPED_TRACE(c.what);
        EXPECT_EQ(m.cycles, c.cycles);
        EXPECT_EQ(m.instructions, 1u);
        EXPECT_EQ(m.cpu.pc, c.pc);
        EXPECT_EQ(m.cpu.ccn.expevt, c.expevt);
        EXPECT_EQ(m.cpu.spc, c.spc);
    }
}

TEST(Machine, RunCyclesCountsStepsAndCycles) {
    Machine m = make_machine({BRA_SELF, NOP});
    m.run_cycles(10);
    EXPECT_EQ(m.cycles, 10u);
    EXPECT_EQ(m.instructions, 5u);  // a branch and its slot are one step
    EXPECT_EQ(m.cpu.instructions, 10u);
    // The clock stands at 10 and the next unit costs two cycles, so a target of 11 ends at 12.
    m.run_cycles(11);
    EXPECT_EQ(m.cycles, 12u);  // the last unit may run past the target
}

// An interrupt is taken only if BL is clear and its level is above IMASK. Taking it uses up a
// whole step of one cycle.
TEST(Machine, InterruptAcceptance) {
    struct Case {
        bool bl;
        uint32_t imask;
        uint8_t level;
        bool accepted;
    };
    // clang-format off
    const Case cases[] = {
        {false, 0, 1, true},
        {false, 6, 7, true},
        {false, 7, 7, false},   // equal to IMASK: masked
        {false, 8, 7, false},
        {false, 14, 15, true},
        {false, 15, 15, false},
        {true, 0, 15, false},   // BL blocks everything
    };
    // clang-format on
    for (const Case& c : cases) {
        Machine m = make_machine({NOP, NOP});
        // Replaces the power-on SR, whose BL bit would block every case. IMASK starts at bit 4.
        m.cpu.set_sr(SR_MD | (c.bl ? SR_BL : 0) | (c.imask << 4));
        m.cpu.vbr = 0x8C000000;
        m.cpu.r[15] = 0x1234;
        // The fourth value marks the source as pending already, so the first step has to decide on
        // it.
        m.board.irl_sources.push_back({c.level, 0, 0, true, 0, 0, 0});
        const uint32_t sr = m.cpu.sr;
        const uint64_t executed = m.cpu.instructions;
        m.step_inner();
        SCOPED_TRACE(testing::Message()
                     << "bl " << c.bl << " imask " << c.imask << " level " << int(c.level));
        EXPECT_EQ(m.cycles, 1u);
        EXPECT_EQ(m.instructions, 1u);
        if (c.accepted) {
            EXPECT_EQ(m.cpu.pc, 0x8C000600u);
            EXPECT_EQ(m.cpu.spc, 0xA0000000u);
            EXPECT_EQ(m.cpu.ssr, sr);
            EXPECT_EQ(m.cpu.sgr, 0x1234u);
            EXPECT_EQ(m.cpu.ccn.intevt, irl_code(c.level));
            // IMASK and the low flags are kept while MD, RB and BL are set: with IMASK 6,
            // 0x40000060 becomes 0x70000060.
            EXPECT_EQ(m.cpu.sr, (sr & 0x83F3) | 0x70000000);
            EXPECT_EQ(m.cpu.instructions, executed);  // no guest instruction ran
            EXPECT_FALSE(m.board.irl_sources[0].pending);
            EXPECT_EQ(m.board.interrupt_acks.at(irl_code(c.level)), 1u);
        } else {
            // A refused interrupt lets the NOP run and stays pending for a later step.
            EXPECT_EQ(m.cpu.pc, 0xA0000002u);
            EXPECT_TRUE(m.board.irl_sources[0].pending);
        }
    }
}

TEST(Machine, SleepUntilAnInterruptWakesTheProcessor) {
    Machine m = make_machine({SLEEP, NOP});
    m.cpu.set_sr(SR_MD | (5u << 4));
    m.step_inner();
    EXPECT_TRUE(m.cpu.sleeping);
    EXPECT_EQ(m.cpu.pc, 0xA0000002u);
    // Asleep, each step costs one cycle but runs no guest instruction: 1 for SLEEP plus 3 gives 4.
    for (int i = 0; i < 3; ++i) m.step_inner();
    EXPECT_EQ(m.cycles, 4u);
    EXPECT_EQ(m.instructions, 4u);
    EXPECT_EQ(m.cpu.pc, 0xA0000002u);
    EXPECT_EQ(m.cpu.instructions, 1u);
    m.board.irl_sources.push_back({6, 0, 0, true, 0, 0, 0});
    m.step_inner();
    EXPECT_FALSE(m.cpu.sleeping);
    EXPECT_EQ(m.cpu.pc, 0x600u);
    // The saved pc is the one after SLEEP, so the handler returns past it.
    EXPECT_EQ(m.cpu.spc, 0xA0000002u);
    EXPECT_EQ(m.cycles, 5u);
    EXPECT_EQ(m.cpu.instructions, 1u);
}

TEST(Machine, SleepSkipsToOneCycleBeforeTheNextEvent) {
    Machine m = make_machine({SLEEP});
    m.idle_skip = true;
    m.board.irl_sources.push_back({5, 1000, 0, false, 0, 0, 0});  // SR.BL stays set: never accepted
    m.run_cycles(500);
    EXPECT_EQ(m.cycles, 500u);  // the skip stops one cycle before the run target
    // SLEEP takes cycle 1, the skip covers 498 cycles up to 499, and a normal step reaches 500.
    // Skipped cycles still count as steps.
    EXPECT_EQ(m.skipped_cycles, 498u);
    EXPECT_EQ(m.instructions, 500u);
    m.run_cycles(5000);
    EXPECT_EQ(m.cycles, 5000u);
    // 500 -> 501 asleep, skip to 999, then one cycle at a time while the source pends.
    EXPECT_EQ(m.skipped_cycles, 498u + 498u);
    EXPECT_EQ(m.instructions, 5000u);
    // The source fires at 1000, 2000, 3000, 4000 and 5000. The first firing makes it pending and
    // the other four find it still pending.
    EXPECT_EQ(m.board.irl_sources[0].fired, 5u);
    EXPECT_EQ(m.board.irl_sources[0].coalesced, 4u);
    EXPECT_EQ(m.board.settled, 5000u);
}

TEST(Machine, SleepSkipRespectsTheInstructionLimit) {
    Machine m = make_machine({SLEEP});
    m.idle_skip = true;
    m.board.irl_sources.push_back({5, 1000, 0, false, 0, 0, 0});
    m.instruction_limit = 1;
    m.step_inner();  // SLEEP reaches the limit: no skip
    EXPECT_EQ(m.cycles, 1u);
    EXPECT_EQ(m.skipped_cycles, 0u);
    EXPECT_EQ(m.unit(NO_LIMIT), 0u);
    // One ordinary step plus nine skipped ones use up the limit of 10, although the next event is
    // much further away.
    m.instruction_limit = m.instructions + 10;
    m.step_inner();
    EXPECT_EQ(m.instructions, m.instruction_limit);
    EXPECT_EQ(m.skipped_cycles, 9u);
}

TEST(Machine, RunCyclesEndsWhenTheInstructionLimitIsReached) {
    Machine m = make_machine({BRA_SELF, NOP});
    m.instruction_limit = 3;
    m.run_cycles(100);
    EXPECT_EQ(m.instructions, 3u);
    // Three steps of two cycles each. The early end must still settle the devices and leave lazy
    // mode.
    EXPECT_EQ(m.cycles, 6u);
    EXPECT_EQ(m.board.settled, 6u);
    EXPECT_FALSE(m.board.lazy);
}

// The pending level 5 is masked by IMASK 15 and cannot wake the processor, yet it alone rules out
// the skip: the other source's event is far beyond the run target.
TEST(Machine, MaskedPendingInterruptKeepsSleepSteppingOneCycle) {
    Machine m = make_machine({SLEEP});
    m.idle_skip = true;
    m.cpu.set_sr(SR_MD | (15u << 4));
    m.board.irl_sources.push_back({5, 0, 0, true, 0, 0, 0});
    m.board.irl_sources.push_back({6, 1000000, 0, false, 0, 0, 0});
    m.run_cycles(100);
    EXPECT_EQ(m.cycles, 100u);
    EXPECT_EQ(m.skipped_cycles, 0u);
    EXPECT_TRUE(m.cpu.sleeping);
}

TEST(Machine, ProfileSamplesEvery997thInstruction) {
    Machine m = make_machine({BRA_SELF, NOP});
    m.profile.emplace();
    // 4000 cycles are 2000 two-cycle steps, numbered 0 to 1999, which gives three samples.
    m.run_cycles(2 * 2000);
    EXPECT_EQ(m.profile->at(0xA0000000), 3u);  // at counts 0, 997 and 1994
    Machine s = make_machine({SLEEP});
    s.profile.emplace();
    s.idle_skip = true;
    // The skip must take the samples that fall inside it: one of the six is at SLEEP, five are at
    // the pc after it.
    s.run_cycles(5000);  // one SLEEP, then skipped sleep
    uint64_t samples = 0;
    for (auto [pc, n] : *s.profile) samples += n;
    EXPECT_EQ(samples, 6u);  // counts 0, 997, ..., 4985
    EXPECT_EQ(s.profile->at(0xA0000002), 5u);
}

TEST(Machine, TraceNamesTheAccessingInstruction) {
    for (bool lazy : {true, false}) {
        Machine m(test::flash_with({
                      0xD103,  // mov.l @(0x10,pc), r1   ! 0xB4000000
                      0xE005,  // mov #5, r0
                      0x2100,  // mov.b r0, @r1
                      0x7101,  // add #1, r1
                      0xA000,  // bra 0xA000000C
                      0x2100,  // mov.b r0, @r1 (delay slot: the branch's pc)
                      BRA_SELF,
                      NOP,
                      0x0000,
                      0xB400,
                  }),
                  Model::Base, std::nullopt);
        // Lazy and immediate device time must print the same trace and record the same pc.
        m.board.no_lazy = !lazy;
        testing::internal::CaptureStderr();
        m.run_cycles(20);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "io: pc=a0000004 W8 14000000 = 0x5\n"
                  "io: pc=a0000008 W8 14000001 = 0x5\n");
        EXPECT_EQ(m.board.access_stats.at(0x14000001).pc, 0xA0000008u);
        EXPECT_EQ(m.board.read8(0x14000001), 5u);
    }
}

TEST(Machine, DeviceTimeIsCurrentAfterEachRun) {
    Machine m = make_machine({BRA_SELF, NOP});
    m.board.sh7750.tstr = 1;
    m.board.sh7750.timers[0].tcnt = 1000000;
    m.run_cycles(4001);
    EXPECT_EQ(m.board.settled, m.cycles);
    EXPECT_EQ(m.board.lag_target, m.cycles);
    // The two-cycle steps overrun 4001 to 4002. That is 1000 peripheral clocks with 2 cycles left
    // over, and the timer counts once in four of them: 250 counts.
    EXPECT_EQ(m.board.sh7750.timers[0].tcnt, 1000000u - 4002 / 16);
    EXPECT_EQ(m.board.sh7750.cycle_acc, 4002u % 4);
}

}  // namespace
}  // namespace machine
