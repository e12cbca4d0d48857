/*
 * Exercises the DMA controller first as a bare Dmac, then through a whole Board that moves real
 * bytes. Register writes that leave a channel qualifying put its number in the armed queue, and
 * take_job_except turns queue entries into jobs. Several tests assign channels[n] directly, which
 * skips the write masks and the arming that write performs. The enabled flag has to be set before
 * the write that is meant to arm a channel.
 */
#include "machine/dmac.h"

#include <gtest/gtest.h>

#include "machine/tests/fixtures.h"

namespace machine {
namespace {

using namespace dmac;

// Channels are 16 bytes apart with four 32-bit registers each, so the CHCR of channel 3 is at
// 0xFFA0003C.
constexpr uint32_t SAR(unsigned n) { return 0xFFA00000 + 16 * n; }
constexpr uint32_t DAR(unsigned n) { return SAR(n) + 4; }
constexpr uint32_t DMATCR(unsigned n) { return SAR(n) + 8; }
constexpr uint32_t CHCR(unsigned n) { return SAR(n) + 12; }

Dmac enabled_controller() {
    Dmac d;
    d.enabled = true;
    d.write(DMAOR_ADDRESS, DMAOR_DME);
    return d;
}

TEST(Dmac, RegisterWrites) {
    Dmac d;
    // Only the low 24 bits of the count are kept.
    d.write(DMATCR(0), 0x01000005);
    EXPECT_EQ(d.read(DMATCR(0)), 5u);
    d.write(CHCR(1), CHCR_TE | CHCR_DE);  // TE cannot be set by software
    EXPECT_EQ(d.read(CHCR(1)), CHCR_DE);
    // Set in the field, since a register write cannot raise TE.
    d.channels[1].chcr |= CHCR_TE;
    d.write(CHCR(1), CHCR_TE | CHCR_DE);  // writing 1 keeps it
    EXPECT_EQ(d.read(CHCR(1)), CHCR_TE | CHCR_DE);
    d.write(CHCR(1), CHCR_DE);  // writing 0 clears it
    EXPECT_EQ(d.read(CHCR(1)), CHCR_DE);
    d.write(DMAOR_ADDRESS, 0xFFFFFFFF);
    EXPECT_EQ(d.read(DMAOR_ADDRESS), 0x8307u);
    EXPECT_EQ(d.read(0xFFA00044), 0u);
    d.write(SAR(3), 0x1234);
    d.write(DAR(3), 0x5678);
    EXPECT_EQ(d.read(SAR(3)), 0x1234u);
    EXPECT_EQ(d.read(DAR(3)), 0x5678u);
}

TEST(Dmac, ArmingNeedsEnabledAndAQualifyingChannel) {
    Dmac d;
    d.write(DMAOR_ADDRESS, DMAOR_DME);
    d.write(DMATCR(2), 4);
    d.write(CHCR(2), CHCR_DE);
    EXPECT_TRUE(d.armed.empty());  // not enabled
    d.enabled = true;
    // Setting the flag arms nothing by itself; this repeated write makes the controller check the
    // channel again.
    d.write(CHCR(2), CHCR_DE);
    EXPECT_EQ(d.armed, (std::deque<uint64_t>{2}));
    d.write(DMATCR(0), 1);
    d.write(CHCR(0), CHCR_DE);
    d.write(DMAOR_ADDRESS, DMAOR_DME);  // re-checks 0-3 and never queues twice
    // The queue keeps arming order, not channel order, so channel 2 stays ahead of 0.
    EXPECT_EQ(d.armed, (std::deque<uint64_t>{2, 0}));
    auto job = d.take_job_except(0);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->channel, 2u);
    EXPECT_EQ(d.channel_stats[2].starts, 1u);
    EXPECT_EQ(d.channel_stats[2].last_regs, d.channels[2]);
}

TEST(Dmac, TakeJob) {
    {
        Dmac d = enabled_controller();
        d.write(DMATCR(0), 1);
        d.write(CHCR(0), CHCR_DE);
        d.write(DMATCR(3), 2);
        // Size code 4 in bits 4-6 gives 32-byte units; bits 12-13 and 14-15 hold the source and
        // destination modes.
        d.write(CHCR(3), CHCR_DE | (4u << 4) | (1u << 12) | (2u << 14));
        auto job = d.take_job_except(0b01);  // channel 0 excluded: consumed, not kept
        ASSERT_TRUE(job);
        EXPECT_EQ(job->channel, 3u);
        EXPECT_EQ(job->unit_bytes, 32u);
        EXPECT_EQ(job->source_mode, 1);
        EXPECT_EQ(job->destination_mode, 2);
        EXPECT_EQ(job->count, 2u);
        // Channel 0 still qualifies, but its queue entry is gone, so even an empty exclusion mask
        // finds no job.
        EXPECT_FALSE(d.take_job_except(0));
    }
    {
        Dmac d = enabled_controller();
        d.write(DMATCR(1), 1);
        d.write(CHCR(1), CHCR_DE);
        d.write(DMAOR_ADDRESS, 0);  // DME clear: the queue empties
        EXPECT_FALSE(d.take_job_except(0));
        EXPECT_TRUE(d.armed.empty());
        d.write(DMAOR_ADDRESS, DMAOR_DME);  // re-arms what still qualifies
        EXPECT_EQ(d.armed, (std::deque<uint64_t>{1}));
        d.channels[1].dmatcr = 0;  // no longer qualifies: dropped silently
        EXPECT_FALSE(d.take_job_except(0));
    }
}

TEST(Dmac, UnitSizes) {
    struct Case {
        uint32_t ts, bytes;
    };
    // Codes 5 to 7 fall back to 8 bytes, as code 0 does.
    const Case cases[] = {{0, 8}, {1, 1}, {2, 2}, {3, 4}, {4, 32}, {5, 8}, {6, 8}, {7, 8}};
    for (const Case& c : cases) EXPECT_EQ(unit_bytes(c.ts << 4), c.bytes) << c.ts;
}

TEST(Dmac, FinishUnit) {
    Dmac d = enabled_controller();
    // Three 4-byte units with a rising source and a fixed destination: sar ends at 0x0C000000 + 3
    // * 4, dar stays put.
    d.channels[2] = {0x0C000000, 0x04000000, 3, CHCR_DE | (3u << 4) | (1u << 12)};
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(d.channels[2].chcr & CHCR_TE);
        d.finish_unit(d.unit_job(2));
    }
    EXPECT_EQ(d.channels[2].sar, 0x0C00000Cu);
    EXPECT_EQ(d.channels[2].dar, 0x04000000u);
    EXPECT_EQ(d.channels[2].dmatcr, 0u);
    EXPECT_TRUE(d.channels[2].chcr & CHCR_TE);
    EXPECT_EQ(d.channel_stats[2].starts, 3u);
    EXPECT_EQ(d.channel_stats[2].ends, 1u);
    EXPECT_EQ(d.channel_stats[2].bytes, 12u);
    // The snapshot predates the unit's own update, so the third unit recorded a count of 1.
    EXPECT_EQ(d.channel_stats[2].last_regs.dmatcr, 1u);
    // A decrementing destination wraps at 32 bits.
    d.channels[0] = {0, 0, 0, CHCR_DE | (1u << 4) | (2u << 14)};
    d.finish_unit(d.unit_job(0));
    EXPECT_EQ(d.channels[0].dar, 0xFFFFFFFFu);
    // A count that is already 0 stays there instead of wrapping, and the channel still ends.
    EXPECT_EQ(d.channels[0].dmatcr, 0u);
    EXPECT_TRUE(d.channels[0].chcr & CHCR_TE);
}

