/*
 * Drives the NAND model by command, address and data cycles and checks its mode, the bytes it
 * returns and its image. Each operation starts with a command that decides how the following
 * address bytes are taken. Program and erase change the image only at their confirming command and
 * then leave the chip reading its status.
 */
#include "machine/nand.h"

#include <gtest/gtest.h>

namespace machine {
namespace {

using nand::Mode;
using nand::PAGE_BYTES;

// Neighbouring pages differ at the same column, by 528 * 13 + 1 = 209 modulo 256, so reading the
// wrong page shows.
Nand make_nand(uint64_t pages) {
    std::vector<uint8_t> raw(pages * PAGE_BYTES);
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint8_t(i * 13 + i / PAGE_BYTES);
    return Nand(std::move(raw));
}

uint8_t at(const Nand& n, uint64_t page, uint64_t column) { return n.image[page * PAGE_BYTES + column]; }

void send(Nand& n, uint8_t command, std::initializer_list<uint8_t> address) {
    n.command(command);
    for (uint8_t b : address) n.address(b);
}

TEST(Nand, IdAndStatus) {
    Nand n = make_nand(32);
    send(n, 0x90, {0x00});
    EXPECT_EQ(n.read_byte(), 0xEC);
    EXPECT_EQ(n.read_byte(), 0x76);
    EXPECT_EQ(n.read_byte(), 0x00);
    n.address(0);  // an address cycle restarts the ID
    EXPECT_EQ(n.read_byte(), 0xEC);
    n.command(0x70);
    // The status repeats for as long as it is read, unlike the ID, which moves on with each byte.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(n.read_byte(), 0xC0);
    n.command(0xFF);
    EXPECT_EQ(n.read_byte(), 0xFF);
}

TEST(Nand, AddressCyclesDependOnTheSize) {
    struct Case {
        uint64_t pages;
        unsigned read_cycles, erase_cycles;
    };
    // Row numbers of 131072 pages need 17 bits and so a third row byte; 65536 pages fit in two. A
    // read sends one column byte first, an erase none.
    const Case cases[] = {{131072, 4, 3}, {65536, 3, 2}, {32, 3, 2}};
    for (const Case& c : cases) {
        Nand n = make_nand(c.pages);
        n.command(0x00);
        // One cycle short of the full address, the chip must still be waiting for more.
        for (unsigned i = 0; i + 1 < c.read_cycles; ++i) n.address(0);
        EXPECT_EQ(n.mode, Mode::ReadAddress) << c.pages;
        n.address(0);
        EXPECT_EQ(n.mode, Mode::ReadData) << c.pages;
        n.command(0x60);
        for (unsigned i = 0; i + 1 < c.erase_cycles; ++i) n.address(0);
        EXPECT_EQ(n.mode, Mode::EraseAddress) << c.pages;
        n.address(0);
        EXPECT_EQ(n.mode, Mode::EraseConfirm) << c.pages;
    }
}

TEST(Nand, ReadsRunAcrossPages) {
    Nand n = make_nand(64);
    send(n, 0x00, {0, 5, 0});
    for (uint32_t i = 0; i < PAGE_BYTES; ++i) ASSERT_EQ(n.read_byte(), at(n, 5, i)) << i;
    EXPECT_EQ(n.read_byte(), at(n, 6, 0));
    // Spare area from column 3: bytes 515-527, then the next page's spare bytes.
    send(n, 0x50, {0x03, 9, 0});
    for (uint32_t c = 515; c < PAGE_BYTES; ++c) ASSERT_EQ(n.read_byte(), at(n, 9, c));
    // A spare-area read goes on at column 512 of the next page, not at column 0.
    EXPECT_EQ(n.read_byte(), at(n, 10, 512));
    // Second half; the row wraps modulo the page count.
    send(n, 0x01, {0x10, 64 + 3, 0});
    EXPECT_EQ(n.read_byte(), at(n, 3, 256 + 0x10));
}

TEST(Nand, ProgramIsAnAnd) {
    Nand n = make_nand(32);
    n.image[2 * PAGE_BYTES + 4] = 0xF0;
    send(n, 0x01, {0, 0, 0});
    n.read_byte();
    send(n, 0x80, {4, 2, 0});  // the second-half pointer held for one read only
    EXPECT_EQ(n.column, 4u);
    // Programming can only clear bits: 0xF0 & 0x0F leaves 0.
    n.write_byte(0x0F);
    n.command(0x10);
    EXPECT_EQ(at(n, 2, 4), 0x00);
    EXPECT_TRUE(n.dirty);
    EXPECT_EQ(n.mode, Mode::ReadStatus);
    const uint8_t before = at(n, 2, 5);
    send(n, 0x80, {5, 2, 0});
    n.write_byte(0x3C);
    n.command(0x10);
    // A second program without an erase between them adds its cleared bits to those of the first.
    send(n, 0x80, {5, 2, 0});
    n.write_byte(0xC3);
    n.command(0x10);
    EXPECT_EQ(at(n, 2, 5), before & 0x3C & 0xC3);
    // Writes past column 527 are dropped.
    send(n, 0x80, {0xFF, 1, 0});
    // Columns 255 to 527 take 273 of the bytes. The other 27 are lost, though the column counter
    // still moves on to 555.
    for (int i = 0; i < 300; ++i) n.write_byte(0);
    EXPECT_EQ(n.page_buffer[527], 0x00);
    EXPECT_EQ(n.column, 255u + 300);
    // 0x10 outside a program programs nothing.
    Nand m = make_nand(32);
    const auto image = m.image;
    m.command(0x10);
    EXPECT_EQ(m.mode, Mode::Idle);
    EXPECT_EQ(m.image, image);
    EXPECT_FALSE(m.dirty);
}

TEST(Nand, EraseClearsOneBlock) {
    Nand n = make_nand(96);
    const auto image = n.image;
    // Row 37 lies in the 32-page block of pages 32 to 63, and that whole block is erased.
    send(n, 0x60, {37, 0});
    n.command(0xD0);
    for (uint64_t p = 0; p < 96; ++p) {
        const bool erased = p >= 32 && p < 64;
        EXPECT_EQ(at(n, p, 100), erased ? 0xFF : image[p * PAGE_BYTES + 100]) << p;
    }
    EXPECT_EQ(n.mode, Mode::ReadStatus);
    n.command(0xD0);  // outside EraseConfirm
    EXPECT_EQ(n.mode, Mode::Idle);
}

}  // namespace
}  // namespace machine
