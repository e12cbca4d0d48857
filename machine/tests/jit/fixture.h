#pragma once
// Boards for the compiler's tests: the real board of either model, with guest
// snippets (assembled at build time) or single words placed in flash or RAM.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "machine/board.h"

namespace jit_test {

// Where a snippet goes: any guest address; flash, SDRAM or area-2 RAM.
struct Place {
    const char* snippet;
    std::uint32_t address;
};

inline constexpr std::size_t FLASH_SIZE = 1u << 20;

inline bool have_snippets() { return std::string(JIT_SNIPPET_DIR).size() != 0; }

inline std::vector<std::uint8_t> snippet(const char* name) {
    const std::string path = std::string(JIT_SNIPPET_DIR) + "/" + name + ".bin";
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "no snippet " << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The RAM byte behind a guest address, or null outside the RAM images.
inline std::uint8_t* ram_at(machine::Board& board, std::uint32_t address) {
    const std::uint32_t p = address & 0x1FFFFFFF;
    if (p >= machine::SDRAM_BASE && p - machine::SDRAM_BASE < board.sdram.size())
        return board.sdram.data() + (p - machine::SDRAM_BASE);
    if (p >= machine::AREA2_BASE && p - machine::AREA2_BASE < board.area2_ram.size())
        return board.area2_ram.data() + (p - machine::AREA2_BASE);
    return nullptr;
}

// A board whose flash (1 MiB of 0xFF) and RAM hold the placed snippets.
inline std::unique_ptr<machine::Board> board_with(bool nq, std::span<const Place> places) {
    std::vector<std::uint8_t> flash(FLASH_SIZE, 0xFF);
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> in_ram;
    for (const Place& p : places) {
        std::vector<std::uint8_t> bytes = snippet(p.snippet);
        const std::uint32_t phys = p.address & 0x1FFFFFFF;
        if (phys < FLASH_SIZE) {
            EXPECT_LE(phys + bytes.size(), FLASH_SIZE);
            std::copy(bytes.begin(), bytes.end(), flash.begin() + phys);
        } else {
            in_ram.emplace_back(p.address, std::move(bytes));
        }
    }
    auto board = std::make_unique<machine::Board>(
        std::move(flash), nq ? machine::Model::Nq : machine::Model::Base, std::nullopt);
    for (const auto& [address, bytes] : in_ram) {
        std::uint8_t* p = ram_at(*board, address);
        EXPECT_NE(p, nullptr) << std::hex << address;
        if (p) std::copy(bytes.begin(), bytes.end(), p);
    }
    return board;
}

inline std::unique_ptr<machine::Board> plain_board() { return board_with(false, {}); }

// Little-endian instruction words in RAM.
inline void put_words(machine::Board& board, std::uint32_t address,
                      std::initializer_list<std::uint16_t> words) {
    for (std::uint16_t w : words) {
        std::uint8_t* p = ram_at(board, address);
        ASSERT_NE(p, nullptr);
        p[0] = std::uint8_t(w);
        p[1] = std::uint8_t(w >> 8);
        address += 2;
    }
}

}  // namespace jit_test
