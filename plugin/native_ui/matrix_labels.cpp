/*
 * Builds two label tables during compilation and hands them out as fixed-size spans, where the
 * position of a label is its stored byte. Regular entries, such as the numbered controllers and
 * the second oscillator and ZYLA blocks, are generated; the rest come from literal lists. Labels
 * hold only string views, so generated texts are first kept in named constants that the tables
 * then point into. The order of each list therefore decides which byte gets which label, and
 * inserting a row in the middle shifts all rows after it.
 */
#include "plugin/native_ui/matrix_labels.h"

#include <utility>

namespace kwo_plugin::native_ui::matrix_labels {

namespace {

// A text made while compiling, held in the tables' own storage.
struct Text {
    // The appends do not check this limit themselves. In the constants below, a text longer than
    // 40 bytes makes the constant evaluation fail, so it shows up as a compile error.
    std::array<char, 40> chars{};
    size_t size = 0;
    // The view points into this object, so it must not outlive it; a view of a temporary Text
    // would dangle.
    constexpr std::string_view view() const { return {chars.data(), size}; }
    constexpr void append(std::string_view s) {
        for (const char c : s) chars[size++] = c;
    }
    // Collects digits from the lowest up, pads with zeros and then writes them in reverse. 7 with
    // two digits becomes "07", and 12 with one digit stays "12". The buffer holds three digits, so
    // `digits` must not exceed 3 and `n` should stay below 1000.
    constexpr void append_number(unsigned n, unsigned digits) {
        char d[3] = {};
        unsigned k = 0;
        // The body runs before the test so that 0 still yields one digit.
        do {
            d[k++] = char('0' + n % 10);
            n /= 10;
        } while (n > 0 && k < 3);
        while (k < digits) d[k++] = '0';
        while (k > 0) chars[size++] = d[--k];
    }
};

// `text` with its first `from` replaced by `to`.
constexpr Text replaced(std::string_view text, std::string_view from, std::string_view to) {
    Text t;
    const size_t at = text.find(from);
    // Without a match the text is copied unchanged, so a misspelt prefix would quietly repeat the
    // first block's label.
    if (at == std::string_view::npos) {
        t.append(text);
        return t;
    }
    t.append(text.substr(0, at));
    t.append(to);
    t.append(text.substr(at + from.size()));
    return t;
}

// ---- sources ----

constexpr unsigned CC_COUNT = 95;

// Slot 0 stays empty so that the index equals the controller number. Number 7 gives the name
// "CC07" but the caption "CONTROL 7", as only names are padded.
constexpr std::array<Text, CC_COUNT + 1> cc_texts(bool caption) {
    std::array<Text, CC_COUNT + 1> out{};
    for (unsigned n = 1; n <= CC_COUNT; ++n) {
        out[n].append(caption ? "CONTROL " : "CC");
        out[n].append_number(n, caption ? 1 : 2);
    }
    return out;
}
// These must be constants with static storage: the labels in SOURCES keep views into them, and a
// constant expression may not hold pointers to temporaries.
constexpr std::array<Text, CC_COUNT + 1> CC_NAMES = cc_texts(false);
constexpr std::array<Text, CC_COUNT + 1> CC_CAPTIONS = cc_texts(true);

// Replaces only the caption. Controller 7 is still named "CC07" but is described as "VOLUME".
constexpr std::array<std::pair<unsigned, std::string_view>, 7> NAMED_CCS = {{
    {1, "MOD WHEEL"},
    {2, "BREATH"},
    {4, "FOOT"},
    {7, "VOLUME"},
    {10, "PAN"},
    {11, "EXPRESSION"},
    {64, "HOLD PEDAL"},
}};

// clang-format off
constexpr std::array<Label, 13> SOURCES_FROM_96 = {{
    {"BEND", "PITCH BEND", Group::BendAft},
    {"AFT", "AFTERTOUCH", Group::BendAft},
    {"+PAD-X", "PAD X, POSITIVE", Group::Controllers},
    {"+PAD-Y", "PAD Y, POSITIVE", Group::Controllers},
    {"PAD-X", "PAD X", Group::Controllers},
    {"PAD-Y", "PAD Y", Group::Controllers},
    {"TRIP-R", "TRIP RADIUS · NOT DRIVEN", Group::Controllers},
    {"BEAM-L", "BEAM, LEFT", Group::Controllers},
    {"BEAM-R", "BEAM, RIGHT", Group::Controllers},
    {"KNOB1", "C1", Group::Controllers},
    {"KNOB2", "C2", Group::Controllers},
    {"VELO", "VELOCITY", Group::VeloKey},
    {"KEYF", "KEY FOLLOW", Group::VeloKey},
}};
// clang-format on

constexpr std::array<Label, SOURCE_COUNT> make_sources() {
    std::array<Label, SOURCE_COUNT> out{};
    out[0] = {"OFF", "", Group::Off};
    for (unsigned n = 1; n <= CC_COUNT; ++n) {
        // The numbered caption is the default, and a match in NAMED_CCS overrides it.
        std::string_view caption = CC_CAPTIONS[n].view();
        for (const auto& [cc, named] : NAMED_CCS)
            if (cc == n) caption = named;
        out[n] = {CC_NAMES[n].view(), caption, Group::MidiCc};
    }
    // Must follow the loop, which has just written a CC32 label here. Byte 32 thus reads as a
    // second "OFF".
    out[32] = {"OFF", "", Group::Off};
    for (size_t k = 0; k < SOURCES_FROM_96.size(); ++k) out[96 + k] = SOURCES_FROM_96[k];
    return out;
}
constexpr std::array<Label, SOURCE_COUNT> SOURCES = make_sources();

// ---- destinations ----

// clang-format off
constexpr std::array<std::pair<std::string_view, std::string_view>, 21> OSC1_BLOCK = {{
    {"OSC1-PITCH", "OSC 1 · PITCH"},
    {"OSC1-TIME/PW", "OSC 1 · TIME / PW"},
    {"OSC1-FMT/FAT", "OSC 1 · FORMANT / FAT"},
    {"OSC1-LVL", "OSC 1 · LEVEL"},
    {"OSC1-PENV-ATK", "OSC 1 · PITCH ENV ATTACK"},
    {"OSC1-PENV-DCY", "OSC 1 · PITCH ENV DECAY"},
    {"OSC1-PENV-REL", "OSC 1 · PITCH ENV RELEASE"},
    {"OSC1-TENV-ATK", "OSC 1 · TIME ENV ATTACK"},
    {"OSC1-TENV-DCY", "OSC 1 · TIME ENV DECAY"},
    {"OSC1-TENV-REL", "OSC 1 · TIME ENV RELEASE"},
    {"OSC1-FENV-ATK", "OSC 1 · FORMANT ENV ATTACK"},
    {"OSC1-FENV-DCY", "OSC 1 · FORMANT ENV DECAY"},
    {"OSC1-FENV-REL", "OSC 1 · FORMANT ENV RELEASE"},
    {"OSC1-AENV-ATK", "OSC 1 · AMP ENV ATTACK"},
    {"OSC1-AENV-DCY", "OSC 1 · AMP ENV DECAY"},
    {"OSC1-AENV-REL", "OSC 1 · AMP ENV RELEASE"},
    {"OSC1-LFO-RATE", "OSC 1 · LFO RATE"},
    {"OSC1-LFO-PCH", "OSC 1 · PITCH LFO"},
    {"OSC1-LFO-TM/PW", "OSC 1 · TIME / PW LFO"},
    {"OSC1-LFO-FR/FT", "OSC 1 · FORMANT / FAT LFO"},
    {"OSC1-LFO-LVL", "OSC 1 · LEVEL LFO"},
}};

// Row k becomes destination 43 + k, and its copy for the second block 54 + k. Names and captions
// must keep the prefixes that the ZYLA2 constants replace.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> ZYLA1_BLOCK = {{
    {"ZYL1-PRM1", "ZYLA 1 · PARAM 1"},
    {"ZYL1-PRM2", "ZYLA 1 · PARAM 2"},
    {"ZYL1-ENV1-ATK", "ZYLA 1 · ENV 1 ATTACK"},
    {"ZYL1-ENV1-DCY", "ZYLA 1 · ENV 1 DECAY"},
    {"ZYL1-ENV1-REL", "ZYLA 1 · ENV 1 RELEASE"},
    {"ZYL1-ENV2-ATK", "ZYLA 1 · ENV 2 ATTACK"},
    {"ZYL1-ENV2-DCY", "ZYLA 1 · ENV 2 DECAY"},
    {"ZYL1-ENV2-REL", "ZYLA 1 · ENV 2 RELEASE"},
    {"ZYL1-LFO-RATE", "ZYLA 1 · LFO RATE"},
    {"ZYL1-LFO-PRM1", "ZYLA 1 · PARAM 1 LFO"},
    {"ZYL1-LFO-PRM2", "ZYLA 1 · PARAM 2 LFO"},
}};

