// The emitter on its own: every plan has an emitter, the exit points and the
// register cache a build chooses, the dump request, and the RAM map.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "jit/codegen.h"
#include "jit/footprint.h"
#include "jit/ir.h"
#include "jit/lib.h"
#include "jit/region.h"
#include "jit/runtime.h"
#include "jit/worker.h"

namespace jit_test {
namespace {

using sh4::decode::Op;
using sh4_jit::Key;
using sh4_jit::discover::StepInfo;
using sh4_jit::region::Region;

constexpr std::uint32_t AT = 0x8C001000;

// Builds a region by hand, without discovery, so a test controls exactly which units exist. Each
// inner vector must hold at least one step, because its first address becomes the unit's address.
// The index entry is made before the unit is appended, while units.size() is still that unit's
// position. All units share one key.
Region region_of(std::vector<std::vector<StepInfo>> units, Key key = 0) {
    Region r;
    for (auto& steps : units) {
        const std::uint32_t a = steps.front().address;
        r.index.emplace(sh4_jit::At{a, key}, r.units.size());
        r.units.emplace_back(a, key, std::move(steps));
    }
    r.collect_returns();
    return r;
}

// The slot opcode is 0 here and has_slot false; branch below fills both for a delayed branch.
StepInfo step(std::uint32_t a, std::uint16_t op) { return {a, op, 0, false}; }
StepInfo branch(std::uint32_t a, std::uint16_t op, std::uint16_t slot) { return {a, op, slot, true}; }

struct Emitted {
    sh4_jit::codegen::Compiled compiled;
    std::string panic;
};

// One emission into a function that is never compiled.
Emitted emit(const Region& r, std::uint64_t cached = 0, std::uint64_t writeback = 0) {
    auto made = sh4_jit::codegen::new_module();
    EXPECT_TRUE(made);
    sh4_jit::ir::Function f(*made->first, false);
    Emitted out;
    try {
        // A broken invariant inside the emitter arrives as ir::Panic. Keeping its message lets a
        // test compare it with the empty string and print the reason under its own trace.
        out.compiled = sh4_jit::codegen::emit_region(f, r, false, 0, 2, nullptr, cached, writeback);
    } catch (const sh4_jit::ir::Panic& p) {
        out.panic = p.message;
    }
    return out;
}

// Emits one-step regions for each operation that has an opcode, under 128 keys, with the register
// cache empty and full. Only emission is checked: nothing is compiled or run, so one module serves
// all the functions.
TEST(Emitter, EveryAdmittedPlanHasAnEmitterInEveryMode) {
    std::vector<std::vector<std::uint16_t>> by(sh4::decode::OP_COUNT);
    // Sorts all 65536 opcodes by the operation the decode table gives them, so that a random
    // operand encoding can be drawn per operation.
    for (std::uint32_t op = 0; op < 0x10000; ++op) by[sh4::decode::TABLE[op]].push_back(std::uint16_t(op));
    // The fixed seed draws the same opcodes on each run, which keeps a failure reproducible.
    std::mt19937 rng(1234);
    const std::uint16_t slots[] = {0x0009 /* nop */, 0x6142 /* mov.l @r4,r1 */, 0xF12A /* fmov.s fr2,@-r1 */};
    int failures = 0;
    auto made = sh4_jit::codegen::new_module();
    ASSERT_TRUE(made);
    for (std::size_t op = 0; op < sh4::decode::OP_COUNT; ++op) {
        if (by[op].empty()) continue;
        const bool delayed = sh4_jit::discover::is_delayed(Op(op));
        for (unsigned k = 0; k < 128; ++k) {
            for (std::uint16_t slot : slots) {
                const std::uint16_t opcode = by[op][rng() % by[op].size()];
                const StepInfo s = delayed ? branch(AT, opcode, slot) : step(AT, opcode);
                const Region r = region_of({{s}}, Key(k));
                for (std::uint64_t cached : {std::uint64_t(0), sh4_jit::footprint::EVERYTHING}) {
                    sh4_jit::ir::Function f(*made->first, false);
                    try {
                        sh4_jit::codegen::emit_region(f, r, true, 3, 2, nullptr, cached, cached);
                    } catch (const sh4_jit::ir::Panic& p) {
                        // Failures past the tenth are still counted but no longer printed, so a
                        // broken emitter does not flood the log and the final comparison still
                        // fails.
                        if (failures++ < 10)
                            ADD_FAILURE() << sh4::decode::op_name(Op(op)) << " key " << k << ": " << p.message;
                    }
                    // The emitter can also record an error in the function without throwing. The
                    // count rises only when failed() is true, because && stops before the
                    // increment otherwise.
                    if (f.errors().failed() && failures++ < 10)
                        ADD_FAILURE() << sh4::decode::op_name(Op(op)) << " key " << k << ": " << f.errors().text;
                }
                // Without a delay slot the slot opcode goes unused, so one pass is enough.
                if (!delayed) break;
            }
        }
    }
    EXPECT_EQ(failures, 0);
}

// Compares the whole list of exit kinds, order included, for small regions that differ in how
// their units end.
TEST(Emitter, ExitKindsFollowEmissionOrder) {
    struct Row {
        const char* name;
        Region region;
        std::vector<std::uint8_t> kinds;
    };
    // The displacement 0x1E in the bra and bt/s rows reaches this address: 0x1E * 2 + 4 = 0x40.
    // The bt opcode 0x8910 goes to AT + 0x24 instead, where no row has a unit.
    const std::uint32_t b = AT + 0x40;
    const Row rows[] = {
        {"one unit, one leave", region_of({{step(AT, 0x0009)}}), {0, 2}},
        // bra to the second unit: an edge and its fallback leave, then the
        // second unit's leave.
        {"two units, one edge", region_of({{branch(AT, 0xA01E, 0x0009)}, {step(b, 0x0009)}}), {0, 0, 1, 2, 2}},
        // A unit ending in lds r1,fpscr leaves through the exit block only.
        {"lds fpscr ends in the exit block", region_of({{step(AT, 0x416A)}}), {0}},
        // A mid-unit bt to a target outside the region leaves on the taken path.
        {"mid-unit bt without a unit", region_of({{step(AT, 0x8910), step(AT + 2, 0x0009)}}), {0, 2, 2}},
        // A closing bt or bt/s ends the unit on each way: both ways count
        // through the one edge and the one leave of the unit's end.
        {"closing bt", region_of({{step(AT, 0x8910)}}), {0, 2}},
        {"closing bt/s to the second unit", region_of({{branch(AT, 0x8D1E, 0x0009)}, {step(b, 0x0009)}}),
         {0, 0, 1, 2, 2}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Emitted e = emit(row.region);
        EXPECT_EQ(e.panic, "");
        EXPECT_EQ(e.compiled.exit_kinds, row.kinds);
    }
}

// Emits the same region twice: the first pass, with nothing cached, reports the registers touched,
// and that report chooses the cache of the second. The report must not depend on the cache, or the
// choice would not be stable.
TEST(Emitter, TheCacheHoldsWhatTheRegionTouches) {
    // mov r4,r1 ; add #1,r1: R4 is only read, R1 written, FPUL untouched.
    const Region r = region_of({{step(AT, 0x6143), step(AT + 2, 0x7101)}});
    const Emitted first = emit(r);
    EXPECT_EQ(first.compiled.touch.read & (1u << 4), 1u << 4);
    EXPECT_EQ(first.compiled.touch.wrote & (1u << 4), 0u);
    EXPECT_EQ(first.compiled.touch.wrote & (1u << 1), 1u << 1);
    EXPECT_EQ((first.compiled.touch.read | first.compiled.touch.wrote) >> sh4_jit::footprint::FPUL & 1, 0u);
    // The second emission, with those registers cached, touches the same.
    const std::uint64_t cached = first.compiled.touch.read | first.compiled.touch.wrote;
    // The cached mask is everything read or written, while the writeback mask is only what was
    // written: R4 is cached here but needs no store.
    const Emitted second = emit(r, cached, first.compiled.touch.wrote);
    EXPECT_EQ(second.compiled.touch, first.compiled.touch);
    EXPECT_EQ(second.compiled.exit_kinds, first.compiled.exit_kinds);
}

TEST(Emitter, RegisterIndexesAboveFiftyAreBrokenInvariants) {
    auto made = sh4_jit::codegen::new_module();
    ASSERT_TRUE(made);
    sh4_jit::ir::Function f(*made->first, false);
    sh4_jit::regcache::RegCache cache(f, 0, 0);
    EXPECT_THROW(cache.get(51), sh4_jit::ir::Panic);
    try {
        // EXPECT_THROW alone would not check the text, so the message is caught by hand; the line
        // after this call is reached only when nothing was thrown.
        cache.mem_get(sh4_jit::footprint::T);
        ADD_FAILURE() << "no panic";
    } catch (const sh4_jit::ir::Panic& p) {
        EXPECT_EQ(p.message, "T has no own offset");
    }
}

// Builds three times into one module. Profiling adds one counter per exit without changing the
// exit kinds, and a function name can be used only once.
TEST(Build, ProfileCountersAndDuplicateNames) {
    auto made = sh4_jit::codegen::new_module();
    ASSERT_TRUE(made);
    const Region r = region_of({{branch(AT, 0xA01E, 0x0009)}, {step(AT + 0x40, 0x0009)}});
    auto profiled = sh4_jit::worker::build(made->first, made->second, "f0", r, false, 0, true, false);
    ASSERT_TRUE(profiled) << profiled.error().display();
    EXPECT_EQ(profiled->exit_counts.size(), profiled->exit_kinds.size());
    EXPECT_NE(profiled->code, nullptr);
    auto plain = sh4_jit::worker::build(made->first, made->second, "f1", r, false, 0, false, true);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->exit_counts.empty());
    EXPECT_EQ(plain->exit_kinds, profiled->exit_kinds);
    // "f1" already exists in this module, so the build must report failure through its result.
    auto again = sh4_jit::worker::build(made->first, made->second, "f1", r, false, 0, false, true);
    EXPECT_FALSE(again);
}

// The text is hexadecimal with an optional 0x, and a plus sign may precede the digits, even after
// the prefix. The limit is on the value and not the digit count: "000000010" has nine digits and
// passes, while "100000000" needs 33 bits and is refused. A minus sign, a trailing space or
// missing digits give no value.
TEST(Build, DisasmAddressSyntax) {
    struct Row {
        const char* text;
        std::optional<std::uint32_t> value;
    };
    const Row rows[] = {
        {"8c001000", 0x8C001000}, {"0x8C001000", 0x8C001000}, {"+8c001000", 0x8C001000},
        {"0x+10", 0x10},          {"", std::nullopt},         {"0x", std::nullopt},
        {"xyz", std::nullopt},    {"100000000", std::nullopt}, {"000000010", 0x10},
        {"-10", std::nullopt},    {"10 ", std::nullopt},
    };
    for (const Row& row : rows) EXPECT_EQ(sh4_jit::worker::disasm_address(row.text), row.value) << row.text;
    EXPECT_EQ(sh4_jit::worker::disasm_address(nullptr), std::nullopt);
}

TEST(Build, DisasmDumpsOnlyForAStepOfTheRegion) {
    auto made = sh4_jit::codegen::new_module();
    ASSERT_TRUE(made);
    const Region r = region_of({{step(AT, 0x0009), step(AT + 2, 0x7101)}});
    struct Row {
        const char* value;
        bool dumps;
    };
    // The second step's address counts as well as the unit's start; 8c001004 lies just past the
    // last step, and "zz" does not parse.
    const Row rows[] = {{"8c001002", true}, {"0x8C001000", true}, {"8c001004", false}, {"zz", false}};
    int n = 0;
    for (const Row& row : rows) {
        setenv("SH4_JIT_DISASM", row.value, 1);
        testing::internal::CaptureStderr();
        // The counter gives each build its own name, since all rows share one module.
        auto built = sh4_jit::worker::build(made->first, made->second, "d" + std::to_string(n++), r, false, 0,
                                            false, false);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(built);
        EXPECT_EQ(err.find("jit disasm: IR\n") != std::string::npos, row.dumps) << row.value;
        EXPECT_EQ(err.find("jit disasm: host code\n") != std::string::npos, row.dumps) << row.value;
    }
    // The environment belongs to the whole process, so a value left set would reach later tests.
    unsetenv("SH4_JIT_DISASM");
}

TEST(Runtime, RamMapRepeatsThePhysicalSpaceBelowP4) {
    // Only pointer values are compared and nothing is read through the map, so 16 bytes can stand
    // for a window of many megabytes.
    std::vector<std::uint8_t> sdram(16), area2(16);
    const auto none = sh4_jit::runtime::ram_map({sdram.data(), 0x0C000000, 0x04000000}, {});
    int entries = 0;
    for (std::uint8_t* p : none) entries += p != nullptr;
    // 64 MiB fill four 16 MiB chunks, repeated in seven areas: 28 entries.
    EXPECT_EQ(entries, 4 * 7);
    EXPECT_EQ(none[0x0C], sdram.data());
    // 0x8D is chunk 0x0D of area 4 (4 * 32 + 13), which starts 0x0D000000 - 0x0C000000 =
    // 0x01000000 into the image.
    EXPECT_EQ(none[0x8D], sdram.data() + 0x01000000);
    EXPECT_EQ(none[0xAF], sdram.data() + 0x03000000);
    // 0xEC would be chunk 0x0C of an eighth area, which is P4 and stays null.
    EXPECT_EQ(none[0xEC], nullptr);
    const auto both = sh4_jit::runtime::ram_map({sdram.data(), 0x0C000000, 0x04000000},
                                                {area2.data(), 0x08000000, 0x02000000});
    EXPECT_EQ(both[0x89], area2.data() + 0x01000000);
    EXPECT_EQ(both[0x8A], nullptr);  // beyond the area-2 RAM's 32 MiB
}

}  // namespace
}  // namespace jit_test
