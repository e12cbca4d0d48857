#pragma once
// What the package reader's fuzz targets share: a check that stops the run
// with a message, the error of a refused package worked out from its parts,
// and the exercise of a member pair through from_parts.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qforma-pkg/internal.h"
#include "qforma-pkg/package.h"

namespace fuzz {

using qforma_pkg::Bytes;
using qforma_pkg::ByteView;
using qforma_pkg::Member;
using qforma_pkg::PkgError;

[[noreturn]] inline void failed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    std::abort();
}
#define FUZZ_CHECK(cond) ((cond) ? void(0) : ::fuzz::failed(#cond, __FILE__, __LINE__))

inline uint32_t be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// The error from_parts must give for a pair it refuses, from the tags and the
// results of the reader's parts, in the order the package is built.
inline PkgError expected_refusal(ByteView rom, ByteView disk) {
    const auto rom_m = qforma_pkg::rom_model(rom);
    if (!rom_m) return PkgError::bad_magic(Member::Rom);
    const auto disk_m = disk.size() >= 12 ? qforma_pkg::tag_model(disk.data() + 4, false) : std::nullopt;
    if (!disk_m) return PkgError::bad_magic(Member::Disk);
    if (*rom_m != *disk_m) return PkgError::model_mismatch(*rom_m, *disk_m);
    auto flash = qforma_pkg::build_flash_counted(rom);
    if (!flash) return flash.error();
    if (auto logical = qforma_pkg::inflate_sysa(disk); !logical) return logical.error();
    if (flash->records == 0) return PkgError::corrupt(Member::Rom, "no load records");
    FUZZ_CHECK(flash->image.empty());
    return PkgError::corrupt(Member::Rom, "flash image is empty");
}

// from_parts on a pair: a refusal is the one its parts give; a package has
// the model of both tags, a flash image padded to a power of two within the
// flash window, the version read from that image and a disk of the declared
// length.
inline void check_package(ByteView rom, ByteView disk) {
    auto pkg = qforma_pkg::from_parts(rom, disk);
    if (!pkg) {
        FUZZ_CHECK(pkg.error() == expected_refusal(rom, disk));
        return;
    }
    FUZZ_CHECK(qforma_pkg::rom_model(rom) == pkg->model);
    FUZZ_CHECK(qforma_pkg::tag_model(disk.data() + 4, false) == pkg->model);
    FUZZ_CHECK(!pkg->flash.empty() && pkg->flash.size() <= qforma_pkg::MAX_FLASH_SIZE);
    FUZZ_CHECK(std::has_single_bit(pkg->flash.size()));
    FUZZ_CHECK(pkg->version == qforma_pkg::read_version(pkg->flash));
    FUZZ_CHECK(pkg->disk.size() == be32(disk.data() + 20));
}

}  // namespace fuzz
