// The ELF loader's checks and the user-process runner's system calls and
// stops, on small hand-made executables.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sh4/tools/elf_loader.h"
#include "sh4/tools/guest_process.h"

namespace sh4::tools {
namespace {

// b must already hold at + 2 bytes: the stores index existing elements and never grow the vector.
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// Where memsz exceeds the number of bytes, the loader is expected to fill the difference with
// zeros.
struct SegmentSpec {
    uint32_t vaddr;
    std::vector<uint8_t> bytes;
    uint32_t memsz;  // >= bytes.size()
};

constexpr size_t EHDR = 52, PHDR = 32;

// A static little-endian SH executable with the given loadable segments.
std::vector<uint8_t> make_elf(uint32_t entry, const std::vector<SegmentSpec>& segs) {
    // Segment bytes follow the last program header, so with two segments the first lands at file
    // offset 52 + 2 * 32 = 116.
    size_t data_at = EHDR + PHDR * segs.size();
    std::vector<uint8_t> f(data_at, 0);
    // The literal is split because a hex escape takes in each hex digit that follows it, and E is
    // one.
    std::memcpy(f.data(),
                "\x7f"
                "ELF",
                4);
    f[4] = 1;          // 32-bit
    f[5] = 1;          // little-endian
    f[6] = 1;          // version
    put16(f, 16, 2);   // ET_EXEC
    put16(f, 18, 42);  // EM_SH
    put32(f, 20, 1);
    put32(f, 24, entry);
    put32(f, 28, EHDR);
    put16(f, 40, EHDR);
    put16(f, 42, PHDR);
    put16(f, 44, uint16_t(segs.size()));
    for (size_t i = 0; i < segs.size(); ++i) {
        const size_t h = EHDR + PHDR * i;
        put32(f, h, 1);  // PT_LOAD
        // The file offset is the current end of f, so it has to be read before the insert below.
        // With 4 bytes in segment 0 of two, the offsets come out as 116 and 120.
        put32(f, h + 4, uint32_t(f.size()));
        put32(f, h + 8, segs[i].vaddr);
        // The physical address field repeats the virtual one.
        put32(f, h + 12, segs[i].vaddr);
        put32(f, h + 16, uint32_t(segs[i].bytes.size()));
        put32(f, h + 20, segs[i].memsz);
        // Readable, writable and executable.
        put32(f, h + 24, 7);
        f.insert(f.end(), segs[i].bytes.begin(), segs[i].bytes.end());
    }
    return f;
}

// Instruction words go in low byte first, so 0x1234 becomes the bytes 34 12.
std::vector<uint8_t> code(const std::vector<uint16_t>& words) {
    std::vector<uint8_t> b;
    for (uint16_t w : words) {
        b.push_back(uint8_t(w));
        b.push_back(uint8_t(w >> 8));
    }
    return b;
}

constexpr uint32_t BASE = 0x00400000;
constexpr uint32_t LIMIT = 0x01000000;

// Two segments with a gap between them: the first takes memory up to BASE + 0x100, the second
// starts at BASE + 0x1000 with 3 file bytes and 8 bytes of memory. The damage cases are worked out
// from these numbers, so a change here can make a case hit another check.
std::vector<uint8_t> valid_elf() {
    return make_elf(BASE, {{BASE, code({0x0009, 0x0009}), 0x100}, {BASE + 0x1000, {1, 2, 3}, 8}});
}

// damage edits a fresh copy of the valid file in place, so each case departs from a loadable image
// only by its own edit.
struct LoaderCase {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    const char* message;  // a part of the expected error
};

class LoaderTest : public ::testing::TestWithParam<LoaderCase> {};

TEST_P(LoaderTest, RejectsWithAClearMessageAndWritesNothing) {
    std::vector<uint8_t> elf = valid_elf();
    GetParam().damage(elf);
    // The fill is non-zero so that a stray zero fill shows up as well as copied bytes.
    std::vector<uint8_t> memory(LIMIT, 0xAA);
    auto r = load_elf(elf, memory.data(), LIMIT);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().display().find(GetParam().message), std::string::npos) << r.error().display();
    // Sampling with a step of 97 keeps the scan of 16 MiB short. Neither segment start is a
    // multiple of 97, hence the two separate checks after the loop.
    for (size_t i = 0; i < memory.size(); i += 97) ASSERT_EQ(memory[i], 0xAA) << "written at " << i;
    EXPECT_EQ(memory[BASE], 0xAA);
    EXPECT_EQ(memory[BASE + 0x1000], 0xAA);
}

// File offsets of the two program headers, 52 and 84. The cases add a field offset to them: 0
// type, 8 virtual address, 16 file size, 20 memory size.
const size_t PH0 = EHDR, PH1 = EHDR + PHDR;

// Numbers behind the address cases: AboveLimit puts 8 bytes at LIMIT - 4, so they end 4 past the
// limit. WrapsAround adds 0xFFFFFFF0 to 0x00401000, which in 32 bits would give 0x00400FF0 and
// seem to fit. Overlap starts inside the first segment's 0x100 bytes, and EntryOutside points into
// the gap between the segments.
INSTANTIATE_TEST_SUITE_P(
    BadFiles, LoaderTest,
    ::testing::Values(
        LoaderCase{"Truncated", [](auto& f) { f.resize(40); }, "shorter than an ELF header"},
        LoaderCase{"Empty", [](auto& f) { f.clear(); }, "shorter than an ELF header"},
        LoaderCase{"BadMagic", [](auto& f) { f[1] = 'X'; }, "bad magic"},
        LoaderCase{"Class64", [](auto& f) { f[4] = 2; }, "not a 32-bit"},
        LoaderCase{"BigEndian", [](auto& f) { f[5] = 2; }, "not a little-endian"},
        LoaderCase{"OtherMachine", [](auto& f) { put16(f, 18, 3); }, "not an SH executable"},
        LoaderCase{"SharedObject", [](auto& f) { put16(f, 16, 3); }, "not a static executable"},
        LoaderCase{"NoProgramHeaders", [](auto& f) { put16(f, 44, 0); }, "no program headers"},
        LoaderCase{"ProgramHeadersPastEnd", [](auto& f) { put32(f, 28, uint32_t(f.size() - 10)); },
                   "lie outside"},
        LoaderCase{"HeadersCutOff", [](auto& f) { f.resize(EHDR + PHDR + 8); }, "lie outside"},
        LoaderCase{"SegmentPastEnd",
                   [](auto& f) {
                       // Both sizes are raised together, so the segment runs past the file without
                       // also breaking the rule that file size may not exceed memory size.
                       put32(f, PH1 + 16, 1000);
                       put32(f, PH1 + 20, 1000);
                   },
                   "segment 1: bytes"},
        LoaderCase{"FileSizeOverMemorySize", [](auto& f) { put32(f, PH1 + 20, 2); }, "exceeds memory size"},
        LoaderCase{"AboveLimit", [](auto& f) { put32(f, PH1 + 8, LIMIT - 4); }, "outside guest memory"},
        LoaderCase{"WrapsAround", [](auto& f) { put32(f, PH1 + 20, 0xFFFFFFF0); }, "outside guest memory"},
        LoaderCase{"InP4Alias", [](auto& f) { put32(f, PH1 + 8, 0x1F000000); }, "outside guest memory"},
        LoaderCase{"Overlap", [](auto& f) { put32(f, PH1 + 8, BASE + 0x80); }, "overlaps"},
        LoaderCase{"OddEntry", [](auto& f) { put32(f, 24, BASE + 1); }, "is odd"},
        LoaderCase{"EntryOutside", [](auto& f) { put32(f, 24, BASE + 0x800); },
                   "lies in no loadable segment"},
        LoaderCase{"Interpreter", [](auto& f) { put32(f, PH1, 3); }, "dynamically linked"},
        LoaderCase{"NoLoadable",
                   [](auto& f) {
                       // Type 4 is a note. The header count stays at two, so the file passes the
                       // check for missing program headers and fails only for having nothing to
                       // load.
                       put32(f, PH0, 4);
                       put32(f, PH1, 4);
                   },
                   "no loadable segment"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Loader, PlacesSegmentsAtPhysicalAddressesAndClearsTheRest) {
    // The second segment is given as a P1 address; it lands at its physical one.
    std::vector<uint8_t> elf =
        make_elf(BASE, {{BASE, code({0x1234}), 0x10}, {0x80000000 | (BASE + 0x1000), {1, 2, 3}, 8}});
    std::vector<uint8_t> memory(LIMIT, 0xAA);
    auto r = load_elf(elf, memory.data(), LIMIT);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->entry, BASE);
    EXPECT_EQ(r->lowest, BASE);
    // highest is an exclusive end and counts the memory size of 8, not the 3 bytes held in the
    // file.
    EXPECT_EQ(r->highest, BASE + 0x1008);
    EXPECT_EQ(memory[BASE], 0x34);
    EXPECT_EQ(memory[BASE + 1], 0x12);
    EXPECT_EQ(memory[BASE + 2], 0);  // zero fill up to the memory size
    EXPECT_EQ(memory[BASE + 0xF], 0);
    // The first byte past the segment's memory size keeps its old value, so the zero fill stops
    // exactly at the end.
    EXPECT_EQ(memory[BASE + 0x10], 0xAA);
    EXPECT_EQ(memory[BASE + 0x1002], 3);
    EXPECT_EQ(memory[BASE + 0x1007], 0);
    EXPECT_EQ(memory[BASE + 0x1008], 0xAA);
}

// Runs hand-assembled code at BASE, with data at BASE + 0x100; returns the
// outcome and what the guest wrote to fd 1.
struct GuestRun {
    RunOutcome outcome;
    std::string out;
    // Guest r0 once the run has ended, which is where a system call leaves its result.
    uint32_t r0 = 0;
    uint32_t sp_word0 = 0;
};

GuestRun run_code(const std::vector<uint16_t>& words, const std::string& data = "",
                  const std::vector<std::string>& argv = {"prog"}) {
    std::vector<uint8_t> seg = code(words);
    // Padding to 0x100 puts the data at the address that LOAD_DATA_ADDRESS_R5 builds. More than
    // 128 instruction words would be cut off by this resize.
    seg.resize(0x100, 0);
    seg.insert(seg.end(), data.begin(), data.end());
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    GuestRun result;
    auto p = GuestProcess::create(make_elf(BASE, {{BASE, seg, uint32_t(seg.size())}}), argv, fds[1], fds[1]);
    EXPECT_TRUE(p.has_value()) << p.error().display();
    // EXPECT_TRUE does not leave the function, so a failed create has to return here before p is
    // dereferenced.
    if (!p) return result;
    result.outcome = (*p)->run();
    result.r0 = (*p)->cpu().r[0];
    // The read loop ends only at end of file, which needs the write end closed first. Reading
    // starts after the guest has finished, so its output must fit in the pipe's buffer.
    close(fds[1]);
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) result.out.append(buf, size_t(n));
    close(fds[0]);
    return result;
}

// Opcodes used below.
constexpr uint16_t mov_i(unsigned n, int8_t imm) { return uint16_t(0xE000 | n << 8 | uint8_t(imm)); }
// System calls use 0x10 plus the number of arguments: 0x11 for exit, 0x13 for write. The call
// number goes in r3 and the arguments in r4, r5 and r6.
constexpr uint16_t trapa(uint8_t imm) { return uint16_t(0xC300 | imm); }
constexpr uint16_t shll8(unsigned n) { return uint16_t(0x4018 | n << 8); }
constexpr uint16_t shll16(unsigned n) { return uint16_t(0x4028 | n << 8); }
// The immediate is sign-extended, so one instruction adds from -128 to 127. Larger constants are
// built from several adds and shifts.
constexpr uint16_t add_i(unsigned n, int8_t imm) { return uint16_t(0x7000 | n << 8 | uint8_t(imm)); }
// Loads the 32-bit word at the address in Rm into Rn. The destination sits in bits 8..11 and the
// source in bits 4..7: mov_l_load(4, 15) is 0x64F2.
constexpr uint16_t mov_l_load(unsigned n, unsigned m) { return uint16_t(0x6002 | n << 8 | m << 4); }
constexpr uint16_t mov_b_load(unsigned n, unsigned m) { return uint16_t(0x6000 | n << 8 | m << 4); }
constexpr uint16_t mov_rr(unsigned n, unsigned m) { return uint16_t(0x6003 | n << 8 | m << 4); }
constexpr uint16_t NOP = 0x0009;
constexpr uint16_t BRA_0 = 0xA000;  // bra to the instruction after the slot

// r5 = BASE + 0x100 (0x00400100): 0x40 << 16 | 0x01 << 8.
#define LOAD_DATA_ADDRESS_R5 mov_i(5, 0x40), shll8(5), add_i(5, 1), shll8(5)
// exit(r4)
#define EXIT_WITH_R4 mov_i(3, 1), trapa(0x11)

TEST(GuestProcess, WriteAndExit) {
    GuestRun r = run_code(
        {mov_i(3, 4), mov_i(4, 1), LOAD_DATA_ADDRESS_R5, mov_i(6, 3), trapa(0x13), mov_i(4, 7), EXIT_WITH_R4},
        "hi\n");
    EXPECT_EQ(r.outcome.kind, RunOutcome::Kind::Exited);
    EXPECT_EQ(r.outcome.status, 7);
    EXPECT_EQ(r.out, "hi\n");
    EXPECT_EQ(r.r0, 3u);  // write returned the count
}

TEST(GuestProcess, ExitGroupStatusIsTheLowByte) {
    // Call number 252 is too large for a signed 8-bit immediate, so it is built as 126 + 126. The
    // status -2 is 0xFFFFFFFE, whose low byte is 0xFE.
    GuestRun g = run_code({mov_i(4, -2), mov_i(3, 126), add_i(3, 126), trapa(0x11)});
    EXPECT_EQ(g.outcome.kind, RunOutcome::Kind::Exited);
    EXPECT_EQ(g.outcome.status, 0xFE);
}

TEST(GuestProcess, WriteToAnotherDescriptorFailsWithEbadf) {
    // Copying r0 to r4 turns the result of write into the exit status, so a negative error number
    // can be read from its low byte.
    GuestRun r = run_code({mov_i(3, 4), mov_i(4, 5), LOAD_DATA_ADDRESS_R5, mov_i(6, 1), trapa(0x13),
                           mov_rr(4, 0), EXIT_WITH_R4},
                          "x");
    EXPECT_EQ(r.outcome.kind, RunOutcome::Kind::Exited);
    EXPECT_EQ(r.outcome.status, 0xF7);  // -9 & 0xFF
    EXPECT_EQ(r.out, "");
}

TEST(GuestProcess, WriteFromTheP4AreaFailsWithEfault) {
    // r5 = 0xFF000000
    GuestRun r = run_code({mov_i(3, 4), mov_i(4, 1), mov_i(5, -1), shll16(5), shll8(5), mov_i(6, 4),
                           trapa(0x13), mov_rr(4, 0), EXIT_WITH_R4});
    EXPECT_EQ(r.outcome.kind, RunOutcome::Kind::Exited);
    EXPECT_EQ(r.outcome.status, 0xF2);  // -14 & 0xFF
}

TEST(GuestProcess, StartsWithArgcAndArgvOnTheStack) {
    // exit(argc + first byte of argv[1])
    GuestRun r = run_code({mov_l_load(4, 15), mov_rr(1, 15), add_i(1, 8), mov_l_load(1, 1), mov_b_load(2, 1),
                           0x342C /* add r2,r4 */, EXIT_WITH_R4},
                          "", {"prog", "A", "b"});
    EXPECT_EQ(r.outcome.kind, RunOutcome::Kind::Exited);
    EXPECT_EQ(r.outcome.status, 3 + 'A');
}

// message needs to be only a part of the outcome's text. Code starts at BASE and each instruction
// takes 2 bytes, so the instruction with index i is at pc BASE + 2 * i.
struct StopCase {
    const char* name;
    std::vector<uint16_t> words;
    const char* message;
};

class StopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopTest, StopsWithAMessageNamingTheCauseAndPc) {
    GuestRun r = run_code(GetParam().words);
    EXPECT_EQ(r.outcome.kind, RunOutcome::Kind::Stopped);
    EXPECT_NE(r.outcome.message.find(GetParam().message), std::string::npos) << r.outcome.message;
}

