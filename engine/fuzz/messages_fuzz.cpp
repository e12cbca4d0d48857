// The decoders of card and synth messages. The first byte of an input picks
// what the rest is:
//   0  name bytes for both card decoders;
//   1  a message between F0 and F7 for the card DT1 decoder, which must agree
//      with the stream parser and, on 7-bit input, encode back to the input;
//   2  fields for the card encoders, which must parse back to the fields;
//   3  card messages given as records, applied to the card mirrors;
//   4  a message applied to the synth parameter image;
//   5  fields for the synth encoders, whose messages must decode back to the
//      value and land in the image where their address says;
//   6  operations on the outbox, whose merge rules read data-set headers.
#include <memory>

#include "engine/fuzz/fuzz_common.h"
#include "engine/synth_state.h"
#include "engine/sysex_outbox.h"
#include "engine/syx.h"
#include "engine/tests/fixture.h"

namespace {

using engine_fuzz::check;
using engine_fuzz::Input;
using namespace kwo_engine;

// Set once by LLVMFuzzerInitialize before the first input and only read afterwards. apply_message
// works on a copy of it, so no input sees what an earlier one changed and a failure depends on its
// own input alone.
const SysexImage* base_image = nullptr;

// True for an empty span as well, so card_decoder also sends the bare message F0 F7 through the
// stream parser.
bool seven_bit(std::span<const uint8_t> b) {
    return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x < 0x80; });
}

Bytes framed(std::span<const uint8_t> inner) {
    Bytes m = {0xF0};
    m.insert(m.end(), inner.begin(), inner.end());
    m.push_back(0xF7);
    return m;
}

// One bit for each address bit a message of this kind can carry. Three groups, the MD-1 case, give
// 21 bits or 0x1FFFFF; four groups give 28 bits or 0x0FFFFFFF. The shift is done in 64 bits, so it
// stays defined even for a mask of 32 bits or more.
uint32_t group_mask(uint8_t kind) { return uint32_t((uint64_t{1} << (7 * address_groups(kind))) - 1); }

void names(Input& in) {
    const auto b = in.rest();
    const std::string k44 = k44_name(b);
    // Counts the bytes up to the last non-zero one: 01 00 02 00 gives 3, so the inner 0 has to
    // appear as a space while the last one is dropped.
    size_t used = b.size();
    while (used > 0 && b[used - 1] == 0) --used;
    check(k44.size() == used, "every code up to the last non-zero one gives a character");
    for (size_t i = 0; i < k44.size(); ++i)
        check((k44[i] == ' ') == (b[i] == 0), "only code 0 reads as a space");
    // Holds also when the first half ends in zeros: of 01 00 00 02 the half 01 00 names one
    // character, and the whole names four that begin with it.
    check(k44.starts_with(k44_name(b.first(b.size() / 2))), "the name of a prefix is a prefix of the name");

    const std::string md2 = md2_name(b);
    const auto end = std::find(b.begin(), b.end(), uint8_t{0});
    // Without a 0 byte, end is b.end() and the cut is the whole input.
    const std::span<const uint8_t> cut(b.begin(), end);
    check(md2 == md2_name(cut), "an MD-2 name ends at the first 0 byte");
    check(md2.size() <= cut.size() && (md2.empty() || md2.back() != ' '), "trailing spaces are removed");
    for (size_t i = 0; i < md2.size(); ++i) {
        // The size check above keeps i inside cut. A byte outside 20 to 7E counts as a space
        // before trimming, so 41 07 cannot give two characters: the second would be a space at the
        // end.
        const bool printable = cut[i] >= 0x20 && cut[i] <= 0x7E;
        check(md2[i] == (printable ? char(cut[i]) : ' '), "printable bytes are kept, the rest are spaces");
    }
}

