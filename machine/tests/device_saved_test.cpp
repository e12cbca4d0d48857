// Saved forms of the flash, NAND, video, panel and UART records: golden bytes,
// round trips, the range checks that keep a restored device inside its memory,
// and truncated payloads.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "kwo/record.h"
#include "machine/flash.h"
#include "machine/nand.h"
#include "machine/panel.h"
#include "machine/uart16550.h"
#include "machine/video.h"

namespace machine {
namespace {

namespace rec = kwo::record;
using Bytes = std::vector<uint8_t>;
using Kind = rec::DecodeError::Kind;
using nand::PAGE_BYTES;

// Hands out the bytes in chunks of 4093, so values straddle reads.
class ChunkedBytes : public rec::ByteSource {
  public:
    // Keeps a reference, so the buffer must outlive the source.
    explicit ChunkedBytes(const Bytes& bytes) : bytes_(bytes) {}
    kwo::Result<size_t> read(std::span<uint8_t> dest) override {
        // The smallest of the three limits wins. At the end of the data it is 0, which tells the
        // reader that nothing more comes.
        const size_t n = std::min({dest.size(), size_t{4093}, bytes_.size() - pos_});
        std::copy_n(bytes_.begin() + pos_, n, dest.begin());
        pos_ += n;
        return n;
    }

  private:
    const Bytes& bytes_;
    size_t pos_ = 0;
};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Encodes, checks the counter, decodes from a slice and from a stream, and
// checks that the result equals the record and encodes to the same bytes.
template <class T>
void expect_round_trip(const T& record) {
    const Bytes bytes = rec::to_bytes(record);
    EXPECT_EQ(rec::encoded_size(record), bytes.size());
    // Starts at a value that is not the expected one, so the 0 below shows that from_bytes set it
    // and left no byte over.
    size_t rest = 99;
    auto decoded = rec::from_bytes<T>(bytes, &rest);
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(rest, 0u);
    EXPECT_TRUE(*decoded == record);
    // Encoding again also covers saved fields that operator== might not compare.
    EXPECT_EQ(rec::to_bytes(*decoded), bytes);

    ChunkedBytes source(bytes);
    rec::SourceReader reader(source);
    T streamed{};
    reader.value(streamed);
    // The outcome of the streamed read is looked at here, in finish, and not after value.
    ASSERT_TRUE(reader.finish()) << reader.error()->display();
    EXPECT_EQ(reader.position(), bytes.size());
    EXPECT_TRUE(streamed == record);
}

template <class T>
void expect_failure(const Bytes& bytes, Kind kind, const std::string& text) {
    auto decoded = rec::from_bytes<T>(bytes);
    ASSERT_FALSE(decoded) << "decoded although " << text;
    EXPECT_EQ(decoded.error().kind, kind) << decoded.error().display();
    // The text has to occur somewhere in the message, so a case with an empty text checks just the
    // kind.
    EXPECT_NE(decoded.error().display().find(text), std::string::npos) << decoded.error().display();
}

// One field of a valid record changed so that a range check must reject it.
template <class T>
struct BadCase {
    const char* name;
    // Works on a fresh copy and should leave the rest valid, so that the expected check is the one
    // that fails.
    std::function<void(T&)> mutate;
    const char* expectation;
};

template <class T>
void expect_rejected(const T& valid, const std::vector<BadCase<T>>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        T bad = valid;
        c.mutate(bad);
        // Encoding does not apply the range checks, which is why a broken object can be turned
        // into bytes here and be refused on decoding.
        expect_failure<T>(rec::to_bytes(bad), Kind::InvalidValue, c.expectation);
    }
}

// States at the edge of a range check, which must still be accepted; the
// decoded record is then put to work by `exercise`, which must stay inside its
// memory (the sanitizer build tells).
template <class T>
void expect_accepted(const T& valid,
                     const std::vector<std::pair<const char*, std::function<void(T&)>>>& cases,
                     const std::function<void(T&)>& exercise = {}) {
    for (const auto& [name, mutate] : cases) {
        SCOPED_TRACE(name);
        T edge = valid;
        mutate(edge);
        expect_round_trip(edge);
        auto decoded = rec::from_bytes<T>(rec::to_bytes(edge));
        // The exercise may be left out. It gets a decoded copy of its own, which it is free to
        // change.
        if (decoded && exercise) exercise(*decoded);
    }
}

// Every proper prefix of the record's bytes fails with the end of data.
template <class T>
void expect_cuts_fail(const T& record) {
    const Bytes bytes = rec::to_bytes(record);
    // Stops before the full length, since the whole record must decode. Asking for EndOfData and
    // not just for a failure shows that no range check tripped over a value that was cut short.
    for (size_t n = 0; n < bytes.size(); ++n) {
        auto decoded = rec::from_bytes<T>(std::span<const uint8_t>(bytes.data(), n));
        ASSERT_FALSE(decoded) << "cut at " << n;
        ASSERT_EQ(decoded.error().kind, Kind::EndOfData)
            << "cut at " << n << ": " << decoded.error().display();
    }
}

// ---------------------------------------------------------------------------------
// Flash

Flash small_flash() {
    // Two bytes are the smallest image allowed. The first id fits in one byte and the second needs
    // a 16-bit number, so the golden bytes show both forms.
    Flash f;
    f.data = {0x0F, 0xFF};
    f.state = flash::State::Autoselect;
    f.ids = {0x0001, 0x22CB};
    f.dirty = true;
    return f;
}

// Contents, state index, ids as varints, dirty.
const Bytes SMALL_FLASH = {0x02, 0x0F, 0xFF, 0x03, 0x01, 0xFB, 0xCB, 0x22, 0x01};

TEST(FlashSaved, GoldenBytes) { EXPECT_EQ(rec::to_bytes(small_flash()), SMALL_FLASH); }

TEST(FlashSaved, RoundTripAfterProgramAndUnlock) {
    std::vector<uint8_t> image(0x4000);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 31 + 7);
    Flash f(std::move(image));
    // An unlock pair, 0xAA then 0x55, has to come before a command. The state moves on with these
    // writes, so their order matters.
    f.write16(0xAAA, 0xAA);
    f.write16(0x554, 0x55);
    f.write16(0xAAA, 0xA0);
    f.write16(0x100, 0x1204);  // programs and sets dirty
    f.write16(0xAAA, 0xAA);
    f.write16(0x554, 0x55);
    // Stops halfway through an erase, so the state that is saved is one that waits for more
    // writes.
    f.write16(0xAAA, 0x80);  // erase setup
    ASSERT_EQ(f.state, flash::State::EraseSetup);
    ASSERT_TRUE(f.dirty);
    expect_round_trip(f);
    expect_round_trip(small_flash());
}

