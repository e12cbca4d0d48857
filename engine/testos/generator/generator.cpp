/*
 * Makes a complete OS package out of a guest image and generated patch data. A zeroed scratch copy
 * of area-2 RAM is laid out first, and the patch records and the descriptor blob are cut from it.
 * build_rom() places code, header and blobs at fixed flash offsets, while build_disk() wraps the
 * .p00 files in a FAT volume. write_package() drives both through build_members(), reads the
 * result back with the package reader and writes the various output forms, passing the first error
 * up.
 */
#include "generator.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <system_error>

#include "engine/catalog.h"
#include "engine/machine_memory.h"
#include "engine/p00.h"
#include "engine/param_table.h"
#include "engine/synth_readers.h"
#include "engine/testos/layout.h"
#include "qforma-pkg/package.h"
#include "qforma-pkg/tests/pkg_gen.h"
#include "ssfdc/ssfdc.h"
#include "testos_flash.h"

namespace testos_gen {
namespace {

namespace fs = std::filesystem;
using namespace kwo_engine;

// The current patch and the system block, as area-2 offsets.
constexpr uint32_t USER_SLOTS = 512;
// Parameter blocks are given as P1 addresses; subtracting the area's base turns them into indexes
// into the scratch RAM.
constexpr uint32_t CURRENT_PATCH_OFFSET = PATCH_COMMON_BASE - AREA2_P1_BASE;
constexpr uint32_t SYSTEM_OFFSET = SYSTEM_BASE - AREA2_P1_BASE;
constexpr uint32_t SYSTEM_BYTES = 2;  // bank (3 bits) and number (7 bits)
constexpr uint32_t CATEGORY_PARAM = 271;
// The scratch RAM the layout is made in: through the end of the wave records.
constexpr uint32_t SCRATCH_SIZE = WAVE_TABLE_OFFSET + 5 * WAVE_RECORD_SIZE;
constexpr const char* WAVE_NAMES[] = {"SAW", "SQUARE", "TRIANGLE", "SINE", "NOISE"};

constexpr std::string_view ROM_TAG_BASE = "SYRB1   ";
constexpr std::string_view DISK_TAG_BASE = "SYSA1   ";
constexpr std::string_view TAG_NQ = "KQ207   ";
constexpr uint64_t DISK_SIZE_NQ = 65'536'000;
constexpr uint64_t DISK_SIZE_BASE = 32'768'000;

// The parameter blocks of one patch: P1 base, parameters first..last, and the
// zone repeats (16 at `stride` bytes) where there are any.
struct Block {
    // Repeat z starts at base + z * stride and `last` is inclusive. Zone envelopes for z = 3, for
    // example, begin 336 bytes above their base.
    uint32_t base;
    uint32_t first;
    uint32_t last;
    uint32_t repeats;
    uint32_t stride;
};
// clang-format off
constexpr Block PATCH_BLOCKS[] = {
    {PATCH_COMMON_BASE, 259, 372, 1, 0},
    {MFX_BASE, 375, 442, 1, 0},
    {CHORUS_BASE, 508, 543, 1, 0},
    {REVERB_BASE, 560, 593, 1, 0},
    {0x89C1D66B, 659, 786, 16, 82},    // zone common and both oscillators
    {0x89C1DB8B, 788, 957, 16, 112},   // zone envelopes
    {0x89C1E28B, 958, 998, 16, 20},    // zone LFOs
    {0x89C1E3CB, 999, 1064, 16, 34},   // ZYLA 1
    {0x89C1E5EB, 999, 1064, 16, 34},   // ZYLA 2
    {ARP_BASE, 1067, 1071, 1, 0},
};
// clang-format on

void put_le32(Bytes& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = uint8_t(v >> (8 * i));
}

// The layout with one patch at the current patch's place: every parameter
// at raw = its bias.
kwo::Result<Bytes> laid_out_scratch() {
    Bytes ram(SCRATCH_SIZE, 0);
    // This has to come before the loop, because locate() looks parameters up in the descriptors
    // held in this RAM.
    if (auto ok = os_layout::lay_out_os(ram); !ok) return std::unexpected(ok.error());
    for (const Block& b : PATCH_BLOCKS) {
        for (uint32_t z = 0; z < b.repeats; ++z) {
            const uint32_t offset = b.base - AREA2_P1_BASE + z * b.stride;
            for (uint32_t n = b.first; n <= b.last; ++n) {
                auto e = locate(ram, n);
                // A bias of 0 needs no write, as the RAM is already zero. Numbers without a
                // descriptor are skipped too.
                if (!e || e->desc.bias == 0) continue;
                if (!os_layout::set_raw_at(ram, offset, n, e->desc.bias))
                    return kwo::fail("parameter %u lies outside the patch", n);
            }
        }
    }
    return ram;
}

// The patch at the current patch's place named and categorised; with
// `control_character` its last name character is 0x01.
kwo::Result<Bytes> record_in(Bytes& ram, const std::string& name, uint32_t category,
                             bool control_character = false) {
    // Writes into the caller's scratch RAM and returns a copy of the record, so one layout serves
    // many patches. The control character goes in after the name, or the name could overwrite it.
    // It sits at parameter 270, the twelfth from 259 and just before the category at 271.
    if (!os_layout::set_name_at(ram, CURRENT_PATCH_OFFSET, name) ||
        !os_layout::set_raw_at(ram, CURRENT_PATCH_OFFSET, CATEGORY_PARAM, category) ||
        (control_character && !os_layout::set_raw_at(ram, CURRENT_PATCH_OFFSET, 259 + 11, 0x01)))
        return kwo::fail("the patch name or category has no place");
    return Bytes(ram.begin() + CURRENT_PATCH_OFFSET, ram.begin() + CURRENT_PATCH_OFFSET + PATCH_RECORD_SIZE);
}

// Slots count from 0 but names from 1: slot 0 is "TEST 001" and slot 511 is "TEST 512".
std::string slot_name(uint32_t s) {
    char text[16];
    std::snprintf(text, sizeof text, "TEST %03u", s + 1);
    return text;
}

kwo::Status write_bytes(const fs::path& path, std::span<const uint8_t> bytes) {
    try {
        // write_file reports failure by throwing; the exception becomes a Status here so that
        // callers have one error path.
        pkg_gen::write_file(path, bytes);
    } catch (const std::exception& e) {
        return kwo::fail("%s", e.what());
    }
    return {};
}

}  // namespace

kwo::Result<Bytes> patch_record(const std::string& name, uint32_t category) {
    // Each call lays out a fresh scratch RAM, so nothing from an earlier patch can show up in the
    // record.
    auto ram = laid_out_scratch();
    if (!ram) return std::unexpected(ram.error());
    return record_in(*ram, name, category);
}

kwo::Result<std::vector<Blob>> area2_blobs(const Options& options) {
    auto scratch = laid_out_scratch();
    if (!scratch) return std::unexpected(scratch.error());
    Bytes& ram = *scratch;
    std::vector<Blob> blobs;

    const uint32_t table_bytes = os_layout::DESCRIPTOR_COUNT * DESCRIPTOR_ENTRY_SIZE;
    blobs.push_back(
        {TESTOS_BLOB_DESCRIPTORS, DESCRIPTOR_TABLE_OFFSET,
         Bytes(ram.begin() + DESCRIPTOR_TABLE_OFFSET, ram.begin() + DESCRIPTOR_TABLE_OFFSET + table_bytes)});

    Blob users{TESTOS_BLOB_USER_PATCHES, USER_PATCHES_OFFSET, {}};
    // 512 records of 5,370 bytes come to 2,749,440 bytes, reserved at once to avoid repeated
    // copying while the loop appends.
    users.bytes.reserve(size_t{USER_SLOTS} * PATCH_RECORD_SIZE);
    for (uint32_t s = 0; s < USER_SLOTS; ++s) {
        // Categories repeat every 16 slots, so slot 17 gets category 1. An empty bad_slot equals
        // no slot number, which leaves every name clean of the control character.
        auto record = record_in(ram, slot_name(s), s % 16, options.bad_slot == s);
        if (!record) return std::unexpected(record.error());
        users.bytes.insert(users.bytes.end(), record->begin(), record->end());
    }
    blobs.push_back(std::move(users));

    blobs.push_back({TESTOS_BLOB_SYSTEM, SYSTEM_OFFSET, Bytes(SYSTEM_BYTES, 0)});

    // Each name starts its own record and the zero fill supplies the padding after it.
    Blob waves{TESTOS_BLOB_WAVES, WAVE_TABLE_OFFSET, Bytes(std::size(WAVE_NAMES) * WAVE_RECORD_SIZE, 0)};
    for (size_t i = 0; i < std::size(WAVE_NAMES); ++i)
        std::memcpy(waves.bytes.data() + i * WAVE_RECORD_SIZE, WAVE_NAMES[i], std::strlen(WAVE_NAMES[i]));
    blobs.push_back(std::move(waves));
    return blobs;
}

kwo::Result<Bytes> p00_file(const std::string& name, uint32_t category) {
    auto record = patch_record(name, category);
    if (!record) return std::unexpected(record.error());
    Bytes f(p00::FILE_SIZE, 0);
    std::memcpy(f.data() + 2, "SVD0", 4);
    std::memcpy(f.data() + 16, "PATaKATE", 8);
    // The record length as a big-endian number: 0x14FA is 5,370. It is written out by hand and has
    // to change along with PATCH_RECORD_SIZE.
    const uint8_t len[] = {0x00, 0x00, 0x14, 0xFA};
    std::memcpy(f.data() + 28, len, 4);
    std::copy(record->begin(), record->end(), f.begin() + p00::BODY_OFFSET);
    return f;
}

kwo::Result<std::vector<DiskFile>> disk_files() {
    std::vector<DiskFile> files;
    for (auto [file, name, category] : {std::tuple{"001 Disk Lead.p00", "Disk Lead", 9u},
                                        std::tuple{"007 Disk Pad.p00", "Disk Pad", 10u}}) {
        auto f = p00_file(name, category);
        if (!f) return std::unexpected(f.error());
        files.push_back({file, std::move(*f)});
    }
    return files;
}

kwo::Result<Bytes> build_rom(std::span<const uint8_t> guest, const Options& options) {
    // The guest's image without its erased tail.
    size_t code_size = guest.size();
    while (code_size > 0 && guest[code_size - 1] == 0xFF) --code_size;
    // Erased flash reads as 0xFF, so an image of nothing but 0xFF bytes shrinks to zero and is
    // refused just like an empty one.
    if (code_size == 0) return kwo::fail("the guest image is empty");
    // The header record starts at this offset, so longer code would overlap it; code that ends
    // exactly there still fits.
    if (code_size > TESTOS_CODE_LIMIT)
        return kwo::fail("the guest image (%zu bytes) reaches past flash offset 0x%x", code_size,
                         unsigned(TESTOS_CODE_LIMIT));
    // The same tag goes into the version block and to make_rom(), so the two agree.
    const std::string_view tag = options.base ? ROM_TAG_BASE : TAG_NQ;

    std::vector<Blob> blobs;
    // The base model gets no blobs: its blob count is 0 and its table stays zeroed.
    if (!options.base) {
        auto b = area2_blobs(options);
        if (!b) return std::unexpected(b.error());
        blobs = std::move(*b);
    }
    if (blobs.size() > TESTOS_MAX_BLOBS)
        return kwo::fail("%zu blobs do not fit the blob table", blobs.size());

    // The version block, the configuration block and the blob table.
    Bytes header(TESTOS_BLOB_DATA_OFFSET - TESTOS_CODE_LIMIT, 0);
    // The header buffer starts at flash offset TESTOS_CODE_LIMIT, so each flash offset is reduced
    // by that much to index it.
    const size_t v = TESTOS_VERSION_TAG_OFFSET - TESTOS_CODE_LIMIT;
    std::memcpy(header.data() + v, tag.data(), tag.size());
    std::memcpy(header.data() + (TESTOS_VERSION_OFFSET - TESTOS_CODE_LIMIT), TESTOS_VERSION_TEXT, 4);
    const size_t c = TESTOS_CONFIG_OFFSET - TESTOS_CODE_LIMIT;
    // Six little-endian words: magic, edition, card switch, bad slot, signature delay and blob
    // count. The guest finds them by position, so their order is part of the format.
    put_le32(header, c + 0, TESTOS_CONFIG_MAGIC);
    put_le32(header, c + 4, options.base ? 0 : 1);
    put_le32(header, c + 8, options.card_switch ? 1 : 0);
    put_le32(header, c + 12, options.bad_slot.value_or(TESTOS_NO_SLOT));
    put_le32(header, c + 16, options.signature_delay);
    put_le32(header, c + 20, uint32_t(blobs.size()));

    Bytes data;
    for (size_t i = 0; i < blobs.size(); ++i) {
        // Each blob has a 16-byte row holding its kind, flash offset, length and area-2
        // destination.
        const size_t t = TESTOS_BLOB_TABLE_OFFSET - TESTOS_CODE_LIMIT + 16 * i;
        put_le32(header, t + 0, blobs[i].kind);
        // The size of the data so far is where this blob will begin, so it must be read before the
        // blob is appended.
        put_le32(header, t + 4, uint32_t(TESTOS_BLOB_DATA_OFFSET + data.size()));
        put_le32(header, t + 8, uint32_t(blobs[i].bytes.size()));
        put_le32(header, t + 12, blobs[i].area2_offset);
        data.insert(data.end(), blobs[i].bytes.begin(), blobs[i].bytes.end());
        // Pads to the next multiple of 16 so that each blob starts aligned: the 2-byte system
        // block takes 16 bytes. The length in the table remains the unpadded 2.
        data.resize((data.size() + 15) & ~size_t{15}, 0);
    }

    std::vector<pkg_gen::Record> records;
    records.push_back(
        pkg_gen::data_record(qforma_pkg::FLASH_BASE, Bytes(guest.begin(), guest.begin() + code_size)));
    records.push_back(pkg_gen::data_record(qforma_pkg::FLASH_BASE + TESTOS_CODE_LIMIT, std::move(header)));
    // Taken before the data is moved into its record, after which its size can no longer be relied
    // on.
    const uint64_t end = TESTOS_BLOB_DATA_OFFSET + data.size();
    if (!data.empty())
        records.push_back(
            pkg_gen::data_record(qforma_pkg::FLASH_BASE + TESTOS_BLOB_DATA_OFFSET, std::move(data)));
    // The board maps flash images of a power of two: an erased tail, no data in the file.
    const uint64_t size = std::bit_ceil(end);
    // If the data ends at 0x2A0000, the image is rounded up to 0x400000 and this record covers the
    // remaining 0x160000 bytes. An end that is already a power of two needs none.
    if (size > end)
        records.push_back(
            pkg_gen::flagged_record(qforma_pkg::FLASH_BASE + uint32_t(end), uint32_t(size - end), 0));
    return pkg_gen::make_rom(tag, records);
}

kwo::Result<Bytes> build_disk(const Options& options) {
    auto files = disk_files();
    if (!files) return std::unexpected(files.error());
    std::vector<pkg_gen::FatFile> fat;
    for (DiskFile& f : *files) fat.push_back({f.name, std::move(f.contents)});
    auto image = pkg_gen::make_fat_image(options.base ? DISK_SIZE_BASE : DISK_SIZE_NQ, fat);
    if (!image) return kwo::fail("cannot make the FAT volume (mkfs.fat and mcopy are needed)");
    return pkg_gen::make_disk(options.base ? DISK_TAG_BASE : TAG_NQ, *image);
}

kwo::Result<Members> build_members(std::span<const uint8_t> guest, const Options& options) {
    Members m;
    m.rom_name = options.base ? "Q-Forma.rom" : "Q-FormaNQ.rom";
    m.disk_name = options.base ? "Q-FormaDiskImage.bin" : "Q-FormaNQDiskImage.bin";
    auto rom = build_rom(guest, options);
    if (!rom) return std::unexpected(rom.error());
    auto disk = build_disk(options);
    if (!disk) return std::unexpected(disk.error());
    m.rom = std::move(*rom);
    m.disk = std::move(*disk);
    return m;
}

kwo::Status write_package(const fs::path& prefix, std::span<const uint8_t> guest, const Options& options) {
    auto members = build_members(guest, options);
    if (!members) return std::unexpected(members.error());
    // Building and reading back come before any deletion, so a failure up to here leaves the
    // output of an earlier run in place.
    auto pkg = qforma_pkg::from_parts(members->rom, members->disk);
    if (!pkg) return kwo::fail("the package does not read back: %s", pkg.error().display().c_str());

    const fs::path folder = prefix;
    const fs::path zip = prefix.string() + ".zip";
    const fs::path p00_dir = prefix.string() + "-p00";
    std::error_code ec;
    // Clears what this run might not overwrite, such as members under the other edition's names or
    // a .nand that a base package does not produce. Errors go into `ec`, which is not examined.
    for (const fs::path& p : {folder, zip, p00_dir, fs::path(prefix.string() + ".nand")})
        fs::remove_all(p, ec);
    if (!prefix.parent_path().empty()) fs::create_directories(prefix.parent_path(), ec);

    if (auto ok = write_bytes(folder / members->rom_name, members->rom); !ok) return ok;
    if (auto ok = write_bytes(folder / members->disk_name, members->disk); !ok) return ok;
    if (!pkg_gen::python_zip(zip, {{members->rom_name, members->rom}, {members->disk_name, members->disk}}))
        return kwo::fail("cannot write %s (python3 is needed)", zip.c_str());
    // Both this image and the .nand below are made from what the reader returned, not from the
    // parts that went in.
    if (auto ok = write_bytes(prefix.string() + ".flash", pkg->flash); !ok) return ok;
    if (!options.base) {
        // The card layout follows from the size of the disk image, so a size with no matching
        // geometry is an error.
        auto geometry = ssfdc::Geometry::for_logical_size(pkg->disk.size());
        if (!geometry)
            return kwo::fail("no SmartMedia geometry matches a %zu-byte disk image", pkg->disk.size());
        auto raw = ssfdc::format(pkg->disk, *geometry, ssfdc::FormatOptions{1, 1});
        if (!raw) return kwo::fail("formatting the disk: %s", raw.error().display().c_str());
        if (auto ok = write_bytes(prefix.string() + ".nand", *raw); !ok) return ok;
    }
    // Generated again because build_disk() moved the contents of its own list into the FAT image;
    // the inputs are fixed, so the files match those on the disk.
    auto files = disk_files();
    if (!files) return std::unexpected(files.error());
    for (const DiskFile& f : *files) {
        if (auto ok = write_bytes(p00_dir / f.name, f.contents); !ok) return ok;
    }
    return {};
}

}  // namespace testos_gen
