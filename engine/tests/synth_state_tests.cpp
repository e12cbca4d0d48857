// The synth state reader over a machine laid out like the running OS.
#include <gtest/gtest.h>

#include <functional>

#include "engine/synth_state.h"
#include "fixture.h"

namespace kwo_engine {
namespace {

using testing::FakeMachine;
using testing::running_machine;
using testing::set_raw;
using testing::set_value;

// Uses EXPECT_TRUE because gtest's ASSERT macros need a function that returns void. When the
// reader gives no record, the failure is logged and a default SynthState comes back, so the caller
// goes on with neutral values instead of dereferencing an empty optional.
SynthState read(const FakeMachine& m) {
    auto s = SynthState::read_from_machine(m);
    EXPECT_TRUE(s);
    return s ? *s : SynthState{};
}

// One row says: write value into param under base, read the state, and expect expected in the
// named member. expected differs from value where the reader limits the field; the tempo rows
// write 3000 and 5 and expect 2500 and 200. base has to match the block that holds the parameter,
// because the zones use the same parameter numbers and differ by base alone.
struct FieldCase {
    const char* what;
    uint32_t base;
    uint32_t param;
    int32_t value;  // signed value: the raw field is value + bias
    // Both functions reach the same member. get widens it to int32_t so that switches and numbers
    // compare alike, and copy moves just that member between two states, which is how the test
    // isolates a single field.
    struct Field {
        std::function<int32_t(const SynthState&)> get;
        std::function<void(const SynthState& from, SynthState& to)> copy;
    } field;
    int32_t expected;
};

// Carries no state of its own. It exists so that the Common and Zone tables below can both be
// instantiated over one TEST_P body.
class Fields : public ::testing::TestWithParam<FieldCase> {};

// Reads the machine on either side of a single parameter write. The first read is the baseline;
// the second must show the expected value, differ from the baseline in that one member, and carry
// a changed image. A reader that took a member from a neighbouring parameter would fail on the
// value or on the comparison of the rest.
TEST_P(Fields, ReadFromTheirParameterAlone) {
    const FieldCase& c = GetParam();
    FakeMachine m = running_machine();
    testing::poison_patch(m.ram);
    // The field's own bits start out different from the value written.
    auto entry = locate(m.ram, c.param);
    ASSERT_TRUE(entry);
    // Picks a raw start value that can't equal the one about to be written: 1 when value plus bias
    // is 0, otherwise 0. For coarse at -60 with bias 64 the target raw is 4, so the field starts
    // at 0. Without this step the leftover bits might already match, and the image comparison at
    // the end would see no change.
    set_raw(m.ram, c.base, c.param, static_cast<uint32_t>(c.value + entry->desc.bias) == 0 ? 1 : 0);
    const SynthState before = read(m);
    set_value(m.ram, c.base, c.param, c.value);
    const SynthState s = read(m);
    EXPECT_EQ(c.field.get(s), c.expected) << c.what;
    // Every other field keeps the value it had.
    SynthState only_this = before;
    c.field.copy(s, only_this);
    // The casts compare the SynthParams part alone. Comparing whole states would bring in the
    // images, which must differ here. only_this is the baseline with the tested member taken from
    // the second read, so equality means that no other member moved.
    EXPECT_TRUE(static_cast<const SynthParams&>(only_this) == static_cast<const SynthParams&>(s))
        << c.what << ": another field changed too";
    // Dereferences both pointers to compare contents; the pointers differ after two reads even
    // when nothing changed. The image must change for limited values too: 3000 and 2500 give
    // different raw tempos, whatever the member is clamped to.
    EXPECT_NE(*before.sysex, *s.sysex) << c.what << ": the image must see the change too";
}

// Builds get and copy from one member expression, so a row can't read one member and copy another.
// The lambdas capture nothing, and the macro is undefined after the tables because its name is so
// short.
#define F(expr)                                                         \
    FieldCase::Field {                                                  \
        [](const SynthState& s) -> int32_t { return s.expr; },          \
            [](const SynthState& f, SynthState& t) { t.expr = f.expr; } \
    }
// clang-format off
INSTANTIATE_TEST_SUITE_P(Common, Fields, ::testing::Values(
    FieldCase{"tempo", PATCH_COMMON_BASE, 282, 1205, F(tempo), 1205},
    FieldCase{"tempo too high", PATCH_COMMON_BASE, 282, 3000, F(tempo), 2500},
    FieldCase{"tempo too low", PATCH_COMMON_BASE, 282, 5, F(tempo), 200},
    FieldCase{"category", PATCH_COMMON_BASE, 271, 9, F(category), 9},
    FieldCase{"coarse clamps", PATCH_COMMON_BASE, 272, -60, F(coarse), -48},
    FieldCase{"fine", PATCH_COMMON_BASE, 273, 33, F(fine), 33},
    FieldCase{"octave clamps", PATCH_COMMON_BASE, 274, 5, F(octave), 3},
    FieldCase{"poly", PATCH_COMMON_BASE, 275, 1, F(poly), 1},
    FieldCase{"legato", PATCH_COMMON_BASE, 276, 1, F(legato), 1},
    FieldCase{"portamento", PATCH_COMMON_BASE, 277, 1, F(portamento), 1},
    FieldCase{"porta time", PATCH_COMMON_BASE, 280, 99, F(porta_time), 99},
    FieldCase{"bend up clamps", PATCH_COMMON_BASE, 286, 60, F(bend_up), 48},
    FieldCase{"bend down", PATCH_COMMON_BASE, 287, 12, F(bend_down), 12},
    FieldCase{"mfx on", PATCH_COMMON_BASE, 288, 1, F(mfx_on), 1},
    FieldCase{"chorus on", PATCH_COMMON_BASE, 289, 1, F(chorus_on), 1},
    FieldCase{"reverb on", PATCH_COMMON_BASE, 290, 1, F(reverb_on), 1},
    FieldCase{"first common value", PATCH_COMMON_BASE, 292, 17, F(common_values[0]), 17},
    FieldCase{"last common value", PATCH_COMMON_BASE, 306, 101, F(common_values[14]), 101},
    FieldCase{"matrix source", PATCH_COMMON_BASE, 333, 7, F(matrix[0].source), 7},
    FieldCase{"matrix depth 1", PATCH_COMMON_BASE, 335, -63, F(matrix[0].depth_1), -63},
    FieldCase{"last matrix destination 2", PATCH_COMMON_BASE, 336 + 35, 44, F(matrix[7].destination_2), 44},
    FieldCase{"last matrix depth 2", PATCH_COMMON_BASE, 337 + 35, 21, F(matrix[7].depth_2), 21},
    FieldCase{"mfx type clamps", MFX_BASE, 375, 50, F(mfx_type), 41},
    FieldCase{"mfx level", MFX_BASE, 376, 90, F(mfx_level), 90},
    FieldCase{"mfx chorus send", MFX_BASE, 377, 91, F(mfx_chorus_send), 91},
    FieldCase{"mfx reverb send", MFX_BASE, 378, 92, F(mfx_reverb_send), 92},
    FieldCase{"mfx param 1", MFX_BASE, 379, -1234, F(mfx_params[0]), -1234},
    FieldCase{"mfx param 16", MFX_BASE, 379 + 60, 32767, F(mfx_params[15]), 32767},
    FieldCase{"chorus type", CHORUS_BASE, 508, 8, F(chorus_type), 8},
    FieldCase{"chorus level", CHORUS_BASE, 509, 70, F(chorus_level), 70},
    FieldCase{"chorus reverb send", CHORUS_BASE, 510, 71, F(chorus_reverb_send), 71},
    FieldCase{"chorus param 8", CHORUS_BASE, 511 + 28, -32000, F(chorus_params[7]), -32000},
    FieldCase{"reverb type clamps", REVERB_BASE, 560, 15, F(reverb_type), 9},
    FieldCase{"reverb level", REVERB_BASE, 561, 72, F(reverb_level), 72},
    FieldCase{"reverb param 3", REVERB_BASE, 562 + 8, 500, F(reverb_params[2]), 500}));

// The sums show how the numbers repeat within a zone. Most oscillator 2 parameters sit 52 above
// those of oscillator 1, but detune, sub octave and sub level break the pattern and run from 781
// to 786. Envelopes start from 788 plus 0, 39, 52, 91, 104, 130 or 156, and LFOs from 958 in steps
// of 8. The decay of oscillator 2's amp envelope is thus 790 + 91 = 881. Rows use different zones
// so that a wrong zone base shows up as well.
INSTANTIATE_TEST_SUITE_P(Zone, Fields, ::testing::Values(
    FieldCase{"zone 0 structure", zone_base(0), 659, 2, F(zones[0].structure), 2},
    FieldCase{"zone 15 pan", zone_base(15), 669, 100, F(zones[15].pan), 100},
    FieldCase{"zone 7 mod type clamps", zone_base(7), 661, 7, F(zones[7].mod_type), 4},
    FieldCase{"zone 3 lfo depth", zone_base(3), 668, -20, F(zones[3].lfo_level_depth), -20},
    FieldCase{"zone 3 param 671", zone_base(3), 671, 63, F(zones[3].param_671), 63},
    FieldCase{"zone 1 reverb send", zone_base(1), 674, 55, F(zones[1].reverb_send), 55},
    FieldCase{"zone amp envelope release", zone_env_base(2), 793 + 156, 120, F(zones[2].tva_envelope.release), 120},
    FieldCase{"envelope time reaches 144", zone_env_base(2), 788 + 156, 200, F(zones[2].tva_envelope.attack), 144},
    FieldCase{"sustain stops at 127", zone_env_base(2), 792 + 156, 200, F(zones[2].tva_envelope.sustain), 127},
    FieldCase{"zone amp decay", zone_env_base(2), 790 + 156, 33, F(zones[2].tva_envelope.decay), 33},
    FieldCase{"zone mod switch", zone_base(1), 660, 1, F(zones[1].mod_on), 1},
    FieldCase{"zone orig level", zone_base(1), 662, 21, F(zones[1].orig_level), 21},
    FieldCase{"zone mod env attack", zone_base(1), 663, 22, F(zones[1].mod_env_attack), 22},
    FieldCase{"zone mod env release", zone_base(1), 664, 23, F(zones[1].mod_env_release), 23},
    FieldCase{"zone amp switch", zone_base(1), 665, 1, F(zones[1].tva_on), 1},
    FieldCase{"zone mfx send", zone_base(1), 672, 24, F(zones[1].mfx_send), 24},
    FieldCase{"zone chorus send", zone_base(1), 673, 25, F(zones[1].chorus_send), 25},
    FieldCase{"zone lfo rate", zone_lfo_base(4), 959 + 32, 101, F(zones[4].lfo.rate), 101},
    FieldCase{"zone amp lfo key sync", zone_lfo_base(4), 965 + 32, 1, F(zones[4].lfo.key_sync), 1},
    FieldCase{"lfo wave clamps", zone_lfo_base(4), 958 + 32, 9, F(zones[4].lfo.wave), 7},
    FieldCase{"osc 1 pcm wave", zone_base(5), 699, 1200, F(zones[5].osc[0].pcm_wave), 999},
    FieldCase{"osc 2 pcm wave", zone_base(5), 751, 321, F(zones[5].osc[1].pcm_wave), 321},
    FieldCase{"osc 1 detune", zone_base(6), 781, -30, F(zones[6].osc[0].detune), -30},
    FieldCase{"osc 2 detune from 784", zone_base(6), 784, 25, F(zones[6].osc[1].detune), 25},
    FieldCase{"osc 2 sub octave from 785", zone_base(6), 785, 3, F(zones[6].osc[1].sub_octave), 3},
    FieldCase{"osc 2 sub level from 786", zone_base(6), 786, 77, F(zones[6].osc[1].sub_level), 77},
    FieldCase{"osc 2 level", zone_base(8), 686 + 52, 88, F(zones[8].osc[1].level), 88},
    FieldCase{"osc 2 elastitone", zone_base(8), 724 + 52, 1, F(zones[8].osc[1].elastitone), 1},
    FieldCase{"osc 1 impact clamps", zone_base(8), 690, 50, F(zones[8].osc[0].impact), 40},
    FieldCase{"osc 1 analog wave", zone_base(8), 689, 13, F(zones[8].osc[0].analog_wave), 13},
    FieldCase{"osc 2 formant env depth", zone_base(9), 719 + 52, -5, F(zones[9].osc[1].formant_env_depth), -5},
    FieldCase{"osc 1 lfo rate", zone_lfo_base(9), 959, 140, F(zones[9].osc[0].lfo.rate), 140},
    FieldCase{"osc 2 lfo delay", zone_lfo_base(9), 962 + 8, 66, F(zones[9].osc[1].lfo.delay), 66},
    FieldCase{"osc 2 pitch envelope", zone_env_base(10), 788 + 52, 130, F(zones[10].osc[1].pitch_envelope.attack), 130},
    FieldCase{"osc 2 amp envelope", zone_env_base(10), 790 + 91, 12, F(zones[10].osc[1].amp_envelope.decay), 12},
    FieldCase{"zyla 1 kind clamps", zyla_base(11, 0), 1000, 20, F(zones[11].zyla[0].kind), 16},
    FieldCase{"zyla 2 on", zyla_base(11, 1), 999, 1, F(zones[11].zyla[1].on), 1},
    FieldCase{"zyla 2 last param", zyla_base(11, 1), 1061, 40000 - 32768 - 32768, F(zones[11].zyla[1].params[15]), -25536},
    FieldCase{"zyla 1 envelope", zone_env_base(12), 792 + 104, 50, F(zones[12].zyla[0].envelope.sustain), 50},
    FieldCase{"zyla 2 envelope", zone_env_base(12), 792 + 130, 51, F(zones[12].zyla[1].envelope.sustain), 51},
    FieldCase{"zyla 1 lfo", zone_lfo_base(13), 958 + 16, 5, F(zones[13].zyla[0].lfo.wave), 5},
    FieldCase{"zyla 2 lfo", zone_lfo_base(13), 958 + 24, 6, F(zones[13].zyla[1].lfo.wave), 6},
    FieldCase{"osc 1 on", zone_base(9), 676 + 0, 1, F(zones[9].osc[0].on), 1},
    FieldCase{"osc 2 on", zone_base(9), 676 + 52, 1, F(zones[9].osc[1].on), 1},
    FieldCase{"osc 1 osc_type", zone_base(9), 677 + 0, 2, F(zones[9].osc[0].osc_type), 2},
    FieldCase{"osc 2 osc_type", zone_base(9), 677 + 52, 2, F(zones[9].osc[1].osc_type), 2},
    FieldCase{"osc 1 pitch", zone_base(9), 679 + 0, -40, F(zones[9].osc[0].pitch), -40},
    FieldCase{"osc 2 pitch", zone_base(9), 679 + 52, -40, F(zones[9].osc[1].pitch), -40},
    FieldCase{"osc 1 pitch_lfo_depth", zone_base(9), 681 + 0, 12, F(zones[9].osc[0].pitch_lfo_depth), 12},
    FieldCase{"osc 2 pitch_lfo_depth", zone_base(9), 681 + 52, 12, F(zones[9].osc[1].pitch_lfo_depth), 12},
    FieldCase{"osc 1 pitch_env_depth", zone_base(9), 682 + 0, -13, F(zones[9].osc[0].pitch_env_depth), -13},
    FieldCase{"osc 2 pitch_env_depth", zone_base(9), 682 + 52, -13, F(zones[9].osc[1].pitch_env_depth), -13},
    FieldCase{"osc 1 coarse", zone_base(9), 683 + 0, -48, F(zones[9].osc[0].coarse), -48},
    FieldCase{"osc 2 coarse", zone_base(9), 683 + 52, -48, F(zones[9].osc[1].coarse), -48},
    FieldCase{"osc 1 fine", zone_base(9), 684 + 0, 50, F(zones[9].osc[0].fine), 50},
    FieldCase{"osc 2 fine", zone_base(9), 684 + 52, 50, F(zones[9].osc[1].fine), 50},
    FieldCase{"osc 1 param_688", zone_base(9), 688 + 0, 14, F(zones[9].osc[0].param_688), 14},
    FieldCase{"osc 2 param_688", zone_base(9), 688 + 52, 14, F(zones[9].osc[1].param_688), 14},
    FieldCase{"osc 1 pw", zone_base(9), 691 + 0, -15, F(zones[9].osc[0].pw), -15},
    FieldCase{"osc 2 pw", zone_base(9), 691 + 52, -15, F(zones[9].osc[1].pw), -15},
    FieldCase{"osc 1 pw_lfo_depth", zone_base(9), 693 + 0, 16, F(zones[9].osc[0].pw_lfo_depth), 16},
    FieldCase{"osc 2 pw_lfo_depth", zone_base(9), 693 + 52, 16, F(zones[9].osc[1].pw_lfo_depth), 16},
    FieldCase{"osc 1 pw_env_depth", zone_base(9), 694 + 0, -17, F(zones[9].osc[0].pw_env_depth), -17},
    FieldCase{"osc 2 pw_env_depth", zone_base(9), 694 + 52, -17, F(zones[9].osc[1].pw_env_depth), -17},
    FieldCase{"osc 1 fat", zone_base(9), 695 + 0, 99, F(zones[9].osc[0].fat), 99},
    FieldCase{"osc 2 fat", zone_base(9), 695 + 52, 99, F(zones[9].osc[1].fat), 99},
    FieldCase{"osc 1 param_697", zone_base(9), 697 + 0, 18, F(zones[9].osc[0].param_697), 18},
    FieldCase{"osc 2 param_697", zone_base(9), 697 + 52, 18, F(zones[9].osc[1].param_697), 18},
    FieldCase{"osc 1 param_698", zone_base(9), 698 + 0, -19, F(zones[9].osc[0].param_698), -19},
    FieldCase{"osc 2 param_698", zone_base(9), 698 + 52, -19, F(zones[9].osc[1].param_698), -19},
    FieldCase{"osc 1 time", zone_base(9), 711 + 0, 20, F(zones[9].osc[0].time), 20},
    FieldCase{"osc 2 time", zone_base(9), 711 + 52, 20, F(zones[9].osc[1].time), 20},
    FieldCase{"osc 1 time_lfo_depth", zone_base(9), 713 + 0, -21, F(zones[9].osc[0].time_lfo_depth), -21},
    FieldCase{"osc 2 time_lfo_depth", zone_base(9), 713 + 52, -21, F(zones[9].osc[1].time_lfo_depth), -21},
    FieldCase{"osc 1 time_env_depth", zone_base(9), 714 + 0, 22, F(zones[9].osc[0].time_env_depth), 22},
    FieldCase{"osc 2 time_env_depth", zone_base(9), 714 + 52, 22, F(zones[9].osc[1].time_env_depth), 22},
    FieldCase{"osc 1 formant", zone_base(9), 716 + 0, -23, F(zones[9].osc[0].formant), -23},
    FieldCase{"osc 2 formant", zone_base(9), 716 + 52, -23, F(zones[9].osc[1].formant), -23},
    FieldCase{"osc 1 formant_lfo_depth", zone_base(9), 718 + 0, 24, F(zones[9].osc[0].formant_lfo_depth), 24},
    FieldCase{"osc 2 formant_lfo_depth", zone_base(9), 718 + 52, 24, F(zones[9].osc[1].formant_lfo_depth), 24},
    FieldCase{"osc 1 tempo_sync", zone_base(9), 720 + 0, 1, F(zones[9].osc[0].tempo_sync), 1},
    FieldCase{"osc 2 tempo_sync", zone_base(9), 720 + 52, 1, F(zones[9].osc[1].tempo_sync), 1},
    FieldCase{"osc 1 robot_voice", zone_base(9), 721 + 0, 1, F(zones[9].osc[0].robot_voice), 1},
    FieldCase{"osc 2 robot_voice", zone_base(9), 721 + 52, 1, F(zones[9].osc[1].robot_voice), 1},
    FieldCase{"osc 1 param_722", zone_base(9), 722 + 0, 6, F(zones[9].osc[0].param_722), 6},
    FieldCase{"osc 2 param_722", zone_base(9), 722 + 52, 6, F(zones[9].osc[1].param_722), 6},
    FieldCase{"osc 1 param_723", zone_base(9), 723 + 0, 5, F(zones[9].osc[0].param_723), 5},
    FieldCase{"osc 2 param_723", zone_base(9), 723 + 52, 5, F(zones[9].osc[1].param_723), 5},
    FieldCase{"osc 1 sub octave", zone_base(9), 782, 2, F(zones[9].osc[0].sub_octave), 2},
    FieldCase{"osc 1 sub level", zone_base(9), 783, 98, F(zones[9].osc[0].sub_level), 98},
    FieldCase{"osc 1 pitch envelope sustain", zone_env_base(10), 792, 60, F(zones[10].osc[0].pitch_envelope.sustain), 60},
    FieldCase{"osc 1 amp envelope release", zone_env_base(10), 793 + 39, 61, F(zones[10].osc[0].amp_envelope.release), 61},
    FieldCase{"osc 2 lfo key sync", zone_lfo_base(9), 965 + 8, 1, F(zones[9].osc[1].lfo.key_sync), 1},
    FieldCase{"osc 1 lfo wave", zone_lfo_base(9), 958, 4, F(zones[9].osc[0].lfo.wave), 4},
    FieldCase{"zyla 1 param 1", zyla_base(11, 0), 1001, 1234, F(zones[11].zyla[0].params[0]), 1234},
    FieldCase{"zyla 2 envelope attack", zone_env_base(12), 788 + 130, 144, F(zones[12].zyla[1].envelope.attack), 144},
    FieldCase{"zyla 1 lfo rate", zone_lfo_base(13), 959 + 16, 7, F(zones[13].zyla[0].lfo.rate), 7}));
// clang-format on
#undef F

// These values live under SYSTEM_BASE and ARP_BASE, apart from the patch. The patch number joins
// two parameters, bank times 128 plus number, so bank 2 and number 44 give 300. Setting 1069 and
// 1071 while arp_on stays false shows that the three switches come from separate fields.
TEST(SynthState, PatchNumberAndArpSwitchesOutsideTheImage) {
    FakeMachine m = running_machine();
    set_value(m.ram, SYSTEM_BASE, 1, 2);
    set_value(m.ram, SYSTEM_BASE, 2, 44);
    set_value(m.ram, ARP_BASE, 1069, 1);
    set_value(m.ram, ARP_BASE, 1071, 1);
    SynthState s = read(m);
    EXPECT_EQ(s.patch_number, 2 * 128 + 44);
    EXPECT_TRUE(s.param_1069);
    EXPECT_FALSE(s.arp_on);
    EXPECT_TRUE(s.arp_hold);
    // The bank is limited, not wrapped: 5 becomes 3, and 3 * 128 + 127 = 511. Keeping just the low
    // two bits would turn 5 into 1 and give 255.
    set_value(m.ram, SYSTEM_BASE, 1, 5);  // bank 5 reads bank 3
    set_value(m.ram, SYSTEM_BASE, 2, 127);
    EXPECT_EQ(read(m).patch_number, 511);
}

// The name is built from twelve character parameters, 259 to 270. Spaces at the end are dropped
// while inner ones stay, so twelve spaces give an empty string.
TEST(SynthState, NameCharactersAndTrailingSpaces) {
    struct Case {
        std::vector<uint32_t> raw;  // raw character fields from 259 on; the rest are spaces
        std::string expected;
    };
    // The fourth row shows the upper limit, where 0x7F reads as the same tilde as 0x7E. The last
    // row fills all twelve positions, so a reader that stops a character early, or expects a
    // terminator, would fail on it.
    const std::vector<Case> cases = {
        {{'P', 'a', 'd'}, "Pad"},
        {{}, ""},
        {{'A', ' ', 'B'}, "A B"},
        {{'x', 0x7E, 0x7F, 'y'}, "x~~y"},
        {{'W', 'a', 'r', 'm', ' ', 'P', 'a', 'd', ' ', '0', '1', '2'}, "Warm Pad 012"},
    };
    for (const Case& c : cases) {
        FakeMachine m = running_machine();
        for (uint32_t i = 0; i < 12; ++i)
            set_raw(m.ram, PATCH_COMMON_BASE, 259 + i, i < c.raw.size() ? c.raw[i] : ' ');
        EXPECT_EQ(read(m).name, c.expected);
    }
    // A raw code below the descriptor's range takes its default, a space; a
    // bias above the raw value gives a negative value, also a space.
    FakeMachine m = running_machine();
    set_raw(m.ram, PATCH_COMMON_BASE, 259, 0x05);
    set_raw(m.ram, PATCH_COMMON_BASE, 260, 'Q');
    // With min and max both 0 the range check is off, so the raw value reaches the bias: 0x20 -
    // 0x50 is 32 - 80 = -48. The negative result has to become a space and must not wrap to a
    // large character code.
    testing::put_descriptor(m.ram, 261, Descriptor{2, 7, 6, 0x50, 0x20, 0, 0});
    set_raw(m.ram, PATCH_COMMON_BASE, 261, 0x20);
    set_raw(m.ram, PATCH_COMMON_BASE, 262, 'Z');
    // The replaced characters at 259 and 261 keep their positions, so the name begins with a
    // space. Only spaces at the end are trimmed.
    EXPECT_EQ(read(m).name, " Q Z");
}

// A machine without the running OS gives an empty optional, not a state full of zeros. Callers can
// therefore tell this case from the next test's, where the signature passes but the patch values
// can't be read.
TEST(SynthState, NotRunningGivesNoRecord) {
    FakeMachine empty;
    EXPECT_FALSE(SynthState::read_from_machine(empty));
    FakeMachine base(0, Model::QForma);
    EXPECT_FALSE(SynthState::read_from_machine(base));
}

// Once the signature passes, a record is returned even if none of the patch lies in RAM. Missing
// values count as zero and then go through the usual limits, which is why the tempo is 200, its
// lower bound, and not 0.
TEST(SynthState, RamEndingBeforeThePatchGivesAbsentValues) {
    FakeMachine m(0x1C1D585);  // passes the signature, ends at the patch's first byte
    testing::lay_out_os(m.ram);
    auto s = SynthState::read_from_machine(m);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->name, "");
    EXPECT_EQ(s->tempo, 200);
    EXPECT_EQ(s->zones[15], ZoneState{});
    ASSERT_TRUE(s->sysex);
    // The block is still listed although its bytes lie beyond the RAM; its entries are empty
    // instead. Code that uses the image has to check the entry as well as the block.
    auto common = s->sysex->block({0x10, 0x00, 0x00});
    ASSERT_TRUE(common);
    EXPECT_EQ((*common)[0], std::nullopt);
}

// Covers a table cut off partway, where early parameters have descriptors and later ones have
// none. Both kinds of absence, a missing descriptor and missing data, must end in the same neutral
// members.
TEST(SynthState, RamEndingInsideTheTableGivesZerosForLaterParameters) {
    // Ends after entry 700: the name reads, zone oscillator 2 does not.
    FakeMachine full = running_machine();
    FakeMachine m(MIN_AREA2_LENGTH + 12 * 440);
    // Copies as many bytes as the shorter machine holds, so m is an exact prefix of a normal RAM.
    // That relies on the full RAM being at least as long as m's.
    std::copy(full.ram.begin(), full.ram.begin() + m.ram.size(), m.ram.begin());
    auto s = SynthState::read_from_machine(m);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->tempo, 200) << "the patch data lies beyond the RAM";
    EXPECT_EQ(s->zones[0].osc[1], OscState{});
}

