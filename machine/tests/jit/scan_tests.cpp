// jit-scan's command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine/tools/scan.h"

namespace {

using sh4_jit::scan::parse_args;

// Checks how command-line words become scan options and how RAM images are placed on a board.
// parse_args gives either the options or an error whose display() text is compared word for word.
// In the accepted line the first bare word is the flash image and the later ones are hexadecimal
// starts. make_board is tested for acceptance or refusal, with one loaded byte read back.
TEST(JitScanArgs, Accepted) {
    const std::vector<std::string> args = {"--nq",      "--ram",      "a.bin@ac001000", "--stop",
                                           "8C000010",  "--region",   "--ram",          "b.bin@0c2",
                                           "flash.rom", "8c000000:0", "a0000000:7f"};
    const auto o = parse_args(args);
    ASSERT_TRUE(o) << o.error().display();
    EXPECT_TRUE(o->nq);
    EXPECT_TRUE(o->region);
    ASSERT_EQ(o->rams.size(), 2u);
    EXPECT_EQ(o->rams[0].path, "a.bin");
    EXPECT_EQ(o->rams[0].address, 0x0C001000u);  // P2 reduced to 29 bits
    EXPECT_EQ(o->rams[1].address, 0xC2u);
    EXPECT_EQ(o->stops, std::vector<std::uint32_t>{0x8C000010});
    EXPECT_EQ(o->flash, "flash.rom");
    const std::vector<sh4_jit::At> starts = {{0x8C000000, 0}, {0xA0000000, 0x7F}};
    EXPECT_EQ(o->starts, starts);
}

// The bad values sit just outside the limits: nine hex digits no longer fit a 32-bit address, and
// key 80 is one above 7f, the highest of the seven-bit keys.
TEST(JitScanArgs, Refused) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // clang-format off
    const Case cases[] = {
        {{}, "no flash image given"},
        {{"--ram"}, "--ram needs a value"},
        {{"--stop", "xyz", "f"}, "bad stop address 'xyz'"},
        {{"--stop", "123456789", "f"}, "bad stop address '123456789'"},
        {{"--ram", "a.bin", "f"}, "bad RAM file 'a.bin': FILE@ADDR expected"},
        {{"--ram", "@8c000000", "f"}, "bad RAM file '@8c000000': FILE@ADDR expected"},
        {{"--fast", "f"}, "unknown option '--fast'"},
        {{"f", "8c000000"}, "bad start '8c000000': ADDR:KEY expected"},
        {{"f", "8c000000:80"}, "bad start '8c000000:80': ADDR:KEY expected"},
        {{"f", ":1"}, "bad start ':1': ADDR:KEY expected"},
    };
    // clang-format on
    for (const Case& c : cases) {
        const auto o = parse_args(c.args);
        ASSERT_FALSE(o) << c.message;
        EXPECT_EQ(o.error().display(), c.message);
    }
}

// Three bytes from 0x0FFFFFFE would end one byte past 0x0FFFFFFF. The same area 2 bytes are
// refused without the nq flag and loaded with it, and 3000 bytes of flash are refused where 4096
// pass.
TEST(JitScanBoard, RamFilesMustFit) {
    const std::vector<std::uint8_t> flash(4096, 0xFF);
    const std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> sdram_end = {
        {0x0FFFFFFE, {1, 2, 3}}};
    EXPECT_FALSE(sh4_jit::scan::make_board(flash, false, sdram_end));
    const std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> area2 = {{0x08000000, {1, 2}}};
    EXPECT_FALSE(sh4_jit::scan::make_board(flash, false, area2));
    auto nq = sh4_jit::scan::make_board(flash, true, area2);
    ASSERT_TRUE(nq);
    EXPECT_EQ((*nq)->area2_ram[1], 2);
    EXPECT_FALSE(sh4_jit::scan::make_board(std::vector<std::uint8_t>(3000), false, {}));
}

}  // namespace
