// The board runtime of the guest corpus (sh4/corpus/board) on the machine: the
// state the program starts in, its arguments from the argument block against
// qemu-sh4 given the same arguments, and the system call and fault paths of
// the trap handler on code placed at the program's entry.
#include "machine/tests/corpus_board.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace machine::test {
namespace {

#ifdef KWO_SH4_QEMU
const char* const QEMU = KWO_SH4_QEMU;
#else
const char* const QEMU = nullptr;
#endif

constexpr uint64_t LIMIT = 200000000;

class CorpusBoardTest : public testing::Test {
  protected:
    void SetUp() override {
        if (!HAVE_CORPUS_BOARD) GTEST_SKIP() << "the corpus has no board builds (no SH-4 cross toolchain)";
        image = corpus_image("crc-O2");
        ASSERT_TRUE(Board::check_images(image.size(), Model::Base, std::nullopt));
    }
    Machine boot() {
        Machine m(image, Model::Base, std::nullopt);
        m.board.trace_io = false;
        m.board.audio_enabled = false;
        return m;
    }
    // Steps to the program's first instruction (crt0's _start leads .text).
    static void run_to_entry(Machine& m) {
        for (int i = 0; i < 200000 && m.cpu.pc != CORPUS_PROGRAM; ++i) m.step_inner();
        ASSERT_EQ(m.cpu.pc, CORPUS_PROGRAM);
    }
    static std::string sci(const Machine& m) {
        return {m.board.sh7750.sci_tx_log.begin(), m.board.sh7750.sci_tx_log.end()};
    }