void card_decoder(Input& in) {
    const auto inner = in.rest();
    const auto d = parse_card_dt1(inner);
    // parse_card_dt1 takes the bytes between F0 and F7, while the stream parser, the outbox and
    // the .syx code need the whole message.
    const Bytes m = framed(inner);
    // In a MIDI stream a byte of 0x80 or more is a status byte, not data, and the stream parser's
    // buffer is bounded by MAX_MESSAGE. Only for short 7-bit input must both decoders therefore
    // reach the same verdict.
    if (seven_bit(inner) && inner.size() <= SysexParser::MAX_MESSAGE) {
        SysexParser p;
        const auto parsed = p.push(m);
        check(parsed.size() == (d ? 1u : 0u) && (!d || parsed[0] == *d),
              "the decoder and the stream parser agree on a whole message");
    }
    if (!d) return;
    check(d->kind <= CARD_MD2 && d->address <= group_mask(d->kind), "a card kind and a grouped address");
    // The length counts everything before the data: F0, four bytes and three address groups make 8
    // for an MD-1 card; F0, six bytes and four groups make 11 for an MD-2 card.
    check(data_set_header_length(m) == (d->kind == CARD_MD1 ? 8u : 11u), "the outbox sees a card data set");
    const Bytes one[] = {m};
    check(syx::target(one) == (d->kind == CARD_MD1 ? syx::TARGET_MD1 : syx::TARGET_MD2),
          "a file of this message is for its card");
    if (!seven_bit(inner)) return;
    Bytes expected = m;
    // Byte 2 is the device byte. The encoder writes 00 for kind 0 and 10 for kind 1, so a message
    // from another device would differ here even though it decoded correctly.
    expected[2] = static_cast<uint8_t>(d->kind << 4);  // any device byte below 0x20 is taken
    check(dt1(d->kind, d->address, d->data) == expected, "a decoded message encodes back to itself");
}

void card_encoders(Input& in) {
    const uint8_t kind = in.u8() & 1;
    const uint32_t address = in.u32(), size = in.u32();
    const auto rest = in.rest();
    Bytes data(rest.begin(), rest.end());
    // SysEx data must stay below 0x80; without the mask the round trip would be asked of data no
    // message can hold.
    for (uint8_t& b : data) b &= 0x7F;
    const uint32_t mask = group_mask(kind);

    const Bytes m = dt1(kind, address, data);
    check(m.size() == data.size() + (kind == CARD_MD1 ? 10u : 13u), "a DT1's length");
    const auto d = parse_card_dt1(std::span(m).subspan(1, m.size() - 2));
    // The encoder drops address bits above the mask, so the comparison uses the masked address:
    // FFFFFFFF sent to an MD-1 card comes back as 1FFFFF.
    check(d && *d == (Dt1{data, address & mask, kind}), "a DT1 parses back to its fields");

    const Bytes r = rq1(kind, address, size);
    check(r.size() == (kind == CARD_MD1 ? 13u : 17u), "an RQ1's length");
    const auto inner = std::span(r).subspan(1, r.size() - 2);
    check(!parse_card_dt1(inner), "a request is no data set");
    // body is the index of the first address group once F0 is removed; the size groups follow the
    // address groups directly.
    const size_t groups = address_groups(kind), body = kind == CARD_MD1 ? 4 : 6;
    uint32_t a = 0, s = 0;
    for (size_t g = 0; g < groups; ++g) {
        // Joins 7-bit groups with the most significant first: 01 02 03 becomes 1 * 16384 + 2 * 128
        // + 3 = 16643.
        a = (a << 7) | inner[body + g];
        s = (s << 7) | inner[body + groups + g];
    }
    check(a == (address & mask) && s == (size & mask), "a request carries its address and size");
    check(seven_bit(inner), "a request holds data bytes only");
}

void card_mirrors(Input& in) {
    CardImage images[2] = {CardImage(0), CardImage(1)};
    PatchNames lists[2] = {PatchNames(0), PatchNames(1)};
    // Starting at the maximum makes the next increment wrap to 0. One image and one name list, of
    // different kinds, start there, and the other two keep their initial counter.
    images[1].generation = lists[0].generation = UINT64_MAX;
    while (!in.empty()) {
        Dt1 d;
        d.kind = in.u8() % 3;  // 2: a kind no mirror has
        const uint8_t mode = in.u8();
        if (mode % 3 == 0) {
            d.address = in.u32();
        } else if (mode % 3 == 1) {
            // Reaches from 8 bytes below the card's base to 65527 above it, so that data can
            // straddle the start of the card's range.
            d.address = card_base(d.kind) + in.u16() - 8;
        } else {
            const int slot = in.u8() % CARD_NAME_SLOTS;
            // Moves the address by -128 to 127 from the slot's start, so that data can begin
            // before a name, inside it or past it.
            d.address = name_slot_address(d.kind, slot) + static_cast<int8_t>(in.u8());
        }
        const auto bytes = in.take(in.u16() % 1200);
        d.data.assign(bytes.begin(), bytes.end());
        // Each message goes to the mirrors of both kinds, so a mirror also meets messages that are
        // not for its card.
        for (auto& image : images) engine_fuzz::apply_and_check(image, d);
        for (auto& list : lists) engine_fuzz::apply_and_check(list, d);
    }
}

