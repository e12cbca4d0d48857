#pragma once
// The NQ edition's video controller: 131,040 bytes of VRAM (8-bit palette
// indices), 32 byte registers at the top of its 128 KiB window, and a
// 256-entry palette loaded through an index and a data register.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "kwo/record.h"

namespace machine {

namespace video {
inline constexpr uint32_t VRAM_BYTES = 0x1FFE0;
inline constexpr uint32_t WINDOW_BYTES = 0x20000;
inline constexpr unsigned PALETTE_INDEX_REG = 21;
inline constexpr unsigned PALETTE_DATA_REG = 23;
// Palette bytes keep their upper 4 bits; readers widen them to 8.
constexpr uint8_t widen(uint8_t c) { return uint8_t((c & 0xF0) | (c >> 4)); }
}  // namespace video

class Video {
  public:
    std::vector<uint8_t> vram = std::vector<uint8_t>(video::VRAM_BYTES, 0);
    std::array<uint8_t, 32> regs{};
    std::array<uint8_t, 768> palette{};
    uint8_t pal_index = 0;
    uint8_t pal_component = 0;
    uint64_t writes = 0;

    bool operator==(const Video&) const = default;

    uint8_t read8(uint32_t offset) const;
    // The colour 0x00RRGGBB of the VRAM byte at `offset`; beyond VRAM counts as index 0.
    uint32_t colour_at(uint32_t offset) const {
        const unsigned i = offset < video::VRAM_BYTES ? vram[offset] : 0;
        return uint32_t(video::widen(palette[3 * i])) << 16 |
               uint32_t(video::widen(palette[3 * i + 1])) << 8 | video::widen(palette[3 * i + 2]);
    }
    uint16_t read16(uint32_t offset) const { return uint16_t(read8(offset) | read8(offset + 1) << 8); }
    uint32_t read32(uint32_t offset) const { return read16(offset) | uint32_t(read16(offset + 2)) << 16; }
    void write8(uint32_t offset, uint8_t value);
    void write16(uint32_t offset, uint16_t value) {
        write8(offset, uint8_t(value));
        write8(offset + 1, uint8_t(value >> 8));
    }
    void write32(uint32_t offset, uint32_t value) {
        write16(offset, uint16_t(value));
        write16(offset + 2, uint16_t(value >> 16));
    }
};

// Saved form, in member order. VRAM is indexed up to its fixed length (checked
// before it is read) and a palette write goes to byte 3 * index + component.
template <class V>
void fields(V& v, Video& vc) {
    uint64_t n = vc.vram.size();
    v.count(n);
    v.check(n == video::VRAM_BYTES, n, "a VRAM of 131040 bytes");
    if constexpr (!V::writing) {
        if (!v.ok()) return;
        vc.vram.assign(n, 0);
    }
    v.raw(std::span<uint8_t>(vc.vram));
    v(vc.regs);
    v.fixed_seq(vc.palette, "768 palette bytes");
    v(vc.pal_index, vc.pal_component);
    v.check(vc.pal_component < 3, vc.pal_component, "a palette component below 3");
    v(vc.writes);
}

}  // namespace machine