TEST(FlashSaved, StateAndDirtyAreChecked) {
    Bytes bad_state = SMALL_FLASH;
    // Offset 3 is the state index, after the length and two data bytes. With 8 states, 8 is the
    // first bad index and 7 the last good one.
    bad_state[3] = 8;
    expect_failure<Flash>(bad_state, Kind::InvalidValue, "variant index 0 <= i < 8");
    Bytes last_state = SMALL_FLASH;
    last_state[3] = 7;
    auto decoded = rec::from_bytes<Flash>(last_state);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->state, flash::State::EraseUnlock2);
    Bytes bad_dirty = SMALL_FLASH;
    // dirty is the last byte, and a stored bool may be 0 or 1 only.
    bad_dirty.back() = 2;
    expect_failure<Flash>(bad_dirty, Kind::InvalidBool, "");
}

// A flash record of `size` erased bytes, written out directly.
Bytes flash_of(size_t size) {
    // Builds the bytes without a Flash object. After the contents come state index 0, the ids
    // 0x0001 and 0x22F9, and a clear dirty flag.
    Bytes bytes;
    rec::VecWriter w(bytes);
    w.count(size);
    bytes.resize(bytes.size() + size, 0xFF);
    bytes.insert(bytes.end(), {0x00, 0x01, 0xFB, 0xF9, 0x22, 0x00});
    return bytes;
}

TEST(FlashSaved, RejectsLengthsTheMaskCannotServe) {
    const char* expectation = "a flash image of a power-of-two length from 2 bytes to 64 MiB";
    // The inner lambda holds n by value, because the outer call is over by the time it runs.
    auto sized = [](size_t n) { return [n](Flash& f) { f.data.assign(n, 0xFF); }; };
    // One byte is a power of two but too short for a halfword; 3 bytes and 6 KiB are long enough
    // but not powers of two.
    expect_rejected<Flash>(small_flash(),
                           {
                               {"empty", sized(0), expectation},
                               {"one byte (halfword reads pass the end)", sized(1), expectation},
                               {"three bytes", sized(3), expectation},
                               {"6 KiB", sized(6u << 10), expectation},
                           });
    auto work = [](Flash& f) {
        // small_flash is in Autoselect, where reads answer with the ids. Read makes them reach the
        // data.
        f.state = flash::State::Read;
        // 0x03FFFFFE is the last halfword of a 64 MiB window. It must wrap into the small images,
        // and a 32-bit read there also runs over the end of the image.
        f.read32(0x03FFFFFE);
        f.read16(0x03FFFFFF);
        f.write16(0xAAA, 0xAA);
        f.write16(0x554, 0x55);
        f.write16(0xAAA, 0xA0);
        f.write16(0x03FFFFFE, 0x0000);  // programs the last halfword
        f.write16(0xAAA, 0xAA);
        f.write16(0x554, 0x55);
        f.write16(0xAAA, 0x80);
        f.write16(0xAAA, 0xAA);
        f.write16(0x554, 0x55);
        f.write16(0x03FFFFFE, 0x30);  // erases the last sector
    };
    expect_accepted<Flash>(small_flash(),
                           {{"2 bytes", sized(2)}, {"4 bytes", sized(4)}, {"8 KiB", sized(8u << 10)}}, work);

    // The length is refused before any contents are read.
    expect_failure<Flash>({0xFC, 0x00, 0x00, 0x00, 0x08}, Kind::InvalidValue, expectation);
    // 0xFD leads a 64-bit number, here 2^63.
    expect_failure<Flash>({0xFD, 0, 0, 0, 0, 0, 0, 0, 0x80}, Kind::InvalidValue, expectation);
    auto largest = rec::from_bytes<Flash>(flash_of(flash::MAX_BYTES));
    ASSERT_TRUE(largest) << largest.error().display();
    EXPECT_EQ(largest->data.size(), flash::MAX_BYTES);
}

