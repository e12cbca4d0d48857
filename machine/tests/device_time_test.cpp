/*
 * Checks how a simulated board's devices move forward in cycle time: audio frames, interrupt
 * sources, timers, panel polling, UART and DMA. Tests build a fresh board, set up device state
 * directly or through register writes, and call advance_slow over a span that excludes its start
 * and includes its end. The caller holds the cursor that tracks how much of the serial log was
 * consumed. In lazy mode that call may only record how far time has moved, and event_cap_miss
 * gives the cycle by which devices must be settled. Interrupt choice and DMA copying are also
 * tested without advancing time.
 */
#include "machine/device_time.h"

#include <gtest/gtest.h>

#include "machine/tests/fixtures.h"

namespace machine {
namespace {

using test::make_board;

// One frame lasts 240000000 / 44100 = 5442.18 cycles, rounded up from the exact product and not
// accumulated. So frame 1 is due at 5443 but frame 2 at 10885, not 10886, and each 147 frames land
// on exactly 800000 cycles.
TEST(DeviceTime, FrameDueCycles) {
    struct Case {
        uint64_t frame, due;
    };
    // clang-format off
    const Case cases[] = {
        {1, 5443}, {2, 10885}, {146, 794558}, {147, 800000}, {148, 805443}, {294, 1600000},
        {44100, 240000000}, {44101, 240005443},
    };
    // clang-format on
    for (const Case& c : cases) EXPECT_EQ(frame_due(c.frame), c.due) << c.frame;
    // Starts at 1 because the unsigned due - 1 below would wrap for a due cycle of 0.
    for (uint64_t k = 1; k < 2000; ++k) {
        // The smallest whole cycle at or after k * 240e6 / 44100.
        const uint64_t due = frame_due(k);
        // Both sides are scaled by 44100 to stay in integers. The products stay near 4.8e11, far
        // inside 64 bits.
        EXPECT_GE(due * 44100, k * 240000000);
        EXPECT_LT((due - 1) * 44100, k * 240000000);
    }
}

// A frame belongs to the span whose end reaches its due cycle. Frame 1, due at 5443, is absent
// from 0..5442 and runs in 5442..5443, so adjoining spans neither skip nor repeat it.
TEST(DeviceTime, AudioFramesRunAtTheirDueCycle) {
    Board b = make_board();
    uint64_t cursor = 0;
    advance_slow(b, cursor, 0, 5442);
    EXPECT_EQ(b.dsp.frames, 0u);
    advance_slow(b, cursor, 5442, 5443);
    EXPECT_EQ(b.dsp.frames, 1u);
    advance_slow(b, cursor, 5443, 800000);
    EXPECT_EQ(b.dsp.frames, 147u);
    EXPECT_EQ(b.dsp.underruns, 147u);  // nobody fed the input ring
    // Frame 148 would be due at 805443, inside the next span, so an unchanged count shows that
    // disabling audio stops the frames.
    b.audio_enabled = false;
    advance_slow(b, cursor, 800000, 900000);
    EXPECT_EQ(b.dsp.frames, 147u);
}

// The first firing comes one full period after the phase, then one per period. A firing that finds
// the source already pending counts as fired and also as coalesced. In the first row 100, 200 and
// 300 fire: the first sets pending and the other two coalesce, giving 3 and 2. With pending
// already set, all three coalesce.
TEST(DeviceTime, IrlSourcesFireAndCoalesce) {
    struct Case {
        uint64_t period, phase;
        bool pending_before;
        uint64_t from, to;
        uint64_t fired, coalesced;
        bool pending_after;
    };
    // clang-format off
    const Case cases[] = {
        {100, 0, false, 0, 350, 3, 2, true},
        {100, 0, true, 0, 350, 3, 3, true},
        {100, 0, false, 350, 360, 0, 0, false},
        {100, 0, false, 0, 99, 0, 0, false},
        {100, 0, false, 99, 100, 1, 0, true},
        {100, 0, false, 100, 199, 0, 0, false},  // the firing at 100 lies before the span
        {100, 50, false, 0, 349, 2, 1, true},    // fires at 150, 250
        {100, 50, false, 0, 350, 3, 2, true},
        {0, 0, false, 0, 1000000, 0, 0, false},  // period 0 never fires
    };
    // clang-format on
    for (const Case& c : cases) {
        Board b = make_board();
        b.audio_enabled = false;
        // The first four values are level, period, phase and pending; the trailing counters start
        // at zero.
        b.irl_sources.push_back({13, c.period, c.phase, c.pending_before, 0, 0, 0});
        uint64_t cursor = 0;
        advance_slow(b, cursor, c.from, c.to);
        const IrlSource& s = b.irl_sources[0];
        SCOPED_TRACE(testing::Message()
                     << "period " << c.period << " phase " << c.phase << " " << c.from << ".." << c.to);
        EXPECT_EQ(s.fired, c.fired);
        EXPECT_EQ(s.coalesced, c.coalesced);
        EXPECT_EQ(s.pending, c.pending_after);
    }
}

// What matters is whether from / 4096 and to / 4096 differ, not the span's length. 4095..4096 goes
// from block 0 to block 1 and polls, while the far longer 4096..8191 stays in block 1. A poll
// consumes the whole four-byte log, which moves the cursor to 4.
TEST(DeviceTime, PanelIsPolledWhenCrossingA4096CycleBlock) {
    struct Case {
        uint64_t from, to;
        bool polled;
    };
    const Case cases[] = {{4095, 4096, true}, {4096, 8191, false}, {0, 4095, false}, {100, 100000, true}};
    for (const Case& c : cases) {
        Board b = make_board();
        b.sh7750.scif_tx_log = {0x80, 1, 2, 3};
        uint64_t cursor = 0;
        advance_slow(b, cursor, c.from, c.to);
        EXPECT_EQ(cursor, c.polled ? 4u : 0u) << c.from << ".." << c.to;
    }
}

// While a span ends before the cap, only lag_target moves; timers and settled stay behind until a
// flush or until time reaches the cap. The epoch rises when the timer underflows, not when devices
// merely catch up.
TEST(DeviceTime, LazyModeDefersUntilTheCap) {
    Board b = make_board();
    b.audio_enabled = false;
    b.lazy = true;
    b.sh7750.tstr = 1;
    b.sh7750.timers[0].tcnt = 99;  // underflows after 100 counts = 1,600 cycles
    uint64_t cursor = 0;
    const uint64_t epoch = b.epoch;
    advance_slow(b, cursor, 0, 1000);
    EXPECT_EQ(b.cap, 1600u);
    EXPECT_EQ(b.lag_target, 1000u);
    EXPECT_EQ(b.settled, 0u);
    EXPECT_EQ(b.epoch, epoch);
    EXPECT_EQ(b.sh7750.timers[0].tcnt, 99u);
    b.flush_lag_slow();  // catching up changes no epoch
    // 1000 cycles at 16 per count are 62 whole counts with 8 cycles left over. That remainder has
    // to be kept: the remaining 38 counts need 608 cycles, and only 600 are left before the
    // underflow due at 1600.
    EXPECT_EQ(b.sh7750.timers[0].tcnt, 99u - 62);
    EXPECT_EQ(b.settled, 1000u);
    EXPECT_EQ(b.epoch, epoch);
    advance_slow(b, cursor, 1000, 1600);
    EXPECT_EQ(b.settled, 1600u);
    EXPECT_TRUE(b.sh7750.timers[0].tcr & sh7750::TCR_UNF);
    EXPECT_EQ(b.epoch, epoch + 1);
}

// The cap is the earliest upcoming event after now, or NO_EVENT when nothing is scheduled. Each
// step below adds or removes one kind of event to show which one decides.
TEST(DeviceTime, EventCap) {
    Board b = make_board();
    uint64_t cursor = 0;
    EXPECT_EQ(event_cap_miss(b, cursor, 0), NO_EVENT);
    b.irl_sources.push_back({13, 1000, 0, false, 0, 0, 0});
    EXPECT_EQ(event_cap_miss(b, cursor, 0), 1000u);
    EXPECT_EQ(event_cap_miss(b, cursor, 1000), 2000u);  // strictly after now
    b.sh7750.tstr = 1;
    b.sh7750.timers[0].tcnt = 9;  // 40 pclks
    // Ten counts of 16 cycles put the underflow at 300 + 160 = 460, ahead of the interrupt
    // source's next firing at 1000.
    EXPECT_EQ(event_cap_miss(b, cursor, 300), 460u);
    EXPECT_EQ(event_cap_base_at(b, cursor, 400, 300, 300), 400u);  // capped at the limit
    b.sh7750.tstr = 0;
    b.irl_sources.clear();
    b.sh7750.scif_tx_log = {1};
    // A log byte the cursor has not passed makes the next 4096-cycle boundary an event, because
    // the panel is polled there. After 5000 that is 8192.
    EXPECT_EQ(event_cap_miss(b, cursor, 5000), 8192u);
    // With the log fully consumed the poll no longer counts, leaving the DMA countdown: 5000 + 77.
    cursor = 1;
    b.sh7750.dmac.countdowns[2] = 77;
    EXPECT_EQ(event_cap_miss(b, cursor, 5000), 5077u);
}

// A frame can change DMA state only while channel 1 is really feeding the DSP, so the frame's due
// cycle bounds the cap only then. The first row meets every condition; each later row breaks one
// and expects no event.
TEST(DeviceTime, EventCapIncludesTheNextFrameWhileADspTransferRuns) {
    struct Case {
        Model model;
        bool enabled, dme;
        uint32_t chcr1, tcr1;
        uint64_t cap;
    };
    const uint64_t frame = frame_due(1);
    // clang-format off
    const Case cases[] = {
        {Model::Nq, true, true, 0x1, 4, frame},
        {Model::Nq, true, true, 0x3, 4, NO_EVENT},      // TE set: finished
        {Model::Nq, true, true, 0x101, 4, NO_EVENT},    // resource select 1: not the DSP's
        {Model::Nq, true, true, 0x1, 0, NO_EVENT},      // nothing left to move
        {Model::Nq, false, true, 0x1, 4, NO_EVENT},
        {Model::Nq, true, false, 0x1, 4, NO_EVENT},
        {Model::Base, true, true, 0x1, 4, NO_EVENT},
    };
    // clang-format on
    for (const Case& c : cases) {
        Board b = make_board(c.model);
        b.sh7750.dmac.enabled = c.enabled;
        b.sh7750.dmac.dmaor = c.dme ? dmac::DMAOR_DME : 0;
        b.sh7750.dmac.channels[1].chcr = c.chcr1;
        b.sh7750.dmac.channels[1].dmatcr = c.tcr1;
        EXPECT_EQ(event_cap_miss(b, 0, 100), c.cap) << std::hex << c.chcr1 << " " << c.tcr1;
    }
}

// With encoded levels the event code is 0x200 + (15 - level) * 0x20, so level 13 gives 0x240 and
// level 9 gives 0x2C0. In independent mode (ICR bit 0x80) the IRL0 and IRL2 sources, held here as
// levels 13 and 7, take their priority from IPRD but keep their code: IPRD 0x5000 turns 13 into
// priority 5, still with code 0x240.
TEST(DeviceTime, PendingInterruptArbitration) {
    struct Source {
        uint8_t level;
        bool pending;
    };
    struct Case {
        const char* what;
        // Left unset, the register is not written at all.
        std::optional<uint32_t> icr;
        uint32_t iprd;
        std::vector<Source> sources;
        uint32_t ipra;  // TMU0 underflow pending at IPRA's level
        PendingInterrupt expected;
    };
    // clang-format off
    const Case cases[] = {
        {"nothing", std::nullopt, 0, {}, 0, {}},
        {"encoded level", std::nullopt, 0, {{13, true}}, 0, {true, 13, 0x240}},
        {"not pending", std::nullopt, 0, {{13, false}}, 0, {}},
        {"highest level wins", std::nullopt, 0, {{5, true}, {9, true}, {7, true}}, 0, {true, 9, 0x2C0}},
        {"level 0 ignored", std::nullopt, 0, {{0, true}}, 0, {}},
        {"level 16 ignored", std::nullopt, 0, {{16, true}}, 0, {}},
        {"level 15", std::nullopt, 0, {{15, true}}, 0, {true, 15, 0x200}},
        {"independent, IPRD 0 ignores IRL0", 0x80, 0, {{13, true}}, 0, {}},
        {"independent, other levels keep theirs", 0x80, 0, {{13, true}, {12, true}}, 0, {true, 12, 0x260}},
        {"independent, IRL0 from IPRD", 0x80, 0x5000, {{13, true}}, 0, {true, 5, 0x240}},
        {"independent, IRL2 from IPRD", 0x80, 0x00E0, {{7, true}}, 0, {true, 14, 0x300}},
        {"ICR without IRLM", 0x40, 0, {{13, true}}, 0, {true, 13, 0x240}},
        {"on-chip wins a tie", std::nullopt, 0, {{6, true}}, 0x6000, {true, 6, 0x400}},
        {"higher external wins", std::nullopt, 0, {{7, true}}, 0x6000, {true, 7, 0x300}},
        {"on-chip alone", std::nullopt, 0, {}, 0x3000, {true, 3, 0x400}},
    };
    // clang-format on
    for (const Case& c : cases) {
        Board b = make_board();
        if (c.icr) b.write32(sh7750::ICR, *c.icr);
        if (c.iprd) b.write32(sh7750::IPRD, c.iprd);
        if (c.ipra) {
            b.write32(sh7750::IPRA, c.ipra);
            // The underflow flag requests an interrupt only together with its enable bit, so both
            // are set.
            b.sh7750.timers[0].tcr = sh7750::TCR_UNF | sh7750::TCR_UNIE;
        }
        // Period 0 keeps the source from firing, so pending stays exactly as the case sets it.
        for (const Source& s : c.sources) b.irl_sources.push_back({s.level, 0, 0, s.pending, 0, 0, 0});
        EXPECT_EQ(b.pending_miss(), c.expected) << c.what;
    }
}

// The UART raises level 7 with code 0x300, so a level 6 source loses to it and a level 8 source
// wins. In independent mode its priority comes from IPRD, and priority 0 silences it.
TEST(DeviceTime, UartLineAgainstIrlSources) {
    struct Case {
        std::optional<uint8_t> source;
        std::optional<uint32_t> iprd;  // independent mode with this IPRD
        PendingInterrupt expected;
    };
    // clang-format off
    const Case cases[] = {
        {std::nullopt, std::nullopt, {true, 7, 0x300}},
        {6, std::nullopt, {true, 7, 0x300}},
        {8, std::nullopt, {true, 8, 0x2E0}},
        {std::nullopt, 0x0090, {true, 9, 0x300}},  // IPRD bits 4-7
        {std::nullopt, 0x0000, {}},                // priority 0: not raised
    };
    // clang-format on
    for (const Case& c : cases) {
        Board b = make_board(Model::Nq);
        b.uart.write(4, 0x08);  // OUT2
        b.uart.write(1, 0x02);  // THR-empty interrupt, transmit FIFO empty
        // Without this check the last case, which expects no interrupt, could pass merely because
        // the UART was idle.
        ASSERT_TRUE(b.uart.interrupt());
        if (c.source) b.irl_sources.push_back({*c.source, 0, 0, true, 0, 0, 0});
        if (c.iprd) {
            b.write32(sh7750::ICR, 0x80);
            b.write32(sh7750::IPRD, *c.iprd);
        }
        EXPECT_EQ(b.pending_miss(), c.expected);
    }
}

// One transmitted byte takes 4480 cycles, and that completion is an event for the cap. Afterwards
// line status reads 0x60, holding register and transmitter both empty. The 16-bit read puts offset
// 5 in the high byte and the zero MCR in the low byte, hence 0x6000.
TEST(DeviceTime, UartCountsDownWithDeviceTime) {
    Board b = make_board(Model::Nq);
    b.audio_enabled = false;
    b.write8(UART_BASE + 0, 0x41);  // THR
    uint64_t cursor = 0;
    EXPECT_EQ(event_cap_miss(b, cursor, 0), 4480u);
    advance_slow(b, cursor, 0, 4480);
    EXPECT_EQ(b.uart.output, (std::vector<uint8_t>{0x41}));
    EXPECT_EQ(b.read8(UART_BASE + 5), 0x60u);
    EXPECT_EQ(b.read16(UART_BASE + 4), 0x6000u);  // MCR and LSR assembled little-endian
}

// In lazy mode the result is stored with the epoch it was computed at, so a later epoch marks it
// as stale. Outside lazy mode pending_epoch stays 0, which matters because tests and devices may
// change sources without raising the epoch.
TEST(DeviceTime, PendingIsCachedOnlyInLazyMode) {
    Board b = make_board();
    b.irl_sources.push_back({9, 0, 0, true, 0, 0, 0});
    b.pending_miss();
    EXPECT_EQ(b.pending_epoch, 0u);
    b.lazy = true;
    b.pending_miss();
    EXPECT_EQ(b.pending_epoch, b.epoch);
    EXPECT_EQ(b.pending_cache, (PendingInterrupt{true, 9, 0x2C0}));
}

// Code 0x300 stands for level 7, which two sources share here. One acknowledge clears just the
// first of them, so the second request is not lost. The epoch rises because the set of pending
// interrupts has changed.
TEST(DeviceTime, AcknowledgeClearsTheFirstMatchingSource) {
    Board b = make_board();
    b.irl_sources = {{7, 0, 0, true, 0, 0, 0}, {7, 0, 0, true, 0, 0, 0}, {9, 0, 0, true, 0, 0, 0}};
    const uint64_t epoch = b.epoch;
    b.acknowledge_interrupt(0x300);
    EXPECT_EQ(b.epoch, epoch + 1);
    EXPECT_FALSE(b.irl_sources[0].pending);
    EXPECT_EQ(b.irl_sources[0].acknowledged, 1u);
    EXPECT_TRUE(b.irl_sources[1].pending);
    EXPECT_TRUE(b.irl_sources[2].pending);
    b.acknowledge_interrupt(0x400);  // an on-chip code clears no source
    EXPECT_TRUE(b.irl_sources[1].pending);
    EXPECT_TRUE(b.irl_sources[2].pending);
    EXPECT_EQ(b.interrupt_acks, (std::map<uint32_t, uint64_t>{{0x300, 1}, {0x400, 1}}));
}

// Programs a DMA channel through the on-chip window.
void program_channel(Board& b, unsigned n, uint32_t sar, uint32_t dar, uint32_t count, uint32_t chcr) {
    // Channel register blocks are 16 bytes apart, so channel 2 starts at 0xFFA00020.
    const uint32_t base = 0xFFA00000 + 16 * n;
    b.write32(base + 0, sar);
    b.write32(base + 4, dar);
    b.write32(base + 8, count);
    // The control word goes last because its low bit enables the channel; addresses and count must
    // already be in place.
    b.write32(base + 12, chcr);
}

TEST(DeviceTime, DspChannelStoppedDropsEveryFrame) {
    Board b = make_board(Model::Nq);
    b.dsp.capture_pairs_limit = 10;
    uint64_t cursor = 0;
    advance_slow(b, cursor, 0, frame_due(3));
    EXPECT_EQ(b.dsp.frames, 3u);
    EXPECT_EQ(b.dsp.unserviced_frames, 3u);
    EXPECT_TRUE(b.dsp.output.empty());
    // The dropped frames are still captured for the engine.
    EXPECT_EQ(b.dsp.capture_pairs.size(), 3u);
    // On the base model nothing drops the words.
    Board base = make_board(Model::Base);
    advance_slow(base, cursor, 0, frame_due(3));
    EXPECT_EQ(base.dsp.unserviced_frames, 0u);
    // Three frames of eight words each, the same 32 bytes per frame that a DMA unit carries.
    EXPECT_EQ(base.dsp.output.size(), 24u);
}

// Each frame moves one 32-byte unit on each live channel, so addresses grow by 0x20 and counts
// drop by 1. Channel 0 has two units and channel 1 has one, which makes them run out at different
// frames.
TEST(DeviceTime, DspChannelsMoveOneUnitPerFrame) {
    Board b = make_board(Model::Nq);
    b.sh7750.dmac.enabled = true;
    b.write32(dmac::DMAOR_ADDRESS, dmac::DMAOR_DME);
    // Channel 0: output window to SDRAM, 32-byte units, destination incrementing.
    program_channel(b, 0, DSP_OUTPUT_WINDOW, 0x0C000000, 2, 0x4041);
    // Channel 1: SDRAM to the input window.
    for (uint32_t i = 0; i < 8; ++i) b.write32(0x0C100000 + 4 * i, 0x100 * (i + 1));
    program_channel(b, 1, 0x0C100000, DSP_INPUT_WINDOW, 1, 0x1041);
    EXPECT_TRUE(b.sh7750.dmac.armed.size() == 2);
    uint64_t cursor = 0;
    advance_slow(b, cursor, 0, frame_due(1));
    EXPECT_TRUE(b.sh7750.dmac.armed.empty());  // the job queue leaves the DSP channels alone
    // A reference, so the checks after the second advance see the updated registers.
    const auto& ch = b.sh7750.dmac.channels;
    EXPECT_EQ(ch[0].dar, 0x0C000020u);
    EXPECT_EQ(ch[0].dmatcr, 1u);
    EXPECT_EQ(ch[1].sar, 0x0C100020u);
    EXPECT_EQ(ch[1].dmatcr, 0u);
    EXPECT_TRUE(ch[1].chcr & dmac::CHCR_TE);
    EXPECT_EQ(b.dsp.underruns, 0u);  // channel 1's unit arrived before the inputs were taken
    EXPECT_EQ(b.dsp.unserviced_frames, 0u);
    EXPECT_EQ(b.fifo_dma_jobs, 1u);  // channel 1 writes into area 1
    advance_slow(b, cursor, frame_due(1), frame_due(3));
    EXPECT_EQ(ch[0].dmatcr, 0u);
    EXPECT_EQ(b.dsp.unserviced_frames, 1u);  // the third frame found channel 0 finished
    // Channel 1 ran out after frame 1, so frames 2 and 3 both lack input.
    EXPECT_EQ(b.dsp.underruns, 2u);
    EXPECT_EQ(b.sh7750.dmac.channel_stats[0].ends, 1u);
}

// The data moves at once, but the transfer-end flag waits for end_delay. The job runs in the span
// ending at cycle 10, so the flag appears at 10 + 1000 = 1010 and is still clear at 1009. Until
// then a count of zero does not mean the channel has reported completion.
TEST(DeviceTime, WholeJobSetsTransferEndAfterTheDelay) {
    Board b = make_board();
    b.audio_enabled = false;
    b.sh7750.dmac.enabled = true;
    b.sh7750.dmac.end_delay = 1000;
    b.write32(dmac::DMAOR_ADDRESS, dmac::DMAOR_DME);
    for (uint32_t i = 0; i < 4; ++i) b.write32(0x0C000000 + 4 * i, 0xA0 + i);
    program_channel(b, 2, 0x8C000000, 0x0C000100, 4, 0x5031);  // SM 1, DM 1, 4-byte units
    uint64_t cursor = 0;
    advance_slow(b, cursor, 0, 10);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(b.read32(0x0C000100 + 4 * i), 0xA0 + i);
    const auto& c = b.sh7750.dmac.channels[2];
    // The source register keeps its 0x8C upper bits as it advances, although the data was written
    // through 0x0C addresses.
    EXPECT_EQ(c.sar, 0x8C000010u);
    EXPECT_EQ(c.dar, 0x0C000110u);
    EXPECT_EQ(c.dmatcr, 0u);
    EXPECT_FALSE(c.chcr & dmac::CHCR_TE);
    advance_slow(b, cursor, 10, 1009);
    EXPECT_FALSE(c.chcr & dmac::CHCR_TE);
    advance_slow(b, cursor, 1009, 1010);
    EXPECT_TRUE(c.chcr & dmac::CHCR_TE);
    EXPECT_FALSE(b.sh7750.dmac.countdowns[2]);
    EXPECT_EQ(b.sh7750.dmac.channel_stats[2].bytes, 16u);
}

TEST(DeviceTime, ThirtyTwoByteUnitMovesAsEightWords) {
    Board b = make_board();
    b.copy_units(DmaJob{0, 0x0C000000, 0x14000000, 1, 32, 1, 1});
    // Only the words outside RAM are recorded here; counting the SDRAM reads too would give 16
    // entries.
    EXPECT_EQ(b.access_stats.size(), 8u);
    for (const auto& [address, stat] : b.access_stats) {
        EXPECT_EQ(address % 4, 0u);
        EXPECT_EQ(stat.writes, 1u);
    }
    // An 8-byte unit from a fixed source is two reads of the same word.
    Board c = make_board();
    c.copy_units(DmaJob{0, 0x14000000, 0x0C000000, 2, 8, 0, 1});
    // Two units of two words each, all from one address because the source mode is 0.
    EXPECT_EQ(c.access_stats.at(0x14000000).reads, 4u);
}

// The limit may cut a unit in the middle of a word: of the 8 bytes, four come from the first word
// and two from the second, in little-endian order. The job is still counted once.
TEST(DeviceTime, FifoCaptureKeepsAreaOneBytesUpToTheLimit) {
    Board b = make_board();
    b.fifo_capture_limit = 6;
    b.write32(0x0C000000, 0x44332211);
    b.write32(0x0C000004, 0x88776655);
    b.copy_units(DmaJob{0, 0x0C000000, 0x04000000, 1, 8, 1, 0});
    EXPECT_EQ(b.fifo_capture, (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
    EXPECT_EQ(b.fifo_dma_jobs, 1u);
}

// A unit is quiet when it touches only RAM and cannot interfere with the loop's footprint: it may
// not write what the loop reads, nor read what the loop writes.
TEST(DeviceTime, QuietUnit) {
    Board b = make_board();
    // The first list holds the ranges the loop reads, the second those it writes.
    Board::Footprint fp{{{0x0C000100, 0x0C000104}}, {{0x0C000200, 0x0C000208}}};
    EXPECT_TRUE(b.quiet_unit(32, 0x0C000000, 1, true, fp));
    EXPECT_FALSE(b.quiet_unit(4, 0x0C000100, 0, true, fp));   // writes a range the loop reads
    EXPECT_TRUE(b.quiet_unit(4, 0x0C000100, 0, false, fp));   // reading it is fine
    // Eight bytes from 0x0C0001FC reach past 0x0C000200, so checking the start address alone would
    // miss the overlap.
    EXPECT_FALSE(b.quiet_unit(8, 0x0C0001FC, 1, false, fp));  // second word overlaps a write range
    EXPECT_FALSE(b.quiet_unit(4, 0x04010000, 0, false, fp));  // not RAM
    EXPECT_FALSE(b.quiet_unit(4, 0x08000000, 0, false, fp));  // no area-2 RAM on the base model
}

}  // namespace
}  // namespace machine
