#pragma once
// The boot flash: a 16-bit NOR flash with the two-cycle unlock command set.
// Program and erase complete at once.
#include <bit>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "kwo/record.h"

namespace machine {

namespace flash {
// The largest image area 0 can map.
inline constexpr size_t MAX_BYTES = 0x04000000;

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

    bool operator==(const Flash&) const = default;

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

// Saved form: contents, command state, ids, dirty. Offsets are reduced with the
// length as a mask and halfwords read two bytes, so the length must be a power
// of two from 2 bytes up to the 64 MiB of area 0; it is checked before the
// contents are read.
template <class V>
void fields(V& v, Flash& f) {
    uint64_t n = f.data.size();
    v.count(n);
    v.check(n >= 2 && n <= flash::MAX_BYTES && std::has_single_bit(n), n,
            "a flash image of a power-of-two length from 2 bytes to 64 MiB");
    if constexpr (!V::writing) {
        if (!v.ok()) return;
        f.data.assign(n, 0);
    }
    v.raw(std::span<uint8_t>(f.data));
    v.enumeration(f.state, 8);
    v(f.ids, f.dirty);
}

}  // namespace machine
