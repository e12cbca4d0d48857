/*
 * Turns a package path into report text by loading the two members, parsing them and laying the
 * disk out as a SmartMedia card. Lines are added to the output as facts become known, and the
 * first failure sets the error text and status 1 and returns. A failed report can thus still carry
 * the lines gathered before it.
 */
#include "info.h"

#include <system_error>

#include "kwo/strfmt.h"
#include "qforma-pkg/package.h"
#include "ssfdc/ssfdc.h"

namespace qforma_pkg::info {

Report describe(const std::filesystem::path& path) {
    Report rep;
    std::error_code ec;
    // With the error_code overload a missing path yields false instead of throwing, so it goes on
    // to load_zip, whose error is reported.
    const bool folder = std::filesystem::is_directory(path, ec);  // follows a link to a folder
    auto members = folder ? load_dir(path) : load_zip(path);
    if (!members) {
        rep.err = members.error().display();
        rep.status = 1;
        return rep;
    }
    auto pkg = from_parts(members->first, members->second);
    if (!pkg) {
        rep.err = pkg.error().display();
        rep.status = 1;
        return rep;
    }
    rep.out += kwo::strfmt("model: %s\n", debug_text(pkg->model));
    rep.out += kwo::strfmt("flash size: %zu bytes\n", pkg->flash.size());
    rep.out += kwo::strfmt("version: %s\n", pkg->version ? pkg->version->c_str() : "none");
    rep.out += kwo::strfmt("build: %s\n", pkg->label ? pkg->label : "unknown");
    // Hashes are taken over the members as loaded, not over the unpacked flash and disk.
    rep.out += kwo::strfmt("rom sha256: %s\n", sha256_hex(members->first).c_str());
    rep.out += kwo::strfmt("disk sha256: %s\n", sha256_hex(members->second).c_str());
    rep.out += kwo::strfmt("disk size: %zu bytes\n", pkg->disk.size());
    const auto geometry = ssfdc::Geometry::for_logical_size(pkg->disk.size());
    if (!geometry) {
        rep.out += "disk geometry: none\n";
        rep.err = kwo::strfmt("disk image of %zu bytes fits no SmartMedia geometry", pkg->disk.size());
        rep.status = 1;
        return rep;
    }
    const ssfdc::Geometry& g = *geometry;
    rep.out += kwo::strfmt(
        "disk geometry: %u zones, %u physical and %u logical blocks per zone, %u pages per block\n", g.zones,
        g.phys_blocks_per_zone, g.log_blocks_per_zone, g.pages_per_block);
    // The raw card image is built only to look for the CIS block in it, and is then dropped.
    auto raw = ssfdc::format(pkg->disk, g, ssfdc::FormatOptions{1, 1});
    if (!raw) {
        rep.err = raw.error().display();
        rep.status = 1;
        return rep;
    }
    const auto cis = ssfdc::find_cis(*raw, g);
    // Tests for presence, not for a nonzero number: block 0 is a valid answer. A missing CIS block
    // leaves the status at 0.
    if (cis)
        rep.out += kwo::strfmt("cis block: %u\n", *cis);
    else
        rep.out += "cis block: none\n";
    return rep;
}

}  // namespace qforma_pkg::info
