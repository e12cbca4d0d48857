#pragma once
// The test OS packed as OS packages: the ROM file (the guest image as a load
// record at the flash base, the version block, the configuration block and the
// blob table of guest/testos_flash.h, the area-2 blobs above them), the disk
// image file (a FAT volume holding two .p00 patches), and the package's forms
// on disk: PREFIX.zip, PREFIX/, PREFIX.flash, PREFIX.nand (NQ) and PREFIX-p00/.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kwo/error.h"

namespace testos_gen {

using Bytes = std::vector<uint8_t>;

struct Options {
    bool base = false;                 // the base model instead of the NQ edition
    bool card_switch = true;           // false: the card key does nothing
    std::optional<uint32_t> bad_slot;  // that user slot's name holds a control character
    uint32_t signature_delay = 0;      // cycles after reset before the signature is written
};

// One area-2 region the guest copies at boot (NQ only).
struct Blob {
    uint32_t kind = 0;  // TESTOS_BLOB_*
    uint32_t area2_offset = 0;
    Bytes bytes;
};

// The descriptor table, the 512 user patches, the system block and the wave table.
kwo::Result<std::vector<Blob>> area2_blobs(const Options& options);

// One user-patch record (5,370 bytes): every parameter at value 0 (raw = its
// bias), the name and the category (parameter 271) as given.
kwo::Result<Bytes> patch_record(const std::string& name, uint32_t category);

// A .p00 file holding patch_record(name, category).
kwo::Result<Bytes> p00_file(const std::string& name, uint32_t category);

// The .p00 files on the disk: (file name, contents).
struct DiskFile {
    std::string name;
    Bytes contents;
};
kwo::Result<std::vector<DiskFile>> disk_files();

// The member files.
struct Members {
    std::string rom_name;
    std::string disk_name;
    Bytes rom;
    Bytes disk;
};
// `guest` is the guest's raw image, placed at flash offset 0.
kwo::Result<Bytes> build_rom(std::span<const uint8_t> guest, const Options& options);
// The compressed disk image file: a FAT volume of 65,536,000 bytes (NQ) or
// 32,768,000 bytes (base) made with mkfs.fat and mcopy.
kwo::Result<Bytes> build_disk(const Options& options);
kwo::Result<Members> build_members(std::span<const uint8_t> guest, const Options& options);

// Writes PREFIX.zip, PREFIX/ (both members), PREFIX.flash (as the package
// reader builds it), PREFIX.nand (NQ: as ssfdc::format makes it with both
// option flags on) and PREFIX-p00/ (the .p00 files on the disk).
kwo::Status write_package(const std::filesystem::path& prefix, std::span<const uint8_t> guest,
                          const Options& options);

}  // namespace testos_gen
