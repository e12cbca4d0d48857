// The page frame and the PATCHES, AMP and FX pages, driven through the rig:
// the bytes every control sends, the status strip, the picker layer and the
// navigation.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/sysex_image.h"
#include "engine/tests/fixture.h"
#include "kwo/strfmt.h"
#include "plugin/native_ui/kit.h"
#include "plugin/native_ui/page_fx.h"
#include "plugin/native_ui/picker.h"
#include "plugin/tests/pages/rig.h"

namespace pages_test {
namespace {

using kwo_plugin::native_ui::Actions;
using kwo_plugin::native_ui::Bytes;
using kwo_plugin::native_ui::NativeAction;
using kwo_plugin::native_ui::Picker;
using pages_rig::Rig;
using pages_rig::ui::Vec2;
namespace ui = pages_rig::ui;
namespace picker = kwo_plugin::native_ui::picker;

// "10 00 12 0F 64": the address and data of a synth DT1.
Bytes dt1_of(std::string_view hex) {
    // Parses a string of two-digit hex bytes with one space between them: each step is three
    // characters, and `i + 1 < size` keeps the final pair. "10 00 12 0F 64" has 14 characters, so
    // i runs 0, 3, 6, 9, 12 and yields five bytes, four of address and one of data. A group that
    // does not start with a hex digit makes stoi throw, which ends the test.
    std::vector<uint8_t> body;
    for (size_t i = 0; i + 1 < hex.size(); i += 3)
        body.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    // The first address byte goes into the lowest bits, so 10 00 12 0F becomes 0x0F120010. All
    // four bytes are read without a size check, so a message string needs at least four groups.
    const uint32_t address =
        uint32_t(body[0]) | uint32_t(body[1]) << 8 | uint32_t(body[2]) << 16 | uint32_t(body[3]) << 24;
    // What follows the four address bytes goes to sysex_dt1 unchanged as data, which may be one
    // byte or several. The framing comes from the engine, so the tables in this file spell out
    // just the part that differs between controls.
    return kwo_engine::sysex_dt1(address, std::span(body).subspan(4));
}

// Bytes are compared as text so that a failed expectation prints readable hex. The empty check
// leaves out the space before the first byte; both sides of a comparison go through this function,
// so the spacing matches.
std::string hex(const Bytes& b) {
    std::string out;
    for (uint8_t x : b) out += kwo::strfmt(out.empty() ? "%02X" : " %02X", x);
    return out;
}

// Keeps the raw MIDI actions in the order they were raised and skips the other kinds. A row that
// expects one message therefore still passes when the same input also raises an action that is not
// MIDI.
std::vector<std::string> midi_of(const Actions& actions) {
    std::vector<std::string> out;
    for (const NativeAction& a : actions)
        if (const auto* m = std::get_if<NativeAction::MidiRaw>(&a.value)) out.push_back(hex(m->bytes));
    return out;
}

// Looks the text up in the shapes of the latest frame, so the control has to be drawn before this
// is called. A missing text adds a failure but does not stop the test: the caller gets an empty
// point, and its input then lands there, which can cause further failures below the first one.
Vec2 centre_of(Rig& rig, const std::string& text, Vec2 offset = {}) {
    const auto box = pages_rig::find_text(rig.shapes(), text);
    if (!box) {
        ADD_FAILURE() << "no text " << text;
        return {};
    }
    return box->center() + offset;
}

// gtest builds a new object of this class for each TEST_F, so page, zone, picker and clock start
// afresh in every test. Within one test the rig keeps its state, so loops have to reset whatever
// they changed.
class PagesTest : public ::testing::Test {
  protected:
    PagesTest() {
        rig.state.synth = pages_rig::fixture_patch();
        // check_rows replaces the whole UI state and does not set this again, so its rows run with
        // the state's own initial value.
        rig.state.synced = true;
    }
    // Selects the view, runs one frame so that texts can be found and hovered, and drops the
    // actions that frame raised. Values that decide what is drawn, such as a tempo or an open
    // picker, have to be set before this call; after it, take() returns what the test's own input
    // caused.
    void show(uint8_t page, uint8_t zone) {
        rig.state.page = page;
        rig.state.zone = zone;
        rig.idle();
        rig.take();
    }
    Rig rig;
};

// ---- the bytes of every control ----

constexpr float PAGE_LEFT = 24, PAGE_TOP = 40;
// Three columns share the 592 wide page with two gaps of 16, which gives 186.67 each. The columns
// start at 24, 226.67 and 429.33, and the last one ends at 616, the page's right edge.
constexpr float FX_CW = (592 - 32) / 3.0f;
float fx_x(int c) { return PAGE_LEFT + float(c) * (FX_CW + 16); }

// One control and the single message it has to send. `setup` changes the fixture patch before the
// first frame, `input` acts on the drawn page, and `message` is compared in full. `name` is a bare
// pointer and also the key into the field map, so a generated name needs storage that outlives the
// row. `osc_sel` comes last with a default so that rows outside the OSC page can leave it out; 2
// selects the MOD view.
struct Row {
    const char* name;
    uint8_t page, zone;
    std::function<void(kwo_plugin::native_ui::SynthState&)> setup;
    std::function<void(Rig&)> input;
    std::string message;  // address and data
    uint8_t osc_sel = 0;
};

// Hover at the point, then one wheel step up (down for a negative step).
std::function<void(Rig&)> wheel_at(std::function<Vec2(Rig&)> where, float s = 1) {
    // The position is worked out when the row runs and not when the table is built, because a text
    // has a box only once its page is drawn. The lambda copies `where` and `s`, as it outlives the
    // arguments of this call.
    return [=](Rig& rig) {
        rig.move(where(rig));
        rig.wheel(s);
    };
}
std::function<void(Rig&)> click_at(std::function<Vec2(Rig&)> where) {
    // The position is looked up before the press, in the frame the row has just drawn, so a click
    // that changes the label does not affect where it lands.
    return [=](Rig& rig) { rig.click(where(rig)); };
}
std::function<void(Rig&)> dblclick_at(std::function<Vec2(Rig&)> where) {
    // The rows use this for resetting a control, and the target is not 0 for all of them: FAT goes
    // to 0, while the COMP ATTACK and KL RESO rows expect 20 (01 04 in nibbles).
    return [=](Rig& rig) { rig.dblclick(where(rig)); };
}
std::function<Vec2(Rig&)> text(std::string t, Vec2 offset = {}) {
    return [=](Rig& rig) { return centre_of(rig, t, offset); };
}
std::function<Vec2(Rig&)> point(Vec2 p) {
    // For controls that have no text of their own to search for, such as arrows, switches and
    // rings with a shared label. These positions repeat the page layout, so moving a control means
    // changing them too.
    return [=](Rig&) { return p; };
}
// The centre of HOME's quick-edit ring E1..E8.
std::function<Vec2(Rig&)> home_ring(int e) {
    // Eight cells of 74 fill the width of 592, and the half cell puts the point in the middle: E1
    // is at x = 24 + 37 = 61, E8 at 24 + 555 = 579, both at y = 376. `e` counts from 1.
    return [=](Rig&) { return Vec2{24 + (float(e) - 0.5f) * 74, 440 - 96 + 32}; };
}
// A large ring's centre above its label, a medium one's.
std::function<Vec2(Rig&)> large_ring(std::string label) { return text(label, {0, -40}); }
// y grows downwards, so the negative offset moves up from the label to the ring. The distance is
// 30 here against 40 for a large ring; a wheel step has to hover the ring itself, not its label.
std::function<Vec2(Rig&)> medium_ring(std::string label) { return text(label, {0, -30}); }
// The number field under a readout's or big value's label.
std::function<Vec2(Rig&)> under(std::string label, float dy) {
    // Aims 10 to the right of the label's left edge and `dy` below its centre, since the number's
    // own text changes with the patch. A missing label adds no failure here and gives an empty
    // point, so it shows up in the row's message check.
    return [=](Rig& rig) {
        const auto box = pages_rig::find_text(rig.shapes(), label);
        return box ? Vec2{box->min.x + 10, box->center().y + dy} : Vec2{};
    };
}
// The inc arrow right of a stepper's value text, the dec arrow left of it.
std::function<Vec2(Rig&)> stepper(std::string value, int step) {
    // The arrows have no text, so they are found from the value between them: 7.5 outside its box,
    // at the fixed height 12 of the status strip. `value` must be the text as drawn at that
    // moment, such as "+3" or "Z16", so after a click the next lookup needs the new value.
    return [=](Rig& rig) {
        const auto box = pages_rig::find_text(rig.shapes(), value);
        if (!box) return Vec2{};
        return step > 0 ? Vec2{box->max.x + 7.5f, 12} : Vec2{box->min.x - 7.5f, 12};
    };
}
auto nothing = [](kwo_plugin::native_ui::SynthState&) {};
// A text drawn below the status strip (the MOD view repeats some of its
// labels).
std::function<Vec2(Rig&)> page_text(std::string t) {
    // The strip's MONO and the MOD view's MONO send the same bytes, 10 00 00 10 00, so a click on
    // the wrong one would still pass the row. Dropping shapes that start at y 64 or higher up
    // makes sure the page's own button is hit.
    return [=](Rig& rig) {
        std::vector<ui::Shape> below;
        for (const ui::Shape& s : rig.shapes())
            if (s.rect.min.y > 64) below.push_back(s);
        const auto box = pages_rig::find_text(below, t);
        if (!box) ADD_FAILURE() << "no text " << t << " in the page";
        return box ? box->center() : Vec2{};
    };
}

// The oscillator rings of zone 11 (10+z 1B, 40+z 4B): the label, the type
// that shows the ring (0 ANALOG, 1 PCM), the offsets of OSC 1 and OSC 2,
// the data a wheel step up from the fixture's 0 sends, and the field.
using Osc = kwo_engine::OscState;
// One ring that exists once per oscillator. `data` is text because the length varies: most rings
// send one byte, the LFO rate two nibbles. Starting from 0, a bipolar ring sends 64 + 1 = 41 and a
// unipolar one 01. `field` is a plain function pointer, which the lambdas in the table convert to
// because they capture nothing.
struct OscRing {
    const char* member;
    const char* label;
    uint8_t type, block, osc1, osc2;
    const char* data;
    int32_t (*field)(const Osc&);
};
// Both offsets are written out because the distance between the oscillators is not constant: 34
// hex for most rings (18 and 4C), 3 for detune and the sub oscillator (7A and 7D), 8 in the LFO
// block (01 and 09). A ring added here gets its two rows and its two field entries from the loops
// that walk this table.
const OscRing OSC_RINGS[] = {
    {"Coarse", "COARSE", 1, 0x1B, 0x18, 0x4C, "41", [](const Osc& o) { return int32_t(o.coarse); }},
    {"Fine", "FINE", 1, 0x1B, 0x19, 0x4D, "41", [](const Osc& o) { return int32_t(o.fine); }},
    {"Pitch", "PITCH", 0, 0x1B, 0x14, 0x48, "41", [](const Osc& o) { return int32_t(o.pitch); }},
    {"Level", "LEVEL", 0, 0x1B, 0x1B, 0x4F, "01", [](const Osc& o) { return int32_t(o.level); }},
    {"Pw", "PW / MOD", 0, 0x1B, 0x20, 0x54, "41", [](const Osc& o) { return int32_t(o.pw); }},
    {"Fat", "FAT", 0, 0x1B, 0x24, 0x58, "01", [](const Osc& o) { return int32_t(o.fat); }},
    {"Detune", "DETUNE", 0, 0x1B, 0x7A, 0x7D, "41", [](const Osc& o) { return int32_t(o.detune); }},
    {"Impact", "IMPACT", 0, 0x1B, 0x1F, 0x53, "01", [](const Osc& o) { return int32_t(o.impact); }},
    {"SubLvl", "SUB LVL", 0, 0x1B, 0x7C, 0x7F, "01", [](const Osc& o) { return int32_t(o.sub_level); }},
    {"SubOct", "SUB OCT", 0, 0x1B, 0x7B, 0x7E, "01", [](const Osc& o) { return int32_t(o.sub_octave); }},
    {"Time", "TIME", 1, 0x1B, 0x34, 0x68, "41", [](const Osc& o) { return int32_t(o.time); }},
    {"Formant", "FORMANT", 1, 0x1B, 0x39, 0x6D, "41", [](const Osc& o) { return int32_t(o.formant); }},
    {"PitchLfo", "PIT LFO", 1, 0x1B, 0x16, 0x4A, "41", [](const Osc& o) { return int32_t(o.pitch_lfo_depth); }},
    {"PitchEnv", "PIT ENV", 0, 0x1B, 0x17, 0x4B, "41", [](const Osc& o) { return int32_t(o.pitch_env_depth); }},
    {"PwLfo", "PW LFO", 0, 0x1B, 0x22, 0x56, "41", [](const Osc& o) { return int32_t(o.pw_lfo_depth); }},
    {"PwEnv", "PW ENV", 0, 0x1B, 0x23, 0x57, "41", [](const Osc& o) { return int32_t(o.pw_env_depth); }},
    {"TimeLfo", "TIME LFO", 1, 0x1B, 0x36, 0x6A, "41", [](const Osc& o) { return int32_t(o.time_lfo_depth); }},
    {"TimeEnv", "TIME ENV", 1, 0x1B, 0x37, 0x6B, "41", [](const Osc& o) { return int32_t(o.time_env_depth); }},
    {"FormantLfo", "FRMT LFO", 1, 0x1B, 0x3B, 0x6F, "41",
     [](const Osc& o) { return int32_t(o.formant_lfo_depth); }},
    {"FormantEnv", "FRMT ENV", 1, 0x1B, 0x3C, 0x70, "41",
     [](const Osc& o) { return int32_t(o.formant_env_depth); }},
    {"LfoRate", "RATE", 0, 0x4B, 0x01, 0x09, "00 01", [](const Osc& o) { return int32_t(o.lfo.rate); }},
    {"LfoDelay", "DELAY", 1, 0x4B, 0x04, 0x0C, "01", [](const Osc& o) { return int32_t(o.lfo.delay); }},
};
// Turns the zero-based oscillator into the one-based name, so o = 0 with Coarse gives "OSC1
// Coarse". The field map and the test's rows both build their names here, which is what makes them
// match.
std::string osc_row_name(const OscRing& r, int o) { return kwo::strfmt("OSC%d %s", o + 1, r.member); }

// The MATRIX page's sensitivity rings (design column 300 or 640, row
// 196 + 48c on a grid of 0.64 from the page's origin).
std::string sense_row_name(int d, int c) { return kwo::strfmt("MX SENSE%d_%d", d, c); }
// `d` is 0 for the first destination's depth and 1 for the second's, `c` the zero-based control.
// For d = 1, c = 2 the ring is at 0.64 x 640 = 409.6 and 0.64 x 292 = 186.88. The result is used
// as it stands, without adding PAGE_LEFT or PAGE_TOP.
Vec2 sense_ring(int d, int c) { return {0.64f * (d == 0 ? 300 : 640), 0.64f * float(196 + 48 * c)}; }
// Opens a matrix picker from its cell, filters it and takes a choice.
std::function<void(Rig&)> pick(Vec2 cell, std::string filter, std::string choice) {
    // The choice is looked up after typing, because filtering moves the entries of the list.
    // `filter` need not single out one entry: `choice` is the text that is clicked. The whole
    // sequence may raise one MIDI message, so opening the picker and typing have to stay silent.
    return [=](Rig& rig) {
        rig.click(cell);
        rig.idle();  // the filter takes the keyboard from the frame after it opens
        rig.type(filter);
        rig.click(centre_of(rig, choice));
    };
}

// The data model as a second implementation of every row's message: the
// value set at the parameter the address names reads back as the row's
// field, and the machine's new image is the old one with the message
// applied. OCT is checked by its bytes only (the pages send it with bias 4,
// the image's rule gives value + 64) and the arpeggiator block is not in the
// image.
using State = kwo_plugin::native_ui::SynthState;
using Field = std::function<int32_t(const State&)>;
// Maps a row's name to the place in the model where its value ends up. The same accessor reads the
// page's own state after the input and the state read back from the machine, which lets
// cross_check compare the two. Both maps are function statics, built on the first call and alive
// until the program ends, so returning a reference is fine.
const std::map<std::string, Field>& fields_of_rows() {
    // The keys have to equal the row names letter for letter. A repeated key would be dropped
    // without a word, since a map built from a list keeps the first entry.
    static const std::map<std::string, Field> fields = {
        {"STRUCT 1", [](const State& s) { return int32_t(s.zones[5].structure); }},
        {"STRUCT 2", [](const State& s) { return int32_t(s.zones[5].structure); }},
        {"MONO", [](const State& s) { return int32_t(s.poly); }},
        {"POLY", [](const State& s) { return int32_t(s.poly); }},
        {"BPM wheel", [](const State& s) { return int32_t(s.tempo); }},
        {"PORTA", [](const State& s) { return int32_t(s.portamento); }},
        {"TVA", [](const State& s) { return int32_t(s.zones[2].tva_on); }},
        {"LEVEL", [](const State& s) { return int32_t(s.zones[2].level); }},
        {"PAN", [](const State& s) { return int32_t(s.zones[2].pan); }},
        {"MFX SEND", [](const State& s) { return int32_t(s.zones[2].mfx_send); }},
        {"CHO SEND", [](const State& s) { return int32_t(s.zones[2].chorus_send); }},
        {"REV SEND 100", [](const State& s) { return int32_t(s.zones[2].reverb_send); }},
        {"ATTACK", [](const State& s) { return int32_t(s.zones[2].tva_envelope.attack); }},
        {"DECAY", [](const State& s) { return int32_t(s.zones[2].tva_envelope.decay); }},
        {"SUSTAIN", [](const State& s) { return int32_t(s.zones[2].tva_envelope.sustain); }},
        {"RELEASE", [](const State& s) { return int32_t(s.zones[2].tva_envelope.release); }},
        {"LFO wave", [](const State& s) { return int32_t(s.zones[2].lfo.wave); }},
        {"LFO rate", [](const State& s) { return int32_t(s.zones[2].lfo.rate); }},
        {"LFO delay", [](const State& s) { return int32_t(s.zones[2].lfo.delay); }},
        {"LVL DEPTH -63", [](const State& s) { return int32_t(s.zones[2].lfo_level_depth); }},
        {"LVL DEPTH +63", [](const State& s) { return int32_t(s.zones[2].lfo_level_depth); }},
        {"KEY SYNC", [](const State& s) { return int32_t(s.zones[2].lfo.key_sync); }},
        {"MFX off", [](const State& s) { return int32_t(s.mfx_on); }},
        {"MFX on", [](const State& s) { return int32_t(s.mfx_on); }},
        {"CHORUS off", [](const State& s) { return int32_t(s.chorus_on); }},
        {"REVERB off", [](const State& s) { return int32_t(s.reverb_on); }},
        {"MFX next from 41", [](const State& s) { return int32_t(s.mfx_type); }},
        {"MFX prev", [](const State& s) { return int32_t(s.mfx_type); }},
        {"CHORUS next from 12", [](const State& s) { return int32_t(s.chorus_type); }},
        {"REVERB prev from 0", [](const State& s) { return int32_t(s.reverb_type); }},
        {"MFX level", [](const State& s) { return int32_t(s.mfx_level); }},
        {"CHORUS level", [](const State& s) { return int32_t(s.chorus_level); }},
        {"REVERB level", [](const State& s) { return int32_t(s.reverb_level); }},
        {"MFX CHO SEND", [](const State& s) { return int32_t(s.mfx_chorus_send); }},
        {"MFX REV SEND", [](const State& s) { return int32_t(s.mfx_reverb_send); }},
        {"CHORUS REV SEND", [](const State& s) { return int32_t(s.chorus_reverb_send); }},
        {"MFX PARAM 4", [](const State& s) { return int32_t(s.mfx_params[3]); }},
        {"CHORUS PARAM 2", [](const State& s) { return int32_t(s.chorus_params[1]); }},
        {"REVERB TONE 100", [](const State& s) { return int32_t(s.reverb_params[3]); }},
        // The OSC page in zone 11.
        {"OSC1 type", [](const State& s) { return int32_t(s.zones[11].osc[0].osc_type); }},
        {"OSC2 type", [](const State& s) { return int32_t(s.zones[11].osc[1].osc_type); }},
        {"OSC1 switch", [](const State& s) { return int32_t(s.zones[11].osc[0].on); }},
        {"OSC2 switch", [](const State& s) { return int32_t(s.zones[11].osc[1].on); }},
        {"OSC1 ROBOT", [](const State& s) { return int32_t(s.zones[11].osc[0].robot_voice); }},
        {"OSC1 TEMPO", [](const State& s) { return int32_t(s.zones[11].osc[0].tempo_sync); }},
        {"OSC1 ELASTI", [](const State& s) { return int32_t(s.zones[11].osc[0].elastitone); }},
        {"OSC2 ROBOT", [](const State& s) { return int32_t(s.zones[11].osc[1].robot_voice); }},
        {"OSC2 TEMPO", [](const State& s) { return int32_t(s.zones[11].osc[1].tempo_sync); }},
        {"OSC2 ELASTI", [](const State& s) { return int32_t(s.zones[11].osc[1].elastitone); }},
        {"OSC2 wave next", [](const State& s) { return int32_t(s.zones[11].osc[1].analog_wave); }},
        {"OSC2 wave 13 next", [](const State& s) { return int32_t(s.zones[11].osc[1].analog_wave); }},
        {"OSC1 wave 0 prev", [](const State& s) { return int32_t(s.zones[11].osc[0].analog_wave); }},
        {"OSC1 PCM next", [](const State& s) { return int32_t(s.zones[11].osc[0].pcm_wave); }},
        {"OSC2 PCM wheel down", [](const State& s) { return int32_t(s.zones[11].osc[1].pcm_wave); }},
        {"OSC1 LFO prev", [](const State& s) { return int32_t(s.zones[11].osc[0].lfo.wave); }},
        {"OSC2 LFO next", [](const State& s) { return int32_t(s.zones[11].osc[1].lfo.wave); }},
        {"OSC1 KEY SYNC", [](const State& s) { return int32_t(s.zones[11].osc[0].lfo.key_sync); }},
        {"OSC2 KEY SYNC", [](const State& s) { return int32_t(s.zones[11].osc[1].lfo.key_sync); }},
        {"OSC1 env ATTACK", [](const State& s) { return int32_t(s.zones[11].osc[0].pitch_envelope.attack); }},
        {"OSC1 env DECAY", [](const State& s) { return int32_t(s.zones[11].osc[0].pitch_envelope.decay); }},
        {"OSC2 env SUSTAIN", [](const State& s) { return int32_t(s.zones[11].osc[1].pitch_envelope.sustain); }},
        {"OSC2 env RELEASE", [](const State& s) { return int32_t(s.zones[11].osc[1].pitch_envelope.release); }},
        {"OSC1 Detune double-click", [](const State& s) { return int32_t(s.zones[11].osc[0].detune); }},
        {"MOD ON", [](const State& s) { return int32_t(s.zones[11].mod_on); }},
        {"MOD mode", [](const State& s) { return int32_t(s.zones[11].mod_type); }},
        {"MOD struct", [](const State& s) { return int32_t(s.zones[11].structure); }},
        {"MOD ORIGINAL LEVEL", [](const State& s) { return int32_t(s.zones[11].orig_level); }},
        {"MOD ENV RING ATTACK", [](const State& s) { return int32_t(s.zones[11].mod_env_attack); }},
        {"MOD ENV RING RELEASE", [](const State& s) { return int32_t(s.zones[11].mod_env_release); }},
        {"MOD MONO", [](const State& s) { return int32_t(s.poly); }},
        {"MOD LEGATO", [](const State& s) { return int32_t(s.legato); }},
        {"MOD PORTAMENTO", [](const State& s) { return int32_t(s.portamento); }},
        {"MOD COARSE", [](const State& s) { return int32_t(s.coarse); }},
        {"MOD FINE", [](const State& s) { return int32_t(s.fine); }},
        {"MOD PORTA TIME", [](const State& s) { return int32_t(s.porta_time); }},
        {"MOD BEND UP", [](const State& s) { return int32_t(s.bend_up); }},
        {"MOD BEND DOWN", [](const State& s) { return int32_t(s.bend_down); }},
        // HOME's quick-edit rings in zone 11.
        {"HOME E1 Time", [](const State& s) { return int32_t(s.zones[11].osc[0].time); }},
        {"HOME E1 Pw", [](const State& s) { return int32_t(s.zones[11].osc[0].pw); }},
        {"HOME E2 Formant", [](const State& s) { return int32_t(s.zones[11].osc[0].formant); }},
        {"HOME E2 Fat", [](const State& s) { return int32_t(s.zones[11].osc[0].fat); }},
        {"HOME E2 Fat double-click", [](const State& s) { return int32_t(s.zones[11].osc[0].fat); }},
        {"HOME E3 Pw", [](const State& s) { return int32_t(s.zones[11].osc[1].pw); }},
        {"HOME E3 Time", [](const State& s) { return int32_t(s.zones[11].osc[1].time); }},
        {"HOME E4 Fat", [](const State& s) { return int32_t(s.zones[11].osc[1].fat); }},
        {"HOME E4 Formant", [](const State& s) { return int32_t(s.zones[11].osc[1].formant); }},
        {"HOME E5 TVF CUTOFF", [](const State& s) { return int32_t(s.zones[11].zyla[0].params[4]); }},
        {"HOME E6 TVF RESO", [](const State& s) { return int32_t(s.zones[11].zyla[0].params[1]); }},
        {"HOME E7 DRIVE", [](const State& s) { return int32_t(s.zones[11].zyla[1].params[0]); }},
        {"HOME E8 TONE", [](const State& s) { return int32_t(s.zones[11].zyla[1].params[1]); }},
        {"HOME E7 ZYLA 2 TVF CUTOFF", [](const State& s) { return int32_t(s.zones[11].zyla[1].params[4]); }},
        {"HOME E6 DUAL FILTER 2", [](const State& s) { return int32_t(s.zones[11].zyla[0].params[5]); }},
        {"HOME E5 COMP ATTACK double-click",
         [](const State& s) { return int32_t(s.zones[11].zyla[0].params[0]); }},
        {"HOME E6 KL RESO double-click",
         [](const State& s) { return int32_t(s.zones[11].zyla[0].params[1]); }},
        {"HOME E8 PARAM 2", [](const State& s) { return int32_t(s.zones[11].zyla[1].params[1]); }}};
    // Copies the written-out entries and adds the generated ones in a lambda that runs once.
    // `fields` above has to be initialised first; being static, it is usable inside the lambda
    // without a capture.
    static const std::map<std::string, Field> with_rings = [] {
        std::map<std::string, Field> all = fields;
        // The function pointer and the index are captured by value, as both loop variables are
        // gone by the time the accessor is called.
        for (const OscRing& r : OSC_RINGS)
            for (int o = 0; o < 2; ++o)
                all[osc_row_name(r, o)] = [f = r.field, o](const State& s) { return f(s.zones[11].osc[o]); };
        // One pair of entries per matrix control, named by the same function as the rows. `c` is
        // copied into each accessor so that it keeps its own control.
        for (int c = 0; c < 8; ++c) {
            all[sense_row_name(0, c)] = [c](const State& s) { return int32_t(s.matrix[c].depth_1); };
            all[sense_row_name(1, c)] = [c](const State& s) { return int32_t(s.matrix[c].depth_2); };
        }
        // The three picker rows use controls 1, 4 and 7, and these indexes must agree with the
        // cells the rows click, at 196 + 48 times the same index.
        all["MX source pick"] = [](const State& s) { return int32_t(s.matrix[1].source); };
        all["MX dest1 pick"] = [](const State& s) { return int32_t(s.matrix[4].destination_1); };
        all["MX dest2 pick"] = [](const State& s) { return int32_t(s.matrix[7].destination_2); };
        return all;
    }();
    return with_rings;
}

// Checks an expected message against the engine's model in two ways. The value the page holds is
// written into the machine at the parameter the address names, and must read back through the
// row's field; then the old image with the message applied must equal the machine's new image. The
// first catches a wrong address, the second wrong data. An ASSERT leaves this function alone, so
// check_rows goes on with the next row.
void cross_check(kwo_engine::testing::FakeMachine& machine, const std::string& name, const Bytes& message,
                 const State& mirror, const std::map<std::string, Field>& fields) {
    // Rows without an entry, such as the OCT and ARP ones, end here and are checked by their bytes
    // alone.
    const auto it = fields.find(name);
    if (it == fields.end()) return;
    // In the framed message the third and fourth address bytes sit at indexes 8 and 9: for 10 00
    // 12 0F the block is 12 and the offset 0F. The first two address bytes are not looked at.
    const uint8_t block = message[8], offset = message[9];
    const kwo_engine::ParamBlock* b = nullptr;
    for (const kwo_engine::ParamBlock& p : kwo_engine::IMAGE_BLOCKS)
        if (p.id == block) b = &p;
    ASSERT_NE(b, nullptr) << name;
    // Read again for each row because the machine is shared by the whole table and still holds
    // what earlier rows wrote.
    const std::optional<State> before = State::read_from_machine(machine);
    ASSERT_TRUE(before);
    // Taken from the page's state after the input, not decoded from the message. A page that sends
    // the right bytes but keeps another value itself therefore fails in the image comparison.
    const int32_t value = it->second(mirror);
    // The index is the block's first parameter plus the message's offset, so the write follows the
    // address and knows nothing of the field. If the address belonged to another parameter, the
    // field read back below would not take on the new value.
    kwo_engine::testing::set_value(machine.ram, b->base, b->first + offset, value);
    const std::optional<State> after = State::read_from_machine(machine);
    ASSERT_TRUE(after);
    EXPECT_EQ(it->second(*after), value) << name << ": the field the address names";
    // Works on a copy of the image from before the write. Comparing whole images also catches a
    // message that touches anything beyond its own parameter.
    kwo_engine::SysexImage want = *before->sysex;
    want.apply_dt1(message);
    EXPECT_EQ(*after->sysex, want) << name << ": the image with the message applied";
}

// Runs each row on a fresh page state: exactly its message, cross-checked
// where `fields` names the row, and every name of `fields` has its row.
void check_rows(Rig& rig, const std::vector<Row>& rows, const std::map<std::string, Field>& fields) {
    // One machine serves all rows of a call and is not reset between them, so its values pile up.
    // That works because cross_check compares against a state it has just read, not against the
    // fixture.
    kwo_engine::testing::FakeMachine machine = kwo_engine::testing::running_machine();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh page state; the clock moves on so that no click of a row
        // makes a double-click with the row before.
        rig.state = kwo_plugin::native_ui::NativeUiState(rig.clock);
        rig.clock->advance(std::chrono::seconds(1));
        rig.state.synth = pages_rig::fixture_patch();
        // Runs after the fixture patch is loaded and before the first frame, so changed values are
        // already drawn when the input looks for them. A stepper row needs this: with octave = 3
        // the text "+3" has to be on screen.
        row.setup(rig.state.synth);
        rig.state.page = row.page;
        rig.state.zone = row.zone;
        rig.state.osc_sel = row.osc_sel;
        rig.idle();
        // Drops what the first frame raised, so that the list compared below comes from the row's
        // input.
        rig.take();
        row.input(rig);
        // The whole list is compared, so a second message fails a row just as a missing or wrong
        // one does. For a double-click this means that its first click must not send anything, and
        // for a drag that one step gives one message.
        EXPECT_EQ(midi_of(rig.take()), std::vector<std::string>{hex(dt1_of(row.message))});
        // Gets the expected message from the table, not the one that was sent. The table is thus
        // checked against the engine even if the page is wrong, and a failure tells which of the
        // two disagrees.
        cross_check(machine, row.name, dt1_of(row.message), rig.state.synth, fields);
    }
    // The check in the other direction: a field entry whose row was renamed or removed would
    // otherwise stop being used without notice. The reverse, a row with no field, is allowed.
    for (const auto& [name, field] : fields) {
        bool listed = false;
        for (const Row& row : rows) listed |= name == row.name;
        EXPECT_TRUE(listed) << name;
    }
}

// The written-out rows come first, then the generated oscillator rings, then the matrix, and one
// check_rows call runs them all. Several rows sit on an edge on purpose: effect types wrap (MFX 41
// to 0, reverb 0 to 9), wave 13 goes on to 0, and octave +3 steps up to -3.
TEST_F(PagesTest, TheBytesOfEveryControl) {
    // Values too wide for one byte go out a nibble per byte, high first: tempo 1210 is 4BA, sent
    // as 00 04 0B 0A. Effect and ZYLA parameters add 8000 hex, so 100 is 08 00 06 04. Bipolar
    // single bytes add 64, so a pan of 1 is 41, and the octave adds 4, so -3 is 01. The vector is
    // not const because more rows are appended below.
    std::vector<Row> rows = {
        // The status strip (zone 5: 10+z is 15).
        {"STRUCT 1", 0, 5, nothing, click_at(text("1")), "10 00 15 00 00"},
        {"STRUCT 2", 0, 5, [](auto& s) { s.zones[5].structure = 0; }, click_at(text("2")), "10 00 15 00 01"},
        {"MONO", 0, 5, nothing, click_at(text("MONO")), "10 00 00 10 00"},
        {"POLY", 0, 5, [](auto& s) { s.poly = false; }, click_at(text("POLY")), "10 00 00 10 01"},
        {"BPM wheel", 0, 5, nothing, wheel_at(text("120.0")), "10 00 00 17 00 04 0B 0A"},
        {"OCT +3 up", 0, 5, [](auto& s) { s.octave = 3; }, click_at(stepper("+3", 1)), "10 00 00 0F 01"},
        {"OCT -3 down", 0, 5, [](auto& s) { s.octave = -3; }, click_at(stepper("-3", -1)), "10 00 00 0F 07"},
        {"OCT up", 0, 5, [](auto& s) { s.octave = 0; }, click_at(stepper("+0", 1)), "10 00 00 0F 05"},
        {"ARP", 0, 5, nothing, click_at(text("ARP")), "10 00 08 03 01"},
        {"PORTA", 0, 5, nothing, click_at(text("PORTA")), "10 00 00 12 00"},
        // AMP in zone 2.
        {"TVA", 4, 2, nothing, click_at(text("TVA ON")), "10 00 12 06 00"},
        {"LEVEL", 4, 2, nothing, wheel_at(large_ring("LEVEL")), "10 00 12 07 63"},
        {"PAN", 4, 2, nothing, wheel_at(large_ring("PAN"), -1), "10 00 12 0A 41"},
        {"MFX SEND", 4, 2, nothing, wheel_at(medium_ring("MFX SEND"), -1), "10 00 12 0D 7E"},
        {"CHO SEND", 4, 2, nothing, wheel_at(medium_ring("CHO SEND")), "10 00 12 0E 2B"},
        {"REV SEND 100", 4, 2, [](auto& s) { s.zones[2].reverb_send = 99; },
         wheel_at(medium_ring("REV SEND")), "10 00 12 0F 64"},
        {"ATTACK", 4, 2, nothing, wheel_at(under("ATTACK", 30)), "10 00 25 1C 00 0B"},
        {"DECAY", 4, 2, nothing, wheel_at(under("DECAY", 30)), "10 00 25 1E 02 09"},
        {"SUSTAIN", 4, 2, nothing, wheel_at(under("SUSTAIN", 30)), "10 00 25 20 5B"},
        {"RELEASE", 4, 2, nothing, wheel_at(under("RELEASE", 30)), "10 00 25 21 03 0D"},
        {"LFO wave", 4, 2, nothing, click_at(text("SAW")), "10 00 42 20 02"},
        {"LFO rate", 4, 2, nothing, wheel_at(under("RATE", 19)), "10 00 42 21 04 07"},
        {"LFO delay", 4, 2, nothing, wheel_at(under("DELAY", 19)), "10 00 42 24 0D"},
        {"LVL DEPTH -63", 4, 2, [](auto& s) { s.zones[2].lfo_level_depth = -62; },
         wheel_at(under("LVL DEPTH", 19), -1), "10 00 12 09 01"},
        {"LVL DEPTH +63", 4, 2, [](auto& s) { s.zones[2].lfo_level_depth = 62; },
         wheel_at(under("LVL DEPTH", 19)), "10 00 12 09 7F"},
        {"KEY SYNC", 4, 2, nothing, click_at(text("KEY SYNC")), "10 00 42 27 00"},
        // FX.
        {"MFX off", 5, 7, nothing, click_at(point({fx_x(0) + FX_CW - 44, 50})), "10 00 00 1D 00"},
        {"MFX on", 5, 7, [](auto& s) { s.mfx_on = false; }, click_at(point({fx_x(0) + FX_CW - 44, 50})),
         "10 00 00 1D 01"},
        {"CHORUS off", 5, 7, nothing, click_at(point({fx_x(1) + FX_CW - 44, 50})), "10 00 00 1E 00"},
        {"REVERB off", 5, 7, nothing, click_at(point({fx_x(2) + FX_CW - 44, 50})), "10 00 00 1F 00"},
        {"MFX next from 41", 5, 7, [](auto& s) { s.mfx_type = 41; },
         click_at(point({fx_x(0) + FX_CW - 8, 84})), "10 00 02 00 00"},
        {"MFX prev", 5, 7, nothing, click_at(point({fx_x(0) + 8, 84})), "10 00 02 00 0A"},
        {"CHORUS next from 12", 5, 7, [](auto& s) { s.chorus_type = 12; },
         click_at(point({fx_x(1) + FX_CW - 8, 84})), "10 00 04 00 00"},
        {"REVERB prev from 0", 5, 7, [](auto& s) { s.reverb_type = 0; }, click_at(point({fx_x(2) + 8, 84})),
         "10 00 06 00 09"},
        {"MFX level", 5, 7, nothing, wheel_at(point({fx_x(0) + 20, 130})), "10 00 02 01 65"},
        {"CHORUS level", 5, 7, nothing, wheel_at(point({fx_x(1) + 20, 130})), "10 00 04 01 5B"},
        {"REVERB level", 5, 7, nothing, wheel_at(point({fx_x(2) + 20, 130})), "10 00 06 01 51"},
        {"MFX CHO SEND", 5, 7, nothing, wheel_at(point({fx_x(0) + FX_CW / 6, 242})), "10 00 02 02 15"},
        {"MFX REV SEND", 5, 7, nothing, wheel_at(point({fx_x(0) + FX_CW / 2, 242})), "10 00 02 03 29"},
        {"CHORUS REV SEND", 5, 7, nothing, wheel_at(point({fx_x(1) + FX_CW / 6, 242})), "10 00 04 02 1F"},
        {"MFX PARAM 4", 5, 7, nothing, wheel_at(point({fx_x(0) + FX_CW / 6, 40 + 268 + 64 + 22})),
         "10 00 02 10 08 00 02 00"},
        {"CHORUS PARAM 2", 5, 7, nothing, wheel_at(point({fx_x(1) + FX_CW / 2, 40 + 268 + 22})),
         "10 00 04 07 08 00 01 0E"},
        {"REVERB TONE 100", 5, 7, [](auto& s) { s.reverb_params[3] = 99; },
         wheel_at(point({fx_x(2) + FX_CW / 6, 40 + 268 + 64 + 22})), "10 00 06 0E 08 00 06 04"},
        // OSC in zone 11 (10+z 1B, 40+z 4B, 20+2z 36): OSC 1 is PCM 12,
        // OSC 2 ANALOG TRIANGLE; the page's origin is (24, 40).
        {"OSC1 type", 2, 11, nothing, click_at(text("ANALOG")), "10 00 1B 12 00"},
        {"OSC2 type", 2, 11, nothing, click_at(text("PCM")), "10 00 1B 46 01", 1},
        {"OSC1 switch", 2, 11, nothing, click_at(text("OSC 1")), "10 00 1B 11 00"},
        {"OSC2 switch", 2, 11, nothing, click_at(text("OSC 2")), "10 00 1B 45 00", 1},
        {"OSC1 ROBOT", 2, 11, nothing, click_at(text("ROBOT VOICE")), "10 00 1B 3E 01"},
        {"OSC1 TEMPO", 2, 11, nothing, click_at(text("TEMPO SYNC")), "10 00 1B 3D 01"},
        {"OSC1 ELASTI", 2, 11, nothing, click_at(text("ELASTITONE")), "10 00 1B 41 01"},
        {"OSC2 ROBOT", 2, 11, [](auto& s) { s.zones[11].osc[1].osc_type = 1; }, click_at(text("ROBOT VOICE")),
         "10 00 1B 72 01", 1},
        {"OSC2 TEMPO", 2, 11, [](auto& s) { s.zones[11].osc[1].osc_type = 1; }, click_at(text("TEMPO SYNC")),
         "10 00 1B 71 01", 1},
        {"OSC2 ELASTI", 2, 11, [](auto& s) { s.zones[11].osc[1].osc_type = 1; }, click_at(text("ELASTITONE")),
         "10 00 1B 75 01", 1},
        {"OSC2 wave next", 2, 11, nothing, click_at(point({24 + 30, 40 + 50})), "10 00 1B 52 03", 1},
        {"OSC2 wave 13 next", 2, 11, [](auto& s) { s.zones[11].osc[1].analog_wave = 13; },
         click_at(point({24 + 30, 40 + 50})), "10 00 1B 52 00", 1},
        {"OSC1 wave 0 prev", 2, 11, [](auto& s) { s.zones[11].osc[0].osc_type = 0; },
         click_at(point({24 + 8, 40 + 50})), "10 00 1B 1E 0D"},
        {"OSC1 PCM next", 2, 11, nothing, click_at(point({24 + 30, 40 + 50})), "10 00 1B 28 00 00 00 0D"},
        {"OSC2 PCM wheel down", 2, 11,
         [](auto& s) {
             // OSC 2 has to become PCM for its wave selector to step PCM waves. 0x1F0 is chosen
             // for the borrow: one step down gives 0x1EF, so two of the four nibbles change, to 00
             // 01 0E 0F.
             s.zones[11].osc[1].osc_type = 1;
             s.zones[11].osc[1].pcm_wave = 0x1F0;
         },
         wheel_at(point({300, 40 + 50}), -1), "10 00 1B 5C 00 01 0E 0F", 1},
        {"OSC1 LFO prev", 2, 11, nothing, click_at(point({24 + 7, 40 + 265})), "10 00 4B 00 07"},
        {"OSC2 LFO next", 2, 11, nothing, click_at(point({24 + 592 / 7.0f - 7, 40 + 265})), "10 00 4B 08 01", 1},
        {"OSC1 KEY SYNC", 2, 11, nothing, click_at(text("KEY SYNC")), "10 00 4B 07 01"},
        {"OSC2 KEY SYNC", 2, 11, nothing, click_at(text("KEY SYNC")), "10 00 4B 0F 01", 1},
        {"OSC1 env ATTACK", 2, 11, nothing, wheel_at(medium_ring("ATTACK")), "10 00 36 00 00 01"},
        {"OSC1 env DECAY", 2, 11, nothing, wheel_at(medium_ring("DECAY")), "10 00 36 02 00 01"},
        {"OSC2 env SUSTAIN", 2, 11, nothing, wheel_at(medium_ring("SUSTAIN")), "10 00 36 38 01", 1},
        {"OSC2 env RELEASE", 2, 11, nothing, wheel_at(medium_ring("RELEASE")), "10 00 36 39 00 01", 1},
        {"OSC1 Detune double-click", 2, 11,
         [](auto& s) {
             // The fixture's OSC 1 is PCM, while DETUNE belongs to the analog view, so the type is
             // switched first. The detune of 5 gives the double-click something to undo: it
             // returns to 0, sent as 40.
             s.zones[11].osc[0].osc_type = 0;
             s.zones[11].osc[0].detune = 5;
         },
         [](Rig& rig) { rig.dblclick(centre_of(rig, "DETUNE", {0, -30})); }, "10 00 1B 7A 40"},
        // The MOD view of zone 11 (structure 2, mode 0, modulator off).
        {"MOD ON", 2, 11, nothing, click_at(text("MOD ON")), "10 00 1B 01 01", 2},
        {"MOD mode", 2, 11, nothing, click_at(text("RING + ORIG")), "10 00 1B 02 01", 2},
        {"MOD struct", 2, 11, nothing, click_at(text("1 SERIES")), "10 00 1B 00 00", 2},
        {"MOD ORIGINAL LEVEL", 2, 11, nothing, wheel_at(large_ring("ORIGINAL LEVEL")), "10 00 1B 03 01", 2},
        {"MOD ENV RING ATTACK", 2, 11, nothing, wheel_at(large_ring("ENV RING ATTACK")), "10 00 1B 04 01", 2},
        {"MOD ENV RING RELEASE", 2, 11, nothing, wheel_at(large_ring("ENV RING RELEASE")), "10 00 1B 05 01", 2},
        {"MOD MONO", 2, 11, nothing, click_at(page_text("MONO")), "10 00 00 10 00", 2},
        {"MOD LEGATO", 2, 11, nothing, click_at(text("LEGATO")), "10 00 00 11 01", 2},
        {"MOD PORTAMENTO", 2, 11, nothing, click_at(text("PORTAMENTO")), "10 00 00 12 00", 2},
        {"MOD ARP HOLD", 2, 11, nothing, click_at(text("ARP HOLD")), "10 00 08 04 01", 2},
        {"MOD OCTAVE -2 down", 2, 11, [](auto& s) { s.octave = -2; }, wheel_at(medium_ring("OCTAVE"), -1),
         "10 00 00 0F 01", 2},
        {"MOD OCTAVE 2 up", 2, 11, [](auto& s) { s.octave = 2; }, wheel_at(medium_ring("OCTAVE")),
         "10 00 00 0F 07", 2},
        {"MOD COARSE", 2, 11, nothing, wheel_at(medium_ring("COARSE")), "10 00 00 0D 41", 2},
        {"MOD FINE", 2, 11, nothing, wheel_at(medium_ring("FINE")), "10 00 00 0E 41", 2},
        {"MOD PORTA TIME", 2, 11, nothing, wheel_at(medium_ring("PORTA TIME")), "10 00 00 15 01", 2},
        {"MOD BEND UP", 2, 11, nothing, wheel_at(medium_ring("BEND UP")), "10 00 00 1B 01", 2},
        {"MOD BEND DOWN", 2, 11, nothing, wheel_at(medium_ring("BEND DOWN")), "10 00 00 1C 01", 2},
        // HOME's quick-edit rings in zone 11 (10+z 1B, ZYLA 1 at 5B, ZYLA 2
        // at 6B): OSC 1 is PCM, OSC 2 analog, ZYLA 1 a TVF, ZYLA 2 an
        // overdrive, every block parameter 0.
        {"HOME E1 Time", 0, 11, nothing, wheel_at(home_ring(1)), "10 00 1B 34 41"},
        {"HOME E1 Pw", 0, 11, [](auto& s) { s.zones[11].osc[0].osc_type = 0; }, wheel_at(home_ring(1)),
         "10 00 1B 20 41"},
        {"HOME E2 Formant", 0, 11, nothing, wheel_at(home_ring(2), -1), "10 00 1B 39 3F"},
        {"HOME E2 Fat", 0, 11, [](auto& s) { s.zones[11].osc[0].osc_type = 0; }, wheel_at(home_ring(2)),
         "10 00 1B 24 01"},
        {"HOME E2 Fat double-click", 0, 11,
         [](auto& s) {
             // Type 2 puts FAT on ring E2 just as type 0 does. Starting at 30 makes the reset to 0
             // a real change.
             s.zones[11].osc[0].osc_type = 2;
             s.zones[11].osc[0].fat = 30;
         },
         dblclick_at(home_ring(2)), "10 00 1B 24 00"},
        {"HOME E3 Pw", 0, 11, nothing, wheel_at(home_ring(3)), "10 00 1B 54 41"},
        {"HOME E3 Time", 0, 11, [](auto& s) { s.zones[11].osc[1].osc_type = 1; }, wheel_at(home_ring(3)),
         "10 00 1B 68 41"},
        {"HOME E4 Fat", 0, 11, nothing, wheel_at(home_ring(4)), "10 00 1B 58 01"},
        {"HOME E4 Formant", 0, 11, [](auto& s) { s.zones[11].osc[1].osc_type = 1; }, wheel_at(home_ring(4)),
         "10 00 1B 6D 41"},
        {"HOME E5 TVF CUTOFF", 0, 11, nothing, wheel_at(home_ring(5)), "10 00 5B 12 08 00 00 01"},
        {"HOME E6 TVF RESO", 0, 11, nothing, wheel_at(home_ring(6)), "10 00 5B 06 08 00 00 01"},
        {"HOME E7 DRIVE", 0, 11, nothing, wheel_at(home_ring(7)), "10 00 6B 02 08 00 00 01"},
        {"HOME E8 TONE", 0, 11, [](auto& s) { s.zones[11].zyla[1].params[1] = 126; }, wheel_at(home_ring(8)),
         "10 00 6B 06 08 00 07 0F"},
        {"HOME E7 ZYLA 2 TVF CUTOFF", 0, 11, [](auto& s) { s.zones[11].zyla[1].kind = 10; },
         wheel_at(home_ring(7)), "10 00 6B 12 08 00 00 01"},
        {"HOME E6 DUAL FILTER 2", 0, 11, [](auto& s) { s.zones[11].zyla[0].kind = 9; }, wheel_at(home_ring(6)),
         "10 00 5B 16 08 00 00 01"},
        {"HOME E5 COMP ATTACK double-click", 0, 11,
         [](auto& s) {
             // 5 differs both from 0 and from the 20 the double-click has to restore, so the row
             // shows that the reset goes to this parameter's own default. Slot k sits at offset 02
             // + 4k of the ZYLA block, here 02.
             s.zones[11].zyla[0].kind = 12;
             s.zones[11].zyla[0].params[0] = 5;
         },
         dblclick_at(home_ring(5)), "10 00 5B 02 08 00 01 04"},
        {"HOME E6 KL RESO double-click", 0, 11, [](auto& s) { s.zones[11].zyla[0].kind = 16; },
         dblclick_at(home_ring(6)), "10 00 5B 06 08 00 01 04"},
        {"HOME E8 PARAM 2", 0, 11,
         [](auto& s) {
             // Kind 0 has no named control for this ring, yet the wheel still has to move the
             // second slot. From 64 one step down is 63, whose nibbles are 03 0F.
             s.zones[11].zyla[1].kind = 0;
             s.zones[11].zyla[1].params[1] = 64;
         },
         wheel_at(home_ring(8), -1), "10 00 6B 06 08 00 03 0F"},
    };
    // Tests each ring in both oscillators, 22 rings giving 44 rows. The setup forces the type that
    // shows the ring, since the fixture's OSC 1 is PCM and its OSC 2 analog, and `o` also goes in
    // as osc_sel so that the right oscillator's view is open.
    for (const OscRing& r : OSC_RINGS)
        for (uint8_t o = 0; o < 2; ++o) {
            // A copy for the setup lambda, which runs later in check_rows when the loop is over.
            const uint8_t type = r.type;
            // The name stays empty for now: a row stores just a pointer, and the generated names
            // get their storage after this loop.
            rows.push_back({"", 2, 11, [type, o](auto& s) { s.zones[11].osc[o].osc_type = type; },
                            wheel_at(medium_ring(r.label)),
                            kwo::strfmt("10 00 %02X %02X %s", r.block, o == 0 ? r.osc1 : r.osc2, r.data), o});
        }
    // Owns the text that the rows' name pointers refer to, and so must live until check_rows has
    // returned. It is filled completely before any c_str() is taken, because a growing vector
    // moves its strings and would leave earlier pointers dangling.
    std::vector<std::string> ring_names;
    for (const OscRing& r : OSC_RINGS)
        for (int o = 0; o < 2; ++o) ring_names.push_back(osc_row_name(r, o));
    // Names the last 44 rows, counted from the end, so this has to run before the matrix rows are
    // appended. The names were built in the same order as the rows, ring first and then
    // oscillator; changing one of the loops means changing the other.
    for (size_t i = 0; i < ring_names.size(); ++i) rows[rows.size() - ring_names.size() + i].name = ring_names[i].c_str();
    // MATRIX: every sensitivity ring one step up from the fixture's value,
    // but control index 2's DESTINATION 2 from -4 down to -5 (59 at 58);
    // then a choice in each of the three pickers.
    std::vector<std::string> sense_names;
    // Filled before the loop below takes pointers into it, for the same reason as the ring names.
    // With c outside and d inside, the name for a pair is at index 2c + d.
    for (int c = 0; c < 8; ++c)
        for (int d = 0; d < 2; ++d) sense_names.push_back(sense_row_name(d, c));
    for (int c = 0; c < 8; ++c)
        for (int d = 0; d < 2; ++d) {
            const char* name = sense_names[size_t(2 * c + d)].c_str();
            // The one ring stepped downwards, which covers a negative depth: -5 is sent as 64 - 5
            // = 59, or 3B. The offset 58 follows the same rule as the others, 4C + 5 x 2 + 2.
            if (c == 2 && d == 1) {
                rows.push_back({name, 6, 9, [](auto& s) { s.matrix[2].depth_2 = -4; },
                                wheel_at(point(sense_ring(1, 2)), -1), "10 00 00 58 3B"});
                continue;
            }
            // The starting depth is read from a fresh fixture, so the expected byte follows if the
            // fixture changes. The depth must stay below 63 there: 63 + 1 + 64 is 128, which no
            // longer fits a MIDI data byte.
            const kwo_engine::MatrixSlot m = pages_rig::fixture_patch().matrix[size_t(c)];
            const int before = d == 0 ? m.depth_1 : m.depth_2;
            // A control takes five bytes from 4A on: source, destination 1, depth 1, destination
            // 2, depth 2. The first depth is therefore at 4C + 5c and the second two further; c =
            // 7, d = 1 gives 4C + 35 + 2 = 71 hex.
            rows.push_back({name, 6, 9, nothing, wheel_at(point(sense_ring(d, c))),
                            kwo::strfmt("10 00 00 %02X %02X", 0x4C + 5 * c + 2 * d, before + 1 + 64)});
        }
    // Control 1's source cell, at offset 4A + 5 = 4F. The filter is typed in lower case while the
    // entry is in capitals, so the row also depends on the search ignoring case.
    rows.push_back({"MX source pick", 6, 9, nothing, pick({114, 0.64f * (196 + 48)}, "bend", "BEND · PITCH BEND"),
                    "10 00 00 4F 60"});
    // Control 4's first destination, at 4A + 20 + 1 = 5F.
    rows.push_back({"MX dest1 pick", 6, 9, nothing,
                    pick({0.64f * 500, 0.64f * (196 + 48 * 4)}, "env 1 attack", "ZYLA 2 · ENV 1 ATTACK"),
                    "10 00 00 5F 38"});
    // Control 7's second destination, at 4A + 35 + 3 = 70 hex. It is on the last row of the
    // matrix, the lowest cell the test opens.
    rows.push_back({"MX dest2 pick", 6, 9, nothing, pick({0.64f * 840, 0.64f * (196 + 48 * 7)}, "send", "REVERB SEND"),
                    "10 00 00 70 4A"});
    check_rows(rig, rows, fields_of_rows());
}

// The FILTER page in zone 3 (ZYLA 1 at 10 00 53, ZYLA 2 at 10 00 63, their
// LFOs in 43, envelopes in 26 and 27): ZYLA 1 is TVF, ZYLA 2 Overdrive /
// Dist, every slot 0 unless a row sets it.
using Zyla = kwo_engine::ZylaState;
// The counterpart of fields_of_rows for the FILTER page, bound to zone 3. Which slot holds the
// cutoff or the resonance depends on the block's kind: 4 and 1 for TVF, 1 and 2 for DUAL, 0 and 1
// for KL. This is why the pad rows name different slots for the same gesture.
const std::map<std::string, Field>& filter_fields() {
    static const std::map<std::string, Field> fields = [] {
        // Takes a plain function pointer, so the lambdas passed to it must not capture. The block
        // index and the pointer are copied into the accessor, which outlives this initialiser.
        const auto zyla = [](int s, int32_t (*f)(const Zyla&)) -> Field {
            return [s, f](const State& st) { return f(st.zones[3].zyla[size_t(s)]); };
        };
        // `k` is the zero-based slot and corresponds to offset 02 + 4k in the message: KEY FOLLOW
        // in slot 5 is 02 + 20 = 16 hex.
        const auto slot = [](int s, size_t k) -> Field {
            return [s, k](const State& st) { return int32_t(st.zones[3].zyla[size_t(s)].params[k]); };
        };
        const auto on = [](const Zyla& z) { return int32_t(z.on); };
        const auto kind = [](const Zyla& z) { return int32_t(z.kind); };
        std::map<std::string, Field> m = {
            {"Z1 switch", zyla(0, on)},
            {"Z1 prev", zyla(0, kind)},
            {"Z1 next", zyla(0, kind)},
            {"Z1 prev from 0", zyla(0, kind)},
            {"Z1 next from 16", zyla(0, kind)},
            {"Z1 prev from 40", zyla(0, kind)},
            {"Z1 next from 40", zyla(0, kind)},
            {"Z1 fav KL", zyla(0, kind)},
            {"Z1 TVF mode HPF", slot(0, 0)},
            {"Z1 DYN TVF mode PKG", slot(0, 0)},
            {"Z1 TVF pad cutoff", slot(0, 4)},
            {"Z1 TVF pad reso", slot(0, 1)},
            {"Z1 DUAL pad cutoff", slot(0, 1)},
            {"Z1 DUAL pad reso", slot(0, 2)},
            {"Z1 KL pad cutoff", slot(0, 0)},
            {"Z1 KL pad reso", slot(0, 1)},
            {"Z1 KEY FOLLOW", slot(0, 5)},
            {"Z1 ENV DEPTH", slot(0, 7)},
            {"Z1 LFO DEPTH", slot(0, 6)},
            {"Z1 RESO LFO", slot(0, 2)},
            {"Z1 RESO ENV down", slot(0, 3)},
            {"Z1 env attack", zyla(0, [](const Zyla& z) { return int32_t(z.envelope.attack); })},
            {"Z1 LFO wave", zyla(0, [](const Zyla& z) { return int32_t(z.lfo.wave); })},
            {"Z1 LFO rate", zyla(0, [](const Zyla& z) { return int32_t(z.lfo.rate); })},
            {"Z2 switch", zyla(1, on)},
            {"Z2 prev", zyla(1, kind)},
            {"Z2 next", zyla(1, kind)},
            {"Z2 fav TVF", zyla(1, kind)},
            {"Z2 DRIVE", slot(1, 0)},
            {"Z2 TONE", slot(1, 1)},
            {"Z2 TVF pad cutoff", slot(1, 4)},
            {"Z2 env release", zyla(1, [](const Zyla& z) { return int32_t(z.envelope.release); })},
            {"Z2 LFO wave", zyla(1, [](const Zyla& z) { return int32_t(z.lfo.wave); })},
            {"Z2 LFO rate", zyla(1, [](const Zyla& z) { return int32_t(z.lfo.rate); })},
        };
        // The labels of ZYLA 2's slots 2 to 7 in order, DRIVE and TONE being slots 0 and 1. The
        // order matters, since the position alone picks the slot: AMP TYPE is 2 (offset 0A), PARAM
        // 8 is 7 (offset 1E).
        const char* rings[] = {"AMP TYPE", "LEVEL", "PARAM 5", "PARAM 6", "PARAM 7", "PARAM 8"};
        for (size_t i = 0; i < 6; ++i) m[kwo::strfmt("Z2 %s", rings[i])] = slot(1, 2 + i);
        return m;
    }();
    return fields;
}

// The same input with ZYLA 2 selected in a frame before.
std::function<void(Rig&)> on_zyla2(std::function<void(Rig&)> input) {
    // The selection is part of the UI state, and a row's setup gets just the synth state, so it
    // has to happen here. The frame in between draws ZYLA 2's controls before `input` looks for
    // their texts. check_rows builds a new state per row, so the selection does not carry over.
    return [=](Rig& rig) {
        rig.state.filter_sel = 1;
        rig.idle();
        input(rig);
    };
}
// Envelope node `i` of block s dragged by d in one step.
std::function<void(Rig&)> env_node(size_t s, size_t i, Vec2 d) {
    return [=](Rig& rig) {
        // Read when the row runs, so the grab point follows the envelope in the patch and needs no
        // fixed coordinates.
        const kwo_engine::EnvState& e = rig.state.synth.zones[3].zyla[s].envelope;
        // Packs the four stages into one word with attack in the lowest byte and release in the
        // highest, the form in which env_points is called here.
        const uint32_t packed = uint32_t(e.attack) | uint32_t(e.decay) << 8 | uint32_t(e.sustain) << 16 |
                                uint32_t(e.release) << 24;
        const Vec2 n = kwo_plugin::native_ui::kit::env_points(packed).nodes[i];
        // Scales the node from unit coordinates to the graph, 280 wide and 52 high with y turned
        // upwards: height 0 is at 424 and height 1 at 372. The rows drag well past the ends, -60
        // to bring the attack to 0 and +300 to bring the release to 127. A single step keeps it to
        // one message.
        rig.drag({PAGE_LEFT + 280 * n.x, PAGE_TOP + 384 - 52 * n.y}, d, 1);
    };
}

TEST_F(PagesTest, TheBytesOfEveryFilterControl) {
    // Builds a setup that changes the block type before the first frame. Kind 40 is beyond the
    // list's end at 16; the rows expect it to step as 16 does, back to 15 and on to 0.
    const auto kind = [](int s, uint8_t k) {
        return [=](State& st) { st.zones[3].zyla[size_t(s)].kind = k; };
    };
    // Applies to ZYLA 1 alone. The pad rows use it to preset the cutoff to 64, the value at the
    // pad's middle, so that a vertical drag there changes the resonance and does not send a second
    // message for the cutoff.
    const auto kind_and_slot = [](uint8_t k, size_t slot, int16_t v) {
        return [=](State& st) {
            st.zones[3].zyla[0].kind = k;
            st.zones[3].zyla[0].params[slot] = v;
        };
    };
    // The pad: from its middle down past its bottom (resonance stays 0, the
    // cutoff goes to 64), or from low to above it (resonance 127).
    const auto pad_cutoff = [](Rig& rig) { rig.drag({320, PAGE_TOP + 215}, {0, 20}, 1); };
    // x = 320 is the middle of the page, 24 + 296, and so of the cutoff range. Starting at 230 and
    // moving up 130 ends at y = 100, beyond the pad's top, which pins the resonance at 127 (07
    // 0F).
    const auto pad_reso = [](Rig& rig) { rig.drag({320, PAGE_TOP + 190}, {0, -130}, 1); };
    // The two arrows of the type selector, measured from the page's right edge at 616: x = 562 and
    // 602, y = 96. Both blocks use the same pair, which is why the ZYLA 2 rows can reuse these
    // points.
    const Vec2 prev{616 - 54, PAGE_TOP + 56}, next{616 - 14, PAGE_TOP + 56};
    // Kinds run from 0 to 16 and wrap at both ends: back from 0 gives 10 hex, on from 16 gives 00.
    // RESO ENV shows the signed case: one step down from 0 is -1, and 8000 - 1 = 7FFF goes out as
    // 07 0F 0F 0F.
    const std::vector<Row> rows = {
        {"Z1 switch", 3, 3, nothing, click_at(text("ZYLA ON")), "10 00 53 00 00"},
        {"Z1 prev", 3, 3, nothing, click_at(point(prev)), "10 00 53 01 09"},
        {"Z1 next", 3, 3, nothing, click_at(point(next)), "10 00 53 01 0B"},
        {"Z1 prev from 0", 3, 3, kind(0, 0), click_at(point(prev)), "10 00 53 01 10"},
        {"Z1 next from 16", 3, 3, kind(0, 16), click_at(point(next)), "10 00 53 01 00"},
        {"Z1 prev from 40", 3, 3, kind(0, 40), click_at(point(prev)), "10 00 53 01 0F"},
        {"Z1 next from 40", 3, 3, kind(0, 40), click_at(point(next)), "10 00 53 01 00"},
        {"Z1 fav KL", 3, 3, nothing, click_at(text("KL")), "10 00 53 01 10"},
        {"Z1 TVF mode HPF", 3, 3, nothing, click_at(text("HPF")), "10 00 53 02 08 00 00 02"},
        {"Z1 DYN TVF mode PKG", 3, 3, kind(0, 11), click_at(text("PKG")), "10 00 53 02 08 00 00 03"},
        {"Z1 TVF pad cutoff", 3, 3, nothing, pad_cutoff, "10 00 53 12 08 00 04 00"},
        {"Z1 TVF pad reso", 3, 3, kind_and_slot(10, 4, 64), pad_reso, "10 00 53 06 08 00 07 0F"},
        {"Z1 DUAL pad cutoff", 3, 3, kind(0, 9), pad_cutoff, "10 00 53 06 08 00 04 00"},
        {"Z1 DUAL pad reso", 3, 3, kind_and_slot(9, 1, 64), pad_reso, "10 00 53 0A 08 00 07 0F"},
        {"Z1 KL pad cutoff", 3, 3, kind(0, 16), pad_cutoff, "10 00 53 02 08 00 04 00"},
        {"Z1 KL pad reso", 3, 3, kind_and_slot(16, 0, 64), pad_reso, "10 00 53 06 08 00 07 0F"},
        {"Z1 KEY FOLLOW", 3, 3, nothing, wheel_at(medium_ring("KEY FOLLOW")), "10 00 53 16 08 00 00 01"},
        {"Z1 ENV DEPTH", 3, 3, nothing, wheel_at(medium_ring("ENV DEPTH")), "10 00 53 1E 08 00 00 01"},
        {"Z1 LFO DEPTH", 3, 3, nothing, wheel_at(medium_ring("LFO DEPTH")), "10 00 53 1A 08 00 00 01"},
        {"Z1 RESO LFO", 3, 3, nothing, wheel_at(medium_ring("RESO LFO")), "10 00 53 0A 08 00 00 01"},
        {"Z1 RESO ENV down", 3, 3, nothing, wheel_at(medium_ring("RESO ENV"), -1), "10 00 53 0E 07 0F 0F 0F"},
        {"Z1 env attack", 3, 3, nothing, env_node(0, 0, {-60, 0}), "10 00 26 68 00 00"},
        {"Z1 LFO wave", 3, 3, nothing, click_at(text("SQR")), "10 00 43 10 03"},
        {"Z1 LFO rate", 3, 3, nothing, wheel_at(under("RATE", 19)), "10 00 43 11 02 09"},
        {"Z2 switch", 3, 3, nothing, on_zyla2(click_at(text("ZYLA ON"))), "10 00 63 00 00"},
        {"Z2 prev", 3, 3, nothing, on_zyla2(click_at(point(prev))), "10 00 63 01 00"},
        {"Z2 next", 3, 3, nothing, on_zyla2(click_at(point(next))), "10 00 63 01 02"},
        {"Z2 fav TVF", 3, 3, nothing, on_zyla2(click_at(text("TVF"))), "10 00 63 01 0A"},
        {"Z2 DRIVE", 3, 3, nothing, on_zyla2(wheel_at(large_ring("DRIVE"))), "10 00 63 02 08 00 00 01"},
        {"Z2 TONE", 3, 3, nothing, on_zyla2(wheel_at(large_ring("TONE"))), "10 00 63 06 08 00 00 01"},
        {"Z2 AMP TYPE", 3, 3, nothing, on_zyla2(wheel_at(medium_ring("AMP TYPE"))),
         "10 00 63 0A 08 00 00 01"},
        {"Z2 LEVEL", 3, 3, nothing, on_zyla2(wheel_at(medium_ring("LEVEL"))), "10 00 63 0E 08 00 00 01"},
        {"Z2 PARAM 5", 3, 3, nothing, on_zyla2(wheel_at(medium_ring("PARAM 5"))), "10 00 63 12 08 00 00 01"},
        {"Z2 PARAM 6", 3, 3, nothing, on_zyla2(wheel_at(medium_ring("PARAM 6"))), "10 00 63 16 08 00 00 01"},
        {"Z2 PARAM 7", 3, 3, nothing, on_zyla2(wheel_at(medium_ring("PARAM 7"))), "10 00 63 1A 08 00 00 01"},
        {"Z2 PARAM 8", 3, 3, nothing, on_zyla2(wheel_at(medium_ring("PARAM 8"))), "10 00 63 1E 08 00 00 01"},
        {"Z2 TVF pad cutoff", 3, 3, kind(1, 10), on_zyla2(pad_cutoff), "10 00 63 12 08 00 04 00"},
        {"Z2 env release", 3, 3, nothing, on_zyla2(env_node(1, 2, {300, 0})), "10 00 27 07 07 0F"},
        {"Z2 LFO wave", 3, 3, nothing, on_zyla2(click_at(text("TRP"))), "10 00 43 18 04"},
        {"Z2 LFO rate", 3, 3, nothing, on_zyla2(wheel_at(under("RATE", 19))), "10 00 43 19 01 0F"},
    };
    check_rows(rig, rows, filter_fields());
}

TEST(PickerChoices, EveryKindWritesItsFieldAndMessage) {
    // `payload` of the picker depends on its kind: the oscillator for kind 2, the matrix control
    // for 0, 1 and 4. For kind 3 it is 0 in these cases.
    struct Case {
        Picker picker;
        uint16_t value;
        const char* message;
    };
    const Case cases[] = {
        {{2, 0}, 321, "10 00 14 28 00 01 04 01"},  // PCM osc 1, zone 4
        {{2, 1}, 7, "10 00 14 5C 00 00 00 07"},
        {{3, 0}, 41, "10 00 02 00 29"},
        {{4, 2}, 200, "10 00 00 54 6C"},  // source above 108: 108
        {{4, 7}, 3, "10 00 00 6D 03"},
        {{0, 2}, 10, "10 00 00 55 0A"},
        {{1, 2}, 99, "10 00 00 57 4E"},  // destination above 78: 78
    };
    for (const Case& c : cases) {
        kwo_plugin::native_ui::NativeUiState state;
        state.zone = 4;
        Actions actions;
        // Called directly on a plain state, without a page or a click. It has to do two things at
        // once, change the model and queue the message; the checks below look at both, as a
        // mismatch would leave the display and the synth apart.
        picker::apply_choice(c.picker, c.value, state, actions);
        EXPECT_EQ(midi_of(actions), std::vector<std::string>{hex(dt1_of(c.message))}) << int(c.picker.kind);
        const auto& s = state.synth;
        // The mask keeps the index within the eight controls. For kinds 2 and 3 the reference is
        // formed as well but not used.
        const auto& m = s.matrix[c.picker.payload & 7];
        switch (c.picker.kind) {
            case 0:
                // Clamped, not rejected: 99 is stored as 78 and sent as 4E, so the model and the
                // message agree on the limited value. The source is held at 108 (6C) in the same
                // way.
                EXPECT_EQ(m.destination_1, std::min<uint16_t>(c.value, 78));
                break;
            case 1:
                EXPECT_EQ(m.destination_2, std::min<uint16_t>(c.value, 78));
                break;
            case 2:
                EXPECT_EQ(s.zones[4].osc[c.picker.payload].pcm_wave, c.value);
                break;
            case 3:
                EXPECT_EQ(s.mfx_type, c.value);
                break;
            case 4:
                EXPECT_EQ(m.source, std::min<uint16_t>(c.value, 108));
                break;
        }
    }
}

// ---- the status strip ----

TEST_F(PagesTest, TempoDragCarriesItsFractionAndBothDirectionsAdd) {
    // The status strip is drawn on top of every page this file opens; AMP serves here as a plain
    // background.
    show(4, 0);
    const Vec2 at = centre_of(rig, "BPM");
    rig.move(at);
    rig.down();
    rig.move(at + Vec2{7, 0});  // past the threshold: (7 x 2) = +14
    EXPECT_EQ(rig.state.synth.tempo, 1214);
    std::vector<uint16_t> seen;
    // A quarter pixel is worth half a tenth of a BPM, so the tempo moves on every second step: 0.5
    // stays at 1214, 1.0 gives 1215, 1.5 stays, 2.0 gives 1216. If each move were rounded by
    // itself, the halves would be lost and a slow drag would never change the tempo.
    for (int i = 1; i <= 6; ++i) {
        rig.move(at + Vec2{7 + 0.25f * float(i), 0});
        seen.push_back(rig.state.synth.tempo);
    }
    EXPECT_EQ(seen, (std::vector<uint16_t>{1214, 1215, 1215, 1216, 1216, 1217}));
    // Moves right and up are added together and both raise the tempo: 1217 + 14 = 1231. Moving
    // back down by 10 takes off 20 and gives 1211.
    rig.move(at + Vec2{7 + 1.5f + 3, -4});  // right 3 and up 4: (3 + 4) x 2
    EXPECT_EQ(rig.state.synth.tempo, 1231);
    rig.move(at + Vec2{7 + 1.5f + 3, -4 + 10});  // down 10
    EXPECT_EQ(rig.state.synth.tempo, 1211);
    rig.up();
    // Looks at the last message only, since the drag sends others on the way; it has to carry the
    // final 1211, which is 4BB. back() needs at least one message to be there.
    EXPECT_EQ(midi_of(rig.take()).back(), hex(dt1_of("10 00 00 17 00 04 0B 0B")));
}

TEST_F(PagesTest, TempoWheelStopsAtTheBounds) {
    for (auto [tempo, s] : {std::pair<uint16_t, float>{2500, 1}, {200, -1}}) {
        // Set before show() so that the bound is drawn: the lookup below formats the same number,
        // "250.0" or "20.0", to find the field.
        rig.state.synth.tempo = tempo;
        show(4, 0);
        rig.move(centre_of(rig, kwo::strfmt("%.1f", tempo / 10.0)));
        rig.wheel(s);
        // A fraction of a step must not be rounded up to a whole one. This matters at the lower
        // bound, where 0.3 points back into the range and could otherwise raise the tempo.
        rig.wheel(0.3f);
        EXPECT_TRUE(midi_of(rig.take()).empty()) << tempo;
        EXPECT_EQ(rig.state.synth.tempo, tempo);
    }
}

TEST_F(PagesTest, ZoneWrapsAndStaysPutDuringARun) {
    // Zones count from 0 in the state and from 1 on screen, so 15 is drawn as Z16 and the wrap to
    // 0 as Z01.
    show(4, 15);
    rig.click(stepper("Z16", 1)(rig));
    EXPECT_EQ(rig.state.zone, 0);
    // Draws the new zone number, which the next stepper lookup searches for.
    rig.idle();
    rig.click(stepper("Z01", -1)(rig));
    EXPECT_EQ(rig.state.zone, 15);
    // Changing the zone is a matter of the display and must not send anything to the synth.
    EXPECT_TRUE(midi_of(rig.take()).empty());
    // A default-constructed run is enough to lock the zone: the arrow is still found and clicked,
    // but the zone stays. The wrap that worked above must not happen now.
    rig.state.run.emplace();
    rig.idle();
    rig.click(stepper("Z16", 1)(rig));
    EXPECT_EQ(rig.state.zone, 15);
}

TEST_F(PagesTest, MuteActionsComeFirstAndProgressOnlyWithARun) {
    rig.state.end_mute_pending = rig.state.renew_mute_pending = true;
    rig.idle();
    const Actions a = rig.take();
    // Stops the test here if the list is too short, since the next two checks index into it.
    ASSERT_GE(a.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<NativeAction::EndMute>(a[0].value));
    EXPECT_TRUE(std::holds_alternative<NativeAction::RenewMute>(a[1].value));
    // The flags are requests for one frame. If they stayed set, each later frame would raise the
    // same actions again.
    EXPECT_FALSE(rig.state.end_mute_pending || rig.state.renew_mute_pending);

    // Recognises the progress cells by their shape: filled, 4 wide, from y 29 to 31. It reads the
    // latest frame on each call, so a frame has to run between a state change and the count.
    const auto cells = [&] {
        size_t n = 0;
        for (const ui::Shape& s : rig.shapes())
            n += s.kind == ui::Shape::RectFilled && s.rect.min.y == 29 && s.rect.max.y == 31 &&
                 s.rect.width() == 4;
        return n;
    };
    rig.idle();
    EXPECT_EQ(cells(), 0u);
    // With no run there is nothing to animate, and the page must not ask for another frame. Once a
    // run exists it asks for one, which keeps the progress moving without input.
    EXPECT_FALSE(rig.ctx->repaint_after());
    rig.state.run.emplace();
    rig.idle();
    EXPECT_EQ(cells(), 16u);
    EXPECT_TRUE(rig.ctx->repaint_after());
}

// ---- the picker layer and the navigation ----

TEST_F(PagesTest, BackdropClosesThePickerThePanelDoesNotAndPagesDo) {
    rig.state.picker = Picker{3, 0};
    show(5, 0);
    rig.click({200, 80});  // inside the panel, below its title
    EXPECT_TRUE(rig.state.picker);
    rig.click({20, 200});  // the backdrop left of the panel
    EXPECT_FALSE(rig.state.picker);
    EXPECT_TRUE(midi_of(rig.take()).empty());

    // Opened again because the backdrop click closed it. The navigation has to stay clickable
    // while a picker is up, and changing the page must also close the picker, which would
    // otherwise lie over the new page.
    rig.state.picker = Picker{3, 0};
    rig.idle();
    rig.click(centre_of(rig, "PATCHES"));
    EXPECT_EQ(rig.state.page, 1);
    EXPECT_FALSE(rig.state.picker);
}

TEST_F(PagesTest, TheMfxNameOpensTheEffectPickerWithAnEmptyFilter) {
    // A leftover search from an earlier picker. It has to be gone when a new one opens, or the
    // list would start out filtered.
    rig.state.picker_filter = "old";
    show(5, 0);
    rig.click({fx_x(1) + FX_CW / 2, 84});  // the chorus name opens nothing
    EXPECT_FALSE(rig.state.picker);
    // The middle of the name field, well away from the arrows 8 from either edge, which step the
    // type instead of opening the picker.
    rig.click({fx_x(0) + FX_CW / 2, 84});
    EXPECT_EQ(rig.state.picker, (Picker{3, 0}));
    EXPECT_EQ(rig.state.picker_filter, "");
    EXPECT_TRUE(midi_of(rig.take()).empty());
}

TEST_F(PagesTest, TheEffectPickerFiltersAndWritesTheChoice) {
    rig.state.picker = Picker{3, 0};
    // Blanks around the query and its mixed case must not matter: it has to find the same entries
    // as "delay".
    rig.state.picker_filter = "  DeLay ";
    show(5, 0);
    EXPECT_TRUE(pages_rig::find_text(rig.shapes(), "11: Stereo Delay"));
    EXPECT_FALSE(pages_rig::find_text(rig.shapes(), "00: Thru"));
    // The title gives the size of the whole list, 42, and not the number of entries the filter
    // leaves.
    EXPECT_TRUE(pages_rig::find_text(rig.shapes(), "SELECT MFX TYPE (42 EFFECTS)"));
    rig.click(centre_of(rig, "13: Reverse Delay"));
    EXPECT_EQ(midi_of(rig.take()), std::vector<std::string>{hex(dt1_of("10 00 02 00 0D"))});
    EXPECT_EQ(rig.state.synth.mfx_type, 13);
    EXPECT_FALSE(rig.state.picker);
}

TEST_F(PagesTest, ThePcmPickerListsTheCatalogAndScrolls) {
    rig.set_catalog(pages_rig::fixture_catalog());
    // Payload 1 is the second oscillator, which the title shows as OSC 2. The picker is drawn over
    // whatever page is open, here AMP.
    rig.state.picker = Picker{2, 1};
    show(4, 0);
    EXPECT_TRUE(pages_rig::find_text(rig.shapes(), "SELECT OSC 2 PCM WAVEFORM"));
    EXPECT_TRUE(pages_rig::find_text(rig.shapes(), "000: OFF"));
    EXPECT_FALSE(pages_rig::find_text(rig.shapes(), "100: Wave 100"));  // out of view
    // Puts the pointer inside the panel, so that the wheel scrolls the list.
    rig.move({320, 300});
    // Far more than the list is long. The scroll position has to stop at the end, with the last
    // entries still in view.
    for (int i = 0; i < 50; ++i) rig.wheel(-100);
    EXPECT_FALSE(pages_rig::find_text(rig.shapes(), "000: OFF"));
    EXPECT_TRUE(pages_rig::find_text(rig.shapes(), "420: Wave 420"));  // at the end
    // The filter shortens the list while it is scrolled to its end. The position has to come back
    // with it, or the few remaining rows would lie outside the view.
    rig.type("wave 42");
    EXPECT_TRUE(pages_rig::find_text(rig.shapes(), "042: Wave 42"));
    EXPECT_TRUE(pages_rig::find_text(rig.shapes(), "420: Wave 420"));
    EXPECT_TRUE(pages_rig::find_text(rig.shapes(), "000: OFF"));  // always listed
}

TEST(PickerRows, PairsSectionsAndQueries) {
    using picker::Choice;
    using picker::Pair;
    using picker::PickerRow;
    // An odd number of choices, so the last row has a left entry and an empty right one. No
    // choices give no rows, not one empty pair.
    std::vector<Choice> five;
    for (uint16_t i = 1; i <= 5; ++i) five.push_back({i, kwo::strfmt("%u", unsigned(i))});
    const std::vector<PickerRow> rows = picker::pair_rows(five);
    const std::vector<PickerRow> want = {Pair{five[0], five[1]}, Pair{five[2], five[3]},
                                         Pair{five[4], std::nullopt}};
    EXPECT_EQ(rows, want);
    EXPECT_TRUE(picker::pair_rows({}).empty());

    // Covers three cases: a section with no title gets no heading, a titled section without items
    // still gets one, and pairs do not reach across sections. CC03 therefore stays alone in its
    // row before the next heading.
    std::vector<kwo_plugin::native_ui::page_matrix::Section> sections(3);
    sections[0].items = {{0, "OFF"}};
    sections[1].title = "MIDI CC";
    sections[2].title = "EMPTY";
    sections[2].items = {};
    sections[1].items = {{1, "CC01"}, {2, "CC02"}, {3, "CC03"}};
    const std::vector<PickerRow> s = picker::section_rows(sections);
    const std::vector<PickerRow> want_s = {Pair{{0, "OFF"}, std::nullopt}, picker::Heading{"MIDI CC"},
                                           Pair{{1, "CC01"}, Choice{2, "CC02"}},
                                           Pair{{3, "CC03"}, std::nullopt}, picker::Heading{"EMPTY"}};
    EXPECT_EQ(s, want_s);

    const auto& names = kwo_plugin::native_ui::page_fx::MFX_TYPES;
    // The query matches anywhere in the text and ignores case, so "30: Cho/Flg->Delay" is found by
    // "de" as well. The order of the list is kept.
    std::vector<std::string> de;
    for (const Choice& c : picker::picker_items(names, "de")) de.push_back(c.text);
    EXPECT_EQ(de, (std::vector<std::string>{"11: Stereo Delay", "12: Multi Tap Delay", "13: Reverse Delay",
                                            "15: Band Pass Delay", "29: OD/DS->Delay", "30: Cho/Flg->Delay",
                                            "32: Enh->Delay"}));
    // The number is part of the searched text, so "07" finds the entry by its index. An empty
    // query returns the full list.
    const std::vector<Choice> seven = picker::picker_items(names, "07");
    ASSERT_EQ(seven.size(), 1u);
    EXPECT_EQ(seven[0], (Choice{7, "07: Auto Wah"}));
    EXPECT_EQ(picker::picker_items(names, "").size(), 42u);
}

// Every code point the pages draw ("·", "×", "–", "—", "•", "…" among them)
// has a glyph of its own in the font it is drawn in.
TEST_F(PagesTest, EveryDrawnCodePointHasAGlyph) {
    rig.set_catalog(pages_rig::fixture_catalog());
    struct View {
        uint8_t page;
        std::optional<Picker> picker;
        // "zzz" is there to match no patch, so that the text of an empty result is checked too.
        std::string search;
        std::optional<bool> undo_run = {};  // HOME with a run: a roll (false) or an undo
    };
    const View views[] = {{1, std::nullopt, ""}, {1, std::nullopt, "zzz"}, {4, std::nullopt, ""},
                          {5, std::nullopt, ""}, {5, Picker{3, 0}, ""},    {2, Picker{2, 0}, ""},
                          {6, Picker{4, 1}, ""}, {6, Picker{0, 1}, ""},    {0, std::nullopt, ""},
                          {0, std::nullopt, "", false}, {0, std::nullopt, "", true}};
    std::set<char32_t> seen;
    for (const View& v : views) {
        // Views follow each other on the same rig, so a run left over from one would change what
        // the next one draws. Picker, search and filter are set anew for the same reason.
        rig.state.run.reset();
        // Asks whether the optional is set, not whether it is true: false is a view of its own, a
        // roll in progress, and differs from having no run.
        if (v.undo_run) {
            kwo_plugin::native_ui::random_run::Run run;
            run.phase = kwo_plugin::native_ui::random_run::Phase::Sending;
            run.zone_tags = {3, 4};
            run.is_undo = *v.undo_run;
            rig.state.run = run;
        }
        rig.state.page = v.page;
        rig.state.picker = v.picker;
        rig.state.patch_search = v.search;
        rig.state.picker_filter.clear();
        rig.idle();
        rig.move({300, 200});  // a hovered patch shows its info line
        for (const ui::Shape& s : rig.shapes()) {
            if (s.kind != ui::Shape::Text) continue;
            for (std::string_view c : kwo_plugin::native_ui::kit::characters(s.text)) {
                // The cast to an unsigned byte comes first, since a plain char may be negative for
                // non-ASCII text and would widen to a wrong code point.
                char32_t cp = uint8_t(c[0]);
                // Joins the payload bits of the UTF-8 sequence: C3 97 gives 3 << 6 | 17 = D7, and
                // the three bytes E2 80 93 give 2013 hex below. Sequences of four bytes are not
                // joined, so the check covers text up to U+FFFF.
                if (c.size() == 2) cp = (cp & 0x1F) << 6 | (c[1] & 0x3F);
                if (c.size() == 3) cp = (cp & 0x0F) << 12 | (c[1] & 0x3F) << 6 | (c[2] & 0x3F);
                // A space draws nothing, so it needs no glyph.
                if (cp == ' ') continue;
                seen.insert(cp);
                EXPECT_TRUE(rig.ctx->has_glyph(s.font.family, cp))
                    << "U+" << std::hex << uint32_t(cp) << " in " << s.text << " (page " << int(v.page)
                    << ")";
            }
        }
    }
    // Guards against an empty success: the loop above checks just what happens to be drawn, so
    // this makes sure that the six special characters really appeared in at least one of the
    // views.
    for (char32_t cp : {U'\u00D7', U'\u2013', U'\u2014', U'\u2022', U'\u00B7', U'\u2026'})
        EXPECT_TRUE(seen.count(cp)) << uint32_t(cp);
}

}  // namespace
}  // namespace pages_test
