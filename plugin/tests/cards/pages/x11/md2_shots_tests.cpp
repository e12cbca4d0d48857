// Screenshots of the MD-2 pages through `card::draw` with a complete image
// of varied values. Without Xvfb or GLX these fail.
#include <gtest/gtest.h>

#include "plugin/native_ui/card.h"
#include "plugin/native_ui/card/md2.h"
#include "plugin/tests/cards/pages/x11/card_shots.h"
#include "plugin/tests/cards/support/md2_fixture.h"

namespace {

namespace card = kwo_plugin::native_ui::card;
namespace md2 = card::md2;

class Md2Shots : public ::testing::Test {
  protected:
    void shoot(const std::string& name, unsigned page, unsigned carrier = 0) {
        card_rig::Rig rig;
        rig.load(card::KIND_MD2, card_test::md2_varied());
        rig.name_patches();
        rig.state.md2_page = page;
        rig.state.md2_carrier = carrier;
        rig.state.md2_program = 4;
        rig.idle_for(0.2);
        card_shots::shoot(rig, name);
    }
};

// One test for all nine: each test program starts an X server of its own.
TEST_F(Md2Shots, EveryPage) {
    struct Shot {
        const char* name;
        unsigned page, carrier;
    };
    // clang-format off
    const Shot shots[] = {
        {"md2-home", md2::HOME, 0},
        {"md2-patches", md2::PATCHES, 0},
        {"md2-carrier-osc1", md2::CARRIER, 0},
        {"md2-carrier-osc2", md2::CARRIER, 1},
        {"md2-carrier-growl", md2::CARRIER, 2},
        {"md2-mod", md2::MOD, 0},
        {"md2-vocoder", md2::VOCODER, 0},
        {"md2-eqamp", md2::EQ_AMP, 0},
        {"md2-fx", md2::FX, 0},
    };
    // clang-format on
    for (const Shot& shot : shots) shoot(shot.name, shot.page, shot.carrier);
}

}  // namespace
