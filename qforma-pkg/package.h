#pragma once
// The user's OS package (a ZIP archive or a folder holding the flash ROM file
// and the disk image file) turned into the board's flash image, the logical
// internal-disk image and the model. Plain functions; nothing keeps state.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kwo/error.h"

namespace qforma_pkg {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

enum class Model : uint8_t { QForma = 0, QFormaNq = 1 };
// "QForma" or "QFormaNq".
const char* debug_text(Model m);

enum class Member : uint8_t { Rom = 0, Disk = 1 };
// "Q-Forma.rom or Q-FormaNQ.rom" / "Q-FormaDiskImage.bin or Q-FormaNQDiskImage.bin".
const char* member_text(Member m);

// Base of the flash window: image byte i is address FLASH_BASE + i.
inline constexpr uint32_t FLASH_BASE = 0xA0000000u;
// The flash window ends below 0x04000000: the largest image the board maps.
inline constexpr uint64_t MAX_FLASH_SIZE = 64ull << 20;
// The largest disk geometry's logical size.
inline constexpr uint64_t MAX_DISK_SIZE = 65'536'000;
// The largest member files accepted: a disk file holds at most its header and
// a stream no longer than the largest disk; a ROM holds its record table and
// the data of an image of at most MAX_FLASH_SIZE, with room for overlaps.
inline constexpr uint64_t MAX_DISK_FILE = 28 + MAX_DISK_SIZE;
inline constexpr uint64_t MAX_ROM_FILE = 2 * MAX_FLASH_SIZE;

struct SyrbRecord {
    uint32_t load_address = 0;
    uint32_t length = 0;
    uint32_t file_offset = 0;
    uint16_t checksum = 0;
    uint16_t flags = 0;
    bool operator==(const SyrbRecord&) const = default;
};

struct KnownBuild {
    const char* label;
    const char* rom_sha256;
    const char* disk_sha256;
    Model model;
};

// The recognised releases, searched in order.
std::span<const KnownBuild> known_builds();

struct Package {
    Bytes flash;
    Bytes disk;
    std::optional<std::string> version;
    const char* label = nullptr;  // absent when null
    Model model = Model::QForma;
};

struct PkgError {
    enum class Kind : uint8_t {
        Io,
        Zip,
        BadMagic,
        Truncated,
        Checksum,
        MissingMember,
        AmbiguousPackage,
        ModelMismatch,
        SizeMismatch,
        Corrupt,
        Inflate,
    };
    Kind kind = Kind::Io;
    std::string detail;          // Io, Zip, Inflate: the wrapped error's description
    Member file = Member::Rom;   // BadMagic, Truncated, MissingMember, Corrupt
    std::size_t index = 0;       // Checksum
    Model rom = Model::QForma;   // ModelMismatch
    Model disk = Model::QForma;  // ModelMismatch
    uint64_t expected = 0;       // Checksum: the record's checksum; SizeMismatch: the declared length
    uint64_t actual = 0;         // Checksum: the computed sum; SizeMismatch: the bytes obtained
    const char* reason = "";     // Corrupt

    static PkgError io(std::string description);
    static PkgError zip(std::string description);
    static PkgError bad_magic(Member file);
    static PkgError truncated(Member file);
    static PkgError checksum(std::size_t index, uint16_t expected, uint16_t actual);
    static PkgError missing_member(Member file);
    static PkgError ambiguous_package();
    static PkgError model_mismatch(Model rom, Model disk);
    static PkgError size_mismatch(uint64_t expected, uint64_t actual);
    static PkgError corrupt(Member file, const char* reason);
    static PkgError inflate(std::string description);

    // The text shown to users.
    std::string display() const;
    // The wrapped error's description for Io and Zip; nothing for the others.
    std::optional<std::string> source() const;
    kwo::Error to_error() const { return kwo::Error(display()); }
    bool operator==(const PkgError& o) const { return kind == o.kind && display() == o.display(); }
};

template <class T>
using PkgResult = std::expected<T, PkgError>;

// The ROM bytes and the disk bytes of a package.
using MemberPair = std::pair<Bytes, Bytes>;

// One optional path for each (model, member): index model * 2 + member.
using MemberSlots = std::array<std::optional<std::filesystem::path>, 4>;
inline std::size_t slot_index(Model m, Member k) { return std::size_t(m) * 2 + std::size_t(k); }

std::optional<std::pair<Model, Member>> classify(std::string_view name);
PkgResult<void> find_members(const std::filesystem::path& folder, MemberSlots& slots);
PkgResult<MemberPair> load_dir(const std::filesystem::path& folder);
PkgResult<MemberPair> load_zip(const std::filesystem::path& archive);

PkgResult<std::vector<SyrbRecord>> parse_syrb(ByteView rom);
PkgResult<Bytes> build_flash(ByteView rom);
std::optional<std::string> read_version(ByteView flash);
PkgResult<Bytes> inflate_sysa(ByteView disk);
std::string sha256_hex(ByteView bytes);
// The label of the first row of `table` matching the model and both digests.
const char* match_build(std::span<const KnownBuild> table, Model model, std::string_view rom_sha256,
                        std::string_view disk_sha256);

PkgResult<Package> from_parts(ByteView rom, ByteView disk);

}  // namespace qforma_pkg
