// The package reader over a ZIP archive held in memory, through the same scan
// as an archive file; a pair it finds goes on to from_parts. The ZIP reader
// itself carries no coverage, so besides raw archives the target also builds
// archives from a description, where the fuzzer can steer the names and the
// members, and can then damage a few of their bytes. Input:
//   byte 0     bit 0 clear: the rest is the archive
//              bit 0 set: a patch count byte (at most 4 used), each patch 5
//              bytes (below), then a tree (see tree.h) written as an archive
//              in node order: a folder as a directory entry "path/", a file
//              deflated, a sparse file's node stored, a link's node as a
//              deflated file whose path is joined by backslashes
//   a patch    op, a, b, c, d: op bit 0 clear, the byte d xored at offset
//              a | b << 8 | c << 16 (modulo the archive's size); op bit 0 set,
//              entry a (modulo the count) records the uncompressed size
//              b | c << 8 | d << 16 | (op >> 1) << 24 in both its headers
#include <sanitizer/allocator_interface.h>
#include <zip.h>

#include <algorithm>

#include "qforma-pkg/fuzz/fuzz_check.h"
#include "qforma-pkg/fuzz/tree.h"

namespace {

using namespace fuzz;
using qforma_pkg::MemberPair;
using qforma_pkg::PkgResult;
using tree::Kind;

// The largest single allocation made while an archive is scanned. It must
// stay within what the archive's bytes can inflate to (deflate reaches at
// most 1032 to 1), doubled for a buffer that grows, and 1 MiB for the
// readers' own state: a size the archive merely records must not be
// allocated ahead of its data.
std::size_t largest_allocation = 0;
bool watching = false;
void on_malloc(const volatile void*, std::size_t size) {
    if (watching) largest_allocation = std::max(largest_allocation, size);
}
void on_free(const volatile void*) {}
std::size_t allocation_bound(std::size_t archive) { return 2 * 1032 * archive + (1u << 20); }

struct Written {
    std::string name;
    const Bytes* contents = nullptr;  // null for a directory entry
};

// The archive of a tree's nodes, and the entries it holds in their order.
std::pair<Bytes, std::vector<Written>> archive_of(const tree::Tree& t) {
    std::vector<std::string> folder_paths = {""};
    std::vector<Written> written;
    zip_error_t ze;
    zip_error_init(&ze);
    zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &ze);
    zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &ze);
    FUZZ_CHECK(za != nullptr);
    for (const tree::Node& n : t.nodes) {
        const std::string& parent = folder_paths[n.parent];
        std::string name = parent + n.name;
        zip_int64_t i = -1;
        if (n.kind == Kind::Folder) {
            folder_paths.push_back(name + "/");
            i = zip_dir_add(za, name.c_str(), ZIP_FL_ENC_RAW);
            name += "/";
        } else {
            if (n.kind == Kind::Link) std::replace(name.begin(), name.end(), '/', '\\');
            zip_source_t* s = zip_source_buffer(za, n.contents.data(), n.contents.size(), 0);
            i = zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_RAW);
            if (i < 0) zip_source_free(s);
        }
        if (i < 0) continue;  // a name taken already
        const bool stored = n.kind == Kind::Oversize;
        zip_set_file_compression(za, zip_uint64_t(i), stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 1);
        written.push_back({name, n.kind == Kind::Folder ? nullptr : &n.contents});
    }
    zip_source_keep(out);
    FUZZ_CHECK(zip_close(za) == 0);
    zip_stat_t st;
    zip_stat_init(&st);
    Bytes bytes;
    if (zip_source_stat(out, &st) == 0 && st.size > 0) {
        bytes.resize(st.size);
        FUZZ_CHECK(zip_source_open(out) == 0);
        FUZZ_CHECK(zip_source_read(out, bytes.data(), bytes.size()) == zip_int64_t(bytes.size()));
        zip_source_close(out);
    }
    zip_source_free(out);
    zip_error_fini(&ze);
    return {std::move(bytes), std::move(written)};
}

void put_le32(uint8_t* p, uint32_t v) {
    for (int k = 0; k < 4; ++k) p[k] = uint8_t(v >> (8 * k));
}
uint32_t le(const uint8_t* p, int bytes) {
    uint32_t v = 0;
    for (int k = 0; k < bytes; ++k) v |= uint32_t{p[k]} << (8 * k);
    return v;
}

// Sets the uncompressed size recorded for entry `entry` in the central
// directory and in the entry's local header, as libzip writes them (the end
// record last, no comment, no ZIP64 records).
void record_size(Bytes& archive, uint32_t entry, uint32_t size) {
    if (archive.size() < 22) return;
    const uint8_t* end = archive.data() + archive.size() - 22;
    const uint32_t count = le(end + 10, 2);
    if (count == 0) return;
    std::size_t at = le(end + 16, 4);
    for (uint32_t i = 0; i < count && at + 46 <= archive.size(); ++i) {
        if (i == entry % count) {
            put_le32(archive.data() + at + 24, size);
            const std::size_t local = le(archive.data() + at + 42, 4);
            if (local + 30 <= archive.size()) put_le32(archive.data() + local + 22, size);
            return;
        }
        at += 46 + le(archive.data() + at + 28, 2) + le(archive.data() + at + 30, 2) +
              le(archive.data() + at + 32, 2);
    }
}