// Row k is destination 65 + k. The groups are not contiguous, since TVA-PAN follows the Fx rows,
// so a section must be gathered by group and not by a range of bytes.
constexpr std::array<Label, 14> DESTINATIONS_FROM_65 = {{
    {"TVA-LVL", "AMP · LEVEL", Group::Amp},
    {"TVA-ENV-ATK", "AMP · ENV ATTACK", Group::Amp},
    {"TVA-ENV-DCY", "AMP · ENV DECAY", Group::Amp},
    {"TVA-ENV-REL", "AMP · ENV RELEASE", Group::Amp},
    {"TVA-LFO-RATE", "AMP · LFO RATE", Group::Amp},
    {"TVA-LFO-LVL", "AMP · LEVEL LFO", Group::Amp},
    {"TVA-LFO-PAN", "AMP · PAN LFO", Group::Amp},
    {"MFX-SEND", "MFX SEND", Group::Fx},
    {"CHO-SEND", "CHORUS SEND", Group::Fx},
    {"REV-SEND", "REVERB SEND", Group::Fx},
    {"MFX1", "MFX · CONTROL 1", Group::Fx},
    {"MFX2", "MFX · CONTROL 2", Group::Fx},
    {"MFX3", "MFX · CONTROL 3", Group::Fx},
    {"TVA-PAN", "AMP · PAN", Group::Amp},
}};
// clang-format on

