#pragma once
// The NQ edition's SmartMedia-style NAND disk: pages of 512 data bytes and
// 16 spare bytes, 32 pages to a block. Always ready: program and erase
// complete at once.
#include <array>
#include <cstdint>
#include <vector>

#include "kwo/record.h"

namespace machine {

namespace nand {

inline constexpr uint32_t PAGE_BYTES = 528;
inline constexpr uint32_t PAGES_PER_BLOCK = 32;

enum class Mode : uint8_t {
    Idle = 0,
    ReadId = 1,  // with the position of the next ID byte
    ReadStatus = 2,
    ReadAddress = 3,
    ReadData = 4,
    ProgramAddress = 5,
    ProgramData = 6,
    EraseAddress = 7,
    EraseConfirm = 8,
};

enum class Pointer : uint8_t { FirstHalf = 0, SecondHalf = 1, Spare = 2 };

// Address cycles that complete an address in `mode` on a device of `page_count` pages.
constexpr unsigned address_cycles(Mode mode, uint64_t page_count) {
    const bool large = page_count > 65536;
    if (mode == Mode::EraseAddress) return large ? 3 : 2;
    return large ? 4 : 3;
}

constexpr bool collects_address(Mode mode) {
    return mode == Mode::ReadAddress || mode == Mode::ProgramAddress || mode == Mode::EraseAddress;
}

}  // namespace nand

class Nand {
  public:
    std::vector<uint8_t> image;
    std::array<uint8_t, 2> id_bytes{0xEC, 0x76};
    uint64_t page_count = 0;
    bool dirty = false;
    nand::Mode mode = nand::Mode::Idle;
    uint64_t id_position = 0;  // the value of ReadId
    nand::Pointer pointer = nand::Pointer::FirstHalf;
    uint64_t page = 0;
    uint64_t column = 0;
    std::array<uint8_t, 4> address_bytes{};
    uint64_t address_count = 0;
    std::array<uint8_t, nand::PAGE_BYTES> page_buffer;

    Nand() { page_buffer.fill(0xFF); }
    // `raw` is a non-zero multiple of 32 pages (the board checks it).
    explicit Nand(std::vector<uint8_t> raw)
        : image(std::move(raw)), page_count(image.size() / nand::PAGE_BYTES) {
        page_buffer.fill(0xFF);
    }

    bool operator==(const Nand&) const = default;

    void command(uint8_t byte);
    void address(uint8_t byte);
    // The device side of one data-port byte.
    uint8_t read_byte();
    void write_byte(uint8_t byte);

  private:
    unsigned cycles_needed() const;
    uint64_t row_from(unsigned first) const;
};

// Saved form, in member order except that the ID position is the field of the
// ReadId mode and follows the mode's index. A restored device is checked so that
// reads, programs and erases stay inside the image and the address cycles inside
// their four bytes.
template <class V>
void fields(V& v, Nand& n) {
    using nand::PAGE_BYTES;
    v(n.image, n.id_bytes, n.page_count);
    v.check(n.page_count != 0 && n.page_count % nand::PAGES_PER_BLOCK == 0, n.page_count,
            "a NAND page count that is a non-zero multiple of 32");
    v.check(n.image.size() % PAGE_BYTES == 0 && n.image.size() / PAGE_BYTES == n.page_count, n.image.size(),
            "a NAND image of the page count times 528 bytes");
    v(n.dirty);
    v.enumeration(n.mode, 9);
    if (n.mode == nand::Mode::ReadId) v(n.id_position);
    v.enumeration(n.pointer, 3);
    v(n.page);
    v.check(n.page < n.page_count, n.page, "a NAND page below the page count");
    v(n.column);
    v.check(n.mode != nand::Mode::ReadData || n.column < PAGE_BYTES, n.column,
            "a NAND column below 528 while reading");
    v(n.address_bytes, n.address_count);
    v.check(n.address_count <= n.address_bytes.size(), n.address_count, "a NAND address count of at most 4");
    v.check(!nand::collects_address(n.mode) || n.address_count < nand::address_cycles(n.mode, n.page_count),
            n.address_count, "a NAND address count below the cycles of an address");
    v.fixed_seq(n.page_buffer, "an array of the expected length");
}

}  // namespace machine
