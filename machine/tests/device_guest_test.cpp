// Device guest programs that need more than the command-line tool shows: the
// NAND disk driver on a synthetic image, checked against the image itself.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <numeric>
#include <string>

#include "machine/machine.h"

namespace machine {
namespace {

constexpr uint32_t PAGE = nand::PAGE_BYTES;

// Two blocks whose bytes tell their page and column apart.
std::vector<uint8_t> synthetic_disk() {
    std::vector<uint8_t> image(64 * PAGE);
    for (uint32_t p = 0; p < 64; ++p)
        for (uint32_t i = 0; i < PAGE; ++i) image[p * PAGE + i] = uint8_t(p * 7 + i);
    return image;
}

uint32_t word_at(const std::vector<uint8_t>& image, uint32_t page, uint32_t column) {
    const uint8_t* p = image.data() + page * PAGE + column;
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

TEST(DeviceGuest, NandDriverReadsProgramsAndErases) {
#ifndef KWO_MACHINE_GUEST_DIR
    GTEST_SKIP() << "no SH-4 cross toolchain: guest images were not built";
#else
    std::ifstream in(std::string(KWO_MACHINE_GUEST_DIR) + "/nand_disk.bin", std::ios::binary);
    std::vector<uint8_t> flash{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::vector<uint8_t> disk = synthetic_disk();
    ASSERT_TRUE(Board::check_images(flash.size(), Model::Nq, disk.size()));
    Machine m(flash, Model::Nq, disk);
    m.board.trace_io = false;
    m.run_cycles(2'000'000);
    auto result = [&](unsigned word) { return *m.board.ram_value(0x0C000100 + 4 * word, 4); };
    ASSERT_EQ(result(0), 0x4E414E44u) << "the driver did not finish";
    EXPECT_EQ(result(1), 0x0076ECu);  // maker, device, then 0
    const uint32_t page1_sum = std::accumulate(disk.begin() + PAGE, disk.begin() + 2 * PAGE, 0u);
    EXPECT_EQ(result(2), page1_sum);
    EXPECT_EQ(result(3), word_at(disk, 2, 0));  // the read runs on into the next page
    EXPECT_EQ(result(4), 0xC0u);
    EXPECT_EQ(result(5), word_at(disk, 40, 0) & 0x0F0F0F0F);  // programming ANDs
    EXPECT_EQ(result(6), 0xC0u);
    EXPECT_EQ(result(7), 0xFFFFFFFFu);
    EXPECT_EQ(result(8), word_at(disk, 40, 0) & 0x0F0F0F0F);  // the other block is kept
    EXPECT_EQ(result(9), 0xFFFFFFFFu);                        // page 2 is in the erased block

    const Nand& nand = *m.board.nand;
    EXPECT_TRUE(nand.dirty);
    for (uint32_t i = 0; i < 32 * PAGE; ++i) ASSERT_EQ(nand.image[i], 0xFF) << "byte " << i;
    for (uint32_t i = 0; i < PAGE; ++i) EXPECT_EQ(nand.image[40 * PAGE + i], disk[40 * PAGE + i] & 0x0F);
    EXPECT_TRUE(std::equal(nand.image.begin() + 41 * PAGE, nand.image.end(), disk.begin() + 41 * PAGE));
#endif
}

}  // namespace
}  // namespace machine