TEST(FlashSaved, EveryCutFails) { expect_cuts_fail(small_flash()); }

// ---------------------------------------------------------------------------------
// NAND

Nand make_nand(uint64_t pages) {
    std::vector<uint8_t> raw(pages * PAGE_BYTES);
    // The page number is added so that pages differ. From one page to the next a column changes by
    // 13 * 528 + 1, which is 209 modulo 256. Without the 1 it would be 208, and the pages would
    // repeat after 16.
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint8_t(i * 13 + i / PAGE_BYTES);
    return Nand(std::move(raw));
}

// A 32-page device in the middle of a program, with an earlier page programmed.
Nand busy_nand() {
    Nand n = make_nand(32);
    // 0x80 opens a program, the address cycles give column 0x10 and page 3, and 0x10 after the
    // data commits it to the image.
    n.command(0x80);
    for (uint8_t b : {0x10, 0x03, 0x00}) n.address(b);
    for (int i = 0; i < 40; ++i) n.write_byte(uint8_t(i * 5));
    n.command(0x10);
    // This program of page 7 gets no 0x10, so its ten bytes are not in the image yet and the mode
    // stays ProgramData.
    n.command(0x80);
    for (uint8_t b : {0x00, 0x07, 0x00}) n.address(b);
    for (int i = 0; i < 10; ++i) n.write_byte(uint8_t(0xF0 | i));
    return n;
}

TEST(NandSaved, GoldenBytes) {
    Nand n = make_nand(32);
    // ReadId stores its position right behind the mode index, so the golden bytes cover this extra
    // field.
    n.mode = nand::Mode::ReadId;
    n.id_position = 2;
    n.pointer = nand::Pointer::Spare;
    n.page = 5;
    n.column = 300;
    n.address_bytes = {0x00, 0x05, 0x00, 0x00};
    n.address_count = 3;
    for (size_t i = 0; i < PAGE_BYTES; ++i) n.page_buffer[i] = uint8_t(i ^ 0x5A);
    const Bytes buffer(n.page_buffer.begin(), n.page_buffer.end());
    // Small numbers take one byte; 0xFB leads a 16-bit value, low byte first, so 16896 = 0x4200 is
    // FB 00 42. ID and address bytes have a fixed number and carry no count, while the page buffer
    // does.
    const Bytes expected = cat({
        {0xFB, 0x00, 0x42},  // 16,896 image bytes
        n.image,
        {0xEC, 0x76},        // ID bytes, no count
        {0x20},              // page count
        {0x00},              // dirty
        {0x01, 0x02},        // ReadId, then its position
        {0x02},              // Spare
        {0x05},              // page
        {0xFB, 0x2C, 0x01},  // column 300
        {0x00, 0x05, 0x00, 0x00},
        {0x03},              // address count
        {0xFB, 0x10, 0x02},  // the page buffer as a 528-byte sequence
        buffer,
    });
    EXPECT_EQ(rec::to_bytes(n), expected);
    expect_round_trip(n);
}

TEST(NandSaved, RoundTripOfWorkingStates) {
    Nand programming = busy_nand();
    ASSERT_EQ(programming.mode, nand::Mode::ProgramData);
    ASSERT_TRUE(programming.dirty);
    expect_round_trip(programming);

    Nand reading = busy_nand();
    reading.command(0x50);
    // Offset 2 of the spare area is column 514, which leaves 14 bytes in page 31. The 20 reads
    // therefore run past the end of the last page.
    for (uint8_t b : {0x02, 0x1F, 0x00}) reading.address(b);
    for (int i = 0; i < 20; ++i) reading.read_byte();  // into the next page's spare area
    ASSERT_EQ(reading.mode, nand::Mode::ReadData);
    expect_round_trip(reading);

    Nand erasing = busy_nand();
    erasing.command(0x60);
    // An erase address has two cycles, so after one the device still waits.
    erasing.address(0x25);
    ASSERT_EQ(erasing.mode, nand::Mode::EraseAddress);
    expect_round_trip(erasing);
}

TEST(NandSaved, EnumerationIndexesAreChecked) {
    // The mode index follows image (3 + 16,896 bytes), ID bytes, page count and dirty.
    const size_t mode_at = 3 + 32 * PAGE_BYTES + 2 + 1 + 1;
    Bytes bytes = rec::to_bytes(make_nand(32));
    ASSERT_EQ(bytes[mode_at], 0x00);
    // The nine modes have the indexes 0 to 8.
    bytes[mode_at] = 9;
    expect_failure<Nand>(bytes, Kind::InvalidValue, "variant index 0 <= i < 9");
    // Mode 8 is valid and stores nothing extra, so the next byte is the pointer, with the indexes
    // 0 to 2.
    bytes[mode_at] = 8;
    bytes[mode_at + 1] = 3;
    expect_failure<Nand>(bytes, Kind::InvalidValue, "variant index 0 <= i < 3");
}

