#pragma once
// Synthetic OS packages for the tests: tagged ROM files with load records,
// compressed disk images (from FAT images made with mkfs.fat and mtools), and
// archives made with Info-ZIP zip and Python's zipfile. Every name and path is
// the test's own; no instrument file is used.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qforma-pkg/package.h"

namespace pkg_gen {

using qforma_pkg::Bytes;
using qforma_pkg::ByteView;
namespace fs = std::filesystem;

inline constexpr std::string_view ROM_TAG_BASE = "SYRB1   ";
inline constexpr std::string_view DISK_TAG_BASE = "SYSA1   ";
inline constexpr std::string_view TAG_NQ = "KQ207   ";

struct Record {
    uint32_t load_address = qforma_pkg::FLASH_BASE;
    Bytes data;  // written behind the table (data records)
    uint16_t flags = 0;
    std::optional<uint16_t> checksum;     // default: the true sum
    std::optional<uint32_t> length;       // default: data.size()
    std::optional<uint32_t> file_offset;  // default: where the data lands
};

Record data_record(uint32_t load_address, Bytes data);
Record flagged_record(uint32_t load_address, uint32_t length, uint32_t file_offset, uint16_t flags = 1);

// Tag, 8 filler bytes, the records' table, an all-zero end slot, then the data.
Bytes make_rom(std::string_view tag, const std::vector<Record>& records);

// A ROM whose image carries the version tag at 0x30004 and `version` at 0x3000E.
Bytes make_versioned_rom(std::string_view tag, std::string_view version, std::size_t image_size);

struct DiskHeader {
    std::optional<uint32_t> uncompressed;  // default: logical.size()
    std::optional<uint32_t> compressed;    // default: the stream's length
};
// 00 00 00 10, the tag, 8 filler bytes, the lengths and the zlib stream, then `trailer`.
Bytes make_disk(std::string_view tag, ByteView logical, DiskHeader header = {}, ByteView trailer = {});
Bytes zlib_compress(ByteView data);

uint16_t sum16(ByteView data);

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(std::string_view rel) const { return path_ / rel; }

  private:
    fs::path path_;
};

void write_file(const fs::path& path, ByteView bytes);
Bytes read_file(const fs::path& path);

// Runs a shell command; its exit status.
int run(const std::string& command);
std::string quote(const std::string& s);

// Tools found at configure time; empty when missing.
std::string zip_tool();
std::string python_tool();
std::string mkfs_fat_tool();
std::string mcopy_tool();

// A FAT image of `size` bytes made with mkfs.fat, holding `files` (name on the
// FAT volume, contents) copied in with mcopy.
struct FatFile {
    std::string name;
    Bytes contents;
};
std::optional<Bytes> make_fat_image(uint64_t size, const std::vector<FatFile>& files);

// An archive made with Python's zipfile: each entry's name, contents and method
// ("stored", "deflated" or "bzip2").
struct ZipEntry {
    std::string name;
    Bytes contents;
    std::string method = "deflated";
};
// `streamed` writes through a pipe, so that every entry carries a data descriptor.
bool python_zip(const fs::path& archive, const std::vector<ZipEntry>& entries, bool streamed = false);

}  // namespace pkg_gen
