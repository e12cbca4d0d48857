/*
 * Exercises the video memory window: pixel bytes up to 0x1FFDF, then 32 registers from 0x1FFE0.
 * Palette entries are loaded by writing an index and then red, green and blue to the data
 * register, and colour_at turns a pixel's byte into a colour through that palette. Wider accesses
 * are split into bytes, so they have the same side effects as single ones.
 */
#include "machine/video.h"

#include <gtest/gtest.h>

namespace machine {
namespace {

constexpr uint32_t INDEX = 0x1FFF5, DATA = 0x1FFF7;

TEST(Video, PaletteLoading) {
    Video v;
    v.write8(INDEX, 0x10);
    // Three bytes fill an entry and the index then steps on by itself: six bytes fill entries 16
    // and 17 and leave the index at 18 (0x12). Past 255 it wraps to 0.
    for (uint8_t b : {1, 2, 3, 4, 5, 6}) v.write8(DATA, b);
    EXPECT_EQ(v.palette[3 * 16], 1);
    EXPECT_EQ(v.palette[3 * 17 + 2], 6);
    EXPECT_EQ(v.pal_index, 18);
    EXPECT_EQ(v.pal_component, 0);
    EXPECT_EQ(v.read8(INDEX), 0x12);
    EXPECT_EQ(v.read8(DATA), 0);  // the data register reads 0 ...
    EXPECT_EQ(v.regs[23], 6);     // ... but keeps the last byte
    v.write8(DATA, 9);
    v.write8(INDEX, 0x20);  // mid-entry: restarts at red of the new entry
    v.write8(DATA, 7);
    EXPECT_EQ(v.palette[3 * 0x20], 7);
    EXPECT_EQ(v.pal_component, 1);
    v.write8(INDEX, 255);
    for (int i = 0; i < 3; ++i) v.write8(DATA, 0xAB);
    EXPECT_EQ(v.palette[3 * 255 + 2], 0xAB);
    EXPECT_EQ(v.pal_index, 0);
}

TEST(Video, WideAccessesAreBytesInOrder) {
    Video v;
    v.write16(0x1FFF6, 0x1234);
    EXPECT_EQ(v.regs[22], 0x34);
    EXPECT_EQ(v.palette[0], 0x12);
    v.vram[0x1FFDE] = 0xAA;
    v.vram[0x1FFDF] = 0xBB;
    v.regs[0] = 0xCC;
    v.regs[1] = 0xDD;
    // The read straddles the boundary: two bytes come from the end of VRAM and two from registers
    // 0 and 1, lowest address in the lowest byte.
    EXPECT_EQ(v.read32(0x1FFDE), 0xDDCCBBAAu);
    const uint64_t writes = v.writes;
    v.write32(0x100, 0x01020304);
    v.write16(0x200, 0);
    v.write8(0x300, 0);
    v.write8(0x20000, 1);  // beyond the window: counted, nothing stored
    // Writes are counted per byte: 4 + 2 + 1 + 1 = 8.
    EXPECT_EQ(v.writes, writes + 8);
    EXPECT_EQ(v.read32(0x100), 0x01020304u);
    EXPECT_EQ(v.read8(0x20000), 0);
    EXPECT_EQ(v.vram.size(), 131040u);
}

TEST(Video, PaletteWideningAndPixelColour) {
    struct Case {
        uint8_t stored, widened;
    };
    // Only the high four bits count, and they are repeated: 0x9F gives 0x99.
    const Case cases[] = {{0x00, 0x00}, {0x0F, 0x00}, {0x12, 0x11}, {0x9F, 0x99}, {0xF0, 0xFF}, {0xFF, 0xFF}};
    for (const Case& c : cases) EXPECT_EQ(video::widen(c.stored), c.widened) << int(c.stored);
    Video v;
    v.write8(0x1FFF5, 5);
    for (uint8_t c : {0x12, 0x9F, 0xF0}) v.write8(0x1FFF7, c);
    v.write8(0x1FFF5, 0);
    for (uint8_t c : {0x30, 0x40, 0x50}) v.write8(0x1FFF7, c);
    v.vram[321] = 5;
    EXPECT_EQ(v.colour_at(321), 0x001199FFu);
    EXPECT_EQ(v.colour_at(320), 0x00334455u);
    EXPECT_EQ(v.colour_at(0x1FFE0), 0x00334455u);  // beyond VRAM reads as index 0
}

}  // namespace
}  // namespace machine