    std::vector<uint8_t> image;
};

TEST_F(CorpusBoardTest, ProgramStartsInUserModeWithTheLinuxStack) {
    Machine m = boot();
    write_corpus_args(m, corpus_args({"crc", "7"}));
    run_to_entry(m);
    EXPECT_EQ(m.cpu.sr & (sh4::cpu::SR_MD | sh4::cpu::SR_BL | sh4::cpu::SR_RB), 0u);
    EXPECT_EQ(m.cpu.fpscr, 0x00080000u);
    EXPECT_EQ(m.cpu.vbr >> 28, 0xAu) << "the vectors stay in the flash";
    const uint32_t sp = m.cpu.r[15];
    EXPECT_EQ(sp % 8, 0u);
    EXPECT_GT(sp, CORPUS_STACK_TOP - 0x100);
    auto word = [&](uint32_t a) { return *m.board.ram_value(a, 4); };
    EXPECT_EQ(word(sp), 2u);
    EXPECT_EQ(word(sp + 4), CORPUS_ARGS + 4);
    EXPECT_EQ(word(sp + 8), CORPUS_ARGS + 8);
    EXPECT_EQ(word(sp + 12), 0u);
    EXPECT_EQ(corpus_status(m), CORPUS_RUNNING);
}

TEST_F(CorpusBoardTest, ArgumentsPastTheBlocksPageNameItsLastByte) {
    std::vector<uint8_t> block = corpus_args({std::string(0x1000, 'a'), "5", "6"});
    block.resize(0x1000);
    Machine m = boot();
    write_corpus_args(m, block);
    run_to_entry(m);
    const uint32_t sp = m.cpu.r[15];
    auto word = [&](uint32_t a) { return *m.board.ram_value(a, 4); };
    EXPECT_EQ(word(sp), 3u);
    EXPECT_EQ(word(sp + 4), CORPUS_ARGS + 4);
    EXPECT_EQ(word(sp + 8), CORPUS_ARGS + 0xFFF);
    EXPECT_EQ(word(sp + 12), CORPUS_ARGS + 0xFFF);
    EXPECT_EQ(*m.board.ram_value(CORPUS_ARGS + 0xFFF, 1), 0u);
}

CommandResult run_qemu(const std::vector<std::string>& args) {
    std::string cmd = std::string(QEMU) + " " + CORPUS_DIR + "/crc-O2.elf";
    for (const std::string& a : args) cmd += " '" + a + "'";
    return run_command(cmd);
}

struct ArgCase {
    const char* what;
    std::vector<uint8_t> block;          // as written to SDRAM
    std::vector<std::string> qemu_args;  // the same arguments after argv[0]
};

TEST_F(CorpusBoardTest, ArgumentsReachTheProgramAsUnderQemu) {
    if (!QEMU) GTEST_SKIP() << "no qemu-sh4";
    // A block filling its page: the string is cut at the page's last byte and
    // the arguments past it are empty strings.
    std::vector<uint8_t> full = corpus_args({std::string(0x1000, 'a'), "5"});
    full.resize(0x1000);
    std::vector<uint8_t> many = corpus_args({"crc", "2"});
    many[0] = many[1] = many[2] = many[3] = 0xFF;  // argc 2^32 - 1: taken as 64
    std::vector<std::string> many_qemu{"2"};
    many_qemu.resize(CORPUS_ARGS_MAX - 1);
    const ArgCase cases[] = {
        {"no block", {}, {}},
        {"program name only", corpus_args({"crc"}), {}},
        {"three rounds", corpus_args({"crc", "3"}), {"3"}},
        {"zero rounds", corpus_args({"crc", "0"}), {"0"}},
        {"page filled", full, {""}},
        {"argc above the bound", many, many_qemu},
    };
    std::string plain;
    for (const ArgCase& c : cases) {
        SCOPED_TRACE(c.what);
        Machine m = boot();
        write_corpus_args(m, c.block);
        ASSERT_EQ(run_corpus_to_exit(m, LIMIT) & ~0xFFu, 0u);
        const CommandResult want = run_qemu(c.qemu_args);
        ASSERT_FALSE(want.out.empty());
        EXPECT_EQ(sci(m), want.out);
        EXPECT_EQ(int(corpus_status(m)), want.status);
        if (c.block.empty()) {
            plain = want.out;
        } else if (!c.qemu_args.empty() && c.qemu_args[0] == "3") {
            EXPECT_NE(want.out, plain) << "the arguments change the output";
        }
    }
}

struct TrapCase {
    const char* what;
    std::vector<uint16_t> code;  // placed at the program's entry
    uint32_t status;
    std::string sci;
    uint32_t spc;  // checked for faults
};

TEST_F(CorpusBoardTest, TrapHandlerServesCallsAndStopsOnFaults) {
    // clang-format off
    const TrapCase cases[] = {
        // mov #99,r3; trapa; mov r0,r4; mov #1,r3; trapa: exit(ENOSYS)
        {"unknown call",      {0xE363, 0xC310, 0x6403, 0xE301, 0xC311}, 0x100 - 38, "", 0},
        // write(7, ...) is EBADF
        {"write to fd 7",     {0xE304, 0xE407, 0xE601, 0xC313, 0x6403, 0xE301, 0xC311}, 0x100 - 9, "", 0},
        // write(2, sp, 4): argc's four bytes; the result is the length
        {"write to fd 2",     {0xE304, 0xE402, 0x65F3, 0xE604, 0xC313, 0x6403, 0xE301, 0xC311}, 4,
                               std::string("\x01\0\0\0", 4), 0},
        // write(1, sp, 0) sends nothing and returns 0; then exit(r0 + 9)
        {"empty write",       {0xE304, 0xE401, 0x65F3, 0xE600, 0xC313, 0x6403, 0x7409, 0xE301, 0xC311}, 9, "", 0},
        // mov #126,r3; add #126,r3 (exit_group); mov #-1,r4: the low byte only
        {"exit_group of -1",  {0xE37E, 0x737E, 0xE4FF, 0xC311}, 0xFF, "", 0},
        {"illegal opcode",    {0xFFFD}, CORPUS_FAULT | 0x180, "", CORPUS_PROGRAM},
        // mov #-1,r1; mov.l @r1,r0: a user read of P4, misaligned too
        {"address error",     {0xE1FF, 0x6012}, CORPUS_FAULT | 0x0E0, "", CORPUS_PROGRAM + 2},
        // a privileged instruction in user mode: ldc r0,sr
        {"privileged in user mode", {0x0009, 0x400E}, CORPUS_FAULT | 0x180, "", CORPUS_PROGRAM + 2},
    };
    // clang-format on
    for (const TrapCase& c : cases) {
        SCOPED_TRACE(c.what);
        Machine m = boot();
        write_corpus_args(m, corpus_args({"x"}));
        run_to_entry(m);
        for (size_t i = 0; i < c.code.size(); ++i)
            m.board.write(uint32_t(CORPUS_PROGRAM + 2 * i), 2, c.code[i]);
        EXPECT_EQ(run_corpus_to_exit(m, m.cycles + 1000000), c.status);
        EXPECT_EQ(sci(m), c.sci);
        EXPECT_TRUE(m.cpu.sr & sh4::cpu::SR_BL);
        if (c.status & CORPUS_FAULT) {
            EXPECT_EQ(*m.board.ram_value(CORPUS_STATUS + 4, 4), c.spc);
        }
    }
}

}  // namespace
}  // namespace machine::test
