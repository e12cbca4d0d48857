// The compiler's profile: the text printed when a compiler is dropped with
// SH4_JIT_PROFILE set, for a fixed guest program and for tables of entries
// made by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "jit/profile.h"
#include "machine/tests/jit/lockstep.h"

namespace jit_test {
namespace {

// A loop of 100 passes calling a subroutine, then back to the start, forever:
//   1000 mov #100,r3 / 1002 add #1,r1 / negc r2,r1 / bsr 1012 / nop / dt r3 /
//   bf 1002 / bra 1000 / nop / 1012 mul.l r1,r0 / frchg / rts / mov r3,r0
constexpr std::initializer_list<std::uint16_t> PROGRAM = {
    0xE364, 0x7101, 0x612A, 0xB004, 0x0009, 0x4310, 0x8BF9, 0xAFF7, 0x0009, 0x0017, 0xFBFD, 0x000B, 0x6033};

// Sets or clears SH4_JIT_PROFILE for one scope.
struct ProfileVariable {
    // The destructor clears the variable whatever stood there before, so guards don't nest: the
    // end of an inner one also ends the setting of the outer one.
    explicit ProfileVariable(bool on) { set(on); }
    ~ProfileVariable() { set(false); }
    static void set(bool on) {
        if (on)
            setenv("SH4_JIT_PROFILE", "", 1);
        else
            unsetenv("SH4_JIT_PROFILE");
    }
};

// Writes the 13 words of PROGRAM two bytes apart from CODE_AT, so the last, the slot of rts, lands
// at CODE_AT + 0x18. The branches are PC-relative and stay within these words. The compiler is
// left off: each test enables it itself, inside the scope of its ProfileVariable.
std::unique_ptr<machine::Machine> program_machine() {
    auto m = quiet_machine();
    std::uint32_t a = CODE_AT;
    for (std::uint16_t w : PROGRAM) {
        poke16(*m, a, w);
        a += 2;
    }
    m->cpu.pc = CODE_AT;
    // SR.FD is clear as well, so the frchg in the subroutine runs instead of raising an
    // FPU-disabled exception.
    m->cpu.sr = 0x400000F0;  // privileged, interrupts masked
    return m;
}

// What dropping the machine's compiler writes to standard error.
std::string dropped(machine::Machine& m) {
    // The capture has to begin before the reset, because the report is written while the compiler
    // is being destroyed. Afterwards m.jit is null, so callers read their counters first.
    testing::internal::CaptureStderr();
    m.jit.reset();
    return testing::internal::GetCapturedStderr();
}

// A file that can't be opened reads as an empty string, so a missing golden file shows up as a
// failed comparison.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each call of the subroutine flips FPSCR.FR through frchg, and that bit is part of a block's key,
// so the same guest address can be profiled under two keys.
TEST(Profile, TheProgramsProfileMatchesTheGoldenFile) {
    ProfileVariable on(true);
    auto m = program_machine();
    ASSERT_TRUE(m->enable_jit());
    // run_cycles takes an absolute cycle count, hence the target is rebuilt from the current
    // count: 20 turns add up to about 100,000 cycles.
    for (int i = 0; i < 20; ++i) m->run_cycles(m->cycles + 5000);
    ASSERT_GT(m->jit->block_runs, 0u);
    // The compile time is host time and differs from run to run, so " in 12 ms" becomes " in *
    // ms". The other numbers follow from the guest program and must match exactly.
    const std::string text = std::regex_replace(dropped(*m), std::regex(" in [0-9]+ ms\n"), " in * ms\n");
    const std::string path = std::string(JIT_GOLDEN_DIR) + "/profile.txt";
    // Any value of the variable, even 0, rewrites the file. The temporary stream closes at the end
    // of this statement, so the comparison below already reads the new text.
    if (std::getenv("KWO_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << text;
    EXPECT_EQ(text, read_file(path)) << "KWO_UPDATE_GOLDEN=1 rewrites " << path;
}

// With no entries every divisor is zero: the ratios must come out as 0.0 and 0.00%, and the lists
// must end right after their colon and space.
TEST(Profile, NothingRunPrintsZerosAndNoBlocks) {
    ProfileVariable on(true);
    auto made = sh4_jit::Jit::create();
    ASSERT_TRUE(made);
    EXPECT_EQ(
        sh4_jit::profile::report(**made),
        "jit profile: 0 block runs, 0 block steps, 0 live blocks run, exits: complete 0 mmio 0 code 0 "
        "exception 0\n"
        "jit profile: step mix: \n"
        "jit profile: 0 block entries (0.0 steps per entry), 0 blocks compiled in 0 ms\n"
        "jit profile: regions formed 0 (0 units), failed 0, live region runs 0; unit entries 0, region edges "
        "taken 0, chain exits from regions 0\n"
        "jit profile: helper steps 0.00% of block steps: \n");
}

// The guard lives only inside the lambda, so the variable is set while the compiler is made and
// gone before the guest runs. The check in there is an EXPECT because an ASSERT can't be used in a
// function that returns a value.
TEST(Profile, UnsetBeforeTheDropPrintsNothingButCodeStillCountsItsExits) {
    auto m = [] {
        ProfileVariable on(true);
        auto made = program_machine();
        EXPECT_TRUE(made->enable_jit());
        return made;
    }();
    m->run_cycles(20000);
    std::uint64_t counted = 0;
    // Freed slots stay in the table as null pointers and have to be skipped.
    for (const auto& e : m->jit->entries)
        if (e)
            for (std::uint64_t c : e->exit_counts) counted += c;
    EXPECT_GT(counted, 0u);
    EXPECT_EQ(dropped(*m), "");
}

TEST(Profile, ARemovedEntryIsNotListedButItsRunsStayCounted) {
    ProfileVariable on(true);
    auto m = program_machine();
    ASSERT_TRUE(m->enable_jit());
    m->run_cycles(20000);
    sh4_jit::Jit& j = *m->jit;
    // The hottest entry, the first one listed.
    std::optional<std::uint32_t> id;
    // Heat is runs times steps, the number of steps executed by the entry. The strict comparison
    // keeps the lowest slot on a tie, which is the order the report uses.
    for (std::uint32_t i = 0; i < j.entries.size(); ++i)
        if (j.entries[i] && (!id || j.entries[i]->runs * j.entries[i]->steps.size() >
                                        j.entries[*id]->runs * j.entries[*id]->steps.size()))
            id = i;
    ASSERT_TRUE(id);
    // The key belongs in the search text, since another entry may have the same address under a
    // different key.
    const std::string line = kwo::strfmt("jit profile: block %08x key %02x:", j.entries[*id]->address,
                                         unsigned(j.entries[*id]->key));
    // Read before the removal: the total in the later report must still equal this value, although
    // the entry that contributed to it is gone.
    const std::uint64_t runs = j.block_runs;
    const std::string before = sh4_jit::profile::report(j);
    j.remove(*id);
    const std::string after = sh4_jit::profile::report(j);
    // Equal offsets put this entry's line first among the block lines.
    EXPECT_EQ(before.find("jit profile: block "), before.find(line));
    EXPECT_EQ(after.find(line), std::string::npos);
    EXPECT_NE(after.find("jit profile: block "), std::string::npos) << "the others are still listed";
    EXPECT_NE(after.find(kwo::strfmt("jit profile: %llu block runs", (unsigned long long)runs)),
              std::string::npos);
}

// ---- entries made by hand

sh4_jit::Entry entry(std::uint32_t address, sh4_jit::Key key, std::vector<sh4_jit::StepInfo> steps,
                     std::uint64_t runs) {
    // Fields not set here keep their defaults, so such an entry has no early exits, and the
    // compiler's own totals know nothing of its runs.
    sh4_jit::Entry e;
    e.address = address;
    e.key = key;
    e.steps = std::move(steps);
    e.runs = runs;
    return e;
}

// has_slot, not the slot's value, tells whether there is a slot: without one the opcode field is
// just 0.
sh4_jit::StepInfo step(std::uint32_t address, std::uint16_t opcode, std::optional<std::uint16_t> slot = {}) {
    return {address, opcode, slot.value_or(0), slot.has_value()};
}

// A last line without a newline is still taken, and a final newline adds no empty line.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

std::string line_starting(const std::string& text, const std::string& prefix) {
    const std::vector<std::string> lines = lines_starting(text, prefix);
    return lines.empty() ? "" : lines.front();
}

TEST(Profile, WhichStepsCountAsHelperSteps) {
    // Key bits as in FPSCR.PR 0x01, SR.FD 0x08 and SR.MD 0x20; rte gets the last because it is
    // privileged.
    constexpr sh4_jit::Key FD = 0x08;
    struct Case {
        const char* what;
        std::uint16_t opcode;
        std::optional<std::uint16_t> slot;
        sh4_jit::Key key;
        bool helper;
    };
    // clang-format off
    const Case cases[] = {
        {"add #1,r1 is inline",                   0x7101, {},     0,  false},
        {"negc r2,r1 is interpreted",             0x612A, {},     0,  true},
        {"bf never counts",                       0x8BF9, {},     0,  false},
        {"bt never counts",                       0x89F9, {},     0,  false},
        {"bra with an inline slot",               0xAFF7, 0x0009, 0,  false},
        {"bra with an interpreted slot",          0xAFF7, 0x612A, 0,  true},
        {"rts with lds r1,fpscr in its slot",     0x000B, 0x416A, 0,  true},
        {"rts with lds.l @r1+,fpscr in its slot", 0x000B, 0x4166, 0,  true},
        {"jsr with an inline slot",               0x410B, 0x6033, 0,  false},
        {"braf is always interpreted",            0x0123, 0x0009, 0,  true},
        {"rte is always interpreted",             0x002B, 0x0009, 0x20, true},
        {"frchg with the FPU enabled",            0xFBFD, {},     0,  false},
        {"frchg with SR.FD set",                  0xFBFD, {},     FD, true},
        {"fschg with SR.FD set",                  0xF3FD, {},     FD, true},
        {"lds r1,fpscr with the FPU enabled",     0x416A, {},     0,  false},
        {"lds r1,fpscr with SR.FD set",           0x416A, {},     FD, true},
        {"fadd in single precision",              0xF210, {},     0,  false},
        {"fadd in double precision",              0xF210, {},     0x01, true},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto made = sh4_jit::Jit::create();
        ASSERT_TRUE(made);
        sh4_jit::Jit& j = **made;
        // The first step is an inline add, the second the one under test. Both run 3 times, so a
        // helper step makes 3 of 6, or 50.00%. A branch and its slot count as one step.
        j.entries.push_back(
            entry(CODE_AT, c.key, {step(CODE_AT, 0x7101), step(CODE_AT + 2, c.opcode, c.slot)}, 3));
        // The name is taken from the main opcode, so a bra with an interpreted negc in its slot is
        // listed under the branch.
        const std::string name = sh4::decode::op_name(sh4::decode::decode(c.opcode));
        const std::string expected = c.helper ? "helper steps 50.00% of block steps: " + name + " 50.00%"
                                              : "helper steps 0.00% of block steps: ";
        EXPECT_EQ(line_starting(sh4_jit::profile::report(j), "jit profile: helper"),
                  "jit profile: " + expected);
    }
}

TEST(Profile, TheHottestTwelveEntriesAreListedWithTiesInSlotOrder) {
    auto made = sh4_jit::Jit::create();
    ASSERT_TRUE(made);
    sh4_jit::Jit& j = **made;
    // 14 entries of one step each; entry i ran 10 + i / 2 times (pairs tie),
    // and one more that never ran.
    for (std::uint32_t i = 0; i < 14; ++i)
        j.entries.push_back(entry(CODE_AT + 0x100 * i, 0, {step(CODE_AT + 0x100 * i, 0x7101)}, 10 + i / 2));
    // An entry without runs must be left out of both the count of 14 and the block list.
    j.entries.push_back(entry(CODE_AT + 0x2000, 0, {step(CODE_AT + 0x2000, 0x7101)}, 0));
    j.entries.emplace_back();  // a free slot
    const std::string text = sh4_jit::profile::report(j);
    // The run and step totals are the compiler's own counters, which stay 0 here; only the number
    // of live blocks comes from the entries.
    EXPECT_EQ(line_starting(text, "jit profile: 0 block runs"),
              "jit profile: 0 block runs, 0 block steps, 14 live blocks run, exits: complete 0 mmio 0 code 0 "
              "exception 0");
    std::vector<std::string> blocks = lines_starting(text, "jit profile: block ");
    ASSERT_EQ(blocks.size(), 12u);
    // Slots 12 and 13 ran 16 times, 10 and 11 ran 15, down to 2 and 3 with 11. Slots 0 and 1, with
    // 10 runs, fall off the end.
    const std::uint32_t order[] = {12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3};
    // The 27 characters are the 19 of the prefix and 8 hex digits of address.
    for (std::size_t k = 0; k < 12; ++k)
        EXPECT_EQ(blocks[k].substr(0, 27), kwo::strfmt("jit profile: block %08x", CODE_AT + 0x100 * order[k]))
            << k;
    // 182 steps ran in all; the hottest ran 16 of them.
    EXPECT_EQ(blocks[0], "jit profile: block 8c001c00 key 00: 1 steps, 16 runs (0 early), 8.8% of steps");
    EXPECT_EQ(line_starting(text, "jit profile: step mix"), "jit profile: step mix: AddI 100.0%");
    EXPECT_EQ(lines_starting(text, "    8c001c00: ").front(), "    8c001c00: 7101  add #0x1,r1");

    // Fewer than twelve: as many as there are.
    j.entries.resize(3);
    EXPECT_EQ(lines_starting(sh4_jit::profile::report(j), "jit profile: block ").size(), 3u);
}

TEST(Profile, TheStepMixTakesTheTwentyFourLargestWithTiesInNameOrder) {
    auto made = sh4_jit::Jit::create();
    ASSERT_TRUE(made);
    sh4_jit::Jit& j = **made;
    // 26 different operations, all with the same runs: the list holds the
    // first 24 names in name order.
    std::vector<sh4_jit::StepInfo> steps;
    const std::uint16_t ops[] = {0x7101, 0x612B, 0x6033, 0x4310, 0x0017, 0x2019, 0x201A, 0x201B, 0x2018,
                                 0x301C, 0x3018, 0x3010, 0x3016, 0x3017, 0x3012, 0x3013, 0x300E, 0x4011,
                                 0x4000, 0x4001, 0x4008, 0x4009, 0x6017, 0x6018, 0x6019, 0x0008};
    for (std::size_t i = 0; i < std::size(ops); ++i) steps.push_back(step(CODE_AT + 2 * i, ops[i]));
    j.entries.push_back(entry(CODE_AT, 0, steps, 1));
    std::vector<std::string> names;
    for (std::uint16_t op : ops) names.push_back(sh4::decode::op_name(sh4::decode::decode(op)));
    std::sort(names.begin(), names.end());
    // Two opcodes sharing a name would merge into one item of twice the share and spoil the tie,
    // so the names must all differ.
    ASSERT_EQ(std::unique(names.begin(), names.end()), names.end());
    std::string expected = "jit profile: step mix: ";
    // The share is of all 26 steps, 1 / 26 = 3.8%, not of the 24 listed; the last two names are
    // dropped.
    for (std::size_t i = 0; i < 24; ++i) expected += (i ? ", " : "") + names[i] + " 3.8%";
    EXPECT_EQ(line_starting(sh4_jit::profile::report(j), "jit profile: step mix"), expected);
}

}  // namespace
}  // namespace jit_test