// Applies a message to a copy of the image; the entries its address and data
// name take its data, nothing else changes.
void apply_message(std::span<const uint8_t> m) {
    SysexImage image = *base_image;
    image.apply_dt1(m);
    const auto& before = base_image->blocks();
    const auto& after = image.blocks();
    check(after.size() == before.size(), "the image keeps its blocks");
    const size_t len = m.size();
    // Testing the length first keeps the later indexes in range: 10 bytes up to the offset, then
    // the checksum and F7, make 12 without data. The device byte m[2] and the checksum have no
    // part in the expected result.
    const bool form = len >= 12 && m[0] == 0xF0 && m[1] == 0x41 && m[3] == 0x00 && m[4] == 0x53 &&
                      m[5] == 0x12 && m[len - 1] == 0xF7;
    for (const auto& [key, entries] : before) {
        const auto it = after.find(key);
        check(it != after.end() && it->second.size() == entries.size(), "every block keeps its length");
        const bool addressed = form && key == BlockKey{m[6], m[7], m[8]};
        for (size_t j = 0; j < entries.size(); ++j) {
            // Comparing j with m[9] first keeps the subtraction from wrapping. With offset 5 and a
            // length of 15 there are 3 data bytes, so entries 5, 6 and 7 take m[10], m[11] and
            // m[12]. Data that runs past the end of the block is expected to have no effect.
            const bool written = addressed && j >= m[9] && j - m[9] < len - 12;
            check(it->second[j] == (written ? ImageEntry(m[10 + j - m[9]]) : entries[j]),
                  "the data lands at its offset of the addressed block only");
        }
    }
}

void apply_to_image(Input& in) { apply_message(in.rest()); }