bool is_apple_double(std::string_view name) { return name.size() >= 2 && name.starts_with("._"); }

// What the scan must give for an undamaged archive of these entries.
PkgResult<MemberPair> expected_outcome(const std::vector<Written>& entries) {
    std::array<const Bytes*, 4> slots{};
    for (const Written& e : entries) {
        if (!e.contents || e.name.ends_with('\\')) continue;  // a directory, as the reader sees it
        if (e.name.size() >= 9 && e.name.starts_with("__MACOSX/")) continue;
        const std::size_t cut = e.name.find_last_of("/\\");
        const std::string_view base =
            cut == std::string::npos ? std::string_view(e.name) : std::string_view(e.name).substr(cut + 1);
        if (is_apple_double(base)) continue;
        const auto c = qforma_pkg::classify(base);
        if (!c) continue;
        const Bytes*& slot = slots[qforma_pkg::slot_index(c->first, c->second)];
        if (!slot) slot = e.contents;
    }
    const bool base_pair = slots[0] && slots[1], nq_pair = slots[2] && slots[3];
    if (base_pair && nq_pair) return std::unexpected(PkgError::ambiguous_package());
    if (base_pair) return MemberPair{*slots[0], *slots[1]};
    if (nq_pair) return MemberPair{*slots[2], *slots[3]};
    return std::unexpected(PkgError::missing_member(slots[0] || slots[2] ? Member::Disk : Member::Rom));
}

PkgResult<MemberPair> scan(const uint8_t* data, std::size_t size) {
    zip_error_t ze;
    zip_error_init(&ze);
    zip_source_t* source = zip_source_buffer_create(data, size, 0, &ze);
    zip_error_fini(&ze);
    FUZZ_CHECK(source != nullptr);
    largest_allocation = 0;
    watching = true;
    auto pair = qforma_pkg::scan_zip(source);
    watching = false;
    zip_source_free(source);
    FUZZ_CHECK(largest_allocation <= allocation_bound(size));
    return pair;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::optional<PkgResult<MemberPair>> expected;
    Bytes built;
    PkgResult<MemberPair> pair;
    if (data[0] & 1) {
        tree::Reader in(data + 1, size - 1);
        const std::size_t patches = std::min<std::size_t>(in.byte(), 4);
        const Bytes patch = in.bytes(5 * patches);
        const Bytes rest = in.bytes(size);
        const tree::Tree t = tree::decode(rest.data(), rest.size());
        auto [archive, entries] = archive_of(t);
        built = std::move(archive);
        bool damaged = false;
        for (std::size_t k = 0; k + 5 <= patch.size() && !built.empty(); k += 5) {
            const uint8_t* p = patch.data() + k;
            if (p[0] & 1) {
                record_size(built, p[1],
                            p[2] | uint32_t{p[3]} << 8 | uint32_t{p[4]} << 16 | uint32_t(p[0] >> 1) << 24);
                damaged = true;
            } else {
                built[(p[1] | std::size_t{p[2]} << 8 | std::size_t{p[3]} << 16) % built.size()] ^= p[4];
                damaged |= p[4] != 0;
            }
        }
        // An archive of no entries is no archive at all: libzip writes nothing.
        if (!damaged && !built.empty()) expected = expected_outcome(entries);
        pair = scan(built.data(), built.size());
    } else {
        pair = scan(data + 1, size - 1);
    }
    if (expected) {
        FUZZ_CHECK(pair.has_value() == expected->has_value());
        FUZZ_CHECK(pair ? *pair == **expected : pair.error() == expected->error());
    }
    if (!pair) {
        // A damaged archive or entry, a missing or doubled pair, or a member
        // that claims more than its kind can need.
        const PkgError& e = pair.error();
        using K = PkgError::Kind;
        FUZZ_CHECK(e.kind == K::Io || e.kind == K::Zip || e.kind == K::MissingMember ||
                   e.kind == K::AmbiguousPackage || e.kind == K::Corrupt);
        FUZZ_CHECK(e.kind != K::Corrupt ||
                   e.display().ends_with(e.file == Member::Rom
                                             ? "file larger than 128 MiB"
                                             : "file larger than the largest compressed disk image"));
        return 0;
    }
    FUZZ_CHECK(pair->first.size() <= qforma_pkg::MAX_ROM_FILE &&
               pair->second.size() <= qforma_pkg::MAX_DISK_FILE);
    check_package(pair->first, pair->second);
    return 0;
}