// The 99 is stored first, while parameter 669 still has a usable descriptor. Entries 669 to 676
// then become continuations, eight in a row, so the lookup finds no descriptor to read with and
// pan falls back to 0 although the stored bits are still there.
TEST(SynthState, ContinuationEntriesAllTheWayMeanAbsent) {
    FakeMachine m = running_machine();
    set_value(m.ram, zone_base(0), 669, 99);
    for (uint32_t k = 669; k < 677; ++k) testing::put_continuation(m.ram, k);
    EXPECT_EQ(read(m).zones[0].pan, 0);
}

// Fixes the order of the steps: range check, then default, then bias, then the floor at zero. Raw
// 120 is above 100, so it becomes 90, and 90 - 5 = 85. Raw 3 is below 10 and takes the same path.
// Subtracting the bias first would turn 3 into -2 before the range was looked at.
TEST(SynthState, OutOfRangeRawTakesTheDefaultBeforeTheBias) {
    FakeMachine m = running_machine();
    // pan: 7 bits, range 10..100, default 90, bias 5.
    auto e = locate(m.ram, 669);
    ASSERT_TRUE(e);
    // Starts from the existing descriptor so that the field's place and width stay as they were
    // and just the range, default and bias change.
    Descriptor d = e->desc;
    d.min = 10;
    d.max = 100;
    d.default_value = 90;
    d.bias = 5;
    testing::put_descriptor(m.ram, 669, d);
    set_raw(m.ram, zone_base(0), 669, 120);
    EXPECT_EQ(read(m).zones[0].pan, 85);
    set_raw(m.ram, zone_base(0), 669, 3);  // bias above the raw value, but below min first
    EXPECT_EQ(read(m).zones[0].pan, 85);
    // Equal min and max switch the range check off, so the default no longer steps in. Raw 3 now
    // gives -2, which is floored to 0, and raw 120 gives 115.
    d.min = d.max = 0;  // unchecked: the raw value passes, minus the bias
    testing::put_descriptor(m.ram, 669, d);
    EXPECT_EQ(read(m).zones[0].pan, 0) << "3 - 5 is negative";
    set_raw(m.ram, zone_base(0), 669, 120);
    EXPECT_EQ(read(m).zones[0].pan, 115);
}

