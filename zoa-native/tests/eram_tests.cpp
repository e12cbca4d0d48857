// The external-RAM transfer pipeline, driven through core 1's control fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "helpers.h"

namespace zoa {
namespace {

using test::word;

// Core 1 program with external-RAM control fields; mode set through the host port.
struct Eram {
    std::unique_ptr<Interpreter<17>> chip = test::makeChip<17>();
    Runtime<17>& rt = *chip->runtime;
    EramRuntime<17>& e = rt.eram;

    explicit Eram(u8 modeRegister) { chip->hostWrite(0x2003, modeRegister); }
    // Field f at slot s of core 1 (a harmless multiply of iram[0] by 0).
    void field(u32 s, u32 f, u32 w = 0) { chip->setWord(1024 + s, w | (f << 23) | (w == 0 ? 0x40000 : 0)); }
    void command(u32 s, u32 cmd, std::initializer_list<u32> parts) {
        field(s, cmd);
        u32 i = 1;
        for (u32 p : parts) field(s + i++, p);
    }
    // Runs core 1 (and core 0, idle) from frame clock `from` for `count` clocks.
    void clocks(u32 from, u32 count) {
        rt.frameCycle = from;
        if (rt.cores[1].pc == 0) rt.cores[1].pc = from;
        for (u32 i = 0; i < count; ++i) {
            chip->stepClock(true, true);
            ++rt.frameCycle;
        }
    }
};

constexpr u8 RAW00 = 0x10;  // mm 0, no compression: whole words, latency 4
constexpr u8 RAW20 = 0x30;  // mm 0x20: 12-bit halves
constexpr u8 CMP = 0x50;    // mm 0x40 with compression (the reset mode)
constexpr u8 WIDE = 0x70;   // mm 0x60: nibble transfers

TEST(Eram, ModeDerivation) {
    struct Case {
        u8 mode, sb;
        u8 raw20, raw00, wide;
        u32 latency;
    };
    const Case cases[] = {{RAW00, 0, 0, 1, 0, 4}, {RAW00, 1, 0, 1, 1, 5}, {RAW20, 0, 1, 0, 0, 5},
                          {RAW20, 1, 1, 0, 1, 8}, {CMP, 0, 0, 0, 0, 5},   {WIDE, 0, 0, 0, 1, 8}};
    for (const Case& c : cases) {
        Eram t(c.mode);
        t.chip->hostWrite(0x2005, c.sb ? 0x10 : 0);
        SCOPED_TRACE(testing::Message() << int(c.mode) << " sb=" << int(c.sb));
        EXPECT_EQ(t.e.modeRaw20, c.raw20);
        EXPECT_EQ(t.e.modeRaw00, c.raw00);
        EXPECT_EQ(t.e.modeWide, c.wide);
        EXPECT_EQ(t.e.latency, c.latency);
    }
}

TEST(Eram, RawReadCompletesAtIssue) {
    Eram t(RAW00);
    t.e.pos = 0x100;
    const u32 address = 0x100 + 1 + (2 << 5);
    t.e.words[address] = 0xFF345678;
    t.command(0, 0x08, {1, 2, 0, 0});
    t.chip->setWord(1024 + 5, word(13, 0xCC));  // ReadLatch at the issue clock
    t.clocks(0, 5);
    EXPECT_EQ(t.e.an, 1);
    t.clocks(5, 1);
    EXPECT_EQ(t.e.ea, address);
    EXPECT_EQ(t.e.rl, 0x345678);
    EXPECT_EQ(t.rt.cores[1].iram[0xFC], t.e.rl);  // visible to core 1 in the same clock
    EXPECT_EQ(t.e.ac, 0);
    EXPECT_EQ(t.e.ncc, 4u);
}

TEST(Eram, RawWriteStoresAtIssueAndReloadsTheLatch) {
    Eram t(RAW00);
    t.e.wl = 0x111111;
    t.command(0, 0x10, {7, 0, 0, 0});
    t.clocks(0, 6);
    EXPECT_EQ(t.e.words[7], 0x111111u);
    EXPECT_EQ(t.e.rl, 0x111111);
    EXPECT_EQ(t.e.ac, 1);
    t.e.wl = -0x222222;
    t.clocks(6, 1);
    EXPECT_EQ(t.e.rl, -0x222222);
    EXPECT_EQ(t.e.ac, 0);
    EXPECT_EQ(t.e.words[7], 0x111111u);
}

TEST(Eram, RelativeReadAddress) {
    Eram t(CMP);
    t.e.pos = 0x1234;
    t.e.vo = 0x5000;
    t.command(0, 0x18, {0x01, 0x08, 0, 0});
    t.clocks(0, 6);
    EXPECT_EQ(t.e.ioan, 0x101u);
    EXPECT_EQ(t.e.ho, 0x100u);
    EXPECT_EQ(t.e.von, 5u);
    EXPECT_EQ(t.e.ea, (0x1220u + 5 + 0x40000) & 0x7FFFF);
}

TEST(Eram, RelativeOffsetCollectsEveryGroupOfVo) {
    Eram t(CMP);
    t.e.vo = 0x3FFFF000;  // vo >> 12 = 0x3FFFF
    t.command(0, 0x18, {0x02, 0, 0, 0});
    t.clocks(0, 6);
    EXPECT_EQ(t.e.von, 0x3FFFFu & 0xFFFFF);
    // no group of pos is cleared (bits 0, 5, 10, 15 of ioan clear); ioan bit 1 adds 1
    EXPECT_EQ(t.e.ea, (0x3FFFFu + 1) & 0x7FFFF);
}

TEST(Eram, LastClockRules) {
    for (const u32 cmd : {0x08u, 0x10u}) {
        Eram t(RAW00);
        t.e.ea = 0x7FE00;
        t.e.wl = 0x4444;
        t.e.words[3] = 0x999;
        t.rt.cores[1].pc = 752;
        t.command(752, cmd, {3, 0, 0});  // part 4 falls on clock 756 (field 0)
        t.clocks(752, 6);                // issue at frame clock 757
        SCOPED_TRACE(cmd);
        EXPECT_EQ(t.e.ea, 3u);
        EXPECT_EQ(t.e.lea, 0x7FE03u);
        EXPECT_EQ(t.e.words[3], 0x999u);  // nothing accessed
        EXPECT_EQ(t.e.rl, 0);
        EXPECT_EQ(t.e.ac, cmd == 0x10 ? 1 : 0);
        t.clocks(758, 1);
        EXPECT_EQ(t.e.ac, 0);  // the command still completes
    }
}

TEST(Eram, CompressedCommitsSkipAccessAtTheLastClock) {
    Eram t(CMP);
    t.e.wl = 0x123456;
    t.rt.cores[1].pc = 750;
    t.command(750, 0x10, {9, 0, 0, 0});  // issue at 755, first phase 756, commit 757
    t.clocks(750, 8);
    EXPECT_EQ(t.e.ac, 0);
    EXPECT_EQ(t.e.companion[9] & 0xFF00, 0u);  // the high phase at 757 wrote nothing
    EXPECT_EQ(t.e.companion[9] & 0xFF, packEram(0x123456) & 0xFF);
}

TEST(Eram, FirstPhaseWriteSkippedAtTheLastClock) {
    Eram t(RAW20);
    t.e.wl = 0x654321;
    t.e.words[9] = 0xABC;
    t.rt.cores[1].pc = 751;
    t.command(751, 0x10, {9, 0, 0, 0});  // issue 756, first phase 757 (skipped), commit 758
    t.clocks(751, 8);
    EXPECT_EQ(t.e.ac, 0);
    EXPECT_EQ(t.e.words[9], 0x654ABCu);  // only the high half arrived
    EXPECT_EQ(t.e.rl, 0x654321);
}

TEST(Eram, DeferralAtLatencyFour) {
    Eram t(RAW00);
    t.command(0, 0x08, {1, 0, 0, 0x08});  // part 4 is itself a command field
    t.field(5, 2);                        // first address part of the deferred command
    t.clocks(0, 5);
    EXPECT_EQ(t.e.dc, 0x08);
    t.clocks(5, 1);
    EXPECT_EQ(t.e.dc, 0);
    EXPECT_EQ(t.e.an, 1);
    EXPECT_EQ(t.e.sn, 1);
    EXPECT_EQ(t.e.mn, 0x08);
    EXPECT_EQ(t.e.csn, 4u);
    EXPECT_EQ(t.e.ncc, 8u);
    EXPECT_EQ(t.e.ioan, 2u);
    t.clocks(6, 4);  // parts 2..4 at clocks 6..8, issue at 9
    EXPECT_EQ(t.e.ea, 2u);
    EXPECT_EQ(t.e.sc, 1);
}

TEST(Eram, CommandsNeedBitsThreeOrFour) {
    Eram t(RAW00);
    for (u32 s = 0; s < 8; ++s) t.field(s, s);  // fields 0..7
    t.clocks(0, 8);
    EXPECT_EQ(t.e.an, 0);
    EXPECT_EQ(t.e.ac, 0);
    EXPECT_EQ(t.e.cyc, 8u);
}

struct RoundTrip {
    u8 mode;
    i32 value, stored, readBack;
};

TEST(Eram, WriteThenReadInEachMode) {
    const i32 v = -0x123457;
    // clang-format off
    const RoundTrip cases[] = {
        {RAW00, v, v, v},
        {RAW20, v, v, v},
        {CMP, v, eramValue(packEram(v)), eramValue(packEram(v))},
    };
    // clang-format on
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(int(c.mode));
        Eram t(c.mode);
        t.e.wl = c.value;
        t.command(0, 0x10, {20, 0, 0, 0});
        t.command(10, 0x08, {20, 0, 0, 0});
        t.clocks(0, 10);
        EXPECT_EQ(static_cast<i32>(t.e.words[20]), c.stored);
        if (c.mode == CMP) {
            EXPECT_EQ(t.e.companion[20], packEram(c.value));
        }
        t.e.rl = 0;
        t.clocks(10, 8);
        EXPECT_EQ(t.e.rl, c.readBack);
    }
}

TEST(Eram, WideTransfersNeverStore) {
    for (const u8 sb : {0, 1}) {
        Eram t(WIDE);
        t.chip->hostWrite(0x2005, sb ? 0x10 : 0);
        t.e.wl = 0x7654321;
        t.e.words[20] = 0xABC;
        t.command(0, 0x10, {20, 0, 0, 0});
        t.command(12, 0x08, {20, 0, 0, 0});
        t.clocks(0, 30);
        EXPECT_EQ(t.e.words[20], 0xABCu);
        EXPECT_EQ(t.e.companion[20], 0);
        EXPECT_EQ(t.e.ac, 0);
    }
}

TEST(Eram, NibbleReadAssemblesTheLatch) {
    Eram t(WIDE);  // compression on, sb clear: four nibbles of the companion entry
    t.e.companion[20] = 0xBEEF;
    t.e.rp = 0;
    t.command(0, 0x08, {20, 0, 0, 0});
    t.clocks(0, 10);
    EXPECT_EQ(t.e.rp, 0xBEEF);
    EXPECT_EQ(t.e.rl, eramValue(0xBEEF));
    EXPECT_EQ(t.e.ac, 0);
}

TEST(Eram, WritePhases) {
    Eram t(RAW20);
    t.e.words[4] = 0x123456;
    t.e.writePhase(4, 0, 0xABCDEF);
    EXPECT_EQ(t.e.words[4], 0x123DEFu);
    t.e.writePhase(4, 1, 0xABCDEF);
    EXPECT_EQ(t.e.words[4], static_cast<u32>(sext24(0xABCDEF)));
    Eram c(CMP);
    c.e.companion[4] = 0x1122;
    c.e.writePhase(4, 1, 0x7FFFFF);  // packs to 0xDFFF: high byte
    EXPECT_EQ(c.e.companion[4], 0xDF22);
    EXPECT_EQ(static_cast<i32>(c.e.words[4]), eramValue(0xDF22));
    // addresses wrap at 2^N
    c.e.writePhase(4 + (1u << 17), 0, 0x7FFFFF);
    EXPECT_EQ(c.e.companion[4], 0xDFFF);
}

// The pipeline run from a row of recorded control fields, as the sequential
// run uses it, equals one step a clock, in every mode, from states the
// pipeline reaches by its own steps (mid-command, a deferred field pending)
// and from arbitrary ones, over ranges cut anywhere.
TEST(Eram, RunOfRecordedFieldsEqualsSteps) {
    constexpr u8 MODES[4] = {0x00, 0x20, 0x40, 0x60};
    Runtime<17> ra, rb;
    EramRuntime<17>& a = ra.eram;
    EramRuntime<17>& b = rb.eram;
    std::mt19937 rng(5);
    auto below = [&](u32 n) { return static_cast<u32>(rng() % n); };
    u8 controls[756];
    u32 mismatches = 0;
    for (u32 round = 0; round < 3000 && mismatches == 0; ++round) {
        a.clearRegisters();
        a.mm = MODES[below(4)];
        a.cmp = static_cast<u8>(below(2));
        a.sb = static_cast<u8>(below(2));
        a.updateMode();
        a.vo = rng();
        a.wl = sext24(static_cast<i32>(rng()));
        a.rl = sext24(static_cast<i32>(rng()));
        a.pos = rng() & 0x7FFFF;
        a.cyc = rng() % 1000;
        const u32 density = below(101);
        for (u8& c : controls) c = below(100) < density ? static_cast<u8>(below(32)) : 0;
        // Warm up into a state of the pipeline's own, or scramble it.
        for (u32 f = 0, n = below(30); f < n; ++f) a.step(f, controls[below(756)], true);
        if (below(4) == 0) {
            a.an = static_cast<u8>(below(2));
            a.ac = static_cast<u8>(below(2));
            a.dc = below(3) == 0 ? static_cast<u8>(below(32)) : 0;
            a.csn = a.cyc - below(9) + 1;
            a.cyccommit = a.cyc + below(12) - 2;
            a.ncc = a.cyc + below(10) - 3;
        }
        const u32 from = below(756), to = from + below(757 - from);
        for (u32 i = 0; i < 64; ++i)
            a.words[rng() & a.MASK] = static_cast<u32>(sext24(static_cast<i32>(rng())));
        std::copy(a.words, a.words + a.SIZE, b.words);
        std::copy(a.companion, a.companion + a.SIZE, b.companion);
        u32* const words = b.words;
        u16* const companion = b.companion;
        b = a;
        b.words = words;
        b.companion = companion;
        a.run(from, to, controls);
        for (u32 f = from; f < to; ++f) b.step(f, controls[f], true);
        if (!a.sameRegisters(b) || !std::equal(a.words, a.words + a.SIZE, b.words) ||
            !std::equal(a.companion, a.companion + a.SIZE, b.companion)) {
            ++mismatches;
            ADD_FAILURE() << "round " << round << " mm " << int(a.mm) << " cmp " << int(a.cmp) << " sb "
                          << int(a.sb) << " from " << from << " to " << to;
        }
    }
}

}  // namespace
}  // namespace zoa