TEST(NandSaved, PageBufferMustHold528Bytes) {
    Bytes bytes = rec::to_bytes(make_nand(32));
    // Cuts off the page buffer, the last field, with its three-byte count. The replacements really
    // hold the 527 (0x020F) and 529 (0x0211) bytes they announce, so the length fails and not the
    // end of data.
    bytes.resize(bytes.size() - (3 + PAGE_BYTES));
    const Bytes short_buffer = cat({bytes, {0xFB, 0x0F, 0x02}, Bytes(527, 0xFF)});
    expect_failure<Nand>(short_buffer, Kind::InvalidLength, "an array of the expected length");
    const Bytes long_buffer = cat({bytes, {0xFB, 0x11, 0x02}, Bytes(529, 0xFF)});
    expect_failure<Nand>(long_buffer, Kind::InvalidLength, "an array of the expected length");
}

TEST(NandSaved, RejectsStatesThatIndexOutsideTheImage) {
    using nand::Mode;
    const char* pages = "a NAND page count that is a non-zero multiple of 32";
    const char* image = "a NAND image of the page count times 528 bytes";
    const char* cycles = "a NAND address count below the cycles of an address";
    // busy_nand is in ProgramData, so cases about reading or address cycles set the mode too. With
    // 32 pages, a read or program address takes three cycles, one for the column and two for the
    // page; an erase takes the two page cycles.
    expect_rejected<Nand>(
        busy_nand(),
        {
            {"no pages", [](Nand& n) { n.page_count = 0; }, pages},
            {"no pages and no image",
             [](Nand& n) {
                 // An empty image agrees with a count of 0, since 0 * 528 = 0, so the rule for the
                 // page count has to catch this.
                 n.image.clear();
                 n.page_count = 0;
             },
             pages},
            {"part of a block", [](Nand& n) { n.page_count = 33; }, pages},
            {"more pages than the image", [](Nand& n) { n.page_count = 64; }, image},
            {"image longer than the pages", [](Nand& n) { n.image.push_back(0); }, image},
            {"image of whole blocks but another count",
             [](Nand& n) { n.image.resize(64 * PAGE_BYTES, 0xFF); }, image},
            {"page at the count", [](Nand& n) { n.page = 32; }, "a NAND page below the page count"},
            {"reading at column 528",
             [](Nand& n) {
                 // Columns run from 0 to 527. At 528 a read would land in the next page, or behind
                 // the image if the page is the last.
                 n.mode = Mode::ReadData;
                 n.column = 528;
             },
             "a NAND column below 528 while reading"},
            {"reading at a huge column",
             [](Nand& n) {
                 n.mode = Mode::ReadData;
                 // A check that adds to the column before comparing could wrap around with this
                 // value.
                 n.column = UINT64_MAX;
             },
             "a NAND column below 528 while reading"},
            {"five address cycles", [](Nand& n) { n.address_count = 5; },
             "a NAND address count of at most 4"},
            {"read address already complete",
             [](Nand& n) {
                 n.mode = Mode::ReadAddress;
                 // A mode that waits for an address must have a cycle to go; the third would
                 // already have completed it.
                 n.address_count = 3;
             },
             cycles},
            {"program address past the bytes",
             [](Nand& n) {
                 n.mode = Mode::ProgramAddress;
                 n.address_count = 4;
             },
             cycles},
            {"erase address already complete",
             [](Nand& n) {
                 n.mode = Mode::EraseAddress;
                 n.address_count = 2;
             },
             cycles},
        });
}

TEST(NandSaved, AcceptsStatesAtTheEdges) {
    using nand::Mode;
    expect_accepted<Nand>(busy_nand(),
                          {
                              {"last page, last column",
                               [](Nand& n) {
                                   n.mode = Mode::ReadData;
                                   n.page = 31;
                                   // The last byte of the image, the furthest place where a read
                                   // may start.
                                   n.column = 527;
                               }},
                              {"spare program past the page", [](Nand& n) { n.column = 767; }},
                              {"program column at its limit", [](Nand& n) { n.column = UINT64_MAX; }},
                              {"ID position at its limit",
                               [](Nand& n) {
                                   n.mode = Mode::ReadId;
                                   // Any position is accepted, so read_byte has to cope with one
                                   // far past the two ID bytes.
                                   n.id_position = UINT64_MAX;
                               }},
                              {"read address one cycle short",
                               [](Nand& n) {
                                   n.mode = Mode::ReadAddress;
                                   // The next cycle completes the address, and the exercise below
                                   // supplies it.
                                   n.address_count = 2;
                               }},
                              {"four cycles after an address", [](Nand& n) { n.address_count = 4; }},
                              {"erase address one cycle short",
                               [](Nand& n) {
                                   n.mode = Mode::EraseAddress;
                                   n.address_count = 1;
                               }},
                          },
                          [](Nand& n) {
                              // 0xFF in the open cycles gives a page number far above 31, which
                              // must wrap into the image.
                              for (int i = 0; i < 4; ++i) n.address(0xFF);
                              // 600 is more than the 528 bytes of a page, so reads cross a page
                              // end and writes run over the end of the page buffer.
                              for (int i = 0; i < 600; ++i) n.read_byte();
                              for (int i = 0; i < 600; ++i) n.write_byte(0);
                              // 0x10 commits a program and 0xD0 an erase, so states that wait for
                              // one of them go on to change the image.
                              n.command(0x10);
                              n.command(0xD0);
                          });
}

