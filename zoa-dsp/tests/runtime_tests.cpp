#include <gtest/gtest.h>

#include <random>

#include "zoa-dsp/runtime.h"

namespace {

using namespace zoa_dsp::runtime;

TEST(Companion, EncodeAndExpand) {
    struct Case {
        int32_t value;
        uint16_t encoded;
        int32_t expanded;
    };
    // clang-format off
    const Case cases[] = {
        {0x123456, 0x9234, 0x123400},
        {0x7FFFFF, 0xDFFF, 0x7FFC00},
        {-1, 0x3FFF, -16},
        {0, 0x0000, 0},
        {8191 << 4, 0x1FFF, 8191 << 4},       // largest exponent-0 mantissa
        {8192 << 4, 0x4000 | 0x800, 8192 << 4}, // needs exponent 1
        {-8192 << 4, 0x2000, -8192 << 4},
        {-0x800000, 0xE000, -0x800000},
        {0x01FFFFFF, 0x3FFF, -16},             // only the low 24 bits count
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(companion_encode(c.value), c.encoded);
        EXPECT_EQ(companion_expand(c.encoded), c.expanded);
    }
}

TEST(Companion, ExpandThenEncodeIsIdentityOnCanonicalForms) {
    // Every value a 14-bit mantissa represents at its smallest exponent comes back unchanged.
    for (uint32_t h = 0; h < 0x10000; ++h) {
        const uint16_t enc = companion_encode(companion_expand(static_cast<uint16_t>(h)));
        EXPECT_EQ(companion_expand(enc), companion_expand(static_cast<uint16_t>(h))) << h;
    }
}

TEST(EramMode, DerivedFlagsAndLatency) {
    struct Case {
        uint8_t mm;
        bool cmp, sb;
        bool mode20, mode00, mode60_or_sb;
        uint32_t latency;
    };
    // clang-format off
    const Case cases[] = {
        {0x40, true, false, false, false, false, 5},  // power-on
        {0x00, false, false, false, true, false, 4},
        {0x00, false, true, false, true, true, 5},
        {0x20, false, false, true, false, false, 5},
        {0x20, false, true, true, false, true, 8},
        {0x20, true, false, false, false, false, 5},
        {0x60, false, false, false, false, true, 8},
        {0x60, true, true, false, false, true, 8},
        {0x60, false, true, false, false, true, 8},
        {0x40, true, true, false, false, true, 5},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.mm) << " " << c.cmp << " " << c.sb);
        EramRuntime e;
        e.mm = c.mm;
        e.cmp = c.cmp;
        e.sb = c.sb;
        e.update_mode();
        EXPECT_EQ(e.mode20, c.mode20);
        EXPECT_EQ(e.mode00, c.mode00);
        EXPECT_EQ(e.mode60_or_sb, c.mode60_or_sb);
        EXPECT_EQ(e.latency, c.latency);
    }
}

TEST(EramWritePhase, HalvesByMode) {
    struct Case {
        uint8_t mm;
        bool cmp, high;
        int32_t before_word;
        uint16_t before_companion;
        int32_t value;
        int32_t word;
        uint16_t companion;
    };
    // clang-format off
    const Case cases[] = {
        // whole 24-bit word, sign-extended
        {0x00, false, false, 0x111111, 0x5555, 0x01ABCDEF, -0x543211, 0x5555},
        // 12-bit halves
        {0x20, false, false, 0x111111, 0x5555, 0xABCDEF, 0x111DEF, 0x5555},
        {0x20, false, true, 0x111111, 0x5555, 0xABCDEF, -0x543EEF, 0x5555},
        // companion bytes: only the selected byte changes, the word follows the entry
        {0x40, true, true, 0, 0x1234, 0x123456, companion_expand(0x9234), 0x9234},
        {0x40, true, false, 0, 0x1200, 0x123456, companion_expand(0x1234), 0x1234},
        {0x40, true, true, 0, 0x0077, 0x7FFFFF, companion_expand(0xDF77), 0xDF77},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.mm) << " high " << c.high);
        EramRuntime e;
        e.mm = c.mm;
        e.cmp = c.cmp;
        e.update_mode();
        const uint32_t i = 0x12345;
        e.words[i] = c.before_word;
        e.companion[i] = c.before_companion;
        e.write_phase(i | 0x80000, c.high, c.value);  // address bits above 19 are ignored
        EXPECT_EQ(e.words[i], c.word);
        EXPECT_EQ(e.companion[i], c.companion);
    }
}