// A second block made from the first by replacing its prefixes.
template <size_t N>
constexpr std::array<Text, N> repeated(const std::array<std::pair<std::string_view, std::string_view>, N>& block,
                                       bool caption, std::string_view from, std::string_view to) {
    std::array<Text, N> out{};
    // `caption` picks the column, and `from` has to be the prefix used in that column: names and
    // captions spell it differently.
    for (size_t k = 0; k < N; ++k) out[k] = replaced(caption ? block[k].second : block[k].first, from, to);
    return out;
}
// Turns "OSC1-PITCH" into "OSC2-PITCH". Like the controller texts, these four arrays are named
// constants because DESTINATIONS keeps views into them.
constexpr std::array<Text, 21> OSC2_NAMES = repeated(OSC1_BLOCK, false, "OSC1-", "OSC2-");
constexpr std::array<Text, 21> OSC2_CAPTIONS = repeated(OSC1_BLOCK, true, "OSC 1 · ", "OSC 2 · ");
constexpr std::array<Text, 11> ZYLA2_NAMES = repeated(ZYLA1_BLOCK, false, "ZYL1-", "ZYL2-");
constexpr std::array<Text, 11> ZYLA2_CAPTIONS = repeated(ZYLA1_BLOCK, true, "ZYLA 1 · ", "ZYLA 2 · ");

// The blocks meet without gaps: 1 to 21, 22 to 42, 43 to 53, 54 to 64 and 65 to 78, with OFF at 0.
// Row 8 of the ZYLA block, for example, gives ZYL1-LFO-RATE at 51 and ZYL2-LFO-RATE at 62. A
// change in the length of a block means changing these offsets and DESTINATION_COUNT.
constexpr std::array<Label, DESTINATION_COUNT> make_destinations() {
    std::array<Label, DESTINATION_COUNT> out{};
    out[0] = {"OFF", "", Group::Off};
    for (size_t k = 0; k < OSC1_BLOCK.size(); ++k) {
        // The first block's views refer straight to string literals and need no Text behind them.
        out[1 + k] = {OSC1_BLOCK[k].first, OSC1_BLOCK[k].second, Group::Osc1};
        out[22 + k] = {OSC2_NAMES[k].view(), OSC2_CAPTIONS[k].view(), Group::Osc2};
    }
    for (size_t k = 0; k < ZYLA1_BLOCK.size(); ++k) {
        out[43 + k] = {ZYLA1_BLOCK[k].first, ZYLA1_BLOCK[k].second, Group::Zyla1};
        out[54 + k] = {ZYLA2_NAMES[k].view(), ZYLA2_CAPTIONS[k].view(), Group::Zyla2};
    }
    for (size_t k = 0; k < DESTINATIONS_FROM_65.size(); ++k) out[65 + k] = DESTINATIONS_FROM_65[k];
    return out;
}
constexpr std::array<Label, DESTINATION_COUNT> DESTINATIONS = make_destinations();

}  // namespace

// The extent is part of the span's type, so a table whose size differs from the declared count
// does not compile. The data is static, and the spans stay valid for the whole program.
std::span<const Label, SOURCE_COUNT> sources() { return SOURCES; }
std::span<const Label, DESTINATION_COUNT> destinations() { return DESTINATIONS; }

}  // namespace kwo_plugin::native_ui::matrix_labels
