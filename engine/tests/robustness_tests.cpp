// Hostile input for every reader and parser: random and truncated bytes must
// give an error or a neutral value, never a read outside the input (run under
// the address sanitizer).
#include <gtest/gtest.h>

#include <random>

#include "engine/catalog.h"
#include "engine/p00.h"
#include "engine/synth_state.h"
#include "engine/sysex_outbox.h"
#include "engine/syx.h"
#include "fixture.h"

namespace kwo_engine {
namespace {

Bytes random_bytes(std::mt19937& rng, size_t n, bool sysex_heavy) {
    Bytes b(n);
    std::uniform_int_distribution<int> any(0, 255);
    for (uint8_t& x : b) {
        int v = any(rng);
        // Favour the bytes that drive the parsers' states.
        if (sysex_heavy && v < 40) v = (v % 4 == 0) ? 0xF0 : (v % 4 == 1) ? 0xF7 : (v % 4 == 2) ? 0x41 : 0x12;
        x = static_cast<uint8_t>(v);
    }
    return b;
}

TEST(Robustness, MessageParsersOnRandomStreams) {
    std::mt19937 rng(1234);
    SysexParser parser;
    for (int round = 0; round < 2000; ++round) {
        Bytes b = random_bytes(rng, rng() % 64, true);
        parser.push(b);
        EXPECT_LE(parser.buffer().size(), SysexParser::MAX_MESSAGE);
        (void)parse_card_dt1(b);
        (void)syx::split(b);
        if (auto msgs = syx::split(b)) (void)syx::target(*msgs);
        std::vector<Bytes> as_messages = {b, Bytes(b.begin(), b.begin() + b.size() / 2)};
        (void)syx::target(as_messages);
        (void)data_set_header_length(b);
        SysexImage img;
        img.apply_dt1(b);
        (void)parse_patch_filename(std::string(b.begin(), b.end()));
        (void)k44_name(b);
        (void)md2_name(b);
        (void)p00::parse(std::string(b.begin(), b.end()), b);
    }
}

TEST(Robustness, ImageApplyOnTruncatedAndSpoiledMessages) {
    auto m = testing::running_machine();
    auto s = SynthState::read_from_machine(m);
    ASSERT_TRUE(s);
    std::vector<uint8_t> data(200, 0x11);
    const Bytes full = sysex_dt1(synth_address(0x10, 100), data);
    for (size_t n = 0; n <= full.size(); ++n) {
        SysexImage img = *s->sysex;
        Bytes cut(full.begin(), full.begin() + n);
        if (!cut.empty()) cut.back() = 0xF7;
        img.apply_dt1(cut);
    }
}

TEST(Robustness, P00TruncatedAtEveryLength) {
    Bytes f(p00::FILE_SIZE + 1, 0);
    for (size_t n = 0; n <= f.size(); ++n) {
        auto r = p00::parse("001.p00", std::span(f).first(n));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), n == p00::FILE_SIZE ? p00::P00Error::BadMagic : p00::P00Error::WrongSize);
    }
}

TEST(Robustness, ReadersOnRandomDescriptorTables) {
    // RAM that passes the signature and ends a little after the descriptor
    // table's reach, holding random descriptors and values.
    std::mt19937 rng(99);
    for (int round = 0; round < 3; ++round) {
        testing::FakeMachine m(MIN_AREA2_LENGTH + 12 * 820 + round * 5000);
        std::uniform_int_distribution<int> any(0, 255);
        for (size_t i = DESCRIPTOR_TABLE_OFFSET; i < m.ram.size(); ++i)
            m.ram[i] = static_cast<uint8_t>(any(rng));
        testing::put_descriptor(m.ram, 259, Descriptor{1, 7, 0, 0, 0x20, 0x20, 0x7F});
        testing::put_descriptor(m.ram, 260, Descriptor{1, 7, 7, 0, 0x20, 0x20, 0x7F});
        auto s = SynthState::read_from_machine(m);
        ASSERT_TRUE(s);
        EXPECT_LE(s->name.size(), 12u);
        EXPECT_LE(s->patch_number, 511);
        (void)read_catalog(m);
    }
}

TEST(Robustness, CatalogOnRandomNand) {
    std::mt19937 rng(7);
    for (size_t pages : {0, 1, 3, 40}) {
        testing::FakeMachine m(0);
        Bytes raw = random_bytes(rng, pages * 528 + rng() % 528, false);
        // Many long-name entries, and long-name parts ending at the image's end.
        for (size_t i = 0; i + 32 <= raw.size(); i += 32)
            if (rng() % 3 == 0) raw[i + 11] = 0x0F;
        m.nand = raw;
        SynthCatalog c = read_catalog(m);
        EXPECT_EQ(c.patches.size(), 512u);
    }
}

}  // namespace
}  // namespace kwo_engine
