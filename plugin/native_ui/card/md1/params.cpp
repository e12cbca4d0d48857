/*
 * Holds the tables that describe the card's parameters and the lookups that turn a block offset
 * into an entry the widgets can read and write. Partial and common entries are stored relative to
 * their block, and `at` moves a copy to the block's place in the image; patch entries are already
 * absolute. The pages ask for single entries or for ordered lists to fill a row of rings. An
 * offset without an entry ends in kwo::fatal, while the name readers accept an image that is too
 * short.
 */
#include "plugin/native_ui/card/md1/params.h"

#include <algorithm>

#include "kwo/fatal.h"

namespace kwo_plugin::native_ui::card::md1::params {

namespace {

using S = Show::Signed;
using O = Show::Offset;
using N = Show::Note;
using F = Show::Custom;

// In these lists the position is the stored value, so reordering one changes what existing data
// displays. Where a list is used in a table below, the limit there is its length less one: four
// names go with a limit of 3.
constexpr std::array<const char*, 4> PITCH_LFO = {"OFF", "+", "-", "A&L"};
constexpr std::array<const char*, 3> PITCH_ENV = {"OFF", "+", "-"};
constexpr std::array<const char*, 3> BENDER = {"OFF", "KF", "NORM"};
constexpr std::array<const char*, 2> WAVES = {"SQU", "SAW"};
constexpr std::array<const char*, 3> PENV_VELO = {"0", "1", "2"};
constexpr std::array<const char*, 4> LFO_WAVES = {"TRI", "SAW", "SQU", "RND"};
constexpr std::array<const char*, 3> LFO1_SYNC = {"OFF", "ON", "KEY"};
constexpr std::array<const char*, 2> LFO_SYNC = {"OFF", "ON"};
constexpr std::array<const char*, 3> TONE_SELECT = {"U", "L", "UL"};
constexpr std::array<const char*, 3> CHASE_MODES = {"UL", "ULL", "ULU"};

// The early return comes first because both the subtraction and subspan need `at` to lie within
// the image. A name cut off by the end of the image is decoded from the codes that remain.
std::string k44(std::span<const uint8_t> image, size_t at, size_t length) {
    if (at >= image.size()) return {};
    return kwo_engine::card_sysex::k44_name(image.subspan(at, std::min(length, image.size() - at)));
}

}  // namespace

// clang-format off
const std::array<const char*, 9> KEY_MODES = {"WHOLE", "DUAL", "SPLIT", "SEP", "WHOLE-S", "DUAL-S", "SPLIT-US",
                                              "SPLIT-LS", "SEP-S"};
const std::array<const char*, 17> PITCH_KEYFOLLOW = {"-1", "-1/2", "-1/4", "0", "1/8", "1/4", "3/8", "1/2", "5/8",
                                                     "3/4", "7/8", "1", "5/4", "3/2", "2", "s1", "s2"};
// This is a view of the pitch list, not a copy, so a change to the first 15 names shows in both.
// It leaves out "s1" and "s2", which matches the limit of 14 on the filter's KEYF entry.
const std::span<const char* const> FILTER_KEYFOLLOW = std::span(PITCH_KEYFOLLOW).first(15);
const std::array<const char*, 6> LFO_SELECT = {"+1", "-1", "+2", "-2", "+3", "-3"};
const std::array<const char*, 16> LOW_FREQUENCIES = {"63", "75", "88", "105", "125", "150", "175", "210",
                                                     "250", "300", "350", "420", "500", "600", "700", "840"};
const std::array<const char*, 22> HIGH_FREQUENCIES = {"250", "300", "350", "420", "500", "600", "700", "840",
                                                      "1.0k", "1.2k", "1.4k", "1.7k", "2.0k", "2.4k", "2.8k",
                                                      "3.4k", "4.0k", "4.8k", "5.7k", "6.7k", "8.0k", "9.5k"};
const std::array<const char*, 9> HIGH_Q = {"0.3", "0.5", "0.7", "1.0", "1.4", "2.0", "3.0", "4.2", "6.0"};

// `partial` uses the block offset as the index, so entry i must describe offset i and no offset
// may be skipped. Labels such as T1, LFO and SUSTAIN occur more than once, so a label can't
// identify an entry; only its offset can.
const std::array<Labelled, 54> PARTIAL = {{
    {"COARSE", describe(0, 72, {N{24}})},
    {"FINE", describe(1, 100, {S{50}}, 50)},
    {"KEYFOLLOW", describe(2, 16, named(PITCH_KEYFOLLOW))},
    {"LFO", describe(3, 3, named(PITCH_LFO))},
    {"P-ENV", describe(4, 2, named(PITCH_ENV))},
    {"BENDER", describe(5, 2, named(BENDER))},
    {"WAVE", describe(6, 1, named(WAVES))},
    {"PCM WAVE", describe(7, 127, {O{1}})},
    {"PW", describe(8, 100)},
    {"PW VELO", describe(9, 14, {S{7}}, 7)},
    {"PW LFO", describe(10, 5, named(LFO_SELECT))},
    {"PW LFO DEPTH", describe(11, 100)},
    {"PW AFT", describe(12, 14, {S{7}}, 7)},
    {"CUTOFF", describe(13, 100)},
    {"RESO", describe(14, 30)},
    {"KEYF", describe(15, 14, named(FILTER_KEYFOLLOW))},
    {"BIAS PT", describe(16, 127, {F{bias_text}})},
    {"BIAS LVL", describe(17, 14, {S{7}}, 7)},
    {"ENV DEPTH", describe(18, 100)},
    {"ENV VELO", describe(19, 100)},
    {"DEPTH KF", describe(20, 4)},
    {"TIME KF", describe(21, 4)},
    {"T1", describe(22, 100)}, {"T2", describe(23, 100)}, {"T3", describe(24, 100)}, {"T4", describe(25, 100)}, {"T5", describe(26, 100)},
    {"L1", describe(27, 100)}, {"L2", describe(28, 100)}, {"L3", describe(29, 100)},
    {"SUSTAIN", describe(30, 100)},
    {"END", describe(31, 1)},
    {"LFO", describe(32, 5, named(LFO_SELECT))},
    {"LFO DEPTH", describe(33, 100)},
    {"AFT", describe(34, 14, {S{7}}, 7)},
    {"LEVEL", describe(35, 100)},
    {"VELO", describe(36, 100, {S{50}}, 50)},
    {"BIAS PT", describe(37, 127, {F{bias_text}})},
    {"BIAS LVL", describe(38, 12, {S{12}}, 6)},
    {"T1", describe(39, 100)}, {"T2", describe(40, 100)}, {"T3", describe(41, 100)}, {"T4", describe(42, 100)}, {"T5", describe(43, 100)},
    {"L1", describe(44, 100)}, {"L2", describe(45, 100)}, {"L3", describe(46, 100)},
    {"SUSTAIN", describe(47, 100)},
    {"END", describe(48, 1)},
    {"VELO FOLLOW", describe(49, 4)},
    {"TIME KF", describe(50, 4)},
    {"LFO", describe(51, 5, named(LFO_SELECT))},
    {"LFO DEPTH", describe(52, 100)},
    {"AFT", describe(53, 14, {S{7}}, 7)},
}};

// The table starts at offset 10 because the tone name fills the ten bytes before it. Entry i must
// describe offset 10 + i, as `common` computes the index from that. The LFO groups must stay four
// offsets apart in the order wave, rate, delay, sync, which the LFO sub-page relies on; the first
// LFO has three sync values, the others two.
const std::array<Labelled, 37> COMMON = {{
    {"STRUCTURE", describe(10, 6, {O{1}})},
    {"VELO", describe(11, 2, named(PENV_VELO))},
    {"TIME KF", describe(12, 4)},
    {"T1", describe(13, 50)}, {"T2", describe(14, 50)}, {"T3", describe(15, 50)}, {"T4", describe(16, 50)},
    {"L0", describe(17, 100, {S{50}}, 50)},
    {"L1", describe(18, 100)}, {"L2", describe(19, 100)}, {"L3", describe(20, 100)}, {"L4", describe(21, 100)},
    {"LFO", describe(22, 100)},
    {"LEVER", describe(23, 100)},
    {"AFT", describe(24, 100)},
    {"LFO 1", describe(25, 3, named(LFO_WAVES))}, {"RATE", describe(26, 100)}, {"DELAY", describe(27, 100)},
    {"SYNC", describe(28, 2, named(LFO1_SYNC))},
    {"LFO 2", describe(29, 3, named(LFO_WAVES))}, {"RATE", describe(30, 100)}, {"DELAY", describe(31, 100)},
    {"SYNC", describe(32, 1, named(LFO_SYNC))},
    {"LFO 3", describe(33, 3, named(LFO_WAVES))}, {"RATE", describe(34, 100)}, {"DELAY", describe(35, 100)},
    {"SYNC", describe(36, 1, named(LFO_SYNC))},
    {"LOW FREQ", describe(37, 15, named(LOW_FREQUENCIES))},
    {"LOW GAIN", describe(38, 24, {S{12}}, 12)},
    {"HIGH FREQ", describe(39, 21, named(HIGH_FREQUENCIES))},
    {"HIGH Q", describe(40, 8, named(HIGH_Q))},
    {"HIGH GAIN", describe(41, 24, {S{12}}, 12)},
    {"CHORUS", describe(42, 7, {O{1}})},
    {"RATE", describe(43, 100)},
    {"DEPTH", describe(44, 100)},
    {"BALANCE", describe(45, 100)},
    {"PARTIALS", describe(46, 3)},
}};

// The entries begin at 402, straight after the 18 codes of the patch name at 384. Offsets 421 to
// 423 have no entry, so an index can't be computed from the offset and `patch` searches instead.
const std::array<Labelled, 21> PATCH = {{
    {"KEY MODE", describe(402, 8, named(KEY_MODES))},
    {"SPLIT", describe(403, 60, {N{36}})},
    {"PORTA MODE", describe(404, 2, named(TONE_SELECT))},
    {"HOLD", describe(405, 2, named(TONE_SELECT))},
    {"U SHIFT", describe(406, 48, {S{24}}, 24)},
    {"L SHIFT", describe(407, 48, {S{24}}, 24)},
    {"U FINE", describe(408, 100, {S{50}}, 50)},
    {"L FINE", describe(409, 100, {S{50}}, 50)},
    {"BEND RANGE", describe(410, 12, {}, 2)},
    {"AFT BEND", describe(411, 24, {S{12}}, 12)},
    {"PORTA TIME", describe(412, 100)},
    {"OUTPUT", describe(413, 3, {O{1}})},
    {"REVERB", describe(414, 31, {O{1}})},
    {"REVERB BAL", describe(415, 100)},
    {"TOTAL VOL", describe(416, 100)},
    {"TONE BAL", describe(417, 100)},
    {"CHASE MODE", describe(418, 2, named(CHASE_MODES))},
    {"CHASE LVL", describe(419, 100)},
    {"CHASE TIME", describe(420, 100)},
    {"CHASE", describe(424, 1)},
    {"PORTA", describe(425, 1)},
}};

// The index is the stored structure value. Stored 3, for example, is shown as structure 4 and
// joins a PCM and a synthesizer partial by ring modulation.
const std::array<Structure, 7> STRUCTURES = {{
    {'S', false, 'S'}, {'S', true, 'S'}, {'P', false, 'S'}, {'P', true, 'S'},
    {'S', true, 'P'}, {'P', false, 'P'}, {'P', true, 'P'},
}};
// clang-format on

Labelled at(const Labelled& entry, size_t base) {
    // The entry is copied before its offset moves, so the shared table keeps its block offsets.
    // Partial offset 7 with the base of the lower tone's second partial, 192 + 64 = 256, gives
    // image offset 263.
    Labelled moved = entry;
    moved.param.offset += base;
    return moved;
}

const Labelled& partial(size_t offset) {
    if (offset >= PARTIAL.size()) kwo::fatal("no MD-1 partial parameter at that offset");
    return PARTIAL[offset];
}

const Labelled& common(size_t offset) {
    // Offsets 0 to 9 belong to the tone name and are refused along with those past the table.
    // Offset 25 passes and gives index 15, the wave of LFO 1.
    if (offset < STRUCTURE || offset - STRUCTURE >= COMMON.size())
        kwo::fatal("no MD-1 common parameter at that offset");
    return COMMON[offset - STRUCTURE];
}

const Labelled& patch(size_t offset) {
    for (const Labelled& p : PATCH)
        if (p.param.offset == offset) return p;
    // No return follows, so this lookup depends on kwo::fatal not coming back.
    kwo::fatal("no MD-1 patch parameter at that offset");
}

// The result holds moved copies in the order of `offsets`, and that is the order in which a ring
// row receives them. A single unknown offset is fatal for the whole call.
std::vector<Labelled> partial_entries(size_t base, std::initializer_list<size_t> offsets) {
    std::vector<Labelled> out;
    for (const size_t o : offsets) out.push_back(at(partial(o), base));
    return out;
}

std::vector<Labelled> common_entries(size_t base, std::initializer_list<size_t> offsets) {
    std::vector<Labelled> out;
    for (const size_t o : offsets) out.push_back(at(common(o), base));
    return out;
}

// No base is added here, because the patch entries carry absolute offsets.
std::vector<Labelled> patch_entries(std::initializer_list<size_t> offsets) {
    std::vector<Labelled> out;
    for (const size_t o : offsets) out.push_back(patch(o));
    return out;
}

// Both halves of the range cover the same notes, 33 to 96, and the sign tells them apart. Stored 0
// gives 0 + 33 = 33 and 63 gives 96; stored 64 starts again at 64 - 31 = 33 and 127 ends at 96.
std::string bias_text(int32_t v) {
    if (v < 64) return "<" + note_text(v + 33);
    return ">" + note_text(v - 31);
}

std::string patch_name(std::span<const uint8_t> image) { return k44(image, PATCH_NAME, PATCH_NAME_LENGTH); }

// The name opens the common block, so the lower tone's is read from 192 + 128 = 320 to 329.
std::string tone_name(std::span<const uint8_t> image, unsigned tone) {
    return k44(image, common_base(tone), TONE_NAME_LENGTH);
}

}  // namespace kwo_plugin::native_ui::card::md1::params
