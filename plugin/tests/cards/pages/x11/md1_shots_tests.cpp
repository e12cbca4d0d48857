// Screenshots of the MD-1 pages over a patch of varied values.
#include <gtest/gtest.h>

#include "plugin/native_ui/card/md1.h"
#include "plugin/native_ui/card/random.h"
#include "plugin/tests/cards/pages/x11/card_shots.h"

namespace {

namespace card = kwo_plugin::native_ui::card;
namespace md1 = card::md1;
using card_rig::Bytes;

// K44 codes of `text` (space 0, A-Z 1-26, 1-9 53-61, 0 62, - 63) in a name
// field of `length` codes, padded with spaces.
void name(Bytes& image, size_t at, size_t length, const std::string& text) {
    for (size_t i = 0; i < length; ++i) {
        const char c = i < text.size() ? text[i] : ' ';
        image[at + i] = c == ' '               ? 0
                        : c >= 'A' && c <= 'Z' ? uint8_t(c - 'A' + 1)
                        : c >= '1' && c <= '9' ? uint8_t(c - '1' + 53)
                        : c == '0'             ? 62
                                               : 63;
    }
}

// Values spread over each byte's usual range, a patch and two tone names.
Bytes patch() {
    Bytes b(448);
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 37 % 101);
    for (const size_t t : {0, 192}) {
        b[t + 128 + 10] = t == 0 ? 2 : 0;  // structures 3 and 1
        b[t + 128 + 46] = t == 0 ? 3 : 1;  // partials on
        b[t + 128 + 42] = 4;               // chorus type
        b[t + 6] = 1;                      // partial 1: SAW
        b[t + 64 + 6] = 0;                 // partial 2: SQU
        b[t + 64 + 8] = 30;                // its pulse width
        b[t + 31] = 1;
        b[t + 48] = 0;
    }
    name(b, 384, 18, "STRING PAD 2");
    name(b, 128, 10, "WARM STR");
    name(b, 320, 10, "BRASS-1");
    b[402] = 2;   // SPLIT
    b[403] = 24;  // C4
    b[414] = 7;
    b[425] = 1;
    b[424] = 0;
    return b;
}

// Each shot on the same rig (one X server and context for all): the page
// state it shows, then 0.2 s of frames.
TEST(Md1Shots, EveryPage) {
    struct Shot {
        const char* name;
        unsigned page, tab, tone, partial;
        bool names;
    };
    const Shot shots[] = {
        {"md1-home", md1::PAGE_HOME, 0, 0, 0, true},
        {"md1-patches", md1::PAGE_PATCHES, 0, 0, 0, true},
        {"md1-patches-loading", md1::PAGE_PATCHES, 0, 0, 0, false},
        {"md1-tone-penv", md1::PAGE_TONE, 0, 0, 0, true},
        {"md1-tone-lfo", md1::PAGE_TONE, 1, 0, 0, true},
        {"md1-tone-eqchorus", md1::PAGE_TONE, 2, 0, 0, true},
        {"md1-wg-pcm", md1::PAGE_WG, 0, 0, 0, true},
        {"md1-wg-synth", md1::PAGE_WG, 0, 0, 1, true},
        {"md1-tvf", md1::PAGE_TVF, 0, 0, 0, true},
        {"md1-tva", md1::PAGE_TVA, 0, 1, 0, true},
        {"md1-common", md1::PAGE_COMMON, 0, 0, 0, true},
    };
    card_rig::Rig rig;
    for (const Shot& s : shots) {
        SCOPED_TRACE(s.name);
        rig.restart(card::KIND_MD1, patch());
        if (s.names) rig.name_patches();
        rig.state.md1_program = 10;
        rig.state.md1_page = s.page;
        rig.state.md1_tone_tab = s.tab;
        rig.state.md1_tone = s.tone;
        rig.state.md1_partial = s.partial;
        rig.idle_for(0.2);
        card_shots::shoot(rig, s.name);
    }

    // A run in progress, half of its messages still queued (no engine takes
    // them here), with the output muted.
    rig.restart(card::KIND_MD1, patch());
    rig.state.md1_program = 10;
    rig.state.amount = 0.6f;
    const auto rolled = card::random::roll(card::KIND_MD1, rig.state.image, 0.6f, 7);
    ASSERT_TRUE(rolled);
    rig.state.undo_image = rig.state.image;
    rig.state.begin_run(card::KIND_MD1, false, *rolled, rig.clock->now());
    rig.state.output_muted = true;
    for (int i = 0; i < 60 && rig.state.run && rig.state.run->step != card::random_run::Run::Sending; ++i)
        rig.idle();
    ASSERT_TRUE(rig.state.run);
    rig.state.sysex_queued = rig.state.run->message_count / 2;
    rig.idle();
    ASSERT_TRUE(rig.state.run);
    card_shots::shoot(rig, "md1-home-rolling");
}

}  // namespace