TEST(NandSaved, LargeDevicesTakeFourAddressCycles) {
    // Two page cycles can number 65536 pages. One more block of 32 needs a third, so an address
    // has four cycles with the column, and a count of 3 is still unfinished.
    Nand n(std::vector<uint8_t>((65536 + 32) * PAGE_BYTES));
    n.mode = nand::Mode::ReadAddress;
    n.address_count = 3;
    EXPECT_TRUE(rec::from_bytes<Nand>(rec::to_bytes(n)));
    n.address_count = 4;
    expect_failure<Nand>(rec::to_bytes(n), Kind::InvalidValue,
                         "a NAND address count below the cycles of an address");
}

TEST(NandSaved, DecodedEdgeStatesStayInside) {
    Nand n = busy_nand();
    n.mode = nand::Mode::ReadData;
    // With the Spare pointer a read would go on in the next page's spare area. FirstHalf makes it
    // go on at column 0, so the byte after the last one is image[0].
    n.pointer = nand::Pointer::FirstHalf;
    n.page = 31;
    n.column = 527;
    auto decoded = rec::from_bytes<Nand>(rec::to_bytes(n));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->read_byte(), n.image[32 * PAGE_BYTES - 1]);
    EXPECT_EQ(decoded->page, 0u);  // wrapped to the first page
    EXPECT_EQ(decoded->read_byte(), n.image[0]);

    n.mode = nand::Mode::ReadAddress;
    // The two cycles already held come from the unfinished program: column 0x00 and the low page
    // byte 0x07.
    n.address_count = 2;
    decoded = rec::from_bytes<Nand>(rec::to_bytes(n));
    ASSERT_TRUE(decoded);
    decoded->address(0x40);  // completes the address: row 0x4007 wraps into 32 pages
    EXPECT_EQ(decoded->mode, nand::Mode::ReadData);
    // 0x4007 is 512 * 32 + 7. Just the bound is asserted, not the page it lands on.
    EXPECT_LT(decoded->page, 32u);
}

TEST(NandSaved, IdPositionTravelsOnlyWithReadId) {
    Nand n = busy_nand();
    n.command(0x90);
    n.read_byte();
    n.read_byte();
    // Goes past the two ID bytes, and the position still counts it.
    n.read_byte();
    ASSERT_EQ(n.id_position, 3u);
    expect_round_trip(n);
    // Outside ReadId the position has no saved place; 0x90 restarts it anyway.
    n.command(0x70);
    const Bytes bytes = rec::to_bytes(n);
    auto decoded = rec::from_bytes<Nand>(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->id_position, 0u);
    // Compared as bytes, because the position in n may differ from the one in the decoded record.
    EXPECT_EQ(rec::to_bytes(*decoded), bytes);
}

TEST(NandSaved, EveryCutFails) { expect_cuts_fail(busy_nand()); }

// ---------------------------------------------------------------------------------
// Video

Video drawn_video() {
    Video v;
    // The stride spreads the writes up to 999 * 97 = 96903, below the 131040 bytes of VRAM, so
    // none of them hits a register.
    for (uint32_t i = 0; i < 1000; ++i) v.write8(i * 97, uint8_t(i));
    v.write8(0x1FFE3, 0x44);  // a plain register
    v.write8(0x1FFF5, 252);   // palette index
    // Entries 252 to 255 take 12 of the 14 bytes, three each. The last two fill components 0 and 1
    // of entry 0, so index 0 and component 2 are next.
    for (uint8_t c : {0x12, 0x9F, 0xF0, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD})
        v.write8(0x1FFF7, c);  // wraps past entry 255, ends inside entry 0
    return v;
}

TEST(VideoSaved, LayoutOfTheRecord) {
    const Video v = drawn_video();
    ASSERT_EQ(v.pal_index, 0);
    ASSERT_EQ(v.pal_component, 2);
    const Bytes bytes = rec::to_bytes(v);
    // The last number is 1000 + 1 + 1 + 14 = 1016 = 0x03F8, so register and palette writes are
    // counted too. The VRAM length 131040 = 0x0001FFE0 needs the 32-bit form.
    const Bytes expected = cat({
        {0xFC, 0xE0, 0xFF, 0x01, 0x00},  // 131,040 VRAM bytes
        v.vram,
        Bytes(v.regs.begin(), v.regs.end()),  // 32 registers, no count
        {0xFB, 0x00, 0x03},                   // 768 palette bytes
        Bytes(v.palette.begin(), v.palette.end()),
        {0x00, 0x02},        // index, component
        {0xFB, 0xF8, 0x03},  // 1,016 byte writes
    });
    EXPECT_EQ(bytes, expected);
}

TEST(VideoSaved, RoundTrip) {
    expect_round_trip(drawn_video());
    expect_round_trip(Video{});
}

