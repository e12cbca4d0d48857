// kwo-editor-frames from the command line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "plugin/tests/editor/editor_fixture.h"

#ifdef KWO_EDITOR_FRAMES_EXE
namespace editor_test {
namespace {

// A status of -1 means that the tool did not exit by itself, for example because a signal ended
// it.
struct ToolRun {
    int status = -1;
    std::string out, err;
};

// Input and both outputs go through files in a temporary folder. The paths are quoted, but args
// goes in as it is, so the shell splits it into words and honours quotes such as those in --field
// 'backlight=amber'.
ToolRun run_tool(const std::string& args, const std::string& script) {
    plugin_test::TempDir dir;
    const auto in = dir / "in", out = dir / "out", err = dir / "err";
    // The unnamed stream is closed at the end of this statement, so the script is fully on disk
    // before the tool starts.
    std::ofstream(in, std::ios::binary) << script;
    const std::string line = "'" + std::string(KWO_EDITOR_FRAMES_EXE) + "' " + args + " <'" + in.string() +
                             "' >'" + out.string() + "' 2>'" + err.string() + "'";
    // This blocks until the tool ends, so the outputs are complete when they are read. The result
    // is a wait status and must be unpacked to get the exit code.
    const int raw = std::system(line.c_str());
    auto read = [](const std::filesystem::path& p) {
        std::ostringstream s;
        s << std::ifstream(p, std::ios::binary).rdbuf();
        return s.str();
    };
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read(out), read(err)};
}

// A file that is absent reads as empty text, so a comparison fails instead of throwing.
std::string read_file(const std::filesystem::path& p) {
    std::ostringstream s;
    s << std::ifstream(p, std::ios::binary).rdbuf();
    return s.str();
}

// The dump's analog values as a new editor holds them.
std::string adc_lines() {
    std::string out;
    for (int i = 0; i < 32; ++i) out += kwo::strfmt("adc.%d %d\n", i, i == 11 ? 0 : 512);
    return out;
}

// The config file must match completely, so the pick may store nothing besides the package.
TEST(EditorFramesTool, APickedPackageIsStoredAndStarted) {
    QuietSettings env;
    const auto r = run_tool("", "pick-package /x/a.zip\nframes 3\ndump\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(env.settings() / "config.txt"), "package = /x/a.zip\n");
    EXPECT_NE(r.out.find("field.package-path \"/x/a.zip\"\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("engine_starts_seen 1\n"), std::string::npos) << r.out;
}

// Option values are matched without regard to case while the field keeps what was given: LCD
// selects lcd but stays LCD in field.skin. Two files are picked before one frame, and the message
// after it is about the first.
TEST(EditorFramesTool, OptionsAndTheDump) {
    QuietSettings env;
    const auto r = run_tool("--field skin=LCD --field 'backlight=amber' --field card=md2 --size 1040,381",
                            "frames 1\nclick 10 10\ndrag 1 1 50 50\nscroll 5 5 -2\ncancel-dialog syx\n"
                            "pick-p00 /a/001.p00\npick-p00 /a/002 b.p00\nframes 1\ndump\n");
    ASSERT_EQ(r.status, 0) << r.err;
    // The dump is compared as a whole, so adding, dropping or reordering a line means changing
    // this text too.
    const std::string want =
        "skin lcd\nbacklight 1\ncard 2\nsetup_open false\nengine_starts_seen 0\nsynced false\npatch 0\n"
        "status none\nstart_error null\nwindow 1040 381\ndial_position 0\npressed_key 255\nknob.0 64\n"
        "knob.1 64\nknob.2 64\nknob.3 64\nknob.4 64\nknob.5 64\nknob.6 64\nknob.7 64\ntouch_down false\n"
        "speed null\ncpu null\nfile_message \"001.p00: No such file or directory\"\nfile_error true\n"
        "sysex_running false\nsysex_sent 0\nsysex_total 0\npending_patch_load false\n" +
        adc_lines() +
        "field.package-path \"\"\nfield.backlight \"amber\"\n"
        "field.skin \"LCD\"\nfield.card \"md2\"\nfield.daw-sync \"\"\nfield.buffer \"\"\n";
    EXPECT_EQ(r.out, want);
}

// Opening a FIFO to read normally blocks until someone writes, and nobody does here, so a plain
// open would hang the tool and this test with it.
TEST(EditorFramesTool, APickedFifoIsRefusedAtOnce) {
    QuietSettings env;
    plugin_test::TempDir dir;
    const auto fifo = dir / "001.p00";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = run_tool("", "pick-p00 " + fifo.string() + "\nframes 1\ndump\n");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("file_message \"001.p00: The file is not a regular file.\"\nfile_error true\n"),
              std::string::npos)
        << r.out;
}

// Exit code 2 stands for an unknown command or option, and 1 for a wait that ran out.
TEST(EditorFramesTool, RefusesUnknownCommandsAndTimesOutWaiting) {
    QuietSettings env;
    EXPECT_EQ(run_tool("", "fly 3\n").status, 2);
    EXPECT_EQ(run_tool("--bogus x", "").status, 2);
    const auto r = run_tool("", "wait running 0.05\n");
    EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace editor_test
#endif
