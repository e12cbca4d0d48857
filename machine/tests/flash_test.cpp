/*
 * Drives a flash model with the write cycles a guest would issue and checks both its command state
 * and the bytes it holds afterwards. A command is accepted after two unlock writes, so the tests
 * go through unlock() first and then write the command to 0xAAA. Programming and erasing change
 * `data`, set `dirty` and drop back to State::Read, which means each further command needs its own
 * unlock.
 */
#include "machine/flash.h"

#include <gtest/gtest.h>

namespace machine {
namespace {

using flash::State;

// Because 7 is odd, i * 7 + 3 takes 256 different values before repeating, so neighbouring bytes
// differ and a read from a slightly wrong offset shows up.
Flash make_flash(size_t size = 0x20000) {
    std::vector<uint8_t> image(size);
    for (size_t i = 0; i < size; ++i) image[i] = uint8_t(i * 7 + 3);
    return Flash(std::move(image));
}

// Byte addresses 0xAAA and 0x554 are word addresses 0x555 and 0x2AA doubled.
void unlock(Flash& f) {
    f.write16(0xAAA, 0xAA);
    f.write16(0x554, 0x55);
}

TEST(Flash, Autoselect) {
    Flash f = make_flash(0x800000);
    unlock(f);
    f.write16(0xAAA, 0x90);
    EXPECT_EQ(f.state, State::Autoselect);
    EXPECT_EQ(f.read16(0), 0x0001u);
    EXPECT_EQ(f.read16(2), 0x22CBu);
    EXPECT_EQ(f.read8(3), 0x22u);
    EXPECT_EQ(f.read16(0x200), 0x0001u);
    EXPECT_EQ(f.read16(0x1000000), 0x0001u);  // ids repeat across the whole area
    EXPECT_EQ(f.read32(0), 0x22CB0001u);
    EXPECT_EQ(f.read32(0x1FE), 0x00010000u);  // index 255, then 0
    for (uint16_t kept : {0x55, 0x30, 0x12}) {
        f.write16(0x100, kept);
        EXPECT_EQ(f.state, State::Autoselect) << kept;
    }
    // Other values leave the mode alone, but 0xAA at 0xAAA begins a new unlock sequence, and 0xF0
    // resets to Read from whatever address it is written to.
    f.write16(0xAAA, 0xAA);
    EXPECT_EQ(f.state, State::Unlock1);
    f.write16(0x1234, 0xF0);
    EXPECT_EQ(f.state, State::Read);
    EXPECT_EQ(f.read8(3), uint8_t(3 * 7 + 3));
    EXPECT_EQ(make_flash(0x400000).ids.second, 0x22F9u);
}

TEST(Flash, ProgramOnlyClearsBits) {
    Flash f = make_flash();
    f.data[0x10] = 0x0F;
    f.data[0x11] = 0xFF;
    unlock(f);
    f.write16(0xAAA, 0xA0);
    f.write16(0x10, 0x1234);
    // The cell held 0xFF0F, and 0xFF0F & 0x1234 = 0x1204: programming can turn ones into zeros but
    // not back.
    EXPECT_EQ(f.read16(0x10), 0x1204u);
    EXPECT_TRUE(f.dirty);
    EXPECT_EQ(f.state, State::Read);
    f.write16(0x10, 0x0000);  // a command cycle now, not a program
    EXPECT_EQ(f.read16(0x10), 0x1204u);
    // 0xF0 in the low byte is data while programming.
    f.data[0x20] = 0xFF;
    f.data[0x21] = 0xFF;
    unlock(f);
    f.write16(0xAAA, 0xA0);
    f.write16(0x20, 0x12F0);
    EXPECT_EQ(f.read16(0x20), 0x12F0u);
    EXPECT_EQ(f.state, State::Read);
}

TEST(Flash, Erase) {
    struct Case {
        uint32_t address;
        uint32_t start, end;
    };
    // 0x3000 lies in an 8 KiB sector near the bottom, the other two in the 64 KiB sector from
    // 0x10000.
    const Case cases[] = {{0x3000, 0x2000, 0x4000}, {0x12345, 0x10000, 0x20000}, {0x1FFFE, 0x10000, 0x20000}};
    for (const Case& c : cases) {
        Flash f = make_flash();
        Flash before = f;
        unlock(f);
        f.write16(0xAAA, 0x80);
        unlock(f);
        f.write16(c.address, 0x30);
        EXPECT_TRUE(f.dirty);
        for (uint32_t i = 0; i < f.data.size(); ++i) {
            const uint8_t expected = i >= c.start && i < c.end ? 0xFF : before.data[i];
            if (f.data[i] != expected) {
                ADD_FAILURE() << std::hex << "erase at " << c.address << ": byte " << i;
                break;
            }
        }
    }
    Flash f = make_flash();
    unlock(f);
    f.write16(0xAAA, 0x80);
    unlock(f);
    f.write16(0x100, 0x10);  // chip erase only at 0x555
    EXPECT_EQ(f.state, State::Read);
    EXPECT_FALSE(f.dirty);
    unlock(f);
    f.write16(0xAAA, 0x80);
    unlock(f);
    f.write16(0xAAA, 0x10);
    EXPECT_TRUE(std::all_of(f.data.begin(), f.data.end(), [](uint8_t b) { return b == 0xFF; }));
}

TEST(Flash, WrongUnlockReturnsToRead) {
    Flash f = make_flash();
    f.write16(0x100, 0xAA);
    EXPECT_EQ(f.state, State::Read);
    f.write16(0xAAA, 0xAA);
    f.write16(0x100, 0x55);
    EXPECT_EQ(f.state, State::Read);
    f.write16(0xAAA, 0xAA);
    // A repeated 0xAA does not restart the sequence; it counts as a wrong second cycle.
    f.write16(0xAAA, 0xAA);
    EXPECT_EQ(f.state, State::Read);
}

TEST(Flash, WordReadWrapsAtTheEnd) {
    Flash f = make_flash(0x10000);
    const uint32_t v = f.read32(0xFFFE);
    EXPECT_EQ(v & 0xFFFF, f.read16(0xFFFE));
    EXPECT_EQ(v >> 16, f.read16(0));
    EXPECT_EQ(f.read32(0x10002), f.read32(0x2));       // addresses wrap at the size
    EXPECT_EQ(f.read32(0x6) & 0xFFFF, f.read16(0x6));  // 2 modulo 4 is used as it stands
}

}  // namespace
}  // namespace machine
