// The ROM file: its record table, the flash image built from it, the version
// read from the image and the package made with a small disk image. Input: a
// selector byte (bit 0: a disk of the other model than the ROM's tag names),
// then the ROM file.
#include <zlib.h>

#include <algorithm>

#include "qforma-pkg/fuzz/fuzz_check.h"

namespace {

using namespace fuzz;
using qforma_pkg::FLASH_BASE;
using qforma_pkg::Model;
using qforma_pkg::SyrbRecord;

// A disk image of 1 KiB whose header carries `tag`.
Bytes small_disk(const char* tag) {
    Bytes logical(1024);
    for (std::size_t i = 0; i < logical.size(); ++i) logical[i] = uint8_t(i * 7);
    uLongf len = compressBound(logical.size());
    Bytes stream(len);
    if (compress2(stream.data(), &len, logical.data(), logical.size(), 9) != Z_OK) std::abort();
    Bytes disk = {0, 0, 0, 0x10};
    disk.insert(disk.end(), tag, tag + 8);
    disk.resize(20, 0);
    for (uint32_t v : {uint32_t(logical.size()), uint32_t(len)})
        for (int s = 24; s >= 0; s -= 8) disk.push_back(uint8_t(v >> s));
    disk.insert(disk.end(), stream.begin(), stream.begin() + len);
    return disk;
}

const Bytes& disk_of(Model m) {
    static const Bytes base = small_disk("SYSA1   ");
    static const Bytes nq = small_disk("KQ207   ");
    return m == Model::QFormaNq ? nq : base;
}

// The records read from the table are the slots behind the tag, each data
// record's bytes lie within the file, and a refusal is for the tag or for
// data beyond the file.
void check_records(ByteView rom, const qforma_pkg::PkgResult<std::vector<SyrbRecord>>& records) {
    if (!records) {
        const bool tagged = rom.size() >= 16 && qforma_pkg::rom_model(rom);
        FUZZ_CHECK(records.error() ==
                   (tagged ? PkgError::truncated(Member::Rom) : PkgError::bad_magic(Member::Rom)));
        return;
    }
    FUZZ_CHECK(16 + 16 * records->size() <= rom.size());
    for (std::size_t i = 0; i < records->size(); ++i) {
        const SyrbRecord& r = (*records)[i];
        const uint8_t* slot = rom.data() + 16 + 16 * i;
        FUZZ_CHECK(r.load_address == be32(slot) && r.length == be32(slot + 4) &&
                   r.file_offset == be32(slot + 12));
        FUZZ_CHECK(r.flags != 0 || uint64_t{r.file_offset} + r.length <= rom.size());
    }
}

// The image reaches the end of the furthest record and no further, and the
// last data record's bytes stand at its address (nothing later overwrites them).
void check_flash(ByteView rom, const std::vector<SyrbRecord>& records, const Bytes& flash) {
    FUZZ_CHECK(flash.size() <= qforma_pkg::MAX_FLASH_SIZE);
    uint64_t end = FLASH_BASE;
    for (const SyrbRecord& r : records) end = std::max(end, uint64_t{r.load_address} + r.length);
    FUZZ_CHECK(flash.size() == end - FLASH_BASE);
    auto last =
        std::find_if(records.rbegin(), records.rend(), [](const SyrbRecord& r) { return r.flags == 0; });
    if (last != records.rend() && last->length)
        FUZZ_CHECK(std::memcmp(flash.data() + (last->load_address - FLASH_BASE),
                               rom.data() + last->file_offset, last->length) == 0);
    if (auto version = qforma_pkg::read_version(flash)) {
        FUZZ_CHECK(flash.size() >= 0x30012 && version->size() == 4);
        FUZZ_CHECK(std::memcmp(version->data(), flash.data() + 0x3000E, 4) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool other_model = data[0] & 1;
    const ByteView rom(data + 1, size - 1);

    const auto records = qforma_pkg::parse_syrb(rom);
    check_records(rom, records);
    {
        const auto flash = qforma_pkg::build_flash(rom);
        if (!records) {
            FUZZ_CHECK(!flash && flash.error() == records.error());
        } else if (flash) {
            check_flash(rom, *records, *flash);
        } else {
            const auto kind = flash.error().kind;
            FUZZ_CHECK(kind == PkgError::Kind::Corrupt || kind == PkgError::Kind::Checksum);
            FUZZ_CHECK(kind != PkgError::Kind::Checksum || flash.error().index < records->size());
        }
    }
    const Model model = qforma_pkg::rom_model(rom).value_or(Model::QForma);
    const bool nq = (model == Model::QFormaNq) != other_model;
    check_package(rom, disk_of(nq ? Model::QFormaNq : Model::QForma));
    return 0;
}