// Calls the block readers directly with bases that don't lie in RAM. The base itself has to be
// checked, not just base plus field offset: AREA2_P1_BASE - 1 plus a small offset lands inside the
// RAM again, and 0xFFFFFFFF plus an offset wraps round in 32 bits.
TEST(Readers, BlocksOutsideTheRamReadAsAbsent) {
    FakeMachine m = running_machine();
    testing::poison_patch(m.ram);
    // An address computed past the window's start would land on these.
    std::fill(m.ram.begin(), m.ram.begin() + 0x10000, 0xFF);
    const uint32_t env = zone_env_base(2), lfo = zone_lfo_base(2);
    // read_zyla takes three addresses, and the loop spoils just the section's own. The envelope
    // and LFO blocks stay valid, so the expected result is a default section that still carries
    // these two parts.
    ZylaState own;  // what a section keeps from its envelope and LFO blocks
    own.envelope = read_env(m.ram, env, 104);
    own.lfo = read_lfo(m.ram, lfo, 16);
    // Guards the test itself. If the envelope or LFO happened to read as default, the comparison
    // with own could not tell a kept part from a dropped one.
    ASSERT_NE(own.envelope, EnvState{});
    ASSERT_NE(own.lfo, LfoState{});
    const uint32_t past_end = AREA2_P1_BASE + static_cast<uint32_t>(m.ram.size());
    // The four bases are zero, the last address before the RAM, the first address after it, and
    // the largest 32-bit value.
    for (uint32_t bad : {0u, AREA2_P1_BASE - 1, past_end, 0xFFFFFFFFu}) {
        EXPECT_EQ(read_env(m.ram, bad, 156), EnvState{}) << std::hex << bad;
        EXPECT_EQ(read_lfo(m.ram, bad, 32), LfoState{}) << std::hex << bad;
        EXPECT_EQ(read_osc(m.ram, bad, bad, bad, 1), OscState{}) << std::hex << bad;
        EXPECT_EQ(read_zyla(m.ram, bad, env, 104, lfo, 16), own) << std::hex << bad;
    }
}

