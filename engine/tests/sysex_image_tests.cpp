// The parameter image: built from RAM, looked up by block, updated by the
// data-set messages the pages send.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "engine/synth_state.h"
#include "fixture.h"
#include "hex.h"
#include "kwo/strfmt.h"

namespace kwo_engine {
namespace {

using testing::FakeMachine;
using testing::hex;
using testing::running_machine;
using testing::set_raw;
using testing::set_value;

// Reads a whole state and keeps just its image. The shared pointer keeps the image alive after the
// local state is gone, and also after a temporary machine passed as the argument. Null means that
// the machine gave no record.
std::shared_ptr<const SysexImage> image_of(const FakeMachine& m) {
    auto s = SynthState::read_from_machine(m);
    EXPECT_TRUE(s);
    return s ? s->sysex : nullptr;
}

// The count is four common blocks plus six for each of sixteen zones. Per zone these are one zone
// block from 0x10, an envelope pair from 0x20, one LFO block from 0x40 and two zyla blocks, from
// 0x50 and 0x60. An envelope area has 170 entries, more than one block holds, so it is split into
// 128 and 42.
TEST(SysexImage, HoldsEveryBlockWithItsLength) {
    auto img = image_of(running_machine());
    ASSERT_TRUE(img);
    EXPECT_EQ(img->blocks().size(), 4u + 6u * 16u);
    struct Want {
        uint8_t id;
        size_t len;
    };
    for (Want w : {Want{0x00, 114},
                   {0x02, 68},
                   {0x04, 35},
                   {0x06, 34},
                   {0x10, 128},
                   {0x1F, 128},
                   {0x20, 128},
                   {0x21, 42},
                   {0x3E, 128},
                   {0x3F, 42},
                   {0x40, 41},
                   {0x4F, 41},
                   {0x50, 66},
                   {0x6F, 66}}) {
        auto b = img->block({0x10, 0x00, w.id});
        ASSERT_TRUE(b) << int(w.id);
        EXPECT_EQ(b->size(), w.len) << int(w.id);
    }
    EXPECT_FALSE(img->block({0x10, 0x00, 0x08})) << "the arpeggio block is not in the image";
    EXPECT_FALSE(img->block({0x10, 0x01, 0x00}));
    EXPECT_FALSE(img->block({0x02, 0x00, 0x40}));
}

// One edit per kind of value: written into RAM as the OS would store it, and
// sent as the page would send it; both must give the same image.
struct RoundTrip {
    const char* what;
    uint32_t base;
    uint32_t param;
    int32_t value;
    // The block id and the offset in it must name the same parameter as base and param. For the
    // zone envelope release, 793 + 156 = 949 is 161 past 788; taking off the first part's 128
    // entries leaves offset 33 in the second block, 0x2B for zone 5.
    uint8_t block;
    uint8_t offset;
    std::function<Bytes(uint32_t address, int32_t value)> encode;
    std::function<int32_t(const SynthState&)> field;
};

class ImageRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Takes the image before the RAM is changed and applies the message to that copy, then writes the
// value into RAM and reads again. Comparing whole images, not one entry, also catches an edit that
// touches neighbouring entries.
TEST_P(ImageRoundTrip, EncodedEditMatchesTheValueReadBack) {
    const RoundTrip& c = GetParam();
    FakeMachine m = running_machine();
    SysexImage edited = *image_of(m);
    edited.apply_dt1(c.encode(synth_address(c.block, c.offset), c.value));

    set_value(m.ram, c.base, c.param, c.value);
    auto s = SynthState::read_from_machine(m);
    ASSERT_TRUE(s);
    EXPECT_EQ(c.field(*s), c.value) << c.what;
    EXPECT_EQ(*s->sysex, edited) << c.what;
}

#define F(expr) [](const SynthState& s) -> int32_t { return s.expr; }
// These wrappers give the encoders one signature, so a table row can hold any of them, and they
// narrow the value where an encoder takes a smaller type.
auto U7 = [](uint32_t a, int32_t v) { return dt1_u7(a, v); };
// Adds 64 so that a signed value fits a 7-bit byte: -24 is sent as 40.
auto BIASED = [](uint32_t a, int32_t v) { return dt1_biased(a, v, 64); };
// For values above 127, which one data byte can't carry: 130 is 0x82 and goes out as the nibbles 8
// and 2.
auto NIB2 = [](uint32_t a, int32_t v) { return dt1_nib2(a, static_cast<uint8_t>(v)); };
auto NIB4 = [](uint32_t a, int32_t v) { return dt1_nib4_u16(a, static_cast<uint16_t>(v)); };
// Adds 32768 before splitting into four nibbles: -1234 becomes 31534, or 0x7B2E.
auto NIB4S = [](uint32_t a, int32_t v) { return dt1_nib4_biased(a, v); };
// clang-format off
INSTANTIATE_TEST_SUITE_P(Kinds, ImageRoundTrip, ::testing::Values(
    RoundTrip{"name character", PATCH_COMMON_BASE, 259, 'K', 0x00, 0, U7, F(name[0])},
    RoundTrip{"tempo in four nibbles", PATCH_COMMON_BASE, 282, 1205, 0x00, 23, NIB4, F(tempo)},
    RoundTrip{"coarse with bias 64", PATCH_COMMON_BASE, 272, -24, 0x00, 13, BIASED, F(coarse)},
    RoundTrip{"matrix depth", PATCH_COMMON_BASE, 337 + 5, -7, 0x00, 83, BIASED, F(matrix[1].depth_2)},
    RoundTrip{"mfx parameter", MFX_BASE, 379 + 4, -1234, 0x02, 8, NIB4S, F(mfx_params[1])},
    RoundTrip{"reverb parameter", REVERB_BASE, 562 + 28, 32767, 0x06, 30, NIB4S, F(reverb_params[7])},
    RoundTrip{"zone pan", zone_base(3), 669, 100, 0x13, 10, U7, F(zones[3].pan)},
    RoundTrip{"zone signed depth", zone_base(0), 668, -20, 0x10, 9, BIASED, F(zones[0].lfo_level_depth)},
    RoundTrip{"osc 2 pcm wave", zone_base(14), 751, 777, 0x1E, 92, NIB4, F(zones[14].osc[1].pcm_wave)},
    RoundTrip{"osc 2 pitch attack", zone_env_base(15), 788 + 52, 130, 0x3E, 52, NIB2,
              F(zones[15].osc[1].pitch_envelope.attack)},
    RoundTrip{"zone envelope in the second part", zone_env_base(5), 793 + 156, 99, 0x2B, 33, NIB2,
              F(zones[5].tva_envelope.release)},
    RoundTrip{"lfo rate", zone_lfo_base(6), 959 + 32, 140, 0x46, 33, NIB2, F(zones[6].lfo.rate)},
    RoundTrip{"zyla 2 parameter", zyla_base(7, 1), 1001 + 20, -300, 0x67, 22, NIB4S, F(zones[7].zyla[1].params[5])}));
// clang-format on
#undef F

// An image entry holds the byte a message would carry, not the member's value. With bias 0 that is
// the raw value; otherwise it is raw - bias + 64, so bias 1 and raw 0 give 63. A result outside 0
// to 127 leaves the entry empty, as with bias 100 and raw 0, which give -36.
TEST(SysexImage, EntriesForMinEqualMaxAndBiases) {
    FakeMachine m = running_machine();
    // Builds a new image on each call, because an image is a snapshot and would not show later
    // changes to m.
    auto entry = [&](uint8_t block, uint8_t off) {
        auto img = image_of(m);
        return (*img->block({0x10, 0x00, block}))[off];
    };
    // Zone 0 pan (659 + 10): 7 bits, bias 0.
    auto e = locate(m.ram, 669);
    ASSERT_TRUE(e);
    Descriptor d = e->desc;
    set_raw(m.ram, zone_base(0), 669, 100);
    EXPECT_EQ(entry(0x10, 10), 100);
    struct Case {
        uint16_t bias, min, max;
        uint32_t raw;
        std::optional<uint8_t> expected;
    };
    for (Case c : {Case{0, 5, 5, 100, std::nullopt},  // unchecked range: not known in data-set form
                   Case{64, 0, 127, 64, 64}, Case{1, 0, 127, 0, 63}, Case{100, 0, 127, 0, std::nullopt},
                   Case{0, 0, 255, 200, std::nullopt},  // does not fit 7 bits
                   Case{0, 50, 60, 100, 100}}) {        // no range substitution in the image
        d.bias = c.bias;
        d.min = c.min;
        d.max = c.max;
        d.width_code = 8;
        testing::put_descriptor(m.ram, 669, d);
        set_raw(m.ram, zone_base(0), 669, c.raw);
        EXPECT_EQ(entry(0x10, 10), c.expected) << "bias " << c.bias << " raw " << c.raw;
    }
}

// Tempo is parameter 282, which is 23 past the block's first, 259, so its four nibbles fill
// offsets 23 to 26. 0xABCD is far above the tempo limit, yet the image keeps the raw digits;
// limits apply to the state's members.
TEST(SysexImage, NibblesMostSignificantFirst) {
    FakeMachine m = running_machine();
    set_raw(m.ram, PATCH_COMMON_BASE, 282, 0xABCD);
    auto img = image_of(m);
    auto b = *img->block({0x10, 0x00, 0x00});
    EXPECT_EQ(b[23], 0xA);
    EXPECT_EQ(b[24], 0xB);
    EXPECT_EQ(b[25], 0xC);
    EXPECT_EQ(b[26], 0xD);
}

// Offsets 10 and 18 are parameters 669 and 677 counted from 659. One fails for lack of a
// descriptor, the other for its width of 30 bits. The failure stays with the entry, so the rest of
// the block is still filled.
TEST(SysexImage, UnreadableEntriesAreAbsent) {
    FakeMachine m = running_machine();
    for (uint32_t k = 669; k < 677; ++k) testing::put_continuation(m.ram, k);
    testing::put_descriptor(m.ram, 677, Descriptor{0, 30, 0, 0, 0, 0, 3});  // width out of range
    auto img = image_of(m);
    auto b = *img->block({0x10, 0x00, 0x10});
    EXPECT_EQ(b[10], std::nullopt);
    EXPECT_EQ(b[18], std::nullopt);
    EXPECT_TRUE(b[0].has_value());
}

TEST(SysexImage, ApplyIgnoresWhatItCannotApply) {
    const SysexImage base = *image_of(running_machine());
    // Each message is applied to a fresh copy of base, so an earlier one can't hide the effect of
    // a later one.
    auto applied = [&](const Bytes& m) {
        SysexImage img = base;
        img.apply_dt1(m);
        return img;
    };
    // Device byte and checksum are not checked.
    SysexImage dev = applied(hex("F0 41 11 00 53 12 10 00 13 0A 33 00 F7"));
    EXPECT_EQ((*dev.block({0x10, 0x00, 0x13}))[10], 0x33);
    for (const char* ignored : {
             "F0 41 10 00 53 11 10 00 13 0A 33 00 F7",  // a request
             "F0 41 10 00 53 12 10 00 08 00 33 00 F7",  // no such block
             "F0 41 10 00 53 12 10 00 13 0A 33 00",     // no end byte
             "F0 41 10 00 53 12 10 00 13 0A F7",        // too short
             "F0 41 10 01 53 12 10 00 13 0A 33 00 F7",  // another model
             "F0 41 10 00 53 12 10 00 13 90 33 00 F7",  // offset past the block
             "",
         }) {
        EXPECT_EQ(applied(hex(ignored)), base) << ignored;
    }
    // An empty data run changes nothing either.
    EXPECT_EQ(applied(sysex_dt1(synth_address(0x13, 0), {})), base);
}

// Twenty bytes starting at offset 120 reach past the 128 entries. The first eight, 0x40 to 0x47,
// are stored and the other twelve dropped, while the entries before 120 and the next block stay as
// they were.
TEST(SysexImage, ApplyStopsAtTheEndOfTheBlock) {
    SysexImage img = *image_of(running_machine());
    const SysexImage before = img;
    std::vector<uint8_t> data(20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0x40 + i);
    img.apply_dt1(sysex_dt1(synth_address(0x10, 120), data));
    auto b = *img.block({0x10, 0x00, 0x10});
    for (size_t j = 0; j < 128; ++j) {
        if (j >= 120) {
            EXPECT_EQ(b[j], 0x40 + (j - 120));
        } else {
            EXPECT_EQ(b[j], (*before.block({0x10, 0x00, 0x10}))[j]);
        }
    }
    EXPECT_EQ(img.blocks().at({0x10, 0x00, 0x11}), before.blocks().at({0x10, 0x00, 0x11}))
        << "no spill into the next block";
}

// The fixture's writer of data-set messages into RAM against the image: for
// random messages over every block, each byte one the field can hold (a
// nibble of a split value, a value within the field's width), reading the
// image afterwards gives the old image with the message applied.
TEST(SysexImage, TheFixturesRamWriterIsTheInverseOfTheImage) {
    FakeMachine m = running_machine();
    testing::poison_patch(m.ram, 7);
    std::mt19937 rng(36);
    for (const ParamBlock& b : IMAGE_BLOCKS) {
        for (int round = 0; round < 6; ++round) {
            const SysexImage before = SysexImage::read(m.ram);
            const uint32_t start = rng() % b.count;
            std::vector<uint8_t> data;
            // The limit is drawn again on each pass, so message lengths vary from 1 to 12 unless
            // the block ends or an entry can't be used. The first pass always gets in, because the
            // limit is at least 1.
            for (uint32_t j = start; j < b.count && data.size() < 1 + rng() % 12; ++j) {
                const auto e = locate(m.ram, b.first + j);
                // Stops instead of skipping, since a message carries consecutive entries and a gap
                // would shift the bytes after it.
                if (!e || !image_entry(m.ram, b, j)) break;
                if (e->desc.width_code < 0) {
                    data.push_back(uint8_t(rng() % 16));
                    continue;
                }
                // A byte whose raw form fits the field and reads back below 128.
                const uint32_t width = e->desc.width();
                std::optional<uint8_t> byte;
                for (int tries = 0; tries < 64 && !byte; ++tries) {
                    const uint8_t v = uint8_t(rng() % 128);
                    // Reverses the image's formula: an entry of raw - bias + 64 means raw is v -
                    // 64 + bias. The 64-bit type keeps a negative result negative for the range
                    // test that follows.
                    const int64_t raw = e->desc.bias == 0 ? v : int64_t(v) - 64 + e->desc.bias;
                    if (raw >= 0 && raw < (int64_t(1) << width)) byte = v;
                }
                // A narrow field may reject all 64 tries; a 1-bit switch without bias accepts just
                // 0 and 1 out of 128 values. The message then ends with the bytes gathered so far.
                if (!byte) break;
                data.push_back(*byte);
            }
            if (data.empty()) continue;
            const Bytes message = sysex_dt1(synth_address(b.id, uint8_t(start)), data);
            testing::apply_dt1_to_ram(m.ram, message);
            SysexImage want = before;
            want.apply_dt1(message);
            const SysexImage got = SysexImage::read(m.ram);
            // Serves the failure text alone: it names the first entry that differs and prints -1
            // for an empty one.
            std::string first_difference;
            for (const auto& [key, entries] : want.blocks())
                for (size_t j = 0; j < entries.size() && first_difference.empty(); ++j)
                    if (got.blocks().at(key)[j] != entries[j])
                        first_difference =
                            kwo::strfmt("block %02X offset %zu: %d, want %d", key[2], j,
                                        got.blocks().at(key)[j].value_or(-1), entries[j].value_or(-1));
            ASSERT_EQ(got, want) << first_difference << "; "
                                 << "block " << int(b.id) << " message " << testing::to_hex(message);
        }
    }
}

}  // namespace
}  // namespace kwo_engine
