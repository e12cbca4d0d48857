// The compressed disk image file: header, zlib stream, inflated logical image.
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "qforma-pkg/internal.h"
#include "qforma-pkg/package.h"

namespace qforma_pkg {
namespace {

constexpr std::size_t HEADER_SIZE = 28;
constexpr uint8_t DISK_MAGIC[4] = {0x00, 0x00, 0x00, 0x10};
constexpr std::size_t CHUNK = 64 * 1024;
constexpr uint64_t MAX_INITIAL_CAPACITY = 64ull << 20;

// Ends the zlib stream on each way out of inflate_sysa. The flag is set only after inflateInit
// succeeds, so a stream that never started is not ended.
struct Inflater {
    z_stream zs{};
    bool open = false;
    ~Inflater() {
        if (open) inflateEnd(&zs);
    }
};

}  // namespace

// Reads TAG_SIZE bytes at p without a length check, so the caller must have them. `rom` changes
// only the QForma tag; the QFormaNq tag is the same in both files.
std::optional<Model> tag_model(const uint8_t* p, bool rom) {
    if (std::memcmp(p, rom ? "SYRB1   " : "SYSA1   ", TAG_SIZE) == 0) return Model::QForma;
    if (std::memcmp(p, "KQ207   ", TAG_SIZE) == 0) return Model::QFormaNq;
    return std::nullopt;
}

PkgResult<Bytes> inflate_sysa(ByteView disk) {
    if (disk.size() < HEADER_SIZE) return std::unexpected(PkgError::truncated(Member::Disk));
    if (std::memcmp(disk.data(), DISK_MAGIC, 4) != 0 || !tag_model(disk.data() + 4, /*rom=*/false))
        return std::unexpected(PkgError::bad_magic(Member::Disk));
    const uint64_t declared = be32(disk.data() + 20);
    const uint64_t compressed = be32(disk.data() + 24);
    // The size check above keeps this subtraction from wrapping. Bytes past the compressed length
    // are allowed and never fed to zlib.
    if (compressed > disk.size() - HEADER_SIZE) return std::unexpected(PkgError::truncated(Member::Disk));
    if (compressed > declared)
        return std::unexpected(
            PkgError::corrupt(Member::Disk, "compressed length exceeds uncompressed length"));
    // Refused before any output is reserved, so a header alone cannot ask for a huge buffer.
    if (declared > MAX_DISK_SIZE)
        return std::unexpected(
            PkgError::corrupt(Member::Disk, "uncompressed length exceeds the largest disk (65536000 bytes)"));

    Inflater inf;
    if (inflateInit(&inf.zs) != Z_OK) return std::unexpected(PkgError::inflate("cannot start the inflater"));
    inf.open = true;
    inf.zs.next_in = const_cast<Bytef*>(disk.data() + HEADER_SIZE);
    inf.zs.avail_in = static_cast<uInt>(compressed);

    // At most one byte more than declared is taken, enough to tell a longer
    // stream; that byte is not kept, so the buffer never grows past the
    // declared length.
    const uint64_t cap = declared + 1;
    Bytes out;
    out.reserve(std::min(declared, MAX_INITIAL_CAPACITY));
    uint8_t buf[CHUNK];
    for (;;) {
        // Never zero, because out.size() is at most declared here. With declared 100,000 the first
        // pass offers 65,536 bytes and, if that fills, the second offers 34,465.
        const uint64_t room = std::min<uint64_t>(CHUNK, cap - out.size());
        inf.zs.next_out = buf;
        inf.zs.avail_out = static_cast<uInt>(room);
        const int rc = inflate(&inf.zs, Z_NO_FLUSH);
        const std::size_t produced = room - inf.zs.avail_out;
        // Tested before the append. The actual length reported is declared + 1, meaning "at least
        // one more", since the rest of the stream is not inflated.
        if (out.size() + produced > declared) return std::unexpected(PkgError::size_mismatch(declared, cap));
        out.insert(out.end(), buf, buf + produced);
        if (rc == Z_STREAM_END) break;
        if (rc == Z_OK) continue;
        if (rc == Z_MEM_ERROR) return std::unexpected(PkgError::inflate("out of memory"));
        // No progress with the input used up means the stream stops before its end marker; other
        // failures, a preset dictionary request included, count as corrupt.
        if (rc == Z_BUF_ERROR && inf.zs.avail_in == 0)
            return std::unexpected(PkgError::inflate("incomplete deflate stream"));
        return std::unexpected(PkgError::inflate("corrupt deflate stream"));
    }
    // The stream can also end early, and then the real shorter length is reported.
    if (out.size() != declared) return std::unexpected(PkgError::size_mismatch(declared, out.size()));
    return out;
}

}  // namespace qforma_pkg
