#pragma once
// The internal disk as the machine's NAND device holds it: the package's
// logical disk image formatted as a SmartMedia card of the matching size.
#include <cstdint>
#include <optional>
#include <vector>

#include "kwo/error.h"
#include "qforma-pkg/package.h"
#include "ssfdc/ssfdc.h"

namespace kwo_engine::setup {

struct NandImage {
    std::vector<uint8_t> raw;
    std::optional<uint32_t> cis_block;  // the block of zone 0 holding the CIS
    ssfdc::Geometry geometry;
};

// Formats the disk with the first block of zone 0 kept for the CIS and the
// CIS page written.
kwo::Result<NandImage> nand_image(const qforma_pkg::Package& package);

}  // namespace kwo_engine::setup
