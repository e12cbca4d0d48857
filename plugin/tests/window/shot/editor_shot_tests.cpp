// kwo-editor-shot on the built plug-in under the test's own X server: the
// editor opens, shows, follows the host's size and the grip's real resize
// requests, and closes; its shots match the golden images
// (plugin/tests/support/golden.h).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "plugin/tests/support/golden.h"
#include "plugin/tests/window/shot/shot_run.h"

namespace {

namespace fs = std::filesystem;
using kwo_test::expect_golden;

using shot_test::quoted;
using shot_test::ShotRun;

class EditorShot : public x11_test::ServerTest {
  protected:
    void SetUp() override {
        x11_test::ServerTest::SetUp();
        shot_test::quiet(settings.settings());
    }
    ShotRun shot(const std::string& args) { return shot_test::run_shot(dir.path(), args); }
    // The step that waits until the window shows the golden `name` (at
    // most a minute); a plain wait while the goldens are being rewritten.
    static std::string like(const std::string& name) {
        if (const char* update = std::getenv("KWO_UPDATE_GOLDEN"); update && std::string(update) == "1")
            return "wait:2500";
        return "like:" + quoted(fs::path(KWO_GOLDEN_DIR) / name) + ",60000";
    }
    plugin_test::SettingsEnv settings;
    plugin_test::TempDir dir;
};

// The shots wait for the window to show their golden: the fonts a frame
// first asks for are baked in a later frame, and the first frames take their
// time on a loaded machine. The pointer steps wait for what they need: the
// editor drawn (the overlay title's red, FF5A3E, seen), and after them what
// they bring (a resize request, the host's gestures). With no package
// chosen, the canvas shows the overlay's "No package chosen" (the golden
// hd-800x600.png).
TEST_F(EditorShot, OpensShowsFollowsTheHostsSizeAndCloses) {
    const ShotRun r = shot(quoted(KWO_CLAP_FILE) + " " + like("hd-800x600.png") +
                           " shot:" + quoted(dir / "a.png") + " size host-size:2000,600 size " +
                           like("hd-host-2000x600.png") + " shot:" + quoted(dir / "b.png") + " close");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(r.line("open_ms")) << r.out;
    ASSERT_TRUE(r.line("close_ms")) << r.out;
    EXPECT_EQ(r.lines("size"), (std::vector<std::string>{"800 600", "2000 600"}));
    EXPECT_TRUE(r.line("state"));
    EXPECT_NE(r.out.find("\nok\n"), std::string::npos) << r.out;
    std::printf("open_ms %s close_ms %s\n", r.line("open_ms")->c_str(), r.line("close_ms")->c_str());
    expect_golden(dir / "a.png", "hd-800x600.png");
    expect_golden(dir / "b.png", "hd-host-2000x600.png");
}

// The panel skin (a state whose "skin" is "lcd") with the start-up overlay
// in its screen window: at its default 1040 x 381, at the host's 1560 x 572,
// and at 2 pixels per point with the host's scale 2 (the scale-2 pictures; a
// 3120 x 1144 window, on a server of its own that is wide enough; its
// first frames at that scale render the scale-2 pictures, which takes a
// while on a loaded machine).
TEST_F(EditorShot, ThePanelSkinAtItsSizesAndAtHostScaleTwo) {
    const fs::path state = dir / "lcd.json";
    std::ofstream(state) << R"({"version":"0.1.10","params":{},"fields":{"skin":"\"lcd\""}})";
    const ShotRun r =
        shot("--state " + quoted(state) + " " + quoted(KWO_CLAP_FILE) + " " + like("panel-1040x381.png") +
             " size shot:" + quoted(dir / "a.png") + " host-size:1560,572 size " +
             like("panel-host-1560x572.png") + " shot:" + quoted(dir / "b.png") + " close");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.lines("size"), (std::vector<std::string>{"1040 381", "1560 572"}));
    expect_golden(dir / "a.png", "panel-1040x381.png");
    expect_golden(dir / "b.png", "panel-host-1560x572.png");

    const kwo_test::Xvfb wide(nullptr, nullptr, "3400x1400x24");
    ASSERT_TRUE(wide.display());
    const ShotRun two = shot("--scale 2 --state " + quoted(state) + " " + quoted(KWO_CLAP_FILE) +
                             " wait:2500 host-size:3120,1144 size " + like("panel-scale2-3120x1144.png") +
                             " shot:" + quoted(dir / "c.png") + " close");
    ASSERT_EQ(two.status, 0) << two.out << two.err;
    EXPECT_EQ(two.lines("size"), (std::vector<std::string>{"3120 1144"}));
    expect_golden(dir / "c.png", "panel-scale2-3120x1144.png");
}

