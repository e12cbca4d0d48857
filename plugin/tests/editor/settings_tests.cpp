// The editor's saved settings and the OS package choice.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "plugin/config.h"
#include "plugin/tests/editor/editor_fixture.h"

namespace editor_test {
namespace {

using kwo_plugin::skin::layout::SkinMode;

// Checks how stored texts become editor settings, and how a chosen OS package reaches the hub, the
// project and config.txt. The first tests parse skin, backlight and card texts and look at what a
// new editor::State tells the fake link. The package tests go through choose(), which puts an
// answered dialog into the state and runs the frame that takes it. make() has to come before
// choose(), and after the settings that the state should start from. The log, the params, the
// recorded calls and the file on disk are then compared.
TEST(SkinModeFromName, ReadsTheStoredNames) {
    struct Case {
        const char* text;
        std::optional<SkinMode> mode;
    };
    // clang-format off
    const Case cases[] = {
        {"hd", SkinMode::Hd}, {"HD-QFORMA", SkinMode::Hd}, {"  lcd \t", SkinMode::Lcd}, {" LCD ", SkinMode::Lcd},
        {"Original", SkinMode::Lcd}, {"oRiGiNaL-nQ", SkinMode::Lcd},
        {"", std::nullopt}, {"   ", std::nullopt}, {"panel", std::nullopt}, {"l cd", std::nullopt},
        {"hd2", std::nullopt}, {"original nq", std::nullopt},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(kwo_plugin::skin::layout::skin_mode_from_name(c.text), c.mode);
    }
}

class SavedTest : public EditorTest {};

// Unknown skin and backlight texts fall back to Hd and 0, but an unknown card text takes the
// slot's card. Empty card text is not unknown: the first row wants 0 although the slot holds 2. In
// the "lcdx" row, skin and backlight are unknown and give Hd and 0, while "vocal" gives 2 against
// a slot of 1.
TEST_F(SavedTest, ReadsSkinBacklightAndCardWithTheSlotAsFallback) {
    struct Case {
        const char* skin;
        const char* backlight;
        const char* card;
        uint8_t slot_card;
        SkinMode want_skin;
        uint8_t want_backlight;
        uint8_t want_card;
    };
    // clang-format off
    const Case cases[] = {
        {"", "", "", 2, SkinMode::Hd, 0, 0},                       // empty card text: no card
        {" LCD ", " GREEN ", "md-2", 0, SkinMode::Lcd, 2, 2},
        {"Original-NQ", "Amber", "K44", 0, SkinMode::Lcd, 1, 1},
        {"lcdx", "blue", "vocal", 1, SkinMode::Hd, 0, 2},
        {"hd", "red", "md3", 1, SkinMode::Hd, 0, 1},               // unknown card: the slot's
        {"hd", "\tamber\n", "mystery", 2, SkinMode::Hd, 1, 2},
        {"hd", "am ber", " Q-Forma ", 2, SkinMode::Hd, 0, 0},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.skin) + "/" + c.backlight + "/" + c.card);
        params->skin.set(c.skin);
        params->backlight.set(c.backlight);
        params->card.field.set(c.card);
        // Where the card text is recognised, the slot holds another number than the one wanted, so
        // a read that took the slot by mistake would show.
        link->slot.value = c.slot_card;
        const auto saved = editor::Saved::read(*params, *link);
        EXPECT_EQ(saved.skin, c.want_skin);
        EXPECT_EQ(saved.backlight, c.want_backlight);
        EXPECT_EQ(saved.card, c.want_card);
    }
}

TEST_F(SavedTest, StateNewWantsTheHdPagesOnlyForTheHdSkin) {
    params->skin.set("lcd");
    editor::State panel(link, params, clock);
    EXPECT_TRUE(link->calls_of("set_hd_wanted").empty());
    // Channel 11 must start at 0 and not at the 512 of channel 0, because the system OS waits for
    // it, as its tooltip in the Setup window says.
    EXPECT_EQ(panel.adc_values[11], 0);
    EXPECT_EQ(panel.adc_values[0], 512);
    EXPECT_EQ(panel.knob_levels[7], 64);
    params->skin.set("hd");
    editor::State hd(link, params, clock);
    EXPECT_EQ(link->calls_of("set_hd_wanted"), std::vector<std::string>{"set_hd_wanted true"});
}

// ---- the package choice ----

