/*
 * Serialises test descriptions into big-endian ROM and disk files, and drives external tools for
 * FAT images and zip archives. Records hold optional overrides; make_rom fills in whatever is
 * unset with the true value, so a test can spoil one field and leave the rest consistent. The
 * tool-based helpers write their inputs into a TempDir, build a command from quoted words and pass
 * it to run. They report a missing tool or a failed command through their return value, while
 * failures of the file, directory and compression helpers throw.
 */
#include "pkg_gen.h"

#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace pkg_gen {
namespace {

void put_be32(Bytes& out, uint32_t v) {
    // The counter must be signed, since the loop ends when it reaches -8. As an example, 0x30012
    // is written as 00 03 00 12.
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
void put_be16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
void put_text(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

}  // namespace

uint16_t sum16(ByteView data) {
    // The sum is built in 32 bits and cut to its low 16 at the end: 258 bytes of 0xFF add up to
    // 0x100FE and give 0x00FE.
    uint32_t s = 0;
    for (uint8_t b : data) s += b;
    return static_cast<uint16_t>(s);
}

// Checksum, length and offset stay unset, so make_rom derives them from the data. Tests set one of
// them afterwards to make a faulty record.
Record data_record(uint32_t load_address, Bytes data) {
    Record r;
    r.load_address = load_address;
    r.data = std::move(data);
    return r;
}

// The data stays empty, so make_rom writes a checksum of 0 and appends nothing for this record.
// Length and offset go into the slot as given, even when they point beyond the file.
Record flagged_record(uint32_t load_address, uint32_t length, uint32_t file_offset, uint16_t flags) {
    Record r;
    r.load_address = load_address;
    r.flags = flags;
    r.length = length;
    r.file_offset = file_offset;
    return r;
}

Bytes make_rom(std::string_view tag, const std::vector<Record>& records) {
    Bytes out;
    // The tag must be 8 bytes long: with the 8 filler bytes it makes up the 16 that data_start
    // counts on.
    put_text(out, tag);
    put_text(out, "filler!!");
    // Offsets in the table count from the start of the file, so the table's size has to be known
    // before the first slot is written. With three records the data starts at 16 + 16 * 4 = 80.
    const std::size_t data_start = 16 + 16 * (records.size() + 1);
    std::size_t next = data_start;
    Bytes data;
    for (const Record& r : records) {
        // Data is appended only for an unflagged record without an explicit offset. For any other
        // record the running offset stays put, so the following data records still point at their
        // own bytes.
        const bool stored = r.flags == 0 && !r.file_offset;
        const uint32_t offset = r.file_offset.value_or(static_cast<uint32_t>(next));
        put_be32(out, r.load_address);
        put_be32(out, r.length.value_or(static_cast<uint32_t>(r.data.size())));
        put_be16(out, r.checksum.value_or(sum16(r.data)));
        put_be16(out, r.flags);
        put_be32(out, offset);
        if (stored) {
            data.insert(data.end(), r.data.begin(), r.data.end());
            next += r.data.size();
        }
    }
    out.resize(data_start, 0);  // the all-zero end slot
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// image_size must be at least 0x3000E plus the length of the version. Anything smaller leaves the
// block too short for the copies below, and under 0x30000 the subtraction wraps around.
Bytes make_versioned_rom(std::string_view tag, std::string_view version, std::size_t image_size) {
    Bytes block(image_size - 0x30000, 0x5A);
    // The tag inside the image is this one even when the file itself is tagged TAG_NQ.
    std::memcpy(block.data() + 4, ROM_TAG_BASE.data(), 8);
    std::memcpy(block.data() + 0xE, version.data(), version.size());
    return make_rom(tag, {data_record(qforma_pkg::FLASH_BASE + 0x30000, block)});
}

Bytes zlib_compress(ByteView data) {
    // compressBound gives the worst-case size. compress2 then overwrites len with the real one,
    // and the buffer is cut to it.
    uLongf len = compressBound(data.size());
    Bytes out(len);
    if (compress2(out.data(), &len, data.data(), data.size(), 6) != Z_OK)
        throw std::runtime_error("compress2");
    out.resize(len);
    return out;
}

// The overrides change just the two length fields, never the stream, so a test can make the header
// disagree with the data behind it.
Bytes make_disk(std::string_view tag, ByteView logical, DiskHeader header, ByteView trailer) {
    const Bytes stream = zlib_compress(logical);
    Bytes out = {0x00, 0x00, 0x00, 0x10};
    put_text(out, tag);
    put_text(out, "filler!!");
    put_be32(out, header.uncompressed.value_or(static_cast<uint32_t>(logical.size())));
    put_be32(out, header.compressed.value_or(static_cast<uint32_t>(stream.size())));
    out.insert(out.end(), stream.begin(), stream.end());
    out.insert(out.end(), trailer.begin(), trailer.end());
    return out;
}

TempDir::TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer.
    std::string tmpl = (fs::temp_directory_path() / "kwo-pkg-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing; a directory that can't be
    // removed is left behind.
    fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, ByteView bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A file that could not be opened is caught here too, because the write then leaves the stream
    // in a failed state.
    if (!f) throw std::runtime_error("write " + path.string());
}

// A file that can't be opened gives an empty result and no error, so callers have to check the
// size.
Bytes read_file(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

int run(const std::string& command) {
    int rc = std::system(command.c_str());
    // std::system returns a wait status, not an exit code. A command ended by a signal yields -1,
    // which callers comparing with 0 treat as a failure.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Inside single quotes the shell takes everything literally except the quote itself, which is
// written by closing, adding an escaped quote and reopening. An empty string becomes a pair of
// quotes and so remains an argument.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string zip_tool() { return KWO_TEST_ZIP; }
std::string python_tool() { return KWO_TEST_PYTHON; }
std::string mkfs_fat_tool() { return KWO_TEST_MKFS_FAT; }
std::string mcopy_tool() { return KWO_TEST_MCOPY; }

// mkfs.fat takes the size in blocks of 1024 bytes, so size should be a multiple of 1024. Otherwise
// the division rounds down and the size comparison at the end returns nullopt.
std::optional<Bytes> make_fat_image(uint64_t size, const std::vector<FatFile>& files) {
    if (mkfs_fat_tool().empty() || mcopy_tool().empty()) return std::nullopt;
    TempDir dir;
    const fs::path img = dir / "fat.img";
    // --invariant and the files' fixed times make the same files give the same image.
    const std::string mk = quote(mkfs_fat_tool()) + " --invariant -C -n KWOTEST " + quote(img.string()) +
                           " " + std::to_string(size / 1024) + " >/dev/null 2>&1";
    if (run(mk) != 0) return std::nullopt;
    int n = 0;
    for (const FatFile& f : files) {
        // Numbered names keep the host paths independent of the names on the FAT volume.
        const fs::path src = dir / ("src" + std::to_string(n++));
        write_file(src, f.contents);
        fs::last_write_time(src, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds{
                                     std::chrono::sys_days{std::chrono::year{2024} / 1 / 1}}));
        // The -m option carries the source file's modification time into the image, which is why
        // it is set first. The "::" prefix addresses the image given with -i.
        const std::string cp = quote(mcopy_tool()) + " -m -i " + quote(img.string()) + " " +
                               quote(src.string()) + " " + quote("::" + f.name) + " >/dev/null 2>&1";
        if (run("MTOOLS_SKIP_CHECK=1 " + cp) != 0) return std::nullopt;
    }
    Bytes out = read_file(img);
    if (out.size() != size) return std::nullopt;
    return out;
}

bool python_zip(const fs::path& archive, const std::vector<ZipEntry>& entries, bool streamed) {
    if (python_tool().empty()) return false;
    TempDir dir;
    // The script takes the output first, then groups of three arguments: entry name, source file
    // and method. A ZipInfo made from a name alone has a fixed timestamp, so the current time
    // doesn't enter the archive.
    std::string script =
        "import sys, zipfile, warnings\n"
        "warnings.simplefilter('ignore')\n"
        "m = {'stored': zipfile.ZIP_STORED, 'deflated': zipfile.ZIP_DEFLATED, 'bzip2': zipfile.ZIP_BZIP2}\n"
        "a = sys.argv[1:]\n"
        "out = sys.stdout.buffer if a[0] == '-' else a[0]\n"
        "with zipfile.ZipFile(out, 'w') as z:\n"
        "    for i in range(1, len(a), 3):\n"
        "        z.writestr(zipfile.ZipInfo(a[i]), open(a[i + 1], 'rb').read(), compress_type=m[a[i + 2]])\n";
    const fs::path py = dir / "mkzip.py";
    write_file(py, ByteView(reinterpret_cast<const uint8_t*>(script.data()), script.size()));
    std::string cmd =
        quote(python_tool()) + " " + quote(py.string()) + " " + (streamed ? "-" : quote(archive.string()));
    int n = 0;
    for (const ZipEntry& e : entries) {
        const fs::path src = dir / ("entry" + std::to_string(n++));
        write_file(src, e.contents);
        // The method is passed as a bare word and must be a key of the script's table; another
        // name makes Python fail and the function return false.
        cmd += " " + quote(e.name) + " " + quote(src.string()) + " " + e.method;
    }
    // Python can't seek in a pipe, which makes zipfile write data descriptors; redirecting
    // straight to a file would leave the output seekable. Without pipefail the status would be
    // that of cat, and a Python failure would go unnoticed.
    if (streamed) cmd = "set -o pipefail; " + cmd + " | cat > " + quote(archive.string());
    // The command is quoted a second time so that the outer shell hands it to bash as one argument
    // with its inner quotes intact.
    return run("bash -c " + quote(cmd)) == 0;
}

}  // namespace pkg_gen