// The general rule of ring relocation, written out.
Ring relocate_reference(const Ring& ring, uint32_t old_pos, uint32_t new_pos) {
    Ring out = ring;
    int32_t words[256];
    for (uint32_t w = 0; w < 256; ++w) words[w] = ring[w < old_pos ? w + 256 : w];
    for (uint32_t w = 0; w < 256; ++w) out[w < new_pos ? w + 256 : w] = words[w];
    return out;
}

TEST(Ring, RelocationKeepsRingWordsAndStaleEntries) {
    Ring ring;
    for (uint32_t i = 0; i < 512; ++i) ring[i] = static_cast<int32_t>(i * 7 + 1);
    const std::pair<uint32_t, uint32_t> moves[] = {
        {5, 5}, {5, 4}, {1, 0}, {0, 255}, {255, 254}, {0x25, 0x15}, {0x03, 0xF3}, {10, 200}, {200, 10}};
    for (auto [o, n] : moves) {
        SCOPED_TRACE(testing::Message() << o << " -> " << n);
        Ring r = ring;
        relocate_ring(r, o, n);
        EXPECT_EQ(r, relocate_reference(ring, o, n));
        // Ring word w is at index pos + ((w - pos) mod 256) before and after.
        for (uint32_t k = 0; k < 256; ++k)
            EXPECT_EQ(r[n + ((k + 256 - n) % 256)], ring[o + ((k + 256 - o) % 256)]) << k;
    }
}

TEST(Ring, CoreSyncStepsBackOneWordUnlessFrozen) {
    CoreRuntime core;
    core.pos = 0;
    core.pc = 500;
    core.jat = 7;
    core.jto = 9;
    core.iram[0] = 11;  // ring word 0
    core.sync(true);
    EXPECT_EQ(core.pos, 255u);
    EXPECT_EQ(core.pc, 0u);
    EXPECT_EQ(core.jat, 7);  // a pending jump survives the sync
    EXPECT_EQ(core.jto, 9);
    // the word at ring address 0 now appears at address 1
    EXPECT_EQ(core.iram[core.pos + 1], 11);

    core.pc = 3;
    core.sync(false);
    EXPECT_EQ(core.pos, 255u);
    EXPECT_EQ(core.pc, 0u);
}

TEST(Ring, Freeze) {
    const std::pair<uint32_t, uint32_t> core_cases[] = {
        {0x25, 0x15}, {0x03, 0xF3}, {0x08, 0x08}, {0xFF, 0xFF}};
    for (auto [from, to] : core_cases) {
        CoreRuntime core;
        core.pos = from;
        core.iram[from] = 99;  // ring word at address 0
        core.freeze();
        EXPECT_EQ(core.pos, to) << from;
        EXPECT_EQ(core.iram[to + (from - to + 256) % 256], 99) << from;
    }
    const std::pair<uint32_t, uint32_t> eram_cases[] = {
        {0x00000, 0x7FFF0}, {0x12345, 0x01235}, {0x00008, 0x7FF08}, {0x00088, 0x7F088},
        {0x00888, 0x70888}, {0x08888, 0x08888}, {0x7FFFF, 0x7FFFF}};
    for (auto [from, to] : eram_cases) {
        EramRuntime e;
        e.pos = from;
        e.freeze();
        EXPECT_EQ(e.pos, to) << std::hex << from;
    }
}

// Drives the ERAM pipeline clock by clock with the given control fields of core 1.
struct Pipeline {
    EramRuntime e;
    uint32_t t = 0;
    explicit Pipeline(uint8_t mm, bool cmp, bool sb = false) {
        e.mm = mm;
        e.cmp = cmp;
        e.sb = sb;
        e.update_mode();
    }
    void run(std::initializer_list<uint8_t> fields, uint32_t idle_after = 0) {
        for (uint8_t f : fields) e.step(t++, true, f);
        for (uint32_t k = 0; k < idle_after; ++k) e.step(t++, true, 0);
    }
};

