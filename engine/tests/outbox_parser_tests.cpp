// The outbox's merge rules and the card-answer parser.
#include <gtest/gtest.h>

#include "engine/controllers.h"
#include "engine/synth_dt1.h"
#include "engine/sysex_outbox.h"
#include "hex.h"

namespace kwo_engine {
namespace {

using testing::hex;
using testing::to_hex;

// One synth address shared by the tests, so that writes pushed to it compete for the same place in
// the queue.
const uint32_t ADDR = synth_address(0x21, 0x1E);

// Renders the queue front to back as text, with file entries marked, so one comparison covers
// order, bytes and origin.
std::vector<std::string> contents(const SysexOutbox& box) {
    std::vector<std::string> out;
    for (const Queued& q : box.entries()) out.push_back((q.file ? "file " : "") + to_hex(q.bytes));
    return out;
}

TEST(Outbox, DropsAnExactDuplicate) {
    SysexOutbox box;
    box.push(dt1_u7(ADDR, 5));
    box.push(dt1_u7(ADDR, 5));
    EXPECT_EQ(box.len(), 1u);
}

// A card re-read waiting when a run queues its data sets and the same
// requests: the requests behind the data sets stay, so that the card is read
// after the writes; without a data set between them they are one.
TEST(Outbox, ARequestBehindADataSetIsNotADuplicateOfOneAheadOfIt) {
    SysexOutbox box;
    // Seven requests, as the length check below shows, with indices 0 to 6.
    const std::vector<Bytes> requests = dump_requests(CARD_MD1);
    for (const Bytes& r : requests) box.push(r);
    // Still waiting with no data set behind it, so asking again would read nothing newer and the
    // push is dropped.
    box.push(requests[3]);
    EXPECT_EQ(box.len(), 7u) << "no data set between them";
    const uint8_t data[] = {30};
    box.push(dt1(CARD_MD1, 192, data));
    // The same seven requests now stand behind a write and are all kept: 7 + 1 + 7 = 15 entries,
    // with the data set at index 7.
    for (const Bytes& r : requests) box.push(r);
    ASSERT_EQ(box.len(), 15u);
    EXPECT_EQ(box.entries()[7].bytes, dt1(CARD_MD1, 192, data));
    EXPECT_EQ(box.entries()[14].bytes, requests[6]);
    // The copy at index 14 already lies behind the data set, so this one is a duplicate after all.
    box.push(requests[6]);
    // An identical data set is dropped although requests were queued behind the first one. The
    // barrier works for requests, not for equal writes.
    box.push(dt1(CARD_MD1, 192, data));
    EXPECT_EQ(box.len(), 15u) << "a request with no data set behind it, a data set: duplicates";
}

TEST(Outbox, ReplacesAWaitingWriteOfTheSameAddressInPlace) {
    SysexOutbox box;
    box.push(dt1_u7(ADDR, 5));
    box.push(dt1_u7(synth_address(0x10, 3), 1));
    // The new value takes over slot 0 rather than joining the end, so it still goes out ahead of
    // the write to the other address.
    box.push(dt1_u7(ADDR, 7));
    ASSERT_EQ(box.len(), 2u);
    EXPECT_EQ(box.entries()[0].bytes, dt1_u7(ADDR, 7));
    EXPECT_EQ(box.entries()[1].bytes, dt1_u7(synth_address(0x10, 3), 1));
}

TEST(Outbox, ChannelMessageIsABarrier) {
    SysexOutbox box;
    box.push(dt1_u7(ADDR, 5));
    box.push(hex("C0 05"));
    // The 5 waiting ahead of the channel message must not be replaced, or the new value would take
    // effect before that message. This write is appended behind it.
    box.push(dt1_u7(ADDR, 7));
    // Replaces the 7 behind the channel message. It is not taken for a duplicate of the 5 at the
    // front, since the search does not reach past the barrier, and so the last value sent is 5.
    box.push(dt1_u7(ADDR, 5));
    EXPECT_EQ(contents(box),
              (std::vector<std::string>{to_hex(dt1_u7(ADDR, 5)), "C0 05", to_hex(dt1_u7(ADDR, 5))}));
    box.push(hex("C0 05"));
    EXPECT_EQ(box.len(), 4u) << "channel messages are never merged";
}

TEST(Outbox, DifferentLengthOrHeaderIsAppended) {
    SysexOutbox box;
    box.push(dt1_u7(ADDR, 5));
    // The same address with two data bytes instead of one. Replacing across lengths could lose a
    // write to the second address.
    box.push(dt1_nib2(ADDR, 0x12));
    EXPECT_EQ(box.len(), 2u) << "two data bytes do not replace one";
    uint8_t d = 5;
    Bytes other_device = sysex_dt1(ADDR, std::span(&d, 1));
    // Index 2 is the device byte, counting F0 as index 0. Address and data stay the same, so this
    // byte alone keeps the messages apart.
    other_device[2] = 0x11;
    box.push(other_device);
    EXPECT_EQ(box.len(), 3u) << "the device byte is part of the compared header";
    // A request is no data-set message: it is only deduplicated.
    box.push(hex("F0 41 10 00 53 11 10 00 21 1E 00 00 00 01 50 F7"));
    // Asks the same address for 2 bytes instead of 1. The two requests are not identical, and a
    // later request does not replace an earlier one, so both stay.
    box.push(hex("F0 41 10 00 53 11 10 00 21 1E 00 00 00 02 4F F7"));
    EXPECT_EQ(box.len(), 5u);
    // A data-set header without data is not replaced.
    box.push(sysex_dt1(ADDR, {}));
    // Identical to the message just pushed and dropped as an exact duplicate, which is why the
    // length grows by one and not by two.
    box.push(sysex_dt1(ADDR, {}));
    EXPECT_EQ(box.len(), 6u);
}

TEST(Outbox, CardWritesMergeToo) {
    SysexOutbox box;
    uint8_t a = 1, b = 2;
    // Card 0 and card 1 messages carry different headers and address lengths, and the merge has to
    // find the address in both.
    box.push(dt1(0, 0x180, std::span(&a, 1)));
    box.push(dt1(0, 0x180, std::span(&b, 1)));
    box.push(dt1(1, card_base(1) + 0x180, std::span(&a, 1)));
    box.push(dt1(1, card_base(1) + 0x180, std::span(&b, 1)));
    // One address further on, so it stays an entry of its own. Five pushes leave three entries.
    box.push(dt1(1, card_base(1) + 0x181, std::span(&b, 1)));
    ASSERT_EQ(box.len(), 3u);
    EXPECT_EQ(box.entries()[0].bytes, dt1(0, 0x180, std::span(&b, 1)));
    EXPECT_EQ(box.entries()[1].bytes, dt1(1, card_base(1) + 0x180, std::span(&b, 1)));
}

TEST(Outbox, FileEntriesAreNeverMerged) {
    SysexOutbox box;
    // Two identical messages within one file both stay, as a file is queued exactly as it was
    // given.
    box.push_file({dt1_u7(ADDR, 5), dt1_u7(ADDR, 5)});
    box.push(dt1_u7(ADDR, 5));
    EXPECT_EQ(box.len(), 3u) << "an editor copy of a file message is still queued";
    // The file entries hold the same address but are passed over. Only the editor's 5 at index 2
    // becomes 6.
    box.push(dt1_u7(ADDR, 6));
    ASSERT_EQ(box.len(), 3u) << "the editor write replaces the editor write only";
    EXPECT_EQ(box.file_len(), 2u);
    EXPECT_EQ(box.entries()[0].bytes, dt1_u7(ADDR, 5));
    EXPECT_EQ(box.entries()[2].bytes, dt1_u7(ADDR, 6));
}

TEST(Outbox, ClearFileKeepsEditorMessagesInOrder) {
    SysexOutbox box;
    box.push_file({dt1_u7(ADDR, 1)});
    box.push(dt1_u7(ADDR, 2));
    // File and editor messages alternate, so removing the file's part must close the gaps without
    // reordering the rest.
    box.push_file({dt1_u7(ADDR, 3)});
    box.push(hex("C0 01"));
    box.clear_file();
    EXPECT_EQ(contents(box), (std::vector<std::string>{to_hex(dt1_u7(ADDR, 2)), "C0 01"}));
    EXPECT_EQ(box.file_len(), 0u);
}

TEST(Outbox, ClearSysexExceptKeepsSetupChannelAndFileMessages) {
    SysexOutbox box;
    // The same list is pushed and later passed as the exception, so these messages are recognised
    // by their content.
    auto setup = controllers::setup_messages();
    box.push(dt1_u7(ADDR, 2));
    for (const Bytes& m : setup) box.push(m);
    box.push(midi_select_patch(3));
    box.push_file({dt1_u7(ADDR, 9)});
    box.push(dt1_u7(synth_address(0x10, 1), 4));
    // Of the editor's SysEx messages, the two data sets outside the list go. The channel message
    // stays because it is no SysEx, and the file's data set stays although it is one.
    box.clear_sysex_except(setup);
    std::vector<std::string> expected;
    for (const Bytes& m : setup) expected.push_back(to_hex(m));
    expected.push_back(to_hex(midi_select_patch(3)));
    expected.push_back("file " + to_hex(dt1_u7(ADDR, 9)));
    EXPECT_EQ(contents(box), expected);
}

TEST(Outbox, PopTakesTheFront) {
    SysexOutbox box;
    EXPECT_FALSE(box.pop());
    // An empty message is an entry like any other. Popping it gives a value with no bytes, which
    // differs from the missing value an empty queue gives.
    box.push({});
    box.push(hex("90 40 40"));
    auto q = box.pop();
    ASSERT_TRUE(q);
    EXPECT_TRUE(q->bytes.empty());
    EXPECT_EQ(box.len(), 1u);
}

// ---- Parser ------------------------------------------------------------------

const Bytes MD2_ANSWER = hex("F0 41 10 00 00 0D 12 10 00 00 00 05 6B F7");

TEST(Parser, CardAnswerSplitAtEveryPosition) {
    // Both ends are included, so at cut 0 and at the full length one of the two pushes is empty
    // and must change nothing.
    for (size_t cut = 0; cut <= MD2_ANSWER.size(); ++cut) {
        SysexParser p;
        auto first = p.push(std::span(MD2_ANSWER).first(cut));
        auto second = p.push(std::span(MD2_ANSWER).subspan(cut));
        first.insert(first.end(), second.begin(), second.end());
        ASSERT_EQ(first.size(), 1u) << "cut at " << cut;
        // Each address byte carries 7 bits, so 10 00 00 00 is 0x10 shifted left by 21, or
        // 0x2000000. The checksum fits too: 0x10 + 0x05 + 0x6B = 0x80.
        EXPECT_EQ(first[0], (Dt1{{0x05}, 0x2000000, 1})) << "cut at " << cut;
    }
}

TEST(Parser, EveryMessageOfAStreamFedByteByByte) {
    Bytes stream;
    uint8_t d[] = {1, 2, 3};
    for (const Bytes& m :
         {dt1(0, 0x8180, d), hex("F8 FE"), MD2_ANSWER, hex("90 40 40"), dt1(1, 0x4000001, {})})
        stream.insert(stream.end(), m.begin(), m.end());
    // A cut may fall inside a message, between two, or around the stray channel and real-time
    // bytes. The three card writes must come out the same each time, so the parser has to keep its
    // state from push to push.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        SysexParser p;
        auto out = p.push(std::span(stream).first(cut));
        auto rest = p.push(std::span(stream).subspan(cut));
        out.insert(out.end(), rest.begin(), rest.end());
        ASSERT_EQ(out.size(), 3u) << cut;
        EXPECT_EQ(out[0], (Dt1{{1, 2, 3}, 0x8180, 0}));
        EXPECT_EQ(out[2], (Dt1{{}, 0x4000001, 1})) << "a message without data";
    }
    // The extreme case: one parser, one byte per push.
    SysexParser bytewise;
    std::vector<Dt1> all;
    for (uint8_t b : stream) {
        auto got = bytewise.push(std::span(&b, 1));
        all.insert(all.end(), got.begin(), got.end());
    }
    EXPECT_EQ(all.size(), 3u);
}

// One input stream and the number of card writes expected from it. The description is printed when
// a case fails.
struct ParseCase {
    const char* what;
    const char* stream;
    size_t messages;
};

class ParserStreams : public ::testing::TestWithParam<ParseCase> {};

// Each case gets a fresh parser. Several rejected streams carry a correct checksum, so that
// something else must rule them out: in the one with a short address, 10 00 00 70 adds up to 0x80,
// but a fourth address byte is missing.
TEST_P(ParserStreams, KeepsOnlyWellFormedCardWrites) {
    SysexParser p;
    EXPECT_EQ(p.push(hex(GetParam().stream)).size(), GetParam().messages) << GetParam().what;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, ParserStreams, ::testing::Values(
    ParseCase{"clock inside a message", "F0 41 10 00 00 0D 12 10 00 F8 00 00 05 6B F7", 1},
    ParseCase{"note-on inside discards", "F0 41 10 00 00 0D 12 10 00 90 00 00 05 6B F7", 0},
    ParseCase{"system common byte inside discards", "F0 41 10 00 00 0D 12 10 00 F4 00 00 05 6B F7", 0},
    ParseCase{"wrong checksum, then a good one", "F0 41 10 00 00 0D 12 10 00 00 00 05 6C F7 F0 41 10 00 00 0D 12 10 00 00 00 05 6B F7", 1},
    ParseCase{"a new F0 restarts", "F0 41 10 00 F0 41 10 00 00 0D 12 10 00 00 00 05 6B F7", 1},
    ParseCase{"stray end", "F7 F7", 0},
    ParseCase{"synth data set is not a card message", "F0 41 10 00 53 12 10 00 21 1E 05 2C F7", 0},
    ParseCase{"card request", "F0 41 00 14 11 02 03 00 00 00 12 69 F7", 0},
    ParseCase{"MD-1 dt1", "F0 41 00 14 12 00 03 00 05 78 F7", 1},
    ParseCase{"any device byte below 0x20", "F0 41 1F 14 12 00 03 00 05 78 F7", 1},
    ParseCase{"device byte 0x20", "F0 41 20 14 12 00 03 00 05 78 F7", 0},
    ParseCase{"another maker", "F0 43 10 14 12 00 03 00 05 78 F7", 0},
    ParseCase{"address cut short", "F0 41 10 00 00 0D 12 10 00 00 70 F7", 0},
    ParseCase{"MD-1 address cut short", "F0 41 00 14 12 00 03 7D F7", 0},
    ParseCase{"address without data", "F0 41 00 14 12 00 03 00 7D F7", 1},
    ParseCase{"empty", "F0 F7", 0},
    ParseCase{"header only", "F0 41 F7", 0},
    ParseCase{"model only", "F0 41 00 14 F7", 0},
    ParseCase{"data outside a message", "05 6B 41", 0}));
// clang-format on

TEST(Parser, OversizeMessageIsDiscarded) {
    // A 1,024-byte buffer (F0 excluded) still completes; one byte more discards.
    auto card_write = [](size_t data_len) { return dt1(0, 0, Bytes(data_len, 0x01)); };
    // Buffer = 41 00 14 12 + 3 address + data + checksum = data + 8 bytes.
    SysexParser p;
    // 1,016 data bytes plus 8 others fill the buffer to exactly 1,024.
    EXPECT_EQ(p.push(card_write(1024 - 8)).size(), 1u);
    // 1,017 data bytes make 1,025, one more than fits, and nothing is delivered.
    EXPECT_EQ(p.push(card_write(1024 - 7)).size(), 0u);
    // Discarding also leaves the message state, so the rest of the oversize message is skipped as
    // data outside a message.
    EXPECT_FALSE(p.in_sysex());
    EXPECT_TRUE(p.buffer().empty());
    // The parser recovers with the next message.
    EXPECT_EQ(p.push(MD2_ANSWER).size(), 1u);
    // An endless message never grows the buffer past the limit.
    SysexParser q;
    q.push(hex("F0"));
    // There is no closing F7, so the limit itself has to stop the growth, not the end of the
    // message.
    q.push(Bytes(5000, 0x01));
    EXPECT_LE(q.buffer().size(), SysexParser::MAX_MESSAGE);
}

// The direct call takes a message without its F0 and F7. Each short input ends before a complete
// address, at a different point of the header, and must be turned down without reading past its
// end.
TEST(Parser, ParseCardDt1DirectlyOnShortInput) {
    EXPECT_FALSE(parse_card_dt1({}));
    EXPECT_FALSE(parse_card_dt1(hex("41")));
    EXPECT_FALSE(parse_card_dt1(hex("41 00 14")));
    EXPECT_FALSE(parse_card_dt1(hex("41 10 00 00 0D")));
    // The shortest accepted form: full header, four address bytes and the checksum, with no data.
    EXPECT_TRUE(parse_card_dt1(hex("41 10 00 00 0D 12 10 00 00 00 70")));
}

}  // namespace
}  // namespace kwo_engine