void synth_encoders(Input& in) {
    const ParamBlock& block = IMAGE_BLOCKS[in.u8() % IMAGE_BLOCKS.size()];
    const uint8_t offset = in.u8() & 0x7F, which = in.u8() % 6;
    // The full 32-bit range is used so that the encoders also meet values they must mask or clamp.
    const int32_t value = static_cast<int32_t>(in.u32());
    const int32_t bias = static_cast<int8_t>(in.u8());
    const uint32_t address = synth_address(block.id, offset);
    Bytes m;
    // -1 can match no expected value, since those are all 0 or more; a value form that was never
    // decoded would fail the comparison.
    int64_t expected = 0, decoded = -1;
    switch (which) {
        case 0:
            m = dt1_u7(address, value);
            // Masked, not clamped: 200 becomes 72 and -1 becomes 127.
            expected = value & 0x7F;
            break;
        case 1:
            m = dt1_biased(address, value, bias);
            // Clamped after adding the bias: 100 + 64 gives 127 and -70 + 64 gives 0. The sum is
            // taken in 64 bits because a value near the int32 limits would overflow.
            expected = std::clamp<int64_t>(int64_t{value} + bias, 0, 127);
            break;
        case 2:
            m = dt1_nib2(address, static_cast<uint8_t>(value));
            expected = static_cast<uint8_t>(value);
            break;
        case 3:
            m = dt1_nib4_u16(address, static_cast<uint16_t>(value));
            expected = static_cast<uint16_t>(value);
            break;
        case 4:
            m = dt1_nib4_biased(address, value);
            // Moves the signed 16-bit range to start at 0: -32768 becomes 0, 0 becomes 32768
            // (nibbles 8 0 0 0), and anything above 32767 stays at 65535.
            expected = std::clamp<int64_t>(int64_t{value} + 32768, 0, 65535);
            break;
        default: {
            const auto rest = in.rest();
            Bytes data(rest.begin(), rest.end());
            for (uint8_t& b : data) b &= 0x7F;
            m = sysex_dt1(address, data);
            check(std::equal(data.begin(), data.end(), m.begin() + 10) && m.size() == data.size() + 12,
                  "the data is copied as it is");
        }
    }
    // Leaves out the 10 bytes up to the offset and the closing checksum and F7.
    const std::span<const uint8_t> payload = std::span(m).subspan(10, m.size() - 12);
    if (which <= 1) {
        check(payload.size() == 1, "one data byte");
        decoded = payload[0];
    } else if (which <= 4) {
        check(payload.size() == (which == 2 ? 2u : 4u), "one data byte a nibble");
        decoded = 0;
        for (uint8_t n : payload) {
            check(n < 16, "nibbles");
            // For A5 the payload is 0A 05: 10, then 10 * 16 + 5 = 165.
            decoded = decoded << 4 | n;
        }
    }
    if (which <= 4)
        check(decoded == expected, "the data decodes back to the value, most significant nibble first");

    check(m[0] == 0xF0 && m[1] == 0x41 && m[2] == 0x10 && m[3] == 0x00 && m[4] == 0x53 && m[5] == 0x12 &&
              m.back() == 0xF7,
          "the synth DT1 frame");
    check(m[6] == 0x10 && m[7] == 0x00 && m[8] == block.id && m[9] == offset,
          "the address 10 00 block offset");
    uint32_t sum = 0;
    // Runs from the address through the checksum and stops before F7. Address and data 10 00 20 05
    // 40 add up to 117, so the checksum has to be 11 to reach 128.
    for (size_t i = 6; i + 1 < m.size(); ++i) sum += m[i];
    check(sum % 128 == 0, "the checksum completes the address and data to a multiple of 128");
    check(data_set_header_length(m) == 10u, "the outbox sees a synth data set");
    const auto split = syx::split(m);
    check(split && split->size() == 1 && (*split)[0] == m, "a .syx of one message");
    check(syx::target(*split) == syx::TARGET_SYNTH, "a file of this message is for the synthesizer");
    check(!parse_card_dt1(std::span(m).subspan(1, m.size() - 2)), "a synth message is no card message");
    // Joins encoder and image: the message just built must also change exactly the entries its
    // address names.
    apply_message(m);
}

// An editor message built from a few input bytes, so that data sets of one
// address meet often.
Bytes outbox_message(Input& in) {
    // The low two bits choose the shape of the message and bit 7 the data length of a card data
    // set: 01 gives one data byte, 81 gives two. Equal addresses with unequal lengths must not
    // merge.
    const uint8_t kind = in.u8();
    switch (kind % 4) {
        case 0:
            return dt1_u7(synth_address(in.u8() & 3, in.u8() & 3), in.u8());
        case 1: {
            const uint8_t data[2] = {in.u8(), in.u8()};
            return dt1(in.u8() & 1, in.u8() & 3, std::span(data, 1 + (kind >> 7)));
        }
        case 2:
            return midi_select_patch(in.u8());
        default: {
            // Up to 23 raw bytes, possibly none, so the queue also meets empty messages, non-SysEx
            // ones and broken data sets.
            const auto b = in.take(in.u8() % 24);
            return Bytes(b.begin(), b.end());
        }
    }
}