TEST(VideoSaved, PaletteMustHold768Bytes) {
    const Video v = drawn_video();
    // Everything before the palette, kept valid so that the palette length alone is wrong.
    const Bytes head = cat({{0xFC, 0xE0, 0xFF, 0x01, 0x00}, v.vram, Bytes(v.regs.begin(), v.regs.end())});
    // 767 is 0x02FF. The three zeros are index, component and write count, so the record is
    // complete apart from the length.
    expect_failure<Video>(cat({head, {0xFB, 0xFF, 0x02}, Bytes(767, 1), {0, 0, 0}}), Kind::InvalidLength,
                          "768 palette bytes");
    expect_failure<Video>(cat({head, {0x00}, {0, 0, 0}}), Kind::InvalidLength, "768 palette bytes");
}

TEST(VideoSaved, RejectsVramAndComponentOutOfRange) {
    const char* vram = "a VRAM of 131040 bytes";
    const char* component = "a palette component below 3";
    // The window has 0x20000 = 131072 bytes, but its last 32 are registers, so a VRAM as long as
    // the window is refused as well.
    expect_rejected<Video>(drawn_video(),
                           {
                               {"no VRAM", [](Video& v) { v.vram.clear(); }, vram},
                               {"one byte short", [](Video& v) { v.vram.pop_back(); }, vram},
                               {"the whole window", [](Video& v) { v.vram.resize(0x20000); }, vram},
                               {"component 3", [](Video& v) { v.pal_component = 3; }, component},
                               {"component 255", [](Video& v) { v.pal_component = 255; }, component},
                           });
    // A wrong VRAM length is refused before the VRAM is read.
    expect_failure<Video>({0xFC, 0x00, 0x00, 0x02, 0x00}, Kind::InvalidValue, vram);
    // The last palette byte is the furthest a data write can reach.
    Video last = drawn_video();
    last.pal_index = 255;
    last.pal_component = 2;
    auto decoded = rec::from_bytes<Video>(rec::to_bytes(last));
    ASSERT_TRUE(decoded);
    // Writes byte 255 * 3 + 2 = 767. Component 3 would reach 768, one past the palette, which is
    // why it is refused.
    decoded->write8(0x1FFF7, 0xEE);
    EXPECT_EQ(decoded->palette[767], 0xEE);
    EXPECT_EQ(decoded->pal_index, 0);
}

TEST(VideoSaved, CutsFail) {
    // Each default record holds a VRAM of its own, so cut at the edges of every
    // field rather than at every byte of the VRAM.
    const Bytes bytes = rec::to_bytes(drawn_video());
    std::vector<size_t> cuts;
    // Cuts 0 to 4 fall in the five-byte length; 5 to 7 leave up to two bytes of VRAM.
    for (size_t n = 0; n < 8; ++n) cuts.push_back(n);
    // Starts two bytes before the end of the VRAM and goes on through registers, palette, index,
    // component and write count.
    for (size_t n = 5 + video::VRAM_BYTES - 2; n < bytes.size(); ++n) cuts.push_back(n);
    for (size_t n : cuts) {
        auto decoded = rec::from_bytes<Video>(std::span<const uint8_t>(bytes.data(), n));
        ASSERT_FALSE(decoded) << "cut at " << n;
        ASSERT_EQ(decoded.error().kind, Kind::EndOfData) << "cut at " << n;
    }
}

// ---------------------------------------------------------------------------------
// Panel

Panel talking_panel() {
    Panel p;
    // Three messages of four bytes, led by 0xFC, 0x81 and 0x81, then two bytes of a fourth, which
    // stay in rx.
    const Bytes guest = {0xFC, 0x00, 0x00, 0x00, 0x81, 0x01, 0x02, 0x03, 0x81, 0x04, 0x05, 0x06, 0xA0, 0x11};
    p.host_bytes(guest);
    p.set_analog(3, 1000);
    p.banks[2] = 0x5A;
    p.set_touch(5000, true, 100, 50);
    p.touch_reports(6000);
    return p;
}

TEST(PanelSaved, TouchGoldenBytes) {
    // 896 = 0x0380 and 832 = 0x0340 take the 16-bit form, and 70000 = 0x00011170 the 32-bit form.
    // The first and last bytes are the bools that are damaged below.
    panel::Touch t{true, 896, 832, 70000, false};
    const Bytes expected = {0x01, 0xFB, 0x80, 0x03, 0xFB, 0x40, 0x03, 0xFC, 0x70, 0x11, 0x01, 0x00, 0x00};
    EXPECT_EQ(rec::to_bytes(t), expected);
    expect_round_trip(t);
    Bytes bad = expected;
    bad.back() = 2;
    expect_failure<panel::Touch>(bad, Kind::InvalidBool, "");
    bad = expected;
    bad[0] = 2;
    expect_failure<panel::Touch>(bad, Kind::InvalidBool, "");
}

