/*
 * Checks how byte writes through the host port turn into stored program words, decoded
 * instructions, configuration state and read-back bytes. The tests start from a freshly created
 * record, change it through host_write, the helpers on top of it or the fields themselves, and
 * then look straight at the record. A word arrives low byte first and takes effect with its fourth
 * byte, in the way configuration byte 3 selects, so that byte has to be set before the word is
 * written. Decoded entries are compared at index core * 1024 + slot.
 */
#include <gtest/gtest.h>

#include "zoa-dsp/tests/helpers.h"
#include "zoa-dsp/zoa.h"

namespace {

using namespace zoa_dsp;
using test::word;
using test::write_config;
using test::write_port_word;

TEST(Record, PowerOn) {
    auto z = zoa::Zoa::create();
    EXPECT_EQ(z->config, (std::array<uint8_t, 8>{0xAA, 0x00, 0x90, 0x54, 0xC7, 0, 0, 0}));
    EXPECT_EQ(z->host_slot, (std::array<int32_t, 2>{-1, -1}));
    EXPECT_TRUE(z->wide_operand);
    EXPECT_EQ(z->dint_frame_cycles, 768u);
    EXPECT_TRUE(z->inhibit_fast_path);
    EXPECT_TRUE(z->program_dirty);
    EXPECT_EQ(z->runtime.dint_state, 2);
    const auto& e = z->runtime.eram;
    EXPECT_EQ(e.mm, 0x40);
    EXPECT_TRUE(e.cmp);
    EXPECT_FALSE(e.sb);
    EXPECT_FALSE(e.mode20);
    EXPECT_FALSE(e.mode00);
    EXPECT_FALSE(e.mode60_or_sb);
    EXPECT_EQ(e.latency, 5u);
    // -1 in both fields stands for no pending jump; 0 could not, because slot 0 is a valid target.
    for (const auto& core : z->runtime.cores) {
        EXPECT_EQ(core.jat, -1);
        EXPECT_EQ(core.jto, -1);
    }
    // Even the empty program is decoded at creation, so the decoded table can be used before the
    // first host write.
    EXPECT_EQ(z->decoded[0], common::Instr::decode(0));
    EXPECT_EQ(e.words.size(), 1u << 19);
    EXPECT_EQ(e.companion.size(), 1u << 19);
}

// Assigning program[1][5] directly bypasses the host port, so decoded[1029] (1 * 1024 + 5) is
// refreshed only by restore_derived. The call must also mark the program dirty again, and it keeps
// scratch, whereas an image import clears it.
TEST(Record, RestoreDerivedDecodesProgramAndKeepsScratch) {
    auto z = zoa::Zoa::create();
    z->program[1][5] = word(8, 0x40, 0x11, 1);
    z->scratch[0][3] = 42;
    z->program_dirty = false;
    z->restore_derived();
    EXPECT_EQ(z->decoded[1029], common::Instr::decode(z->program[1][5]));
    EXPECT_EQ(z->scratch[0][3], 42);
    EXPECT_TRUE(z->program_dirty);
    EXPECT_FALSE(z->inhibit_cache);
}

// The four bytes form 0xFF345678. Core 0 keeps 24 bits, 0x00345678, and core 1 keeps 28,
// 0x0F345678. Base 0x5000 wraps to 0x1000 and so reaches core 1, slot 0.
TEST(HostPort, ProgramWordsAreMaskedPerCore) {
    struct Case {
        uint32_t base;
        uint32_t core, slot;
        uint32_t stored;
    };
    const Case cases[] = {{0x0000, 0, 0, 0x00345678},
                          {0x1000, 1, 0, 0x0F345678},
                          {0x0FFC, 0, 1023, 0x00345678},
                          {0x1FFC, 1, 1023, 0x0F345678},
                          {0x5000, 1, 0, 0x0F345678}};  // address AND 0x3FFF
    for (const auto& c : cases) {
        auto z = zoa::Zoa::create();
        const uint8_t bytes[] = {0x78, 0x56, 0x34, 0xFF};
        for (uint32_t k = 0; k < 4; ++k) z->host_write(c.base + k, bytes[k]);
        EXPECT_EQ(z->program[c.core][c.slot], c.stored) << c.base;
        EXPECT_EQ(z->decoded[c.core * 1024 + c.slot], common::Instr::decode(c.stored));
        EXPECT_EQ(z->host_slot[c.core], static_cast<int32_t>(c.slot));
        EXPECT_EQ(z->host_slot[1 - c.core], -1);
    }
}

// Addresses 0x0010 to 0x0013 are the four bytes of slot 4 in core 0. Until the last one arrives,
// neither the program word nor host_slot may change.
TEST(HostPort, WordsCommitOnlyOnTheirLastByte) {
    auto z = zoa::Zoa::create();
    z->host_write(0x0010, 0x11);
    z->host_write(0x0011, 0x22);
    z->host_write(0x0012, 0x33);
    EXPECT_EQ(z->program[0][4], 0u);
    EXPECT_EQ(z->host_slot[0], -1);
    z->host_write(0x0013, 0x00);
    EXPECT_EQ(z->program[0][4], 0x332211u);
}

TEST(HostPort, UnchangedWordLeavesProgramClean) {
    auto z = zoa::Zoa::create();
    test::write_slot(*z, 0, 7, 0x123);
    // Running the program clears the dirty flag; without this, the checks below would still see
    // the flag set by creation and the first write.
    z->run_program();
    EXPECT_FALSE(z->program_dirty);
    test::write_slot(*z, 0, 7, 0x123);
    EXPECT_FALSE(z->program_dirty);
    test::write_slot(*z, 0, 7, 0xFF000123);  // equal after masking to 24 bits
    EXPECT_FALSE(z->program_dirty);
    test::write_slot(*z, 0, 7, 0x124);
    EXPECT_TRUE(z->program_dirty);
}

TEST(HostPort, CommitModes) {
    struct Case {
        const char* name;
        uint8_t config3;  // host mode and the both-cores bit
        uint32_t core, slot;
        uint32_t value;
        // expected words: (core, slot, word)
        std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> expect;
    };
    const uint32_t old = 0x00ABCDEF;  // every slot holds this before the commit (core 1: same)
    // Mode 1 puts value bits 0-9 and 10-19 into the low ten bits of two consecutive slots:
    // 0xABCDEF becomes 0xABCEAA in slot 10 and 0xABCD55 in slot 11. Mode 2 puts five 5-bit fields,
    // from bit 3 upwards, into bits 23-27 of five slots: slot 101 of core 1 becomes 0x012BCDEF. A
    // write starting at or below slot 767 does not run past it. Above that, slots count on as one
    // index over both cores, and a write that would reach index 2048 is dropped whole: 2044 + 4
    // and 2047 + 1 both do.
    const Case cases[] = {
        {"mode 1 splits 20 bits into two low fields",
         0x51,
         0,
         10,
         (0x155 << 10) | 0x2AA,
         {{0, 10, (old & ~0x3FFu) | 0x2AA}, {0, 11, (old & ~0x3FFu) | 0x155}, {0, 12, old}}},
        {"mode 1 clamps at slot 767",
         0x51,
         0,
         767,
         (0x155 << 10) | 0x2AA,
         {{0, 766, old}, {0, 767, (old & ~0x3FFu) | 0x155}, {0, 768, old}}},
        {"mode 1 above 767 runs on by word index into core 1",
         0x51,
         0,
         1023,
         (0x155 << 10) | 0x2AA,
         {{0, 1023, (old & ~0x3FFu) | 0x2AA}, {1, 0, (old & ~0x3FFu) | 0x155}}},
        {"mode 2 fills five ERAM control fields",
         0x52,
         1,
         100,
         0xFFFFFFFF & ((1u << 3) | (2u << 8) | (3u << 13) | (4u << 18) | (5u << 23)),
         {{1, 100, (old & 0xF07FFFFF) | (1u << 23)},
          {1, 101, (old & 0xF07FFFFF) | (2u << 23)},
          {1, 102, (old & 0xF07FFFFF) | (3u << 23)},
          {1, 103, (old & 0xF07FFFFF) | (4u << 23)},
          {1, 104, (old & 0xF07FFFFF) | (5u << 23)},
          {1, 105, old}}},
        {"mode 2 at 766: the last field wins at 767",
         0x52,
         0,
         766,
         (1u << 3) | (2u << 8) | (3u << 13) | (4u << 18) | (5u << 23),
         // core 0 keeps 24 bits: field bit 23 only
         {{0, 766, ((old & 0xF07FFFFF) | (1u << 23)) & 0xFFFFFF},
          {0, 767, ((old & 0xF07FFFFF) | (5u << 23)) & 0xFFFFFF}}},
        {"mode 0 with the both-cores bit",
         0x58,
         0,
         3,
         0x0F123456,
         {{0, 3, 0x123456}, {1, 3, 0x0F123456}, {0, 4, old}}},
        {"mode 1 at word index 2047 writes nothing", 0x51, 1, 1023, 0x3FFFF, {{1, 1023, old}}},
        {"mode 2 past the end writes nothing", 0x52, 1, 1020, 0xFFFFFFFF, {{1, 1020, old}, {1, 1023, old}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto z = zoa::Zoa::create();
        for (auto& core_program : z->program) core_program.fill(old);
        // fill goes around the host port, so the decoded table must be rebuilt here; the loop
        // below also checks it for slots the commit leaves alone.
        z->restore_derived();
        write_config(*z, 3, c.config3);
        write_port_word(*z, c.core, c.slot, c.value);
        for (auto [core, slot, w] : c.expect) {
            EXPECT_EQ(z->program[core][slot], w) << core << ":" << slot;
            EXPECT_EQ(z->decoded[core * 1024 + slot], common::Instr::decode(w)) << core << ":" << slot;
        }
        // The addressed slot is recorded even when the commit stores nothing, and with bit 3 of
        // configuration byte 3 set, the other core records it too.
        EXPECT_EQ(z->host_slot[c.core], static_cast<int32_t>(c.slot));
        EXPECT_EQ(z->host_slot[1 - c.core], (c.config3 & 0x08) ? static_cast<int32_t>(c.slot) : -1);
    }
}

TEST(HostPort, ReadBack) {
    auto z = zoa::Zoa::create();
    test::write_slot(*z, 1, 9, 0x0A0B0C0D);
    write_config(*z, 3, 0x53);  // mode 3: the stored word goes to MBOX
    write_port_word(*z, 1, 9, 0);
    EXPECT_EQ(z->program[1][9], 0x0A0B0C0Du);
    EXPECT_EQ(z->runtime.mbox, (std::array<uint8_t, 4>{0x0D, 0x0C, 0x0B, 0x0A}));
    // Bits 4 and 5 of configuration byte 4 choose an accumulator for reading; with both clear, the
    // read returns MBOX.
    write_config(*z, 4, 0xC7 & ~0x30);
    const uint8_t expect[] = {0x0D, 0x0C, 0x0B, 0x0A};
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(z->host_read(0x10000000 + i), expect[i]);

    // Accumulator read: core 1 with bit 5, low 10 bits cleared in mode 1
    z->runtime.cores[1].acc_a.hist = {0x123456, 0x123456, 0x123456};
    // All entries of hist hold the same value, so the result does not depend on which one the read
    // takes. -2 gives 0xFF in its top byte, which shows the sign extension.
    z->runtime.cores[0].acc_a.hist = {-2, -2, -2};
    write_config(*z, 4, 0xE7);
    EXPECT_EQ(z->host_read(0), 0x56);
    EXPECT_EQ(z->host_read(1), 0x34);
    // Mode 1 clears bits 0-9: byte 0 of 0x123456 becomes 0, and byte 1 loses its two lowest bits,
    // which are already 0 in 0x34.
    write_config(*z, 3, 0x51);
    EXPECT_EQ(z->host_read(0), 0x00);
    EXPECT_EQ(z->host_read(1), 0x34 & 0xFC);
    write_config(*z, 4, 0xD7);  // bit 4 only: core 0
    EXPECT_EQ(z->host_read(3), 0xFF);
    EXPECT_EQ(z->host_read(0), 0xFE & 0x00);
    // Bit 4 of byte 4 is still set, yet mode 0 returns MBOX: the host mode takes precedence over
    // the accumulator choice.
    write_config(*z, 3, 0x50);  // mode 0: MBOX again
    EXPECT_EQ(z->host_read(0), 0x0D);
}

// A freeze moves the positions back by 16, each modulo its own ring: 0x25 becomes 0x15, 0x03 wraps
// in 256 to 0xF3, and external-RAM position 0 wraps in 2^19 to 0x7FFF0. It happens when bit 6 of
// configuration byte 1 goes from 0 to 1, not on each write that has it set.
TEST(HostPort, FreezeOnlyOnTheRisingWrite) {
    auto z = zoa::Zoa::create();
    auto& rt = z->runtime;
    rt.cores[0].pos = 0x25;
    rt.cores[1].pos = 0x03;
    rt.eram.pos = 0;
    rt.gram[0x25] = 77;  // GRAM slot 0
    write_config(*z, 1, 0x40);
    EXPECT_EQ(rt.cores[0].pos, 0x15u);
    EXPECT_EQ(rt.cores[1].pos, 0xF3u);
    EXPECT_EQ(rt.eram.pos, 0x7FFF0u);
    EXPECT_EQ(z->read_gram(16), 77);  // the ring moved 16 words back
    write_config(*z, 1, 0x70);        // still set: no second freeze
    EXPECT_EQ(rt.cores[0].pos, 0x15u);
    EXPECT_EQ(rt.eram.pos, 0x7FFF0u);
    EXPECT_TRUE(z->dint_select);
    EXPECT_TRUE(z->irq_select);
    write_config(*z, 1, 0x00);
    write_config(*z, 1, 0x40);  // clear, then set again: freezes
    EXPECT_EQ(rt.cores[0].pos, 0x05u);
}

TEST(HostPort, ConfigurationSideEffects) {
    auto z = zoa::Zoa::create();
    auto& e = z->runtime.eram;
    // Companion off, then on again: entries recomputed from the words.
    write_config(*z, 3, 0x20);
    EXPECT_FALSE(e.cmp);
    EXPECT_TRUE(e.mode20);
    EXPECT_FALSE(z->wide_operand);
    e.words[3] = 0x123456;
    write_config(*z, 3, 0x50);
    EXPECT_TRUE(e.cmp);
    EXPECT_EQ(e.companion[3], 0x9234);
    EXPECT_EQ(e.words[3], 0x123456);  // the words are unchanged
    EXPECT_TRUE(z->wide_operand);
    // Turning compression on while it is on does not recompute.
    e.words[3] = 0;
    // The entry stays at 0x9234 although its word is now 0, so the recomputation hangs on the
    // change from off to on, not on the value written.
    write_config(*z, 3, 0x50);
    EXPECT_EQ(e.companion[3], 0x9234);

    // Inhibit bits: output clear and IRAM clear per core; sb
    z->runtime.cores[0].iram[5] = 1;
    z->runtime.cores[1].iram[5] = 1;
    // core_inhibit becomes 2, the bit of core 1. The write itself sets the output clearing of both
    // its accumulators and empties its IRAM, while core 0 keeps its 1.
    write_config(*z, 5, 0x50);
    EXPECT_EQ(z->core_inhibit, 2);
    EXPECT_FALSE(z->runtime.cores[0].acc_a.oc);
    EXPECT_TRUE(z->runtime.cores[1].acc_a.oc);
    EXPECT_TRUE(z->runtime.cores[1].acc_b.oc);
    EXPECT_EQ(z->runtime.cores[0].iram[5], 1);
    EXPECT_EQ(z->runtime.cores[1].iram[5], 0);
    EXPECT_TRUE(e.sb);
    EXPECT_TRUE(e.mode60_or_sb);
    write_config(*z, 5, 0x00);
    EXPECT_FALSE(z->runtime.cores[1].acc_a.oc);
    EXPECT_FALSE(e.sb);

    // Other bytes are stored only; 0x2008 and above are ignored.
    const auto before = z->export_image();
    z->host_write(0x2008, 0x12);
    z->host_write(0x2FFF, 0x12);
    EXPECT_EQ(z->export_image(), before);
    write_config(*z, 6, 0x12);
    EXPECT_EQ(z->config[6], 0x12);
}

}  // namespace
