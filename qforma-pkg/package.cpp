// Building the package from its two member files.
#include "qforma-pkg/package.h"

#include "kwo/bytes.h"

#include <openssl/evp.h>

#include <bit>
#include <string_view>

#include "kwo/bytes.h"
#include "kwo/fatal.h"
#include "qforma-pkg/internal.h"

namespace qforma_pkg {
namespace {

// The digests of the two files of each release. They are not known to this
// build (no release file was ever at hand), so the rows match nothing yet.
// clang-format off
constexpr KnownBuild KNOWN_BUILDS[] = {
    {"Q-Forma OS 2.00",    "", "", Model::QForma},
    {"Q-Forma NQ OS 2.02", "", "", Model::QFormaNq},
};
// clang-format on

// Pads the flash image with 0xFF to the power of two the board maps.
PkgResult<void> pad_flash(Bytes& flash, std::size_t records) {
    if (records == 0) return std::unexpected(PkgError::corrupt(Member::Rom, "no load records"));
    if (flash.empty()) return std::unexpected(PkgError::corrupt(Member::Rom, "flash image is empty"));
    if (flash.size() > MAX_FLASH_SIZE)
        return std::unexpected(PkgError::corrupt(Member::Rom, "flash image larger than 64 MiB"));
    flash.resize(std::bit_ceil(flash.size()), 0xFF);
    return {};
}

}  // namespace

std::span<const KnownBuild> known_builds() { return KNOWN_BUILDS; }

std::string sha256_hex(ByteView bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len != 32)
        kwo::fatal("SHA-256 digest failed");
    return kwo::hex_lower(std::span<const uint8_t>(digest, len));
}

const char* match_build(std::span<const KnownBuild> table, Model model, std::string_view rom_sha256,
                        std::string_view disk_sha256) {
    for (const KnownBuild& b : table) {
        if (b.model == model && rom_sha256 == b.rom_sha256 && disk_sha256 == b.disk_sha256) return b.label;
    }
    return nullptr;
}

PkgResult<Package> from_parts(ByteView rom, ByteView disk) {
    const auto rom_m = rom_model(rom);
    if (!rom_m) return std::unexpected(PkgError::bad_magic(Member::Rom));
    const auto disk_m =
        disk.size() >= 4 + TAG_SIZE ? tag_model(disk.data() + 4, /*rom=*/false) : std::nullopt;
    if (!disk_m) return std::unexpected(PkgError::bad_magic(Member::Disk));
    if (*rom_m != *disk_m) return std::unexpected(PkgError::model_mismatch(*rom_m, *disk_m));

    auto flash = build_flash_counted(rom);
    if (!flash) return std::unexpected(flash.error());
    Package pkg;
    pkg.model = *rom_m;
    pkg.version = read_version(flash->image);
    auto logical = inflate_sysa(disk);
    if (!logical) return std::unexpected(logical.error());
    pkg.disk = std::move(*logical);
    pkg.label = match_build(known_builds(), pkg.model, sha256_hex(rom), sha256_hex(disk));
    if (auto padded = pad_flash(flash->image, flash->records); !padded)
        return std::unexpected(padded.error());
    pkg.flash = std::move(flash->image);
    return pkg;
}

}  // namespace qforma_pkg