void outbox(Input& in) {
    SysexOutbox box;
    auto is_sysex = [](const Queued& q) { return !q.bytes.empty() && q.bytes[0] == 0xF0; };
    while (!in.empty()) {
        const std::deque<Queued> before = box.entries();
        // tail becomes the start of the unbroken run of SysEx messages at the back of the queue.
        // Any other message is a barrier that copies and merges do not look past: with SysEx,
        // non-SysEx, SysEx, SysEx waiting, tail is 2.
        size_t tail = before.size();
        while (tail > 0 && is_sysex(before[tail - 1])) --tail;
        const uint8_t op = in.u8() % 6;
        if (op <= 1) {
            const Bytes m = outbox_message(in);
            box.push(m);
            bool waiting = false;
            for (size_t i = tail; i < before.size(); ++i)
                waiting = waiting || (!before[i].file && before[i].bytes == m);
            // The first waiting editor data set of the same header, address
            // and length takes the new data, when the new one carries some.
            const auto n = data_set_header_length(m);
            auto replaceable = [&](const Queued& q) {
                // The 3 stands for at least one data byte, the checksum and F7. Entries from a
                // file never take new data, so a file is sent as it was loaded.
                return n && m.size() >= *n + 3 && !q.file && q.bytes.size() == m.size() &&
                       data_set_header_length(q.bytes) == n &&
                       std::equal(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(*n), q.bytes.begin());
            };
            size_t first = tail;
            while (first < before.size() && !replaceable(before[first])) ++first;
            std::deque<Queued> expected = before;  // an exact copy waiting: dropped
            if (!waiting && first < before.size()) {
                // The new data takes over the old entry's place instead of moving to the back, so
                // the order of the queue is unchanged.
                expected[first] = {m, false};
            } else if (!waiting) {
                expected.push_back({m, false});
            }
            check(box.entries() == expected, "an editor message is dropped, merged or appended");
        } else if (op == 2) {
            // Holds 0 to 3 messages. Unlike editor messages, these are appended even when an
            // identical one is already waiting.
            std::vector<Bytes> file;
            for (int n = in.u8() % 4; n > 0; --n) file.push_back(outbox_message(in));
            box.push_file(file);
            std::deque<Queued> appended = before;
            for (const Bytes& m : file) appended.push_back({m, true});
            check(box.entries() == appended, "a file's messages are appended as they are");
        } else if (op == 3) {
            box.clear_file();
            std::deque<Queued> kept;
            for (const Queued& q : before)
                if (!q.file) kept.push_back(q);
            check(box.entries() == kept, "clearing the file keeps the editor messages in order");
        } else if (op == 4) {
            // One input bit for each queued entry decides whether its bytes join the set. The set
            // is matched by content, so an entry whose own bit was 0 still stays when an identical
            // one was chosen.
            std::vector<Bytes> keep;
            for (const Queued& q : before)
                if (in.u8() & 1) keep.push_back(q.bytes);
            box.clear_sysex_except(keep);
            std::deque<Queued> kept;
            for (const Queued& q : before)
                if (q.file || !is_sysex(q) || std::find(keep.begin(), keep.end(), q.bytes) != keep.end())
                    kept.push_back(q);
            check(box.entries() == kept, "only editor SysEx messages outside the kept set go");
        } else {
            const auto q = box.pop();
            check(before.empty() ? !q : (q && *q == before.front()), "pop takes the front");
        }
        // Runs after every operation, whichever branch was taken, so the counts are checked
        // against the entries at each step.
        const auto& e = box.entries();
        check(box.len() == e.size() && box.empty() == e.empty() &&
                  box.file_len() ==
                      size_t(std::count_if(e.begin(), e.end(), [](const Queued& q) { return q.file; })),
              "the counts match the queue");
    }
}

// The forms in the order of the input's first byte.
using Form = void (*)(Input&);
// The position is the form's number, and the first byte is reduced modulo the array's length: 9
// picks form 2. Reordering, inserting or appending a form therefore changes what stored inputs
// exercise.
constexpr Form FORMS[] = {names,          card_decoder,   card_encoders, card_mirrors,
                          apply_to_image, synth_encoders, outbox};

}  // namespace

// libFuzzer calls this once before the first input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The image of a patch with values everywhere, a few of them not in
    // data-set form.
    auto m = std::make_unique<testing::FakeMachine>(testing::running_machine());
    // Must come before the read below, because the image is built from the RAM as it is at that
    // moment.
    testing::poison_patch(m->ram, 5);
    auto s = SynthState::read_from_machine(*m);
    check(s && s->sysex, "the fixture's machine runs the OS");
    // A heap copy, because s and the machine are gone when this function returns. It is never
    // deleted; the forms use it until the process ends.
    base_image = new SysexImage(*s->sysex);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    // The form receives the same Input with the first byte already consumed, so the form sees only
    // what follows it.
    FORMS[in.u8() % std::size(FORMS)](in);
    return 0;
}
