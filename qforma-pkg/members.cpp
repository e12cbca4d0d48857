// Finding the two member files in a folder or a ZIP archive.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "qforma-pkg/internal.h"
#include "qforma-pkg/package.h"

namespace qforma_pkg {
namespace fs = std::filesystem;
namespace {

// One row of the table that classify searches from the top. The names must stay distinct when case
// is ignored, or the later row could never match.
struct NamedMember {
    const char* name;
    Model model;
    Member member;
};
// clang-format off
constexpr NamedMember MEMBER_NAMES[] = {
    {"Q-Forma.rom",            Model::QForma,   Member::Rom},
    {"Q-FormaDiskImage.bin",   Model::QForma,   Member::Disk},
    {"Q-FormaNQ.rom",          Model::QFormaNq, Member::Rom},
    {"Q-FormaNQDiskImage.bin", Model::QFormaNq, Member::Disk},
};
// clang-format on

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The sizes are compared first because std::equal reads as many characters of `b` as `a` has. Only
// ASCII letters are folded, whatever the locale.
bool equal_folded(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return fold(x) == fold(y); });
}

// find_members applies this to folders as well, so nothing below a "._stuff" folder is looked at,
// while scan_zip tests only the last part of an entry's path.
bool is_apple_double(std::string_view name) { return name.size() >= 2 && name.starts_with("._"); }

uint64_t member_limit(Member m) { return m == Member::Rom ? MAX_ROM_FILE : MAX_DISK_FILE; }
// zip_fuzz.cpp compares the end of the displayed error with these texts, so a change of wording
// has to be made there too.
const char* oversize_reason(Member m) {
    return m == Member::Rom ? "file larger than 128 MiB"
                            : "file larger than the largest compressed disk image";
}

PkgError io_error(int err) { return PkgError::io(std::error_code(err, std::generic_category()).message()); }