// The panel skin on the test OS (started from the engine's warmed cache):
// its live screen in the panel, then a notch of the wheel over edit knob 1
// lengthens the OS's first knob bar. (A key's lamp is lit only while the key
// is held, which a shot after a click cannot show.)
TEST_F(EditorShot, ThePanelSkinShowsTheTestOsAndTurnsItsFirstKnob) {
    std::error_code ec;
    fs::create_directory_symlink(KWO_ENGINE_WARM_CACHE, settings.settings() / "cache", ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(fs::exists(KWO_TESTOS_NQ)) << KWO_TESTOS_NQ;
    std::ofstream(settings.settings() / "config.txt") << "package = " << KWO_TESTOS_NQ << "\n";
    const fs::path state = dir / "lcd.json";
    std::ofstream(state) << R"({"version":"0.1.10","params":{},"fields":{"skin":"\"lcd\""}})";
    // At the 1040 x 381 window: the status LED (14, 220 points) green once
    // the engine runs, edit knob 1's centre (1103.1, 113.3 points).
    const ShotRun r =
        shot("--state " + quoted(state) + " " + quoted(KWO_CLAP_FILE) + " until:9,146,5AA42F,90000 " +
             like("panel-testos-1040x381.png") + " shot:" + quoted(dir / "a.png") + " scroll:735,75,1 " +
             like("panel-testos-knob1-1040x381.png") + " shot:" + quoted(dir / "b.png") + " close");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expect_golden(dir / "a.png", "panel-testos-1040x381.png");
    expect_golden(dir / "b.png", "panel-testos-knob1-1040x381.png");
}

TEST_F(EditorShot, TheVst3ViewOpensShowsAndCloses) {
    const ShotRun r = shot("--vst3 " + quoted(KWO_VST3_BUNDLE) + " " + like("hd-800x600.png") +
                           " shot:" + quoted(dir / "a.png") + " size host-size:2000,600 size close");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(r.line("open_ms")) << r.out;
    ASSERT_TRUE(r.line("close_ms")) << r.out;
    EXPECT_EQ(r.lines("size"), (std::vector<std::string>{"800 600", "2000 600"}));
    EXPECT_NE(r.out.find("\nok\n"), std::string::npos) << r.out;
    expect_golden(dir / "a.png", "hd-800x600.png");
}

TEST_F(EditorShot, AKnobDragReachesTheHostAsOneGestureInBothFormats) {
    // The IN gain knob in the info strip at 800 x 600, dragged down: the
    // plug-in takes the value at once, and the host hears begin, values and
    // end (CLAP as output events of process, VST3 on its run loop). A drag
    // whose button is still down when the editor closes is ended by the close.
    const char* drags[] = {"seen:FF5A3E,30000 drag:603,15,603,80 gestures:1,30000",
                           "seen:FF5A3E,30000 hold:603,15,603,80 close gestures:1,30000"};
    for (const std::string& plugin : {quoted(KWO_CLAP_FILE), "--vst3 " + quoted(KWO_VST3_BUNDLE)})
    for (const std::string drag : drags) {
        SCOPED_TRACE(drag);
        const ShotRun r = shot(plugin + " " + drag);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        unsigned begin = 0, value = 0, end = 0;
        const auto g = r.line("gestures");
        ASSERT_TRUE(g) << r.out;
        ASSERT_EQ(std::sscanf(g->c_str(), "begin %u value %u end %u", &begin, &value, &end), 3) << *g;
        EXPECT_EQ(begin, 1u) << plugin;
        EXPECT_GE(value, 1u) << plugin;
        EXPECT_EQ(end, 1u) << plugin;
        EXPECT_EQ(r.line("state")->find("\"input\":{\"f32\":0}"), std::string::npos)
            << plugin << " " << *r.line("state");
    }
}