// Both sections of a zone use parameters 999 and up through the same descriptors, so the base
// address is all that separates them. Writing 111 and -222 to the same parameter number under each
// base shows that neither overwrites the other.
TEST(SynthState, ZylaSectionsShareDescriptorsAt544BytesApart) {
    EXPECT_EQ(zyla_base(3, 1) - zyla_base(3, 0), 544u);
    FakeMachine m = running_machine();
    set_value(m.ram, zyla_base(3, 0), 1001, 111);
    set_value(m.ram, zyla_base(3, 1), 1001, -222);
    SynthState s = read(m);
    EXPECT_EQ(s.zones[3].zyla[0].params[0], 111);
    EXPECT_EQ(s.zones[3].zyla[1].params[0], -222);
    // An untouched parameter of this kind does not read as 0. Its bias is 32768, so raw 0 gives 0
    // - 32768 = -32768.
    EXPECT_EQ(s.zones[2].zyla[0].params[0], -32768) << "zone 2 holds raw zeros";
}

// Writes to all zones before reading once, so if two zones overlapped, the later write would spoil
// the earlier zone's value. The five parameters cover the zone, envelope, LFO and second zyla
// blocks, each with its own base function, and the added z makes the value differ from zone to
// zone.
TEST(SynthState, ZonesDoNotShareValues) {
    FakeMachine m = running_machine();
    for (int z = 0; z < ZONES; ++z) {
        set_value(m.ram, zone_base(z), 666, 100 + z);
        set_value(m.ram, zone_base(z), 686 + 52, 10 + z);
        set_value(m.ram, zone_env_base(z), 793 + 156, 20 + z);
        set_value(m.ram, zone_lfo_base(z), 962 + 32, 30 + z);
        set_value(m.ram, zyla_base(z, 1), 1000, z);
    }
    SynthState s = read(m);
    for (int z = 0; z < ZONES; ++z) {
        EXPECT_EQ(s.zones[z].level, 100 + z);
        EXPECT_EQ(s.zones[z].osc[1].level, 10 + z);
        EXPECT_EQ(s.zones[z].tva_envelope.release, 20 + z);
        EXPECT_EQ(s.zones[z].lfo.delay, 30 + z);
        EXPECT_EQ(s.zones[z].zyla[1].kind, z);
    }
}

