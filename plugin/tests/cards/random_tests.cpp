// The randomiser: its generator, its tables, the roll (also against an
// independent implementation through card-run), the buttons and the row.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "plugin/native_ui/card/random.h"
#include "plugin/tests/cards/support/card_support.h"

namespace card_test {
namespace {

using namespace kwo_plugin::native_ui;
using card::CardUiState;
namespace random = card::random;

// The sequence must match the published SplitMix64 generator bit for bit. Each call to next()
// advances the state, so the three values are checked in order from one generator. Any change here
// changes what an existing seed rolls.
TEST(CardRandom, SplitMix64FromSeedZero) {
    random::SplitMix64 g{0};
    EXPECT_EQ(g.next(), 0xE220A8397B1DCDAFull);
    EXPECT_EQ(g.next(), 0x6E789E6AA1B965F4ull);
    EXPECT_EQ(g.next(), 0x06C45D188009454Full);
}

// Pins the order of the tables as well as their content. An index is the place in the table and an
// offset the byte in the image, and the two drift apart: on kind 0, index 12 is offset 13 and
// index 104 is offset 192.
TEST(CardRandom, TheTables) {
    const auto md1 = random::table(0);
    const auto md2 = random::table(1);
    // The sizes are asserted, not just expected, because the cases below index up to 284 and 78,
    // the last entry of each table.
    ASSERT_EQ(md1.size(), 285u);
    ASSERT_EQ(md2.size(), 79u);
    EXPECT_TRUE(random::table(2).empty());
    EXPECT_TRUE(random::type_offsets(0).empty());
    // These four bytes of kind 1 choose types. A run sends them ahead of the other values, and a
    // group of changed bytes may not span one of them.
    EXPECT_EQ(random::type_offsets(1), (std::vector<size_t>{0, 50, 182, 233}));
    struct Case {
        uint8_t kind;
        size_t index;
        size_t offset;
        bool discrete;
        uint8_t lo, hi;
        bool is_type;
    };
    // clang-format off
    const Case cases[] = {
        {0, 0, 0, false, 24, 48, false},       // upper partial 1 first
        {0, 12, 13, false, 25, 100, false},
        {0, 51, 53, false, 0, 14, false},
        {0, 52, 64, false, 24, 48, false},     // upper partial 2
        {0, 104, 192, false, 24, 48, false},   // then lower partial 1, not the upper common
        {0, 208, 138, true, 0, 6, false},      // upper common 10
        {0, 222, 157, true, 0, 3, false},      // common 29 follows 25
        {0, 242, 175, false, 20, 80, false},   // common 47, which no page shows
        {0, 243, 330, true, 0, 6, false},      // lower common
        {0, 278, 412, false, 0, 100, false},   // the patch entries last
        {0, 284, 420, false, 0, 100, false},
        {1, 0, 0, true, 0, 11, true},
        {1, 3, 233, true, 0, 14, true},
        {1, 15, 387, false, 0, 127, false},    // 387 after 391
        {1, 78, 652, true, 0, 15, false},
    };
    // clang-format on
    for (const Case& c : cases) {
        const auto& e = (c.kind ? md2 : md1)[c.index];
        SCOPED_TRACE(testing::Message() << "kind " << int(c.kind) << " index " << c.index);
        EXPECT_EQ(e.param.offset, c.offset);
        EXPECT_EQ(e.discrete, c.discrete);
        // A discrete entry is compared by the parameter's full range, the others by their roll
        // range, which is held apart from it. Offset 13, for example, rolls within 25 to 100.
        EXPECT_EQ(c.discrete ? e.param.min : e.roll_min, c.lo);
        EXPECT_EQ(c.discrete ? e.param.max : e.roll_max, c.hi);
        EXPECT_EQ(e.is_type, c.is_type);
    }
    // The cases above are samples; this pass covers every entry. An offset outside the sections
    // would be a byte that the comparison of card and target in the run tests never looks at.
    for (const auto* t : {&md1, &md2})
        for (const auto& e : *t) {
            EXPECT_TRUE(card::in_section(t == &md1 ? 0 : 1, e.param.offset)) << e.param.offset;
            EXPECT_LE(e.param.min, e.param.max);
            EXPECT_LE(e.roll_min, e.roll_max);
        }
}

TEST(CardRandom, TheRollsOwnCases) {
    Bytes image(448, 0);
    // The value 10 lies under the 25 to 100 roll range of offset 13, so the rolls below start from
    // a value that the roll itself could not have produced.
    image[13] = 10;
    EXPECT_FALSE(random::roll(0, image, 0.0f, 1).has_value()) << "amount 0";
    EXPECT_FALSE(random::roll(0, image, -1.0f, 1).has_value());
    // Every ordered comparison with NaN is false, so a plain test for amount <= 0 would let it
    // through. It needs a case of its own.
    EXPECT_FALSE(random::roll(0, image, std::numeric_limits<float>::quiet_NaN(), 1).has_value());
    // The seeds include the largest 64-bit value. At amount 0.1 the result at offset 13 must be
    // the same for all four.
    for (const uint64_t seed : {1ull, 2ull, 77ull, 0xFFFFFFFFFFFFFFFFull}) {
        const auto rolled = random::roll(0, image, 0.1f, seed);
        ASSERT_TRUE(rolled.has_value());
        EXPECT_EQ((*rolled)[13], 25) << "0.1 from 10 below 25..100 lands on 25, seed " << seed;
        EXPECT_EQ(*rolled, *random::roll(0, image, 0.1f, seed)) << "the same seed, the same image";
        // The range is 384 to 411, the 28 bytes before the first patch entry at 412. They are 0 in
        // the source image, so anything else was written by the roll.
        for (size_t o = 448 - 64; o < 412; ++o) EXPECT_EQ((*rolled)[o], 0) << "the name is never rolled";
    }
    // Neighbouring seeds at full amount must give different images, which a roll that ignored its
    // seed would fail. It also covers kind 1 with its 654 bytes.
    EXPECT_NE(*random::roll(1, Bytes(654, 0), 1.0f, 5), *random::roll(1, Bytes(654, 0), 1.0f, 6));
}

// The roll against roll_reference.py, which builds the tables, the generator
// and the single-precision steps again from their description.
TEST(CardRandom, TheRollAgreesWithAnIndependentImplementation) {
    // A machine without python3 skips the comparison instead of reporting a failure of the roll.
    if (std::system("python3 -c pass") != 0) GTEST_SKIP() << "no python3";
    const std::string log_path = ::testing::TempDir() + "card_roll_reference.log";
    // Both output streams go to the log, so that a Python traceback as well as a reported mismatch
    // ends up in the failure message.
    const std::string command = std::string("python3 ") + KWO_CARD_ROLL_REFERENCE + " " + KWO_CARD_RUN_EXE +
                                " > " + log_path + " 2>&1";
    const int rc = std::system(command.c_str());
    // The log only explains a failure. If it can't be opened the text stays empty and the exit
    // status still decides the test.
    std::FILE* log = std::fopen(log_path.c_str(), "r");
    std::string text;
    if (log) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, log)) > 0) text.append(buf, n);
        std::fclose(log);
    }
    EXPECT_EQ(rc, 0) << text;
}

