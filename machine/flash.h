#pragma once
// The boot flash: a 16-bit NOR flash with the two-cycle unlock command set.
// Program and erase complete at once.
#include <cstdint>
#include <utility>
#include <vector>

namespace machine {

namespace flash {
enum class State : uint8_t {
    Read = 0,
    Unlock1 = 1,
    Unlock2 = 2,
    Autoselect = 3,
    Program = 4,
    EraseSetup = 5,
    EraseUnlock1 = 6,
    EraseUnlock2 = 7,
};
}  // namespace flash

class Flash {
  public:
    std::vector<uint8_t> data;
    flash::State state = flash::State::Read;
    std::pair<uint16_t, uint16_t> ids{0x0001, 0x22F9};
    bool dirty = false;

    Flash() = default;
    // `image` must have a power-of-two length (the board checks it).
    explicit Flash(std::vector<uint8_t> image);

    uint8_t read8(uint32_t address) const {
        if (state == flash::State::Autoselect) return uint8_t(id_read(address) >> ((address & 1) * 8));
        return data[address & mask()];
    }
    uint16_t read16(uint32_t address) const {
        if (state == flash::State::Autoselect) return id_read(address);
        return array16(address & ~1u);
    }
    uint32_t read32(uint32_t address) const {
        if (state == flash::State::Autoselect) return id_read(address) | uint32_t(id_read(address + 2)) << 16;
        uint32_t a = address & ~1u;
        return array16(a) | uint32_t(array16(a + 2)) << 16;
    }
    void write16(uint32_t address, uint16_t value);

  private:
    uint32_t mask() const { return uint32_t(data.size() - 1); }
    uint16_t array16(uint32_t address) const {
        uint32_t o = address & mask();
        return uint16_t(data[o] | data[o + 1] << 8);
    }
    uint16_t id_read(uint32_t address) const {
        uint32_t index = (address >> 1) & 0xFF;
        return index == 0 ? ids.first : index == 1 ? ids.second : 0;
    }
    void program(uint32_t address, uint16_t value);
    void erase_sector(uint32_t address);
};

}  // namespace machine