TEST(EramPipeline, ReadGathersItsAddressFromTheNextFourSlots) {
    // Direct mode: a read becomes active five clocks after the request, at ring
    // position + the 20 address bits of four 5-bit pieces (low piece first).
    struct Case {
        uint32_t pos;
        uint8_t p1, p2, p3, p4;
        uint32_t ea;
    };
    const Case cases[] = {
        {0, 3, 0, 0, 0, 3},
        {0x100, 3, 0, 0, 0, 0x103},
        {0, 0x1F, 0x1F, 0x1F, 0x03, 0x3FFFF & ((0x03 << 15) | 0x7FFF)},
        {0x7FFFF, 1, 0, 0, 0, 0},  // wraps at 2^19
        {0, 0, 0, 0, 0x04, 0x20000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ea);
        Pipeline p(0x00, false);
        p.e.pos = c.pos;
        p.e.words[c.ea] = 0x00ABCDEF;
        p.run({0x08, c.p1, c.p2, c.p3, c.p4});
        EXPECT_TRUE(p.e.an);
        EXPECT_FALSE(p.e.ac);
        p.run({0});  // promotion clock: direct-mode reads deliver at once
        EXPECT_EQ(p.e.ea, c.ea);
        EXPECT_EQ(p.e.rl, -0x543211);
        EXPECT_FALSE(p.e.ac);
        EXPECT_FALSE(p.e.an);
        EXPECT_EQ(p.e.cyc, 6u);
    }
}

TEST(EramPipeline, ReadPromotedAtTheLastClockUsesTheBusAddress) {
    // A request at clock 752 is promoted at 757, where only the low nine address
    // bits reach the bus: the read's first half comes from there, the rest of
    // the transfer from the full address.
    struct Case {
        uint8_t mm;
        bool cmp;
        uint32_t start;  // clock of the request
        uint32_t read_from;
    };
    const uint32_t previous = 0x12345, full = 5, bus = 0x12205;
    const Case cases[] = {
        {0x20, false, 752, bus},
        {0x40, true, 752, bus},
        {0x20, false, 100, full},
        {0x40, true, 100, full},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int{c.mm} << " " << c.start);
        Pipeline p(c.mm, c.cmp);
        p.t = c.start;
        p.e.ea = previous;
        for (uint32_t a : {full, bus}) {
            p.e.words[a] = static_cast<int32_t>(0x100000 + a);
            p.e.companion[a] = static_cast<uint16_t>(0x1000 + a);
        }
        p.run({0x08, static_cast<uint8_t>(full), 0, 0, 0, 0});
        EXPECT_EQ(p.e.ea, full);
        EXPECT_EQ(p.e.lea, c.read_from);
        if (c.cmp) {
            EXPECT_EQ(p.e.rpn, static_cast<uint16_t>(0x1000 + c.read_from));
        }
        else
            EXPECT_EQ(p.e.rrn, static_cast<int32_t>(0x100000 + c.read_from));
    }
}

TEST(EramPipeline, WriteCommitsAtPromotionAndLatchesWriteData) {
    Pipeline p(0x00, false);
    p.e.pos = 0x40;
    p.e.wl = 0x123456;
    p.run({0x10, 2, 0, 0, 0});
    p.e.wl = 0x654321;  // loaded after the request, before promotion: this is written
    p.run({0});
    EXPECT_EQ(p.e.words[0x42], 0x654321);
    EXPECT_EQ(p.e.wln, 0x654321);
    EXPECT_TRUE(p.e.ac);
    EXPECT_EQ(p.e.cyccommit, 6u);
    p.run({0});
    EXPECT_FALSE(p.e.ac);
    EXPECT_EQ(p.e.rl, 0x654321);
}

TEST(EramPipeline, CompanionReadDeliversTheWholeEntryAtCommit) {
    Pipeline p(0x40, true);
    p.e.companion[5] = 0x9234;
    p.e.words[5] = 0x7777;  // ignored: companion mode reads the entry
    p.run({0x08, 5, 0, 0, 0, 0});
    EXPECT_TRUE(p.e.ac);
    EXPECT_EQ(p.e.cyccommit, 7u);
    EXPECT_EQ(p.e.rpn, 0x9234);
    p.run({0});  // one clock before the commit: the low byte doubled
    EXPECT_EQ(p.e.rp, 0x3434);
    p.run({0});
    EXPECT_EQ(p.e.rp, 0x9234);
    EXPECT_EQ(p.e.rl, 0x123400);
    EXPECT_FALSE(p.e.ac);
}

TEST(EramPipeline, CompanionWriteStoresBothBytes) {
    Pipeline p(0x40, true);
    p.e.wl = 0x123456;
    p.run({0x10, 9, 0, 0, 0, 0, 0, 0}, 2);
    EXPECT_FALSE(p.e.ac);
    EXPECT_EQ(p.e.companion[9], 0x9234);
    EXPECT_EQ(p.e.words[9], 0x123400);
}

