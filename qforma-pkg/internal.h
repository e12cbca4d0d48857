#pragma once
// Helpers shared by the package reader's files.
#include <cstdint>
#include <optional>

#include "qforma-pkg/package.h"

struct zip_source;  // the ZIP reader's source of archive bytes (zip_source_t)

namespace qforma_pkg {

inline constexpr std::size_t TAG_SIZE = 8;

inline uint32_t be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The model named by the 8-byte tag at `p`: "SYRB1   " (ROM) or "SYSA1   "
// (disk) for the base model, "KQ207   " for the NQ edition.
std::optional<Model> tag_model(const uint8_t* p, bool rom);
// The model named by a ROM's leading tag.
std::optional<Model> rom_model(ByteView rom);

struct FlashBuild {
    Bytes image;
    std::size_t records = 0;
};
// build_flash, also telling how many records the table held.
PkgResult<FlashBuild> build_flash_counted(ByteView rom);

// load_zip on an archive read from `source` (a file or a buffer), which stays
// the caller's to free.
PkgResult<MemberPair> scan_zip(zip_source* source);

}  // namespace qforma_pkg
