// The VST3 form's parameter numbering and scaling: the seven parameters'
// normalised values in double precision, and the hidden MIDI parameters.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <variant>

#include "plugin/midi.h"
#include "plugin/params.h"
#include "plugin/vst3/param_map.h"

namespace {

using namespace kwo_plugin;
using namespace kwo_plugin::vst3;

// A host saves the normalised value and shows the plain one: the plain
// values a user sets must come back exactly, or "-7.25" saves as
// "-7.2499999".
TEST(Vst3ParamScale, PlainValuesComeBackExactly) {
    framework::ParamSet set;
    for (const framework::ParamRef& param : set.list()) {
        Range r = range_of(param);
        const bool stepped = r.steps > 0;
        SCOPED_TRACE(std::visit([](auto* p) { return p->id(); }, param));
        if (stepped) {
            for (int v = int(r.min); v <= int(r.max); ++v)
                EXPECT_EQ(plain_of(r.min, r.max, normalized_of(r.min, r.max, v), true), double(v));
        } else {
            // Quarter steps exactly; any tenth at least as the 32-bit value
            // the state document keeps.
            for (double v = r.min; v <= r.max; v += 0.25)
                EXPECT_EQ(plain_of(r.min, r.max, normalized_of(r.min, r.max, v), false), v);
            for (int tenth = int(r.min * 10); tenth <= int(r.max * 10); ++tenth) {
                float v = float(tenth) / 10.0f;
                EXPECT_EQ(float(plain_of(r.min, r.max, normalized_of(r.min, r.max, v), false)), v);
            }
        }
    }
}

TEST(Vst3ParamScale, StepsClampingAndNotANumber) {
    struct Case {
        double min, max, normalized;
        bool stepped;
        double plain;
    };
    const Case cases[] = {
        {0, 127, 0.5, true, 64},          // 63.5 rounds half away from zero
        {0, 127, 0.4999, true, 63},       // the nearest step
        {0, 127, 1.5, true, 127},         // clamped
        {0, 127, -0.5, true, 0},
        {-12, 12, NAN, false, -12},       // not a number: the minimum
        {-12, 12, 0.5, false, 0},
        {-12, 12, 2.0, false, 12},
    };
    for (const Case& c : cases)
        EXPECT_EQ(plain_of(c.min, c.max, c.normalized, c.stepped), c.plain)
            << c.min << " to " << c.max << " at " << c.normalized;
    EXPECT_EQ(normalized_of(-12, 12, 99.0), 1.0);
    EXPECT_EQ(normalized_of(-12, 12, -99.0), 0.0);
    EXPECT_EQ(normalized_of(-12, 12, NAN), 0.0);
    EXPECT_EQ(normalized_of(5, 5, 5), 0.0);  // an empty range
}

TEST(Vst3ParamScale, RangesAsTheHostSeesThem) {
    framework::ParamSet set;
    Range input = range_of(&set.input);
    EXPECT_EQ(input.min, -12.0);
    EXPECT_EQ(input.max, 12.0);
    EXPECT_EQ(input.default_value, 0.0);
    EXPECT_EQ(input.steps, 0);
    Range pad = range_of(&set.pad_x);
    EXPECT_EQ(pad.min, 0.0);
    EXPECT_EQ(pad.max, 127.0);
    EXPECT_EQ(pad.default_value, 64.0);
    EXPECT_EQ(pad.steps, 127);
}

// Every channel's controllers have ids of their own, which come back as the
// same controller, stay clear of bit 31 and of the seven parameters' ids.
TEST(Vst3MidiParams, IdsAreDistinctAndReadBack) {
    framework::ParamSet set;
    std::set<uint32_t> seven;
    for (const framework::ParamRef& param : set.list())
        seven.insert(std::visit([](auto* p) { return p->host_id(); }, param));
    std::set<uint32_t> seen;
    for (int32_t channel = 0; channel < 16; ++channel)
        for (int32_t controller = 0; controller < 130; ++controller) {
            auto id = midi_param_id(channel, controller);
            ASSERT_TRUE(id) << channel << "/" << controller;
            EXPECT_EQ(*id & 0x8000'0000u, 0u);
            EXPECT_FALSE(seven.contains(*id));
            EXPECT_TRUE(seen.insert(*id).second);
            auto back = midi_controller_of(*id);
            ASSERT_TRUE(back);
            EXPECT_EQ(*back, (MidiController{uint8_t(channel), uint8_t(controller)}));
        }
    EXPECT_EQ(seen.size(), MIDI_PARAM_COUNT);
    for (uint32_t id : seven) EXPECT_FALSE(midi_controller_of(id)) << id;
    EXPECT_FALSE(midi_controller_of(MIDI_PARAM_BASE - 1));
    EXPECT_FALSE(midi_controller_of(MIDI_PARAM_BASE + MIDI_PARAM_COUNT));
}

TEST(Vst3MidiParams, OutOfRangeIsNotMapped) {
    struct Case {
        int32_t channel, controller;
    };
    for (Case c : {Case{16, 7}, Case{-1, 7}, Case{0, -1}, Case{0, 130}, Case{0, 131}})
        EXPECT_FALSE(midi_param_id(c.channel, c.controller)) << c.channel << "/" << c.controller;
}

// A hidden parameter's change becomes the channel message of its controller
// at its sample, with the value's full range.
TEST(Vst3MidiParams, ChangesBecomeTheirMessages) {
    struct Case {
        uint8_t channel, controller;
        double value;
        midi::Message message;
    };
    const Case cases[] = {
        {1, 7, 1.0, {{0xB1, 0x07, 0x7F}, 3}},   // control change
        {0, 0, 0.0, {{0xB0, 0x00, 0x00}, 3}},
        {15, 127, 0.5, {{0xBF, 0x7F, 0x40}, 3}},
        {2, CHANNEL_PRESSURE, 1.0, {{0xD2, 0x7F, 0x00}, 2}},
        {0, PITCH_BEND, 0.5, {{0xE0, 0x00, 0x40}, 3}},  // the centre, 8,192
        {3, PITCH_BEND, 1.0, {{0xE3, 0x7F, 0x7F}, 3}},
        {0, 7, 2.0, {{0xB0, 0x07, 0x7F}, 3}},   // clamped
        {0, 7, NAN, {{0xB0, 0x07, 0x00}, 3}},
    };
    for (const Case& c : cases) {
        midi::NoteEvent e = midi_event({c.channel, c.controller}, c.value, 123);
        EXPECT_EQ(e.time, 123u);
        auto message = midi::encode(e);
        ASSERT_TRUE(message) << int(c.controller);
        EXPECT_EQ(*message, c.message) << int(c.channel) << "/" << int(c.controller) << " at " << c.value;
    }
    EXPECT_EQ(midi_default({0, PITCH_BEND}), 0.5);
    EXPECT_EQ(midi_default({0, 7}), 0.0);
    EXPECT_EQ(midi_max({0, PITCH_BEND}), 16'383u);
    EXPECT_EQ(midi_max({0, CHANNEL_PRESSURE}), 127u);
    EXPECT_EQ(midi_title({0, 7}), "Ch 1 CC 7");
    EXPECT_EQ(midi_title({15, PITCH_BEND}), "Ch 16 Pitch Bend");
}

}  // namespace