// The misaligned cases build 0x41 << 16 = 0x00410000, add 1 or 2, and fault in their fourth
// instruction, at offset 6. In OnChipModule r1 goes from 0xFFFF0000 to 0xFFFEFFD8, and the second
// shift drops the upper half to leave 0xFFD80000.
INSTANTIATE_TEST_SUITE_P(
    Stops, StopTest,
    ::testing::Values(
        StopCase{"UnsupportedCall",
                 {mov_i(3, 3), trapa(0x13)},
                 "unsupported system call 3 (read) at pc 0x00400002"},
        StopCase{"NotASystemCall", {NOP, trapa(0x05)}, "trapa #0x05 at pc 0x00400002 is not a system call"},
        StopCase{"IllegalInstruction", {NOP, 0xFFFD}, "illegal instruction at pc 0x00400002"},
        StopCase{"PrivilegedInUserMode", {0x400E /* ldc r0,sr */}, "illegal instruction at pc 0x00400000"},
        StopCase{"MisalignedRead",
                 {mov_i(1, 0x41), shll16(1), add_i(1, 1), mov_l_load(0, 1)},
                 "read address error at pc 0x00400006 (address 0x00410001)"},
        StopCase{"MisalignedWrite",
                 {mov_i(1, 0x41), shll16(1), add_i(1, 2), 0x2102 /* mov.l r0,@r1 */},
                 "write address error at pc 0x00400006 (address 0x00410002)"},
        StopCase{"BranchInDelaySlot",
                 {BRA_0, BRA_0},
                 "illegal slot instruction at pc 0x00400002, in the delay slot of the branch at 0x00400000"},
        StopCase{"OnChipModule",
                 {mov_i(1, -1), shll16(1), 0x71D8 /* add #-40,r1: 0xFFFFFFD8 */, shll16(1), mov_l_load(0, 1)},
                 "read of on-chip address 0xFFD80000"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sh4::tools
