/*
 * Turns the patch in RAM into data-set bytes and keeps them current. read() walks IMAGE_BLOCKS and
 * asks image_entry() for each address, storing one entry vector per block key. apply_dt1() then
 * overwrites entries in those vectors without resizing them, so on an image that read() has not
 * filled it changes nothing.
 */
#include "engine/sysex_image.h"

#include "engine/param_table.h"

namespace kwo_engine {

ImageEntry image_entry(std::span<const uint8_t> ram, const ParamBlock& block, uint32_t j) {
    uint32_t param = block.first + j;
    auto e = locate(ram, param);
    if (!e) return std::nullopt;
    if (!e->desc.range_checked()) return std::nullopt;
    auto raw = raw_field(ram, e->desc, block.base - AREA2_P1_BASE);
    if (!raw) return std::nullopt;
    if (e->desc.width_code < 0) {
        // A value split into nibbles: the number carrying the descriptor holds
        // the least significant nibble, the continuation numbers before it
        // the more significant ones.
        uint32_t k = e->number - param;
        // With raw 0x1A3, the number two before the carrier has k = 2 and yields 0x1.
        return static_cast<uint8_t>((*raw >> (4 * k)) & 0x0F);
    }
    // A biased value is centred on 64: bias 1024 and raw 1030 give 70. A raw more than 64 below
    // the bias wraps to a huge unsigned number, so the single test below rejects both ends.
    uint32_t v = e->desc.bias == 0 ? *raw : *raw - e->desc.bias + 64;
    if (v < 128) return static_cast<uint8_t>(v);
    return std::nullopt;
}

SysexImage SysexImage::read(std::span<const uint8_t> ram) {
    SysexImage img;
    for (const ParamBlock& b : IMAGE_BLOCKS) {
        std::vector<ImageEntry> entries(b.count);
        for (uint32_t j = 0; j < b.count; ++j) entries[j] = image_entry(ram, b, j);
        img.blocks_[BlockKey{0x10, 0x00, b.id}] = std::move(entries);
    }
    return img;
}

std::optional<std::span<const ImageEntry>> SysexImage::block(const BlockKey& key) const {
    auto it = blocks_.find(key);
    if (it == blocks_.end()) return std::nullopt;
    return std::span<const ImageEntry>(it->second);
}

void SysexImage::apply_dt1(std::span<const uint8_t> m) {
    const size_t len = m.size();
    if (len < 12 || m[0] != 0xF0 || m[1] != 0x41 || m[3] != 0x00 || m[4] != 0x53 || m[5] != 0x12 ||
        m[len - 1] != 0xF7)
        return;
    auto it = blocks_.find(BlockKey{m[6], m[7], m[8]});
    if (it == blocks_.end()) return;
    std::vector<ImageEntry>& entries = it->second;
    size_t o = m[9];
    // An offset past the end must give 0 here, as the unsigned subtraction would wrap.
    size_t room = o > entries.size() ? 0 : entries.size() - o;
    // The 12 bytes that are not data are ten of header and address, the checksum and F7.
    size_t n = std::min(room, len - 12);
    for (size_t i = 0; i < n; ++i) entries[o + i] = m[10 + i];
}

}  // namespace kwo_engine