// A unit that runs past the end of a RAM buffer reads zeros for the bytes
// outside it and drops writes to them; the neighbouring buffer is untouched.
TEST(Dmac, UnitsStraddlingTheEndOfRam) {
    struct Case {
        const char* what;
        Model model;
        uint32_t source, destination, unit;
        uint32_t read_back_at;  // where the moved value lands or starts
        uint32_t expected;
    };
    const Case cases[] = {
        {"read of 4 across 0x0FFFFFFF", Model::Base, 0x0FFFFFFE, 0x0C000100, 4, 0x0C000100, 0x0000BBAA},
        {"read of 2 across 0x0FFFFFFF", Model::Base, 0x0FFFFFFF, 0x0C000100, 2, 0x0C000100, 0x000000BB},
        {"write of 4 across 0x0FFFFFFF", Model::Base, 0x0C000200, 0x0FFFFFFE, 4, 0x0FFFFFFE, 0x2211},
        {"read of 4 across the end of area-2 RAM", Model::Nq, 0x0BFFFFFE, 0x0C000100, 4, 0x0C000100,
         0x0000EEDD},
        {"write of 4 across the end of area-2 RAM", Model::Nq, 0x0C000200, 0x0BFFFFFE, 4, 0x0BFFFFFE, 0x2211},
    };
    for (const Case& c : cases) {
        Board b = test::make_board(c.model);
        // Little-endian: AA is the second to last byte of RAM and BB the last. A read of 4 from
        // here gives 0x0000BBAA; one that wrapped into the first SDRAM word would give 0x7766BBAA.
        b.write16(0x0FFFFFFE, 0xBBAA);
        b.write32(0x0C000000, 0x99887766);  // first SDRAM word, next to both buffer ends
        b.write32(0x0C000200, 0x44332211);
        if (c.model == Model::Nq) b.write16(0x0BFFFFFE, 0xEEDD);
        b.copy_units(DmaJob{0, c.source, c.destination, 1, c.unit, 0, 0});
        // A write of 4 at an address ending in FE keeps only its low two bytes, so just 0x2211 is
        // read back. The read cases land on an aligned address and use the full unit, which shows
        // the zero fill.
        const uint32_t width = c.unit == 4 && c.read_back_at % 4 ? 2 : c.unit;
        EXPECT_EQ(b.ram_value(c.read_back_at, uint8_t(width)), c.expected) << c.what;
        EXPECT_EQ(b.ram_value(0x0C000000, 4), 0x99887766u) << c.what;
    }
}

}  // namespace
}  // namespace machine
