#pragma once
// Loads a static little-endian SH ELF32 executable into guest memory.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kwo/error.h"

namespace sh4::tools {

struct LoadedImage {
    uint32_t entry = 0;
    uint32_t lowest = 0;   // lowest physical address a segment occupies
    uint32_t highest = 0;  // one past the highest
};

// Physical addresses a program may occupy: everything below `limit` (the
// runner keeps its stack above it). Rejects anything that is not a static
// little-endian SH executable, or whose segments fall outside the file or
// outside [0, limit). `memory` receives the segments at their physical
// addresses (the virtual address with its top three bits cleared); nothing
// is written unless the whole file is acceptable.
kwo::Result<LoadedImage> load_elf(std::span<const uint8_t> file, uint8_t* memory, uint32_t limit);

kwo::Result<std::vector<uint8_t>> read_file(const std::string& path);

}  // namespace sh4::tools
