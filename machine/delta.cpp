/*
 * Describes one payload as a page-by-page difference from a base payload, and turns such a
 * difference back into the payload. Encoding picks an operation for each page, joins neighbouring
 * pages into runs, compresses the resulting records and puts a header in front. Decoding checks
 * the header, inflates the records within a size limit, and walks them into a Rebuilt, whose
 * pieces point into the base and the inflated records. Those pieces are either copied into one
 * vector or streamed through RebuiltSource. The vector path compares the payload's CRC-32 itself;
 * a user of RebuiltSource has to compare checksum_of_all() with crc().
 */
#include "machine/delta.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "kwo/bytes.h"
#include "kwo/fatal.h"
#include "kwo/strfmt.h"
#include "machine/ram.h"

namespace machine {

std::string DeltaError::display() const {
    switch (kind) {
        case Kind::Unreadable:
            return "not a readable state delta: " + message;
        case Kind::Mismatch:
            return "state delta does not match: " + message;
        case Kind::WrongBase:
            // The message is not used here, as wrong_base() leaves it empty.
            return "state delta was made against a different base snapshot";
        case Kind::Damaged:
            return "state delta is damaged: " + message;
    }
    // Reached only when kind holds a value outside the enumeration; the switch returns for each
    // named one.
    return "state delta is damaged: " + message;
}

namespace delta {

namespace {

// Writes seven bits at a time, lowest first, with the top bit set on each byte but the last. 300
// (0x12C) gives 0xAC, then 0x02; zero still takes one byte. get_varint reads this form back.
void put_leb(std::vector<uint8_t>& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::span<const uint8_t> s) {
    size_t i = 0;
    while (i < s.size()) {
        uint8_t b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t n;
        // min is the smallest code point that needs a sequence of this length. C0 80 decodes to 0,
        // below the two-byte minimum of 0x80, so it is refused as overlong.
        uint32_t cp, min;
        if ((b & 0xE0) == 0xC0) {
            n = 1, cp = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            n = 2, cp = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            n = 3, cp = b & 0x07, min = 0x10000;
        } else {
            return false;
        }
        // Checked before the continuation bytes are read. i is below the size here, so the
        // subtraction cannot wrap.
        if (s.size() - i - 1 < n) return false;
        for (size_t k = 1; k <= n; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (s[i + k] & 0x3F);
        }
        // The range can only be judged once all the bits are joined: ED A0 80 has well-formed
        // bytes but decodes to the surrogate 0xD800.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

// A text in double quotes with its special characters escaped.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7F)
                    out += kwo::strfmt("\\u{%x}", c);
                else
                    out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string ull(uint64_t v) { return std::to_string(static_cast<unsigned long long>(v)); }

// Inflates `in` (one zlib stream that must end exactly at its end) into at most
// `limit` + 1 bytes; the output grows with the data, never ahead of it.
std::expected<std::vector<uint8_t>, DeltaError> inflate_records(std::span<const uint8_t> in, uint64_t limit) {
    constexpr size_t IN_CHUNK = 32768;
    constexpr size_t OUT_CHUNK = 65536;
    const DeltaError too_long =
        DeltaError::damaged("operation stream longer than its page count, or trailing data");
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return std::unexpected(DeltaError::damaged("corrupt deflate stream"));
    std::vector<uint8_t> out;
    size_t fed = 0;
    // Error exits inside the loop go through here, because zlib's state must be released before
    // returning.
    auto fail = [&](DeltaError e) {
        inflateEnd(&z);
        return std::unexpected(std::move(e));
    };
    for (;;) {
        // A new chunk is handed over only when zlib has used up the last one, so no input is
        // skipped.
        if (z.avail_in == 0 && fed < in.size()) {
            size_t k = std::min(IN_CHUNK, in.size() - fed);
            z.next_in = const_cast<Bytef*>(in.data() + fed);
            z.avail_in = static_cast<uInt>(k);
            fed += k;
        }
        if (out.size() > limit) return fail(too_long);  // beyond what a valid stream holds
        // The check above leaves out.size() at most at the limit, so room is at least 1 and zlib
        // can make progress. The one byte beyond the limit tells an overlong stream from one that
        // fills the limit exactly.
        size_t room = static_cast<size_t>(std::min<uint64_t>(OUT_CHUNK, limit + 1 - out.size()));
        size_t have = out.size();
        // Growing may move the storage, so next_out is worked out afresh after it.
        out.resize(have + room);
        z.next_out = out.data() + have;
        z.avail_out = static_cast<uInt>(room);
        int rc = inflate(&z, Z_NO_FLUSH);
        // Drops the part zlib did not fill, so that out.size() is again the count of real bytes.
        out.resize(have + (room - z.avail_out));
        if (rc == Z_STREAM_END) break;
        // Z_BUF_ERROR only says that no progress was possible this time. Whether the stream was
        // cut short is decided by the test that follows.
        if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(DeltaError::damaged("corrupt deflate stream"));
        // No input left and room to spare, yet the stream has not ended.
        if (z.avail_in == 0 && fed == in.size() && z.avail_out > 0)
            return fail(DeltaError::damaged("incomplete deflate stream"));
    }
    // Leftover bytes can be in the chunk zlib holds or in input not yet handed to it, so both are
    // looked at.
    bool trailing = z.avail_in > 0 || fed < in.size();
    inflateEnd(&z);
    if (trailing || out.size() > limit) return std::unexpected(too_long);
    return out;
}

// Walks the records over a new payload of `len` bytes, checking them all, and
// gives the payload's bytes as pieces of the base and of the records.
std::expected<std::vector<Rebuilt::Piece>, DeltaError> walk(std::span<const uint8_t> records,
                                                            std::span<const uint8_t> base, uint64_t len) {
    const uint64_t pages = page_count(len);
    const uint64_t b = base.size();
    std::vector<Rebuilt::Piece> pieces;
    bool last_from_base = false;
    // Extends the last piece when the bytes follow on in the same buffer.
    auto add = [&](const uint8_t* p, uint64_t n, bool from_base) {
        // The buffer flag is compared as well as the address, so a piece of the base and a piece
        // of the records are never joined even if the two buffers happen to touch.
        if (!pieces.empty() && last_from_base == from_base && pieces.back().bytes + pieces.back().len == p) {
            pieces.back().len += n;
            return;
        }
        pieces.push_back({p, n});
        last_from_base = from_base;
    };
    uint64_t covered = 0;
    size_t pos = 0;
    while (covered < pages) {
        // Pages are still owed but the records have run out.
        if (pos >= records.size()) return std::unexpected(DeltaError::damaged("truncated operation stream"));
        uint8_t kind = records[pos++];
        int64_t shift = 0;
        if (kind == static_cast<uint8_t>(Op::Shifted)) {
            auto z = get_varint(records, pos);
            if (!z) return std::unexpected(z.error());
            // Zigzag keeps small shifts of either sign short: a stored 31 is a shift of -16.
            shift = unzigzag64(*z);
        } else if (kind != static_cast<uint8_t>(Op::Unchanged) && kind != static_cast<uint8_t>(Op::Literal)) {
            return std::unexpected(DeltaError::damaged("unknown operation " + std::to_string(kind)));
        }
        auto count = get_varint(records, pos);
        if (!count) return std::unexpected(count.error());
        // Comparing with the pages left, rather than adding count to covered, cannot overflow
        // whatever count the stream holds. It also bounds the loop below by the payload's page
        // count.
        if (*count == 0 || *count > pages - covered)
            return std::unexpected(DeltaError::damaged("run longer than the remaining pages"));
        for (uint64_t i = covered; i < covered + *count; ++i) {
            uint64_t s = i * PAGE_SIZE;
            // The last page may be short. With len 5000, page 1 runs from 4096 to 5000 and n is
            // 904.
            uint64_t e = std::min<uint64_t>(s + PAGE_SIZE, len);
            uint64_t n = e - s;
            switch (static_cast<Op>(kind)) {
                case Op::Unchanged:
                    if (e > b) return std::unexpected(DeltaError::damaged("unchanged page beyond the base"));
                    add(base.data() + s, n, true);
                    break;
                case Op::Shifted: {
                    // The shift can be any 64-bit value, so the sum is formed in 128 bits, where
                    // it cannot overflow before the range test.
                    __int128 src = static_cast<__int128>(s) + shift;
                    if (src < 0 || src + n > b)
                        return std::unexpected(DeltaError::damaged("shifted page outside the base"));
                    add(base.data() + static_cast<size_t>(src), n, true);
                    break;
                }
                case Op::Literal:
                    // pos never passes the end of the records, so the subtraction cannot wrap. The
                    // literal bytes follow directly after the count, one page after another.
                    if (records.size() - pos < n)
                        return std::unexpected(DeltaError::damaged("truncated literal page"));
                    add(records.data() + pos, n, false);
                    pos += n;
                    break;
            }
        }
        covered += *count;
    }
    // The records must end with the last page. An empty payload has no pages, so its record stream
    // must be empty too.
    if (pos != records.size()) return std::unexpected(DeltaError::damaged("data after the last operation"));
    return pieces;
}

// Does no range check: the caller must have made sure that at + page.size() lies within the base.
bool same(std::span<const uint8_t> base, uint64_t at, std::span<const uint8_t> page) {
    return std::memcmp(base.data() + at, page.data(), page.size()) == 0;
}

std::vector<uint8_t> compress_records(const std::vector<uint8_t>& records) {
    constexpr size_t CHUNK = size_t{1} << 30;  // zlib counts in 32 bits
    z_stream z{};
    if (deflateInit(&z, 1) != Z_OK) kwo::fatal("writing to memory cannot fail");
    // Sized by zlib's upper bound for this input, so one buffer normally holds the whole stream.
    std::vector<uint8_t> out(deflateBound(&z, records.size()));
    size_t in_done = 0, out_done = 0;
    for (;;) {
        if (z.avail_in == 0 && in_done < records.size()) {
            size_t k = std::min(CHUNK, records.size() - in_done);
            z.next_in = const_cast<Bytef*>(records.data() + in_done);
            z.avail_in = static_cast<uInt>(k);
            in_done += k;
        }
        // avail_out starts at zero, so the first pass sets up the output here too. Resizing may
        // move the buffer, which is harmless at this point because zlib has no room left in the
        // old one and next_out is set again.
        if (z.avail_out == 0) {
            if (out_done == out.size()) out.resize(out.size() + 65536);
            size_t k = std::min(CHUNK, out.size() - out_done);
            z.next_out = out.data() + out_done;
            z.avail_out = static_cast<uInt>(k);
            out_done += k;
        }
        // Z_FINISH may be given only once the last input chunk has been handed over. From then on
        // the loop repeats it until the stream ends.
        int rc = deflate(&z, in_done == records.size() ? Z_FINISH : Z_NO_FLUSH);
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            kwo::fatal(in_done == records.size() ? "finishing a zlib stream in memory cannot fail"
                                                 : "writing to memory cannot fail");
        }
    }
    // Cuts the buffer from its bound down to the bytes written. The delta must end where the zlib
    // stream ends, or inflate_records reports trailing data.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace

namespace {

// The CRC-32 `crc` of the bytes before, carried on over `bytes`.
uint32_t checksum_from(uint32_t crc, std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // Feeding the running CRC from block to block gives the same value as one pass over all
        // the bytes.
        size_t k = std::min<size_t>(bytes.size() - done, 1u << 30);
        crc = libdeflate_crc32(crc, bytes.data() + done, k);
        done += k;
    }
    return crc;
}

}  // namespace

uint32_t checksum(std::span<const uint8_t> bytes) {
    // With a null buffer libdeflate returns the starting value for a CRC-32, which is 0.
    return checksum_from(libdeflate_crc32(0, nullptr, 0), bytes);
}

std::expected<DeltaHeader, DeltaError> parse_header(std::span<const uint8_t> d) {
    // Makes the fixed-offset reads below valid, up to the tag length at byte 36.
    if (d.size() < FIXED_HEADER_LEN)
        return std::unexpected(DeltaError::unreadable("shorter than the header"));
    if (std::memcmp(d.data(), MAGIC, sizeof MAGIC) != 0)
        return std::unexpected(DeltaError::unreadable("bad magic"));
    DeltaHeader h;
    h.version = kwo::get_le32(&d[8]);
    // Checked before the other fields, since their offsets hold only for this layout. The
    // supported number is written out in the message and has to change with LAYOUT_VERSION.
    if (h.version != LAYOUT_VERSION)
        return std::unexpected(
            DeltaError::unreadable(kwo::strfmt("layout version %u (this build reads 1)", h.version)));
    uint32_t page = kwo::get_le32(&d[16]);
    if (page != PAGE_SIZE)
        return std::unexpected(
            DeltaError::unreadable(kwo::strfmt("page size %u (this build uses 4096)", page)));
    h.payload_len = kwo::get_le64(&d[20]);
    if (h.payload_len > MAX_PAYLOAD_LEN)
        return std::unexpected(
            DeltaError::damaged("payload length " + ull(h.payload_len) + " is implausible"));
    // One byte, so at most 255, and the sum below cannot overflow.
    size_t n = d[36];
    if (FIXED_HEADER_LEN + n > d.size()) return std::unexpected(DeltaError::damaged("truncated package tag"));
    auto tag = d.subspan(FIXED_HEADER_LEN, n);
    if (!valid_utf8(tag)) return std::unexpected(DeltaError::unreadable("package tag is not UTF-8"));
    h.package.assign(tag.begin(), tag.end());
    // Stored without a check, so a header from another snapshot format can still be inspected;
    // rebuild_with_base_crc refuses it.
    h.snapshot_version = kwo::get_le32(&d[12]);
    h.crc = kwo::get_le32(&d[28]);
    h.base_crc = kwo::get_le32(&d[32]);
    h.header_len = FIXED_HEADER_LEN + n;
    return h;
}

std::expected<uint64_t, DeltaError> get_varint(std::span<const uint8_t> records, size_t& pos) {
    uint64_t v = 0;
    for (unsigned i = 0;; ++i) {
        if (pos >= records.size()) return std::unexpected(DeltaError::damaged("truncated record"));
        uint8_t b = records[pos++];
        // The tenth byte lands at bit 63, where only one bit is left, so it may be only 0 or 1. A
        // continuation bit there also makes it greater than 1, which ends the loop after ten bytes
        // at most.
        if (i == 9 && b > 1) return std::unexpected(DeltaError::damaged("record count overflows"));
        // Byte i supplies the bits from 7 * i upwards: AC 02 gives 44 + (2 << 7) = 300.
        v |= uint64_t{b & 0x7Fu} << (7 * i);
        if (!(b & 0x80)) return v;
    }
}

std::vector<uint8_t> encode_pages_crc(std::span<const uint8_t> base, uint32_t base_crc,
                                      std::span<const uint8_t> next, std::string_view package) {
    // The tag's length is stored in a single byte.
    if (package.size() > MAX_TAG_LEN) kwo::fatalf("package tag longer than %zu bytes", MAX_TAG_LEN);
    const uint64_t b = base.size();
    const uint64_t len = next.size();
    std::vector<uint8_t> records;
    // Holds the pages of the open literal run. They have to wait, because the run's count comes
    // before them in the records and is not known until the run ends.
    std::vector<uint8_t> literal;
    struct Run {
        Op op;
        int64_t shift;
        uint64_t count;
    };
    std::optional<Run> run;
    // The shift most recently found by searching. Data that moved as a block tends to keep its
    // shift over many pages, so it is tried before a new search.
    int64_t last_shift = 0;

    // Writes out the open run, if there is one, in the form walk reads: operation, shift for
    // shifted runs, count, then the bytes of literal runs.
    auto emit = [&] {
        if (!run) return;
        records.push_back(static_cast<uint8_t>(run->op));
        if (run->op == Op::Shifted) put_leb(records, zigzag64(run->shift));
        put_leb(records, run->count);
        if (run->op == Op::Literal) {
            records.insert(records.end(), literal.begin(), literal.end());
            literal.clear();
        }
    };
    // Whether the page [s, e) equals the base at offset s + d (within the base).
    auto matches_at = [&](std::span<const uint8_t> page, uint64_t s, uint64_t e, int64_t d) {
        // These tests keep [s + d, e + d) within the base, and the first also keeps the
        // subtraction in the third from wrapping. With s 4096, e 8192 and d -16, the base must
        // hold at least 8176 bytes.
        if (d < 0 && static_cast<uint64_t>(-d) > s) return false;
        if (d > 0 && e + static_cast<uint64_t>(d) > b) return false;
        if (d <= 0 && e - static_cast<uint64_t>(-d) > b) return false;
        return same(base, static_cast<uint64_t>(static_cast<int64_t>(s) + d), page);
    };

    for (uint64_t s = 0; s < len; s += PAGE_SIZE) {
        uint64_t e = std::min<uint64_t>(s + PAGE_SIZE, len);
        auto page = next.subspan(s, e - s);
        Op op = Op::Literal;
        int64_t shift = 0;
        // Tried first, as an unchanged run needs no shift and joins with its unchanged neighbours.
        if (e <= b && same(base, s, page)) {
            op = Op::Unchanged;
        } else if (last_shift != 0 && matches_at(page, s, e, last_shift)) {
            op = Op::Shifted, shift = last_shift;
        } else {
            // Searches outwards from the page's own offset, so the nearest match wins, and the
            // forward one at equal distance. If 16 bytes were inserted earlier in the new payload,
            // the page is found at shift -16. A page without a match costs a try at every distance
            // both ways.
            for (int64_t h = 1; h <= MAX_SHIFT_SEARCH; ++h) {
                if (matches_at(page, s, e, h)) {
                    op = Op::Shifted, shift = h;
                    break;
                }
                if (matches_at(page, s, e, -h)) {
                    op = Op::Shifted, shift = -h;
                    break;
                }
            }
            // Left alone by unchanged and literal pages, so the shift is still remembered after
            // such a gap.
            if (op == Op::Shifted) last_shift = shift;
        }
        if (op == Op::Literal) literal.insert(literal.end(), page.begin(), page.end());
        // A shifted run stores one shift for all its pages, so a page with another shift must
        // start a new run.
        if (run && run->op == op && (op != Op::Shifted || run->shift == shift)) {
            ++run->count;
        } else {
            emit();
            run = Run{op, shift, 1};
        }
    }
    // The loop writes a run only when the next one starts, so the last is still open here. For an
    // empty payload there is no run and nothing is written.
    emit();

    std::vector<uint8_t> packed = compress_records(records);
    // One allocation of the final size.
    std::vector<uint8_t> out(FIXED_HEADER_LEN + package.size() + packed.size());
    uint8_t* p = out.data();
    std::memcpy(p, MAGIC, sizeof MAGIC);
    kwo::put_le32(p + 8, LAYOUT_VERSION);
    kwo::put_le32(p + 12, SNAPSHOT_FORMAT_VERSION);
    kwo::put_le32(p + 16, PAGE_SIZE);
    // The length goes out as two halves, low one first, which parse_header reads as a single
    // 64-bit number at offset 20.
    kwo::put_le32(p + 20, static_cast<uint32_t>(len));
    kwo::put_le32(p + 24, static_cast<uint32_t>(len >> 32));
    kwo::put_le32(p + 28, checksum(next));
    kwo::put_le32(p + 32, base_crc);
    p[36] = static_cast<uint8_t>(package.size());
    // An empty view may have a null pointer, which memcpy must not be given even for zero bytes.
    if (!package.empty()) std::memcpy(p + FIXED_HEADER_LEN, package.data(), package.size());
    if (!packed.empty()) std::memcpy(p + FIXED_HEADER_LEN + package.size(), packed.data(), packed.size());
    return out;
}

std::expected<std::vector<uint8_t>, DeltaError> apply(std::span<const uint8_t> base,
                                                      std::span<const uint8_t> delta,
                                                      std::string_view expected_package) {
    return apply_with_base_crc(base, checksum(base), delta, expected_package);
}

std::expected<Rebuilt, DeltaError> rebuild_with_base_crc(std::span<const uint8_t> base, uint32_t base_crc,
                                                         std::span<const uint8_t> delta,
                                                         std::string_view expected_package) {
    auto h = parse_header(delta);
    if (!h) return std::unexpected(h.error());
    // The header checks come before inflating, so a delta for another format, package or base is
    // turned away without that work.
    if (h->snapshot_version != SNAPSHOT_FORMAT_VERSION)
        return std::unexpected(DeltaError::mismatch(
            kwo::strfmt("snapshot format version %u, this build is version 7", h->snapshot_version)));
    if (h->package != expected_package)
        return std::unexpected(DeltaError::mismatch("made for package " + quoted(h->package) + ", not " +
                                                    quoted(expected_package)));
    if (base_crc != h->base_crc) return std::unexpected(DeltaError::wrong_base());
    // The header allows up to 2 GiB; a payload far longer than its base is damage, and
    // must not make us allocate that much.
    const uint64_t len = h->payload_len;
    if (len > base.size() + GROWTH_MARGIN)
        return std::unexpected(DeltaError::damaged("payload length " + ull(len) + " is implausible"));

    // Caps the inflated size by the payload's length. For 5000 bytes, two pages, it is 2 * 4120 +
    // 16 = 8256.
    const uint64_t limit = RECORD_BYTES_PER_PAGE * page_count(len) + RECORD_BYTES_EXTRA;
    auto records = inflate_records(delta.subspan(h->header_len), limit);
    if (!records) return std::unexpected(records.error());
    Rebuilt out;
    // The records move to their final owner because literal pieces point into this storage. It
    // must not be resized while the pieces are in use.
    out.records_ = std::move(*records);
    // The whole record stream is checked before any byte is given out.
    auto pieces = walk(out.records_, base, len);
    if (!pieces) return std::unexpected(pieces.error());
    out.pieces_ = std::move(*pieces);
    out.len_ = len;
    // Only carried along; the pieces have not been summed at this point.
    out.crc_ = h->crc;
    return out;
}

DeltaError checksum_failure() { return DeltaError::damaged("the rebuilt state fails its checksum"); }

// Gives fewer bytes than asked for only when the payload ends, and then 0 on each later call. One
// call may cross several pieces.
kwo::Result<size_t> RebuiltSource::read(std::span<uint8_t> dest) {
    // Copied and summed a block at a time, while the block is still in the cache.
    constexpr size_t BLOCK = size_t{256} << 10;
    const auto& pieces = payload_.pieces();
    size_t done = 0;
    while (done < dest.size() && piece_ < pieces.size()) {
        const Rebuilt::Piece& p = pieces[piece_];
        // Limited by the room in dest, the rest of the piece and the block size. A 300 KiB piece
        // read into a large dest takes two steps, 256 KiB and 44 KiB.
        const size_t n =
            static_cast<size_t>(std::min<uint64_t>({dest.size() - done, p.len - offset_, BLOCK}));
        std::memcpy(dest.data() + done, p.bytes + offset_, n);
        // Sums the copy in dest, so the CRC covers the bytes the reader actually receives.
        crc_ = libdeflate_crc32(crc_, dest.data() + done, n);
        done += n;
        offset_ += n;
        if (offset_ == p.len) ++piece_, offset_ = 0;
    }
    given_ += done;
    return done;
}

// Uses up the source: afterwards left() is 0 and read() gives nothing, while a second call returns
// the same value.
uint32_t RebuiltSource::checksum_of_all() {
    const auto& pieces = payload_.pieces();
    // The first piece may be partly read, so it starts from the current offset_; the step then
    // resets it for the pieces after it.
    for (; piece_ < pieces.size(); ++piece_, offset_ = 0) {
        const Rebuilt::Piece& p = pieces[piece_];
        crc_ = checksum_from(crc_, std::span(p.bytes + offset_, p.len - offset_));
        given_ += p.len - offset_;
    }
    return crc_;
}

std::expected<std::vector<uint8_t>, DeltaError> apply_with_base_crc(std::span<const uint8_t> base,
                                                                    uint32_t base_crc,
                                                                    std::span<const uint8_t> delta,
                                                                    std::string_view expected_package) {
    auto rebuilt = rebuild_with_base_crc(base, base_crc, delta, expected_package);
    if (!rebuilt) return std::unexpected(rebuilt.error());
    // Every byte is copied from its piece into storage allocated once; none is zeroed first.
    std::vector<uint8_t> out;
    // The piece lengths add up to size(), so the inserts below never reallocate and the address
    // given to advise_huge_pages stays valid.
    out.reserve(rebuilt->size());
    advise_huge_pages(out.data(), out.capacity());
    for (const Rebuilt::Piece& p : rebuilt->pieces()) out.insert(out.end(), p.bytes, p.bytes + p.len);
    // The records can be well formed and still describe the wrong bytes, so the payload is
    // returned only if its CRC-32 equals the header's.
    if (checksum(out) != rebuilt->crc()) return std::unexpected(checksum_failure());
    return out;
}

}  // namespace delta
}  // namespace machine
