#include <gtest/gtest.h>

#include "jit/lib.h"

namespace {

TEST(JitKey, BitsComeFromSrAndFpscr) {
    struct Case {
        uint32_t sr, fpscr;
        sh4_jit::Key key;
    };
    // clang-format off
    const Case cases[] = {
        {0x00000000, 0x00000000, 0x00},
        {0x00000000, 1u << 19,   0x01},  // PR
        {0x00000000, 1u << 20,   0x02},  // SZ
        {0x00000000, 1u << 21,   0x04},  // FR
        {1u << 15,   0x00000000, 0x08},  // FD
        {1u << 29,   0x00000000, 0x10},  // RB
        {1u << 30,   0x00000000, 0x20},  // MD
        {0x00000000, 1u << 18,   0x40},  // DN
        {0xFFFFFFFF, 0xFFFFFFFF, 0x7F},  // every other bit is ignored
        {0x8FFF7FFF, 0xFFC3FFFF, 0x00},
    };
    // clang-format on
    for (const Case& c : cases) {
        EXPECT_EQ(sh4_jit::key_of(c.sr, c.fpscr), c.key) << std::hex << c.sr << " " << c.fpscr;
    }
}

}  // namespace
