// The idle-loop detector, the proofs and the time skip: unit cases on the
// table and the skip arithmetic, then the guest program idle_loops, whose
// waiting loops must end every run in the same state with skipping on or off.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "machine/device_time.h"
#include "machine/machine.h"
#include "machine/tests/fixtures.h"

namespace machine {
namespace {

using idle::Detector;

sh4::Cpu cpu_at(uint32_t pc) {
    sh4::Cpu c;
    c.pc = pc;
    for (unsigned i = 0; i < 16; ++i) c.r[i] = 0x1000 + i;
    return c;
}

TEST(IdleDetector, SecondArrivalWithSameRegistersIsACandidate) {
    Detector d;
    sh4::Cpu c = cpu_at(0x8C001000);
    EXPECT_FALSE(Detector::candidate(d.slots, c));
    EXPECT_TRUE(Detector::candidate(d.slots, c));
    // A changed integer register starts over.
    c.r[3] += 1;
    EXPECT_FALSE(Detector::candidate(d.slots, c));
    EXPECT_TRUE(Detector::candidate(d.slots, c));
}

TEST(IdleDetector, DifferentFloatingPointRegistersRefuseOnce) {
    Detector d;
    sh4::Cpu c = cpu_at(0x8C001000);
    EXPECT_FALSE(Detector::candidate(d.slots, c));
    c.fr[5] = 0x3F800000;
    EXPECT_FALSE(Detector::candidate(d.slots, c));
    EXPECT_TRUE(Detector::candidate(d.slots, c));
}

TEST(IdleDetector, CountdownRefusesQualifyingArrivals) {
    Detector d;
    sh4::Cpu c = cpu_at(0x8C001000);
    EXPECT_FALSE(Detector::candidate(d.slots, c));
    d.slots[idle::slot_index(c.pc)].countdown = 3;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(Detector::candidate(d.slots, c)) << i;
    EXPECT_TRUE(Detector::candidate(d.slots, c));
}

TEST(IdleDetector, TargetsSharingASlotEvictEachOther) {
    Detector d;
    sh4::Cpu a = cpu_at(0x8C001000);
    sh4::Cpu b = cpu_at(0x8C001080);
    ASSERT_EQ(idle::slot_index(a.pc), idle::slot_index(b.pc));
    for (int i = 0; i < 6; ++i) {
        EXPECT_FALSE(Detector::candidate(d.slots, a));
        EXPECT_FALSE(Detector::candidate(d.slots, b));
    }
}

TEST(IdleDetector, FailuresBackOffExponentiallyUpToTwelve) {
    Detector d;
    const uint32_t pc = 0x8C001000;
    const uint32_t expected[] = {1, 3, 7, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 4095, 4095};
    for (uint32_t want : expected) {
        d.fail(idle::VERDICT_READ, pc);
        EXPECT_EQ(d.slots[idle::slot_index(pc)].countdown, want);
    }
    EXPECT_EQ(d.slots[idle::slot_index(pc)].failures, 12u);
    EXPECT_EQ(d.verdicts[idle::VERDICT_READ], std::size(expected));
    d.succeed(pc);
    EXPECT_EQ(d.slots[idle::slot_index(pc)].failures, 0u);
    EXPECT_EQ(d.slots[idle::slot_index(pc)].countdown, 0u);
}

TEST(IdleProfile, PureRepeatsAndDeviceTrafficAreCountedApart) {
    Detector d;
    sh4::Cpu c = cpu_at(0x8C002000);
    d.observe_profile(c, 0, 0, 0, 0, 0x8C002008);
    d.observe_profile(c, 0, 0, 10, 4, 0x8C002008);
    d.observe_profile(c, 0, 0, 20, 8, 0x8C002008);
    // Same registers, board activity moved: a polled device.
    const idle::LoopStat& s = d.observe_profile(c, 0, 1, 30, 12, 0x8C002008);
    EXPECT_EQ(s.repeats, 2u);
    EXPECT_EQ(s.repeat_instructions, 8u);
    EXPECT_EQ(s.same_state_instructions, 12u);
    EXPECT_EQ(s.activity_visits, 1u);
    EXPECT_EQ(s.changed_visits, 1u);
    EXPECT_EQ(s.source_pc, 0x8C002008u);
    d.observe_profile(c, 1, 1, 40, 16, 0x8C002008);
    EXPECT_EQ(d.loop_stats.at(0x8C002000).onchip_store_visits, 1u);
}

TEST(IdleFootprint, CoalesceMergesOverlappingAndTouchingRanges) {
    struct Case {
        idle::Ranges in, out;
    };
    const Case cases[] = {
        {{}, {}},
        {{{10, 12}, {4, 6}}, {{4, 6}, {10, 12}}},
        {{{4, 8}, {8, 10}}, {{4, 10}}},
        {{{4, 20}, {6, 8}, {19, 24}, {30, 31}}, {{4, 24}, {30, 31}}},
    };
    for (const Case& c : cases) EXPECT_EQ(idle::coalesce(c.in), c.out);
}

TEST(IdleProof, CheckGivesTheFirstOffence) {
    Board board = test::make_board(Model::Nq);
    struct Case {
        const char* name;
        std::vector<idle::Access> accesses;
        std::vector<std::pair<uint32_t, uint8_t>> pre_images;
        uint32_t interrupts;
        unsigned verdict;
    };
    auto read = [&](uint32_t a) {
        return idle::Access{std::nullopt, 0, a, 0, false, uint8_t(idle::class_of(board, a)), 4};
    };
    auto write = [&](uint32_t a) {
        return idle::Access{std::nullopt, 0, a, 0, true, uint8_t(idle::class_of(board, a)), 4};
    };
    board.write32(0x0C000010, 0x12345678);
    const Case cases[] = {
        {"flash and RAM reads", {read(0x100), read(0x0C000000), read(0x08000000)}, {}, 0, idle::PROVEN},
        {"interrupt", {read(0x0C000000)}, {}, 1, idle::VERDICT_INTERRUPT},
        {"on-chip read", {read(0x0C000000), read(0xFFD80010)}, {}, 0, idle::VERDICT_READ},
        {"UART read", {read(0x11000005)}, {}, 0, idle::VERDICT_READ},
        {"flash write", {write(0x100)}, {}, 0, idle::VERDICT_WRITE},
        {"video write before a device read", {write(0x18000000), read(0x11000005)}, {}, 0, idle::VERDICT_WRITE},
        {"RAM restored", {write(0x0C000010)}, {{0x0C000010, 0x78}, {0x0C000011, 0x56}}, 0, idle::PROVEN},
        {"RAM changed", {write(0x0C000010)}, {{0x0C000010, 0x78}, {0x0C000011, 0x00}}, 0, idle::VERDICT_RAM},
    };
    for (const Case& c : cases) {
        idle::Observation o{c.accesses, c.pre_images, c.interrupts};
        EXPECT_EQ(idle::check(o, board), c.verdict) << c.name;
    }
}

// The recording notes every RAM byte it sees written; a byte written twice
// keeps the value from before its first write, whatever came in between.
TEST(IdleProof, ABytesPreImageIsItsValueBeforeTheFirstWrite) {
    Board board = test::make_board(Model::Nq);
    board.write32(0x0C000010, 0x12345678);
    idle::Observation o;
    o.pre_images = {{0x0C000011, 0x56}, {0x0C000010, 0x78}, {0x0C000011, 0x00}, {0x0C000010, 0x99}};
    o.keep_first();
    const std::vector<std::pair<uint32_t, uint8_t>> want = {{0x0C000010, 0x78}, {0x0C000011, 0x56}};
    EXPECT_EQ(o.pre_images, want);
    EXPECT_EQ(idle::check(o, board), idle::PROVEN);
    o.clear();
    EXPECT_TRUE(o.pre_images.empty() && o.accesses.empty());
    EXPECT_EQ(o.interrupts, 0u);
}

TEST(IdleProof, ProofsOutsideRamAndFlashOrOverTheLimitAreNotBuilt) {
    Board board = test::make_board();
    const sh4::Cpu cpu = cpu_at(0x8C000100);
    struct Case {
        const char* name;
        idle::Footprint footprint;
        bool built;
        bool reads_flash;
    };
    const Case cases[] = {
        {"RAM", {{{0x0C000100, 0x0C000106}}, {}}, true, false},
        {"flash and RAM", {{{0x00000100, 0x00000106}, {0x0C000100, 0x0C000104}}, {}}, true, true},
        {"past the flash's end", {{{0x03FFFFFE, 0x04000002}}, {}}, false, false},
        {"a device", {{{0x0C000100, 0x0C000104}, {0x18000000, 0x18000004}}, {}}, false, false},
        {"4,096 bytes", {{{0x0C000000, 0x0C000800}}, {{0x0C001000, 0x0C001800}}}, true, false},
        {"4,096 bytes with flash", {{{0x00000000, 0x00000800}}, {{0x0C001000, 0x0C001800}}}, true, true},
        {"4,097 bytes", {{{0x0C000000, 0x0C000801}}, {{0x0C001000, 0x0C001800}}}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto proof = idle::CachedProof::build(cpu, {0x8C000100}, {1}, {1, 1, 1}, c.footprint, board, 0, 0);
        ASSERT_EQ(proof.has_value(), c.built);
        if (!proof) continue;
        EXPECT_EQ(proof->reads_flash, c.reads_flash);
        // Flash is not copied: the image holds the RAM ranges alone.
        for (const auto& [start, bytes] : proof->memory_image) EXPECT_GE(start, AREA2_BASE);
    }
}

// Code in flash is analysed from the flash, and the proof holds only while
// nothing has written to the flash since: any write, whether it programs a
// byte or only moves the command state, may change what the flash reads.
TEST(IdleProof, AProofOverFlashHoldsUntilTheFlashIsWritten) {
    // mov.l @r4,r0 ; tst r0,r0 ; bt -> start, at flash offset 0x100
    std::vector<uint8_t> flash(0x10000, 0xFF);
    const uint16_t code[] = {0x6042, 0x2008, 0x89FC};
    for (unsigned i = 0; i < 3; ++i) {
        flash[0x100 + 2 * i] = uint8_t(code[i]);
        flash[0x101 + 2 * i] = uint8_t(code[i] >> 8);
    }
    const std::pair<const char*, std::vector<std::pair<uint32_t, uint16_t>>> writes[] = {
        {"a reset command", {{0x0, 0xF0}}},
        {"a programmed word elsewhere", {{0xAAA, 0xAA}, {0x554, 0x55}, {0xAAA, 0xA0}, {0x8000, 0x1234}}},
    };
    for (const auto& [name, sequence] : writes) {
        SCOPED_TRACE(name);
        Board board(flash, Model::Base, std::nullopt);
        board.write32(0x0C000200, 0);
        sh4::Cpu cpu = cpu_at(0xA0000100);
        cpu.r[4] = 0x8C000200;
        idle::Footprint fp{{{0x00000100, 0x00000108}, {0x0C000200, 0x0C000204}}, {}};
        auto proof = idle::CachedProof::build(cpu, {0xA0000100, 0xA0000102, 0xA0000104}, {1, 2, 3}, {3, 3, 3},
                                              fp, board, 0, 0);
        ASSERT_TRUE(proof);
        EXPECT_TRUE(proof->reads_flash);
        EXPECT_EQ(proof->live_in, 0x0010);
        EXPECT_EQ(proof->written, 0x0001);
        EXPECT_TRUE(proof->applies(cpu, board));
        for (auto [address, value] : sequence) board.write16(address, value);
        EXPECT_FALSE(proof->current(board));
        EXPECT_FALSE(proof->applies(cpu, board));
    }
}

TEST(IdleProof, RegisterAnalysisIgnoresRegistersTheLoopDoesNotRead) {
    Board board = test::make_board();
    // mov.l @r4,r0 ; tst r0,r0 ; bt -> start
    const uint16_t code[] = {0x6042, 0x2008, 0x89FC};
    for (unsigned i = 0; i < 3; ++i) board.write16(0x0C000100 + 2 * i, code[i]);
    board.write32(0x0C000200, 0);
    const sh4::Cpu cpu = cpu_at(0x8C000100);
    idle::Footprint fp{{{0x0C000100, 0x0C000106}, {0x0C000200, 0x0C000204}}, {}};
    auto proof = idle::CachedProof::build(cpu, {0x8C000100, 0x8C000102, 0x8C000104}, {1, 2, 3}, {3, 3, 3}, fp,
                                          board, 0, 0);
    ASSERT_TRUE(proof);
    EXPECT_EQ(proof->live_in, 0x0010);
    EXPECT_EQ(proof->written, 0x0001);
    EXPECT_EQ(proof->ignore_mask, uint64_t(0xFFEF) | sh4::cpu::SKIP_FPU | sh4::cpu::SKIP_SYSTEM |
                                      sh4::cpu::SKIP_EVENTS);
    sh4::Cpu other = cpu;
    other.r[0] = 77;
    other.r[9] = 5;
    EXPECT_TRUE(proof->applies(other, board));
    other.r[4] += 4;
    EXPECT_FALSE(proof->applies(other, board));
    // A changed byte of the footprint.
    board.write8(0x0C000203, 1);
    EXPECT_FALSE(proof->applies(cpu, board));
    // A barrier makes the proof exact-state; so does a CCN read for the event registers.
    board.write8(0x0C000203, 0);
    auto counted = idle::CachedProof::build(cpu, {0x8C000100, 0x8C000102, 0x8C000104}, {1, 2, 3}, {3, 3, 3}, fp,
                                            board, 1, 0);
    EXPECT_FALSE(counted->ignore_mask & sh4::cpu::SKIP_EVENTS);
    auto raised = idle::CachedProof::build(cpu, {0x8C000100}, {1}, {1, 1, 1}, fp, board, 0, 1);
    EXPECT_EQ(raised->ignore_mask, 0u);
}

// ---- the skip arithmetic

class SkipTest : public testing::Test {
  protected:
    Machine m{std::vector<uint8_t>(0x10000, 0xFF), Model::Base, std::nullopt};
    void at(uint64_t cycle, uint64_t event) {
        m.board.trace_io = false;
        m.board.audio_enabled = false;
        m.cycles = m.board.settled = m.board.lag_target = cycle;
        m.board.irl_sources.push_back({1, event, 0});
    }
    void skip3x12() {
        m.skip_proven({0x8C000100, 0x8C000102, 0x8C000104}, {4, 8, 12}, {}, {3, 12, 3});
    }
};

TEST_F(SkipTest, WholeIterationsEndBeforeTheNextEvent) {
    at(1000, 1100);
    skip3x12();
    EXPECT_EQ(m.cycles, 1096u);
    EXPECT_EQ(m.instructions, 24u);
    EXPECT_EQ(m.cpu.instructions, 24u);
    EXPECT_EQ(m.skipped_cycles, 96u);
    EXPECT_EQ(m.detector.iterations_skipped, 8u);
}

TEST_F(SkipTest, NothingFitsBeforeAnEventOneCycleAhead) {
    at(1000, 1001);
    skip3x12();
    EXPECT_EQ(m.cycles, 1000u);
    EXPECT_EQ(m.instructions, 0u);
}

TEST_F(SkipTest, TheInstructionLimitBoundsTheSkip) {
    at(1000, 1100);
    m.instruction_limit = 10;
    skip3x12();
    EXPECT_EQ(m.instructions, 9u);
    EXPECT_EQ(m.cycles, 1036u);
}

TEST_F(SkipTest, SlotsAreClearedAfterASkip) {
    at(1000, 1100);
    sh4::Cpu c = cpu_at(0x8C000100);
    Detector::candidate(m.detector.slots, c);
    skip3x12();
    EXPECT_FALSE(Detector::candidate(m.detector.slots, c));
    EXPECT_TRUE(Detector::candidate(m.detector.slots, c));
}

TEST_F(SkipTest, AudioFramesInsideTheSpanRunAtTheirCycles) {
    at(5000, 6000);
    m.board.audio_enabled = true;
    skip3x12();
    // 5,443 lies inside the span (5,000 .. 5,996).
    EXPECT_EQ(m.board.dsp.frames, 1u);
    EXPECT_EQ(m.detector.frames_skipped, 1u);
    EXPECT_EQ(m.cycles, 5996u);
}

TEST(IdleSkipDma, TheSampleDmaLookAheadEndsTheSpan) {
    struct Case {
        const char* name;
        uint32_t units;            // channel 1's transfer count
        idle::Footprint footprint;
        uint64_t frames;           // frames the skip runs
    };
    const Case cases[] = {
        {"last unit two frames ahead", 2, {}, 1},
        {"a unit reading what the loop writes", 5000, {{}, {{0x0C300000, 0x0C300004}}}, 0},
        {"a unit reading what the loop only reads", 5000, {{{0x0C300000, 0x0C300004}}, {}}, 1024},
        {"every unit quiet", 5000, {}, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m(std::vector<uint8_t>(0x10000, 0xFF), Model::Nq, std::nullopt);
        m.board.trace_io = false;
        m.cycles = m.board.settled = m.board.lag_target = 1000;
        m.board.irl_sources.push_back({1, 20'000'000, 0});
        Dmac& dmac = m.board.sh7750.dmac;
        dmac.enabled = true;
        dmac.dmaor = dmac::DMAOR_DME;
        dmac.channels[1] = {0x8C300000, 0, c.units, 0x1031};
        m.skip_proven({0x8C000100, 0x8C000102, 0x8C000104}, {4, 8, 12}, c.footprint, {3, 12, 3});
        EXPECT_EQ(m.board.dsp.frames, c.frames);
        EXPECT_EQ(m.detector.frames_skipped, c.frames);
        // The span ends within one iteration before the frame that stopped it.
        EXPECT_LT(m.cycles, frame_due(c.frames + 1));
        EXPECT_GE(m.cycles + 12, frame_due(c.frames + 1));
    }
}

// ---- the guest program

#ifdef KWO_MACHINE_GUEST_DIR
std::vector<uint8_t> guest_image(const char* name) {
    std::ifstream in(std::string(KWO_MACHINE_GUEST_DIR) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
#endif

enum Mode : uint32_t {
    RamFlag = 1,
    FlashFlag = 2,
    TimerPoll = 3,
    RamCount = 4,
    WriteRestore = 5,
    LongLoop = 6,
    SleepLoop = 7,
    DmaFlag = 8,
    FlashWord = 9,
};

// Entry points of the loops in the image.
constexpr uint32_t RAM_FLAG_POLL = 0x8C010000;

constexpr uint64_t FLAG_PERIOD = 20000;
constexpr uint64_t SLEEP_PERIOD = 3000;

class IdleGuestTest : public testing::Test {
  protected:
    void SetUp() override {
#ifndef KWO_MACHINE_GUEST_DIR
        GTEST_SKIP() << "no SH-4 cross toolchain: guest images were not built";
#else
        image = guest_image("idle_loops.bin");
        ASSERT_TRUE(Board::check_images(image.size(), Model::Base, std::nullopt));
#endif
    }
    Machine boot(Mode mode, Model model, bool skip) {
        Machine m(image, model, std::nullopt);
        m.board.trace_io = false;
        m.board.write32(0x0C000200, mode);
        m.idle_skip = skip;
        if (mode == RamFlag || mode == FlashFlag || mode == DmaFlag || mode == FlashWord)
            m.board.irl_sources.push_back({13, FLAG_PERIOD, 0});
        if (mode == SleepLoop) m.board.irl_sources.push_back({13, SLEEP_PERIOD, 0});
        if (mode == DmaFlag) {
            m.board.sh7750.dmac.enabled = true;
            m.board.dsp.capture_pairs_limit = UINT64_MAX;
        }
        return m;
    }
    static uint32_t word(const Machine& m, uint32_t offset) { return *m.board.ram_value(0x0C000200 + offset, 4); }
    std::vector<uint8_t> image;
};

// Everything a guest or the host can observe, compared between two runs: the
// whole saved state byte for byte (captured into reused buffers), then the
// fields one by one, which name what differs.
void expect_same_machine(const Machine& a, const Machine& b, std::vector<uint8_t>& pa, std::vector<uint8_t>& pb) {
    a.payload_into(pa);
    b.payload_into(pb);
    EXPECT_TRUE(pa == pb) << "the payloads differ";
    EXPECT_EQ(a.cycles, b.cycles);
    EXPECT_EQ(a.instructions, b.instructions);
    EXPECT_TRUE(sh4::Cpu::same_architectural_state(a.cpu, b.cpu));
    EXPECT_EQ(a.cpu.cur_pc, b.cpu.cur_pc);
    EXPECT_EQ(a.cpu.instructions, b.cpu.instructions);
    EXPECT_EQ(a.panel_cursor, b.panel_cursor);
    EXPECT_TRUE(a.board.sdram == b.board.sdram) << "SDRAM differs";
    EXPECT_TRUE(a.board.area2_ram == b.board.area2_ram) << "area-2 RAM differs";
    EXPECT_TRUE(a.board.sh7750 == b.board.sh7750) << "on-chip state differs";
    EXPECT_EQ(a.board.sh7750.sci_tx_log, b.board.sh7750.sci_tx_log);
    EXPECT_EQ(a.board.sh7750.scif_tx_log, b.board.sh7750.scif_tx_log);
    EXPECT_EQ(a.board.irl_sources, b.board.irl_sources);
    EXPECT_EQ(a.board.interrupt_acks, b.board.interrupt_acks);
    EXPECT_EQ(a.board.latch, b.board.latch);
    EXPECT_EQ(a.board.access_stats, b.board.access_stats);
    EXPECT_EQ(a.board.trace_pc, b.board.trace_pc);
    EXPECT_TRUE(a.board.uart == b.board.uart);
    EXPECT_TRUE(a.board.video == b.board.video);
    EXPECT_TRUE(a.board.panel == b.board.panel);
    EXPECT_EQ(a.board.fifo_capture, b.board.fifo_capture);
    EXPECT_EQ(a.board.dsp.frames, b.board.dsp.frames);
    EXPECT_EQ(a.board.dsp.unserviced_frames, b.board.dsp.unserviced_frames);
    EXPECT_EQ(a.board.dsp.capture_pairs, b.board.dsp.capture_pairs);
}

TEST_F(IdleGuestTest, SkippingChangesNothingObservable) {
    struct Case {
        Mode mode;
        Model model;
    };
    std::vector<Case> cases;
    for (Model model : {Model::Base, Model::Nq})
        for (Mode mode : {RamFlag, FlashFlag, TimerPoll, RamCount, WriteRestore, LongLoop, SleepLoop})
            cases.push_back({mode, model});
    cases.push_back({DmaFlag, Model::Nq});
    const uint64_t targets[] = {1234567, 3500000};
    std::vector<uint8_t> payload_on, payload_off;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << (c.model == Model::Nq ? " NQ" : " base"));
        Machine on = boot(c.mode, c.model, true);
        Machine off = boot(c.mode, c.model, false);
        for (uint64_t target : targets) {
            on.run_cycles(target);
            off.run_cycles(target);
            SCOPED_TRACE(target);
            expect_same_machine(on, off, payload_on, payload_off);
        }
        EXPECT_EQ(word(on, 20), 0u) << "no unexpected interrupt or exception";
        EXPECT_EQ(off.detector.attempts, 0u);
        // The comparison means something only where loops were skipped.
        const bool proven_loop = c.mode == RamFlag || c.mode == FlashFlag || c.mode == WriteRestore ||
                                 c.mode == DmaFlag;
        EXPECT_EQ(on.detector.iterations_skipped > 0, proven_loop);
    }
}

TEST_F(IdleGuestTest, AnSdramFlagPollInRamIsProvenThenSkippedFromTheCache) {
    Machine m = boot(RamFlag, Model::Base, true);
    m.run_cycles(2000000);
    const idle::Detector& d = m.detector;
    EXPECT_GE(d.proven, 1u);
    EXPECT_GT(d.cached_skips, 10u);
    EXPECT_GT(d.iterations_skipped, 100000u);
    const auto& proof = d.proofs[idle::slot_index(RAM_FLAG_POLL)];
    ASSERT_TRUE(proof);
    EXPECT_EQ(proof->pc, RAM_FLAG_POLL);
    // Every interrupt sets the flag and ends one round.
    EXPECT_EQ(word(m, 8), m.board.irl_sources[0].acknowledged);
    EXPECT_GT(m.skipped_cycles, 1000000u);
}

// The one cached proof of a machine that read flash, or null.
const idle::CachedProof* flash_proof(const Machine& m) {
    for (const auto& p : m.detector.proofs)
        if (p && p->reads_flash) return &*p;
    return nullptr;
}

TEST_F(IdleGuestTest, AFlashLoopIsProvenThenSkippedFromTheCache) {
    Machine m = boot(FlashFlag, Model::Base, true);
    m.run_cycles(1000000);
    const idle::Detector& d = m.detector;
    EXPECT_GE(d.proven, 1u);
    EXPECT_GT(d.iterations_skipped, 10000u);
    EXPECT_GT(d.cached_skips, 10u);
    const idle::CachedProof* proof = flash_proof(m);
    ASSERT_NE(proof, nullptr);
    EXPECT_LT(proof->pc & 0x1FFFFFFF, FLASH_END);
    // Only the polled flag is copied; the code stays in flash. The loop's
    // registers are analysed from the flash's instructions: it writes R0
    // before it reads it.
    ASSERT_EQ(proof->memory_image.size(), 1u);
    EXPECT_EQ(proof->memory_image[0].first, 0x0C000204u);
    EXPECT_NE(proof->ignore_mask & 1, 0u);
}

// A write to the flash may change what a loop in it does: every proof that
// read flash is dropped, and the run stays that of a machine that skips
// nothing. The loop adds to the word at a pointer it reads from flash: 0
// until the pointer is programmed to another word, then 16 a pass, which a
// stale proof (its registers and RAM all as proven) would skip over.
TEST_F(IdleGuestTest, AFlashWriteDropsTheProofsThatReadFlash) {
    Machine on = boot(FlashWord, Model::Base, true);
    Machine off = boot(FlashWord, Model::Base, false);
    on.run_cycles(1000000);
    off.run_cycles(1000000);
    const idle::CachedProof* proof = flash_proof(on);
    ASSERT_NE(proof, nullptr);
    const uint32_t loop = proof->pc;
    EXPECT_GT(on.detector.cached_skips, 10u);
    const uint32_t pointer = word(on, 24) & 0x1FFFFFFF;
    ASSERT_NE(pointer, 0u);
    ASSERT_EQ(on.board.read(pointer, 4), 0x8C000230u);
    for (Machine* m : {&on, &off}) {
        m->board.write16(0xAAA, 0xAA);
        m->board.write16(0x554, 0x55);
        m->board.write16(0xAAA, 0xA0);
        m->board.write16(pointer, 0x0220);
        ASSERT_EQ(m->board.read(pointer, 4), 0x8C000220u);
    }
    const uint64_t ram_verdicts = on.detector.verdicts[idle::VERDICT_RAM];
    std::vector<uint8_t> payload_on, payload_off;
    for (uint64_t target : {1100000, 2500000}) {
        SCOPED_TRACE(target);
        on.run_cycles(target);
        off.run_cycles(target);
        expect_same_machine(on, off, payload_on, payload_off);
    }
    EXPECT_FALSE(on.detector.proofs[idle::slot_index(loop)]);
    EXPECT_GT(on.detector.verdicts[idle::VERDICT_RAM], ram_verdicts);
    EXPECT_GT(word(on, 8), 100u) << "rounds of the loop";
    EXPECT_EQ(word(on, 48), 0u);
    EXPECT_GT(word(on, 32), 0u);
}

TEST_F(IdleGuestTest, ATimerRegisterPollFailsAndBacksOff) {
    Machine m = boot(TimerPoll, Model::Base, true);
    // Step until the program polls; then count arrivals at the loop between attempts.
    uint32_t loop = 0;
    std::vector<uint64_t> attempt_arrivals;
    uint64_t arrivals = 0;
    for (uint64_t i = 0; i < 200000 && attempt_arrivals.size() < 5; ++i) {
        const uint32_t start = m.cpu.pc;
        const uint64_t attempts = m.detector.attempts;
        m.step_inner();
        if (m.detector.attempts != attempts) {
            loop = m.cpu.pc;
            attempt_arrivals.push_back(arrivals);
        }
        if (loop != 0 && m.cpu.pc == loop && start > loop) arrivals += 1;
    }
    ASSERT_EQ(attempt_arrivals.size(), 5u);
    for (size_t k = 1; k < attempt_arrivals.size(); ++k)
        EXPECT_EQ(attempt_arrivals[k] - attempt_arrivals[k - 1], uint64_t(1) << k) << k;
    EXPECT_EQ(m.detector.verdicts[idle::VERDICT_READ], 5u);
    EXPECT_EQ(m.detector.proven, 0u);
    EXPECT_EQ(m.detector.iterations_skipped, 0u);
    // Over whole rounds the backoff keeps attempts few: at most one per 4,096
    // arrivals once twelve have failed (an arrival takes three steps).
    m.run_cycles(m.cycles + 500000);
    EXPECT_GT(word(m, 8), 5u);
    EXPECT_LE(m.detector.attempts, 12 + m.instructions / 3 / 4096 + 1);
    EXPECT_EQ(m.detector.attempts, m.detector.verdicts[idle::VERDICT_READ]);
}

TEST_F(IdleGuestTest, EachLoopGetsItsVerdict) {
    struct Case {
        const char* name;
        Mode mode;
        int verdict;  // -1: proven
    };
    const Case cases[] = {
        {"RAM counter", RamCount, idle::VERDICT_RAM},
        {"write and restore", WriteRestore, -1},
        {"interrupt inside the iteration", SleepLoop, idle::VERDICT_INTERRUPT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m = boot(c.mode, Model::Base, true);
        m.run_cycles(300000);
        const idle::Detector& d = m.detector;
        ASSERT_GT(d.attempts, 0u);
        if (c.verdict < 0) {
            EXPECT_EQ(d.proven, d.attempts);
            EXPECT_GT(d.iterations_skipped, 0u);
        } else {
            EXPECT_EQ(d.verdicts[c.verdict], d.attempts);
            EXPECT_EQ(d.proven, 0u);
            EXPECT_EQ(d.iterations_skipped, 0u);
        }
    }
}

TEST_F(IdleGuestTest, ProfileModeCountsLoopsAndNeverSkips) {
    Machine m = boot(RamFlag, Model::Base, true);
    m.loop_profile = true;
    m.run_cycles(300000);
    EXPECT_EQ(m.detector.attempts, 0u);
    EXPECT_EQ(m.detector.iterations_skipped, 0u);
    const idle::LoopStat& poll = m.detector.loop_stats.at(RAM_FLAG_POLL);
    EXPECT_GT(poll.repeats, 10000u);
    EXPECT_EQ(poll.repeat_instructions, 3 * poll.repeats);
    EXPECT_EQ(poll.source_pc, RAM_FLAG_POLL + 4);

    // A loop whose stores change RAM moves the board's activity counter.
    Machine counting = boot(RamCount, Model::Base, false);
    counting.loop_profile = true;
    counting.run_cycles(100000);
    uint64_t activity_visits = 0, repeats = 0;
    for (const auto& [pc, stat] : counting.detector.loop_stats) {
        activity_visits += stat.activity_visits;
        repeats += stat.repeats;
    }
    EXPECT_GT(activity_visits, 1000u);
    EXPECT_EQ(repeats, 0u);
}

TEST_F(IdleGuestTest, ALoopLongerThanTheRecordingLimitIsAbandoned) {
    Machine m = boot(LongLoop, Model::Base, true);
    m.run_cycles(500000);
    EXPECT_EQ(m.detector.attempts, 0u);
    EXPECT_EQ(m.detector.iterations_skipped, 0u);
    // Recorded or not, every step ran.
    Machine off = boot(LongLoop, Model::Base, false);
    off.run_cycles(500000);
    EXPECT_EQ(m.instructions, off.instructions);
}

// A loop that sleeps until an interrupt fails as soon as it sleeps away from
// its start, however long the sleep: it is not recorded on through a sleep
// longer than the recording's limit, abandoned and recorded again at every
// arrival, but backs off as a shorter sleep does.
TEST_F(IdleGuestTest, ALoopThatSleepsFailsAtOnceAndBacksOff) {
    std::vector<uint64_t> attempts;
    for (uint64_t period : {SLEEP_PERIOD, 5 * idle::MAX_RECORDED_STEPS}) {
        SCOPED_TRACE(period);
        Machine m(image, Model::Base, std::nullopt);
        m.board.trace_io = false;
        m.board.write32(0x0C000200, SleepLoop);
        m.idle_skip = true;
        m.board.irl_sources.push_back({13, period, 0});
        m.run_cycles(400 * period);
        const idle::Detector& d = m.detector;
        const uint64_t arrivals = m.board.irl_sources[0].acknowledged;
        ASSERT_GT(arrivals, 300u);
        EXPECT_EQ(d.verdicts[idle::VERDICT_INTERRUPT], d.attempts);
        EXPECT_GT(d.attempts, 0u);
        EXPECT_LE(d.attempts, arrivals / 8) << "the failures back off";
        EXPECT_EQ(word(m, 20), 0u) << "no unexpected interrupt or exception";
        attempts.push_back(d.attempts);
    }
    EXPECT_EQ(attempts[0], attempts[1]);
}

TEST_F(IdleGuestTest, TheSampleDmaBoundsEachSkip) {
    Machine m = boot(DmaFlag, Model::Nq, true);
    m.run_cycles(3500000);
    const Dmac& dmac = m.board.sh7750.dmac;
    // Channel 1's 500 units ran out inside the run, channel 0 still moves.
    EXPECT_EQ(dmac.channels[1].dmatcr, 0u);
    EXPECT_GT(dmac.channels[0].dmatcr, 0u);
    EXPECT_EQ(dmac.channels[0].dmatcr, 3000 - m.board.dsp.frames);
    EXPECT_GT(m.detector.iterations_skipped, 0u);
    EXPECT_GT(m.detector.frames_skipped, 100u);
}

}  // namespace
}  // namespace machine
