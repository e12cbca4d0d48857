// The randomiser: its parameter table (bytes, fields and the decoder's view
// of them), the generator and the roll of each kind, the writes that carry
// the mirror to a target and their merging into longer messages.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine/param_table.h"
#include "engine/sysex_image.h"
#include "engine/tests/fixture.h"
#include "kwo/strfmt.h"
#include "plugin/native_ui/page_filter.h"
#include "plugin/native_ui/random.h"
#include "plugin/tests/pages/rig.h"

namespace pages_test {
namespace {

namespace random = kwo_plugin::native_ui::random;
using kwo_plugin::native_ui::Bytes;
using kwo_plugin::native_ui::NativeUiState;
using kwo_plugin::native_ui::SynthState;
using random::Entry;

// The empty string marks the first byte, which gets no separator: {0x10, 0x05} becomes "10 05".
std::string hex(const Bytes& b) {
    std::string out;
    for (uint8_t x : b) out += kwo::strfmt(out.empty() ? "%02X" : " %02X", x);
    return out;
}

Bytes dt1(uint8_t block, uint8_t offset, std::vector<uint8_t> data) {
    return kwo_engine::sysex_dt1(kwo_engine::synth_address(block, offset), data);
}

// A value inside the entry's range that differs from the zero layout's.
int32_t probe_value(const Entry& e) {
    // Each kind gets a value that is valid for it and not 0, since a write of 0 over the zero
    // layout would prove nothing. The ZYLA value depends on the slot, from -1234 in slot 0 to -534
    // in slot 7, so two swapped slots would show.
    return std::visit(
        [](const auto& k) -> int32_t {
            using K = std::decay_t<decltype(k)>;
            // Two thirds of the way up, in integer arithmetic: 0..127 gives 254 / 3 = 84, and
            // -63..63 gives -63 + 84 = 21.
            if constexpr (std::is_same_v<K, random::Range>) return k.min + (2 * (k.max - k.min)) / 3;
            if constexpr (std::is_same_v<K, random::Choice>) return k.n - 1;
            if constexpr (std::is_same_v<K, random::Wave>) return 300;
            if constexpr (std::is_same_v<K, random::ZylaParam>) return -1234 + 100 * k.slot;
            if constexpr (std::is_same_v<K, random::Fixed>) return 777;
            if constexpr (std::is_same_v<K, random::MatrixSource>) return 100;
            if constexpr (std::is_same_v<K, random::MatrixDepth>) return -20;
            return 1;  // Switch, OscType
        },
        e.kind);
}

// ---- the table ----

TEST(RandomTable, CountsByScopeAndPass) {
    // Both arrays are indexed by pass. The sums are 126 zone entries and 53 common ones, the
    // numbers behind the index ranges in wanted_table and the write counts in
    // FieldWritesCountsAndChangedOnly.
    std::array<size_t, 3> zone{}, common{};
    for (const Entry& e : random::TABLE) (e.common ? common : zone)[e.pass]++;
    EXPECT_EQ(zone, (std::array<size_t, 3>{16, 10, 100}));
    EXPECT_EQ(common, (std::array<size_t, 3>{3, 28, 22}));
    for (const Entry& e : random::UNDO_FX) {
        EXPECT_TRUE(std::holds_alternative<random::Fixed>(e.kind));
        EXPECT_EQ(e.pass, 2);
        EXPECT_TRUE(e.common);
    }
    for (const Entry& e : random::TABLE) EXPECT_FALSE(std::holds_alternative<random::Fixed>(e.kind));
}

// The table's addresses and encoders as the formulas give them: z the zone,
// per-zone blocks written as their zone-0 byte and step.
enum Enc { FLAG, U7, BIASED, NIB2, NIB4, NIB4B };
// The block of a zone is block + step * zone, so zone 13 of {0x20, 2} is 0x3A. The envelope blocks
// need a step of 2 because 0x20 and 0x21 alternate from zone to zone. A step of 0 marks a common
// parameter.
struct Want {
    uint8_t block, step, offset;
    Enc enc;
};

// The order of the pushes matters, because check_entries compares by position. The tests further
// down also use plain indices such as TABLE[31], so an entry inserted in the middle shifts the
// meaning of all those after it.
std::vector<Want> wanted_table() {
    std::vector<Want> t;
    const auto zone = [&](uint8_t o, Enc e) { t.push_back({0x10, 1, o, e}); };
    const auto lfo = [&](uint8_t o, Enc e) { t.push_back({0x40, 1, o, e}); };
    const auto env = [&](uint8_t o, Enc e) { t.push_back({0x20, 2, o, e}); };
    const auto env2 = [&](uint8_t o, Enc e) { t.push_back({0x21, 2, o, e}); };
    // 0..15
    for (uint8_t o : {0x11, 0x45}) zone(o, FLAG);
    for (uint8_t o : {0x07, 0x0F}) lfo(o, FLAG);
    for (uint8_t o : {0x41, 0x3D, 0x3E, 0x75, 0x71, 0x72, 0x01}) zone(o, FLAG);
    lfo(0x27, FLAG);
    t.push_back({0x50, 1, 0x00, FLAG});
    t.push_back({0x60, 1, 0x00, FLAG});
    lfo(0x17, FLAG);
    lfo(0x1F, FLAG);
    // 16..25
    for (uint8_t o : {0x12, 0x46, 0x1E, 0x52}) zone(o, U7);
    zone(0x28, NIB4);
    zone(0x5C, NIB4);
    zone(0x02, U7);
    zone(0x00, U7);
    t.push_back({0x50, 1, 0x01, U7});
    t.push_back({0x60, 1, 0x01, U7});
    // 26..52 and 53..79
    struct Osc {
        uint8_t block, osc1, osc2;
        Enc enc;
    };
    // Each row is one parameter with its offset for both oscillators. The 27 rows give index 26 +
    // row for OSC 1 and 53 + row for OSC 2: row 5 holds offset 0x24 at index 31 and 0x58 at index
    // 58.
    const Osc osc[] = {{0x10, 0x18, 0x4C, BIASED}, {0x10, 0x19, 0x4D, BIASED}, {0x10, 0x14, 0x48, BIASED},
                       {0x10, 0x1B, 0x4F, U7},     {0x10, 0x20, 0x54, BIASED}, {0x10, 0x24, 0x58, U7},
                       {0x10, 0x7A, 0x7D, BIASED}, {0x10, 0x1F, 0x53, U7},     {0x10, 0x7C, 0x7F, U7},
                       {0x10, 0x7B, 0x7E, U7},     {0x10, 0x34, 0x68, BIASED}, {0x10, 0x39, 0x6D, BIASED},
                       {0x10, 0x16, 0x4A, BIASED}, {0x10, 0x17, 0x4B, BIASED}, {0x10, 0x22, 0x56, BIASED},
                       {0x10, 0x23, 0x57, BIASED}, {0x10, 0x36, 0x6A, BIASED}, {0x10, 0x37, 0x6B, BIASED},
                       {0x10, 0x3B, 0x6F, BIASED}, {0x10, 0x3C, 0x70, BIASED}, {0x40, 0x01, 0x09, NIB2},
                       {0x40, 0x04, 0x0C, U7},     {0x40, 0x00, 0x08, U7},     {0x20, 0x00, 0x34, NIB2},
                       {0x20, 0x02, 0x36, NIB2},   {0x20, 0x04, 0x38, U7},     {0x20, 0x05, 0x39, NIB2}};
    // The oscillator is the outer loop, so all rows of OSC 1 come before the first of OSC 2. Only
    // block 0x20 steps by 2.
    for (int k = 0; k < 2; ++k)
        for (const Osc& o : osc)
            t.push_back({o.block, uint8_t(o.block == 0x20 ? 2 : 1), k == 0 ? o.osc1 : o.osc2, o.enc});
    // 80..95
    for (uint8_t o : {0x03, 0x04, 0x05, 0x07, 0x0A}) zone(o, U7);
    zone(0x09, BIASED);
    env2(0x1C, NIB2);
    env2(0x1E, NIB2);
    env2(0x20, U7);
    env2(0x21, NIB2);
    lfo(0x20, U7);
    lfo(0x21, NIB2);
    lfo(0x24, U7);
    for (uint8_t o : {0x0D, 0x0E, 0x0F}) zone(o, U7);
    // 96..110 and 111..125
    for (int b = 0; b < 2; ++b) {
        // The same stage sits in different places for the two ZYLA blocks: at 0x68 + stage in the
        // even envelope block for the first, at 0x02 + stage in the odd one for the second.
        const auto zenv = [&](uint8_t stage, Enc e) {
            if (b == 0)
                env(uint8_t(0x68 + stage), e);
            else
                env2(uint8_t(0x02 + stage), e);
        };
        zenv(0, NIB2);
        zenv(2, NIB2);
        zenv(4, U7);
        zenv(5, NIB2);
        lfo(uint8_t(0x10 + 8 * b), U7);
        lfo(uint8_t(0x11 + 8 * b), NIB2);
        lfo(uint8_t(0x14 + 8 * b), U7);
        // Each parameter takes four bytes, so the offsets run 0x02, 0x06 and so on to 0x1E. Seven
        // entries come before them in each half, which puts slot 0 at index 96 + 7 = 103 for the
        // first block and 118 for the second.
        for (uint8_t k = 0; k < 8; ++k)
            t.push_back({uint8_t(0x50 + 0x10 * b), 1, uint8_t(0x02 + 4 * k), NIB4B});
    }
    // 126..178
    for (uint8_t o : {0x1D, 0x1E, 0x1F}) t.push_back({0x00, 0, o, FLAG});
    t.push_back({0x00, 0, 0x10, U7});
    for (uint8_t b : {0x02, 0x04, 0x06}) t.push_back({b, 0, 0x00, U7});
    for (uint8_t b : {0x02, 0x04, 0x06}) t.push_back({b, 0, 0x01, U7});
    t.push_back({0x02, 0, 0x02, U7});
    t.push_back({0x02, 0, 0x03, U7});
    t.push_back({0x04, 0, 0x02, U7});
    // Each control takes five bytes and five entries: source, destination 1, depth 1, destination
    // 2, depth 2. Control c starts at index 139 + 5 * c and offset 0x4A + 5 * c, so depth 2 of
    // control 2 is index 153.
    for (uint8_t c = 0; c < 8; ++c) {
        const uint8_t o = uint8_t(0x4A + 5 * c);
        t.push_back({0x00, 0, o, U7});
        t.push_back({0x00, 0, uint8_t(o + 1), U7});
        t.push_back({0x00, 0, uint8_t(o + 2), BIASED});
        t.push_back({0x00, 0, uint8_t(o + 3), U7});
        t.push_back({0x00, 0, uint8_t(o + 4), BIASED});
    }
    return t;
}

// The effect parameters, 16 + 8 + 8 = 32 entries of four bytes each. They are common, hence the
// step of 0, and are kept apart from the main table so that a roll does not touch them.
std::vector<Want> wanted_undo_fx() {
    std::vector<Want> t;
    for (uint8_t k = 0; k < 16; ++k) t.push_back({0x02, 0, uint8_t(0x04 + 4 * k), NIB4B});
    for (uint8_t k = 0; k < 8; ++k) t.push_back({0x04, 0, uint8_t(0x03 + 4 * k), NIB4B});
    for (uint8_t k = 0; k < 8; ++k) t.push_back({0x06, 0, uint8_t(0x02 + 4 * k), NIB4B});
    return t;
}

Bytes expected_message(const Want& w, uint8_t zone, int32_t v) {
    // With a step of 0 the zone drops out, so a common parameter has the same address whichever
    // zone is passed.
    const uint32_t a = kwo_engine::synth_address(uint8_t(w.block + w.step * zone), w.offset);
    switch (w.enc) {
        case FLAG:
            return kwo_engine::dt1_u7(a, v != 0);
        case U7:
            return kwo_engine::dt1_u7(a, v);
        case BIASED:
            // The byte sent is the value plus 64, so -10 goes out as 54, which is 0x36.
            return kwo_engine::dt1_biased(a, v, 64);
        case NIB2:
            return kwo_engine::dt1_nib2(a, uint8_t(v));
        case NIB4:
            return kwo_engine::dt1_nib4_u16(a, uint16_t(v));
        case NIB4B:
            return kwo_engine::dt1_nib4_biased(a, v);
    }
    return {};
}

// Where two images differ, as "block/offset known:value" pairs.
std::string image_diff(const kwo_engine::SysexImage& a, const kwo_engine::SysexImage& b) {
    // Walks the blocks of the first image and prints -1 for a byte that is unknown or absent. The
    // result only explains a failure; the comparison itself is made in cross_check.
    std::string out;
    for (const auto& [key, entries] : a.blocks()) {
        const auto other = b.block(key);
        for (size_t j = 0; j < entries.size(); ++j) {
            const auto o = other && j < other->size() ? (*other)[j] : std::nullopt;
            if (entries[j] == o) continue;
            out += kwo::strfmt(" %02X/%02zX %d:%d", key[2], j, entries[j] ? *entries[j] : -1, o ? *o : -1);
        }
    }
    return out;
}

// The decoder's view of one write: the value put into the RAM at the
// parameter the message addresses reads back through the entry, and the
// image the machine then reads is the old one with the message applied.
void cross_check(kwo_engine::testing::FakeMachine& machine, const Entry& e, uint8_t zone, int32_t v,
                 const Bytes& message) {
    // The four address bytes of a message start at index 6, so message[8] is the block and
    // message[9] the offset. The block is looked up by that id to find where its parameters live
    // in the RAM.
    const kwo_engine::ParamBlock* b = nullptr;
    for (const kwo_engine::ParamBlock& p : kwo_engine::IMAGE_BLOCKS)
        if (p.id == message[8]) b = &p;
    ASSERT_NE(b, nullptr);
    // Read anew on every call, because the machine is shared by all entries of a table and still
    // holds the values earlier calls put there. It has to come before set_value, or the old image
    // would already contain the new value.
    const std::optional<SynthState> before = SynthState::read_from_machine(machine);
    ASSERT_TRUE(before);
    // Offset and parameter number run in parallel within a block, so the block's first number plus
    // the offset names the parameter. This way the value reaches the RAM through the address in
    // the message and not through the entry being tested.
    kwo_engine::testing::set_value(machine.ram, b->base, b->first + message[9], v);
    const std::optional<SynthState> after = SynthState::read_from_machine(machine);
    ASSERT_TRUE(after);
    EXPECT_EQ(e.read(*after, zone), v) << "the field the address names";
    kwo_engine::SysexImage want = *before->sysex;
    // Starts from the old image, so the comparison also catches a message that changes more bytes
    // than the parameter owns, or fewer.
    want.apply_dt1(message);
    EXPECT_TRUE(*after->sysex == want)
        << "the image with the message applied:" << image_diff(*after->sysex, want);
}

void check_entries(std::span<const Entry> entries, const std::vector<Want>& wanted, char name) {
    ASSERT_EQ(entries.size(), wanted.size());
    // One machine serves the whole table; cross_check allows for the values that pile up in it.
    kwo_engine::testing::FakeMachine machine = kwo_engine::testing::running_machine();
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        EXPECT_EQ(e.common, wanted[i].step == 0) << name << " " << i;
        // Zone 0 checks the base address and zone 13 the step: with a wrong step, zone 0 alone
        // would still pass. Common entries leave the loop after the first round.
        for (const uint8_t zone : {0, 13}) {
            SCOPED_TRACE(kwo::strfmt("%c %zu zone %u", name, i, zone));
            NativeUiState state;
            state.zone = zone;
            const SynthState before = state.synth;
            const int32_t v = probe_value(e);
            // A write does two things at once: it stores the value in the mirror for state.zone
            // and returns the message for the same address. The following checks cover both
            // halves.
            const Bytes m = e.write(state, v);
            EXPECT_EQ(hex(m), hex(expected_message(wanted[i], zone, v)));
            EXPECT_EQ(e.read(state.synth, zone), v);
            // Only the zone named by `zone` changed.
            for (uint8_t z = 0; z < 16 && !e.common; ++z)
                if (z != zone) {
                    EXPECT_EQ(e.read(state.synth, z), e.read(before, z)) << "zone " << int(z);
                }
            cross_check(machine, e, zone, v, m);
            if (e.common) break;
        }
    }
}

TEST(RandomTable, EveryEntrysMessageFieldAndDecoderInZones0And13) {
    check_entries(random::TABLE, wanted_table(), 'T');
    check_entries(random::UNDO_FX, wanted_undo_fx(), 'U');
}

TEST(RandomTable, WritesThatDoMoreThanStore) {
    struct Case {
        size_t index;
        int32_t value;
        int32_t stored;
        const char* message;
    };
    // The zone is 3, so zone entries address block 0x13 while common ones stay in block 0x00.
    // Stored value and message must agree after clamping: a depth of -70 is stored as -63 and sent
    // as -63 + 64 = 1, and 70 becomes 63 and 0x7F.
    const Case cases[] = {
        {0, 5, 1, "10 00 13 11 01"},               // a switch of 5 stores and sends 1
        {126, -3, 1, "10 00 00 1D 01"},            // a common switch too
        {140, 90, 78, "10 00 00 4B 4E"},           // destination 1 above 78
        {142 + 5 * 7, 200, 78, "10 00 00 70 4E"},  // destination 2 of control 7
        {141, -70, -63, "10 00 00 4C 01"},         // sensitivity below -63
        {143, 70, 63, "10 00 00 4E 7F"},
        {139, 120, 108, "10 00 00 4A 6C"},  // a source above 108
        {53, -10, -10, "10 00 13 4C 36"},   // OSC 2 coarse
        {83, 100, 100, "10 00 13 07 64"},   // the AMP page's writes
        {85, -63, -63, "10 00 13 09 01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        NativeUiState state;
        state.zone = 3;
        const Entry& e = random::TABLE[c.index];
        const Bytes m = e.write(state, c.value);
        // Keeps the address and the data, dropping the six bytes before them and the two that
        // close the message.
        std::vector<uint8_t> body(m.begin() + 6, m.end() - 2);
        std::string want = c.message;
        EXPECT_EQ(hex(Bytes(body)), want);
        EXPECT_EQ(e.read(state.synth, 3), c.stored);
    }
}

// ---- the generator and the roll ----

TEST(RandomRoll, SplitMix64FromSeedZero) {
    // The generator advances the state passed by reference, so the three calls give successive
    // values. Fixing them pins down what a given seed rolls; another generator would turn the same
    // seed into another patch.
    uint64_t s = 0;
    EXPECT_EQ(random::next(s), 0xE220A8397B1DCDAFull);
    EXPECT_EQ(random::next(s), 0x6E789E6AA1B965F4ull);
    EXPECT_EQ(random::next(s), 0x06C45D188009454Full);
}

// Collects the wave numbers, not their positions in the catalog, since the number is what a Wave
// entry stores and in_range looks up.
std::vector<uint16_t> waves_of(const kwo_engine::SynthCatalog& c) {
    std::vector<uint16_t> w;
    for (const auto& e : c.waves) w.push_back(e.number);
    return w;
}

// Whether `v` is a value the entry may take in `s` (zone z).
bool in_range(const Entry& e, const SynthState& s, uint8_t z, int32_t v, const std::vector<uint16_t>& waves) {
    // Most kinds have a fixed range. That of a ZYLA parameter depends on the type its block has
    // now, so s must be the state after the roll and not the one before.
    return std::visit(
        [&](const auto& k) -> bool {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, random::Range>) return v >= k.min && v <= k.max;
            if constexpr (std::is_same_v<K, random::Choice>) return v >= 0 && v < k.n;
            if constexpr (std::is_same_v<K, random::Switch> || std::is_same_v<K, random::OscType>)
                return v == 0 || v == 1;
            if constexpr (std::is_same_v<K, random::Wave>)
                return std::find(waves.begin(), waves.end(), v) != waves.end();
            if constexpr (std::is_same_v<K, random::MatrixSource>) return v >= 0 && v <= 108;
            if constexpr (std::is_same_v<K, random::MatrixDepth>) return v >= -63 && v <= 63;
            if constexpr (std::is_same_v<K, random::ZylaParam>) {
                // A slot that the block's type does not list has no valid value and counts as out
                // of range.
                for (const auto& p : kwo_plugin::native_ui::page_filter::specs(s.zones[z].zyla[k.block].kind))
                    if (p.slot == k.slot) return v >= p.min && v <= p.max;
                return false;
            }
            return true;
        },
        e.kind);
}

TEST(RandomRoll, TheWholeRollRepeatsForOneSeedAndStaysInRange) {
    const kwo_engine::SynthCatalog catalog = pages_rig::fixture_catalog();
    const std::vector<uint16_t> waves = waves_of(catalog);
    const SynthState mirror = pages_rig::fixture_patch();
    for (const uint64_t seed : {1ull, 2ull, 0x123456789ABCDEFull}) {
        SCOPED_TRACE(seed);
        const SynthState a = random::roll_patch(mirror, seed, 1.0f, &catalog);
        const SynthState b = random::roll_patch(mirror, seed, 1.0f, &catalog);
        // Two rolls from equal inputs must agree, and the next check makes sure that they changed
        // something at all.
        EXPECT_TRUE(SynthState::same_params(a, b));
        EXPECT_FALSE(random::same_on_table(a, mirror));
        for (size_t i = 0; i < random::TABLE.size(); ++i) {
            const Entry& e = random::TABLE[i];
            for (uint8_t z = 0; z < (e.common ? 1 : 16); ++z)
                EXPECT_TRUE(in_range(e, a, z, e.read(a, z), waves)) << "T " << i << " zone " << int(z);
        }
        // Both oscillators of a zone are switches that roll separately, yet the finished patch
        // must leave at least one of them on in every zone.
        for (uint8_t z = 0; z < 16; ++z) EXPECT_TRUE(a.zones[z].osc[0].on || a.zones[z].osc[1].on);
    }
    // With an amount of 0 the complete roll gives back the mirror unchanged, whatever the seed.
    EXPECT_TRUE(SynthState::same_params(random::roll_patch(mirror, 1, 0.0f, &catalog), mirror));
}

TEST(RandomRoll, AmountZeroKeepsEveryValidValue) {
    const kwo_engine::SynthCatalog catalog = pages_rig::fixture_catalog();
    const std::vector<uint16_t> waves = waves_of(catalog);
    // A patch of valid values: one rolled at full amount.
    NativeUiState scratch;
    // The start has to be valid, because an amount of 0 keeps only valid values: an invalid one is
    // replaced even then, as EachKindsRules shows for a type of 20.
    scratch.synth = random::roll_patch(pages_rig::fixture_patch(), 5, 1.0f, &catalog);
    const SynthState valid = scratch.synth;
    uint64_t gen = 99;
    for (uint8_t z = 0; z < 16; ++z) {
        scratch.zone = z;
        // Goes entry by entry instead of through roll_patch, with one generator running on across
        // all zones. Common entries are therefore rolled 16 times and must survive each time.
        for (const Entry& e : random::TABLE)
            random::roll_entry(scratch, e, e.common ? 0 : z, gen, waves, 0.0f);
    }
    // Compares the effect parameters too, which no entry of the main table should have reached.
    EXPECT_TRUE(random::same_on_undo_table(scratch.synth, valid));
}

TEST(RandomRoll, EachKindsRules) {
    const std::vector<uint16_t> waves = waves_of(pages_rig::fixture_catalog());
    // The seed is taken by value, so the draws inside do not advance the caller's copy and every
    // call starts from the same generator state.
    const auto roll = [&](const Entry& e, NativeUiState& s, uint64_t seed, float a,
                          std::span<const uint16_t> w) {
        random::roll_entry(s, e, s.zone, seed, w, a);
        return e.read(s.synth, s.zone);
    };
    for (uint64_t seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE(seed);
        NativeUiState s;
        s.zone = 2;
        // A Range 0..127 (OSC 1 FAT) at amount 1 from 10: the drawn target.
        s.synth.zones[2].osc[0].fat = 10;
        // Draws from a copy to predict the result: at full amount the first draw modulo 128 is the
        // new value, and the starting value of 10 has no influence.
        uint64_t copy = seed;
        EXPECT_EQ(roll(random::TABLE[31], s, seed, 1.0f, waves), int32_t(random::next(copy) % 128));
        // Amount 0: the spread keeps g.
        s.synth.zones[2].osc[0].fat = 10;
        EXPECT_EQ(roll(random::TABLE[31], s, seed, 0.0f, waves), 10);
        // Choice(17) at 20 is always replaced within 0..16 (ZYLA 1 type).
        s.synth.zones[2].zyla[0].kind = 20;
        // Index 24 is the type of the first ZYLA block. The amount is 0, so only the rule for
        // invalid values can change the 20.
        const int32_t type = roll(random::TABLE[24], s, seed, 0.0f, waves);
        EXPECT_GE(type, 0);
        EXPECT_LE(type, 16);
        // EXT IN is always replaced, never by 2.
        s.synth.zones[2].osc[1].osc_type = 2;
        // Index 17 is the type of OSC 2; index 16 is that of OSC 1.
        const int32_t osc_type = roll(random::TABLE[17], s, seed, 0.5f, waves);
        EXPECT_TRUE(osc_type == 0 || osc_type == 1) << osc_type;
        // A ZYLA block of type 0: its slots are "PARAM n" and never roll.
        s.synth.zones[2].zyla[1].kind = 0;
        s.synth.zones[2].zyla[1].params.fill(500);
        for (size_t k = 0; k < 8; ++k) EXPECT_EQ(roll(random::TABLE[118 + k], s, seed, 1.0f, waves), 500);
        // TVF: cutoff (slot 4) not below 20, resonance (slot 1) not above 100.
        s.synth.zones[2].zyla[0].kind = 10;
        // Both values start outside their limits, cutoff at 0 and resonance at 127, so the bounds
        // have to hold for the result and not just for the drawn target.
        s.synth.zones[2].zyla[0].params[4] = 0;
        s.synth.zones[2].zyla[0].params[1] = 127;
        EXPECT_GE(roll(random::TABLE[103 + 4], s, seed, 1.0f, waves), 20);
        EXPECT_LE(roll(random::TABLE[103 + 1], s, seed, 1.0f, waves), 100);
        // TVF's MODE (slot 0) is a choice of six.
        s.synth.zones[2].zyla[0].params[0] = 9;
        // The 9 lies outside the six modes, so it is replaced although the amount is 0.
        const int32_t mode = roll(random::TABLE[103], s, seed, 0.0f, waves);
        EXPECT_TRUE(mode >= 0 && mode <= 5) << mode;
    }
    // With no waveforms OscType and Wave make no draw.
    for (const size_t i : {16u, 17u, 20u, 21u}) {
        NativeUiState s;
        // Type 2 would be replaced if waveforms were given. Here both the patch and the generator
        // must stay as they were, since an extra draw would shift every value rolled after it.
        s.synth.zones[0].osc[0].osc_type = 2;
        s.synth.zones[0].osc[1].osc_type = 2;
        s.synth.zones[0].osc[0].pcm_wave = 900;
        const SynthState before = s.synth;
        uint64_t gen = 42;
        random::roll_entry(s, random::TABLE[i], 0, gen, {}, 1.0f);
        EXPECT_EQ(gen, 42u) << i;
        EXPECT_TRUE(SynthState::same_params(s.synth, before)) << i;
    }
}

TEST(RandomRoll, AMatrixDepthsRangeFollowsItsDestination) {
    struct Case {
        uint8_t destination;
        int32_t min, max;
    };
    // Destinations 1 and 22 limit the depth to 12 either way, and 4, 25 and 65 cut only the
    // negative side, to -31. The last two cases take the full range.
    for (const Case c : {Case{1, -12, 12}, Case{22, -12, 12}, Case{4, -31, 63}, Case{25, -31, 63},
                         Case{65, -31, 63}, Case{0, -63, 63}, Case{78, -63, 63}}) {
        SCOPED_TRACE(int(c.destination));
        std::set<int32_t> seen;
        // Full amount lets the depth reach any value in its range, at most 127 of them, and 2000
        // fixed seeds are enough to hit both ends. The run gives the same result every time.
        for (uint64_t seed = 0; seed < 2000; ++seed) {
            NativeUiState s;
            s.synth.matrix[2].destination_2 = c.destination;
            uint64_t gen = seed;
            random::roll_entry(s, random::TABLE[143 + 10], 0, gen, {}, 1.0f);
            seen.insert(s.synth.matrix[2].depth_2);
        }
        // The set is ordered, so its first and last elements are the smallest and largest depth
        // seen.
        EXPECT_EQ(*seen.begin(), c.min);
        EXPECT_EQ(*seen.rbegin(), c.max);
    }
}

// ---- field_writes, sorting and coalescing ----

TEST(RandomWrites, FieldWritesCountsAndChangedOnly) {
    NativeUiState state;
    state.synth = pages_rig::fixture_patch();
    state.zone = 5;
    const SynthState target = state.synth;
    // With the last argument true, only parameters that differ are written, so equal patches give
    // nothing.
    EXPECT_TRUE(random::field_writes(state, target, true, true).empty());
    // Entries write to the zone selected in the state, so the selection is checked after the
    // calls: it must be what it was, whichever zones were written.
    EXPECT_EQ(state.zone, 5);
    // Without the filter each zone entry is written 16 times and each common one once: 126 * 16 +
    // 53 = 2069. The third argument adds the 32 effect parameters, giving 2101.
    EXPECT_EQ(random::field_writes(state, target, false, false).size(), 2069u);
    EXPECT_EQ(random::field_writes(state, target, true, false).size(), 2101u);
    EXPECT_EQ(state.zone, 5);

    // Two changes in zone 9 and one common one: in zone order, each stored.
    SynthState changed = target;
    changed.zones[9].pan = 3;
    changed.zones[9].osc[0].on = false;
    changed.reverb_params[7] = -5;
    const auto writes = random::field_writes(state, changed, false, true);
    // The reverb parameter is missing because the third argument is false. The switch comes before
    // the pan, although the pan was changed first, since writes follow the order of the table.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0], (random::Write{dt1(0x19, 0x11, {0}), 9}));
    EXPECT_EQ(writes[1], (random::Write{dt1(0x19, 0x0A, {3}), 9}));
    EXPECT_EQ(state.synth.zones[9].pan, 3);
    // The first call already stored the two zone changes in the mirror, so only the reverb
    // parameter still differs. Slot 7 lies at offset 0x02 + 4 * 7 = 0x1E, and a common write
    // carries no zone.
    const auto undo = random::field_writes(state, changed, true, true);
    ASSERT_EQ(undo.size(), 1u);
    EXPECT_EQ(undo[0], (random::Write{kwo_engine::dt1_nib4_biased(kwo_engine::synth_address(0x06, 0x1E), -5),
                                      std::nullopt}));
    EXPECT_EQ(state.zone, 5);
}

// The zero layout's image, with the given parameters unknown.
kwo_engine::SysexImage image_without(std::initializer_list<uint32_t> params) {
    kwo_engine::testing::FakeMachine m = kwo_engine::testing::running_machine();
    for (const uint32_t p : params) {
        const auto e = kwo_engine::locate(m.ram, p);
        EXPECT_TRUE(e);
        kwo_engine::Descriptor d = e->desc;
        // A descriptor whose maximum equals its minimum spans no range, and the image then holds
        // no known byte for that parameter.
        d.max = d.min;
        kwo_engine::testing::put_descriptor(m.ram, e->number, d);
    }
    return kwo_engine::SysexImage::read(m.ram);
}

std::vector<std::string> merged(std::vector<random::Write> writes, const kwo_engine::SysexImage& image) {
    // Coalescing looks at neighbours in the list, so the writes are sorted first and the tests may
    // pass them in any order.
    random::sort_by_address(writes);
    std::vector<std::string> out;
    for (const random::Write& w : random::coalesce(std::move(writes), image))
        out.push_back((w.zone ? std::to_string(*w.zone) : std::string("-")) + " " + hex(w.message));
    return out;
}

// Puts an expected message into the same text form as merged, with "-" for a write without a zone.
std::string line(std::optional<uint8_t> zone, const Bytes& m) {
    return (zone ? std::to_string(*zone) : std::string("-")) + " " + hex(m);
}

TEST(RandomWrites, CoalescingJoinsNeighboursOverKnownGaps) {
    const kwo_engine::SysexImage zero = image_without({});
    // 10 00 10 18 and 1B with 19 and 1A known: one message of four bytes.
    const std::vector<random::Write> pair = {{dt1(0x10, 0x1B, {0x70}), 0}, {dt1(0x10, 0x18, {0x41}), 0}};
    // The pair is given in reverse, so this also relies on the sort. The two bytes in between are
    // filled from the image, which is why they must be known: the joined message sends them again
    // with their present value.
    EXPECT_EQ(merged(pair, zero), (std::vector<std::string>{line(0, dt1(0x10, 0x18, {0x41, 0, 0, 0x70}))}));
    // With 1A (parameter 659 + 26) unknown: two.
    EXPECT_EQ(merged(pair, image_without({659 + 0x1A})),
              (std::vector<std::string>{line(0, dt1(0x10, 0x18, {0x41})), line(0, dt1(0x10, 0x1B, {0x70}))}));
    // Nothing is known in an empty image; a gap of 12 is too long.
    EXPECT_EQ(merged(pair, kwo_engine::SysexImage{}).size(), 2u);
    // From 0x00 to 0x0D the bytes 0x01 to 0x0C lie between, which makes 12. Ending at 0x0C leaves
    // 11, and that gap is still bridged.
    EXPECT_EQ(merged({{dt1(0x10, 0x00, {1}), 0}, {dt1(0x10, 0x0D, {2}), 0}}, zero).size(), 2u);
    EXPECT_EQ(merged({{dt1(0x10, 0x00, {1}), 0}, {dt1(0x10, 0x0C, {2}), 0}}, zero).size(), 1u);
    // Adjacent writes join without a gap; a different block never joins.
    EXPECT_EQ(merged({{dt1(0x10, 0x11, {1}), 0}, {dt1(0x10, 0x12, {1}), 0}, {dt1(0x11, 0x13, {1}), 1}}, zero),
              (std::vector<std::string>{line(0, dt1(0x10, 0x11, {1, 1})), line(1, dt1(0x11, 0x13, {1}))}));
    // The joined element keeps the zone of its first write.
    EXPECT_EQ(merged({{dt1(0x00, 0x4A, {1}), std::nullopt}, {dt1(0x00, 0x4B, {2}), 3}}, zero),
              (std::vector<std::string>{line(std::nullopt, dt1(0x00, 0x4A, {1, 2}))}));
}

TEST(RandomWrites, CoalescingStopsAt128BytesAndAtOverlaps) {
    const kwo_engine::SysexImage zero = image_without({});
    // Adjacent single bytes from 10 00 20 00 up: the element reaches 7F,
    // and the next write would end 129 bytes after the element's start.
    std::vector<random::Write> run;
    // Makes 127 single bytes, 0x00 to 0x7E, that join into one element. The two bytes added at
    // 0x7F would stretch it to 129, one more than allowed.
    for (uint8_t o = 0; o < 0x7F; ++o) run.push_back({dt1(0x20, o, {1}), 0});
    run.push_back({dt1(0x20, 0x7F, {1, 2}), 0});
    const auto out = merged(run, zero);
    // The write that does not fit is not split to fill up the first element; it starts a new one
    // with both its bytes.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1], line(0, dt1(0x20, 0x7F, {1, 2})));
    // A write inside the element before it (a3 < b3 + |D|) stays apart,
    // and writes to the same address keep their order.
    EXPECT_EQ(
        merged({{dt1(0x10, 0x28, {0, 1, 2, 3}), 0}, {dt1(0x10, 0x2A, {9}), 0}}, zero),
        (std::vector<std::string>{line(0, dt1(0x10, 0x28, {0, 1, 2, 3})), line(0, dt1(0x10, 0x2A, {9}))}));
    // The zones 1 and 2 serve as tags that show the order. The later write to an address has to be
    // sent last, or the older value would win.
    EXPECT_EQ(merged({{dt1(0x10, 0x07, {5}), 1}, {dt1(0x10, 0x07, {6}), 2}}, zero),
              (std::vector<std::string>{line(1, dt1(0x10, 0x07, {5})), line(2, dt1(0x10, 0x07, {6}))}));
}

TEST(RandomWrites, SortingIsByTheUnsignedBigEndianAddress) {
    std::vector<random::Write> w = {{dt1(0x60, 0x01, {1}), 0},
                                    {dt1(0x00, 0x7F, {1}), std::nullopt},
                                    {dt1(0x10, 0x00, {1}), 0},
                                    {dt1(0x02, 0x00, {1}), std::nullopt}};
    // The block byte outranks the offset, so 00 7F comes before 02 00 despite its larger last
    // byte. Writes with and without a zone are sorted together.
    random::sort_by_address(w);
    std::vector<std::array<uint8_t, 4>> got;
    for (const auto& x : w) got.push_back(random::dt1_address(x));
    EXPECT_EQ(got, (std::vector<std::array<uint8_t, 4>>{
                       {0x10, 0, 0x00, 0x7F}, {0x10, 0, 0x02, 0}, {0x10, 0, 0x10, 0}, {0x10, 0, 0x60, 1}}));
}

}  // namespace
}  // namespace pages_test