// Separates two comparisons. same_params leaves generation out, while operator== includes it. Both
// look at what the image holds, not at the pointer, so two reads of an unchanged machine are equal
// although each made its own image.
TEST(SynthState, SameParamsIgnoresGenerationAndImageIdentity) {
    FakeMachine m = running_machine();
    SynthState a = read(m);
    SynthState b = read(m);
    ASSERT_NE(a.sysex, b.sysex);
    b.generation = 7;
    EXPECT_TRUE(SynthState::same_params(a, b));
    EXPECT_FALSE(a == b);
    b.generation = 0;
    EXPECT_TRUE(a == b);

    SynthState c = a;
    // c still shares a's image, so the difference must be found in the parameter members, even in
    // one nested three levels deep.
    c.zones[9].zyla[1].params[3] = 1;
    EXPECT_FALSE(SynthState::same_params(a, c));
    SynthState d = a;
    d.name = "X";
    EXPECT_FALSE(SynthState::same_params(a, d));

    // Same fields, different image contents.
    SysexImage changed = *a.sysex;
    // Works on a copy, since a state's image is const and shared. The message sets the first entry
    // of block 0x10 while e's members stay equal to a's, so the image alone has to make the two
    // states differ.
    changed.apply_dt1(dt1_u7(synth_address(0x10, 0), 5));
    SynthState e = a;
    e.sysex = std::make_shared<const SysexImage>(changed);
    EXPECT_FALSE(SynthState::same_params(a, e));
    // A state without an image is not the same as one that has it, and the comparison has to cope
    // with the null pointer.
    e.sysex = nullptr;
    EXPECT_FALSE(SynthState::same_params(a, e));
}

