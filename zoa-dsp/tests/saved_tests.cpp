/*
 * Checks the byte encoding used for saved records, then the saved form of a whole Zoa. The first
 * tests compare Writer output with hand-written bytes, feed those bytes back through Reader, and
 * pin down the error values and their texts. The record tests share one path: create a Zoa, turn
 * it into bytes with save, then read them with read_saved. Between those steps they alter either
 * the object before saving or the bytes after it, at offsets built from the size constants below.
 * Those offsets hold because the zero values in a fresh record take one byte each.
 */
#include <gtest/gtest.h>

#include <functional>

#include "zoa-dsp/payload.h"
#include "zoa-dsp/saved.h"
#include "zoa-dsp/tests/helpers.h"

namespace {

using namespace zoa_dsp;
using payload::DecodeError;
using payload::Reader;
using payload::Writer;
using Kind = DecodeError::Kind;
using Bytes = std::vector<uint8_t>;

Bytes encode(const std::function<void(Writer&)>& f) {
    Bytes out;
    Writer w(out);
    f(w);
    return out;
}

TEST(Payload, UnsignedForms) {
    // Values up to 250 are a single byte. Larger ones get a marker, 0xFB, 0xFC or 0xFD, followed
    // by 2, 4 or 8 little-endian bytes. 1000 is 0x03E8, so it becomes FB E8 03. 251 needs the
    // longer form because its own byte would read as the first marker.
    const std::pair<uint64_t, Bytes> cases[] = {
        {0, {0x00}},
        {250, {0xFA}},
        {251, {0xFB, 0xFB, 0x00}},
        {255, {0xFB, 0xFF, 0x00}},
        {1000, {0xFB, 0xE8, 0x03}},
        {65535, {0xFB, 0xFF, 0xFF}},
        {65536, {0xFC, 0x00, 0x00, 0x01, 0x00}},
        {4294967295u, {0xFC, 0xFF, 0xFF, 0xFF, 0xFF}},
        {4294967296u, {0xFD, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
    };
    for (const auto& [v, bytes] : cases) {
        EXPECT_EQ(encode([&](Writer& w) { w.varint(v); }), bytes) << v;
        // A Writer built without a buffer only counts, and its count has to agree with the bytes
        // really written.
        Writer counter;
        counter.varint(v);
        EXPECT_EQ(counter.size(), bytes.size()) << v;
        Reader r(bytes);
        EXPECT_EQ(r.u64(), v);
        EXPECT_EQ(r.remaining(), 0u);
    }
}

TEST(Payload, SignedForms) {
    // Signed values are folded to unsigned first: n becomes 2n when not negative and -2n - 1
    // otherwise. So 125 gives 250 and still fits one byte, while -126 gives 251 and needs the 0xFB
    // form. The smallest int32_t maps to 4294967295.
    const std::pair<int32_t, Bytes> cases[] = {
        {0, {0x00}},
        {-1, {0x01}},
        {1, {0x02}},
        {125, {0xFA}},
        {-126, {0xFB, 0xFB, 0x00}},
        {126, {0xFB, 0xFC, 0x00}},
        {2147483647, {0xFC, 0xFE, 0xFF, 0xFF, 0xFF}},
        {-2147483647 - 1, {0xFC, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& [v, bytes] : cases) {
        EXPECT_EQ(encode([&](Writer& w) { w.i32(v); }), bytes) << v;
        Reader r(bytes);
        EXPECT_EQ(r.i32(), v);
    }
}

TEST(Payload, ReadFailures) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::function<std::expected<uint64_t, DecodeError>(Reader&)> read;
        std::expected<uint64_t, DecodeError> result;
    };
    using Result = std::expected<uint64_t, DecodeError>;
    // Brings each reader's result to one type so that all cases fit one table. Signed values pass
    // through the unsigned type of their own width, so a 32-bit -1 would become 4294967295 and not
    // a 64-bit pattern of ones.
    auto widen = [](auto v) -> Result {
        if (!v) return std::unexpected(v.error());
        return static_cast<uint64_t>(
            static_cast<std::make_unsigned_t<std::remove_cvref_t<decltype(*v)>>>(*v));
    };
    auto u16 = [=](Reader& r) { return widen(r.u16()); };
    auto u32 = [=](Reader& r) { return widen(r.u32()); };
    auto u64 = [](Reader& r) { return r.u64(); };
    auto i32 = [=](Reader& r) { return widen(r.i32()); };
    auto boolean = [](Reader& r) -> Result {
        auto v = r.boolean();
        if (!v) return std::unexpected(v.error());
        return uint64_t{*v};
    };
    // The meaning of a and b depends on the kind. For IntegerWidth they are the field's width and
    // the width found, with s marking a signed field. For EndOfData a is the number of missing
    // bytes, and for InvalidBool the offending byte.
    auto fail = [](Kind k, uint64_t a, uint64_t b = 0, bool s = false) {
        return std::unexpected(DecodeError{k, a, b, s, ""});
    };
    // A value in a longer form than it needs is accepted, but a marker wider than the field is
    // refused even when the number would fit. The width is judged before the data: a lone 0xFE
    // reports 128 bits, not missing bytes. FC 01 wants four bytes after the marker and has one,
    // hence 3.
    const Case cases[] = {
        {"longer form accepted", {0xFB, 0x05, 0x00}, u16, 5},
        {"longer form in 64 bits", {0xFB, 0x05, 0x00}, u64, 5},
        {"32-bit marker in a 16-bit field", {0xFC, 1, 0, 0, 0}, u16, fail(Kind::IntegerWidth, 16, 32)},
        {"64-bit marker in a 32-bit field",
         {0xFD, 1, 0, 0, 0, 0, 0, 0, 0},
         u32,
         fail(Kind::IntegerWidth, 32, 64)},
        {"64-bit marker in a signed field",
         {0xFD, 1, 0, 0, 0, 0, 0, 0, 0},
         i32,
         fail(Kind::IntegerWidth, 32, 64, true)},
        {"128-bit marker", {0xFE}, u64, fail(Kind::IntegerWidth, 64, 128)},
        {"reserved marker", {0xFF}, u16, fail(Kind::IntegerWidth, 16, 255)},
        {"empty", {}, u32, fail(Kind::EndOfData, 1)},
        {"cut after the marker", {0xFC, 1}, u32, fail(Kind::EndOfData, 3)},
        {"boolean 2", {2}, boolean, fail(Kind::InvalidBool, 2)},
        {"boolean 1", {1}, boolean, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reader r(c.bytes);
        EXPECT_EQ(c.read(r), c.result);
    }
}

TEST(Payload, FailureTexts) {
    EXPECT_EQ((DecodeError{Kind::InvalidLength, 2047, 0, false, "2048 program words"}).display(),
              "invalid length 2047, expected 2048 program words");
    EXPECT_EQ((DecodeError{Kind::EndOfData, 3}).display(), "unexpected end of data: 3 more bytes needed");
    EXPECT_EQ((DecodeError{Kind::IntegerWidth, 32, 64, true}).display(),
              "64-bit integer in a signed 32-bit field");
    EXPECT_EQ((DecodeError{Kind::InvalidBool, 2}).display(), "invalid boolean byte 2");
    // The value travels as uint64_t, and the signed flag makes the text show it as -2.
    EXPECT_EQ((DecodeError{Kind::InvalidValue, static_cast<uint64_t>(-2), 0, true, "x"}).display(),
              "invalid value -2, expected x");
}

Bytes save(const zoa::Zoa& z) {
    Bytes out;
    Writer w(out);
    zoa::write_saved(w, z);
    return out;
}

// Size of one core's part in a fresh record. The second core starts at this offset and GRAM at
// twice it.
constexpr size_t kCoreBytes = 542;
constexpr size_t kFreshBytes = 1'052'312;

TEST(SavedForm, FreshRecord) {
    auto z = zoa::Zoa::create();
    const Bytes b = save(*z);
    ASSERT_EQ(b.size(), kFreshBytes);
    Writer counter;
    zoa::write_saved(counter, *z);
    EXPECT_EQ(counter.size(), kFreshBytes);
    // The record opens with core 0's IRAM count, 512 or 0x0200 in the 0xFB form, followed by one
    // zero byte per word up to offset 515.
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 3), (Bytes{0xFB, 0x00, 0x02}));
    EXPECT_TRUE(std::all_of(b.begin() + 3, b.begin() + 515, [](uint8_t x) { return x == 0; }));
    EXPECT_EQ(b[515 + 1 + 6 + 6 + 1], 0x01);  // core 0's jat, -1
    const size_t tail = kFreshBytes - 26;
    EXPECT_EQ(Bytes(b.begin() + tail, b.begin() + tail + 8), (Bytes{0xAA, 0x00, 0x90, 0x54, 0xC7, 0, 0, 0}));
    EXPECT_EQ(Bytes(b.end() - 6, b.end() - 3), (Bytes{0xFB, 0x00, 0x03}));  // dint_frame_cycles 768

    Reader r(b);
    auto back = zoa::read_saved(r);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_EQ(save(**back), b);
    EXPECT_EQ((*back)->export_image(), z->export_image());
}

TEST(SavedForm, WrongLengths) {
    auto z = zoa::Zoa::create();
    const Bytes fresh = save(*z);
    // The program words end 26 bytes before the end of the record. They take 2051 bytes: a 3-byte
    // count and 2048 one-byte zeros.
    const size_t program_at = kFreshBytes - 26 - 2051;
    const size_t gram_at = 2 * kCoreBytes;
    ASSERT_EQ(Bytes(fresh.begin() + program_at, fresh.begin() + program_at + 3), (Bytes{0xFB, 0x00, 0x08}));
    ASSERT_EQ(Bytes(fresh.begin() + gram_at, fresh.begin() + gram_at + 3), (Bytes{0xFB, 0x00, 0x02}));
    struct Case {
        const char* name;
        std::function<Bytes()> bytes;
        DecodeError error;
    };
    const Case cases[] = {
        {"2047 program words",
         [&] {
             // 2047 is 0x07FF, stored low byte first. One word is removed as well, so that count
             // and data agree and the fields behind stay aligned.
             Bytes b = fresh;
             b[program_at + 1] = 0xFF;
             b[program_at + 2] = 0x07;
             b.erase(b.begin() + program_at + 3);
             return b;
         },
         {Kind::InvalidLength, 2047, 0, false, "2048 program words"}},
        {"513 GRAM values",
         [&] {
             // Raises only the low byte of the count, 0x0200 to 0x0201. The data keeps its 512
             // values, so the length error must be reported ahead of anything misread later.
             Bytes b = fresh;
             b[gram_at + 1] = 0x01;
             return b;
         },
         {Kind::InvalidLength, 513, 0, false, "an array of the expected length"}},
        {"511 IRAM words",
         [&] {
             // 511 is 0x01FF. The patched count belongs to core 1, whose part begins with its
             // IRAM.
             Bytes b = fresh;
             b[kCoreBytes + 1] = 0xFF;
             b[kCoreBytes + 2] = 0x01;
             return b;
         },
         {Kind::InvalidLength, 511, 0, false, "an array of the expected length"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes b = c.bytes();
        Reader r(b);
        auto back = zoa::read_saved(r);
        ASSERT_FALSE(back);
        EXPECT_EQ(back.error(), c.error) << back.error().display();
    }
}

TEST(SavedForm, ValuesOutsideTheRecordsInvariantsAreRejected) {
    struct Case {
        const char* name;
        std::function<void(zoa::Zoa&)> damage;
        Kind kind;
        int64_t value;
    };
    // Saving does not check these values, so the refusal must come from reading. Where several
    // fields are checked together, the error names one of them: a wrong mode20 reports the
    // untouched latency 5, and a pending jump reports its missing target, -1. That -1 is legal
    // when no jump is pending, which makes -2 and 1024 the nearest bad targets.
    const Case cases[] = {
        {"accumulator head 3", [](zoa::Zoa& z) { z.runtime.cores[1].acc_b.head = 3; }, Kind::InvalidValue, 3},
        {"ring position 256", [](zoa::Zoa& z) { z.runtime.cores[0].pos = 256; }, Kind::InvalidValue, 256},
        {"pc 1025", [](zoa::Zoa& z) { z.runtime.cores[1].pc = 1025; }, Kind::InvalidValue, 1025},
        {"latency not what the mode gives", [](zoa::Zoa& z) { z.runtime.eram.latency = 4; },
         Kind::InvalidValue, 4},
        {"mode flag not what the mode gives", [](zoa::Zoa& z) { z.runtime.eram.mode20 = true; },
         Kind::InvalidValue, 5},
        {"jump target -2", [](zoa::Zoa& z) { z.runtime.cores[0].jto = -2; }, Kind::InvalidValue, -2},
        {"jump target 1024", [](zoa::Zoa& z) { z.runtime.cores[0].jto = 1024; }, Kind::InvalidValue, 1024},
        {"pending jump without target", [](zoa::Zoa& z) { z.runtime.cores[1].jat = 12; }, Kind::InvalidValue,
         -1},
        {"ERAM position 2^19", [](zoa::Zoa& z) { z.runtime.eram.pos = 1u << 19; }, Kind::InvalidValue,
         1 << 19},
        {"host mode 4", [](zoa::Zoa& z) { z.host_mode = 4; }, Kind::InvalidValue, 4},
        {"nine DINT edges",
         [](zoa::Zoa& z) {
             z.dint_log.assign(9, zoa::DintEdge{1, 2, 3});
         },
         Kind::InvalidLength, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto z = zoa::Zoa::create();
        c.damage(*z);
        const Bytes b = save(*z);
        Reader r(b);
        auto back = zoa::read_saved(r);
        ASSERT_FALSE(back);
        EXPECT_EQ(back.error().kind, c.kind) << back.error().display();
        // Casting back to signed recovers negative values, which the error holds as large unsigned
        // numbers.
        EXPECT_EQ(static_cast<int64_t>(back.error().a), c.value);
    }
    // Eight edges are fine.
    auto z = zoa::Zoa::create();
    z->dint_log.assign(8, zoa::DintEdge{1, 2, 3});
    const Bytes b = save(*z);
    Reader r(b);
    auto back = zoa::read_saved(r);
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)->dint_log, z->dint_log);
}

TEST(SavedForm, WrongExternalRamCountsAreRejected) {
    // An ERAM of another size: the word count comes right after the two cores,
    // GRAM (515 bytes), MUL (8) and MBOX (4).
    auto z = zoa::Zoa::create();
    Bytes b = save(*z);
    const size_t at = 2 * kCoreBytes + 515 + 8 + 4;
    ASSERT_EQ(Bytes(b.begin() + at, b.begin() + at + 5), (Bytes{0xFC, 0x00, 0x00, 0x08, 0x00}));
    // Turns the count from 0x080000 into 0x07FFFF, that is 524288 into 524287, leaving the top
    // byte and the data as they are.
    b[at + 1] = 0xFF;
    b[at + 2] = 0xFF;
    b[at + 3] = 0x07;
    Reader r(b);
    auto back = zoa::read_saved(r);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().kind, Kind::InvalidLength);
    EXPECT_EQ(back.error().a, 524287u);
}

TEST(SavedForm, TruncationEndsInEndOfData) {
    auto z = zoa::Zoa::create();
    // A written slot and one DINT edge make the record differ from a fresh one, so the cuts also
    // run over non-default content.
    test::write_slot(*z, 1, 3, 0x0ABCDEF);
    z->dint_log.push_back({5, 2, 3});
    const Bytes full = save(*z);
    for (size_t n = 0; n < full.size(); n += n < 600 ? 1 : (n + 300 > full.size() ? 1 : 9973)) {
        // The span only views the full record, so no prefix is copied. The full length is left out
        // of the loop because it would load.
        std::span<const uint8_t> cut(full.data(), n);
        Reader r(cut);
        auto back = zoa::read_saved(r);
        ASSERT_FALSE(back) << n;
        ASSERT_EQ(back.error().kind, Kind::EndOfData) << n;
    }
}

TEST(SavedForm, RunningStatesRoundTrip) {
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE(seed);
        auto a = zoa::Zoa::create();
        // 37 shares no factor with 770, so the 200 writes hit 200 different slots. As 770 is even,
        // a slot has the parity of k: k = 21 gives 777 % 770 = 7 on core 1. The value product
        // wraps at 32 bits, which is well defined for unsigned numbers.
        for (uint32_t k = 0; k < 200; ++k)
            test::write_slot(*a, k & 1, (k * 37) % 770, k * 2654435761u * seed);
        // The word's index comes from its address. Values start at -9999 and turn positive at
        // index 130 (10010 - 9999 = 11), so both signs and several encoded lengths occur.
        for (auto& w : a->runtime.eram.words)
            w = static_cast<int32_t>(&w - a->runtime.eram.words.begin()) * 77 - 9999;
        a->external_clock = true;
        for (int f = 0; f < 3; ++f) test::frame(*a);
        // Set after the frames so that it is certainly nonzero when saved. The loaded copy must
        // have 0 here, yet save to the same bytes, which shows that scratch is not part of the
        // record.
        a->scratch[0][1] = 5;
        const Bytes b = save(*a);
        Reader r(b);
        auto back = zoa::read_saved(r);
        ASSERT_TRUE(back) << back.error().display();
        auto& c = **back;
        EXPECT_EQ(save(c), b);
        EXPECT_EQ(c.scratch[0][1], 0);
        EXPECT_TRUE(c.program_dirty);
        // The decoded table is flat, with 1024 entries per core: index 1030 is word 6 of core 1.
        // After loading it must already match the saved program.
        for (uint32_t i = 0; i < 2048; ++i)
            ASSERT_EQ(c.decoded[i], common::Instr::decode(a->program[i >> 10][i & 1023]));
        // Running both on exposes state that was lost in saving but only shows its effect in later
        // frames.
        for (int f = 0; f < 3; ++f) {
            test::frame(*a);
            test::frame(c);
        }
        EXPECT_EQ(a->export_image(), c.export_image());
    }
}

}  // namespace