TEST(PanelSaved, RoundTripLeavesTheTimedQueueEmpty) {
    Panel p = talking_panel();
    ASSERT_EQ(p.rx, (Bytes{0xA0, 0x11}));
    ASSERT_EQ(p.log.size(), 3u);
    ASSERT_TRUE(p.reported);
    ASSERT_TRUE(p.touch.pressed);
    expect_round_trip(p);

    Panel queued = p;
    // The timed queue has no place in the record, so the tap leaves the bytes as they were, and
    // decoding gives back p, not queued.
    queued.tap_switch(7000, panel::Switch::S3);
    const Bytes bytes = rec::to_bytes(queued);
    EXPECT_EQ(bytes, rec::to_bytes(p));
    auto decoded = rec::from_bytes<Panel>(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->timed_queue.empty());
    EXPECT_TRUE(*decoded == p);
}

TEST(PanelSaved, StartOfTheRecord) {
    // 32 analog values (512 as FB 00 02, index 11 as 00), then the 8 banks raw.
    const Bytes bytes = rec::to_bytes(Panel{});
    // 31 values of 512 take three bytes each and the single zero takes one, so the banks start at
    // 94. In the same way, index 11 is at 11 * 3 = 33.
    ASSERT_GE(bytes.size(), 31u * 3 + 1 + 8);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 3), (Bytes{0xFB, 0x00, 0x02}));
    EXPECT_EQ(bytes[11 * 3], 0x00);
    EXPECT_EQ(Bytes(bytes.begin() + 94, bytes.end()), (Bytes{0, 0, 0, 0, 0, 0, 0, 0,  // banks
                                                             0, 0, 0, 0,  // rx, messages, command counts, log
                                                             0, 0, 0, 0, 0, 0}));  // reported, touch
}

TEST(PanelSaved, RejectsBrokenAssemblyAndLog) {
    expect_rejected<Panel>(talking_panel(), {
                                                {"four bytes waiting",
                                                 [](Panel& p) {
                                                     // Four bytes are a whole message and could not still
                                                     // be waiting for more.
                                                     p.rx = {0x81, 1, 2, 3};
                                                 },
                                                 "a partial panel message of at most 3 bytes"},
                                                {"data byte first", [](Panel& p) { p.rx = {0x05}; },
                                                 "a partial panel message led by a command byte"},
                                                {"65 logged messages",
                                                 [](Panel& p) {
                                                     // One entry above the limit, with well-formed
                                                     // messages so that the number alone is wrong.
                                                     p.log.resize(65, {0x81, 0, 0, 0});
                                                 },
                                                 "a panel message log of at most 64 messages"},
                                            });
    expect_accepted<Panel>(talking_panel(), {
                                                {"three bytes waiting",
                                                 [](Panel& p) {
                                                     p.rx = {0x81, 1, 2};
                                                 }},
                                                {"nothing waiting", [](Panel& p) { p.rx.clear(); }},
                                                {"64 logged",
                                                 [](Panel& p) {
                                                     p.log.resize(64, {0x81, 0, 0, 0});
                                                 }},
                                            });
}

TEST(PanelSaved, EveryCutFails) {
    expect_cuts_fail(talking_panel());
    // 1023 and 1 << 20 take several bytes, so some of the cuts fall inside a number.
    expect_cuts_fail(panel::Touch{true, 1023, 5, 1u << 20, true});
}

// ---------------------------------------------------------------------------------
// UART

// Loopback with FIFOs on: bytes waiting to send, one in the shifter, one
// received with its timeout running, and paced input pending.
Uart16550 busy_uart() {
    Uart16550 u;
    // Bit 7 of register 3 turns register 0 into the divisor. It has to be set before the 12 is
    // written and cleared again by 0x03, or the data bytes further down would change the divisor
    // instead of being sent.
    u.write(3, 0x80);
    u.write(0, 12);  // divisor 12
    u.write(3, 0x03);
    u.write(2, 0x81);  // FIFOs on, trigger code 2
    u.write(1, 0x07);
    u.write(7, 0x99);
    u.write(4, 0x08);  // OUT2
    // The first byte moves on to the shifter and the other three wait in the FIFO.
    for (uint8_t b : {0x41, 0x42, 0x43, 0x44}) u.write(0, b);
    u.tick(80000);     // the first byte is out
    // Turned on only after the first byte is out, so that one ends up in output. The second is
    // then received, the third sits in the shifter and the fourth still waits.
    u.write(4, 0x18);  // loopback
    u.tick(80000);     // the second comes back in
    // Set last, as another tick could use up the countdown or the input.
    u.input = {0x61, 0x62};
    u.input_countdown = 1234;
    return u;
}

TEST(UartSaved, GoldenBytes) {
    // Empty FIFOs are a zero count and absent options a zero tag, so the default record is nothing
    // but zeros.
    EXPECT_EQ(rec::to_bytes(Uart16550{}), Bytes(24, 0x00));
    const uart16550::UartStats s{1, 0, 300, 0, 70000};
    EXPECT_EQ(rec::to_bytes(s), (Bytes{0x01, 0x00, 0xFB, 0x2C, 0x01, 0x00, 0xFC, 0x70, 0x11, 0x01, 0x00}));

    Uart16550 u;
    u.fifo_trigger = 3;
    u.rx_fifo = {0x55};
    u.rx_timeout = 300;
    u.tx_shift = 0x41;
    // The countdown follows the shifter byte without a tag of its own and is written even when the
    // shifter is empty. The default record has 24 bytes and not 23 for this reason.
    u.tx_countdown = 5;
    u.output = {0x0A};
    const Bytes expected = {0,    0,    0,    0,    0, 0, 0,  // registers, FIFOs off
                            0x03,                             // trigger code
                            0x01, 0x55,                       // receive FIFO
                            0x00,                             // overrun
                            0x01, 0xFB, 0x2C, 0x01,           // timeout present
                            0x00, 0x00, 0x00,                 // timeout pending, input, no countdown
                            0x00,                             // transmit FIFO
                            0x01, 0x41, 0x05,                 // shifter byte, its countdown
                            0x00, 0x01, 0x0A,                 // THRE, output
                            0,    0,    0,    0,    0};
    EXPECT_EQ(rec::to_bytes(u), expected);
    expect_round_trip(u);
}

