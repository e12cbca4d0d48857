// The disassembler: worked opcodes, and every opcode printing one clean line.
#include "sh4/disasm.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "sh4/decode.h"

namespace {

using sh4::disasm::disassemble;

TEST(Disasm, WorkedOpcodes) {
    struct Case {
        // Bits 8 to 11 and 4 to 7 hold the register numbers, and their roles depend on the
        // operation: 0x1357 stores r5 through r3, while 0x5357 loads r3 through r5. For fipr one
        // digit holds both vectors: 3 in 0xF3ED is binary 0011, giving fv0 as destination and fv12
        // as source.
        uint16_t opcode;
        // Matters only for PC-relative forms, which count from pc + 4. For 0xA800 at 0 the
        // displacement is -4096, giving 0xfffff004. Long loads and mova first round pc down to a
        // multiple of 4, so 0xD300 at 0x8C000002 points at 0x8c000004; word loads do not. Sums
        // wrap at 32 bits: 0xFFFFFFF0 + 4 + 0x3fc is 0x3f0.
        uint32_t pc;
        // Displacements are printed in bytes, already scaled by the access width: the 7 in 0x5357
        // becomes 0x1c for a long and the 7 in 0x8157 becomes 0xe for a word.
        const char* text;
    };
    // clang-format off
    const Case cases[] = {
        {0x6553, 0, "mov r5,r5"},
        {0xE3FF, 0, "mov #-0x1,r3"},
        {0xE300, 0, "mov #0x0,r3"},
        {0x7380, 0, "add #-0x80,r3"},
        {0x887F, 0, "cmp/eq #0x7f,r0"},
        {0xC9FF, 0, "and #0xff,r0"},
        {0xCDB0, 0, "and.b #0xb0,@(r0,gbr)"},
        {0xC305, 0, "trapa #0x5"},
        {0x8457, 0, "mov.b @(0x7,r5),r0"},
        {0x8157, 0, "mov.w r0,@(0xe,r5)"},
        {0x1357, 0, "mov.l r5,@(0x1c,r3)"},
        {0x5357, 0, "mov.l @(0x1c,r5),r3"},
        {0xC157, 0, "mov.w r0,@(0xae,gbr)"},
        {0xC6FF, 0, "mov.l @(0x3fc,gbr),r0"},
        {0xD300, 0x8C000002, "mov.l @(0x0,pc),r3 ; 0x8c000004"},
        {0x9301, 0x10, "mov.w @(0x2,pc),r3 ; 0x16"},
        {0xD3FF, 0xFFFFFFF0, "mov.l @(0x3fc,pc),r3 ; 0x3f0"},
        {0xC701, 0x8C000002, "mova @(0x4,pc),r0 ; 0x8c000008"},
        {0xA800, 0, "bra 0xfffff004"},
        {0xB7FF, 0x8C000000, "bsr 0x8c001002"},
        {0x8F80, 0x8C000000, "bf/s 0x8bffff04"},
        {0x897F, 0x100, "bt 0x202"},
        {0x4ABE, 0, "ldc r10,r3_bank"},
        {0x0AB2, 0, "stc r3_bank,r10"},
        {0x4AF6, 0, "ldc.l @r10+,dbr"},
        {0x4AB7, 0, "ldc.l @r10+,r3_bank"},
        {0x4AB3, 0, "stc.l r3_bank,@-r10"},
        {0x0B3A, 0, "stc sgr,r11"},
        {0x4B32, 0, "stc.l sgr,@-r11"},
        {0x4B6A, 0, "lds r11,fpscr"},
        {0x4B56, 0, "lds.l @r11+,fpul"},
        {0x0B5A, 0, "sts fpul,r11"},
        {0x4B62, 0, "sts.l fpscr,@-r11"},
        {0x0009, 0, "nop"},
        {0x001B, 0, "sleep"},
        {0x0019, 0, "div0u"},
        {0x3A4D, 0, "dmuls.l r4,r10"},
        {0x0A4F, 0, "mac.l @r4+,@r10+"},
        {0x4A1B, 0, "tas.b @r10"},
        {0x0AC3, 0, "movca.l r0,@r10"},
        {0x0A83, 0, "pref @r10"},
        {0x4A2B, 0, "jmp @r10"},
        {0x0A23, 0, "braf r10"},
        {0x4A28, 0, "shll16 r10"},
        {0xF3ED, 0, "fipr fv12,fv0"},
        {0xF5FD, 0, "ftrv xmtrx,fv4"},
        {0xFABD, 0, "fcnvds dr10,fpul"},
        {0xFBAD, 0, "fcnvsd fpul,dr11"},
        {0xF12E, 0, "fmac fr0,fr2,fr1"},
        {0xF12C, 0, "fmov fr2,fr1"},
        {0xF129, 0, "fmov.s @r2+,fr1"},
        {0xF12B, 0, "fmov.s fr2,@-r1"},
        {0xF126, 0, "fmov.s @(r0,r2),fr1"},
        {0xF127, 0, "fmov.s fr2,@(r0,r1)"},
        {0xF125, 0, "fcmp/gt fr2,fr1"},
        {0xF11D, 0, "flds fr1,fpul"},
        {0xF13D, 0, "ftrc fr1,fpul"},
        {0xF12D, 0, "float fpul,fr1"},
        {0xF10D, 0, "fsts fpul,fr1"},
        {0xF16D, 0, "fsqrt fr1"},
        {0xFBFD, 0, "frchg"},
        {0xF3FD, 0, "fschg"},
        {0x0000, 0, ".word 0x0000"},
        {0xFFFF, 0, ".word 0xffff"},
        {0xF0FD, 0, ".word 0xf0fd"},  // FSCA is not in the operation set
        {0xF17D, 0, ".word 0xf17d"},  // nor FSRRA
        {0x8A00, 0, ".word 0x8a00"},
    };
    // clang-format on
    for (const Case& c : cases) EXPECT_EQ(disassemble(c.opcode, c.pc), c.text) << std::hex << c.opcode;
}

TEST(Disasm, SignedImmediates) {
    struct Case {
        int32_t v;
        const char* text;
    };
    // INT32_MIN is the edge case: its magnitude does not fit in an int32_t, so negating it in that
    // type would overflow.
    const Case cases[] = {{0, "0x0"},
                          {1, "0x1"},
                          {127, "0x7f"},
                          {-1, "-0x1"},
                          {-128, "-0x80"},
                          {INT32_MIN, "-0x80000000"},
                          {INT32_MAX, "0x7fffffff"}};
    for (const Case& c : cases) EXPECT_EQ(sh4::disasm::sx(c.v), c.text);
    // Two different numbers are used so that swapped operands would show.
    EXPECT_EQ(sh4::disasm::rr("add", 5, 3), "add r5,r3");
    EXPECT_EQ(sh4::disasm::ff("fadd", 5, 3), "fadd fr5,fr3");
}

// Every opcode prints one lower-case line; exactly the opcodes the decode
// table calls illegal print as .word.
TEST(Disasm, EveryOpcodePrintsOneLine) {
    int words = 0;
    for (uint32_t k = 0; k < 65536; ++k) {
        // Each opcode gets its own address, two bytes apart, as if the whole set lay in memory in
        // order.
        const std::string s = disassemble(static_cast<uint16_t>(k), 0x8C000000 + 2 * k);
        ASSERT_FALSE(s.empty()) << std::hex << k;
        const bool illegal = sh4::decode::TABLE[k] == static_cast<uint8_t>(sh4::decode::Op::Illegal);
        // The text takes 12 characters and the terminator, as k never exceeds four hex digits.
        char want[16];
        std::snprintf(want, sizeof want, ".word 0x%04x", k);
        if (illegal) {
            EXPECT_EQ(s, want);
        }
        else
            EXPECT_NE(s.rfind(".word", 0), 0u) << std::hex << k << ": " << s;
        // rfind with position 0 can match only at the start, so this counts lines that begin with
        // .word.
        words += s.rfind(".word", 0) == 0;
        for (char ch : s) {
            // The cast is needed because passing a negative char to isupper is undefined.
            ASSERT_FALSE(std::isupper(static_cast<unsigned char>(ch))) << std::hex << k << ": " << s;
            ASSERT_NE(ch, '\n') << std::hex << k;
        }
        // Two spaces in a row would betray an empty operand or sloppy joining.
        ASSERT_EQ(s.find("  "), std::string::npos) << s;
    }
    // The same total as the illegal count in the decode tests; a change to the set of legal
    // opcodes must update both.
    EXPECT_EQ(words, 6543);
}

}  // namespace
