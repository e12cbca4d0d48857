// The flash ROM file: tag, load-record table and the flash image built from it.
#include <algorithm>
#include <cstring>

#include "qforma-pkg/internal.h"
#include "qforma-pkg/package.h"

namespace qforma_pkg {
namespace {

constexpr std::size_t TABLE_START = 16;
constexpr std::size_t RECORD_SIZE = 16;
constexpr std::size_t VERSION_TAG_OFFSET = 0x30004;
constexpr std::size_t VERSION_OFFSET = 0x3000E;
constexpr std::size_t VERSION_MIN_IMAGE = VERSION_OFFSET + 4;

SyrbRecord decode_record(const uint8_t* p) {
    SyrbRecord r;
    r.load_address = be32(p);
    r.length = be32(p + 4);
    r.checksum = be16(p + 8);
    r.flags = be16(p + 10);
    r.file_offset = be32(p + 12);
    return r;
}

}  // namespace

std::optional<Model> rom_model(ByteView rom) {
    if (rom.size() < TAG_SIZE) return std::nullopt;
    return tag_model(rom.data(), /*rom=*/true);
}

PkgResult<std::vector<SyrbRecord>> parse_syrb(ByteView rom) {
    if (rom.size() < TABLE_START || !rom_model(rom)) return std::unexpected(PkgError::bad_magic(Member::Rom));
    std::vector<SyrbRecord> records;
    // A tagged file of 16 to 31 bytes has no room for a record and yields an empty list, not an
    // error.
    if (rom.size() >= TABLE_START + RECORD_SIZE) {
        // The table ends at an all-zero slot, at the end of the file or where
        // the first data begins.
        uint64_t limit = UINT64_MAX;
        // The limit can shrink while the loop runs: if the first record's data starts at offset
        // 48, the slots at 16 and 32 are read and 48 is not.
        for (uint64_t off = TABLE_START; off < limit && off + RECORD_SIZE <= rom.size(); off += RECORD_SIZE) {
            const uint8_t* p = rom.data() + off;
            if (std::all_of(p, p + RECORD_SIZE, [](uint8_t b) { return b == 0; })) break;
            records.push_back(decode_record(p));
            // A record with flags set has no data in the file, so its offset must not shorten the
            // table.
            if (records.back().flags == 0) limit = std::min<uint64_t>(limit, records.back().file_offset);
        }
    }
    for (const SyrbRecord& r : records) {
        // The sum is taken in 64 bits; an offset of 0xFFFFFFF0 with length 0x20 would wrap to 0x10
        // in 32 bits and pass.
        if (r.flags == 0 && uint64_t{r.file_offset} + r.length > rom.size())
            return std::unexpected(PkgError::truncated(Member::Rom));
    }
    return records;
}

PkgResult<FlashBuild> build_flash_counted(ByteView rom) {
    auto records = parse_syrb(rom);
    if (!records) return std::unexpected(records.error());
    uint64_t end = FLASH_BASE;
    for (const SyrbRecord& r : *records) {
        if (r.load_address < FLASH_BASE)
            return std::unexpected(PkgError::corrupt(Member::Rom, "load address below flash base"));
        // Records with flags set count too, so a region left erased can still lengthen the image.
        end = std::max(end, uint64_t{r.load_address} + r.length);
    }
    const uint64_t size = end - FLASH_BASE;
    // Tested before the allocation below, since a record's length can claim up to 4 GiB.
    if (size > MAX_FLASH_SIZE)
        return std::unexpected(PkgError::corrupt(Member::Rom, "flash image larger than 64 MiB"));
    FlashBuild out;
    out.records = records->size();
    out.image.assign(size, 0xFF);
    // Records are copied in table order, so where two overlap the later one wins.
    for (std::size_t i = 0; i < records->size(); ++i) {
        const SyrbRecord& r = (*records)[i];
        if (r.flags != 0) continue;  // region left erased
        const uint8_t* src = rom.data() + r.file_offset;
        uint32_t sum = 0;
        for (uint32_t k = 0; k < r.length; ++k) sum += src[k];
        // Only the low 16 bits count: 300 bytes of 0xFF add up to 0x12AD4 and give 0x2AD4.
        const uint16_t actual = static_cast<uint16_t>(sum);
        if (actual != r.checksum) return std::unexpected(PkgError::checksum(i, r.checksum, actual));
        if (r.length) std::memcpy(out.image.data() + (r.load_address - FLASH_BASE), src, r.length);
    }
    return out;
}

PkgResult<Bytes> build_flash(ByteView rom) {
    auto built = build_flash_counted(rom);
    if (!built) return std::unexpected(built.error());
    return std::move(built->image);
}

std::optional<std::string> read_version(ByteView flash) {
    // The four version characters at 0x3000E end at 0x30012, so an image shorter than that has no
    // version to read.
    if (flash.size() < VERSION_MIN_IMAGE) return std::nullopt;
    if (!tag_model(flash.data() + VERSION_TAG_OFFSET, /*rom=*/true)) return std::nullopt;
    const uint8_t* v = flash.data() + VERSION_OFFSET;
    if (!std::all_of(v, v + 4, [](uint8_t b) { return b >= 0x20 && b <= 0x7E; })) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(v), 4);
}

}  // namespace qforma_pkg
