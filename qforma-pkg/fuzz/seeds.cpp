// Writes the seeds of the package reader's fuzz targets into
// <corpus>/<target>/: small ROM files, disk images, ZIP archives and folder
// trees of both models, made with the tests' package generator (pkg_gen) and
// libzip. The committed seeds were made so:
//   qforma_pkg_fuzz_seeds qforma-pkg/fuzz/corpus
#include <zip.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "qforma-pkg/fuzz/tree.h"
#include "qforma-pkg/tests/pkg_gen.h"

namespace {

using namespace pkg_gen;
using fuzz::tree::Kind;
using fuzz::tree::Node;
using fuzz::tree::Tree;
using qforma_pkg::FLASH_BASE;

// Writes seed, seed + 29, seed + 58 and so on, modulo 256. As 29 is odd, a value returns only
// after 256 bytes: pattern(48, 1) begins 1, 30, 59.
Bytes pattern(std::size_t n, uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 29);
    return b;
}

// A ROM with two data records (the second overlapping the first) and a flagged one.
Bytes small_rom(std::string_view tag) {
    // Counted from FLASH_BASE, the first record covers 0x20 to 0x4F and the last 0x40 to 0x4F, so
    // the order of the two in the table decides what those 16 shared bytes hold.
    return make_rom(
        tag, {data_record(FLASH_BASE + 0x20, pattern(48, 1)), flagged_record(FLASH_BASE + 0x100, 0x40, 0),
              data_record(FLASH_BASE + 0x40, pattern(16, 90))});
}

// The text is exactly 16 characters long, so i % 16 never reaches its terminating NUL. Adding i >>
// 9 makes neighbouring 512-byte sectors differ: byte 0 is 'a', byte 512 is 'b'.
Bytes sectors(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = uint8_t("a disk sector..."[i % 16] + (i >> 9));
    return b;
}

Bytes small_disk(std::string_view tag) { return make_disk(tag, sectors(2048)); }

// A ZIP archive made with libzip, each entry deflated or stored.
struct Entry {
    std::string name;
    Bytes contents;
    bool deflate = true;
};
// The sources made here only point at the entries' contents, and libzip reads them in zip_close,
// so `entries` has to stay alive and unchanged until then. A name ending in '/' becomes a
// directory entry and its contents are ignored.
Bytes zip_of(const std::vector<Entry>& entries) {
    zip_error_t ze;
    zip_error_init(&ze);
    zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &ze);
    zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &ze);
    if (!za) std::abort();
    for (const Entry& e : entries) {
        const zip_int64_t i =
            e.name.ends_with('/')
                ? zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_RAW)
                : zip_file_add(za, e.name.c_str(),
                               zip_source_buffer(za, e.contents.data(), e.contents.size(), 0),
                               ZIP_FL_ENC_RAW);
        if (i < 0) std::abort();
        zip_set_file_compression(za, zip_uint64_t(i), e.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 9);
        zip_file_set_mtime(za, zip_uint64_t(i), 0, 0);
    }
    // zip_close gives up the archive's reference to the buffer source. The extra one taken here
    // keeps the finished archive readable below, until zip_source_free drops it.
    zip_source_keep(out);
    if (zip_close(za) != 0) std::abort();
    zip_stat_t st;
    zip_source_stat(out, &st);
    Bytes bytes(st.size);
    zip_source_open(out);
    if (zip_source_read(out, bytes.data(), bytes.size()) != zip_int64_t(bytes.size())) std::abort();
    zip_source_close(out);
    zip_source_free(out);
    zip_error_fini(&ze);
    return bytes;
}