TEST_F(EditorShot, TheGripResizesTheWindowThroughRealRequests) {
    // Dragged towards the top-left, the window follows the mean of both
    // axes on the skin's aspect.
    const ShotRun r = shot(quoted(KWO_CLAP_FILE) + " seen:FF5A3E,30000 drag:792,592,480,360 requested:30000 size");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto size = r.line("size");
    ASSERT_TRUE(size) << r.out;
    unsigned w = 0, h = 0;
    ASSERT_EQ(std::sscanf(size->c_str(), "%u %u", &w, &h), 2) << *size;
    EXPECT_GE(w, 480u) << *size;  // not past the pointer
    EXPECT_LT(w, 800u) << *size;
    EXPECT_NEAR(double(h), w * 0.75, 1) << *size;

    // Saved at the size the drag ended at (a last request may land after
    // the size step), reopened there, a double-click on the grip asks for
    // the skin's default size.
    const auto state = r.line("state");
    ASSERT_TRUE(state);
    std::smatch saved;
    ASSERT_TRUE(std::regex_search(*state, saved, std::regex(R"re(\[(\d+),(\d+)\])re"))) << *state;
    const unsigned sw = unsigned(std::stoul(saved[1])), sh = unsigned(std::stoul(saved[2]));
    EXPECT_NEAR(double(sh), sw * 0.75, 1) << *state;
    std::ofstream(dir / "state.json") << *state;
    const ShotRun again = shot("--state " + quoted(dir / "state.json") + " " + quoted(KWO_CLAP_FILE) +
                               " seen:FF5A3E,30000 size dclick:" + std::to_string(sw - 4) + "," +
                               std::to_string(sh - 4) + " requested:30000 size");
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(again.lines("size"),
              (std::vector<std::string>{std::to_string(sw) + " " + std::to_string(sh), "800 600"}));
}

TEST_F(EditorShot, APackageThatIsMissingShowsTheFailure) {
    // A fixed path, so that the error text in the golden is the same in
    // every run.
    settings.env.set("KWO_PACKAGE", "/nonexistent/kwo-shot/nq.zip");
    const ShotRun r =
        shot(quoted(KWO_CLAP_FILE) + " " + like("hd-missing-package.png") + " shot:" + quoted(dir / "a.png"));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expect_golden(dir / "a.png", "hd-missing-package.png");
}

TEST_F(EditorShot, TheInfoStripsLcdKeySwitchesToThePanelSkin) {
    // The LCD key of the info strip at 800 x 600: the editor asks the host
    // for the panel skin's default size, and the saved state keeps the skin.
    const ShotRun r = shot(quoted(KWO_CLAP_FILE) + " seen:FF5A3E,30000 click:686,15 requested:30000 size");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.lines("request"), (std::vector<std::string>{"1040 381"})) << r.out;
    EXPECT_EQ(r.line("size"), "1040 381") << r.out;
    const auto state = r.line("state");
    ASSERT_TRUE(state);
    // The field holds its text as a JSON string.
    EXPECT_NE(state->find(R"("skin":"\"lcd\"")"), std::string::npos) << *state;
}

TEST_F(EditorShot, TheSetupWindowsBacklightRowTurnsTheOverlaysTitleGreen) {
    // At 800 x 600: a pixel in the stem of the overlay title's "K" (294,
    // 198), red at first and covered by the Setup window's fill while it is
    // open; the SETUP key of the info strip (723, 15), GREEN in the
    // BACKLIGHT row (382, 373), a pixel of its "G" (369, 375) that turns
    // from grey to the selected segment's orange, and the window's close
    // cross (652, 96). Each click waits for the colour it brings, not for a
    // fixed time (on a loaded machine two clicks in one frame would take
    // the second click's pointer position for both).
    const ShotRun r = shot(quoted(KWO_CLAP_FILE) +
                           " until:294,198,FF5A3E,30000 click:723,15 until:294,198,121212,10000"
                           " click:382,373 until:369,375,DF501D,10000"
                           " click:652,96 until:294,198,7CE85A,10000 shot:" +
                           quoted(dir / "a.png"));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto state = r.line("state");
    ASSERT_TRUE(state) << r.out;
    // The field holds its text as a JSON string.
    EXPECT_NE(state->find(R"("backlight":"\"green\"")"), std::string::npos) << *state;
    expect_golden(dir / "a.png", "hd-backlight-green.png");
}

}  // namespace
