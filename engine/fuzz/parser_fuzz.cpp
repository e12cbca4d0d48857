// The parser of the instrument's MIDI output: the first byte of an input
// picks how the rest, the byte stream, is cut into calls. Cut or whole, the
// stream gives the same card messages and leaves the parser in the same
// state; each message is well formed and encodes back to itself; and the
// messages update the card mirrors as the worker applies them.
#include "engine/fuzz/fuzz_common.h"
#include "engine/sysex_outbox.h"

namespace {

using engine_fuzz::check;
using kwo_engine::Dt1;
using kwo_engine::SysexParser;

void check_state(const SysexParser& p) {
    check(p.buffer().size() <= SysexParser::MAX_MESSAGE, "the buffer stays within the message limit");
    check(p.in_sysex() || p.buffer().empty(), "outside a message nothing is kept");
}

void check_message(const Dt1& d) {
    check(d.kind == kwo_engine::CARD_MD1 || d.kind == kwo_engine::CARD_MD2, "a card kind");
    const int groups = kwo_engine::address_groups(d.kind);
    check(d.address < (uint64_t{1} << (7 * groups)), "the address fits its 7-bit groups");
    check(std::all_of(d.data.begin(), d.data.end(), [](uint8_t b) { return b < 0x80; }), "data bytes only");
    const size_t header = d.kind == kwo_engine::CARD_MD1 ? 4 : 6;  // 41, device, model, command
    check(header + groups + d.data.size() + 1 <= SysexParser::MAX_MESSAGE,
          "the data lies within the message");
    // Encoded again, the message parses to itself.
    SysexParser again;
    const auto back = again.push(kwo_engine::dt1(d.kind, d.address, d.data));
    check(back.size() == 1 && back[0] == d, "a parsed message encodes back to itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::span<const uint8_t> stream(data + 1, size - 1);

    SysexParser whole;
    const std::vector<Dt1> expected = whole.push(stream);
    check_state(whole);

    // The same stream in calls of 1 to 1 + data[0] bytes, the lengths drawn
    // from a generator seeded by data[0].
    SysexParser cut;
    std::vector<Dt1> got;
    uint32_t rng = 0x9E3779B9u ^ data[0];
    for (size_t at = 0; at < stream.size();) {
        rng = rng * 1664525u + 1013904223u;
        const size_t n = std::min<size_t>(stream.size() - at, 1 + (rng >> 16) % (size_t{data[0]} + 1));
        for (Dt1& d : cut.push(stream.subspan(at, n))) got.push_back(std::move(d));
        check_state(cut);
        at += n;
    }
    check(got == expected, "a stream cut into calls gives the messages of the whole stream");
    check(cut.buffer() == whole.buffer() && cut.in_sysex() == whole.in_sysex(),
          "a stream cut into calls leaves the parser as the whole stream does");

    // The worker's mirrors; the MD-2 ones start near the end of the
    // generation counter so that its wrap is met.
    kwo_engine::CardImage images[2] = {kwo_engine::CardImage(0), kwo_engine::CardImage(1)};
    kwo_engine::PatchNames names[2] = {kwo_engine::PatchNames(0), kwo_engine::PatchNames(1)};
    images[1].generation = names[1].generation = UINT64_MAX - 1;
    for (const Dt1& d : expected) {
        check_message(d);
        for (auto& image : images) engine_fuzz::apply_and_check(image, d);
        for (auto& list : names) engine_fuzz::apply_and_check(list, d);
    }
    for (const auto& image : images) {
        bool all = true;
        for (const auto& r : kwo_engine::dump_regions(image.kind))
            for (uint32_t i = r.offset; i < r.offset + r.length; ++i) all = all && image.known[i] == 1;
        check(image.is_complete() == all, "complete exactly when every region byte is known");
    }
    return 0;
}