// Reads a whole member file, refusing one larger than its kind can need.
PkgResult<Bytes> read_member_file(const fs::path& path, Member kind) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(io_error(errno));
    // Closes the descriptor on every return below. The errno passed to io_error is read before
    // this destructor runs, so close cannot replace it.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(io_error(errno));
    const uint64_t limit = member_limit(kind);
    // The limit is tested before the buffer is allocated, so a huge file is refused without
    // claiming memory for it.
    if (static_cast<uint64_t>(st.st_size) > limit)
        return std::unexpected(PkgError::corrupt(kind, oversize_reason(kind)));
    Bytes out(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    // `got` counts the bytes filled so far, and only a read of 0 ends the file. A file of 100
    // bytes fills the buffer, which then grows by 64 KiB for the read that returns 0, and the last
    // resize cuts it back to 100. An empty file takes the same path and gives empty contents.
    for (;;) {
        if (got == out.size()) {
            // The file may have grown since it was measured.
            if (out.size() >= limit) {
                // At the limit the buffer may not grow, so a single byte read aside tells a file
                // that ends exactly here from one that goes on. An interrupted read comes back to
                // this point, as `got` has not changed.
                uint8_t probe;
                ssize_t n = ::read(fd, &probe, 1);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return std::unexpected(io_error(errno));
                if (n > 0) return std::unexpected(PkgError::corrupt(kind, oversize_reason(kind)));
                break;
            }
            out.resize(std::min<uint64_t>(limit, out.size() + 64 * 1024));
        }
        ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(io_error(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

// The ZIP reader's error, worded as "invalid ..." or "unsupported ..." where
// the kind of failure is clear.
PkgError zip_error(int code) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    // The text is copied because the string returned belongs to `ze`, which is released next. Its
    // first letter is lowered since it mostly follows a prefix.
    std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    if (!text.empty()) text[0] = fold(text[0]);
    switch (code) {
        case ZIP_ER_NOZIP:
        case ZIP_ER_INCONS:
        case ZIP_ER_EOF:
        case ZIP_ER_COMPRESSED_DATA:
            return PkgError::zip("invalid Zip archive: " + text);
        case ZIP_ER_COMPNOTSUPP:
        case ZIP_ER_ENCRNOTSUPP:
        case ZIP_ER_NOPASSWD:
        case ZIP_ER_WRONGPASSWD:
        case ZIP_ER_MULTIDISK:
            return PkgError::zip("unsupported Zip archive: " + text);
        default:
            return PkgError::zip(text);
    }
}

PkgError zip_error(zip_t* za) { return zip_error(zip_error_code_zip(zip_get_error(za))); }

// zip_discard closes the archive without writing anything and drops the archive's own reference to
// its source.
struct ZipArchive {
    zip_t* za = nullptr;
    ~ZipArchive() {
        if (za) zip_discard(za);
    }
};
// An open entry has to be closed before its archive. In scan_zip it is declared inside the loop,
// after the ZipArchive, so it goes first on every path out.
struct ZipFile {
    zip_file_t* zf = nullptr;
    ~ZipFile() {
        if (zf) zip_fclose(zf);
    }
};
struct ZipSource {
    zip_source_t* src = nullptr;
    ~ZipSource() {
        if (src) zip_source_free(src);
    }
};

// Opens the archive held by `source`, which stays the caller's: the archive
// keeps a reference of its own. Null and the ZIP reader's error code on failure.
zip_t* open_archive(zip_source_t* source, int flags, int& code) {
    zip_error_t ze;
    zip_error_init(&ze);
    // On success zip_open_from_source takes over a reference, on failure it takes none. The one
    // added here is therefore handed over or freed again below, and the caller's count is the same
    // either way, which lets scan_zip try the same source twice. `code` is set only on failure.
    zip_source_keep(source);
    zip_t* za = zip_open_from_source(source, flags, &ze);
    if (!za) {
        zip_source_free(source);
        code = zip_error_code_zip(&ze);
    }
    zip_error_fini(&ze);
    return za;
}

// Reads an opened entry whole; the CRC-32 check runs at the end of the data.
// The buffer grows with the data that arrives, not with the size the archive
// records: a few bytes of archive can claim a member of the largest size.
PkgResult<Bytes> read_zip_entry(zip_file_t* zf, uint64_t size, Member kind) {
    if (size > member_limit(kind)) return std::unexpected(PkgError::corrupt(kind, oversize_reason(kind)));
    constexpr uint64_t FIRST_CHUNK = 64 * 1024;
    Bytes out;
    while (out.size() < size) {
        const std::size_t got = out.size();
        // Each step asks for as much again as has arrived, at least 64 KiB and at most the rest.
        // With full reads, an entry of 200 KiB goes through 64, 128 and 200 KiB.
        const std::size_t want = got + std::min<uint64_t>(size - got, std::max<uint64_t>(got, FIRST_CHUNK));
        out.reserve(want);  // doubles, but never past the recorded size
        out.resize(want);
        zip_int64_t n = zip_fread(zf, out.data() + got, out.size() - got);
        if (n < 0) return std::unexpected(PkgError::io(zip_error_strerror(zip_file_get_error(zf))));
        // Without this return, data that ends short of the recorded size would keep the loop
        // running for ever.
        if (n == 0) return std::unexpected(PkgError::io("unexpected end of a ZIP entry"));
        out.resize(got + static_cast<std::size_t>(n));
    }
    uint8_t probe;
    // With the recorded size reached, one more read has to report the end. This is what brings the
    // reader to its CRC check, and it also finds data beyond the recorded size. An entry of size 0
    // comes straight here.
    zip_int64_t n = zip_fread(zf, &probe, 1);
    if (n < 0) return std::unexpected(PkgError::io(zip_error_strerror(zip_file_get_error(zf))));
    if (n > 0) return std::unexpected(PkgError::io("ZIP entry longer than its recorded size"));
    return out;
}

// Picks the one complete model's two members.
PkgResult<std::pair<std::size_t, std::size_t>> choose(const std::array<bool, 4>& filled) {
    // A model counts only with both its ROM and its disk, so a stray member of the other model
    // does no harm: a base pair plus an NQ ROM still gives the base pair.
    std::optional<Model> complete;
    for (Model m : {Model::QForma, Model::QFormaNq}) {
        if (!filled[slot_index(m, Member::Rom)] || !filled[slot_index(m, Member::Disk)]) continue;
        if (complete) return std::unexpected(PkgError::ambiguous_package());
        complete = m;
    }
    if (!complete) {
        // With some ROM present the disk is reported missing, otherwise the ROM, also when nothing
        // was found. A base ROM beside an NQ disk thus reports a missing disk.
        const bool any_rom = filled[slot_index(Model::QForma, Member::Rom)] ||
                             filled[slot_index(Model::QFormaNq, Member::Rom)];
        return std::unexpected(PkgError::missing_member(any_rom ? Member::Disk : Member::Rom));
    }
    return std::pair{slot_index(*complete, Member::Rom), slot_index(*complete, Member::Disk)};
}

}  // namespace

// Expects a bare file name without its path and ignores ASCII case; the callers strip the folders
// first.
std::optional<std::pair<Model, Member>> classify(std::string_view name) {
    for (const NamedMember& n : MEMBER_NAMES) {
        if (equal_folded(name, n.name)) return std::pair{n.model, n.member};
    }
    return std::nullopt;
}

// Walks the tree depth first and fills only slots that are still empty, so the first match in the
// sorted order wins. The same `slots` go through the whole recursion, and an error at any depth
// ends the search.
PkgResult<void> find_members(const fs::path& folder, MemberSlots& slots) {
    std::error_code ec;
    std::vector<fs::path> entries;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(PkgError::io(ec.message()));
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::unexpected(PkgError::io(ec.message()));
        entries.push_back(it->path());
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops without
    // entering its body again. This check is the one that then reports the error.
    if (ec) return std::unexpected(PkgError::io(ec.message()));
    // Directory order is unspecified, so sorting by bytes makes the winner among duplicates the
    // same everywhere. Files and folders are mixed: a folder "A" is searched before "Q-Forma.rom"
    // beside it, a folder "a" after it.
    std::sort(entries.begin(), entries.end(),
              [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    for (const fs::path& p : entries) {
        const std::string name = p.filename().native();
        if (is_apple_double(name)) continue;
        // symlink_status does not follow links, so a link is neither a regular file nor a
        // directory here and is passed over. That also keeps the recursion from looping through a
        // link to a parent folder.
        const fs::file_status st = fs::symlink_status(p, ec);
        if (ec) return std::unexpected(PkgError::io(ec.message()));
        if (fs::is_regular_file(st)) {
            if (auto c = classify(name)) {
                auto& slot = slots[slot_index(c->first, c->second)];
                if (!slot) slot = p;
            }
        } else if (fs::is_directory(st)) {
            if (auto r = find_members(p, slots); !r) return r;
        }
    }
    return {};
}

PkgResult<MemberPair> load_dir(const fs::path& folder) {
    MemberSlots slots;
    if (auto r = find_members(folder, slots); !r) return std::unexpected(r.error());
    std::array<bool, 4> filled{};
    for (std::size_t i = 0; i < 4; ++i) filled[i] = slots[i].has_value();
    // The choice is made from the paths alone, so no member is read for a package that is
    // ambiguous or incomplete.
    auto pick = choose(filled);
    if (!pick) return std::unexpected(pick.error());
    auto rom = read_member_file(*slots[pick->first], Member::Rom);
    if (!rom) return std::unexpected(rom.error());
    auto disk = read_member_file(*slots[pick->second], Member::Disk);
    if (!disk) return std::unexpected(disk.error());
    return MemberPair{std::move(*rom), std::move(*disk)};
}

PkgResult<MemberPair> scan_zip(zip_source_t* source) {
    // The consistency checks compare every local header with the central
    // directory. They also refuse repeated names, which they find only after
    // the headers passed; such an archive is opened again without them, and
    // the first of the repeated entries wins.
    int zerr = 0;
    ZipArchive za{open_archive(source, ZIP_RDONLY | ZIP_CHECKCONS, zerr)};
    if (!za.za && zerr == ZIP_ER_EXISTS) za.za = open_archive(source, ZIP_RDONLY, zerr);
    if (!za.za) return std::unexpected(zip_error(zerr));
    // Unlike load_dir, this holds contents: the first entry for each slot is read during the scan,
    // before it is known which model is complete.
    std::array<std::optional<Bytes>, 4> slots;
    const zip_int64_t count = zip_get_num_entries(za.za, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za.za, index, 0, &st) != 0) return std::unexpected(zip_error(za.za));
        // Only stored and deflated entries are read, whatever else the reader knows.
        if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE &&
            st.comp_method != ZIP_CM_DEFLATE)
            return std::unexpected(zip_error(ZIP_ER_COMPNOTSUPP));
        // Every entry is opened before its name is looked at, directories and ignored files
        // included. One entry that cannot be opened, such as an encrypted one, therefore refuses
        // the whole archive.
        ZipFile zf{zip_fopen_index(za.za, index, 0)};
        if (!zf.zf) return std::unexpected(zip_error(za.za));

        const char* raw_name = zip_get_name(za.za, index, ZIP_FL_ENC_RAW);
        if (!raw_name) return std::unexpected(zip_error(za.za));
        const std::string_view name(raw_name);
        // Names may use either separator, so a trailing backslash marks a directory too, and the
        // base name starts after the last separator of either kind.
        if (name.ends_with('/') || name.ends_with('\\')) continue;
        if (name.size() >= 9 && name.starts_with("__MACOSX/")) continue;
        const std::size_t cut = name.find_last_of("/\\");
        const std::string_view base = cut == std::string_view::npos ? name : name.substr(cut + 1);
        if (is_apple_double(base)) continue;
        const auto c = classify(base);
        if (!c) continue;
        auto& slot = slots[slot_index(c->first, c->second)];
        if (slot) continue;
        auto data = read_zip_entry(zf.zf, st.size, c->second);
        if (!data) return std::unexpected(data.error());
        slot = std::move(*data);
    }
    std::array<bool, 4> filled{};
    for (std::size_t i = 0; i < 4; ++i) filled[i] = slots[i].has_value();
    auto pick = choose(filled);
    if (!pick) return std::unexpected(pick.error());
    return MemberPair{std::move(*slots[pick->first]), std::move(*slots[pick->second])};
}

PkgResult<MemberPair> load_zip(const fs::path& archive) {
    const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(io_error(errno));
    FILE* file = ::fdopen(fd, "rb");
    if (!file) {
        // close may overwrite errno, so the reason fdopen failed is saved first.
        const int err = errno;
        ::close(fd);
        return std::unexpected(io_error(err));
    }
    zip_error_t ze;
    zip_error_init(&ze);
    // The length -1 means up to the end of the file. Once created, the source owns `file` and
    // closes it when freed; if creation fails, `file` is still ours to close.
    ZipSource source{zip_source_filep_create(file, 0, -1, &ze)};
    const int code = zip_error_code_zip(&ze);
    zip_error_fini(&ze);
    if (!source.src) {
        std::fclose(file);
        return std::unexpected(zip_error(code));
    }
    // scan_zip has dropped the archive's reference by the time it returns, so the destructor of
    // `source` releases the last one.
    return scan_zip(source.src);
}

}  // namespace qforma_pkg