Node file(std::size_t parent, std::string name, Bytes contents) {
    return Node{Kind::File, parent, std::move(name), std::move(contents), 0};
}
Node folder(std::size_t parent, std::string name) {
    return Node{Kind::Folder, parent, std::move(name), {}, 0};
}
// `target` counts all nodes from 0, while `parent` counts only folder nodes, from 1. A target
// equal to the link's own index makes it dangling.
Node link(std::size_t parent, std::string name, std::size_t target) {
    return Node{Kind::Link, parent, std::move(name), {}, target};
}
Node oversize(std::size_t parent, std::string name) {
    return Node{Kind::Oversize, parent, std::move(name), {}, 0};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS-FOLDER\n", argv[0]);
        return 2;
    }
    const fs::path corpus = argv[1];
    const Bytes rom = small_rom(ROM_TAG_BASE), rom_nq = small_rom(TAG_NQ);
    const Bytes disk = small_disk(DISK_TAG_BASE), disk_nq = small_disk(TAG_NQ);
    // Adding a key to a std::map leaves references to its other values valid, which `zips` relies
    // on when the folder target's list is added further down.
    std::map<std::string, std::vector<Bytes>> seeds;

    auto& roms = seeds["qforma_pkg_rom_fuzz"];
    for (uint8_t other : {0, 1}) {
        for (const Bytes& r : {rom, rom_nq, make_versioned_rom(ROM_TAG_BASE, "2.00", 0x30012)}) {
            roms.push_back({other});
            roms.back().insert(roms.back().end(), r.begin(), r.end());
        }
    }

    auto& disks = seeds["qforma_pkg_disk_fuzz"];
    disks = {disk, disk_nq, make_disk(DISK_TAG_BASE, Bytes(4000, 0), {}, Bytes(16, 0xAB)),
             make_disk(DISK_TAG_BASE, pattern(300, 7))};

    // Archives behind the byte 0; trees (below) behind the bytes 1 and 0 (no patches).
    auto& zips = seeds["qforma_pkg_zip_fuzz"];
    // In turn: a plain pair; a nested pair with changed case and backslashes; two decoys before
    // two ROMs, of which b/ wins because scan_zip goes by archive order; and two complete pairs,
    // refused as ambiguous.
    for (const Bytes& z : {
             zip_of({{"Q-Forma.rom", rom}, {"Q-FormaDiskImage.bin", disk}}),
             zip_of({{"os/", {}},
                     {"os/Q-FORMANQ.ROM", rom_nq, false},
                     {"os\\disk\\q-formanqdiskimage.bin", disk_nq, false}}),
             zip_of({{"__MACOSX/Q-Forma.rom", rom},
                     {"x/._Q-Forma.rom", rom},
                     {"b/Q-Forma.rom", rom},
                     {"a/Q-Forma.rom", rom_nq},
                     {"Q-FormaDiskImage.bin", disk}}),
             zip_of({{"Q-Forma.rom", rom},
                     {"Q-FormaDiskImage.bin", disk},
                     {"Q-FormaNQ.rom", rom_nq},
                     {"Q-FormaNQDiskImage.bin", disk_nq}}),
         }) {
        zips.push_back({0});
        zips.back().insert(zips.back().end(), z.begin(), z.end());
    }

    // In the third tree the links name nodes 4 (a/Q-Forma.rom), 3 (the folder that holds the link,
    // a loop) and 9 (itself, dangling), so inserting a node means renumbering them. The top ROM
    // wins over the one in a/, since 'Q' sorts before 'a'.
    const std::vector<Tree> trees = {
        {false, {file(0, "Q-Forma.rom", rom), file(0, "Q-FormaDiskImage.bin", disk)}},
        {true,
         {folder(0, "os"), file(1, "Q-FormaNQ.rom", rom_nq), folder(1, "disk"),
          file(2, "Q-FormaNQDiskImage.bin", disk_nq)}},
        {false,
         {folder(0, "._stuff"), file(1, "Q-Forma.rom", rom_nq), file(0, "._Q-Forma.rom", rom_nq),
          folder(0, "a"), file(2, "Q-Forma.rom", rom), file(0, "Q-Forma.rom", rom_nq),
          file(0, "Q-FormaDiskImage.bin", disk), link(0, "Q-FormaNQ.rom", 4), link(2, "up", 3),
          link(0, "Q-FormaNQDiskImage.bin", 9)}},
        {false,
         {file(0, "q-forma.ROM", rom), file(0, "Q-FORMADISKIMAGE.BIN", disk), folder(0, "nq"),
          file(1, "Q-FormaNQ.rom", rom_nq), file(1, "Q-FormaNQDiskImage.bin", disk_nq)}},
        {false, {file(0, "Q-Forma.rom", rom), oversize(0, "Q-FormaDiskImage.bin")}},
    };
    for (const Tree& t : trees) {
        const Bytes encoded = fuzz::tree::encode(t);
        seeds["qforma_pkg_dir_fuzz"].push_back(encoded);
        zips.push_back({1, 0});
        zips.back().insert(zips.back().end(), encoded.begin(), encoded.end());
    }
    // The first tree's archive with recorded sizes that differ from the data:
    // the ROM claims 100 MiB, the disk one byte past its limit, the ROM 3 bytes.
    const Bytes first = fuzz::tree::encode(trees[0]);
    // The size is b | c << 8 | d << 16 | (op >> 1) << 24. In the first patch op 0x0D gives 6 and d
    // is 0x40, so 0x06400000, or 100 MiB; the second names entry 1 and gives 0x03E8001D.
    for (const Bytes& patch :
         {Bytes{0x0D, 0, 0, 0, 0x40}, Bytes{0x07, 1, 0x1D, 0x00, 0xE8}, Bytes{0x01, 0, 3, 0, 0}}) {
        zips.push_back({1, 1});
        zips.back().insert(zips.back().end(), patch.begin(), patch.end());
        zips.back().insert(zips.back().end(), first.begin(), first.end());
    }

    for (const auto& [target, list] : seeds) {
        fs::create_directories(corpus / target);
        // The file number is the position in the list, so a seed added anywhere but at the end
        // renumbers those after it.
        for (std::size_t i = 0; i < list.size(); ++i)
            write_file(corpus / target / ("seed" + std::to_string(i)), list[i]);
    }
    return 0;
}
