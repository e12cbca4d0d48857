#pragma once
// The current patch in the form it travels in data-set messages: for every
// synth parameter block, one optional 7-bit byte per address offset. The
// randomiser fills the gaps between nearby writes from it when it merges them
// into one longer message.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "engine/synth_readers.h"

namespace kwo_engine {

// The first three address bytes of a synth data-set message: 10 00 block.
using BlockKey = std::array<uint8_t, 3>;
// A value in data-set form, or nothing when it is not known in that form.
using ImageEntry = std::optional<uint8_t>;

// One parameter block of the patch: its id, P1 base address, first parameter
// number and number of addresses.
struct ParamBlock {
    uint8_t id;
    uint32_t base;
    uint16_t first;
    uint16_t count;
};

// The blocks of the image in reading order: 0x00, 0x02, 0x04, 0x06, then for
// each zone 0x10 + z, 0x20 + 2z, 0x21 + 2z, 0x40 + z, 0x50 + z, 0x60 + z.
constexpr std::array<ParamBlock, 4 + 6 * ZONES> make_image_blocks() {
    std::array<ParamBlock, 4 + 6 * ZONES> v{{
        {0x00, PATCH_COMMON_BASE, 259, 114},
        {0x02, MFX_BASE, 375, 68},
        {0x04, CHORUS_BASE, 508, 35},
        {0x06, REVERB_BASE, 560, 34},
    }};
    size_t i = 4;
    for (int z = 0; z < ZONES; ++z) {
        uint8_t zb = static_cast<uint8_t>(z);
        v[i++] = {static_cast<uint8_t>(0x10 + zb), zone_base(z), 659, 128};
        v[i++] = {static_cast<uint8_t>(0x20 + 2 * zb), zone_env_base(z), 788, 128};
        v[i++] = {static_cast<uint8_t>(0x21 + 2 * zb), zone_env_base(z), 916, 42};
        v[i++] = {static_cast<uint8_t>(0x40 + zb), zone_lfo_base(z), 958, 41};
        v[i++] = {static_cast<uint8_t>(0x50 + zb), zyla_base(z, 0), 999, 66};
        v[i++] = {static_cast<uint8_t>(0x60 + zb), zyla_base(z, 1), 999, 66};
    }
    return v;
}
inline constexpr auto IMAGE_BLOCKS = make_image_blocks();
static_assert(IMAGE_BLOCKS.back().id == 0x6F && IMAGE_BLOCKS.back().base == 0x89C1E5EB + 34 * 15);

class SysexImage {
  public:
    // Builds the image from area-2 RAM; the caller has checked the OS signature.
    static SysexImage read(std::span<const uint8_t> ram);

    std::optional<std::span<const ImageEntry>> block(const BlockKey& key) const;
    // Updates the image with a synth data-set message; anything that is not
    // one, or addresses no block of the image, is ignored. The device byte and
    // the checksum are not checked. Data past the end of the block is dropped.
    void apply_dt1(std::span<const uint8_t> message);

    const std::map<BlockKey, std::vector<ImageEntry>>& blocks() const { return blocks_; }
    bool operator==(const SysexImage&) const = default;

  private:
    std::map<BlockKey, std::vector<ImageEntry>> blocks_;
};

// The data-set form of parameter first + j of a block read from RAM.
ImageEntry image_entry(std::span<const uint8_t> ram, const ParamBlock& block, uint32_t j);

}  // namespace kwo_engine