TEST(UartSaved, RoundTripOfABusyPort) {
    Uart16550 u = busy_uart();
    // Makes sure the port is as busy as intended: optional and repeated fields are filled, so the
    // round trip covers their contents and not just empty markers.
    ASSERT_EQ(u.output, (Bytes{0x41}));
    ASSERT_EQ(u.rx_fifo.size(), 1u);
    ASSERT_TRUE(u.tx_shift.has_value());
    ASSERT_FALSE(u.tx_fifo.empty());
    ASSERT_TRUE(u.rx_timeout.has_value());
    expect_round_trip(u);
}

TEST(UartSaved, RejectsFifosBeyondTheirCapacity) {
    const char* rx = "a receive FIFO within its capacity";
    const char* tx = "a transmit FIFO within its capacity";
    expect_rejected<Uart16550>(
        busy_uart(),
        {
            {"trigger code 4", [](Uart16550& u) { u.fifo_trigger = 4; }, "a FIFO trigger code below 4"},
            {"trigger code 255", [](Uart16550& u) { u.fifo_trigger = 255; }, "a FIFO trigger code below 4"},
            {"17 received", [](Uart16550& u) { u.rx_fifo.assign(17, 1); }, rx},
            {"2 received without FIFOs",
             [](Uart16550& u) {
                 // Without FIFOs the limit falls from 16 bytes to 1. The transmit side is emptied
                 // so that the receive side alone breaks it.
                 u.fifo_enabled = false;
                 u.rx_fifo.assign(2, 1);
                 u.tx_fifo.clear();
             },
             rx},
            {"17 to send", [](Uart16550& u) { u.tx_fifo.assign(17, 1); }, tx},
            {"2 to send without FIFOs",
             [](Uart16550& u) {
                 u.fifo_enabled = false;
                 // Emptied for the same reason, the other way round.
                 u.rx_fifo.clear();
                 u.tx_fifo.assign(2, 1);
             },
             tx},
            {"capture past its limit", [](Uart16550& u) { u.output.assign(uart16550::OUTPUT_LIMIT + 1, 0); },
             "a UART capture of at most 65536 bytes"},
        });
    expect_accepted<Uart16550>(
        busy_uart(),
        {
            {"trigger code 3", [](Uart16550& u) { u.fifo_trigger = 3; }},
            {"16 received", [](Uart16550& u) { u.rx_fifo.assign(16, 1); }},
            {"16 to send", [](Uart16550& u) { u.tx_fifo.assign(16, 1); }},
            {"1 each without FIFOs",
             [](Uart16550& u) {
                 u.fifo_enabled = false;
                 u.rx_fifo.assign(1, 1);
                 u.tx_fifo.assign(1, 2);
             }},
            {"full capture", [](Uart16550& u) { u.output.assign(uart16550::OUTPUT_LIMIT, 0); }},
            {"long paced input", [](Uart16550& u) { u.input.assign(1000, 7); }},
        },
        [](Uart16550& u) {
            // 20 is more than the 16 bytes a FIFO holds, so the pushes and writes run into the
            // full case and the reads at the end into the empty one.
            for (int i = 0; i < 20; ++i) u.push_rx(uint8_t(i));
            for (int i = 0; i < 20; ++i) u.write(0, uint8_t(i));
            u.read(2);
            // Long enough for bytes to move on while the capture may be full already and paced
            // input may be waiting.
            u.tick(1u << 30);
            for (int i = 0; i < 20; ++i) u.read(0);
        });
}

TEST(UartSaved, BadBooleanAndTag) {
    Bytes bytes(24, 0x00);
    bytes[6] = 2;  // fifo_enabled
    expect_failure<Uart16550>(bytes, Kind::InvalidBool, "");
    // Put right again so that the tag is the only bad byte. Offset 10 comes after the trigger
    // code, an empty receive FIFO and the overrun flag.
    bytes[6] = 0;
    bytes[10] = 2;  // rx_timeout's tag
    expect_failure<Uart16550>(bytes, Kind::InvalidTag, "");
}

TEST(UartSaved, EveryCutFails) {
    expect_cuts_fail(busy_uart());
    // The values use the one-, three-, five- and nine-byte number forms, the last for 2^40, so
    // cuts land inside each of the longer forms.
    expect_cuts_fail(uart16550::UartStats{1, 2, 300, 70000, 1ull << 40});
}

}  // namespace
}  // namespace machine
