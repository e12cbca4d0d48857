// The card data-set messages an edit queues, the display texts, and the two
// cards' static parameter descriptions.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "plugin/native_ui/card.h"
#include "plugin/native_ui/card/md1/params.h"
#include "plugin/native_ui/card/md2/params.h"
#include "plugin/tests/cards/support/card_support.h"

namespace card_test {
namespace {

using namespace kwo_plugin::native_ui;
using card::CardUiState;
using card::Param;
using card::Show;
namespace md1 = card::md1::params;
namespace md2 = card::md2::params;

// Kinds 0 and 1 get a zero-filled image of the card's own length; a higher kind leaves the state
// without a card. Starting from zeros, the bytes a test writes stand out in the image.
CardUiState holding(uint8_t kind, std::shared_ptr<const Clock> clock) {
    CardUiState s(std::move(clock));
    if (kind <= card::KIND_MD2)
        s.sync_from_engine(complete_image(kind, Bytes(card::image_length(kind), 0), 1), false);
    return s;
}

// Each case: a state holding an all-zero complete image of the kind (or no
// card), `first` written and a program change when asked, then `offset` and
// `bytes`; the message the last write queued ("" for none).
TEST(CardMessages, WhatAWriteQueues) {
    struct Case {
        const char* name;
        uint8_t kind;
        // Leaves its bytes in the image and its message in last_message, so a case can show which
        // of the two the next write is compared with.
        std::optional<std::pair<size_t, Bytes>> first;
        bool program_change;
        size_t offset;
        Bytes bytes;
        // The offset travels in seven-bit groups: 388 is 3 * 128 + 4, hence 03 04. The byte before
        // F7 brings the sum of address and data to a multiple of 128: for 50 at 13, 128 - (13 +
        // 50) = 65, which is 41 hex.
        const char* queued;
    };
    // With two bytes, offset + size wraps round to 1, which looks well inside the image. A bounds
    // check relying on that sum would let the write land far outside the buffer.
    constexpr size_t HUGE_OFFSET = std::numeric_limits<size_t>::max();
    // clang-format off
    const Case cases[] = {
        {"MD-1 50 at 13", 0, {}, false, 13, {50}, "F0 41 00 14 12 00 00 0D 32 41 F7"},
        {"the same write again at once", 0, {{13, {50}}}, false, 13, {50}, ""},
        {"another value at the same offset", 0, {{13, {50}}}, false, 13, {51}, "F0 41 00 14 12 00 00 0D 33 40 F7"},
        {"MD-2 at 388 addresses 10 00 03 04", 1, {}, false, 388, {5}, "F0 41 10 00 00 0D 12 10 00 03 04 05 64 F7"},
        {"after a program change the same write is queued", 0, {{13, {50}}}, true, 13, {50},
         "F0 41 00 14 12 00 00 0D 32 41 F7"},
        {"MD-1 offset 447 with two bytes", 0, {}, false, 447, {1, 2}, ""},
        {"MD-1 offset 446 with two bytes ends at the image's end", 0, {}, false, 446, {1, 2},
         "F0 41 00 14 12 00 03 3E 01 02 3C F7"},
        {"an offset whose sum with the length wraps", 0, {}, false, HUGE_OFFSET, {1, 2}, ""},
        {"no card", 2, {}, false, 0, {1}, ""},
    };
    // clang-format on
    auto clock = std::make_shared<ManualClock>();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CardUiState s = holding(c.kind, clock);
        Actions actions;
        if (c.first) s.set_bytes(actions, c.first->first, c.first->second);
        if (c.program_change) {
            // The image still holds 50 at offset 13 after this, yet the same write is queued
            // again. A repeat is therefore recognised by the last message, which the program
            // change clears, and not by the bytes in the image.
            EXPECT_TRUE(s.program_change(actions, 3));
        }
        const Bytes before = s.image;
        actions.clear();
        s.set_bytes(actions, c.offset, c.bytes);
        const std::vector<Bytes> queued = messages(actions);
        if (*c.queued == 0) {
            EXPECT_TRUE(queued.empty());
            // The repeated write is left out here: it is dropped as a duplicate, not refused for
            // its offset or for want of a card.
            if (!c.first) {
                EXPECT_EQ(s.image, before) << "a refused write changes nothing";
            }
        } else {
            // ASSERT rather than EXPECT, because the lines below index queued[0], which is
            // undefined on an empty vector.
            ASSERT_EQ(queued.size(), 1u);
            EXPECT_EQ(hex_message(queued[0]), c.queued);
            EXPECT_EQ(s.last_message, queued[0]);
            EXPECT_TRUE(
                std::equal(c.bytes.begin(), c.bytes.end(), s.image.begin() + std::ptrdiff_t(c.offset)));
            EXPECT_EQ(s.edit_stamp, clock->now());
        }
    }
}

TEST(CardMessages, AProgramChangeClearsTheEditAndIsRefusedDuringARun) {
    auto clock = std::make_shared<ManualClock>();
    CardUiState s = holding(0, clock);
    Actions actions;
    s.set_bytes(actions, 13, Bytes{50});
    s.undo_image = Bytes(448, 1);
    actions.clear();
    // A MIDI data byte may not have its top bit set, so 0x85 is masked to seven bits: 0x85 & 0x7F
    // = 0x05, sent after the status byte C0.
    EXPECT_TRUE(s.program_change(actions, 0x85));
    ASSERT_EQ(messages(actions).size(), 1u);
    EXPECT_EQ(messages(actions)[0], (Bytes{0xC0, 0x05}));
    EXPECT_FALSE(s.undo_image || s.edit_stamp);
    EXPECT_TRUE(s.last_message.empty());

    CardUiState none(clock);
    actions.clear();
    EXPECT_TRUE(none.program_change(actions, 1)) << "no card: still queued";
    EXPECT_EQ(messages(actions).size(), 1u);

    // The earlier program change emptied the undo image. Without filling it again, the last check
    // could not tell a refusal that leaves it alone from a change that clears it.
    s.undo_image = Bytes(448, 1);
    s.begin_run(0, false, Bytes(448, 2), clock->now());
    actions.clear();
    EXPECT_FALSE(s.program_change(actions, 4));
    EXPECT_TRUE(actions.empty());
    EXPECT_TRUE(s.undo_image.has_value());
}

// ---- texts ----

TEST(CardTexts, EveryFormAndItsEdges) {
    static constexpr std::array<const char*, 3> NAMES = {"A", "B", "C"};
    // Wraps a Show as a function so that it fits the same table column as plain functions such as
    // bias_text. The inner lambda captures a copy, since the parameter `show` is gone once text
    // returns.
    const auto text = [](Show show) { return [show](int32_t v) { return show.text(v); }; };
    struct Case {
        const char* what;
        std::function<std::string(int32_t)> format;
        // Signed, because notes may fall below 0. They count twelve to an octave from C-1 at 0,
        // rounding down: 13 is C#0, -1 is B-2 and -13 is B-3. Division towards zero would put -1
        // in the wrong octave.
        int32_t v;
        // Note adds its base: 36 + 60 = 96, which is C7. Signed subtracts its centre and puts a
        // plus sign above 0: 70 - 64 gives +6. bias_text starts its notes again at 64, with > in
        // place of <.
        const char* shown;
    };
    // clang-format off
    const Case cases[] = {
        {"plain", text({}), 42, "42"},
        {"signed 64 at 64", text({Show::Signed{64}}), 64, "0"},
        {"signed 64 above", text({Show::Signed{64}}), 70, "+6"},
        {"signed 64 below", text({Show::Signed{64}}), 60, "-4"},
        {"offset 1", text({Show::Offset{1}}), 0, "1"},
        {"note 24 of 0", text({Show::Note{24}}), 0, "C1"},
        {"note 0 of 60", text({Show::Note{0}}), 60, "C4"},
        {"note 0 of 0", text({Show::Note{0}}), 0, "C-1"},
        {"note 0 of -1", text({Show::Note{0}}), -1, "B-2"},
        {"note 0 of -13", text({Show::Note{0}}), -13, "B-3"},
        {"note 0 of 13", text({Show::Note{0}}), 13, "C#0"},
        {"coarse 72", text({Show::Note{24}}), 72, "C7"},
        {"split 0", text({Show::Note{36}}), 0, "C2"},
        {"split 60", text({Show::Note{36}}), 60, "C7"},
        {"names in range", text({Show::Names{NAMES}}), 2, "C"},
        {"names beyond the list", text({Show::Names{NAMES}}), 3, "3"},
        {"names below the list", text({Show::Names{NAMES}}), -1, "-1"},
        {"custom", [](int32_t v) { return md2::OSCILLATORS[0].formant_kf.show.text(v); }, 84, "+200"},
        {"bias point 0", md1::bias_text, 0, "<A1"},
        {"bias point 63", md1::bias_text, 63, "<C7"},
        {"bias point 64", md1::bias_text, 64, ">A1"},
        {"bias point 127", md1::bias_text, 127, ">C7"},
        {"x10 of 44", [](int32_t v) { return md2::signed_x10(uint8_t(v)); }, 44, "-200"},
        {"x10 of 64", [](int32_t v) { return md2::signed_x10(uint8_t(v)); }, 64, "0"},
        {"x10 of 63", [](int32_t v) { return md2::signed_x10(uint8_t(v)); }, 63, "-10"},
        {"x10 of 84", [](int32_t v) { return md2::signed_x10(uint8_t(v)); }, 84, "+200"},
        {"algorithm 0", md2::algorithm_text, 0, "01"},
        {"algorithm 11", md2::algorithm_text, 11, "12"},
    };
    // clang-format on
    for (const Case& c : cases) EXPECT_EQ(c.format(c.v), c.shown) << c.what;
}

TEST(CardTexts, TempoAndNames) {
    struct Case {
        const char* what;
        // Four nibbles, highest first: 0, 4, 11, 0 is 4 * 256 + 11 * 16 = 1200 tenths. The high
        // half of each byte is ignored, so 0x74 counts as 4.
        std::array<uint8_t, 4> bytes;  // at 13
        uint16_t tempo;
        const char* shown;
    };
    const Case cases[] = {
        {"0 0 0 0 clamps to 20.0", {0, 0, 0, 0}, 200, "20.0"},
        {"0 4 11 0", {0, 4, 11, 0}, 1200, "120.0"},
        {"only the low nibbles count", {0x30, 0x74, 0x4B, 0x50}, 1200, "120.0"},
        {"above 2500 clamps", {0, 15, 15, 15}, 2500, "250.0"},
    };
    auto clock = std::make_shared<ManualClock>();
    for (const Case& c : cases) {
        Bytes image(654, 0);
        std::copy(c.bytes.begin(), c.bytes.end(), image.begin() + 13);
        EXPECT_EQ(md2::tempo(image), c.tempo) << c.what;
        EXPECT_EQ(md2::tempo_text(md2::tempo(image)), c.shown) << c.what;
    }
    EXPECT_EQ(md2::tempo(Bytes(14, 0x01)), 2500) << "missing bytes read 0: 0x1000 clamps to the maximum";
    EXPECT_EQ(md2::tempo(Bytes(13, 0x7F)), 200) << "no tempo bytes at all";

    CardUiState s = holding(1, clock);
    Actions actions;
    const uint8_t tempo_120[] = {0, 4, 11, 0};
    s.set_bytes(actions, 13, tempo_120);
    actions.clear();
    // 1200 + 10 = 1210 is 0x4BA, which goes out as 00 04 0B 0A in one message and not as one
    // message for each nibble.
    md2::set_tempo(s, actions, md2::tempo(s.image) + 10);
    ASSERT_EQ(messages(actions).size(), 1u);
    EXPECT_EQ(hex_message(messages(actions)[0]), "F0 41 10 00 00 0D 12 10 00 00 0D 00 04 0B 0A 4A F7");
    actions.clear();
    md2::set_tempo(s, actions, 1210);
    EXPECT_TRUE(actions.empty()) << "the tempo shown";
    md2::set_tempo(s, actions, 99999);
    EXPECT_EQ(md2::tempo(s.image), 2500);

    Bytes image(654, 0);
    std::fill(image.begin() + 1, image.begin() + 13, 0x20);
    EXPECT_EQ(md2::patch_name(image), "UNNAMED") << "twelve blanks";
    const char name[] = "VOC\x01TEST";
    // Eight characters are copied without the literal's closing 0, so the blanks after them remain
    // and have to be trimmed. The byte 0x01 shows as a blank; its escape ends at T, which is no
    // hex digit.
    std::copy(name, name + 8, image.begin() + 1);
    EXPECT_EQ(md2::patch_name(image), "VOC TEST");
    image[5] = 0;
    EXPECT_EQ(md2::patch_name(image), "VOC") << "a 0 at offset 5 ends the name after four";
    EXPECT_EQ(md2::patch_name(Bytes(1, 0)), "UNNAMED");

    Bytes k44(448, 0);
    // These names use their own codes, not ASCII: 1 is A, 27 is a, 53 is the digit 1, 62 is the
    // digit 0 and 63 is the hyphen. The zeros after them add nothing to the name.
    const uint8_t codes[] = {11, 62, 62, 63, 27, 53};  // K00-a1
    std::copy(std::begin(codes), std::end(codes), k44.begin() + 384);
    EXPECT_EQ(md1::patch_name(k44), "K00-a1");
    k44[320] = 12;
    EXPECT_EQ(md1::tone_name(k44, 1), "L");
    EXPECT_EQ(md1::tone_name(k44, 0), "");
    EXPECT_EQ(md1::patch_name(Bytes(390, 1)), "AAAAAA") << "fewer codes in a short image";
}

// ---- the static descriptions ----

struct Described {
    // More than a label for failures: the ranges test reads the card's kind back from the "MD-2"
    // prefix, so an entry without it would be checked against the other card.
    std::string where;
    Param param;
};

std::vector<Described> every_description() {
    std::vector<Described> out;
    // Offsets in a table may be relative to a block, so that one table serves several blocks. The
    // base is added to a copy, which leaves the shared table unchanged.
    const auto add = [&](uint8_t kind, const char* table, const card::Labelled& l, size_t base) {
        Param p = l.param;
        p.offset += base;
        out.push_back({std::string(kind ? "MD-2 " : "MD-1 ") + table + " " + l.label, p});
    };
    for (unsigned t = 0; t < 2; ++t)
        for (unsigned q = 0; q < 2; ++q)
            for (const auto& l : md1::PARTIAL) add(0, "partial", l, md1::partial_base(t, q));
    for (unsigned t = 0; t < 2; ++t)
        for (const auto& l : md1::COMMON) add(0, "common", l, md1::common_base(t));
    for (const auto& l : md1::PATCH) add(0, "patch", l, 0);
    for (const auto& l : md2::COMMON) add(1, "common", l, 0);
    for (const auto& l : md2::CARRIER) add(1, "carrier", l, 0);
    for (const auto& l : md2::GROWL_EQ_AMP) add(1, "growl/eq/amp", l, 0);
    for (const auto& l : md2::MODULATOR) add(1, "modulator", l, 0);
    for (const auto& l : md2::VOCODER) add(1, "vocoder", l, 0);
    // Oscillators are structs with named fields, not lists of labelled parameters, so the offset
    // identifies an entry. The switch and the fine tuning are optional and are added only where
    // present.
    for (const auto& o : md2::OSCILLATORS) {
        for (const Param* p : {&o.level, &o.pan, &o.pitch, &o.glide, &o.pulse_width, &o.sub, &o.sub_level,
                               &o.detune, &o.formant_style, &o.formant, &o.formant_kf, &o.vibrato})
            out.push_back({"MD-2 oscillator " + std::to_string(p->offset), *p});
        if (o.osc_switch) out.push_back({"MD-2 oscillator switch", *o.osc_switch});
        if (o.fine) out.push_back({"MD-2 oscillator fine", *o.fine});
    }
    for (const auto& fx : md2::FX_BLOCKS) {
        out.push_back({std::string("MD-2 ") + fx.label + " switch", fx.switch_param});
        out.push_back({std::string("MD-2 ") + fx.label + " type", fx.type});
        out.push_back({std::string("MD-2 ") + fx.label + " level", fx.level});
        for (const auto& l : fx.sends)
            out.push_back({std::string("MD-2 ") + fx.label + " " + l.label, l.param});
    }
    return out;
}

TEST(CardDescriptions, RangesDefaultsNamesAndOffsetsHold) {
    const auto all = every_description();
    // Fixing the total keeps a table that lost entries from passing with less to check. The 26 are
    // two oscillators of 12 fields plus one switch and one fine; the 12 are three effect blocks of
    // 3 plus three sends.
    EXPECT_EQ(all.size(), 4 * 54 + 2 * 37 + 21 + 13 + 9 + 17 + 10 + 11 + 26 + 12u);
    for (const Described& d : all) {
        SCOPED_TRACE(d.where);
        const Param& p = d.param;
        EXPECT_LE(p.min, p.max);
        EXPECT_LE(p.max, 127);
        EXPECT_GE(p.default_value, p.min);
        EXPECT_LE(p.default_value, p.max);
        const uint8_t kind = d.where.starts_with("MD-2") ? 1 : 0;
        EXPECT_TRUE(card::in_section(kind, p.offset)) << "offset " << p.offset;
        if (const auto* n = std::get_if<Show::Names>(&p.show.form)) {
            // Names are looked up by the stored value counted from 0, so the list needs max + 1
            // entries even where min is above 0. One too few would show the highest value as a
            // bare number.
            EXPECT_EQ(n->names.size(), size_t(p.max) + 1) << "a name for every stored value";
        }
    }
}

TEST(CardDescriptions, ListsAndTablesAsTheMapsGiveThem) {
    EXPECT_EQ(md1::KEY_MODES.size(), 9u);
    EXPECT_EQ(md1::PITCH_KEYFOLLOW.size(), 17u);
    EXPECT_EQ(md1::FILTER_KEYFOLLOW.size(), 15u);
    EXPECT_STREQ(md1::FILTER_KEYFOLLOW.back(), "2");
    EXPECT_EQ(md1::LFO_SELECT.size(), 6u);
    EXPECT_EQ(md1::LOW_FREQUENCIES.size(), 16u);
    EXPECT_EQ(md1::HIGH_FREQUENCIES.size(), 22u);
    EXPECT_EQ(md2::FORMANT_STYLES.size(), 11u);
    EXPECT_EQ(md2::FORMANT_TYPES.size(), 16u);
    EXPECT_EQ(md2::EQ_FREQUENCIES.size(), 27u);
    EXPECT_EQ(md2::Q_NAMES.size(), 6u);
    EXPECT_EQ(md2::EQ_FREQUENCY_HZ[13], 1000.0f);
    EXPECT_EQ(md2::Q_VALUES[1], 0.7f);
    // Each offset equals the entry's index, so a gap or a reordering in the table shows up here.
    for (size_t i = 0; i < md1::PARTIAL.size(); ++i) EXPECT_EQ(md1::PARTIAL[i].param.offset, i);
    EXPECT_EQ(md1::STRUCTURES[3].partial1, 'P');
    EXPECT_TRUE(md1::STRUCTURES[3].ring);
    EXPECT_EQ(md1::STRUCTURES[4].partial2, 'P');
    const auto& osc2 = md2::OSCILLATORS[1];
    EXPECT_EQ(osc2.pitch.offset, 415u);
    EXPECT_EQ(osc2.glide.offset, 418u);
    EXPECT_EQ(osc2.vibrato.offset, 426u);
    ASSERT_TRUE(osc2.osc_switch && osc2.fine);
    EXPECT_EQ(osc2.osc_switch->offset, 410u);
    EXPECT_FALSE(md2::OSCILLATORS[0].fine.has_value());
    EXPECT_EQ(md2::OSCILLATORS[0].formant_kf.show.text(44), "-200");
    EXPECT_EQ(md2::FX_BLOCKS[0].sends.size(), 2u);
    EXPECT_EQ(md2::FX_BLOCKS[1].sends[0].param.offset, 184u);
    EXPECT_TRUE(md2::FX_BLOCKS[2].sends.empty());
    EXPECT_EQ(md2::VOICE_MODE.offset, 388u);
    EXPECT_EQ(md2::FORMANT_TYPE.offset, 652u);
    EXPECT_EQ(md2::EQ2_FREQ.default_value, 19);
}

// The byte widgets' mapping: read, clamp; on a change clamp, mask, one write.
TEST(CardDescriptions, TheByteWidgetsValueMapping) {
    auto clock = std::make_shared<ManualClock>();
    CardUiState s = holding(0, clock);
    const Param key_mode = md1::PATCH[0].param;
    // Set directly, so that the image holds a value write_value would have limited: the nine modes
    // end at 8.
    s.image[402] = 9;
    EXPECT_EQ(card::read_value(s, key_mode), 8) << "above the maximum shows the maximum";
    EXPECT_EQ(key_mode.show.text(card::read_value(s, key_mode)), "SEP-S");
    Param beyond = md2::OSCILLATORS[0].pitch;  // 60..68
    beyond.offset = 5000;
    EXPECT_EQ(card::read_value(s, beyond), 60) << "beyond the image: 0, clamped";
    Actions actions;
    card::write_value(s, actions, beyond, 64);
    EXPECT_TRUE(actions.empty()) << "never written beyond the image";
    card::write_value(s, actions, key_mode, 200);
    ASSERT_EQ(messages(actions).size(), 1u);
    EXPECT_EQ(s.image[402], 8);
    card::write_value(s, actions, key_mode, 8);
    EXPECT_EQ(messages(actions).size(), 1u) << "a control held at one value queues nothing more";
    // The byte at offset 0 is already 0 and -5 is limited to 0, yet a second message is queued:
    // only a repeat of the last message is dropped, not a write that leaves the image as it was.
    card::write_value(s, actions, md1::PARTIAL[0].param, -5);
    EXPECT_EQ(s.image[0], 0);
    EXPECT_EQ(messages(actions).size(), 2u);
}

TEST(CardDescriptionsDeathTest, AParameterWithItsMinimumAboveItsMaximumStops) {
    auto clock = std::make_shared<ManualClock>();
    CardUiState s = holding(0, clock);
    const Param broken{Show{}, 0, 10, 5, 0};
    // The call runs in a child process, so the stop ends that process and not the test program.
    // "internal error" has to appear in its error output.
    EXPECT_DEATH((void)card::read_value(s, broken), "internal error");
}

}  // namespace
}  // namespace card_test
