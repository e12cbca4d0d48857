/*
 * Builds the NAND image from a package's logical disk: the disk's size picks the geometry, the
 * disk is formatted with it, and the result is searched for its CIS block. A size without a
 * geometry or a failed format comes back as an error.
 */
#include "engine/setup.h"

namespace kwo_engine::setup {

kwo::Result<NandImage> nand_image(const qforma_pkg::Package& package) {
    auto geometry = ssfdc::Geometry::for_logical_size(package.disk.size());
    if (!geometry)
        return kwo::fail("no SmartMedia geometry matches a %llu-byte disk image",
                         static_cast<unsigned long long>(package.disk.size()));
    auto raw = ssfdc::format(package.disk, *geometry, ssfdc::FormatOptions{1, 1});
    if (!raw) return kwo::fail_with(raw.error().to_error(), "formatting internal disk as SmartMedia");
    NandImage out{std::move(*raw), std::nullopt, *geometry};
    // Searches `out.raw`, because `*raw` has already been moved from.
    out.cis_block = ssfdc::find_cis(out.raw, out.geometry);
    return out;
}

}  // namespace kwo_engine::setup
