#pragma once
// The NQ edition's SmartMedia-style NAND disk: pages of 512 data bytes and
// 16 spare bytes, 32 pages to a block. Always ready: program and erase
// complete at once.
#include <array>
#include <cstdint>
#include <vector>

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

}  // namespace machine
