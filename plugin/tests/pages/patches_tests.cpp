// The PATCHES page: search, paging and loading, through the recorder.
#include <gtest/gtest.h>

#include "kwo/strfmt.h"
#include "plugin/native_ui/kit.h"
#include "plugin/native_ui/page_patches.h"
#include "plugin/native_ui/picker.h"
#include "plugin/tests/pages/rig.h"

namespace pages_test {
namespace {

namespace page_patches = kwo_plugin::native_ui::page_patches;
namespace kit = kwo_plugin::native_ui::kit;
using kwo_plugin::native_ui::NativeAction;
using kwo_plugin::native_ui::SynthCatalog;
using pages_rig::Rig;
namespace ui = pages_rig::ui;

// Fills every slot with the name "P", which contains neither "12" nor "bass", so in the searches
// below a filler slot can match only through its number. Every slot in names must be below count,
// because it indexes the vector directly.
SynthCatalog named(std::vector<std::pair<uint16_t, std::string>> names, size_t count = 512) {
    SynthCatalog c;
    for (size_t i = 0; i < count; ++i) c.patches.push_back({"P", uint16_t(i)});
    for (auto& [slot, name] : names) c.patches[slot].name = name;
    return c;
}

TEST(PatchMatches, NumbersAndNames) {
    // Slots count from 0 but the search sees the displayed number, which is one higher: slot 11 is
    // 012 and slot 511 is 512. Slots 40 and 300 show 041 and 301, so they match through their
    // names alone.
    const SynthCatalog c = named({{40, "X12Y"}, {300, "a12"}});
    const std::vector<uint16_t> want = {11,  40,  111, 119, 120, 121, 122, 123, 124,
                                        125, 126, 127, 128, 211, 300, 311, 411, 511};
    EXPECT_EQ(page_patches::matches(&c, "12"), want);

    // Matching ignores case and the blanks around the query, but not a blank inside a name, which
    // leaves out "Bas s". Results come in slot order.
    const SynthCatalog b = named({{3, "bass x"}, {9, "BASS"}, {10, "Slap Bassline"}, {11, "Bas s"}});
    EXPECT_EQ(page_patches::matches(&b, kwo_plugin::native_ui::picker::query_of("  Bass \t")),
              (std::vector<uint16_t>{3, 9, 10}));
    // Without a catalog 512 numbered slots, an empty one gives slot 001.
    EXPECT_EQ(page_patches::matches(nullptr, "").size(), 512u);
    EXPECT_EQ(page_patches::slot_name(nullptr, 511), "Patch 512");
    const SynthCatalog empty;
    EXPECT_EQ(page_patches::matches(&empty, ""), std::vector<uint16_t>{0});
    EXPECT_EQ(page_patches::slot_name(&empty, 0), "Patch 001");
}

// Each test starts from a page that has already run once with the fixture catalog. After changing
// rig.state directly, a test calls rig.idle() before it looks at the shapes again.
class PatchesPage : public ::testing::Test {
  protected:
    PatchesPage() {
        rig.state.page = 1;
        rig.set_catalog(pages_rig::fixture_catalog());
        rig.idle();
    }
    bool has(const std::string& t) { return pages_rig::find_text(rig.shapes(), t).has_value(); }
    // The colour of the first character of a spaced text.
    std::optional<ui::Color> colour_of(const std::string& t) {
        // The box only gives a position, so the colour is taken from the first text shape with the
        // same left edge and vertical centre.
        const auto box = pages_rig::find_text(rig.shapes(), t);
        if (!box) return std::nullopt;
        for (const ui::Shape& s : rig.shapes())
            if (s.kind == ui::Shape::Text && s.rect.min.x == box->min.x &&
                s.rect.center().y == box->center().y)
                return s.color;
        return std::nullopt;
    }
    Rig rig;
};

TEST_F(PatchesPage, EightPagesThatFollowTheLoadedPatchUnlessSearching) {
    // The label is split into two literals because a hex escape takes every hex digit that
    // follows, so "064" would otherwise become part of the dash's last byte.
    EXPECT_EQ(colour_of("001\xE2\x80\x93"
                        "064"),
              kit::ACCENT);
    EXPECT_TRUE(
        has("449\xE2\x80\x93"
            "512"));
    EXPECT_FALSE(has("513"));
    EXPECT_TRUE(has("LOADED 001  \xE2\x80\xA2  512 PATCHES"));

    // The patch number counts from 0: 199 is shown as 200 and falls in page 199 / 64 = 3, which
    // starts at 3 * 64 + 1 = 193.
    rig.state.synth.patch_number = 199;
    rig.idle();
    EXPECT_EQ(colour_of("193\xE2\x80\x93"
                        "256"),
              kit::ACCENT);
    EXPECT_EQ(colour_of("200"), kit::ACCENT);  // the loaded cell

    // During a search the page stays where it was.
    rig.state.patch_search = "a";
    rig.idle();
    const std::optional<ui::Color> before = colour_of(
        "001\xE2\x80\x93"
        "064");
    // Patch 10 lies in 001 to 064, so a page that still followed the loaded patch would turn that
    // label to the accent colour.
    rig.state.synth.patch_number = 10;
    rig.idle();
    EXPECT_EQ(colour_of("001\xE2\x80\x93"
                        "064"),
              before);
    EXPECT_NE(colour_of("001\xE2\x80\x93"
                        "064"),
              kit::ACCENT);
}

TEST_F(PatchesPage, NoMatchEmptyCatalogAndTheClearMark) {
    rig.state.patch_search = "zzz";
    rig.idle();
    EXPECT_TRUE(
        has("001\xE2\x80\x93"
            "001"));
    EXPECT_TRUE(has("0 MATCHES"));
    rig.click(pages_rig::find_text(rig.shapes(), "\xC3\x97")->center());
    EXPECT_EQ(rig.state.patch_search, "");
    rig.idle();
    EXPECT_TRUE(
        has("449\xE2\x80\x93"
            "512"));

    // The search is empty by now, so the single slot comes from the empty catalog and there is no
    // mark to clear.
    rig.set_catalog(SynthCatalog{});
    rig.idle();
    EXPECT_TRUE(
        has("001\xE2\x80\x93"
            "001"));
    EXPECT_TRUE(has("Patch 001"));
    EXPECT_FALSE(has("\xC3\x97"));
}

TEST_F(PatchesPage, HoveringShowsTheSlotAndAClickLoadsIt) {
    // Cells are (592 / 4) x ((440 - 14 - 132) / 16): slot 6 is row 1, column 1.
    const ui::Vec2 cell{24 + 148 + 40, 132 + 18.375f * 1.5f};
    // Column 1 starts at x = 172 and the point lies halfway down row 1. Cells run row by row, so
    // this is index 1 * 4 + 1 = 5, shown as 006 and sent as 5.
    rig.move(cell);
    EXPECT_TRUE(has("PATCH 006  \xE2\x80\xA2  CLICK TO LOAD"));
    EXPECT_TRUE(has("Organ 1"));
    // Empties the recorder, so that the single action counted below can only come from the click.
    rig.take();
    rig.click(cell);
    const auto actions = rig.take();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(std::get<NativeAction::MidiRaw>(actions[0].value).bytes, kwo_engine::midi_select_patch(5));
}

}  // namespace
}  // namespace pages_test