class CardButtons : public ::testing::Test {
  protected:
    // Starts from a complete kind 0 image, generation 1, since a roll is refused without one.
    // Offset 13 holds 10, so that a roll of 0.1 has the known result 25.
    void SetUp() override {
        Bytes image(448, 0);
        image[13] = 10;
        state.sync_from_engine(complete_image(0, image, 1), false);
    }
    // Declared before the state because members are initialised in this order and the state is
    // built from the clock.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    CardUiState state{clock};
};

// One state is taken through the whole life of the buttons, so the steps depend on their order:
// refused, rolling, undoing, nothing to undo, incomplete.
TEST_F(CardButtons, RollAndUndoStartRunsOnlyWhenTheyMay) {
    EXPECT_EQ(random::row_view(state).label, "RANDOM");
    EXPECT_TRUE(random::row_view(state).can_roll);
    EXPECT_FALSE(random::row_view(state).can_undo);
    state.amount = 0;
    random::press_roll(state, 1);
    EXPECT_FALSE(state.run || state.undo_image) << "amount 0 starts nothing";

    state.amount = 0.1f;
    // Copied before the press, because starting a run replaces the state's image with the target.
    const Bytes before = state.image;
    random::press_roll(state, 1);
    ASSERT_TRUE(state.run.has_value());
    EXPECT_EQ(state.undo_image, before);
    EXPECT_EQ(state.image[13], 25) << "the pages show the target";
    // Kind 0 has no type offsets, so its values need no earlier phase.
    EXPECT_EQ(state.run->phases, 1);
    EXPECT_FALSE(state.run->undo);
    const auto busy = random::row_view(state);
    EXPECT_EQ(busy.label, "ROLLING \u00B7 0%");
    EXPECT_TRUE(busy.busy);
    EXPECT_FALSE(busy.can_roll || busy.can_undo);
    const Bytes target = state.image;
    // The other seed would give another target if this press were accepted, so an unchanged target
    // shows that it was ignored.
    random::press_roll(state, 2);
    EXPECT_EQ(state.run->target_image, target) << "no second roll during a run";
    random::press_undo(state);
    EXPECT_FALSE(state.run->undo) << "no undo during a run";

    // Dropping the run by hand takes the place of its end. The image is still the rolled one and
    // the undo image the one before it, which is what undo needs.
    state.run.reset();
    random::press_undo(state);
    ASSERT_TRUE(state.run.has_value());
    EXPECT_TRUE(state.run->undo);
    EXPECT_EQ(state.run->target_image, before);
    EXPECT_FALSE(state.undo_image.has_value()) << "an undo that starts takes the undo image";
    EXPECT_EQ(random::row_view(state).label, "UNDOING\u2026");

    state.run.reset();
    // With both images equal an undo would change nothing, so the press starts no run and also
    // leaves the undo image in place.
    state.undo_image = state.image;
    random::press_undo(state);
    EXPECT_FALSE(state.run.has_value()) << "an undo image equal to the image";
    EXPECT_TRUE(state.undo_image.has_value());
    state.complete = false;
    EXPECT_FALSE(random::row_view(state).can_roll);
    random::press_roll(state, 3);
    EXPECT_FALSE(state.run.has_value()) << "no complete image";
}

// The run's fields are set by hand, so the label is checked without a link. With 8 messages and 2
// still queued, 6 of 8 are gone, which gives 75%. A higher progress already shown wins over that
// figure.
TEST_F(CardButtons, TheRowsProgressLabel) {
    state.amount = 1;
    random::press_roll(state, 9);
    ASSERT_TRUE(state.run);
    state.run->step = card::random_run::Run::Sending;
    state.run->message_count = 8;
    state.sysex_queued = 2;
    EXPECT_EQ(random::row_view(state).label, "ROLLING \u00B7 75%");
    state.run->shown_progress = 0.9f;
    EXPECT_EQ(random::row_view(state).label, "ROLLING \u00B7 90%") << "what was shown stays";
    // No messages counts as all sent and must not divide by zero. The shown progress is cleared
    // first, so that the 100% can't come from the earlier 90%.
    state.run->message_count = 0;
    state.run->shown_progress = 0;
    EXPECT_EQ(random::row_view(state).label, "ROLLING \u00B7 100%");
}

}  // namespace
}  // namespace card_test
