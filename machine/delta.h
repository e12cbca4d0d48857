#pragma once
// State deltas: a machine payload described page by page against a base payload.
//
// Layout (little-endian):
//   0  "QFEMDLTA"       8  layout version 1    12 snapshot format version
//   16 page size 4096   20 new payload length  28 CRC-32 of the new payload
//   32 CRC-32 of the base payload              36 tag length n, 37 the tag (UTF-8)
//   37 + n: one zlib stream of page records, ending exactly at the end.
// Records, covering the new payload's pages in order: 0 count (unchanged),
// 1 zigzag(shift) count (base bytes at page offset + shift), 2 count bytes...
// (literal). Numbers are unsigned LEB128.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kwo/error.h"
#include "kwo/record.h"

namespace machine {

struct DeltaError {
    enum class Kind : uint8_t { Unreadable, Mismatch, WrongBase, Damaged };
    Kind kind = Kind::Damaged;
    std::string message;  // empty for WrongBase

    static DeltaError unreadable(std::string m) { return {Kind::Unreadable, std::move(m)}; }
    static DeltaError mismatch(std::string m) { return {Kind::Mismatch, std::move(m)}; }
    static DeltaError wrong_base() { return {Kind::WrongBase, {}}; }
    static DeltaError damaged(std::string m) { return {Kind::Damaged, std::move(m)}; }