std::string read_file(const std::filesystem::path& p) {
    // Binary mode keeps \r\n as it is, so the CRLF row compares byte for byte. A file that can't
    // be opened gives an empty string, just like an empty file, so its absence is checked with
    // exists() instead.
    std::ostringstream s;
    s << std::ifstream(p, std::ios::binary).rdbuf();
    return s.str();
}

class PackageChoiceTest : public EditorTest {
  protected:
    // The dialog is answered before the frame runs, so one frame both stores the path and sends it
    // to the hub.
    void choose(const std::string& path) {
        state->package_dialog->put(editor::finished_dialog(std::vector<std::filesystem::path>{path}));
        frame();
    }
};

constexpr const char* CANT_STORE = "package path can't be stored in config.txt, kept in this instance only";
constexpr const char* CANT_STORE_PROJECT =
    "package path can't be stored in the project, kept in this instance only";

TEST_F(PackageChoiceTest, RewritesThePackageLineOfConfigTxt) {
    const std::optional<std::string> MISSING;
    struct Case {
        const char* name;
        std::optional<std::string> before;  // none: no file
        std::string path;
        std::optional<std::string> after;  // none: no file
        std::vector<std::string> log;
    };
    // The bytes FF and FE can't occur in UTF-8. The line before them is a good package line, so
    // the row shows that the whole file is refused, not just the bad line.
    const std::string INVALID = "package = /a\n\xFF\xFE other\n";
    // clang-format off
    const Case cases[] = {
        {"no file: one line", MISSING, "/x/a.zip", "package = /x/a.zip\n", {}},
        {"CRLF and an old path without blanks", std::string("a = 1\r\npackage=/old.zip\r\nb = 2\r\n"), "/new.zip",
         "a = 1\r\npackage = /new.zip\r\nb = 2\r\n", {}},
        {"no package line and no final line break", std::string("a = 1"), "/p.zip", "a = 1\npackage = /p.zip\n", {}},
        {"a second package line stays", std::string("package = /1\npackage = /2\n"), "/3",
         "package = /3\npackage = /2\n", {}},
        {"a comment holding package is copied", std::string("# package = /c\n"), "/d",
         "# package = /c\npackage = /d\n", {}},
        {"a path with # is started but not stored", std::string("x = 1\n"), "/a#b.zip", "x = 1\n", {CANT_STORE}},
        {"a path ending in a blank", MISSING, "/a.zip ", MISSING, {CANT_STORE_PROJECT, CANT_STORE}},
        {"a path that is not UTF-8", MISSING, "/a\xFF.zip", MISSING, {CANT_STORE_PROJECT, CANT_STORE}},
        {"a file that is not UTF-8 is left alone", INVALID, "/n.zip", INVALID,
         {"could not save the package path to config.txt: config.txt is not UTF-8 text; it is left as it is "
          "(mend or remove it first)"}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = env.settings() / "config.txt";
        std::filesystem::remove(file);
        if (c.before) std::ofstream(file, std::ios::binary) << *c.before;
        link->calls.clear();
        // An older path, so that the check below can tell a cleared param from one left alone.
        params->package_path.set("/older.zip");
        make();
        LogCapture log;
        choose(c.path);
        EXPECT_EQ(log.lines, c.log);
        if (c.after) {
            EXPECT_EQ(read_file(file), *c.after);
        }
        else
            EXPECT_FALSE(std::filesystem::exists(file));
        // What the project can hold: UTF-8 with no blanks at either end. "/a.zip " trims to
        // "/a.zip", which differs, so the param must end up empty. "/a#b.zip" passes here and is
        // refused by config.txt alone.
        const bool storable =
            kwo_plugin::config::valid_utf8(c.path) && kwo_plugin::config::trim(c.path) == c.path;
        EXPECT_EQ(params->package_path.get(), storable ? c.path : "");
        // The hub gets the path exactly as chosen in each row, even when neither store could take
        // it.
        EXPECT_EQ(link->calls_of("set_package_and_card"),
                  std::vector<std::string>{"set_package_and_card " + c.path + " 0 keep"});
    }
}

TEST_F(PackageChoiceTest, AnUnreadableFileIsNotReplaced) {
    const auto file = env.settings() / "config.txt";
    std::filesystem::create_directory(file);  // reading a folder fails
    make();
    LogCapture log;
    choose("/x.zip");
    ASSERT_EQ(log.lines.size(), 1u);
    // The reason after the colon is left open, since its wording may differ between systems.
    EXPECT_TRUE(log.lines[0].starts_with("could not save the package path to config.txt: ")) << log.lines[0];
    EXPECT_TRUE(std::filesystem::is_directory(file));
    EXPECT_EQ(link->calls_of("set_package_and_card").size(), 1u);
}

TEST_F(PackageChoiceTest, UsesTheSlotsCardAndNeverAFreshStart) {
    // The slot and the running card differ, so the 2 in the call has to come from the slot.
    link->slot.value = 2;
    link->running.value = 1;
    make();
    choose("/y.zip");
    EXPECT_EQ(link->calls_of("set_package_and_card"),
              std::vector<std::string>{"set_package_and_card /y.zip 2 keep"});
}

TEST_F(PackageChoiceTest, WithoutASettingsFolderNothingIsWrittenOrLogged) {
    plugin_test::ScopedEnv no_home;
    // Both have to go: without XDG_DATA_HOME, the default data folder is looked for under HOME.
    no_home.set("XDG_DATA_HOME", std::nullopt).set("HOME", std::nullopt);
    make();
    LogCapture log;
    choose("/z.zip");
    // Having nowhere to save is not reported, unlike a save that fails.
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(link->calls_of("set_package_and_card").size(), 1u);
    EXPECT_EQ(params->package_path.get(), "/z.zip");
}

TEST_F(PackageChoiceTest, ACancelledOrUnfinishedDialogChangesNothing) {
    // There are two kinds of nothing: poll() returning std::nullopt means still open, while a
    // finished dialog whose answer is std::nullopt, as used below, means cancelled.
    struct Pending : editor::PendingDialog {
        std::optional<editor::DialogAnswer> poll() override { return std::nullopt; }
    };
    show_screen();
    make();
    state->package_dialog->put(std::make_unique<Pending>());
    frame();
    EXPECT_TRUE(state->package_dialog->pending());
    // The answer is only noticed when a frame polls, so a pending dialog makes the frame ask for
    // another one after 100 ms.
    EXPECT_EQ(ctx->repaint_after(), std::optional<native_ui::Instant>(100ms));
    state->package_dialog->put(editor::finished_dialog(std::nullopt));
    frame();
    EXPECT_FALSE(state->package_dialog->pending());
    EXPECT_TRUE(link->calls_of("set_package_and_card").empty());
    EXPECT_FALSE(std::filesystem::exists(env.settings() / "config.txt"));
}

TEST_F(PackageChoiceTest, AnOpenDialogIsPolledUntilItFinishes) {
    FakeDialogs dialogs;
    show_screen();
    make();
    state->package_dialog->put(dialogs.open("Choose the OS package", "ZIP", {"zip"}, false));
    frame();
    // A second frame, so the dialog has to survive a poll that brought no answer.
    frame();
    EXPECT_TRUE(state->package_dialog->pending());
    EXPECT_EQ(ctx->repaint_after(), std::optional<native_ui::Instant>(100ms)) << "the frame polls again soon";
    EXPECT_TRUE(link->calls_of("set_package_and_card").empty());
    dialogs.finish(std::vector<std::filesystem::path>{"/late.zip"});
    frame();
    EXPECT_FALSE(state->package_dialog->pending());
    EXPECT_EQ(link->calls_of("set_package_and_card"),
              std::vector<std::string>{"set_package_and_card /late.zip 0 keep"});
    frame();
    EXPECT_EQ(link->calls_of("set_package_and_card").size(), 1u) << "taken once";
    // With the answer taken, nothing is left to poll and the repaint requests stop.
    EXPECT_FALSE(ctx->repaint_after().has_value());

    // A cancelled dialog changes nothing.
    params->package_path.set("/kept.zip");
    state->package_dialog->put(dialogs.open("Choose the OS package", "ZIP", {"zip"}, false));
    dialogs.finish(std::nullopt);
    frame();
    EXPECT_FALSE(state->package_dialog->pending());
    EXPECT_EQ(link->calls_of("set_package_and_card").size(), 1u);
    EXPECT_EQ(params->package_path.get(), "/kept.zip");
    EXPECT_EQ(read_file(env.settings() / "config.txt"), "package = /late.zip\n");
}

}  // namespace
}  // namespace editor_test