TEST(EramPipeline, RequestsWaitForTheLatency) {
    // A second request before cyc reaches ncc is not accepted.
    Pipeline p(0x00, false);
    p.run({0x08});
    EXPECT_EQ(p.e.ncc, 4u);
    EXPECT_EQ(p.e.csn, 0u);
    // The request at clock 4 arrives in the last address clock: deferred to promotion.
    p.run({0, 0, 0, 0x08});
    EXPECT_EQ(p.e.dc, 0x08);
    p.run({1});
    EXPECT_TRUE(p.e.an);
    EXPECT_TRUE(p.e.sn);
    EXPECT_EQ(p.e.mn, 0x08);
    EXPECT_EQ(p.e.ioan, 1u);
    EXPECT_EQ(p.e.csn, 4u);
    EXPECT_EQ(p.e.dc, 0);
}

TEST(EramPipeline, NoRequestsFromDisabledCoreOrLateClocks) {
    EramRuntime e;
    e.step(0, false, 0x08);
    EXPECT_FALSE(e.an);
    e.step(755, true, 0x08);
    EXPECT_FALSE(e.an);
    EXPECT_EQ(e.cyc, 2u);
    e.step(754, true, 0x08);
    EXPECT_TRUE(e.an);
}

TEST(EramPipeline, OffsetCombiningAddress) {
    // Kind 0x18: pieces whose lowest bit is set take their 5 bits from the
    // offset register instead of the ring position.
    Pipeline p(0x00, false);
    p.e.pos = 0x7FFFF;
    p.e.vo = 0x15 << 12;  // offset piece 0 = 0x15
    p.run({0x18, 0x01, 0, 0, 0});
    p.run({0});
    // piece 0 replaced: (pos & ~0x1F) + 0x15, bit 1 of ioan clear, ho clear
    EXPECT_EQ(p.e.ea, (0x7FFFFu & ~0x1Fu) + 0x15);
    EXPECT_EQ(p.e.ho, 0u);
}

}  // namespace

namespace {

// Runs one request (kind 0x10 write or 0x08 read) at address offset 3 from
// clock 0 and returns the clock (cyc before the step) at which the data phase ended.
uint64_t transfer(EramRuntime& e, uint8_t kind) {
    e.step(0, true, kind);
    e.step(1, true, 3);
    for (uint32_t t = 2; t < 40; ++t) {
        const uint64_t c0 = e.cyc;
        e.step(t, true, 0);
        if (!e.ac && !e.an) return c0;
    }
    return 0;
}

}  // namespace

TEST(EramPipeline, CommitModesWriteThenReadBack) {
    struct Case {
        const char* name;
        uint8_t mm;
        bool cmp, sb;
        int32_t value;
        int32_t stored;       // words[ea] after the write
        int32_t read_back;    // rl after the read
        uint64_t write_done;  // clock at which each data phase ends
        uint64_t read_done;
    };
    // clang-format off
    const Case cases[] = {
        {"direct", 0x00, false, false, 0x01ABCDEF, -0x543211, -0x543211, 6, 5},
        {"12-bit halves", 0x20, false, false, 0x00ABCDEF, -0x543211, -0x543211, 7, 7},
        {"companion", 0x40, true, false, 0x123456, 0x123400, 0x123400, 7, 7},
        // Extended transfers move data slice by slice and never write the memory.
        {"nibbles, companion", 0x60, true, false, 0x123456, 0, 0, 10, 9},
        {"bytes with sb", 0x40, true, true, 0x123456, 0, 0, 10, 10},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EramRuntime e;
        e.mm = c.mm;
        e.cmp = c.cmp;
        e.sb = c.sb;
        e.update_mode();
        e.pos = 0x100;
        e.wl = c.value;
        EXPECT_EQ(transfer(e, 0x10), c.write_done);
        EXPECT_EQ(e.ea, 0x103u);
        EXPECT_EQ(e.words[0x103], c.stored);
        EXPECT_EQ(e.words[0x104], 0);
        // Read back at the same address, a fresh pipeline over the same memory.
        EramRuntime r;
        r.mm = c.mm;
        r.cmp = c.cmp;
        r.sb = c.sb;
        r.update_mode();
        r.pos = 0x100;
        r.words[0x103] = e.words[0x103];
        r.companion[0x103] = e.companion[0x103];
        r.csc = 1000;  // long since the last transfer
        if (c.mm == 0x60) {
            r.words[0x103] = 0x123400;
            r.companion[0x103] = 0x9234;
        }
        EXPECT_EQ(transfer(r, 0x08), c.read_done);
        if (c.mm == 0x60)
            EXPECT_EQ(r.rl, 0x123400);  // all four nibbles of the companion entry
        else if (!c.sb) {
            EXPECT_EQ(r.rl, c.read_back);
        }
    }
}