// The two switches turn raw fields into booleans by different rules, value > 0 for poly and value
// != 0 for legato. With ordinary 0 and 1 values the rules agree, so the test needs a negative
// value to tell them apart.
TEST(SynthState, PolyNeedsAPositiveValueWhereSwitchesNeedNonZero) {
    FakeMachine m = running_machine();
    // Poly and legato as signed 7-bit values with bias 64, moved to the
    // unused bytes at the end of the block.
    for (uint32_t n : {275u, 276u}) {
        testing::put_descriptor(m.ram, n,
                                Descriptor{static_cast<uint16_t>(n - 275 + 80), 7, 0, 64, 0, 0, 127});
        // With bias 64, -1 is stored as raw 63, which lies inside the range 0 to 127, so the
        // default does not replace it.
        set_value(m.ram, PATCH_COMMON_BASE, n, -1);
    }
    SynthState s = read(m);
    EXPECT_FALSE(s.poly);
    EXPECT_TRUE(s.legato);
}

// Checks both ends of the named categories and the value after them: 16 still yields a string, the
// plain "Patch". EXPECT_STREQ compares the characters, not the pointers.
TEST(SynthState, CategoryNames) {
    EXPECT_STREQ(category_name(0), "No Assign");
    EXPECT_STREQ(category_name(15), "SFX / Motion");
    EXPECT_STREQ(category_name(16), "Patch");
}

}  // namespace
}  // namespace kwo_engine
