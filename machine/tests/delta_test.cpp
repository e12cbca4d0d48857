/*
 * Checks a binary state delta that rebuilds a new payload from a base snapshot: a fixed header,
 * then a zlib stream of page records. The helpers write headers and record streams by hand, so the
 * decoder can be fed input without going through the encoder, and read back the records the
 * encoder chose. Encoded deltas go through delta::apply and must give the payload again; damaged
 * ones must fail, mostly with an exact message. Where an input breaks several rules, the expected
 * text pins which check runs first.
 */
#include "machine/delta.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <random>

namespace machine {
namespace {

using Bytes = std::vector<uint8_t>;
using Kind = DeltaError::Kind;

// The sequence of std::mt19937 is fixed by the standard, so a seed gives the same bytes on every
// platform.
Bytes random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// The first argument is taken by value and grown, so the caller's buffer stays as it was.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A hand-made header.
struct Head {
    // The defaults form a header that inspect accepts, so a test changes just the field it is
    // about. Designated initializers have to name the fields in this order.
    uint32_t layout = 1;
    uint32_t snapshot = 7;
    uint32_t page = 4096;
    // Payload length in bytes. The page count follows by rounding up, so 8193 bytes make 3 pages.
    uint64_t len = 0;
    uint32_t crc = 0;
    uint32_t base_crc = 0;  // the CRC of the empty base
    Bytes tag = {'t'};
};

// Writes the fields little-endian in their stored order: magic at 0, layout at 8, snapshot at 12,
// page size at 16, length at 20, payload CRC at 28, base CRC at 32, tag length at 36, tag from 37.
// Nothing is checked here, which lets tests build bad headers.
Bytes header(const Head& h) {
    Bytes out = {'Q', 'F', 'E', 'M', 'D', 'L', 'T', 'A'};
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    u32(h.layout);
    u32(h.snapshot);
    u32(h.page);
    // The 64-bit length goes out as two halves, low one first, which gives the same bytes as a
    // single little-endian field.
    u32(static_cast<uint32_t>(h.len));
    u32(static_cast<uint32_t>(h.len >> 32));
    u32(h.crc);
    u32(h.base_crc);
    out.push_back(static_cast<uint8_t>(h.tag.size()));
    return cat(out, h.tag);
}

// compressBound gives the room needed in the worst case; compress2 then sets n to the real size.
// EXPECT is used because ASSERT returns without a value and cannot stand in a function that
// returns one.
Bytes zlib(const Bytes& records) {
    uLongf n = compressBound(records.size());
    Bytes out(n);
    EXPECT_EQ(compress2(out.data(), &n, records.data(), records.size(), 6), Z_OK);
    out.resize(n);
    return out;
}

// uncompress needs its output room up front and the stream does not tell its inflated size, so 16
// MiB are reserved and trimmed afterwards. A stream that inflates to more fails the expectation.
Bytes inflate_all(std::span<const uint8_t> z) {
    Bytes out(1 << 24);
    uLongf n = out.size();
    EXPECT_EQ(uncompress(out.data(), &n, z.data(), z.size()), Z_OK);
    out.resize(n);
    return out;
}

// The zlib stream starts right after the header, whose length varies: 37 bytes plus the tag.
Bytes records_of(const Bytes& d) {
    auto h = delta::inspect(d);
    EXPECT_TRUE(h);
    return inflate_all(std::span(d).subspan(h->header_len));
}

// Folds both outcomes into one string for the tables, so a delta that applies by mistake shows up
// as "applied" in the comparison.
std::string apply_error(const Bytes& base, const Bytes& d, std::string_view tag = "t") {
    auto r = delta::apply(base, d, tag);
    return r ? std::string("applied") : r.error().display();
}

TEST(Delta, HeaderGoldenBytesAndUnchangedPages) {
    Bytes base = random_bytes(10000, 1);
    uint32_t crc = delta::checksum(base);
    // Payload and base are the same buffer, so both CRC fields hold the same value.
    Bytes d = delta::encode_delta_with_base_crc(base, crc, base, "pkg");
    // After the magic come layout 1, snapshot version 7, page size 0x1000 = 4096 and length 0x2710
    // = 10000 in eight bytes.
    Bytes want = {'Q', 'F', 'E',  'M',  'D', 'L', 'T',  'A',  1, 0, 0, 0, 7, 0,
                  0,   0,   0x00, 0x10, 0,   0,   0x10, 0x27, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) want.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    for (int i = 0; i < 4; ++i) want.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    want.insert(want.end(), {3, 'p', 'k', 'g'});
    ASSERT_GT(d.size(), want.size());
    EXPECT_EQ(Bytes(d.begin(), d.begin() + want.size()), want);
    // zlib header of level 1
    EXPECT_EQ(d[want.size()], 0x78);
    EXPECT_EQ(d[want.size() + 1], 0x01);

    auto h = delta::inspect(d);
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, (DeltaHeader{"pkg", 10000, 1, 7, crc, crc, 40}));
    // 10000 bytes are two full pages and one of 1808 bytes. The partial page counts too, so the
    // record is kind 0 with a run of 3.
    EXPECT_EQ(records_of(d), (Bytes{0, 3}));
    EXPECT_EQ(delta::apply(base, d, "pkg"), base);
}

TEST(Delta, ChecksumAndVarint) {
    EXPECT_EQ(delta::checksum({}), 0u);
    const Bytes nine = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // The well-known check value of CRC-32 for these nine digits, which pins polynomial, bit order
    // and both inversions at once.
    EXPECT_EQ(delta::checksum(nine), 0xCBF43926u);

    struct Case {
        Bytes bytes;
        uint64_t value;  // when `error` is empty
        size_t end;
        std::string error;
    };
    // Nine bytes carry 7 bits each, 63 together, so a tenth may add only bit 63. A tenth byte of 1
    // gives UINT64_MAX; 2 would be bit 64 and must be refused, not dropped.
    Bytes max(9, 0xFF);
    max.push_back(1);
    Bytes over(9, 0xFF);
    over.push_back(2);
    const Case cases[] = {
        {{0}, 0, 1, ""},
        {{0x7F, 9}, 127, 1, ""},
        {{0x80, 0x01}, 128, 2, ""},
        {{0x80, 0x00}, 0, 2, ""},  // longer form than needed
        {max, UINT64_MAX, 10, ""},
        {over, 0, 0, "state delta is damaged: record count overflows"},
        {{0x80, 0x80}, 0, 0, "state delta is damaged: truncated record"},
        {{}, 0, 0, "state delta is damaged: truncated record"},
    };
    for (const auto& c : cases) {
        // get_varint moves pos past the bytes it used: for {0x7F, 9} it must stop at 1 and leave
        // the 9 alone.
        size_t pos = 0;
        auto v = delta::get_varint(c.bytes, pos);
        if (c.error.empty()) {
            ASSERT_TRUE(v) << v.error().display();
            EXPECT_EQ(*v, c.value);
            EXPECT_EQ(pos, c.end);
        } else {
            ASSERT_FALSE(v);
            EXPECT_EQ(v.error().display(), c.error);
        }
    }
}

TEST(Delta, HeaderFailuresAndInspect) {
    struct Case {
        const char* what;
        Bytes delta;
        std::string error;  // empty: parses
    };
    // Starts from a valid header and lets the edit break one thing, so the error can be tied to
    // that field.
    auto with = [](auto edit) {
        Head h;
        edit(h);
        return header(h);
    };
    Bytes short_bad = header(Head{});
    // One byte less than the smallest header, with a wrong magic as well: the expected text shows
    // that the length is tested first.
    short_bad.resize(36);
    short_bad[0] = 'X';
    Bytes bad_magic = header(Head{});
    bad_magic[7] = 'B';
    // The length byte says 10, but 9 tag bytes follow.
    Bytes cut_tag = with([](Head& h) { h.tag = Bytes(10, 'a'); });
    cut_tag.resize(cut_tag.size() - 1);
    const Case cases[] = {
        {"36 bytes with a wrong magic", short_bad, "not a readable state delta: shorter than the header"},
        {"bad magic", bad_magic, "not a readable state delta: bad magic"},
        {"layout 2", with([](Head& h) { h.layout = 2; }),
         "not a readable state delta: layout version 2 (this build reads 1)"},
        {"page 512", with([](Head& h) { h.page = 512; }),
         "not a readable state delta: page size 512 (this build uses 4096)"},
        {"2 GiB + 1", with([](Head& h) { h.len = 0x80000001; }),
         "state delta is damaged: payload length 2147483649 is implausible"},
        {"cut tag", cut_tag, "state delta is damaged: truncated package tag"},
        {"overlong UTF-8", with([](Head& h) {
             // C0 80 spells U+0000 in two bytes where one is enough.
             h.tag = {0xC0, 0x80};
         }),
         "not a readable state delta: package tag is not UTF-8"},
        {"surrogate", with([](Head& h) {
             // ED A0 80 would decode to U+D800, a UTF-16 surrogate, which UTF-8 does not allow.
             h.tag = {0xED, 0xA0, 0x80};
         }),
         "not a readable state delta: package tag is not UTF-8"},
        {"cut sequence", with([](Head& h) {
             // E2 opens a three-byte sequence, and the tag ends after its second byte.
             h.tag = {'a', 0xE2, 0x82};
         }),
         "not a readable state delta: package tag is not UTF-8"},
        {"37 bytes, empty tag", with([](Head& h) { h.tag = {}; }), ""},
        {"exactly 2 GiB", with([](Head& h) { h.len = 0x80000000; }), ""},
        {"UTF-8 tag", with([](Head& h) { h.tag = {'k', 0xC3, 0xA9, 0xF0, 0x9F, 0x8E, 0xB9}; }), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto h = delta::inspect(c.delta);
        if (c.error.empty()) {
            EXPECT_TRUE(h) << h.error().display();
        } else {
            ASSERT_FALSE(h);
            EXPECT_EQ(h.error().display(), c.error);
        }
    }
    // The snapshot version is reported, not checked, by inspect.
    auto v6 = delta::inspect(with([](Head& h) { h.snapshot = 6; }));
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->snapshot_version, 6u);
    EXPECT_EQ(v6->header_len, 38u);
}

// Some inputs are wrong in two ways, and the expected text fixes the order of the checks. The
// version case also carries base CRC 0, which does not belong to the base, yet the version is
// reported. The 2 GiB case has no stream at all, yet the length is reported.
TEST(Delta, ApplyFailuresInOrder) {
    const Bytes base = random_bytes(8192, 2);
    const uint32_t bcrc = delta::checksum(base);
    // A delta over `base` with the given record stream and new length.
    auto over = [&](uint64_t len, const Bytes& records, uint32_t crc = 0) {
        Head h;
        h.len = len;
        h.base_crc = bcrc;
        h.crc = crc;
        return cat(header(h), zlib(records));
    };
    Bytes cut_stream = over(8192, {0, 2});
    // Dropping the last byte cuts the checksum at the end of the zlib stream. The records are
    // whole, but the stream must still count as incomplete.
    cut_stream.pop_back();
    Bytes garbage = cat(header(Head{.base_crc = bcrc}), {1, 2, 3, 4, 5});
    Bytes literal_short = {2, 1};
    // The record promises a literal page of 4096 bytes and carries 100.
    literal_short.resize(2 + 100);
    Bytes too_long = {2, 1};
    too_long.resize(4120 + 16 + 1);
    Bytes max_len = {2, 1};
    // The record uses 2 + 4096 = 4098 of the 4136 bytes, which leaves 38 after the run.
    max_len.resize(4120 + 16);  // as long as allowed for one page: data after the run
    const Bytes grown = cat(base, random_bytes(100, 3));
    Bytes good = delta::encode_pages_crc(base, bcrc, grown, "t");
    Bytes bad_crc = good;
    // Offset 28 is the low byte of the payload CRC. The records stay intact, so the failure has to
    // come from the final checksum.
    bad_crc[28] ^= 1;
    // The quote and the newline must come out escaped in the message.
    Bytes quoted = delta::encode_pages_crc(base, bcrc, base, "a\"b\n");
    // Shifts are zigzag coded: 1 means -1, 2 means +1, and the largest 64-bit value means -2^63,
    // which must not wrap around into the base. For 8193 bytes, a run of 3 unchanged pages puts
    // the third at offset 8192, just where the base ends.
    const struct Case {
        const char* what;
        Bytes delta;
        std::string error;
    } cases[] = {
        {"snapshot version 6", cat(header(Head{.snapshot = 6}), zlib({})),
         "state delta does not match: snapshot format version 6, this build is version 7"},
        {"other package", quoted, "state delta does not match: made for package \"a\\\"b\\n\", not \"t\""},
        {"other base", cat(header(Head{.len = 8192}), zlib({0, 2})),
         "state delta was made against a different base snapshot"},
        {"far longer than the base", cat(header(Head{.len = 0x80000000, .base_crc = bcrc}), {}),
         "state delta is damaged: payload length 2147483648 is implausible"},
        {"no stream", header(Head{.base_crc = bcrc}), "state delta is damaged: incomplete deflate stream"},
        {"cut stream", cut_stream, "state delta is damaged: incomplete deflate stream"},
        {"not zlib", garbage, "state delta is damaged: corrupt deflate stream"},
        {"byte after the stream", cat(over(8192, {0, 2}), {0}),
         "state delta is damaged: operation stream longer than its page count, or trailing data"},
        {"records too long", over(4096, too_long),
         "state delta is damaged: operation stream longer than its page count, or trailing data"},
        {"records at the limit", over(4096, max_len),
         "state delta is damaged: data after the last operation"},
        {"no records", over(8192, {}), "state delta is damaged: truncated operation stream"},
        {"one page short", over(8192, {0, 1}), "state delta is damaged: truncated operation stream"},
        {"count cut", over(8192, {0}), "state delta is damaged: truncated record"},
        {"shift cut", over(8192, {1, 0x80}), "state delta is damaged: truncated record"},
        {"count overflows", over(8192, {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}),
         "state delta is damaged: record count overflows"},
        {"kind 128", over(8192, {128, 1}), "state delta is damaged: unknown operation 128"},
        {"kind 3", over(8192, {3}), "state delta is damaged: unknown operation 3"},
        {"count 0", over(8192, {0, 0}), "state delta is damaged: run longer than the remaining pages"},
        {"count 3 of 2", over(8192, {0, 3}), "state delta is damaged: run longer than the remaining pages"},
        {"unchanged past the base", over(8193, {0, 3}),
         "state delta is damaged: unchanged page beyond the base"},
        {"shift -1 on page 0", over(8192, {1, 1, 1, 0, 1}),
         "state delta is damaged: shifted page outside the base"},
        {"shift +1 on the last page", over(8192, {0, 1, 1, 2, 1}),
         "state delta is damaged: shifted page outside the base"},
        {"shift of -2^63",
         over(8192, {1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 1, 0, 1}),
         "state delta is damaged: shifted page outside the base"},
        {"short literal", over(4096, literal_short), "state delta is damaged: truncated literal page"},
        {"byte after the last run", over(8192, {0, 2, 0}),
         "state delta is damaged: data after the last operation"},
        {"records for an empty payload", over(0, {0}),
         "state delta is damaged: data after the last operation"},
        {"checksum", bad_crc, "state delta is damaged: the rebuilt state fails its checksum"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(apply_error(base, c.delta), c.error);
    }
    EXPECT_EQ(delta::apply(base, good, "t"), grown);
    // An empty payload is valid: no records, and the CRC of no bytes is 0.
    EXPECT_EQ(delta::apply(base, over(0, {}, 0), "t"), Bytes{});
    // The base check comes before anything is inflated.
    Bytes changed = base;
    changed[100] ^= 0x40;
    EXPECT_EQ(apply_error(changed, good), "state delta was made against a different base snapshot");
    EXPECT_EQ(apply_error(changed, garbage), "state delta was made against a different base snapshot");
}

// 255 is the largest value of the one-byte tag length. A tag that differs only in its last byte
// must be refused, which a comparison of shortened tags would miss.
TEST(Delta, TagOf255BytesAndOneByteOff) {
    const Bytes base = random_bytes(5000, 4);
    const Bytes next = random_bytes(5000, 5);
    std::string tag(255, 'h');
    Bytes d = delta::encode_pages_crc(base, delta::checksum(base), next, tag);
    EXPECT_EQ(delta::apply(base, d, tag), next);
    std::string off = tag;
    off[254] = 'i';
    auto r = delta::apply(base, d, off);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Mismatch);
    // A longer tag counts as a mistake of the caller and ends the process instead of returning an
    // error.
    EXPECT_DEATH(delta::encode_pages_crc(base, 0, next, std::string(256, 'h')),
                 "package tag longer than 255 bytes");
}

TEST(Delta, RecordStreamsOfTheEncoder) {
    const Bytes base = random_bytes(20000, 6);
    const uint32_t bcrc = delta::checksum(base);
    // 16 bytes inserted at 5000: unchanged, literal, then pages shifted by -16.
    Bytes inserted(base.begin(), base.begin() + 5000);
    Bytes ins = random_bytes(16, 7);
    inserted.insert(inserted.end(), ins.begin(), ins.end());
    inserted.insert(inserted.end(), base.begin() + 5000, base.end());
    Bytes want = {0, 1, 2, 1};
    want.insert(want.end(), inserted.begin() + 4096, inserted.begin() + 8192);
    // Pages 2 to 4 of the 5 come from 16 bytes earlier in the base: -16 is zigzag 31, with a run
    // of 3.
    want.insert(want.end(), {1, 31, 3});
    Bytes d = delta::encode_pages_crc(base, bcrc, inserted, "t");
    EXPECT_EQ(records_of(d), want);
    EXPECT_EQ(delta::apply(base, d, "t"), inserted);

    // A 4097-byte payload: the last page's literal carries one byte (no shift finds it).
    Bytes one_more = cat(Bytes(4096, 0), {0xAB});
    Bytes with_byte = cat(Bytes(4096, 0), {0xCD});
    Bytes d2 = delta::encode_pages_crc(one_more, delta::checksum(one_more), with_byte, "t");
    // The literal of the last page stores its real length of one byte and is not padded to 4096.
    EXPECT_EQ(records_of(d2), (Bytes{0, 1, 2, 1, 0xCD}));
    EXPECT_EQ(delta::apply(one_more, d2, "t"), with_byte);

    // Content moved by +8: the search finds the positive shift.
    Bytes moved(base.begin() + 8, base.end());
    Bytes d3 = delta::encode_pages_crc(base, bcrc, moved, "t");
    // +8 is zigzag 16, and the 19992 bytes make 5 pages, the last one partial.
    EXPECT_EQ(records_of(d3), (Bytes{1, 16, 5}));
    // Where +h and -h both match, the positive shift wins.
    const Bytes six = {1, 2, 3, 4, 5, 6};
    Bytes periodic;
    while (periodic.size() < 3 * 4096) periodic.insert(periodic.end(), six.begin(), six.end());
    // Dropping 3 bytes of a 6-byte pattern makes +3 and -3 match alike. Page 0 can use just +3,
    // since -3 would read before the base; a single record for the three pages shows that +3 was
    // also taken for pages 1 and 2.
    Bytes half(periodic.begin() + 3, periodic.end());
    EXPECT_EQ(records_of(delta::encode_pages_crc(periodic, delta::checksum(periodic), half, "t")),
              (Bytes{1, 6, 3}));
    // A move beyond the search distance is stored literally.
    Bytes far(base.begin() + 2049, base.end());
    EXPECT_EQ(records_of(delta::encode_pages_crc(base, bcrc, far, "t"))[0], 2);
    EXPECT_EQ(delta::apply(base, d3, "t"), moved);
}

TEST(Delta, RoundTripsOnSyntheticPayloads) {
    struct Case {
        const char* what;
        Bytes base;
        Bytes next;
    };
    std::mt19937 rng(11);
    const Bytes big = random_bytes(64 * 4096 + 123, 8);
    Bytes scattered = big;
    for (int i = 0; i < 20; ++i) {
        size_t at = rng() % scattered.size();
        size_t n = std::min<size_t>(1 + rng() % 300, scattered.size() - at);
        // The XOR value is 1 to 255, never 0, so each step really changes the byte it hits.
        for (size_t k = 0; k < n; ++k) scattered[at + k] ^= static_cast<uint8_t>(1 + rng() % 255);
    }
    Bytes shifted_around = big;
    // The insertion moves later content by 700 and the deletion takes 333 back, so it is found at
    // shift -700 first and at -367 further on.
    shifted_around.insert(shifted_around.begin() + 10000, 700, 0x5A);
    shifted_around.erase(shifted_around.begin() + 150000, shifted_around.begin() + 150333);
    Bytes zeros_then = Bytes(40000, 0);
    Bytes zeros_changed = zeros_then;
    zeros_changed[20000] = 1;
    const Case cases[] = {
        {"equal", big, big},
        {"scattered changes", big, scattered},
        {"insert and delete", big, shifted_around},
        {"longer", Bytes(big.begin(), big.begin() + 30000), big},
        {"shorter", big, Bytes(big.begin(), big.begin() + 30001)},
        {"empty base", {}, big},
        {"empty new", big, {}},
        {"both empty", {}, {}},
        {"one byte", {1}, {2}},
        {"uniform pages", zeros_then, zeros_changed},
        {"unrelated", random_bytes(9000, 9), random_bytes(13000, 10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes d = delta::encode_pages_crc(c.base, delta::checksum(c.base), c.next, "pkg");
        auto out = delta::apply(c.base, d, "pkg");
        ASSERT_TRUE(out) << out.error().display();
        EXPECT_EQ(*out, c.next);
        // Read from its pieces instead, in reads of every size from one byte
        // to more than a page, the payload is the same, and so is its checksum
        // whether read to the end or only partly.
        auto rebuilt = delta::rebuild_with_base_crc(c.base, delta::checksum(c.base), d, "pkg");
        ASSERT_TRUE(rebuilt) << rebuilt.error().display();
        EXPECT_EQ(rebuilt->crc(), delta::checksum(c.next));
        delta::RebuiltSource source(*rebuilt);
        Bytes read;
        // Sizes go 1, 2, 3 and so on, so reads start at 0, 1, 3, 6 and keep changing their place
        // within a page. The chunk is never empty, so a read of 0 means the end.
        for (size_t n = 1;; n = n % 5000 + 1) {
            EXPECT_EQ(source.left(), c.next.size() - read.size());
            Bytes chunk(n);
            auto got = source.read(chunk);
            ASSERT_TRUE(got);
            if (*got == 0) break;
            read.insert(read.end(), chunk.begin(), chunk.begin() + ptrdiff_t(*got));
        }
        EXPECT_EQ(read, c.next);
        EXPECT_EQ(source.checksum_of_all(), rebuilt->crc());
        // A second source over the same object starts from the beginning again, so reading does
        // not use the object up.
        delta::RebuiltSource partly(*rebuilt);
        Bytes some(c.next.size() / 3);
        ASSERT_TRUE(partly.read(some));
        // checksum_of_all takes in the rest of the payload before it answers, which is why nothing
        // is left afterwards.
        EXPECT_EQ(partly.checksum_of_all(), rebuilt->crc());
        EXPECT_EQ(partly.left(), 0u);
    }
}

TEST(Delta, DamagedDeltasFailWithoutCrashing) {
    const Bytes base = random_bytes(12 * 4096 + 17, 12);
    Bytes next = base;
    next.insert(next.begin() + 9000, 40, 0x33);
    for (size_t i = 30000; i < 31000; ++i) next[i] ^= 0x77;
    const Bytes d = delta::encode_pages_crc(base, delta::checksum(base), next, "pkg");
    ASSERT_EQ(delta::apply(base, d, "pkg"), next);
    // Cut at every length.
    for (size_t len = 0; len < d.size(); ++len) {
        auto r = delta::apply(base, std::span(d).first(len), "pkg");
        ASSERT_FALSE(r) << len;
    }
    // One bit of every byte flipped in turn.
    Bytes flipped = d;
    for (size_t i = 0; i < d.size(); ++i) {
        int bit = static_cast<int>(i % 8);
        flipped[i] ^= static_cast<uint8_t>(1 << bit);
        auto r = delta::apply(base, flipped, "pkg");
        ASSERT_FALSE(r) << i << ":" << bit;
        // Restored so that a single bit is wrong at a time.
        flipped[i] = d[i];
    }
    // Random records over a valid header never crash.
    std::mt19937 rng(13);
    for (int round = 0; round < 2000; ++round) {
        Bytes records(rng() % 40);
        // About three in four bytes are 0 to 3, close to the valid kinds 0, 1 and 2, so the
        // streams get past the first record more often than purely random ones.
        for (auto& b : records) b = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : rng() % 4);
        Head h{.len = rng() % (16 * 4096), .base_crc = delta::checksum(base)};
        h.crc = 0;
        auto r = delta::apply(base, cat(header(h), zlib(records)), "t");
        // Success needs a payload whose CRC is 0, so it is rare. An error of any kind will do
        // here.
        if (r) {
            EXPECT_EQ(r->size(), h.len);
        }
    }
}

// The value is the peak of the process so far and does not fall when memory is freed, so callers
// compare two readings. On Linux the unit is KiB.
long max_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

TEST(Delta, MemoryIsBoundedByTheInputNotTheHeader) {
    // A header claiming 2 GiB over a small base is refused before anything is allocated.
    const Bytes base = random_bytes(4096, 14);
    Head h{.len = 0x80000000, .base_crc = delta::checksum(base)};
    long before = max_rss_kib();
    // The run 0x80 0x80 0x20 is 32 * 16384 = 524288, exactly the pages in 2 GiB, so the record
    // agrees with the header and the length alone is refused.
    EXPECT_EQ(apply_error(base, cat(header(h), zlib({2, 0x80, 0x80, 0x20}))),
              "state delta is damaged: payload length 2147483648 is implausible");

    // 16 pages, and a record stream inflating to 256 MiB of zeros.
    h.len = 16 * 4096;
    z_stream z{};
    ASSERT_EQ(deflateInit(&z, 9), Z_OK);
    Bytes zero(1 << 20), packed(1 << 20);
    z.next_out = packed.data();
    z.avail_out = static_cast<uInt>(packed.size());
    for (int i = 0; i < 256; ++i) {
        z.next_in = zero.data();
        z.avail_in = static_cast<uInt>(zero.size());
        // Z_FINISH belongs to the last round alone and must end the stream. Zeros shrink about a
        // thousandfold, so the 256 MiB fit into the 1 MiB of packed.
        ASSERT_EQ(deflate(&z, i == 255 ? Z_FINISH : Z_NO_FLUSH), i == 255 ? Z_STREAM_END : Z_OK);
    }
    packed.resize(z.total_out);
    deflateEnd(&z);
    EXPECT_EQ(apply_error(base, cat(header(h), packed)),
              "state delta is damaged: operation stream longer than its page count, or trailing data");
    // 32 MiB is far below what the stream holds, so inflation has to stop early instead of
    // collecting everything first.
    EXPECT_LT(max_rss_kib() - before, 32 * 1024);
}

}  // namespace
}  // namespace machine
