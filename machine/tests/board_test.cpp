/*
 * Drives a Board directly through its reads and writes, with no processor running, and checks
 * where accesses land and what they leave behind. The routing table goes through classify, which
 * infers the target from side effects; the later tests look closer at single regions, the counters
 * and trace, image sizes, code page marks and device time. Counters, rings and latch bytes build
 * up inside a board, so the order of accesses within a test is part of what it expects.
 */
#include "machine/board.h"

#include <gtest/gtest.h>

#include "machine/device_time.h"
#include "machine/tests/fixtures.h"
#include "sh4/cpu.h"

namespace machine {
namespace {

using test::make_board;

static_assert(sh4::Bus<Board>);

// Where an address goes, seen from outside: what a written word reads back as
// and whether the access left latch statistics.
enum class Seen { Ram, Latch, Uart, Video, DspInput, DspOutput, HostPort, OnChip, Flash };

// Needs a fresh board for each call: state left by an earlier access, such as words in the DSP
// input ring, would decide a later answer. The checks depend on their order. HostPort and OnChip
// are told by address alone, once flash and RAM are ruled out.
Seen classify(Board& b, uint32_t a) {
    const size_t stats = b.access_stats.size();
    const uint64_t epoch = b.epoch;
    b.write32(a, 0x5A5AA5A5);
    // Taken before the read back: a read of the DSP input window falls through to latch memory and
    // adds statistics of its own, which would make DspInput look like a latch.
    const bool noted = b.access_stats.size() != stats;
    const uint32_t back = b.read32(a);
    // A flash write moves the epoch too, so without this check it would pass the RAM test below
    // and be taken for a device.
    if (b.flash_written) return Seen::Flash;
    if (b.epoch == epoch) return Seen::Ram;
    if (a >= ONCHIP_BASE) return Seen::OnChip;
    if (a >= HOST_PORT_BASE && a < HOST_PORT_END) return Seen::HostPort;
    // In both cases the write went to latch memory. A latch gives the pattern back, while a read
    // of the DSP output window pops the ring, which is empty on a fresh board and yields 0.
    if (noted) return back == 0x5A5AA5A5 ? Seen::Latch : Seen::DspOutput;
    if (!b.dsp.input.empty()) return Seen::DspInput;
    return a >= VIDEO_BASE ? Seen::Video : Seen::Uart;
}

TEST(BoardMap, RoutingPerModel) {
    struct Case {
        uint32_t address;
        Seen base, nq;
    };
    // clang-format off
    const Case cases[] = {
        {0x0C000000, Seen::Ram, Seen::Ram},
        {0x0FFFFFFC, Seen::Ram, Seen::Ram},
        {0x08000000, Seen::Latch, Seen::Ram},
        {0x0BFFFFFC, Seen::Latch, Seen::Ram},
        {0x11000000, Seen::Latch, Seen::Uart},
        {0x11000004, Seen::Latch, Seen::Uart},
        {0x11000008, Seen::Latch, Seen::Latch},
        {0x18000000, Seen::Latch, Seen::Video},
        {0x1801FFFC, Seen::Latch, Seen::Video},
        {0x18020000, Seen::Latch, Seen::Latch},
        {0x04000000, Seen::Latch, Seen::DspInput},
        {0x0400FFFC, Seen::Latch, Seen::DspInput},
        {0x04010000, Seen::Latch, Seen::DspOutput},
        {0x0401FFFC, Seen::Latch, Seen::DspOutput},
        {0x04020000, Seen::Latch, Seen::Latch},
        {0x10000000, Seen::HostPort, Seen::HostPort},
        {0x10002FFC, Seen::HostPort, Seen::HostPort},
        {0x10003000, Seen::Latch, Seen::Latch},
        {0x12000000, Seen::Latch, Seen::Latch},  // no NAND image: latch memory
        {0xFF800030, Seen::OnChip, Seen::OnChip},
        {0x00001000, Seen::Flash, Seen::Flash},
    };
    // clang-format on
    for (const Case& c : cases) {
        Board base = make_board(Model::Base);
        Board nq = make_board(Model::Nq);
        EXPECT_EQ(classify(base, c.address), c.base) << std::hex << c.address << " base";
        EXPECT_EQ(classify(nq, c.address), c.nq) << std::hex << c.address << " nq";
    }
}

TEST(BoardMap, RamIsLittleEndianAndPlain) {
    Board b = make_board(Model::Nq);
    b.write32(0x0C000100, 0x11223344);
    EXPECT_EQ(b.read8(0x0C000100), 0x44);
    EXPECT_EQ(b.read16(0x0C000102), 0x1122);
    b.write16(0x08000002, 0xBEEF);
    EXPECT_EQ(b.read32(0x08000000), 0xBEEF0000u);
    EXPECT_EQ(b.ram_value(0x0C000100, 4), 0x11223344u);
    EXPECT_EQ(b.ram_value(0x08000002, 2), 0xBEEFu);
    const uint64_t epoch = b.epoch;
    EXPECT_FALSE(b.ram_value(0x00000000, 4));
    EXPECT_FALSE(b.ram_value(0xFF800028, 2));
    EXPECT_EQ(b.epoch, epoch);
    EXPECT_EQ(b.sh7750.rfcr, 0);  // no side effect on the device
    EXPECT_TRUE(b.is_plain_memory(0x0C000000, true));
    EXPECT_TRUE(b.is_plain_memory(0x00000000, false));
    // Flash is plain with the flag false but not with it true: reading has no side effect, while a
    // write there is a command cycle.
    EXPECT_FALSE(b.is_plain_memory(0x00000000, true));
    EXPECT_FALSE(b.is_plain_memory(0x10000000, false));
    Board base = make_board(Model::Base);
    EXPECT_FALSE(base.is_plain_memory(0x08000000, false));
    EXPECT_FALSE(base.ram_value(0x08000000, 4));
}

TEST(BoardMap, ActivityCountsChangesAndDeviceAccesses) {
    Board b = make_board();
    b.write32(0x0C000000, 0);
    EXPECT_EQ(b.activity, 0u);  // unchanged RAM value
    b.write32(0x0C000000, 1);
    EXPECT_EQ(b.activity, 1u);
    b.read32(0x0C000000);
    EXPECT_EQ(b.activity, 1u);
    b.write8(0x14000000, 1);  // latch memory
    EXPECT_EQ(b.activity, 2u);
    b.read32(0xFF800028);
    EXPECT_EQ(b.activity, 3u);
    b.read32(0x14000000);  // latch reads do not count
    EXPECT_EQ(b.activity, 3u);
}

TEST(BoardMap, LatchMemoryRemembersBytes) {
    Board b = make_board();
    EXPECT_EQ(b.read32(0x14000000), 0u);
    b.write8(0x14000001, 0xAB);
    EXPECT_EQ(b.read8(0x14000001), 0xABu);
    EXPECT_EQ(b.read32(0x14000000), 0x0000AB00u);
    b.write16(0x14000002, 0x1234);
    EXPECT_EQ(b.read32(0x14000000), 0x1234AB00u);
    // Statistics are keyed by the exact address accessed, not by the word around it: the halfword
    // write is filed under 0x14000002, the three word reads under 0x14000000, and the byte
    // accesses under 0x14000001.
    const AccessStat& s = b.access_stats.at(0x14000002);
    EXPECT_EQ(s.writes, 1u);
    EXPECT_EQ(s.last, 0x1234u);
    EXPECT_EQ(b.access_stats.at(0x14000000).reads, 3u);
}

TEST(BoardMap, DspWindowsOnNq) {
    Board b = make_board(Model::Nq);
    b.write16(0x04000000, 0x1234);  // only whole words enter the ring
    EXPECT_TRUE(b.dsp.input.empty());
    EXPECT_TRUE(b.access_stats.empty());
    for (int i = 0; i < 65537; ++i) b.write32(0x04000000, uint32_t(i));
    EXPECT_EQ(b.dsp.input.size(), 65536u);
    EXPECT_EQ(b.dsp.input.front(), 1);    // the 65,537th word dropped the oldest
    EXPECT_EQ(b.read32(0x04000000), 0u);  // the input window is write-only: latch memory
    b.dsp.output = {int32_t(0x11223344), 7};
    EXPECT_EQ(b.read8(0x04010000), 0x44u);  // pops a whole word
    EXPECT_EQ(b.read32(0x04010000), 7u);
    EXPECT_EQ(b.read32(0x04010000), 0u);  // empty ring
    b.write32(0x04010000, 9);             // writes there are latch memory
    EXPECT_EQ(b.latch.at(0x04010000), 9);
    // With audio off the output window reads as latch memory, so the 9 stored above comes back
    // where the empty ring gave 0.
    b.audio_enabled = false;
    EXPECT_EQ(b.read32(0x04010000), 9u);
}

TEST(BoardMap, FlashWritesBecomeHalfwordCommands) {
    Board b(test::flash_with({0x0F0F, 0x3333}), Model::Base, std::nullopt);
    const uint64_t epoch = b.epoch;
    b.read32(0x0);
    EXPECT_EQ(b.epoch, epoch);  // flash reads touch no device time
    // Unlock, program, then a byte write at an odd address programs the halfword below.
    b.write16(0xAAA, 0xAA);
    b.write16(0x554, 0x55);
    b.write16(0xAAA, 0xA0);
    // The cycle carries 0x0034, not shifted for the odd address. Programming only clears bits, so
    // 0x0F0F becomes 0x0004 and the upper byte is lost as well.
    b.write8(0x1, 0x34);
    EXPECT_TRUE(b.flash_written);
    EXPECT_GT(b.epoch, epoch);
    EXPECT_EQ(b.read16(0x0), 0x0F0F & 0x0034);
    // A word write is two halfword cycles, the low half first.
    b.write32(0xAA8, 0x00AA0000);
    // The low half, 0x0000 at 0xAA8, went out first and is no part of the command; the high half
    // then put 0xAA at 0xAAA as the first unlock cycle. In the other order the zero would fall
    // between the two unlock cycles and break the sequence.
    b.write16(0x554, 0x55);
    b.write16(0xAAA, 0x90);
    EXPECT_EQ(b.read32(0x0), 0x22F90001u);
}

TEST(BoardMap, TraceLinePrintedOnFirstAccessOnly) {
    Board b = make_board();
    b.trace_io = true;
    b.trace_pc = 0x8C0012A4;
    testing::internal::CaptureStderr();
    b.read16(0x14000010);
    b.read16(0x14000010);
    b.write32(0x14000020, 0xBEEF);
    b.write32(0x14000020, 0xBEEF);
    b.write8(0x14000030, 0);
    b.read32(0x10000000);  // host port: not noted
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "io: pc=8c0012a4 R16 14000010\n"
              "io: pc=8c0012a4 W32 14000020 = 0xbeef\n"
              "io: pc=8c0012a4 W8 14000030 = 0x0\n");
    EXPECT_EQ(b.access_stats.at(0x14000020).pc, 0x8C0012A4u);
}

// In the latch values used here, 0x02 enables the chip, 0x04 marks data writes as commands and
// 0x01 marks them as addresses. So 0x06 sends a command, 0x03 an address, and 0x02 leaves plain
// data transfers.
TEST(BoardMap, NandPort) {
    std::vector<uint8_t> raw(NAND_RAW_UNIT, 0);
    Board b(std::vector<uint8_t>(0x10000), Model::Nq, raw);
    b.trace_io = false;
    ASSERT_TRUE(b.nand);
    b.write8(NAND_LATCH, 0x04);  // command latch without chip enable
    b.write8(NAND_DATA, 0x90);
    EXPECT_EQ(b.read8(NAND_DATA), 0xFFu);
    EXPECT_TRUE(b.nand_stats.commands.empty());
    EXPECT_EQ(b.nand_stats.bytes_read, 0u);
    EXPECT_EQ(b.read8(NAND_LATCH), 0x04u);
    b.write8(NAND_LATCH, 0x06);
    // The halfword is split into two byte cycles, low byte first: command 0x90, then 0x70.
    b.write16(NAND_DATA, 0x7090);
    EXPECT_EQ(b.nand_stats.commands.at(0x90), 1u);
    EXPECT_EQ(b.nand_stats.recent_commands, (std::deque<uint8_t>{0x90, 0x70}));
    EXPECT_EQ(b.nand_stats.bytes_written, 2u);
    b.read32(NAND_DATA);
    EXPECT_EQ(b.nand_stats.bytes_read, 4u);
    for (int i = 0; i < 40; ++i) b.write8(NAND_LATCH, uint8_t(i));
    EXPECT_EQ(b.nand_stats.recent_latches.size(), 32u);
    // The log keeps the newest 32 entries: of the values 0 to 39, those from 8 on remain.
    EXPECT_EQ(b.nand_stats.recent_latches.front(), 8);
    // The ID through the port: command 0x90, one address cycle, then data reads.
    b.write8(NAND_LATCH, 0x06);
    b.write8(NAND_DATA, 0x90);
    b.write8(NAND_LATCH, 0x03);
    b.write8(NAND_DATA, 0x00);
    b.write8(NAND_LATCH, 0x02);
    EXPECT_EQ(b.read32(NAND_DATA), 0x000076ECu);
    // The base model never carries a NAND.
    Board base(std::vector<uint8_t>(0x10000), Model::Base, raw);
    EXPECT_FALSE(base.nand);
}

TEST(BoardMap, ImageChecks) {
    EXPECT_TRUE(Board::check_images(0x800000, Model::Base, std::nullopt));
    EXPECT_EQ(Board::check_images(0x800001, Model::Base, std::nullopt).error().message(),
              "flash size must be a power of two");
    EXPECT_FALSE(Board::check_images(0, Model::Base, std::nullopt));
    EXPECT_FALSE(Board::check_images(1, Model::Base, std::nullopt));  // halfword reads need two bytes
    EXPECT_TRUE(Board::check_images(2, Model::Base, std::nullopt));
    EXPECT_EQ(Board::check_images(0x1000, Model::Nq, size_t(100)).error().message(),
              "raw length must be a non-zero multiple of 16896");
    EXPECT_FALSE(Board::check_images(0x1000, Model::Nq, size_t(0)));
    EXPECT_TRUE(Board::check_images(0x1000, Model::Base, size_t(100)));  // dropped on the base model
    EXPECT_TRUE(Board::check_images(0x1000, Model::Nq, size_t(2 * NAND_RAW_UNIT)));
}

// A mark is used up by the first write that hits it. Marking 0x0C001234 covers the 4 KiB page at
// 0x0C001000; the write to 0x0C001000 reports that page, and the one to 0x0C001FFC then adds
// nothing.
TEST(BoardCodePages, MarkedPagesAreReportedOnce) {
    Board b = make_board();
    b.write32(0x0C001000, 1);
    EXPECT_TRUE(b.code_pages.empty());
    b.mark_code_page(0x10000000);  // beyond the bitmap: allocates it, tracks nothing
    EXPECT_EQ(b.code_pages.size(), 1024u);
    EXPECT_FALSE(b.write_tracking);
    b.mark_code_page(0x0C001234);
    EXPECT_TRUE(b.write_tracking);
    b.write32(0x0C001000, 1);  // same value: still reported
    b.write32(0x0C001FFC, 2);
    b.write8(0x0C002000, 2);  // an unmarked page
    EXPECT_EQ(b.written_code_pages, (std::vector<uint32_t>{0x0C001000}));
    // Arms the page again. The list of written pages is not emptied by this, so the next report is
    // appended as a second entry.
    b.mark_code_page(0x0C001000);
    b.write(0x0C001004, 4, 5);  // the slow path reports too
    EXPECT_EQ(b.written_code_pages, (std::vector<uint32_t>{0x0C001000, 0x0C001000}));
}

TEST(BoardDeviceTime, DeviceAccessFlushesLag) {
    Board b = make_board();
    // Must come before lag_target is raised: this write is itself a device access and would
    // otherwise settle the 400 cycles with the timer still stopped.
    b.write32(sh7750::TSTR, 1);
    b.sh7750.timers[0].tcnt = 1000;
    b.lag_target = 400;  // 100 pclks behind: 25 counts
    // The read first brings the devices up to lag_target: 400 cycles make 100 pclks, at 4 pclks a
    // count, so 1000 drops by 25 to 975.
    EXPECT_EQ(b.read32(sh7750::TCNT0), 975u);
    EXPECT_EQ(b.settled, 400u);
    b.lag_target = 800;
    EXPECT_EQ(b.read32(0x0C000000), 0u);  // RAM does not flush
    EXPECT_EQ(b.settled, 400u);
    b.read8(0x00000000);  // nor does flash
    EXPECT_EQ(b.settled, 400u);
    b.write8(0x14000000, 0);
    EXPECT_EQ(b.settled, 800u);
}

}  // namespace
}  // namespace machine
