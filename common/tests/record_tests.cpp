/*
 * Pins the byte format of kwo::record and the behaviour of its readers and writers. The sample
 * types describe their layout in `fields` overloads, which serve encoding and decoding alike, and
 * filled() gives one record that most of the broader tests start from. ChunkSource and LimitSink
 * stand in for streams that deliver little at a time, break or run full, and via_source decodes
 * through such a stream so that its results can be held against those of from_bytes. Golden tables
 * fix exact bytes and error texts; the later tests cover truncation, random input and huge claimed
 * counts.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <random>

#include "kwo/record.h"

namespace rec = kwo::record;
using Bytes = std::vector<uint8_t>;
using Kind = rec::DecodeError::Kind;

namespace sample {

// The number of enumerators is passed by hand to v.enumeration in the fields overload for Sample,
// so adding one here means raising that 3 as well.
enum class Mode : uint8_t { Idle, Read, Write };

struct Inner {
    uint16_t a = 0;
    int32_t b = 0;
    std::optional<uint8_t> c;
    bool operator==(const Inner&) const = default;
};

// The same overload runs for writers and readers, so the order of the arguments is the order of
// the bytes; swapping two fields changes the format on both sides at once.
template <class V>
void fields(V& v, Inner& x) {
    v(x.a, x.b, x.c);
}

// One of every form, nested, with a record invariant.
struct Sample {
    bool flag = false;
    uint8_t byte = 0;
    uint32_t word = 0;
    uint64_t big = 0;
    Mode mode = Mode::Idle;
    uint32_t head = 0;    // below 16
    int32_t target = -1;  // -1 (none) to 1023
    Inner inner;
    std::array<std::array<uint32_t, 3>, 2> grid{};
    std::vector<Inner> list;
    std::deque<uint16_t> queue;
    Bytes blob;
    std::map<uint32_t, uint8_t> sorted;
    std::unordered_map<uint32_t, uint16_t> hashed;
    std::variant<std::monostate, uint32_t, Inner> pick;
    std::array<uint8_t, 528> page{};
    bool operator==(const Sample&) const = default;
};

// Each check stands right behind the field it tests, so a bad head is reported before a bad
// target. The checks matter on decoding only: a writer puts out an out-of-range value without
// complaint, which the invariant test relies on.
template <class V>
void fields(V& v, Sample& s) {
    v(s.flag, s.byte, s.word, s.big);
    v.enumeration(s.mode, 3);
    v(s.head);
    v.check(s.head < 16, s.head, "a FIFO head below 16");
    v(s.target);
    v.check(s.target >= -1 && s.target <= 1023, s.target, "a jump target from -1 to 1023");
    v(s.inner, s.grid, s.list, s.queue, s.blob, s.sorted, s.hashed, s.pick);
    // Unlike `grid`, which goes out as bare elements, the page carries its length in front, and a
    // reader compares that length with the array's size.
    v.fixed_seq(s.page, "an array of the expected length");
}

// The values are picked to reach the different integer widths: 0xA5 is a single byte, 300 needs
// the 16-bit form, 70000 the 32-bit form and 0x123456789 the 64-bit form. Head 15 and mode Write
// are the highest values allowed, and both maps are filled out of key order.
Sample filled() {
    Sample s;
    s.flag = true;
    s.byte = 0xA5;
    s.word = 70000;
    s.big = 0x123456789ull;
    s.mode = Mode::Write;
    s.head = 15;
    s.inner = {300, -126, 5};
    s.grid = {{{1, 2, 300}, {4, 70000, 6}}};
    s.list = {{1, -1, std::nullopt}, {65535, 2147483647, 0}};
    s.queue = {7, 251, 65535};
    s.blob = Bytes(300, 0x11);
    s.sorted = {{5, 1}, {1, 2}, {100000, 3}};
    s.hashed = {{9, 1}, {3, 2}, {70000, 3}, {0, 4}};
    s.pick = Inner{2, -2, std::nullopt};
    for (size_t i = 0; i < s.page.size(); ++i) s.page[i] = static_cast<uint8_t>(i * 7);
    return s;
}

}  // namespace sample

namespace {

// Delivers its bytes in small pieces; can fail after a given number of bytes,
// and can tell how many bytes are left.
class ChunkSource : public rec::ByteSource {
  public:
    // With the default `fail_at` the source never fails and simply runs out of data.
    ChunkSource(Bytes data, size_t chunk, size_t fail_at = SIZE_MAX, bool knows_length = false)
        : data_(std::move(data)), chunk_(chunk), fail_at_(fail_at), knows_length_(knows_length) {}
    kwo::Result<size_t> read(std::span<uint8_t> dest) override {
        // Tested before the data length, so a `fail_at` equal to the data size gives an error
        // where the end of the stream would otherwise be. It also keeps `fail_at_ - pos_` below
        // from reaching zero or wrapping.
        if (pos_ >= fail_at_) return kwo::fail("corrupt deflate stream");
        // The smallest of the four bounds wins, so `pos_` passes neither the data's end nor the
        // failure point. Once the data is used up n is 0, which is how the end of the stream is
        // told.
        size_t n = std::min({dest.size(), chunk_, data_.size() - pos_, fail_at_ - pos_});
        std::copy_n(data_.begin() + pos_, n, dest.begin());
        pos_ += n;
        return n;
    }
    // Counts the data that remains and takes no account of `fail_at_`, so a source set to fail
    // early would still promise all of it.
    std::optional<uint64_t> left() const override {
        if (!knows_length_) return std::nullopt;
        return data_.size() - pos_;
    }

  private:
    Bytes data_;
    size_t chunk_;
    size_t fail_at_;
    bool knows_length_;
    size_t pos_ = 0;
};

// Collects bytes; fails once more than `limit` bytes were offered.
class LimitSink : public rec::ByteSink {
  public:
    explicit LimitSink(size_t limit = SIZE_MAX) : limit_(limit) {}
    kwo::Status write(std::span<const uint8_t> b) override {
        // Counted before the limit is tested, so refused writes are included and a test can see
        // whether a writer tried again after a failure.
        ++calls;
        // A write that would cross the limit is refused whole; `out` never holds part of a block.
        if (out.size() + b.size() > limit_) return kwo::fail("No space left on device");
        out.insert(out.end(), b.begin(), b.end());
        return {};
    }
    Bytes out;
    int calls = 0;

  private:
    size_t limit_;
};

// Decodes one T from `b`, delivered at most `chunk` bytes at a time. Errors stay in the reader
// until finish() hands over the first one, so nothing is checked in between. Bytes left behind the
// value are not an error here.
template <class T>
std::expected<T, rec::DecodeError> via_source(const Bytes& b, size_t chunk) {
    ChunkSource src(b, chunk);
    rec::SourceReader r(src);
    T v{};
    r.value(v);
    if (auto s = r.finish(); !s) return std::unexpected(s.error());
    return v;
}

// Values up to 250 are their own single byte. Above that a marker gives the width of the
// little-endian value behind it: 0xFB for 16 bits, 0xFC for 32, 0xFD for 64. So 1000, which is
// 0x03E8, becomes FB E8 03. The width follows the value and not the field's type, which is why the
// narrower types below must give the same bytes.
TEST(Record, UnsignedGoldenBytes) {
    struct Case {
        uint64_t v;
        Bytes bytes;
    };
    const Case cases[] = {
        {0, {0x00}},
        {250, {0xFA}},
        {251, {0xFB, 0xFB, 0x00}},
        {255, {0xFB, 0xFF, 0x00}},
        {1000, {0xFB, 0xE8, 0x03}},
        {65535, {0xFB, 0xFF, 0xFF}},
        {65536, {0xFC, 0x00, 0x00, 0x01, 0x00}},
        {4294967295ull, {0xFC, 0xFF, 0xFF, 0xFF, 0xFF}},
        {4294967296ull, {0xFD, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
        {UINT64_MAX, {0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(rec::to_bytes(c.v), c.bytes);
        EXPECT_EQ(rec::varint_size(c.v), c.bytes.size());
        EXPECT_EQ(rec::from_bytes<uint64_t>(c.bytes), c.v);
        // Only values that fit are tried in the narrower type, as the cast would otherwise cut
        // them and the bytes would differ.
        if (c.v <= UINT32_MAX) {
            EXPECT_EQ(rec::to_bytes(static_cast<uint32_t>(c.v)), c.bytes);
            EXPECT_EQ(rec::from_bytes<uint32_t>(c.bytes), c.v);
        }
        if (c.v <= UINT16_MAX) {
            EXPECT_EQ(rec::to_bytes(static_cast<uint16_t>(c.v)), c.bytes);
            EXPECT_EQ(rec::from_bytes<uint16_t>(c.bytes), c.v);
        }
    }
    // A longer form than needed is accepted.
    for (const Bytes& longer : {Bytes{0xFB, 0x05, 0x00}, Bytes{0xFC, 5, 0, 0, 0}}) {
        EXPECT_EQ(rec::from_bytes<uint32_t>(longer), 5u);
        EXPECT_EQ(rec::from_bytes<uint64_t>(longer), 5u);
    }
    // Only the 0xFB form is tried for 16 bits: the 0xFC form is refused in such a field even when
    // its value is small.
    EXPECT_EQ(rec::from_bytes<uint16_t>(Bytes{0xFB, 0x05, 0x00}), 5u);
}

// Signed values are first folded to unsigned ones, n to 2n and negative n to -2n-1, so that small
// magnitudes stay short. 125 becomes 250, the last one-byte value, while -126 becomes 251 and
// needs the marker; INT32_MIN becomes 4294967295.
TEST(Record, SignedGoldenBytes) {
    struct Case {
        int32_t v;
        Bytes bytes;
    };
    const Case cases[] = {
        {0, {0x00}},
        {-1, {0x01}},
        {1, {0x02}},
        {125, {0xFA}},
        {-126, {0xFB, 0xFB, 0x00}},
        {126, {0xFB, 0xFC, 0x00}},
        {2147483647, {0xFC, 0xFE, 0xFF, 0xFF, 0xFF}},
        {INT32_MIN, {0xFC, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(rec::to_bytes(c.v), c.bytes);
        EXPECT_EQ(rec::from_bytes<int32_t>(c.bytes), c.v);
    }
}

TEST(Record, SmallFormsGoldenBytes) {
    EXPECT_EQ(rec::to_bytes(std::optional<uint8_t>{}), Bytes{0x00});
    EXPECT_EQ(rec::to_bytes(std::optional<uint8_t>{5}), (Bytes{0x01, 0x05}));
    EXPECT_EQ(rec::to_bytes(std::vector<uint32_t>{}), Bytes{0x00});
    EXPECT_EQ(rec::to_bytes(Bytes{}), Bytes{0x00});
    EXPECT_EQ(rec::to_bytes(std::map<uint32_t, uint32_t>{}), Bytes{0x00});
    EXPECT_EQ(rec::to_bytes(true), Bytes{0x01});
    // A two-by-three array is its words, first row first, without a length.
    std::array<std::array<uint32_t, 3>, 2> grid{{{1, 2, 3}, {4, 5, 300}}};
    EXPECT_EQ(rec::to_bytes(grid), (Bytes{1, 2, 3, 4, 5, 0xFB, 0x2C, 0x01}));
    // An enumeration is its variant index, then the variant's fields.
    std::variant<std::monostate, uint32_t, int32_t> v = -1;
    // The 2 is the index of int32_t among the alternatives, and the 1 is -1 in its folded form.
    EXPECT_EQ(rec::to_bytes(v), (Bytes{2, 1}));
    EXPECT_EQ((rec::from_bytes<std::variant<std::monostate, uint32_t, int32_t>>(Bytes{2, 1})), v);

    // The NAND page buffer: a fixed-length byte sequence of 528.
    std::array<uint8_t, 528> page{};
    // The values wrap at 256, so each byte equals the low byte of its position and a shifted copy
    // would show.
    std::iota(page.begin(), page.end(), 0);
    Bytes out;
    rec::VecWriter w(out);
    w.fixed_seq(page, "an array of the expected length");
    // 528 is above 250, so its length takes three bytes: the 0xFB marker, then 0x0210 with the low
    // byte first.
    ASSERT_EQ(out.size(), 3u + 528);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), (Bytes{0xFB, 0x10, 0x02}));
    EXPECT_TRUE(std::equal(page.begin(), page.end(), out.begin() + 3));
    std::array<uint8_t, 528> back{};
    rec::SliceReader r(out);
    r.fixed_seq(back, "an array of the expected length");
    ASSERT_TRUE(r.finish());
    EXPECT_EQ(back, page);
    EXPECT_EQ(r.remaining(), 0u);
}

TEST(Record, FailuresAndTheirTexts) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::function<rec::DecodeError(const Bytes&)> read;
        Kind kind;
        std::string text;
    };
    // Builds a reader function for T. The type travels as an empty type_identity argument, so a
    // call can deduce it. Input that decodes after all is turned into a Source error saying
    // "decoded"; no case expects that kind, so an unexpected success fails the comparison.
    auto as = []<class T>(std::type_identity<T>) {
        return [](const Bytes& b) {
            auto r = rec::from_bytes<T>(b);
            return r ? rec::DecodeError::source(kwo::Error("decoded")) : r.error();
        };
    };
    auto u16 = as(std::type_identity<uint16_t>{});
    auto u32 = as(std::type_identity<uint32_t>{});
    auto u64 = as(std::type_identity<uint64_t>{});
    auto i32 = as(std::type_identity<int32_t>{});
    auto mode = [](const Bytes& b) {
        rec::SliceReader r(b);
        sample::Mode m{};
        // The count passed is 2 although Mode has three enumerators, so index 2, a valid Mode
        // elsewhere, is out of range here.
        r.enumeration(m, 2);
        return r.error().value_or(rec::DecodeError::source(kwo::Error("decoded")));
    };
    auto page = [](const Bytes& b) {
        rec::SliceReader r(b);
        std::array<uint8_t, 528> p{};
        r.fixed_seq(p, "an array of the expected length");
        return r.error().value_or(rec::DecodeError::source(kwo::Error("decoded")));
    };
    // Its input is a length of 767 with no bytes behind it. The expected InvalidLength therefore
    // also shows that the length is judged before the data is asked for; otherwise the end of data
    // would be reported.
    auto palette = [](const Bytes& b) {
        rec::SliceReader r(b);
        Bytes dest(768);
        r.bytes_into(dest, "768 palette bytes");
        return r.error().value_or(rec::DecodeError::source(kwo::Error("decoded")));
    };
    // The length reads 0x020F, or 527, and all 527 bytes follow, so the wrong length is the only
    // fault in this input.
    Bytes short_page = {0xFB, 0x0F, 0x02};
    short_page.resize(3 + 527);
    Bytes fd8 = {0xFD, 1, 2, 3, 4, 5, 6, 7, 8};
    // In the end-of-data cases the count is what the current read still lacks: a 32-bit value with
    // one of its four bytes present needs 3 more, and a page of 528 with two present needs 526.
    const Case cases[] = {
        {"64-bit marker in a 32-bit field", fd8, u32, Kind::IntegerWidth,
         "invalid integer width: a 64-bit value in an unsigned 32-bit field"},
        {"32-bit marker in a 16-bit field",
         {0xFC, 0, 0, 1, 0},
         u16,
         Kind::IntegerWidth,
         "invalid integer width: a 32-bit value in an unsigned 16-bit field"},
        {"64-bit marker in a signed field", fd8, i32, Kind::IntegerWidth,
         "invalid integer width: a 64-bit value in a signed 32-bit field"},
        {"128-bit marker",
         {0xFE, 0, 0},
         u64,
         Kind::IntegerWidth,
         "invalid integer width: a 128-bit value in an unsigned 64-bit field"},
        {"reserved marker",
         {0xFF},
         u64,
         Kind::IntegerWidth,
         "invalid integer width: the reserved marker 0xFF in an unsigned 64-bit field"},
        {"reserved marker, 16 bits",
         {0xFF},
         u16,
         Kind::IntegerWidth,
         "invalid integer width: the reserved marker 0xFF in an unsigned 16-bit field"},
        {"boolean 2",
         {2},
         as(std::type_identity<bool>{}),
         Kind::InvalidBool,
         "invalid boolean byte 2, expected 0 or 1"},
        {"option tag 2",
         {2, 5},
         as(std::type_identity<std::optional<uint8_t>>{}),
         Kind::InvalidTag,
         "invalid option tag 2, expected a tag in the range 0 to 1"},
        {"model index 2",
         {2},
         mode,
         Kind::InvalidValue,
         "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {"variant index 3 of 3",
         {3},
         as(std::type_identity<std::variant<std::monostate, uint8_t, bool>>{}),
         Kind::InvalidValue,
         "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {"page of 527", short_page, page, Kind::InvalidLength,
         "invalid length 527, expected an array of the expected length"},
        {"palette of 767",
         {0xFB, 0xFF, 0x02},
         palette,
         Kind::InvalidLength,
         "invalid length 767, expected 768 palette bytes"},
        {"empty input", {}, u32, Kind::EndOfData, "unexpected end of data: 1 more byte needed"},
        {"cut 32-bit value", {0xFC, 1}, u32, Kind::EndOfData, "unexpected end of data: 3 more bytes needed"},
        {"page count with too few bytes",
         {0xFB, 0x10, 0x02, 1, 2},
         page,
         Kind::EndOfData,
         "unexpected end of data: 526 more bytes needed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rec::DecodeError e = c.read(c.bytes);
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.display(), c.text);
        EXPECT_EQ(e.to_error().display(), c.text);
    }
}

// The bytes from VecWriter are the reference: the counter must reach their size without storing
// them, and the sink writer must deliver the same sequence.
TEST(Record, AllWritersAgreeAndTheCounterMatches) {
    const sample::Sample s = sample::filled();
    Bytes vec;
    rec::VecWriter vw(vec);
    vw.value(s);
    ASSERT_TRUE(vw.finish());

    rec::Counter counter;
    counter.value(s);
    EXPECT_EQ(counter.total(), vec.size());
    EXPECT_EQ(rec::encoded_size(s), vec.size());

    LimitSink sink;
    rec::SinkWriter sw(sink);
    sw.value(s);
    ASSERT_TRUE(sw.finish());
    EXPECT_EQ(sink.out, vec);

    // Both readers give the record back and stop right after it.
    auto back = rec::from_bytes<sample::Sample>(vec);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, s);
    // Pieces of one byte split every multi-byte value across reads, while 100000 is more than the
    // whole record and delivers it at once.
    for (size_t chunk : {1, 7, 4096, 100000}) {
        auto streamed = via_source<sample::Sample>(vec, chunk);
        ASSERT_TRUE(streamed) << streamed.error().display();
        EXPECT_EQ(*streamed, s);
    }
    // A byte vector over the buffer size goes to the sink as one block.
    Bytes big(100000, 0x5A);
    LimitSink big_sink;
    rec::SinkWriter bw(big_sink);
    bw.u8(1);
    bw.bytes(big);
    ASSERT_TRUE(bw.finish());
    // The first call carries the six small bytes collected so far, the second the block itself.
    // Those six are the u8 and a five-byte count, as 100000 does not fit in 16 bits.
    EXPECT_EQ(big_sink.calls, 2);
    EXPECT_EQ(big_sink.out.size(), 1u + 5 + big.size());
}

// The page alone takes 531 bytes, so the record cannot fit under any of these limits.
TEST(Record, SinkErrorPassesThroughAndStopsTheWriter) {
    const sample::Sample s = sample::filled();
    for (size_t limit : {0, 10, 400}) {
        SCOPED_TRACE(limit);
        LimitSink sink(limit);
        rec::SinkWriter w(sink);
        w.value(s);
        // Written without looking at the state first: after a failure further calls must do
        // nothing, and finish() must still return the first error.
        w.bytes(Bytes(20000, 1));
        auto st = w.finish();
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().display(), "No space left on device");
        // The first failed write ends the writing; nothing is offered after it.
        EXPECT_EQ(sink.calls, 1);
        EXPECT_TRUE(sink.out.empty());
    }
}

// The loop stops short of the full size, the one length that decodes. Each cut must give EndOfData
// and no other kind, so the checks in `fields` must not put a complaint of their own over a field
// that was never read.
TEST(Record, APayloadCutAnywhereFailsWithEndOfData) {
    const Bytes full = rec::to_bytes(sample::filled());
    for (size_t len = 0; len < full.size(); ++len) {
        Bytes cut(full.begin(), full.begin() + len);
        auto a = rec::from_bytes<sample::Sample>(cut);
        ASSERT_FALSE(a) << len;
        EXPECT_EQ(a.error().kind, Kind::EndOfData) << len << ": " << a.error().display();
        auto b = via_source<sample::Sample>(cut, 5);
        ASSERT_FALSE(b) << len;
        EXPECT_EQ(b.error().kind, Kind::EndOfData) << len;
    }
}

TEST(Record, RecordInvariantsAreDecodeFailures) {
    sample::Sample s = sample::filled();
    s.head = 16;  // the writer does not check
    auto r = rec::from_bytes<sample::Sample>(rec::to_bytes(s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "invalid value: integer `16`, expected a FIFO head below 16");
    s.head = 0;
    s.target = -2;
    r = rec::from_bytes<sample::Sample>(rec::to_bytes(s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "invalid value: integer `-2`, expected a jump target from -1 to 1023");
    // The first fault stands: a later broken invariant does not replace it.
    s.head = 16;
    // Target is still -2 from the step above, so two invariants are broken; head comes first in
    // `fields`, and the error carries its 16.
    r = rec::from_bytes<sample::Sample>(rec::to_bytes(s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().value, 16u);
}

TEST(Record, SourceErrorsAndTheEndOfTheStream) {
    const Bytes full = rec::to_bytes(sample::filled());
    // The source's own error takes the place of the end of data.
    ChunkSource broken(full, 64, full.size() / 2);
    rec::SourceReader r(broken);
    sample::Sample s;
    r.value(s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error()->kind, Kind::Source);
    EXPECT_EQ(r.error()->display(), "corrupt deflate stream");

    // at_end: a trailing byte is seen, the end is reported, an error passes on.
    Bytes trailing = full;
    trailing.push_back(0);
    // `want` is 1 for a clean end, 0 when more data follows and -1 when looking for the end fails.
    // In the last case the source breaks right after the record's final byte, so the record itself
    // still decodes and only at_end meets the error.
    for (auto [data, fail_at, want] :
         {std::tuple{full, SIZE_MAX, 1}, {trailing, SIZE_MAX, 0}, {full, full.size(), -1}}) {
        ChunkSource src(data, 4096, fail_at);
        rec::SourceReader sr(src);
        sample::Sample v;
        sr.value(v);
        ASSERT_TRUE(sr.finish());
        auto end = sr.at_end();
        // Looking for the end may fetch a further byte, but the position counts only what the
        // record used, so it is the same with and without the trailing byte.
        EXPECT_EQ(sr.position(), full.size());
        if (want < 0) {
            ASSERT_FALSE(end);
            EXPECT_EQ(end.error().display(), "corrupt deflate stream");
        } else {
            ASSERT_TRUE(end);
            EXPECT_EQ(*end, want == 1);
        }
    }
}

// The keys run from 250 to 449 and so cross from the one-byte to the three-byte form. Each round
// inserts them in another order, which may change how the hash map iterates; the bytes must match
// the ordered map's and those of the first round.
TEST(Record, MapsGoOutInKeyOrderAndLaterKeysReplace) {
    std::vector<uint32_t> keys(200);
    std::iota(keys.begin(), keys.end(), 250);
    std::mt19937 rng(7);
    std::map<uint32_t, uint16_t> ordered;
    Bytes first;
    for (int round = 0; round < 3; ++round) {
        std::shuffle(keys.begin(), keys.end(), rng);
        std::unordered_map<uint32_t, uint16_t> hashed;
        for (uint32_t k : keys) hashed[k] = static_cast<uint16_t>(k * 3);
        for (uint32_t k : keys) ordered[k] = static_cast<uint16_t>(k * 3);
        Bytes b = rec::to_bytes(hashed);
        EXPECT_EQ(b, rec::to_bytes(ordered));
        if (round == 0) first = b;
        EXPECT_EQ(b, first);
    }
    // Count 2; key 1 -> 5, then key 1 again -> 6.
    auto m = rec::from_bytes<std::unordered_map<uint32_t, uint8_t>>(Bytes{2, 1, 5, 1, 6});
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (std::unordered_map<uint32_t, uint8_t>{{1, 6}}));
}

// The fixed seed makes every run use the same inputs, so the round printed with a failure is
// enough to find it again. Both readers must agree on success, on the value and on the error text.
TEST(Record, RandomBytesNeverCrashEitherReader) {
    std::mt19937 rng(3);
    const Bytes good = rec::to_bytes(sample::filled());
    for (int round = 0; round < 3000; ++round) {
        Bytes b;
        if (round % 2) {
            // A valid payload with a few bytes changed.
            b = good;
            for (int k = 0; k < 3; ++k) b[rng() % b.size()] = static_cast<uint8_t>(rng());
        } else {
            b.resize(rng() % 64);
            // About one byte in eight lies from 0xF8 to 0xFF, where the width markers are; the
            // others are 0 to 3. Small counts, tags and booleans are then often valid, and
            // decoding gets further than it would with evenly spread bytes.
            for (auto& x : b) x = static_cast<uint8_t>(rng() % 8 ? rng() % 4 : 0xF8 + rng() % 8);
        }
        auto a = rec::from_bytes<sample::Sample>(b);
        auto s = via_source<sample::Sample>(b, 1 + rng() % 9);
        ASSERT_EQ(a.has_value(), s.has_value()) << round;
        if (a) {
            // `s` can be dereferenced here because the assertion above has made sure that both
            // hold a value or neither does.
            EXPECT_EQ(*a, *s);
        } else {
            EXPECT_EQ(a.error().display(), s.error().display()) << round;
        }
    }
}

// Tracks the largest single allocation of the sequences below.
size_t g_largest_allocation = 0;
// Passes the work on to std::allocator after noting the size in bytes. The converting constructor
// lets a container rebind it to another element type, and as it has no state, all instances
// compare equal and can free each other's memory.
template <class T>
struct TrackingAlloc {
    using value_type = T;
    TrackingAlloc() = default;
    template <class U>
    TrackingAlloc(const TrackingAlloc<U>&) {}
    T* allocate(size_t n) {
        g_largest_allocation = std::max(g_largest_allocation, n * sizeof(T));
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, size_t n) { std::allocator<T>().deallocate(p, n); }
    bool operator==(const TrackingAlloc&) const = default;
};

TEST(Record, AHugeClaimedCountReservesNoMoreThanTheLimit) {
    // Count 2^62 followed by a few elements.
    Bytes claim = {0xFD, 0, 0, 0, 0, 0, 0, 0, 0x40, 1, 2, 3};
    // The record of the largest allocation is shared by the whole process, so it is cleared just
    // before the decode that is measured.
    g_largest_allocation = 0;
    // At eight bytes each, 2^62 elements would come to 2^65 bytes, more than size_t can express,
    // so the count must be cut before it is multiplied or reserved.
    auto words = rec::from_bytes<std::vector<uint64_t, TrackingAlloc<uint64_t>>>(claim);
    ASSERT_FALSE(words);
    EXPECT_EQ(words.error().kind, Kind::EndOfData);
    EXPECT_LE(g_largest_allocation, rec::RESERVE_LIMIT);

    struct Wide {
        std::array<uint8_t, 48> b;
    };
    // 21845 elements of 48 bytes make 1048560 bytes; one more would pass 1048576. A small count,
    // as in the next line, comes back unchanged.
    EXPECT_EQ(rec::reserve_count(UINT64_MAX, sizeof(Wide)), 21845u);
    EXPECT_EQ(rec::reserve_count(3, sizeof(Wide)), 3u);

    // A byte vector from a stream grows with the data, not the claim.
    Bytes bytes_claim = {0xFD, 0, 0, 0, 0, 0, 1, 0, 0};  // 2^40 bytes
    bytes_claim.resize(bytes_claim.size() + 3000, 9);
    auto streamed = via_source<Bytes>(bytes_claim, 512);
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().kind, Kind::EndOfData);
    auto sliced = rec::from_bytes<Bytes>(bytes_claim);
    ASSERT_FALSE(sliced);
    // 2^40 is 1099511627776, and the 3000 bytes present are taken off.
    EXPECT_EQ(sliced.error().display(), "unexpected end of data: 1099511624776 more bytes needed");

    // A huge count for a fixed-length sequence also only reads what is there.
    Bytes page_claim = {0xFD, 0, 0, 0, 0, 0, 1, 0, 0, 1, 2};
    rec::SliceReader r(page_claim);
    std::array<uint8_t, 528> page{};
    r.fixed_seq(page, "an array of the expected length");
    // The claimed count is far above 528, yet the error is the end of the data and not the wrong
    // length, since the two bytes present run out first.
    EXPECT_EQ(r.error()->kind, Kind::EndOfData);
}

// A source that knows its length gives a byte vector in one piece; what is
// read, and how a claim past the end fails, is the same from any source.
TEST(Record, AByteVectorReadsTheSameFromASourceThatKnowsItsLength) {
    Bytes payload(20000);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 13);
    const Bytes whole = rec::to_bytes(payload);
    // 20000 is 0x4E20, so the count is stored as FB 20 4E. Writing 20005, or 0x4E25, over the last
    // two of these bytes changes the claim and leaves the data alone.
    Bytes over = whole;  // the count claims five bytes more than follow
    over[1] = static_cast<uint8_t>((payload.size() + 5) & 0xFF);
    over[2] = static_cast<uint8_t>((payload.size() + 5) >> 8);
    // The patch above holds only if the count has the 16-bit form; a payload of another size class
    // would put other bytes at positions 1 and 2.
    ASSERT_EQ(whole[0], 0xFB);
    struct Case {
        const char* name;
        Bytes data;
        size_t chunk;
        const char* error;  // nullptr when the vector reads
    };
    const Case cases[] = {
        {"whole, big pieces", whole, 65536, nullptr},
        {"whole, small pieces", whole, 100, nullptr},
        {"a claim past the end", over, 100, "unexpected end of data: 5 more bytes needed"},
        {"a claim past the end, big pieces", over, 65536, "unexpected end of data: 5 more bytes needed"},
    };
    for (const Case& c : cases) {
        // Every case runs with and without a known length, and the expected outcome is the same
        // for both, down to the number of missing bytes.
        for (bool knows : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (knows ? ", length known" : ""));
            ChunkSource src(c.data, c.chunk, SIZE_MAX, knows);
            rec::SourceReader r(src);
            Bytes got;
            r.value(got);
            if (c.error) {
                ASSERT_FALSE(r.ok());
                EXPECT_EQ(r.error()->display(), c.error);
            } else {
                ASSERT_TRUE(r.ok()) << r.error()->display();
                EXPECT_EQ(got, payload);
                // A failed at_end compares unequal to true, so this catches a source error as well
                // as leftover bytes.
                EXPECT_EQ(r.at_end(), true);
            }
        }
    }
}

}  // namespace