    // "state delta is damaged: truncated record"
    std::string display() const;
    kwo::Error to_error() const { return kwo::Error(display()); }
    bool operator==(const DeltaError&) const = default;
};

struct DeltaHeader {
    std::string package;
    uint64_t payload_len = 0;
    uint32_t version = 0;           // layout version
    uint32_t snapshot_version = 0;  // as stored; checked only when applying
    uint32_t crc = 0;               // of the new payload
    uint32_t base_crc = 0;
    size_t header_len = 0;  // offset of the zlib stream
    bool operator==(const DeltaHeader&) const = default;
};

namespace delta {

using machine::DeltaError;
using machine::DeltaHeader;

inline constexpr char MAGIC[8] = {'Q', 'F', 'E', 'M', 'D', 'L', 'T', 'A'};
inline constexpr uint32_t LAYOUT_VERSION = 1;
// The snapshot format both payloads are in; shared with the snapshot file.
inline constexpr uint32_t SNAPSHOT_FORMAT_VERSION = 7;
inline constexpr uint32_t PAGE_SIZE = 4096;
inline constexpr uint64_t MAX_PAYLOAD_LEN = 0x80000000ull;
inline constexpr size_t FIXED_HEADER_LEN = 37;
inline constexpr size_t MAX_TAG_LEN = 255;
// Largest shift the encoder searches for, in bytes, either way.
inline constexpr uint32_t MAX_SHIFT_SEARCH = 2048;
// Inflated records per page at most (a literal page and its record), plus a constant.
inline constexpr uint64_t RECORD_BYTES_PER_PAGE = 4120;
inline constexpr uint64_t RECORD_BYTES_EXTRA = 16;
// A new payload may outgrow its base by at most this much; a longer claim is damage.
inline constexpr uint64_t GROWTH_MARGIN = 64ull << 20;

enum class Op : uint8_t { Unchanged = 0, Shifted = 1, Literal = 2 };

constexpr uint64_t page_count(uint64_t len) { return (len + PAGE_SIZE - 1) / PAGE_SIZE; }
constexpr uint64_t zigzag64(int64_t v) {
    return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
constexpr int64_t unzigzag64(uint64_t u) { return static_cast<int64_t>((u >> 1) ^ (0 - (u & 1))); }

// The CRC-32 of zlib and gzip; 0 for no bytes.
uint32_t checksum(std::span<const uint8_t> bytes);

// Parses and checks the header only.
std::expected<DeltaHeader, DeltaError> parse_header(std::span<const uint8_t> delta);
inline std::expected<DeltaHeader, DeltaError> inspect(std::span<const uint8_t> delta) {
    return parse_header(delta);
}

// Reads one LEB128 number at `pos` and moves `pos` past it.
std::expected<uint64_t, DeltaError> get_varint(std::span<const uint8_t> records, size_t& pos);

// The whole delta of `next` against `base`, whose CRC-32 the caller has computed.
// A tag longer than 255 bytes is a broken caller invariant.
std::vector<uint8_t> encode_pages_crc(std::span<const uint8_t> base, uint32_t base_crc,
                                      std::span<const uint8_t> next, std::string_view package);
inline std::vector<uint8_t> encode_delta_with_base_crc(std::span<const uint8_t> base, uint32_t base_crc,
                                                       std::span<const uint8_t> next,
                                                       std::string_view package) {
    return encode_pages_crc(base, base_crc, next, package);
}

// The new payload a delta describes, checked but not built: its bytes as a
// run of pieces, each a stretch of the base or of the delta's inflated
// records. Unchanged pages next to each other are one piece, and so are
// neighbouring pages shifted by the same amount or given literally. The
// pieces point into the base, which must outlive this.
class Rebuilt {
  public:
    struct Piece {
        const uint8_t* bytes;
        uint64_t len;
    };

    Rebuilt(const Rebuilt&) = delete;
    Rebuilt& operator=(const Rebuilt&) = delete;
    Rebuilt(Rebuilt&&) = default;  // the records' storage moves with them
    Rebuilt& operator=(Rebuilt&&) = default;

    uint64_t size() const { return len_; }
    // The CRC-32 the header gives the new payload (not yet compared).
    uint32_t crc() const { return crc_; }
    const std::vector<Piece>& pieces() const { return pieces_; }

  private:
    friend std::expected<Rebuilt, DeltaError> rebuild_with_base_crc(std::span<const uint8_t>, uint32_t,
                                                                    std::span<const uint8_t>,
                                                                    std::string_view);
    Rebuilt() = default;
    std::vector<uint8_t> records_;
    std::vector<Piece> pieces_;
    uint64_t len_ = 0;
    uint32_t crc_ = 0;
};

// Checks `delta` against `base` (whose CRC-32 the caller has computed) and
// the expected package tag, and describes the new payload, with the same
// failures as apply() short of the new payload's checksum, which is left to
// whoever reads the pieces.
std::expected<Rebuilt, DeltaError> rebuild_with_base_crc(std::span<const uint8_t> base, uint32_t base_crc,
                                                         std::span<const uint8_t> delta,
                                                         std::string_view expected_package);

// The new payload read piece by piece, as a source for a record reader, its
// CRC-32 computed over the bytes as they are handed out.
class RebuiltSource : public kwo::record::ByteSource {
  public:
    explicit RebuiltSource(const Rebuilt& payload) : payload_(payload) {}
    kwo::Result<size_t> read(std::span<uint8_t> dest) override;
    std::optional<uint64_t> left() const override { return payload_.size() - given_; }
    // The CRC-32 of the whole payload: the bytes not read yet are read past.
    uint32_t checksum_of_all();

  private:
    const Rebuilt& payload_;
    size_t piece_ = 0;  // the piece being read, and the offset in it
    uint64_t offset_ = 0;
    uint64_t given_ = 0;  // bytes handed out
    uint32_t crc_ = 0;
};

// The failure of a rebuilt payload whose bytes do not give the header's CRC-32.
DeltaError checksum_failure();

// Checks `delta` against `base` and the expected package tag and rebuilds the new
// payload, verified by its CRC-32. Memory is bounded by the base's length and the
// delta's pages, whatever the header claims.
std::expected<std::vector<uint8_t>, DeltaError> apply(std::span<const uint8_t> base,
                                                      std::span<const uint8_t> delta,
                                                      std::string_view expected_package);
// The same, with the base's CRC-32 computed once by the caller (a cached base).
std::expected<std::vector<uint8_t>, DeltaError> apply_with_base_crc(std::span<const uint8_t> base,
                                                                    uint32_t base_crc,
                                                                    std::span<const uint8_t> delta,
                                                                    std::string_view expected_package);

}  // namespace delta
}  // namespace machine
